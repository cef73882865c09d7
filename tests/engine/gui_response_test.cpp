#include "engine/gui_response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/locale_text.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// One updater is filled again and again on purpose, so values left over from an earlier message
// would show in a later check.
TEST(GUIUpdater, EveryUpdateTypeReadsBackWhatItsSenderWrote) {
  TGUIUpdater u;
  FillGUIUpdater(u, GUIStateChangedParams("0007", 4, 3));
  EXPECT_EQ(u.UpdateType, utProfileStateChanged);
  EXPECT_EQ(u.TaskID, "0007");
  EXPECT_EQ(u.TaskStatus, 4);
  EXPECT_EQ(u.RunningType, 3);
  EXPECT_GT(u.TimeStamp, 0);

  // The fraction 0.5625 of a day is 13:30, as in the text beside it, and a double holds it
  // exactly.
  const TDateTime next = 46000.5625;
  FillGUIUpdater(u, GUIScheduleInfoParams("My Profile", true, next, "today 13:30", "system"));
  EXPECT_EQ(u.UpdateType, utUpdateScheduleInfo);
  EXPECT_EQ(u.TaskID, "My Profile");
  EXPECT_TRUE(u.RealtimeEnabled);
  EXPECT_DOUBLE_EQ(u.NextSync, next);
  EXPECT_EQ(u.NextSyncStr, "today 13:30");
  EXPECT_EQ(u.Account, "system");

  FillGUIUpdater(u, GUIRealtimeDetectedParams(12, 5));
  EXPECT_EQ(u.UpdateType, utRealtimeDetected);
  EXPECT_EQ(u.Total, 12);
  EXPECT_EQ(u.Processed, 5);

  FillGUIUpdater(u, GUIMonitorFolderFailedParams());
  EXPECT_EQ(u.UpdateType, utMonitorFolderFailed);

  // Texts from file names and server messages must not add entries.
  TGUIRealtimeEvent e;
  e.Index = 3;
  e.EventDesc = "Modified";
  // Looks like further entries on purpose. Read naively, it would turn the update into type 0.
  e.ActionDesc = "[Upload] a /type=0 /id=9 b.txt";
  e.SourceFile = "/home/u/a /state=9 b.txt";
  e.TaskName = "Docs";
  e.RowIndex = 41;
  e.State = 2;
  e.ErrorMsg = "550 No such file";
  // Gives the values expected for each type, since not all types carry all fields: a start has
  // neither row, state nor error, and progress has no row.
  struct Case {
    TGUIUpdateType type;
    int32_t row, state;
    const char* err;
  };
  for (const Case& c :
       {Case{utRealtimeCompletes, 41, 2, "550 No such file"}, Case{utRealtimeStarts, 0, 0, ""},
        Case{utRealtimeProgress, 0, 2, "550 No such file"}}) {
    SCOPED_TRACE(GUIUpdateTypeName(c.type));
    FillGUIUpdater(u, GUIRealtimeParams(c.type, e));
    EXPECT_EQ(u.UpdateType, c.type);
    EXPECT_EQ(u.Index, 3);
    EXPECT_EQ(u.EventDesc, "Modified");
    EXPECT_EQ(u.ActionDesc, e.ActionDesc);
    EXPECT_EQ(u.SourceFile, e.SourceFile);
    EXPECT_EQ(u.RealtimeTaskName, "Docs");
    // The completion comes first and leaves 41 here, so the 0 expected for the next type also
    // shows that the field is reset.
    EXPECT_EQ(u.ROWID, c.row);
    EXPECT_EQ(u.FileItemState, c.state);
    EXPECT_EQ(u.ErrorMsg, c.err);
    EXPECT_EQ(u.TaskID, "");
  }
}

TEST(GUIUpdater, MissingOrUnreadableEntriesReadAsZero) {
  TGUIUpdater u;
  FillGUIUpdater(u, " /state=2");
  EXPECT_EQ(u.UpdateType, utProfileStateChanged) << "no type is a state change";
  EXPECT_EQ(u.TaskID, "");
  EXPECT_EQ(u.TaskStatus, 2);
  // A word where a number belongs and an entry without a value both read as 0, and the good entry
  // before them is kept.
  FillGUIUpdater(u, " /type=0 /taskid=0003 /state=two /runningType=");
  EXPECT_EQ(u.TaskID, "0003");
  EXPECT_EQ(u.TaskStatus, 0);
  EXPECT_EQ(u.RunningType, 0);
  FillGUIUpdater(u, " /type=1 /nextsync=soon /rtenabled=maybe");
  EXPECT_EQ(u.NextSync, 0);
  EXPECT_FALSE(u.RealtimeEnabled);
  FillGUIUpdater(u, "garbage without entries");
  // Type 0 is also a state change, so a text without entries ends up as one with an empty task ID.
  EXPECT_EQ(u.UpdateType, 0);
}

TEST(GUIUpdater, RealtimeProgressTextDropsBracketedParts) {
  EXPECT_EQ(GUIRealtimeProgressText("[Upload] report.pdf [42%]"), "report.pdf");
  // The outer spaces are trimmed but the inner ones stay, so removing [b] leaves two spaces
  // between x and y.
  EXPECT_EQ(GUIRealtimeProgressText("[a] x [b] y"), "x  y");
  EXPECT_EQ(GUIRealtimeProgressText("plain [unclosed"), "plain [unclosed");
}

TEST(GUICallWire, RoundTripAndEveryKindOfDamageRefused) {
  TGUICall call;
  call.Method = "RefreshProgress";
  call.Params.push_back({'S', "AID", "0001", 0, false});
  call.Params.push_back({'I', "APercent", "", -1, false});
  call.Params.push_back({'B', "flag", "", 0, true});
  const std::string bytes = EncodeGUICall(call);
  TGUICall back;
  ASSERT_TRUE(DecodeGUICall(bytes, back));
  EXPECT_EQ(back.Method, "RefreshProgress");
  ASSERT_EQ(back.Params.size(), 3u);
  EXPECT_EQ(back.Find("AID")->Str, "0001");
  EXPECT_EQ(back.Find("APercent")->Int, -1);
  EXPECT_TRUE(back.Find("flag")->Bool);

  std::string huge_count = bytes;
  // The parameter count follows 8 leading bytes and the method name, here at 8 + 15 = 23. It now
  // claims far more parameters than the bytes hold.
  huge_count.replace(8 + call.Method.size(), 4, "\xff\xff\xff\x7f", 4);
  std::string bad_kind = bytes;
  bad_kind[12 + call.Method.size()] = 'Z';
  const std::vector<std::string> damaged = {
      "",         "garbage", bytes.substr(0, bytes.size() - 1),       bytes + "x",
      huge_count, bad_kind,  std::string("TWGR\0\0\0\0\0\0\0\0", 12),  // no method name
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    std::string why;
    EXPECT_FALSE(DecodeGUICall(damaged[i], back, &why)) << i;
    // A refusal has to give a reason, as the server has nothing else to log.
    EXPECT_FALSE(why.empty()) << i;
  }
}

// A window stand-in: keeps the updates in arrival order until the test
// looks at them.
struct Window {
  // Guards got and log, which the server's callbacks fill while the test is running.
  std::mutex m;
  std::condition_variable cv;
  std::vector<TGUIUpdater*> got;
  std::string log;
  // Call before Start, so that the callbacks are in place when the first connection arrives.
  void Attach(TGUIResponseServer& s) {
    s.OnUpdate = [this](TGUIUpdater* u) {
      std::lock_guard<std::mutex> g(m);
      // Keeps the pointer alone. The update stays in the server's pending list until the test
      // removes it.
      got.push_back(u);
      cv.notify_all();
    };
    s.OnLog = [this](const std::string& t) {
      std::lock_guard<std::mutex> g(m);
      log += t + "\n";
      cv.notify_all();
    };
  }
  // The condition runs with the mutex held, so it may read got and log but must not lock m. It is
  // tested before the first wait, so an earlier arrival is not missed, and after 5 seconds the
  // result is false.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), done);
  }
};

TEST(GUIResponseChannel, CallsBecomePendingUpdatesUntilTheWindowRemovesThem) {
  test::TempDir dir;
  const std::string path = dir.file("TidewellGUIResponse");
  // Created before any server listens, so that the same client first fails and later recovers.
  TGUIResponseClient client(path);
  EXPECT_FALSE(client.PostString(GUIStateChangedParams("0001", 2, 1)));
  EXPECT_FALSE(client.LastError().empty()) << "no window: the call fails at the caller";

  TGUIResponseServer server;
  Window w;
  w.Attach(server);
  ASSERT_TRUE(server.Start(path)) << server.LastError();
  // A failed connect is retried only after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(client.PostString(GUIStateChangedParams("0001", 2, 1))) << client.LastError();
  ASSERT_TRUE(client.RefreshProgress("0001", "Uploading a b.txt", -1)) << client.LastError();

  ASSERT_TRUE(w.WaitFor([&] { return w.got.size() == 2; }));
  EXPECT_EQ(server.Pending().Count(), 2u);
  EXPECT_EQ(w.got[0]->UpdateType, utProfileStateChanged);
  EXPECT_EQ(w.got[0]->TaskStatus, 2);
  EXPECT_EQ(w.got[1]->UpdateType, utRefreshProgressStr);
  EXPECT_EQ(w.got[1]->TaskID, "0001");
  EXPECT_EQ(w.got[1]->ProgressStr, "Uploading a b.txt");
  EXPECT_EQ(w.got[1]->Percent, -1);
  // Remove has to find each update, which shows that the pointers given to the window are the
  // pending ones.
  for (TGUIUpdater* u : w.got) EXPECT_TRUE(server.Pending().Remove(u));
  EXPECT_EQ(server.Pending().Count(), 0u);
}

TEST(GUIResponseChannel, GarbageFromOnePeerDoesNotStopTheWindow) {
  test::TempDir dir;
  const std::string path = dir.file("chan");
  TGUIResponseServer server;
  Window w;
  w.Attach(server);
  ASSERT_TRUE(server.Start(path));

  struct Case {
    const char* what;
    std::string frame_payload;
    const char* log;
  };
  TGUICall unknown;
  unknown.Method = "FormatDisk";
  TGUICall wrong_kind;
  wrong_kind.Method = "PostString";
  // The method exists but expects a string for AStr. A known name with the wrong kind of parameter
  // is refused like an unknown call.
  wrong_kind.Params.push_back({'I', "AStr", "", 5, false});
  for (const Case& c : {Case{"garbage", "\x01\x02garbage", "not a channel message"},
                        Case{"unknown method", EncodeGUICall(unknown), "unknown call"},
                        Case{"wrong parameter kind", EncodeGUICall(wrong_kind), "unknown call"}}) {
    SCOPED_TRACE(c.what);
    // A bare connection sends well-formed frames, so what the server objects to is the payload and
    // not the framing.
    TLocalConnection raw;
    ASSERT_TRUE(raw.Connect(path));
    // Keeps the read below from waiting without end if the server neither answers nor closes.
    raw.SetTimeout(3000);
    ASSERT_TRUE(raw.WriteFrame(c.frame_payload));
    std::string answer;
    EXPECT_FALSE(raw.ReadFrame(answer)) << "the peer is dropped, not answered";
    ASSERT_TRUE(w.WaitFor([&] { return w.log.find(c.log) != std::string::npos; })) << w.log;
  }
  // A normal client connects after three dropped peers, which shows that the server still accepts
  // calls.
  TGUIResponseClient client(path);
  EXPECT_TRUE(client.PostString(GUIRealtimeDetectedParams(1, 1))) << client.LastError();
  ASSERT_TRUE(w.WaitFor([&] { return w.got.size() == 1; }));
  EXPECT_EQ(server.Pending().Count(), 1u) << "only the good call left an update";
}

}  // namespace
}  // namespace tw
