// Work actions: the upload plan each setting combination gives, the
// completion rules of folder creation and deletion, resume, time offsets,
// numbered names, the local completion of a download, and against a
// server held in memory the numbered remote rename, verification and the
// re-listing that stands in for a missing remote time.
#include "engine/work_action.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "core/post_actions.h"
#include "engine/file_queue.h"
#include "fake_run_host.h"
#include "net/ftp_client.h"
#include "net/net_errors.h"
#include "queue_fixture.h"

namespace tw {
namespace {

using test::QueueFixture;
using test::ReadAll;
using test::TempDir;
using test::TRemoteOp;
using test::WriteAll;

// Registered while globals are initialized, so the environment is set up before the first test.
// Google Test owns the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::ConfigEnvironment);

// TDateTime counts days, so one second is 1/86400.
constexpr TDateTime kSecond = 1.0 / 86400;

// Works on actions by hand: the client is never connected, and tests call OnDone with made-up
// replies or look at the state that Execute leaves. The manager is declared last and so destroyed
// first, before the host, queue and client it points to.
class WorkActionTest : public ::testing::Test {
 protected:
  WorkActionTest() : host(profile, tracking.path()), queue(host), client(&profile.FTPSite) {
    profile.ID = "0078";
    m.Profile = &host;
    m.Queue = &queue;
    m.FTPClient = &client;
    client.SetBlocking(true);
  }

  TProfileNotify* NewItem(const std::string& local, const std::string& remote, uint32_t action,
                          bool dir = false) {
    auto n = std::make_unique<TProfileNotifyRealtime>(&queue);
    n->SetLocalPath(local);
    n->SetRemotePath(remote);
    n->SetIsDirectory(dir);
    n->SetAction(action);
    TProfileNotify* item = queue.AddLocal(std::move(n));
    // Drops actions left from an earlier item, so that a plan holds just those of the new current
    // file.
    m.Clear();
    m.CurrentFile = item;
    return item;
  }

  // The class names of the queued actions, in order.
  std::vector<std::string> Plan() {
    std::vector<std::string> names;
    while (auto a = m.Pop()) {
      const TWorkAction* p = a.get();
      // The folder deletion derives from the file deletion, so it has to be tested first or it
      // would be reported as DelRemoteFile. Popping also empties the plan.
      names.push_back(dynamic_cast<const TWorkActionUploadData*>(p)         ? "UploadData"
                      : dynamic_cast<const TWorkActionGetRemoteCRC*>(p)     ? "GetRemoteCRC"
                      : dynamic_cast<const TWorkActionUpdateRemoteTime*>(p) ? "UpdateRemoteTime"
                      : dynamic_cast<const TWorkActionDelRemoteDir*>(p)     ? "DelRemoteDir"
                      : dynamic_cast<const TWorkActionDelRemoteFile*>(p)    ? "DelRemoteFile"
                      : dynamic_cast<const TWorkActionRenameRemoteFile*>(p) ? "RenameRemoteFile"
                      : dynamic_cast<const TWorkActionGetRemoteTime*>(p)    ? "GetRemoteTime"
                                                                            : "other");
    }
    return names;
  }

  TempDir tracking;
  TempDir dir;
  TProfile profile;
  test::TFakeRunHost host;
  TFileQueue queue;
  TFTPClient client;
  TWorkActionManager m;
};

TEST_F(WorkActionTest, NormalUploadPlanFollowsTheSettings) {
  enum : int { kTemp = 1, kUpdate = 2, kNumber = 4, kVerify = 8, kMdtm = 16, kRealtime = 32 };
  const std::string up = "UploadData", crc = "GetRemoteCRC", stamp = "UpdateRemoteTime",
                    del = "DelRemoteFile", ren = "RenameRemoteFile", time = "GetRemoteTime";
  // A temporary upload ends in a rename, and an update or a realtime item first deletes the file
  // in the way. With a numbered name nothing is in the way, so the deletion falls out.
  // Verification comes right after the upload, before the old file is touched. MDTM support adds
  // setting the time after that and reading it back at the very end.
  struct {
    int opts;
    std::vector<std::string> plan;
  } cases[] = {
      {0, {up}},
      {kTemp, {up, ren}},
      {kTemp | kUpdate, {up, del, ren}},
      {kTemp | kRealtime, {up, del, ren}},
      {kTemp | kUpdate | kNumber, {up, ren}},
      {kUpdate | kNumber, {up}},
      {kTemp | kUpdate | kVerify | kMdtm, {up, crc, stamp, del, ren, time}},
      {kVerify | kMdtm, {up, crc, stamp, time}},
  };
  for (const auto& c : cases) {
    profile.UseTempFile = c.opts & kTemp;
    profile.Verification = c.opts & kVerify;
    profile.FTPSite.MDTMSupported = c.opts & kMdtm;
    profile.PostRenameRemote->Enabled = true;
    // Renaming is enabled in all cases, yet option 0 plans a bare upload: the separate rename step
    // shows up just where a temporary file is used.
    profile.PostRenameRemote->ConversionType = (c.opts & kNumber) ? ncAppendNumber : ncUppercase;
    TProfileNotify* n =
        NewItem("/l/a.txt", "/r/a.txt", (c.opts & kUpdate) ? AC_UPDATE_REMOTE : AC_ADD_REMOTE);
    if (c.opts & kRealtime) n->SetImageIndex(kRealtimeImageIndex);
    m.AddWorkinfosForNormalUpload();
    EXPECT_EQ(Plan(), c.plan) << "options " << c.opts;
  }
}

TEST_F(WorkActionTest, RemoteCompletionRulesTellGoneFromFailed) {
  TProfileNotify* n = NewItem("/l/a.txt", "/r/a.txt", AC_ADD_REMOTE, true);
  TWorkActionCreateDir* mk = m.Add<TWorkActionCreateDir>();
  EXPECT_EQ(mk->OnDone(ftpeAlreadyExists, "exists"), WorkActionSuccess);
  EXPECT_EQ(mk->OnDone(550, "denied"), WorkActionFailed);

  // The same code 550 means gone or failed depending on its text: "No such file" succeeds,
  // "Directory not empty" fails. A file that is gone gets remote time -1 and a failure gets 0. The
  // unchecked row succeeds in spite of "denied", but its time is 0, so the file is not recorded as
  // gone.
  struct {
    bool dir;
    bool checked;
    int code;
    const char* text;
    TWorkActionResult result;
    TDateTime remote_time;
  } cases[] = {
      {false, true, 0, "", WorkActionSuccess, -1},
      {false, true, 550, "No such file", WorkActionSuccess, -1},
      {false, true, ftpeNotFound, "", WorkActionSuccess, -1},
      {false, true, ftpeAlreadyExists, "", WorkActionSuccess, -1},
      {false, true, 553, "denied", WorkActionFailed, 0},
      {false, false, 553, "denied", WorkActionSuccess, 0},
      {true, true, 550, "Directory not found", WorkActionSuccess, -1},
      {true, true, ftpeNotFound, "No such file or directory", WorkActionSuccess, -1},
      {true, true, 550, "Directory not empty", WorkActionFailed, 0},
  };
  for (const auto& c : cases) {
    n = NewItem("/l/x", "/r/x", AC_DELETE_REMOTE, c.dir);
    // A real time to start from, so that the change to -1 or 0 can be seen.
    n->SetRemoteModified(45000);
    TWorkActionDelRemoteFile* del = c.dir ? m.Add<TWorkActionDelRemoteDir>(c.checked)
                                          : m.Add<TWorkActionDelRemoteFile>(c.checked);
    EXPECT_EQ(del->OnDone(c.code, c.text), c.result) << c.code << " " << c.text;
    EXPECT_EQ(n->GetRemoteModified(), c.remote_time) << c.code << " " << c.text;
    // Set when an error reply was taken as success by a checked deletion; a plain success and the
    // unchecked row leave it false.
    EXPECT_EQ(m.ErrorAccepted, c.code != 0 && c.result == WorkActionSuccess && c.checked) << c.code;
    if (c.result == WorkActionFailed) {
      EXPECT_EQ(n->ErrorMessage(), c.text);
    }
  }

  // A folder that still holds excluded content is not tried again.
  profile.MaxRetryTimes = 3;
  n = NewItem("/l/y", "/r/y", AC_DELETE_REMOTE, true);
  queue.AddToCount(queue.ExcludedSubItems, n, 1);
  EXPECT_EQ(m.Add<TWorkActionDelRemoteDir>(true)->OnDone(550, "not empty"), WorkActionFailed);
  // One failure lifts the count straight to MaxRetryTimes, which ends the retries.
  EXPECT_EQ(n->FailedCount(), 3);
}

TEST_F(WorkActionTest, ResumeOnlyContinuesBinaryTransfersOnRestServers) {
  // Resuming takes three things together: REST support, binary mode and a positive count of copied
  // bytes. Each row after the first breaks one of them.
  struct {
    bool rest;
    TTransferMode mode;
    int64_t copied;
    bool resume;
  } cases[] = {
      {true, tmBinary, 40, true}, {false, tmBinary, 40, false}, {true, tmAscII, 40, false},
      {true, tmBinary, 0, false}, {true, tmBinary, -1, false},
  };
  for (const auto& c : cases) {
    TProfileNotify* n = NewItem(dir.file("a.bin"), "/r/a.bin", AC_UPDATE_REMOTE);
    n->SetLocalSize(100);
    n->SetBytesCopied(c.copied);
    profile.FTPSite.RESTSupported = c.rest;
    client.SetTransferMode(c.mode);
    // The transfer itself fails, but Execute has by then decided about resuming and set up the
    // client, which is what the checks read.
    m.Add<TWorkActionUploadData>(true)->Execute();  // refused: not connected
    EXPECT_EQ(client.Resume(), c.resume) << c.rest << c.mode << c.copied;
    EXPECT_EQ(client.BlockSizeCommand, !c.resume);
    // A transfer that starts over resets the count, from 40 as well as from -1; a resumed one
    // keeps its 40.
    EXPECT_EQ(n->GetBytesCopied(), c.resume ? c.copied : 0);
  }
}

TEST_F(WorkActionTest, TimeOffsetsAndNumberedNames) {
  // A leap day, to bring out the calendar rules: one year on gives 28 February 2025, four years
  // back keeps the 29th, and one day on gives 1 March.
  const TDateTime t = EncodeDateTime(2024, 2, 29, 12, 0, 0);
  struct {
    int32_t offset;
    TOffsetType type;
    TDateTime expect;
  } cases[] = {
      {30, otSeconds, EncodeDateTime(2024, 2, 29, 12, 0, 30)},
      {-90, otMinutes, EncodeDateTime(2024, 2, 29, 10, 30, 0)},
      {2, otHours, EncodeDateTime(2024, 2, 29, 14, 0, 0)},
      {1, otDays, EncodeDateTime(2024, 3, 1, 12, 0, 0)},
      {1, otYears, EncodeDateTime(2025, 2, 28, 12, 0, 0)},
      {-4, otYears, EncodeDateTime(2020, 2, 29, 12, 0, 0)},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(AddTimeOffset(t, c.offset, c.type), c.expect, 0.001 * kSecond)
        << c.offset << " " << c.type;

  WriteAll(dir.file("a.txt"), "a");
  WriteAll(dir.file("a_1.txt"), "a");
  // a_1.txt is taken, so the search goes on to 2. The name without an extension gets _1 although
  // no such file exists, so numbering does not depend on the plain name being in use.
  EXPECT_EQ(LocalNumberedName(dir.file("a.txt")), dir.file("a_2.txt"));
  EXPECT_EQ(LocalNumberedName(dir.file("noext")), dir.file("noext_1"));
  // The number goes before the last dot only, which leaves ".tar" in the stem.
  EXPECT_EQ(RemoteNumberedName("/r/f.tar.gz", 3), "/r/f.tar_3.gz");
}

TEST_F(WorkActionTest, DownloadCompletionPlacesStampsAndReadsBackTheFile) {
  profile.UseTempFile = true;
  profile.PostUpdateLocalTime->Enabled = true;
  profile.PostUpdateLocalTime->Offset = 2;
  profile.PostUpdateLocalTime->OffsetType = otHours;
  TProfileNotify* n = NewItem(dir.file("a.txt"), "/r/a.txt", AC_UPDATE_LOCAL);
  n->SetRemoteModified(EncodeDateTime(2023, 6, 1, 12, 0, 0));
  WriteAll(dir.file("a.txt"), "old");
  // A read-only target must not stop the replacement, and the new file has to carry the attribute
  // over, as checked below.
  SetFileReadOnly(dir.file("a.txt"), true);
  // The download is expected under the temporary name; CompleteDownload moves it to the final one.
  WriteAll(n->LocalPathTemp(), "fresh data");

  std::string target, text;
  int32_t code = 0;
  ASSERT_TRUE(CompleteDownload(profile, *n, target, code, text)) << text;
  EXPECT_EQ(target, dir.file("a.txt"));
  EXPECT_EQ(ReadAll(target), "fresh data");
  EXPECT_FALSE(FileExists(n->LocalPathTemp()));
  // The remote time of 12:00 plus the offset of two hours. Size and time on the item describe the
  // finished local file.
  EXPECT_NEAR(n->GetLocalModified(), EncodeDateTime(2023, 6, 1, 14, 0, 0), kSecond);
  EXPECT_EQ(n->GetLocalSize(), 10);
  TFileInfo info;
  ASSERT_TRUE(GetFileInfo(target, info));
  EXPECT_TRUE(info.attr & faReadOnly);
  SetFileReadOnly(target, false);

  // A numbered local name leaves the existing file alone.
  profile.PostRenameLocal->Enabled = true;
  profile.PostRenameLocal->ConversionType = ncAppendNumber;
  WriteAll(n->LocalPathTemp(), "second");
  ASSERT_TRUE(CompleteDownload(profile, *n, target, code, text)) << text;
  EXPECT_EQ(target, dir.file("a_1.txt"));
  EXPECT_EQ(ReadAll(dir.file("a_1.txt")), "second");
  EXPECT_EQ(ReadAll(dir.file("a.txt")), "fresh data");

  // Without the temporary download there is nothing to put in place.
  EXPECT_FALSE(CompleteDownload(profile, *n, target, code, text));
  EXPECT_EQ(code, ENOENT);
  EXPECT_FALSE(text.empty());
}

class WorkActionServerTest : public QueueFixture {};

// With a.txt and a_1.txt on the server the upload lands as a_2.txt. The item is an update, yet no
// remote deletion may be sent, since that would cost the first copy.
TEST_F(WorkActionServerTest, NumberedRemoteRenameKeepsEveryEarlierCopy) {
  profile.PostRenameRemote->Enabled = true;
  profile.PostRenameRemote->ConversionType = ncAppendNumber;
  WriteAll(LocalFile("a.txt"), "third");
  remote->AddFile(RemoteFile("a.txt"), "first");
  remote->AddFile(RemoteFile("a_1.txt"), "second");
  TProfileNotify* n = Item("a.txt", AC_UPDATE_REMOTE);
  RunQueue(1);
  EXPECT_EQ(n->GetErrorCode(), 0) << n->ErrorMessage();
  EXPECT_EQ(remote->Read(RemoteFile("a.txt")), "first");
  EXPECT_EQ(remote->Read(RemoteFile("a_1.txt")), "second");
  EXPECT_EQ(remote->Read(RemoteFile("a_2.txt")), "third");
  EXPECT_FALSE(remote->Exists(RemoteFile("a.txt.tidewell_buffer")));
  EXPECT_EQ(Calls(TRemoteOp::DeleteFile), 0);
}

TEST_F(WorkActionServerTest, VerifiedUploadRecordsMatchingChecksums) {
  profile.Verification = true;
  WriteAll(LocalFile("v.txt"), "checked content");
  TProfileNotify* n = Item("v.txt", AC_ADD_REMOTE);
  RunQueue(1);
  EXPECT_EQ(n->GetErrorCode(), 0) << n->ErrorMessage();
  // Rules out two unset values, which would also be equal.
  EXPECT_NE(n->GetLocalCRC(), 0);
  EXPECT_EQ(n->GetLocalCRC(), n->GetRemoteCRC());
  // The checksum is asked for under the temporary name, so the content is verified before the file
  // takes its final place.
  EXPECT_EQ(Calls(TRemoteOp::Checksum, "v.txt.tidewell_buffer"), 1);
}

TEST_F(WorkActionServerTest, ChecksumMismatchFailsTheItem) {
  WriteAll(LocalFile("c.txt"), "what was sent");
  // Same length as the local text, 13 bytes, so a comparison of sizes would not notice the
  // difference. It lies under the temporary name, where an upload would have left it.
  remote->AddFile(RemoteFile("c.txt.tidewell_buffer"), "what arrived!");
  TProfileNotify* n = Item("c.txt", AC_ADD_REMOTE);
  TFTPClient c(&profile.FTPSite);
  run->AssignConnInfo(c);
  c.SetBlocking(true);
  ASSERT_TRUE(c.Connect()) << c.LastErrorMsg();
  TWorkActionManager mgr;
  mgr.Profile = run.get();
  mgr.Queue = &queue();
  mgr.FTPClient = &c;
  mgr.CurrentFile = n;
  TWorkActionGetRemoteCRC* crc = mgr.Add<TWorkActionGetRemoteCRC>();
  crc->Execute();
  ASSERT_EQ(c.LastErrorCode(), 0) << c.LastErrorMsg();
  // Both commands succeeded; only the values tell the copy is wrong.
  EXPECT_EQ(crc->OnDone(0, ""), WorkActionFailed);
  EXPECT_EQ(c.LastErrorCode(), 0);
  EXPECT_NE(n->GetLocalCRC(), n->GetRemoteCRC());
  // The client has no error to report, so the action records the failure in the plan itself.
  EXPECT_EQ(mgr.PlanErrorCode, -1);
  EXPECT_FALSE(mgr.PlanErrorText.empty());
  c.Disconnect();
}

TEST_F(WorkActionServerTest, MissingRemoteTimeIsTakenFromTheFolderListing) {
  const TDateTime when = EncodeDateTime(2021, 5, 6, 7, 8, 9);
  remote->AddFile(RemoteFile("t.txt"), "12345", when);
  // A second entry in the folder, so the listing has to be searched by name.
  remote->AddFile(RemoteFile("other.txt"), "x");
  TProfileNotify* n = Item("t.txt", AC_ADD_REMOTE);
  // Zero time and size, so the values checked later can come only from the listing.
  n->SetRemoteModified(0);
  n->SetRemoteSize(0);

  TFTPClient c(&profile.FTPSite);
  run->AssignConnInfo(c);
  c.SetBlocking(true);
  ASSERT_TRUE(c.Connect()) << c.LastErrorMsg();
  TWorkActionManager mgr;
  mgr.Profile = run.get();
  mgr.Queue = &queue();
  mgr.FTPClient = &c;
  mgr.CurrentFile = n;
  int attr_updates = 0;
  run->OnAttrUpdated = [&](TProfileNotify*) { ++attr_updates; };
  // The time request failed: the plan goes on with a listing of the folder.
  EXPECT_EQ(mgr.Add<TWorkActionGetRemoteTime>()->OnDone(550, "no"), WorkActionSuccess);
  // Discards the time request, which was queued first; the listing that its OnDone added is next.
  mgr.Pop();
  std::unique_ptr<TWorkAction> list = mgr.Pop();
  ASSERT_NE(list, nullptr);
  list->Execute();
  ASSERT_EQ(c.LastErrorCode(), 0) << c.LastErrorMsg();
  EXPECT_EQ(list->OnDone(0, ""), WorkActionSuccess);
  EXPECT_NEAR(n->GetRemoteModified(), when, kSecond);
  EXPECT_EQ(n->GetRemoteSize(), 5);
  // The host is told once, although time and size both changed.
  EXPECT_EQ(attr_updates, 1);
  c.Disconnect();
}

}  // namespace
}  // namespace tw
