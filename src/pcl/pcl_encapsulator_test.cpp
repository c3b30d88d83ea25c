// The encapsulator on the model's capabilities: a job through a recording
// spooler, read back with the PCL inspector.
#include "pcl/pcl_encapsulator.h"

#include "base/settings_store.h"
#include "core/page_scan_info.h"
#include "pcl_view.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/windows.h"
#include "recording_spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vel::pcl {
namespace {

// One buffer serves all the tests. They clear it at chosen points, so that what follows holds just
// the bytes of the step under test.
std::string& g_written = recordedPathBytes();

// The inks of a page's print mode on the model: black and colour dyes, the
// grey set (black only) of grey pages, or the three colour dyes alone.
enum class Inks { Colour, Grey, Tricolour };

// The defaults describe an upright letter page on plain paper at best quality in colour; a test
// names just the fields it changes. Orientation 2 is landscape, and the qualities are 0 for best,
// 1 for normal and 2 for draft.
struct PageSpec {
  WORD paper = 1;
  WORD orientation = 1;
  WORD quality = 0;
  WORD paperType = 0;
  Inks inks = Inks::Colour;
};

// A page as the core fills it: the model's print mode for the page's inks,
// quality and media, its resolution pairs (turned for landscape) and the
// paper's formats at them.
PUBLICPAGEDATA modelPage(VPCapabilities* capabilities, const PageSpec& spec) {
  PUBLICPAGEDATA page{};
  page.PaperSize = spec.paper;
  page.Orientation = spec.orientation;
  page.PrintQuality = spec.quality;
  page.PaperType = spec.paperType;
  page.DriverConfig = 1;
  // The checks here are EXPECT and not ASSERT, because an ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_EQ(PaperSizeIndextoBitfield(static_cast<SHORT>(spec.paper), page.PaperBits), 0);
  GetPrintModeParams params;
  params.setAvailablePens(spec.inks == Inks::Tricolour ? QM_PENS_1 : QM_PENS_0);
  params.setPageColorMetric(spec.inks == Inks::Grey ? 1 : 5);
  params.setMediaType(PrintModeTypeMapper::mediaType(spec.paperType));
  params.setOutputQuality(PrintModeTypeMapper::qualityType(spec.quality));
  PrintMode mode{};
  EXPECT_EQ(capabilities->GetPrintMode(&mode, params), 0);
  // The mode is split the way pagePrintMode joins it again: the leading bytes go into PrintMode
  // and the word right after them into PrintModeWord.
  std::memcpy(page.PrintMode, mode.bytes, sizeof page.PrintMode);
  page.PrintModeWord = mode.u16(sizeof page.PrintMode);
  const Res_2d black = mode.Resolution1(), colour = mode.Resolution2();
  WORD* pairs[3] = {page.Resolution1, page.Resolution2, page.Resolution3};
  const Res_2d values[3] = {black, colour, {300, 300}};
  for (int i = 0; i < 3; ++i) {
    // Landscape swaps x and y of the black and colour pairs, so 600 by 300 becomes 300 by 600. The
    // third pair is a fixed 300 by 300 and needs no turning.
    pairs[i][0] = spec.orientation == 2 && i < 2 ? values[i].y : values[i].x;
    pairs[i][1] = spec.orientation == 2 && i < 2 ? values[i].x : values[i].y;
  }
  PAPERFORMAT* formats[3] = {&page.Format1, &page.Format2, &page.Format3};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(capabilities->GetPaperFormat(formats[i], page.PaperBits[0], page.PaperBits[1], pairs[i][0],
                                           pairs[i][1], spec.orientation, 0, 0), 0);
  return page;
}

// A copy of the model's capability file, in the state folder, with bits of
// the encapsulator's word 4 set (the models leave it 0).
std::u16string modelFileWithWord4(DWORD bits) {
  // Binary mode keeps the file's bytes unchanged on every platform, which the fixed offsets below
  // depend on.
  std::ifstream in(vel::platform::packageDataFolder() / "models" / "velrv310.qmc", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char guard[4] = {0x21, 0x43, 0x65, static_cast<char>(0x87)};
  const auto block = std::search(bytes.begin(), bytes.end(), guard, guard + 4);
  EXPECT_NE(block, bytes.end());
  // Words 2 to 5 of the encapsulator data start at byte 148 of the block.
  char* word4 = &*block + 148 + 8;
  // The bits are added with OR, so what the word already holds stays. The store is little-endian
  // whatever the host's byte order.
  vel::storeLE32(word4, vel::loadLE32(word4) | bits);
  const std::string name = "word4-" + std::to_string(bits) + ".qmc";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before load() opens it. The name carries the bits in decimal, word4-64.qmc for 0x40, which
  // keeps the variants apart.
  std::ofstream(vel::platform::stateFolder() / name, std::ios::binary)
      .write(bytes.data(), std::streamsize(bytes.size()));
  return std::u16string(name.begin(), name.end());
}

// Every test gets its own capabilities and encapsulator, and what the job writes ends up in
// g_written. A test that needs another model calls load() again, which replaces both objects.
class EncapsulatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_written.clear();
    // The recording spooler has to be in place before a job opens its path, or the bytes would not
    // reach g_written.
    vel::core::setDataPathSpooler(recordingSpooler());
    load(u"velrv310.qmc");
  }
  void TearDown() override {
    // The encapsulator goes first, because its destructor may still delete a path, and just then
    // is the recording spooler taken out.
    release();
    vel::core::setDataPathSpooler(nullptr);
  }
  // Releasing first lets a test switch models halfway. The ASSERTs leave just this function, but a
  // failed step still marks the test as failed.
  void load(const std::u16string& file) {
    release();
    int32_t rc = 0;
    m_capabilities = new VPCapabilities(u"LPT1:", u"RV", file.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(LoadEncapsulator(&m_encapsulator, m_capabilities, u"LPT1:", u"RV"), 0);
  }
  void release() {
    // The encapsulator keeps a pointer to the capabilities, so it is deleted before them. Setting
    // both pointers to null makes a second call harmless, as happens when load() is followed by
    // TearDown.
    delete m_encapsulator;
    delete m_capabilities;
    m_encapsulator = nullptr;
    m_capabilities = nullptr;
  }
  // Tests call this as this->page, since their local variable of the same name hides it.
  PUBLICPAGEDATA page(const PageSpec& spec) { return modelPage(m_capabilities, spec); }
  // A page of an open job up to its first row: start, set-up, start
  // position and a raster mode of black and three colour dyes at 300 dpi.
  void startRaster(PUBLICPAGEDATA& page, DWORD colourDepth = 1) {
    // The order matters: SetupPage works on the page that StartPage was given, and TopOfPage needs
    // the unit and orientation that SetupPage leaves behind. An ASSERT failing here returns from
    // the helper alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    ASSERT_EQ(m_encapsulator->TopOfPage(), 0);
    GraphicsModeInfo mode{};
    mode.components = 4;
    // Entry 0 is black and always has depth 1; the caller chooses the depth of the three colour
    // entries.
    mode.entry[0] = {300, 300, 1};
    for (int e = 1; e < 4; ++e)
      mode.entry[e] = {300, 300, colourDepth};
    ASSERT_EQ(m_encapsulator->SetGraphicsMode(&mode, 0), 0);
  }
  // Lists the commands recorded so far as text, with the escape character shown as E: the bytes
  // ESC &u300D read as E&u300D.
  std::vector<std::string> written() const {
    const std::vector<uint8_t> stream(g_written.begin(), g_written.end());
    return listCommands(decodeJob(stream).parsed);
  }

  VPCapabilities* m_capabilities = nullptr;
  VPDataEncapsulator* m_encapsulator = nullptr;
};

// Runs one page of three rows through every stage and reads it back twice: as a decoded bitmap for
// the row contents and as a command list for the order.
TEST_F(EncapsulatorTest, JobOfOnePageInStreamOrder) {
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  PUBLICPAGEDATA page = this->page({});
  ASSERT_NO_FATAL_FAILURE(startRaster(page));
  const std::vector<BYTE> row(300, 0xC3), blank(300, 0);
  for (int r = 0; r < 3; ++r) {
    // Row 1 is the blank one and is announced with -1 as its last plane. BeginRasterRow receives
    // the address and can raise the value, and the loop below then sends the planes it asks for,
    // with 0 dirty bytes.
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
    // Each plane is checked at one byte per row: the first byte of row 0, byte 5 of the blank row
    // 1, and the last byte of row 2, at 2 * 300 + 299.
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
  // An unaborted close with the default options sends entry 3, the reset, and then entry 1, so
  // these two have to be the very last commands.
  EXPECT_EQ(commands[commands.size() - 2], "E E");
  EXPECT_EQ(commands.back(), "E%-12345X");
}

// Checks the three lookup functions directly, without a job. Code 999 stands for an unknown paper
// and must get the default source 34 and size 15.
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
  // The position in the array is the paper type. Type 9 lies beyond the known ones and falls back
  // to 39, just like type 0.
  const size_t media[] = {39, 40, 41, 41, 42, 42, 41, 41, 41, 39};
  for (WORD type = 0; type < 10; ++type)
    EXPECT_EQ(mediaEntry(type), media[type]) << "type " << type;
}

// The commands SetupPage sends for one page of an open job.
struct SetupCase {
  // Here type is the paper type, and mediaIndex replaces the page's PrintModeWord, which
  // sendPageMedia adds to the first media entry. A case that fails still lists the commands sent
  // before the failure.
  const char* name;
  WORD code, type, quality, mediaIndex, orientation;
  int32_t result;
  std::vector<std::string> commands;
};

// The plain cases show a single E&l0M. It comes from the pick's media entry 39; entry 45, which
// sendPageMedia sends afterwards, adds no command on this model. The two landscape cases differ in
// their turn: the letter page gets E&l3O for 90 degrees and the envelope E&l1O for 270.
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
    PUBLICPAGEDATA page = this->page({c.code, c.orientation, c.quality, c.type});
    // Set after modelPage, which fills this word from the model's print mode and would otherwise
    // overwrite the case's index.
    page.PrintModeWord = c.mediaIndex;
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    EXPECT_EQ(m_encapsulator->SetupPage(300, 300, 300), c.result);
    // The path buffers the job's opening; the page starts at the pick's
    // first entry (E*rC).
    const std::vector<uint8_t> stream(g_written.begin(), g_written.end());
    const std::vector<std::string> all = listCommands(decodeJob(stream).parsed);
    const auto pick = std::find(all.begin(), all.end(), "E*rC");
    // The comparison runs to the end of the recording, so an extra command fails the test too.
    // With index 5 the list stops after the pick, because sendPageMedia refuses the index before
    // orientation is reached.
    EXPECT_EQ(std::vector<std::string>(pick, all.end()), c.commands);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    // Closing as aborted skips the normal closing entries and leaves no job open for the next
    // case.
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

// Works out the start position from the paper format itself and compares it with the bytes sent,
// once for each of the angles 0, 90 and 270.
TEST_F(EncapsulatorTest, StartPositionByOrientation) {
  struct Case {
    const char* name;
    WORD code, orientation;
  } const cases[] = {{"letter upright", 1, 1}, {"letter rotated 90", 1, 2}, {"envelope rotated 270", 20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    PUBLICPAGEDATA page = this->page({c.code, c.orientation});
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    // SetupPage has flushed its commands by now, so clearing here leaves the recording to
    // TopOfPage and what follows.
    g_written.clear();
    ASSERT_EQ(m_encapsulator->TopOfPage(), 0);
    // TopOfPage flushes before it writes its position, so the command can still sit in the path's
    // buffer. The recording is read after FinishPage for that reason.
    ASSERT_EQ(m_encapsulator->FinishPage(), 0);
    PAPERFORMAT f{};
    ASSERT_EQ(m_capabilities->GetPaperFormat(&f, page.PaperBits[0], page.PaperBits[1], 300, 300,
                                             c.orientation, 0, 0), 0);
    // The angle comes from the model, not from the orientation alone: both landscape cases have
    // orientation 2, yet the letter page turns by 90 and the envelope by 270.
    const WORD angle = c.orientation == 2 ? f.angleLandscape : f.anglePortrait;
    int x = f.left - f.minLeft, y = f.top - f.minTop;
    if (angle == 270)
      x = f.width - f.minLeft - f.right;
    else if (angle == 90)
      y = f.length - f.minTop - 2 * f.minBottom + f.bottom;
    const std::string expected = "\x1b*p" + std::to_string(x) + "X\x1b*p" + std::to_string(y) + "Y";
    // Just the first position command is compared, cut to the expected length, so bytes after it
    // do not matter.
    EXPECT_EQ(g_written.substr(g_written.find("\x1b*p"), expected.size()), expected);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

TEST_F(EncapsulatorTest, StatusResponseWaitBeforeSpecialPaperIsBounded) {
  // Under the virtual clock time moves with the simulated waiting, so the first page can be
  // expected to take exactly 0 ms, which a real clock could not promise.
  vel::platform::ScopedVirtualClock clock;
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  // Paper type 3 is one of the two types for which sendPageMedia waits on event 49 and sends no
  // media entry.
  PUBLICPAGEDATA page = this->page({.paperType = 3});
  // The first page sends no wait; the second waits for an answer that never
  // comes and goes on after the limit.
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    const DWORD took = GetTickCount() - start;
    // The wait advances in steps, so it may overrun the limit by at most one step. The lower bound
    // shows that the second page did wait the full time.
    EXPECT_GE(took, p == 0 ? 0 : kStatusResponseLimitMs);
    EXPECT_LE(took, p == 0 ? 0 : kStatusResponseLimitMs + kWaitStepMs);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
  }
  ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
}

// The commands from the resolution entry to the end of the set-up.
std::vector<std::string> fromResolution(const std::vector<std::string>& all) {
  // The rfind call from position 0 tests for a prefix. If no resolution command was sent the
  // result is empty, and the failing cases of the resolution test look for exactly that.
  const auto at = std::find_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("E*t", 0) == 0; });
  return std::vector<std::string>(at, all.end());
}

// Covers the choice made in rasterVerticalResolution: modes with colour dyes use the caller's
// value, black-only modes take it from the page's black pair. The pair 600 and 150 has different
// halves, so the test can tell which one was read.
TEST_F(EncapsulatorTest, RasterResolutionFollowsThePrintModeInks) {
  struct Case {
    const char* name;
    PageSpec spec;
    WORD rasterRes;
    WORD black[2];  // replaces the page's black pair when not 0
    int32_t result;
    const char* entry;
  } const cases[] = {
      {"colour: the caller's resolution", {}, 300, {}, 0, "E*t300R"},
      {"tricolour: the caller's resolution", {.inks = Inks::Tricolour}, 150, {}, 0, "E*t150R"},
      {"grey best: the black rows' 600", {.inks = Inks::Grey}, 300, {}, 0, "E*t600R"},
      {"grey draft: the black rows' 300", {.quality = 2, .inks = Inks::Grey}, 600, {}, 0, "E*t300R"},
      {"grey upright: the black y", {.inks = Inks::Grey}, 300, {600, 150}, 0, "E*t150R"},
      {"grey turned by 90: the black x", {.orientation = 2, .inks = Inks::Grey}, 300, {600, 150}, 0, "E*t600R"},
      {"colour at 200 dpi", {}, 200, {}, kPclErrResolution, nullptr},
      {"grey with a 200 dpi black pair", {.inks = Inks::Grey}, 300, {200, 200}, kPclErrResolution, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    g_written.clear();
    PUBLICPAGEDATA page = this->page(c.spec);
    // The pair is replaced after modelPage has already turned it for landscape, so its first value
    // is the x that a page turned by 90 reads.
    if (c.black[0] != 0)
      std::copy(c.black, c.black + 2, page.Resolution1);
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    EXPECT_EQ(m_encapsulator->SetupPage(300, 300, c.rasterRes), c.result);
    const std::vector<std::string> rest = fromResolution(written());
    if (c.entry != nullptr) {
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.front(), c.entry);
    } else {
      // A resolution of 200 has no entry, so no E*t command may appear even though the pick and
      // the orientation went out before it.
      EXPECT_TRUE(rest.empty());
    }
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

// The configuration command needs both normal quality and bit 0x01 in word 4. The last two cases
// take away one condition each.
TEST_F(EncapsulatorTest, DriverConfigurationAtNormalQuality) {
  struct Case {
    const char* name;
    DWORD word4;
    WORD quality;
    DWORD configurationWord;
    std::vector<std::string> commands;
    std::vector<uint8_t> data;  // of E*o5W
  } const cases[] = {
      {"configuration word set", 0x01, 1, 1, {"E*t300R", "E*o5W", "E*o0M", "E&u300D"}, {7, 8, 0, 0, 1}},
      {"configuration word 0", 0x01, 1, 0, {"E*t300R", "E*o5W", "E*o0M", "E&u300D"}, {7, 8, 0, 0, 2}},
      {"best quality: none", 0x01, 0, 1, {"E*t300R", "E*o1M", "E&u300D"}, {}},
      {"model without the bit: none", 0, 1, 1, {"E*t300R", "E*o0M", "E&u300D"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already loaded the stock model, and this replaces it, so a case with bits
    // does not carry over into the one after it.
    load(c.word4 != 0 ? modelFileWithWord4(c.word4) : u"velrv310.qmc");
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    g_written.clear();
    PUBLICPAGEDATA page = this->page({.quality = c.quality});
    // A word of 1 must end the command's data in 1, and a word of 0 in 2.
    page.DriverConfig = c.configurationWord;
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    EXPECT_EQ(fromResolution(written()), c.commands);
    const std::vector<uint8_t> stream(g_written.begin(), g_written.end());
    for (const PclCommand& command : parsePcl(stream).commands)
      if (command.is('*', 'o', 'W')) {
        // This compares the data wherever the command occurs. That it is absent in the last two
        // cases is already proved by the command list above.
        EXPECT_EQ(command.data, c.data);
      }
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

// The margin needs both paper code 274 and a turn by 90 degrees; the second case lacks the turn
// and the third the paper. The range is read at 600 because SetupPage takes the largest of 600,
// 600 and 300 as its unit.
TEST_F(EncapsulatorTest, CustomPaperTurnedBy90GetsItsTopMargin) {
  PAPERRANGE range{};
  ASSERT_EQ(m_capabilities->GetCustomPaperRange(&range, 600, 600), 0);
  struct Case {
    const char* name;
    WORD paper, orientation;
    bool margin;
  } const cases[] = {
      {"custom, turned by 90", 274, 2, true},
      {"custom, upright", 274, 1, false},
      {"letter, turned by 90", 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    g_written.clear();
    PUBLICPAGEDATA page = this->page({c.paper, c.orientation});
    // The custom size is set after modelPage, which builds its formats with a size of 0. The
    // encapsulator asks for the format again and then sees 2000 by 3000.
    page.CustomWidth = 2000;
    page.CustomLength = 3000;
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    ASSERT_EQ(m_encapsulator->SetupPage(600, 600, 300), 0);
    std::vector<std::string> expected = {"E*t300R", "E*o1M", "E&u600D"};
    if (c.margin) {
      // The paper upright at the unit: its right edge where the widest
      // paper's is.
      PAPERFORMAT format{};
      // Orientation 1 is right here although the page is landscape, since sendCustomPaper measures
      // the upright paper too.
      ASSERT_EQ(m_capabilities->GetPaperFormat(&format, page.PaperBits[0], page.PaperBits[1], 600, 600, 1,
                                               2000, 3000), 0);
      expected.push_back("E&l600D");
      expected.push_back("E&l" + std::to_string(range.maxWidth - format.width + format.minRight) + "E");
    }
    EXPECT_EQ(fromResolution(written()), expected);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  }
}

// Rows of a colour page with a band of black text between colour areas (a
// blank strip on either side of it),
// through the encapsulator of a model with black-only areas: inside the
// page scan's black-only window the colour planes are dropped, after it
// they come back.
TEST_F(EncapsulatorTest, BlackOnlyWindowOfThePageScan) {
  // Bit 0x40 of word 4 is what blackAreasOnPage looks for. The first case meets its other
  // conditions as well, and each later case breaks one rule: colour on the page, paper type, or
  // print mode.
  load(modelFileWithWord4(0x40));
  struct Case {
    const char* name;
    WORD paperType;
    bool colourObjects;
    DWORD blackFilterMode;  // 4 and 5 exclude black-only areas
    bool switches;
  } const cases[] = {
      {"colour page on plain paper", 0, true, 0, true},
      {"page without colour", 0, false, 0, false},
      {"colour page on special paper", 2, true, 0, false},
      {"print mode excluding black-only areas", 0, true, 4, false},
  };
  constexpr int kRows = 64;
  constexpr size_t kPlanes = 4, kRowBytes = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    PUBLICPAGEDATA page = this->page({.paperType = c.paperType});
    // Overwrites four bytes of the mode that modelPage filled in. It has to happen before
    // StartPage and SetupPage, which passes the filter mode on to the raster stream.
    vel::storeLE32(page.PrintMode + 22, c.blackFilterMode);
    int32_t rc = 0;
    // The page keeps a bare pointer to the scan, and the raster stream's callback reads it while
    // rows are sent. The scan lives to the end of the loop body, past CloseJob.
    PageScanInfo scan(&page, &rc);
    ASSERT_EQ(rc, 0);
    page.ScanInfo = &scan;
    // The colour areas cover rows 0 to 8 and 60 to 68 and the text 28 to 36, so a window between
    // them has colour on both sides.
    PSObject colour{0, 0, 200, 8, {0, 1, 0, 1, 0, 0}};
    PSObject text{0, 28, 200, 36, {1, 0, 0, 0, 1, 0}};
    PSObject colourBelow{0, 60, 200, 68, {0, 1, 0, 1, 0, 0}};
    ASSERT_EQ(scan.RegisterObject(&text, &page), 0);
    if (c.colourObjects) {
      ASSERT_EQ(scan.RegisterObject(&colour, &page), 0);
      ASSERT_EQ(scan.RegisterObject(&colourBelow, &page), 0);
    }
    WORD first = kPsiNoLine, last = kPsiNoLine;
    // Asks the scan for the same window that the raster stream will get, so the expected rows
    // follow from the scan's answer and not from numbers written into the test.
    ASSERT_EQ(scan.GetNextKArea(&page, 0, &first, &last), 0);
    if (c.colourObjects) {
      // The window must start after the first row and end before the last one. Otherwise one of
      // the two switches would never happen, and the count of raster ends below would not hold.
      ASSERT_TRUE(first > 1 && first < last && last < kRows) << first << ".." << last;
    }

    ASSERT_NO_FATAL_FAILURE(startRaster(page));
    // The pick's own E*rC was flushed during SetupPage, so clearing here keeps it out of the count
    // at the end.
    g_written.clear();
    std::vector<std::vector<uint8_t>> sent(kPlanes);
    for (int r = 0; r < kRows; ++r) {
      SHORT lastPlane = kPlanes - 1;
      ASSERT_EQ(m_encapsulator->BeginRasterRow(kPlanes, 1, &lastPlane, 0), 0);
      for (WORD p = 0; p < kPlanes; ++p) {
        // The values run from 0x10, for plane 0 in row 0, to 0x7F, for plane 3 in row 63. None is
        // 0, so a zero byte read back means that the plane was dropped.
        const std::vector<uint8_t> row(kRowBytes, static_cast<uint8_t>(0x10 * (p + 1) + r));
        ASSERT_EQ(m_encapsulator->SendRasterPlane(row.data(), kRowBytes, kRowBytes, p), 0);
        sent[p].insert(sent[p].end(), row.begin(), row.end());
      }
    }
    ASSERT_EQ(m_encapsulator->FinishPage(), 0);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);

    // Row r carries row counter r + 1; the window holds counters first .. last - 1.
    if (c.switches)
      for (size_t p = 1; p < kPlanes; ++p)
        std::fill(sent[p].begin() + (first - 1) * kRowBytes, sent[p].begin() + (last - 1) * kRowBytes, 0);
    const std::vector<uint8_t> stream(g_written.begin(), g_written.end());
    const DecodedJob job = decodeJob(stream);
    ASSERT_TRUE(job.errors.empty()) << job.errors.front();
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].rows, kRows);
    for (size_t p = 0; p < kPlanes; ++p)
      EXPECT_EQ(job.pages[0].planes[p], sent[p]) << "plane " << p;
    const std::vector<std::string> commands = listCommands(job.parsed);
    // Every switch ends the raster once; the end of the page once more.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "E*rC"), c.switches ? 3 : 1);
    ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
  }
}

TEST_F(EncapsulatorTest, SetUpAndStreamErrorsAreRecorded) {
  // Reads the error record back from the settings file, where pclError leaves the code, source
  // file and line number under fixed keys.
  const auto recorded = [](const char16_t* key) {
    WCHAR text[64] = {};
    GetPrivateProfileStringW(u"Common", key, u"", text, 64, u"velpanel.INI");
    return std::u16string(text);
  };
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  PUBLICPAGEDATA page = this->page({});
  ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
  EXPECT_EQ(m_encapsulator->SetupPage(300, 300, 250), kPclErrResolution);
  EXPECT_EQ(recorded(u"0ErrorGlobalReturn"), u"-1201");
  EXPECT_EQ(recorded(u"0ErrorSourceFile"), u"pcldencp");
  const std::u16string setUpLine = recorded(u"0ErrorLineNumber");
  EXPECT_NE(setUpLine, u"");
  // The exact line is not tested, since it moves with each edit of the source; it just has to be
  // present and not 0.
  EXPECT_NE(setUpLine, u"0");
  GraphicsModeInfo two{};
  two.components = 2;
  // A raster mode with two components is refused. Its record replaces the one before, and the
  // different line number shows that each error notes its own place.
  EXPECT_EQ(m_encapsulator->SetGraphicsMode(&two, 0), kPclErrRasterMode);
  EXPECT_EQ(recorded(u"0ErrorGlobalReturn"), u"-1203");
  EXPECT_NE(recorded(u"0ErrorLineNumber"), setUpLine);
  ASSERT_EQ(m_encapsulator->EndPage(), 0);
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
}

// The "Log" setting on for one test, with the test-hook double in place of
// the real library.
class LoggedPages {
public:
  LoggedPages() {
    setLog(1);
    // Removes what an earlier test logged, so that the lines read later belong to this test alone.
    std::filesystem::remove(logFile());
    vel::core::setNeighbourName(vel::core::Neighbour::TestHooks, u"velencap_fake_harness.DLL");
  }
  ~LoggedPages() {
    setLog(0);
    vel::core::setNeighbourName(vel::core::Neighbour::TestHooks, nullptr);
  }
  static std::filesystem::path logFile() { return vel::platform::stateFolder() / "dot_harness.log"; }
  static std::vector<std::string> lines() {
    // A missing file yields no lines and no error, which the test without a hook library relies
    // on.
    std::ifstream in(logFile());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

private:
  // A void function of its own, because ASSERT cannot be used directly in a constructor or
  // destructor.
  static void setLog(WORD value) {
    CISErr err = 0;
    CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
    ASSERT_GE(err, 0);
    ASSERT_EQ(store.StoreWord(u"Log", value), 0);
  }
};

// A two-page job with logging on: each page's plane bits, and the bits
// shared by the two planes of each four-level colour dye, reach the hook at
// the end of the page; the hook library is loaded once for the job and
// unloaded when the job closes.
TEST_F(EncapsulatorTest, DotCountsOfEachPageGoToTheTestHooks) {
  LoggedPages logged;
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  // Black, then cyan, magenta and yellow as two bit planes each.
  constexpr WORD kPlanes = 7;
  constexpr size_t kRowBytes = 300;
  const uint8_t fill[kPlanes] = {0xFF, 0x0F, 0x3C, 0xF0, 0xFF, 0x01, 0x02};
  for (int p = 1; p <= 2; ++p) {
    PUBLICPAGEDATA page = this->page({});
    // A depth of 32 for colour, against 1 for black, is what turns on the second of the three
    // flags in the expected line.
    ASSERT_NO_FATAL_FAILURE(startRaster(page, 32));
    // Page 1 has one row and page 2 has two, so the second report is right just when the counts of
    // the first page are not carried over.
    for (int r = 0; r < p; ++r) {
      SHORT last = kPlanes - 1;
      ASSERT_EQ(m_encapsulator->BeginRasterRow(kPlanes, 1, &last, 0), 0);
      for (WORD plane = 0; plane < kPlanes; ++plane) {
        const std::vector<uint8_t> row(kRowBytes, fill[plane]);
        ASSERT_EQ(m_encapsulator->SendRasterPlane(row.data(), kRowBytes, kRowBytes, plane), 0);
      }
    }
    ASSERT_EQ(m_encapsulator->FinishPage(), 0);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
  }
  const auto report = [](int rows) {
    // Bits set per fill byte: 0x0F has 4, so that plane counts 4 * 300 = 1200 dots in one row and
    // 2400 in two.
    const int dots[kPlanes] = {8, 4, 4, 4, 8, 1, 1};
    // The shared bits stand at the second plane of each pair: 0x0F and 0x3C share 0x0C, which is 2
    // bits, noted at index 2. Black has no partner and stays 0.
    const int shared[kPlanes] = {0, 0, 2, 0, 4, 0, 0};  // 0x0F & 0x3C, 0xF0 & 0xFF, 0x01 & 0x02
    std::string line = "dots";
    for (size_t i = 0; i < kDotCountPlanes; ++i)
      line += " " + std::to_string(i < kPlanes ? dots[i] * 300 * rows : 0);
    line += " overlaps";
    for (size_t i = 0; i < kDotCountPlanes; ++i)
      line += " " + std::to_string(i < kPlanes ? shared[i] * 300 * rows : 0);
    // The flags read: black depth is 1, colour depth is not, and colour has no fewer rows per inch
    // than black, as both are at 300.
    return line + " flags 0 1 0 components 4";
  };
  // Checked before CloseJob, to show that both reports arrive at the page ends and that the
  // library is still loaded between pages.
  EXPECT_EQ(LoggedPages::lines(), (std::vector<std::string>{"load", report(1), report(2)}));
  ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
  EXPECT_EQ(LoggedPages::lines(), (std::vector<std::string>{"load", report(1), report(2), "unload"}));
}

TEST_F(EncapsulatorTest, WithoutTheTestHooksLoggedPagesStillPrint) {
  LoggedPages logged;
  // Overrides the name that LoggedPages has just set; its destructor clears this one as well. With
  // no such library there is no hook entry, and reportDotCounts must skip the report without
  // failing the page.
  vel::core::setNeighbourName(vel::core::Neighbour::TestHooks, u"velencap_no_such_harness.DLL");
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  for (int p = 0; p < 2; ++p) {
    PUBLICPAGEDATA page = this->page({});
    ASSERT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
    ASSERT_EQ(m_encapsulator->FinishPage(), 0);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
  }
  EXPECT_EQ(m_encapsulator->CloseJob(0), 0);
  EXPECT_TRUE(LoggedPages::lines().empty());
}

// Before OpenJob there is neither a raster stream nor a path. Slots that need the stream answer
// kVPErrNoJob, while WriteData goes straight to the path and gets kPathErrNotOpen. The empty mode
// is never looked at, since the job is checked first.
TEST_F(EncapsulatorTest, SlotsWithoutAJobAreRefused) {
  GraphicsModeInfo mode{};
  EXPECT_EQ(m_encapsulator->SetGraphicsMode(&mode, 0), kVPErrNoJob);
  EXPECT_EQ(m_encapsulator->FinishPage(), kVPErrNoJob);
  EXPECT_EQ(m_encapsulator->WriteData("x", 1), kPathErrNotOpen);
  EXPECT_EQ(m_encapsulator->StatusLevel(), 0);
}

} // namespace
} // namespace vel::pcl
