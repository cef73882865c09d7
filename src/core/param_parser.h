#pragma once
// Named values carried in one string as entries " /name=value": the runner's
// command line and the messages that runners and the scheduler post to the
// desktop window use this form.
//
// Syntax: the string is cut at every run of blanks followed by "/"; in each
// piece the text before the first "=" (trimmed) is the name and everything
// after it, untrimmed, is the value. A piece without "=" or with an empty
// name is dropped, so a bare flag such as " /debug" is lost. Values may hold
// blanks, "=" and "/", but a blank directly before "/" would start a new
// entry; AsString therefore writes such a blank (and "%") in percent form,
// and Parse reads "%20" and "%25" back, so that text taken from file names
// or server messages can never add entries of its own.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"

namespace tw {

class TParamParser {
 public:
  // Called with the text of each non-blank piece that Parse drops; lets the
  // owner put lost flags into its debug output. Parsing itself never fails.
  using TParseErrorEvent = std::function<void(const std::string& piece)>;

  TParamParser() = default;
  explicit TParamParser(std::string_view text) { Parse(text); }

  // Replaces all entries by those read from text. Always returns an empty
  // string: the syntax has no error, only pieces that are dropped.
  std::string Parse(std::string_view text);

  // Names compare trimmed and ignoring case; when a name occurs more than
  // once the getters use the first occurrence.
  bool Exists(std::string_view name) const;
  // Surrounding double quotes are removed; the stored marker of an empty
  // value ("no-value", any case) reads as "".
  std::string GetString(std::string_view name) const;
  std::string GetString(std::string_view name, std::string_view def) const;
  // Appends the stored values of every entry of that name, in order, as
  // they are held (quotes and the empty-value marker included); returns the
  // new size of out.
  int GetStrings(std::string_view name, std::vector<std::string>& out) const;
  // 0 when absent or not a number.
  int64_t GetInteger(std::string_view name) const;
  // Regional date-time text, else the digits yyyymmdd[hh[nn[ss]]]; 0 when
  // absent or unreadable.
  TDateTime GetDateTime(std::string_view name) const;
  // "yes", "true" or "1", any case.
  bool GetBoolean(std::string_view name) const;
  bool ValueIs(std::string_view name, std::string_view value) const;

  int GetCount() const { return static_cast<int>(FParams.size()); }
  void Clear() { FParams.clear(); }

  // Each appends an entry; an existing one of the same name stays.
  void SetString(std::string_view name, std::string_view value);
  void SetInteger(std::string_view name, int64_t value);
  void SetDateTime(std::string_view name, TDateTime value);

  // " /name=value" for every entry, in order (the text begins with a blank).
  std::string AsString() const;

  TParseErrorEvent OnParseError;

 private:
  struct TEntry {
    std::string name;
    std::string value;
  };
  const TEntry* Find(std::string_view name) const;

  std::vector<TEntry> FParams;
};

}  // namespace tw
