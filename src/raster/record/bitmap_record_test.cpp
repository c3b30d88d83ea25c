// Stretched DIBs recorded, played back and compared with drawings computed
// here; the same calls drawn at once into a memory bitmap.
#include "record/bitmap_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "platform/byte_order.h"
#include "record/record_fixture.h"
#include "render/synthesis.h"
#include "ressyn/replication.h"

using recordtest::RecordedPage;

namespace {

constexpr WORD kW = 48;
constexpr WORD kH = 40;
constexpr WORD kBand = 16;

// A DIB: header, colour table (RGBQUAD) and bottom-up rows padded to 4 bytes.
struct Dib {
  std::vector<BYTE> header;  // info header + table
  std::vector<BYTE> bits;
  int width, height, bpp;
  Dib(int w, int h, int bitsPixel, std::vector<COLORREF> palette = {})
      : width(w), height(h), bpp(bitsPixel) {
    header.resize(sizeof(SpoolBitmapInfoHeader) + 4 * palette.size());
    auto* info = reinterpret_cast<SpoolBitmapInfoHeader*>(header.data());
    info->biSize = 40;
    info->biWidth = w;
    info->biHeight = h;
    info->biPlanes = 1;
    info->biBitCount = static_cast<WORD>(bitsPixel);
    info->biClrUsed = static_cast<DWORD>(palette.size());
    for (size_t i = 0; i < palette.size(); ++i) {
      BYTE* q = header.data() + sizeof(SpoolBitmapInfoHeader) + 4 * i;
      q[0] = static_cast<BYTE>(palette[i] >> 16);
      q[1] = static_cast<BYTE>(palette[i] >> 8);
      q[2] = static_cast<BYTE>(palette[i]);
    }
    bits.assign(static_cast<size_t>(stride()) * h, 0);
  }
  int stride() const { return ((bpp * width + 31) / 32) * 4; }
  SpoolBitmapInfoHeader* info() { return reinterpret_cast<SpoolBitmapInfoHeader*>(header.data()); }
  // Pixel (x, y), y from the top: a colour for 24 bits, an index otherwise.
  void set(int x, int y, DWORD v) {
    BYTE* row = bits.data() + static_cast<size_t>(height - 1 - y) * stride();
    if (bpp == 24) {
      row[3 * x] = static_cast<BYTE>(v >> 16);
      row[3 * x + 1] = static_cast<BYTE>(v >> 8);
      row[3 * x + 2] = static_cast<BYTE>(v);
    } else if (bpp == 8) {
      row[x] = static_cast<BYTE>(v);
    } else if (bpp == 4) {
      row[x / 2] = static_cast<BYTE>(x % 2 == 0 ? (row[x / 2] & 0x0F) | (v << 4) : (row[x / 2] & 0xF0) | v);
    } else {
      row[x / 8] = static_cast<BYTE>((row[x / 8] & ~(0x80 >> (x % 8))) | ((v & 1) << (7 - x % 8)));
    }
  }
};

COLORREF sample(int x, int y) {
  return static_cast<COLORREF>((x * 9 + 20) | ((y * 7 + 10) << 8) | (((x + y) * 3 + 40) << 16));
}

DRAWMODE copyMode() {
  DRAWMODE d{};
  d.Rop2 = 13;
  d.bkMode = 2;
  d.bkColor = 0xFFFFFF;
  return d;
}

constexpr DWORD kSrcCopy = 0xCC0020;

SHORT stretch(RBPageHandle* h, void* target, Dib& dib, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
              DWORD bytesFree = 60000, const QMRECT* clip = nullptr) {
  const DRAWMODE dm = copyMode();
  return RBStretchDIBits(h, target, 0, static_cast<SHORT>(dx), static_cast<SHORT>(dy), static_cast<SHORT>(dw),
                         static_cast<SHORT>(dh), static_cast<SHORT>(sx), static_cast<SHORT>(sy), static_cast<SHORT>(sw),
                         static_cast<SHORT>(sh), dib.bits.data(), dib.info(), nullptr, kSrcCopy, nullptr, &dm, clip,
                         bytesFree, 0, nullptr);
}

std::vector<COLORREF> white() { return std::vector<COLORREF>(static_cast<size_t>(kW) * kH, 0xFFFFFF); }

}  // namespace

TEST(StretchDIBits, OneToOneEveryDepthAcrossBandsAndEdges) {
  const std::vector<COLORREF> pal16 = {0x000000, 0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFF00FF, 0xFFFF00, 0x808080,
                                       0x404040, 0x000080, 0x008000, 0x800000, 0x008080, 0x800080, 0x808000, 0xC0C0C0};
  for (int bpp : {1, 4, 8, 24}) {
    for (DWORD bytesFree : {DWORD{60000}, DWORD{100}}) {
      SCOPED_TRACE(testing::Message() << bpp << " bits, " << bytesFree << " free");
      std::vector<COLORREF> pal;
      if (bpp != 24) pal.assign(pal16.begin(), pal16.begin() + (bpp == 1 ? 2 : 16));
      Dib dib(21, 33, bpp, pal);
      const std::vector<BYTE> table(dib.header.begin(), dib.header.end());
      auto value = [&](int x, int y) -> DWORD { return bpp == 24 ? sample(x, y) : (x * 3 + y) % pal.size(); };
      for (int y = 0; y < 33; ++y)
        for (int x = 0; x < 21; ++x) dib.set(x, y, value(x, y));
      RecordedPage p(kW, kH, kBand);
      // At (30, 9): crosses the bands at 16 and 32, cut at the right and
      // bottom page edges; source rows 1..32, columns 3..20.
      EXPECT_EQ(stretch(&p.handle, p.host.context(), dib, 30, 9, 18, 32, 3, 1, 18, 32, bytesFree), 31);
      EXPECT_EQ(dib.header, table);  // the caller's colour table is not repacked
      ASSERT_EQ(p.close(), 0);
      auto want = white();
      for (int y = 9; y < kH; ++y)
        for (int x = 30; x < kW; ++x) {
          const DWORD v = value(x - 30 + 3, y - 9 + 1);
          want[static_cast<size_t>(y) * kW + x] = bpp == 24 ? v : pal[v];
        }
      EXPECT_EQ(p.playPixels(), want);
    }
  }
}

TEST(StretchDIBits, ScaledPiecesTileTheDestination) {
  // 2x up: destination (x, y) shows source (x / 2, y / 2); 2x down and an
  // odd ratio: a page of bands plays what a page of one band plays.
  Dib dib(12, 10, 24);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) dib.set(x, y, sample(x, y));
  {
    RecordedPage p(kW, kH, kBand);
    EXPECT_EQ(stretch(&p.handle, p.host.context(), dib, 0, 0, 24, 20, 0, 0, 12, 10, 500), 10);
    ASSERT_EQ(p.close(), 0);
    auto want = white();
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x) want[static_cast<size_t>(y) * kW + x] = sample(x / 2, y / 2);
    EXPECT_EQ(p.playPixels(), want);
  }
  struct Case {
    int dx, dy, dw, dh;
  } cases[] = {{3, 5, 6, 5}, {1, 2, 37, 35}, {10, 12, 23, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dw << "x" << c.dh);
    RecordedPage banded(kW, kH, kBand), whole(kW, kH, kH);
    EXPECT_GT(stretch(&banded.handle, banded.host.context(), dib, c.dx, c.dy, c.dw, c.dh, 0, 0, 12, 10, 300), 0);
    EXPECT_GT(stretch(&whole.handle, whole.host.context(), dib, c.dx, c.dy, c.dw, c.dh, 0, 0, 12, 10), 0);
    ASSERT_EQ(banded.close(), 0);
    ASSERT_EQ(whole.close(), 0);
    const auto a = banded.playPixels(), b = whole.playPixels();
    EXPECT_EQ(a, b);
    int drawn = 0;
    for (COLORREF v : a) drawn += v != 0xFFFFFF;
    EXPECT_EQ(drawn, c.dw * c.dh);
  }
}

TEST(StretchDIBits, RunLengthWithDeltasAndLineEnds) {
  // BI_RLE8 and BI_RLE4 rows (bottom-up): a run, a literal, an end of line at
  // the right edge, a delta over two rows, the end of the bitmap. Pixels the
  // codes skip are index 0.
  const std::vector<COLORREF> pal = {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000};
  struct Case {
    DWORD compression;
    int bpp;
    std::vector<BYTE> codes;
  } cases[] = {
      {1, 8, {0x03, 0x01, 0x00, 0x03, 0x02, 0x03, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00,  // row 0: 1 1 1 2 3 1 2 2
              0x00, 0x02, 0x02, 0x01, 0x02, 0x03, 0x00, 0x00,                          // delta (2, 1), row 2: ..33
              0x08, 0x01, 0x00, 0x01}},                                                // row 3: all 1; end
      {2, 4, {0x03, 0x11, 0x00, 0x03, 0x23, 0x10, 0x02, 0x22, 0x00, 0x00,
              0x00, 0x02, 0x02, 0x01, 0x02, 0x33, 0x00, 0x00,
              0x08, 0x11, 0x00, 0x01}},
  };
  const int want[4][8] = {{1, 1, 1, 2, 3, 1, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 3, 3, 0, 0, 0, 0},
                          {1, 1, 1, 1, 1, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpp);
    Dib dib(8, 4, c.bpp, pal);
    dib.info()->biCompression = c.compression;
    dib.info()->biSizeImage = static_cast<DWORD>(c.codes.size());
    dib.bits = c.codes;
    RecordedPage p(kW, kH, kBand);
    // Two destination rows per source row across the band boundary at 16.
    EXPECT_EQ(stretch(&p.handle, p.host.context(), dib, 4, 12, 8, 8, 0, 0, 8, 4), 4);
    ASSERT_EQ(p.close(), 0);
    auto expect = white();
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) expect[static_cast<size_t>(12 + y) * kW + 4 + x] = pal[want[3 - y / 2][x]];
    const auto got = p.playPixels();
    for (int y = 12; y < 20; ++y) {
      std::string g, e;
      for (int x = 4; x < 12; ++x) {
        g += std::to_string(std::find(pal.begin(), pal.end(), got[static_cast<size_t>(y) * kW + x]) - pal.begin());
        e += std::to_string(std::find(pal.begin(), pal.end(), expect[static_cast<size_t>(y) * kW + x]) - pal.begin());
      }
      EXPECT_EQ(g, e) << "row " << y;
    }
    EXPECT_EQ(got, expect);
  }
  // Codes cut short decode as zeros and read nothing past biSizeImage.
  Dib cut(8, 4, 8, pal);
  cut.info()->biCompression = 1;
  cut.bits = {0x08, 0x01, 0x00};
  cut.info()->biSizeImage = 3;
  RecordedPage p(kW, kH, kBand);
  EXPECT_EQ(stretch(&p.handle, p.host.context(), cut, 0, 0, 8, 4, 0, 0, 8, 4), 4);
}

TEST(StretchDIBits, NothingRecorded) {
  Dib dib(4, 4, 24);
  RecordedPage p(kW, kH, kBand);
  void* dev = p.host.context();
  EXPECT_EQ(stretch(&p.handle, dev, dib, 0, 0, -4, 4, 0, 0, 4, 4), 0);  // negative extent
  EXPECT_EQ(stretch(&p.handle, dev, dib, 0, 0, 4, 4, 0, 0, 0, 4), 0);
  EXPECT_EQ(stretch(&p.handle, dev, dib, 50, 0, 4, 4, 0, 0, 4, 4), 0);  // right of the page
  const QMRECT clip{20, 20, 30, 30};
  EXPECT_EQ(stretch(&p.handle, dev, dib, 0, 0, 4, 4, 0, 0, 4, 4, 60000, &clip), 0);
  Dib sixteen(4, 4, 16);
  EXPECT_EQ(stretch(&p.handle, dev, sixteen, 0, 0, 4, 4, 0, 0, 4, 4), 0);
  dib.info()->biCompression = 3;  // bit fields
  EXPECT_EQ(stretch(&p.handle, dev, dib, 0, 0, 4, 4, 0, 0, 4, 4), 0);
  const DRAWMODE dm = copyMode();
  EXPECT_EQ(RBStretchDIBits(&p.handle, dev, 1, 0, 0, 4, 4, 0, 0, 4, 4, dib.bits.data(), dib.info(), nullptr, kSrcCopy,
                            nullptr, &dm, nullptr, 60000, 0, nullptr),
            0);
  ASSERT_EQ(p.close(), 0);
  EXPECT_EQ(p.playPixels(), white());
}

TEST(StretchDIBits, DirectDeviceDrawsWhatPlaybackDraws) {
  Dib dib(12, 10, 24);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) dib.set(x, y, sample(x, y));
  RecordedPage recorded(kW, kH, kBand), host(kW, kH, kBand);
  rastertest::BandBitmap bitmap(kW, kH, 3, 8, 0xFF);
  bitmap.header.bmDC = static_cast<DeviceContext*>(host.host.context());
  for (auto [target, page] : {std::pair<void*, RecordedPage*>{recorded.host.context(), &recorded},
                              std::pair<void*, RecordedPage*>{&bitmap.header, &host}}) {
    EXPECT_EQ(stretch(&page->handle, target, dib, 2, 3, 30, 25, 1, 1, 11, 9, 700), 9);
    EXPECT_EQ(stretch(&page->handle, target, dib, 20, 30, 12, 10, 0, 0, 12, 10), 10);
  }
  ASSERT_EQ(recorded.close(), 0);
  ASSERT_EQ(host.close(), 0);
  const auto played = recorded.playPixels();
  int differ = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const COLORREF d = bitmap.row(y, 0)[x] | bitmap.row(y, 1)[x] << 8 | static_cast<COLORREF>(bitmap.row(y, 2)[x]) << 16;
      differ += d != played[static_cast<size_t>(y) * kW + x];
    }
  EXPECT_EQ(differ, 0);
}

TEST(StretchDIBits, PhotographsEnlargedForSynthesis) {
  // A 24-bit photograph enlarged 4 times, unclipped on the page, is bordered
  // and marked; with the engine unavailable the renderer doubles it pixel by
  // pixel, which must give the plain 4 times enlargement. At 2.2 times it is
  // not marked.
  const RLSynthesisBinding none{};
  RLSetSynthesisBinding(&none);
  Dib dib(10, 8, 24);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) dib.set(x, y, sample(x, y));
  const DRAWMODE dm = copyMode();
  auto marked = [](const std::vector<uint8_t>& spool) {
    int flagged = 0, pieces = 0;
    for (const auto& [at, id] : recordtest::indexEntries(spool)) {
      if (vel::loadLE16(&spool[at + 4]) != kRplStretchBitmap) continue;
      ++pieces;
      flagged += vel::loadLE32(&spool[at + 48]) != 0;
    }
    return std::pair<int, int>{flagged, pieces};
  };
  RecordedPage plain(kW, kH, kBand), synth(kW, kH, kBand);
  EXPECT_GT(stretch(&plain.handle, plain.host.context(), dib, 4, 3, 40, 32, 0, 0, 10, 8, 2000), 0);
  EXPECT_GT(RBStretchDIBits(&synth.handle, synth.host.context(), 0, 4, 3, 40, 32, 0, 0, 10, 8, dib.bits.data(),
                            dib.info(), nullptr, kSrcCopy, nullptr, &dm, nullptr, 2000, 1, nullptr),
            0);
  ASSERT_EQ(plain.close(), 0);
  ASSERT_EQ(synth.close(), 0);
  const auto [flagged, pieces] = marked(synth.host.spool());
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(flagged, pieces);
  EXPECT_EQ(synth.playPixels(), plain.playPixels());
  RecordedPage near(kW, kH, kBand);
  EXPECT_GT(RBStretchDIBits(&near.handle, near.host.context(), 0, 0, 0, 22, 17, 0, 0, 10, 8, dib.bits.data(),
                            dib.info(), nullptr, kSrcCopy, nullptr, &dm, nullptr, 60000, 1, nullptr),
            0);
  ASSERT_EQ(near.close(), 0);
  EXPECT_EQ(marked(near.host.spool()).first, 0);
  RLSetSynthesisBinding(nullptr);
}

TEST(StretchDIBits, RotatedPageRoundTrip) {
  // On a turned page object rows are source columns gathered across the DIB
  // rows; played back and turned back the page shows what an upright page
  // shows, for every depth, 1:1 across bands and page edges, enlarged by
  // whole factors, run-length coded, and with a small budget (many pieces).
  // Other ratios round the other way along a reversed axis: there the same
  // pixels are drawn.
  const std::vector<COLORREF> pal16 = {0x000000, 0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFF00FF, 0xFFFF00, 0x808080,
                                       0x404040, 0x000080, 0x008000, 0x800000, 0x008080, 0x800080, 0x808000, 0xC0C0C0};
  struct Case {
    int dx, dy, dw, dh, sx, sy, sw, sh;
    DWORD bytesFree;
    bool exact;
  } cases[] = {{30, 9, 18, 32, 3, 1, 18, 32, 60000, true},
               {-2, 5, 42, 33, 0, 0, 21, 33, 300, true},
               {7, 3, 34, 50, 2, 4, 17, 25, 60000, true},
               {7, 3, 11, 13, 2, 4, 17, 25, 60000, false},
               {1, 2, 37, 35, 0, 0, 21, 33, 60000, false}};
  for (int bpp : {1, 4, 8, 24}) {
    std::vector<COLORREF> pal;
    if (bpp != 24) pal.assign(pal16.begin(), pal16.begin() + (bpp == 1 ? 2 : 16));
    Dib dib(21, 33, bpp, pal);
    for (int y = 0; y < 33; ++y)
      for (int x = 0; x < 21; ++x) dib.set(x, y, bpp == 24 ? sample(x, y) : (x * 3 + y) % pal.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << bpp << " bits at " << c.dx << "," << c.dy << " " << c.dw << "x" << c.dh);
      RecordedPage upright(kW, kH, kBand), turned(kW, kH, kBand, 500000, kRenderPlanar8, true);
      const SHORT a = stretch(&upright.handle, upright.host.context(), dib, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw,
                              c.sh, c.bytesFree);
      const SHORT b = stretch(&turned.handle, turned.host.context(), dib, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw,
                              c.sh, c.bytesFree);
      EXPECT_GT(a, 0);
      EXPECT_GT(b, 0);
      ASSERT_EQ(upright.close(), 0);
      ASSERT_EQ(turned.close(), 0);
      const auto want = upright.playPixels(), got = turned.playPixels();
      if (c.exact) {
        EXPECT_EQ(got, want);
      } else {
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i] == 0xFFFFFF, want[i] == 0xFFFFFF) << i;
      }
    }
  }
  // The 1:1 case's result counts source columns, the band axis of the turned
  // page, and rows of an object are one column each.
  Dib dib(21, 33, 24);
  RecordedPage turned(kW, kH, kBand, 500000, kRenderPlanar8, true);
  EXPECT_EQ(stretch(&turned.handle, turned.host.context(), dib, 30, 9, 18, 32, 3, 1, 18, 32), 18);
  ASSERT_EQ(turned.close(), 0);
  const auto& spool = turned.host.spool();
  for (const auto& [at, id] : recordtest::indexEntries(spool)) {
    if (vel::loadLE16(&spool[at + 4]) != kRplStretchBitmap) continue;
    EXPECT_EQ(spool[at + raster::kStretchEmbeddedOffset + 13], 0);  // no pixel offset
    EXPECT_EQ(vel::loadLE16(&spool[at + raster::kStretchRowBytesOffset]), 3 * 31);  // rows 1..31 of the page
  }
  // Run-length coded: the same on both pages.
  const std::vector<COLORREF> pal = {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000};
  Dib rle(8, 4, 8, pal);
  rle.info()->biCompression = 1;
  rle.bits = {0x03, 0x01, 0x00, 0x03, 0x02, 0x03, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x02, 0x02,
              0x01, 0x02, 0x03, 0x00, 0x00, 0x08, 0x01, 0x00, 0x01};
  rle.info()->biSizeImage = static_cast<DWORD>(rle.bits.size());
  RecordedPage upright(kW, kH, kBand), turnedRle(kW, kH, kBand, 500000, kRenderPlanar8, true);
  EXPECT_EQ(stretch(&upright.handle, upright.host.context(), rle, 4, 12, 16, 24, 0, 0, 8, 4), 4);
  EXPECT_EQ(stretch(&turnedRle.handle, turnedRle.host.context(), rle, 4, 12, 16, 24, 0, 0, 8, 4), 8);
  ASSERT_EQ(upright.close(), 0);
  ASSERT_EQ(turnedRle.close(), 0);
  EXPECT_EQ(turnedRle.playPixels(), upright.playPixels());
}

namespace {

// Records of one type in the spool file (offset, size).
std::vector<std::pair<DWORD, DWORD>> records(const std::vector<uint8_t>& spool, WORD type) {
  std::vector<std::pair<DWORD, DWORD>> out;
  for (const auto& [at, id] : recordtest::indexEntries(spool))
    if (vel::loadLE16(&spool[at + 4]) == type) out.emplace_back(at, vel::loadLE32(&spool[at + 8]));
  return out;
}

COLORREF pixelOf(rastertest::BandBitmap& b, int x, int y) {
  return b.row(y, 0)[x] | b.row(y, 1)[x] << 8 | static_cast<COLORREF>(b.row(y, 2)[x]) << 16;
}

// A 3 x 8 memory bitmap of sample colours and a 1-bit one of a checker.
struct BlitSources {
  rastertest::BandBitmap colour{20, 26, 3, 8, 0};
  rastertest::BandBitmap mono{21, 12, 1, 1, 0};
  BlitSources() {
    for (int y = 0; y < 26; ++y)
      for (int x = 0; x < 20; ++x) {
        const COLORREF c = sample(x, y);
        colour.row(y, 0)[x] = static_cast<BYTE>(c);
        colour.row(y, 1)[x] = static_cast<BYTE>(c >> 8);
        colour.row(y, 2)[x] = static_cast<BYTE>(c >> 16);
      }
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 21; ++x)
        if ((x / 3 + y) % 2 != 0) mono.row(y)[x / 8] = static_cast<BYTE>(mono.row(y)[x / 8] | (0x80 >> (x % 8)));
  }
};

}  // namespace

TEST(BitBlt, OperationsWithoutSourceDrawRectangles) {
  RecordedPage p(kW, kH, kBand);
  void* dev = p.host.context();
  DRAWMODE dm = copyMode();
  RBRealizedBrush blue{};
  vel::storeLE32(blue.part + 2, 0xFF0000);
  EXPECT_EQ(RBBitBlt(&p.handle, dev, 2, 10, nullptr, 0, 0, 20, 12, kRBBlackness, nullptr, &dm), 1);
  EXPECT_EQ(RBBitBlt(&p.handle, dev, 5, 12, nullptr, 0, 0, 4, 4, kRBWhiteness, nullptr, &dm), 1);
  EXPECT_EQ(RBBitBlt(&p.handle, dev, 30, 30, nullptr, 0, 0, 40, 40, kRBDstInvert, nullptr, &dm), 1);  // cut at the page
  EXPECT_EQ(RBBitBlt(&p.handle, dev, 30, 0, nullptr, 0, 0, 10, 5, kRBPatCopy, &blue, &dm), 1);
  EXPECT_EQ(RBBitBlt(&p.handle, dev, 60, 0, nullptr, 0, 0, 10, 5, kRBBlackness, nullptr, &dm), 1);  // off the page
  EXPECT_EQ(RBBitBlt(&p.handle, dev, 0, 0, nullptr, 0, 0, 4, 4, 0xCC0020, nullptr, &dm), 0);       // no source
  ASSERT_EQ(p.close(), 0);
  EXPECT_TRUE(records(p.host.spool(), kRplBitmap).empty());
  auto want = white();
  auto fill = [&](int l, int t, int r, int b, COLORREF c) {
    for (int y = t; y < b; ++y)
      for (int x = l; x < r; ++x) want[static_cast<size_t>(y) * kW + x] = c;
  };
  fill(2, 10, 22, 22, 0);
  fill(5, 12, 9, 16, 0xFFFFFF);
  fill(30, 30, kW, kH, 0);  // white inverted
  fill(30, 0, 40, 5, 0xFF0000);
  EXPECT_EQ(p.playPixels(), want);
}

TEST(BitBlt, SourceBlocksRoundTrip) {
  // SRCCOPY from a 3 x 8 source across band boundaries and the page's left
  // edge, and from a 1-bit source at an odd column in the draw mode's
  // colours: played back they show the source's pixels. A rotated page shows
  // the same, and so does a memory bitmap drawn at once.
  BlitSources src;
  const COLORREF ink = 0x0000FF, paper = 0x00FF00;
  auto draw = [&](RBPageHandle* h, void* target) {
    DRAWMODE dm = copyMode();
    dm.TextColor = ink;
    dm.bkColor = paper;
    EXPECT_EQ(RBBitBlt(h, target, -3, 8, &src.colour.header, 1, 2, 19, 30, 0xCC0020, nullptr, &dm), 1);
    EXPECT_EQ(RBBitBlt(h, target, 25, 13, &src.mono.header, 5, 1, 30, 11, 0xCC0020, nullptr, &dm), 1);
  };
  auto want = white();
  for (int y = 8; y < 8 + 24; ++y)  // source rows 2..25
    for (int x = 0; x < 16; ++x) want[static_cast<size_t>(y) * kW + x] = sample(x + 3 + 1, y - 8 + 2);
  for (int y = 13; y < 13 + 11; ++y)
    for (int x = 25; x < 25 + 16; ++x) {
      const int bit = src.mono.bit(x - 25 + 5, y - 13 + 1);
      want[static_cast<size_t>(y) * kW + x] = bit != 0 ? paper : ink;
    }
  RecordedPage upright(kW, kH, kBand), turned(kW, kH, kBand, 500000, kRenderPlanar8, true);
  draw(&upright.handle, upright.host.context());
  draw(&turned.handle, turned.host.context());
  ASSERT_EQ(upright.close(), 0);
  ASSERT_EQ(turned.close(), 0);
  EXPECT_EQ(upright.playPixels(), want);
  EXPECT_EQ(turned.playPixels(), want);
  // Pieces: no palette and 2 pad bytes for 3 x 8, a 2-entry palette and 4
  // pad bytes for 1 bit; the pixel offset is the first column mod 8.
  int colourPieces = 0, monoPieces = 0;
  const auto& spool = upright.host.spool();
  for (const auto& [at, size] : records(spool, kRplBitmap)) {
    const BYTE* r = &spool[at];
    const WORD rows = vel::loadLE16(r + raster::kBitmapHeightOffset), rowBytes = vel::loadLE16(r + raster::kBitmapRowBytesOffset);
    if (r[raster::kBitmapPlanesOffset] == 3) {
      ++colourPieces;
      EXPECT_EQ(vel::loadLE16(r + raster::kBitmapPaletteCountOffset), 0);
      EXPECT_EQ(size, 36u + 3u * rows * rowBytes);
    } else {
      ++monoPieces;
      EXPECT_EQ(vel::loadLE16(r + raster::kBitmapPaletteCountOffset), 2);
      EXPECT_EQ(size, 44u + 1u * rows * rowBytes);
      EXPECT_EQ(r[raster::kBitmapPixelOffsetOffset], 5);
    }
    EXPECT_EQ(vel::loadLE16(r + 6), 1);
  }
  EXPECT_EQ(colourPieces, 2);  // bands 0-15 and 16-31
  EXPECT_EQ(monoPieces, 2);
  RecordedPage host(kW, kH, kBand);
  rastertest::BandBitmap bitmap(kW, kH, 3, 8, 0xFF);
  bitmap.header.bmDC = static_cast<DeviceContext*>(host.host.context());
  draw(&host.handle, &bitmap.header);
  std::vector<COLORREF> direct;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) direct.push_back(pixelOf(bitmap, x, y));
  EXPECT_EQ(direct, want);
  ASSERT_EQ(host.close(), 0);
}

TEST(BitBlt, TextMasksDrawTheTextColour) {
  // In text mode a 1-bit mask draws the text colour where its bits are set
  // and keeps the page elsewhere. On a rotated page the text recorder hands
  // the mask already turned (its column c, row r is the upright mask's
  // column r, row h - 1 - c): both pages show the same.
  BlitSources src;
  const int w = src.mono.header.bmWidth, h = src.mono.header.bmHeight;
  rastertest::BandBitmap across(static_cast<WORD>(h), static_cast<WORD>(w), 1, 1, 0);
  for (int r = 0; r < w; ++r)
    for (int c = 0; c < h; ++c)
      if (src.mono.bit(r, h - 1 - c) != 0) across.row(r)[c / 8] = static_cast<BYTE>(across.row(r)[c / 8] | (0x80 >> (c % 8)));
  const COLORREF ink = 0x0000FF;
  auto draw = [&](RecordedPage& p, QMBITMAP* mask) {
    void* dev = p.host.context();
    DRAWMODE dm = copyMode();
    RBRealizedBrush grey{};
    vel::storeLE32(grey.part + 2, 0x808080);
    EXPECT_EQ(RBBitBlt(&p.handle, dev, 0, 0, nullptr, 0, 0, kW, kH, kRBPatCopy, &grey, &dm), 1);
    dm.TextColor = ink;
    p.page()->SetTextBitmap(true);
    EXPECT_EQ(RBBitBlt(&p.handle, dev, 30, 10, mask, 0, 0, w, h, 0xCC0020, nullptr, &dm), 1);
    p.page()->SetTextBitmap(false);
  };
  RecordedPage upright(kW, kH, kBand), turned(kW, kH, kBand, 500000, kRenderPlanar8, true);
  draw(upright, &src.mono.header);
  draw(turned, &across.header);
  ASSERT_EQ(upright.close(), 0);
  ASSERT_EQ(turned.close(), 0);
  std::vector<COLORREF> want(static_cast<size_t>(kW) * kH, 0x808080);
  for (int y = 10; y < 10 + h; ++y)
    for (int x = 30; x < kW; ++x)
      if (src.mono.bit(x - 30, y - 10) != 0) want[static_cast<size_t>(y) * kW + x] = ink;
  EXPECT_EQ(upright.playPixels(), want);
  EXPECT_EQ(turned.playPixels(), want);
}

TEST(StretchDIBits, SingleRowModeForTallEnlargements) {
  // One source row drawn 40 rows tall with a budget of 20 destination rows
  // an object: every destination row gets an object of its own holding the
  // same source row; the page plays the plain enlargement. With room for
  // 40 rows the same call needs one object per band.
  Dib dib(4, 1, 24);
  for (int x = 0; x < 4; ++x) dib.set(x, 0, sample(x, 0));
  auto want = white();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 8; ++x) want[static_cast<size_t>(y) * kW + 3 + x] = sample(x / 2, 0);
  for (DWORD bytesFree : {DWORD{88 + 24 * 20}, DWORD{88 + 24 * 40}}) {
    SCOPED_TRACE(bytesFree);
    RecordedPage p(kW, kH, kBand);
    EXPECT_EQ(stretch(&p.handle, p.host.context(), dib, 3, 0, 8, 40, 0, 0, 4, 1, bytesFree), 1);
    ASSERT_EQ(p.close(), 0);
    const auto& spool = p.host.spool();
    std::vector<int> rows;
    for (const auto& [at, size] : records(spool, kRplStretchBitmap)) {
      EXPECT_EQ(vel::loadLE16(&spool[at + raster::kStretchRowsOffset]), 1);
      rows.push_back(raster::loadS16(&spool[at + 42]) - raster::loadS16(&spool[at + 38]));  // piece destination
    }
    if (bytesFree < 88 + 24 * 40) {
      EXPECT_EQ(rows, std::vector<int>(40, 1));
    } else {
      EXPECT_EQ(rows, (std::vector<int>{8, 16, 16}));
    }
    EXPECT_EQ(p.playPixels(), want);
  }
}

TEST(StretchDIBits, ReplicatedPhotographsAreReducedForSynthesis) {
  // A 10 x 8 photograph enlarged 3 times by pixel replication and drawn at
  // 1.1 times that: found replicated, reduced to 10 x 8, bordered and
  // marked. With the engine unavailable the renderer doubles the pixels, so
  // the page shows what the plain stretch of the replicated image shows. An
  // image whose runs span its whole width is not reduced.
  const RLSynthesisBinding none{};
  RLSetSynthesisBinding(&none);
  Dib dib(30, 24, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 30; ++x) dib.set(x, y, sample(x / 3, y / 3));
  const DRAWMODE dm = copyMode();
  auto marked = [](const std::vector<uint8_t>& spool) {
    int flagged = 0, pieces = 0, width = 0;
    for (const auto& [at, size] : records(spool, kRplStretchBitmap)) {
      ++pieces;
      flagged += vel::loadLE32(&spool[at + 48]) != 0;
      width = raster::loadS16(&spool[at + 16]);  // the whole source's right edge
    }
    return std::tuple<int, int, int>{flagged, pieces, width};
  };
  ReplicationInfo info{};
  info.columnRun = 1;
  RecordedPage plain(kW, kH, kBand), synth(kW, kH, kBand);
  EXPECT_GT(stretch(&plain.handle, plain.host.context(), dib, 5, 4, 33, 26, 0, 0, 30, 24), 0);
  EXPECT_GT(RBStretchDIBits(&synth.handle, synth.host.context(), 0, 5, 4, 33, 26, 0, 0, 30, 24, dib.bits.data(),
                            dib.info(), nullptr, kSrcCopy, nullptr, &dm, nullptr, 60000, 1, &info),
            0);
  ASSERT_EQ(plain.close(), 0);
  ASSERT_EQ(synth.close(), 0);
  const auto [flagged, pieces, width] = marked(synth.host.spool());
  EXPECT_GT(pieces, 0);
  EXPECT_EQ(flagged, pieces);
  EXPECT_EQ(width, 10 + 4);  // reduced, with its border
  EXPECT_EQ(info.columnRun, 3);
  EXPECT_EQ(info.rowRun, 3);
  EXPECT_EQ(synth.playPixels(), plain.playPixels());
  // Rows of one colour each: every run is the whole width.
  Dib stripes(30, 24, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 30; ++x) stripes.set(x, y, sample(0, y / 3));
  ReplicationInfo other{};
  other.columnRun = 1;
  RecordedPage flat(kW, kH, kBand);
  EXPECT_GT(RBStretchDIBits(&flat.handle, flat.host.context(), 0, 5, 4, 33, 26, 0, 0, 30, 24, stripes.bits.data(),
                            stripes.info(), nullptr, kSrcCopy, nullptr, &dm, nullptr, 60000, 1, &other),
            0);
  ASSERT_EQ(flat.close(), 0);
  EXPECT_EQ(std::get<0>(marked(flat.host.spool())), 0);
  RLSetSynthesisBinding(nullptr);
}

TEST(BitBlt, SegmentedSourcesAreReadBySegment) {
  // A 3 x 8 memory bitmap of 5 rows in segments of 2 rows, 64 KiB apart:
  // the blit reads each row where its segment puts it.
  const WORD width = 6, rows = 5, perSegment = 2;
  const WORD rowBytes = 6;
  std::vector<BYTE> memory(3 * 65536, 0);
  QMBITMAP source{};
  source.bmWidth = width;
  source.bmHeight = rows;
  source.bmWidthBytes = rowBytes;
  source.bmPlanes = 3;
  source.bmBitsPixel = 8;
  source.bmBits = memory.data();
  source.bmSegmentIndex = 1;
  source.bmScanSegment = perSegment;
  auto at = [&](int y, int p) { return memory.data() + (y / perSegment) * 65536 + (y % perSegment) * 3 * rowBytes + p * rowBytes; };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) {
      const COLORREF c = sample(x, y);
      for (int p = 0; p < 3; ++p) at(y, p)[x] = static_cast<BYTE>(c >> (8 * p));
    }
  RecordedPage p(kW, kH, kBand);
  DRAWMODE dm = copyMode();
  EXPECT_EQ(RBBitBlt(&p.handle, p.host.context(), 20, 13, &source, 0, 0, width, rows, 0xCC0020, nullptr, &dm), 1);
  ASSERT_EQ(p.close(), 0);
  auto want = white();
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) want[static_cast<size_t>(13 + y) * kW + 20 + x] = sample(x, y);
  EXPECT_EQ(p.playPixels(), want);
}

TEST(StretchDIBits, PiecesFitTheFreeRecordingMemory) {
  // 399-byte rows (24 bits, 133 pixels) with 10000 bytes free: the header
  // allowance of 88 leaves 9912 bytes, 24 rows a piece. Below the allowance
  // every piece still holds one row.
  Dib dib(133, 60, 24);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 133; ++x) dib.set(x, y, sample(x % 20, y));
  struct Case {
    DWORD bytesFree;
    std::vector<int> rows;  // per piece, in file order (bottom first)
  } cases[] = {{10000, {24, 24, 12}}, {50, std::vector<int>(60, 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytesFree);
    RecordedPage p(140, 60, 60);
    EXPECT_EQ(stretch(&p.handle, p.host.context(), dib, 0, 0, 133, 60, 0, 0, 133, 60, c.bytesFree), 60);
    ASSERT_EQ(p.close(), 0);
    std::vector<int> rows;
    for (const auto& [at, size] : records(p.host.spool(), kRplStretchBitmap)) {
      rows.push_back(vel::loadLE16(&p.host.spool()[at + raster::kStretchRowsOffset]));
      EXPECT_LE(size, std::max<DWORD>(c.bytesFree, 88 + 399));
    }
    EXPECT_EQ(rows, c.rows);
  }
}
