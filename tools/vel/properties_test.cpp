// vel properties run as a program: the sheets' pages drawn to PNG, settings
// changed through the pages' controls stored as the printer's default, and
// the next print job taking them.
#include "tool_run.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Binary mode and stream buffer iterators keep every byte, white space included. A file that can't
// be opened gives an empty string, so the searches in the test fail normally.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Needs the printer Desk to exist. The job passes no paper or quality, so its output shows the
// printer's stored defaults.
std::string printWhitePage() {
  const fs::path image = vel::platform::stateFolder() / "white.ppm";
  std::ofstream(image, std::ios::binary) << "P6\n8 8\n255\n" << std::string(8 * 8 * 3, '\xff');
  const fs::path out = vel::platform::stateFolder() / "white.prn";
  const ToolRun r = runVel("print-raster --printer Desk " + image.string() + " -o " + out.string());
  EXPECT_EQ(r.status, 0) << r.out;
  return readAll(out);
}

} // namespace

TEST(VelProperties, PagesAreDrawnAndChangedSettingsReachTheNextJob) {
  ASSERT_EQ(runVel("printer add Desk --port FILE:").status, 0);
  const fs::path pngs = vel::platform::stateFolder() / "sheets";
  fs::create_directories(pngs);
  const ToolRun drawn = runVel("properties Desk --document --png " + pngs.string());
  ASSERT_EQ(drawn.status, 0) << drawn.out;
  // The size floor tells a drawn page from a nearly empty picture; file_size throws if a page
  // wasn't written at all.
  for (const char* page : {"Setup", "Features", "Color", "Services"}) {
    EXPECT_GT(fs::file_size(pngs / (std::string(page) + ".png")), 1000u) << page;
  }
  EXPECT_EQ(runVel("properties Desk --png " + (pngs / "device.png").string()).status, 0);
  EXPECT_TRUE(fs::exists(pngs / "device.png")) << "the device sheet's About page";

  // Printed before the change, to prove that the A4 below comes from the --set command. In PCL
  // this sequence selects the paper size, 2 for Letter and 26 for A4; the closing A keeps "2A"
  // from matching "26A".
  EXPECT_NE(printWhitePage().find("\x1b&l2A"), std::string::npos) << "Letter before";
  // The inner quotes keep the paper name, spaces included, in one shell argument.
  const ToolRun set = runVel("properties Desk --document --set \"paper=A4 210 x 297 mm\" --set quality=draft");
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_NE(printWhitePage().find("\x1b&l26A"), std::string::npos) << "A4 from the stored default";

  // Each row must fail and also name its cause. The fourth has a valid setting but lacks
  // --document, so the option itself is what gets refused.
  const struct {
    const char* args;
    const char* says;
  } bad[] = {{"properties Desk --document --set quality=superb", "unknown quality 'superb'"},
             {"properties Desk --document --set paper=Tabloid", "no paper 'Tabloid'"},
             {"properties Desk --document --set colours=on", "unknown setting 'colours'"},
             {"properties Desk --set quality=best", "add --document"},
             {"properties Nobody", "no printer named 'Nobody'"}};
  for (const auto& b : bad) {
    const ToolRun r = runVel(b.args);
    EXPECT_NE(r.status, 0) << b.args;
    EXPECT_NE(r.out.find(b.says), std::string::npos) << b.args << "\n" << r.out;
  }
}
