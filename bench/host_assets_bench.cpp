// Cost of serving the embedded interface: every window load asks the scheme handler for
// the entry page and its chunks, each looked up and brotli-decompressed on the spot.
// Baseline: copying the same decompressed bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/asset_pack.h"
#include "host/assets.h"

namespace tessaryn::asset_pack::embedded {
extern const size_t kEntryCount;
extern const Entry kEntries[];
}  // namespace tessaryn::asset_pack::embedded

namespace {

std::vector<std::string> all_paths() {
  std::vector<std::string> out;
  for (size_t i = 0; i < tessaryn::asset_pack::embedded::kEntryCount; ++i) {
    out.emplace_back(tessaryn::asset_pack::embedded::kEntries[i].path);
  }
  return out;
}

void BM_ServeWholeSet(benchmark::State& state) {
  auto paths = all_paths();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& p : paths) {
      auto a = tessaryn::load_asset(p);
      bytes += a->body.size();
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_ServeWholeSet);

void BM_CopyWholeSetBaseline(benchmark::State& state) {
  std::vector<std::string> bodies;
  size_t bytes = 0;
  for (const auto& p : all_paths()) {
    bodies.push_back(tessaryn::load_asset(p)->body);
    bytes += bodies.back().size();
  }
  for (auto _ : state) {
    for (const auto& b : bodies) {
      std::string copy = b;
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyWholeSetBaseline);

void BM_LookupMissing(benchmark::State& state) {
  for (auto _ : state) {
    auto a = tessaryn::load_asset("assets/not-there-123.js");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_LookupMissing);

}  // namespace

BENCHMARK_MAIN();
