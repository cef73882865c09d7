// The component and TFTPClient over SFTP against the project's private sshd
// on 127.0.0.1. The server's files are on this machine, so tests prepare and
// inspect them directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "core/profile.h"
#include "net/ftp_client.h"
#include "net/ftp_component.h"
#include "net/sshd_fixture.h"
#include "platform/datetime.h"
#include "platform/event_loop.h"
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

// Runs the component, and at the end the client built on it, against a real local SSH server,
// checking each result twice: through the component's return values, error codes and callbacks,
// and through the server's files opened directly on disk. The fixture gives each test a trust
// folder that already knows the server's host key, so a configured component connects without any
// question about the key. Most tests take a connected blocking component from Connected(); those
// that need a different start call Configure() on their own object and change fields before
// Connect(). Files under remote_ play the server side and those under scratch_ the local side.
// Several tests change a file from inside the progress callback, which puts the change in the
// middle of a transfer.
class SftpComponent : public SshdFixture {
 protected:
  void SetUp() override {
    SshdFixture::SetUp();
    // Without a server there is no port or host key to write, so the trust folder is left unmade.
    if (!server_) return;
    // The trailing slash matters: file names are appended to trust_ directly.
    trust_ = scratch_.path() + "trust/";
    mkdir(trust_.c_str(), 0700);
    // A known_hosts line is the host followed by the public key. The bracketed host with a port is
    // the form OpenSSH uses for ports other than 22; a bare address would not match this server.
    WriteAll(trust_ + "known_hosts", "[127.0.0.1]:" + std::to_string(server_->port) + " " +
                                         ReadAll(server_->host_key_file));
  }

  // Sets what a login needs and nothing more, so Blocking, Resume and the proxy fields keep their
  // values and a test can change them before or after this call.
  void Configure(TFtpComponent& c) const {
    c.Protocol = fpSFTP;
    c.Hostname = "127.0.0.1";
    c.Port = server_->port;
    c.Login = server_->user;
    c.Authentication = 2;
    c.PrivateKeyFile = server_->keys + "id_ed25519";
    c.Timeout = 5;
    c.TrustFolder = trust_;
  }

  // Returns the component even when connecting failed, because a gtest ASSERT cannot be used in a
  // function that returns a value. The failure is still recorded, and a caller that depends on the
  // connection can check State() itself.
  std::unique_ptr<TFtpComponent> Connected() {
    auto c = std::make_unique<TFtpComponent>();
    Configure(*c);
    EXPECT_TRUE(c->Connect()) << c->LastError() << " " << c->LastErrorText();
    return c;
  }

  std::string trust_;
};

TEST_F(SftpComponent, FolderOperationsAndTheirErrors) {
  auto c = Connected();
  ASSERT_EQ(c->State(), fsConnected);
  EXPECT_EQ(c->RemotePath.substr(0, 1), "/");  // the home folder, absolute

  const std::string d = remote_ + "d";
  ASSERT_TRUE(c->MakeDir(d)) << c->LastErrorText();
  // The same call a second time: the folder now exists, and that must be told apart from other
  // failures.
  EXPECT_FALSE(c->MakeDir(d));
  EXPECT_EQ(c->LastError(), ftpeAlreadyExists);
  EXPECT_TRUE(c->CheckDir(d)) << c->LastErrorText();
  WriteAll(remote_ + "d/f.txt", "12345");
  WriteAll(remote_ + "plain", "x");
  mkdir((remote_ + "d/sub").c_str(), 0755);

  ASSERT_TRUE(c->ListDir(d)) << c->LastErrorText();
  std::vector<TFtpDirItem> items = c->DirItems();
  // A server may list a folder in any order, so the items are sorted before they are checked by
  // index.
  std::sort(items.begin(), items.end(),
            [](const TFtpDirItem& a, const TFtpDirItem& b) { return a.Name < b.Name; });
  // Exactly two also shows that "." and ".." are not passed on as items. It is an ASSERT because
  // the lines below index into the vector.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "f.txt");
  EXPECT_EQ(items[0].RawName, "f.txt");
  EXPECT_EQ(items[0].Size, 5);
  EXPECT_EQ(items[0].Type, fitFile);
  EXPECT_EQ(items[1].Name, "sub");
  EXPECT_EQ(items[1].Type, fitFolder);

  // Missing things, and a file where a folder is expected, read as missing.
  struct Case {
    const char* what;
    // The operations only run in the loop below, one at a time, so that LastError() is read before
    // the next call can replace it.
    std::function<bool()> op;
  } missing[] = {
      {"CheckDir of a file", [&] { return c->CheckDir(remote_ + "plain"); }},
      {"CheckDir", [&] { return c->CheckDir(remote_ + "none"); }},
      {"ListDir", [&] { return c->ListDir(remote_ + "none"); }},
      {"ListDir of a file", [&] { return c->ListDir(remote_ + "plain"); }},
      {"GetDate", [&] { return c->GetDate(remote_ + "none"); }},
      {"DeleteFile", [&] { return c->DeleteFile(remote_ + "none"); }},
      {"RemoveDir", [&] { return c->RemoveDir(remote_ + "none"); }},
      {"Rename", [&] { return c->Rename(remote_ + "none", remote_ + "other"); }},
      {"GetFile", [&] { return c->GetFile(scratch_.file("x"), remote_ + "none"); }},
  };
  for (const Case& m : missing) {
    EXPECT_FALSE(m.op()) << m.what;
    EXPECT_EQ(c->LastError(), ftpeNotFound) << m.what << ": " << c->LastErrorText();
    EXPECT_FALSE(c->LastErrorText().empty()) << m.what;
  }

  ASSERT_TRUE(c->Rename(remote_ + "d/f.txt", remote_ + "d/g.txt")) << c->LastErrorText();
  EXPECT_EQ(ReadAll(remote_ + "d/g.txt"), "12345");
  ASSERT_TRUE(c->DeleteFile(remote_ + "d/g.txt")) << c->LastErrorText();
  EXPECT_FALSE(FileExists(remote_ + "d/g.txt"));
  // A folder that still holds something is refused with the server's word.
  EXPECT_FALSE(c->RemoveDir(d));
  // The folder still holds sub, so removal fails. The exact code is left open, but it must be
  // neither success nor the code for a missing folder.
  EXPECT_NE(c->LastError(), 0);
  EXPECT_NE(c->LastError(), ftpeNotFound);
  ASSERT_TRUE(c->RemoveDir(d + "/sub"));
  ASSERT_TRUE(c->RemoveDir(d));
  EXPECT_FALSE(DirectoryExists(d));

  // The file exists, so the refusal comes from the checksum request itself and not from a missing
  // path.
  EXPECT_FALSE(c->RemoteCRC(fctCRC32, remote_ + "plain"));
  EXPECT_EQ(c->LastError(), ftpeNotSupported);

  ASSERT_TRUE(c->Disconnect());
  EXPECT_EQ(c->State(), fsDisconnected);
  // The folder was removed above, so its name is free again and only the lost connection can make
  // this fail.
  EXPECT_FALSE(c->MakeDir(d));
  EXPECT_EQ(c->LastError(), ftpeNotConnected);
}

TEST_F(SftpComponent, TransfersResumeAndTimes) {
  auto c = Connected();
  // 3145745 bytes: the odd 17 at the end make the last block a partial one.
  const std::string data = RandomBytes(3 * 1024 * 1024 + 17, 11);
  WriteAll(scratch_.file("up.bin"), data);
  std::vector<int64_t> positions;
  c->OnProgress64 = [&](int64_t pos, int64_t) { positions.push_back(pos); };

  ASSERT_TRUE(c->PutFile(scratch_.file("up.bin"), remote_ + "f.bin")) << c->LastErrorText();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(ReadAll(remote_ + "f.bin") == data);
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back(), int64_t(data.size()));
  ASSERT_TRUE(c->GetFile(scratch_.file("down.bin"), remote_ + "f.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(scratch_.file("down.bin")) == data);

  // Resume: the part already on the other side stays and only the rest
  // travels; without Resume the target is replaced.
  const size_t part = 1024 * 1024 + 3;
  c->Resume = true;
  WriteAll(remote_ + "r.bin", data.substr(0, part));
  positions.clear();
  ASSERT_TRUE(c->PutFile(scratch_.file("up.bin"), remote_ + "r.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(remote_ + "r.bin") == data);
  // The contents would be right after a full resend too. Only the first reported position, 1048579
  // instead of something near zero, proves that the transfer went on from the existing part.
  EXPECT_EQ(positions.front(), int64_t(part));
  WriteAll(scratch_.file("r.bin"), data.substr(0, part));
  positions.clear();
  ASSERT_TRUE(c->GetFile(scratch_.file("r.bin"), remote_ + "f.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(scratch_.file("r.bin")) == data);
  EXPECT_EQ(positions.front(), int64_t(part));
  // A resumed upload to a file that is not there yet sends it whole.
  ASSERT_TRUE(c->PutFile(scratch_.file("up.bin"), remote_ + "new.bin")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(remote_ + "new.bin") == data);
  // A local file longer than the remote one is not a part of it.
  WriteAll(remote_ + "short", "abc");
  // 30 bytes against 3 on the server. Resuming at offset 30 would lie past the end of the remote
  // file, so the local file must be replaced.
  WriteAll(scratch_.file("long"), "a much longer stale local file");
  ASSERT_TRUE(c->GetFile(scratch_.file("long"), remote_ + "short")) << c->LastErrorText();
  EXPECT_EQ(ReadAll(scratch_.file("long")), "abc");
  c->Resume = false;
  // If Resume were still in force, these three bytes would stay at the front of the result.
  WriteAll(remote_ + "r.bin", "old");
  ASSERT_TRUE(c->PutFile(scratch_.file("up.bin"), remote_ + "r.bin"));
  EXPECT_TRUE(ReadAll(remote_ + "r.bin") == data);

  // Times: GetDate reads them with the size; setting only the modification
  // time keeps the access time.
  struct utimbuf times {
    // The access time comes first, then the modification time. They differ so that a mix-up of the
    // two would show.
    1500000000, 1600000000
  };
  ASSERT_EQ(utime((remote_ + "f.bin").c_str(), &times), 0);
  // Starting values that a real report cannot produce, so an event that never fires fails the
  // checks below.
  int64_t event_size = -1;
  TDateTime event_modified = 0;
  c->OnAttributes = [&](int64_t size, int, int, int, TDateTime, TDateTime modified) {
    event_size = size;
    event_modified = modified;
  };
  ASSERT_TRUE(c->GetDate(remote_ + "f.bin")) << c->LastErrorText();
  EXPECT_EQ(DateTimeToUnix(c->LastDate()), 1600000000);
  EXPECT_EQ(c->LastSize(), int64_t(data.size()));
  EXPECT_EQ(event_size, int64_t(data.size()));
  EXPECT_EQ(DateTimeToUnix(event_modified), 1600000000);

  TFtpAttributes attrs;
  attrs.HasModified = true;
  // SFTP carries whole seconds: the fraction is lost, and the time the
  // component reports as set says so.
  attrs.Modified = UnixToDateTime(1400000000, 600000000);
  ASSERT_TRUE(c->SetAttributes(remote_ + "f.bin", attrs)) << c->LastErrorText();
  // 1400000000.6 was asked for and 1400000000 is reported, matching what the server's file shows
  // below.
  EXPECT_EQ(c->LastSetModified(), UnixToDateTime(1400000000));
  struct stat st;
  ASSERT_EQ(stat((remote_ + "f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);
  // Still the access time given to utime above; nothing has read the file since then.
  EXPECT_EQ(st.st_atime, 1500000000);
  EXPECT_FALSE(c->SetAttributes(remote_ + "none", attrs));
  // A failed call clears the value instead of leaving the time of the earlier success.
  EXPECT_EQ(c->LastSetModified(), 0);
  EXPECT_EQ(c->LastError(), ftpeNotFound);
}

// The handle's size is what a download must bring; the file changing on the
// server after it was opened shows as a short or long transfer. The changes
// are made from the first progress report, which blocking mode gives from
// inside the transfer before the first byte is read.
TEST_F(SftpComponent, DownloadsEndAtTheFilesSize) {
  const std::string data = RandomBytes(200 * 1024, 5);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    // Both -1 and the wrong value 7 go with a successful download, so this field does not decide
    // the outcome here.
    int64_t expected;  // ExpectedSize
    int code;
    std::string text;   // the error text begins so
    size_t left_limit;  // the local file has at most this many bytes; 0: the data
  } cases[] = {
      {"unchanged", nullptr, -1, 0, "", 0},
      {"the server's size beats a stale listing", nullptr, 7, 0, "", 0},
      {"shrunk", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }, -1,
       ftpeShortTransfer, "Short transfer: 1000 of 204800 bytes", 1000},
      {"grew a little",
       [](const std::string& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << "0123456789";
       },
       -1, ftpeOverlongTransfer, "Long transfer: 204810 of 204800 bytes", 204810},
      {"grew far",
       [](const std::string& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << std::string(4 << 20, 'g');
       },
       -1, ftpeOverlongTransfer, "Long transfer: more than", 204800 + 65536},
  };
  auto c = Connected();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string remote = remote_ + "d.bin";
    WriteAll(remote, data);
    bool changed = false;
    // Refers to variables of this loop pass, which works because GetFile blocks until the transfer
    // is over and the next pass installs a new callback.
    c->OnProgress64 = [&](int64_t, int64_t) {
      if (k.change && !changed) k.change(remote);
      // Set on the first report, so a file is altered once per transfer however many reports
      // follow.
      changed = true;
    };
    c->ExpectedSize = k.expected;
    EXPECT_EQ(c->GetFile(scratch_.file("d.bin"), remote), k.code == 0);
    EXPECT_EQ(c->LastError(), k.code) << c->LastErrorText();
    // rfind with position 0 matches only at the start, making this a prefix test; an empty text
    // matches anything.
    EXPECT_EQ(c->LastErrorText().rfind(k.text, 0), 0u) << c->LastErrorText();
    // The same local file serves each case, so the 1000-byte limit also shows that the 204800
    // bytes of the case before it are gone.
    const std::string left = ReadAll(scratch_.file("d.bin"));
    if (k.left_limit == 0)
      EXPECT_TRUE(left == data);
    else
      EXPECT_LE(left.size(), k.left_limit);
    // A wrong length fails the one transfer, not the session, and the next case relies on that.
    EXPECT_EQ(c->State(), fsConnected);
  }
}

// An upload whose source changed while it ran fails, and the retry sends
// the file whole: resuming would keep the old version's bytes in front.
TEST_F(SftpComponent, UploadOfAFileChangedMeanwhileFailsAndIsNotResumed) {
  auto c = Connected();
  const std::string path = scratch_.file("u.bin");
  const std::string remote = remote_ + "u.bin";
  const std::string data = RandomBytes(300 * 1024, 6);
  WriteAll(path, data);
  // Moves the modification time well into the past, so the rewrite below is sure to give a
  // different one even on a file system with coarse timestamps.
  struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  bool changed = false;
  c->OnProgress64 = [&](int64_t, int64_t) {
    if (!changed) {
      // Opening for both reading and writing keeps the file from being truncated: nine bytes at
      // the front change and the size stays at 307200, so size alone cannot reveal the change.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f << "rewritten";
    }
    changed = true;
  };
  EXPECT_FALSE(c->PutFile(path, remote));
  EXPECT_EQ(c->LastError(), ftpeSourceChanged) << c->LastErrorText();
  // The upload ran to its full length and still counts as failed.
  EXPECT_EQ(ReadAll(remote).size(), data.size());

  // Without this the callback would stay installed for the retry.
  c->OnProgress64 = nullptr;
  // The remote file already has the full size, so a plain resume would find nothing left to send.
  c->Resume = true;
  ASSERT_TRUE(c->PutFile(path, remote)) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(remote) == ReadAll(path));
  EXPECT_EQ(ReadAll(remote).substr(0, 9), "rewritten");

  // A file that keeps growing ends at the size it had when it was opened.
  WriteAll(path, data);
  c->Resume = false;
  c->OnProgress64 = [&](int64_t, int64_t) {
    // Appends 64 KiB on each report, so an upload that read until the end of the file would keep
    // finding more.
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(64 * 1024, 'a');
  };
  EXPECT_FALSE(c->PutFile(path, remote));
  EXPECT_EQ(c->LastError(), ftpeSourceChanged);
  EXPECT_EQ(ReadAll(remote).size(), data.size());
}

TEST_F(SftpComponent, UnknownHostKeyFailsWithItsFingerprintUntilAccepted) {
  // The expected fingerprint comes from ssh-keygen, so the component's own calculation is checked
  // against an independent one.
  std::string out = RunCommand("ssh-keygen -l -E sha256 -f " + server_->host_key_file);
  size_t b = out.find("SHA256:");
  ASSERT_NE(b, std::string::npos) << out;
  // The fingerprint is one word of the output, from "SHA256:" up to the next space.
  std::string expected = out.substr(b, out.find(' ', b) - b);
  // Takes away the entry SetUp wrote, which makes the server unknown.
  std::remove((trust_ + "known_hosts").c_str());

  TFtpComponent c;
  Configure(c);
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(c.LastError(), ftpeHostKeyUntrusted);
  EXPECT_NE(c.LastErrorText().find(expected), std::string::npos) << c.LastErrorText();
  EXPECT_EQ(c.HostKeyFingerprint(), expected);
  EXPECT_EQ(c.State(), fsDisconnected);

  // A fingerprint other than the one presented is refused and nothing is stored; the file must
  // still be absent.
  EXPECT_FALSE(c.AcceptHostKey("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(FileExists(trust_ + "known_hosts"));
  ASSERT_TRUE(c.AcceptHostKey(expected)) << c.LastErrorText();
  EXPECT_TRUE(FileExists(trust_ + "known_hosts"));
  EXPECT_TRUE(c.Connect()) << c.LastErrorText();
}

TEST_F(SftpComponent, SystemProxySettingsWithoutAProxyConnectDirectly) {
  // Proxy variables inherited from the developer's shell could otherwise redirect this connection.
  for (const char* v : {"all_proxy", "ALL_PROXY", "ftp_proxy", "FTP_PROXY"}) unsetenv(v);
  TFtpComponent c;
  Configure(c);
  c.ProxyType = 6;
  EXPECT_TRUE(c.Connect()) << c.LastErrorText();
  c.Disconnect();
  // An FTP proxy cannot carry SSH: refused up front, never sent in clear.
  c.ProxyType = 100;
  // With a host given, the refusal cannot be put down to an incomplete proxy setting.
  c.ProxyHostname = "127.0.0.1";
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(c.LastError(), ftpeNotSupported);
}

// The callbacks drive the test as a chain: connected starts a download, its end starts an upload,
// the first progress of that upload aborts it, the abort's end disconnects, and the disconnect
// leaves the loop.
TEST_F(SftpComponent, NonBlockingModeReportsOnTheOwnersLoopAndAborts) {
  TEventLoop loop;
  TFtpComponent c;
  Configure(c);
  c.Blocking = false;
  const std::string data = RandomBytes(4 * 1024 * 1024, 11);
  WriteAll(scratch_.file("up.bin"), data);
  WriteAll(remote_ + "f.bin", data);
  std::vector<std::string> events;
  bool on_owner = true;
  bool aborting = false;
  c.OnConnected = [&](int code, const std::string& text) {
    on_owner = on_owner && loop.IsOwnerThread();
    // The text is appended to the code, so the expected "connected 0" also requires an empty text.
    events.push_back("connected " + std::to_string(code) + text);
    EXPECT_TRUE(c.GetFile(scratch_.file("down.bin"), remote_ + "f.bin"));
  };
  c.OnProgress64 = [&](int64_t pos, int64_t) {
    on_owner = on_owner && loop.IsOwnerThread();
    // Waits for a position above zero, so the abort hits a transfer that is under way.
    if (aborting && pos > 0) c.Abort();
  };
  c.OnDone = [&](int code, const std::string&) {
    on_owner = on_owner && loop.IsOwnerThread();
    events.push_back("done " + std::to_string(code));
    if (!aborting) {
      // Slowed down so that the abort comes while blocks remain.
      aborting = true;
      c.MaxTransferRate = 8 * 1024 * 1024;
      EXPECT_TRUE(c.PutFile(scratch_.file("up.bin"), remote_ + "g.bin"));
    } else {
      c.Disconnect();
    }
  };
  c.OnDisconnected = [&] {
    events.push_back("disconnected");
    loop.Quit();
  };
  // True here means only that connecting has started; the result arrives through OnConnected once
  // the loop runs.
  ASSERT_TRUE(c.Connect());
  // A second operation is turned away while the first is pending, without disturbing it.
  EXPECT_FALSE(c.ListDir(remote_));
  EXPECT_EQ(c.LastError(), ftpeBusy);
  // A guard against hanging: if the chain breaks, Run() returns 1 after 20 seconds and the check
  // below fails.
  loop.AddTimer(20000, [&] { loop.Quit(1); });
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_TRUE(on_owner);
  EXPECT_EQ(events,
            (std::vector<std::string>{"connected 0", "done 0",
                                      "done " + std::to_string(ftpeAborted), "disconnected"}));
  EXPECT_TRUE(ReadAll(scratch_.file("down.bin")) == data);
  // Shorter than the source, so the abort really stopped the upload and did not merely report it.
  EXPECT_LT(FileSizeOf(remote_ + "g.bin"), int64_t(data.size()));
}

TEST_F(SftpComponent, ClientSetsTheFlagsSftpAlwaysOffers) {
  test::ScopedConfigDir config;
  TFTPSite site;
  site.XCRCSupported = true;  // left over from an earlier FTP connection
  // The client works on this site object and Connect() updates its flags, so site is declared
  // first and outlives it.
  TFTPClient client(&site);
  Configure(*client.DLX());
  client.DLX()->Blocking = true;
  // An empty result means the key was usable, otherwise it is an error text. The three calls cover
  // a key without a passphrase, a protected key with none given, and the same key with the right
  // one.
  EXPECT_EQ(client.EnableCertAuth("", server_->keys + "id_ed25519"), "");
  EXPECT_NE(client.EnableCertAuth("", server_->keys + "id_ecdsa_pem_pass"), "");
  EXPECT_EQ(client.EnableCertAuth(server_->key_passphrase, server_->keys + "id_ecdsa_pem_pass"),
            "");
  ASSERT_TRUE(client.Connect()) << client.LastErrorMsg();
  EXPECT_TRUE(site.MDTMSupported && site.RESTSupported && site.MLSTSupported);
  // The stale XCRC flag set above must not survive the connection, as RemoteCRC is not supported
  // over SFTP.
  EXPECT_FALSE(site.VerifySupported());
  EXPECT_EQ(client.CurrentDirectory().substr(0, 1), "/");
  TDateTime modified = 0;
  WriteAll(remote_ + "t", "four");
  EXPECT_TRUE(client.GetModified(remote_ + "t", modified)) << client.LastErrorMsg();
  EXPECT_GT(modified, 0);
  // GetModified also leaves the size behind: "four" is 4 bytes.
  EXPECT_EQ(client.FileSize, 4);
}

}  // namespace
}  // namespace tw
