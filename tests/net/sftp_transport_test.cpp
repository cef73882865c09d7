// The SFTP transport against a private OpenSSH sshd on 127.0.0.1. The server
// runs on this machine, so tests prepare and inspect the server's files
// directly in its scratch folder.
#include "net/sftp_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "net/sshd_fixture.h"
#include "platform/datetime.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::RandomBytes;
using test::ReadAll;
using test::RunCommand;
using test::SshdFixture;
using test::WriteAll;

// "SHA256:..." as ssh-keygen prints it for a public key file.
std::string OpenSshFingerprint(const std::string& pub_file) {
  // ssh-keygen -l prints the key length, the fingerprint, a comment and the key type, separated by
  // spaces, so the cut runs from "SHA256:" to the next space. Output without the marker, as when
  // the tool fails, gives an empty string, which the caller has to check for.
  std::string out = RunCommand("ssh-keygen -l -E sha256 -f " + pub_file);
  size_t b = out.find("SHA256:");
  return b == std::string::npos ? "" : out.substr(b, out.find(' ', b) - b);
}

// Adds to the running sshd a known-hosts file that already holds its key, so a plain
// Connect(Options()) succeeds. Tests of host key trust point KnownHostsFile elsewhere or overwrite
// the file first.
class SftpTest : public SshdFixture {
 protected:
  void SetUp() override {
    SshdFixture::SetUp();
    // Without a server there is no port or key to write down, and the lines below would
    // dereference null.
    if (!server_) return;
    // A known-hosts file as OpenSSH writes it, with the server's key.
    std::string pub = ReadAll(server_->host_key_file);
    known_hosts_ = scratch_.file("known_hosts");
    // OpenSSH writes the host in brackets with its port when the port is not 22, so an entry for
    // the bare address would not match this server.
    WriteAll(known_hosts_,
             "# test hosts\n[127.0.0.1]:" + std::to_string(server_->port) + " " + pub);
  }

  // The key is a file name that is appended directly to server_->keys, so that path has to end
  // with a slash. An empty name leaves KeyFile empty, which the password test uses.
  TSftpConnectOptions Options(const std::string& key = "id_ed25519",
                              const std::string& passphrase = "") const {
    TSftpConnectOptions o;
    o.Host = "127.0.0.1";
    o.Port = server_->port;
    o.User = server_->user;
    o.KeyFile = key.empty() ? "" : server_->keys + key;
    o.KeyPassphrase = passphrase;
    o.TimeoutMs = 5000;
    o.KnownHostsFile = known_hosts_;
    return o;
  }

  // A failed ASSERT_TRUE leaves only this helper, not the test that called it, so the test's later
  // calls then run on an unconnected transport and fail as well.
  void ConnectOrFail(TSftpTransport& t) {
    ASSERT_TRUE(t.Connect(Options())) << t.LastError() << " " << t.LastErrorText();
  }

  std::string known_hosts_;
};

// Walks through first contact with a server: Connect fails but keeps the fingerprint,
// AcceptHostKey stores the key, and a second Connect with the same options succeeds.
TEST_F(SftpTest, UnknownHostKeyFailsWithItsFingerprintUntilAccepted) {
  std::string expected = OpenSshFingerprint(server_->host_key_file);
  ASSERT_FALSE(expected.empty());
  TSftpConnectOptions o = Options();
  // ssh-keygen can find the entry at the end only if AcceptHostKey creates both the folder and the
  // file.
  o.KnownHostsFile = scratch_.file("sub/none_yet");  // the folder does not exist either

  TSftpTransport t;
  EXPECT_FALSE(t.Connect(o));
  EXPECT_EQ(t.LastError(), ftpeHostKeyUntrusted);
  EXPECT_NE(t.LastErrorText().find(expected), std::string::npos) << t.LastErrorText();
  EXPECT_EQ(t.HostKeyFingerprint(), expected);
  EXPECT_FALSE(t.Connected());

  // The user accepts exactly the key that was shown, nothing else.
  EXPECT_FALSE(t.AcceptHostKey("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  // A fingerprint that does not match must leave nothing on disk, or the refused attempt would
  // already count as a stored host.
  EXPECT_FALSE(FileExists(o.KnownHostsFile));
  ASSERT_TRUE(t.AcceptHostKey(expected)) << t.LastErrorText();
  ASSERT_TRUE(t.Connect(o)) << t.LastErrorText();

  // OpenSSH reads the stored entry back for the same host and port.
  std::string found = RunCommand("ssh-keygen -F '[127.0.0.1]:" + std::to_string(server_->port) +
                                 "' -f " + o.KnownHostsFile);
  // ssh-keygen -F prints the matching entry, including its key type, and prints no entry when the
  // host is not found.
  EXPECT_NE(found.find("ssh-ed25519"), std::string::npos) << found;
}

// Starts from a file in which this server's entry holds a different key, then checks that
// accepting the real key rewrites that entry and leaves its neighbours as they were.
TEST_F(SftpTest, ChangedHostKeyFailsAndAcceptReplacesOnlyThatEntry) {
  std::string port = std::to_string(server_->port);
  // The text of the .pub file has to end in a line break: the entries below are joined without
  // one, and two of them would otherwise run together on one line.
  std::string stranger = ReadAll(server_->keys + "stranger.pub");
  std::string other_host = "otherhost.example " + stranger;
  std::string other_port = "[127.0.0.1]:1 " + stranger;
  WriteAll(known_hosts_, "# kept\n" + other_host + "[127.0.0.1]:" + port + " " + stranger +
                             "@cert-authority *.example " + stranger + other_port);

  TSftpTransport t;
  EXPECT_FALSE(t.Connect(Options()));
  EXPECT_EQ(t.LastError(), ftpeHostKeyUntrusted);
  // An unknown key and a changed key share the code ftpeHostKeyUntrusted, so the word in the text
  // is what tells the user which of the two happened.
  EXPECT_NE(t.LastErrorText().find("changed"), std::string::npos) << t.LastErrorText();
  EXPECT_NE(t.LastErrorText().find(t.HostKeyFingerprint()), std::string::npos);

  // Called without a fingerprint, this accepts the key that the failed Connect has just seen.
  ASSERT_TRUE(t.AcceptHostKey());
  ASSERT_TRUE(t.Connect(Options())) << t.LastErrorText();
  std::string after = ReadAll(known_hosts_);
  EXPECT_NE(after.find("# kept\n"), std::string::npos);
  EXPECT_NE(after.find(other_host), std::string::npos);
  EXPECT_NE(after.find(other_port), std::string::npos);  // same host, other port
  EXPECT_NE(after.find("@cert-authority"), std::string::npos);
  // The old key must be gone, not merely joined by the new one on another line.
  EXPECT_EQ(after.find("[127.0.0.1]:" + port + " " + stranger), std::string::npos);
}

// Runs each kind of key file through a full Connect. Unreadable keys and wrong passphrases must
// give ftpeKeyFile, while a good key that the server does not know must give ftpeLoginFailed.
TEST_F(SftpTest, KeyLogOn) {
  const std::string phrase = server_->key_passphrase;
  WriteAll(scratch_.file("garbage"), "not a key\n");
  // A code of 0 marks a log-on that succeeds. Its text is empty, and find("") returns 0 rather
  // than npos, so the text check below holds for those rows whatever the error text is.
  struct Case {
    std::string key, passphrase;
    int code;
    const char* text;  // part of the error text
  } cases[] = {
      {"id_ed25519", "", 0, ""},
      {"id_ed25519_pass", phrase, 0, ""},
      {"id_ed25519_pass", "wrong", ftpeKeyFile, "id_ed25519_pass"},
      {"id_ed25519_pass", "", ftpeKeyFile, "pass phrase"},
      {"id_ecdsa_pem", "", 0, ""},
      {"id_ecdsa_pem_pass", phrase, 0, ""},
      {"id_ecdsa_pem_pass", "wrong", ftpeKeyFile, "pass phrase"},
      {"id_ecdsa_pem_pass", "", ftpeKeyFile, "pass phrase"},
      {"id_rsa_pem", "", 0, ""},
      {"stranger", "", ftpeLoginFailed, "refused"},
      {"missing", "", ftpeKeyFile, "missing"},
      {"../../garbage", "", ftpeKeyFile, "not a private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.passphrase);
    TSftpConnectOptions o = Options(c.key, c.passphrase);
    // Options() would look for this name under the keys folder, so the path is set to the real
    // file. The name in the table serves only to pick out this row.
    if (c.key == "../../garbage") o.KeyFile = scratch_.file("garbage");
    // A new transport for each row keeps an error or a connection of the row before from colouring
    // the result.
    TSftpTransport t;
    bool ok = t.Connect(o);
    EXPECT_EQ(ok, c.code == 0);
    EXPECT_EQ(t.LastError(), c.code) << t.LastErrorText();
    EXPECT_NE(t.LastErrorText().find(c.text), std::string::npos) << t.LastErrorText();
    EXPECT_EQ(t.Connected(), ok);
  }
  // What TFTPClient's EnableCertAuth reports before any connection.
  EXPECT_EQ(TSftpTransport::CheckKeyFile(server_->keys + "id_ecdsa_pem_pass", phrase), "");
  EXPECT_NE(TSftpTransport::CheckKeyFile(server_->keys + "id_ecdsa_pem_pass", "x"), "");
}

TEST_F(SftpTest, PasswordLogOn) {
  if (server_->pw_user.empty())
    GTEST_SKIP() << "password log-on needs a throw-away account, made only when running as root";
  // With the key name empty no key file is set, so the log-on rests on the password.
  TSftpConnectOptions o = Options("");
  o.User = server_->pw_user;
  // The wrong password contains the right one as its beginning. The check that the error text
  // lacks the right password therefore also catches a message that repeats the password that was
  // tried.
  o.Password = server_->pw_pass + "x";
  TSftpTransport t;
  EXPECT_FALSE(t.Connect(o));
  EXPECT_EQ(t.LastError(), ftpeLoginFailed) << t.LastErrorText();
  EXPECT_EQ(t.LastErrorText().find(server_->pw_pass), std::string::npos);

  o.Password = server_->pw_pass;
  ASSERT_TRUE(t.Connect(o)) << t.LastErrorText();
  std::string home;
  ASSERT_TRUE(t.RealPath(".", home));
  // RealPath returns the folder without a trailing slash, while the expected path ends in one,
  // hence the added "/".
  EXPECT_EQ(home + "/", server_->folder() + "pwhome/");
  // Not root: the server's own folder is not writable for this account.
  WriteAll(scratch_.file("f"), "x");
  EXPECT_FALSE(t.Upload(scratch_.file("f"), server_->folder() + "f"));
  EXPECT_EQ(t.LastError(), ftpeSftpPermissionDenied) << t.LastErrorText();
  // A refused file operation is an answer from the server, not a broken session, so the connection
  // must survive it.
  EXPECT_TRUE(t.Connected());
}

// Takes one folder through its whole life on a single connection, checking results both through
// the transport and directly on the server's disk. The steps build on each other, so most of them
// use ASSERT to stop at the first failure.
TEST_F(SftpTest, FolderAndFileOperations) {
  TSftpTransport t;
  ConnectOrFail(t);
  std::string home;
  ASSERT_TRUE(t.RealPath(".", home));
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(home[0], '/');

  // remote_ already ends with a slash, so names are appended to it directly.
  std::string dir = remote_ + "d";
  ASSERT_TRUE(t.MakeDir(dir)) << t.LastErrorText();
  EXPECT_FALSE(t.MakeDir(dir));
  // The SFTP version OpenSSH speaks has no status for an entry that already exists and answers
  // with a general failure, so the transport has to work out this more exact code itself.
  EXPECT_EQ(t.LastError(), ftpeAlreadyExists);

  WriteAll(scratch_.file("a.txt"), "hello sftp");
  ASSERT_TRUE(t.Upload(scratch_.file("a.txt"), dir + "/a.txt")) << t.LastErrorText();
  TDateTime when = EncodeDateTime(2021, 3, 4, 5, 6, 7);
  ASSERT_TRUE(t.SetModified(dir + "/a.txt", when)) << t.LastErrorText();
  TSftpStat st;
  ASSERT_TRUE(t.Stat(dir + "/a.txt", st));
  EXPECT_TRUE(st.IsRegular());
  EXPECT_EQ(st.Size, 10);
  // Times are compared as Unix seconds, because the protocol carries whole seconds and a TDateTime
  // may differ in its fraction after conversion.
  EXPECT_EQ(DateTimeToUnix(st.Modified), DateTimeToUnix(when));
  TFileInfo info;
  ASSERT_TRUE(GetFileInfo(dir + "/a.txt", info));  // the server's file itself
  EXPECT_EQ(DateTimeToUnix(info.modified), DateTimeToUnix(when));

  ASSERT_TRUE(t.Rename(dir + "/a.txt", dir + "/b.txt")) << t.LastErrorText();
  EXPECT_EQ(ReadAll(dir + "/b.txt"), "hello sftp");
  // Mode 0700 has no group or other bits, so a usual umask such as 022 takes nothing away from it
  // and the exact mode can be checked below.
  ASSERT_TRUE(t.MakeDir(dir + "/sub", 0700));
  ASSERT_TRUE(t.Stat(dir + "/sub", st));
  EXPECT_TRUE(st.IsDir());
  // The mask drops the file type bits, which the permissions field may carry along with the mode.
  EXPECT_EQ(st.Permissions & 0777, 0700);

  std::vector<TFtpDirItem> items;
  ASSERT_TRUE(t.List(dir, items)) << t.LastErrorText();
  ASSERT_EQ(items.size(), 2u);  // no "." or ".."
  // The server lists entries in no promised order. Sorting by name puts "b.txt" at index 0 and
  // "sub" at index 1 for the checks below.
  std::sort(items.begin(), items.end(),
            [](const TFtpDirItem& a, const TFtpDirItem& b) { return a.Name < b.Name; });
  EXPECT_EQ(items[0].Name, "b.txt");
  EXPECT_EQ(items[0].Type, fitFile);
  EXPECT_EQ(items[0].Size, 10);
  EXPECT_EQ(DateTimeToUnix(items[0].Modified), DateTimeToUnix(when));
  EXPECT_EQ(items[1].Name, "sub");
  EXPECT_EQ(items[1].Type, fitFolder);
  EXPECT_EQ(items[1].Permissions, "rwx------");

  EXPECT_FALSE(t.RemoveDir(dir));  // not empty
  // The protocol has no status for a folder that is not empty, so only the general failure is
  // expected here.
  EXPECT_EQ(t.LastError(), ftpeSftpFailure);
  // The file and the subfolder have to go first, since the server removes only an empty folder.
  ASSERT_TRUE(t.DeleteFile(dir + "/b.txt"));
  ASSERT_TRUE(t.RemoveDir(dir + "/sub"));
  ASSERT_TRUE(t.RemoveDir(dir));
  EXPECT_FALSE(DirectoryExists(dir));
  EXPECT_TRUE(t.KeepAlive());
}

// Puts one missing path through the different operations, which must agree on ftpeNotFound and
// leave the connection usable, so that callers can handle a vanished entry in one way.
TEST_F(SftpTest, MissingEntriesGiveNotFound) {
  TSftpTransport t;
  ConnectOrFail(t);
  std::string missing = remote_ + "missing";
  std::vector<TFtpDirItem> items;
  TSftpStat st;
  // The operation runs while the argument is evaluated, before the body, so LastError here belongs
  // to exactly that call. The trace names the operation when a check fails.
  auto check = [&](bool ok, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.LastError(), ftpeNotFound) << t.LastErrorText();
    // Deleting a folder that is gone counts as done when the text says
    // "not found".
    EXPECT_NE(t.LastErrorText().find("not found"), std::string::npos) << t.LastErrorText();
    EXPECT_TRUE(t.Connected());
  };
  check(t.DeleteFile(missing), "delete");
  check(t.RemoveDir(missing), "rmdir");
  check(t.Stat(missing, st), "stat");
  check(t.List(missing, items), "list");
  check(t.Download(missing, scratch_.file("x")), "download");
  check(t.Rename(missing, missing + "2"), "rename");
  check(t.SetModified(missing, EncodeDateTime(2020, 1, 1)), "setstat");
  WriteAll(scratch_.file("local"), "x");
  // The missing part here is the parent folder rather than the file, and it must be reported in
  // the same way.
  check(t.Upload(scratch_.file("local"), missing + "/f"), "upload into a missing folder");
}

// Covers the entries a plain type check would get wrong: a link to a file, a link to nothing, a
// link to a folder and a named pipe.
TEST_F(SftpTest, ListingResolvesFileLinksAndSkipsSpecialFiles) {
  WriteAll(remote_ + "target", "0123456789");
  ASSERT_EQ(symlink((remote_ + "target").c_str(), (remote_ + "to_file").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/nowhere", (remote_ + "dangling").c_str()), 0);
  // This link points to the parent of the listed folder, so a recursive walk that followed it
  // would come back here again and again.
  ASSERT_EQ(symlink("..", (remote_ + "up").c_str()), 0);
  ASSERT_EQ(mkfifo((remote_ + "fifo").c_str(), 0644), 0);

  TSftpTransport t;
  ConnectOrFail(t);
  std::vector<TFtpDirItem> items;
  ASSERT_TRUE(t.List(remote_, items)) << t.LastErrorText();
  std::map<std::string, TFtpDirItem> by_name;
  for (auto& i : items) by_name[i.Name] = i;
  // The five are target, to_file, dangling, up and fifo. This has to stop the test on a mismatch,
  // because operator[] below would quietly create a default entry for a missing name.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["to_file"].Type, fitFile);
  // The size is that of the target's ten bytes, not the length of the path stored in the link.
  EXPECT_EQ(by_name["to_file"].Size, 10);
  // Its target cannot be looked up, so the entry stays a link instead of failing the whole
  // listing.
  EXPECT_EQ(by_name["dangling"].Type, fitLink);
  EXPECT_FALSE(by_name["dangling"].LinkToFolder);
  EXPECT_EQ(by_name["up"].Type, fitLink);  // never followed: no endless tree
  EXPECT_TRUE(by_name["up"].LinkToFolder);
  // The pipe still appears in the list, but under a type that marks it as not to be transferred.
  EXPECT_EQ(by_name["fifo"].Type, fitSkipped);
}

// OpenSSH answers a READDIR with at most 100 names, so a large folder takes
// several; listings in a row must each come back whole while the close of
// the one before is still unanswered.
TEST_F(SftpTest, ListingsInARowReturnEveryEntryOfFoldersLargerThanOneReply) {
  // With "." and ".." the large folder has 252 names, which takes at least three replies of up to
  // 100. The empty and one-file folders cover listings that end almost at once.
  const std::map<std::string, int> kFolders = {{"empty", 0}, {"one", 1}, {"large", 250}};
  for (const auto& [name, files] : kFolders) {
    ASSERT_EQ(mkdir((remote_ + name).c_str(), 0755), 0);
    for (int i = 0; i < files; ++i) WriteAll(remote_ + name + "/f" + std::to_string(i), "x");
  }
  TSftpTransport t;
  ConnectOrFail(t);
  // Eight rounds over three folders make 24 listings on one connection, so a late answer to an
  // earlier close has many chances to be mistaken for the answer to a later request.
  for (int round = 0; round < 8; ++round) {
    for (const auto& [name, files] : kFolders) {
      std::vector<TFtpDirItem> items;
      ASSERT_TRUE(t.List(remote_ + name, items)) << t.LastErrorText();
      // Counting distinct names keeps an entry that arrives twice from making up for one that was
      // lost.
      std::set<std::string> names;
      for (const auto& i : items) names.insert(i.Name);
      ASSERT_EQ(names.size(), size_t(files)) << name;
      if (files > 0) {
        EXPECT_TRUE(names.count("f" + std::to_string(files - 1))) << name;
      }
    }
  }
  // The session goes on with other work after the last listing.
  WriteAll(scratch_.file("a"), "after");
  ASSERT_TRUE(t.Upload(scratch_.file("a"), remote_ + "one/a")) << t.LastErrorText();
  EXPECT_EQ(ReadAll(remote_ + "one/a"), "after");
  std::vector<TFtpDirItem> items;
  ASSERT_TRUE(t.List(remote_ + "one", items));
  // The two are the original f0 and the uploaded a.
  EXPECT_EQ(items.size(), 2u);
}

// A scripted server sends what a real one never would.
TEST_F(SftpTest, ListingRefusesWhatAServerMustNotSend) {
  if (server_->fake_port == 0) GTEST_SKIP() << "the scripted SFTP server needs /usr/bin/python3";
  TSftpConnectOptions o = Options();
  // The scripted server has its own port, and the entry written in SetUp names the real one. The
  // file is therefore rewritten for this port, with the same host key.
  o.Port = server_->fake_port;
  WriteAll(known_hosts_,
           "[127.0.0.1]:" + std::to_string(o.Port) + " " + ReadAll(server_->host_key_file));
  TSftpTransport t;
  ASSERT_TRUE(t.Connect(o)) << t.LastErrorText();
  std::vector<TFtpDirItem> items;

  // Names with "/" or NUL, "." and ".." never become entries, so no
  // download can land outside the local folder.
  ASSERT_TRUE(t.List("/evil", items)) << t.LastErrorText();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "ok.txt");
  EXPECT_EQ(items[0].Size, 5);
  EXPECT_EQ(items[0].Type, fitFile);
  EXPECT_EQ(items[1].Name, "sub");
  EXPECT_EQ(items[1].Type, fitFolder);

  // A listing broken off is an error, never a shorter folder.
  EXPECT_FALSE(t.List("/cut", items));
  EXPECT_EQ(t.LastError(), ftpeSftpFailure);
  // The vector still held the two entries of the listing before, so this also shows that a failed
  // List clears what the caller passed in.
  EXPECT_TRUE(items.empty());

  EXPECT_FALSE(t.List("/long", items));
  // An overlong reply has its own code, so it can be told apart from a listing that merely broke
  // off.
  EXPECT_EQ(t.LastError(), ftpeReplyTooLong);
  EXPECT_TRUE(items.empty());
}

// Gives the transfer tests 6,291,579 bytes to send, enough to need many blocks, and the odd 123
// bytes at the end make the last block a short one.
class SftpTransferTest : public SftpTest {
 protected:
  std::string data_ = RandomBytes(6 * 1024 * 1024 + 123, 7);
};

TEST_F(SftpTransferTest, UploadAndDownloadWholeAndResumed) {
  TSftpTransport t;
  ConnectOrFail(t);
  // Collects each progress report as position and total, so that the start, the end and the order
  // can be checked after the transfer.
  std::vector<std::pair<int64_t, int64_t>> seen;
  t.OnProgress = [&](int64_t pos, int64_t total) { seen.emplace_back(pos, total); };

  WriteAll(scratch_.file("up.bin"), data_);
  ASSERT_TRUE(t.Upload(scratch_.file("up.bin"), remote_ + "f.bin")) << t.LastErrorText();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(ReadAll(remote_ + "f.bin") == data_);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, 0);
  EXPECT_EQ(seen.back(), std::make_pair(int64_t(data_.size()), int64_t(data_.size())));
  // Reports may repeat a position but must not go back, or a progress display would jump.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);

  seen.clear();
  ASSERT_TRUE(t.Download(remote_ + "f.bin", scratch_.file("down.bin"))) << t.LastErrorText();
  EXPECT_TRUE(ReadAll(scratch_.file("down.bin")) == data_);
  EXPECT_EQ(seen.back(), std::make_pair(int64_t(data_.size()), int64_t(data_.size())));

  // Resume: each side holds the first part (the rest of a longer partial
  // file is cut off), the transfer brings the rest.
  const int64_t part = 1024 * 1024 + 5;
  WriteAll(remote_ + "r.bin", data_.substr(0, size_t(part)));
  ASSERT_TRUE(t.Upload(scratch_.file("up.bin"), remote_ + "r.bin", part)) << t.LastErrorText();
  EXPECT_TRUE(ReadAll(remote_ + "r.bin") == data_);
  WriteAll(scratch_.file("r.bin"), data_.substr(0, size_t(part)) + "garbage past the offset");
  seen.clear();
  ASSERT_TRUE(t.Download(remote_ + "f.bin", scratch_.file("r.bin"), part)) << t.LastErrorText();
  EXPECT_TRUE(ReadAll(scratch_.file("r.bin")) == data_);
  // A resumed transfer counts from its offset in the whole file, not from 0.
  EXPECT_EQ(seen.front().first, part);

  // An offset past the other side's end cannot be a resume.
  EXPECT_FALSE(t.Download(remote_ + "f.bin", scratch_.file("r.bin"), int64_t(data_.size()) + 1));
  EXPECT_EQ(t.LastError(), ftpeBadArgument);

  // Empty files both ways, replacing longer ones.
  WriteAll(scratch_.file("empty"), "");
  // The target holds the full data at this point, so an upload that wrote nothing but did not
  // truncate would leave the old content behind. The same goes for down.bin in the download below.
  ASSERT_TRUE(t.Upload(scratch_.file("empty"), remote_ + "f.bin"));
  EXPECT_EQ(ReadAll(remote_ + "f.bin"), "");
  ASSERT_TRUE(t.Download(remote_ + "f.bin", scratch_.file("down.bin")));
  EXPECT_EQ(ReadAll(scratch_.file("down.bin")), "");
}

// Aborts an upload and then a download from inside the progress callback, and checks that the same
// connection can still carry a complete transfer afterwards.
TEST_F(SftpTransferTest, AbortStopsTransferAndKeepsConnection) {
  TSftpTransport t;
  ConnectOrFail(t);
  WriteAll(scratch_.file("up.bin"), data_);
  WriteAll(remote_ + "f.bin", data_);
  // Slowed down so that progress is reported while blocks still remain.
  t.MaxTransferRate = 16 * 1024 * 1024;
  // The first report comes at position 0, so waiting for a later one makes sure that the abort
  // lands in the middle of the data.
  t.OnProgress = [&](int64_t pos, int64_t) {
    if (pos > 0) t.Abort();
  };
  EXPECT_FALSE(t.Upload(scratch_.file("up.bin"), remote_ + "g.bin"));
  EXPECT_EQ(t.LastError(), ftpeAborted);
  EXPECT_LT(FileSizeOf(remote_ + "g.bin"), int64_t(data_.size()));
  EXPECT_FALSE(t.Download(remote_ + "f.bin", scratch_.file("down.bin")));
  EXPECT_EQ(t.LastError(), ftpeAborted);
  EXPECT_LT(FileSizeOf(scratch_.file("down.bin")), int64_t(data_.size()));

  // The connection goes on; a new transfer is not aborted by the old flag.
  t.OnProgress = nullptr;
  t.MaxTransferRate = 0;
  ASSERT_TRUE(t.Connected());
  ASSERT_TRUE(t.Download(remote_ + "f.bin", scratch_.file("down.bin"))) << t.LastErrorText();
  EXPECT_TRUE(ReadAll(scratch_.file("down.bin")) == data_);
  TSftpStat st;
  EXPECT_TRUE(t.Stat(remote_ + "f.bin", st));
}

TEST_F(SftpTransferTest, TransferRateIsCapped) {
  TSftpTransport t;
  ConnectOrFail(t);
  WriteAll(scratch_.file("small"), data_.substr(0, 1024 * 1024));
  t.MaxTransferRate = 4 * 1024 * 1024;
  // The steady clock is not moved by changes to the system time, which could otherwise falsify the
  // measurement.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Upload(scratch_.file("small"), remote_ + "small"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  // 1 MiB at 4 MiB per second should take about 250 ms. The lower bound of 200 leaves some room
  // for how the rate is evened out, and there is no upper bound that a slow machine could miss.
  EXPECT_GE(ms, 200);
}

// The remote side of both transfers is in order, so the failure can only come from the local path.
// It must carry its own code and not cost the connection.
TEST_F(SftpTest, LocalFileFailures) {
  TSftpTransport t;
  ConnectOrFail(t);
  WriteAll(remote_ + "f", "x");
  EXPECT_FALSE(t.Upload(scratch_.file("no_such_local"), remote_ + "g"));
  EXPECT_EQ(t.LastError(), ftpeLocalFile);
  EXPECT_FALSE(t.Download(remote_ + "f", scratch_.file("no_such_dir/f")));
  EXPECT_EQ(t.LastError(), ftpeLocalFile);
  EXPECT_TRUE(t.Connected());
}

// Uses no fixture and so needs no sshd: a bare socket plays first a closed port, then a server
// that stays silent.
TEST(SftpConnectionTest, ConnectionFailuresAndTimeOut) {
  TSftpTransport t;
  std::vector<TFtpDirItem> items;
  EXPECT_FALSE(t.List("/", items));
  EXPECT_EQ(t.LastError(), ftpeNotConnected);

  // A port nobody listens on.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  TSftpConnectOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.User = "nobody";
  o.TimeoutMs = 500;
  EXPECT_FALSE(t.Connect(o));
  EXPECT_EQ(t.LastError(), ftpeConnectFailed) << t.LastErrorText();

  // A server that accepts and never says a word.
  ASSERT_EQ(listen(probe, 1), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.Connect(o));
  EXPECT_EQ(t.LastError(), ftpeTimeout) << t.LastErrorText();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  // The time-out is 500 ms. The wide limit allows for a busy machine but still catches a wait that
  // ignores the option.
  EXPECT_LT(ms, 3000);
  close(probe);
}

}  // namespace
}  // namespace tw
