// Tests of printer text in the software GDI: the printer's information DC
// and its installed faces, world transforms and the coordinate conversions,
// and glyphs of a named face drawn through a transform into a 1-bit DIB
// section, as the spooler side draws a page's text.
#include "platform/gdi.h"

#include "platform/spooler.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct TestPrinter {
  explicit TestPrinter(const WCHAR* name, std::u16string faces = {}) {
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = const_cast<LPWSTR>(name);
    pi.pPortName = const_cast<LPWSTR>(u"NUL:");
    pi.pDriverName = const_cast<LPWSTR>(u"vel");
    handle = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    if (handle && !faces.empty()) {
      SetPrinterDataW(handle, u"VelInstalledFaces", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(faces.data()),
                      static_cast<DWORD>(faces.size() * 2));
    }
  }
  ~TestPrinter() {
    if (handle) {
      DeletePrinter(handle);
      ClosePrinter(handle);
    }
  }
  HANDLE handle = nullptr;
};

int collectFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<std::u16string>*>(data);
  EXPECT_EQ(type, DWORD{TRUETYPE_FONTTYPE});
  out->emplace_back(font->lfFaceName);
  return out->size() < 2 ? 1 : 0; // stop after the second face
}

// The bounding box of the black pixels of a 1-bit DIB section (rows top down
// in the image regardless of the DIB's order).
RECT blackBox(HBITMAP bitmap) {
  const vel::platform::Image img = vel::platform::imageOfBitmap(bitmap);
  RECT box{img.width, img.height, -1, -1};
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if ((img.at(x, y) & 0xFFFFFF) == 0) {
        box.left = std::min<LONG>(box.left, x);
        box.top = std::min<LONG>(box.top, y);
        box.right = std::max<LONG>(box.right, x + 1);
        box.bottom = std::max<LONG>(box.bottom, y + 1);
      }
    }
  }
  return box;
}

// A 1-bit bottom-up DIB section, black entry 0 and white entry 1, in a
// memory DC compatible with `reference`.
struct Scratch {
  Scratch(HDC reference, int width, int height) {
    dc = CreateCompatibleDC(reference);
    struct {
      BITMAPINFOHEADER h;
      RGBQUAD colours[2];
    } info{};
    info.h.biSize = 40;
    info.h.biWidth = width;
    info.h.biHeight = height;
    info.h.biPlanes = 1;
    info.h.biBitCount = 1;
    info.h.biClrUsed = 2;
    info.colours[1] = RGBQUAD{255, 255, 255, 0};
    bitmap = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    old = SelectObject(dc, bitmap);
    BitBlt(dc, 0, 0, width, height, nullptr, 0, 0, WHITENESS);
  }
  ~Scratch() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
  void* bits = nullptr;
};

} // namespace

TEST(GdiPrinterText, InformationDcAnswersCapsAndTheConfiguredFacesButPrintsNothing) {
  EXPECT_EQ(CreateDCW(u"WINSPOOL", u"No Such Printer", nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PRINTER_NAME});

  const std::u16string faces = std::u16string(u"Arial") + u'\0' + u"Courier New" + u'\0' + u"Times" + u'\0' + u'\0';
  TestPrinter printer(u"Face Printer", faces);
  ASSERT_NE(printer.handle, nullptr);
  HDC info = CreateDCW(u"WINSPOOL", u"Face Printer", nullptr, nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(GetDeviceCaps(info, TECHNOLOGY), DT_RASPRINTER);
  EXPECT_EQ(GetDeviceCaps(info, LOGPIXELSY), 600);
  DOCINFOW doc{sizeof(DOCINFOW), u"doc", nullptr, nullptr, 0};
  EXPECT_EQ(StartDocW(info, &doc), SP_ERROR);

  std::vector<std::u16string> seen;
  EXPECT_EQ(EnumFontsW(info, nullptr, collectFace, reinterpret_cast<LPARAM>(&seen)), 0); // stopped
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Arial", u"Courier New"}));
  seen.clear();
  EXPECT_EQ(EnumFontsW(info, u"times", collectFace, reinterpret_cast<LPARAM>(&seen)), 1);
  EXPECT_EQ(seen, std::vector<std::u16string>{u"Times"});
  seen.clear();
  EXPECT_EQ(EnumFontsW(info, u"Helvetica", collectFace, reinterpret_cast<LPARAM>(&seen)), 1);
  EXPECT_TRUE(seen.empty());

  // A memory DC made from it lists the printer's faces too, and answers
  // the printer's resolution, as one made from that memory DC does.
  HDC memory = CreateCompatibleDC(info);
  EXPECT_EQ(EnumFontsW(memory, u"Courier New", collectFace, reinterpret_cast<LPARAM>(&seen)), 1);
  EXPECT_EQ(seen, std::vector<std::u16string>{u"Courier New"});
  HDC second = CreateCompatibleDC(memory);
  for (HDC dc : {memory, second}) {
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 600);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 600);
  }
  DeleteDC(second);
  DeleteDC(memory);
  EXPECT_EQ(EnumFontsW(info, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(DeleteDC(info));
}

TEST(GdiPrinterText, WorldTransformsConvertPointsAndRectangles) {
  Scratch s(nullptr, 64, 64);
  const XFORM half{0.5f, 0, 0, 0.5f, 10, 4};
  EXPECT_FALSE(SetWorldTransform(s.dc, &half)); // GM_COMPATIBLE refuses
  EXPECT_EQ(SetGraphicsMode(s.dc, GM_ADVANCED), GM_COMPATIBLE);
  ASSERT_TRUE(SetWorldTransform(s.dc, &half));
  EXPECT_EQ(SetGraphicsMode(s.dc, GM_COMPATIBLE), 0); // not while a transform is set

  POINT p[2] = {{20, 40}, {-8, 0}};
  ASSERT_TRUE(LPtoDP(s.dc, p, 2));
  EXPECT_EQ(p[0].x, 20);
  EXPECT_EQ(p[0].y, 24);
  EXPECT_EQ(p[1].x, 6);
  EXPECT_EQ(p[1].y, 4);
  ASSERT_TRUE(DPtoLP(s.dc, p, 2));
  EXPECT_EQ(p[0].x, 20);
  EXPECT_EQ(p[0].y, 40);
  EXPECT_EQ(p[1].x, -8);

  // A blit's rectangle goes through the transform: 40 x 40 logical is 20 x 20.
  BitBlt(s.dc, 0, 0, 40, 40, nullptr, 0, 0, BLACKNESS);
  const RECT box = blackBox(s.bitmap);
  EXPECT_EQ(box.left, 10);
  EXPECT_EQ(box.top, 4);
  EXPECT_EQ(box.right, 30);
  EXPECT_EQ(box.bottom, 24);

  const XFORM twice{2, 0, 0, 2, 0, 0};
  ASSERT_TRUE(ModifyWorldTransform(s.dc, &twice, MWT_LEFTMULTIPLY));
  XFORM now{};
  ASSERT_TRUE(GetWorldTransform(s.dc, &now));
  EXPECT_FLOAT_EQ(now.eM11, 1.0f);
  EXPECT_FLOAT_EQ(now.eDx, 10.0f);
  ASSERT_TRUE(ModifyWorldTransform(s.dc, nullptr, MWT_IDENTITY));
  EXPECT_EQ(SetGraphicsMode(s.dc, GM_COMPATIBLE), GM_ADVANCED);

  const XFORM flat{1, 0, 0, 0, 0, 0};
  SetGraphicsMode(s.dc, GM_ADVANCED);
  ASSERT_TRUE(SetWorldTransform(s.dc, &flat));
  EXPECT_FALSE(DPtoLP(s.dc, p, 1)); // cannot be inverted
}

// The spooler side's way of drawing a glyph: a font as tall as the face's
// design units and a world transform that scales it down to device pixels
// gives the same glyph as the font at its device size.
TEST(GdiPrinterText, DesignUnitFontThroughTheTransformMatchesTheDeviceSizedFont) {
  TestPrinter printer(u"Glyph Printer");
  ASSERT_NE(printer.handle, nullptr);
  HDC info = CreateDCW(u"WINSPOOL", u"Glyph Printer", nullptr, nullptr);
  ASSERT_NE(info, nullptr);

  auto draw = [&](LONG height, float scale, RECT* box, TEXTMETRICW* tm, SIZE* extent) {
    Scratch s(info, 200, 200);
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    const char16_t face[] = u"DejaVu Sans";
    std::copy(std::begin(face), std::end(face), lf.lfFaceName);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ previous = SelectObject(s.dc, font);
    SetGraphicsMode(s.dc, GM_ADVANCED);
    const XFORM x{scale, 0, 0, scale, 0, 0};
    SetWorldTransform(s.dc, &x);
    SetTextAlign(s.dc, TA_BASELINE | TA_LEFT);
    SetBkMode(s.dc, TRANSPARENT);
    GetTextMetricsW(s.dc, tm);
    POINT at{40, 150};
    DPtoLP(s.dc, &at, 1);
    EXPECT_TRUE(TextOutW(s.dc, at.x, at.y, u"H", 1));
    GetTextExtentPoint32W(s.dc, u"H", 1, extent);
    *box = blackBox(s.bitmap);
    SelectObject(s.dc, previous);
    DeleteObject(font);
  };
  RECT device{}, design{};
  TEXTMETRICW deviceMetrics{}, designMetrics{};
  SIZE deviceExtent{}, designExtent{};
  draw(-100, 1.0f, &device, &deviceMetrics, &deviceExtent);
  draw(-2048, 100.0f / 2048, &design, &designMetrics, &designExtent);

  // A capital H of a 100-pixel em stands on the baseline, about 73 pixels tall.
  EXPECT_EQ(device.bottom, 150);
  EXPECT_GT(device.bottom - device.top, 60);
  EXPECT_LT(device.bottom - device.top, 85);
  for (auto [a, b] : {std::pair{device.left, design.left}, {device.top, design.top}, {device.right, design.right},
                      {device.bottom, design.bottom}}) {
    EXPECT_NEAR(a, b, 1);
  }
  // A transform that would make the em larger than a page draws nothing.
  {
    Scratch s(info, 64, 64);
    LOGFONTW lf{};
    lf.lfHeight = -2048;
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ previous = SelectObject(s.dc, font);
    SetGraphicsMode(s.dc, GM_ADVANCED);
    const XFORM huge{100, 0, 0, 100, 0, 0};
    SetWorldTransform(s.dc, &huge);
    EXPECT_FALSE(TextOutW(s.dc, 0, 0, u"H", 1));
    EXPECT_EQ(blackBox(s.bitmap).right, -1);
    SelectObject(s.dc, previous);
    DeleteObject(font);
  }
  // Metrics and extents are logical: 20.48 times larger at the design size.
  EXPECT_NEAR(designMetrics.tmAscent, deviceMetrics.tmAscent * 20.48, 21);
  EXPECT_NEAR(designExtent.cx, deviceExtent.cx * 20.48, 21);
  DeleteDC(info);
}

TEST(GdiPrinterText, TextBoundsCoverTheInkThroughAnyTransform) {
  TestPrinter printer(u"Bounds Printer");
  ASSERT_NE(printer.handle, nullptr);
  HDC info = CreateDCW(u"WINSPOOL", u"Bounds Printer", nullptr, nullptr);
  ASSERT_NE(info, nullptr);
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
    Scratch s(info, 200, 200);
    SetGraphicsMode(s.dc, GM_ADVANCED);
    ASSERT_TRUE(SetWorldTransform(s.dc, &c.world));
    LOGFONTW lf{};
    lf.lfHeight = -30;
    const std::u16string face = u"DejaVu Serif";
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    HFONT f = CreateFontIndirectW(&lf);
    HGDIOBJ oldFont = SelectObject(s.dc, f);
    SetBkMode(s.dc, TRANSPARENT);
    SetTextAlign(s.dc, TA_BASELINE | TA_LEFT);
    POINT at{100, 100};
    ASSERT_TRUE(DPtoLP(s.dc, &at, 1));
    RECT bounds{};
    EXPECT_EQ(GetBoundsRect(s.dc, &bounds, 0), static_cast<UINT>(DCB_RESET)) << "nothing gathered yet";
    SetBoundsRect(s.dc, nullptr, DCB_ENABLE | DCB_RESET);
    ASSERT_TRUE(TextOutW(s.dc, at.x, at.y, u"Wgf", 3));
    ASSERT_EQ(GetBoundsRect(s.dc, &bounds, DCB_RESET), static_cast<UINT>(DCB_SET));
    POINT corners[4] = {{bounds.left, bounds.top}, {bounds.right, bounds.top}, {bounds.left, bounds.bottom},
                        {bounds.right, bounds.bottom}};
    LPtoDP(s.dc, corners, 4);
    RECT device{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (const POINT& q : corners) {
      device = RECT{std::min(device.left, q.x), std::min(device.top, q.y), std::max(device.right, q.x),
                    std::max(device.bottom, q.y)};
    }
    const RECT ink = blackBox(s.bitmap);
    ASSERT_LT(ink.left, ink.right) << "something was drawn";
    EXPECT_LE(device.left, ink.left);
    EXPECT_LE(device.top, ink.top);
    EXPECT_GE(device.right, ink.right);
    EXPECT_GE(device.bottom, ink.bottom);
    EXPECT_EQ(GetBoundsRect(s.dc, &bounds, 0), static_cast<UINT>(DCB_RESET)) << "reset by the last call";
    SetBoundsRect(s.dc, nullptr, DCB_DISABLE);
    ASSERT_TRUE(TextOutW(s.dc, at.x, at.y, u"W", 1));
    EXPECT_EQ(GetBoundsRect(s.dc, &bounds, 0), static_cast<UINT>(DCB_RESET)) << "nothing gathered while disabled";
    SelectObject(s.dc, oldFont);
    DeleteObject(f);
  }
  DeleteDC(info);
}

// An escapement turns the run about its reference point: a quarter turn
// stands the run's ink on end above the point, its extents swapped.
TEST(GdiPrinterText, EscapementTurnsTheRunAboutItsReferencePoint) {
  TestPrinter printer(u"Turn Printer");
  ASSERT_NE(printer.handle, nullptr);
  HDC info = CreateDCW(u"WINSPOOL", u"Turn Printer", nullptr, nullptr);
  ASSERT_NE(info, nullptr);
  RECT ink[2];
  for (int turn : {0, 900}) {
    Scratch s(info, 200, 200);
    HFONT f = CreateFontW(-30, 0, turn, turn, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Serif");
    HGDIOBJ old = SelectObject(s.dc, f);
    SetBkMode(s.dc, TRANSPARENT);
    SetTextAlign(s.dc, TA_BASELINE | TA_LEFT);
    ASSERT_TRUE(TextOutW(s.dc, 100, 100, u"Wgf", 3));
    ink[turn ? 1 : 0] = blackBox(s.bitmap);
    SelectObject(s.dc, old);
    DeleteObject(f);
  }
  const RECT& flat = ink[0];
  const RECT& up = ink[1];
  ASSERT_LT(up.left, up.right);
  EXPECT_NEAR(up.bottom - up.top, flat.right - flat.left, 2);
  EXPECT_NEAR(up.right - up.left, flat.bottom - flat.top, 2);
  EXPECT_LE(up.bottom, 100 - (flat.left - 100) + 1) << "the run goes up from the point";
  EXPECT_NEAR(up.right, 100 + (flat.bottom - 100), 1) << "the descent lies right of the point";
  DeleteDC(info);
}
