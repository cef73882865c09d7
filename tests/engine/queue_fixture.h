#pragma once
// A profile on the loopback ProFTPD with one scratch folder per test on
// each side, change items filled in by hand, and a queue run driven to its
// end without the scan. The command transcript of debug mode shows what the
// workers sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/debug.h"
#include "core/profile.h"
#include "core/str_utils.h"
#include "engine/file_queue.h"
#include "engine/profile_notify.h"
#include "engine/profile_run.h"
#include "net/proftpd_server.h"
#include "platform/datetime.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw::test {

// One configuration folder for the whole program: the configuration is a
// process-wide instance that keeps the folder it saw first.
class ConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config_ = std::make_unique<ScopedConfigDir>();
    TDebug::GetInstance()->SetDebugMode(true);
  }
  void TearDown() override {
    TDebug::GetInstance()->SetDebugMode(false);
    config_.reset();
  }

 private:
  std::unique_ptr<ScopedConfigDir> config_;
};

class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = ProftpdServer::Get(why);
    if (!server) {
      if (!ProftpdServer::Installed()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    base = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ForceDirectories(RemoteFile(""));
    profile.ID = "0077";
    profile.Name = "QueueRun";
    profile.ThreadNumber = 3;
    profile.FTPSite.Address = "127.0.0.1";
    profile.FTPSite.Port = server->port;
    profile.FTPSite.Anonymous = false;
    profile.FTPSite.UserName = server->user;
    profile.FTPSite.Password = server->password;
    profile.FTPSite.Timeout = 10;
    run = std::make_unique<TProfileRun>(profile, tracking.path());
    DeleteFile(Transcript());
  }

  void TearDown() override {
    if (run) run->FileQueue().WaitForWorkers();
    run.reset();
  }

  TFileQueue& queue() { return run->FileQueue(); }

  // Where a relative path of the test lies on the server's disk.
  std::string RemoteFile(const std::string& rel) const { return server->root + base + "/" + rel; }
  std::string LocalFile(const std::string& rel) const { return local.path() + rel; }

  // An item for rel with both sides as they are on disk now.
  TProfileNotify* Item(const std::string& rel, uint32_t action, bool dir = false,
                       TProfileNotify* parent = nullptr, const std::string& remote = "") {
    auto n = std::make_unique<TProfileNotifyRealtime>(&queue());
    n->SetLocalPath(ExcludeTrailingPathDelimiter(LocalFile(rel)));
    n->SetRemotePath(remote.empty() ? "/" + base + "/" + rel : remote);
    n->SetIsDirectory(dir);
    n->Parent = parent;
    TFileInfo info;
    if (GetFileInfo(LocalFile(rel), info) && info.exists) {
      n->SetLocalModified(dir ? 0.0 : info.modified);
      n->SetLocalSize(info.size);
    }
    if (GetFileInfo(RemoteFile(rel), info) && info.exists) {
      n->SetRemoteModified(dir ? 0.0 : info.modified);
      n->SetRemoteSize(info.size);
    }
    n->SetAction(action);
    TProfileNotify* item = queue().AddLocal(std::move(n));
    queue().AddToHelperContainer(item);
    return item;
  }

  // Starts the queue and waits for the run to stop.
  void RunQueue(int32_t threads) {
    run->SetState(psStarted);
    queue().TotalThreadNumber = threads;
    queue().Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!run->Stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(run->Stopped());
    queue().WaitForWorkers();
  }

  static std::string Transcript() {
    return TConfig::GetInstance()->DebugFolder() + "Checking_FTPS.txt";
  }
  // Lines of the command transcript that contain `what`.
  static int TranscriptLines(const std::string& what) {
    int n = 0;
    for (const std::string& line : SplitString(DecodeTextFile(ReadAll(Transcript())), "\r\n"))
      if (line.find(what) != std::string::npos) ++n;
    return n;
  }

  static void SetMTime(const std::string& path, TDateTime utc) {
    struct utimbuf t;
    t.actime = t.modtime = static_cast<time_t>(DateTimeToUnix(utc));
    ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
  }
  static TDateTime MTime(const std::string& path) {
    TFileInfo info;
    return GetFileInfo(path, info) ? info.modified : -1;
  }

  ProftpdServer* server = nullptr;
  std::string base;
  TempDir local;
  TempDir tracking;
  TProfile profile;
  std::unique_ptr<TProfileRun> run;
};

}  // namespace tw::test
