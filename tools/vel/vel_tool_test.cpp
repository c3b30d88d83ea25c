// The vel command runs as a program: help, version and errors.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun runTool(const std::string& args) {
  std::string cmd = std::string(VEL_TOOL_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, {}};
  if (p == nullptr) {
    return r;
  }
  std::array<char, 512> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
    r.out.append(buf.data(), n);
  }
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

} // namespace

TEST(VelTool, HelpListsCommands) {
  ToolRun r = runTool("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("version"), std::string::npos);
  EXPECT_NE(r.out.find("demo"), std::string::npos);
}

TEST(VelTool, VersionPrintsThePackageVersion) {
  ToolRun r = runTool("version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("vel ", 0), 0u) << r.out;
}

TEST(VelTool, UnknownCommandFails) {
  ToolRun r = runTool("no-such-command");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("unknown command"), std::string::npos);
}
