// The test hooks in a real job: with "TestHeader" and "Log" on, vel
// print-raster's page carries the header line in its top rows and the test
// log gets the page's header record and its dot counts.
#include "pcl_view.h"
#include "tool_run.h"

#include "base/settings_store.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Prints a white image; answers the decoded page's inked rows.
std::vector<int> inkedRowsOfAWhitePage() {
  const fs::path image = vel::platform::stateFolder() / "white.ppm";
  {
    std::ofstream out(image, std::ios::binary);
    out << "P6\n40 40\n255\n" << std::string(40 * 40 * 3, '\xff');
  }
  const fs::path prn = vel::platform::stateFolder() / "white.prn";
  const ToolRun r = runVel("print-raster " + image.string() + " -o " + prn.string());
  EXPECT_EQ(r.status, 0) << r.out;
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(readBytes(prn));
  EXPECT_TRUE(job.parsed.error.empty()) << job.parsed.error;
  std::vector<int> rows;
  if (job.pages.size() != 1) {
    ADD_FAILURE() << "pages: " << job.pages.size();
    return rows;
  }
  const vel::pcl::InspectImage page = vel::pcl::compositeImage(job.pages[0]);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      if (page.pixels[size_t(y) * size_t(page.width) + size_t(x)] != 0xFFFFFF) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

void setCommonWord(const WCHAR* key, WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  ASSERT_GE(err, 0);
  store.StoreWord(key, value);
}

} // namespace

TEST(TestHooks, AJobWithTheTestHeaderOnPrintsItAndLogsThePage) {
  EXPECT_TRUE(inkedRowsOfAWhitePage().empty()) << "a white page without the hooks has no ink";

  setCommonWord(u"TestHeader", 1);
  setCommonWord(u"Log", 1);
  const std::vector<int> rows = inkedRowsOfAWhitePage();
  ASSERT_FALSE(rows.empty());
  // One line of the header font near the top of the page: 12 font rows at
  // 300 dpi, at most 48 rows of the page's finest grid.
  EXPECT_LE(rows.back() - rows.front(), 48) << rows.front() << ".." << rows.back();
  EXPECT_LT(rows.front(), 200);

  const std::vector<uint8_t> log = readBytes(vel::platform::stateFolder() / "QMPrint.log");
  ASSERT_GT(log.size(), 10u);
  EXPECT_EQ(log[0], 1);
  EXPECT_EQ(log[1], 0);
  EXPECT_EQ(log[2], 0) << "a header record";
  EXPECT_EQ(log[3], 0xFF) << "marked as the job's first page";
  // The page's dot counts follow as one record of 4-byte elements, k1 first.
  const std::string bytes(log.begin(), log.end());
  EXPECT_NE(bytes.find(std::string("/\x04", 2)), std::string::npos);
}
