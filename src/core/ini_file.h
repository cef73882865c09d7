#pragma once
// TIniFileEx: private-profile ini files (profile files, config.ini,
// accounts.ini, schedule files).
//
// Reads come from the copy loaded when the object is made. Writes change that
// copy at once and are recorded; UpdateFile (also run by the destructor)
// takes an advisory lock, reads the file again, replays the recorded writes
// onto what is on disk now and replaces the file atomically. Two processes
// that write different keys of one file therefore never lose each other's
// keys, and a reader never sees a half-written file.
//
// Sections and keys are matched ignoring case; blanks around keys and values
// are dropped, and a value enclosed in matching quotes loses them, as the
// Windows functions do. Files are read as UTF-16 LE/BE with BOM or UTF-8 with
// or without BOM, and written as UTF-16 LE with BOM and CR LF.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/str_utils.h"

namespace tw {

class TIniFileEx {
 public:
  // Sentinel default of the numbered-list reader: a key that reads back as
  // exactly this text is missing.
  static constexpr const char* kNoValue = "NOVALUE";
  // Files larger than this are not loaded (their keys read as defaults) and
  // never overwritten, so a damaged huge file is not replaced by a tiny one.
  static constexpr size_t kDefaultMaxFileSize = 64u << 20;
  static size_t MaxFileSize();
  static void SetMaxFileSize(size_t bytes);  // tests use a small limit

  // mode: permission bits used when the file is created (0600 for files that
  // hold secrets).
  explicit TIniFileEx(std::string file_name, uint32_t create_mode = 0644);
  ~TIniFileEx();
  TIniFileEx(const TIniFileEx&) = delete;
  TIniFileEx& operator=(const TIniFileEx&) = delete;

  const std::string& FileName() const { return file_name_; }
  // False when the file existed but could not be read or was too large.
  bool Loaded() const { return load_ok_; }

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // Not a number: def.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
  int64_t ReadInt64(const std::string& section, const std::string& key, int64_t def) const;
  // An integer; any non-zero value is true, a non-number is def.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  bool ReadBoolean(const std::string& section, const std::string& key, bool def) const {
    return ReadBool(section, key, def);
  }
  // Date-time in the locale's text form (see platform/locale_text.h); text
  // that does not read as a date-time gives def.
  double ReadDateTime(const std::string& section, const std::string& key, double def) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int64_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);
  void WriteBoolean(const std::string& section, const std::string& key, bool value) {
    WriteBool(section, key, value);
  }
  void WriteDateTime(const std::string& section, const std::string& key, double value);

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  TStringList ReadSections() const;
  TStringList ReadSection(const std::string& section) const;  // key names
  // "key=value" lines of a section.
  TStringList ReadSectionValues(const std::string& section) const;
  void DeleteKey(const std::string& section, const std::string& key);
  void EraseSection(const std::string& section);
  // Removes every section, key and comment: the next UpdateFile replaces the
  // file as a whole with what is written after this call.
  void Clear();

  // Numbered lists: name0, name1, ... up to the first missing key or limit
  // entries (0 = no limit).
  void ReadStrings(const std::string& section, const std::string& name, TStringList& list,
                   int limit = 0) const;
  TStringList ReadStrings(const std::string& section, const std::string& name, int limit = 0) const;
  void WriteStrings(const std::string& section, const std::string& name, const TStringList& list);
  void EraseStrings(const std::string& section, const std::string& name);
  // Removes every key of the section whose name begins with prefix (case
  // ignored). An empty section name applies to every section.
  void DeleteKeys(const std::string& section, const std::string& prefix);

  // Writes the recorded changes. Returns false (and leaves the file as it
  // was) when the file cannot be locked, read or written; LastError tells why.
  bool UpdateFile();
  bool Modified() const;
  const std::string& LastError() const { return last_error_; }

  // Replaces the loaded copy with the given file content and forgets pending
  // writes (used where the text does not come from the file itself).
  void LoadFromBytes(std::string_view bytes);

  // Whole-file text of the current copy, as it would be written.
  std::string ToText() const;

  // A value as it stands after "key=" in the file: quoted when the reader
  // would otherwise drop its outer blanks or quotes. For code that edits the
  // file as lines.
  static std::string FormatValue(const std::string& value);

  struct Data;
  struct Op;

 private:
  std::string file_name_;
  uint32_t create_mode_;
  bool load_ok_ = true;
  std::unique_ptr<Data> data_;
  std::vector<Op> ops_;
  std::string last_error_;
  mutable std::mutex mu_;
};

}  // namespace tw
