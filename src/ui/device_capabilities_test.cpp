/*
 * Checks the capability entry point from outside, against a printer installed afresh for each
 * fixture test. Queries go through one helper that supplies the printer's name, and list queries
 * first ask for a count and then pass a buffer of that size. Buffers are filled with marker values
 * beforehand, so a slot left unwritten shows up. The last test needs no printer, as it checks a
 * plain mapping of paper numbers to string ids.
 */
#include "ui/velsheets.h"

#include "printer_settings/ntdevmode.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The name is copied into a string of its own because the entry point takes a writable pointer.
DWORD ask(WORD index, void* out = nullptr, DEVMODEW* dm = nullptr) {
  std::u16string device(uitest::kPrinter);
  return DrvDeviceCapabilities(nullptr, device.data(), index, out, dm);
}

class DeviceCapabilities : public ::testing::Test {
protected:
  void SetUp() override {
    uitest::installPrinter();
    std::u16string name(uitest::kPrinter);
    // A failed assertion here keeps the test body from running against a printer that was not set
    // up.
    ASSERT_TRUE(DrvPrinterEvent(name.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
  }
};

} // namespace

TEST_F(DeviceCapabilities, FixedAnswersAndUnknownIndices) {
  // 0 and 21 are the nearest values outside the valid range. 220 and 1092 are the public and
  // private devmode sizes that a caller's devmode must declare to be accepted.
  const struct {
    WORD index;
    DWORD answer;
  } cases[] = {{0, DWORD(-1)}, {21, DWORD(-1)}, {DC_FILEDEPENDENCIES, 0}, {DC_TRUETYPE, DCTT_BITMAP},
               {DC_COPIES, 50},  {DC_BINADJUST, DWORD(-1)}, {DC_EMF_COMPLIANT, 1}, {DC_SIZE, 220},
               {DC_EXTRA, 1092}, {DC_DRIVER, 0x4002}};
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.index), c.answer) << c.index;
  }
  BYTE untouched[16];
  std::fill(std::begin(untouched), std::end(untouched), BYTE(0xA5));
  EXPECT_EQ(ask(DC_FILEDEPENDENCIES, untouched), 0u);
  for (BYTE b : untouched) EXPECT_EQ(b, 0xA5);
}

TEST_F(DeviceCapabilities, PaperWalksAgreeInCountAndOrder) {
  const DWORD count = ask(DC_PAPERS);
  ASSERT_GT(count, 3u);
  EXPECT_EQ(ask(DC_PAPERSIZE), count);
  EXPECT_EQ(ask(DC_PAPERNAMES), count);
  std::vector<WORD> papers(count, 0xFFFF);
  std::vector<DCPOINT> sizes(count, DCPOINT{-1, -1});
  std::vector<WCHAR> names(size_t(count) * kPaperNameChars, u'?');
  EXPECT_EQ(ask(DC_PAPERS, papers.data()), count);
  EXPECT_EQ(ask(DC_PAPERSIZE, sizes.data()), count);
  EXPECT_EQ(ask(DC_PAPERNAMES, names.data()), count);
  // Letter comes first (bit 31 of the first word): 8.5 x 11 in. in 0.1 mm.
  EXPECT_EQ(papers[0], 1);
  // The tolerance of 2 allows for whole pixels and for the truncating division.
  EXPECT_NEAR(sizes[0].x, 2159, 2);
  EXPECT_NEAR(sizes[0].y, 2794, 2);
  EXPECT_EQ(std::u16string(names.data()), u"Letter 8.5 x 11 in.");
  for (DWORD i = 0; i < count; ++i) {
    EXPECT_NE(papers[i], 0xFFFF) << i;
    const std::u16string name(names.data() + size_t(i) * kPaperNameChars);
    EXPECT_FALSE(name.empty()) << i;
    // A4 is checked where the model lists it, so a model without it still passes.
    if (papers[i] == 9) {
      EXPECT_EQ(name, u"A4 210 x 297 mm");
      EXPECT_NEAR(sizes[i].x, 2100, 2);
    }
  }
}

TEST_F(DeviceCapabilities, BinsExtentsResolutionsAndOrientation) {
  const DWORD bins = ask(DC_BINS);
  ASSERT_GE(bins, 1u);
  std::vector<WCHAR> binNames(size_t(bins) * kBinNameChars);
  EXPECT_EQ(ask(DC_BINNAMES, binNames.data()), bins);
  EXPECT_EQ(std::u16string(binNames.data()), u"Automatic");
  DCPOINT min{}, max{};
  EXPECT_EQ(ask(DC_MINEXTENT, &min), 0u);
  EXPECT_EQ(ask(DC_MAXEXTENT, &max), 0u);
  EXPECT_GT(min.x, 0);
  EXPECT_GT(max.x, min.x);
  EXPECT_GT(max.y, min.y);
  int32_t res[2] = {};
  EXPECT_EQ(ask(DC_ENUMRESOLUTIONS, res), 1u);
  EXPECT_GT(res[0], 0);
  EXPECT_GT(res[1], 0);
  const DWORD orientation = ask(DC_ORIENTATION);
  // A result of 0 would mean the paper format was not found, or has no landscape turn.
  EXPECT_TRUE(orientation == 90 || orientation == 270) << orientation;
}

TEST_F(DeviceCapabilities, AnInvalidCallersDevmodeIsAnsweredFromTheDefault) {
  NTDEVMODE dm{};
  SetDefaultDevMode(&dm, uitest::kPrinter, 0);
  dm.dmPublic.dmDuplex = 3;
  EXPECT_EQ(ask(DC_DUPLEX, nullptr, &dm.dmPublic), 3u) << "a valid devmode answers itself";
  EXPECT_EQ(std::u16string(dm.PrinterName), uitest::kPrinter);
  dm.Signature = 0;  // no longer ours
  dm.dmPublic.dmFields = 0x12345678;
  // 0x12345678 is a marker: getting it back would mean the rejected devmode had answered.
  EXPECT_NE(ask(DC_FIELDS, nullptr, &dm.dmPublic), 0x12345678u);
  DEVMODEW shortOne{};
  // Declares fewer bytes than the public part needs, so the size comparison turns it away before
  // validation.
  shortOne.dmSize = 68;
  shortOne.dmFields = 0x12345678;
  EXPECT_NE(ask(DC_FIELDS, nullptr, &shortOne), 0x12345678u) << "a foreign devmode is not read past its size";
}

TEST(PaperNames, StringIdsOfThePapers) {
  // 20 and 275 must share one id, while 270, 271 and 999 have no case and must fall back to 0x600.
  const struct {
    WORD paper, id;
  } cases[] = {{1, 0x600}, {9, 0x603}, {20, 0x606}, {275, 0x606}, {276, 0x608}, {270, 0x600},
               {271, 0x600}, {274, 0x612}, {999, 0x600}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertPaperID(c.paper), c.id) << c.paper;
  }
}
