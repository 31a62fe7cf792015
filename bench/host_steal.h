#pragma once

// CPU time the hypervisor gave to other guests ("steal"), summed over this
// machine's CPUs. A round with much steal also runs on slower, colder CPUs,
// which inflates the CPU time of a side that spreads its work over threads
// more than that of a one-threaded tool: the benchmarks print it beside each
// round so such rounds can be told apart.

#include <unistd.h>

#include <fstream>
#include <string>

namespace bench {

inline double steal_seconds() {
  std::ifstream stat("/proc/stat");
  std::string label;
  unsigned long long field[8] = {};  // user nice system idle iowait irq softirq steal
  stat >> label;
  for (auto& f : field) stat >> f;
  if (!stat || label != "cpu") return 0;
  return static_cast<double>(field[7]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench
