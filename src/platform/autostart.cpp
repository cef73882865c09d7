/*
 * Turns starting with the session on or off by writing or deleting one desktop entry, and tells
 * whether it is on by parsing that same file. Nothing is kept between calls, so the entry on disk
 * is the only record. SetAutoStart passes the program path through ExecValue, while
 * AutoStartEnabled only checks that the Exec value is not empty and does not unescape it.
 */
#include "platform/autostart.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace tw {

namespace {

// The entry format quotes an argument and then escapes the value as a
// string, so a backslash in the path ends up as four.
std::string ExecValue(const std::string& program) {
  const bool needs_quotes = program.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string quoted;
  for (char c : program) {
    // Inside quotes these four characters need a backslash, which the second loop then doubles: /a
    // b$c is quoted as "/a b\$c" and returned as "/a b\\$c".
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';  // field codes
  }
  if (needs_quotes) quoted = "\"" + quoted + "\"";
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

std::string AutoStartEntryPath() {
  return UserConfigHome() + "autostart/tidewell.desktop";
}

bool AutoStartEnabled() {
  std::string text;
  if (!ReadFileBytes(AutoStartEntryPath(), text, 1 << 20)) return false;
  std::istringstream in(text);
  std::string line;
  bool in_entry = false, has_exec = false, off = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Exec") has_exec = !value.empty();
    // Either switch wins wherever it stands in the group, since off is never reset; of several
    // Exec lines the last one counts.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false"))
      off = true;
  }
  return has_exec && !off;
}

bool SetAutoStart(bool enable, const std::string& program_path) {
  const std::string path = AutoStartEntryPath();
  // An entry that is already gone counts as success, so switching off twice returns true.
  if (!enable) return unlink(path.c_str()) == 0 || errno == ENOENT;
  // A line break would end the Exec line and let the rest become keys.
  if (program_path.empty() || program_path.find_first_of("\r\n") != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (!ForceDirectories(ExtractFilePath(path))) return false;
  // The whole entry is rebuilt, so enabling also drops a Hidden=true that was in the old one.
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tidewell\n"
      "Exec=" +
      ExecValue(program_path) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(path, entry, 0644);
}

}  // namespace tw
