// RBNTTextOut: text packets drawn through the GDI, recorded glyph box by
// glyph box, played back through the renderer and compared on every plane
// with the same text drawn by the GDI straight into a bitmap.
#include "record/nt_text_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/packet_blocks.h"
#include "platform/debug_output.h"
#include "record/record_fixture.h"
#include "testing/text_printer.h"

using recordtest::RecordedPage;
using vel::packet::TextOutHeader;

namespace {

// The 96 rows make three bands of 32, so a glyph on baseline 40 at 30 pixels per em reaches over
// the boundary at row 32. The width of 160 is five whole 32-bit words, so a 1-bit row has no
// padding.
constexpr WORD kWidth = 160, kHeight = 96, kBand = 32;
constexpr const char16_t* kPrinter = u"Text Printer";

// The printer whose information DC the text context is made from, for the
// whole test program.
class TextPrinter : public ::testing::Environment {
 public:
  // Runs once before the first test, because the text context can only take its fonts from a
  // printer that is already installed.
  void SetUp() override { m_handle = rastertest::installTextPrinter(kPrinter); }
  void TearDown() override {
    // The handle is null when SetUp did not run or the printer could not be installed.
    // DeletePrinter works on an open handle, so it has to come before ClosePrinter.
    if (m_handle != nullptr) {
      DeletePrinter(m_handle);
      ClosePrinter(m_handle);
    }
  }

 private:
  HANDLE m_handle = nullptr;
};
// The initializer registers the environment before main runs the tests. GoogleTest then owns the
// object and deletes it, so this pointer must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_textPrinter = ::testing::AddGlobalTestEnvironment(new TextPrinter);
// Font heights and the packet's transform are both based on this em. A glyph therefore gets its
// pixel size from the transform: 30 pixels per em is a scale of 30 / 2048.
constexpr LONG kUnitsPerEm = 2048;

struct Glyph {
  char16_t ch;
  LONG x, y;  // base-resolution pixels, on the baseline
};

// One text call described once and used twice: packetOf turns it into the packet under test and
// drawnByGdi into the reference picture. A field added here must be honoured by both, or the
// comparison fails.
struct TextSpec {
  std::u16string face = u"DejaVu Sans";
  double em = 30;  // device pixels per em at the base resolution
  XFORM turn{1, 0, 0, 1, 0, 0};  // the font transform's direction part
  // Font style bits: 0x01 is italic and 0x20 is bold, so 0x21 asks for both.
  DWORD selection = 0;
  // A COLORREF keeps red in its low byte, so 0x0000FF is red and 0x00A000 is a green.
  COLORREF foreground = 0x0000FF;
  std::vector<Glyph> glyphs;
};

// The kernel's text packet: header, face name, characters, positions.
std::vector<BYTE> packetOf(const TextSpec& s) {
  const size_t n = 2 * s.face.size(), c = s.glyphs.size();
  // The zero fill supplies the terminators of the face name and of the string, which are not
  // written below.
  std::vector<BYTE> p(vel::packet::textOutSize(n, c), 0);
  TextOutHeader h{};
  h.id = vel::packet::kTextOut;
  h.totalSize = static_cast<DWORD>(p.size());
  h.unitsPerEm = kUnitsPerEm;
  h.selection = s.selection;
  // Scales design units to base-resolution pixels. The transform's last two elements stay 0
  // because each glyph's place comes from its own position.
  const float k = static_cast<float>(s.em / kUnitsPerEm);
  const FLOAT t[6] = {s.turn.eM11 * k, s.turn.eM12 * k, s.turn.eM21 * k, s.turn.eM22 * k, 0, 0};
  std::memcpy(h.transform, t, sizeof t);
  h.glyphCount = static_cast<DWORD>(c);
  h.foreground = s.foreground;
  h.opaqueColor = s.foreground;
  h.faceNameOffset = sizeof(TextOutHeader);
  // For "DejaVu Sans" n is 22, so the string starts at 160. With two glyphs it ends at 164, and
  // the positions start at 166 after a 2-byte terminator. That offset is not a multiple of 4, so
  // the points are copied as bytes and not stored through a pointer.
  h.stringOffset = static_cast<DWORD>(138 + n);
  h.positionsOffset = static_cast<DWORD>(140 + n + 2 * c);
  std::memcpy(p.data(), &h, sizeof h);
  std::memcpy(p.data() + h.faceNameOffset, s.face.data(), n);
  for (size_t i = 0; i < c; ++i) {
    std::memcpy(p.data() + h.stringOffset + 2 * i, &s.glyphs[i].ch, 2);
    const vel::packet::WirePoint at{s.glyphs[i].x, s.glyphs[i].y};
    std::memcpy(p.data() + h.positionsOffset + 8 * i, &at, 8);
  }
  return p;
}

// The same text drawn by the GDI into a 1-bit page bitmap at the page's
// resolution: true where a glyph pixel is.
std::vector<bool> drawnByGdi(const TextSpec& s, WORD base, WORD pageRes, const QMRECT* clip) {
  // BITMAPINFO declares room for a single colour, but a 1-bit bitmap needs two, so header and
  // table are laid out here and passed by cast.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
  } info{};
  // The negative height makes the bitmap top-down: row 0 of the bits is the top of the page, as
  // the loop that reads the ink expects.
  info.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 1, 0, 0, 0, 0, 2, 0};
  // Entry 0 stays black from the zero initialisation and entry 1 is white. A 0 bit is therefore
  // ink, and WHITENESS sets every bit to 1.
  info.colours[1] = RGBQUAD{255, 255, 255, 0};
  HDC printerInfo = CreateDCW(u"WINSPOOL", kPrinter, nullptr, nullptr);
  EXPECT_NE(printerInfo, nullptr);
  // The memory DC takes its device from the printer's information DC, which is needed only for
  // this call and can go right after it.
  HDC dc = CreateCompatibleDC(printerInfo);
  DeleteDC(printerInfo);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  PatBlt(dc, 0, 0, kWidth, kHeight, WHITENESS);
  LOGFONTW lf{};
  // A negative height asks for the em height and not the cell height. The ratio carries the change
  // of resolution: at base 150 on a 300 dpi page the height is -4096, and 15 / 2048 of that is 30
  // pixels.
  lf.lfHeight = -kUnitsPerEm * pageRes / base;
  lf.lfWeight = (s.selection & 0x20) ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = (s.selection & 0x01) ? 1 : 0;
  // lfFaceName holds 32 characters with its terminator, so a name of 32 or more does not fit and
  // is left out, which leaves the choice of font to the GDI.
  if (s.face.size() < 32) std::memcpy(lf.lfFaceName, s.face.data(), 2 * s.face.size());
  HFONT font = CreateFontIndirectW(&lf);
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  // SetWorldTransform fails unless the DC is already in advanced mode, so this must come first.
  SetGraphicsMode(dc, GM_ADVANCED);
  const float k = static_cast<float>(s.em / kUnitsPerEm);
  const XFORM world{s.turn.eM11 * k, s.turn.eM12 * k, s.turn.eM21 * k, s.turn.eM22 * k, 0, 0};
  SetWorldTransform(dc, &world);
  SetTextAlign(dc, TA_BASELINE | TA_LEFT);
  for (const Glyph& g : s.glyphs) {
    // Scaled in whole pixels: x = 10 at base 150 becomes 20 on the 300 dpi page.
    POINT at{g.x * pageRes / base, g.y * pageRes / base};
    // The world transform applies to the text origin too. Taking the device point back through its
    // inverse makes the glyph land on the intended pixel.
    DPtoLP(dc, &at, 1);
    // One character per call, so that the font's advance widths have no part in where the next
    // glyph stands.
    TextOutW(dc, at.x, at.y, &g.ch, 1);
  }
  std::vector<bool> ink(static_cast<size_t>(kWidth) * kHeight);
  // DIB rows are padded to 32 bits: 160 pixels take 20 bytes.
  const int stride = ((kWidth + 31) / 32) * 4;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // The clip is in base pixels and excludes its right and bottom edges. {20, 10, 120, 60} at
      // base 150 becomes 40 to 239 across and 20 to 119 down, which the page then cuts at 159 and
      // 95.
      const bool inClip = clip == nullptr || (x >= clip->left * pageRes / base && x < clip->right * pageRes / base &&
                                              y >= clip->top * pageRes / base && y < clip->bottom * pageRes / base);
      const BYTE b = static_cast<const BYTE*>(bits)[y * stride + x / 8];
      // The leftmost pixel is the byte's highest bit, hence the shift by 7 - x % 8.
      ink[static_cast<size_t>(y) * kWidth + x] = inClip && ((b >> (7 - x % 8)) & 1) == 0;
    }
  // An object still selected into a DC cannot be deleted properly, so the old font and bitmap go
  // back first. The bits belong to the bitmap and must have been read by now.
  SelectObject(dc, oldFont);
  DeleteObject(font);
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return ink;
}

DWORD textOut(RecordedPage& p, const std::vector<BYTE>& packet, WORD base, const QMRECT* clip = nullptr) {
  // Both axes get the same base, x in the low word and y in the high word: 300 gives 0x012C012C.
  const DWORD resolution = base | static_cast<DWORD>(base) << 16;
  return RBNTTextOut(&p.handle, p.host.context(), nullptr, packet.data(), &resolution, kPrinter, clip);
}

// The scratch bitmap holds no pixel of any glyph between calls.
bool scratchIsWhite(RBPage* page) {
  const auto* text = static_cast<const RBGdiTextContext*>(page->TextContext());
  // Without a context nothing was drawn, so there is nothing to find.
  if (text == nullptr) return true;
  for (DWORD y = 0; y < text->height; ++y)
    for (DWORD x = 0; x < text->width; ++x)
      if (((text->bits[y * text->stride + x / 8] >> (7 - x % 8)) & 1) == 0) return false;
  return true;
}

std::vector<COLORREF> expectedPage(const std::vector<bool>& ink, COLORREF colour) {
  std::vector<COLORREF> out(ink.size(), 0xFFFFFF);
  for (size_t i = 0; i < ink.size(); ++i)
    if (ink[i]) out[i] = colour;
  return out;
}

// Both pages must have the same size, since only the first one's size is used.
size_t differences(const std::vector<COLORREF>& a, const std::vector<COLORREF>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace

TEST(NTTextOut, GlyphsPlayBackWhereTheGdiDrawsThem) {
  // Each row: text recorded on a colour list (three 8-bit planes) and
  // played back, against the GDI's own drawing; the scratch bitmap is white
  // after the call. Positions are in base pixels.
  const QMRECT clip{20, 10, 120, 60};
  struct Row {
    const char* name;
    TextSpec spec;
    WORD base;
    const QMRECT* clip;
  } rows[] = {
      {"across a band boundary", {.glyphs = {{u'A', 10, 40}, {u'g', 32, 40}, {u'Q', 54, 70}}}, 300, nullptr},
      {"bold italic green", {.selection = 0x21, .foreground = 0x00A000, .glyphs = {{u'f', 30, 50}, {u'W', 50, 50}}},
       300, nullptr},
      {"quarter turn: the whole glyph is recorded and cleared",
       {.turn = {0, -1, 1, 0, 0, 0}, .glyphs = {{u'L', 40, 60}, {u'y', 40, 30}, {u'j', 90, 80}}}, 300, nullptr},
      {"half-size base: positions and the font doubled", {.em = 15, .glyphs = {{u'b', 10, 20}, {u'd', 40, 40}}}, 150,
       nullptr},
      {"left of the page", {.glyphs = {{u'M', -12, 40}}}, 300, nullptr},
      {"reaching the right and bottom edges", {.glyphs = {{u'W', 140, 50}, {u'g', 60, 90}}}, 300, nullptr},
      {"starting beyond the page", {.glyphs = {{u'X', 170, 40}, {u'X', 40, 130}}}, 300, nullptr},
      {"clipped, clip doubled with the base", {.em = 15, .glyphs = {{u'H', 8, 20}, {u'H', 55, 33}}}, 150, &clip},
      {"marks and signs drawn beyond the cell",
       {.glyphs = {{u'\u01FA', 20, 45}, {u'\u0360', 60, 45}, {u'\u20E3', 100, 45}, {u'\u2E3B', 20, 80}}}, 300,
       nullptr},
      {"face name of 32 characters", {.face = std::u16string(32, u'Z'), .glyphs = {{u'e', 30, 40}}}, 300, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordedPage p(kWidth, kHeight, kBand);
    ASSERT_EQ(p.openResult, 0);
    ASSERT_EQ(textOut(p, packetOf(row.spec), row.base, row.clip), 1u);
    // Checked before the page closes, because closing frees the scratch bitmap.
    EXPECT_TRUE(scratchIsWhite(p.page()));
    ASSERT_EQ(p.close(), 0);
    const std::vector<bool> ink = drawnByGdi(row.spec, row.base, 300, row.clip);
    const std::vector<COLORREF> played = p.playPixels();
    EXPECT_EQ(differences(played, expectedPage(ink, row.spec.foreground)), 0u);
    // Both glyphs of that row lie outside the page and leave no ink. For the other rows this check
    // keeps two empty pictures from passing as equal.
    if (std::string(row.name) != "starting beyond the page") {
      EXPECT_GT(std::count(ink.begin(), ink.end(), true), 20) << "the row draws something";
    }
    EXPECT_EQ(p.host.liveBlocks(), 0u) << "the text context is freed with the page";
  }
}

TEST(NTTextOut, BlackTextOnABlackList) {
  TextSpec s{.foreground = 0, .glyphs = {{u'T', 20, 40}, {u'x', 60, 40}}};
  RecordedPage p(kWidth, kHeight, kBand, 500000, kRenderMono);
  ASSERT_EQ(textOut(p, packetOf(s), 300), 1u);
  ASSERT_EQ(p.close(), 0);
  const std::vector<bool> ink = drawnByGdi(s, 300, 300, nullptr);
  const auto bits = p.playBits(kRenderMono);
  // Counts disagreement in both directions, missing ink as well as stray ink; a 0 bit is black
  // here too.
  size_t wrong = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) wrong += (bits[y][x] == 0) != ink[static_cast<size_t>(y) * kWidth + x];
  EXPECT_EQ(wrong, 0u);
}

TEST(NTTextOut, EveryPageHasItsOwnContext) {
  const std::vector<BYTE> packet = packetOf(TextSpec{.glyphs = {{u'a', 20, 40}}});
  RecordedPage one(kWidth, kHeight, kBand), two(kWidth, kHeight, kBand);
  ASSERT_EQ(textOut(one, packet, 300), 1u);
  ASSERT_EQ(textOut(two, packet, 300), 1u);
  // Compared while both pages are open, since a freed block's address could be used again.
  EXPECT_NE(one.page()->TextContext(), two.page()->TextContext());
  EXPECT_NE(one.page()->TextContext(), nullptr);
  ASSERT_EQ(one.close(), 0);
  ASSERT_EQ(two.close(), 0);
  EXPECT_EQ(one.playPixels(), two.playPixels());
  EXPECT_EQ(one.host.liveBlocks(), 0u);

  // After the page closes, the next page's first call makes a fresh one.
  PAGESTUFFtag stuff = one.stuff;
  ASSERT_EQ(RBOpenPage(&one.handle, &stuff, kRenderPlanar8, nullptr, one.host.callbacks(), one.host.context(), 500000), 0);
  // Opening a page makes no context; it appears only with the text call that follows.
  EXPECT_EQ(one.page()->TextContext(), nullptr);
  ASSERT_EQ(textOut(one, packet, 300), 1u);
  EXPECT_NE(one.page()->TextContext(), nullptr);
}

TEST(NTTextOut, OnlyTheRecordingPageTakesText) {
  RecordedPage p(kWidth, kHeight, kBand);
  const std::vector<BYTE> packet = packetOf(TextSpec{.glyphs = {{u'a', 20, 40}}});
  rastertest::BandBitmap bitmap(16, 16, 1, 1);
  // The bitmap carries the same host context as the page, yet it is a target of its own, so the
  // call has to refuse it.
  bitmap.header.bmDC = static_cast<DeviceContext*>(p.host.context());
  const DWORD resolution = 300 | 300u << 16;
  EXPECT_EQ(RBNTTextOut(&p.handle, &bitmap.header, nullptr, packet.data(), &resolution, kPrinter, nullptr), 0u);
  // The refusal comes before any context is made.
  EXPECT_EQ(p.page()->TextContext(), nullptr);
  EXPECT_EQ(RBNTTextOut(&p.handle, p.host.context(), nullptr, packet.data(), &resolution, nullptr, nullptr), 0u)
      << "no printer to take the fonts from";
  EXPECT_NE(p.page()->TextContext(), nullptr) << "the failed context stays attached";
  EXPECT_EQ(textOut(p, packet, 300), 0u) << "and every later call of the page fails";
  EXPECT_EQ(p.page()->status(), 0);
}

TEST(NTTextOut, PacketsAreCheckedAgainstTheirOwnSize) {
  const std::vector<BYTE> good = packetOf(TextSpec{.glyphs = {{u'a', 20, 40}, {u'b', 40, 40}}});
  // Overwrites four bytes of a copy, so that each case breaks one field of an otherwise good
  // packet.
  auto patched = [&](size_t offset, DWORD value) {
    std::vector<BYTE> p = good;
    std::memcpy(p.data() + offset, &value, 4);
    return p;
  };
  const size_t faceAt = sizeof(TextOutHeader);
  std::vector<BYTE> unterminated = good;
  // With 0x41 in every byte after the header no zero character is left, so the search for the
  // terminator must stop at the packet's total size.
  for (size_t i = faceAt; i < unterminated.size(); ++i) unterminated[i] = 0x41;
  // Several values are chosen to wrap in 32-bit arithmetic: 0x80000001 glyphs of 2 bytes each come
  // to just 2, which would seem to fit. Others miss narrowly: 8 bytes are left for two positions
  // that need 16. A zero first transform element gives a determinant of 0, as the two off-diagonal
  // ones are 0 already.
  struct Case {
    const char* name;
    std::vector<BYTE> packet;
    size_t available;
    int code;
    // False where the stated total size exceeds the vector. RBNTTextOut is not told how many bytes
    // the caller holds, so it would read past the end.
    bool drawable = true;  // RBNTTextOut itself sees the packet as it is (its size is its own)
  } cases[] = {
      {"good", good, good.size(), 0},
      {"shorter than its header", good, 100, kRBTextPacketShort},
      {"total size past the bytes held", patched(offsetof(TextOutHeader, totalSize), DWORD(good.size() + 1)),
       good.size(), kRBTextPacketShort, false},
      {"total size inside the header", patched(offsetof(TextOutHeader, totalSize), 20), good.size(),
       kRBTextPacketShort},
      {"face name inside the header", patched(offsetof(TextOutHeader, faceNameOffset), 8), good.size(),
       kRBTextFaceNameOutside},
      {"face name past the end", patched(offsetof(TextOutHeader, faceNameOffset), 0xFFFFFFF0u), good.size(),
       kRBTextFaceNameOutside},
      {"face name without its terminator", unterminated, good.size(), kRBTextFaceNameOutside},
      {"glyph count past the string", patched(offsetof(TextOutHeader, glyphCount), 0x80000001u), good.size(),
       kRBTextStringOutside},
      {"string past the end", patched(offsetof(TextOutHeader, stringOffset), DWORD(good.size() - 2)), good.size(),
       kRBTextStringOutside},
      {"positions past the end", patched(offsetof(TextOutHeader, positionsOffset), DWORD(good.size() - 8)),
       good.size(), kRBTextPositionsOutside},
      {"no design units", patched(offsetof(TextOutHeader, unitsPerEm), 0), good.size(), kRBTextBadFont},
      {"design units past TrueType's", patched(offsetof(TextOutHeader, unitsPerEm), 0x7FFFFFFF), good.size(),
       kRBTextBadFont},
      {"a transform that is not a number", patched(offsetof(TextOutHeader, transform), 0x7FC00000u), good.size(),
       kRBTextBadTransform},
      {"a transform without inverse", patched(offsetof(TextOutHeader, transform), 0), good.size(),
       kRBTextBadTransform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RBCheckTextPacket(c.packet.data(), c.available), c.code);
    // RBNTTextOut takes no byte count, so the row that differs only in `available` would be a good
    // packet to it and is skipped here.
    if (c.code == 0 || c.available != c.packet.size() || !c.drawable) continue;
    // A refused packet records nothing and spoils nothing: the page still
    // takes the good one.
    RecordedPage p(kWidth, kHeight, kBand);
    EXPECT_EQ(textOut(p, c.packet, 300), 0u);
    EXPECT_EQ(p.page()->status(), 0);
    EXPECT_EQ(textOut(p, good, 300), 1u);
  }
  RecordedPage p(kWidth, kHeight, kBand);
  const DWORD noBase = 0;
  EXPECT_EQ(RBNTTextOut(&p.handle, p.host.context(), nullptr, good.data(), &noBase, kPrinter, nullptr), 0u)
      << "a base resolution of 0";
}

TEST(NTTextOut, AFailedRecordingFailsTheCall) {
  // The glyph's image cannot be written: the call reports it (no glyph is
  // skipped silently), the page's status says why, and the scratch bitmap
  // is white all the same.
  RecordedPage p(kWidth, kHeight, kBand);
  const std::vector<BYTE> packet = packetOf(TextSpec{.glyphs = {{u'a', 20, 40}, {u'b', 40, 40}}});
  // Setting up the context and the bands must succeed first, so that the failure below can come
  // only from writing the glyph.
  ASSERT_EQ(textOut(p, packetOf(TextSpec{.glyphs = {{u'c', 60, 40}}}), 300), 1u) << "context and bands made";
  const RBPAWriteSpoolProc write = p.handle.callbacks.RBPAWriteSpool;
  // A return of 0 from the host's write callback counts as a failed write.
  p.handle.callbacks.RBPAWriteSpool = [](ULONG_PTR, void*, const BYTE*, WORD, DWORD*) -> WORD { return 0; };
  EXPECT_EQ(textOut(p, packet, 300), 0u);
  EXPECT_EQ(p.page()->status(), kRBStatusSpoolWrite);
  EXPECT_TRUE(scratchIsWhite(p.page()));
  // Put back before the fixture is destroyed, so that anything it still writes goes to the real
  // callback.
  p.handle.callbacks.RBPAWriteSpool = write;
}

TEST(NTTextOut, ATurnedPageShowsWhatAnUprightPageShows) {
  const QMRECT clip{10, 5, 90, 70};
  const std::vector<BYTE> packet =
      packetOf(TextSpec{.glyphs = {{u'R', 4, 30}, {u'y', 40, 31}, {u'Q', 80, 70}, {u'W', 140, 90}}});
  RecordedPage upright(kWidth, kHeight, kBand), turned(kWidth, kHeight, kBand, 500000, kRenderPlanar8, true);
  // The cast gives both list elements one type, without which the loop's list cannot be deduced.
  // Each page takes the text whole and then clipped; a correct clipped pass only repaints pixels
  // that are already red, so any further ink is misplaced.
  for (const QMRECT* c : {static_cast<const QMRECT*>(nullptr), &clip}) {
    ASSERT_EQ(textOut(upright, packet, 300, c), 1u);
    ASSERT_EQ(textOut(turned, packet, 300, c), 1u);
  }
  EXPECT_TRUE(scratchIsWhite(turned.page()));
  ASSERT_EQ(upright.close(), 0);
  ASSERT_EQ(turned.close(), 0);
  const auto want = upright.playPixels();
  EXPECT_EQ(differences(turned.playPixels(), want), 0u);
  // Two blank pages would be equal as well, so the upright one must show real ink.
  EXPECT_GT(std::count(want.begin(), want.end(), COLORREF{0x0000FF}), 100);
}

TEST(NTTextOut, TheDiagnosticTagDrawsItsLineAndTellsTheDebugger) {
  // Emptied first, so that the message found below can only come from this test.
  vel::platform::clearDebugOutput();
  RBNTTextTag(nullptr, nullptr, nullptr);
  ASSERT_FALSE(vel::platform::debugOutput().empty());
  EXPECT_EQ(vel::platform::debugOutput().back(), "TEXT_TAG: pText NULL\r");

  // A colour page of 300 dpi: the line at (dpi / 2, dpi / 3) of the
  // context's DC, 36 points high at the DC's resolution, in black.
  constexpr WORD kTagWidth = 2000, kTagHeight = 400;
  RecordedPage p(kTagWidth, kTagHeight, 100);
  // RBNTTextTag draws through a context it is handed and this test needs a real one, so an
  // ordinary glyph is drawn first. That glyph is red and does not count in the search for black
  // pixels.
  ASSERT_EQ(textOut(p, packetOf(TextSpec{.glyphs = {{u'a', 20, 40}}}), 300), 1u) << "the context is made";
  auto* text = static_cast<RBGdiTextContext*>(p.page()->TextContext());
  // Read while the page is open, as the memory DC goes away with it.
  const int dpiX = GetDeviceCaps(text->memoryDC, LOGPIXELSX), dpiY = GetDeviceCaps(text->memoryDC, LOGPIXELSY);
  RBNTTextTag(&p.handle, p.host.context(), text);
  // A match at position 0 makes this a prefix test. The local date that follows changes from day
  // to day and is not compared.
  EXPECT_EQ(vel::platform::debugOutput().back().rfind("USER MODE TEXT: 300 x 300  0,0,0,0  v0409   ", 0), 0u)
      << vel::platform::debugOutput().back();
  EXPECT_TRUE(scratchIsWhite(p.page()));
  ASSERT_EQ(p.close(), 0);
  const auto pixels = p.playPixels();
  // Starting at the page's size lets the first black pixel set both edges; with no ink they stay
  // there and the position checks fail as well.
  int left = kTagWidth, top = kTagHeight, black = 0;
  for (int y = 0; y < kTagHeight; ++y)
    for (int x = 0; x < kTagWidth; ++x)
      if (pixels[static_cast<size_t>(y) * kTagWidth + x] == 0) {
        ++black;
        left = std::min(left, x);
        top = std::min(top, y);
      }
  EXPECT_GT(black, 20) << "the line's ink, 36 points at the DC's resolution";
  // The first ink lies a glyph's side and top bearing inside the line's
  // origin, which grow with the font, that is with the resolution.
  EXPECT_NEAR(left, dpiX / 2, std::max(3, dpiX / 60));
  // The tolerance grows with the resolution but is at least 3 pixels: at 300 dpi the top must lie
  // within 5 pixels of row 100.
  EXPECT_NEAR(top, dpiY / 3, std::max(3, dpiY / 60));
}
