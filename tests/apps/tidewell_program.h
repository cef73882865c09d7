#pragma once
// Starts the desktop program (or another of ours) as its own process with
// standard output and error in files, for tests of the command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tw::test {

struct ProgramResult {
  int exit_code = -1;  // -1: not started or ended by a signal
  std::string out, err;
};

inline pid_t SpawnProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& out_file, const std::string& err_file) {
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline ProgramResult RunProgram(const std::string& exe, const std::vector<std::string>& args) {
  TempDir io;
  ProgramResult r;
  pid_t pid = SpawnProgram(exe, args, io.file("out"), io.file("err"));
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  r.out = ReadAll(io.file("out"));
  r.err = ReadAll(io.file("err"));
  return r;
}

inline std::string TidewellExe() {
  return std::string(TW_BIN_DIR) + "/tidewell";
}

}  // namespace tw::test
