#pragma once
// Debug output. Debug mode is on while "Debug.txt" exists in the debug
// folder, so a user can switch it on by creating the file and every process
// (desktop, runners, service) follows the same switch. There are no log
// levels: a line is written or not.
#include <atomic>
#include <string>

namespace tw {

// Appends one line to a text file meant for people: a new file starts with
// the UTF-16 LE byte-order mark, and every line is written as CR LF followed
// by the text, its control characters escaped (EscapeControlChars, tabs
// kept). Lines from all threads of the process are serialised. Errors
// are swallowed: reporting never stops the work it reports on.
void AppendTextLine(const std::string& text, const std::string& file);

class TDebug {
 public:
  // Created on first use; debug mode is on exactly when the debug file
  // exists at that moment.
  static TDebug* GetInstance();
  static void DeleteInstance();

  bool DebugMode() const { return debug_mode_.load(); }
  // Switching off deletes the debug file, so the next start is off too.
  void SetDebugMode(bool on);
  // "<debug folder>Debug.txt".
  std::string DebugFile() const;
  // In debug mode: current time (regional long-time form), a tab, the text.
  void Output(const std::string& message);

 private:
  TDebug();
  std::atomic<bool> debug_mode_{false};
};

// TDebug::GetInstance()->Output(text).
void DebugLog(const std::string& text);
// In debug mode, appends to the FTPS command transcript "Checking_FTPS.txt"
// of the debug folder.
void CheckingLog(const std::string& text);

}  // namespace tw
