// Small documents, one per kind of drawing, printed by vel print through
// the whole road to a FILE port; the printer stream decoded into its planes
// and held against the same page drawn by the GDI straight into a bitmap:
// the ink lies where the bitmap is dark (within a device pixel of its
// edges), black areas are inked by the black pen and coloured ones by the
// colour pens.
#include "pcl_view.h"
#include "print_raster.h"
#include "tool_run.h"

#include "engine/engine.h"
#include "platform/gdi.h"
#include "platform/folders.h"
#include "platform/spooler.h"
#include "platform/win_error.h"
#include "svg/svg_document.h"
#include "svg/svg_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kDocuments = fs::path(VEL_ROAD_DIR);
constexpr const char* kPrinter = "Road";

std::vector<uint8_t> fileBytes(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void installRoadPrinter() {
  static bool installed = false;
  if (!installed) {
    const auto models = knownPrinterModels();
    ASSERT_FALSE(models.empty());
    ASSERT_EQ(vel::printraster::installPrinter(kPrinter, "FILE:", models.front()), "");
    installed = true;
  }
}

// What a pixel of the reference bitmap is, for the pens that must ink it.
enum class Kind : uint8_t { White, Black, Grey, Colour };

Kind kindOf(uint8_t r, uint8_t g, uint8_t b) {
  if (r == 255 && g == 255 && b == 255) return Kind::White;
  if (r == g && g == b) return r == 0 ? Kind::Black : Kind::Grey;
  return Kind::Colour;
}

// A page drawn by the GDI into a 32-bit bitmap at the printer's
// resolution.
struct Reference {
  int dpi = 0;
  int width = 0, height = 0;
  std::vector<Kind> kinds;
  Kind at(int x, int y) const { return kinds[static_cast<size_t>(y) * width + x]; }
};

// `draw` on a memory DC made from `like` (null: a plain one) holding a white
// 32-bit bitmap of width x height, read back as kinds of pixel.
Reference drawnReference(HDC like, int dpi, int width, int height, const std::function<void(HDC)>& draw) {
  Reference ref;
  ref.dpi = dpi;
  ref.width = width;
  ref.height = height;
  HDC mem = CreateCompatibleDC(like);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) {
    ADD_FAILURE() << "no bitmap for the reference";
    DeleteDC(mem);
    return ref;
  }
  HGDIOBJ old = SelectObject(mem, bitmap);
  auto* px = static_cast<const uint32_t*>(bits);
  std::fill_n(static_cast<uint32_t*>(bits), static_cast<size_t>(width) * height, 0xFFFFFFu);
  draw(mem);
  GdiFlush();
  ref.kinds.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < ref.kinds.size(); ++i) {
    const uint32_t v = px[i];
    ref.kinds[i] = kindOf(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  }
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  return ref;
}

// A device context of the road's printer with the printer's own settings
// (without them the DC only informs), or null.
HDC openRoadPrinter() {
  HANDLE printer = nullptr;
  if (!OpenPrinterW(u"Road", &printer, nullptr)) return nullptr;
  DWORD needed = 0;
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed);
  const bool got = needed != 0 && GetPrinterW(printer, 2, info.data(), needed, &needed);
  ClosePrinter(printer);
  const DEVMODEW* settings = got ? reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pDevMode : nullptr;
  return settings ? CreateDCW(u"WINSPOOL", u"Road", nullptr, settings) : nullptr;
}

// The document's page, in a memory DC made from the printer's DC (so text
// takes the printer's faces, and the page its printable area, as on the
// printed road).
Reference drawReference(const vel::svg::Document& doc) {
  HDC info = openRoadPrinter();
  EXPECT_NE(info, nullptr);
  const vel::svg::DeviceArea area{static_cast<double>(GetDeviceCaps(info, LOGPIXELSX)),
                                  static_cast<double>(GetDeviceCaps(info, HORZRES)),
                                  static_cast<double>(GetDeviceCaps(info, VERTRES))};
  const int dpi = static_cast<int>(area.dpi);
  // A margin right and below the document's page: what is drawn past it
  // reaches the sheet as well.
  const Reference ref = drawnReference(info, dpi, static_cast<int>(doc.widthMm / 25.4 * area.dpi) + dpi / 3,
                                       static_cast<int>(doc.heightMm / 25.4 * area.dpi) + dpi / 3,
                                       [&](HDC mem) { vel::svg::drawPage(mem, doc, doc.pages.front(), area); });
  DeleteDC(info);
  return ref;
}

// The document with its hatches and patterns painted solid in their
// colour: the area its brushes cover.
vel::svg::Document brushesSolid(vel::svg::Document doc) {
  using vel::svg::Paint;
  for (vel::svg::Page& page : doc.pages)
    for (vel::svg::Item& item : page.items) {
      auto* shape = std::get_if<vel::svg::Shape>(&item);
      if (!shape) continue;
      Paint& fill = shape->fill;
      if (fill.kind == Paint::Kind::Hatch) {
        fill.kind = Paint::Kind::Color;
        fill.color = fill.hatch.color;
      } else if (fill.kind == Paint::Kind::Pattern) {
        fill.kind = Paint::Kind::Color;
        fill.color = RGB(0, 0, 0);
        for (COLORREF c : fill.pattern->pixels)
          if (c != RGB(255, 255, 255)) fill.color = c;
      }
    }
  return doc;
}

// The printed page as ink per pen at the reference's resolution.
struct Printed {
  int width = 0, height = 0;
  std::vector<uint8_t> black, colour; // 1 where the pen inks
  bool blackAt(int x, int y) const { return x < width && y < height && black[static_cast<size_t>(y) * width + x]; }
  bool colourAt(int x, int y) const { return x < width && y < height && colour[static_cast<size_t>(y) * width + x]; }
};

Printed inkOf(const vel::pcl::RasterPage& page, const Reference& ref) {
  const int width = ref.width, height = ref.height;
  Printed p;
  p.width = width;
  p.height = height;
  p.black.assign(static_cast<size_t>(width) * height, 0);
  p.colour.assign(p.black.size(), 0);
  // A component of a taller resolution than the row rate sends several
  // scanlines a row, each its own planes.
  size_t plane = 0;
  for (size_t c = 0; c < page.components.size(); ++c) {
    const vel::pcl::RasterComponent& comp = page.components[c];
    std::vector<uint8_t>& to = page.inks[c] == 'K' ? p.black : p.colour;
    const int scanlines = std::max(comp.scanlinesPerRow, 1);
    for (int s = 0; s < scanlines; ++s) {
      for (int b = 0; b < comp.bitPlanes; ++b, ++plane) {
        const vel::pcl::InspectImage img = vel::pcl::planeImage(page, plane);
        for (int y = 0; y < height; ++y) {
          const int sy = y * comp.verticalDpi / ref.dpi;
          if (sy % scanlines != s) continue;
          if (sy / scanlines >= img.height) break;
          for (int x = 0; x < width; ++x) {
            const int sx = x * comp.horizontalDpi / ref.dpi;
            if (sx < img.width && img.pixels[static_cast<size_t>(sy / scanlines) * img.width + sx] == 0) {
              to[static_cast<size_t>(y) * width + x] = 1;
            }
          }
        }
      }
    }
  }
  return p;
}

struct Comparison {
  int strayInk = 0;      // inked pixels more than a pixel away from any drawing (brushes: their area)
  // Black cells not inked by the black pen. (Colour under black is the
  // black filter's doing: print modes with one lay a checkerboard of cyan
  // and magenta under the inside of solid black.)
  int blackWrongPen = 0;
  int colourWrongPen = 0;
  int emptyCells = 0;    // solid cells of the drawing left without ink
  int solidCells = 0;
  int brushBlocks = 0;   // blocks of the printer's brush tile inside a brush's area
  int bareBrushBlocks = 0; // of them without ink, or without ink of their colour's pens
};

// Cells of 8 x 8 device pixels: a cell drawn all of one kind (and with its
// one-pixel border of that kind too) must be inked by that kind's pens; a
// pixel with nothing drawn within one pixel must stay without ink.
//
// Brushes are held against `area` (the page with its brushes drawn solid):
// the printer magnifies a brush's 8 x 8 tile by its pattern factor (the
// resolution over 150 dpi, so that the tile keeps its size on paper), so
// its hatch lines and pattern pixels do not lie pixel on pixel with the
// bitmap's. There the ink stays within a pixel of the brush's area, and
// every block of the printer's tile inside the area carries ink of the
// area's pens.
Comparison compare(const Reference& ref, const Printed& printed, const Reference* area = nullptr) {
  Comparison c;
  const Reference& outline = area ? *area : ref;
  auto drawnNear = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int xx = x + dx, yy = y + dy;
        if (xx >= 0 && yy >= 0 && xx < outline.width && yy < outline.height && outline.at(xx, yy) != Kind::White)
          return true;
      }
    return false;
  };
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x)
      if ((printed.blackAt(x, y) || printed.colourAt(x, y)) && !drawnNear(x, y)) ++c.strayInk;
  constexpr int kCell = 8;
  for (int cy = 1; cy + kCell + 1 < ref.height; cy += kCell)
    for (int cx = 1; cx + kCell + 1 < ref.width; cx += kCell) {
      const Kind k = ref.at(cx, cy);
      if (k == Kind::White) continue;
      bool solid = true;
      for (int y = cy - 1; solid && y <= cy + kCell; ++y)
        for (int x = cx - 1; solid && x <= cx + kCell; ++x) solid = ref.at(x, y) == k;
      if (!solid) continue;
      ++c.solidCells;
      int black = 0, colour = 0;
      for (int y = cy; y < cy + kCell; ++y)
        for (int x = cx; x < cx + kCell; ++x) {
          black += printed.blackAt(x, y);
          colour += printed.colourAt(x, y);
        }
      if (black + colour == 0) ++c.emptyCells;
      if (k == Kind::Black && black < kCell * kCell * 9 / 10) ++c.blackWrongPen;
      if (k == Kind::Colour && colour == 0) ++c.colourWrongPen;
    }
  if (!area) return c;
  const int block = kCell * std::max(1, (ref.dpi + 75) / 150);
  for (int by = 1; by + block + 1 < ref.height; by += block)
    for (int bx = 1; bx + block + 1 < ref.width; bx += block) {
      const Kind k = area->at(bx, by);
      bool solid = k != Kind::White, brushed = false;
      for (int y = by - 1; solid && y <= by + block; ++y)
        for (int x = bx - 1; solid && x <= bx + block; ++x) {
          solid = area->at(x, y) == k;
          brushed = brushed || ref.at(x, y) != k;
        }
      if (!solid || !brushed) continue;
      ++c.brushBlocks;
      int black = 0, colour = 0;
      for (int y = by; y < by + block; ++y)
        for (int x = bx; x < bx + block; ++x) {
          black += printed.blackAt(x, y);
          colour += printed.colourAt(x, y);
        }
      if ((k == Kind::Black && black == 0) || (k == Kind::Colour && colour == 0) || black + colour == 0)
        ++c.bareBrushBlocks;
    }
  return c;
}

struct Printout {
  ToolRun run;
  vel::pcl::DecodedJob job;
};

Printout printThroughTheRoad(const fs::path& svg, const std::string& options = "") {
  installRoadPrinter();
  const fs::path out = vel::platform::stateFolder() / (svg.stem().string() + ".prn");
  fs::remove(out);
  Printout p;
  p.run = runVel("print " + svg.string() + " --printer " + kPrinter + " -o " + out.string() + " " + options);
  p.job = vel::pcl::decodeJob(fileBytes(out));
  return p;
}

vel::svg::Document readDocument(const fs::path& svg) {
  std::ifstream in(svg);
  std::stringstream text;
  text << in.rdbuf();
  vel::svg::ParseResult parsed = vel::svg::parse(text.str(), svg.parent_path());
  EXPECT_TRUE(parsed.document) << parsed.error;
  return parsed.document ? *parsed.document : vel::svg::Document{};
}

fs::path documentPath(const std::string& file) {
  return (file == "sample.svg" ? fs::path(VEL_SAMPLES_DIR) : kDocuments) / file;
}

// Each document, and the sample document's whole page, prints one page
// whose stream decodes whole, with the black pen alone for black-only pages
// and the black and colour pens for pages with colour. The ink lies within
// a pixel of what the GDI draws into a bitmap, every solid cell is inked,
// black areas by the black pen and coloured ones by the colour pens;
// brushes are held against their area (see compare). Photographs and grey
// fills are halftoned, so their cells are held only to carrying ink (and
// colour cells colour ink), not to how dark they print.
TEST(WholeRoad, EachKindOfDrawingPrintsWhereTheGdiDrawsItWithTheRightPens) {
  struct Case {
    const char* file;
    const char* inks; // of the decoded page
    int cells;        // at least this many solid cells and brush blocks
  } cases[] = {
      {"text.svg", "K", 60},       {"lines.svg", "KCMY", 80},     {"fills.svg", "KCMY", 400},
      {"brushes.svg", "KCMY", 400}, {"photo.svg", "KCMY", 1500}, {"clipped.svg", "KCMY", 1000},
      {"sample.svg", "KCMY", 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path svg = documentPath(c.file);
    const Printout p = printThroughTheRoad(svg);
    ASSERT_EQ(p.run.status, 0) << p.run.out;
    ASSERT_EQ(p.job.errors, std::vector<std::string>{});
    ASSERT_EQ(p.job.pages.size(), 1u);
    const vel::pcl::RasterPage& page = p.job.pages.front();
    EXPECT_EQ(page.inks, c.inks);
    EXPECT_GT(page.compressedBytes, 0);
    const vel::svg::Document doc = readDocument(svg);
    const Reference ref = drawReference(doc);
    const Reference area = drawReference(brushesSolid(doc));
    const Comparison cmp = compare(ref, inkOf(page, ref), &area);
    EXPECT_GT(cmp.solidCells + cmp.brushBlocks, c.cells);
    EXPECT_EQ(cmp.strayInk, 0);
    EXPECT_EQ(cmp.emptyCells, 0);
    EXPECT_EQ(cmp.blackWrongPen, 0) << "black areas are inked by the black pen";
    EXPECT_EQ(cmp.colourWrongPen, 0);
    EXPECT_EQ(cmp.bareBrushBlocks, 0);
  }
}

// A page of black text alone sends the black plane and nothing for the
// colour pens, in colour and in black-only printing.
TEST(WholeRoad, APageOfBlackTextSendsNoColourPlanes) {
  for (const char* options : {"", "--mono"}) {
    SCOPED_TRACE(options);
    const Printout p = printThroughTheRoad(kDocuments / "text.svg", options);
    ASSERT_EQ(p.run.status, 0) << p.run.out;
    ASSERT_EQ(p.job.pages.size(), 1u);
    const vel::pcl::RasterPage& page = p.job.pages.front();
    EXPECT_EQ(page.inks, "K");
    EXPECT_EQ(page.planes.size(), 1u);
    EXPECT_EQ(std::count_if(p.job.parsed.commands.begin(), p.job.parsed.commands.end(),
                            [](const vel::pcl::PclCommand& c) { return c.is('*', 'b', 'V'); }),
              0)
        << "no row sends a plane before another";
  }
}

// Black-only printing of a page with colour: the black pen alone, the
// colour as a grey between white and the solid black beside it.
TEST(WholeRoad, APageWithColourPrintsInGreyWithTheBlackPenAlone) {
  const Printout p = printThroughTheRoad(kDocuments / "grey.svg", "--mono");
  ASSERT_EQ(p.run.status, 0) << p.run.out;
  ASSERT_EQ(p.job.errors, std::vector<std::string>{});
  ASSERT_EQ(p.job.pages.size(), 1u);
  const vel::pcl::RasterPage& page = p.job.pages.front();
  EXPECT_EQ(page.inks, "K");
  const vel::pcl::InspectImage image = vel::pcl::compositeImage(page);
  const int dpi = page.components.front().horizontalDpi;
  auto px = [dpi](double mm) { return static_cast<int>(mm * dpi / 25.4); };
  const double red = vel::pcl::meanDarkness(image, px(6), px(6), px(24), px(14));
  const double black = vel::pcl::meanDarkness(image, px(36), px(6), px(54), px(14));
  const double between = vel::pcl::meanDarkness(image, px(27), px(6), px(33), px(14));
  EXPECT_GT(black, 0.99);
  EXPECT_GT(red, 0.2);
  EXPECT_LT(red, 0.9);
  EXPECT_EQ(between, 0.0);
}

// How dark the printed page is at landmarks of the documents (the cells
// above hold where the ink lies, these how much of it): the mean darkness
// of a box of the composite, in millimetres of the document's page.
TEST(WholeRoad, FillsBrushesPicturesClippingAndTheSamplePrintAtTheirPlaces) {
  struct Box {
    const char* file;
    double left, top, right, bottom; // mm
    double atLeast, atMost;          // mean darkness
    const char* what;
  } boxes[] = {
      {"fills.svg", 14, 14, 16, 16, 0.6, 1, "the winding star's middle is filled"},
      {"fills.svg", 44, 14, 46, 16, 0, 0, "the alternate star's middle is a hole"},
      {"fills.svg", 44.6, 4.5, 45.4, 5.5, 0.3, 1, "the alternate star's tip is filled"},
      {"fills.svg", 29, 20, 31, 27, 0, 0, "nothing between the stars"},
      {"brushes.svg", 5, 5, 25, 25, 0.05, 0.7, "a hatch covers part of its box"},
      {"brushes.svg", 35, 5, 55, 25, 0.15, 0.8, "a checked pattern covers part of its box"},
      {"brushes.svg", 28, 5, 32, 25, 0, 0, "nothing between the brushes"},
      {"photo.svg", 7, 7, 28, 35, 0.05, 0.95, "the photograph"},
      {"photo.svg", 40, 12, 51, 23, 0.6, 1, "the black square beside it"},
      {"photo.svg", 31, 5, 37, 37, 0, 0, "nothing between them"},
      {"clipped.svg", 0.5, 0.5, 14, 14, 0.6, 1, "the square cut at the page's corner"},
      {"clipped.svg", 16, 2, 30, 12, 0, 0, "nothing past the square"},
      {"clipped.svg", 56, 26, 64, 34, 0.3, 1, "the circle past the document's own page"},
      {"clipped.svg", 20, 20, 40, 28, 0, 0, "nothing left of the circle"},
      // The sample document (A4, shrunk onto the printer's page when larger).
      {"sample.svg", 16, 17, 60, 25, 0.1, 0.9, "the title"},
      {"sample.svg", 38, 143, 42, 147, 0.3, 1, "the winding star's middle"},
      {"sample.svg", 103, 143, 107, 147, 0, 0, "the alternate star's hole"},
      {"sample.svg", 20, 210, 70, 280, 0.05, 0.95, "the photograph"},
      {"sample.svg", 120, 205, 190, 280, 0, 0, "the white beside it"},
  };
  std::string printed;
  Printout p;
  vel::pcl::InspectImage image;
  int dpi = 0;
  double shrink = 1;
  for (const Box& b : boxes) {
    SCOPED_TRACE(std::string(b.file) + ": " + b.what);
    if (printed != b.file) {
      printed = b.file;
      const fs::path svg = documentPath(printed);
      p = printThroughTheRoad(svg);
      ASSERT_EQ(p.run.status, 0) << p.run.out;
      ASSERT_EQ(p.job.pages.size(), 1u);
      image = vel::pcl::compositeImage(p.job.pages.front());
      dpi = 0;
      for (const auto& c : p.job.pages.front().components) dpi = std::max<int>(dpi, c.horizontalDpi);
      const vel::svg::Document doc = readDocument(svg);
      HDC info = openRoadPrinter();
      const double w = doc.widthMm / 25.4 * GetDeviceCaps(info, LOGPIXELSX);
      const double h = doc.heightMm / 25.4 * GetDeviceCaps(info, LOGPIXELSY);
      shrink = std::min({1.0, GetDeviceCaps(info, HORZRES) / w, GetDeviceCaps(info, VERTRES) / h});
      DeleteDC(info);
    }
    auto px = [dpi, shrink](double mm) { return static_cast<int>(mm * shrink * dpi / 25.4); };
    const double dark = vel::pcl::meanDarkness(image, px(b.left), px(b.top), px(b.right), px(b.bottom));
    EXPECT_GE(dark, b.atLeast);
    EXPECT_LE(dark, b.atMost);
  }
}

// Blits with raster operations and clipping, drawn by the same calls on the
// printer's device context (through the whole road) and on a memory DC
// holding the reference bitmap.
void drawBlits(HDC dc, HDC source) {
  HBRUSH red = CreateSolidBrush(RGB(200, 0, 0));
  HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  HGDIOBJ old = SelectObject(dc, red);
  PatBlt(dc, 30, 30, 120, 60, PATCOPY);
  BitBlt(dc, 30, 120, 96, 64, source, 0, 0, SRCCOPY);
  PatBlt(dc, 180, 30, 90, 90, BLACKNESS);
  BitBlt(dc, 180, 30, 96, 64, source, 0, 0, SRCPAINT);  // white where the source is white
  BitBlt(dc, 180, 150, 96, 64, source, 0, 0, 0xB8074A); // the brush where the source is black
  SelectObject(dc, black);
  SaveDC(dc);
  IntersectClipRect(dc, 300, 60, 360, 150);
  PatBlt(dc, 290, 30, 120, 180, PATCOPY); // only the clip box is inked
  RestoreDC(dc, -1);
  SelectObject(dc, old);
  DeleteObject(red);
  DeleteObject(black);
}

// The source of the blits: black squares of 16 pixels on white.
HDC makeSource(HBITMAP* bitmap) {
  HDC mem = CreateCompatibleDC(nullptr);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 96, -64, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  *bitmap = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  auto* px = static_cast<uint32_t*>(bits);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) px[y * 96 + x] = ((x / 16 + y / 16) % 2) != 0 ? 0x000000 : 0xFFFFFF;
  SelectObject(mem, *bitmap);
  return mem;
}

TEST(WholeRoad, RasterOperationsAndClippingPrintAsTheGdiDrawsThem) {
  installRoadPrinter();
  const fs::path out = vel::platform::stateFolder() / "blits.prn";
  fs::remove(out);
  auto channel = vel::engine::HostedJobChannel::open(u"Road");
  ASSERT_NE(channel, nullptr);
  vel::engine::setJobChannelProvider([channel](std::u16string_view) { return channel; });
  HBITMAP sourceBitmap = nullptr;
  HDC source = makeSource(&sourceBitmap);
  HDC dc = openRoadPrinter();
  ASSERT_NE(dc, nullptr);
  const std::u16string output = out.u16string();
  DOCINFOW doc{sizeof(DOCINFOW), u"blits", output.c_str(), nullptr, 0};
  ASSERT_GT(StartDocW(dc, &doc), 0) << "error " << GetLastError();
  ASSERT_GT(StartPage(dc), 0);
  drawBlits(dc, source);
  ASSERT_GT(EndPage(dc), 0);
  ASSERT_GT(EndDoc(dc), 0);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  DeleteDC(dc);
  vel::engine::setJobChannelProvider(nullptr);

  const Reference ref = drawnReference(nullptr, dpi, 480, 280, [&](HDC mem) { drawBlits(mem, source); });
  DeleteDC(source);
  DeleteObject(sourceBitmap);

  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(fileBytes(out));
  ASSERT_EQ(job.errors, std::vector<std::string>{});
  ASSERT_EQ(job.pages.size(), 1u);
  const Comparison cmp = compare(ref, inkOf(job.pages.front(), ref));
  EXPECT_GT(cmp.solidCells, 100);
  EXPECT_EQ(cmp.strayInk, 0);
  EXPECT_EQ(cmp.emptyCells, 0);
  EXPECT_EQ(cmp.blackWrongPen, 0) << "the black areas of a colour page are inked by the black pen";
  EXPECT_EQ(cmp.colourWrongPen, 0);
}

} // namespace
