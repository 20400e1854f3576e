/*
 * Reads CPU time and resident memory through Linux's /proc and getrusage, and turns two snapshots
 * into usage over a window. Take() pairs a monotonic wall time with the CPU totals so far, and
 * Between() divides the differences. A stat file that yields no usable line leaves the server
 * figures empty instead of zero.
 */
#include "loadgen/proc_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace vantri::bench {

std::optional<double> ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces; the fields after it start past ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ')' and the space after it, so the first token read is field 3, matching the loop's
  // start value.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // After ')' come state (3rd field) … utime (14th) and stime (15th).
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // utime and stime are in clock ticks: at 100 ticks per second, 250 ticks become 2.5 s.
  static const long ticks = sysconf(_SC_CLK_TCK);
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::optional<long> ProcessRssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the padding before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace vantri::bench

namespace vantri::bench {

CpuSnapshot CpuSnapshot::Take(int server_pid) {
  CpuSnapshot s;
  s.wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  s.self_cpu_s = SelfCpuSeconds();
  if (server_pid > 0) s.server_cpu_s = ProcessCpuSeconds(server_pid);
  return s;
}

CpuUse CpuUse::Between(const CpuSnapshot& from, const CpuSnapshot& to) {
  CpuUse u;
  u.wall_s = to.wall_s - from.wall_s;
  // Returns before dividing, with zero load and no server figures.
  if (u.wall_s <= 0) return u;
  // 2.5 CPU seconds over 5 s of wall time give 50.
  u.loadgen_pct = 100.0 * (to.self_cpu_s - from.self_cpu_s) / u.wall_s;
  if (from.server_cpu_s && to.server_cpu_s) {
    u.server_cpu_s = *to.server_cpu_s - *from.server_cpu_s;
    u.server_pct = 100.0 * *u.server_cpu_s / u.wall_s;
  }
  return u;
}

}  // namespace vantri::bench
