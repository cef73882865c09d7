// Run reports by e-mail from whole runs of the runner program, and the
// command-line e-mail settings tool, against the loopback FTP and SMTP
// servers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/runner_harness.h"
#include "core/notifier.h"
#include "engine/profile_run.h"
#include "net/smtp_server.h"
#include "platform/paths.h"

namespace tw::test {
namespace {

// The lines of a UTF-16 log file.
std::vector<std::string> LogLines(const std::string& path) {
  // The text is cut at CRLF, so a log ending in CRLF gives no empty last entry. A last line
  // without one runs to the end of the text, and pos then lands two past it, which ends the loop.
  const std::string text = DecodeTextFile(ReadAll(path));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class RunnelEmail : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the SMTP server skips these tests, while an installed server that fails to
    // start makes them fail.
    smtp = SmtpServer::Get(why);
    if (!smtp) {
      if (!SmtpServer::Installed()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    // The counts checked below start from an empty mailbox, whatever an earlier test sent.
    smtp->Clear();
  }
  void UseServer(int port) {
    // The settings are changed in this process and must be saved, because the runner is a program
    // of its own.
    TConfig* c = TConfig::GetInstance();
    c->EmailServerAddr = smtp->host;
    c->EmailServerPort = port;
    c->FromName = "Tidewell";
    c->FromAddr = "tidewell@example.invalid";
    c->Recipients = "Ann <ann@x.invalid>";
    c->Save();
  }
  std::string why;
  SmtpServer* smtp = nullptr;
};

// The four runs share one profile and its folders, so the order matters: later runs find the
// earlier files already transferred.
TEST_F(RunnelEmail, RunSendsItsReportWithFooterOrWholeLog) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "Mailed", "0301");
  UseServer(smtp->port);
  TNotifier& n = *setup.profile->EmailNotifier;
  n.NotifyCondition = ncEnabled;
  n.NotifyIfSuccessful = true;
  n.LogIfSuccessful = false;
  // Together with the configured recipient this makes three entries but two addresses. Ann is
  // matched by address, since her display names differ.
  setup.profile->Recipients = "Bob <bob@x.invalid>; Ann again <ann@x.invalid>";
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("a.txt", "alpha");
  const std::string log_path = setup.config.path() + "log/Mailed.log";
  const std::string emails = setup.config.path() + "Emails/";

  ASSERT_EQ(RunRunner("0301", rtRun), 0);
  auto got = smtp->Messages();
  ASSERT_EQ(got.size(), 2u);  // Ann once, although listed twice
  EXPECT_EQ(got[0]["rcpt"], "ann@x.invalid");
  EXPECT_EQ(got[1]["rcpt"], "bob@x.invalid");
  EXPECT_EQ(got[0]["subject"], "PROFILE: Mailed - [100% completed]");
  // The footer: the last six lines of the log.
  const std::vector<std::string> log = LogLines(log_path);
  // With fewer lines the unsigned subtraction below would wrap, the loop would not run and the
  // footer would stay empty.
  ASSERT_GE(log.size(), 6u);
  std::string footer;
  for (size_t i = log.size() - 6; i < log.size(); ++i) footer += log[i] + "\r\n";
  EXPECT_EQ(got[0].body, footer);
  EXPECT_EQ(got[1].body, footer);
  EXPECT_TRUE(FindFiles(emails, "*").empty()) << "body files are removed once sent";

  // The whole log of the run when the settings attach it.
  smtp->Clear();
  n.LogIfSuccessful = true;
  ASSERT_TRUE(setup.Save());
  // A new name gives the second run something to transfer and tells its log lines from those of
  // the first.
  setup.env.PutLocal("b.txt", "beta");
  ASSERT_EQ(RunRunner("0301", rtRun), 0);
  got = smtp->Messages();
  ASSERT_EQ(got.size(), 2u);
  const std::string whole = DecodeTextFile(ReadAll(log_path));
  const std::string& body = got[0].body;
  // An empty body would pass the next comparison trivially, as the empty tail of the log equals
  // it.
  ASSERT_GT(body.size(), 100u);
  EXPECT_EQ(whole.substr(whole.size() - body.size()), body) << "the second run's part of the log";
  EXPECT_EQ(body.find("a.txt"), std::string::npos);
  EXPECT_NE(body.find("b.txt"), std::string::npos);

  // Reports only for command-line runs: a run from the window sends none.
  smtp->Clear();
  n.NotifyCondition = ncEnabledCmd;
  ASSERT_TRUE(setup.Save());
  ASSERT_EQ(RunRunner("0301", rtRun), 0);
  EXPECT_TRUE(smtp->Messages().empty());
  // The mailbox was empty after the run before, so both messages counted next come from this one.
  ASSERT_EQ(RunRunner("0301", rtCommandLine), 0);
  EXPECT_EQ(smtp->Messages().size(), 2u);
  EXPECT_TRUE(FindFiles(emails, "*").empty());

  // A preview-and-run that changed and copied nothing reports nothing and
  // leaves no body behind.
  smtp->Clear();
  n.NotifyCondition = ncEnabled;
  ASSERT_TRUE(setup.Save());
  // The earlier runs have transferred both files, so this one finds nothing to do.
  ASSERT_EQ(RunRunner("0301", rtPreviewRun), 0);
  EXPECT_TRUE(smtp->Messages().empty());
  EXPECT_TRUE(FindFiles(emails, "*").empty());
}

TEST_F(RunnelEmail, UnsentReportStaysAsFailedToSend) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "Refused", "0302");
  UseServer(smtp->refuse_port);
  TNotifier& n = *setup.profile->EmailNotifier;
  n.NotifyCondition = ncEnabled;
  // The run itself succeeds, so without this no report would be due and no body could be left
  // over.
  n.NotifyIfSuccessful = true;
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("a.txt", "alpha");
  // Reporting never changes the run's own outcome.
  ASSERT_EQ(RunRunner("0302", rtRun), 0);
  const auto left = FindFiles(setup.config.path() + "Emails/", "*");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(EndsText(" - Failed to send", left[0])) << left[0];
}

// Runs a command with the test's environment; its exit code and output.
int Shell(const std::string& cmd, std::string& out) {
  out.clear();
  // Error output is merged in, so the caller can search the tool's messages as well.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  // The wait status is unpacked first: an exit code of 1 arrives as 256 on Linux. Death by a
  // signal gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RunnelEmail, MailToolStoresSettingsAndSendsTheTestMessage) {
  ScopedConfigDir config;
  const std::string tool = std::string(TW_BIN_DIR) + "/tidewell-mail";
  std::string out;
  // Single quotes keep the shell from reading the angle brackets and semicolons. The stray blanks
  // and empty entries must be gone from the stored list.
  ASSERT_EQ(Shell("TIDEWELL_SMTP_PASSWORD='" + smtp->password + "' " + tool +
                      " --set --server 127.0.0.1 --port " + std::to_string(smtp->auth_port) +
                      " --security no --login " + smtp->user +
                      " --from-addr me@x.invalid --recipients ' Ann <ann@x.invalid> ;;'",
                  out),
            0)
      << out;
  const std::string ini = DecodeTextFile(ReadAll(config.path() + "config.ini"));
  EXPECT_EQ(ini.find(smtp->password), std::string::npos) << "the password is stored protected";
  EXPECT_NE(ini.find("Recipients=Ann <ann@x.invalid>\r\n"), std::string::npos) << ini;

  // Neither password nor server is passed here, so the tool has to work from what the first call
  // stored.
  ASSERT_EQ(Shell(tool + " --test", out), 0) << out;
  const auto got = smtp->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["auth_user"], smtp->user);
  EXPECT_EQ(got[0]["subject"], "Tidewell Email Account Testing");

  // This changes the port alone, which sends the next test message to the refusing server.
  ASSERT_EQ(Shell(tool + " --set --port " + std::to_string(smtp->refuse_port), out), 0) << out;
  EXPECT_EQ(Shell(tool + " --test", out), 1);
  // Shell clears the output at the start of a call, so the reply code found here belongs to the
  // failed test message.
  EXPECT_NE(out.find("550"), std::string::npos) << out;
}

}  // namespace
}  // namespace tw::test
