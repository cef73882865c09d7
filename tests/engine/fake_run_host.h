/*
 * Stands in for a real run by answering questions from a few settable fields and by recording what
 * the code under test reports. A test builds it over a profile, sets the public fields it cares
 * about, drives the queue or an action with it, and then looks at the recorded lists and counters.
 * Reports that are recorded pass through one mutex, because several workers may report at once.
 * The mutex is private, so a test should read the records once the threads that report have
 * finished.
 */
#pragma once
// A run host for tests that drive the file queue or work actions without a
// whole run: the profile they read, and a record of what they report.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/profile.h"
#include "engine/run_host.h"
#include "net/ftp_client.h"
#include "platform/paths.h"

namespace tw::test {

class TFakeRunHost : public TRunHost {
 public:
  // profile must outlive the host.
  TFakeRunHost(TProfile& profile, const std::string& tracking_folder)
      : profile_(profile), tracking_folder_(IncludeTrailingPathDelimiter(tracking_folder)) {}

  // Returns the caller's own profile, so a setting the test changes later is seen here as well.
  const TProfile& Profile() const override { return profile_; }
  TRunningType Kind() const override { return kind; }
  const std::string& TrackingFolder() const override { return tracking_folder_; }
  bool IsFirstRun() const override { return first_run; }
  // One flag drives both this and StopRequested, so a test cannot set a cancel apart from a stop
  // request.
  bool Cancelled() const override { return cancelled; }
  bool StopRequested() const override { return cancelled; }
  bool KeepsLocalSource() const override { return false; }
  bool KeepsRemoteSource() const override { return false; }
  TRunResult Result() const override { return {}; }
  int32_t GetPercent() override { return 0; }
  std::string UpdateSummary() const override { return std::string(); }
  // Builds a new client from the current profile settings on each call and hands it over to the
  // caller.
  std::unique_ptr<TFTPClient> NewFTPClient() override { return tw::NewFTPClient(profile_); }
  // Names stay as they are listed.
  void ConvertName(TProfileNotify*) override {}

  void SetState(TProfileState state) override {
    Locked([&] { states.push_back(state); });
  }
  void NotifyFileAdded(TProfileNotify*) override {}
  void NotifyFileBegin(TProfileNotify*) override {}
  void NotifyFileEnd(TProfileNotify* item) override {
    Locked([&] { ended.push_back(item); });
  }
  void NotifyFileProgress(TProfileNotify*) override {}
  void NotifyAttrUpdated(TProfileNotify*) override {
    Locked([&] { ++attr_updates; });
  }
  void NotifyEmailRecipient(const std::string&) override {}
  // A first outcome of its kind starts at 0 in the map. Two completions of 100 and 50 bytes with
  // the same outcome leave a count of 2 and bytes_copied at 150.
  void CountCompleted(TItemOutcome outcome, int64_t bytes) override {
    Locked([&] {
      ++completed[outcome];
      bytes_copied += bytes;
    });
  }
  void CountFailed() override {}
  void UncountSkipped() override {
    Locked([&] { ++skips_uncounted; });
  }
  void CountRefusedZipEntries(int32_t count) override {
    Locked([&] { zip_refused += count; });
  }
  void WriteActivity(const std::string&, const std::string&) override {}
  void LogError(const std::string& text) override {
    Locked([&] { errors.push_back(text); });
  }
  void LogPostAction(TProfileNotify*) override {}
  // Keeps the address of the item, not a copy, so the item has to live until the test has looked
  // at the list. Real-time additions go to the same list and cannot be told apart there.
  void SnapshotAdd(TProfileNotify& item) override {
    Locked([&] { snapshot.push_back(&item); });
  }
  void SnapshotAddRealtime(TProfileNotify& item) override {
    Locked([&] { snapshot.push_back(&item); });
  }
  void JournalBegin(const TProfileNotify&, TTransferJournal::TDirection) override {}

  TRunningType kind = rtRun;
  bool first_run = false;
  bool cancelled = false;
  std::vector<TProfileState> states;
  std::vector<TProfileNotify*> ended;
  std::vector<TProfileNotify*> snapshot;
  std::map<TItemOutcome, int32_t> completed;
  int64_t bytes_copied = 0;
  int32_t skips_uncounted = 0;
  int32_t zip_refused = 0;
  int32_t attr_updates = 0;
  std::vector<std::string> errors;

 private:
  template <class F>
  void Locked(F f) {
    // Held for the whole of f, so a recorder that changes two fields, as CountCompleted does, is
    // not interleaved with another. The mutex is not recursive: f must not call another recorder.
    std::lock_guard<std::mutex> lock(lock_);
    f();
  }

  TProfile& profile_;
  std::string tracking_folder_;
  std::mutex lock_;
};

}  // namespace tw::test
