// Tables fixed by rule: node offsets, level tables, identity curves and the
// 8 x 8 ordered-dither matrix.
#include "halftone_tables.h"

#include <algorithm>

namespace vel::halftone_tables {
namespace {

void put16(Bytes& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

} // namespace

Bytes nodeOffsetTable() {
  // Samples 1 to 7 step one node along an axis while they are among the
  // first f of this order, f being the axis's 3-bit fraction.
  constexpr int kOrder[7] = {4, 2, 6, 1, 5, 3, 7};
  constexpr uint32_t kRed = 1156, kGreen = 68, kBlue = 4;
  Bytes out(8192);
  for (uint32_t r3 = 0; r3 < 8; ++r3) {
    for (uint32_t g3 = 0; g3 < 8; ++g3) {
      for (uint32_t b3 = 0; b3 < 8; ++b3) {
        size_t entry = 16 * (r3 * 64 + g3 * 8 + b3);
        put16(out, entry, kRed + kGreen + kBlue);
        for (int sample = 1; sample < 8; ++sample) {
          uint32_t rank = static_cast<uint32_t>(std::find(kOrder, kOrder + 7, sample) - kOrder);
          uint32_t offset = (rank < r3 ? kRed : 0) + (rank < g3 ? kGreen : 0) + (rank < b3 ? kBlue : 0);
          put16(out, entry + 2 * static_cast<size_t>(sample), offset);
        }
      }
    }
  }
  return out;
}

Bytes levelTable(uint32_t id) {
  Bytes out(256);
  for (int v = 0; v < 256; ++v) {
    int value;
    switch (id) {
    case 150: value = v; break;
    case 151: value = v == 0 ? 0 : 255; break;
    case 152: case 250: case 753: case 758: value = v < 128 ? 0 : 2 * v - 255; break;
    case 153: case 251: case 754: case 759: value = v == 0 ? 0 : std::min(255, 2 * v - 1); break;
    case 750: case 755: value = v <= 170 ? 0 : 3 * v - 510; break;
    case 751: case 756: value = v <= 85 ? 0 : std::min(255, 3 * v - 255); break;
    case 752: case 757: value = std::min(255, 3 * v); break;
    default: return {};
    }
    out[static_cast<size_t>(v)] = clampByte(value);
  }
  return out;
}

Bytes identityCurve() {
  Bytes out(256);
  for (int v = 0; v < 256; ++v) {
    out[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
  }
  return out;
}

uint32_t bayerIndex8(uint32_t x, uint32_t y) {
  // The recursive ordered-dither index: each level doubles the matrix with
  // the pattern 0 2 / 3 1.
  uint32_t index = 0;
  for (uint32_t bit = 0; bit < 3; ++bit) {
    uint32_t xb = (x >> bit) & 1, yb = (y >> bit) & 1;
    uint32_t quad = (yb << 1 | xb) == 0 ? 0 : (yb << 1 | xb) == 1 ? 2 : (yb << 1 | xb) == 2 ? 3 : 1;
    index |= quad << (2 * (2 - bit));
  }
  return index;
}

Bytes bayerMatrix8() {
  Bytes out{7, 3, 0, 0};
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      out.push_back(static_cast<uint8_t>(4 * bayerIndex8(x, y) + 2));
    }
  }
  return out;
}

} // namespace vel::halftone_tables
