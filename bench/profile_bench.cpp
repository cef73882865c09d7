// Creating, saving and loading 1,000 profiles in a scratch configuration
// folder. The desktop loads every profile at start-up, so loading them all
// has to stay well under a second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/filters.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "platform/paths.h"
#include "platform/shell_ops.h"

namespace {

// Times building, saving and loading a list of kProfiles profiles. main points the configuration
// at a new scratch folder before it runs the benchmarks. The save benchmark writes its files there
// and the load benchmark reads them back, writing them itself when it finds too few. The folder is
// deleted after the last run.
constexpr int kProfiles = 1000;

std::unique_ptr<tw::TProfiles> MakeProfiles() {
  auto list = std::make_unique<tw::TProfiles>();
  for (int i = 0; i < kProfiles; ++i) {
    // The profile gets a plain pointer to its list. The list lives on the heap, so that address
    // stays valid when the unique_ptr is returned.
    auto p = std::make_unique<tw::TProfile>(list.get());
    p->ID = std::to_string(1000 + i);
    p->Name = "Profile" + std::to_string(i);
    p->FTPSite.Address = "127.0.0.1";
    p->FTPSite.Anonymous = false;
    // Only seven user names occur, user0 to user6, shared among all the profiles.
    p->FTPSite.UserName = "user" + std::to_string(i % 7);
    p->FTPSite.ProxyPassword = "proxy-secret";
    p->Folders->Add("/home/user/site" + std::to_string(i), "/www/site" + std::to_string(i));
    p->Folders->Add("/home/user/img" + std::to_string(i), "/www/img" + std::to_string(i));
    p->Include->Values() = {"*.html;*.css;*.js"};
    p->Exclude->Values() = {"*.tmp;*.bak;/www/cache"};
    p->PriorityList = {"*.html", "*.css"};
    list->Items.push_back(std::move(p));
  }
  return list;
}

void BM_CreateProfiles(benchmark::State& state) {
  // The temporary list is destroyed within the iteration, so the time covers freeing the profiles
  // too.
  for (auto _ : state) benchmark::DoNotOptimize(MakeProfiles());
  state.counters["profiles"] = kProfiles;
}

void BM_SaveProfiles(benchmark::State& state) {
  auto list = MakeProfiles();
  for (auto _ : state)
    for (auto& p : list->Items) benchmark::DoNotOptimize(p->Save());
  state.counters["per_profile_ms"] = benchmark::Counter(
      kProfiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadProfiles(benchmark::State& state) {
  // The save benchmark normally left the files behind; saving is slow
  // (every file is flushed to disk), so it is repeated only when needed.
  if (tw::FindFiles(tw::TConfig::GetInstance()->ProfilesFolder(), "*.profile").size() <
      static_cast<size_t>(kProfiles)) {
    auto list = MakeProfiles();
    for (auto& p : list->Items) p->Save();
  }
  // The slowest load is kept because the library reports an average, which could hide one slow
  // pass.
  double worst_seconds = 0;
  for (auto _ : state) {
    // A new list each time makes every load start from empty; its destruction falls outside the
    // took interval.
    tw::TProfiles list;
    auto start = std::chrono::steady_clock::now();
    list.Load();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    worst_seconds = std::max(worst_seconds, took.count());
    if (list.Count() != static_cast<size_t>(kProfiles)) state.SkipWithError("profiles missing");
  }
  state.counters["worst_s"] = worst_seconds;
  state.counters["target_s"] = 1.0;
  std::printf("Loading %d profiles: worst %.3f s (target under 1 s)%s\n", kProfiles, worst_seconds,
              worst_seconds < 1.0 ? "" : "  -- TOO SLOW");
}

BENCHMARK(BM_CreateProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);
// Benchmarks run in the order they are registered, so this one has to stay ahead of
// BM_LoadProfiles for its files to be reused.
BENCHMARK(BM_SaveProfiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // A scratch configuration folder: the benchmark never touches a real
  // installation.
  char pattern[] = "/tmp/tw_profile_bench_XXXXXX";
  // mkdtemp writes the final name over the X characters, so pattern must be a writable array and
  // holds the real path afterwards.
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = tw::IncludeTrailingPathDelimiter(pattern);
  setenv("TIDEWELL_CONFIG_DIR", folder.c_str(), 1);
  // Drops any instance made before the variable was set, so the benchmarks work with one created
  // after it.
  tw::TConfig::DeleteInstance();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The configuration object goes before the folder it was using.
  tw::TConfig::DeleteInstance();
  tw::ShellDelete(folder);
  return 0;
}
