#pragma once
// Text helpers shared by every module. Strings are UTF-8 throughout; stored
// files that the system writes for Windows compatibility are UTF-16 and are
// converted at the edge with the codec functions below.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

using TStringList = std::vector<std::string>;

// Case-insensitive comparisons fold A-Z only, like the stored formats expect
// (item keys, ini keys); other characters compare as bytes.
char LowerAscii(char c);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool ContainsText(std::string_view s, std::string_view sub);
size_t PosText(std::string_view sub, std::string_view s);  // npos when absent

std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Splits at any of the delimiter characters; empty parts are kept.
TStringList SplitString(std::string_view s, std::string_view delims);
std::string JoinStrings(const TStringList& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string ReplaceText(std::string_view s, std::string_view from, std::string_view to);

// Decimal integers with an optional sign and surrounding blanks, or "$"/"0x"
// hexadecimal. Anything else, or a value out of range, fails.
bool TryStrToInt(std::string_view s, int32_t& out);
bool TryStrToInt64(std::string_view s, int64_t& out);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
std::string IntToStr(int64_t v);

// UTF-8 <-> UTF-16. Malformed input never fails: an invalid UTF-8 byte is
// taken as the Latin-1 character of that value (older ANSI files), an
// unpaired surrogate becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Bytes of a text file to UTF-8: UTF-16 LE/BE with BOM, UTF-8 with or
// without BOM.
std::string DecodeTextFile(std::string_view bytes);
// UTF-16 LE bytes with the BOM FF FE (lines are converted by the caller).
std::string EncodeUtf16LeBom(std::string_view utf8);
std::string EncodeUtf16Le(std::string_view utf8);

// A name from a server or a disk made safe to show in a line of text (the
// sync log, the debug output, the terminal): the C0 controls 0x00-0x1F, DEL
// and the C1 controls U+0080-U+009F are written as "\xNN", so a name can
// neither start a new line nor send escape sequences to a terminal. A tab
// stays when keep_tabs is set: the log's own lines separate fields with it.
std::string EscapeControlChars(std::string_view text, bool keep_tabs = false);

}  // namespace tw
