// Parsing a remote listing of 50,000 entries (target: well under 100 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "net/ftp_list_parser.h"

namespace {

// Builds 50,000 listing lines in MLSD or Unix form and times one full parse of them per iteration.
// The lines are made before the timed loop, so they cost nothing in the result, while filling the
// item vector is part of it. Both forms carry the same names and sizes, which keeps the two
// timings comparable.
std::vector<std::string> MakeLines(bool mlsd) {
  std::vector<std::string> lines;
  lines.reserve(50000);
  for (int i = 0; i < 50000; ++i) {
    std::string name = "file_" + std::to_string(i) + " with blanks.dat";
    // Sizes go up to 49,999 * 1237 = 61,848,763, which still fits an int.
    if (mlsd)
      lines.push_back("type=file;size=" + std::to_string(i * 1237) +
                      ";modify=20240229235959;perm=adfrw;UNIX.mode=0644;UNIX.owner=1000; " + name);
    else
      lines.push_back("-rw-r--r--   1 owner    group    " + std::to_string(i * 1237) +
                      " Feb 29  2024 " + name);
  }
  return lines;
}

void BM_ParseMlsd50k(benchmark::State& state) {
  auto lines = MakeLines(true);
  for (auto _ : state) {
    std::vector<tw::TFtpDirItem> items;
    items.reserve(lines.size());
    tw::TFtpDirItem item;
    // A line with any result but lprEntry is left out without an error, so the timing alone does
    // not show how many were accepted.
    for (const auto& l : lines)
      if (tw::ParseMlsdLine(l, item) == tw::lprEntry) items.push_back(item);
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_ParseMlsd50k)->Unit(benchmark::kMillisecond);

void BM_ParseUnixList50k(benchmark::State& state) {
  auto lines = MakeLines(false);
  for (auto _ : state) {
    std::vector<tw::TFtpDirItem> items;
    items.reserve(lines.size());
    tw::TFtpDirItem item;
    for (const auto& l : lines)
      if (tw::ParseListLine(l, 46000, item) == tw::lprEntry) items.push_back(item);
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_ParseUnixList50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
