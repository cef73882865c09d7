#include "core/param_parser.h"

#include "core/str_utils.h"
#include "platform/locale_text.h"

namespace tw {

namespace {

// Stored in place of an empty value, so that " /name=" still counts as an
// entry; the getters turn it back into "".
constexpr std::string_view kNoValue = "no-value";

std::string StripQuotes(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Only the two sequences that AsString produces are read back; any other
// "%" stays as written, so plain command lines keep their meaning.
std::string DecodeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && v[i + 1] == '2' &&
        (v[i + 2] == '0' || v[i + 2] == '5')) {
      out += v[i + 2] == '0' ? ' ' : '%';
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A blank that would end the value early, either because "/" follows it or
// because it trails the value (the separator of the next entry swallows
// trailing blanks), is written as "%20"; "%" itself becomes "%25".
std::string EncodeValue(std::string_view v) {
  size_t trailing = v.size();
  while (trailing > 0 && v[trailing - 1] == ' ') --trailing;
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '%') {
      out += "%25";
    } else if (c == ' ' && (i >= trailing || (i + 1 < v.size() && v[i + 1] == '/'))) {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::string TParamParser::Parse(std::string_view text) {
  FParams.clear();
  std::string s = " ";
  s.append(text);

  // Cut at each run of blanks that ends in "/"; the cut removes the blanks
  // and the slash. The piece before the first cut is normally empty.
  std::vector<std::string_view> pieces;
  std::string_view all = s;
  size_t start = 0;
  size_t i = 0;
  while (i < all.size()) {
    if (all[i] != ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < all.size() && all[j] == ' ') ++j;
    if (j < all.size() && all[j] == '/') {
      pieces.push_back(all.substr(start, i - start));
      start = j + 1;
      i = j + 1;
    } else {
      i = j;
    }
  }
  pieces.push_back(all.substr(start));

  for (size_t n = 0; n < pieces.size(); ++n) {
    std::string_view piece = pieces[n];
    size_t eq = piece.find('=');
    std::string name = eq == std::string_view::npos ? std::string() : Trim(piece.substr(0, eq));
    if (name.empty()) {
      if (OnParseError && !Trim(piece).empty()) OnParseError(std::string(piece));
      continue;
    }
    std::string value = DecodeValue(piece.substr(eq + 1));
    if (value.empty()) value = kNoValue;
    FParams.push_back({std::move(name), std::move(value)});
  }
  return std::string();
}

const TParamParser::TEntry* TParamParser::Find(std::string_view name) const {
  std::string key = Trim(name);
  for (const TEntry& e : FParams)
    if (SameText(e.name, key)) return &e;
  return nullptr;
}

bool TParamParser::Exists(std::string_view name) const {
  return Find(name) != nullptr;
}

std::string TParamParser::GetString(std::string_view name) const {
  const TEntry* e = Find(name);
  if (!e || SameText(e->value, kNoValue)) return std::string();
  return StripQuotes(e->value);
}

std::string TParamParser::GetString(std::string_view name, std::string_view def) const {
  if (!Exists(name)) return StripQuotes(def);
  return GetString(name);
}

int TParamParser::GetStrings(std::string_view name, std::vector<std::string>& out) const {
  std::string key = Trim(name);
  for (const TEntry& e : FParams)
    if (SameText(e.name, key)) out.push_back(e.value);
  return static_cast<int>(out.size());
}

int64_t TParamParser::GetInteger(std::string_view name) const {
  return StrToInt64Def(GetString(name), 0);
}

TDateTime TParamParser::GetDateTime(std::string_view name) const {
  std::string v = GetString(name);
  if (v.empty()) return 0;
  TDateTime dt = 0;
  if (TryStrToDateTime(v, dt)) return dt;
  // Compact form yyyymmddhhnnss; the time part may be cut after any pair.
  if (!AllDigits(v) || v.size() < 8 || v.size() > 14 || v.size() % 2 != 0) return 0;
  auto part = [&](size_t pos, size_t len) {
    return pos + len <= v.size() ? StrToIntDef(std::string_view(v).substr(pos, len), 0) : 0;
  };
  if (!TryEncodeDateTime(part(0, 4), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2),
                         0, dt))
    return 0;
  return dt;
}

bool TParamParser::GetBoolean(std::string_view name) const {
  std::string v = GetString(name);
  return SameText(v, "yes") || SameText(v, "true") || v == "1";
}

bool TParamParser::ValueIs(std::string_view name, std::string_view value) const {
  return Exists(name) && SameText(GetString(name), value);
}

void TParamParser::SetString(std::string_view name, std::string_view value) {
  FParams.push_back({Trim(name), std::string(value)});
}

void TParamParser::SetInteger(std::string_view name, int64_t value) {
  SetString(name, IntToStr(value));
}

void TParamParser::SetDateTime(std::string_view name, TDateTime value) {
  SetString(name, DateTimeToStr(value));
}

std::string TParamParser::AsString() const {
  std::string out;
  for (const TEntry& e : FParams) {
    out += " /";
    out += e.name;
    out += '=';
    out += EncodeValue(e.value);
  }
  return out;
}

}  // namespace tw
