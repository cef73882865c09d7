// The FTP component against a scripted server on 127.0.0.1 that misbehaves
// on purpose: answers a real server would not give, but a hostile or broken
// one can.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "core/profile.h"
#include "net/ftp_client.h"
#include "net/ftp_component.h"
#include "net/scripted_ftp_server.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::ReadAll;
using test::ScriptedServer;
using test::TempDir;
using test::WriteAll;

// Whether this process holds a descriptor open on the file `path`.
bool HeldOpen(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target = fs::canonical(path);
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) return true;
  }
  return false;
}

std::unique_ptr<TFtpComponent> ClientFor(const ScriptedServer& s) {
  auto c = std::make_unique<TFtpComponent>();
  c->Hostname = "127.0.0.1";
  c->Port = s.port;
  c->Login = "u";
  c->Password = "p";
  c->Timeout = 1;
  return c;
}

TEST(FtpScripted, PassiveAddressOfAnotherHostIsNotFollowed) {
  ScriptedServer s;
  s.pasv_host = "10,255,255,1";  // nothing answers there
  s.data_out =
      "total 3\r\n"
      "drwxr-xr-x 2 u g 4096 Jan 14  2020 .\r\n"
      "drwxr-xr-x 2 u g 4096 Jan 14  2020 ..\r\n"
      "-rw-r--r-- 1 u g 12 Jan 14  2020 ok.txt\r\n"
      "-rw-r--r-- 1 u g 12 Jan 14  2020 ../../etc/cron.d/evil\r\n"
      "drwxr-xr-x 2 u g 4096 Jan 14  2020 sub dir\r\n";
  auto c = ClientFor(s);
  c->ListParams = "-a";
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  EXPECT_EQ(c->RemotePath, "/home");
  ASSERT_TRUE(c->ListDir("/x")) << c->LastErrorText();
  // Without MLST in FEAT the listing is LIST with the list parameters.
  auto cmds = s.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "LIST -a /x"), cmds.end());
  ASSERT_EQ(c->DirItems().size(), 2u);
  EXPECT_EQ(c->DirItems()[0].Name, "ok.txt");
  EXPECT_EQ(c->DirItems()[1].Name, "sub dir");
  EXPECT_EQ(c->DirItems()[1].Type, fitFolder);
}

TEST(FtpScripted, ListingCutShortIsAnError) {
  ScriptedServer s;
  s.feat = "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n";
  s.data_out = "type=file;size=1; a\r\ntype=file;size=2; b\r\n";
  s.final_reply = "226-Output truncated to 2 entries\r\n226 Transfer complete\r\n";
  auto c = ClientFor(s);
  ASSERT_TRUE(c->Connect());
  EXPECT_FALSE(c->ListDir("/big"));
  EXPECT_EQ(c->LastError(), ftpeListingIncomplete);
  EXPECT_TRUE(c->DirItems().empty());
  EXPECT_EQ(s.Commands().back(), "MLSD /big");
}

// A listing stands for the folder only when the server has shown the folder
// exists: an empty listing, or one of just the file the path names, is
// checked, and lines that cannot be read fail it. What is sent after the
// listing command shows the cost: nothing for a folder with entries.
TEST(FtpScripted, ListingsThatShowNoFolderAreCheckedOrFail) {
  const std::string mlst = "211-Features:\r\n MLST type*;size*;\r\n211 End\r\n";
  const std::string file = "-rw-r--r-- 1 u g 5 Jan 14  2020 f.txt\r\n";
  struct Case {
    const char* name;
    std::string feat;  // empty: no MLST, so LIST
    std::string path, data, closing;
    std::map<std::string, std::string> answer;  // verb -> reply
    int code;
    std::string text;                // part of the error text
    std::vector<std::string> after;  // commands after the listing's
    size_t entries;
  } cases[] = {
      {"a folder with entries costs no command",
       "",
       "/d",
       file + "drwxr-xr-x 2 u g 0 Jan 14  2020 s\r\n",
       "226 Done\r\n",
       {},
       0,
       "",
       {},
       2},
      {"an empty folder is entered and left",
       "",
       "/empty",
       "total 0\r\n",
       "226 Done\r\n",
       {},
       0,
       "",
       {"CWD /empty", "CWD /home"},
       0},
      {"a missing folder listed as sent",
       "",
       "/gone",
       "",
       "226 Directory send OK.\r\n",
       {{"CWD", "550 Failed to change directory.\r\n"}},
       ftpeNotFound,
       "Failed to change directory",
       {"CWD /gone"},
       0},
      {"a folder the server failed to open",
       "",
       "/locked",
       "",
       "226 Transfer done (but failed to open directory).\r\n",
       {},
       ftpeListingIncomplete,
       "failed to open directory",
       {},
       0},
      {"a file listed as itself",
       "",
       "/d/f.txt",
       file,
       "226 Done\r\n",
       {{"CWD", "550 /d/f.txt: Not a directory\r\n"}},
       ftpeNotFound,
       "Not a directory",
       {"CWD /d/f.txt"},
       0},
      {"a folder holding one file of its name",
       "",
       "/d/f.txt",
       file,
       "226 Done\r\n",
       {},
       0,
       "",
       {"CWD /d/f.txt", "CWD /home"},
       1},
      {"a folder it cannot open listed as itself",
       "",
       "/locked",
       "d--------- 2 u g 0 Jan 14  2020 locked\r\n",
       "226 Directory send OK.\r\n",
       {{"CWD", "550 Failed to change directory.\r\n"}},
       ftpeListingIncomplete,
       "itself",
       {"CWD /locked/locked"},
       0},
      {"a folder holding one folder of its name",
       "",
       "/s",
       "drwxr-xr-x 2 u g 0 Jan 14  2020 s\r\n",
       "226 Done\r\n",
       {},
       0,
       "",
       {"CWD /s/s", "CWD /home"},
       1},
      {"entering refused for lack of rights",
       "",
       "/x",
       "",
       "226 Done\r\n",
       {{"CWD", "550 /x: Permission denied\r\n"}},
       ftpeListingIncomplete,
       "Permission denied",
       {"CWD /x"},
       0},
      {"MLST shows the folder",
       mlst,
       "/e",
       "type=cdir; /e\r\n",
       "226 Done\r\n",
       {{"MLST", "250-Listing /e\r\n type=dir;modify=20200101000000; /e\r\n250 End\r\n"}},
       0,
       "",
       {"MLST /e"},
       0},
      {"MLST shows a file",
       mlst,
       "/f",
       "",
       "226 Done\r\n",
       {{"MLST", "250-Listing /f\r\n type=file;size=3; /f\r\n250 End\r\n"}},
       ftpeNotFound,
       "type=file",
       {"MLST /f"},
       0},
      {"MLST finds nothing",
       mlst,
       "/g",
       "",
       "226 Done\r\n",
       {{"MLST", "550 /g: No such file or directory\r\n"}},
       ftpeNotFound,
       "No such file",
       {"MLST /g"},
       0},
      {"a line of an unknown form",
       "",
       "/d",
       file + "Some \x1b[1mthing\x7f\r\n",
       "226 Done\r\n",
       {},
       ftpeListingIncomplete,
       "\"Some \\x1b[1mthing\\x7f\"",
       {},
       0},
      {"an absurd size",
       "",
       "/d",
       "-rw-r--r-- 1 u g 99999999999999999999 Jan 14  2020 big\r\n",
       "226 Done\r\n",
       {},
       ftpeListingIncomplete,
       "99999999999999999999 Jan 14  2020 big\"",
       {},
       0},
      {"a negative size",
       "",
       "/d",
       file + "-rw-r--r-- 1 u g -1 Jan 14  2020 neg\r\n",
       "226 Done\r\n",
       {},
       ftpeListingIncomplete,
       "-1 Jan 14  2020 neg",
       {},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    if (!k.feat.empty()) s.feat = k.feat;
    s.data_out = k.data;
    s.final_reply = k.closing;
    s.AnswerByVerb(k.answer);
    auto c = ClientFor(s);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->ListDir(k.path), k.code == 0);
    EXPECT_EQ(c->LastError(), k.code) << c->LastErrorText();
    EXPECT_NE(c->LastErrorText().find(k.text), std::string::npos) << c->LastErrorText();
    EXPECT_EQ(c->DirItems().size(), k.entries);
    auto cmds = s.Commands();
    auto listing = std::find_if(cmds.begin(), cmds.end(), [](const std::string& x) {
      return x.rfind("LIST ", 0) == 0 || x.rfind("MLSD ", 0) == 0;
    });
    ASSERT_NE(listing, cmds.end());
    EXPECT_EQ(std::vector<std::string>(listing + 1, cmds.end()), k.after);
  }
}

// A listing shows a link's own size; what it leads to is asked for. A link
// to a file becomes that file with the file's size; one that can be
// entered leads to a folder; one that is neither stays a link. Without
// SIZE a link that is no folder is taken for a file, as listed.
TEST(FtpScripted, LinksInAListingAreResolved) {
  ScriptedServer s;
  s.data_out =
      "lrwxrwxrwx 1 u g 5 Jan 14  2020 file -> f.txt\r\n"
      "lrwxrwxrwx 1 u g 4 Jan 14  2020 dir -> /etc\r\n"
      "lrwxrwxrwx 1 u g 7 Jan 14  2020 gone -> nowhere\r\n"
      "lrwxrwxrwx 1 u g 5 Jan 14  2020 old -> f.txt\r\n";
  s.script = [](const std::string& cmd) -> std::optional<std::string> {
    if (cmd == "SIZE /d/file") return "213 42\r\n";
    if (cmd == "SIZE /d/old") return "502 no SIZE here\r\n";
    if (cmd.rfind("SIZE ", 0) == 0) return "550 not a plain file\r\n";
    if (cmd == "CWD /d/gone" || cmd == "CWD /d/old") return "550 No such file\r\n";
    return std::nullopt;
  };
  auto c = ClientFor(s);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->ListDir("/d")) << c->LastErrorText();
  std::vector<std::tuple<std::string, int, bool, int64_t>> got;
  for (const TFtpDirItem& i : c->DirItems())
    got.emplace_back(i.Name, i.Type, i.LinkToFolder, i.Size);
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, int, bool, int64_t>>{{"file", fitFile, false, 42},
                                                                      {"dir", fitLink, true, 4},
                                                                      {"gone", fitLink, false, 7},
                                                                      {"old", fitFile, false, 5}}));
}

// Names that differ only in case are different files on the server, and so
// are the Latin-1 and the UTF-8 bytes of one name: every entry comes back.
TEST(FtpScripted, ListingKeepsCaseTwinsAndBothEncodingsOfAName) {
  ScriptedServer s;  // no UTF8 in FEAT
  s.data_out =
      "-rw-r--r-- 1 u g 1 Jan 14  2020 Readme.txt\r\n"
      "-rw-r--r-- 1 u g 2 Jan 14  2020 readme.txt\r\n"
      "-rw-r--r-- 1 u g 3 Jan 14  2020 README.TXT\r\n"
      "-rw-r--r-- 1 u g 4 Jan 14  2020 caf\xE9.txt\r\n"
      "-rw-r--r-- 1 u g 5 Jan 14  2020 caf\xC3\xA9.txt\r\n";
  auto c = ClientFor(s);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->ListDir("/d")) << c->LastErrorText();
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const TFtpDirItem& i : c->DirItems()) got.emplace_back(i.Name, i.RawName, i.Size);
  const std::string cafe = "caf\xC3\xA9.txt";
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int64_t>>{
                     {"Readme.txt", "Readme.txt", 1},
                     {"readme.txt", "readme.txt", 2},
                     {"README.TXT", "README.TXT", 3},
                     {cafe, "caf\xE9.txt", 4},
                     {cafe, cafe, 5}}));
}

// The owner's UTF-8 choice against a server that lists UTF8 in FEAT but
// answers OPTS UTF8 ON with 504, and one that does not list it.
TEST(FtpScripted, Utf8ModeDecidesTheBytesOfANameSent) {
  TempDir local;
  const std::string utf8_feat = "211-Features:\r\n UTF8\r\n211 End\r\n";
  struct Case {
    const char* name;
    TFtpUtf8Mode mode;
    bool feat_utf8, opts_sent, utf8;
    std::string retr;
  } cases[] = {
      {"auto, refused", fumAuto, true, true, false, "RETR /caf\xE9.txt"},
      {"forced, refused", fumForce, true, true, true, "RETR /caf\xC3\xA9.txt"},
      {"forced, not offered", fumForce, false, false, true, "RETR /caf\xC3\xA9.txt"},
      {"off, offered", fumOff, true, false, false, "RETR /caf\xE9.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    if (k.feat_utf8) s.feat = utf8_feat;
    s.script = [](const std::string& cmd) -> std::optional<std::string> {
      if (cmd == "OPTS UTF8 ON") return std::string("504 Not for this parameter\r\n");
      return std::nullopt;
    };
    s.data_out = "x";
    auto c = ClientFor(s);
    c->UTF8Mode = k.mode;
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->UTF8Encoding, k.utf8);
    ASSERT_TRUE(c->GetFile(local.file("f"), "/caf\xC3\xA9.txt")) << c->LastErrorText();
    auto cmds = s.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "OPTS UTF8 ON"), k.opts_sent ? 1 : 0);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), k.retr), cmds.end());
  }
}

TEST(FtpScripted, BrokenServersFailTheConnectionWithoutHanging) {
  struct Case {
    const char* name;
    std::string greeting;
    int code;
  } cases[] = {
      {"not FTP", "SSH-2.0-OpenSSH_9.2\r\n", ftpeProtocol},
      {"endless line", "220 " + std::string(70000, 'x'), ftpeReplyTooLong},
      {"silent", "", ftpeTimeout},
      {"refuses", "421 Too many users\r\n", 421},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    s.greeting = k.greeting;
    auto c = ClientFor(s);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->LastError(), k.code) << c->LastErrorText();
    EXPECT_EQ(c->State(), fsDisconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
}

TEST(FtpScripted, UnfinishedRepliesAndTransfersTimeOut) {
  {
    ScriptedServer s;
    s.script = [](const std::string& cmd) -> std::optional<std::string> {
      if (cmd == "FEAT") return std::string("211-Features:\r\n SIZE\r\n");  // and no end line
      return std::nullopt;
    };
    auto c = ClientFor(s);
    // The server thread keeps the socket open; the reply never ends.
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->LastError(), ftpeTimeout);
  }
  {
    TempDir local;
    ScriptedServer s;
    s.data_out = "partial";
    s.hang_after_data = true;
    auto c = ClientFor(s);
    ASSERT_TRUE(c->Connect());
    EXPECT_FALSE(c->GetFile(local.file("f"), "/f"));
    EXPECT_EQ(c->LastError(), ftpeTimeout);
  }
}

TEST(FtpScripted, AsciiModeConvertsLineEndsBothWays) {
  TempDir local;
  ScriptedServer s;
  s.data_out = std::string("a\r\nb\r\n\r") + std::string(300000, 'y') + "\r\nend\r";
  auto c = ClientFor(s);
  c->TransferMode = 1;
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->GetFile(local.file("down.txt"), "/t.txt")) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(local.file("down.txt")) ==
              std::string("a\nb\n\r") + std::string(300000, 'y') + "\nend\r");
  WriteAll(local.file("up.txt"), "x\ny\r\nz\n");
  ASSERT_TRUE(c->PutFile(local.file("up.txt"), "/u.txt")) << c->LastErrorText();
  EXPECT_EQ(s.Received(), "x\r\ny\r\nz\r\n");
  auto cmds = s.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "TYPE A"), cmds.end());
}

TEST(FtpScripted, CommandRewriteAndLineBreakRefusal) {
  TempDir local;
  ScriptedServer s;
  s.data_out = "data";
  auto c = ClientFor(s);
  std::vector<std::string> replies;
  c->OnPreTranslateCommand = [&](std::string& cmd) {
    if (cmd.rfind("SIZE", 0) == 0) {
      cmd.clear();
      c->RawReceived("550 invalid command (expected)\r\n");
    }
  };
  c->OnFTPReply = [&](const std::string& cmd, int code, const std::string&) {
    replies.push_back(cmd + "=" + std::to_string(code));
  };
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->GetFile(local.file("f"), "/f")) << c->LastErrorText();
  EXPECT_EQ(ReadAll(local.file("f")), "data");
  auto cmds = s.Commands();
  EXPECT_EQ(
      std::count_if(cmds.begin(), cmds.end(), [](auto& x) { return x.rfind("SIZE", 0) == 0; }), 0);
  EXPECT_NE(std::find(replies.begin(), replies.end(), "SIZE /f=550"), replies.end());

  // A path with a line break would smuggle a second command.
  c->OnPreTranslateCommand = nullptr;
  size_t before = s.Commands().size();
  EXPECT_FALSE(c->DeleteFile("/a\r\nDELE /b"));
  EXPECT_EQ(c->LastError(), ftpeBadArgument);
  EXPECT_EQ(s.Commands().size(), before);
}

// UTF8 in FEAT counts only when OPTS UTF8 ON is accepted.
TEST(FtpScripted, RefusedUtf8MeansLatin1Names) {
  TempDir local;
  ScriptedServer s;
  s.feat = "211-Features:\r\n UTF8\r\n211 End\r\n";
  s.script = [](const std::string& cmd) -> std::optional<std::string> {
    if (cmd == "OPTS UTF8 ON") return std::string("501 Not today\r\n");
    return std::nullopt;
  };
  s.data_out = "-rw-r--r-- 1 u g 5 Jan 14  2020 caf\xE9.txt\r\n";
  auto c = ClientFor(s);
  ASSERT_TRUE(c->Connect());
  EXPECT_FALSE(c->UTF8Encoding);
  ASSERT_TRUE(c->ListDir("/"));
  ASSERT_EQ(c->DirItems().size(), 1u);
  EXPECT_EQ(c->DirItems()[0].Name, "caf\xC3\xA9.txt");
  ASSERT_TRUE(c->GetFile(local.file("f"), "/caf\xC3\xA9.txt")) << c->LastErrorText();
  auto cmds = s.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RETR /caf\xE9.txt"), cmds.end());
}

// Bytes that differ from one offset to the next, so that a part in the
// wrong place shows.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((from + i) % 251);
  return s;
}

// A download counts only when it brought the size the server stated for it:
// SIZE, else the opening reply's count, else the size the owner expected
// (the listing's). What is left on disk after a failure is the part that
// arrived, for a resume.
TEST(FtpScripted, DownloadsEndAtTheStatedSizeOrFail) {
  const std::string opening_102400 =
      "150 Opening BINARY mode data connection for f (102400 bytes)\r\n";
  struct Case {
    const char* name;
    std::string size_reply;  // the answer to SIZE
    std::string opening;     // empty: one without a size
    int64_t expected;        // ExpectedSize
    std::string local;       // on disk before, with Resume; empty: none
    std::string data;        // what RETR sends
    bool stall;              // then nothing, with the data connection open
    int code;
    std::string text;   // the error text
    std::string left;   // the local file afterwards
    size_t left_limit;  // instead, when not empty: at most this many bytes
    bool abort;         // ABOR sent
    bool rest;          // REST sent
  } cases[] = {
      {"whole, as SIZE states", "213 3000\r\n", "", -1, "", Pattern(3000), false, 0, "",
       Pattern(3000), 0, false, false},
      {"short of SIZE though the server says 226", "213 102400\r\n", "", -1, "", Pattern(1000),
       false, ftpeShortTransfer, "Short transfer: 1000 of 102400 bytes", Pattern(1000), 0, false,
       false},
      {"short of the opening reply's count", "550 no\r\n", opening_102400, -1, "", Pattern(1000),
       false, ftpeShortTransfer, "Short transfer: 1000 of 102400 bytes", Pattern(1000), 0, false,
       false},
      {"short of the listing when the server states nothing", "550 no\r\n", "", 102400, "",
       Pattern(1000), false, ftpeShortTransfer, "Short transfer: 1000 of 102400 bytes",
       Pattern(1000), 0, false, false},
      {"the server's size beats a stale listing", "213 3000\r\n", "", 102400, "", Pattern(3000),
       false, 0, "", Pattern(3000), 0, false, false},
      {"the opening reply beats a stale listing", "550 no\r\n",
       "150 Opening BINARY mode data connection for f (3000 bytes)\r\n", 5, "", Pattern(3000),
       false, 0, "", Pattern(3000), 0, false, false},
      {"no size from anyone", "550 no\r\n", "", -1, "", Pattern(1000), false, 0, "", Pattern(1000),
       0, false, false},
      {"a little past the size is read to the end, then fails", "213 1000\r\n", "", -1, "",
       Pattern(1500), false, ftpeOverlongTransfer, "Long transfer: 1500 of 1000 bytes",
       Pattern(1500), 0, false, false},
      // 64 KiB of slack past 1000 bytes; the rest never reaches the disk.
      {"far past the size is cut off", "213 1000\r\n", "", -1, "", Pattern(4 << 20), false,
       ftpeOverlongTransfer, "", "", 1000 + 65536, true, false},
      {"far past the listed size is cut off", "550 no\r\n", "", 1000, "", Pattern(4 << 20), false,
       ftpeOverlongTransfer, "", "", 1000 + 65536, true, false},
      {"stalled after a part times out", "213 102400\r\n", "", -1, "", Pattern(1000), true,
       ftpeTimeout, "", Pattern(1000), 0, false, false},
      {"a resumed part is completed", "213 3000\r\n", "", 3000, Pattern(1000), Pattern(2000, 1000),
       false, 0, "", Pattern(3000), 0, false, true},
      {"a resumed part still short fails", "213 3000\r\n", "", -1, Pattern(1000),
       Pattern(500, 1000), false, ftpeShortTransfer, "Short transfer: 1500 of 3000 bytes",
       Pattern(1500), 0, false, true},
      {"a local part longer than the file starts over", "213 3000\r\n", "", -1, Pattern(5000),
       Pattern(3000), false, 0, "", Pattern(3000), 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir local;
    ScriptedServer s;
    s.AnswerByVerb({{"SIZE", k.size_reply}});
    if (!k.opening.empty()) s.opening = k.opening;
    s.data_out = k.data;
    s.hang_after_data = k.stall;
    auto c = ClientFor(s);
    ASSERT_TRUE(c->Connect());
    if (!k.local.empty()) {
      WriteAll(local.file("f"), k.local);
      c->Resume = true;
    }
    c->ExpectedSize = k.expected;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->GetFile(local.file("f"), "/f"), k.code == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(c->LastError(), k.code) << c->LastErrorText();
    if (!k.text.empty()) {
      EXPECT_EQ(c->LastErrorText(), k.text);
    }
    EXPECT_EQ(c->ExpectedSize, -1);  // spent on this download
    // Whatever the outcome, the local part is closed for a later resume.
    EXPECT_FALSE(HeldOpen(local.file("f")));
    std::string left = ReadAll(local.file("f"));
    if (k.left_limit)
      EXPECT_LE(left.size(), k.left_limit);
    else
      EXPECT_TRUE(left == k.left) << left.size() << " bytes left";
    auto cmds = s.Commands();
    auto sent = [&](const char* verb) {
      return std::any_of(cmds.begin(), cmds.end(),
                         [&](const std::string& x) { return x.rfind(verb, 0) == 0; });
    };
    EXPECT_EQ(sent("ABOR"), k.abort);
    EXPECT_EQ(sent("REST"), k.rest);
  }
}

// The owner's listed size reaches the component through the client, where
// the client suppresses SIZE and the server names no size in its opening.
TEST(FtpScripted, ClientDownloadHoldsTheListedSize) {
  TempDir local;
  ScriptedServer s;
  s.data_out = Pattern(1000);
  TFTPSite site;
  TFTPClient client(&site);
  TFtpComponent& c = *client.DLX();
  c.Hostname = "127.0.0.1";
  c.Port = s.port;
  c.Login = "u";
  c.Password = "p";
  c.Timeout = 1;
  c.Blocking = true;
  ASSERT_TRUE(client.Connect()) << client.LastErrorMsg();
  client.BlockSizeCommand = true;
  EXPECT_FALSE(client.DownloadFile(local.file("f"), "/f", 102400));
  EXPECT_EQ(c.LastError(), ftpeShortTransfer);
  EXPECT_EQ(client.LastErrorMsg(), "Short transfer: 1000 of 102400 bytes");
  ASSERT_TRUE(client.DownloadFile(local.file("g"), "/f", 1000)) << client.LastErrorMsg();
  EXPECT_TRUE(ReadAll(local.file("g")) == Pattern(1000));
}

// An upload holds only when the local file stayed the same from the first
// byte read to the server's last reply; a change fails it, and the next
// attempt sends the file whole instead of resuming onto the mix.
TEST(FtpScripted, UploadOfAFileChangedMeanwhileFails) {
  const std::string original = Pattern(200000);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;  // while the upload runs
    int code;
  } cases[] = {
      {"untouched", nullptr, 0},
      {"appended to",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app | std::ios::binary) << "more";
       },
       ftpeSourceChanged},
      {"rewritten in place at the same size",
       [&](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f << "XXXX";
       },
       ftpeSourceChanged},
      {"replaced under its name",
       [&](const std::string& path) {
         WriteAll(path + ".new", original);
         std::rename((path + ".new").c_str(), path.c_str());
       },
       ftpeSourceChanged},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir local;
    ScriptedServer s;
    // The server holds what it received, so a resume would find it all there.
    s.script = [&s](const std::string& cmd) -> std::optional<std::string> {
      if (cmd.rfind("SIZE", 0) != 0) return std::nullopt;
      return "213 " + std::to_string(s.Received().size()) + "\r\n";
    };
    const std::string path = local.file("up.bin");
    WriteAll(path, original);
    // An old time, so that a rewrite in the same clock tick still shows.
    struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    auto c = ClientFor(s);
    ASSERT_TRUE(c->Connect());
    bool changed = false;
    // Blocking mode reports progress from inside the transfer: the change
    // happens after the upload has begun, every time.
    c->OnProgress64 = [&](int64_t, int64_t) {
      if (k.change && !changed) k.change(path);
      changed = true;
    };
    EXPECT_EQ(c->PutFile(path, "/up.bin"), k.code == 0);
    EXPECT_EQ(c->LastError(), k.code) << c->LastErrorText();
    if (k.code) {
      EXPECT_EQ(c->LastErrorText(), "The file changed while it was uploaded: " + path);
    }
    // Only the bytes the file had when the upload began were sent.
    EXPECT_EQ(s.Received().size(), original.size());
    if (!k.code) continue;

    c->OnProgress64 = nullptr;
    c->Resume = true;
    ASSERT_TRUE(c->PutFile(path, "/up.bin")) << c->LastErrorText();
    auto cmds = s.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "STOR /up.bin"), 2);
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                            [](const std::string& x) { return x.rfind("REST", 0) == 0; }),
              0);
    EXPECT_TRUE(s.Received().substr(original.size()) == ReadAll(path));
  }
}

// The time is set the way the server offers. The time set is the one
// MFMT's reply names (the server may drop what it cannot store); a reply
// that names none, or another way of setting it, leaves it unknown, so that
// it is read back.
// A rename's two commands go out together; a refused RNFR still fails the
// rename with its own answer, and the RNTO behind it (refused for being out
// of sequence) leaves the connection in step for what follows.
TEST(FtpScripted, RenameSendsItsPairAtOnceAndARefusedSourceFailsIt) {
  ScriptedServer s;
  // Like a real server: RNTO renames only right after an accepted RNFR.
  std::atomic<bool> source_ok{false};
  s.script = [&source_ok](const std::string& cmd) -> std::optional<std::string> {
    if (cmd.rfind("RNFR ", 0) == 0) {
      source_ok = cmd == "RNFR /a.tmp";
      return source_ok ? "350 File exists, ready for destination name\r\n"
                       : "550 " + cmd.substr(5) + ": No such file or directory\r\n";
    }
    if (cmd.rfind("RNTO ", 0) == 0)
      return source_ok.exchange(false) ? "250 Rename successful\r\n"
                                       : "503 Bad sequence of commands\r\n";
    return std::nullopt;
  };
  auto c = ClientFor(s);
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();

  EXPECT_FALSE(c->Rename("/gone.tmp", "/gone.txt"));
  EXPECT_NE(c->LastErrorText().find("No such file"), std::string::npos) << c->LastErrorText();
  EXPECT_TRUE(c->Rename("/a.tmp", "/a.txt")) << c->LastErrorText();

  const auto ahead = s.CommandsSentAhead();
  EXPECT_NE(std::find(ahead.begin(), ahead.end(), "RNFR /a.tmp"), ahead.end());
  const auto cmds = s.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RNTO /a.txt"), cmds.end());
}

TEST(FtpScripted, FileTimeIsSetTheWayTheServerOffers) {
  const std::string t = "20210607080910 /d/a b.txt";
  TDateTime asked, stored;
  ASSERT_TRUE(MakeUtcDateTime(2021, 6, 7, 8, 9, 10, 0, asked));
  ASSERT_TRUE(MakeUtcDateTime(2021, 6, 7, 8, 9, 8, 0, stored));
  struct Case {
    const char* name;
    std::string feat;                           // lines between the FEAT frame
    std::map<std::string, std::string> answer;  // verb of the command -> reply
    std::vector<std::string> sent;              // the commands that set the time
    int code;
    TDateTime confirmed = 0;  // the time the component reports as set
  } cases[] = {
      {"MFMT offered", " MFMT\r\n MDTM\r\n", {{"MFMT", "213 Modify=x\r\n"}}, {"MFMT " + t}, 0},
      {"MFMT names the time",
       " MFMT\r\n",
       {{"MFMT", "213 Modify=20210607080910; /d/a b.txt\r\n"}},
       {"MFMT " + t},
       0,
       asked},
      {"MFMT names the time it could store",
       " MFMT\r\n",
       {{"MFMT", "213 modify=20210607080908; /d/a b.txt\r\n"}},
       {"MFMT " + t},
       0,
       stored},
      {"MFMT names no time",
       " MFMT\r\n",
       {{"MFMT", "213 File modification time set\r\n"}},
       {"MFMT " + t},
       0},
      {"MDTM takes a time", " MDTM\r\n", {{"MDTM", "213 ok\r\n"}}, {"MDTM " + t}, 0},
      // ProFTPD reads "MDTM time path" as a file name.
      {"MDTM refuses, SITE UTIME works",
       " MDTM\r\n",
       {{"MDTM", "550 20210607080910 /d/a b.txt: No such file or directory\r\n"},
        {"SITE", "200 SITE UTIME command successful\r\n"}},
       {"MDTM " + t, "SITE UTIME " + t},
       0},
      {"SITE UTIME announced",
       " MDTM\r\n SITE UTIME\r\n",
       {{"SITE", "200 ok\r\n"}},
       {"SITE UTIME " + t},
       0},
      {"neither",
       " MDTM\r\n",
       {{"MDTM", "501 bad\r\n"}, {"SITE", "500 what?\r\n"}},
       {"MDTM " + t, "SITE UTIME " + t},
       ftpeNotSupported},
      // A missing file stays a missing file when only MDTM knew the command.
      {"missing file",
       " MDTM\r\n",
       {{"MDTM", "550 /d/a b.txt: No such file\r\n"}, {"SITE", "500 unknown\r\n"}},
       {"MDTM " + t, "SITE UTIME " + t},
       ftpeNotFound},
      {"SITE UTIME refused",
       " SITE UTIME\r\n",
       {{"SITE", "550 Permission denied\r\n"}},
       {"SITE UTIME " + t},
       550},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    s.feat = "211-Features:\r\n" + k.feat + "211 End\r\n";
    s.AnswerByVerb(k.answer);
    auto c = ClientFor(s);
    ASSERT_TRUE(c->Connect());
    size_t before = s.Commands().size();
    TFtpAttributes a;
    a.HasModified = a.HasAccessed = true;
    a.Modified = a.Accessed = asked;
    EXPECT_EQ(c->SetAttributes("/d/a b.txt", a), k.code == 0);
    EXPECT_EQ(c->LastError(), k.code) << c->LastErrorText();
    EXPECT_EQ(c->LastSetModified(), k.confirmed);
    auto cmds = s.Commands();
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + long(before), cmds.end()), k.sent);
  }
}

// A time read back after a transfer comes with the size the server holds:
// MDTM tells none, so SIZE follows (in binary type, which some servers
// require for it); MLST tells both where MDTM is unknown.
TEST(FtpScripted, FileTimeComesWithTheSizeTheServerReports) {
  struct Case {
    const char* name;
    std::string feat;
    std::map<std::string, std::string> answer;  // verb of the command -> reply
    bool ok;
    int64_t size;
    std::vector<std::string> sent;
  } cases[] = {
      {"MDTM, then SIZE",
       " MDTM\r\n SIZE\r\n",
       {{"MDTM", "213 20210607080910\r\n"}, {"SIZE", "213 1234\r\n"}},
       true,
       1234,
       {"MDTM /d/f.bin", "TYPE I", "SIZE /d/f.bin"}},
      {"SIZE refused: the time stands, the size is unknown",
       " MDTM\r\n SIZE\r\n",
       {{"MDTM", "213 20210607080910\r\n"}, {"SIZE", "550 not now\r\n"}},
       true,
       -1,
       {"MDTM /d/f.bin", "TYPE I", "SIZE /d/f.bin"}},
      {"MLST where MDTM is unknown",
       " MLST size*;modify*;\r\n",
       {{"MDTM", "500 what?\r\n"},
        {"MLST", "250-Listing\r\n size=77;modify=20210607080910; /d/f.bin\r\n250 End\r\n"}},
       true,
       77,
       {"MDTM /d/f.bin", "MLST /d/f.bin"}},
      {"missing file",
       " MDTM\r\n SIZE\r\n",
       {{"MDTM", "550 No such file\r\n"}},
       false,
       -1,
       {"MDTM /d/f.bin"}},
  };
  TDateTime when;
  ASSERT_TRUE(MakeUtcDateTime(2021, 6, 7, 8, 9, 10, 0, when));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    s.feat = "211-Features:\r\n" + k.feat + "211 End\r\n";
    s.AnswerByVerb(k.answer);
    auto c = ClientFor(s);
    ASSERT_TRUE(c->Connect());
    size_t before = s.Commands().size();
    EXPECT_EQ(c->GetDate("/d/f.bin"), k.ok) << c->LastErrorText();
    if (k.ok) {
      EXPECT_NEAR(c->LastDate(), when, 0.5 / 86400);
      EXPECT_EQ(c->LastSize(), k.size);
    }
    auto cmds = s.Commands();
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + long(before), cmds.end()), k.sent);
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A listing that never ends: the entry limit, or an abort, ends it at once
// rather than reading the stream to its end, and the connection is usable
// for the next listing.
TEST(FtpScripted, EndlessListingEndsAtTheEntryLimitOrAnAbort) {
  for (const bool by_abort : {false, true}) {
    SCOPED_TRACE(by_abort ? "abort" : "entry limit");
    ScriptedServer s;
    std::atomic<int> listings{0};
    s.data_chunk = [&listings](int64_t i) -> std::string {
      if (i == 0) ++listings;
      if (listings > 1) return i == 0 ? test::ListingLines(0, 1) : std::string();
      return test::ListingLines(i * 1000, 1000);
    };
    auto c = ClientFor(s);
    c->Timeout = 20;
    c->MaxListEntries = by_abort ? -1 : 5000;
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    std::thread aborter;
    if (by_abort)
      aborter = std::thread([&] {
        while (s.data_sent < (4 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c->Abort();
      });
    EXPECT_FALSE(c->ListDir("/d"));
    if (aborter.joinable()) aborter.join();
    EXPECT_EQ(c->LastError(), by_abort ? ftpeAborted : ftpeTooManyEntries);
    if (!by_abort) {
      EXPECT_NE(c->LastErrorText().find("/d holds more than 5000 entries"), std::string::npos)
          << c->LastErrorText();
    }
    EXPECT_TRUE(c->DirItems().empty());
    const auto cmds = s.Commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "ABOR"), cmds.end());
    ASSERT_TRUE(c->ListDir("/d")) << c->LastErrorText();
    EXPECT_EQ(c->DirItems().size(), 1u);
  }
}

TEST(FtpScripted, IdleConnectionsSendNoopAndTransfersKeepTheRateLimit) {
  TempDir local;
  ScriptedServer s;
  s.script = [](const std::string& cmd) -> std::optional<std::string> {
    if (cmd == "NOOP") return std::string("200 ok\r\n");
    return std::nullopt;
  };
  s.data_out = std::string(400 * 1024, 'r');
  auto c = ClientFor(s);
  c->KeepAlive = 1;
  c->MaxTransferRate = 1024 * 1024;
  ASSERT_TRUE(c->Connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  auto cmds = s.Commands();
  EXPECT_GE(std::count(cmds.begin(), cmds.end(), "NOOP"), 1);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->GetFile(local.file("f"), "/f")) << c->LastErrorText();
  // 400 KiB at 1 MiB/s: not much under 0.4 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
  EXPECT_EQ(ReadAll(local.file("f")).size(), 400u * 1024);
}

}  // namespace
}  // namespace tw
