#pragma once
// A profile on a server held in memory with one scratch folder per test on
// each side, change items filled in by hand, and a queue run driven to its
// end without the scan. The server's call record shows what the workers
// asked of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/debug.h"
#include "core/profile.h"
#include "core/str_utils.h"
#include "engine/file_queue.h"
#include "engine/profile_notify.h"
#include "engine/profile_run.h"
#include "platform/datetime.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "support/memory_remote.h"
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
    base = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    remote->AddFolder(RemoteFile(""));
    profile.ID = "0077";
    profile.Name = "QueueRun";
    profile.ThreadNumber = 3;
    UseMemoryRemote(profile.FTPSite);
    run = std::make_unique<TProfileRun>(profile, tracking.path());
  }

  void TearDown() override {
    if (run) run->FileQueue().WaitForWorkers();
    run.reset();
  }

  TFileQueue& queue() { return run->FileQueue(); }

  // The server path of a path relative to the test's folder.
  std::string RemoteFile(const std::string& rel) const { return "/" + base + "/" + rel; }
  std::string LocalFile(const std::string& rel) const { return local.path() + rel; }

  // An item for rel with both sides as they are on disk now.
  TProfileNotify* Item(const std::string& rel, uint32_t action, bool dir = false,
                       TProfileNotify* parent = nullptr, const std::string& remote_path = "") {
    auto n = std::make_unique<TProfileNotifyRealtime>(&queue());
    n->SetLocalPath(ExcludeTrailingPathDelimiter(LocalFile(rel)));
    n->SetRemotePath(remote_path.empty() ? RemoteFile(rel) : remote_path);
    n->SetIsDirectory(dir);
    n->Parent = parent;
    TFileInfo info;
    if (GetFileInfo(LocalFile(rel), info) && info.exists) {
      n->SetLocalModified(dir ? 0.0 : info.modified);
      n->SetLocalSize(info.size);
    }
    if (remote->Exists(RemoteFile(rel))) {
      n->SetRemoteModified(dir ? 0.0 : remote->Modified(RemoteFile(rel)));
      n->SetRemoteSize(dir ? 0 : remote->Size(RemoteFile(rel)));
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

  // Calls of `op` the server saw, on the test's `rel` when given.
  int Calls(TRemoteOp op, const std::string& rel = "") const {
    return remote->Calls(op, rel.empty() ? rel : RemoteFile(rel));
  }
  // Temporary upload names left on the server.
  std::vector<std::string> RemoteBuffers() const {
    std::vector<std::string> out;
    for (const std::string& p : remote->PathsBelow("/"))
      if (EndsText(".tidewell_buffer", p)) out.push_back(p);
    return out;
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

  std::shared_ptr<TMemoryRemote> remote = std::make_shared<TMemoryRemote>();
  // Before the run: its clients are made with the memory session.
  TMemoryRemoteInstall install{remote};
  std::string base;
  TempDir local;
  TempDir tracking;
  TProfile profile;
  std::unique_ptr<TProfileRun> run;
};

}  // namespace tw::test
