/*
 * Holds an ini file as ordered sections and entries, with lower-cased indexes for lookup. Reads go
 * to the live copy in data_; each change becomes an Op that is applied to that copy and appended
 * to ops_ under the same mutex. UpdateFile parses the file anew, runs the same operations over it
 * in their recorded order and, once the write has succeeded, makes the result the live copy. Since
 * Op::Apply serves both copies, a new kind of change needs a Data method, a kind and a case there,
 * or it would not reach the disk.
 */
#include "core/ini_file.h"

#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/locale_text.h"
#include "platform/paths.h"

namespace tw {

namespace {

// One line of the file: either `raw` is in use or `key` and `value` are, as is_raw tells. The
// field order matters, because Set fills the struct by position.
struct Entry {
  // A line that is not a key (comment, blank, junk) keeps its text in `raw`
  // so that a rewrite does not drop what a person or another program wrote.
  bool is_raw = false;
  std::string key;
  std::string value;
  std::string raw;
};

// The index stores positions in `entries`, so whatever removes or shifts entries must call Reindex
// before the next Find.
struct Section {
  std::string name;
  std::vector<Entry> entries;
  // Lower-cased key -> index of the first entry with that key.
  std::unordered_map<std::string, size_t> index;

  // emplace leaves an existing key alone, which is what makes the first of several equal keys win.
  void Reindex() {
    index.clear();
    for (size_t i = 0; i < entries.size(); ++i)
      if (!entries[i].is_raw) index.emplace(LowerCase(entries[i].key), i);
  }
  const Entry* Find(const std::string& key) const {
    auto it = index.find(LowerCase(key));
    return it == index.end() ? nullptr : &entries[it->second];
  }
  // The pointer is good only until entries are added to or removed from the section.
  Entry* Find(const std::string& key) {
    auto it = index.find(LowerCase(key));
    return it == index.end() ? nullptr : &entries[it->second];
  }
};

// Keys, section names and values are written one per line; a line break in
// any of them would let a value start a new key or section of its own.
std::string OneLine(const std::string& s) {
  std::string r = s;
  for (auto& c : r)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return r;
}

// Takes off one pair only, and both ends must be the same character: a lone quote and "a' stay as
// they are, while two quotes with nothing between become an empty value.
std::string StripQuotes(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The reader drops blanks around a value and one pair of enclosing quotes, so
// a value that would lose either is written inside quotes to read back as is.
std::string QuoteValue(const std::string& v) {
  if (v.empty()) return v;
  // The cast keeps UTF-8 bytes from 0x80 up from counting as blanks where char is signed.
  bool blank_edge =
      static_cast<unsigned char>(v.front()) <= ' ' || static_cast<unsigned char>(v.back()) <= ' ';
  // The value "a" with its quotes is written as ""a"", and the reader's single strip gives "a"
  // back. A value that is just one quote character needs no wrapping, since the reader leaves it
  // alone.
  bool quoted = v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
  return blank_edge || quoted ? "\"" + v + "\"" : v;
}

// Raw lines go out untouched, but key lines are rebuilt, so "Key = 'x'" is rewritten as "Key=x".
std::string FormatEntry(const Entry& e) {
  return e.is_raw ? e.raw : e.key + "=" + QuoteValue(e.value);
}

}  // namespace

// `preamble` holds the lines before the first section header. They are written back, but no lookup
// searches them, even if they look like keys.
struct TIniFileEx::Data {
  std::vector<Entry> preamble;
  std::vector<Section> sections;
  std::unordered_map<std::string, size_t> section_index;

  // With a repeated section name the index leads to the first one; the later ones stay in
  // `sections` and are still written out.
  void ReindexSections() {
    section_index.clear();
    for (size_t i = 0; i < sections.size(); ++i)
      section_index.emplace(LowerCase(sections[i].name), i);
  }
  Section* Find(const std::string& name) {
    auto it = section_index.find(LowerCase(name));
    return it == section_index.end() ? nullptr : &sections[it->second];
  }
  const Section* Find(const std::string& name) const {
    auto it = section_index.find(LowerCase(name));
    return it == section_index.end() ? nullptr : &sections[it->second];
  }
  // The name is cleaned the way it will read back, so that the section is found again after a
  // reload. Adding another section may move the vector and invalidate the returned reference.
  Section& FindOrAdd(const std::string& raw_name) {
    std::string name = OneLine(Trim(raw_name));
    if (Section* s = Find(name)) return *s;
    sections.push_back(Section{name, {}, {}});
    section_index.emplace(LowerCase(name), sections.size() - 1);
    return sections.back();
  }

  void Parse(const std::string& text) {
    preamble.clear();
    sections.clear();
    std::vector<Entry>* target = &preamble;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      // CR LF, LF and lone CR all end a line.
      if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
        ++end;
      pos = end + 1;
      // A text that ends with a line break leaves one empty remainder, which is not a line;
      // without this check each save and load would see an extra blank line.
      if (pos > text.size() && line.empty()) break;

      std::string t = Trim(line);
      if (!t.empty() && t[0] == '[') {
        // "[ Main ] note" gives "Main" and the rest of the line is dropped; without a closing
        // bracket the name runs to the end of the line.
        size_t close = t.find(']');
        std::string name =
            Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        sections.push_back(Section{name, {}, {}});
        // push_back may have moved the sections, so the target is set again before another entry
        // is stored.
        target = &sections.back().entries;
        continue;
      }
      Entry e;
      size_t eq = t.find('=');
      // Blank lines, lines starting with ";", and lines with no "=" or nothing before it are kept
      // raw, with their indentation.
      if (t.empty() || t[0] == ';' || eq == std::string::npos || eq == 0) {
        e.is_raw = true;
        e.raw = line;
      } else {
        // The first "=" divides the line: "url=a=b" has the key "url" and the value "a=b".
        e.key = TrimRight(t.substr(0, eq));
        e.value = StripQuotes(Trim(t.substr(eq + 1)));
      }
      target->push_back(std::move(e));
    }
    // Blank lines at the end of a section belong to the layout, not the data.
    for (auto& s : sections) {
      while (!s.entries.empty() && s.entries.back().is_raw && Trim(s.entries.back().raw).empty())
        s.entries.pop_back();
      // Entries were appended without touching the index, so it is built here in one go.
      s.Reindex();
    }
    // Until this call section_index still describes the sections from before the parse.
    ReindexSections();
  }

  // The preamble must come first, since after any header its lines would read back as part of that
  // section.
  std::string Serialize() const {
    std::string out;
    for (const auto& e : preamble) out += FormatEntry(e) + "\r\n";
    for (const auto& s : sections) {
      out += "[" + s.name + "]\r\n";
      for (const auto& e : s.entries) out += FormatEntry(e) + "\r\n";
    }
    return out;
  }

  // Mutations, shared by the live copy and the replay onto the file on disk.
  void Set(const std::string& section, const std::string& raw_key, const std::string& value) {
    Section& s = FindOrAdd(section);
    std::string key = OneLine(Trim(raw_key));
    if (Entry* e = s.Find(key)) {
      // Only the value changes; the entry keeps its place in the file and the spelling of its key.
      e->value = value;
      return;
    }
    s.entries.push_back(Entry{false, key, value, {}});
    s.index.emplace(LowerCase(key), s.entries.size() - 1);
  }
  void Delete(const std::string& section, const std::string& key) {
    Section* s = Find(section);
    if (!s) return;
    auto it = s->index.find(LowerCase(key));
    if (it == s->index.end()) return;
    s->entries.erase(s->entries.begin() + it->second);
    // The erase moved all later entries down by one, so their stored positions are out of date.
    s->Reindex();
  }
  void Clear() {
    preamble.clear();
    sections.clear();
    section_index.clear();
  }
  void EraseSection(const std::string& section) {
    bool changed = false;
    // Walks backwards so that an erase does not shift sections still to be visited; every section
    // of that name goes.
    for (size_t i = sections.size(); i-- > 0;) {
      if (SameText(sections[i].name, section)) {
        sections.erase(sections.begin() + i);
        changed = true;
      }
    }
    if (changed) ReindexSections();
  }
  // One pass over the section: deleting the elements one by one would make
  // a long list quadratic. Every copy of a numbered key goes, so a repeated
  // key in a hand-edited file cannot resurface as an element later.
  void EraseStrings(const std::string& section, const std::string& name) {
    Section* s = Find(section);
    if (!s) return;
    std::unordered_set<std::string> doomed;
    // Stops at the first gap, like ReadStrings: with name0, name1 and name3 present, name3 stays.
    for (int i = 0;; ++i) {
      std::string k = LowerCase(name + std::to_string(i));
      if (s->index.find(k) == s->index.end()) break;
      doomed.insert(std::move(k));
    }
    if (doomed.empty()) return;
    std::erase_if(s->entries,
                  [&](const Entry& e) { return !e.is_raw && doomed.count(LowerCase(e.key)); });
    s->Reindex();
  }
  // Goes through all sections rather than the index, so repeated sections are covered as well. Raw
  // lines are tested too, without their leading blanks: a comment line goes when its text begins
  // with the prefix.
  void DeleteKeys(const std::string& section, const std::string& prefix) {
    for (auto& s : sections) {
      if (!section.empty() && !SameText(s.name, section)) continue;
      size_t before = s.entries.size();
      std::erase_if(s.entries, [&](const Entry& e) {
        return StartsText(prefix, e.is_raw ? TrimLeft(e.raw) : e.key);
      });
      if (s.entries.size() != before) s.Reindex();
    }
  }
};

std::string TIniFileEx::FormatValue(const std::string& value) {
  return QuoteValue(value);
}

// Shared by all instances and read at each load and save, so a new limit also applies to objects
// that already exist.
static std::atomic<size_t> g_max_file_size{TIniFileEx::kDefaultMaxFileSize};

size_t TIniFileEx::MaxFileSize() {
  return g_max_file_size;
}
void TIniFileEx::SetMaxFileSize(size_t bytes) {
  g_max_file_size = bytes;
}

// A recorded change. `key` holds the list name for kEraseStrings and the prefix for kDeleteKeys;
// `value` is used by kSet alone.
struct TIniFileEx::Op {
  enum Kind { kSet, kDelete, kEraseSection, kEraseStrings, kDeleteKeys, kClear } kind;
  std::string section, key, value;

  void Apply(Data& d) const {
    switch (kind) {
      case kSet:
        d.Set(section, key, value);
        break;
      case kDelete:
        d.Delete(section, key);
        break;
      case kEraseSection:
        d.EraseSection(section);
        break;
      case kEraseStrings:
        d.EraseStrings(section, key);
        break;
      case kDeleteKeys:
        d.DeleteKeys(section, key);
        break;
      case kClear:
        d.Clear();
        break;
    }
  }
};

TIniFileEx::TIniFileEx(std::string file_name, uint32_t create_mode)
    : file_name_(std::move(file_name)), create_mode_(create_mode), data_(std::make_unique<Data>()) {
  // A missing file is no error: the object starts empty, Loaded stays true and the first save
  // creates the file.
  if (!FileExists(file_name_)) return;
  std::string bytes, err;
  if (!ReadFileBytes(file_name_, bytes, MaxFileSize(), &err)) {
    // The object remains usable and still records writes; UpdateFile reads the file again and
    // gives up if that fails too.
    load_ok_ = false;
    last_error_ = err;
    return;
  }
  data_->Parse(DecodeTextFile(bytes));
}

// With no recorded changes UpdateFile returns before it touches the lock or the disk.
TIniFileEx::~TIniFileEx() {
  // Reporting and configuration writes never stop the caller; the error is
  // available through LastError to callers that flush explicitly.
  UpdateFile();
}

// A key that is present with an empty value returns the empty text, not def. The result is a copy,
// so it outlives the lock.
std::string TIniFileEx::ReadString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
  std::lock_guard lock(mu_);
  const Section* s = data_->Find(section);
  if (!s) return def;
  const Entry* e = s->Find(key);
  return e ? e->value : def;
}

int32_t TIniFileEx::ReadInteger(const std::string& section, const std::string& key,
                                int32_t def) const {
  return StrToIntDef(ReadString(section, key, ""), def);
}

int64_t TIniFileEx::ReadInt64(const std::string& section, const std::string& key,
                              int64_t def) const {
  return StrToInt64Def(ReadString(section, key, ""), def);
}

// Only numbers count: "true" is not one and gives def, while "-1" is true.
bool TIniFileEx::ReadBool(const std::string& section, const std::string& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFileEx::ReadDateTime(const std::string& section, const std::string& key,
                                double def) const {
  std::string text = ReadString(section, key, "");
  TDateTime dt;
  if (text.empty() || !TryStrToDateTime(text, dt)) return def;
  return dt;
}

void TIniFileEx::WriteString(const std::string& section, const std::string& key,
                             const std::string& value) {
  std::lock_guard lock(mu_);
  // Line breaks are removed before the change is recorded, so the live copy and the replay get the
  // same text. The operation is applied first because the move into ops_ empties it.
  Op op{Op::kSet, OneLine(section), OneLine(key), OneLine(value)};
  op.Apply(*data_);
  ops_.push_back(std::move(op));
}

void TIniFileEx::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFileEx::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFileEx::WriteDateTime(const std::string& section, const std::string& key, double value) {
  WriteString(section, key, DateTimeToStr(value));
}

// The loaded text is not recorded as a change: a later UpdateFile replays just the writes made
// after this call onto the file on disk, and does nothing if there are none.
void TIniFileEx::LoadFromBytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_->Parse(DecodeTextFile(bytes));
  ops_.clear();
}

bool TIniFileEx::SectionExists(const std::string& section) const {
  std::lock_guard lock(mu_);
  return data_->Find(section) != nullptr;
}

bool TIniFileEx::ValueExists(const std::string& section, const std::string& key) const {
  std::lock_guard lock(mu_);
  const Section* s = data_->Find(section);
  return s && s->Find(key);
}

TStringList TIniFileEx::ReadSections() const {
  std::lock_guard lock(mu_);
  TStringList out;
  // A repeated section is listed once, under its first spelling.
  std::unordered_set<std::string> seen;
  for (const auto& s : data_->sections)
    if (seen.insert(LowerCase(s.name)).second) out.push_back(s.name);
  return out;
}

// Lists the first section of that name in file order; a key that occurs twice is listed twice.
TStringList TIniFileEx::ReadSection(const std::string& section) const {
  std::lock_guard lock(mu_);
  TStringList out;
  if (const Section* s = data_->Find(section))
    for (const auto& e : s->entries)
      if (!e.is_raw) out.push_back(e.key);
  return out;
}

TStringList TIniFileEx::ReadSectionValues(const std::string& section) const {
  std::lock_guard lock(mu_);
  TStringList out;
  if (const Section* s = data_->Find(section))
    for (const auto& e : s->entries)
      if (!e.is_raw) out.push_back(e.key + "=" + e.value);
  return out;
}

// Recorded even if the live copy lacks the key, because another process may have added it to the
// file by the time of the save.
void TIniFileEx::DeleteKey(const std::string& section, const std::string& key) {
  std::lock_guard lock(mu_);
  Op op{Op::kDelete, section, key, {}};
  op.Apply(*data_);
  ops_.push_back(std::move(op));
}

void TIniFileEx::EraseSection(const std::string& section) {
  std::lock_guard lock(mu_);
  Op op{Op::kEraseSection, section, {}, {}};
  op.Apply(*data_);
  ops_.push_back(std::move(op));
}

// Earlier operations stay in ops_, but the replay wipes their effect when it reaches this one.
void TIniFileEx::Clear() {
  std::lock_guard lock(mu_);
  Op op{Op::kClear, {}, {}, {}};
  op.Apply(*data_);
  ops_.push_back(std::move(op));
}

// ReadString takes the mutex for each element. It is not recursive, so this method must not hold
// it, and a list that another thread is changing can be read half old, half new.
void TIniFileEx::ReadStrings(const std::string& section, const std::string& name, TStringList& list,
                             int limit) const {
  list.clear();
  for (int i = 0; limit <= 0 || i < limit; ++i) {
    std::string v = ReadString(section, name + std::to_string(i), kNoValue);
    if (v == kNoValue) break;
    list.push_back(std::move(v));
  }
}

TStringList TIniFileEx::ReadStrings(const std::string& section, const std::string& name,
                                    int limit) const {
  TStringList list;
  ReadStrings(section, name, list, limit);
  return list;
}

void TIniFileEx::WriteStrings(const std::string& section, const std::string& name,
                              const TStringList& list) {
  // Without the erase a shorter list would keep its old tail: writing three items over five would
  // leave name3 and name4 to be read as members.
  EraseStrings(section, name);
  for (size_t i = 0; i < list.size(); ++i) WriteString(section, name + std::to_string(i), list[i]);
}

// On replay the elements are counted anew in the file, so a list that has grown on disk meanwhile
// is removed to its own end.
void TIniFileEx::EraseStrings(const std::string& section, const std::string& name) {
  std::lock_guard lock(mu_);
  Op op{Op::kEraseStrings, section, name, {}};
  op.Apply(*data_);
  ops_.push_back(std::move(op));
}

void TIniFileEx::DeleteKeys(const std::string& section, const std::string& prefix) {
  std::lock_guard lock(mu_);
  Op op{Op::kDeleteKeys, section, prefix, {}};
  op.Apply(*data_);
  ops_.push_back(std::move(op));
}

// Tells whether operations are waiting, even if they left the content as it was.
bool TIniFileEx::Modified() const {
  std::lock_guard lock(mu_);
  return !ops_.empty();
}

std::string TIniFileEx::ToText() const {
  std::lock_guard lock(mu_);
  return data_->Serialize();
}

bool TIniFileEx::UpdateFile() {
  // Held during all of the file work, so other threads' reads and writes on this object wait until
  // the save ends.
  std::lock_guard lock(mu_);
  if (ops_.empty()) return true;
  std::string folder = ExtractFilePath(file_name_);
  // A bare file name has no folder part, and the lock needs one.
  if (folder.empty()) folder = "./";
  // The folder lock serialises writers of every ini file in the folder; the
  // rename keeps readers, who take no lock, from seeing a partial file.
  TFileLock flock(folder);
  if (!flock.Lock(true, true)) {
    last_error_ = "cannot lock " + folder;
    return false;
  }
  // The replay works on a separate copy, so an error on the way leaves data_ and ops_ as they
  // were.
  Data disk;
  if (FileExists(file_name_)) {
    std::string bytes, err;
    if (!ReadFileBytes(file_name_, bytes, MaxFileSize(), &err)) {
      last_error_ = err;
      return false;
    }
    disk.Parse(DecodeTextFile(bytes));
  }
  // Order counts: a set after a delete of the same key must leave the key in place.
  for (const auto& op : ops_) op.Apply(disk);
  std::string err;
  if (!WriteFileAtomic(file_name_, EncodeUtf16LeBom(disk.Serialize()), create_mode_, &err)) {
    last_error_ = err;
    return false;
  }
  *data_ = std::move(disk);
  // Cleared only after a successful write, so a failed save can be repeated, at the latest by the
  // destructor. The live copy now also has what other processes wrote.
  ops_.clear();
  last_error_.clear();
  return true;
}

}  // namespace tw
