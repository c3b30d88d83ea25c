// The encapsulator on the model's capabilities: a job through a recording
// spooler, read back with the PCL inspector.
#include "pcl/pcl_encapsulator.h"

#include "recording_spooler.h"

#include "pcl_view.h"
#include "platform/clock.h"
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vel::pcl {
namespace {

std::string& g_written = recordedPathBytes();

class EncapsulatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_written.clear();
    vel::core::setDataPathSpooler(recordingSpooler());
    int32_t rc = 0;
    m_capabilities = new VPCapabilities(u"LPT1:", u"RV", u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(LoadEncapsulator(&m_encapsulator, m_capabilities, u"LPT1:", u"RV"), 0);
  }
  void TearDown() override {
    delete m_encapsulator;
    delete m_capabilities;
    vel::core::setDataPathSpooler(nullptr);
  }

  VPCapabilities* m_capabilities = nullptr;
  VPDataEncapsulator* m_encapsulator = nullptr;
};

TEST_F(EncapsulatorTest, JobOfOnePageInStreamOrder) {
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  PUBLICPAGEDATA page{};
  page.PaperSize = 1;
  page.PrintQuality = 0;
  page.Orientation = 1;
  ASSERT_EQ(PaperSizeIndextoBitfield(1, page.PaperBits), 0);
  ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
  ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
  ASSERT_EQ(m_encapsulator->TopOfPage(), 0);
  GraphicsModeInfo mode{};
  mode.components = 4;
  for (auto& e : mode.entry)
    e = {300, 300, 1};
  ASSERT_EQ(m_encapsulator->SetGraphicsMode(&mode, 0), 0);
  const std::vector<BYTE> row(300, 0xC3), blank(300, 0);
  for (int r = 0; r < 3; ++r) {
    SHORT last = r == 1 ? -1 : 3;
    ASSERT_EQ(m_encapsulator->BeginRasterRow(4, 1, &last, 0), 0);
    // A blank row goes out only when the stream asks for it (seed rows).
    for (WORD p = 0; last != -1 && p < 4; ++p)
      ASSERT_EQ(m_encapsulator->SendRasterPlane(r == 1 ? blank.data() : row.data(), 300,
                                                r == 1 ? 0 : 300, p), 0);
  }
  ASSERT_EQ(m_encapsulator->FinishPage(), 0);
  ASSERT_EQ(m_encapsulator->EndPage(), 0);
  ASSERT_EQ(m_encapsulator->CloseJob(0), 0);

  const std::vector<uint8_t> stream(g_written.begin(), g_written.end());
  const DecodedJob job = decodeJob(stream);
  ASSERT_TRUE(job.errors.empty()) << job.errors.front();
  // The default options: 600 NUL bytes, then the reset entry.
  ASSERT_GE(stream.size(), 602u);
  EXPECT_EQ(std::count(stream.begin(), stream.begin() + 600, 0), 600);
  const std::vector<std::string> commands = listCommands(job.parsed);
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[1], "E E");
  ASSERT_EQ(job.pages.size(), 1u);
  EXPECT_EQ(job.pages[0].rows, 3);
  EXPECT_EQ(job.pages[0].planes.size(), 4u);
  for (size_t p = 0; p < 4; ++p) {
    const std::vector<uint8_t>& plane = job.pages[0].planes[p];
    const size_t width = job.pages[0].planeBytes[p];
    ASSERT_EQ(width, 300u);
    EXPECT_EQ(plane[0], 0xC3);
    EXPECT_EQ(plane[width + 5], 0);
    EXPECT_EQ(plane[2 * width + 299], 0xC3);
  }
  // Set-up before the raster start, rows inside it, and the job's end
  // entries (3, then 1) last.
  const auto at = [&](const std::string& c) {
    return std::find(commands.begin(), commands.end(), c) - commands.begin();
  };
  EXPECT_LT(at("E&u300D"), at("E*r1A"));
  // The pick's entry 4 is E*rC as well: the end of the raster follows the start.
  EXPECT_LT(at("E*rC"), at("E&u300D"));
  EXPECT_NE(std::find(commands.begin() + at("E*r1A"), commands.end(), "E*rC"), commands.end());
  const auto top = std::find_if(commands.begin(), commands.end(),
                                [](const std::string& c) { return c.rfind("E*p", 0) == 0; });
  ASSERT_NE(top, commands.end());
  EXPECT_LT(top - commands.begin(), at("E*r1A"));
  EXPECT_EQ(commands[commands.size() - 2], "E E");
  EXPECT_EQ(commands.back(), "E%-12345X");
}

TEST(PagePick, EntriesByPaperCodeAndType) {
  struct Case {
    WORD code;
    size_t source, size;
  } const cases[] = {
      {1, 34, 15},    {9, 34, 16},    {11, 34, 17},   {13, 34, 18},   {5, 34, 19},
      {20, 32, 20},   {275, 32, 20},  {263, 32, 21},  {7, 34, 22},    {27, 32, 23},
      {276, 32, 23},  {31, 32, 24},   {277, 32, 24},  {266, 34, 25},  {269, 34, 28},
      {272, 32, 29},  {273, 32, 30},  {274, 34, 31},  {270, 36, 15},  {271, 36, 16},
      {999, 34, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paperSourceEntry(c.code), c.source) << "paper " << c.code;
    EXPECT_EQ(paperSizeEntry(c.code), c.size) << "paper " << c.code;
  }
  const size_t media[] = {39, 40, 41, 41, 42, 42, 41, 41, 41, 39};
  for (WORD type = 0; type < 10; ++type)
    EXPECT_EQ(mediaEntry(type), media[type]) << "type " << type;
}

// The commands SetupPage sends for one page of an open job.
struct SetupCase {
  const char* name;
  WORD code, type, quality, mediaIndex, orientation;
  int32_t result;
  std::vector<std::string> commands;
};

TEST_F(EncapsulatorTest, SetupPageSendsPickMediaOrientationAndSetUp) {
  const SetupCase cases[] = {
      {"letter plain", 1, 0, 0, 0, 1, 0,
       {"E*rC", "E&l1H", "E&l2A", "E&l0E", "E&l0M", "E&l0O", "E*t300R", "E*o1M", "E&u300D"}},
      {"letter landscape draft", 1, 0, 2, 0, 2, 0,
       {"E*rC", "E&l1H", "E&l2A", "E&l0E", "E&l0M", "E&l3O", "E*t300R", "E*o-1M", "E&u300D"}},
      {"envelope landscape", 20, 0, 1, 0, 2, 0,
       {"E*rC", "E&l3H", "E&l81A", "E&l0E", "E&l0M", "E&l1O", "E*t300R", "E*o0M", "E&u300D"}},
      {"banner: manual feed, no entry 38", 270, 1, 0, 0, 1, 0,
       {"E*rC", "E&l2H", "E&l2A", "E&l1M", "E&l0O", "E*t300R", "E*o1M", "E&u300D"}},
      {"special paper: media entry 44 + index", 9, 2, 0, 2, 1, 0,
       {"E*rC", "E&l1H", "E&l26A", "E&l0E", "E&l2M", "E&l3M", "E&l0O", "E*t300R", "E*o1M", "E&u300D"}},
      {"media index beyond the media entries", 1, 4, 0, 5, 1, kPclErrEscapeEntry,
       {"E*rC", "E&l1H", "E&l2A", "E&l0E", "E&l4M"}},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    g_written.clear();
    PUBLICPAGEDATA page{};
    page.PaperSize = c.code;
    page.PaperType = c.type;
    page.PrintQuality = c.quality;
    page.PrintModeWord = c.mediaIndex;
    page.Orientation = c.orientation;
    ASSERT_EQ(PaperSizeIndextoBitfield(c.code, page.PaperBits), 0);
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    EXPECT_EQ(m_encapsulator->SetupPage(300, 300, 300), c.result);
    // The path buffers the job's opening; the page starts at the pick's
    // first entry (E*rC).
    const std::vector<uint8_t> stream(g_written.begin(), g_written.end());
    const std::vector<std::string> all = listCommands(decodeJob(stream).parsed);
    const auto pick = std::find(all.begin(), all.end(), "E*rC");
    EXPECT_EQ(std::vector<std::string>(pick, all.end()), c.commands);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

TEST_F(EncapsulatorTest, StartPositionByOrientation) {
  struct Case {
    const char* name;
    WORD code, orientation;
  } const cases[] = {{"letter upright", 1, 1}, {"letter rotated 90", 1, 2}, {"envelope rotated 270", 20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    PUBLICPAGEDATA page{};
    page.PaperSize = c.code;
    page.Orientation = c.orientation;
    ASSERT_EQ(PaperSizeIndextoBitfield(c.code, page.PaperBits), 0);
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    g_written.clear();
    ASSERT_EQ(m_encapsulator->TopOfPage(), 0);
    ASSERT_EQ(m_encapsulator->FinishPage(), 0);
    PAPERFORMAT f{};
    ASSERT_EQ(m_capabilities->GetPaperFormat(&f, page.PaperBits[0], page.PaperBits[1], 300, 300,
                                             c.orientation, 0, 0), 0);
    const WORD angle = c.orientation == 2 ? f.angleLandscape : f.anglePortrait;
    int x = f.left - f.minLeft, y = f.top - f.minTop;
    if (angle == 270)
      x = f.width - f.minLeft - f.right;
    else if (angle == 90)
      y = f.length - f.minTop - 2 * f.minBottom + f.bottom;
    const std::string expected = "\x1b*p" + std::to_string(x) + "X\x1b*p" + std::to_string(y) + "Y";
    EXPECT_EQ(g_written.substr(g_written.find("\x1b*p"), expected.size()), expected);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

TEST_F(EncapsulatorTest, StatusResponseWaitBeforeSpecialPaperIsBounded) {
  vel::platform::ScopedVirtualClock clock;
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  PUBLICPAGEDATA page{};
  page.PaperSize = 1;
  page.PaperType = 3;
  page.Orientation = 1;
  ASSERT_EQ(PaperSizeIndextoBitfield(1, page.PaperBits), 0);
  // The first page sends no wait; the second waits for an answer that never
  // comes and goes on after the limit.
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    const DWORD took = GetTickCount() - start;
    EXPECT_GE(took, p == 0 ? 0 : kStatusResponseLimitMs);
    EXPECT_LE(took, p == 0 ? 0 : kStatusResponseLimitMs + kWaitStepMs);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
  }
  ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
}

TEST_F(EncapsulatorTest, SlotsWithoutAJobAreRefused) {
  GraphicsModeInfo mode{};
  EXPECT_EQ(m_encapsulator->SetGraphicsMode(&mode, 0), kVPErrNoJob);
  EXPECT_EQ(m_encapsulator->FinishPage(), kVPErrNoJob);
  EXPECT_EQ(m_encapsulator->WriteData("x", 1), kPathErrNotOpen);
  EXPECT_EQ(m_encapsulator->StatusLevel(), 0);
}

} // namespace
} // namespace vel::pcl
