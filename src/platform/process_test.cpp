/*
 * Checks how command lines are split and quoted, then starts real child processes and examines
 * what comes back. runChild carries one child through its whole life: it starts it, waits for its
 * end, reads the exit code and the report file, and closes both handles. Tests that need a
 * refused, hanging or narrow-form start call the API themselves and close what they opened. A
 * report is read after a successful wait, because the child writes it while it runs.
 */
#include "platform/process.h"

#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vp = vel::platform;

namespace {

// The report veltestchild wrote: its lines in order.
std::vector<std::string> childReport(DWORD pid) {
  // The process id in the file name keeps the reports of different children apart. A missing file
  // gives an empty vector, which the callers catch by checking the size before they index.
  std::ifstream in(vp::stateFolder() / ("child-" + std::to_string(pid) + ".txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What is left of a finished child. The handles in pi are already closed when runChild returns it,
// so use only the ids.
struct Started {
  PROCESS_INFORMATION pi{};
  DWORD exitCode = 0;
  std::vector<std::string> report;
};

// The command line is taken by value because CreateProcessW wants a writable buffer. The checks
// are EXPECT, not ASSERT, since a fatal assertion cannot be used in a function that returns a
// value.
Started runChild(std::u16string commandLine, STARTUPINFOW* si = nullptr) {
  Started s;
  STARTUPINFOW local{};
  local.cb = sizeof local;
  EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                             si != nullptr ? si : &local, &s.pi))
      << GetLastError();
  // Without a process there is nothing to wait for or close; the empty report then stops the
  // caller at its size assertion.
  if (s.pi.hProcess == nullptr) {
    return s;
  }
  // The wait comes first: before the child ends, its exit code reads as STILL_ACTIVE and its
  // report may be incomplete. The limit of 30 seconds keeps a stuck child from blocking the run
  // forever.
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &s.exitCode));
  s.report = childReport(s.pi.dwProcessId);
  CloseHandle(s.pi.hProcess);
  CloseHandle(s.pi.hThread);
  return s;
}

} // namespace

TEST(CommandLine, SplitsByTheWindowsRules) {
  // The literals escape backslashes and quotes once more for C++. The 2n case is really a\\"b c",
  // two backslashes before a quote: one backslash stays, the quote opens a group, and the argument
  // is a\b c.
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"  prog   a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\vel\\velbridge.exe\" 3 LPT1:", {u"C:\\Program Files\\vel\\velbridge.exe", u"3", u"LPT1:"}},
      {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
      {u"prog \"\"", {u"prog", u""}},
      {u"prog a\\\\b", {u"prog", u"a\\\\b"}},           // backslashes not before a quote are literal
      {u"prog a\\\"b", {u"prog", u"a\"b"}},             // 2n+1 backslashes: n and a literal quote
      {u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},     // 2n backslashes: n and the quote groups
      {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},         // doubled quote inside quotes
      {u"prog a\"b c\"d e", {u"prog", u"ab cd", u"e"}},
      {u"C:\\dir\\prog\\ x", {u"C:\\dir\\prog\\", u"x"}},  // the program takes backslashes as they are
      {u"prog \"unterminated arg", {u"prog", u"unterminated arg"}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vp::narrowUtf8(c.line));
    EXPECT_EQ(vp::splitCommandLine(c.line), c.args);
  }
}

TEST(CommandLine, QuotedArgumentsSplitBack) {
  // The awkward shapes: an empty argument vanishes unless quoted, and a backslash at the end of a
  // quoted argument must be doubled or it would escape the closing quote.
  std::vector<std::u16string> args = {u"prog", u"plain", u"with space", u"", u"q\"uote", u"tail\\", u"sp ace\\", u"a\\\\\"b"};
  std::u16string line;
  for (const auto& a : args) {
    line += (line.empty() ? u"" : u" ") + vp::quoteArgument(a);
  }
  EXPECT_EQ(vp::splitCommandLine(line), args);
}

TEST(Processes, ChildGetsArgvShowValueAndCommandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // wShowWindow counts only when this flag is set; NoShowValueUnlessAsked covers the other side.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = 7;
  std::u16string line = u"VelTestChild.EXE \"two words\" a\\\"b exit=3";
  Started s = runChild(line, &si);
  EXPECT_EQ(s.exitCode, 3u);
  // Four arg lines, then show, cmdline and cwd, make seven.
  ASSERT_EQ(s.report.size(), 7u);
  EXPECT_EQ(s.report[0], "arg=VelTestChild.EXE");
  EXPECT_EQ(s.report[1], "arg=two words");
  EXPECT_EQ(s.report[2], "arg=a\"b");
  EXPECT_EQ(s.report[3], "arg=exit=3");
  EXPECT_EQ(s.report[4], "show=7");
  EXPECT_EQ(s.report[5], "cmdline=" + vp::narrowUtf8(line));
  EXPECT_NE(s.pi.dwProcessId, GetCurrentProcessId());
}

TEST(Processes, NoShowValueUnlessAsked) {
  Started s = runChild(u"veltestchild");
  EXPECT_EQ(s.exitCode, 0u);
  ASSERT_GE(s.report.size(), 3u);
  EXPECT_EQ(s.report[1], "show=none");
}

TEST(Processes, OnlyPackageProgramsStart) {
  const char16_t* refused[] = {
      u"sh -c \"touch /tmp/x\"",       // not a package program
      u"..\\bin\\no-such-program",
      u"\"vel testchild\"",
      u"",
  };
  for (const char16_t* r : refused) {
    SCOPED_TRACE(vp::narrowUtf8(r));
    std::u16string line = r;
    PROCESS_INFORMATION pi{};
    // Cleared for each row, so that an error left by the previous row cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_NE(GetLastError(), 0u);
  }
  // A folder in front never chooses where the program comes from: this is
  // the package's own program.
  std::u16string line = u"/usr/bin/veltestchild exit=0";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(Processes, WaitTimesOutThenTerminateGivesTheCode) {
  std::u16string line = u"veltestchild hang";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  // A timeout of 0 only polls; the next call really waits, and both must leave the child running.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // Asking a running process for its code succeeds and yields this marker.
  EXPECT_EQ(code, STILL_ACTIVE);
  // Termination may finish after the call returns, so the code is read again only after a wait.
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 30000), WAIT_OBJECT_0);  // the thread handle waits too
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A closed handle must be refused, which is why this check comes last.
  EXPECT_FALSE(GetExitCodeProcess(pi.hProcess, &code));
}

TEST(Processes, CurrentProcessAndThread) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  DWORD main = GetCurrentThreadId();
  DWORD other = 0;
  // The join completes before the comparison, so other is already written.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(main, other);
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // pseudo-handles close quietly
  EXPECT_NE(lstrlenW(GetCommandLineW()), 0);
}

TEST(Processes, NarrowFormWithEnvironmentBlockAndFolder) {
  // The relative folder passed below is looked up under the state folder and must exist; the last
  // check of this test shows the error otherwise.
  std::filesystem::create_directories(vp::stateFolder() / "work");
  // A narrow block: "name=value\0...\0\0". The child needs VEL_ROOT to find its folders.
  std::string block = std::string("VEL_ROOT=") + std::getenv("VEL_ROOT") + '\0' + "OTHER=1" + '\0' + '\0';
  char line[] = "veltestchild exit=5";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, block.data(), "work", &si, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 5u);
  std::vector<std::string> report = childReport(pi.dwProcessId);
  // Two arg lines, show, cmdline and cwd: the folder is the fifth.
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[4], "cwd=" + (vp::stateFolder() / "work").string());
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  SetLastError(0);
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, "no-such-folder", &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}
