/*
 * Runs ClassifySessionEnd against a shell script that takes the place of systemctl, so that
 * several answers of the service manager can be tried without a real shutdown. The tool's path is
 * state that outlives a call, so it is set before each classification and set once more at the
 * end.
 */
#include "platform/session_end.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(SessionEnd, OnlyAStoppingSystemMeansShutdown) {
  struct Case {
    const char* name;
    const char* script;  // body of the stand-in systemctl
    TSessionEnd expected;
  } cases[] = {
      {"running", "echo running; exit 0", TSessionEnd::Logoff},
      {"degraded", "echo degraded; exit 1", TSessionEnd::Logoff},
      {"stopping", "echo stopping; exit 1", TSessionEnd::Shutdown},
      {"stopping after a warning", "echo 'Warning: bus slow' >&2; echo stopping; exit 1",
       TSessionEnd::Shutdown},
      {"starting", "echo starting; exit 1", TSessionEnd::Logoff},
      {"no bus", "echo 'Failed to connect to bus' >&2; exit 1", TSessionEnd::Logoff},
  };
  test::TempDir dir;
  const std::string tool = dir.file("systemctl");
  const std::string args = dir.file("args");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are saved before the case's own lines, because those end in exit and nothing
    // after them would run.
    test::WriteAll(tool, "#!/bin/sh\necho \"$@\" > '" + args + "'\n" + c.script + "\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    SetSystemctlPath(tool);
    EXPECT_EQ(ClassifySessionEnd(), c.expected);
    EXPECT_EQ(test::ReadAll(args), "is-system-running\n");
  }
  // No file of this name was made, so this covers a systemctl that cannot be started.
  SetSystemctlPath(dir.file("missing"));
  EXPECT_EQ(ClassifySessionEnd(), TSessionEnd::Logoff);
  SetSystemctlPath("");
}

}  // namespace
}  // namespace tw
