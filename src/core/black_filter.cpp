// The black filter's state layout, masks and the three-row filtering step.
#include "core/black_filter.h"

#include "core/colour_planes.h"
#include "core/halftone_module.h"

#include <algorithm>
#include <cstring>

namespace {

// The window says how many rows the state holds. Processing and flushing branch only on empty or
// not empty, and a flush sets it back to empty.
constexpr uint32_t kWindowEmpty = 0;
constexpr uint32_t kWindowOneRow = 1;
constexpr uint32_t kWindowSteady = 2;

// Rounds up to whole 32-bit words and adds one spare word: 5 bytes become 12, and 8 become 12 as
// well. The mask and filter steps work in whole words and rely on rows of such a length.
uint32_t paddedBytes(uint32_t rowBytes) { return (rowBytes + 7) & ~3u; }

// Planes of one private raster: K (and K2), C, M, Y; two per dye for the
// multi-level type.
uint32_t planesOf(uint32_t type) {
  return type == kKFTypeOneBit ? 4 : type == kKFTypeOneBitDoubled ? 5 : 8;
}
uint32_t blackPlanesOf(uint32_t type) { return type == kKFTypeOneBit ? 1 : 2; }

// Raster header plus its plane array, kept 8-byte aligned.
constexpr size_t kRasterHead = sizeof(THTRaster);
size_t rasterHeadBytes(const KFLayout& l) { return kRasterHead + l.planeCount * sizeof(THTPlane); }
// Has to add up the same padded widths that KFInitLayout steps over when it hands out the plane
// data, or the planes would run past the block.
size_t planeBytes(const KFLayout& l) {
  size_t bytes = 0;
  for (uint16_t i = 0; i < l.planeCount; ++i) {
    bytes += paddedBytes(l.width[i]);
  }
  return bytes;
}
// The state is rounded up to 8 bytes because the raster headers, which hold pointers, follow it
// directly in the same block.
constexpr size_t kHead = (sizeof(KFState) + 7) & ~size_t(7);

// The later steps index planes with these numbers without checking them again, so a layout has to
// pass here before a state is built from it.
bool validLayout(const KFLayout& l) {
  return l.planeCount > 0 && l.planeCount <= kKFMaxPlanes && l.blackPlane < l.planeCount &&
         l.secondBlackPlane < l.planeCount && l.cyanPlane < l.planeCount &&
         l.magentaPlane < l.planeCount;
}

// The first byte goes to the top of the word on any host, so bit 31 is the leftmost dot and a
// shift by one moves by one dot even across byte borders.
uint32_t loadWord(const BYTE* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// The bits are ORed in, so colour dots already in the plane stay.
void orWord(BYTE* p, uint32_t v) {
  p[0] |= BYTE(v >> 24);
  p[1] |= BYTE(v >> 16);
  p[2] |= BYTE(v >> 8);
  p[3] |= BYTE(v);
}

// The whole row is zeroed, not just its used range, because filterRow also reads the words next to
// that range.
void clearMask(KFMaskRow& row) {
  std::memset(row.data, 0, row.size);
  row.start = 0;
  row.length = 0;
}

// Copies a raster plane by plane: dirty range and reserved word, the bytes
// of the dirty range (clipped to both widths), zeros elsewhere.
void copyRaster(THTRaster& to, const THTRaster& from) {
  const uint16_t n = std::min(to.planeCount, from.planeCount);
  for (uint16_t i = 0; i < to.planeCount; ++i) {
    THTPlane& d = to.planes[i];
    std::memset(d.data, 0, d.width);
    // Planes that the source does not have come out blank, with an empty dirty range.
    if (i >= n) {
      d.dirtyOffset = 0;
      d.dirtyLength = 0;
      continue;
    }
    const THTPlane& s = from.planes[i];
    // Offset and length are clipped in turn so that their sum stays within both planes. With a
    // limit of 100, an offset of 90 and a length of 20, ten bytes are copied; an offset past the
    // limit leaves a length of 0.
    const uint16_t limit = std::min(d.width, s.width);
    const uint16_t offset = std::min(s.dirtyOffset, limit);
    const uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(s.dirtyLength, limit - offset));
    if (length != 0 && s.data != nullptr) {
      std::memcpy(d.data + offset, s.data + offset, length);
    }
    d.dirtyOffset = offset;
    d.dirtyLength = length;
    d.reserved = s.reserved;
  }
}

// The mask of raster B's black into the next mask row.
void computeMask(KFState& st) {
  KFMaskRow& m = *st.next;
  const THTPlane& k = st.rasterB->planes[st.blackPlane];
  uint32_t begin = k.dirtyOffset;
  uint32_t end = uint32_t(k.dirtyOffset) + k.dirtyLength;
  if (k.dirtyLength == 0) {
    begin = end = 0;
  }
  const THTPlane* k2 = nullptr;
  if (st.type != kKFTypeOneBit) {
    k2 = &st.rasterB->planes[st.secondBlackPlane];
    if (k2->dirtyLength != 0) {
      const uint32_t b2 = k2->dirtyOffset;
      const uint32_t e2 = b2 + k2->dirtyLength;
      // An empty first plane must not pull the range down to 0: with K empty and K2 dirty from 40
      // to 48, the union is 40 to 48. When both are dirty it spans both.
      begin = (end == begin) ? b2 : std::min(begin, b2);
      end = std::max(end, e2);
    }
  }
  m.start = 0;
  m.length = 0;
  if (end <= begin) {
    return;
  }
  if (st.ratio == kKFRatioSame) {
    // The range grows to whole words, then is clipped to the mask and the plane: 5 to 10 becomes 4
    // to 12.
    begin &= ~3u;
    end = std::min<uint32_t>((end + 3) & ~3u, std::min(m.size, uint32_t(k.width)));
    if (end <= begin) {
      return;
    }
    for (uint32_t i = begin; i < end; ++i) {
      BYTE b = k.data[i];
      if (st.type == kKFTypeMultiLevel && k2 != nullptr) {
        b &= k2->data[i];
      }
      m.data[i] = b;
    }
    m.start = static_cast<uint16_t>(begin);
    m.length = static_cast<uint16_t>(end - begin);
    return;
  }
  // Two black bytes make one mask byte, so the black range grows to multiples of 8 to give whole
  // mask words: 12 to 21 becomes 8 to 24, which is mask bytes 4 to 12.
  begin &= ~7u;
  end = std::min<uint32_t>((end + 7) & ~7u, k.width & ~7u);
  if (end <= begin) {
    return;
  }
  const uint32_t mBegin = begin / 2;
  const uint32_t mEnd = std::min(end / 2, m.size);
  if (st.ratio == kKFRatioDoubleX) {
    for (uint32_t j = mBegin; j < mEnd; ++j) {
      // Each black byte holds four dot pairs and shrinks to four bits; the left byte fills the
      // high half of the mask byte.
      m.data[j] = BYTE((st.pairTable[k.data[2 * j]] << 4) | st.pairTable[k.data[2 * j + 1]]);
    }
  } else {
    const BYTE* r0 = k.data;
    // For the types with two black planes, K2 holds the second black row of the same colour row
    // here.
    const BYTE* r1 = k2 != nullptr ? k2->data : k.data;
    for (uint32_t g = begin; g + 4 <= end && g / 2 + 2 <= m.size; g += 4) {
      uint32_t w0 = loadWord(r0 + g);
      uint32_t w1 = loadWord(r1 + g);
      BYTE out0 = 0;
      BYTE out1 = 0;
      if (w0 != 0 && w1 != 0) {
        // After the AND, a pair counts only if it is solid in both rows, so a mask bit needs a
        // full 2 by 2 block of black dots. The bytes FF 3F give the mask byte F7.
        const uint32_t w = w0 & w1;
        out0 = BYTE((st.pairTable[BYTE(w >> 24)] << 4) | st.pairTable[BYTE(w >> 16)]);
        out1 = BYTE((st.pairTable[BYTE(w >> 8)] << 4) | st.pairTable[BYTE(w)]);
      }
      m.data[g / 2] = out0;
      m.data[g / 2 + 1] = out1;
    }
  }
  m.start = static_cast<uint16_t>(mBegin);
  m.length = static_cast<uint16_t>(mEnd - mBegin);
}

// A bit survives only where the dot is black in the rows above and below as well as in its own.
uint32_t windowWord(const KFState& st, uint32_t index) {
  const uint32_t off = index * 4;
  return loadWord(st.previous->data + off) & loadWord(st.current->data + off) &
         loadWord(st.next->data + off);
}

// Filters raster A, the middle row of the window.
void filterRow(KFState& st) {
  const KFMaskRow* rows[3] = {st.previous, st.current, st.next};
  uint32_t begin = 0;
  uint32_t end = UINT32_MAX;
  bool empty = false;
  // The ranges are intersected, since a dot must be black in all three rows. A row without black,
  // such as the cleared one before the first raster, means that nothing is added.
  for (const KFMaskRow* r : rows) {
    if (r->length == 0) {
      empty = true;
    }
    begin = std::max<uint32_t>(begin, r->start);
    end = std::min<uint32_t>(end, uint32_t(r->start) + r->length);
  }
  begin &= ~3u;
  end = std::min<uint32_t>((end + 3) & ~3u, st.colourBytes & ~3u);
  if (!empty && end > begin) {
    // Rows take turns: parity 0 puts cyan on one set of alternate dots, parity 1 puts magenta on
    // the other set.
    THTPlane& target = st.rasterA->planes[st.parity == 0 ? st.cyanPlane : st.magentaPlane];
    const uint32_t pattern = st.parity == 0 ? 0x55555555u : 0xAAAAAAAAu;
    const uint32_t words = st.colourBytes / 4;
    for (uint32_t i = begin / 4; i < end / 4; ++i) {
      const uint32_t v = windowWord(st, i);
      if (v == 0) {
        continue;
      }
      // The neighbouring words supply the dots just across the word border; at the ends of the row
      // they count as white.
      const uint32_t before = i > 0 ? windowWord(st, i - 1) : 0;
      const uint32_t after = i + 1 < words ? windowWord(st, i + 1) : 0;
      const uint32_t m = (before & 1u) != 0 ? 0x80000000u : 0;
      // Keeps a dot only if its left and right neighbours are set too, so black edges get no
      // colour. The lowest bit is first taken as having a right neighbour and is cleared below if
      // the next word does not start with one. For v = 0x0FF0 the eight dots shrink to 0x07E0, and
      // the cyan pattern leaves 0x0540.
      uint32_t t = ((v << 1) | 1u) & ((v >> 1) | m) & v;
      if ((after & 0x80000000u) == 0) {
        t &= ~1u;
      }
      // A colour plane may be narrower than the mask, so words that do not fit in it are left out.
      if (4 * i + 4 <= target.width) {
        orWord(target.data + 4 * i, t & pattern);
      }
    }
  }
  // Parity flips even when nothing was added, so the alternation follows the rows and not their
  // content.
  st.parity ^= 1u;
}

} // namespace

namespace vel::core {
// Decides whether the dyes suit the filter and, if so, with which ratio, type and planes. The
// choice is assigned only at the end, so the caller's object is untouched when this returns false.
bool chooseBlackFilter(const PlaneLayout& layout, const THTDye* dyes, int blackDye,
                       BlackFilterChoice& choice) {
  if (blackDye < 0 || blackDye >= layout.dyeCount || layout.planeCount > kKFMaxPlanes) {
    return false;
  }
  int cyan = -1;
  int magenta = -1;
  for (int d = 0; d < layout.dyeCount; ++d) {
    // The first matching dye of each kind wins; later ones are ignored.
    if (dyes[d].dyeType == kDyeCHigh && cyan < 0) {
      cyan = d;
    } else if (dyes[d].dyeType == kDyeMHigh && magenta < 0) {
      magenta = d;
    }
  }
  if (cyan < 0 || magenta < 0) {
    return false;
  }
  const PlaneLayout::Dye& k = layout.dye[blackDye];
  const THTDye& kd = dyes[blackDye];
  const THTDye& cd = dyes[cyan];
  const bool sameX = kd.xResolution == cd.xResolution;
  const bool doubleX = kd.xResolution == 2 * cd.xResolution;
  const bool sameY = kd.yResolution == cd.yResolution;
  const bool doubleY = kd.yResolution == 2 * cd.yResolution;
  // A cyan resolution of zero has to be refused by name, because a black resolution of zero would
  // pass as both equal and double. Otherwise 600 black to 300 cyan counts as double.
  if (cd.xResolution == 0 || cd.yResolution == 0 || !(sameX || doubleX) || !(sameY || doubleY)) {
    return false;
  }
  BlackFilterChoice c;
  if (doubleY) {
    // Two one-bit black rows to a colour row, reduced both ways.
    if (!doubleX || k.replication != 2 || k.planesPerLevel != 1) {
      return false;
    }
    c.ratio = kKFRatioDoubleXY;
    // Both types read the second black plane as the second row at this ratio; they differ in how
    // many planes each colour has.
    c.type = layout.dye[cyan].planesPerLevel == 1 ? kKFTypeOneBitDoubled : kKFTypeMultiLevel;
  } else {
    // One black row: one plane, or two of a multi-level black (solid where both are set).
    if (k.replication != 1 || k.planesPerRow > 2) {
      return false;
    }
    c.ratio = sameX ? kKFRatioSame : kKFRatioDoubleX;
    c.type = k.planesPerRow == 1 ? kKFTypeOneBit : kKFTypeMultiLevel;
  }
  c.blackPlanes = k.planesPerRow;
  c.layout.planeCount = layout.planeCount;
  c.layout.blackPlane = k.firstPlane;
  // With a single black plane the second index repeats the first, so it still names a real plane
  // and passes validLayout.
  c.layout.secondBlackPlane = uint16_t(k.firstPlane + (k.planesPerRow > 1 ? 1 : 0));
  c.layout.cyanPlane = layout.dye[cyan].firstPlane;
  c.layout.magentaPlane = layout.dye[magenta].firstPlane;
  for (uint16_t i = 0; i < layout.planeCount; ++i) {
    c.layout.width[i] = layout.plane[i].width;
  }
  choice = c;
  return true;
}

// Scans the whole width and not the old dirty range, because filterRow adds dots without updating
// that range and copyRaster copies nothing outside it. The bytes 0 0 5 0 7 0 give offset 2 and
// length 3.
void trimPlaneDirty(THTPlane& plane) {
  const BYTE* p = plane.data;
  uint16_t first = 0;
  while (first < plane.width && p[first] == 0) {
    ++first;
  }
  if (first == plane.width) {
    plane.dirtyOffset = 0;
    plane.dirtyLength = 0;
    return;
  }
  uint16_t last = plane.width;
  // Needs no lower bound: the byte at first is known not to be zero, so the loop stops there at
  // the latest.
  while (p[last - 1] == 0) {
    --last;
  }
  plane.dirtyOffset = first;
  plane.dirtyLength = static_cast<uint16_t>(last - first);
}
} // namespace vel::core

KFLayout KFTypeLayout(uint32_t type, uint32_t blackRowBytes, uint32_t colourRowBytes) {
  KFLayout l;
  if (type > kKFTypeMultiLevel) {
    return l;
  }
  const uint16_t black = static_cast<uint16_t>(blackPlanesOf(type));
  l.planeCount = static_cast<uint16_t>(planesOf(type));
  l.blackPlane = 0;
  l.secondBlackPlane = type == kKFTypeOneBit ? 0 : 1;
  l.cyanPlane = black;
  // Multi-level cyan takes two planes, so magenta moves from 2 + 1 to 2 + 2 = 4.
  l.magentaPlane = static_cast<uint16_t>(black + (type == kKFTypeMultiLevel ? 2 : 1));
  for (uint16_t i = 0; i < l.planeCount; ++i) {
    l.width[i] = static_cast<uint16_t>(std::min<uint32_t>(i < black ? blackRowBytes : colourRowBytes, 0xFFFF));
  }
  return l;
}

// Returns 0 for an unknown type, a bad layout or a size beyond 32 bits; KFInitLayout turns that
// into kKFErrType.
uint32_t KFGetLayoutBuffSize(uint32_t type, const KFLayout& layout, uint32_t colourRowBytes) {
  if (type > kKFTypeMultiLevel || !validLayout(layout)) {
    return 0;
  }
  // The state, three mask rows and two private rasters with their planes. The sum is 64 bits wide
  // so that an overflow can be seen.
  const uint64_t size = kHead + 3ull * paddedBytes(colourRowBytes) +
                        2 * (rasterHeadBytes(layout) + planeBytes(layout));
  return size > UINT32_MAX ? 0 : uint32_t(size);
}

uint32_t KFGetBuffSize(uint32_t type, uint32_t blackRowBytes, uint32_t colourRowBytes) {
  if (type > kKFTypeMultiLevel) {
    // An unknown type still gets a size here, although KFInit refuses it, so a size other than 0
    // does not mean that the type is accepted.
    return uint32_t(kHead + 3ull * paddedBytes(colourRowBytes));
  }
  return KFGetLayoutBuffSize(type, KFTypeLayout(type, blackRowBytes, colourRowBytes), colourRowBytes);
}

int32_t KFInit(void* state, uint32_t type, uint32_t ratio, const THTDye* dyes,
               uint32_t blackRowBytes, uint32_t colourRowBytes, void*) {
  return KFInitLayout(state, type, ratio, dyes, KFTypeLayout(type, blackRowBytes, colourRowBytes),
                      blackRowBytes, colourRowBytes);
}

// The caller supplies the block, which must hold KFGetLayoutBuffSize bytes and be aligned for
// KFState. On an error nothing is written to it.
int32_t KFInitLayout(void* state, uint32_t type, uint32_t ratio, const THTDye* dyes,
                     const KFLayout& layout, uint32_t blackRowBytes, uint32_t colourRowBytes) {
  const uint32_t total = KFGetLayoutBuffSize(type, layout, colourRowBytes);
  if (total == 0) {
    return kKFErrType;
  }
  BYTE* base = static_cast<BYTE*>(state);
  std::memset(base, 0, total);
  KFState& st = *static_cast<KFState*>(state);
  st.type = type;
  st.ratio = ratio;
  st.totalSize = total;
  st.blackBytes = paddedBytes(blackRowBytes);
  st.colourBytes = paddedBytes(colourRowBytes);
  if (dyes != nullptr) {
    std::memcpy(st.dyes, dyes, sizeof(st.dyes));
  }
  // Maps four dot pairs to four bits, each set only if both dots are: 0xF3 is 11 11 00 11 and
  // gives 1101.
  for (uint32_t b = 0; b < 256; ++b) {
    BYTE v = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      if (((b >> (2 * k)) & 3u) == 3u) {
        v = BYTE(v | (1u << k));
      }
    }
    st.pairTable[b] = v;
  }
  st.blackPlane = layout.blackPlane;
  st.secondBlackPlane = type == kKFTypeOneBit ? layout.blackPlane : layout.secondBlackPlane;
  st.cyanPlane = layout.cyanPlane;
  st.magentaPlane = layout.magentaPlane;

  // The block is dealt out in one pass: state, two raster heads, three mask rows, plane data. What
  // needs alignment comes first, and the total has to match the size computed above.
  size_t at = kHead;
  THTRaster* rasters[2];
  for (THTRaster*& r : rasters) {
    r = reinterpret_cast<THTRaster*>(base + at);
    r->planes = reinterpret_cast<THTPlane*>(base + at + kRasterHead);
    r->planeCount = layout.planeCount;
    r->dyeCount = 4;
    r->dyes = st.dyes;
    at += rasterHeadBytes(layout);
  }
  for (KFMaskRow& row : st.maskRows) {
    row.data = base + at;
    row.size = st.colourBytes;
    at += st.colourBytes;
  }
  for (THTRaster* r : rasters) {
    for (uint16_t i = 0; i < r->planeCount; ++i) {
      const uint32_t width = paddedBytes(layout.width[i]);
      r->planes[i].data = base + at;
      // The plane width is a 16-bit field, so it is capped, while the position moves on by the
      // full padded width: 65535 bytes pad to 65540.
      r->planes[i].width = static_cast<uint16_t>(std::min<uint32_t>(width, 0xFFFF));
      at += width;
    }
  }
  // These pointers lead into the block itself, so a state copied to another address would still
  // refer to the old one.
  st.rasterA = rasters[0];
  st.rasterB = rasters[1];
  st.previous = &st.maskRows[0];
  st.current = &st.maskRows[1];
  st.next = &st.maskRows[2];
  st.parity = 0;
  st.window = kWindowEmpty;
  return 0;
}

// Checks what copyRaster would otherwise drop silently: extra planes, or bytes beyond the private
// width. That width includes the padding.
bool KFAcceptsRaster(const void* state, const THTRaster& raster) {
  const THTRaster& own = *static_cast<const KFState*>(state)->rasterA;
  if (own.planeCount != raster.planeCount) {
    return false;
  }
  for (uint16_t i = 0; i < raster.planeCount; ++i) {
    if (raster.planes[i].width > own.planes[i].width) {
      return false;
    }
  }
  return true;
}

// Output runs one row behind input, because a row can be filtered only once the next is known. The
// first call returns 0 and leaves out alone; the second returns 1 with row one. The input is
// copied before the output is written.
int32_t KFProcessRaster(void* state, const THTRaster* in, THTRaster* out, void*) {
  KFState& st = *static_cast<KFState*>(state);
  // The newest raster becomes A, the row to filter, and the old A is reused for the input. The
  // masks rotate in step, so the current mask stays with raster A.
  std::swap(st.rasterA, st.rasterB);
  KFMaskRow* oldPrevious = st.previous;
  st.previous = st.current;
  st.current = st.next;
  st.next = oldPrevious;
  clearMask(*st.next);
  if (st.window == kWindowEmpty) {
    // After a flush the masks still hold the rows before it, so all three are cleared to keep them
    // from counting as neighbours of the new first row.
    for (KFMaskRow& row : st.maskRows) {
      clearMask(row);
    }
    copyRaster(*st.rasterB, *in);
    computeMask(st);
    st.window = kWindowOneRow;
    return 0;
  }
  copyRaster(*st.rasterB, *in);
  computeMask(st);
  filterRow(st);
  st.window = kWindowSteady;
  const uint16_t touched[4] = {st.blackPlane, st.cyanPlane, st.magentaPlane, st.secondBlackPlane};
  for (uint16_t p : touched) {
    vel::core::trimPlaneDirty(st.rasterA->planes[p]);
  }
  copyRaster(*out, *st.rasterA);
  return 1;
}

// Hands out the last row unfiltered, as no row follows it. The window is then empty, so a second
// flush returns 0 and the next raster starts afresh.
int32_t KFFlush(void* state, THTRaster* out, void*) {
  KFState& st = *static_cast<KFState*>(state);
  if (st.window == kWindowEmpty) {
    return 0;
  }
  copyRaster(*out, *st.rasterB);
  st.window = kWindowEmpty;
  return 1;
}

int32_t KFSaveState(void* state, void* context) {
  const KFState& st = *static_cast<const KFState*>(state);
  return HTCBSaveData(static_cast<THTWorld*>(state), st.totalSize, context);
}

// The size is read from the state before its contents are replaced, so the block must already have
// been initialised with the same layout. The saved bytes include its internal pointers, so it also
// has to be at the same address.
int32_t KFRestoreState(void* state, void* context) {
  const KFState& st = *static_cast<const KFState*>(state);
  return HTCBRestoreData(static_cast<THTWorld*>(state), st.totalSize, context);
}
