#pragma once
// A stand-in for systemctl in a scratch folder. It records every command
// line it gets, one per line, and answers from a table: an answer set for a
// verb gives that verb's exit status and text; without one it behaves like
// a willing service manager that keeps the unit's state ("start" makes it
// active, "stop" inactive, "is-active" reports it).
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tw::test {

class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::string& folder) : dir_(folder) {
    WriteAll(dir_ + "systemctl",
             "#!/bin/sh\n"
             "dir='" +
                 dir_ +
                 "'\n"
                 "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                 "verb=''\n"
                 "for a in \"$@\"; do case \"$a\" in -*) ;; *) verb=\"$a\"; break;; esac; done\n"
                 "if [ -f \"$dir/answer-$verb\" ]; then\n"
                 "  status=$(head -n 1 \"$dir/answer-$verb\")\n"
                 "  if [ \"$status\" = 0 ]; then tail -n +2 \"$dir/answer-$verb\";\n"
                 "  else tail -n +2 \"$dir/answer-$verb\" >&2; fi\n"
                 "  exit \"$status\"\n"
                 "fi\n"
                 "case \"$verb\" in\n"
                 "  start) echo active > \"$dir/state\";;\n"
                 "  stop) echo inactive > \"$dir/state\";;\n"
                 "  is-active) s=$(cat \"$dir/state\" 2>/dev/null || echo inactive); echo \"$s\"\n"
                 "    [ \"$s\" = active ] && exit 0; exit 3;;\n"
                 "esac\n"
                 "exit 0\n");
    chmod((dir_ + "systemctl").c_str(), 0755);
  }

  std::string Path() const { return dir_ + "systemctl"; }
  // The verb's next answers: exit status and what it prints (to standard
  // error when the status is not 0, as systemctl does).
  void Answer(const std::string& verb, int status, const std::string& text) const {
    WriteAll(dir_ + "answer-" + verb, std::to_string(status) + "\n" + text + "\n");
  }
  void SetState(const std::string& state) const { WriteAll(dir_ + "state", state + "\n"); }
  // The command lines so far, without the program.
  std::vector<std::string> Calls() const {
    std::istringstream in(ReadAll(dir_ + "calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void ClearCalls() const { WriteAll(dir_ + "calls", ""); }

 private:
  std::string dir_;
};

}  // namespace tw::test
