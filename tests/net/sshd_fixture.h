#pragma once
// A fixture for tests against the private sshd: it skips when sshd is not
// installed, fails when it is but would not start, and gives every test an
// empty folder of its own on the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "net/sshd_server.h"
#include "net/test_server.h"
#include "support/temp_dir.h"

namespace tw::test {

// Repeatable file contents that do not compress, for transfer tests.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

class SshdFixture : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when server_ is null.
  void SetUp() override {
    std::string why;
    server_ = SshdServer::Get(why);
    if (!server_) {
      if (!SshdServer::Installed()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    // Named after the test, and the password account writes there too.
    remote_ = server_->root + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    RunCommand("rm -rf '" + remote_ + "'");
    mkdir(remote_.c_str(), 0777);
    chmod(remote_.c_str(), 0777);
  }

  SshdServer* server_ = nullptr;
  TempDir scratch_;
  std::string remote_;  // this test's folder on the server, trailing "/"
};

}  // namespace tw::test
