// The scheduler's remote service over a real socket: what a caller sends
// reaches the scheduler's control unchanged and in order, broken or foreign
// peers are turned away without harm to the others, and a caller never
// waits long for a scheduler that is absent or does not answer.
#include "cadence/schedule_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tw {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The scheduler stand-in: writes every call down as text.
class Recorder : public IScheduleControl {
 public:
  void AddUpdateProfile(const std::string& AID) override { Add("AddUpdateProfile(" + AID + ")"); }
  void DeleteProfile(const std::string& AID) override { Add("DeleteProfile(" + AID + ")"); }
  void GetScheduleInfo(const std::string& AID) override { Add("GetScheduleInfo(" + AID + ")"); }
  void GUIExit(bool ARunning, bool AStopScheduler) override {
    Add("GUIExit(" + std::to_string(ARunning) + "," + std::to_string(AStopScheduler) + ")");
  }
  void SetDebugMode(bool ADebugMode) override {
    Add("SetDebugMode(" + std::to_string(ADebugMode) + ")");
  }

  // The handler keeps a pointer to this recorder, so the recorder has to outlive the server's use
  // of it. Each message wakes the waiters in LogHas.
  void Attach(TScheduleServiceServer& server) {
    server.OnLog = [this](const std::string& text) {
      std::lock_guard<std::mutex> g(m_);
      log_ += text + "\n";
      cv_.notify_all();
    };
  }
  // Waits until n calls arrived (or a while passed) and returns them.
  std::vector<std::string> Calls(size_t n) {
    // Returns the whole list, not just n entries, so a comparison also shows a surplus call that
    // has already come. A timeout gives a shorter list, and n at zero waits for nothing.
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Waits, because a peer can see its connection answered or closed before the matching line is in
  // the log. False means five seconds passed without the text.
  bool LogHas(const std::string& text) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5),
                        [&] { return log_.find(text) != std::string::npos; });
  }
  std::string Log() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Guards both calls_ and log_. They share cv_ too, so each wait tests its own condition again
  // after a wake-up meant for the other.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::string log_;
};

// Members are built from the top down, ending with the server that refers to the recorder.
// Destruction runs the other way, so the server goes while recorder and folder still exist.
struct Service {
  test::TempDir dir;
  std::string path = dir.file("TidewellScheduleService");
  Recorder control;
  TScheduleServiceServer server{control};
  Service() {
    control.Attach(server);
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed start is
    // recorded here and the test body still runs.
    EXPECT_TRUE(server.Start(path)) << server.LastError();
  }
};

TEST(ScheduleService, EveryOperationReachesTheSchedulerWithItsParametersInOrder) {
  Service s;
  TScheduleServiceClient client(s.path);
  struct Case {
    std::function<void()> call;
    std::string seen;
  };
  // Both orders of the two flags, so that a swap between them shows.
  const std::vector<Case> cases = {
      {[&] { client.AddUpdateProfile("0001"); }, "AddUpdateProfile(0001)"},
      {[&] { client.DeleteProfile("0002"); }, "DeleteProfile(0002)"},
      {[&] { client.GetScheduleInfo("0003"); }, "GetScheduleInfo(0003)"},
      {[&] { client.GetScheduleInfo(""); }, "GetScheduleInfo()"},
      {[&] { client.GUIExit(true, false); }, "GUIExit(1,0)"},
      {[&] { client.GUIExit(false, true); }, "GUIExit(0,1)"},
      {[&] { client.SetDebugMode(true); }, "SetDebugMode(1)"},
      {[&] { client.SetDebugMode(false); }, "SetDebugMode(0)"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    c.call();
    EXPECT_EQ(client.LastResult(), TScheduleCallResult::Delivered) << client.LastError();
    EXPECT_EQ(client.LastError(), "");
    expected.push_back(c.seen);
  }
  // The lists are compared as a whole, so a lost, doubled or reordered call fails even if each one
  // was reported delivered.
  EXPECT_EQ(s.control.Calls(expected.size()), expected);
  EXPECT_EQ(s.control.Log(), "") << "nothing was refused";
}

TEST(ScheduleService, BrokenCallsAreRefusedAndTheServiceGoesOnServing) {
  Service s;
  // Gives the encoded message without a length prefix. framed() puts one in front for the raw
  // send, while WriteFrame takes the message as it is.
  auto call = [](const char* method, std::vector<TGUICallParam> params) {
    TGUICall c;
    c.Method = method;
    c.Params = std::move(params);
    return EncodeGUICall(c);
  };
  const std::string good = call("AddUpdateProfile", {{'S', "AID", "0009", 0, false}});
  struct Case {
    const char* what;
    std::string bytes;  // written as they are, length prefix included
    bool in_step;       // the connection stays usable afterwards
    const char* log;
  };
  auto length = [](uint32_t n) {
    // Lowest byte first: 258, which is 0x0102, becomes 02 01 00 00. The braces make a string of
    // exactly four characters, so zero bytes are kept rather than ending it.
    return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  };
  auto framed = [&](const std::string& payload) {
    return length(static_cast<uint32_t>(payload.size())) + payload;
  };
  // The first four are readable messages with wrong content, the fifth is a complete frame that
  // holds no message, and the last announces one byte more than the limit but sends only two, so
  // it has to be judged by its prefix.
  const std::vector<Case> cases = {
      {"unknown operation", framed(call("FormatDisk", {})), true,
       "refused FormatDisk: unknown operation"},
      {"string where a boolean belongs",
       framed(call("GUIExit",
                   {{'S', "ARunning", "1", 0, false}, {'B', "AStopScheduler", "", 0, false}})),
       true, "refused GUIExit: wrong type of ARunning"},
      {"second flag missing", framed(call("GUIExit", {{'B', "ARunning", "", 0, true}})), true,
       "refused GUIExit: missing AStopScheduler"},
      {"identifier missing", framed(call("DeleteProfile", {})), true,
       "refused DeleteProfile: missing AID"},
      {"garbage in a frame", framed("\x01\x02garbage"), false, "not a channel message"},
      {"frame beyond the limit", length(kMaxScheduleCallFrame + 1) + "xx", false,
       "exceeds the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLocalConnection raw;
    ASSERT_TRUE(raw.Connect(s.path));
    raw.SetTimeout(3000);
    // Sent past WriteFrame, so that the prefix under test goes out as written. MSG_NOSIGNAL turns
    // a write to a closed socket into an error instead of a SIGPIPE.
    ASSERT_EQ(send(raw.Fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    std::string answer;
    TGUICall reply;
    // After a refused but readable message both sides still agree where the next frame begins, so
    // the same connection must serve the good call.
    if (c.in_step) {
      ASSERT_TRUE(raw.ReadFrame(answer)) << raw.LastError();
      ASSERT_TRUE(DecodeGUICall(answer, reply));
      EXPECT_EQ(reply.Method, "Refused");
      // The caller may carry on on the same connection.
      ASSERT_TRUE(raw.WriteFrame(good) && raw.ReadFrame(answer)) << raw.LastError();
      ASSERT_TRUE(DecodeGUICall(answer, reply));
      EXPECT_EQ(reply.Method, "AddUpdateProfileResponse");
    } else {
      EXPECT_FALSE(raw.ReadFrame(answer)) << "the peer is dropped, not answered";
    }
    EXPECT_TRUE(s.control.LogHas(c.log)) << s.control.Log();
  }
  TScheduleServiceClient client(s.path);
  client.DeleteProfile("0010");
  EXPECT_EQ(client.LastResult(), TScheduleCallResult::Delivered) << client.LastError();
  // Four cases keep their connection and each sends the good call once, hence four entries for
  // 0009; the last entry is the client's.
  const std::vector<std::string> expected = {"AddUpdateProfile(0009)", "AddUpdateProfile(0009)",
                                             "AddUpdateProfile(0009)", "AddUpdateProfile(0009)",
                                             "DeleteProfile(0010)"};
  EXPECT_EQ(s.control.Calls(expected.size()), expected) << "only the good calls arrived";
}

TEST(ScheduleService, PeerOfAnotherUserIsTurnedAwayBeforeAnyCall) {
  Service s;
  // Starts at a value that is no real uid, so a check that never ran cannot pass for one that saw
  // ours. Atomic, since the server may run the check on another thread.
  std::atomic<uint32_t> checked{~0u};
  // Our own uid, played as someone else's: the check sees the real peer.
  s.server.Transport().PeerCheck = [&](uint32_t uid) {
    checked = uid;
    return false;
  };
  TScheduleServiceClient client(s.path);
  client.AddUpdateProfile("0001");
  EXPECT_EQ(client.LastResult(), TScheduleCallResult::Failed);
  EXPECT_NE(client.LastError(), "");
  EXPECT_EQ(checked.load(), static_cast<uint32_t>(geteuid()));
  EXPECT_TRUE(s.control.LogHas("refused a peer of uid"));
  // Calls(0) does not wait, so the server is stopped first and the list is looked at afterwards.
  s.server.Stop();
  EXPECT_TRUE(s.control.Calls(0).empty());
}

TEST(ScheduleServiceClient, ReturnsQuicklyWhenNoSchedulerAnswers) {
  test::TempDir dir;
  const int kTimeout = 300;
  struct Case {
    const char* what;
    std::function<void(const std::string& path, TLocalServer& server)> setup;
    TScheduleCallResult result;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nobody listens", [](const std::string&, TLocalServer&) {},
       TScheduleCallResult::NotListening, "cannot connect"},
      {"a scheduler that takes the call and never answers",
       [](const std::string& path, TLocalServer& server) {
         // ASSERT_TRUE leaves only this lambda, not the test. The handler discards frames until
         // reading fails, and so keeps the caller waiting for an answer.
         ASSERT_TRUE(server.Listen(path, [](TLocalConnection& c) {
           std::string frame;
           while (c.ReadFrame(frame)) {
           }
         }));
       },
       TScheduleCallResult::Failed, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(std::string("chan-") + std::to_string(&c - &cases[0]));
    TLocalServer server;
    c.setup(path, server);
    TScheduleServiceClient client(path);
    client.SetTimeout(kTimeout);
    const auto start = steady_clock::now();
    client.GetScheduleInfo("");
    // The limit is 900 ms for a timeout of 300, which leaves room for a slow machine.
    EXPECT_LT(steady_clock::now() - start, milliseconds(3 * kTimeout));
    EXPECT_EQ(client.LastResult(), c.result);
    EXPECT_NE(client.LastError().find(c.error), std::string::npos) << client.LastError();
  }
}

TEST(ScheduleServiceClient, KeptConnectionOutlivesARestartOfTheScheduler) {
  test::TempDir dir;
  const std::string path = dir.file("TidewellScheduleService");
  // Made before anything listens on the path and used across both servers, so that it meets the
  // second one after its connection to the first has gone.
  TScheduleServiceClient client(path);
  Recorder first;
  {
    TScheduleServiceServer server(first);
    ASSERT_TRUE(server.Start(path)) << server.LastError();
    client.AddUpdateProfile("0001");
    ASSERT_EQ(client.LastResult(), TScheduleCallResult::Delivered) << client.LastError();
  }
  Recorder second;
  TScheduleServiceServer server(second);
  ASSERT_TRUE(server.Start(path)) << server.LastError();
  // This one call has to get through to the new server by itself, as the test makes no second
  // attempt.
  client.AddUpdateProfile("0002");
  EXPECT_EQ(client.LastResult(), TScheduleCallResult::Delivered) << client.LastError();
  // The call delivered to the first server must not be sent again to the second.
  EXPECT_EQ(second.Calls(1), std::vector<std::string>{"AddUpdateProfile(0002)"});
}

}  // namespace
}  // namespace tw
