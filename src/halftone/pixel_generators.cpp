// Pixel generators: one input row's span to per-dye rows of 8-bit dye values
// (0 no ink, 255 full ink), one generator per input format, a packed
// four-pixels-at-a-time form of the chunky one (the MMX role) and the six-dye
// generator. Every pixel of the span is converted, also the last 1 to 3 of a
// span whose length is not a multiple of 4.
#include "engine.h"

#include "diagnostics.h"
#include "halftone/veltone.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vel::halftone {
namespace {

constexpr uint32_t kMaxTargets = 6;

struct DyeTarget {
  BYTE* data = nullptr;
  uint32_t factor = 0;
  const BYTE* first = nullptr; // level-table pair (non-square dyes), or null
  const BYTE* second = nullptr;
  uint32_t length = 0;         // bytes of the dye row
  int source = 0;              // node byte (0 K, 1 C, 2 M, 3 Y) or six-dye slot
};

struct Targets {
  DyeTarget dye[kMaxTargets];
  uint32_t count = 0;
};

const BYTE* pairFirst(const THTWorld* w, bool k) {
  const BYTE* const* tables = k ? w->band.kLevelTables : w->band.colorLevelTables;
  bool nonSquare = k ? w->kNonSquare != 0 : w->colorNonSquare != 0;
  return nonSquare && tables[0] != nullptr && tables[1] != nullptr ? tables[0] : nullptr;
}

DyeTarget makeTarget(THTWorld* w, uint32_t row, bool k, int source) {
  DyeTarget t;
  THTInputRow& dye = w->dyeRows[row];
  t.data = dye.data;
  t.factor = k ? w->kXFactor : w->colorXFactor;
  t.first = pairFirst(w, k);
  t.second = t.first != nullptr ? (k ? w->band.kLevelTables[1] : w->band.colorLevelTables[1]) : nullptr;
  t.length = dye.width;
  t.source = source;
  dye.firstPixel = static_cast<uint16_t>(t.factor * static_cast<uint32_t>(w->band.firstPixel));
  dye.pixelCount = static_cast<uint16_t>(t.factor * w->band.spanLength);
  return t;
}

// The dye rows of colour modes 0, 1 and 2, from node bytes K, C, M, Y.
Targets nodeTargets(THTWorld* w) {
  Targets t;
  switch (w->colorMode) {
  case 0:
    t.dye[t.count++] = makeTarget(w, 0, true, 0);
    break;
  case 1:
    for (uint32_t i = 0; i < 3; ++i) {
      t.dye[t.count++] = makeTarget(w, i, false, static_cast<int>(i + 1));
    }
    break;
  default:
    t.dye[t.count++] = makeTarget(w, 0, true, 0);
    for (uint32_t i = 1; i < 4; ++i) {
      t.dye[t.count++] = makeTarget(w, i, false, static_cast<int>(i));
    }
    break;
  }
  return t;
}

// Writes value v of span pixel `pixel` (absolute index) into one dye row.
inline void put(const DyeTarget& t, uint32_t pixel, BYTE v) {
  uint32_t pos = pixel * t.factor;
  if (pos + t.factor > t.length || t.data == nullptr) {
    return;
  }
  BYTE* out = t.data + pos;
  if (t.first == nullptr) {
    // Factors 1 and 2 written out: a loop here becomes a call to memset per
    // pixel and dye.
    if (t.factor == 1) {
      out[0] = v;
    } else if (t.factor == 2) {
      out[0] = v;
      out[1] = v;
    } else {
      for (uint32_t i = 0; i < t.factor; ++i) {
        out[i] = v;
      }
    }
  } else if (t.factor == 1) {
    out[0] = (pixel & 1) == 0 ? t.first[v] : t.second[v];
  } else {
    for (uint32_t i = 0; i < t.factor; i += 2) {
      out[i] = t.first[v];
      out[i + 1] = t.second[v];
    }
  }
}

inline void putNode(const Targets& t, uint32_t pixel, uint32_t node) {
  for (uint32_t i = 0; i < t.count; ++i) {
    put(t.dye[i], pixel, static_cast<BYTE>(node >> (8 * t.dye[i].source)));
  }
}

// Row-repeat mode: clears the dye rows over the part of the current span
// that the previous span did not cover.
void clearGrownEdges(const THTWorld* w, const Targets& t) {
  const THTBandArea& band = w->band;
  uint32_t start = static_cast<uint32_t>(band.firstPixel);
  uint32_t end = start + band.spanLength;
  uint32_t previousStart = static_cast<uint32_t>(band.previousFirstPixel);
  uint32_t previousEnd = previousStart + band.previousPixelCount;
  for (uint32_t i = 0; i < t.count; ++i) {
    const DyeTarget& d = t.dye[i];
    auto clear = [&](uint32_t from, uint32_t to) {
      uint32_t a = from * d.factor;
      uint32_t bytes = ((to - from) * d.factor + 3) & ~3u;
      uint32_t b = std::min(d.length, a + bytes);
      if (a < b && d.data != nullptr) {
        std::memset(d.data + a, 0, b - a);
      }
    };
    if (start < previousStart) {
      clear(start, previousStart);
    }
    if (end > previousEnd) {
      clear(std::max(previousEnd, start), end);
    }
  }
}

void rememberRow(THTWorld* w, const BYTE* c0, const BYTE* c1, const BYTE* c2) {
  THTBandArea& band = w->band;
  band.previousValid = 1;
  band.previousChannels[0] = c0;
  band.previousChannels[1] = c1;
  band.previousChannels[2] = c2;
  band.previousByteOffset = band.byteOffset;
  band.previousFirstPixel = band.firstPixel;
  band.previousPixelCount = band.spanLength;
}

inline uint32_t cacheLookup(THTWorld* w, uint32_t r, uint32_t g, uint32_t b) {
  uint32_t* entry = w->band.colorCache + 2 * (((b >> 1) & 15) * 256 + ((g >> 1) & 15) * 16 + ((r >> 1) & 15));
  uint32_t key = (r | (g << 8) | (b << 16)) & 0xFEFEFE;
  if (entry[0] == key) {
    return entry[1];
  }
  uint32_t value = interpolateNode(w->band.colorMap, w->band.nodeOffsets, r, g, b);
  entry[0] = key;
  entry[1] = value;
  return value;
}

// Equal 1-4 bytes at `a` and `b`.
inline bool sameBytes(const BYTE* a, const BYTE* b, uint32_t n) {
  if (n == 4) {
    uint32_t x = 0, y = 0;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x == y;
  }
  return std::memcmp(a, b, n) == 0;
}

#if defined(__SSE2__)
// Dye rows that every pixel of the span fits, with factor 1 or 2 and no
// level-table pair: four pixels' node values go in with one transposition
// and one store per dye row.
struct PlainTargets {
  BYTE* data[kMaxTargets];
  uint32_t factor[kMaxTargets];
  uint32_t source[kMaxTargets];
  uint32_t count = 0;
};

bool plainTargets(const Targets& t, uint32_t first, uint32_t count, PlainTargets* plain) {
  for (uint32_t i = 0; i < t.count; ++i) {
    const DyeTarget& d = t.dye[i];
    if (d.data == nullptr || d.first != nullptr || (d.factor != 1 && d.factor != 2) || d.source < 0 ||
        d.source > 3 || (first + count) * d.factor > d.length) {
      return false;
    }
    plain->data[i] = d.data;
    plain->factor[i] = d.factor;
    plain->source[i] = static_cast<uint32_t>(d.source);
  }
  plain->count = t.count;
  return true;
}

// The node values of span pixels `pixel`..`pixel` + 3 into the plain rows,
// byte for byte what putNode writes.
inline void putFourPlain(const PlainTargets& t, uint32_t pixel, const uint32_t nodes[4]) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nodes));
  const __m128i b = _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));
  const __m128i bytes = _mm_unpacklo_epi8(b, _mm_srli_si128(b, 8)); // node byte s of pixel p at 4 s + p
  alignas(16) BYTE single[16];
  alignas(16) BYTE twice[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(single), bytes);
  _mm_store_si128(reinterpret_cast<__m128i*>(twice), _mm_unpacklo_epi8(bytes, bytes));
  _mm_store_si128(reinterpret_cast<__m128i*>(twice + 16), _mm_unpackhi_epi8(bytes, bytes));
  for (uint32_t i = 0; i < t.count; ++i) {
    if (t.factor[i] == 1) {
      std::memcpy(t.data[i] + pixel, single + 4 * t.source[i], 4);
    } else {
      std::memcpy(t.data[i] + 2 * pixel, twice + 8 * t.source[i], 8);
    }
  }
}
#endif

// Four pixels' node values at once in packed 16-bit lanes.
void interpolateFour(const THTWorld* w, const BYTE* r, const BYTE* g, const BYTE* b, uint32_t out[4]) {
  const BYTE* map = w->band.colorMap;
  const BYTE* offsets = w->band.nodeOffsets;
  const BYTE* base[4];
  const BYTE* entry[4];
  for (int p = 0; p < 4; ++p) {
    base[p] = map + 4 * ((r[p] >> 4) * 289 + (g[p] >> 4) * 17 + (b[p] >> 4));
    entry[p] = offsets + 16 * (((r[p] >> 1) & 7) * 64 + ((g[p] >> 1) & 7) * 8 + ((b[p] >> 1) & 7));
  }
#if defined(__SSE2__)
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  // The corner bytes go straight from the map into the vector lanes (the map
  // and the offsets are little-endian, as the SSE2 loads).
  auto corner = [](const BYTE* node, const BYTE* offsets, int s) {
    return _mm_cvtsi32_si128(static_cast<int>(loadLE32(node + loadLE16(offsets + 2 * s))));
  };
#pragma GCC unroll 8
  for (int s = 0; s < 8; ++s) {
    const __m128i c01 = _mm_unpacklo_epi32(corner(base[0], entry[0], s), corner(base[1], entry[1], s));
    const __m128i c23 = _mm_unpacklo_epi32(corner(base[2], entry[2], s), corner(base[3], entry[3], s));
    const __m128i corners = _mm_unpacklo_epi64(c01, c23);
    low = _mm_add_epi16(low, _mm_unpacklo_epi8(corners, zero));
    high = _mm_add_epi16(high, _mm_unpackhi_epi8(corners, zero));
  }
  __m128i packed = _mm_packus_epi16(_mm_srli_epi16(low, 3), _mm_srli_epi16(high, 3));
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), packed);
  for (int p = 0; p < 4; ++p) {
    out[p] = lanes[p];
  }
#else
  // Without SSE2: the same lanes in a 64-bit word per pixel.
  for (int p = 0; p < 4; ++p) {
    uint64_t sum = 0;
    for (int s = 0; s < 8; ++s) {
      uint32_t v = loadLE32(base[p] + loadLE16(entry[p] + 2 * s));
      sum += (uint64_t{v & 0xFF}) | (uint64_t{(v >> 8) & 0xFF} << 16) | (uint64_t{(v >> 16) & 0xFF} << 32) |
             (uint64_t{v >> 24} << 48);
    }
    sum = (sum >> 3) & 0x00FF00FF00FF00FFull;
    out[p] = static_cast<uint32_t>((sum & 0xFF) | ((sum >> 8) & 0xFF00) | ((sum >> 16) & 0xFF0000) |
                                   ((sum >> 24) & 0xFF000000u));
  }
#endif
}

enum class Lookup { Cache, Packed };

void generateChunkyWith(THTWorld* w, Lookup lookup) {
  THTBandArea& band = w->band;
  const THTChunkyRow& rows = *band.chunky;
  Targets t = nodeTargets(w);
  const uint32_t step = rows.red.step;
  const BYTE* red = rows.red.data + band.byteOffset;
  const BYTE* green = rows.green.data + band.byteOffset;
  const BYTE* blue = rows.blue.data + band.byteOffset;
  if (band.colorCache == nullptr) {
    lookup = Lookup::Packed; // no cache for this configuration: interpolate
  }
  // Row-repeat compares with the previous row's bytes at the same pixels; it
  // is only sound when the previous row lives in other buffers.
  const bool repeat = band.previousValid != 0 && step == 1 && band.previousChannels[0] != rows.red.data &&
                      band.previousChannels[1] != rows.green.data && band.previousChannels[2] != rows.blue.data;
  if (repeat) {
    clearGrownEdges(w, t);
  }
  const uint32_t first = static_cast<uint32_t>(band.firstPixel);
  const uint32_t count = band.spanLength;
#if defined(__SSE2__)
  PlainTargets plain;
  const bool fast = plainTargets(t, first, count, &plain);
#endif
  for (uint32_t i = 0; i < count; i += 4) {
    uint32_t n = std::min<uint32_t>(4, count - i);
    if (repeat) {
      uint32_t at = first + i;
      if (sameBytes(red + i, band.previousChannels[0] + at, n) &&
          sameBytes(green + i, band.previousChannels[1] + at, n) &&
          sameBytes(blue + i, band.previousChannels[2] + at, n)) {
        continue;
      }
    }
    uint32_t nodes[4];
    if (lookup == Lookup::Packed && n == 4 && step == 1) {
      interpolateFour(w, red + i, green + i, blue + i, nodes);
    } else {
      for (uint32_t p = 0; p < n; ++p) {
        size_t at = size_t{i + p} * step;
        nodes[p] = lookup == Lookup::Cache
                       ? cacheLookup(w, red[at], green[at], blue[at])
                       : interpolateNode(band.colorMap, band.nodeOffsets, red[at], green[at], blue[at]);
      }
    }
#if defined(__SSE2__)
    if (fast && n == 4) {
      putFourPlain(plain, first + i, nodes);
      continue;
    }
#endif
    for (uint32_t p = 0; p < n; ++p) {
      putNode(t, first + i + p, nodes[p]);
    }
  }
  rememberRow(w, rows.red.data, rows.green.data, rows.blue.data);
  FinishDyeRows(w, t.count);
}

// Red, green and blue of six-dye pixel i of the span.
inline void sixDyePixel(const THTWorld* w, uint32_t i, uint32_t rgb[3]) {
  const THTBandArea& band = w->band;
  switch (w->configuration.inputFormat) {
  case kInputRGBChunkyRow: {
    size_t at = static_cast<size_t>(band.byteOffset) + size_t{i} * band.chunky->red.step;
    rgb[0] = band.chunky->red.data[at];
    rgb[1] = band.chunky->green.data[at];
    rgb[2] = band.chunky->blue.data[at];
    break;
  }
  case kInputRGB32: {
    const BYTE* p = band.row->data + band.byteOffset + size_t{i} * band.row->step;
    rgb[0] = p[1];
    rgb[1] = p[2];
    rgb[2] = p[3];
    break;
  }
  default: {
    uint32_t entry = w->paletteDyes[band.row->data[band.byteOffset + size_t{i} * band.row->step]];
    rgb[0] = (entry >> 8) & 0xFF;
    rgb[1] = (entry >> 16) & 0xFF;
    rgb[2] = entry >> 24;
    break;
  }
  }
}

} // namespace

uint32_t dyeRowCount(const THTWorld* w) {
  switch (w->colorMode) {
  case 0: return 1;
  case 1: return 3;
  case 2: return 4;
  default: return w->configuration.dyeCount;
  }
}

void generateChunky(THTWorld* w, void* /*context*/) { generateChunkyWith(w, Lookup::Cache); }

void generateChunkyPacked(THTWorld* w, void* /*context*/) { generateChunkyWith(w, Lookup::Packed); }

void generateRGB32(THTWorld* w, void* /*context*/) {
  THTBandArea& band = w->band;
  Targets t = nodeTargets(w);
  const BYTE* p = band.row->data + band.byteOffset;
  const uint32_t step = band.row->step;
  const uint32_t first = static_cast<uint32_t>(band.firstPixel);
  for (uint32_t i = 0; i < band.spanLength; ++i, p += step) {
    putNode(t, first + i, cacheLookup(w, p[1], p[2], p[3]));
  }
  FinishDyeRows(w, t.count);
}

void generateIndex8(THTWorld* w, void* /*context*/) {
  THTBandArea& band = w->band;
  Targets t = nodeTargets(w);
  const BYTE* indexes = band.row->data + band.byteOffset;
  const uint32_t step = band.row->step;
  const bool repeat = band.previousValid != 0 && step == 1 && band.previousChannels[0] != band.row->data;
  if (repeat) {
    clearGrownEdges(w, t);
  }
  const uint32_t first = static_cast<uint32_t>(band.firstPixel);
  const uint32_t count = band.spanLength;
  for (uint32_t i = 0; i < count; i += 4) {
    uint32_t n = std::min<uint32_t>(4, count - i);
    if (repeat && sameBytes(indexes + i, band.previousChannels[0] + first + i, n)) {
      continue;
    }
    for (uint32_t p = 0; p < n; ++p) {
      putNode(t, first + i + p, w->paletteDyes[indexes[size_t{i + p} * step]]);
    }
  }
  rememberRow(w, band.row->data, nullptr, nullptr);
  FinishDyeRows(w, t.count);
}

void generateSixDye(THTWorld* w, void* /*context*/) {
  THTBandArea& band = w->band;
  Targets t;
  const uint32_t dyes = std::min<uint32_t>(w->configuration.dyeCount, kMaxTargets);
  for (uint32_t i = 0; i < dyes; ++i) {
    uint32_t type = w->installedDyes[i].dyeType;
    // Six-dye slots: 0-2 first map (C High, M High, Y High), 3-5 second
    // (C Low, M Low, K); -1 for K Low and Y Low, which get nothing.
    int slot = type == kDyeCHigh ? 0 : type == kDyeMHigh ? 1 : type == kDyeYHigh ? 2
             : type == kDyeCLow  ? 3 : type == kDyeMLow  ? 4 : type == kDyeKHigh ? 5 : -1;
    t.dye[t.count++] = makeTarget(w, i, type == kDyeKHigh, slot);
  }
  const uint32_t first = static_cast<uint32_t>(band.firstPixel);
  uint32_t previous[3] = {0, 0, 0};
  BYTE values[6] = {0, 0, 0, 0, 0, 0};
  bool havePrevious = false;
  for (uint32_t i = 0; i < band.spanLength; ++i) {
    uint32_t rgb[3];
    sixDyePixel(w, i, rgb);
    if (!havePrevious || rgb[0] != previous[0] || rgb[1] != previous[1] || rgb[2] != previous[2]) {
      sixDyeLookup(band.sixDyeMaps[0], rgb[0], rgb[1], rgb[2], values);
      sixDyeLookup(band.sixDyeMaps[1], rgb[0], rgb[1], rgb[2], values + 3);
      std::copy(rgb, rgb + 3, previous);
      havePrevious = true;
    }
    for (uint32_t d = 0; d < t.count; ++d) {
      put(t.dye[d], first + i, t.dye[d].source < 0 ? 0 : values[t.dye[d].source]);
    }
  }
  FinishDyeRows(w, t.count);
}

int32_t buildPalette(THTWorld* w, void* context) {
  std::memset(w->paletteDyes, 0, sizeof w->paletteDyes);
  if (w->callbacks.GetIndexColor == nullptr || (w->colorMode != 3 && w->band.colorMap == nullptr)) {
    return kHTError;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t colour = static_cast<uint32_t>(w->callbacks.GetIndexColor(i, context));
    capturePaletteEntry(w->diagnostics, colour, i);
    if (w->colorMode == 3) {
      w->paletteDyes[i] = colour | 0xFF;
    } else {
      w->paletteDyes[i] = interpolateNode(w->band.colorMap, w->band.nodeOffsets, (colour >> 8) & 0xFF,
                                          (colour >> 16) & 0xFF, colour >> 24);
    }
  }
  w->paletteState = 2;
  return 0;
}

} // namespace vel::halftone
