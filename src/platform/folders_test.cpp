/*
 * Checks where the per-user and package folders lie and how Windows paths are mapped below a base.
 * The folder tests depend on the environment: VEL_ROOT must be set and the library must sit in a
 * lib folder. The mapping test only compares path text, so its base need not exist.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vp = vel::platform;

TEST(Folders, PerUserFoldersLiveUnderVelRoot) {
  const char* root = std::getenv("VEL_ROOT");
  // Stops here when unset, because a path cannot be built from a null pointer.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vp::stateFolder(), std::filesystem::path(root) / "state");
  EXPECT_EQ(vp::runtimeFolder(), std::filesystem::path(root) / "run");
  EXPECT_TRUE(std::filesystem::is_directory(vp::windowsFolder()));
  char buf[MAX_PATH];
  UINT n = GetWindowsDirectoryA(buf, sizeof buf);
  // On success n excludes the terminating zero, so it is the string's exact length.
  EXPECT_EQ(std::string(buf, n), vp::windowsFolder().string());
  EXPECT_GT(GetWindowsDirectoryA(buf, 2), 2u);  // too small: the size needed
}

TEST(Folders, PackageFoldersFollowTheLibrary) {
  EXPECT_EQ(vp::packageLibFolder().filename(), "lib");
  EXPECT_TRUE(std::filesystem::exists(vp::packageLibFolder() / "libvelos.so"));
  EXPECT_EQ(vp::packageBinFolder().parent_path(), vp::packageLibFolder().parent_path());
}

TEST(Folders, SystemPathsResolveInsideTheBase) {
  const std::filesystem::path base = "/base";
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"C:\\QMPrint.log", "/base/QMPrint.log"},
      {"c:\\fellspardbg", "/base/fellspardbg"},
      {"sub\\dir/file.ini", "/base/sub/dir/file.ini"},
      {"/etc/passwd", "/base/etc/passwd"},
      {"a/../b", "/base/b"},
      {"..\\..\\etc\\passwd", nullptr},
      {"a/../../x", nullptr},
      {"", nullptr},
      {"C:\\", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = vp::resolveInside(c.in, base);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.has_value());
    } else {
      // Must be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, std::filesystem::path(c.out));
    }
  }
}
