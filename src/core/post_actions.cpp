/*
 * Builds the captions of the post actions, starts the configured program and ties the fields of
 * the slots to keys of the profile file. Captions are put together from the current fields at each
 * call, and Description also stores the short title in BasicDesc. A program run goes from Execute
 * through Launch and Arguments to ProgramArguments, which splits the parameter text before any
 * value is put into it, and the finished vector goes to TProcess. Loading and saving walk one
 * shared table of rows over borrowed slot pointers, so the slots must outlive the call.
 */
#include "core/post_actions.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/ini_file.h"
#include "core/path_utils.h"
#include "core/settings_table.h"
#include "core/str_utils.h"
#include "platform/process.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

const char* SideText(bool is_local) {
  return is_local ? "local" : "remote";
}

const char* OffsetUnitText(TOffsetType t) {
  switch (t) {
    case otSeconds:
      return "seconds";
    case otMinutes:
      return "minutes";
    case otHours:
      return "hours";
    case otDays:
      return "days";
    case otYears:
      return "years";
  }
  // The enumeration has a fixed underlying type, so a field can hold a number that no case names.
  // Such a value gives an empty unit here instead of running off the end of the function. Leaving
  // out a default case lets the compiler warn when a unit is added but not named.
  return "";
}

const char* ConversionText(TNameConversion c) {
  switch (c) {
    case ncNone:
      return "";
    case ncCapitalize:
      return "capitalize";
    case ncLowercase:
      return "lower case";
    case ncUppercase:
      return "upper case";
    case ncAppendNumber:
      return "append number";
  }
  return "";
}

// A stored number outside an enumeration would later index the caption and
// conversion tables; such numbers are read silently as the slot's default.
constexpr const char* kSettingLogName = "";

// Meant for captions: quotes inside the text are not escaped, so the result must not be used to
// build a command line.
std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

bool TPostAction::Execute(const TRuntimeInfo& /*runtime_info*/) {
  // Description is virtual, so the message names the concrete action; the call also refreshes
  // BasicDesc.
  ErrorMessage = "Failed to execute action : " + Description() +
                 ", error message: the action cannot be run on its own";
  return false;
}

TPostActionUpdateTime::TPostActionUpdateTime(bool is_local) : TPostAction(is_local) {
  Enabled = true;
}

std::string TPostActionUpdateTime::Description() {
  BasicDesc = std::string("Update ") + SideText(IsLocal) + " timestamp";
  std::string result = BasicDesc;
  // An offset of 0 changes nothing and is left out of the caption. With IsLocal true, Offset 2 and
  // otHours the result is "Update local timestamp, add 2 hours"; a negative offset keeps its sign,
  // as in "add -2 hours". The longest number and unit stay well below the 64 bytes of buf.
  if (Enabled && Offset != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", add %d %s", static_cast<int>(Offset),
                  OffsetUnitText(OffsetType));
    result += buf;
  }
  return result;
}

TPostActionRenameFile::TPostActionRenameFile(bool is_local) : TPostAction(is_local) {}

std::string TPostActionRenameFile::Description() {
  BasicDesc = std::string("Rename ") + SideText(IsLocal) + " files";
  std::string result = BasicDesc;
  if (Enabled) result += std::string(", ") + ConversionText(ConversionType);
  return result;
}

TPostActionMoveFile::TPostActionMoveFile(bool is_local, bool move)
    : TPostAction(is_local), Move(move) {}

std::string TPostActionMoveFile::Description() {
  // Only the verb depends on a field; the side is fixed text, whatever IsLocal holds.
  BasicDesc = std::string(Move ? "Move" : "Copy") + " local files";
  std::string result = BasicDesc;
  if (Enabled && !Directory.empty()) result += " to " + Quoted(Directory);
  return result;
}

void TPostActionMoveFile::ExpandDirectoryVariables(TDateTime now) {
  // Directory keeps its macros, so a later run expands them again for its own moment. ExpandMacros
  // is the path form that folds runs of "/", unlike the ReplaceMacros used for program arguments.
  RealDirectory = ExpandMacros(Directory, now);
}

TPostActionDeleteFile::TPostActionDeleteFile(bool is_local) : TPostAction(is_local) {}

std::string TPostActionDeleteFile::Description() {
  BasicDesc = std::string("Delete ") + SideText(IsLocal) + " files";
  std::string result = BasicDesc + " (works like \"move\" operation)";
  if (ApplyRTMode) result += " , also works in real time mode";
  return result;
}

TPostUnzipFile::TPostUnzipFile() : TPostAction(true) {}

std::string TPostUnzipFile::Description() {
  BasicDesc = "Unzip files";
  std::string result = BasicDesc;
  // The sub-directory setting is mentioned only together with a target folder; without one the
  // caption stays "Unzip files".
  if (Enabled && !Directory.empty()) {
    result += " to " + Quoted(Directory);
    if (CreateSubdir) result += " , create sub-directory";
  }
  return result;
}

void TPostUnzipFile::ExpandDirectoryVariables(TDateTime now) {
  RealDirectory = ExpandMacros(Directory, now);
}

TPostRunProgram::TPostRunProgram() : TPostAction(true) {}

std::string TPostRunProgram::Description() {
  BasicDesc = "Run a program";
  return DescriptionText();
}

// Kept apart from Description because it writes no field: Launch is const and may run in several
// workers at once, and it needs this text for its error message.
std::string TPostRunProgram::DescriptionText() const {
  std::string result = "Run a program";
  if (Enabled) {
    if (!CommandLine.empty()) result += " \"" + CommandLine + " \" " + Parameters;
    if (WaitSeconds > 0) {
      result += ", wait " + std::to_string(WaitSeconds) + " seconds";
      if (TimeoutKill) result += ", kill the process";
    }
  }
  return result;
}

std::vector<std::string> TPostRunProgram::Arguments(const TRuntimeInfo& runtime_info,
                                                    TDateTime now) const {
  return ProgramArguments(CommandLine, Parameters, runtime_info, now);
}

std::vector<std::string> ProgramArguments(const std::string& program, const std::string& parameters,
                                          const TRuntimeInfo& runtime_info, TDateTime now) {
  // The program goes in as it is, neither split nor expanded, so a path with blanks stays one
  // argument.
  std::vector<std::string> argv = {program};
  // A stand-in program name makes the splitter read all of the parameters
  // by the rules for arguments.
  std::vector<std::string> words = SplitCommandLine("x " + parameters);
  // Word 0 is the "x" put in front for the splitter and is skipped. An empty word still becomes an
  // argument of its own.
  for (size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    // Macros are expanded only in the stored text between runtime keys:
    // a value such as a file name must arrive as it is, and a key must not
    // be taken over by an environment variable of the same name.
    std::string out;
    size_t pos = 0;
    // Each round finds the earliest runtime key at or after pos, copies the expanded text before
    // it and then the raw value. For the word "a%FILEPATH%b" and the value "/x y", hit is 1, out
    // becomes "a/x y", pos moves to 1 + 10 = 11, and the rest "b" completes "a/x yb".
    for (;;) {
      size_t hit = std::string::npos;
      const std::string* key = nullptr;
      const std::string* value = nullptr;
      for (const auto& [k, v] : runtime_info) {
        // An empty key has length 0 and would leave pos where it is, so a match on it could repeat
        // without end.
        if (k.empty()) continue;
        const size_t at = PosText(k, std::string_view(word).substr(pos));
        // PosText counts from pos, so pos is added back before comparing. The strict "<" lets the
        // first key in map order win when two start at the same place.
        if (at != std::string::npos && (hit == std::string::npos || pos + at < hit)) {
          hit = pos + at;
          key = &k;
          value = &v;
        }
      }
      if (!key) break;
      out += ReplaceMacros(word.substr(pos, hit - pos), now) + *value;
      // Continuing behind the key, and never looking into the inserted value, keeps a value that
      // itself contains a key from being replaced again.
      pos = hit + key->size();
    }
    out += ReplaceMacros(word.substr(pos), now);
    argv.push_back(out);
  }
  return argv;
}

bool TPostRunProgram::Launch(const TRuntimeInfo& runtime_info, std::string& error) const {
  TProcess process;
  TSpawnOptions options;
  options.search_path = true;
  // The runner's terminal carries its progress line; a program's output
  // there would garble it, and a program waiting for input would hang.
  options.hide = true;
  // The macros are expanded with the local time of the start, so each launch gets its own date and
  // time.
  const int rc = process.Start(Arguments(runtime_info, NowLocal()), options);
  if (rc != 0) {
    error = "Failed to execute action : " + DescriptionText() +
            ", error message: " + SysErrorMessage(rc);
    return false;
  }
  if (WaitSeconds > 0) {
    // The product is formed in 64 bits and capped, since Wait takes an int. 3000000 seconds would
    // be 3000000000 ms and becomes 2147483647 ms, a little under 25 days.
    const int64_t ms = std::min<int64_t>(int64_t{WaitSeconds} * 1000, INT32_MAX);
    // Wait stands first in the condition so that the wait takes place even when TimeoutKill is
    // off. Running out of time is not a failure: the method still returns true, and the program's
    // exit code is not looked at.
    if (process.Wait(static_cast<int>(ms)) == TWaitResult::TimedOut && TimeoutKill) process.Kill();
  }
  // A program still running is left to run; TProcess reaps it later.
  return true;
}

bool TPostRunProgram::Execute(const TRuntimeInfo& runtime_info) {
  BasicDesc = "Run a program";
  std::string error;
  const bool ok = Launch(runtime_info, error);
  // Launch leaves error untouched on success, so the fresh local string also clears a message left
  // by an earlier run.
  ErrorMessage = error;
  return ok;
}

const std::vector<TSettingRow<TPostActionSlots>>& PostActionSettingRows() {
  using S = TPostActionSlots;
  // Built once, at the first call. The time keys are crossed against the slot names:
  // "updateLocalTime" belongs to PostUpdateRemoteTime and "updateRemoteTime" to
  // PostUpdateLocalTime. Renaming a key to match its slot would cut stored profiles off from their
  // values.
  static const std::vector<TSettingRow<S>> rows = {
      TW_SETTING_BOOL(S, "updateLocalTime", PostUpdateRemoteTime->Enabled, true),
      TW_SETTING_INT(S, "remoteOffset", PostUpdateRemoteTime->Offset, 0),
      TW_SETTING_RANGE(S, "RemoteOffsetType", PostUpdateRemoteTime->OffsetType, otHours, otYears),

      TW_SETTING_RANGE(S, "uploadConversion", PostRenameRemote->ConversionType, ncNone,
                       ncAppendNumber),
      TW_SETTING_BOOL(S, "uploadConversionEnabled", PostRenameRemote->Enabled, false),

      TW_SETTING_BOOL(S, "MoveLocal", PostMoveLocal->Enabled, false),
      TW_SETTING_BOOL(S, "MoveLocalNow", PostMoveLocal->Immediately, true),
      TW_SETTING_TEXT(S, "MoveLocalDir", PostMoveLocal->Directory, ""),
      TW_SETTING_BOOL(S, "Move", PostMoveLocal->Move, false),

      TW_SETTING_BOOL(S, "DeleteLocal", PostDelLocal->Enabled, false),
      TW_SETTING_BOOL(S, "DeleteLocalNow", PostDelLocal->Immediately, true),
      TW_SETTING_BOOL(S, "DeleteLocalRT", PostDelLocal->ApplyRTMode, false),

      TW_SETTING_BOOL(S, "updateRemoteTime", PostUpdateLocalTime->Enabled, true),
      TW_SETTING_INT(S, "localOffset", PostUpdateLocalTime->Offset, 0),
      TW_SETTING_RANGE(S, "LocalOffsetType", PostUpdateLocalTime->OffsetType, otHours, otYears),

      // Stored profiles expect no download conversion while the slot is off.
      WithSave(TW_SETTING_RANGE(S, "downloadConversion", PostRenameLocal->ConversionType, ncNone,
                                ncAppendNumber),
               [](TIniFileEx& ini, const std::string& s, const std::string& k, const S& o) {
                 const TPostActionRenameFile& a = *o.PostRenameLocal;
                 // With ncUppercase held and the slot off, 0 is written, so the choice is gone
                 // after the next load. The upload row has no such rule and stores its conversion
                 // even while disabled.
                 ini.WriteInteger(s, k, a.Enabled ? a.ConversionType : ncNone);
                 return true;
               }),
      TW_SETTING_BOOL(S, "downloadConversionEnabled", PostRenameLocal->Enabled, false),

      TW_SETTING_BOOL(S, "MoveLocalAfterDl_MoveOp", PostMoveLocalAfterDownload->Move, true),
      TW_SETTING_BOOL(S, "MoveLocalAfterDl", PostMoveLocalAfterDownload->Enabled, false),
      TW_SETTING_TEXT(S, "MoveLocalAfterDlDir", PostMoveLocalAfterDownload->Directory, ""),

      TW_SETTING_BOOL(S, "DeleteRemote", PostDelRemote->Enabled, false),
      TW_SETTING_BOOL(S, "DeleteRemoteNow", PostDelRemote->Immediately, true),

      TW_SETTING_BOOL(S, "UnzipAfterDl", PostUnzipLocal->Enabled, false),
      TW_SETTING_TEXT(S, "UnzipAfterDlDir", PostUnzipLocal->Directory, ""),
      TW_SETTING_BOOL(S, "UnzipAfterDlCreateSubdir", PostUnzipLocal->CreateSubdir, false),

      TW_SETTING_BOOL(S, "RunProgramAfterDl", PostRunProgram->Enabled, false),
      TW_SETTING_TEXT(S, "RunProgramCmdLine", PostRunProgram->CommandLine, ""),
      TW_SETTING_TEXT(S, "RunProgramParam", PostRunProgram->Parameters, ""),
      TW_SETTING_INT(S, "RunProgramSeconds", PostRunProgram->WaitSeconds, 0),
      TW_SETTING_BOOL(S, "RunProgramKill", PostRunProgram->TimeoutKill, false),
      TW_SETTING_BOOL(S, "RunProgramHide", PostRunProgram->HideWindow, true),
  };
  return rows;
}

void TPostActionSlots::Load(TIniFileEx& ini, const std::string& section) const {
  // The slots are borrowed, so a copy of the view writes into them.
  TPostActionSlots slots = *this;
  LoadSettingRows(PostActionSettingRows(), ini, section, slots);
}

void TPostActionSlots::Save(TIniFileEx& ini, const std::string& section) const {
  // Rows read through the pointers without a null test, so all ten must be set before this call
  // and before Load.
  SaveSettingRows(PostActionSettingRows(), ini, section, *this);
}

std::vector<TPostAction*> TPostActionSlots::All() const {
  // A new slot needs an entry here as well as its member and its rows; this order is what callers
  // see in lists.
  return {PostUpdateRemoteTime,
          PostRenameRemote,
          PostMoveLocal,
          PostDelLocal,
          PostUpdateLocalTime,
          PostRenameLocal,
          PostMoveLocalAfterDownload,
          PostDelRemote,
          PostUnzipLocal,
          PostRunProgram};
}

}  // namespace tw
