/*
 * Parses text of the form MAJOR.MINOR.PATCH[-pre][+build] into a SemVer, prints it back and orders
 * two versions. parse cuts off the build part at the first '+', then the pre-release at the first
 * '-' of what is left, then splits the core at exactly two dots and hands each piece to
 * parse_number. Ordering compares the three numbers in turn and falls to compare_pre only on a
 * tie. Build metadata never takes part in ordering, so two versions may compare equal while
 * to_string prints them differently.
 */
#include "sash/core/semver.h"

#include <charconv>

#include <fmt/format.h>

namespace sash {

namespace {

// Rejects an empty part and a leading zero ("01") but accepts a lone "0". from_chars must consume
// the whole part, so "2x" fails, and a value above the uint64 range fails as well. Each failure
// names the whole text, not just the part.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return fail(fmt::format("invalid version {}", whole));
  }
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || ptr != part.data() + part.size()) {
    return fail(fmt::format("invalid version {}", whole));
  }
  return value;
}

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Compares dot-separated pre-release identifiers by the semantic-versioning
// precedence rules.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // When exactly one side is empty, the bools compare with true above false, so the side with no
  // pre-release ranks higher: "1.0.0" > "1.0.0-rc". Two empty sides are equal.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // no pre-release ranks higher
  while (true) {
    auto da = a.find('.');
    auto db = b.find('.');
    auto ia = a.substr(0, da);
    auto ib = b.substr(0, db);
    bool na = is_numeric(ia);
    bool nb = is_numeric(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Two numeric identifiers are compared by length first and then by their digits, so no
      // conversion is needed at any length: "2" vs "11" gives the shorter, "2", as less, which
      // puts beta.2 before beta.11.
      c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one: "alpha.1" < "alpha.beta".
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia.compare(ib) <=> 0;
    }
    if (c != 0) return c;
    // Reached only when the identifiers so far are equal; if one list has run out, the shorter
    // list ranks lower: "alpha" < "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return (da == std::string_view::npos) == (db == std::string_view::npos)
                 ? std::strong_ordering::equal
                 : (da == std::string_view::npos ? std::strong_ordering::less
                                                 : std::strong_ordering::greater);
    }
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // '+' is split off first, so a '-' inside build metadata stays there: "1.2.3+build-5" has build
  // "build-5" and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty()) return fail(fmt::format("invalid version {}", text));
  }
  // Only the first '-' starts the pre-release, so later hyphens stay in it: "1.0.0-rc-1" has pre
  // "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty()) return fail(fmt::format("invalid version {}", text));
  }
  auto d1 = rest.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) {
    return fail(fmt::format("invalid version {}", text));
  }
  auto major = parse_number(rest.substr(0, d1), text);
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = parse_number(rest.substr(d2 + 1), text);
  // All three parts are parsed first and the first failure is reported in the order major, minor,
  // patch.
  if (!major) return fail(major.error());
  if (!minor) return fail(minor.error());
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Compares major, then minor, then patch numerically, so 0.10.0 > 0.3.5; pre-release decides only
// a tie.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

}  // namespace sash
