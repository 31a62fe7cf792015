#pragma once

// A benchmark's ratio is taken once per round and printed as its minimum,
// median and maximum over the rounds: one figure hides how much a shared
// machine moved it, and a single lucky round reads as a result.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The middle value; for an even count the mean of the two middle ones. 0 for
// no values.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
  std::size_t count = 0;
};

inline Spread spread_of(const std::vector<double>& values) {
  if (values.empty()) return {};
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return {*lo, median(values), *hi, values.size()};
}

// "min 0.91  median 0.97  max 1.08 over 5 rounds", each with `digits` decimals.
inline std::string format_spread(const Spread& s, int digits = 2) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "min %.*f  median %.*f  max %.*f over %zu rounds", digits, s.min,
                digits, s.median, digits, s.max, s.count);
  return buf;
}

// One line: "<label>: min ..  median ..  max .. over N rounds  <note>".
inline void print_spread(const char* label, const std::vector<double>& ratios,
                         const char* note = "", int digits = 2) {
  std::printf("%s: %s%s%s\n", label, format_spread(spread_of(ratios), digits).c_str(),
              *note ? "  " : "", note);
}

}  // namespace bench
