// Test support for the recorder: a recording page over a TestHost, closed into
// the host's spool file and played back band by band through the renderer
// into a page-sized map of the pixels drawn.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "raster/render_api.h"
#include "render/playback_page.h"
#include "record/band_device.h"
#include "record/recording_page.h"
#include "testing/spool_builder.h"

namespace recordtest {

// Budget that gives the smallest chunk limit (100) for a band count.
inline DWORD smallChunkBudget(WORD bands) { return kRBChunkLimitReserve + 100u * (bands + 1u); }

struct RecordedPage {
  TestHost host;
  PAGESTUFFtag stuff;
  RBPageHandle handle{};
  WORD width, height, bandHeight;
  SHORT openResult;

  RenderType type;
  bool rotated;

  // A rotated page of w x h in the caller's coordinates has its bands along
  // the caller's x axis; its played bands are h pixels wide.
  RecordedPage(WORD w, WORD h, WORD bh, DWORD budget = 500000, RenderType renderType = kRenderPlanar8,
               bool turned = false)
      : stuff(turned ? rastertest::pageStuff(h, w, bh) : rastertest::pageStuff(w, h, bh)),
        width(w),
        height(h),
        bandHeight(bh),
        type(renderType),
        rotated(turned) {
    if (rotated) {
      vel::storeLE16(&stuff.bytes[raster::kPsPrintableWidth], w);
      vel::storeLE16(&stuff.bytes[raster::kPsPrintableHeight], h);
      vel::storeLE16(&stuff.bytes[raster::kPsBandAxisWidth], w);
      vel::storeLE16(&stuff.bytes[raster::kPsBandAxisHeight], h);
      stuff.bytes[raster::kPsRotated] = 1;
    }
    vel::storeLE32(&stuff.bytes[raster::kPsSpoolSelector], 1);
    openResult = RBOpenPage(&handle, &stuff, type, nullptr, host.callbacks(), host.context(), budget);
  }
  // The played band bitmaps' width and the page's extent along the bands.
  WORD bandWidth() const { return rotated ? height : width; }
  WORD extent() const { return rotated ? width : height; }
  // The caller's pixel that a pixel of the played page shows.
  size_t callerIndex(int x, int y) const {
    return rotated ? static_cast<size_t>(height - 1 - x) * width + y : static_cast<size_t>(y) * width + x;
  }
  ~RecordedPage() {
    if (handle.page != nullptr) RBClosePage(&handle, host.context());
  }
  RBPage* page() { return handle.page; }
  BandDevice* band(WORD b) { return handle.page->GetBandDevice(b); }
  SHORT close() { return RBClosePage(&handle, host.context()); }

  // Plays every band (after close) into 3 x 8-bit band bitmaps preset to
  // white; a pixel is drawn when any plane changed. Rows of the whole page.
  std::vector<std::string> play() {
    const std::vector<COLORREF> pixels = playPixels();
    std::vector<std::string> rows(height, std::string(width, '.'));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (pixels[static_cast<size_t>(y) * width + x] != 0xFFFFFF) rows[y][x] = '#';
    return rows;
  }

  // The page played in output type playType into band bitmaps of that type
  // (type 0: one 1-bit plane, 4: three 1-bit planes, 10: one plane of 8-bit
  // palette indices, 15 and plug-ins: three 8-bit planes), preset to white
  // (index 255 for type 10): per pixel of the caller's page, row by row, the
  // 1-bit planes' bits (plane p in bit p), the index, or the COLORREF of the
  // three 8-bit planes (red, green, blue).
  std::vector<DWORD> playValues(RenderType playType, const DWORD* palette = nullptr) {
    const bool oneBit = playType == kRenderMono || playType == kRenderPlanar1;
    const BYTE planes = playType == kRenderMono || playType == kRenderIndexed8 ? 1 : 3;
    const DWORD white = oneBit ? (1u << planes) - 1 : planes == 1 ? 0xFFu : 0xFFFFFFu;
    std::vector<DWORD> values(static_cast<size_t>(width) * height, white);
    const auto& spool = host.spool();
    if (spool.size() < raster::kIndexBlockSize) return values;  // nothing recorded
    const DWORD last = static_cast<DWORD>(spool.size() - raster::kIndexBlockSize);
    RLPageContext context{};
    EXPECT_EQ(RLOpenPage(&context, &stuff, playType, palette, host.callbacks(), host.context(), host.spoolFile(), last),
              0);
    const WORD bands = vel::loadLE16(&stuff.bytes[raster::kPsBandCount]);
    for (WORD b = 0; b < bands; ++b) {
      rastertest::BandBitmap bitmap(bandWidth(), bandHeight, planes, oneBit ? 1 : 8, 0xFF);
      const SHORT r =
          RLRenderRPL(&context, static_cast<WORD>(b + 1), &bitmap.header, 0, static_cast<WORD>(bandHeight - 1));
      EXPECT_TRUE(r == 0 || r == 1) << "band " << b << " gave " << r;
      for (int row = 0; row < bandHeight && b * bandHeight + row < extent(); ++row)
        for (int x = 0; x < bandWidth(); ++x) {
          DWORD v = 0;
          for (int p = 0; p < planes; ++p)
            v |= oneBit ? static_cast<DWORD>(bitmap.bit(x, row, p)) << p : static_cast<DWORD>(bitmap.row(row, p)[x]) << (8 * p);
          values[callerIndex(x, b * bandHeight + row)] = v;
        }
    }
    RLClosePage(&context);
    return values;
  }

  // A list of 1-bit planes played (type 0: one plane, type 4: red, green,
  // blue): per pixel the planes' bits, plane 0 in bit 0. White is all set.
  std::vector<std::vector<int>> playBits(RenderType playType) {
    const std::vector<DWORD> flat = playValues(playType);
    std::vector<std::vector<int>> out(height, std::vector<int>(width));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out[y][x] = static_cast<int>(flat[static_cast<size_t>(y) * width + x]);
    return out;
  }

  // A black list (type 0) played: '#' where a bit is 0 (black).
  std::vector<std::string> playBlack() {
    const auto bits = playBits(kRenderMono);
    std::vector<std::string> rows(height, std::string(width, '.'));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (bits[y][x] == 0) rows[y][x] = '#';
    return rows;
  }

  // The played page's pixels as COLORREF (planes red, green, blue), row by row.
  std::vector<COLORREF> playPixels() { return playValues(kRenderPlanar8); }
};

// A page-sized map with the spans given drawn.
struct Expected {
  std::vector<std::string> rows;
  Expected(WORD w, WORD h) : rows(h, std::string(w, '.')) {}
  void span(int y, int x1, int x2) {
    for (int x = x1; x < x2; ++x) rows[y][x] = '#';
  }
};

// Chunk records of the spool file in file order, found through the index
// chain from the last block.
struct ChunkView {
  DWORD id;
  WORD type, band;
  std::vector<uint32_t> dwords;
  std::vector<uint16_t> words;
  std::vector<uint8_t> bytes;
};
inline std::vector<std::pair<DWORD, DWORD>> indexEntries(const std::vector<uint8_t>& spool) {
  std::vector<std::pair<DWORD, DWORD>> entries;  // (offset, id)
  if (spool.size() < raster::kIndexBlockSize) return entries;
  DWORD block = static_cast<DWORD>(spool.size() - raster::kIndexBlockSize);
  for (int guard = 0; guard < 1000; ++guard) {
    const WORD n = vel::loadLE16(&spool[block + raster::kIndexCountOffset]);
    for (WORD i = 0; i < n; ++i) {
      const uint8_t* e = &spool[block + raster::kIndexEntriesOffset + raster::kIndexEntrySize * i];
      entries.emplace_back(vel::loadLE32(e + 4), vel::loadLE32(e));
    }
    const DWORD link = vel::loadLE32(&spool[block]);
    if (link == 0) break;
    block = link;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}
inline std::vector<ChunkView> chunks(const std::vector<uint8_t>& spool) {
  std::vector<ChunkView> out;
  for (const auto& [at, id] : indexEntries(spool)) {
    const WORD type = vel::loadLE16(&spool[at + 4]);
    if (type != kRplChunk && type != kRplContinuation) continue;
    const DWORD size = vel::loadLE32(&spool[at + 8]);
    ChunkView c{id, type, vel::loadLE16(&spool[at + 6]), {}, {}, {}};
    size_t p = at + raster::kChunkHeaderSize;
    for (int i = 0; i < vel::loadLE16(&spool[at + 16]); ++i, p += 4) c.dwords.push_back(vel::loadLE32(&spool[p]));
    for (int i = 0; i < vel::loadLE16(&spool[at + 18]); ++i, p += 2) c.words.push_back(vel::loadLE16(&spool[p]));
    for (int i = 0; i < vel::loadLE16(&spool[at + 20]); ++i, ++p) c.bytes.push_back(spool[p]);
    EXPECT_EQ(p - at, size);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace recordtest
