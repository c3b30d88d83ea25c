// The vel command runs as a program: help, version and errors.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <string>

TEST(VelTool, HelpListsCommands) {
  ToolRun r = runVel("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("version"), std::string::npos);
  EXPECT_NE(r.out.find("demo"), std::string::npos);
}

TEST(VelTool, VersionPrintsThePackageVersion) {
  ToolRun r = runVel("version");
  EXPECT_EQ(r.status, 0);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(r.out.rfind("vel ", 0), 0u) << r.out;
}

TEST(VelTool, UnknownCommandFails) {
  ToolRun r = runVel("no-such-command");
  // Exactly 2, as a nonzero check would also accept the 1 that other failures return.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("unknown command"), std::string::npos);
}
