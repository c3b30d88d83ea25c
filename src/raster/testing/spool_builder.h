// Builders of spool records for tests, the fuzz target and benchmarks: band
// chunks from opcodes and operands, brush and bitmap records, and a writer
// that appends records with their index blocks to a TestHost's spool file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "raster/qm_bitmap.h"
#include "raster/spool_format.h"
#include "testing/test_host.h"

namespace rastertest {

// A small linear congruential generator for reproducible test drawings.
struct Lcg {
  uint32_t state;
  int next(int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<uint32_t>(n));
  }
};

// A display list: the three operand streams, filled in order.
class ListBuilder {
 public:
  ListBuilder& op(uint8_t code) { return b(code); }
  ListBuilder& b(uint8_t v) {
    m_bytes.push_back(v);
    return *this;
  }
  ListBuilder& s(int8_t v) { return b(static_cast<uint8_t>(v)); }
  ListBuilder& w(int v) {
    m_words.push_back(static_cast<uint16_t>(v));
    return *this;
  }
  ListBuilder& d(uint32_t v) {
    m_dwords.push_back(v);
    return *this;
  }
  // The chunk record: id, type 4 (or 9), band index, lines.
  std::vector<uint8_t> chunk(uint32_t id, uint16_t firstLine, uint16_t lastLine, uint16_t type = kRplChunk,
                             uint16_t bandIndex = 0) const {
    const size_t size = raster::kChunkHeaderSize + 4 * m_dwords.size() + 2 * m_words.size() + m_bytes.size();
    std::vector<uint8_t> r(size);
    header(r.data(), id, type, bandIndex, static_cast<uint32_t>(size));
    vel::storeLE16(&r[12], firstLine);
    vel::storeLE16(&r[14], lastLine);
    vel::storeLE16(&r[16], static_cast<uint16_t>(m_dwords.size()));
    vel::storeLE16(&r[18], static_cast<uint16_t>(m_words.size()));
    vel::storeLE16(&r[20], static_cast<uint16_t>(m_bytes.size()));
    size_t at = raster::kChunkHeaderSize;
    for (uint32_t v : m_dwords) vel::storeLE32(&r[at], v), at += 4;
    for (uint16_t v : m_words) vel::storeLE16(&r[at], v), at += 2;
    for (uint8_t v : m_bytes) r[at++] = v;
    return r;
  }

  static void header(uint8_t* r, uint32_t id, uint16_t type, uint16_t band, uint32_t size) {
    vel::storeLE32(r + raster::kObjIdOffset, id);
    vel::storeLE16(r + raster::kObjTypeOffset, type);
    vel::storeLE16(r + raster::kObjBandOffset, band);
    vel::storeLE32(r + raster::kObjSizeOffset, size);
  }

 private:
  std::vector<uint32_t> m_dwords;
  std::vector<uint16_t> m_words;
  std::vector<uint8_t> m_bytes;
};

inline std::vector<uint8_t> brushRecord(uint32_t id, uint16_t style, uint32_t colour, uint16_t hatch = 0,
                                        uint32_t background = 0xFFFFFF) {
  std::vector<uint8_t> r(raster::kBrushRecordSize);
  ListBuilder::header(r.data(), id, kRplBrush, 1, raster::kBrushRecordSize);
  vel::storeLE16(&r[raster::kBrushStyleOffset], style);
  vel::storeLE32(&r[raster::kBrushColourOffset], colour);
  vel::storeLE16(&r[raster::kBrushHatchOffset], hatch);
  vel::storeLE32(&r[raster::kBrushBackgroundOffset], background);
  return r;
}

// A 1-plane 1-bit (or other) bitmap record with a palette of n entries.
inline std::vector<uint8_t> bitmapRecord(uint32_t id, uint16_t width, uint16_t height, uint8_t planes,
                                         uint8_t bitsPixel, uint16_t paletteCount = 0, uint8_t fill = 0) {
  const uint16_t rowBytes = static_cast<uint16_t>((((width)*bitsPixel + 31) & ~31) / 8);
  const uint32_t bits = raster::bitmapBitsOffset(paletteCount);
  const uint32_t size = bits + static_cast<uint32_t>(height) * planes * rowBytes;
  std::vector<uint8_t> r(size, 0);
  ListBuilder::header(r.data(), id, kRplBitmap, 1, size);
  vel::storeLE16(&r[raster::kBitmapHeightOffset], height);
  vel::storeLE16(&r[raster::kBitmapWidthOffset], width);
  r[raster::kBitmapPlanesOffset] = planes;
  r[raster::kBitmapBitsPixelOffset] = bitsPixel;
  vel::storeLE16(&r[raster::kBitmapRowBytesOffset], rowBytes);
  vel::storeLE16(&r[raster::kBitmapPaletteCountOffset], paletteCount);
  std::fill(r.begin() + bits, r.end(), fill);
  return r;
}

// Appends records and index blocks to the host's spool file the way the
// recorder does: records first, each index block after the records it
// indexes, the last block at the end.
class SpoolWriter {
 public:
  explicit SpoolWriter(TestHost& host) : m_host(host) {}

  DWORD add(const std::vector<uint8_t>& record) {
    const DWORD offset = m_host.append(record);
    m_entries.emplace_back(vel::loadLE32(record.data()), offset);
    return offset;
  }
  // Writes the pending entries as one index block; returns its offset.
  DWORD flushIndex() {
    std::sort(m_entries.begin(), m_entries.end());
    std::vector<uint8_t> block(raster::kIndexBlockSize, 0);
    vel::storeLE32(&block[raster::kIndexLinkOffset], m_lastBlock);
    vel::storeLE16(&block[raster::kIndexCountOffset], static_cast<uint16_t>(m_entries.size()));
    for (size_t i = 0; i < m_entries.size(); ++i) {
      vel::storeLE32(&block[raster::kIndexEntriesOffset + 8 * i], m_entries[i].first);
      vel::storeLE32(&block[raster::kIndexEntriesOffset + 8 * i + 4], m_entries[i].second);
    }
    m_entries.clear();
    m_lastBlock = m_host.append(block);
    return m_lastBlock;
  }
  DWORD lastBlock() const { return m_lastBlock; }

 private:
  TestHost& m_host;
  std::vector<std::pair<uint32_t, uint32_t>> m_entries;
  DWORD m_lastBlock = 0;
};

// A page description: band-axis width x height, bands of bandHeight lines.
inline PAGESTUFFtag pageStuff(uint16_t width, uint16_t height, uint16_t bandHeight, uint8_t patternScale = 1) {
  PAGESTUFFtag p{};
  const uint16_t bands = static_cast<uint16_t>((height + bandHeight - 1) / bandHeight);
  vel::storeLE16(&p.bytes[raster::kPsXResolution], 300);
  vel::storeLE16(&p.bytes[raster::kPsYResolution], 300);
  vel::storeLE16(&p.bytes[raster::kPsPrintableWidth], width);
  vel::storeLE16(&p.bytes[raster::kPsPrintableHeight], height);
  p.bytes[raster::kPsXPatternFactor] = patternScale;
  p.bytes[raster::kPsYPatternFactor] = patternScale;
  p.bytes[raster::kPsXLineStyleScale] = patternScale;
  p.bytes[raster::kPsYLineStyleScale] = patternScale;
  vel::storeLE16(&p.bytes[raster::kPsBandAxisWidth], width);
  vel::storeLE16(&p.bytes[raster::kPsBandAxisHeight], height);
  vel::storeLE16(&p.bytes[raster::kPsBandCount], bands);
  vel::storeLE16(&p.bytes[raster::kPsBandHeight], bandHeight);
  vel::storeLE16(&p.bytes[raster::kPsLastBandHeight], static_cast<uint16_t>(height - (bands - 1) * bandHeight));
  vel::storeLE16(&p.bytes[raster::kPsScale], 100);
  return p;
}

// A band bitmap with its own storage.
struct BandBitmap {
  std::vector<uint8_t> bits;
  QMBITMAP header{};
  BandBitmap(uint16_t width, uint16_t height, uint8_t planes, uint8_t bitsPixel, uint8_t fill = 0) {
    uint16_t rowBytes = static_cast<uint16_t>(bitsPixel == 1 ? (width + 7) / 8 : width);
    rowBytes = static_cast<uint16_t>((rowBytes + 1) & ~1);
    bits.assign(static_cast<size_t>(rowBytes) * planes * height, fill);
    header.bmWidth = width;
    header.bmHeight = height;
    header.bmWidthBytes = rowBytes;
    header.bmPlanes = planes;
    header.bmBitsPixel = bitsPixel;
    header.bmBits = bits.data();
    header.bmPlaneSize = static_cast<DWORD>(rowBytes) * height;
  }
  uint8_t* row(int r, int plane = 0) {
    return bits.data() + static_cast<size_t>(r) * header.bmPlanes * header.bmWidthBytes + plane * header.bmWidthBytes;
  }
  int bit(int x, int r, int plane = 0) { return (row(r, plane)[x / 8] >> (7 - x % 8)) & 1; }
};

}  // namespace rastertest
