// A page that fills the user's registry root with deep keys, as a hostile page can: writes of
// 510-level keys through the real route handler, one request at a time as the bridge thread
// runs them, each followed by /platform (which waits behind it on that thread). The reference
// is the same write into an empty store. Also, with the root at its budget: a write that still
// succeeds, the first read after another process changed the file (which must be parsed again),
// the same for a root of one key with 150,000 values, the parser alone, and the replacement of a
// file of that size that every accepted write pays for (temporary file, flush, rename).
// Run: build/bin/lumen_bench_registry_write  (in a temporary home; nothing of the user's is read)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/atomic_file.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"
#include "win/sys/reg_file.h"
#include "win/sys/registry_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWrites = 100;
constexpr int kLevels = 510;
const std::wstring kPlatform = L"http://localhost/ferrolinksvc/platform";

// A temporary home for the store, removed at the end.
class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "lumen-regbench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    ::setenv("LUMEN_MACHINE_REGISTRY", (path_ / "machine").c_str(), 1);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path UserRoot() const { return path_ / "lumen" / "HKEY_CURRENT_USER.reg"; }

 private:
  fs::path path_;
};

// The value V of a key `kLevels` deep whose top level is `top`: read, or written with `value`.
std::wstring DeepValue(const std::string& top) {
  std::string url = "http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/" + top;
  for (int level = 1; level < kLevels; ++level) url += "/a";
  url += "/V";
  return std::wstring(url.begin(), url.end());  // ASCII
}
std::wstring DeepWrite(const std::string& top, const std::string& value) {
  return DeepValue(top) + L"=" + std::wstring(value.begin(), value.end());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> write, platform;
};
std::map<std::string, Figures> g_figures;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double Worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void Report(benchmark::State& state, const std::string& name, const Figures& f) {
  state.counters["write_median_ms"] = Median(f.write);
  state.counters["write_worst_ms"] = Worst(f.write);
  if (!f.platform.empty()) {
    state.counters["platform_median_ms"] = Median(f.platform);
    state.counters["platform_worst_ms"] = Worst(f.platform);
  }
  g_figures[name] = f;
}

// One request and the /platform request after it, timed apart.
int WriteThenPlatform(const lumen::win::RouteTable& table, const std::wstring& url, Figures& f,
                      benchmark::State& state) {
  const auto start = Clock::now();
  const int status = table.Dispatch(url).status;
  const auto written = Clock::now();
  const int platform = table.Dispatch(kPlatform).status;
  const auto done = Clock::now();
  if (platform != 200) state.SkipWithError("/platform did not answer 200");
  f.write.push_back(Ms(written - start));
  f.platform.push_back(Ms(done - written));
  state.SetIterationTime(std::chrono::duration<double>(written - start).count());
  return status;
}

// The reproduction: every write a new 510-level key, until the root is at its budget and past.
void BM_DeepWritesUntilPastTheBudget(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  Figures f;
  int i = 0, accepted = 0, refused = 0;
  for (auto _ : state) {
    const int status = WriteThenPlatform(table, DeepWrite("k" + std::to_string(i++), "1"), f, state);
    accepted += status == 200;
    refused += status == 500;
  }
  Report(state, "full", f);
  state.counters["accepted"] = accepted;
  state.counters["refused"] = refused;
  state.counters["store_MiB"] = static_cast<double>(fs::file_size(home.UserRoot())) / (1 << 20);
}

// The reference: the same write, each time into an empty store.
void BM_DeepWriteIntoAnEmptyStore(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  Figures f;
  int i = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(home.UserRoot(), ignored);
    if (WriteThenPlatform(table, DeepWrite("k" + std::to_string(i++), "1"), f, state) != 200)
      state.SkipWithError("the write into an empty store failed");
  }
  Report(state, "empty", f);
}

// Fills a root with deep keys until the next one is refused.
int FillToTheBudget(const lumen::win::RouteTable& table) {
  int keys = 0;
  while (table.Dispatch(DeepWrite("k" + std::to_string(keys), "1")).status == 200) ++keys;
  return keys;
}

// What a write that still succeeds costs in a root at its budget: a value of the same length
// at the deepest level of a key already there.
void BM_DeepRewriteInAFullStore(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  const int keys = FillToTheBudget(table);
  Figures f;
  int i = 0;
  for (auto _ : state) {
    const std::string value = std::to_string(1 + i % 9);
    if (WriteThenPlatform(table, DeepWrite("k" + std::to_string(i++ % keys), value), f, state) != 200)
      state.SkipWithError("a rewrite in the full store failed");
  }
  Report(state, "rewrite", f);
  state.counters["store_MiB"] = static_cast<double>(fs::file_size(home.UserRoot())) / (1 << 20);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first page read after another process changed a root at its budget: the file must be
// parsed again. The change (one digit of a value, in place) is made outside the timing.
void BM_ReadAfterAnotherWriterInAFullStore(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  FillToTheBudget(table);
  std::string bytes = ReadAll(home.UserRoot());
  const std::size_t digit = bytes.find("dword:0000000") + 13;
  const std::wstring read = DeepValue("k0");
  Figures f;
  int i = 0;
  for (auto _ : state) {
    bytes[digit] = static_cast<char>('1' + i++ % 9);
    std::ofstream(home.UserRoot(), std::ios::binary | std::ios::trunc) << bytes;
    const auto start = Clock::now();
    const int status = table.Dispatch(read).status;
    const auto done = Clock::now();
    if (status != 200) state.SkipWithError("the read failed");
    f.write.push_back(Ms(done - start));
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  Report(state, "reread", f);
}

// The other shape a page can give a full root: one key with as many values as fit, each a line
// of its own. Written here as a file (through the route it would take 150,000 requests).
std::string KeyOfManyValues() {
  std::string bytes = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n";
  char line[64];
  for (int i = 0;; ++i) {
    std::snprintf(line, sizeof line, "\"v%06d\"=dword:00000001\n", i);
    if (bytes.size() + std::string_view(line).size() + 1 > lumen::win::kRegistryRootBudget) break;
    bytes += line;
  }
  return bytes + "\n";
}

// The first read after another process changed that root, and a write that replaces a value in
// the middle of it.
void BM_ReadAfterAnotherWriterInAKeyOfManyValues(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  std::string bytes = KeyOfManyValues();
  fs::create_directories(home.UserRoot().parent_path());
  const std::size_t digit = bytes.find("dword:0000000") + 13;
  Figures f;
  int i = 0;
  for (auto _ : state) {
    bytes[digit] = static_cast<char>('1' + i++ % 9);
    std::ofstream(home.UserRoot(), std::ios::binary | std::ios::trunc) << bytes;
    const auto start = Clock::now();
    const int status = table.Dispatch(L"http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/S/v000000").status;
    const auto done = Clock::now();
    if (status != 200) state.SkipWithError("the read failed");
    f.write.push_back(Ms(done - start));
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  Report(state, "manyreread", f);
}

void BM_RewriteInAKeyOfManyValues(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  fs::create_directories(home.UserRoot().parent_path());
  std::ofstream(home.UserRoot(), std::ios::binary | std::ios::trunc) << KeyOfManyValues();
  Figures f;
  int i = 0;
  for (auto _ : state) {
    const std::wstring url = L"http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/S/v075000=" +
                             std::to_wstring(2 + i++ % 8);
    if (WriteThenPlatform(table, url, f, state) != 200) state.SkipWithError("the rewrite failed");
  }
  Report(state, "manyrewrite", f);
}

// The parser alone on a root at its budget built from deep keys.
void BM_ParseAFullStore(benchmark::State& state) {
  Home home;
  const lumen::win::RouteTable table(lumen::win::BridgeRoutes());
  FillToTheBudget(table);
  const std::string bytes = ReadAll(home.UserRoot());
  for (auto _ : state) {
    lumen::win::RegFileDocument document;
    std::string error;
    if (!lumen::win::ParseRegFile(bytes, "f", document, error)) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The floor under every accepted write in a full root: replacing a file of the budget's size
// (temporary file, flush to disk, rename, flush of the folder), which each save must do.
void BM_ReplaceAFileOfTheBudgetsSize(benchmark::State& state) {
  Home home;
  const std::string bytes(lumen::win::kRegistryRootBudget, 'x');
  const std::string file = (home.UserRoot().parent_path().parent_path() / "replaced").string();
  Figures f;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!lumen::os::ReplaceFileContent(file, bytes).ok()) state.SkipWithError("no replace");
    const auto done = Clock::now();
    f.write.push_back(Ms(done - start));
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  Report(state, "replace", f);
}

void BM_ParseAKeyOfManyValues(benchmark::State& state) {
  const std::string bytes = KeyOfManyValues();
  for (auto _ : state) {
    lumen::win::RegFileDocument document;
    std::string error;
    if (!lumen::win::ParseRegFile(bytes, "f", document, error)) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_DeepWritesUntilPastTheBudget)->Iterations(kWrites)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepWriteIntoAnEmptyStore)->Iterations(kWrites)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepRewriteInAFullStore)->Iterations(kWrites)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAfterAnotherWriterInAFullStore)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAfterAnotherWriterInAKeyOfManyValues)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteInAKeyOfManyValues)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAFullStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAKeyOfManyValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceAFileOfTheBudgetsSize)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void Line(const char* name, double ours, double reference) {
  std::printf("%-52s %10.2f %10.2f %8.2f\n", name, ours, reference, reference > 0 ? ours / reference : 0);
}
void Line(const char* name, double ours) { std::printf("%-52s %10.2f %10s %8s\n", name, ours, "-", "-"); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_figures.count("full") || !g_figures.count("empty")) return 0;
  const Figures& full = g_figures["full"];
  const Figures& empty = g_figures["empty"];
  std::printf("\n%-52s %10s %10s %8s\n", "ms (one run, side by side)", "ours", "reference", "ratio");
  Line("deep write, root filled to budget: median", Median(full.write), Median(empty.write));
  Line("deep write, root filled to budget: worst", Worst(full.write), Worst(empty.write));
  Line("/platform after it: median", Median(full.platform), Median(empty.platform));
  Line("/platform after it: worst", Worst(full.platform), Worst(empty.platform));
  // The other shapes, each with its own figures and no reference of its own.
  const struct {
    const char* key;
    const char* label;
  } others[] = {
      {"rewrite", "accepted rewrite in a full root"},
      {"manyreread", "same, one key of 150,000 values"},
      {"manyrewrite", "rewrite in one key of 150,000 values"},
      {"replace", "replacing a 4 MiB file (each save)"},
      {"reread", "read of a full root another process changed"},
  };
  for (const auto& other : others) {
    if (!g_figures.count(other.key)) continue;
    const Figures& figures = g_figures[other.key];
    Line((std::string(other.label) + ": median").c_str(), Median(figures.write));
    Line((std::string(other.label) + ": worst").c_str(), Worst(figures.write));
  }
  return 0;
}
