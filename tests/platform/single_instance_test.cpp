#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tw {
namespace {

// Other programs (the service manager) ask whether the desktop runs and
// which process it is, without becoming an instance themselves.
TEST(SingleInstance, OthersSeeTheHolderWithoutTakingItsPlace) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  EXPECT_FALSE(TSingleInstance::OtherInstanceRunning("ONE_TEST"));
  EXPECT_EQ(TSingleInstance::HolderProcess("ONE_TEST"), 0);

  TSingleInstance first("ONE_TEST");
  ASSERT_TRUE(first.Acquire(nullptr)) << first.LastError();
  EXPECT_TRUE(TSingleInstance::OtherInstanceRunning("ONE_TEST"));
  EXPECT_EQ(TSingleInstance::HolderProcess("ONE_TEST"), getpid());
  EXPECT_TRUE(first.Held()) << "looking must not release the holder's lock";
  EXPECT_TRUE(TSingleInstance::SendRequest("ONE_TEST", "show"));

  first.Release();
  EXPECT_FALSE(TSingleInstance::OtherInstanceRunning("ONE_TEST"));
  EXPECT_EQ(TSingleInstance::HolderProcess("ONE_TEST"), 0);
}

}  // namespace
}  // namespace tw
