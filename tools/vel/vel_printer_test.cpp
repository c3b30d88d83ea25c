// vel printer add, list and remove, run as a program against the test's
// own state folder.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <string>

TEST(VelPrinter, AddListRemove) {
  EXPECT_EQ(runVel("printer list").out, "no printers\n");
  ToolRun added = runVel("printer add Office --port FILE: --model RV320");
  ASSERT_EQ(added.status, 0) << added.out;
  ToolRun listed = runVel("printer list");
  EXPECT_NE(listed.out.find("Office\tFILE:\tv11.1-RV320 Series"), std::string::npos) << listed.out;
  EXPECT_EQ(runVel("printer remove Office").status, 0);
  EXPECT_EQ(runVel("printer list").out, "no printers\n");
}

// The queue view lists each printer's recent jobs with their state.
TEST(VelPrinter, TheQueueViewShowsEachPrintersJobs) {
  ASSERT_EQ(runVel("printer add Queued --port FILE: --model RV320").status, 0);
  EXPECT_EQ(runVel("printer list --queue").out.find("job "), std::string::npos) << "no jobs yet";
  ASSERT_EQ(runVel("print-raster " + std::string(VEL_SAMPLES_DIR) + "/photo.png --printer Queued --quality draft").status, 0);
  const ToolRun listed = runVel("printer list --queue");
  EXPECT_NE(listed.out.find("Queued\tFILE:\tv11.1-RV320 Series\n  job 1\tprinted\tprint-raster\t"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(" bytes\n"), std::string::npos) << listed.out;
  EXPECT_EQ(runVel("printer list --jobs").status, 2);
}

TEST(VelPrinter, ClearErrors) {
  struct Row {
    const char* args;
    const char* says;
  } rows[] = {
      {"printer add A --port FILE: --model RV999", "unknown model"},
      {"printer add A --port COM7:", "unknown port"},
      {"printer add 'A\\B' --port FILE:", "invalid or unknown printer name"},
      {"printer remove Nobody", "invalid or unknown printer name"},
      {"printer add A", "usage"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    ToolRun t = runVel(r.args);
    EXPECT_NE(t.status, 0);
    EXPECT_NE(t.out.find(r.says), std::string::npos) << t.out;
  }
  ASSERT_EQ(runVel("printer add Dup --port NUL:").status, 0);
  ToolRun dup = runVel("printer add dup --port NUL:");
  EXPECT_NE(dup.out.find("exists already"), std::string::npos) << dup.out;
}

// vel printer status reads the device ID, the link state and the
// management agent's state, pens and levels through the link, against the simulator program serving LPT1 (and the companion
// program the link starts).
TEST(VelPrinter, StatusReadsThePrinterThroughTheLink) {
  const std::string sim = std::string(VEL_TOOL_PATH).substr(0, std::string(VEL_TOOL_PATH).rfind('/')) + "/velprinter-sim";
  FILE* server = popen((sim + " --port LPT1 --model 'Status Model' --until-eof").c_str(), "w");
  ASSERT_NE(server, nullptr);
  // Once the program listens, an open of the port works.
  ToolRun added = runVel("printer add Desk --port LPT1:");
  ASSERT_EQ(added.status, 0) << added.out;
  ToolRun st;
  for (int i = 0; i < 50; ++i) {
    st = runVel("printer status Desk");
    if (st.status == 0) {
      break;
    }
  }
  EXPECT_EQ(st.status, 0) << st.out;
  EXPECT_NE(st.out.find("device ID: MFG:QUILLON-MARSTEN;MDL:Status Model;CMD:PCL,CHX;"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("link: started, revision 3, printer revision 3, channels 1"), std::string::npos) << st.out;
  // The state, pens and ink levels from the printer's management agent.
  EXPECT_NE(st.out.find("state: idle\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("pens: black installed, colour installed"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("ink levels: black 80%, colour 65%"), std::string::npos) << st.out;
  ASSERT_EQ(runVel("printer add Paper --port FILE:").status, 0);
  EXPECT_NE(runVel("printer status Paper").out.find("link: none"), std::string::npos);
  EXPECT_NE(runVel("printer status Nobody").status, 0);
  pclose(server);  // end of its input: the simulator stops
}
