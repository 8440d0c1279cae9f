// Start-up cost of the Russian address list: verification plus the JSON text
// every configuration reuses. Goal: 30 ms for both together.
#include <benchmark/benchmark.h>

#include "coreconfig/rudata.h"
#include "data/resources.h"
#include "util/textutil.h"

namespace {

// text is a view and owns nothing; digest and count are the expected values the check compares it
// with.
struct Builtin {
  std::string_view text;
  std::string digest;
  size_t count = 0;
};

// The meta text is read as name and value pairs, two words per step: "count 12" sets count to 12.
// A last word without a partner is ignored, and a missing resource leaves empty text or zero
// values.
Builtin builtin() {
  Builtin b;
  b.text = orb::resource("ru_cidrs.txt").value_or(std::string_view{});
  std::vector<std::string> meta =
      orb::splitWhitespace(orb::resource("ru_cidrs.meta").value_or(std::string_view{}));
  for (size_t i = 0; i + 1 < meta.size(); i += 2) {
    if (meta[i] == "sha256") b.digest = meta[i + 1];
    // stoull throws when the word does not start with a number.
    if (meta[i] == "count") b.count = std::stoull(meta[i + 1]);
  }
  return b;
}

void BM_CheckRUCIDRs(benchmark::State& state) {
  Builtin b = builtin();
  for (auto _ : state) {
    // A new list on every pass, so growing it from nothing is timed as well.
    std::vector<std::string> list;
    orb::Error err = orb::checkRUCIDRs(b.text, b.digest, b.count, &list);
    if (!err.empty()) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_CheckRUCIDRs)->Unit(benchmark::kMillisecond);

void BM_RUCIDRsJSON(benchmark::State& state) {
  // Loaded before the loop, so the encoding alone is timed; BM_LoadAndEncode times the load too.
  std::vector<std::string> list = orb::mustLoadRUCIDRs();
  for (auto _ : state) {
    std::string json = orb::jsonStrList(list);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_RUCIDRsJSON)->Unit(benchmark::kMillisecond);

// What start-up pays in one go.
void BM_LoadAndEncode(benchmark::State& state) {
  for (auto _ : state) {
    std::string json = orb::jsonStrList(orb::mustLoadRUCIDRs());
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_LoadAndEncode)->Unit(benchmark::kMillisecond);

}  // namespace
