/*
 * Checks the module functions against real shared libraries: veltestmod, which the tests load and
 * free, and velos, which is linked into the test program. What a library did is seen from outside,
 * through its exported functions and the lines it leaves in the debug output on attach and detach.
 * The module table and the loaded libraries are shared by the whole process, so a test that loads
 * veltestmod also gives its references back. The test that counts attach and detach lines clears
 * the output before its first load.
 */
#include "platform/module.h"

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vp = vel::platform;

namespace {

// Counts whole lines equal to what; a line that merely contains it does not count.
int count(const std::vector<std::string>& lines, const std::string& what) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), what));
}

} // namespace

// Checks the mapping alone, so the files named here need not exist.
TEST(Modules, NamesMapToThePackageLibraryFolderOnly) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: refused
  } cases[] = {
      {"velcore.DLL", "libvelcore.so"},
      {"VELTONE", "libveltone.so"},
      {"C:\\WINNT\\system32\\velpix.dll", "libvelpix.so"},
      {"../../evil.dll", "libevil.so"},  // only the last component counts
      {"libvelraster.so", "libvelraster.so"},
      {"bad name.dll", nullptr},
      {"..", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = vp::libraryPathFor(c.name);
    if (c.file == nullptr) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, vp::packageLibFolder() / c.file);
    }
  }
}

TEST(Modules, LoadedTwiceIsOneCopyAttachedOnce) {
  vp::clearDebugOutput();
  HMODULE a = LoadLibraryW(u"veltestmod.DLL");
  ASSERT_NE(a, nullptr) << GetLastError();
  EXPECT_LE(reinterpret_cast<uintptr_t>(a), 0xffffffffu);  // fits a 32-bit field
  // Another spelling and the narrow entry point, yet the same file, so the handle must match.
  HMODULE b = LoadLibraryA("VelTestMod");
  EXPECT_EQ(a, b);
  auto bump = reinterpret_cast<int (*)()>(GetProcAddress(a, "VelTestModBump"));
  ASSERT_NE(bump, nullptr);
  EXPECT_EQ(bump(), 1);
  EXPECT_EQ(bump(), 2);  // the same copy's counter, whichever handle found it
  EXPECT_EQ(count(vp::debugOutput(), "veltestmod attach"), 1);

  auto self = reinterpret_cast<HMODULE (*)()>(GetProcAddress(a, "VelTestModSelf"));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self(), a);  // a library finds its own handle
  EXPECT_EQ(GetModuleHandleA("veltestmod.dll"), a);

  WCHAR path[MAX_PATH];
  // On success n is the length without the terminator, which is why it can serve as the length of
  // the view below.
  DWORD n = GetModuleFileNameW(a, path, MAX_PATH);
  EXPECT_EQ(vp::narrowUtf8(std::u16string_view(path, n)), (vp::packageLibFolder() / "libveltestmod.so").string());
  WCHAR small[5];
  EXPECT_EQ(GetModuleFileNameW(a, small, 5), 5u);  // cut to fit, terminated
  EXPECT_EQ(small[4], 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // a and b are the same handle holding two references, so it takes two calls to unload the
  // library.
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(count(vp::debugOutput(), "veltestmod detach"), 0);  // one reference left
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(count(vp::debugOutput(), "veltestmod detach"), 1);
  // Unloading removed the entry, so the old handle is now unknown and not merely at zero
  // references.
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetModuleHandleA("veltestmod.dll"), nullptr);

  HMODULE c = LoadLibraryW(u"veltestmod.dll");  // loaded afresh: a new copy
  auto bump2 = reinterpret_cast<int (*)()>(GetProcAddress(c, "VelTestModBump"));
  ASSERT_NE(bump2, nullptr);
  // The counter starts again at 1, which shows that the library was really unmapped and its data
  // set up anew.
  EXPECT_EQ(bump2(), 1);
  FreeLibrary(c);
}

TEST(Modules, GetProcAddressResolvesDecoratedNames) {
  HMODULE m = LoadLibraryW(u"veltestmod.dll");
  ASSERT_NE(m, nullptr);
  // Only a leading underscore together with digits after the @ counts as decoration, so leaving
  // out either one makes the lookup fail.
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"VelTestModAdd", true},
      {"_VelTestModAdd@8", true},
      {"_VelTestModAdd@", false},
      {"_VelTestModAdd@x8", false},
      {"VelTestModAdd@8", false},
      {"NoSuchFunction", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FARPROC f = GetProcAddress(m, c.name);
    EXPECT_EQ(f != nullptr, c.found);
    if (f != nullptr) {
      // Calling the function shows that the decorated name led to the same working code as the
      // plain one.
      EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(f)(2, 3), 5);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
  }
  EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);  // ordinal
  // Not a handle that was ever given out, so the lookup fails before any symbol is searched.
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(uintptr_t{0x1234}), "VelTestModAdd"), nullptr);
  FreeLibrary(m);
}

TEST(Modules, FailuresSayWhy) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"nosuchlibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA("bad name.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  vp::clearDebugOutput();
  // The library reads this during its attach, before a test could call any of its exports. It is
  // unset right after the load so that later loads in this process succeed.
  setenv("VELTESTMOD_REFUSE", "1", 1);
  EXPECT_EQ(LoadLibraryA("veltestmod.dll"), nullptr);  // its attach said no
  unsetenv("VELTESTMOD_REFUSE");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  // A refused load must leave no entry behind.
  EXPECT_EQ(GetModuleHandleA("veltestmod.dll"), nullptr);
}

TEST(Modules, TheProgramAndLinkedLibraries) {
  HMODULE program = GetModuleHandleW(nullptr);
  EXPECT_NE(program, nullptr);
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  EXPECT_NE(std::string(path, n).find("velos_test"), std::string::npos);
  HMODULE velos = GetModuleHandleA("velos.dll");  // linked in, not loaded by us
  ASSERT_NE(velos, nullptr);
  EXPECT_EQ(GetProcAddress(velos, "VelTestModAdd"), nullptr);  // each module answers for itself
  // The address of GetTickCount lies inside velos, so looking it up must give the handle already
  // registered for the name.
  EXPECT_EQ(vp::moduleForAddress(reinterpret_cast<void*>(&GetTickCount)), velos);
}
