// The FTP component against a real vsftpd on 127.0.0.1: a server with LIST
// only, times to the minute in listings, MDTM that also sets times, no MFMT,
// and FTPS whose data connections must resume the control session.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "net/ftp_component.h"
#include "net/tls_trust.h"
#include "support/temp_dir.h"
#include "vsftpd_server.h"

namespace tw {
namespace {

using test::ReadAll;
using test::TempDir;
using test::VsftpdServer;
using test::WriteAll;

struct Mode {
  const char* name;
  int protocol;
  bool passive;
};

void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.name;
}

class FtpVsftpd : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    std::string why;
    server_ = VsftpdServer::Get(why);
    if (!server_) {
      if (!VsftpdServer::Installed()) GTEST_SKIP() << why;
      FAIL() << why;
    }
  }

  std::unique_ptr<TFtpComponent> Make(const Mode& m) {
    auto c = std::make_unique<TFtpComponent>();
    c->Hostname = server_->host;
    c->Port = m.protocol == fpFTPSImplicit ? server_->implicit_port : server_->port;
    c->Login = server_->user;
    c->Password = server_->password;
    c->Protocol = m.protocol;
    c->Passive = m.passive;
    c->Timeout = 10;
    c->TrustFolder = trust_.path();
    if (m.protocol != fpFTP) {
      FILE* f = fopen((server_->folder() + "server/cert.pem").c_str(), "r");
      EXPECT_NE(f, nullptr);
      if (f) {
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        TTrustedCertificates(trust_.path()).Trust(CertificateFingerprint(cert), "127.0.0.1");
        X509_free(cert);
      }
    }
    return c;
  }

  VsftpdServer* server_ = nullptr;
  TempDir local_;
  TempDir trust_;
};

// Upload, listing, time set through MDTM, download, rename and delete in
// every connection mode; the files land owned by the log-on account.
TEST_P(FtpVsftpd, FileOperationsRoundTrip) {
  auto c = Make(GetParam());
  std::vector<std::string> sent;
  c->OnFTPReply = [&](const std::string& cmd, int, const std::string&) { sent.push_back(cmd); };
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  EXPECT_FALSE(c->Features().count("MLST") || c->Features().count("MFMT"));
  EXPECT_TRUE(c->Features().count("MDTM") && c->Features().count("SIZE"));
  const std::string dir = std::string("/") + GetParam().name;
  ASSERT_TRUE(c->MakeDir(dir)) << c->LastErrorText();
  const std::string file = dir + "/a file.bin", on_disk = server_->root + file.substr(1);
  const std::string body(300000, 'v');
  WriteAll(local_.file("up.bin"), body);
  ASSERT_TRUE(c->PutFile(local_.file("up.bin"), file)) << c->LastErrorText();
  struct stat st {};
  ASSERT_EQ(stat(on_disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, server_->uid);

  TFtpAttributes attrs;
  attrs.HasModified = true;
  ASSERT_TRUE(MakeUtcDateTime(2021, 6, 7, 8, 9, 10, 0, attrs.Modified));
  sent.clear();
  ASSERT_TRUE(c->SetAttributes(file, attrs)) << c->LastErrorText();
  EXPECT_EQ(sent, (std::vector<std::string>{"MDTM 20210607080910 " + file}));
  ASSERT_EQ(stat(on_disk.c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_mtime), int64_t(1623053350));
  ASSERT_TRUE(c->GetDate(file));
  EXPECT_NEAR(c->LastDate(), attrs.Modified, 0.5 / 86400);

  // Several listings on one control connection: with FTPS each data
  // connection resumes the control session, or vsftpd refuses it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
    ASSERT_EQ(c->DirItems().size(), 1u);
    EXPECT_EQ(c->DirItems()[0].Name, "a file.bin");
    EXPECT_EQ(c->DirItems()[0].Size, int64_t(body.size()));
    // An old file is listed to the day.
    TDateTime day;
    ASSERT_TRUE(MakeUtcDateTime(2021, 6, 7, 0, 0, 0, 0, day));
    EXPECT_NEAR(c->DirItems()[0].Modified, day, 0.5 / 86400);
  }
  ASSERT_TRUE(c->Rename(file, dir + "/b.bin")) << c->LastErrorText();
  ASSERT_TRUE(c->GetFile(local_.file("down.bin"), dir + "/b.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(local_.file("down.bin")) == body);
  // "550 Failed to open file." does not say the file is missing (it may be
  // unreadable): the server's code stays.
  EXPECT_FALSE(c->GetFile(local_.file("none.bin"), dir + "/none.bin"));
  EXPECT_EQ(c->LastError(), 550) << c->LastErrorText();
  ASSERT_TRUE(c->DeleteFile(dir + "/b.bin")) << c->LastErrorText();
  ASSERT_TRUE(c->RemoveDir(dir)) << c->LastErrorText();
  EXPECT_TRUE(c->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(, FtpVsftpd,
                         ::testing::Values(Mode{"Passive", fpFTP, true},
                                           Mode{"Active", fpFTP, false},
                                           Mode{"ExplicitProtected", fpFTPSProtectedData, true},
                                           Mode{"Implicit", fpFTPSImplicit, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
