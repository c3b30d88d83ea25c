// Bounds of what a printer memory DC's text touched, through world
// transforms: GetBoundsRect covers every pixel drawn.
#include "platform/gdi.h"
#include "platform/spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// A white bottom-up 1-bit DIB section in a memory DC compatible with a
// printer's information DC.
struct MonoPage {
  HANDLE printer = nullptr;
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  BYTE* bits = nullptr;
  int width, height, stride;
  // Rows are padded to 32 bits: w = 200 gives (231 / 32) * 4 = 28 bytes.
  MonoPage(int w, int h) : width(w), height(h), stride(((w + 31) / 32) * 4) {
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = const_cast<LPWSTR>(u"Bounds Printer");
    pi.pPortName = const_cast<LPWSTR>(u"NUL:");
    pi.pDriverName = const_cast<LPWSTR>(u"vel");
    printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    HDC info = CreateDCW(u"WINSPOOL", u"Bounds Printer", nullptr, nullptr);
    dc = CreateCompatibleDC(info);
    DeleteDC(info);
    // BITMAPINFO declares room for one colour only, and a 1-bit image needs two. Entry 0 stays
    // black from the zero initialisation.
    struct {
      BITMAPINFOHEADER header;
      RGBQUAD colours[2];
    } bi{};
    // The positive height makes the rows bottom-up, which black() depends on.
    bi.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, h, 1, 1, 0, 0, 0, 0, 2, 0};
    bi.colours[1] = RGBQUAD{255, 255, 255, 0};
    void* p = nullptr;
    bitmap = CreateDIBSection(dc, reinterpret_cast<const BITMAPINFO*>(&bi), DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<BYTE*>(p);
    old = SelectObject(dc, bitmap);
    // black() takes a 0 bit as ink, so every bit has to start as 1 or ink() would count the
    // background.
    BitBlt(dc, 0, 0, w, h, nullptr, 0, 0, WHITENESS);
  }
  ~MonoPage() {
    // Puts the first bitmap back so that the section is no longer selected when it is deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
    if (printer) {
      DeletePrinter(printer);
      ClosePrinter(printer);
    }
  }
  // Flips y for the bottom-up rows and reads the leftmost pixel from the high bit. On a 200 by 200
  // page, (10, 0) is bit 5 of byte 199 * 28 + 1.
  bool black(int x, int y) const { return ((bits[(height - 1 - y) * stride + x / 8] >> (7 - x % 8)) & 1) == 0; }
  // Starts inverted, so a blank page returns left > right, which the test checks for. Right and
  // bottom are exclusive, hence the + 1.
  RECT ink() const {
    RECT r{width, height, 0, 0};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (black(x, y))
          r = RECT{std::min<LONG>(r.left, x), std::min<LONG>(r.top, y), std::max<LONG>(r.right, x + 1),
                   std::max<LONG>(r.bottom, y + 1)};
    return r;
  }
};

}  // namespace

TEST(GdiBounds, TextBoundsCoverTheInkThroughAnyTransform) {
  const struct {
    const char* name;
    XFORM world;
  } cases[] = {
      {"identity", {1, 0, 0, 1, 0, 0}},
      {"doubled", {2, 0, 0, 2, 0, 0}},
      {"quarter turn", {0, -1, 1, 0, 0, 0}},
      {"sheared and shrunk", {0.4f, 0.1f, 0.3f, 0.5f, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonoPage p(200, 200);
    ASSERT_NE(p.printer, nullptr);
    SetGraphicsMode(p.dc, GM_ADVANCED);
    ASSERT_TRUE(SetWorldTransform(p.dc, &c.world));
    LOGFONTW lf{};
    lf.lfHeight = -30;
    std::memcpy(lf.lfFaceName, u"DejaVu Serif", sizeof u"DejaVu Serif");
    HFONT f = CreateFontIndirectW(&lf);
    HGDIOBJ oldFont = SelectObject(p.dc, f);
    SetBkMode(p.dc, TRANSPARENT);
    SetTextAlign(p.dc, TA_BASELINE | TA_LEFT);
    // Finds the logical point that lands on device (100, 100), keeping the text start mid-page
    // under each transform. The quarter turn gives (-100, 100).
    POINT at{100, 100};
    ASSERT_TRUE(DPtoLP(p.dc, &at, 1));
    RECT bounds{};
    EXPECT_EQ(GetBoundsRect(p.dc, &bounds, 0), static_cast<UINT>(DCB_RESET)) << "nothing gathered yet";
    SetBoundsRect(p.dc, nullptr, DCB_ENABLE | DCB_RESET);
    ASSERT_TRUE(TextOutW(p.dc, at.x, at.y, u"Wgf", 3));
    // DCB_RESET empties the box after reading it; both later DCB_RESET expectations rely on that.
    ASSERT_EQ(GetBoundsRect(p.dc, &bounds, DCB_RESET), static_cast<UINT>(DCB_SET));
    // A logical box can be turned or sheared on the device, so two opposite corners would not be
    // enough to find its extent.
    POINT corners[4] = {{bounds.left, bounds.top}, {bounds.right, bounds.top}, {bounds.left, bounds.bottom},
                        {bounds.right, bounds.bottom}};
    LPtoDP(p.dc, corners, 4);
    RECT device{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (const POINT& q : corners)
      device = RECT{std::min(device.left, q.x), std::min(device.top, q.y), std::max(device.right, q.x),
                    std::max(device.bottom, q.y)};
    const RECT ink = p.ink();
    ASSERT_LT(ink.left, ink.right) << "something was drawn";
    // Inequalities, since outward rounding and boxing a slanted shape may leave the bounds larger
    // than the ink.
    EXPECT_LE(device.left, ink.left);
    EXPECT_LE(device.top, ink.top);
    EXPECT_GE(device.right, ink.right);
    EXPECT_GE(device.bottom, ink.bottom);
    EXPECT_EQ(GetBoundsRect(p.dc, &bounds, 0), static_cast<UINT>(DCB_RESET)) << "reset by the last call";
    SetBoundsRect(p.dc, nullptr, DCB_DISABLE);
    ASSERT_TRUE(TextOutW(p.dc, at.x, at.y, u"W", 1));
    EXPECT_EQ(GetBoundsRect(p.dc, &bounds, 0), static_cast<UINT>(DCB_RESET)) << "nothing gathered while disabled";
    // The font is deselected before it is deleted.
    SelectObject(p.dc, oldFont);
    DeleteObject(f);
  }
}
