/*
 * Checks the test harness from the outside: settings are stored through its entry points and read
 * back as raw text, jobs are filled from them, log files are compared byte by byte, and headers
 * are drawn into bitmaps whose bits are then counted. The tests meet the code under test in two
 * stores, the test automation section and "Common", and in the log below the state folder. They
 * leave behind what they write there, while several expect to find no log or no "TestHeader" key
 * at the start. Each test therefore needs a fresh state folder.
 */
#include "testauto/velharness.h"

#include "base/settings_store.h"
#include "core/device_context.h"
#include "core/vp_capabilities.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "printer_settings/bitmap_obj.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns the raw text behind a key, so a test sees the stored form and not a converted number.
// Values written as bytes read back as hex digits in memory order: 270 is 0x10E and gives
// "0e010000". A key that cannot be read gives "<missing>", which keeps it apart from one stored as
// empty text.
std::u16string stored(const WCHAR* key) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kTestAutomationSection, kTestAutomationObjectId, CISTypeFile,
                           kTestAutomationFile);
  EXPECT_GE(err, 0);
  WCHAR buffer[64] = {};
  if (store.RetrieveStr(key, buffer, 64) != CISOk) {
    return u"<missing>";
  }
  return buffer;
}

// One store object serves the whole process, built on first use. The error variable is static as
// well, so the address handed to the constructor stays valid as long as the store does.
CrossInstanceStore& common() {
  static CISErr err = 0;
  static CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  return store;
}

void setCommonWord(const WCHAR* key, WORD value) { common().StoreWord(key, value); }
void setCommonDWord(const WCHAR* key, DWORD value) { common().StoreDWord(key, value); }

// Binary mode keeps "\r\n" and zero bytes as they are on disk. A file that cannot be opened gives
// an empty vector, so a missing log shows up as a failed comparison.
std::vector<BYTE> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The built-in log name has a drive root in front, but the file still lands directly in the state
// folder, under its last part.
fs::path defaultLog() { return vel::platform::stateFolder() / "QMPrint.log"; }

} // namespace

TEST(TestSettings, SetUISettingsStoresEachChoiceAsFourBytesInMemoryOrder) {
  WCHAR port[] = u"LPT1:";
  // Huewise 0x3 (first wins: 0), paper size 270 with its custom size, copies,
  // the three always-written switches, units from flags3.
  EXPECT_EQ(SetUISettings(port, 0x3 | 0x100, 0x4000000, 2000, 3000, 2, 0x10 | 0x200), 1);
  EXPECT_EQ(std::u16string(port), u"LPT1:") << "the caller's text stays as it was";
  EXPECT_EQ(stored(u"TestAutoPort"), u"LPT1");
  EXPECT_EQ(stored(u"TestAutoActive"), u"Yes");
  EXPECT_EQ(stored(u"Huewise"), u"00000000");
  EXPECT_EQ(stored(u"PrintQuality"), u"01000000");
  // The lowest byte comes first: 270 is 0x010E, 2000 is 0x07D0 and 3000 is 0x0BB8. The custom
  // width and height are written only because bit 0x4000000 of the second flags is set.
  EXPECT_EQ(stored(u"PaperSize"), u"0e010000");
  EXPECT_EQ(stored(u"PaperWidth"), u"d0070000");
  EXPECT_EQ(stored(u"PaperHeight"), u"b80b0000");
  EXPECT_EQ(stored(u"Copies"), u"02000000");
  EXPECT_EQ(stored(u"ReverseOrder"), u"01000000");
  EXPECT_EQ(stored(u"PhotoPen"), u"00000000");
  EXPECT_EQ(stored(u"Mirrored"), u"00000000");
  EXPECT_EQ(stored(u"CustomUnits"), u"02000000") << "units come from flags3, apart from the quality";
  // An option with none of its bits set is not written at all, so a later transfer leaves that
  // field of the job alone. The three switches above differ: they are stored as 0 when their bit
  // is clear.
  EXPECT_EQ(stored(u"GrayScale"), u"<missing>");
  EXPECT_EQ(stored(u"TestHeader"), u"<missing>");

  // A second call replaces the whole section.
  SetUISettings(u"LPT2", 0x2, 0x20, 0, 0, 0, 0x01000000);
  EXPECT_EQ(stored(u"TestAutoPort"), u"LPT2");
  EXPECT_EQ(stored(u"Huewise"), u"01000000");
  EXPECT_EQ(stored(u"PaperType"), u"05000000");
  EXPECT_EQ(stored(u"TestHeader"), u"01000000");
  // The first call stored these three keys. They are gone because the section is deleted before
  // anything is written; without that, a job would mix the choices of two calls.
  EXPECT_EQ(stored(u"PaperSize"), u"<missing>");
  EXPECT_EQ(stored(u"Copies"), u"<missing>");
  EXPECT_EQ(stored(u"CustomUnits"), u"<missing>");
}

// Gives the job starting values that the transfer has to change visibly. Halftoning starts at 7
// because the transfer itself can only write 0 or 4, so a 7 afterwards proves the field was not
// touched.
class TransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    dc.Size = kDeviceContextSize;
    dc.Copies = 1;
    dc.Mirrored = 0;
    page.Halftoning = 7;
    page.PaperSize = 1;
  }
  DeviceContext dc{};
  PUBLICPAGEDATA page{};
};

TEST_F(TransferTest, StoredSettingsReachAJobOnTheirPortOnly) {
  // Quality best, landscape, halftoning 2, intensity 3, grey, paper 9 (A4),
  // 3 copies, mirrored, photo pen, test header on.
  SetUISettings(u"LPT1:", 0x80 | 0x2000 | 0x20000 | 0x1000000 | 0x4, 0x10000, 0, 0, 3,
                0x40000 | 0x10000 | 0x01000000);

  // The job on the wrong port works on copies, which leaves the fixture's own job fresh for the
  // second half. Both calls return 0, so only the fields tell whether anything was transferred.
  PUBLICPAGEDATA untouched = page;
  DeviceContext other = dc;
  EXPECT_EQ(TransferAutotestEnvironment(&other, u"LPT2:", &untouched), 0);
  EXPECT_EQ(other.Copies, 1);
  EXPECT_EQ(untouched.PaperSize, 1);
  EXPECT_EQ(untouched.Halftoning, 7u);
  EXPECT_EQ(common().RetrieveSizeStr(u"TestHeader"), 0) << "a job on another port changes nothing";

  // The stored port is "LPT1", already without its colon. Ports are compared without regard to
  // letter case and after one trailing colon is dropped, so "lpt1" matches.
  EXPECT_EQ(TransferAutotestEnvironment(&dc, u"lpt1", &page), 0);
  EXPECT_EQ(dc.Copies, 3);
  EXPECT_EQ(dc.Mirrored, 1u);
  EXPECT_EQ(page.PrintQuality, 0);
  EXPECT_EQ(page.Orientation, 2);
  // Halftoning is the one page value that is translated: bit 0x20000 stores 2, and the transfer
  // turns 2 into 4. The other page values arrive as stored.
  EXPECT_EQ(page.Halftoning, 4u);
  EXPECT_EQ(page.Intensity, 3);
  EXPECT_EQ(page.GrayScale, 3);
  EXPECT_EQ(page.PaperSize, 9);
  EXPECT_EQ(page.PhotoPen, 1u);
  EXPECT_EQ(common().RetrieveWord(u"TestHeader"), 1);
}

TEST_F(TransferTest, HalftoningMapsOneAndTwoAndLeavesOtherValues) {
  const struct {
    const char16_t* digits;
    DWORD expected;
  } cases[] = {{u"01000000", 0}, {u"02000000", 4}, {u"03000000", 7}};
  for (const auto& c : cases) {
    // Starts each case with a section that names the port but has no Halftoning key. The digits
    // are then written directly, since SetUISettings can store only 1 or 2 and the third case
    // needs a 3.
    SetUISettings(u"LPT1", 0, 0, 0, 0, 0, 0);
    CISErr err = 0;
    CrossInstanceStore store(&err, kTestAutomationSection, kTestAutomationObjectId, CISTypeFile,
                             kTestAutomationFile);
    store.StoreStr(u"Halftoning", c.digits);
    // Set again for each case, because the one before has left 0 or 4 here.
    page.Halftoning = 7;
    EXPECT_EQ(TransferAutotestEnvironment(&dc, u"LPT1:", &page), 0);
    EXPECT_EQ(page.Halftoning, c.expected) << std::string(c.digits, c.digits + 8).c_str();
  }
  EXPECT_EQ(common().RetrieveSizeStr(u"TestHeader"), 0) << "no TestHeader key, no change";
}

// The pointers are checked before the store is opened, so no settings have to be stored first.
TEST_F(TransferTest, UnreadableArgumentsAreRefused) {
  EXPECT_EQ(TransferAutotestEnvironment(nullptr, u"LPT1", &page), kHarnessBadArgument);
  EXPECT_EQ(TransferAutotestEnvironment(&dc, nullptr, &page), kHarnessBadArgument);
  EXPECT_EQ(TransferAutotestEnvironment(&dc, u"LPT1", nullptr), kHarnessBadArgument);
}

TEST(TestLog, AFreshLogStartsWithItsHeaderInEitherForm) {
  int32_t file = 0;
  DWORD size = 0, limit = 0;
  int32_t ascii = 0;
  THDROpenLoggingFile(&file, &size, &limit, &ascii);
  ASSERT_NE(file, 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(limit, 1363148u);
  // The handle belongs to the caller once the call succeeds. It is closed before the file is read
  // back.
  _lclose(file);
  EXPECT_EQ(readFile(defaultLog()), (std::vector<BYTE>{1, 0}));

  setCommonWord(u"LogAscii", 1);
  setCommonWord(u"LogFileName", 0);  // an empty-looking value is replaced below
  common().StoreStr(u"LogFileName", u"logs\\ascii.log");
  // Opening the log creates a missing file but not a missing folder, so the subfolder has to be
  // there first.
  fs::create_directories(vel::platform::stateFolder() / "logs");
  THDROpenLoggingFile(&file, &size, &limit, &ascii);
  ASSERT_NE(file, 0);
  EXPECT_EQ(ascii, 1);
  // The size handed back already counts the header just written: five characters plus "\r\n",
  // without the terminating zero.
  EXPECT_EQ(size, 7u);
  _lclose(file);
  const std::vector<BYTE> text = readFile(vel::platform::stateFolder() / "logs" / "ascii.log");
  EXPECT_EQ(std::string(text.begin(), text.end()), "v0001\r\n");
}

TEST(TestLog, SizeLimitAndRecordsThatWouldReachIt) {
  EXPECT_EQ(vel::testauto::logSizeLimit(0), 1363148u);
  EXPECT_EQ(vel::testauto::logSizeLimit(1000), 1024u);
  EXPECT_EQ(vel::testauto::logSizeLimit(5000), 5000u);

  // A setting of 1000 is raised to the minimum of 1024, and that is the limit the three appends
  // below meet. The first append also creates the log with its two-byte header.
  setCommonDWord(u"LogFileSize", 1000);
  const std::vector<BYTE> record(500, 0xAB);
  EXPECT_TRUE(vel::testauto::appendLogRecord(record));   // 2 + 500
  EXPECT_TRUE(vel::testauto::appendLogRecord(record));   // 1002
  // The sum must stay strictly below the limit, so a record that would bring the file to exactly
  // 1024 bytes is refused too. A refused record is dropped whole, which is why the size stays at
  // 1002.
  EXPECT_FALSE(vel::testauto::appendLogRecord(record));  // 1502 would pass 1024
  EXPECT_EQ(fs::file_size(defaultLog()), 1002u);
}

TEST(TestLog, ANameOutsideTheStateFolderOrThroughALinkIsRefused) {
  // A refused name is reported through a message box. The responder answers it at once, so the
  // test does not wait for a person; it is taken out again at the end.
  vel::platform::setMessageBoxResponder([](const vel::platform::MessageBoxRequest&) { return IDOK; });
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path outside = fs::temp_directory_path() / ("velharness-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  // The link makes "linked\x.log" look like a path inside the state folder although it leads out
  // of it. Comparing path text alone would accept it.
  fs::create_directory_symlink(outside, vel::platform::stateFolder() / "linked");
  for (const char16_t* name : {u"..\\..\\escape.log", u"linked\\x.log"}) {
    common().StoreStr(u"LogFileName", name);
    int32_t file = 0;
    DWORD size = 0, limit = 0;
    int32_t ascii = 0;
    THDROpenLoggingFile(&file, &size, &limit, &ascii);
    EXPECT_EQ(file, 0);
    EXPECT_EQ(limit, 0u);
  }
  // Shows that the refusal comes before any attempt to create the file through the link.
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
  vel::platform::setMessageBoxResponder(nullptr);
}

// The inputs are chosen so that each result reveals its sources: dot entry i is 100 * (i + 1) and
// overlap entry i is i. A value of 297 can then be read as entry 2 (300) less overlap 3.
TEST(DotCounts, RecordsFollowTheFlagsAndTakeOverlapsOutOfBothPlanes) {
  int32_t dots[18] = {};
  int32_t overlaps[18] = {};
  for (int i = 0; i < 18; ++i) {
    dots[i] = 100 * (i + 1);
    overlaps[i] = i;
  }
  // First and second flag, third clear, two components: 12 elements.
  const std::vector<BYTE> r = vel::testauto::dotCountRecord(dots, overlaps, true, true, false, 2);
  ASSERT_EQ(r.size(), 12u * 6);
  std::string tags;
  for (size_t i = 0; i < r.size(); i += 6) {
    // An element is six bytes: a tag, the length 4, and a four-byte value with the lowest byte
    // first. Tags are collected as characters so that their order can be compared in one string;
    // '/' is 47 and '1' is 49.
    EXPECT_EQ(r[i + 1], 4);
    tags.push_back(char(r[i]));
  }
  EXPECT_EQ(tags, "/105768:9;=<");
  auto value = [&](size_t element) {
    const BYTE* p = &r[element * 6 + 2];
    // Each byte is widened to unsigned before shifting, since a top byte of 0x80 or more shifted
    // by 24 would not fit a signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  EXPECT_EQ(value(0), 100u - 1);  // k1h1 less overlap[1]
  EXPECT_EQ(value(1), 1u);        // k1h1&2
  EXPECT_EQ(value(2), 200u - 1);  // k1h2 less the same overlap
  EXPECT_EQ(value(3), 300u - 3);  // ch1 (entry 2) less overlap[3]
  EXPECT_EQ(value(5), 400u - 3);

  EXPECT_EQ(vel::testauto::dotCountRecord(dots, overlaps, false, false, false, 1).size(), 6u);
  EXPECT_EQ(vel::testauto::dotCountRecord(dots, overlaps, false, false, true, 3).size(), 5u * 6);
}

TEST(HeaderFont, GlyphsAndBitDoubling) {
  EXPECT_EQ(vel::testauto::doubleBits(0x1), 0x03);
  EXPECT_EQ(vel::testauto::doubleBits(0x2), 0x0C);
  // Bit n of the input fills bits 2n and 2n + 1. For 0x5, bit 0 gives 0x03 and bit 2 gives 0x30,
  // together 0x33.
  EXPECT_EQ(vel::testauto::doubleBits(0x5), 0x33);
  EXPECT_EQ(vel::testauto::doubleBits(0xF), 0xFF);
  const BYTE* space = vel::testauto::headerGlyph(u' ');
  const BYTE* a = vel::testauto::headerGlyph(u'A');
  EXPECT_EQ(std::vector<BYTE>(space, space + 12), std::vector<BYTE>(12, 0));
  int set = 0;
  for (int i = 0; i < 12; ++i) set += __builtin_popcount(a[i]);
  EXPECT_GT(set, 10);
  // Compares addresses, not bytes: 65 + 128 is 193, and its low seven bits are 65 again, so both
  // codes must lead to the same glyph.
  EXPECT_EQ(vel::testauto::headerGlyph(u'A' + 128), a) << "codes use their low 7 bits";
}

// Builds a context complete enough to print a header: a capabilities object for one model, a print
// mode obtained from it, and a page holding that mode. The context only points at the page and the
// capabilities, which the fixture keeps alive. A failed ASSERT in SetUp skips the test body, so no
// test runs on a half-filled context.
class HeaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    int32_t rc = 0;
    caps.reset(new VPCapabilities(u"LPT1:", u"RV", u"velrv310.qmc", &rc));
    ASSERT_EQ(rc, 0);
    GetPrintModeParams params;
    params.setMediaType(0);
    params.setPageColorMetric(5);
    params.setAvailablePens(2);
    params.setOutputQuality(1);
    PrintMode mode{};
    ASSERT_EQ(caps->GetPrintMode(&mode, params), 0);
    std::memcpy(page.PrintMode, mode.bytes, sizeof page.PrintMode);
    page.PaperSize = 1;
    page.Orientation = 1;
    page.Huewise = 1;
    dc.Size = kDeviceContextSize;
    dc.CurrentPageData = &page;
    dc.Capabilities = caps.get();
    std::u16string doc = u"Doc";
    // No terminator is copied; the zeroed context supplies it after the third character.
    std::copy(doc.begin(), doc.end(), dc.DocumentName);
  }

  std::unique_ptr<BITMAP_OBJ> band(WORD width, WORD height, WORD bits) {
    long rc = 0;
    auto b = std::make_unique<BITMAP_OBJ>(&pool, width, height, WORD(1), bits, 0, &rc, BYTE(0), 1);
    EXPECT_EQ(rc, 0);
    return b;
  }
  // Counts over the full row width in bytes, padding included, so ink beyond the last pixel would
  // be noticed too. It moves the band to the given row and leaves it there.
  static int setBits(BITMAP_OBJ& b, WORD row) {
    b.GotoScan(row);
    const BYTE* p = b.GetScanlinePtr(0);
    int n = 0;
    for (int i = 0; i < b.Bitmap()->bmWidthBytes; ++i) n += __builtin_popcount(p[i]);
    return n;
  }

  CSMemCollection pool;
  std::unique_ptr<VPCapabilities> caps;
  PUBLICPAGEDATA page{};
  DeviceContext dc{};
};

TEST_F(HeaderTest, RecordStartsWithTheDocumentAndCarriesTheModel) {
  vel::testauto::TestHeader h;
  ASSERT_EQ(vel::testauto::buildTestHeader(&dc, true, &h), 0);
  ASSERT_GE(h.record.size(), 7u);
  EXPECT_EQ(h.record[0], 0);
  EXPECT_EQ(h.record[1], 0xFF);
  EXPECT_EQ(h.record[2], 1);  // document name element
  EXPECT_EQ(h.record[3], 3);  // three characters
  EXPECT_EQ(std::string(h.record.begin() + 4, h.record.begin() + 7), "Doc");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(h.line.rfind("Doc (MCP POR USL ", 0), 0u) << h.line;
  EXPECT_NE(h.line.find("PMode=(Plain,,ColH,Norm,Both"), std::string::npos) << h.line;
  EXPECT_NE(h.line.find("v11.1-RV310/320/330 Series 1998.0105.0634"), std::string::npos) << h.line;
  // The record ends with the 16-byte time element.
  ASSERT_GE(h.record.size(), 18u);
  EXPECT_EQ(h.record[h.record.size() - 18], 10);
  EXPECT_EQ(h.record[h.record.size() - 17], 16);
}

TEST_F(HeaderTest, DrawsTwelveRowsAt300AndTwentyFourBitDoubledRowsAt600) {
  auto b300 = band(2400, 40, 1);
  ASSERT_EQ(THDRImageHeader(&dc, b300.get(), 300, 300, 4, 1, 0, 0), 0);
  EXPECT_EQ(setBits(*b300, 3), 0);
  int inked = 0;
  for (WORD r = 4; r < 16; ++r) inked += setBits(*b300, r);
  EXPECT_GT(inked, 100);
  EXPECT_EQ(setBits(*b300, 16), 0);
  // XOR: drawing again restores the band.
  ASSERT_EQ(THDRImageHeader(&dc, b300.get(), 300, 300, 4, 1, 0, 0), 0);
  for (WORD r = 0; r < 40; ++r) EXPECT_EQ(setBits(*b300, r), 0) << r;

  auto b600 = band(4800, 30, 1);
  ASSERT_EQ(THDRImageHeader(&dc, b600.get(), 600, 600, 0, 1, 0, 0), 0);
  for (WORD r = 0; r < 24; r += 2) {
    b600->GotoScan(r);
    // The row is copied before the band moves on, so that the comparison does not depend on the
    // old pointer. At one bit per pixel, 4800 pixels are 600 bytes.
    std::vector<BYTE> first(b600->GetScanlinePtr(0), b600->GetScanlinePtr(0) + 600);
    b600->GotoScan(WORD(r + 1));
    std::vector<BYTE> second(b600->GetScanlinePtr(0), b600->GetScanlinePtr(0) + 600);
    EXPECT_EQ(first, second) << "each font row covers two band rows";
    for (BYTE byte : first) {
      // Compares the low and the high bit of each pair. For 0x33, both sides give 0x11. This works
      // because the text starts on an even pixel, so the pairs line up within the byte.
      EXPECT_EQ(byte & 0x55, (byte >> 1) & 0x55) << "each pixel doubled";
    }
  }
  EXPECT_EQ(setBits(*b600, 24), 0);
  int inked600 = 0;
  for (WORD r = 0; r < 24; ++r) inked600 += setBits(*b600, r);
  // Each font pixel covers two columns and two rows at 600, hence four times the ink.
  EXPECT_EQ(inked600, 4 * inked);
}

TEST_F(HeaderTest, ShortBandsAndOddResolutionsAreRefusedWithoutDrawingOrLogging) {
  auto shortBand = band(2400, 20, 1);
  // Twelve rows from row 10 would need 22, and the band has 20. The header is refused as a whole
  // and not cut off at the edge.
  EXPECT_EQ(THDRImageHeader(&dc, shortBand.get(), 300, 300, 10, 1, 1, 0), kHeaderBandTooShort);
  for (WORD r = 0; r < 20; ++r) EXPECT_EQ(setBits(*shortBand, r), 0);
  // Opening the log would already create it, so its absence shows that the refusal comes before
  // the log is touched.
  EXPECT_FALSE(fs::exists(defaultLog()));
  EXPECT_EQ(THDRImageHeader(&dc, shortBand.get(), 200, 300, 0, 1, 0, 0), kHeaderBadArgument);
  EXPECT_EQ(THDRImageHeader(&dc, shortBand.get(), 300, 900, 0, 1, 0, 0), kHeaderBadArgument);
  DeviceContext empty{};
  EXPECT_EQ(THDRImageHeader(&empty, shortBand.get(), 300, 300, 0, 1, 0, 0), kHeaderBadArgument);
}

TEST_F(HeaderTest, EightBitBandsInvertPixelsAndLoggedHeadersAppendTheRecord) {
  // Twelve rows are exactly enough for a header that starts at row 0. At eight bits a pixel is one
  // byte, so inverting a blank one gives 0xFF.
  auto grey = band(800, 12, 8);
  ASSERT_EQ(THDRImageHeader(&dc, grey.get(), 300, 300, 0, 1, 1, 1), 0);
  int inverted = 0;
  for (WORD r = 0; r < 12; ++r) {
    grey->GotoScan(r);
    const BYTE* p = grey->GetScanlinePtr(0);
    for (int i = 0; i < 800; ++i) {
      EXPECT_TRUE(p[i] == 0 || p[i] == 0xFF);
      inverted += p[i] == 0xFF;
    }
  }
  EXPECT_GT(inverted, 100);
  const std::vector<BYTE> log = readFile(defaultLog());
  ASSERT_GT(log.size(), 8u);
  // The file opens with its own two-byte header, 1 and 0. The record follows from offset 2 with 0
  // and 0xFF, and then the tag of the document name element.
  EXPECT_EQ(log[0], 1);
  EXPECT_EQ(log[2], 0);
  EXPECT_EQ(log[3], 0xFF);
  EXPECT_EQ(log[4], 1);
}

TEST(HarnessLibrary, TheCoreAndTheEncapsulatorFindEveryEntryByName) {
  HMODULE module = LoadLibraryW(u"velharness.DLL");
  ASSERT_NE(module, nullptr);
  for (const char* name : {"SetUISettings", "TransferAutotestEnvironment", "THDROpenLoggingFile",
                           "THDRImageHeader", "THDRPrintDotCountMetrics"}) {
    // The lookup uses plain names, which works only while the entries are exported with C linkage.
    // EXPECT lets the loop go on, so one run lists every name that is not found.
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  }
  FreeLibrary(module);
}
