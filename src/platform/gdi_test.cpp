// Tests of the software GDI: raster operations on both depths, colour
// conversion between them, fills, lines, clipping, text and PNG files.
#include "platform/gdi.h"

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vel::platform::Image;
using vel::platform::imageOfBitmap;

// A memory DC with a fresh bitmap of the given depth selected.
struct Canvas {
  // Passing no initial bits leaves the bitmap's content for the test to set, so tests paint the
  // surface before they rely on its pixels. The bitmap selected before is kept in old for the
  // destructor.
  Canvas(int w, int h, int bpp) {
    dc = CreateCompatibleDC(nullptr);
    bitmap = CreateBitmap(w, h, 1, static_cast<UINT>(bpp), nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~Canvas() {
    // The order matters: a bitmap still selected in a DC refuses deletion, so the earlier one goes
    // back first and the handle is freed last.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  // Tests call this again after each drawing step instead of reading on in an Image taken earlier.
  // Pixels read as 0x00RRGGBB, and those of a 1-bit bitmap as 0 or 0xFFFFFF.
  Image image() const { return imageOfBitmap(bitmap); }
  // The fill is ordinary drawing through the DC, so a clip region or a moved viewport origin
  // affects it too. Tests that refill a canvas therefore drop the clip first and set the origin
  // afterwards.
  void fill(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    // Larger than any canvas used here, so one rectangle covers them all and the surface's own
    // edges cut it down.
    RECT r{0, 0, 10000, 10000};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
};

// Counts exact matches of the whole pixel value. The rectangle is half-open, so RECT{0, 0, 20, 20}
// covers 400 pixels, and callers keep it within the image.
int countPixels(const Image& img, uint32_t value, RECT r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      n += img.at(x, y) == value;
    }
  }
  return n;
}

// Each operation gets two fresh 4 x 4 canvases and blits 2 x 2 pixels to (1, 1). That leaves a
// border one pixel wide, whose corners show whether the blit kept to its rectangle.
TEST(Gdi, RasterOperationsOnColourSurfaces) {
  struct Case {
    const char* name;
    DWORD rop;
    uint32_t expected; // for source 0x00FF00F0 over destination 0x000F0F0F
  };
  // Expected values are computed from the operands, with the top byte masked off because ~ would
  // set it. DSxn gives 0xFF00F0 ^ 0x0F0F0F = 0xF00FFF, inverted 0x0FF000. DSPDxax gives 0xAA00A0 |
  // 0x000F0F = 0xAA0FAF.
  const Case cases[] = {
      {"SRCCOPY", SRCCOPY, 0x00FF00F0},
      {"DSxn", DSXN, ~(0x00FF00F0u ^ 0x000F0F0Fu) & 0xFFFFFF},
      {"SRCINVERT", SRCINVERT, 0x00FF00F0u ^ 0x000F0F0Fu},
      {"SRCAND", SRCAND, 0x00FF00F0u & 0x000F0F0Fu},
      {"SRCPAINT", SRCPAINT, 0x00FF00F0u | 0x000F0F0Fu},
      {"NOTSRCCOPY", NOTSRCCOPY, ~0x00FF00F0u & 0xFFFFFF},
      {"WHITENESS", WHITENESS, 0xFFFFFF},
      {"BLACKNESS", BLACKNESS, 0},
      {"DSTINVERT", DSTINVERT, ~0x000F0F0Fu & 0xFFFFFF},
      // A ternary operation without a fast path: (S AND P) OR (NOT S AND D)
      // with the pattern from the selected brush (0x00AAAAAA).
      {"DSPDxax", 0x00E20746, (0x00FF00F0u & 0x00AAAAAAu) | (~0x00FF00F0u & 0x000F0F0Fu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas src(4, 4, 32), dst(4, 4, 32);
    // COLORREF 0x00BBGGRR -> pixel 0x00RRGGBB.
    src.fill(RGB(0xFF, 0x00, 0xF0));
    dst.fill(RGB(0x0F, 0x0F, 0x0F));
    // The pattern operand. Of the operations listed only DSPDxax depends on it, but it is selected
    // for each, so the others also show that a brush does not disturb them.
    HBRUSH brush = CreateSolidBrush(RGB(0xAA, 0xAA, 0xAA));
    HGDIOBJ oldBrush = SelectObject(dst.dc, brush);
    ASSERT_TRUE(BitBlt(dst.dc, 1, 1, 2, 2, src.dc, 0, 0, c.rop));
    // The brush has to leave the DC before it is deleted, and the canvas outlives it.
    SelectObject(dst.dc, oldBrush);
    DeleteObject(brush);
    const Image img = dst.image();
    EXPECT_EQ(img.at(1, 1), c.expected);
    EXPECT_EQ(img.at(2, 2), c.expected);
    EXPECT_EQ(img.at(0, 0), 0x000F0F0Fu) << "outside the blit";
    EXPECT_EQ(img.at(3, 3), 0x000F0F0Fu) << "outside the blit";
  }
}

TEST(Gdi, MonochromeAndColourConvertThroughTheDcColours) {
  // Mono to colour: 0 bits take the destination's text colour, 1 bits its
  // background colour.
  Canvas mono(8, 1, 1), colour(8, 1, 32);
  // White sets the bits to 1, and the black pixel at x = 2 becomes the single 0 bit.
  mono.fill(RGB(255, 255, 255));
  SetPixel(mono.dc, 2, 0, RGB(0, 0, 0));
  // Red and blue differ from the black and white a DC starts with, so the result can only be right
  // if the blit reads these settings. They belong to the destination DC here.
  SetTextColor(colour.dc, RGB(255, 0, 0));
  SetBkColor(colour.dc, RGB(0, 0, 255));
  ASSERT_TRUE(BitBlt(colour.dc, 0, 0, 8, 1, mono.dc, 0, 0, SRCCOPY));
  Image img = colour.image();
  EXPECT_EQ(img.at(2, 0), 0xFF0000u);
  EXPECT_EQ(img.at(3, 0), 0x0000FFu);

  // Colour to mono: the source's background colour becomes 1, all else 0.
  colour.fill(RGB(10, 20, 30));
  SetPixel(colour.dc, 5, 0, RGB(1, 2, 3));
  // In this direction the colour DC is the source, and its background colour decides which pixels
  // become 1. It must equal the fill exactly: the pixel at x = 5 differs and so turns to 0.
  SetBkColor(colour.dc, RGB(10, 20, 30));
  ASSERT_TRUE(BitBlt(mono.dc, 0, 0, 8, 1, colour.dc, 0, 0, SRCCOPY));
  img = mono.image();
  EXPECT_EQ(img.at(5, 0), 0u);
  EXPECT_EQ(img.at(4, 0), 0xFFFFFFu);
}

TEST(Gdi, TextThroughAMonochromeMaskInvertsOverABar) {
  // The progress-bar drawing: text in a monochrome bitmap, combined with
  // DSxn so that it shows black on white and white on black.
  Canvas bar(120, 20, 32);
  bar.fill(RGB(255, 255, 255));
  RECT filled{0, 0, 60, 20};
  FillRect(bar.dc, &filled, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  Canvas mask(120, 20, 1);
  PatBlt(mask.dc, 0, 0, 120, 20, WHITENESS);
  // With a transparent background the text clears bits only where there is ink, and the rest of
  // the mask stays 1.
  SetBkMode(mask.dc, TRANSPARENT);
  TextOutW(mask.dc, 40, 2, u"50%", 3);
  const Image m = mask.image();
  // Without this check an empty mask would pass the loop below, since a bar left unchanged matches
  // the expected background everywhere.
  ASSERT_GT(countPixels(m, 0, RECT{40, 0, 120, 20}), 10) << "the text reached the mask";
  // The bar's DC still has its initial black text and white background, so ink arrives as 0 and
  // the rest as 0xFFFFFF. DSxn is ~(S ^ D): a white source keeps the destination, a black one
  // inverts it.
  ASSERT_TRUE(BitBlt(bar.dc, 0, 0, 120, 20, mask.dc, 0, 0, DSXN));
  const Image img = bar.image();
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 120; ++x) {
      const bool ink = m.at(x, y) == 0;
      const uint32_t background = x < 60 ? 0u : 0xFFFFFFu;
      EXPECT_EQ(img.at(x, y), ink ? (~background & 0xFFFFFF) : background) << x << "," << y;
    }
  }
}

TEST(Gdi, FillsFramesLinesAndClip) {
  Canvas c(20, 20, 32);
  c.fill(RGB(255, 255, 255));
  RECT frame{2, 2, 8, 8};
  FrameRect(c.dc, &frame, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  Image img = c.image();
  // The frame is one pixel wide inside the rectangle: 6 x 6 = 36 less the 4 x 4 interior of 16
  // leaves 20. The right and bottom edges are exclusive, so the last framed pixel is (7, 7).
  EXPECT_EQ(countPixels(img, 0, RECT{0, 0, 20, 20}), 20) << "a 6x6 frame is 20 pixels";
  EXPECT_EQ(img.at(7, 7), 0u);
  EXPECT_EQ(img.at(3, 3), 0xFFFFFFu);

  // Lines leave out their last point.
  c.fill(RGB(255, 255, 255));
  MoveToEx(c.dc, 0, 10, nullptr);
  // From x = 0 to 10 this paints columns 0 to 9 with the DC's initial black pen, ten pixels in
  // all.
  LineTo(c.dc, 10, 10);
  img = c.image();
  EXPECT_EQ(countPixels(img, 0, RECT{0, 0, 20, 20}), 10);
  EXPECT_EQ(img.at(10, 10), 0xFFFFFFu);

  // A clip rectangle limits every kind of drawing; SaveDC/RestoreDC undo it.
  c.fill(RGB(255, 255, 255));
  // The returned level is what RestoreDC needs below to bring back the state without the clip.
  const int saved = SaveDC(c.dc);
  EXPECT_EQ(IntersectClipRect(c.dc, 5, 5, 10, 10), SIMPLEREGION);
  PatBlt(c.dc, 0, 0, 20, 20, BLACKNESS);
  img = c.image();
  // The clip spans 5 to 10 on both axes with its far edges exclusive, so 5 x 5 pixels turn black
  // although the PatBlt asked for the whole canvas.
  EXPECT_EQ(countPixels(img, 0, RECT{0, 0, 20, 20}), 25);
  RECT box;
  GetClipBox(c.dc, &box);
  EXPECT_EQ(box.left, 5);
  EXPECT_EQ(box.right, 10);
  RestoreDC(c.dc, saved);
  // The same call as under the clip: reaching all 400 pixels shows that the restore removed it.
  PatBlt(c.dc, 0, 0, 20, 20, BLACKNESS);
  EXPECT_EQ(countPixels(c.image(), 0, RECT{0, 0, 20, 20}), 400);

  // The viewport origin moves drawing.
  c.fill(RGB(255, 255, 255));
  // The refill comes before this, because its rectangle starts at logical (0, 0) and would
  // otherwise miss the first ten rows and columns. Logical (1, 1) now lands on device pixel (11,
  // 11), and the image is read in device coordinates.
  SetViewportOrgEx(c.dc, 10, 10, nullptr);
  SetPixel(c.dc, 1, 1, RGB(0, 0, 0));
  EXPECT_EQ(c.image().at(11, 11), 0u);
}

TEST(Gdi, ObjectsAndSelection) {
  HDC dc = CreateCompatibleDC(nullptr);
  // A fresh memory DC holds a monochrome bitmap, so a compatible bitmap of
  // it is monochrome, as on the system.
  HBITMAP mono = CreateCompatibleBitmap(dc, 16, 4);
  BITMAP bm{};
  // The return value is the number of bytes written, so it must equal the size of the structure
  // asked for.
  ASSERT_EQ(GetObject(mono, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 1);
  EXPECT_EQ(bm.bmWidth, 16);
  // 16 pixels at one bit each take 2 bytes, which already meets the 16-bit row alignment of device
  // bitmaps.
  EXPECT_EQ(bm.bmWidthBytes, 2);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);

  HGDIOBJ old = SelectObject(dc, mono);
  EXPECT_NE(old, nullptr);
  EXPECT_EQ(GetObjectType(dc), static_cast<DWORD>(OBJ_MEMDC));
  // The refused call must leave the handle intact, since the steps below go on using it.
  EXPECT_FALSE(DeleteObject(mono)) << "a selected bitmap is not deleted";
  HDC other = CreateCompatibleDC(nullptr);
  // The failed selection changes neither DC: mono is still in the first one, which is why the next
  // SelectObject hands it back.
  EXPECT_EQ(SelectObject(other, mono), nullptr) << "a bitmap sits in one DC at a time";
  EXPECT_EQ(SelectObject(dc, old), mono);
  EXPECT_TRUE(DeleteObject(mono));
  // A type of 0 marks a handle that no longer names an object.
  EXPECT_EQ(GetObjectType(mono), 0u);

  HPEN pen = CreatePen(PS_SOLID, 3, RGB(1, 2, 3));
  HGDIOBJ oldPen = SelectObject(dc, pen);
  // A DC starts with the stock black pen, so that is what the first selection returns.
  EXPECT_EQ(oldPen, GetStockObject(BLACK_PEN));
  LOGPEN lp{};
  GetObject(pen, sizeof lp, &lp);
  EXPECT_EQ(lp.lopnWidth.x, 3);
  EXPECT_EQ(lp.lopnColor, RGB(1, 2, 3));
  SelectObject(dc, oldPen);
  EXPECT_TRUE(DeleteObject(pen));
  // Deletion reports success yet has no effect: the brush still answers with its type afterwards.
  EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH))) << "stock objects ignore deletion";
  EXPECT_EQ(GetObjectType(GetStockObject(WHITE_BRUSH)), static_cast<DWORD>(OBJ_BRUSH));

  EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(192, 192, 192));
  // The DC's first bitmap, a monochrome one, was put back above, so the DC can show just two
  // colours and red comes out as black. The 32-bit canvas below returns red unchanged.
  EXPECT_EQ(GetNearestColor(dc, RGB(255, 0, 0)), RGB(0, 0, 0)) << "a monochrome DC";
  Canvas colour(1, 1, 32);
  EXPECT_EQ(GetNearestColor(colour.dc, RGB(255, 0, 0)), RGB(255, 0, 0));
  DeleteDC(other);
  DeleteDC(dc);
}

TEST(Gdi, TextHasFixedMetricsAndStaysInItsBox) {
  // The widths asserted below belong to this font, so the test stops here if its file is not
  // found.
  ASSERT_FALSE(vel::platform::fontFilePath(false).empty()) << "DejaVu Sans Mono is installed";
  Canvas c(200, 40, 32);
  c.fill(RGB(255, 255, 255));
  LOGFONTW lf{};
  // A negative height asks for the character height without internal leading, a positive one for
  // the height of the whole cell.
  lf.lfHeight = -11;
  lf.lfWeight = FW_NORMAL;
  HFONT font = CreateFontIndirectW(&lf);
  HGDIOBJ oldFont = SelectObject(c.dc, font);
  SIZE one{}, ten{};
  ASSERT_TRUE(GetTextExtentPoint32W(c.dc, u"i", 1, &one));
  // Mixes wide and narrow letters: with a proportional font the sum would differ from ten times
  // the width of "i".
  ASSERT_TRUE(GetTextExtentPoint32W(c.dc, u"WWWWWiiiii", 10, &ten));
  EXPECT_EQ(ten.cx, 10 * one.cx) << "fixed pitch";
  EXPECT_EQ(one.cx, 7);
  TEXTMETRICW tm{};
  ASSERT_TRUE(GetTextMetricsW(c.dc, &tm));
  EXPECT_EQ(tm.tmHeight, one.cy);
  EXPECT_EQ(tm.tmAscent + tm.tmDescent, tm.tmHeight);
  EXPECT_EQ(tm.tmAveCharWidth, 7);

  SetBkMode(c.dc, TRANSPARENT);
  ASSERT_TRUE(TextOutW(c.dc, 10, 5, u"Hello", 5));
  const Image img = c.image();
  // Whatever is not pure white counts as ink, partly covered edge pixels included. The box is five
  // advances wide and one text height high, so with an advance of 7 it covers x = 10 to 44.
  int inside = 0, outside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 200; ++x) {
      const bool ink = img.at(x, y) != 0xFFFFFFu;
      const bool inBox = x >= 10 && x < 10 + 5 * one.cx && y >= 5 && y < 5 + tm.tmHeight;
      (inBox ? inside : outside) += ink;
    }
  }
  EXPECT_GT(inside, 40);
  EXPECT_EQ(outside, 0);

  // Centred and right alignment move the run; TA_UPDATECP advances the pen.
  SetTextAlign(c.dc, TA_UPDATECP);
  MoveToEx(c.dc, 20, 20, nullptr);
  // With TA_UPDATECP the coordinates passed here are ignored and the text starts at the current
  // position, (20, 20).
  TextOutW(c.dc, 0, 0, u"ab", 2);
  POINT p{};
  // Moving the position is how the test reads it: the old one comes back in p, and two advances of
  // 7 from x = 20 give 34.
  MoveToEx(c.dc, 0, 0, &p);
  EXPECT_EQ(p.x, 20 + 2 * one.cx);

  // Bold is the bold face: same advance, more ink.
  lf.lfWeight = FW_BOLD;
  HFONT bold = CreateFontIndirectW(&lf);
  // Selecting the bold font also takes the regular one out of the DC. Once the original font is
  // back further down, both can be deleted.
  SelectObject(c.dc, bold);
  SIZE b{};
  GetTextExtentPoint32W(c.dc, u"i", 1, &b);
  EXPECT_EQ(b.cy, one.cy);
  SelectObject(c.dc, oldFont);
  DeleteObject(font);
  DeleteObject(bold);
}

TEST(Gdi, DrawTextLaysOutLines) {
  Canvas c(200, 100, 32);
  c.fill(RGB(255, 255, 255));
  TEXTMETRICW tm{};
  GetTextMetricsW(c.dc, &tm);
  SIZE ch{};
  GetTextExtentPoint32W(c.dc, u"x", 1, &ch);

  // With DT_CALCRECT nothing is drawn. The call shrinks the rectangle to the text instead, so the
  // width of 1000 is just ample room, and the canvas stays white for the ink check at the end.
  RECT r{0, 0, 1000, 0};
  EXPECT_EQ(DrawTextW(c.dc, u"&Open file", -1, &r, DT_CALCRECT | DT_SINGLELINE), tm.tmHeight);
  EXPECT_EQ(r.right, 9 * ch.cx) << "the prefix character takes no room";

  // Ten characters wide: "one two" (7) fits but "one two three" (13) does not, and "three four"
  // fills the second line exactly. A wrap that refused an exact fit would give three lines.
  r = RECT{0, 0, 10 * ch.cx, 0};
  DrawTextW(c.dc, u"one two three four", -1, &r, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_EQ(r.bottom, 2 * tm.tmHeight) << "\"one two\" / \"three four\"";

  r = RECT{0, 0, 200, 100};
  // "\r\n" counts as one line break and a lone "\n" as another, so three lines result. Taking the
  // two characters separately would give four.
  EXPECT_EQ(DrawTextW(c.dc, u"a\r\nb\nc", -1, &r, DT_CALCRECT), 3 * tm.tmHeight);

  // Centred single line: the ink lies around the middle of the box.
  r = RECT{0, 0, 200, 100};
  DrawTextW(c.dc, u"MMMM", 4, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  const Image img = c.image();
  // Finds the first and last columns with ink. For ink centred in columns 0 to 199 their mean is
  // 99.5, and the tolerance of 2 leaves room for rounding and for the blank margins of the glyphs.
  int minX = 200, maxX = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (img.at(x, y) != 0xFFFFFFu) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
    }
  }
  EXPECT_NEAR((minX + maxX) / 2.0, 100, 2);
}

TEST(Gdi, TextOnMonochromeSurfaces) {
  Canvas c(60, 20, 1);
  PatBlt(c.dc, 0, 0, 60, 20, WHITENESS);
  SetBkMode(c.dc, OPAQUE);
  // The opaque text background is white, so character cells are filled with 1 bits. After the
  // WHITENESS fill, 0 bits can come only from the glyphs.
  SetBkColor(c.dc, RGB(255, 255, 255));
  TextOutW(c.dc, 2, 2, u"Ab", 2);
  const Image img = c.image();
  EXPECT_GT(countPixels(img, 0, RECT{0, 0, 60, 20}), 10);
}

TEST(Gdi, PackedDibsAndBitmapBits) {
  // A 2 x 2 24-bit DIB, bottom-up: rows padded to 8 bytes.
  std::vector<uint8_t> dib(40 + 16, 0);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 2;
  h.biHeight = 2;
  h.biPlanes = 1;
  h.biBitCount = 24;
  // In a packed DIB the pixels follow the header directly, as a 24-bit one needs no colour table.
  // The remaining header fields stay 0, which means uncompressed.
  std::memcpy(dib.data(), &h, sizeof h);
  // Bottom row: blue, green; top row: red, white (B, G, R order).
  const uint8_t bits[16] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
  std::memcpy(dib.data() + 40, bits, 16);
  HBITMAP b = vel::platform::createBitmapFromPackedDib(dib.data(), dib.size());
  ASSERT_NE(b, nullptr);
  const Image img = imageOfBitmap(b);
  // The row stored second is the top one, so the upper left pixel is red and the blue one stored
  // first ends up at (0, 1).
  EXPECT_EQ(img.at(0, 0), 0xFF0000u);
  EXPECT_EQ(img.at(1, 0), 0xFFFFFFu);
  EXPECT_EQ(img.at(0, 1), 0x0000FFu);
  EXPECT_EQ(img.at(1, 1), 0x00FF00u);
  DeleteObject(b);
  EXPECT_EQ(vel::platform::createBitmapFromPackedDib(dib.data(), dib.size() - 1), nullptr)
      << "bits shorter than the header says";
  // These dimensions call for 3 * 2^40 bytes of pixels, a product that wraps to 0 in 32 bits. A
  // length check done in 32-bit arithmetic would accept the 56 bytes given here.
  h.biWidth = 1 << 20;
  h.biHeight = 1 << 20;
  std::memcpy(dib.data(), &h, sizeof h);
  EXPECT_EQ(vel::platform::createBitmapFromPackedDib(dib.data(), dib.size()), nullptr);

  // Device bitmaps take rows padded to 16 bits.
  const uint8_t monoBits[4] = {0xA0, 0x00, 0x50, 0x00};
  HBITMAP m = CreateBitmap(4, 2, 1, 1, monoBits);
  const Image mi = imageOfBitmap(m);
  EXPECT_EQ(mi.at(0, 0), 0xFFFFFFu);
  EXPECT_EQ(mi.at(1, 0), 0u);
  EXPECT_EQ(mi.at(1, 1), 0xFFFFFFu);
  uint8_t back[4] = {};
  EXPECT_EQ(GetBitmapBits(m, 4, back), 4);
  // Just the upper four bits are pixels of this 4-pixel row. The others are padding, so they are
  // masked out of the comparison.
  EXPECT_EQ(back[0] & 0xF0, 0xA0);
  DeleteObject(m);
}

TEST(Gdi, PngRoundTrip) {
  Image img;
  img.width = 3;
  img.height = 2;
  // Pixels run row by row from the top. The pure primaries and 0x123456 would show a swap of
  // colour channels, and the differing width and height a swap of axes.
  img.pixels = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0xFFFFFF, 0};
  // VEL_ROOT has to be set to a writable folder before the test runs.
  const auto path = std::filesystem::path(std::getenv("VEL_ROOT")) / "round.png";
  ASSERT_TRUE(vel::platform::writePng(img, path));
  const Image back = vel::platform::readPng(path);
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels, img.pixels);
  // A failed read is reported as an image of width 0, here for a file that does not exist.
  EXPECT_EQ(vel::platform::readPng(path.string() + ".missing").width, 0);
  EXPECT_FALSE(vel::platform::writePng(Image{}, path));
}

// Interlaced files (Adam7) are common among photographs; the reader must
// put every pass's pixels in place.
TEST(Gdi, PngReaderTakesInterlacedFiles) {
  // Neither side is a multiple of 8, the size of the Adam7 pattern, so the blocks at the right and
  // bottom edges are cut and the passes have uneven sizes.
  const int w = 13, h = 11;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  // Varies the bytes so that a pixel put in the wrong place shows. The cast keeps the low byte: i
  // = 7 gives 259 + 2 = 261, stored as 5.
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<uint8_t>(i * 37 + i / 3);
  const auto path = std::filesystem::path(std::getenv("VEL_ROOT")) / "interlaced.png";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point with a nonzero value, which then fails the
  // assertion. It must stand before the calls that can raise such an error.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The row pointers refer into rgb, which must therefore be neither resized nor freed until the
  // file has been written.
  std::vector<png_bytep> rows;
  for (int y = 0; y < h; ++y)
    rows.push_back(rgb.data() + size_t(y) * w * 3);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes what is still buffered, so it has to come before readPng opens the same path.
  std::fclose(f);

  const Image back = vel::platform::readPng(path);
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The source bytes are in R, G, B order, and the comparison packs them into the 0x00RRGGBB
      // form of an Image.
      const uint8_t* p = rgb.data() + (size_t(y) * w + x) * 3;
      ASSERT_EQ(back.at(x, y), uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]) << x << ", " << y;
    }
}

// A broken file's message says what is wrong with it, in libpng's words.
TEST(Gdi, PngReaderSaysWhatIsWrongWithAFile) {
  Image img;
  img.width = 40;
  img.height = 30;
  img.pixels.assign(1200, 0x336699);
  const auto folder = std::filesystem::path(std::getenv("VEL_ROOT"));
  ASSERT_TRUE(vel::platform::writePng(img, folder / "good.png"));
  std::ifstream in(folder / "good.png", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  // Writes the given bytes to a file of that name, expects the read to fail and returns the
  // message. The stream is a temporary, closed at the end of its statement, so the file is
  // complete before it is read.
  auto variant = [&](const std::string& name, std::string bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    std::string why;
    EXPECT_EQ(vel::platform::readPng(folder / name, &why).width, 0) << name;
    return why;
  };
  std::string badSignature = good;
  // Byte 1 is the "P" of "PNG" in the signature.
  badSignature[1] = 'Q';
  EXPECT_NE(variant("signature.png", badSignature).find("PNG"), std::string::npos);
  std::string badCrc = good;
  // The offset adds the 8-byte signature, 8 bytes of chunk length and type, and the 13 data bytes
  // of the header chunk: 29 is the first byte of the CRC.
  badCrc[8 + 8 + 13] ^= 0x55;  // the header chunk's CRC
  EXPECT_NE(variant("crc.png", badCrc).find("CRC error"), std::string::npos);
  EXPECT_NE(variant("truncated.png", good.substr(0, good.size() / 2)).find("truncated"), std::string::npos);
  std::string huge = good;
  // 100000 x 100000 pixels in the header (and its CRC no longer matters:
  // the size is refused first or the CRC is).
  const unsigned char dims[8] = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0};
  // The width starts at byte 16, after the signature and the chunk's length and type, with the
  // height right behind it. Both are big-endian: 0x000186A0 is 100000.
  std::memcpy(&huge[16], dims, 8);
  EXPECT_FALSE(variant("huge.png", huge).empty());
  std::string why;
  vel::platform::readPng(folder / "missing.png", &why);
  // This failure comes from opening the file, so the text is the system's and not libpng's.
  EXPECT_EQ(why, std::strerror(ENOENT));
}

// Shapes filled under both fill modes: pixels whose centres lie inside,
// right and bottom edges left out.
TEST(GdiPaths, PolygonsFillUnderBothModes) {
  const POINT square[] = {{2, 2}, {12, 2}, {12, 12}, {2, 12}};
  // The points visit every second tip, so the edges cross and run twice round the middle. Twice is
  // even, which leaves the middle empty under ALTERNATE, and nonzero, which fills it under
  // WINDING.
  const POINT star[] = {{30, 2}, {42, 38}, {12, 16}, {48, 16}, {18, 38}};
  // Two squares drawn the same way round, overlapping in a 4 x 4 corner.
  const POINT twice[] = {{2, 20}, {10, 20}, {10, 28}, {2, 28}, {2, 20}, {6, 24}, {14, 24}, {14, 32}, {6, 32}, {6, 24}};
  struct Case {
    const char* what;
    const POINT* points;
    int count;
    int mode;
    // The two 8 x 8 squares share 16 pixels. ALTERNATE drops them from both, 128 - 32 = 96, and
    // WINDING counts them once, 128 - 16 = 112. A value of -1 means the count is not fixed but
    // kept for comparison.
    int pixels;
    POINT in, out; // a pixel inside, one outside
  } cases[] = {
      {"square", square, 4, ALTERNATE, 100, {11, 11}, {12, 12}},
      {"square", square, 4, WINDING, 100, {2, 2}, {12, 2}},
      {"star, alternate", star, 5, ALTERNATE, -1, {30, 10}, {30, 22}},
      {"star, winding", star, 5, WINDING, -1, {30, 22}, {30, 1}},
      {"overlap, alternate", twice, 10, ALTERNATE, 2 * 64 - 2 * 16, {3, 21}, {7, 25}},
      {"overlap, winding", twice, 10, WINDING, 2 * 64 - 16, {7, 25}, {3, 30}},
  };
  int starPixels[2] = {};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Canvas c(60, 40, 32);
    c.fill(RGB(255, 255, 255));
    // Without an outline the count is that of the fill alone; a pen would also paint the right and
    // bottom edges.
    SelectObject(c.dc, GetStockObject(NULL_PEN));
    SelectObject(c.dc, GetStockObject(BLACK_BRUSH));
    SetPolyFillMode(c.dc, k.mode);
    ASSERT_TRUE(Polygon(c.dc, k.points, k.count));
    const Image img = c.image();
    const int n = countPixels(img, 0, RECT{0, 0, 60, 40});
    if (k.pixels >= 0) {
      EXPECT_EQ(n, k.pixels);
    } else {
      // ALTERNATE is 1 and WINDING is 2, so they land in slots 0 and 1.
      starPixels[k.mode - 1] = n;
    }
    EXPECT_EQ(img.at(k.in.x, k.in.y), 0u);
    EXPECT_EQ(img.at(k.out.x, k.out.y), 0xFFFFFFu);
  }
  EXPECT_GT(starPixels[1], starPixels[0]) << "the winding star fills its middle";
  // The same star built as a path fills the same pixels.
  Canvas c(60, 40, 32);
  c.fill(RGB(255, 255, 255));
  SelectObject(c.dc, GetStockObject(BLACK_BRUSH));
  SetPolyFillMode(c.dc, WINDING);
  // Between BeginPath and EndPath the lines are recorded instead of drawn. CloseFigure supplies
  // the fifth edge, back to the first point.
  ASSERT_TRUE(BeginPath(c.dc));
  MoveToEx(c.dc, star[0].x, star[0].y, nullptr);
  for (int i = 1; i < 5; ++i) LineTo(c.dc, star[i].x, star[i].y);
  CloseFigure(c.dc);
  ASSERT_TRUE(EndPath(c.dc));
  ASSERT_TRUE(FillPath(c.dc));
  EXPECT_EQ(countPixels(c.image(), 0, RECT{0, 0, 60, 40}), starPixels[1]);
  EXPECT_FALSE(FillPath(c.dc)) << "the path is used up";
}

// A curve's extent, a wide pen's round ends and a dashed pen's gaps.
TEST(GdiPaths, CurvesWidePensAndDashes) {
  auto inked = [](const Image& img, int x, int y) { return img.at(x, y) == 0u; };
  // Unlike an ordinary RECT, the result has inclusive right and bottom edges. The starting values
  // are inverted so that the first black pixel sets all four sides.
  auto extent = [](const Image& img) {
    RECT r{img.width, img.height, -1, -1};
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if (img.at(x, y) == 0u) r = RECT{std::min<LONG>(r.left, x), std::min<LONG>(r.top, y),
                                         std::max<LONG>(r.right, x), std::max<LONG>(r.bottom, y)};
    return r;
  };
  {
    // The curve's top lies three quarters of the way to its control points.
    Canvas c(120, 60, 32);
    c.fill(RGB(255, 255, 255));
    // At the midpoint the end points weigh 1/8 each and the control points 3/8 each: y = 50 / 4 +
    // 10 * 3 / 4 = 20, the expected top.
    const POINT curve[] = {{10, 50}, {10, 10}, {110, 10}, {110, 50}};
    ASSERT_TRUE(PolyBezier(c.dc, curve, 4));
    const RECT e = extent(c.image());
    EXPECT_EQ(e.left, 10);
    EXPECT_EQ(e.right, 110);
    EXPECT_NEAR(e.top, 20, 1);
    EXPECT_EQ(e.bottom, 50);
    // A chain of curves needs one start point and then three more for each curve, so 4 is the
    // smallest valid count.
    EXPECT_FALSE(PolyBezier(c.dc, curve, 3)) << "three points are no curve";
  }
  LOGBRUSH black{BS_SOLID, RGB(0, 0, 0), 0};
  {
    Canvas c(100, 40, 32);
    c.fill(RGB(255, 255, 255));
    // A width of 10 spreads five pixels to each side of y = 20, covering rows 15 to 24. The round
    // ends add five pixels at each end, hence columns 15 to 84.
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID, 10, &black, 0, nullptr);
    HGDIOBJ old = SelectObject(c.dc, pen);
    MoveToEx(c.dc, 20, 20, nullptr);
    LineTo(c.dc, 80, 20);
    const Image img = c.image();
    EXPECT_EQ(extent(img).top, 15);
    EXPECT_EQ(extent(img).bottom, 24);
    EXPECT_EQ(extent(img).left, 15) << "a round end";
    EXPECT_EQ(extent(img).right, 84);
    EXPECT_FALSE(inked(img, 15, 15)) << "the ends are round, not square";
    EXPECT_TRUE(inked(img, 50, 15));
    SelectObject(c.dc, old);
    DeleteObject(pen);
  }
  {
    // Dashes of 20 and gaps of 10 device pixels, from the line's start;
    // a one-pixel pen steps through them pixel by pixel.
    Canvas c(100, 40, 32);
    c.fill(RGB(255, 255, 255));
    // The pattern repeats every 30 pixels, so a line of 100 has dashes at 0, 30, 60 and 90. The
    // last is cut to 10, which makes 20 + 20 + 20 + 10 = 70 pixels for the thin pen.
    const DWORD style[] = {20, 10};
    HPEN wide = ExtCreatePen(PS_GEOMETRIC | PS_USERSTYLE, 4, &black, 2, style);
    HPEN thin = ExtCreatePen(PS_GEOMETRIC | PS_USERSTYLE, 1, &black, 2, style);
    HGDIOBJ old = SelectObject(c.dc, wide);
    MoveToEx(c.dc, 0, 10, nullptr);
    LineTo(c.dc, 100, 10);
    SelectObject(c.dc, thin);
    MoveToEx(c.dc, 0, 30, nullptr);
    LineTo(c.dc, 100, 30);
    const Image img = c.image();
    for (int x : {5, 35, 65, 95}) EXPECT_TRUE(inked(img, x, 10) && inked(img, x, 30)) << x;
    // The middles of the gaps. The wide pen's round ends reach 2 pixels into a gap from both
    // sides, so 22 to 28 stays free of the first one.
    for (int x : {25, 55, 85}) EXPECT_FALSE(inked(img, x, 10) || inked(img, x, 30)) << x;
    EXPECT_EQ(countPixels(img, 0, RECT{0, 29, 100, 31}), 70);
    EXPECT_TRUE(inked(img, 21, 10)) << "a wide dash ends round, half the pen past its length";
    EXPECT_FALSE(inked(img, 20, 30));
    SelectObject(c.dc, old);
    DeleteObject(wide);
    DeleteObject(thin);
  }
}

// Hatches repeat every 8 device pixels from the brush origin; pattern
// brushes tile their bitmap; hatch gaps take the background when opaque.
TEST(GdiPaths, HatchAndPatternBrushesTileFromTheBrushOrigin) {
  Canvas c(32, 32, 32);
  c.fill(RGB(255, 255, 255));
  HBRUSH cross = CreateHatchBrush(HS_CROSS, RGB(0, 0, 0));
  RECT all{0, 0, 32, 32};
  SetBkMode(c.dc, TRANSPARENT);
  FillRect(c.dc, &all, cross);
  Image img = c.image();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(img.at(i, 7), 0u);
    EXPECT_EQ(img.at(7, i), 0u);
    EXPECT_EQ(img.at(i, 15), 0u);
  }
  // Four horizontal and four vertical lines of 32 pixels make 256, less the 16 crossings that
  // would be counted twice: 240.
  EXPECT_EQ(countPixels(img, 0, all), 4 * 32 * 2 - 16);
  c.fill(RGB(255, 255, 255));
  // Moves the vertical line from column 7 to column 10, and with a period of 8 also to column 2.
  // Row 0 holds no horizontal line, so it shows this alone.
  SetBrushOrgEx(c.dc, 3, 0, nullptr);
  FillRect(c.dc, &all, cross);
  EXPECT_EQ(c.image().at(2, 0), 0u) << "the vertical lines move with the origin";
  EXPECT_EQ(c.image().at(7, 0), 0xFFFFFFu);
  SetBrushOrgEx(c.dc, 0, 0, nullptr);
  // Blue beneath and green as the background colour tell a painted gap from one left alone.
  c.fill(RGB(0, 0, 255));
  SetBkMode(c.dc, OPAQUE);
  SetBkColor(c.dc, RGB(0, 255, 0));
  FillRect(c.dc, &all, cross);
  EXPECT_EQ(c.image().at(0, 0), 0x00FF00u) << "an opaque hatch paints its gaps";
  DeleteObject(cross);

  // A pattern of 3 x 2 pixels, one red corner.
  BITMAPINFO bi{};
  // The negative height makes the section top-down, so the first pixel in memory is the upper left
  // one.
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 3, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP tile = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  auto* px = static_cast<uint32_t*>(bits);
  std::fill_n(px, 6, 0xFFFFFFu);
  px[0] = 0xFF0000u;
  HBRUSH pattern = CreatePatternBrush(tile);
  HGDIOBJ old = SelectObject(c.dc, pattern);
  SelectObject(c.dc, GetStockObject(NULL_PEN));
  Rectangle(c.dc, 0, 0, 31, 31);
  img = c.image();
  // Red recurs where x is a multiple of 3 and y a multiple of 2, as at (3, 2) and (27, 28). The
  // neighbours at (4, 2) and (3, 3) belong to white pixels of the tile.
  EXPECT_EQ(img.at(3, 2), 0xFF0000u);
  EXPECT_EQ(img.at(27, 28), 0xFF0000u);
  EXPECT_EQ(img.at(4, 2), 0xFFFFFFu);
  EXPECT_EQ(img.at(3, 3), 0xFFFFFFu);
  SelectObject(c.dc, old);
  DeleteObject(pattern);
  DeleteObject(tile);
}

// StretchDIBits: nearest pixel at each target centre, bottom-up and
// top-down sources, colour tables, mirroring and the clip.
TEST(GdiPaths, StretchDibitsScalesAndClips) {
  // 2 x 2 pixels, 24 bits, bottom-up: the first stored row is the bottom.
  const uint8_t rgb[] = {0, 0, 255, 0, 255, 0, 0, 0,  // bottom: red, green
                         255, 0, 0, 0, 0, 0, 0, 0};   // top: blue, black
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, 2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  Canvas c(20, 20, 32);
  c.fill(RGB(255, 255, 255));
  // The result is the number of source rows, 2, not the 10 rows painted. Each source pixel covers
  // 5 x 5 target pixels, so the colours change between 4 and 5 on both axes.
  EXPECT_EQ(StretchDIBits(c.dc, 0, 0, 10, 10, 0, 0, 2, 2, rgb, &bi, DIB_RGB_COLORS, SRCCOPY), 2);
  Image img = c.image();
  EXPECT_EQ(img.at(0, 0), 0x0000FFu);
  EXPECT_EQ(img.at(9, 0), 0x000000u);
  EXPECT_EQ(img.at(0, 9), 0xFF0000u);
  EXPECT_EQ(img.at(9, 9), 0x00FF00u);
  EXPECT_EQ(img.at(4, 4), 0x0000FFu);
  EXPECT_EQ(img.at(5, 5), 0x00FF00u);
  EXPECT_EQ(img.at(10, 10), 0xFFFFFFu);
  // One source pixel (the bottom-left, counted from the bottom), mirrored
  // sideways and clipped.
  c.fill(RGB(255, 255, 255));
  IntersectClipRect(c.dc, 0, 0, 20, 4);
  // A negative width mirrors the strip: its pixels are red then green, and red ends up on the
  // right. Of the 6 rows the clip lets 4 through, so 10 x 4 = 40 pixels change.
  EXPECT_EQ(StretchDIBits(c.dc, 19, 0, -10, 6, 0, 0, 2, 1, rgb, &bi, DIB_RGB_COLORS, SRCCOPY), 1);
  img = c.image();
  EXPECT_EQ(img.at(18, 0), 0xFF0000u);
  EXPECT_EQ(img.at(10, 3), 0x00FF00u);
  EXPECT_EQ(img.at(10, 4), 0xFFFFFFu) << "clipped";
  EXPECT_EQ(countPixels(img, 0xFFFFFFu, RECT{0, 0, 20, 20}), 400 - 40);
  // The clip has to go before the next refill, which it would otherwise cut to the top four rows.
  SelectClipRgn(c.dc, nullptr);
  // An 8-bit source, top-down, through its colour table; a raster
  // operation with the source.
  struct {
    // Lays out a header with a two-entry colour table right behind it, as a BITMAPINFO expects,
    // which is what permits the cast below.
    BITMAPINFOHEADER h;
    RGBQUAD colors[2];
  } indexed{{sizeof(BITMAPINFOHEADER), 4, -1, 1, 8, BI_RGB, 0, 0, 0, 2, 0}, {{0, 0, 0, 0}, {255, 255, 255, 0}}};
  const uint8_t idx[] = {0, 1, 0, 1};
  c.fill(RGB(255, 255, 255));
  EXPECT_EQ(StretchDIBits(c.dc, 0, 0, 8, 2, 0, 0, 4, 1, idx, reinterpret_cast<BITMAPINFO*>(&indexed), DIB_RGB_COLORS,
                          SRCAND),
            1);
  img = c.image();
  // Each source pixel becomes 2 x 2. ANDed with white, index 0 turns black and index 1 leaves the
  // canvas as it was, so half of the 16 pixels are black.
  EXPECT_EQ(countPixels(img, 0, RECT{0, 0, 8, 2}), 8);
  EXPECT_EQ(img.at(1, 1), 0u);
  EXPECT_EQ(img.at(2, 1), 0xFFFFFFu);
  BITMAPINFO bad = bi;
  // An unsupported compression value is refused, with 0 rows reported.
  bad.bmiHeader.biCompression = 1;
  EXPECT_EQ(StretchDIBits(c.dc, 0, 0, 8, 2, 0, 0, 2, 2, rgb, &bad, DIB_RGB_COLORS, SRCCOPY), 0);
}

// Clipping to a path and to a region of two rectangles; SaveDC keeps it.
TEST(GdiPaths, ClipPathsAndRegions) {
  Canvas c(40, 40, 32);
  c.fill(RGB(255, 255, 255));
  const int saved = SaveDC(c.dc);
  ASSERT_TRUE(BeginPath(c.dc));
  // Inside the path bracket the ellipse is recorded as an outline and leaves no pixels on the
  // canvas.
  Ellipse(c.dc, 0, 0, 40, 40);
  ASSERT_TRUE(EndPath(c.dc));
  ASSERT_TRUE(SelectClipPath(c.dc, RGN_COPY));
  RECT box{};
  EXPECT_EQ(GetClipBox(c.dc, &box), COMPLEXREGION);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.bottom, 40);
  PatBlt(c.dc, 0, 0, 40, 40, BLACKNESS);
  Image img = c.image();
  // The area of a circle of radius 20 is about 1257 pixels, and the tolerance allows for its
  // stepped edge.
  EXPECT_NEAR(countPixels(img, 0, RECT{0, 0, 40, 40}), 3.14159 * 400, 20);
  EXPECT_EQ(img.at(20, 20), 0u);
  EXPECT_EQ(img.at(1, 1), 0xFFFFFFu);
  // A clip path takes away the ellipse's middle.
  ASSERT_TRUE(BeginPath(c.dc));
  Rectangle(c.dc, 10, 10, 30, 30);
  EndPath(c.dc);
  // Subtracts the 20 x 20 square from the clip, so the WHITENESS below repaints the rest of the
  // ellipse and leaves exactly those 400 pixels black.
  ASSERT_TRUE(SelectClipPath(c.dc, RGN_DIFF));
  PatBlt(c.dc, 0, 0, 40, 40, WHITENESS);
  img = c.image();
  EXPECT_EQ(img.at(20, 20), 0u);
  EXPECT_EQ(img.at(5, 20), 0xFFFFFFu);
  EXPECT_EQ(countPixels(img, 0, RECT{0, 0, 40, 40}), 400);
  // Brings back the state without a clip, which the refill on the following line needs to reach
  // the whole canvas.
  RestoreDC(c.dc, saved);
  c.fill(RGB(255, 255, 255));

  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN b = CreateRectRgn(20, 20, 30, 25);
  // The first region is both a source and the target, so from here on a holds the union and b is
  // unchanged.
  EXPECT_EQ(CombineRgn(a, a, b, RGN_OR), COMPLEXREGION);
  EXPECT_EQ(SelectClipRgn(c.dc, a), COMPLEXREGION);
  SetBkMode(c.dc, TRANSPARENT);
  ASSERT_TRUE(TextOutW(c.dc, 0, 0, u"WWWWW", 5));
  EXPECT_GT(countPixels(c.image(), 0, RECT{0, 0, 10, 10}), 0);
  EXPECT_EQ(countPixels(c.image(), 0, RECT{10, 0, 40, 20}), 0) << "text keeps to the region";
  SelectObject(c.dc, GetStockObject(BLACK_BRUSH));
  SelectObject(c.dc, GetStockObject(NULL_PEN));
  const POINT all[] = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};
  Polygon(c.dc, all, 4);
  // The polygon covers the canvas, so what is black is the area of the region: 10 x 10 plus 10 x
  // 5. The text drawn before lies within it and adds nothing.
  EXPECT_EQ(countPixels(c.image(), 0, RECT{0, 0, 40, 40}), 100 + 50);
  // Cuts columns 0 to 4 off the first rectangle and leaves the second whole. The WHITENESS then
  // clears everything but that 5 x 10 strip, 50 pixels.
  EXPECT_EQ(IntersectClipRect(c.dc, 5, 0, 40, 40), COMPLEXREGION);
  PatBlt(c.dc, 0, 0, 40, 40, WHITENESS);
  EXPECT_EQ(countPixels(c.image(), 0, RECT{0, 0, 40, 40}), 50) << "the part left of the cut stays";
  SelectClipRgn(c.dc, nullptr);
  DeleteObject(a);
  DeleteObject(b);
}

} // namespace
