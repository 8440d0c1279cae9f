// One verified download of the published package with the client's own code,
// timed, for bench/update_download.py: wall seconds and this process's CPU
// seconds on one line ("seconds CPU_SECONDS BYTES"). Exits 1 when the download
// fails verification.
//   bench_update_download PATH SIZE SHA256 TARGET
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/download.h"

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_update_download PATH SIZE SHA256 TARGET\n");
    return 2;
  }
  orb::verInfo record;
  record.URL = argv[1];
  record.Size = std::strtoll(argv[2], nullptr, 10);
  record.SHA256 = argv[3];
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  orb::downloadResult r = orb::downloadInstaller(argv[4], "", nullptr, record);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  if (!r.ok) {
    for (const std::string& e : r.errors) std::fprintf(stderr, "bench_update_download: %s\n", e.c_str());
    return 1;
  }
  std::printf("%.6f %.6f %lld\n", wall, cpu, static_cast<long long>(r.bytes));
  return 0;
}
