// Tests of spooler-side text: text packets checked against their own
// lengths, the lists a text call goes to, the recorder calls of each pass,
// the job error of text that cannot be drawn, and the installed-font query.
#include "text_out.h"

#include "band_state.h"
#include "base/mem_block.h"
#include "core/page_scan_info.h"
#include "driver_block.h"
#include "job_state.h"
#include "page_object.h"
#include "page_palette.h"
#include "platform/spooler.h"
#include "scan_pass.h"
#include "stream_builder_test_util.h"
#include "unpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

struct ReplicationInfo;

namespace vel::spool {
namespace {

using namespace vel::packet;
using testing::Bytes;

// A packet as the kernel side writes it: face name, one character per glyph
// and one position per glyph.
Bytes textBytes(std::u16string face, std::u16string chars, COLORREF foreground = 0, DWORD opaque = 0) {
  // n is the face name's length in bytes and c the number of glyphs. "Arial" with "Hi!" gives n =
  // 10 and c = 3: the string starts at 148, the positions at 156, and the packet is 180 bytes
  // long.
  const size_t n = 2 * face.size(), c = chars.size();
  // The zero fill supplies the NULs after the face name and the string; the copies below write the
  // characters only.
  Bytes b(textOutSize(n, c), 0);
  TextOutHeader h{};
  h.id = kTextOut | kLastBlockBit;
  h.totalSize = static_cast<DWORD>(b.size());
  h.hasOpaque = opaque;
  h.background = WireRect{10, 10, 60, 40};
  h.glyphCount = static_cast<DWORD>(c);
  h.foreground = foreground;
  // A text with a box gets a white one. A transparent text carries 0 here, which NTTextOut
  // replaces with the foreground.
  h.opaqueColor = opaque ? 0xFFFFFF : 0;
  h.faceNameOffset = 136;
  h.stringOffset = static_cast<DWORD>(138 + n);
  h.positionsOffset = static_cast<DWORD>(140 + n + 2 * c);
  std::memcpy(b.data(), &h, sizeof h);
  std::memcpy(b.data() + 136, face.data(), n);
  std::memcpy(b.data() + 138 + n, chars.data(), 2 * c);
  // One 8-byte point for each glyph, 10 units apart: x is 10, 20, 30 for three glyphs, and y stays
  // 30.
  for (size_t i = 0; i < c; ++i) {
    const WirePoint p{LONG(10 + 10 * i), 30};
    std::memcpy(b.data() + 140 + n + 2 * c + 8 * i, &p, 8);
  }
  return b;
}

// Overwrites a value at a byte offset. The rows below use it on header fields: 4 is the total
// size, 88 the glyph count, and 124, 128 and 132 the face-name, string and positions offsets.
template <class T> void put(Bytes& b, size_t at, T v) { std::memcpy(b.data() + at, &v, sizeof v); }

TEST(TextPacketCheck, OffsetsAndGlyphCountsMustFitThePacket) {
  const Bytes good = textBytes(u"Arial", u"Hi!");
  TextPacket out;
  ASSERT_EQ(CheckTextPacket(good.data(), static_cast<DWORD>(good.size()), &out), 0);
  EXPECT_EQ(out.bytes, good);
  // The bytes after the packet (a clip sub-block) are not part of it.
  Bytes longer = good;
  longer.resize(good.size() + 17, 0x10);
  ASSERT_EQ(CheckTextPacket(longer.data(), static_cast<DWORD>(longer.size()), &out), 0);
  EXPECT_EQ(out.bytes.size(), good.size());

  // Must match the good packet above: 10 bytes of "Arial" and 3 glyphs.
  const size_t n = 10, c = 3;
  struct Row {
    const char* name;
    std::function<void(Bytes&)> spoil;
    DWORD available; // 0: the whole packet
    LONG expected;
  };
  // The expected code depends on the order of the checks. A string offset of 100000 is even and
  // past the header, so it gets through the face-name test and fails on the total size. Four
  // glyphs would need 140 + 10 + 40 = 190 bytes where the packet states 180.
  const Row rows[] = {
      {"shorter than its header", [](Bytes&) {}, 100, kTextPacketShort},
      {"total size beyond the bytes", [](Bytes& b) { put<DWORD>(b, 4, DWORD(b.size() + 1)); }, 0, kTextPacketShort},
      {"total size below the fixed part", [](Bytes& b) { put<DWORD>(b, 4, 139); }, 0, kTextPacketShort},
      {"glyph count larger than the packet holds", [](Bytes& b) { put<DWORD>(b, 88, 4); }, 0, kTextBadTotalSize},
      {"glyph count that wraps 32 bits", [](Bytes& b) { put<DWORD>(b, 88, 0x66666667u); }, 0, kTextBadTotalSize},
      {"face name elsewhere", [](Bytes& b) { put<DWORD>(b, 124, 140); }, 0, kTextBadFaceName},
      {"string offset before the face name's end", [](Bytes& b) { put<DWORD>(b, 128, 136); }, 0, kTextBadFaceName},
      {"odd face-name length", [](Bytes& b) { put<DWORD>(b, 128, 138 + n + 1); }, 0, kTextBadFaceName},
      {"string offset past the packet", [](Bytes& b) { put<DWORD>(b, 128, 100000); }, 0, kTextBadTotalSize},
      {"positions offset wrong", [](Bytes& b) { put<DWORD>(b, 132, 140 + n + 2 * c + 2); }, 0, kTextBadPositions},
      {"face name without its NUL", [](Bytes& b) { put<WORD>(b, 136 + n, u'x'); }, 0, kTextBadFaceName},
      {"string without its NUL", [](Bytes& b) { put<WORD>(b, 138 + n + 2 * c, u'x'); }, 0, kTextBadString},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row spoils a fresh copy, so no row inherits the damage of the one before.
    Bytes b = good;
    row.spoil(b);
    TextPacket refused;
    EXPECT_EQ(CheckTextPacket(b.data(), row.available ? row.available : static_cast<DWORD>(b.size()), &refused),
              row.expected);
    // A refused packet must not leave a partial copy behind for a caller to draw.
    EXPECT_TRUE(refused.bytes.empty());
  }
  // The pointer is tested before the length, so a null with 500 bytes claimed is refused without a
  // read.
  EXPECT_EQ(CheckTextPacket(nullptr, 500, &out), kTextPacketShort);
}

// A bad packet in the stream fails its write and the job; nothing is drawn.
TEST(TextPacketCheck, ABadPacketIsAJobError) {
  Bytes bad = textBytes(u"Arial", u"Hi");
  // Nine glyphs would need 140 + 10 + 90 = 240 bytes, but the packet states 170, its size for two.
  put<DWORD>(bad, 88, 9);
  testing::Job job;
  EXPECT_FALSE(job.write(bad));
  EXPECT_EQ(job.error(), kErrBadStream);
  // A sound one in another job is taken (the job has no page to draw on).
  testing::Job fine;
  EXPECT_TRUE(fine.write(textBytes(u"Arial", u"Hi")));
  EXPECT_EQ(fine.error(), 0);
}

TEST(TextPasses, TheListsOfATextCall) {
  // The first flag sets only the chromatic kind; grey has its own check after the table.
  auto area = [](bool colourOrGrey, bool blackText, bool complexRop) {
    PSObject a{};
    a.kind[kScanChromatic] = colourOrGrey;
    a.kind[kScanBlackText] = blackText;
    a.kind[kScanComplexRop] = complexRop;
    return a;
  };
  const unsigned B = kTextPassBlack, K = kTextPassKnockOut, C = kTextPassColour;
  struct Row {
    const char* name;
    bool black, colour;
    PSObject under;
    DWORD printMode;
    bool transparentBlack;
    unsigned expected;
  };
  // The rows follow the order of the tests in ChooseTextPasses. The two single-list rows have an
  // area that would matter with both lists, or print mode 1, to show that neither is consulted.
  const Row rows[] = {
      {"no lists", false, false, area(true, false, false), 1, true, 0},
      {"colour list only", false, true, area(false, false, false), 1, true, C},
      {"black list only", true, false, area(true, false, false), 1, false, B},
      {"nothing coloured under the text", true, true, area(false, true, true), 1, false, B},
      {"colour under it, print mode 0", true, true, area(true, true, false), 0, true, C},
      {"red text over colour", true, true, area(true, false, false), 1, false, C},
      {"red text over black text: knock-out first", true, true, area(true, true, false), 1, false, K | C},
      {"transparent black text over a photograph", true, true, area(true, false, false), 1, true, B},
      {"transparent black text over a complex raster operation", true, true, area(true, false, true), 1, true, C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ChooseTextPasses(r.black, r.colour, r.under, r.printMode, r.transparentBlack), r.expected);
  }
  PSObject grey{};
  grey.kind[kScanGrey] = 1;
  // If grey did not count, the function would answer with the black list before it looked at the
  // print mode, so the colour pass here proves the point.
  EXPECT_EQ(ChooseTextPasses(true, true, grey, 0, true), C) << "grey counts as colour";
}

// What the recorder was asked to draw.
struct RecorderCall {
  RBPageHandle* handle;
  DWORD foreground, opaque, resolution;
  bool clipped;
};
std::vector<RecorderCall> g_calls;
// What the fake recorder returns; 0 makes it a recorder that fails.
DWORD g_answer = 1;
DWORD fakeNTTextOut(RBPageHandle* handle, void* target, ReplicationInfo*, const BYTE* packet,
                    const DWORD* baseResolution, LPCWSTR printerName, const QMRECT* clip) {
  TextOutHeader h;
  // The header is copied during the call because DDINTTextOut puts the packet's colours back after
  // each pass; a kept pointer would show the restored values.
  std::memcpy(&h, packet, sizeof h);
  EXPECT_NE(target, nullptr);
  EXPECT_NE(printerName, nullptr);
  g_calls.push_back({handle, h.foreground, h.opaqueColor, *baseResolution, clip != nullptr});
  return g_answer;
}

// Builds a job context by hand with one current page that has both a black and a colour list, and
// a fake recorder that notes its calls. A test first runs scan() for whatever lies on the page,
// then record(), whose choice of lists depends on what the scans registered.
class TextJob : public ::testing::Test {
protected:
  void SetUp() override {
    g_calls.clear();
    g_answer = 1;
    // Clears JobError along with everything else, and so must come before the pointers are set.
    std::memset(&dc, 0, sizeof dc);
    dc.Size = kDeviceContextSize;
    dc.DriverBlock = &block;
    dc.Pool4 = &pool;
    dc.JobState = &job;
    // Sends error reports to quiet(), where a test can count them.
    job.overrides = &silent;
    LONG err = 0;
    seed = std::make_unique<DDIPage>(&dc, 0, nullptr, &err);
    seed->pageData.Format3.width = 800;
    seed->pageData.Format3.length = 800;
    seed->pageData.Resolution3[0] = 300;
    seed->pageData.Resolution3[1] = 600;
    page = new DDIPage(&dc, 1, seed.get(), &err);
    makeCurrent(&dc, page);
    ResetPageData(&dc);
    // Slot 5 is the one DDINTTextOut takes the text recorder from.
    block.entries[5] = reinterpret_cast<void*>(&fakeNTTextOut);
    page->blackKind = kListBlack;
    page->blackRecording = black();
    page->colourKind = kListPlanes;
    page->colourRecording = colour();
    // Nonzero, because print mode 0 would send all text over colour to the colour list and hide
    // the other choices.
    page->printModeFlag = 1;
  }
  void TearDown() override {
    page->blackRecording = page->colourRecording = nullptr; // not real recording pages
    page->blackKind = page->colourKind = kListNone;
    DestroyJobPages(&dc);
  }
  // Made-up addresses that serve only as labels to compare; the fake recorder does not follow
  // them.
  static RBPageHandle* black() { return reinterpret_cast<RBPageHandle*>(0xB1); }
  static RBPageHandle* colour() { return reinterpret_cast<RBPageHandle*>(0xC1); }

  TextPacket packet(COLORREF foreground, DWORD opaque = 0) {
    const Bytes b = textBytes(u"Arial", u"Hi", foreground, opaque);
    TextPacket p;
    EXPECT_EQ(CheckTextPacket(b.data(), static_cast<DWORD>(b.size()), &p), 0);
    return p;
  }
  // Sets scanPass so that NTTextOut registers the text and draws nothing, then clears it again so
  // that a following record() takes the drawing path.
  void scan(COLORREF foreground, DWORD opaque = 0) {
    block.scanPass = 1;
    TextPacket p = packet(foreground, opaque);
    EXPECT_EQ(NTTextOut(&dc, &p, nullptr), 1);
    block.scanPass = 0;
  }
  int record(COLORREF foreground, DWORD opaque = 0) {
    TextPacket p = packet(foreground, opaque);
    return NTTextOut(&dc, &p, nullptr);
  }

  static void quiet(LONG code, const WCHAR*) { reported.push_back(code); }
  // Static because quiet() is a plain function with no object to reach. It therefore keeps its
  // contents from test to test, and a test that counts reports must clear it first.
  static inline std::vector<LONG> reported;
  HandlerOverrides silent{nullptr, nullptr, nullptr, nullptr, nullptr, quiet};
  DeviceContext dc;
  DriverBlock block;
  CSMemCollection pool;
  UMJobState job;
  std::unique_ptr<DDIPage> seed;
  DDIPage* page = nullptr;
};

// The first scan leaves the black-text kind and the second the chromatic kind in the same
// rectangle, so the red text is recorded twice: white into the black list, then red into the
// colour list.
TEST_F(TextJob, RedTextOverBlackTextKnocksOutTheBlackListBeforeTheColourPass) {
  scan(0x000000); // black text first
  scan(0x0000FF); // red text over it
  ASSERT_EQ(record(0x0000FF), 1);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].handle, black());
  EXPECT_EQ(g_calls[0].foreground, 0xFFFFFFu);
  EXPECT_EQ(g_calls[0].opaque, 0xFFFFFFu);
  EXPECT_EQ(g_calls[1].handle, colour());
  EXPECT_EQ(g_calls[1].foreground, 0x0000FFu);
  EXPECT_EQ(g_calls[1].opaque, 0x0000FFu) << "transparent text: opaque colour is the foreground";
  EXPECT_EQ(g_calls[1].resolution, 300u | (600u << 16));
}

TEST_F(TextJob, ThePaletteListDrawsInPaletteMarks) {
  // Puts only the colour list into palette mode; the black list's mode is left alone.
  block.colourImagingMode = 3;
  scan(0x00C08040, 1);
  ASSERT_EQ(record(0x00C08040, 1), 1);
  // One call, since no black text was scanned under the coloured text and no knock-out is needed.
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].handle, colour());
  const LONG mark = GetUsedPaletteIndex(&dc, 0x00C08040);
  ASSERT_NE(mark, 0);
  EXPECT_EQ(g_calls[0].foreground, DWORD(mark));
  // White goes through the palette lookup too and comes back as 0xFFFFFF.
  EXPECT_EQ(g_calls[0].opaque, 0xFFFFFFu) << "the white box";
}

TEST_F(TextJob, TextThatCannotBeDrawnStopsTheJobsText) {
  // With no list ChooseTextPasses gives 0, which NTTextOut turns into kErrTextNotDrawn.
  page->blackKind = page->colourKind = kListNone;
  reported.clear();
  EXPECT_EQ(record(0), 0) << "a page with neither list";
  EXPECT_EQ(dc.JobError, kErrTextNotDrawn);
  EXPECT_EQ(reported, std::vector<LONG>{kErrTextNotDrawn});
  EXPECT_EQ(record(0), 0);
  EXPECT_EQ(reported.size(), 1u) << "later text returns at once, reported once";
  EXPECT_TRUE(g_calls.empty());

  // A failing recorder ends the passes at once.
  dc.JobError = 0;
  page->blackKind = kListBlack;
  page->colourKind = kListPlanes;
  g_answer = 0;
  scan(0);
  scan(0x0000FF);
  EXPECT_EQ(record(0x0000FF), 0);
  // Black under red asks for a knock-out and a colour pass; the first one fails, so the second is
  // not tried.
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(dc.JobError, kErrTextNotDrawn);
}

TEST_F(TextJob, AClipWithAnEmptyFirstRectangleLeavesTheTextUnclipped) {
  scan(0);
  // Left and right are both 40, so the rectangle has no width and NTTextOut passes the recorder a
  // null clip.
  const Bytes clipBytes = testing::clipBlock({{40, 40, 40, 90}});
  OURCLIPOBJ clip;
  clip.totalRects = 1;
  // The clip holds a pointer into clipBytes, just past the header, so those bytes must outlive its
  // use.
  clip.blocks.push_back({1, clipBytes.data() + sizeof(ClipHeader)});
  TextPacket p = packet(0);
  ASSERT_EQ(NTTextOut(&dc, &p, &clip), 1);
  const Bytes real = testing::clipBlock({{0, 0, 50, 50}});
  clip.blocks[0].rects = real.data() + sizeof(ClipHeader);
  ASSERT_EQ(NTTextOut(&dc, &p, &clip), 1);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_FALSE(g_calls[0].clipped);
  EXPECT_TRUE(g_calls[1].clipped);
}

// The scan decides: black text over a photograph stays in the black list;
// over a grey area drawn with ROP2 7 it goes to the colour list.
TEST_F(TextJob, WhatTheScanFoundUnderTheTextChoosesItsList) {
  struct Row {
    const char* name;
    bool photograph;
    RBPageHandle* expected;
  } rows[] = {{"over a photograph", true, black()}, {"over a grey XOR area", false, colour()}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a page with nothing registered on it, so the fixture is taken down and built
    // again inside the test.
    TearDown();
    SetUp();
    block.scanPass = 1;
    if (r.photograph) {
      BITMAPINFOHEADER h{};
      h.biSize = 40;
      h.biBitCount = 24;
      h.biPlanes = 1;
      // The scan pass needs only the image's format and place, so no pixel data is given. A 24-bit
      // image copied with 0xCC0020 counts as colour but not as a complex raster operation.
      page->PSStretchDIBits(&dc, 0, 0, 0, 100, 100, 0, 0, 8, 8, nullptr, &h, nullptr, 0xCC0020, nullptr, nullptr,
                            nullptr, 0, nullptr);
    } else {
      GOPBRUSH grey{};
      grey.logBrush.lbColor = 0x808080;
      DRAWMODE dm{};
      // ROP2 7 is an XOR, which sets the complex kind; together with the grey that moves black
      // text to the colour list.
      dm.Rop2 = 7;
      const QMPOINT box[2] = {{0, 0}, {100, 100}};
      page->PSOutput(&dc, kOutputRectangle, 2, box, nullptr, &grey, &dm, nullptr, nullptr, nullptr, nullptr);
    }
    block.scanPass = 0;
    scan(0);
    ASSERT_EQ(record(0), 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].handle, r.expected);
  }
}

// A printer that exists for the life of the object and offers two faces, which an information DC
// on it enumerates.
struct FacePrinter {
  FacePrinter() {
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = const_cast<LPWSTR>(u"Text Faces");
    pi.pPortName = const_cast<LPWSTR>(u"NUL:");
    pi.pDriverName = const_cast<LPWSTR>(u"vel");
    handle = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    // A REG_MULTI_SZ value: each name ends with a NUL, and one more NUL ends the list.
    const std::u16string faces = std::u16string(u"Arial") + u'\0' + u"Times New Roman" + u'\0' + u'\0';
    SetPrinterDataW(handle, u"VelInstalledFaces", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(faces.data()),
                    static_cast<DWORD>(2 * faces.size()));
  }
  ~FacePrinter() {
    // Deletion needs the handle still open, so it comes before the close.
    DeletePrinter(handle);
    ClosePrinter(handle);
  }
  HANDLE handle;
};

Bytes fontQuery(std::u16string face) {
  FontQueryBlock q{};
  q.id = kFontQuery;
  // The copy stops at the field's size, so a 32-character name fills it and leaves no NUL.
  std::memcpy(q.faceName, face.data(), std::min<size_t>(2 * face.size(), sizeof q.faceName));
  return testing::bytesOf(q);
}

TEST(FontQuery, InstalledFacesAnswerTrueWhateverTheirLetterCase) {
  FacePrinter printer;
  ASSERT_NE(printer.handle, nullptr);
  testing::Job job;
  auto* dc = static_cast<DeviceContext*>(job.handle);
  const std::u16string name = u"Text Faces";
  // Must be set before a query builds the font table, because SaveInstalledFontFaceNames opens the
  // DC by this name.
  std::copy(name.begin(), name.end(), dc->PrinterName);
  // Without the recorder's text entry the kernel side draws every face.
  const Bytes arial = fontQuery(u"Arial");
  DWORD written = 0;
  EXPECT_FALSE(DrvSplWritePrinter(job.handle, const_cast<BYTE*>(arial.data()), static_cast<DWORD>(arial.size()),
                                  &written));
  auto* block = new DriverBlock; // the job's own, freed when it closes
  dc->DriverBlock = block;
  EXPECT_FALSE(DrvSplWritePrinter(job.handle, const_cast<BYTE*>(arial.data()), static_cast<DWORD>(arial.size()),
                                  &written));
  block->entries[5] = reinterpret_cast<void*>(&fakeNTTextOut);
  // "Times" and "Arial Black" show that a partial match is not enough. The 32 letters fill the
  // query's field without a NUL, and a stored name is at most 31 long, so they cannot match.
  struct Row {
    std::u16string face;
    bool installed;
  } rows[] = {{u"Arial", true},           {u"ARIAL", true},   {u"times new roman", true},
              {u"Times", false},          {u"Arial Black", false}, {std::u16string(32, u'A'), false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.face.begin(), r.face.end()));
    const Bytes q = fontQuery(r.face);
    EXPECT_EQ(DrvSplWritePrinter(job.handle, const_cast<BYTE*>(q.data()), static_cast<DWORD>(q.size()), &written),
              r.installed ? TRUE : FALSE);
  }
  EXPECT_EQ(job.error(), 0) << "a face that is not installed is an answer, not a failure";
  ASSERT_NE(job.state()->installedFonts, nullptr);
  DWORD count = 0;
  std::memcpy(&count, job.state()->installedFonts, 4);
  EXPECT_EQ(count, 2u) << "the table is made once, from the printer's faces";
}

TEST(FontQuery, APrinterWithoutAnInformationDcHasNoInstalledFaces) {
  testing::Job job;
  auto* dc = static_cast<DeviceContext*>(job.handle);
  const std::u16string name = u"Nobody's Printer";
  std::copy(name.begin(), name.end(), dc->PrinterName);
  auto* block = new DriverBlock;
  // With the recorder entry present the query gets as far as the font table, so the FALSE below
  // comes from the missing DC and not from a missing recorder.
  block->entries[5] = reinterpret_cast<void*>(&fakeNTTextOut);
  dc->DriverBlock = block;
  const Bytes q = fontQuery(u"Arial");
  DWORD written = 0;
  EXPECT_FALSE(DrvSplWritePrinter(job.handle, const_cast<BYTE*>(q.data()), static_cast<DWORD>(q.size()), &written));
  EXPECT_EQ(job.state()->installedFonts, nullptr);
  EXPECT_EQ(job.error(), 0);
}

} // namespace
} // namespace vel::spool
