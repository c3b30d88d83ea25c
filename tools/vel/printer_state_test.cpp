// vel's printers and outputs with several processes at once: first jobs on an
// empty state, prints while printers come and go, outputs that are devices,
// and messages that quote outside text.
#include "tool_run.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Only joins the path and creates nothing, so a test can also name a folder that must stay absent.
fs::path stateFile(const std::string& name) { return vel::platform::stateFolder() / name; }

// A small PPM image to print.
fs::path smallImage() {
  const fs::path p = stateFile("small.ppm");
  std::string s = "P6\n8 8\n255\n";
  // Red climbs from 0 to 252 while green falls from 255 to 3; 64 pixels of 3 bytes give the 192
  // bytes the 8 x 8 header calls for.
  for (int i = 0; i < 64; ++i) {
    s += std::string{char(i * 4), char(255 - i * 4), char(128)};
  }
  // The temporary stream closes at the end of this statement, so the file is complete before a vel
  // process reads it.
  std::ofstream(p, std::ios::binary) << s;
  return p;
}

// Runs the vel commands at once; their results in order.
std::vector<ToolRun> runAtOnce(const std::vector<std::string>& commands) {
  std::vector<FILE*> pipes;
  for (const std::string& c : commands) {
    // Every command is started before any output is read. Reading inside this loop would run them
    // one after another and lose the overlap the tests need.
    pipes.push_back(popen((std::string(VEL_TOOL_PATH) + " " + c + " 2>&1").c_str(), "r"));
  }
  std::vector<ToolRun> runs;
  for (FILE* p : pipes) {
    // A pipe that failed to open still adds a result, with status -1, so results keep the order of
    // the commands.
    ToolRun r{-1, {}};
    if (p != nullptr) {
      char buf[512];
      size_t n = 0;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
      }
      // Waits for the command to end; one killed by a signal reports -1, not an exit code.
      const int st = pclose(p);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    runs.push_back(r);
  }
  return runs;
}

} // namespace

// None of the eight jobs names a printer and none exists yet, so they race to install the default
// one. All must print, whichever wins.
TEST(PrinterState, FirstJobsAtOnceAgreeOnOneDefaultPrinter) {
  const fs::path image = smallImage();
  std::vector<std::string> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back("print-raster " + image.string() + " --quality draft -o " +
                   stateFile("first" + std::to_string(i) + ".prn").string());
  }
  int installed = 0;
  for (const ToolRun& r : runAtOnce(jobs)) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("printed 1 page"), std::string::npos) << r.out;
    installed += r.out.find("installed printer") != std::string::npos ? 1 : 0;
  }
  // A sum of 2 would mean that two processes each believed they had created the printer.
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(runVel("printer list").out, "v11.1-RV310 Series\tFILE:\tv11.1-RV310 Series\n");
}

TEST(PrinterState, PrintsAndListingsHoldWhileAnotherProcessAddsAndRemovesAPrinter) {
  ASSERT_EQ(runVel("printer add Steady --port FILE:").status, 0);
  const fs::path image = smallImage();
  // The results of these commands are ignored; what counts is that rewriting the printer list
  // doesn't disturb the commands on Steady.
  std::thread churn([] {
    for (int i = 0; i < 15; ++i) {
      runVel("printer add Churn --port NUL:");
      runVel("printer remove Churn");
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> commands;
    for (int i = 0; i < 4; ++i) {
      // The four prints of a round write to different files. The next round can reuse the names
      // because runAtOnce returns only after its processes have ended.
      commands.push_back("print-raster " + image.string() + " --printer Steady --quality draft -o " +
                         stateFile("steady" + std::to_string(i) + ".prn").string());
      commands.push_back("printer list");
    }
    for (const ToolRun& r : runAtOnce(commands)) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("Steady"), std::string::npos) << r.out;
    }
  }
  // A std::thread destroyed while still joinable ends the program, so the loop above uses EXPECT,
  // which carries on to this line after a failure.
  churn.join();
}

TEST(PrinterState, OutputsThatAreNotFilesAndMissingFoldersFailClearly) {
  const fs::path image = smallImage();
  // /dev/full opens normally but fails each write with "No space left on device". Where it doesn't
  // exist or can't be written, this part is skipped.
  if (::access("/dev/full", W_OK) == 0) {
    const ToolRun full = runVel("print-raster " + image.string() + " --quality draft -o /dev/full");
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_NE(full.out.find("cannot write the output: /dev/full: No space left on device"),
              std::string::npos)
        << full.out;
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    // A failed job must not delete or replace its output when that is a device.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node stays";
  }
  const fs::path missing = stateFile("no such folder") / "x.prn";
  // The single quotes keep the folder name, which has spaces, as one argument in the shell that
  // popen starts.
  const ToolRun refused = runVel("print-raster " + image.string() + " -o '" + missing.string() + "'");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("the output file's folder does not exist"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST(PrinterState, MessagesQuoteControlCharactersEscaped) {
  // The escapes pass two layers: C++ leaves \033 and \n as text, then the shell's printf turns
  // them into an escape byte and a line break. The message must show both as visible text again.
  const ToolRun r = runVel("print-raster " + smallImage().string() + " --printer \"$(printf 'red\\033[31m\\nline')\"");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("no printer named 'red\\x1b[31m\\nline'"), std::string::npos) << r.out;
  const ToolRun add = runVel("printer add \"$(printf 'bad\\007')\" --port FILE:");
  EXPECT_EQ(add.status, 1);
  EXPECT_NE(add.out.find("bad\\x07:"), std::string::npos) << add.out;
  const ToolRun semicolon = runVel("printer add ';first' --port FILE:");
  EXPECT_EQ(semicolon.status, 1) << semicolon.out;
  // 128 characters, one over the limit the message names.
  const ToolRun port = runVel("printer add Long --port " + std::string(128, 'p'));
  EXPECT_EQ(port.status, 1) << port.out;
  EXPECT_NE(port.out.find("longer than 127 characters"), std::string::npos) << port.out;
  // Covers all the commands above: no refused add may leave an entry, and the refused print may
  // not install a default printer.
  EXPECT_EQ(runVel("printer list").out, "no printers\n");
}
