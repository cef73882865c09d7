#pragma once
// TRunHost: a profile's run as the parts of its sync phase see it. The file
// queue, its workers and their work actions, the sync log, the e-mail report
// and the additional jobs report to it (items begun, progressing and ended,
// result counters, states, log lines, snapshot entries) and read from it the
// few facts they need (the profile's settings, the kind of run, whether it
// is stopping), so that none of them holds the whole run. TProfileRun
// implements it; tests drive those parts through a small implementation of
// their own.
//
// Workers report from their own threads: every member must be safe to call
// from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/transfer_journal.h"
#include "platform/datetime.h"

namespace tw {

class TProfile;
class TProfileNotify;
class TFTPClient;

enum TProfileState : int32_t {
  psNone = 0,
  psStarting = 1,
  psStarted = 2,
  psCancel = 3,
  psStopped = 4,
  psBeginPreview = 5,
  psEndPreview = 6,
  psBeginBuildActions = 7,
  psEndBuildActions = 8,
  psBeginSync = 9,
  psEndSync = 10,
  psBeginConnect = 11,
  psConnected = 12,
  psDisConnected = 13,
  psBeginListLocal = 14,
  psEndListLocal = 15,
  psBeginListRemote = 16,
  psEndListRemote = 17,
  psBeginLocalCRC = 18,
  psEndLocalCRC = 19,
  psBeginRemoteCRC = 20,
  psEndRemoteCRC = 21,
  psBeginNotify = 22,
  psEndNotify = 23,
};

// The state's name as the code spells it ("psEndSync").
const char* ProfileStateName(TProfileState state);

enum TRunningType : int32_t { rtPreview = 0, rtRun = 1, rtPreviewRun = 2, rtCommandLine = 3 };

// Which result counter a completed item adds to.
enum class TItemOutcome { Added, Updated, Deleted };

// The outcome of a run as the log's footer and the e-mail report state it.
struct TRunResult {
  TRunningType kind = rtRun;
  int32_t added = 0;
  int32_t updated = 0;
  int32_t deleted = 0;
  int32_t failed = 0;
  // No run-level error was recorded.
  bool error_free = true;
  std::string last_error;
  TDateTime start_time = 0;  // UTC
  TDateTime end_time = 0;    // UTC
};

class TRunHost {
 public:
  virtual ~TRunHost() = default;

  // ---- Facts ----
  virtual const TProfile& Profile() const = 0;
  virtual TRunningType Kind() const = 0;
  // Where the queue's scratch files live, with a trailing delimiter.
  virtual const std::string& TrackingFolder() const = 0;
  virtual bool IsFirstRun() const = 0;
  // The run has entered psCancel.
  virtual bool Cancelled() const = 0;
  // Cancelled, or a stop was asked for that the run's thread has not taken
  // up yet (a job holds that thread).
  virtual bool StopRequested() const = 0;
  // A transfer's source stays where it is, whatever the clean-up settings
  // say (decided when the run starts).
  virtual bool KeepsLocalSource() const = 0;
  virtual bool KeepsRemoteSource() const = 0;
  virtual TRunResult Result() const = 0;
  // The percentage shown for the run; it never goes back.
  virtual int32_t GetPercent() = 0;
  // "Total n: ..." of the run's counters.
  virtual std::string UpdateSummary() const = 0;

  // ---- Services ----
  // A client with the profile's connection settings; it may come logged
  // on already (the scan's connection, idle and blocking), in which case
  // it needs no Connect.
  virtual std::unique_ptr<TFTPClient> NewFTPClient() = 0;
  // Gives a listed item the name its copy is written under.
  virtual void ConvertName(TProfileNotify* item) = 0;

  // ---- Reports ----
  virtual void SetState(TProfileState state) = 0;
  // An item joined the queue (throttled by the queue).
  virtual void NotifyFileAdded(TProfileNotify* item) = 0;
  virtual void NotifyFileBegin(TProfileNotify* item) = 0;
  // Records the item's outcome in the snapshot and the log.
  virtual void NotifyFileEnd(TProfileNotify* item) = 0;
  virtual void NotifyFileProgress(TProfileNotify* item) = 0;
  // The item's remote attributes were read again from the server.
  virtual void NotifyAttrUpdated(TProfileNotify* item) = 0;
  // "Name <address>" before the report goes to that recipient, "" after.
  virtual void NotifyEmailRecipient(const std::string& recipient) = 0;
  virtual void CountCompleted(TItemOutcome outcome, int64_t bytes) = 0;
  virtual void CountFailed() = 0;
  // An item counted as skipped turned out to be excluded.
  virtual void UncountSkipped() = 0;
  // Zip entries the unzip post action refused.
  virtual void CountRefusedZipEntries(int32_t count) = 0;
  // The activity heartbeat (key empty) or one key of the activity file.
  virtual void WriteActivity(const std::string& key = std::string(),
                             const std::string& value = std::string()) = 0;
  // One line of the log's error block.
  virtual void LogError(const std::string& text) = 0;
  virtual void LogPostAction(TProfileNotify* item) = 0;
  virtual void SnapshotAdd(TProfileNotify& item) = 0;
  virtual void SnapshotAddRealtime(TProfileNotify& item) = 0;
  // A transfer of the item begins; until it is recorded the next run sees
  // it as interrupted.
  virtual void JournalBegin(const TProfileNotify& item, TTransferJournal::TDirection direction) = 0;
};

}  // namespace tw
