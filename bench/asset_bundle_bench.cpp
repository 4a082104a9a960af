// How long the window waits for a file of the embedded page: the key lookup
// alone (an absent key stops after one hash and one comparison), a whole
// decompression, and the serving rule with its single-page fallback.

#include <benchmark/benchmark.h>

#include <string>

#include "korvel/site_config/asset_bundle.hpp"
#include "korvel/site_config/embedded_assets.hpp"

namespace {

const korvel_site_config::AssetBundle& bundle() {
  static const auto b = korvel_site_config::embedded_asset_bundle();
  return b;
}

std::string largest_key() {
  std::string key;
  std::size_t size = 0;
  for (const auto& e : bundle().iterate()) {
    if (e.payload.size() > size) {
      size = e.payload.size();
      key = std::string(e.key);
    }
  }
  return key;
}

void BM_LookupAbsentKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bundle().get("/assets/missing-00000000.js"));
}
BENCHMARK(BM_LookupAbsentKey);

void BM_GetIndexHtml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bundle().get("/index.html"));
}
BENCHMARK(BM_GetIndexHtml);

void BM_GetLargestFile(benchmark::State& state) {
  const std::string key = largest_key();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = bundle().get(key);
    bytes += file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(key);
}
BENCHMARK(BM_GetLargestFile);

void BM_ServeRouteOfThePage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvel_site_config::serve_asset(bundle(), "/settings/agents"));
}
BENCHMARK(BM_ServeRouteOfThePage);

}  // namespace

BENCHMARK_MAIN();
