#include "core/command_line_info.h"

namespace tw {

namespace {

bool Has(const std::string& arg, const char* option) {
  return arg.find(option) != std::string::npos;
}

}  // namespace

bool TCommandLineInfo::Add(const std::string& arg) {
  if (Has(arg, "/NOLOG")) {
    NoLog = true;
  } else if (Has(arg, "/DEBUG")) {
    // Debug mode follows the debug file, not the command line.
  } else if (Has(arg, "/MARKASUNCHANGED")) {
    MarkAsUnchanged = true;
  } else if (Has(arg, "/SHUTDOWN")) {
    Shutdown = true;
  } else if (Has(arg, "/ALLPROFILE")) {
    Enabled = true;
    AllProfile = true;
  } else if (size_t pos = arg.find("/PROFILE:"); pos != std::string::npos) {
    std::string name = arg.substr(pos + 9);
    // Generated command lines quote the name; a caller that passes the
    // quotes through (no shell in between) must still find the profile.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    Enabled = true;
    AddProfile(name);
  }
  return true;
}

bool TCommandLineInfo::NextProfile(std::string& name) {
  if (Profiles.empty()) return false;
  name = Profiles.front();
  Profiles.pop_front();
  return true;
}

}  // namespace tw
