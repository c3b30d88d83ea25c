// The colour map of a configuration: built from a colour header's map,
// slider block and curves, and the interpolation and mixing it is made of.
#include "engine.h"

#include "halftone/veltone.h"
#include "qm_internal.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vel::halftone {
namespace {

// Turns a colour header into the 17 x 17 x 17 map from RGB to K, C, M and Y amounts that a
// configuration prints with, and looks colours up in it. buildColorMap reads the header first,
// because it names the map and grey curve and holds the mixing weights, then copies the map into
// the world's memory and rewrites that copy for the slider or for grey. The rewriting passes read
// between nodes with interpolateNode and weigh dyes with mixNode. sixDyeLookup stands apart and
// reads a 9 x 9 x 9 map with three values a node.
constexpr uint32_t kGreyAllowedOffset = 160;
constexpr uint32_t kMapIdOffset = 161;
constexpr uint32_t kCurveIdOffset = 162;

// Spreads nodes 0 to 16 over the byte range: node 8 gives 127 (2040 / 16, rounded down) and node
// 16 gives exactly 255.
uint32_t nodeCoordinate(uint32_t i) { return (i * 255) >> 4; }

BYTE byteOf(uint32_t v, int i) { return static_cast<BYTE>(v >> (8 * i)); }

uint32_t packNode(uint32_t k, uint32_t c, uint32_t m, uint32_t y) { return k | (c << 8) | (m << 16) | (y << 24); }

// The weights add up to 100 and the 50 rounds to nearest, so white gives 25550 / 100 = 255 and the
// result never exceeds a byte.
uint32_t luminance(uint32_t r, uint32_t g, uint32_t b) { return (30 * r + 59 * g + 11 * b + 50) / 100; }

// A locked memory object that unlocks itself.
class LockedMemory {
public:
  explicit LockedMemory(CSMemObject* memory) : m_memory(memory) {
    void* data = nullptr;
    if (QMLockMemory(memory, &data) == 0) {
      m_data = static_cast<BYTE*>(data);
    }
  }
  ~LockedMemory() {
    if (m_data != nullptr) {
      QMUnlockMemory(m_memory);
    }
  }
  LockedMemory(const LockedMemory&) = delete;
  LockedMemory& operator=(const LockedMemory&) = delete;
  BYTE* data() const { return m_data; }

private:
  CSMemObject* m_memory;
  BYTE* m_data = nullptr;
};

// A loaded and locked table that releases itself.
class Table {
public:
  explicit Table(uint32_t id, size_t minimumSize) {
    // A table shorter than the caller will read counts as not loaded, so one null test of data()
    // covers both cases.
    if (loadTable(id, &m_handle, &m_bytes) != 0 || m_bytes.size() < minimumSize) {
      releaseTable(&m_handle);
      m_bytes = {};
    }
  }
  ~Table() { releaseTable(&m_handle); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  const BYTE* data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }

private:
  HGLOBAL m_handle = nullptr;
  std::span<const BYTE> m_bytes;
};

// Replaces the memory object in `slot` by a new one of `size` bytes.
bool renewMemory(CSMemObject** slot, uint32_t size) {
  if (*slot != nullptr) {
    QMDisposeMemory(*slot);
    *slot = nullptr;
  }
  return QMAllocMemory(size, slot) == 0;
}

// The header's 32-byte mixing blocks run from lightest at 0 to darkest at 128. Curve 0 means that
// the middle setting has no curve table, and buildColorMap then leaves out the curve and the
// mixing.
int32_t sliderChoice(uint32_t slider, uint32_t* blockOffset, uint32_t* curve) {
  switch (slider) {
  case kSliderDarkest: *blockOffset = 128; *curve = kFirstSliderCurve + 4; return 0;
  case kSliderDark: *blockOffset = 96; *curve = kFirstSliderCurve + 3; return 0;
  case kSliderMiddle: *blockOffset = 64; *curve = 0; return 0;
  case kSliderLight: *blockOffset = 32; *curve = kFirstSliderCurve + 1; return 0;
  case kSliderLightest: *blockOffset = 0; *curve = kFirstSliderCurve; return 0;
  default: return kHTError;
  }
}

void storeNode(BYTE* map, uint32_t index, uint32_t value) { storeLE32(map + 4 * index, value); }

// Bends each node's coordinates through the curve, looks the result up in `reference` and mixes
// it. `map` can't be the source, because it is overwritten node by node. The loops count as
// interpolateNode does, red slowest: node (1, 2, 3) is 289 + 34 + 3 = 326.
void rewriteColour(THTWorld* w, BYTE* map, const BYTE* reference, const BYTE* offsets, const BYTE* curve) {
  uint32_t index = 0;
  for (uint32_t i = 0; i < 17; ++i) {
    for (uint32_t j = 0; j < 17; ++j) {
      for (uint32_t k = 0; k < 17; ++k, ++index) {
        uint32_t node = interpolateNode(reference, offsets, curve[nodeCoordinate(i)], curve[nodeCoordinate(j)],
                                        curve[nodeCoordinate(k)]);
        storeNode(map, index, mixNode(w->mixingBlock, node));
      }
    }
  }
}

// Replaces each node by a black amount found from its luminance. The grey table is indexed by
// darkness, so without a curve white reads entry 0 and black reads entry 255.
void rewriteGreyK(THTWorld* w, BYTE* map, const BYTE* grey, const BYTE* curve) {
  uint32_t index = 0;
  for (uint32_t i = 0; i < 17; ++i) {
    for (uint32_t j = 0; j < 17; ++j) {
      for (uint32_t k = 0; k < 17; ++k, ++index) {
        uint32_t l = luminance(nodeCoordinate(i), nodeCoordinate(j), nodeCoordinate(k));
        uint32_t value;
        if (curve == nullptr) {
          value = packNode(grey[255 - l], 0, 0, 0);
        } else {
          // The slider curve works on lightness, as in the colour path, so a
          // lighter slider prints less black here too.
          value = mixNode(w->mixingBlock, packNode(grey[255 - curve[l]], 0, 0, 0));
        }
        storeNode(map, index, value);
      }
    }
  }
}

void rewriteGreyColour(THTWorld* w, BYTE* map, const BYTE* reference, const BYTE* offsets, const BYTE* curve) {
  uint32_t index = 0;
  for (uint32_t i = 0; i < 17; ++i) {
    for (uint32_t j = 0; j < 17; ++j) {
      for (uint32_t k = 0; k < 17; ++k, ++index) {
        uint32_t l = luminance(nodeCoordinate(i), nodeCoordinate(j), nodeCoordinate(k));
        uint32_t value;
        if (curve == nullptr) {
          value = interpolateNode(map, offsets, l, l, l);
        } else {
          uint32_t v = curve[l];
          value = mixNode(w->mixingBlock, interpolateNode(reference, offsets, v, v, v));
        }
        storeNode(map, index, value);
      }
    }
  }
}

} // namespace

// The top four bits of a channel pick one of 16 cells and the next three a position in it; the
// lowest bit is dropped. Red 200 is cell 12, position 4. The entry for that position holds eight
// byte offsets from the cell's first corner, and the result is the mean of those nodes, rounded
// down. Nothing is checked here, so both tables must have their full size.
uint32_t interpolateNode(const BYTE* map, const BYTE* nodeOffsets, uint32_t r, uint32_t g, uint32_t b) {
  const BYTE* base = map + 4 * ((r >> 4) * 289 + (g >> 4) * 17 + (b >> 4));
  const BYTE* entry = nodeOffsets + 16 * (((r >> 1) & 7) * 64 + ((g >> 1) & 7) * 8 + ((b >> 1) & 7));
  uint32_t sums[4] = {0, 0, 0, 0};
  for (int s = 0; s < 8; ++s) {
    const BYTE* corner = base + loadLE16(entry + 2 * s);
    for (int i = 0; i < 4; ++i) {
      sums[i] += corner[i];
    }
  }
  return packNode(sums[0] >> 3, sums[1] >> 3, sums[2] >> 3, sums[3] >> 3);
}

// Splits C, M and Y into the part common to all three, the part common to two and the rest of one,
// and weighs each separately. C 100, M 60, Y 30 becomes 30 of all three, 30 of cyan with magenta
// and 40 of cyan alone.
uint32_t mixNode(const BYTE* w, uint32_t node) {
  uint32_t k = byteOf(node, 0), c = byteOf(node, 1), m = byteOf(node, 2), y = byteOf(node, 3);
  uint32_t e = std::min({c, m, y});
  c -= e;
  m -= e;
  y -= e;
  // At least one of the three is zero by now, so at most one pair can remain and finding it ends
  // the search.
  uint32_t my = std::min(m, y), cy = 0, cm = 0;
  if (my > 0) {
    m -= my;
    y -= my;
  } else {
    cy = std::min(y, c);
    if (cy > 0) {
      c -= cy;
      y -= cy;
    } else {
      cm = std::min(m, c);
      c -= cm;
      m -= cm;
    }
  }
  // This order fixes the layout of the weight block: row p belongs to amount p, and its columns
  // are C, M, Y, K.
  const uint32_t amounts[8] = {c, m, y, my, cy, cm, e, k};
  uint32_t out[4];
  for (int o = 0; o < 4; ++o) {
    uint16_t t = 0;
    for (int p = 0; p < 8; ++p) {
      // The sum is held to 16 bits after each product. Weight 128 is one to one because of the
      // shift by 7: amount 100 at weight 64 gives 6400 >> 7 = 50.
      t = static_cast<uint16_t>(t + amounts[p] * w[4 * p + o]);
    }
    out[o] = std::min<uint32_t>(255, t >> 7);
  }
  return packNode(out[3], out[0], out[1], out[2]);
}

void sixDyeLookup(const BYTE* map, uint32_t r, uint32_t g, uint32_t b, BYTE out[3]) {
  if (map == nullptr) {
    out[0] = out[1] = out[2] = 255;
    return;
  }
  if (r == 255 && g == 255 && b == 255) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  // corner[x][y][z][value]
  uint32_t corner[2][2][2][3];
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 2; ++y) {
      for (int z = 0; z < 2; ++z) {
        uint32_t node = loadLE32(map + 4 * (((r >> 5) + x) * 81 + ((g >> 5) + y) * 9 + ((b >> 5) + z)));
        corner[x][y][z][0] = (node >> 20) & 0x3FF;
        corner[x][y][z][1] = (node >> 10) & 0x3FF;
        corner[x][y][z][2] = node & 0x3FF;
      }
    }
  }
  // Each round keeps, on each axis, the half of the cell that the next bit selects. A corner that
  // stays is added to itself and a new one is the sum of two old ones, so values double instead of
  // being averaged and end up scaled by 16.
  for (int bit = 4; bit >= 1; --bit) {
    const int s[3] = {static_cast<int>((r >> bit) & 1), static_cast<int>((g >> bit) & 1),
                      static_cast<int>((b >> bit) & 1)};
    uint32_t next[2][2][2][3];
    for (int qx = 0; qx < 2; ++qx) {
      for (int qy = 0; qy < 2; ++qy) {
        for (int qz = 0; qz < 2; ++qz) {
          const int q[3] = {qx, qy, qz};
          int a[3], bb[3];
          for (int axis = 0; axis < 3; ++axis) {
            if (s[axis] == q[axis]) {
              a[axis] = bb[axis] = s[axis];
            } else {
              a[axis] = 0;
              bb[axis] = 1;
            }
          }
          for (int v = 0; v < 3; ++v) {
            next[qx][qy][qz][v] = corner[a[0]][a[1]][a[2]][v] + corner[bb[0]][bb[1]][bb[2]][v];
          }
        }
      }
    }
    std::memcpy(corner, next, sizeof corner);
    if (bit == 3) {
      for (auto& plane : corner) {
        for (auto& line : plane) {
          for (auto& cell : line) {
            for (uint32_t& v : cell) {
              // After two rounds the values are scaled by 4, so this drops the quarters.
              v &= ~3u;
            }
          }
        }
      }
    }
  }
  const int t[3] = {static_cast<int>(r & 1), static_cast<int>(g & 1), static_cast<int>(b & 1)};
  for (int v = 0; v < 3; ++v) {
    uint32_t result;
    if (t[0] == 1 && t[1] == 1 && t[2] == 1) {
      result = corner[1][1][1][v];
    } else {
      // The third value keeps bit 2 while the others lose it before halving: 1604 gives 802 for
      // the third and 800 for the others.
      auto half = [v](uint32_t x) { return v == 2 ? x >> 1 : (x & ~4u) >> 1; };
      result = half(corner[t[0]][t[1]][t[2]][v]) + half(corner[1][1][1][v]);
    }
    out[v] = static_cast<BYTE>(std::min<uint32_t>(255, result / 16));
  }
}

// Each failure returns at once and leaves in the world what was already replaced, so after an
// error the map may be new but not yet rewritten.
int32_t buildColorMap(THTWorld* w, const THTConfiguration& c, uint32_t headerId, void* /*context*/) {
  uint32_t blockOffset = 0, curveId = 0;
  {
    Table header(headerId, kHeaderBytes);
    if (header.data() == nullptr) {
      return kHTError;
    }
    w->greyAllowed = header.data()[kGreyAllowedOffset];
    w->colorMapId = static_cast<uint16_t>(kFirstColorMap + header.data()[kMapIdOffset]);
    w->greyCurveId = static_cast<uint16_t>(kFirstGreyCurve + header.data()[kCurveIdOffset]);
    if (w->greyAllowed == 0 && c.dyeCount == 1) {
      return kHTError;
    }
    if (sliderChoice(c.slider, &blockOffset, &curveId) != 0) {
      return kHTError;
    }
    std::memcpy(w->mixingBlock, header.data() + blockOffset, sizeof w->mixingBlock);
  }
  {
    Table map(w->colorMapId, kColorMapBytes);
    if (map.data() == nullptr) {
      return kHTError;
    }
    if (!renewMemory(&w->block.colorMap, kColorMapBytes)) {
      return kHTError;
    }
    LockedMemory working(w->block.colorMap);
    if (working.data() == nullptr) {
      return kHTError;
    }
    std::memcpy(working.data(), map.data(), kColorMapBytes);
  }
  std::vector<BYTE> reference;
  std::vector<BYTE> curve;
  if (curveId != 0) {
    Table curveTable(curveId, kCurveBytes);
    if (curveTable.data() == nullptr) {
      return kHTError;
    }
    curve.assign(curveTable.data(), curveTable.data() + kCurveBytes);
  }
  if (w->block.nodeOffsetTable == nullptr &&
      QMLoadResource(kTableResourceType, kNodeOffsetTable, &w->block.nodeOffsetTable, nullptr) != 0) {
    return kHTError;
  }
  std::span<const BYTE> offsets = resourceBytes(w->block.nodeOffsetTable);
  if (offsets.size() < kNodeOffsetBytes) {
    return kHTError;
  }
  {
    LockedMemory working(w->block.colorMap);
    if (working.data() == nullptr) {
      return kHTError;
    }
    BYTE* map = working.data();
    if (!curve.empty()) {
      reference.assign(map, map + kColorMapBytes);
    }
    const BYTE* curvePtr = curve.empty() ? nullptr : curve.data();
    // A colour job at the middle slider uses the map exactly as copied.
    if (c.grayscaleFlag == 0) {
      if (curvePtr != nullptr) {
        rewriteColour(w, map, reference.data(), offsets.data(), curvePtr);
      }
    } else if (w->colorMode == 0) {
      Table grey(w->greyCurveId, kCurveBytes);
      if (grey.data() == nullptr) {
        return kHTError;
      }
      rewriteGreyK(w, map, grey.data(), curvePtr);
    } else {
      rewriteGreyColour(w, map, reference.data(), offsets.data(), curvePtr);
    }
  }
  bool packed = kPackedChunkyOnMMX && c.inputFormat == kInputRGBChunkyRow &&
                w->systemArchitecture == kArchIntelPentiumMMX;
  // Indexed input and the packed path get no new cache; one left from an earlier call stays in
  // place.
  if (c.inputFormat != kInputRGBIndex8 && !packed) {
    if (!renewMemory(&w->block.colorCache, kCacheBytes)) {
      return kHTError;
    }
    LockedMemory cache(w->block.colorCache);
    if (cache.data() == nullptr) {
      return kHTError;
    }
    std::memset(cache.data(), 0, kCacheBytes);
    storeLE32(cache.data(), 0xFFFFFFFFu);
  }
  return 0;
}

} // namespace vel::halftone
