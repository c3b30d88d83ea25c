// vel status against a running status program.
#include "tool_run.h"

#include "platform/process.h"
#include "platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(VelStatus, ShowsWhetherTheStatusProgramRunsAndItsState) {
  ASSERT_EQ(runVel("printer add Desk --port LPT1:").status, 0);
  ToolRun before = runVel("status Desk");
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.out.find("not running (model 16)"), std::string::npos) << before.out;

  std::u16string line = u"velpanel.EXE LPT1:,16";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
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
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}
