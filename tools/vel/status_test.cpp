// vel status against a running status program.
#include "tool_run.h"

#include "platform/process.h"
#include "platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// The status program for model 16 on LPT1, as the core starts it.
bool startStatusProgram(PROCESS_INFORMATION* pi) {
  std::u16string line = u"velpanel.EXE LPT1:,16";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi);
}

void endStatusProgram(const PROCESS_INFORMATION& pi) {
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

}  // namespace

TEST(VelStatus, ShowsWhetherTheStatusProgramRunsAndItsState) {
  ASSERT_EQ(runVel("printer add Desk --port LPT1:").status, 0);
  ToolRun before = runVel("status Desk");
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.out.find("not running (model 16)"), std::string::npos) << before.out;

  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(startStatusProgram(&pi));
  ToolRun running;
  for (int i = 0; i < 500; ++i) {
    running = runVel("status");
    if (running.out.find("running (model 16)") != std::string::npos &&
        running.out.find("not running") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(running.out.find("state: idle"), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("status: Ready"), std::string::npos) << running.out;
  EXPECT_EQ(runVel("status Nope").status, 1);

  // The running program draws its window, on the status page with the
  // printer's dialog, into the file named.
  const std::filesystem::path png = std::filesystem::temp_directory_path() /
                                    ("vel-status-" + std::to_string(GetCurrentProcessId()) + ".png");
  ToolRun drawn = runVel("status Desk --png " + png.string());
  EXPECT_EQ(drawn.status, 0) << drawn.out;
  std::ifstream f(png, std::ios::binary);
  char magic[8] = {};
  f.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(std::filesystem::file_size(png), 1000u) << "a drawn window, not an empty picture";
  std::filesystem::remove(png);
  EXPECT_EQ(runVel("status --png " + png.string()).status, 2) << "a printer must be named";
  endStatusProgram(pi);
}

// With a printer on the port, the summary adds its pens and ink levels from
// the management agent (the status program shows pens only by alerts).
TEST(VelStatus, ShowsThePensAndTheirLevelsFromThePrinter) {
  const std::string sim = std::string(VEL_TOOL_PATH).substr(0, std::string(VEL_TOOL_PATH).rfind('/')) + "/velprinter-sim";
  FILE* server = popen((sim + " --port LPT1 --model 'Status Model' --until-eof").c_str(), "w");
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(runVel("printer add Desk --port LPT1:").status, 0);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(startStatusProgram(&pi));
  ToolRun st;
  for (int i = 0; i < 250; ++i) {
    st = runVel("status Desk");
    if (st.out.find("running (model 16)") != std::string::npos && st.out.find("ink levels") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(st.out.find("  pens: black installed, colour installed\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  ink levels: black 80%, colour 65%\n"), std::string::npos) << st.out;
  endStatusProgram(pi);
  pclose(server);
}
