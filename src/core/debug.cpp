#include "core/debug.h"

#include <cstdio>
#include <mutex>

#include "core/config.h"
#include "core/str_utils.h"
#include "platform/datetime.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/private_files.h"

namespace tw {

namespace {

std::mutex& AppendMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex g_instance_mu;
TDebug* g_instance = nullptr;

}  // namespace

void AppendTextLine(const std::string& text, const std::string& file) {
  // The texts quote names and replies from servers: none may break the
  // line or carry escape sequences to whoever reads the file.
  std::string bytes = EncodeUtf16Le("\r\n" + EscapeControlChars(text, true));
  std::lock_guard<std::mutex> lock(AppendMutex());
  FILE* f = OpenFile(file, "ab");
  if (!f) return;
  // One write per line keeps the lines of several processes whole.
  std::setvbuf(f, nullptr, _IOFBF, bytes.size() + 16);
  // An empty file (also one a user made to switch debug mode on) has no
  // encoding yet; the byte-order mark makes it readable as UTF-16.
  if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) == 0) bytes.insert(0, "\xFF\xFE", 2);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TDebug::TDebug() {
  debug_mode_ = FileExists(DebugFile());
}

TDebug* TDebug::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  if (!g_instance) g_instance = new TDebug();
  return g_instance;
}

void TDebug::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  delete g_instance;
  g_instance = nullptr;
}

std::string TDebug::DebugFile() const {
  return TConfig::GetInstance()->DebugFolder() + "Debug.txt";
}

void TDebug::SetDebugMode(bool on) {
  debug_mode_ = on;
  if (!on) DeleteFile(DebugFile());
}

void TDebug::Output(const std::string& message) {
  if (!DebugMode()) return;
  AppendTextLine(TimeToStr(NowLocal()) + "\t" + message, DebugFile());
}

void DebugLog(const std::string& text) {
  TDebug::GetInstance()->Output(text);
}

void CheckingLog(const std::string& text) {
  if (!TDebug::GetInstance()->DebugMode()) return;
  AppendTextLine(text, TConfig::GetInstance()->DebugFolder() + "Checking_FTPS.txt");
}

}  // namespace tw
