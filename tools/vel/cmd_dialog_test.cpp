// vel dialog draws a template of a resource library to a readable PNG.
#include "platform/gdi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

// Runs the vel program through the shell with its output discarded and checks the exit status and
// the size of the PNG it writes. A run that does not exit normally gives -1, which matches none of
// the expected statuses.
int runVel(const std::string& args) {
  const int st = std::system((std::string(VEL_TOOL_PATH) + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

TEST(VelDialog, DrawsATemplateOfALibrary) {
  const auto out = std::filesystem::path(std::getenv("VEL_ROOT")) / "small.png";
  ASSERT_EQ(runVel("dialog velressample.DLL 131 " + out.string()), 0);
  const auto img = vel::platform::readPng(out);
  EXPECT_GT(img.width, 100);
  EXPECT_GT(img.height, 50);
  // Status 1 is for a template or library that is not found, 2 for missing arguments.
  EXPECT_EQ(runVel("dialog velressample.DLL 999 " + out.string()), 1) << "no such template";
  EXPECT_EQ(runVel("dialog nosuchlib.DLL 131 " + out.string()), 1);
  EXPECT_EQ(runVel("dialog velressample.DLL"), 2);
}
