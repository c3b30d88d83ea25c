// Test entry point shared by every test binary: each test process gets a
// fresh, private VEL_ROOT so the stand-in's state and runtime folders (INI
// files, registry, named objects, spooler) never leak between tests or into
// the user's own folders. Set VEL_KEEP_ROOT=1 to keep the folder for a look.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string g_root;
pid_t g_owner = 0;

void removeRoot() {
  // Only the process that made the folder removes it; forked children exit
  // through _exit or inherit this handler and must not delete it under the
  // parent's feet.
  if (g_root.empty() || getpid() != g_owner || std::getenv("VEL_KEEP_ROOT") != nullptr) {
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

} // namespace

int main(int argc, char** argv) {
  if (std::getenv("VEL_TEST_INHERIT_ROOT") == nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vel-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    g_root = tmpl;
    setenv("VEL_ROOT", g_root.c_str(), 1);
    g_owner = getpid();
    std::atexit(removeRoot);
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
