// Libraries, processes and the system queries.
#include "base/os_services.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Checks the system queries, library loading, process start and resource lookup, with refused
// input as well as accepted. The process test relies on a helper program that leaves its arguments
// in a file in the state folder. HelperArguments waits for that file, reads it and removes it, so
// that the next start is not answered by an old report.
TEST(CSOSServices, SystemQueries) {
  EXPECT_EQ(CSGetOSVersion(), CSOSWinNT);
  EXPECT_EQ(CSSystemArchitecture(), TQMSysArchPentiumMMX);
  EXPECT_TRUE(CSHaveFloatingPoint());
}

TEST(CSOSServices, LibrariesAndEntryPoints) {
  DWORD module = 0xABCD;
  EXPECT_EQ(CSLoadLibrary(u"no_such_library.DLL", &module), CSOSErrLoadLibrary);
  EXPECT_EQ(module, 0xABCDu); // untouched
  ASSERT_EQ(CSLoadLibrary(u"velbase.DLL", &module), 0);
  void* function = reinterpret_cast<void*>(1);
  EXPECT_EQ(CSGetProcAddress(module, "CSStrlen", &function), 0);
  EXPECT_NE(function, nullptr);
  // The pointer still holds the entry found before, so the null check that follows proves that a
  // failed lookup clears it.
  EXPECT_EQ(CSGetProcAddress(module, "NoSuchEntry", &function), CSOSErrProcAddress);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(CSFreeLibrary(module), 0);
  EXPECT_EQ(CSFreeLibrary(0), CSOSErrFreeLibrary);
}

TEST(CSOSServices, ProcessesStartOnlyPackagePrograms) {
  EXPECT_EQ(CSCreateProcess(nullptr, 1), CSOSErrCreateProcess);
  // An array and not a literal, because CSCreateProcess takes a writable command line.
  WCHAR shell[] = u"/bin/sh -c true";
  EXPECT_EQ(CSCreateProcess(shell, 1), CSOSErrCreateProcess);
  const WCHAR* noProgram[] = {nullptr};
  EXPECT_EQ(CSCreateProcessArgv(noProgram, 1), CSOSErrCreateProcess);
  const WCHAR* missing[] = {u"no_such_program.EXE", u"LPT1: \"quoted\"", nullptr};
  EXPECT_EQ(CSCreateProcessArgv(missing, 7), CSOSErrCreateProcess);
}

namespace {

// Waits (polling, with a generous bound) for the helper's report.
std::string HelperArguments() {
  auto path = vel::platform::stateFolder() / "helper_args.txt";
  // 1000 polls of 10 ms give up after about 10 seconds. Without a file the text comes back empty,
  // so the comparison fails and the test does not hang.
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

} // namespace

// Names built from port and printer names reach the program as one argument
// each, whatever blanks or quotes they hold.
TEST(CSOSServices, ArgvReachesTheProgramUnchanged) {
  // The empty fourth element must still arrive as an argument: it makes the last, blank line of
  // the expected report.
  const WCHAR* argv[] = {u"velbase_test_helper.EXE", u"\\\\server\\My \"Printer\" x", u"LPT1: --evil", u"", nullptr};
  ASSERT_EQ(CSCreateProcessArgv(argv, 7), 0);
  EXPECT_EQ(HelperArguments(), "\\\\server\\My \"Printer\" x\nLPT1: --evil\n\n");
  WCHAR commandLine[] = u"velbase_test_helper LPT1:,3";
  ASSERT_EQ(CSCreateProcess(commandLine, 1), 0);
  EXPECT_EQ(HelperArguments(), "LPT1:,3\n");
}

// Module 0 is the program itself, which carries the test's resources.
TEST(CSOSServices, ResourcesOfAModule) {
  WCHAR text[16];
  // The result counts characters without the terminator, so "Seven" gives 5.
  EXPECT_EQ(CSLoadString(0, 7, text, 16), 5);
  EXPECT_EQ(std::u16string(text), u"Seven");
  EXPECT_EQ(CSLoadString(0, 8, text, 16), 0);
  // Integer ids are passed in place of name pointers, as Win32 resource calls allow.
  HRSRC table = CSFindResource(0, reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(5)),
                               reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(300)));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(CSSizeofResource(0, table), 4u);
  HGLOBAL data = CSLoadResource(0, table);
  ASSERT_NE(data, nullptr);
  const auto* bytes = static_cast<const BYTE*>(CSLockResource(data));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[2], 'a');
  EXPECT_EQ(CSUnlockResource(data), 0);
  CSFreeResource(data);
  EXPECT_EQ(CSFindResource(0, reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(6)),
                           reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(300))),
            nullptr);
}
