// logln with its file append, and trimming a full in-memory log.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/appdir.h"
#include "base/log.h"
#include "os/fs.h"

namespace {

void BM_LoglnWithFileAppend(benchmark::State& state) {
  std::string root = "/tmp/orbbench.XXXXXX";
  // mkdtemp overwrites the X's inside root itself, so from here root is the real directory name
  // that dir and the final removal are built from.
  if (!::mkdtemp(root.data())) std::abort();
  std::string dir = root + "/OrbellineTester";
  orb::makeDirs(dir, 0755);
  orb::setAppDir(dir);
  orb::resetLogForTest();
  int i = 0;
  for (auto _ : state) orb::logln("VPN: подключено %s за %d мс (%q)", "203.0.113.10", ++i, "Reality");
  state.SetItemsProcessed(state.iterations());
  orb::resetLogForTest();
  orb::setAppDir("");
  std::system(("rm -rf '" + root + "'").c_str());
}
BENCHMARK(BM_LoglnWithFileAppend);

void BM_TrimFullLogBuffer(benchmark::State& state) {
  std::string full;
  int n = 0;
  // Stops at the first line that passes the limit, so the text is over by at most one line and the
  // trim has something to cut.
  while (full.size() <= orb::kLogLimit)
    full += "12:00:00 VPN: строка журнала номер " + std::to_string(n++) + " с подробностями о подключении\n";
  for (auto _ : state) {
    // The trim takes its text by move, so each pass needs a new copy; the copying is part of the
    // measured time.
    std::string copy = full;
    benchmark::DoNotOptimize(orb::trimLogBuffer(std::move(copy), orb::kLogLimit));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(full.size()));
}
BENCHMARK(BM_TrimFullLogBuffer);

}  // namespace
