// The encapsulator on the model's capabilities: a job through a recording
// spooler, read back with the PCL inspector.
#include "pcl/pcl_encapsulator.h"

#include "pcl_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel::pcl {
namespace {

std::string g_written;

const DataPathSpooler* recordingSpooler() {
  static const DataPathSpooler table = {
      [](LPCWSTR, HANDLE* printer, const void*) -> BOOL {
        *printer = reinterpret_cast<HANDLE>(uintptr_t(0x51));
        return 1;
      },
      [](HANDLE, DWORD, BYTE*) -> DWORD { return 9; },
      [](HANDLE, const void* data, DWORD length, DWORD* written) -> BOOL {
        g_written.append(static_cast<const char*>(data), length);
        *written = length;
        return 1;
      },
      [](HANDLE) -> BOOL { return 1; },
      [](HANDLE) -> BOOL { return 1; },
  };
  return &table;
}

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
  EXPECT_LT(at("E*r1A"), at("E*rC"));
  const auto top = std::find_if(commands.begin(), commands.end(),
                                [](const std::string& c) { return c.rfind("E*p", 0) == 0; });
  ASSERT_NE(top, commands.end());
  EXPECT_LT(top - commands.begin(), at("E*r1A"));
  EXPECT_EQ(commands[commands.size() - 2], "E E");
  EXPECT_EQ(commands.back(), "E%-12345X");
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
