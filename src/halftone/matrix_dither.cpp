// Ordered dither of one plane's span against a square threshold matrix:
// binary and 3- or 4-level. Groups of 8 zero values leave their byte alone.
#include "kernels.h"

#include <cstring>

namespace vel::halftone {
namespace {

// Copies the eight bytes into an integer because the values pointer need not be 8-byte aligned.
inline bool groupIsWhite(const BYTE* values) {
  uint64_t group;
  std::memcpy(&group, values, sizeof group);
  return group == 0;
}

// Square dyes compare each pixel with its own threshold; non-square dyes
// (twice the horizontal resolution) let each threshold serve two
// neighbouring pixels, which print at value + 1 >= threshold.
template <bool Square>
void ditherBinaryRow(const THTPlaneState* s, const BYTE* row, BYTE* out) {
  constexpr uint32_t kThresholdsPerGroup = Square ? 8 : 4;
  const uint32_t size = uint32_t{s->matrixMask} + 1;
  // Columns are counted in thresholds, so non-square dyes halve the pixel index: first pixel 16
  // with phase 4 and size 16 starts at column 12.
  uint32_t c = (Square ? uint32_t{s->columnPhase} + s->firstPixel : uint32_t{s->firstPixel} / 2 + s->columnPhase) % size;
  const BYTE* q = row + c;
  const BYTE* v = s->values;
  // Rounds down: 20 pixels give 2 groups, and the last 4 values are not read.
  const uint32_t groups = s->pixelCount / 8u;
  for (uint32_t g = 0; g < groups; ++g, v += 8, c += kThresholdsPerGroup, q += kThresholdsPerGroup) {
    // The wrap is tested only between groups, so it takes effect only when c lands exactly on a
    // multiple of the matrix size: with size 16, columns 8 to 15 are followed by c = 16, which
    // resets to 0.
    if ((c & s->matrixMask) == 0) {
      c = 0;
      q = row;
    }
    // A white group prints nothing even where a threshold is 0; the loop header still advances
    // values and thresholds together.
    if (groupIsWhite(v)) {
      continue;
    }
    uint32_t byte = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      // Value 127 against threshold 128 prints on a non-square dye but not on a square one.
      const bool dot = Square ? v[j] >= q[j] : v[j] + 1u >= q[j / 2];
      byte |= uint32_t{dot} << (7 - j);
    }
    out[g] |= static_cast<BYTE>(byte);
  }
}

} // namespace

void MatrixDitherBinary(THTPlaneState* s, void* /*context*/) {
  // The second pass has its own plane and its own matrix row.
  BYTE* out = s->secondPass != 0 ? s->out1 : s->out0;
  const BYTE* row = s->secondPass != 0 ? s->matrixRow2 : s->matrixRow;
  if (out == nullptr || row == nullptr) {
    return;
  }
  if (s->square != 0) {
    ditherBinaryRow<true>(s, row, out);
  } else {
    ditherBinaryRow<false>(s, row, out);
  }
}

void MatrixDitherMultiLevel(THTPlaneState* s, void* /*context*/) {
  // Unsupported dyes return silently with their planes untouched.
  if (s->square == 0 || (s->levels != 3 && s->levels != 4) || s->out0 == nullptr || s->out1 == nullptr ||
      s->matrixRow == nullptr) {
    return;
  }
  const BYTE* first = s->levelTables[0];
  const BYTE* second = s->levelTables[1];
  const BYTE* third = s->levelTables[2];
  if (first == nullptr || second == nullptr || (s->levels == 4 && third == nullptr)) {
    return;
  }
  const uint32_t size = uint32_t{s->matrixMask} + 1;
  const BYTE* row = s->matrixRow;
  uint32_t c = (uint32_t{s->columnPhase} + s->firstPixel) % size;
  const BYTE* q = row + c;
  const BYTE* v = s->values;
  const uint32_t groups = s->pixelCount / 8u;
  for (uint32_t g = 0; g < groups; ++g, v += 8, c += 8, q += 8) {
    if ((c & s->matrixMask) == 0) {
      c = 0;
      q = row;
    }
    if (groupIsWhite(v)) {
      continue;
    }
    uint32_t bytes[3] = {0, 0, 0};
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t t = q[j];
      const BYTE value = v[j];
      uint32_t level = 0;
      if (s->levels == 3) {
        // The highest level is tested first, so the first table to reach the threshold decides.
        level = first[value] + 1u >= t ? 2 : second[value] + 1u >= t ? 1 : 0;
      } else {
        level = first[value] >= t ? 3 : second[value] >= t ? 2 : third[value] >= t ? 1 : 0;
      }
      putLevel(level, 7 - j, bytes);
    }
    // Levels stay at 3 or below, so two planes suffice: level 2 inks only out1, level 3 both.
    s->out0[g] |= static_cast<BYTE>(bytes[0]);
    s->out1[g] |= static_cast<BYTE>(bytes[1]);
  }
}

} // namespace vel::halftone
