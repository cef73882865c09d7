// The FTP component against a real ProFTPD on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "net/ftp_component.h"
#include "net/tls_trust.h"
#include "platform/event_loop.h"
#include "proftpd_server.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::ProftpdServer;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// The same seed gives the same bytes in every run, so a failure can be repeated. The bytes cover
// the whole range, zeros and line ends included, so a text-mode conversion on the way would show
// up as a difference.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// Gives each test a server to talk to, a local folder and a trust store of its own. server_ starts
// as the shared server; UseOwnServer points it at another one, and calling SetUp again brings the
// shared one back.
class FtpProftpd : public ::testing::Test {
 protected:
  // Also called in the middle of tests that switch servers. The skip or failure leaves only this
  // function, and server_ is then null, which is why those loops test it at the top of each pass.
  void SetUp() override {
    std::string why;
    server_ = ProftpdServer::Get(why);
    if (!server_) {
      if (!ProftpdServer::Installed()) {
        GTEST_SKIP() << why;
      }
      FAIL() << why;
    }
  }

  // A component set up for `protocol`; FTPS trusts the test certificate
  // through the fingerprint store unless told not to.
  std::unique_ptr<TFtpComponent> Make(int protocol, bool trust = true) {
    auto c = std::make_unique<TFtpComponent>();
    c->Hostname = server_->host;
    // Implicit FTPS speaks TLS from the first byte and needs a port of its own; the explicit kinds
    // begin as plain FTP on the ordinary port.
    c->Port = protocol == fpFTPSImplicit ? server_->implicit_port : server_->port;
    c->Login = server_->user;
    c->Password = server_->password;
    c->Protocol = protocol;
    c->Timeout = 10;
    // A folder per test, so that a certificate trusted in one test is still unknown in the next.
    c->TrustFolder = trust_.path();
    if (trust && protocol != fpFTP) TrustServerCertificate();
    return c;
  }

  // Reads the certificate from the server's folder and stores its fingerprint under the loopback
  // address, as if the user had accepted it. It must run before Connect, which looks the
  // fingerprint up.
  void TrustServerCertificate() {
    FILE* f = fopen((server_->folder() + "server/cert.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    TTrustedCertificates(trust_.path()).Trust(CertificateFingerprint(cert), "127.0.0.1");
    // PEM_read_X509 hands over ownership, so the certificate is freed here once the fingerprint
    // has been taken.
    X509_free(cert);
  }

  // A server of this program's own with the script's `options`, started on
  // first use; a test skips or fails as with the shared one.
  void UseOwnServer(const std::string& options) {
    // Both maps are static, so a server lives until the program ends and is shared by the tests
    // that ask for the same options. A failed start leaves a null entry, so it is not tried again,
    // and its message is kept for later callers.
    static std::map<std::string, std::unique_ptr<ProftpdServer>> servers;
    static std::map<std::string, std::string> errors;
    if (!servers.count(options))
      servers[options] = ProftpdServer::StartWith(options, errors[options]);
    server_ = servers[options].get();
    // FAIL returns from this helper only. Callers have to check server_ themselves before they go
    // on.
    if (!server_) FAIL() << errors[options];
  }

  // A scratch folder on the server for one test, by its name.
  std::string RemoteDir(TFtpComponent& c) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized tests have names such as "UploadListDownloadRoundTrip/Passive"; the slash
    // would otherwise ask for a folder inside one that does not exist.
    for (auto& ch : name)
      if (ch == '/') ch = '_';
    std::string path = "/" + name;
    // The result is ignored on purpose, because the folder may be there already when a test calls
    // this once per pass.
    c.MakeDir(path);
    return path;
  }

  // Not owned: the object belongs to ProftpdServer or to the map in UseOwnServer.
  ProftpdServer* server_ = nullptr;
  TempDir local_;
  TempDir trust_;
};

TEST_F(FtpProftpd, FileAndFolderOperationsWithTheirErrorCodes) {
  auto c = Make(fpFTP);
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  EXPECT_EQ(c->State(), fsConnected);
  EXPECT_EQ(c->RemotePath, "/");
  EXPECT_TRUE(c->Features().count("MLST") && c->Features().count("XCRC") &&
              c->Features().count("MFMT"));

  std::string dir = RemoteDir(*c);
  // The folder was just made by RemoteDir, so the second attempt has to fail, and with the
  // component's own code rather than the server's number.
  EXPECT_FALSE(c->MakeDir(dir));
  EXPECT_EQ(c->LastError(), ftpeAlreadyExists);
  ASSERT_TRUE(c->CheckDir(dir));
  EXPECT_FALSE(c->CheckDir(dir + "/missing"));
  EXPECT_EQ(c->LastError(), ftpeNotFound);

  std::string body = RandomBytes(100000, 1);
  WriteAll(local_.file("up.bin"), body);
  ASSERT_TRUE(c->PutFile(local_.file("up.bin"), dir + "/a file.bin")) << c->LastErrorText();
  // Read from the server's disk without FTP, so that an error made alike in upload and download
  // cannot hide. substr(1) drops the leading slash, as root already ends in one.
  EXPECT_EQ(ReadAll(server_->root + dir.substr(1) + "/a file.bin"), body);

  ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
  ASSERT_EQ(c->DirItems().size(), 1u);
  EXPECT_EQ(c->DirItems()[0].Name, "a file.bin");
  EXPECT_EQ(c->DirItems()[0].Size, 100000);
  EXPECT_EQ(c->DirItems()[0].Type, fitFile);

  // Times set by MFMT read back through MDTM and the listing.
  TDateTime when;
  ASSERT_TRUE(MakeUtcDateTime(2021, 6, 7, 8, 9, 10, 0, when));
  TFtpAttributes attrs;
  attrs.HasModified = attrs.HasAccessed = true;
  attrs.Modified = attrs.Accessed = when;
  ASSERT_TRUE(c->SetAttributes(dir + "/a file.bin", attrs)) << c->LastErrorText();
  TDateTime seen = 0;
  // The last argument is the modified time; it has to be the same value that LastDate returns.
  c->OnAttributes = [&](int64_t, int, int, int, TDateTime, TDateTime m) { seen = m; };
  ASSERT_TRUE(c->GetDate(dir + "/a file.bin"));
  // TDateTime counts days, so 0.5 / 86400 is half a second, enough for rounding but not for a time
  // that is off by a whole second.
  EXPECT_NEAR(c->LastDate(), when, 0.5 / 86400);
  EXPECT_DOUBLE_EQ(seen, c->LastDate());

  ASSERT_TRUE(c->RemoteCRC(fctCRC32, dir + "/a file.bin")) << c->LastErrorText();
  // Copied at once, because LocalCRC puts its result in the same ListItem.
  std::string remote_crc = c->ListItem();
  ASSERT_TRUE(c->LocalCRC(fctCRC32, local_.file("up.bin")));
  EXPECT_EQ(c->ListItem(), remote_crc);
  char expect[16];
  // zlib gives a third opinion, in case both checksums are wrong in the same way. The form is
  // eight upper-case hex digits with leading zeros.
  snprintf(expect, sizeof expect, "%08lX",
           static_cast<unsigned long>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  EXPECT_EQ(remote_crc, expect);
  ASSERT_TRUE(c->RemoteCRC(fctSHA1, dir + "/a file.bin"));
  std::string remote_sha = c->ListItem();
  ASSERT_TRUE(c->LocalCRC(fctSHA1, local_.file("up.bin")));
  EXPECT_EQ(c->ListItem(), remote_sha);

  ASSERT_TRUE(c->Rename(dir + "/a file.bin", dir + "/b.bin"));
  ASSERT_TRUE(c->GetFile(local_.file("down.bin"), dir + "/b.bin")) << c->LastErrorText();
  EXPECT_EQ(ReadAll(local_.file("down.bin")), body);

  EXPECT_FALSE(c->GetFile(local_.file("none.bin"), dir + "/none.bin"));
  EXPECT_EQ(c->LastError(), ftpeNotFound);
  EXPECT_FALSE(c->GetDate(dir + "/none.bin"));
  EXPECT_EQ(c->LastError(), ftpeNotFound);
  ASSERT_TRUE(c->DeleteFile(dir + "/b.bin"));
  EXPECT_FALSE(c->DeleteFile(dir + "/b.bin"));
  EXPECT_EQ(c->LastError(), ftpeNotFound);
  // Works only because b.bin was deleted above; a server refuses to remove a folder that still
  // holds something.
  ASSERT_TRUE(c->RemoveDir(dir));
  EXPECT_FALSE(c->RemoveDir(dir));
  EXPECT_EQ(c->LastError(), ftpeNotFound);
  EXPECT_TRUE(c->Disconnect());
  EXPECT_EQ(c->State(), fsDisconnected);
  // The component does not connect again by itself; an operation after Disconnect fails with a
  // code of its own.
  EXPECT_FALSE(c->ListDir("/"));
  EXPECT_EQ(c->LastError(), ftpeNotConnected);
}

// A server that announces neither MFMT nor MLST: times go by SITE UTIME,
// listings by LIST.
TEST_F(FtpProftpd, FileTimeAndModeWithoutMfmt) {
  UseOwnServer("no-facts no-utf8");
  // The FAIL inside UseOwnServer does not end this test, so a null server has to stop it here.
  if (!server_) return;
  auto c = Make(fpFTP);
  std::vector<std::string> sent;
  c->OnFTPReply = [&](const std::string& cmd, int, const std::string&) { sent.push_back(cmd); };
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  EXPECT_FALSE(c->Features().count("MFMT") || c->Features().count("MLST"));
  EXPECT_TRUE(c->Features().count("SITE UTIME"));
  std::string dir = RemoteDir(*c);
  std::string file = dir + "/a file.bin";
  std::string on_disk = server_->root + file.substr(1);
  WriteAll(local_.file("up.bin"), "twelve bytes");
  ASSERT_TRUE(c->PutFile(local_.file("up.bin"), file)) << c->LastErrorText();

  TFtpAttributes attrs;
  attrs.HasModified = attrs.HasPermissions = true;
  ASSERT_TRUE(MakeUtcDateTime(2019, 2, 3, 4, 5, 6, 0, attrs.Modified));
  attrs.Permissions = 0640;
  // Forgets the commands of the login and the upload, so that the comparison below sees those of
  // SetAttributes alone.
  sent.clear();
  ASSERT_TRUE(c->SetAttributes(file, attrs)) << c->LastErrorText();
  // The time goes first, then the mode. 2019-02-03 04:05:06 is written as 20190203040506 and the
  // octal mode 0640 as 640, and the space in the file name is sent without quotes.
  EXPECT_EQ(sent, (std::vector<std::string>{"SITE UTIME 20190203040506 " + file,
                                            "SITE CHMOD 640 " + file}));
  struct stat st {};
  ASSERT_EQ(stat(on_disk.c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_mtime), int64_t(1549166706));  // the time taken as UTC
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(c->GetDate(file));
  EXPECT_NEAR(c->LastDate(), attrs.Modified, 0.5 / 86400);
  ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
  ASSERT_EQ(c->DirItems().size(), 1u);
  EXPECT_EQ(c->DirItems()[0].Name, "a file.bin");
  EXPECT_EQ(c->DirItems()[0].Size, 12);

  // One attribute at a time, so that SITE UTIME and SITE CHMOD must each report a missing file as
  // not found; together, the first failure could hide the second.
  for (auto only_mode : {false, true}) {
    TFtpAttributes one;
    one.HasModified = !only_mode;
    one.HasPermissions = only_mode;
    one.Modified = attrs.Modified;
    one.Permissions = 0600;
    EXPECT_FALSE(c->SetAttributes(dir + "/missing.bin", one));
    EXPECT_EQ(c->LastError(), ftpeNotFound) << c->LastErrorText();
  }
}

// A server without UTF-8 stores the bytes it is sent. Latin-1 names come
// back as UTF-8 and go out as the same bytes; UTF-8 names stay UTF-8.
TEST_F(FtpProftpd, NamesOnAServerWithoutUtf8KeepTheServersBytes) {
  // The byte E9 is the accented letter in Latin-1, and C3 A9 is the same letter in UTF-8. A hex
  // escape swallows every hex digit after it, so putting a digit or one of the letters a to f
  // right behind one would change the byte.
  const std::string latin1 = "caf\xE9 1.txt", utf8 = "\xC3\xBC-utf8.txt";
  const std::string cafe = "caf\xC3\xA9 1.txt", naive = "na\xC3\xAFve.txt";
  // The first pass uses the server without UTF-8; the SetUp at the end of the pass brings back the
  // shared server for the second.
  for (bool server_utf8 : {false, true}) {
    SCOPED_TRACE(server_utf8 ? "UTF8 offered" : "no UTF8");
    if (!server_utf8) UseOwnServer("no-facts no-utf8");
    if (!server_) return;
    auto c = Make(fpFTP);
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    EXPECT_EQ(c->UTF8Encoding, server_utf8);
    std::string dir = RemoteDir(*c) + (server_utf8 ? "-utf8" : "");
    // Makes the folder with the suffix in the second pass. In the first there is no suffix, so the
    // folder exists already and the refusal is ignored.
    c->MakeDir(dir);
    std::string disk = server_->root + dir.substr(1) + "/";
    // Written straight to the disk, so that the server holds exactly these bytes whatever the
    // component makes of names.
    WriteAll(disk + latin1, "latin");
    WriteAll(disk + utf8, "utf");

    ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
    std::vector<std::string> listed;
    for (auto& item : c->DirItems()) listed.push_back(item.Name);
    // The order of a listing is up to the server. Strings compare as unsigned bytes, so the name
    // starting with "c" comes before the one starting with C3, as in the expected list.
    std::sort(listed.begin(), listed.end());
    // A UTF-8 server passes on what it holds, even bytes that are not UTF-8.
    EXPECT_EQ(listed, (std::vector<std::string>{server_utf8 ? latin1 : cafe, utf8}));
    // Transfers run on other connections than the listing, as in a run.
    auto w = Make(fpFTP);
    ASSERT_TRUE(w->Connect()) << w->LastErrorText();
    TFtpAttributes mode;
    mode.HasPermissions = true;
    mode.Permissions = 0604;
    for (const std::string& name : listed) {
      // This connection has listed nothing itself, so it must turn the listed name back into the
      // server's bytes without that help. The upload then has to hit the same file and not create
      // a second one.
      ASSERT_TRUE(w->GetFile(local_.file("down"), dir + "/" + name)) << w->LastErrorText();
      ASSERT_TRUE(w->PutFile(local_.file("down"), dir + "/" + name)) << w->LastErrorText();
      ASSERT_TRUE(w->SetAttributes(dir + "/" + name, mode)) << w->LastErrorText();
    }
    WriteAll(local_.file("new"), "new");
    ASSERT_TRUE(c->PutFile(local_.file("new"), dir + "/" + naive)) << c->LastErrorText();
    ASSERT_TRUE(c->Rename(dir + "/" + naive, dir + "/" + naive + ".old")) << c->LastErrorText();
    // On the server: the two names as they were, with their own contents,
    // and the new one in the server's form.
    EXPECT_EQ(ReadAll(disk + latin1), "latin");
    EXPECT_EQ(ReadAll(disk + utf8), "utf");
    struct stat st {};
    EXPECT_EQ(stat((disk + latin1).c_str(), &st), 0);
    // The new mode shows that SetAttributes, too, reached the file with the Latin-1 name.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    std::string stored = server_utf8 ? naive : "na\xEFve.txt";
    EXPECT_EQ(ReadAll(disk + stored + ".old"), "new");
    // The two original files and the renamed one. A name sent in the wrong form would have left a
    // fourth.
    EXPECT_EQ(test::RunCommand("ls -1 '" + disk + "' | wc -l"), "3\n");
    // The owner's choice stands when the connection is made again.
    c->UTF8Encoding = !server_utf8;
    c->Disconnect();
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->UTF8Encoding, !server_utf8);
    c->Disconnect();
    // Only the pointer is dropped. A server started by UseOwnServer keeps running in its map for
    // later use.
    server_ = nullptr;
    SetUp();  // back to the shared server
  }
}

// The owner's UTF-8 choice against a server with and without UTF-8: the
// bytes a new name gets on the server's disk, and the name listed back.
TEST_F(FtpProftpd, Utf8ModeDecidesTheBytesOfANewName) {
  const std::string naive = "na\xC3\xAFve.txt", latin1 = "na\xEFve.txt";
  // Each row pairs a server with a mode and gives the encoding in use after Connect and the bytes
  // of the stored name. With fumOff a server that offers UTF-8 still gets Latin-1, and with
  // fumForce one that offers none still gets UTF-8.
  struct Case {
    const char* options;  // empty: the shared server, with UTF-8
    TFtpUtf8Mode mode;
    bool utf8;
    std::string stored;
  } cases[] = {
      {"", fumAuto, true, naive},
      {"", fumOff, false, latin1},
      {"no-facts no-utf8", fumAuto, false, latin1},
      {"no-facts no-utf8", fumForce, true, naive},
  };
  WriteAll(local_.file("new"), "new");
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.options) + " mode " + std::to_string(k.mode));
    // An empty options string ends at its first character, which makes this test false and keeps
    // the shared server.
    if (*k.options) UseOwnServer(k.options);
    if (!server_) return;
    auto c = Make(fpFTP);
    c->UTF8Mode = k.mode;
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    EXPECT_EQ(c->UTF8Encoding, k.utf8);
    // The first two rows use the same server, so the counter gives each row a new folder; without
    // it the MakeDir below would fail, and the single-item check could count an earlier file.
    std::string dir = RemoteDir(*c) + std::to_string(++n);
    ASSERT_TRUE(c->MakeDir(dir)) << c->LastErrorText();
    ASSERT_TRUE(c->PutFile(local_.file("new"), dir + "/" + naive)) << c->LastErrorText();
    EXPECT_EQ(ReadAll(server_->root + dir.substr(1) + "/" + k.stored), "new");
    ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
    ASSERT_EQ(c->DirItems().size(), 1u);
    EXPECT_EQ(c->DirItems()[0].Name, naive);
    // Name is UTF-8 in every row, while RawName keeps the bytes as they stand on the server.
    EXPECT_EQ(c->DirItems()[0].RawName, k.stored);
    c->Disconnect();
    server_ = nullptr;
    SetUp();  // back to the shared server
  }
}

// An empty folder lists as empty; a file or a missing path never does, with
// MLSD or with LIST, and the connection stays where it was.
TEST_F(FtpProftpd, ListingAFileOrAMissingFolderFails) {
  struct Case {
    const char* options;  // empty: the shared server, with MLSD
    int file_code;        // MLSD refuses a file itself; LIST shows it
  } cases[] = {{"", 550}, {"no-facts no-utf8", ftpeNotFound}};
  for (const Case& k : cases) {
    SCOPED_TRACE(*k.options ? k.options : "MLSD");
    if (*k.options) UseOwnServer(k.options);
    if (!server_) return;
    auto c = Make(fpFTP);
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    std::string dir = RemoteDir(*c) + (*k.options ? "-list" : "");
    c->MakeDir(dir);
    ASSERT_TRUE(c->MakeDir(dir + "/empty")) << c->LastErrorText();
    // Put on the disk directly, so the listing is the first the component hears of this file.
    WriteAll(server_->root + dir.substr(1) + "/f.txt", "f");
    ASSERT_TRUE(c->ListDir(dir + "/empty")) << c->LastErrorText();
    EXPECT_TRUE(c->DirItems().empty());
    EXPECT_FALSE(c->ListDir(dir + "/f.txt"));
    EXPECT_EQ(c->LastError(), k.file_code) << c->LastErrorText();
    EXPECT_FALSE(c->ListDir(dir + "/none"));
    EXPECT_NE(c->LastError(), 0);
    ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
    // The folder "empty" and f.txt. That this works after two refused listings shows the
    // connection is still usable.
    EXPECT_EQ(c->DirItems().size(), 2u);
    c->Disconnect();
    server_ = nullptr;
    SetUp();  // back to the shared server
  }
}

// Creating the socket can succeed on a machine that has no ::1 address, so only the bind settles
// it. The port is left at zero, which asks for any free one, so a busy port cannot give a false
// no.
bool Ipv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Over IPv6 the data connections go by EPSV and EPRT; PASV and PORT cannot
// carry an IPv6 address.
TEST_F(FtpProftpd, Ipv6PassiveAndActive) {
  // Checked before the server is started, so a machine without IPv6 skips the test instead of
  // failing on a server that cannot listen.
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 on the loopback interface (::1)";
  UseOwnServer("ipv6");
  if (!server_) return;
  ASSERT_EQ(server_->host, "::1");
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto c = Make(fpFTP);
    c->Passive = passive;
    std::vector<std::string> sent;
    c->OnFTPReply = [&](const std::string& cmd, int, const std::string&) {
      // A reply that answers no command, such as a greeting, comes with an empty name. Four
      // letters are enough, as EPRT is followed by an address that differs each time.
      if (!cmd.empty()) sent.push_back(cmd.substr(0, 4));
    };
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    std::string dir = RemoteDir(*c);
    std::string body = RandomBytes(200000, 5);
    WriteAll(local_.file("up.bin"), body);
    ASSERT_TRUE(c->PutFile(local_.file("up.bin"), dir + "/f.bin")) << c->LastErrorText();
    ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
    ASSERT_EQ(c->DirItems().size(), 1u);
    EXPECT_EQ(c->DirItems()[0].Size, 200000);
    ASSERT_TRUE(c->GetFile(local_.file("down.bin"), dir + "/f.bin")) << c->LastErrorText();
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 200000 random bytes.
    EXPECT_TRUE(ReadAll(local_.file("down.bin")) == body);
    // One data connection each for the upload, the listing and the download makes three.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), passive ? "EPSV" : "EPRT"), 3);
    for (const char* v4 : {"PASV", "PORT"}) EXPECT_EQ(std::count(sent.begin(), sent.end(), v4), 0);
    EXPECT_TRUE(c->DeleteFile(dir + "/f.bin"));
    c->Disconnect();
  }
}

TEST_F(FtpProftpd, RefusalsKeepTheServersCode) {
  auto c = Make(fpFTP);
  c->Password = "wrong";
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->LastError(), 530);
  // The failed login leaves nothing open, so the same object can connect again once the password
  // is right.
  EXPECT_EQ(c->State(), fsDisconnected);

  c->Password = server_->password;
  ASSERT_TRUE(c->Connect());
  // A folder that exists but may not be listed is a refusal, not "missing".
  EXPECT_FALSE(c->ListDir("/denied"));
  // The server's own 550 is kept here, where a path that does not exist is reported as
  // ftpeNotFound.
  EXPECT_EQ(c->LastError(), 550);
  EXPECT_TRUE(c->ListDir("/"));
}

// One way of connecting for the round-trip test. The name becomes the end of the test's name, so
// it has to be unique and made of letters and digits only.
struct Mode {
  const char* name;
  int protocol;
  bool passive;
};

class FtpProftpdModes : public FtpProftpd, public ::testing::WithParamInterface<Mode> {};

TEST_P(FtpProftpdModes, UploadListDownloadRoundTrip) {
  auto c = Make(GetParam().protocol);
  c->Passive = GetParam().passive;
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  std::string dir = RemoteDir(*c);
  // 3145745 bytes, an odd number, so the file never ends on the edge of an even-sized buffer and a
  // short last block has to be handled too.
  std::string body = RandomBytes(3 * 1024 * 1024 + 17, 2);
  WriteAll(local_.file("up.bin"), body);
  int64_t last_progress = -1;
  // Serves the upload and the download alike; in both the total has to be the full size from the
  // first call on.
  c->OnProgress64 = [&](int64_t pos, int64_t total) {
    EXPECT_EQ(total, int64_t(body.size()));
    last_progress = pos;
  };
  ASSERT_TRUE(c->PutFile(local_.file("up.bin"), dir + "/f.bin")) << c->LastErrorText();
  EXPECT_EQ(last_progress, int64_t(body.size()));
  ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
  ASSERT_EQ(c->DirItems().size(), 1u);
  ASSERT_TRUE(c->GetFile(local_.file("down.bin"), dir + "/f.bin")) << c->LastErrorText();
  EXPECT_EQ(last_progress, int64_t(body.size()));
  EXPECT_TRUE(ReadAll(local_.file("down.bin")) == body);
  EXPECT_GT(c->TransferRate(), 0);
  // Several data connections on one control connection (each FTPS one
  // resumes the control session, or ProFTPD refuses it).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
  c->Disconnect();
}

// The prefix is empty, so a test is called FtpProftpdModes.UploadListDownloadRoundTrip/Passive,
// with the end taken from the Mode by the function below. A new row here is a new test.
INSTANTIATE_TEST_SUITE_P(
    , FtpProftpdModes,
    ::testing::Values(Mode{"Passive", fpFTP, true}, Mode{"Active", fpFTP, false},
                      Mode{"ExplicitProtected", fpFTPSProtectedData, true},
                      Mode{"ExplicitClearData", fpFTPSPlainData, true},
                      Mode{"ExplicitProtectedActive", fpFTPSProtectedData, false},
                      Mode{"Implicit", fpFTPSImplicit, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An upload's data connection only writes, so it brings back no session of
// its own: every one must resume the control connection's session, however
// many follow one another.
TEST_F(FtpProftpd, ProtectedUploadsInARowEachResumeTheControlSession) {
  auto c = Make(fpFTPSProtectedData);
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  std::string dir = RemoteDir(*c);
  WriteAll(local_.file("small.bin"), RandomBytes(4096, 3));
  // Six different names, so the listing afterwards can count the uploads; writing one name over
  // and over would show a single file.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(c->PutFile(local_.file("small.bin"), dir + "/f" + std::to_string(i)))
        << "upload " << i << ": " << c->LastErrorText();
  ASSERT_TRUE(c->ListDir(dir)) << c->LastErrorText();
  EXPECT_EQ(c->DirItems().size(), 6u);
  c->Disconnect();
}

TEST_F(FtpProftpd, UntrustedCertificateFailsWithItsFingerprintUntilTrusted) {
  // Passing false leaves the trust folder empty, so the certificate is unknown at the first
  // Connect.
  auto c = Make(fpFTPSProtectedData, false);
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->LastError(), ftpeCertUntrusted);
  std::string fp = c->CertificateFingerprint();
  // SHA-256 gives 32 bytes: 64 hex digits and 31 separators between the pairs make 95 characters.
  ASSERT_EQ(fp.size(), 95u);
  EXPECT_NE(c->LastErrorText().find("SHA-256 fingerprint: " + fp), std::string::npos)
      << c->LastErrorText();
  EXPECT_EQ(c->State(), fsDisconnected);

  // Written through a separate store object on the same folder. The component, not made anew, has
  // to find the entry at its next Connect.
  ASSERT_TRUE(TTrustedCertificates(trust_.path()).Trust(fp, "127.0.0.1"));
  EXPECT_TRUE(c->Connect()) << c->LastErrorText();
}

TEST_F(FtpProftpd, ResumeContinuesBothDirections) {
  auto c = Make(fpFTP);
  ASSERT_TRUE(c->Connect());
  std::string dir = RemoteDir(*c);
  std::string body = RandomBytes(500000, 3);
  WriteAll(local_.file("full.bin"), body);
  // The server holds the first part; an upload with Resume sends the rest.
  WriteAll(server_->root + dir.substr(1) + "/f.bin", body.substr(0, 123456));
  // With 123456 of 500000 bytes on the server, 376544 are left to send. Comparing the whole file
  // afterwards catches a wrong offset as well as a wrong end.
  c->Resume = true;
  ASSERT_TRUE(c->PutFile(local_.file("full.bin"), dir + "/f.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(server_->root + dir.substr(1) + "/f.bin") == body);
  // Likewise a download appends to the part already there.
  WriteAll(local_.file("part.bin"), body.substr(0, 200000));
  ASSERT_TRUE(c->GetFile(local_.file("part.bin"), dir + "/f.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(local_.file("part.bin")) == body);
  c->Resume = false;
  // The local file is complete by now. Without Resume it has to be written from the start;
  // appending would make it 1000000 bytes long.
  ASSERT_TRUE(c->GetFile(local_.file("part.bin"), dir + "/f.bin"));
  EXPECT_TRUE(ReadAll(local_.file("part.bin")) == body);
}

TEST_F(FtpProftpd, AbortEndsARunningTransferAndTheConnectionStaysUsable) {
  auto c = Make(fpFTP);
  ASSERT_TRUE(c->Connect());
  std::string dir = RemoteDir(*c);
  WriteAll(server_->root + dir.substr(1) + "/big.bin", RandomBytes(4 * 1024 * 1024, 4));
  // At 1 MiB per second the 4 MiB file needs about four seconds, which is more than the three
  // allowed below, so a transfer that ignored the abort would fail on time as well.
  c->MaxTransferRate = 1024 * 1024;  // long enough to be caught
  // Atomic because the progress callback sets it while the stopper thread reads it.
  std::atomic<bool> started{false};
  c->OnProgress64 = [&](int64_t pos, int64_t) {
    if (pos > 0) started = true;
  };
  // GetFile blocks the test's own thread, so the abort has to come from a second one. It waits for
  // the first bytes, to hit a running transfer and not the start of one.
  std::thread stopper([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c->Abort();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->GetFile(local_.file("big.bin"), dir + "/big.bin"));
  // Joined before anything else is done, as the thread uses the component and the flag by
  // reference.
  stopper.join();
  EXPECT_EQ(c->LastError(), ftpeAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  c->MaxTransferRate = 0;
  // An abort may cost the control connection or not; both are accepted, as long as the component
  // can work again afterwards.
  if (c->State() != fsConnected) {
    ASSERT_TRUE(c->Connect());
  }
  EXPECT_TRUE(c->ListDir(dir)) << c->LastErrorText();
}

TEST_F(FtpProftpd, NonBlockingModeReportsOnTheOwnersLoop) {
  // Declared before the component, so that it is destroyed after it. The callbacks are delivered
  // while this loop runs.
  TEventLoop loop;
  auto c = Make(fpFTPSImplicit);
  c->Blocking = false;
  std::vector<std::string> events;
  bool on_owner = true;
  // Starts the listing from within the callback, so the component must no longer count as busy
  // when it reports the connection. Each callback begins the next step: connect, list, disconnect,
  // quit.
  c->OnConnected = [&](int code, const std::string&) {
    on_owner = on_owner && loop.IsOwnerThread();
    events.push_back("connected " + std::to_string(code));
    EXPECT_TRUE(c->ListDir("/"));
  };
  c->OnDone = [&](int code, const std::string&) {
    on_owner = on_owner && loop.IsOwnerThread();
    events.push_back("done " + std::to_string(code));
    c->Disconnect();
  };
  c->OnDisconnected = [&] {
    events.push_back("disconnected");
    loop.Quit();
  };
  // In non-blocking mode true only means that the work has begun; the outcome comes through
  // OnConnected.
  ASSERT_TRUE(c->Connect());
  // A second operation while one runs is refused, not queued behind it.
  EXPECT_FALSE(c->ListDir("/"));
  // The loop is not running yet, so OnConnected cannot have been delivered and the connect still
  // counts as the operation in progress.
  EXPECT_EQ(c->LastError(), ftpeBusy);
  // A guard for the case that no callback comes: after ten seconds Run returns 1 and the test
  // fails instead of hanging.
  loop.AddTimer(10000, [&] { loop.Quit(1); });
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_TRUE(on_owner);
  EXPECT_EQ(events, (std::vector<std::string>{"connected 0", "done 0", "disconnected"}));
}

}  // namespace
}  // namespace tw
