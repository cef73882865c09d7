/*
 * Reads the boot id from procfs and looks up the login name of the effective user, each giving an
 * empty string on failure.
 */
#include "platform/host_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace tw {

std::string SystemBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!in || !std::getline(in, id)) return std::string();
  return id;
}

std::string CurrentUserName() {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name)
    return std::string();
  // The text lies in buf, so it is copied out here.
  return res->pw_name;
}

}  // namespace tw
