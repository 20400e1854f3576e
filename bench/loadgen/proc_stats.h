#pragma once
// Readers of a process's CPU time and resident memory from /proc, and of this
// process's own CPU time. Linux only.
#include <optional>

namespace vantri::bench {

// User plus system CPU seconds.
std::optional<double> ProcessCpuSeconds(int pid);
double SelfCpuSeconds();
// VmRSS of the process, in KiB.
std::optional<long> ProcessRssKiB(int pid);

}  // namespace vantri::bench

namespace vantri::bench {

// CPU use of this process and of the server over a measuring window.
struct CpuSnapshot {
  double wall_s = 0;
  double self_cpu_s = 0;
  std::optional<double> server_cpu_s;
  static CpuSnapshot Take(int server_pid);
};

struct CpuUse {
  double wall_s = 0;
  double loadgen_pct = 0;  // percent of one core
  std::optional<double> server_pct;
  std::optional<double> server_cpu_s;
  static CpuUse Between(const CpuSnapshot& from, const CpuSnapshot& to);
};

}  // namespace vantri::bench
