// Run reports by e-mail: the subject forms, recipients (each address once,
// global ones first), what happens to the body file, incomplete settings,
// and the test message, against the loopback SMTP server.
#include "engine/email_notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/debug.h"
#include "core/log_file.h"
#include "core/notifier.h"
#include "core/profile.h"
#include "engine/profile_run.h"
#include "engine/sync_log.h"
#include "net/smtp_server.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::SmtpServer;

// Runs TEmailNotifier against a real profile and run, with settings kept in a scoped directory and
// mail caught by a loopback SMTP server. Each test sets counters, recipients or a body file, calls
// the notifier, then checks three places: the messages the server received, the state of the body
// file and the error or log text. Tests that send must first point the shared TConfig at the
// server, which also empties its mailbox. The run holds on to the profile's state, so it is
// released before the debug and configuration singletons are deleted.
class EmailNotifierTest : public ::testing::Test {
 protected:
  EmailNotifierTest() {
    profile.ID = "0042";
    profile.Name = "Docs";
    EXPECT_TRUE(profile.Save());
    run = std::make_unique<TProfileRun>(profile, track.path());
    run->RunningType = rtRun;
    TNotifier& n = *profile.EmailNotifier;
    n.NotifyCondition = ncEnabled;
    n.NotifyIfSuccessful = true;
  }
  ~EmailNotifierTest() override {
    run.reset();
    TDebug::DeleteInstance();
    TConfig::DeleteInstance();
  }

  // Points the configuration at the loopback server (plain SMTP); false
  // when the test is to end.
  bool UseServer() {
    std::string why;
    server = SmtpServer::Get(why);
    if (!server) {
      skip_reason = why;
      return false;
    }
    server->Clear();
    TConfig* c = TConfig::GetInstance();
    c->EmailServerAddr = server->host;
    c->EmailServerPort = server->port;
    c->EmailSecureType = estNo;
    c->FromName = "Tidewell";
    c->FromAddr = "tidewell@example.invalid";
    return true;
  }

  // A body file as the log writes it.
  std::string BodyFile(const std::string& text = "RunningMode\tManualRun\r\n") {
    const std::string path = TConfig::GetInstance()->EmailFolder() + "0123456789ABCDEF";
    test::WriteAll(path, EncodeUtf16LeBom(text));
    profile.EmailNotifier->BodyFilePath = path;
    return path;
  }

  test::ScopedConfigDir config;
  test::TempDir track;
  TProfile profile;
  std::unique_ptr<TProfileRun> run;
  SmtpServer* server = nullptr;
  std::string skip_reason;
};

// A macro rather than a function, because GTEST_SKIP and FAIL return from the function they stand
// in and must end the test itself. A server that isn't installed skips the test; one that is
// installed but can't be used fails it.
#define TW_USE_SERVER()                                          \
  do {                                                           \
    if (!UseServer()) {                                          \
      if (!SmtpServer::Installed()) GTEST_SKIP() << skip_reason; \
      FAIL() << skip_reason;                                     \
    }                                                            \
  } while (0)

TEST_F(EmailNotifierTest, SubjectStatesTheOutcome) {
  // Cases run in order of precedence: an error state hides the counts, failures come next, and the
  // last message shows only when nothing was done. Failed items count as handled, so 2 added and 2
  // failed of 5 scanned give 4/5, or 80%.
  struct Case {
    const char* what;
    bool error_state;
    int32_t scanned_added, added, failed;
    const char* last_error;
    const char* expected;
  } cases[] = {
      {"run error wins", true, 4, 2, 1, "", "PROFILE: Docs - [Error Occurred]"},
      {"failures", false, 5, 2, 2, "", "PROFILE: Docs - [80%, failed 2]"},
      {"nothing done, a message", false, 3, 0, 0, "Server gone", "PROFILE: Docs - [Server gone]"},
      {"nothing done, no message", false, 3, 0, 0, "", "PROFILE: Docs - [0% completed]"},
      {"all done", false, 3, 3, 0, "Server gone", "PROFILE: Docs - [100% completed]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one run, so an error left from the first case would decide every later
    // subject.
    run->ErrorState.Clear();
    if (c.error_state) run->ErrorState.NewError(esConnectionFailed, "no");
    run->ScanedAdded = c.scanned_added;
    run->Added = c.added;
    run->Failed = c.failed;
    run->LastErrorMessage = c.last_error;
    EXPECT_EQ(TEmailNotifier(*run).Subject(), c.expected);
  }
}

TEST_F(EmailNotifierTest, RecipientEntriesParseAsNameAndAddress) {
  // Of five pieces between semicolons, two survive. Blank pieces and the bare address are dropped,
  // since an address counts only inside angle brackets, while an empty name is allowed. Spaces
  // around both parts are trimmed.
  const auto got = ParseRecipients(" Ann < ann@x.invalid > ;;bare@x.invalid; <nobody@x.invalid>;");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::string("Ann"), std::string("ann@x.invalid")));
  EXPECT_EQ(got[1], std::make_pair(std::string(""), std::string("nobody@x.invalid")));
}

TEST_F(EmailNotifierTest, EachAddressGetsOneMessageAndTheBodyGoes) {
  TW_USE_SERVER();
  TConfig::GetInstance()->Recipients = "Ann <ann@x.invalid>;Bob<bob@x.invalid>";
  // Ann's address is already in the global list, so this entry is dropped even though its name
  // differs. The last entry has no brackets and is dropped too, leaving three recipients from five
  // entries.
  profile.Recipients = "Ann again <ann@x.invalid>; Cid <cid@x.invalid>; no brackets@x.invalid";
  std::vector<std::string> events;
  run->OnEmailNotification = [&](const std::string& r) { events.push_back(r); };
  run->ScanedAdded = 1;
  run->Added = 1;
  const std::string body = BodyFile("\r\nPROFILE: Docs\r\nTräger\tline\r\n");

  EXPECT_TRUE(TEmailNotifier(*run).Notify());
  EXPECT_FALSE(FileExists(body));
  EXPECT_TRUE(profile.EmailNotifier->BodyFilePath.empty());
  // The callback fires twice per recipient, first with the normalised name and address, then with
  // an empty string. Bob's entry gains the space it lacked in the settings.
  EXPECT_EQ(events, (std::vector<std::string>{"Ann <ann@x.invalid>", "", "Bob <bob@x.invalid>", "",
                                              "Cid <cid@x.invalid>", ""}));
  const auto got = server->Messages();
  ASSERT_EQ(got.size(), 3u);
  const char* order[] = {"ann@x.invalid", "bob@x.invalid", "cid@x.invalid"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["rcpt"], order[i]);
    EXPECT_EQ(got[i]["subject"], "PROFILE: Docs - [100% completed]");
    EXPECT_EQ(got[i]["from"], "Tidewell <tidewell@example.invalid>");
    EXPECT_EQ(got[i].body, "\r\nPROFILE: Docs\r\nTräger\tline\r\n");
  }
}

TEST_F(EmailNotifierTest, FailedSendKeepsTheBodyAsFailedToSend) {
  TW_USE_SERVER();
  struct Case {
    const char* what;
    const char* recipients;
    size_t delivered;
  } cases[] = {
      {"server refuses", "Ann <ann@x.invalid>", 0},
      // A later recipient that accepts does not make the report a success.
      {"one of two refused", "R <refused@x.invalid>;Ann <ann@x.invalid>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->Clear();
    // The refusing port turns the only recipient away. In the second case the normal port is used,
    // and just the first address is rejected.
    TConfig::GetInstance()->EmailServerPort = c.delivered ? server->port : server->refuse_port;
    TConfig::GetInstance()->Recipients = c.recipients;
    const std::string body = BodyFile();
    EXPECT_FALSE(TEmailNotifier(*run).Notify());
    EXPECT_FALSE(FileExists(body));
    EXPECT_TRUE(FileExists(body + " - Failed to send"));
    EXPECT_EQ(server->Messages().size(), c.delivered);
    // Both cases use the same file name, so a leftover would let the next case pass without its
    // own rename.
    DeleteFile(body + " - Failed to send");
  }
  // Without a body file there is nothing to send.
  profile.EmailNotifier->BodyFilePath = TConfig::GetInstance()->EmailFolder() + "missing";
  EXPECT_FALSE(TEmailNotifier(*run).Notify());
}

TEST_F(EmailNotifierTest, NoRecipientIsLoggedAndNothingIsSent) {
  TW_USE_SERVER();
  TConfig::GetInstance()->Recipients = "";
  // Splits into blanks only, so together with the empty global list no recipient remains.
  profile.Recipients = " ; ";
  run->Added = 1;
  // An empty add phase is enough to make the log write both the settings error and the body file
  // checked below.
  run->Log().BeginAdd();
  run->Log().EndAdd();
  ASSERT_TRUE(profile.EmailNotifier->ErrorInSetting());
  const std::string log = DecodeTextFile(test::ReadAll(config.path() + "log/Docs.log"));
  EXPECT_NE(log.find(" Email settings error: no recipient\r\n"), std::string::npos) << log;
  // The body was written (the run is due for a report), but stays unsent.
  ASSERT_FALSE(profile.EmailNotifier->BodyFilePath.empty());
  // Copied before Notify, which can change the field.
  const std::string body = profile.EmailNotifier->BodyFilePath;
  EXPECT_FALSE(TEmailNotifier(*run).Notify());
  EXPECT_TRUE(FileExists(body + " - Failed to send"));
  EXPECT_TRUE(server->Messages().empty());
}

TEST_F(EmailNotifierTest, TestMessageGoesToTheGlobalRecipientsWhateverTheProfile) {
  TW_USE_SERVER();
  profile.EmailNotifier->NotifyCondition = ncDisabled;
  TConfig::GetInstance()->Recipients = "Ann <ann@x.invalid>";
  std::string error;
  EXPECT_TRUE(TEmailNotifier::Test(error)) << error;
  const auto got = server->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt"], "ann@x.invalid");
  EXPECT_EQ(got[0]["subject"], "Tidewell Email Account Testing");
  EXPECT_EQ(got[0].body, "The email account is correct if you can read this message.\r\n");

  // Nothing sent is no success, and the reason reaches the caller.
  TConfig::GetInstance()->Recipients = "";
  EXPECT_FALSE(TEmailNotifier::Test(error));
  EXPECT_FALSE(error.empty());
  TConfig::GetInstance()->Recipients = "Ann <ann@x.invalid>";
  TConfig::GetInstance()->EmailServerPort = server->refuse_port;
  // The string still holds the previous failure's text, so looking for the server's 550 reply
  // shows that this call reported its own reason.
  EXPECT_FALSE(TEmailNotifier::Test(error));
  EXPECT_NE(error.find("550"), std::string::npos) << error;
}

}  // namespace
}  // namespace tw
