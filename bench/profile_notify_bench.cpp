// Change item footprint and accessor speed for the two storage variants.
// Memory is measured as the growth of the process's resident set while the
// items are created, so run one benchmark per process for clean figures:
//   profile_notify_bench --benchmark_filter=Realtime
//   profile_notify_bench --benchmark_filter=Normal
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_info_db.h"
#include "engine/profile_notify.h"

namespace tw {
namespace {

// Creates a large number of change items of one storage class, works out the resident memory each
// one adds, then times a pass of getter calls over them. MeasureItems does this for both classes,
// with Fill giving the items their values and ResidentBytes sampled before and after. The sample
// is the resident page count times the page size, or 0 if it cannot be read.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// 60-character local and remote paths.
std::string Path(const char* root, int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s/documents/projects/folder_%04d/file_%09d.dat", root, i % 1000,
                i);
  // The text is 63 characters with the local root and 64 with the remote one, so resize cuts the
  // end and adds no x. The file number ends at character 59 or 60 and survives, which keeps the
  // paths distinct; a longer root would lose digits.
  std::string s(buf);
  s.resize(60, 'x');
  return s;
}

template <class T>
void Fill(T& n, int i) {
  n.SetLocalPath(Path("/home/someone", i));
  n.SetRemotePath(Path("/srv/backup/xy", i));
  n.SetLocalSize(i);
  n.SetLocalModified(45000.0 + i * 1e-5);
  n.SetRemoteSize(i);
  n.SetRemoteModified(45000.0 + i * 1e-5);
  n.SetAction(AC_UPDATE_REMOTE);
}

// Reads the values a run reads per item when it compares and logs it.
template <class T>
int64_t ReadAll(const std::vector<std::unique_ptr<T>>& items, int64_t& calls) {
  int64_t sum = 0;
  for (const auto& n : items) {
    sum += n->GetLocalSize() + n->GetRemoteSize() + n->GetAction() + n->GetPriority();
    sum += static_cast<int64_t>(n->GetLocalModified() + n->GetRemoteModified() +
                                n->GetLastLocalModified() + n->GetLastRemoteModified());
    calls += 8;
  }
  return sum;
}

template <class T>
void MeasureItems(benchmark::State& state, int count) {
  struct TNoQueue : TProfileNotifyOwner {
    TProfile* Profile() const override { return nullptr; }
    int32_t GetFailedCount(const TProfileNotify*) const override { return 0; }
    void IncValidChildCount(const TProfileNotify*) override {}
    bool IsFirstRun() const override { return false; }
  } queue;
  for (auto _ : state) {
    std::vector<std::unique_ptr<T>> items;
    // Returns free heap pages to the system first; otherwise new items could fill them without the
    // resident set growing, and the figure would come out too low.
    malloc_trim(0);
    const int64_t before = ResidentBytes();
    // Reserving after the first sample counts the pointer array in the figure and avoids regrowth,
    // which would leave freed blocks behind.
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
      items.push_back(std::make_unique<T>(&queue));
      Fill(*items.back(), i);
    }
    const int64_t after = ResidentBytes();
    state.counters["bytes_per_item"] =
        static_cast<double>(after - before) / static_cast<double>(count);

    int64_t calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Using the sum keeps the compiler from dropping the getter calls. They have their own clock
    // because the iteration time also includes creating the items.
    benchmark::DoNotOptimize(ReadAll(items, calls));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["accessor_calls_per_second"] = static_cast<double>(calls) / secs;
    // Teardown is kept out of the reported time. The items are destroyed before TFileInfoDB is
    // reset, so none of them outlives the state being dropped.
    state.PauseTiming();
    items.clear();
    TFileInfoDB::Instance().Reset();
    state.ResumeTiming();
  }
}

void BM_RealtimeItems(benchmark::State& state) {
  MeasureItems<TProfileNotifyRealtime>(state, 1000000);
}
BENCHMARK(BM_RealtimeItems)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NormalItems(benchmark::State& state) {
  MeasureItems<TProfileNotifyNormal>(state, 2000000);
}
BENCHMARK(BM_NormalItems)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
