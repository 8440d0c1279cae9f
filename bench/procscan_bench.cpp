// The process scans that run all day, on a machine with at least 500
// processes (enough sleeping children are started to get there): one conflict
// detection (process scan by image name, interface walk, table match), which the
// page asks for every 10 s, and the Roblox guard's scan, every 1.2 s while it is
// on. Goal: median at most 2 ms each.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "os/procscan.h"
#include "system/conflicts.h"
#include "system/roblox.h"

extern char** environ;

namespace {

struct Crowd {
  std::vector<pid_t> kids;
  Crowd() {
    size_t have = orb::runningProcesses().size();
    char sleepPath[] = "/bin/sleep";
    char arg[] = "600";
    char* argv[] = {sleepPath, arg, nullptr};
    while (have < 500) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) break;
      kids.push_back(pid);
      ++have;
    }
    // Hundreds of programs loading at once would be measured with the scan.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Crowd() {
    for (pid_t p : kids) ::kill(p, SIGKILL);
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  }
};

// One crowd for every run, started once and settled.
void crowd() { static Crowd c; }

void BM_DetectConflicts(benchmark::State& state) {
  crowd();
  state.counters["processes"] = static_cast<double>(orb::runningProcesses().size());
  for (auto _ : state) benchmark::DoNotOptimize(orb::detectConflicts());
}
BENCHMARK(BM_DetectConflicts)->Unit(benchmark::kMillisecond)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_RobloxGuardScan(benchmark::State& state) {
  crowd();
  state.counters["processes"] = static_cast<double>(orb::runningProcesses().size());
  for (auto _ : state) benchmark::DoNotOptimize(orb::runningRoblox());
}
BENCHMARK(BM_RobloxGuardScan)->Unit(benchmark::kMillisecond)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
