// Snapshot table speed: warm lookups in a table of a million entries and
// filling a table of a million keys from empty through every growth step.
// Both include the SHA-1 of each key, as a run pays it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/shared_hash_table.h"

namespace tw {
namespace {

constexpr int kEntries = 1000000;

// Paths of about 60 characters on each side, spread over folders.
std::vector<std::string> MakeKeys(int n, const char* tag) {
  std::vector<std::string> keys;
  keys.reserve(n);
  char buf[200];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf,
                  "/home/someone/documents/projects/folder_%04d/%s_file_%07d.txt<>"
                  "/backup/documents/projects/folder_%04d/%s_file_%07d.txt",
                  i % 1000, tag, i, i % 1000, tag, i);
    keys.emplace_back(buf);
  }
  return keys;
}

std::string ScratchPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// One table of a million entries, built once and shared by the lookups.
struct TFindTable {
  std::vector<std::string> keys = MakeKeys(kEntries, "f");
  std::string path = ScratchPath("bench_find.v4.ht");
  TSharedHashTable<THTSnapshotEntry> table;
  bool ok = false;
  TFindTable() {
    table.SetPersistentFile(path);
    for (const std::string& k : keys) table.Add(k)->LocalSize = 1;
    table.Reset();
    ok = table.Load();
    // Warm: every page of the table has been touched once.
    for (const std::string& k : keys) ok = ok && table.Find(k) != nullptr;
  }
  ~TFindTable() {
    table.Reset();
    unlink(path.c_str());
  }
};

TFindTable& FindTable() {
  static TFindTable t;
  return t;
}

void BM_SnapshotFind(benchmark::State& state) {
  TFindTable& t = FindTable();
  if (!t.ok) state.SkipWithError("cannot build the table");
  size_t i = 0;
  for (auto _ : state) {
    const THTSnapshotEntry* e = t.table.Find(t.keys[i]);
    benchmark::DoNotOptimize(e);
    if (++i == t.keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotFind);

// The same lookups with the digests computed beforehand: the memory part of
// a lookup alone.
void BM_SnapshotFindDigest(benchmark::State& state) {
  TFindTable& t = FindTable();
  std::vector<TKeyDigest> digests;
  digests.reserve(t.keys.size());
  for (const std::string& k : t.keys) digests.push_back(KeyDigest(k));
  size_t i = 0;
  for (auto _ : state) {
    const THTSnapshotEntry* e = t.table.FindDigest(digests[i]);
    benchmark::DoNotOptimize(e);
    if (++i == digests.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotFindDigest);

void BM_SnapshotAddWithGrowth(benchmark::State& state) {
  static const std::vector<std::string> keys = MakeKeys(kEntries, "a");
  const std::string path = ScratchPath("bench_add.v4.ht");
  for (auto _ : state) {
    TSharedHashTable<THTSnapshotEntry> table;
    table.SetPersistentFile(path);
    for (const std::string& k : keys) table.Add(k)->LocalSize = 1;
    state.counters["capacity"] = static_cast<double>(table.Capacity());
    state.counters["entries"] = table.EntryCount();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  unlink(path.c_str());
}
BENCHMARK(BM_SnapshotAddWithGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

// The digest alone, to see what share of a lookup it is.
void BM_KeyDigest(benchmark::State& state) {
  static const std::vector<std::string> keys = MakeKeys(1000, "d");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyDigest(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyDigest);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
