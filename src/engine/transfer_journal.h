#pragma once
// TTransferJournal: the transfers a run began and did not see through. A
// run that is killed, or whose transfer breaks off, leaves the receiving
// side holding a copy the run wrote itself (whole, partial, or not yet
// renamed into place) while the snapshot still holds the values of the sync
// before. Without this record the next run would take that copy for an edit
// made there: a conflict, or worse, a partial download sent back over the
// whole original. The record tells the next run which side is ours.
//
// The file ("<ID>.transfers" next to the snapshot) is appended to before
// every transfer, one write per record, so it holds every transfer begun up
// to the moment a process dies. When a sync phase ends, it is rewritten with
// what is still unresolved. Records: one letter ('U' upload, 'D' download),
// the key's length in decimal, ':', the key, '\n'. A torn last record is
// ignored.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw {

class TProfileNotify;

class TTransferJournal {
 public:
  enum TDirection : char { tdNone = 0, tdUpload = 'U', tdDownload = 'D' };

  TTransferJournal() = default;
  ~TTransferJournal() { Close(); }
  TTransferJournal(const TTransferJournal&) = delete;
  TTransferJournal& operator=(const TTransferJournal&) = delete;

  // Reads what earlier runs left unresolved, forgetting the items of the
  // last run. A missing file (or "") is an empty journal.
  void Load(const std::string& path);
  // The direction of an earlier run's transfer of this item that did not
  // end well, or tdNone. The record is kept until this run completes the
  // item or finds nothing to do for it.
  TDirection Interrupted(const TProfileNotify& item);
  // Recorded before the transfer's first byte; any thread.
  void Begin(const TProfileNotify& item, TDirection direction);
  // The sync phase ended: keeps the records whose items did not complete
  // and were not found to need nothing, and the earlier records this run
  // never looked at (their items were not part of it). False when the file could not be
  // rewritten; `error` says why and the old file stays.
  bool Finish(std::string* error);
  // Closes the file; nothing more is recorded until the next Load.
  void Close();

  // Parses a journal's text into (key, direction) records; exposed for
  // tests and the fuzzer.
  static std::vector<std::pair<std::string, TDirection>> Parse(std::string_view text);
  static std::string Format(const std::string& key, TDirection direction);

 private:
  struct TEarlier {
    TDirection direction;
    const TProfileNotify* item;  // the item of this run with its key, if any
  };
  std::mutex lock_;
  std::string path_;
  std::unordered_map<std::string, TEarlier> earlier_;
  struct TBegun {
    const TProfileNotify* item;
    std::string key;
    TDirection direction;
  };
  std::vector<TBegun> begun_;
  int fd_ = -1;
};

}  // namespace tw
