// One large file up and down over loopback FTP. Run through
// bench/ftp_transfer_bench.sh, which starts the server, makes the file and
// times curl on the same server for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "net/ftp_component.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Setup(tw::TFtpComponent& c, benchmark::State& state) {
  if (Env("FTP_PORT").empty()) {
    state.SkipWithError("FTP_PORT not set: run bench/ftp_transfer_bench.sh");
    return false;
  }
  c.Hostname = "127.0.0.1";
  c.Port = std::atoi(Env("FTP_PORT").c_str());
  c.Login = Env("FTP_USER");
  c.Password = Env("FTP_PASS");
  c.Timeout = 60;
  if (!c.Connect()) {
    state.SkipWithError(c.LastErrorText().c_str());
    return false;
  }
  return true;
}

void BM_FtpUpload(benchmark::State& state) {
  tw::TFtpComponent c;
  if (!Setup(c, state)) return;
  for (auto _ : state)
    if (!c.PutFile(Env("BENCH_FILE"), "/bench_up.bin"))
      state.SkipWithError(c.LastErrorText().c_str());
}
BENCHMARK(BM_FtpUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FtpDownload(benchmark::State& state) {
  tw::TFtpComponent c;
  if (!Setup(c, state)) return;
  for (auto _ : state)
    if (!c.GetFile(Env("BENCH_FILE") + ".down", "/bench.bin"))
      state.SkipWithError(c.LastErrorText().c_str());
}
BENCHMARK(BM_FtpDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
