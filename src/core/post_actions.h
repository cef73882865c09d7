#pragma once
// Post actions: what a profile does to a file after it has been transferred
// (set its time, rename it, move or copy it, delete the source, unzip it, run
// a program on it). A profile owns ten of them, one per slot; callers work
// with them through TPostAction, so adding a kind of action never touches the
// queue or the log.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/datetime.h"

namespace tw {

class TIniFileEx;
template <typename Owner>
struct TSettingRow;

enum TOffsetType : int32_t { otSeconds = 0, otMinutes = 1, otHours = 2, otDays = 3, otYears = 4 };

enum TNameConversion : int32_t {
  ncNone = 0,
  ncCapitalize = 1,
  ncLowercase = 2,
  ncUppercase = 3,
  ncAppendNumber = 4,
};

// Values known only when the action runs, keyed by their macro ("%FILEPATH%").
using TRuntimeInfo = std::map<std::string, std::string>;

class TPostAction {
 public:
  explicit TPostAction(bool is_local) : IsLocal(is_local) {}
  virtual ~TPostAction() = default;
  TPostAction(const TPostAction&) = delete;
  TPostAction& operator=(const TPostAction&) = delete;

  // Caption for the settings lists; also refreshes BasicDesc.
  virtual std::string Description() = 0;
  virtual bool Valid() const { return true; }
  // Only actions that run something of their own override this; the others
  // are carried out by the queue and the work actions. The base reports the
  // call in ErrorMessage instead of pretending success.
  virtual bool Execute(const TRuntimeInfo& runtime_info);

  bool Enabled = false;
  // Acts on the local side of the item.
  const bool IsLocal;
  // The short title, without the settings details.
  std::string BasicDesc;
  std::string ErrorMessage;
};

class TPostActionUpdateTime : public TPostAction {
 public:
  explicit TPostActionUpdateTime(bool is_local);
  std::string Description() override;

  int32_t Offset = 0;
  TOffsetType OffsetType = otHours;
};

class TPostActionRenameFile : public TPostAction {
 public:
  explicit TPostActionRenameFile(bool is_local);
  std::string Description() override;
  bool Valid() const override { return ConversionType != ncNone; }
  // What the rest of the system applies: a disabled slot converts nothing,
  // whatever conversion it still stores.
  TNameConversion EffectiveConversion() const { return Enabled ? ConversionType : ncNone; }

  TNameConversion ConversionType = ncNone;
};

class TPostActionMoveFile : public TPostAction {
 public:
  // move: the initial choice between moving (true) and copying.
  TPostActionMoveFile(bool is_local, bool move);
  std::string Description() override;
  bool Valid() const override { return !Directory.empty(); }
  // RealDirectory := Directory with its date, time and environment macros
  // expanded at `now` (local time, as folder names are read by people).
  void ExpandDirectoryVariables(TDateTime now = NowLocal());

  std::string Directory;      // as the user typed it, macros included
  std::string RealDirectory;  // expanded for the current run
  bool Immediately = true;
  bool Move;
};

class TPostActionDeleteFile : public TPostAction {
 public:
  explicit TPostActionDeleteFile(bool is_local);
  std::string Description() override;

  bool Immediately = true;
  bool ApplyRTMode = false;
};

class TPostUnzipFile : public TPostAction {
 public:
  TPostUnzipFile();
  std::string Description() override;
  bool Valid() const override { return !Directory.empty(); }
  void ExpandDirectoryVariables(TDateTime now = NowLocal());

  std::string Directory;
  std::string RealDirectory;
  bool CreateSubdir = false;
};

class TPostRunProgram : public TPostAction {
 public:
  TPostRunProgram();
  std::string Description() override;
  bool Valid() const override { return !CommandLine.empty(); }
  // Starts the program; on failure ErrorMessage says why.
  bool Execute(const TRuntimeInfo& runtime_info) override;
  // Execute without writing the slot's fields, for workers that run the
  // program at the same time. error: the failure text.
  bool Launch(const TRuntimeInfo& runtime_info, std::string& error) const;
  // ProgramArguments of CommandLine and Parameters.
  std::vector<std::string> Arguments(const TRuntimeInfo& runtime_info, TDateTime now) const;

  std::string CommandLine;  // program path
  std::string Parameters;
  int32_t WaitSeconds = 0;
  bool TimeoutKill = false;
  bool HideWindow = true;

 private:
  std::string DescriptionText() const;
};

// The argument vector of a program started for a file or a job: the
// program, then the words of `parameters`. The words are split before
// anything is put into them, so a value such as a file name stays one
// argument whatever blanks, quotes or shell characters it holds. Macros are
// expanded at `now`; runtime keys (case ignored) take their values, which
// are not expanded further.
std::vector<std::string> ProgramArguments(const std::string& program, const std::string& parameters,
                                          const TRuntimeInfo& runtime_info, TDateTime now);

// The ten slots of a profile, borrowed from their owner so that the profile
// file's keys for them are read and written in one place and in the file's
// key order. Every pointer must be set.
struct TPostActionSlots {
  TPostActionUpdateTime* PostUpdateRemoteTime = nullptr;
  TPostActionRenameFile* PostRenameRemote = nullptr;
  TPostActionMoveFile* PostMoveLocal = nullptr;
  TPostActionDeleteFile* PostDelLocal = nullptr;
  TPostActionUpdateTime* PostUpdateLocalTime = nullptr;
  TPostActionRenameFile* PostRenameLocal = nullptr;
  TPostActionMoveFile* PostMoveLocalAfterDownload = nullptr;
  TPostActionDeleteFile* PostDelRemote = nullptr;
  TPostUnzipFile* PostUnzipLocal = nullptr;
  TPostRunProgram* PostRunProgram = nullptr;

  // Walk PostActionSettingRows.
  void Load(TIniFileEx& ini, const std::string& section) const;
  void Save(TIniFileEx& ini, const std::string& section) const;
  // Slot order, as the settings dialog lists them.
  std::vector<TPostAction*> All() const;
};

// The profile-file keys of the ten slots, in the file's key order (see
// core/settings_table.h). Absent keys take the slot defaults (not the values
// held); a number that names no offset unit or conversion also falls back to
// the default.
const std::vector<TSettingRow<TPostActionSlots>>& PostActionSettingRows();

}  // namespace tw
