#pragma once

// The start-up benchmark's clock: the launcher takes CLOCK_MONOTONIC just
// before it starts a program and passes it in BENCH_START_NS; the program
// prints "ready_ms <ms>" when its page's first script reached native code.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bench {

inline std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Prints the time since the launcher started this process.
inline void report_ready() {
  const char* start = std::getenv("BENCH_START_NS");
  double ms = start ? static_cast<double>(monotonic_ns() - std::atoll(start)) / 1e6 : -1;
  std::printf("ready_ms %.3f\n", ms);
  std::fflush(stdout);
}

// With BENCH_TRACE set: one line on standard error per phase reached.
inline void report_phase(const char* phase) {
  const char* start = std::getenv("BENCH_START_NS");
  double ms = start ? static_cast<double>(monotonic_ns() - std::atoll(start)) / 1e6 : -1;
  std::fprintf(stderr, "phase %-16s %8.1f ms\n", phase, ms);
}

}  // namespace bench
