// Plane helpers and processor and OS queries of the engine's platform layer,
// built into both veltone and velcore (halftone/qm_platform.h).
#include "halftone/qm_platform.h"

#include "halftone/ht_types.h"

#include "base/os_services.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

// Entry v holds v with its eight bits in opposite order, so 0x01 gives 0x80 and 0x02 gives 0x40.
// The compiler builds the table.
constexpr std::array<BYTE, 256> kBitReversed = [] {
  std::array<BYTE, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((v & (1 << bit)) != 0) {
        r |= 0x80 >> bit;
      }
    }
    table[static_cast<size_t>(v)] = static_cast<BYTE>(r);
  }
  return table;
}();

// Copies the bytes because p need not be aligned to four.
uint32_t loadWord(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

} // namespace

// Swaps bytes from both ends inwards and reverses the bits in each. A plane with no dirty bytes is
// left untouched.
int32_t QMPlaneMirror(THTPlane* plane) {
  if (plane->dirtyLength == 0) {
    return 0;
  }
  BYTE* row = plane->data;
  size_t width = plane->width;
  for (size_t i = 0, j = width; i < width / 2; ++i) {
    --j;
    BYTE left = kBitReversed[row[i]];
    row[i] = kBitReversed[row[j]];
    row[j] = left;
  }
  if (width % 2 != 0) {
    row[width / 2] = kBitReversed[row[width / 2]];
  }
  // Reflects the dirty range: offset 0, length 1 in width 10 becomes offset 9.
  plane->dirtyOffset = static_cast<uint16_t>(plane->width - plane->dirtyOffset - plane->dirtyLength);
  return 0;
}

int32_t QMPlaneSetDirty(THTPlane* plane) {
  if (plane->dirtyLength == 0) {
    return 0;
  }
  const BYTE* row = plane->data;
  uint32_t start = plane->dirtyOffset;
  uint32_t end = start + plane->dirtyLength;
  uint32_t words = plane->dirtyLength / 4u;
  for (uint32_t n = words; n > 0 && loadWord(row + start) == 0; --n) {
    start += 4;
  }
  if (start >= end) {
    plane->dirtyOffset = 0;
    plane->dirtyLength = 0;
    return 0;
  }
  // The bound on end keeps each word read inside the range.
  for (uint32_t n = words; n > 0 && end >= start + 4 && loadWord(row + end - 4) == 0; --n) {
    end -= 4;
  }
  while (end > start && row[end - 1] == 0) {
    --end;
  }
  // The start goes back down to a multiple of 8 after end is final. With bytes 8 to 15 dirty and
  // only byte 13 set, start is 12 and end 14, which gives offset 8 and length 6.
  uint32_t offset = start & ~7u;
  plane->dirtyOffset = static_cast<uint16_t>(offset);
  plane->dirtyLength = static_cast<uint16_t>(end - offset);
  return 0;
}

uint32_t QMSystemArchitecture() { return static_cast<uint32_t>(CSSystemArchitecture()); }

int32_t QMHasFloatingPoint() { return CSHaveFloatingPoint() != FALSE ? 1 : 0; }

uint32_t QMGetOSVersion() {
  switch (CSGetOSVersion()) {
  case CSOSWin32s: return kOSWin32s;
  case CSOSWin95: return kOSWindows95;
  case CSOSWinNT: return kOSWindowsNT;
  default: return kOSOther;
  }
}

int32_t QMIsError(int32_t result, void* /*context*/) { return result < 0 ? 1 : 0; }
