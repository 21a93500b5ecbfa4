// Route matching on the URLs that cost a backtracking engine the most, at the longest URL the
// platform's browser sends (2083 characters). Run: build/bin/lumen_bench_route_match
#include <benchmark/benchmark.h>

#include <string>

#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"

namespace {

using lumen::win::kMaxRouteUrlLength;

const wchar_t kUsbMode[] = L"http://localhost/ferrolinksvc/device/usbmode?mode=";

// `&permanent=&powerDown=` repeated, and no autowake delay: every split is a near miss.
std::wstring RepeatedPairs() {
  std::wstring url = kUsbMode;
  while (url.size() + 22 <= kMaxRouteUrlLength) url += L"&permanent=&powerDown=";
  return url;
}

// `mode=` repeated, then `&permanent=`, then `&powerDown=` repeated, and no autowake delay.
std::wstring FuzzedShape() {
  std::wstring url = kUsbMode;
  while (url.size() < kMaxRouteUrlLength / 2) url += L"mode=";
  url += L"&permanent=";
  while (url.size() + 11 <= kMaxRouteUrlLength) url += L"&powerDown=";
  return url;
}

void Dispatch(benchmark::State& state, const std::wstring& url) {
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  for (auto _ : state) benchmark::DoNotOptimize(table.Dispatch(url));
  state.SetLabel(std::to_string(url.size()) + " characters");
}

void BM_RepeatedPairs(benchmark::State& state) { Dispatch(state, RepeatedPairs()); }
void BM_FuzzedShape(benchmark::State& state) { Dispatch(state, FuzzedShape()); }
void BM_FullMatch(benchmark::State& state) {
  Dispatch(state, RepeatedPairs().substr(0, 1900) + L"&powerDown=true&autowakeDelay=5");
}

}  // namespace

BENCHMARK(BM_RepeatedPairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuzzedShape)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
