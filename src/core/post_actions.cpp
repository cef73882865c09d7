#include "core/post_actions.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/ini_file.h"
#include "core/path_utils.h"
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

// A stored number outside the enumeration would later index the caption and
// conversion tables; the slot's default stands in for it.
TOffsetType ReadOffsetType(const TIniFileEx& ini, const std::string& section,
                           const std::string& key) {
  int32_t v = ini.ReadInteger(section, key, otHours);
  return (v >= otSeconds && v <= otYears) ? static_cast<TOffsetType>(v) : otHours;
}

TNameConversion ReadConversion(const TIniFileEx& ini, const std::string& section,
                               const std::string& key) {
  int32_t v = ini.ReadInteger(section, key, ncNone);
  return (v >= ncNone && v <= ncAppendNumber) ? static_cast<TNameConversion>(v) : ncNone;
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

bool TPostAction::Execute(const TRuntimeInfo& /*runtime_info*/) {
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
  BasicDesc = std::string(Move ? "Move" : "Copy") + " local files";
  std::string result = BasicDesc;
  if (Enabled && !Directory.empty()) result += " to " + Quoted(Directory);
  return result;
}

void TPostActionMoveFile::ExpandDirectoryVariables(TDateTime now) {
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
  std::vector<std::string> argv = {program};
  // A stand-in program name makes the splitter read all of the parameters
  // by the rules for arguments.
  std::vector<std::string> words = SplitCommandLine("x " + parameters);
  for (size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    // Macros are expanded only in the stored text between runtime keys:
    // a value such as a file name must arrive as it is, and a key must not
    // be taken over by an environment variable of the same name.
    std::string out;
    size_t pos = 0;
    for (;;) {
      size_t hit = std::string::npos;
      const std::string* key = nullptr;
      const std::string* value = nullptr;
      for (const auto& [k, v] : runtime_info) {
        if (k.empty()) continue;
        const size_t at = PosText(k, std::string_view(word).substr(pos));
        if (at != std::string::npos && (hit == std::string::npos || pos + at < hit)) {
          hit = pos + at;
          key = &k;
          value = &v;
        }
      }
      if (!key) break;
      out += ReplaceMacros(word.substr(pos, hit - pos), now) + *value;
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
  const int rc = process.Start(Arguments(runtime_info, NowLocal()), options);
  if (rc != 0) {
    error = "Failed to execute action : " + DescriptionText() +
            ", error message: " + SysErrorMessage(rc);
    return false;
  }
  if (WaitSeconds > 0) {
    const int64_t ms = std::min<int64_t>(int64_t{WaitSeconds} * 1000, INT32_MAX);
    if (process.Wait(static_cast<int>(ms)) == TWaitResult::TimedOut && TimeoutKill) process.Kill();
  }
  // A program still running is left to run; TProcess reaps it later.
  return true;
}

bool TPostRunProgram::Execute(const TRuntimeInfo& runtime_info) {
  BasicDesc = "Run a program";
  std::string error;
  const bool ok = Launch(runtime_info, error);
  ErrorMessage = error;
  return ok;
}

void TPostActionSlots::Load(const TIniFileEx& ini, const std::string& s) const {
  PostUpdateRemoteTime->Enabled = ini.ReadBool(s, "updateLocalTime", true);
  PostUpdateRemoteTime->Offset = ini.ReadInteger(s, "remoteOffset", 0);
  PostUpdateRemoteTime->OffsetType = ReadOffsetType(ini, s, "RemoteOffsetType");

  PostRenameRemote->ConversionType = ReadConversion(ini, s, "uploadConversion");
  PostRenameRemote->Enabled = ini.ReadBool(s, "uploadConversionEnabled", false);

  PostMoveLocal->Enabled = ini.ReadBool(s, "MoveLocal", false);
  PostMoveLocal->Immediately = ini.ReadBool(s, "MoveLocalNow", true);
  PostMoveLocal->Directory = ini.ReadString(s, "MoveLocalDir", "");
  PostMoveLocal->Move = ini.ReadBool(s, "Move", false);

  PostDelLocal->Enabled = ini.ReadBool(s, "DeleteLocal", false);
  PostDelLocal->Immediately = ini.ReadBool(s, "DeleteLocalNow", true);
  PostDelLocal->ApplyRTMode = ini.ReadBool(s, "DeleteLocalRT", false);

  PostUpdateLocalTime->Enabled = ini.ReadBool(s, "updateRemoteTime", true);
  PostUpdateLocalTime->Offset = ini.ReadInteger(s, "localOffset", 0);
  PostUpdateLocalTime->OffsetType = ReadOffsetType(ini, s, "LocalOffsetType");

  PostRenameLocal->ConversionType = ReadConversion(ini, s, "downloadConversion");
  PostRenameLocal->Enabled = ini.ReadBool(s, "downloadConversionEnabled", false);

  PostMoveLocalAfterDownload->Move = ini.ReadBool(s, "MoveLocalAfterDl_MoveOp", true);
  PostMoveLocalAfterDownload->Enabled = ini.ReadBool(s, "MoveLocalAfterDl", false);
  PostMoveLocalAfterDownload->Directory = ini.ReadString(s, "MoveLocalAfterDlDir", "");

  PostDelRemote->Enabled = ini.ReadBool(s, "DeleteRemote", false);
  PostDelRemote->Immediately = ini.ReadBool(s, "DeleteRemoteNow", true);

  PostUnzipLocal->Enabled = ini.ReadBool(s, "UnzipAfterDl", false);
  PostUnzipLocal->Directory = ini.ReadString(s, "UnzipAfterDlDir", "");
  PostUnzipLocal->CreateSubdir = ini.ReadBool(s, "UnzipAfterDlCreateSubdir", false);

  PostRunProgram->Enabled = ini.ReadBool(s, "RunProgramAfterDl", false);
  PostRunProgram->CommandLine = ini.ReadString(s, "RunProgramCmdLine", "");
  PostRunProgram->Parameters = ini.ReadString(s, "RunProgramParam", "");
  PostRunProgram->WaitSeconds = ini.ReadInteger(s, "RunProgramSeconds", 0);
  PostRunProgram->TimeoutKill = ini.ReadBool(s, "RunProgramKill", false);
  PostRunProgram->HideWindow = ini.ReadBool(s, "RunProgramHide", true);
}

void TPostActionSlots::Save(TIniFileEx& ini, const std::string& s) const {
  ini.WriteBool(s, "updateLocalTime", PostUpdateRemoteTime->Enabled);
  ini.WriteInteger(s, "remoteOffset", PostUpdateRemoteTime->Offset);
  ini.WriteInteger(s, "RemoteOffsetType", PostUpdateRemoteTime->OffsetType);

  ini.WriteInteger(s, "uploadConversion", PostRenameRemote->ConversionType);
  ini.WriteBool(s, "uploadConversionEnabled", PostRenameRemote->Enabled);

  ini.WriteBool(s, "MoveLocal", PostMoveLocal->Enabled);
  ini.WriteBool(s, "MoveLocalNow", PostMoveLocal->Immediately);
  ini.WriteString(s, "MoveLocalDir", PostMoveLocal->Directory);
  ini.WriteBool(s, "Move", PostMoveLocal->Move);

  ini.WriteBool(s, "DeleteLocal", PostDelLocal->Enabled);
  ini.WriteBool(s, "DeleteLocalNow", PostDelLocal->Immediately);
  ini.WriteBool(s, "DeleteLocalRT", PostDelLocal->ApplyRTMode);

  ini.WriteBool(s, "updateRemoteTime", PostUpdateLocalTime->Enabled);
  ini.WriteInteger(s, "localOffset", PostUpdateLocalTime->Offset);
  ini.WriteInteger(s, "LocalOffsetType", PostUpdateLocalTime->OffsetType);

  // Stored profiles expect no download conversion while the slot is off.
  ini.WriteInteger(s, "downloadConversion",
                   PostRenameLocal->Enabled ? PostRenameLocal->ConversionType : ncNone);
  ini.WriteBool(s, "downloadConversionEnabled", PostRenameLocal->Enabled);

  ini.WriteBool(s, "MoveLocalAfterDl_MoveOp", PostMoveLocalAfterDownload->Move);
  ini.WriteBool(s, "MoveLocalAfterDl", PostMoveLocalAfterDownload->Enabled);
  ini.WriteString(s, "MoveLocalAfterDlDir", PostMoveLocalAfterDownload->Directory);

  ini.WriteBool(s, "DeleteRemote", PostDelRemote->Enabled);
  ini.WriteBool(s, "DeleteRemoteNow", PostDelRemote->Immediately);

  ini.WriteBool(s, "UnzipAfterDl", PostUnzipLocal->Enabled);
  ini.WriteString(s, "UnzipAfterDlDir", PostUnzipLocal->Directory);
  ini.WriteBool(s, "UnzipAfterDlCreateSubdir", PostUnzipLocal->CreateSubdir);

  ini.WriteBool(s, "RunProgramAfterDl", PostRunProgram->Enabled);
  ini.WriteString(s, "RunProgramCmdLine", PostRunProgram->CommandLine);
  ini.WriteString(s, "RunProgramParam", PostRunProgram->Parameters);
  ini.WriteInteger(s, "RunProgramSeconds", PostRunProgram->WaitSeconds);
  ini.WriteBool(s, "RunProgramKill", PostRunProgram->TimeoutKill);
  ini.WriteBool(s, "RunProgramHide", PostRunProgram->HideWindow);
}

std::vector<TPostAction*> TPostActionSlots::All() const {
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
