/*
 * Checks the FTP client layer and how it passes settings and server replies between a site and the
 * FTP component behind DLX(). Most tests need no server: they hand replies or commands straight to
 * the component's handlers and look at the flags, the rewritten command or the transcript that
 * come out. One test downloads from a real ProFTPD and reads the component's debug file to learn
 * which commands were sent. The client works on the TFTPSite it is given by pointer and records
 * the server's abilities there, so the site has to outlive the client.
 */
#include "net/ftp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/account.h"
#include "core/profile.h"
#include "core/str_utils.h"
#include "proftpd_server.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::ProftpdServer;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Every test runs with its own configuration folder.
class FTPClientTest : public ::testing::Test {
 protected:
  test::ScopedConfigDir config_;
};

TEST_F(FTPClientTest, PrivatePassiveAddressesTurnStrictHostOn) {
  // The first four numbers are the address, the last two the port. 172.20 lies within the private
  // range 172.16 to 172.31, while 172.15 and 172.32 sit just outside its two ends. The last reply
  // holds a private address but no parentheses, and does not count.
  struct Case {
    const char* reply;
    bool strict;
  } cases[] = {
      {"227 Entering Passive Mode (172,20,1,5,19,136)", true},
      {"227 Entering Passive Mode (10,0,0,1,4,1)", true},
      {"227 Entering Passive Mode ( 192,168,0,1,4,1 )", true},
      {"227 Entering Passive Mode (172,32,1,5,19,136)", false},
      {"227 Entering Passive Mode (193,168,0,1,4,1)", false},
      {"227 Entering Passive Mode (172,15,0,1,4,1)", false},
      {"227 Entering Passive Mode 10,0,0,1,4,1", false},
  };
  for (const Case& c : cases) {
    // A new site and client for each reply, so that a flag set by one case cannot carry over to
    // the next.
    TFTPSite site;
    TFTPClient client(&site);
    client.DLX()->OnFTPReply("PASV", 227, c.reply);
    EXPECT_EQ(client.DLX()->StrictHost, c.strict) << c.reply;
  }
}

TEST_F(FTPClientTest, FeatReplySetsTheSiteFlags) {
  TFTPSite site;
  TFTPClient client(&site);
  client.DLX()->OnFTPReply("FEAT", 211, "211-Features:\r\n MFMT\r\n XCRC\r\n SIZE\r\n211 End");
  // MFMT in the reply is enough to set this flag; the list names no MDTM.
  EXPECT_TRUE(site.MDTMSupported);
  EXPECT_TRUE(site.XCRCSupported && site.VerifySupported());
  EXPECT_FALSE(site.MLSTSupported || site.RESTSupported || site.XMD5Supported || site.FastList);
  EXPECT_NE(site.FEATReply.find("MFMT"), std::string::npos);
  client.DLX()->OnFTPReply(
      "feat", 211,
      "211-x\r\n MLST type*;\r\n REST STREAM\r\n BLOCK TRANSFER\r\n FAST LIST\r\n211 E");
  EXPECT_TRUE(site.MLSTSupported && site.RESTSupported && site.BlockTransfer && site.FastList);
  // Each FEAT reply replaces the earlier findings: XCRC was in the first list, is absent from the
  // second, and so is cleared. The command name also matches in lower case.
  EXPECT_FALSE(site.XCRCSupported);

  // A bare REST learns resume support unless the server rejects the command.
  TFTPSite other;
  // A fresh site is needed, because the FEAT reply above already turned RESTSupported on for the
  // first one.
  TFTPClient probe(&other);
  probe.DLX()->OnFTPReply("REST", 502, "502 no");
  EXPECT_FALSE(other.RESTSupported);
  probe.DLX()->OnFTPReply("REST", 350, "350 ok");
  EXPECT_TRUE(other.RESTSupported);
}

TEST_F(FTPClientTest, PortCommandCarriesTheSpecifiedAddress) {
  TFTPSite site;
  site.Passive = false;
  site.SpecifiedIP = "203.0.113.7";
  TFTPClient client(&site);
  std::string cmd = "PORT 192,168,0,10,19,137";
  client.DLX()->OnPreTranslateCommand(cmd);
  // Only the four address fields change. The port stays 19,137, that is 19 * 256 + 137 = 5001,
  // since the component is listening on it.
  EXPECT_EQ(cmd, "PORT 203,0,113,7,19,137");
  // The last command is kept as it was before the rewrite.
  EXPECT_EQ(client.FLastCommand, "PORT 192,168,0,10,19,137");
  site.Passive = true;
  cmd = "PORT 192,168,0,10,19,137";
  client.DLX()->OnPreTranslateCommand(cmd);
  EXPECT_EQ(cmd, "PORT 192,168,0,10,19,137");
}

TEST_F(FTPClientTest, TranscriptNeverCarriesThePassword) {
  TFTPSite site;
  TFTPClient client(&site);
  std::vector<std::string> lines;
  client.OnReplyMessage = [&](const std::string&, int32_t, const std::string&,
                              const std::string& converted) { lines.push_back(converted); };
  client.DLX()->OnFTPReply("PASS s3cret", 230, "230 in");
  client.DLX()->OnFTPReply("CWD /x", 250, "250 ok");
  // Each reply yields two lines, first the command and then the answer, so two calls give four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "CMD> PASS ");
  EXPECT_NE(lines[1].find("  230 in"), std::string::npos);
  EXPECT_NE(lines[2].find("> CWD /x"), std::string::npos);
  for (auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

TEST_F(FTPClientTest, AssignConnInfoTakesTheSavedAccountAndProfileSettings) {
  TProfile profile;
  profile.FTPSite.Address = "127.0.0.1";
  profile.FTPSite.UserName = "bob";
  profile.FTPSite.Anonymous = false;
  profile.FTPSite.Protocol = fpFTPSProtectedData;
  profile.FTPSite.Port = 2121;
  profile.TransferLimit = 10;
  profile.KeepAlive = true;
  profile.UseServAddr = true;
  // The profile carries no password; it has to be found in the account list by address and user
  // name.
  TAccount::GetInstance()->AddUpdateAccount("127.0.0.1", "bob", "pw", false);
  auto client = NewFTPClient(profile);
  TFtpComponent& c = *client->DLX();
  EXPECT_EQ(c.Login, "bob");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.Port, 2121);
  EXPECT_EQ(c.Protocol, fpFTPSProtectedData);
  // The limit in the profile counts units of 1024 bytes: 10 * 1024 = 10240.
  EXPECT_EQ(c.MaxTransferRate, 10240);
  EXPECT_EQ(c.KeepAlive, 30);
  EXPECT_TRUE(c.StrictHost);
  EXPECT_FALSE(c.Blocking);

  profile.FTPSite.Anonymous = true;
  AssignConnInfo(profile, *client);
  // Anonymous wins over the user name, which is still "bob" in the profile, and over the saved
  // password.
  EXPECT_EQ(c.Login, "anonymous");
  EXPECT_EQ(c.Password, "anonymous");
  // The account list is reached through GetInstance and would outlive this test, so it is dropped
  // before another test asks for it.
  TAccount::DeleteInstance();
}

TEST_F(FTPClientTest, DownloadSuppressesOneSizeAndCreatesTheLocalFolder) {
  std::string why;
  ProftpdServer* server = ProftpdServer::Get(why);
  if (!server) {
    // A machine without ProFTPD skips the test, but an installed server that does not start is a
    // failure, so a broken setup does not pass unnoticed.
    if (!ProftpdServer::Installed()) {
      GTEST_SKIP() << why;
    }
    FAIL() << why;
  }
  TempDir local;
  TFTPSite site;
  site.Address = "127.0.0.1";
  site.Port = server->port;
  site.Timeout = 10;
  TFTPClient client(&site);
  client.DLX()->Hostname = "127.0.0.1";
  client.DLX()->Port = server->port;
  client.DLX()->Login = server->user;
  client.DLX()->Password = server->password;
  client.DLX()->Blocking = true;
  client.DLX()->DebugFile = local.file("debug.txt");
  WriteAll(server->root + "client.txt", "payload");
  // Operations connect by themselves in blocking mode.
  ASSERT_TRUE(client.FileExists("/client.txt")) << client.LastErrorMsg();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.CurrentDirectory(), "/");
  EXPECT_TRUE(site.MLSTSupported && site.XCRCSupported);

  // The probe above read the time and the size; the download starts here.
  const size_t before_download = ReadAll(local.file("debug.txt")).size();
  client.BlockSizeCommand = true;
  ASSERT_TRUE(client.DownloadFile(local.file("a/b/c.txt"), "/client.txt", 7))
      << client.LastErrorMsg();
  EXPECT_EQ(ReadAll(local.file("a/b/c.txt")), "payload");
  // With SIZE held back no size was learnt from the server, and -1 stands for unknown.
  EXPECT_EQ(client.m_fileSize, -1);
  std::string debug = ReadAll(local.file("debug.txt"));
  EXPECT_EQ(debug.find("> SIZE", before_download), std::string::npos);
  // The next download re-arms the suppression for its own SIZE only.
  const size_t before_second = ReadAll(local.file("debug.txt")).size();
  client.BlockSizeCommand = false;
  ASSERT_TRUE(client.DownloadFile(local.file("d.txt"), "/client.txt", 7));
  EXPECT_NE(ReadAll(local.file("debug.txt")).find("> SIZE", before_second), std::string::npos);

  // The time read back comes with the size the server holds.
  TDateTime when = 0;
  ASSERT_TRUE(client.GetModified("/client.txt", when));
  // TDateTime counts days, and 40000 days from the end of 1899 falls in 2009, so a zero or
  // half-read time does not get past this.
  EXPECT_GT(when, 40000);
  EXPECT_EQ(client.ModifiedTime, when);
  EXPECT_EQ(client.DLX()->LastSize(), 7);
  EXPECT_THROW(client.ListDir(""), std::logic_error);
}

TEST_F(FTPClientTest, SettingsForOneCallArePutBackAfterIt) {
  TempDir dir;
  WriteAll(dir.file("nine.txt"), "123456789");
  TFTPSite site;
  site.Timeout = 17;
  TFTPClient client(&site);
  client.SetBlocking(false);
  client.DLX()->Timeout = site.Timeout;

  // A local checksum is computed in place even on a non-blocking client.
  ASSERT_TRUE(client.LocalChecksum(dir.file("nine.txt"))) << client.LastErrorMsg();
  // CBF43926 is the well-known CRC-32 check value of the text "123456789". Letter case is ignored.
  EXPECT_TRUE(SameText(client.ChecksumText(), "CBF43926")) << client.ChecksumText();
  // The checksum ran in place, yet the client is still non-blocking afterwards.
  EXPECT_FALSE(client.Blocking());
  EXPECT_FALSE(client.LocalChecksum(dir.file("missing.txt")));
  EXPECT_NE(client.LastErrorCode(), 0);

  // The download without a timeout fails here (no server), in place and in
  // the background alike; the timeout before it holds again either way.
  client.SetBlocking(true);
  EXPECT_FALSE(client.DownloadWithoutTimeout(dir.file("x"), "/x"));
  EXPECT_EQ(client.DLX()->Timeout, 17);
  client.SetBlocking(false);
  std::promise<int> done;
  // Set before the call, because the failure may arrive as soon as the background work starts.
  // OnDone may come only once, as a second set_value would throw.
  client.OnDone = [&](int code, const std::string&) { done.set_value(code); };
  // False means the call was refused at once and OnDone is not waited for; true means the failure
  // comes through OnDone with a code other than 0.
  if (client.DownloadWithoutTimeout(dir.file("x"), "/x")) {
    std::future<int> outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(outcome.get(), 0);
  }
  EXPECT_EQ(client.DLX()->Timeout, 17);
}

TEST_F(FTPClientTest, ListParametersAndResumeFollowTheServer) {
  TFTPSite site;
  TFTPClient client(&site);
  client.SetListParam("-la");
  EXPECT_EQ(client.DLX()->ListParams, "-la");
  // MLSD takes no LIST parameters.
  site.MLSTSupported = true;
  // Set again after the flag changed, since the choice is made inside SetListParam.
  client.SetListParam("-la");
  EXPECT_EQ(client.DLX()->ListParams, "");

  // A transfer that starts over asks no SIZE; one that resumes may.
  client.SetResume(false);
  // SetResume drives this flag as the opposite of its argument.
  EXPECT_TRUE(client.BlockSizeCommand);
  EXPECT_FALSE(client.Resume());
  client.SetResume(true);
  EXPECT_FALSE(client.BlockSizeCommand);
  EXPECT_TRUE(client.Resume());
  client.SetTransferMode(tmAscII);
  EXPECT_EQ(client.TransferMode(), tmAscII);
  EXPECT_EQ(client.DLX()->TransferMode, 1);
}

TEST_F(FTPClientTest, EnableCertAuthReportsBadKeysAndWrongPassPhrases) {
  TempDir dir;
  std::string key = dir.file("key.pem");
  // Makes a private key encrypted with the pass phrase "right". The openssl program has to be on
  // the path, or the test stops here.
  ASSERT_EQ(system(("openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:right -out " + key +
                    " 2>/dev/null")
                       .c_str()),
            0);
  WriteAll(dir.file("junk.pem"), "not a key");
  TFTPSite site;
  TFTPClient client(&site);
  // An empty string means success; otherwise the text says what went wrong.
  EXPECT_EQ(client.EnableCertAuth("right", key), "");
  EXPECT_EQ(client.DLX()->Authentication, 2);
  EXPECT_NE(client.EnableCertAuth("wrong", key), "");
  EXPECT_NE(client.EnableCertAuth("", dir.file("junk.pem")), "");
  EXPECT_NE(client.EnableCertAuth("", dir.file("missing.pem")), "");
}

}  // namespace
}  // namespace tw
