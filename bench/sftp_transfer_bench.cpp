// One upload and one download of a large file over SFTP with the transport,
// against the server that bench/sftp_throughput.sh starts; that script also
// times OpenSSH's sftp on the same server for comparison. Without its
// environment (TW_SFTP_PORT, TW_SFTP_USER, TW_SFTP_KEY, TW_SFTP_KNOWN_HOSTS,
// TW_SFTP_LOCAL, TW_SFTP_REMOTE) the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "net/sftp_transport.h"

namespace tw {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Connect(TSftpTransport& t, benchmark::State& state) {
  if (Env("TW_SFTP_PORT").empty()) {
    state.SkipWithError("TW_SFTP_PORT is not set; run bench/sftp_throughput.sh");
    return false;
  }
  TSftpConnectOptions o;
  o.Host = "127.0.0.1";
  o.Port = std::atoi(Env("TW_SFTP_PORT").c_str());
  o.User = Env("TW_SFTP_USER");
  o.KeyFile = Env("TW_SFTP_KEY");
  o.KnownHostsFile = Env("TW_SFTP_KNOWN_HOSTS");
  if (!t.Connect(o) &&
      !(t.LastError() == ftpeHostKeyUntrusted && t.AcceptHostKey() && t.Connect(o))) {
    state.SkipWithError(t.LastErrorText().c_str());
    return false;
  }
  return true;
}

void BM_SftpUpload(benchmark::State& state) {
  TSftpTransport t;
  if (!Connect(t, state)) return;
  for (auto _ : state)
    if (!t.Upload(Env("TW_SFTP_LOCAL"), Env("TW_SFTP_REMOTE"))) {
      state.SkipWithError(t.LastErrorText().c_str());
      return;
    }
}

void BM_SftpDownload(benchmark::State& state) {
  TSftpTransport t;
  if (!Connect(t, state)) return;
  for (auto _ : state)
    if (!t.Download(Env("TW_SFTP_REMOTE"), Env("TW_SFTP_LOCAL") + ".down")) {
      state.SkipWithError(t.LastErrorText().c_str());
      return;
    }
}

BENCHMARK(BM_SftpUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
