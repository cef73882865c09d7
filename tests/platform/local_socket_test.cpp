/*
 * Drives TLocalServer and TLocalConnection over real Unix domain sockets in a scratch folder. Most
 * tests install the Echo handler, which sends each frame back and records it in a shared Seen,
 * where the test waits for the entries it expects. Other tests bypass the frame writer with raw
 * bytes, replace the peer check, or build bare sockets to imitate dead and hung servers. The raw
 * bytes show the frame layout: a four-byte length, lowest byte first, then the payload.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tw {
namespace {

using test::TempDir;

// Collects what the server's handler saw, for the test thread to wait on.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> results;  // "ok:<payload>" or "err:<error>"
  void Add(std::string r) {
    std::lock_guard<std::mutex> g(m);
    results.push_back(std::move(r));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(m);
    // The condition is tested before sleeping, so results added before the call count too. After
    // five seconds without enough of them the answer is false.
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return results.size() >= n; });
  }
};

// Echoes every frame and records how the connection ended.
TLocalServer::THandler Echo(Seen& seen) {
  // The handler keeps a reference, so a Seen must outlive its server. The tests declare it first,
  // which makes it the later one to be destroyed.
  return [&seen](TLocalConnection& c) {
    c.SetTimeout(3000);
    std::string p;
    while (c.ReadFrame(p)) {
      seen.Add("ok:" + p);
      c.WriteFrame(p);
    }
    // The loop ends on an orderly close as well as on a broken frame. The text after "end:" tells
    // them apart, as it is empty for an orderly close.
    seen.Add("end:" + c.LastError());
  };
}

void SendRaw(const std::string& path, const std::string& bytes) {
  TLocalConnection c;
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(c.Connect(path)) << c.LastError();
  ASSERT_EQ(send(c.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  // Closing the sending side lets the server see the end of a cut-off frame at once instead of
  // running into its timeout. The receiving side stays open to show that no answer comes.
  shutdown(c.Fd(), SHUT_WR);
  std::string answer;
  c.SetTimeout(3000);
  EXPECT_FALSE(c.ReadFrame(answer)) << "a broken frame must not be answered";
}

TEST(LocalSocket, FramesTravelBothWaysWithTheirExactBytes) {
  TempDir dir;
  Seen seen;
  TLocalServer server;
  const std::string path = dir.file("chan");
  ASSERT_TRUE(server.Listen(path, Echo(seen))) << server.LastError();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "other users must not even connect";

  TLocalConnection c;
  ASSERT_TRUE(c.Connect(path)) << c.LastError();
  c.SetTimeout(3000);
  // These are the edge cases of a valid frame: no payload at all, a zero byte inside (hence the
  // explicit length of 3), and exactly the largest size.
  const std::vector<std::string> payloads = {"", std::string("a\0b", 3),
                                             std::string(kMaxLocalFrame, 'x')};
  for (const auto& p : payloads) {
    ASSERT_TRUE(c.WriteFrame(p)) << c.LastError();
    std::string back;
    ASSERT_TRUE(c.ReadFrame(back)) << c.LastError();
    EXPECT_EQ(back, p);
  }
  // The oversized frame must be refused before any of it is sent. Otherwise the server would
  // record a further frame or an error, not the empty "end:" expected below.
  EXPECT_FALSE(c.WriteFrame(std::string(kMaxLocalFrame + 1, 'x')));
  c.Close();
  ASSERT_TRUE(seen.WaitFor(payloads.size() + 1));
  EXPECT_EQ(seen.results.back(), "end:") << "an orderly close is not an error";
  server.Stop();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file goes with the server";
}

TEST(LocalSocket, BrokenFramesEndOnlyThatConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // The second length reads as 0x00100001, which is 1048577, one above the limit of 1048576. The
  // last case announces 16 bytes and delivers 3. The "abc" stands in a literal of its own because
  // a hex escape would take those letters as further digits.
  const std::vector<Case> cases = {
      {"4 GiB length", std::string("\xff\xff\xff\xff", 4) + "abc", "exceeds the limit"},
      {"one over the limit", std::string("\x01\x00\x10\x00", 4), "exceeds the limit"},
      {"cut-off length", std::string("\x05\x00", 2), "truncated frame"},
      {"cut-off payload", std::string("\x10\x00\x00\x00", 4) + "abc", "truncated frame"},
  };
  TempDir dir;
  Seen seen;
  TLocalServer server;
  ASSERT_TRUE(server.Listen(dir.file("chan"), Echo(seen)));
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendRaw(dir.file("chan"), c.bytes);
    // No case contains a complete frame, so each connection adds exactly one entry, its "end:"
    // line, and the last result belongs to the current case.
    ASSERT_TRUE(seen.WaitFor(++n));
    EXPECT_NE(seen.results.back().find(c.error), std::string::npos) << seen.results.back();
  }
  // The server is still there for a well-behaved peer.
  TLocalConnection ok;
  ASSERT_TRUE(ok.Connect(dir.file("chan")));
  ok.SetTimeout(3000);
  std::string back;
  ASSERT_TRUE(ok.WriteFrame("hello") && ok.ReadFrame(back));
  EXPECT_EQ(back, "hello");
}

TEST(LocalSocket, PeerOfAnotherUserIsRefused) {
  // The first argument is the peer's uid, the second our own. Equal uids pass and so does a peer
  // with uid 0, but the privilege does not work in reverse.
  EXPECT_TRUE(LocalPeerAllowed(1000, 1000));
  EXPECT_TRUE(LocalPeerAllowed(0, 1000)) << "root may report to anybody's window";
  EXPECT_FALSE(LocalPeerAllowed(1001, 1000));
  EXPECT_FALSE(LocalPeerAllowed(1000, 0)) << "a root window takes no user's calls";

  TempDir dir;
  std::atomic<int> handled{0};
  // Starts at a value that is no valid uid, so the comparison below fails if the check was never
  // called.
  std::atomic<uint32_t> checked{~0u};
  std::string log;
  std::mutex log_lock;
  TLocalServer server;
  // Our own uid, played as someone else's: the check sees the real SO_PEERCRED value.
  server.PeerCheck = [&](uint32_t uid) {
    checked = uid;
    return false;
  };
  server.OnLog = [&](const std::string& t) {
    std::lock_guard<std::mutex> g(log_lock);
    log += t;
  };
  ASSERT_TRUE(server.Listen(dir.file("chan"), [&](TLocalConnection&) { ++handled; }));
  TLocalConnection c;
  ASSERT_TRUE(c.Connect(dir.file("chan")));
  c.SetTimeout(3000);
  // The result is ignored because the server may already have dropped the connection. The failing
  // read below is what counts.
  c.WriteFrame("hello");
  std::string back;
  EXPECT_FALSE(c.ReadFrame(back));
  EXPECT_EQ(checked.load(), static_cast<uint32_t>(geteuid()));
  EXPECT_EQ(handled.load(), 0);
  // The log is read afterwards without log_lock, so this relies on Stop having ended the server's
  // callbacks.
  server.Stop();
  EXPECT_NE(log.find("refused a peer of uid"), std::string::npos) << log;
}

TEST(LocalSocket, ListenTakesOverOnlyAbandonedSocketFiles) {
  TempDir dir;
  Seen seen;
  const std::string path = dir.file("chan");
  {
    TLocalServer first;
    ASSERT_TRUE(first.Listen(path, Echo(seen)));
    TLocalServer second;
    EXPECT_FALSE(second.Listen(path, Echo(seen)));
    EXPECT_NE(second.LastError().find("already serves"), std::string::npos);
  }
  // A socket file whose server died without removing it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  TLocalServer revived;
  EXPECT_TRUE(revived.Listen(path, Echo(seen))) << revived.LastError();
  revived.Stop();

  // An ordinary file at the path is not an abandoned socket: Listen must fail and leave its
  // content untouched.
  test::WriteAll(dir.file("plain"), "data");
  TLocalServer wrong;
  EXPECT_FALSE(wrong.Listen(dir.file("plain"), Echo(seen)));
  EXPECT_EQ(test::ReadAll(dir.file("plain")), "data");
}

TEST(LocalSocket, ConnectToAServerThatDoesNotAcceptGivesUpAfterItsTimeout) {
  TempDir dir;
  const std::string path = dir.file("hung");
  // A listener that never accepts, as a stopped server looks once its
  // queue is full.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  std::vector<std::unique_ptr<TLocalConnection>> queued;
  bool refused = false;
  const auto start = std::chrono::steady_clock::now();
  // The exact queue length is left to the kernel, so clients are added until one is refused. Even
  // eight attempts of 200 ms take 1.6 s, below the 3 s checked afterwards.
  for (int i = 0; i < 8 && !refused; ++i) {
    auto c = std::make_unique<TLocalConnection>();
    if (c->Connect(path, 200)) {
      queued.push_back(std::move(c));
    } else {
      refused = true;
      EXPECT_NE(c->LastError().find("did not accept in time"), std::string::npos) << c->LastError();
    }
  }
  EXPECT_TRUE(refused) << "the queue never filled";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(fd);
}

}  // namespace
}  // namespace tw
