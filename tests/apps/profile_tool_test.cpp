// tidewell-profile as a script uses it: create a profile, change single
// settings by their keys, read them back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cadence/schedule_service.h"
#include "support/temp_dir.h"

namespace {

struct Result {
  int code;
  std::string out;
};

Result Tool(const std::string& args) {
  const std::string cmd = std::string(TW_BIN_DIR) + "/tidewell-profile " + args + " 2>&1";
  Result r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ProfileTool, SetStoresWhatTheProfileTakesAndGetReadsIt) {
  tw::test::ScopedConfigDir config;
  ASSERT_EQ(Tool("--new Nightly --local /tmp/tw-src --remote /in --host 127.0.0.1").code, 0);

  // A value the profile cannot take is stored as its default, and the
  // printed result says so at once.
  Result set = Tool("--set Nightly DeleteLocal=1 'MoveLocalDir=/arch/%DATE%' threadNumber=many");
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_NE(set.out.find("DeleteLocal=1\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("MoveLocalDir=/arch/%DATE%\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("threadNumber=2\n"), std::string::npos) << set.out;

  Result get = Tool("--get Nightly DeleteLocal");
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.out, "DeleteLocal=1\n");

  // The mass-deletion guard is turned off the same way, and a share that
  // cannot be one reads as the default.
  Result guard = Tool("--set Nightly MassDeletePercent=0 MassDeleteMinFiles=25");
  EXPECT_EQ(guard.code, 0) << guard.out;
  EXPECT_EQ(guard.out, "MassDeletePercent=0\nMassDeleteMinFiles=25\n");
  EXPECT_EQ(Tool("--set Nightly MassDeletePercent=150").out, "MassDeletePercent=50\n");

  // The older number of fast upload is stored as the method it stands for
  // with its flag, whatever the flag was set to alongside.
  EXPECT_EQ(Tool("--set Nightly syncMethod=5 FastSync=0").out, "syncMethod=0\nFastSync=1\n");
}

TEST(ProfileTool, BadRequestsFailWithTheirOwnCodes) {
  tw::test::ScopedConfigDir config;
  ASSERT_EQ(Tool("--new Nightly --local /tmp/tw-src --remote /in --host 127.0.0.1").code, 0);
  EXPECT_EQ(Tool("--set Unknown DeleteLocal=1").code, 5);
  EXPECT_EQ(Tool("--get Unknown").code, 5);
  EXPECT_EQ(Tool("--set Nightly DeleteLocal").code, 2);
  EXPECT_EQ(Tool("--set Nightly =1").code, 2);
  Result missing = Tool("--get Nightly NoSuchKey");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("no key \"NoSuchKey\""), std::string::npos) << missing.out;
}

// A scheduler that only notes which profiles it was told about.
class ProfileListener : public tw::IScheduleControl {
 public:
  void AddUpdateProfile(const std::string& AID) override { Add("update " + AID); }
  void DeleteProfile(const std::string& AID) override { Add("delete " + AID); }
  void GetScheduleInfo(const std::string&) override {}
  void GUIExit(bool, bool) override {}
  void SetDebugMode(bool) override {}
  std::vector<std::string> Heard(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return heard_.size() >= n; });
    return heard_;
  }

 private:
  void Add(std::string what) {
    std::lock_guard<std::mutex> g(m_);
    heard_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> heard_;
};

TEST(ProfileTool, ARunningSchedulerHearsOfEveryProfileTheToolWrites) {
  tw::test::ScopedConfigDir config;
  tw::test::TempDir runtime;
  tw::test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
  ProfileListener scheduler;
  tw::TScheduleServiceServer server(scheduler);
  ASSERT_TRUE(server.Start()) << server.LastError();

  Result made = Tool("--new Nightly --local /tmp/tw-src --remote /in --host 127.0.0.1");
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_EQ(made.out.size(), 5u) << "the identifier alone, nothing about the scheduler: "
                                 << made.out;
  const std::string id = made.out.substr(0, 4);
  // Reading changes nothing the scheduler must know: a call from these
  // would come second.
  ASSERT_EQ(Tool("--get Nightly DeleteLocal").code, 0);
  ASSERT_EQ(Tool("--list").code, 0);
  ASSERT_EQ(Tool("--set Nightly DeleteLocal=1").code, 0);
  EXPECT_EQ(scheduler.Heard(2), (std::vector<std::string>{"update " + id, "update " + id}));
}

}  // namespace
