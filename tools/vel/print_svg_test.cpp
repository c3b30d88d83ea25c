// vel print: the sample document's blocks, and refusals of broken files.
#include "print_raster.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

const std::filesystem::path kSamples = VEL_SAMPLES_DIR;

TEST(VelPrint, TheSampleWritesBlocksAndSavesThem) {
  const std::filesystem::path blocks = std::filesystem::temp_directory_path() / "vel_print_sample.blocks";
  std::filesystem::remove(blocks);
  const ToolRun print = runVel("print " + (kSamples / "sample.svg").string() + " --blocks " + blocks.string());
  ASSERT_EQ(print.status, 0) << print.out;
  EXPECT_NE(print.out.find("printed 1 page"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("StartDoc           1"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("TextOut"), std::string::npos) << print.out;
  EXPECT_EQ(print.out.find("warning"), std::string::npos) << print.out;
  // The saved stream is the framed writes: the first is the StartDoc call.
  std::ifstream in(blocks, std::ios::binary);
  unsigned char head[8] = {};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), 8));
  EXPECT_EQ(head[0] | (head[1] << 8), 1320);
  EXPECT_EQ(head[4] | (head[5] << 8) | (head[6] << 16), 0x4000);
  EXPECT_EQ(head[7], 0x80) << "the last-block bit";
  std::filesystem::remove(blocks);
}

TEST(VelPrint, BrokenFilesAreRefusedWithoutAJob) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vel_print_broken";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"truncated.svg", "<svg width=\"10mm\" height=\"10mm\"><rect width=\"1\"", "refused: line 1"},
      {"notxml.svg", "this is not XML at all", "refused: line 1"},
      {"huge.svg", "<svg width=\"100in\" height=\"100in\"/>", "page size too large"},
      {"noimage.svg", "<svg width=\"10mm\" height=\"10mm\"><image width=\"5\" height=\"5\" href=\"gone.png\"/></svg>",
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path f = dir / c.name;
    std::ofstream(f) << c.text;
    const std::filesystem::path blocks = dir / "blocks";
    std::filesystem::remove(blocks);
    const ToolRun r = runVel("print " + f.string() + " --blocks " + blocks.string());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("printed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(blocks)) << "no job is left behind";
  }
  std::filesystem::remove_all(dir);
}

TEST(VelPrint, UnsupportedElementsAreWarnedOnceAndBadOptionsRefused) {
  const std::filesystem::path f = std::filesystem::temp_directory_path() / "vel_print_warn.svg";
  std::ofstream(f) << "<svg width=\"50mm\" height=\"50mm\"><foo/><foo/><rect width=\"10\" height=\"10\"/></svg>";
  ToolRun r = runVel("print " + f.string());
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t first = r.out.find("skipped <foo>");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("skipped <foo>", first + 1), std::string::npos);
  r = runVel("print " + f.string() + " --paper tabloid");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("unknown paper 'tabloid'"), std::string::npos) << r.out;
  std::filesystem::remove(f);
}

TEST(VelPrint, PrintsOnTheNamedPrinterWithItsStoredSettings) {
  ToolRun r = runVel("print " + (kSamples / "sample.svg").string() + " --printer Nobody");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no printer named 'Nobody'"), std::string::npos) << r.out;
  const auto models = knownPrinterModels();
  ASSERT_FALSE(models.empty());
  ASSERT_EQ(vel::printraster::installPrinter("Office", "FILE:", models.front()), "");
  r = runVel("print " + (kSamples / "sample.svg").string() + " --printer office --paper letter --mono");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("on 'Office'"), std::string::npos) << r.out;
}

} // namespace
