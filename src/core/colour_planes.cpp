// Configuration filling and the plane layout of one output row.
#include "core/colour_planes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
constexpr DWORD kProductJaskorPlusClass = kProductJaskorPlus;

THTDye dye(uint32_t type, WORD depth, WORD x, WORD y) {
  THTDye d{};
  d.dyeType = type;
  d.levels = static_cast<uint16_t>(PrintModeTypeMapper::levelsPerPixel(depth));
  d.xResolution = x;
  d.yResolution = y;
  return d;
}
} // namespace

// The scale is reversed: intensity 0 gives 4 and intensity 4 gives 0. Anything above 4 falls back
// to the middle position.
uint32_t sliderForIntensity(WORD intensity) {
  return intensity <= 4 ? 4u - intensity : uint32_t(kSliderMiddle);
}

// Rebuilds the configuration and the dye table from nothing, so a setup can be reused for another
// mode without stale dyes. The pens in use decide the dye list, and each branch replaces the dye
// count taken from the mode.
void fillConfiguration(const ConfigurationInputs& in, HalftoneSetup& s) {
  const PrintMode& m = in.mode;
  THTConfiguration& c = s.configuration;
  c = THTConfiguration{};
  std::memset(s.dyes, 0, sizeof s.dyes);
  // The configuration points into the setup that holds it, so the pointer is good only while that
  // object stays alive and in place.
  c.dyes = s.dyes;
  c.dyeCount = m.DyeCount();
  c.inputFormat = static_cast<uint32_t>(PrintModeTypeMapper::inputRasterType(m.ColorBandFormat()));
  c.xInputResolution = in.resolution2.x;
  c.yInputResolution = in.resolution2.y;
  // Width in bytes, rounded up: 10 pixels of 1 bit give (10 + 7) / 8 = 2. Without a colour band it
  // is 0.
  c.maxInputRasterWidth =
      in.colourBand ? static_cast<uint16_t>((uint32_t(in.colourBitsPerPixel) * in.colourBandWidth + 7) / 8)
                    : 0;
  c.product = in.printerClass;
  c.algorithm = in.halftoning;
  if (c.product == kProductJaskorPlusClass && c.algorithm != kAlgorithmBayer) {
    c.algorithm = kAlgorithmPlaneDependentFED;
  }
  // This comes after the algorithm choice on purpose of order: the algorithm follows the printer's
  // own class, and a photo pen then changes only the product.
  if (in.photoPen != 0) {
    c.product = kProductIstrel;
  }
  c.media = static_cast<uint32_t>(PrintModeTypeMapper::mediaType(in.paperType));
  c.printQuality = static_cast<uint32_t>(PrintModeTypeMapper::qualityType(in.printQuality));
  c.slider = sliderForIntensity(in.intensity);
  c.grayscaleFlag = in.grayScale != 0 ? 1 : 0;

  const WORD kDepth = m.getDyeInfoKBitDepth();
  const WORD cDepth = m.getDyeInfoCMYBitDepth();
  const TQMPensInUse pens = m.getPensInUse();
  s.blackPlanesPerRow = 1;
  if (pens == QM_PENS_IN_USE_NONE) {
    const Res_2d r = m.Resolution1();
    s.dyes[0] = dye(kDyeKHigh, kDepth, r.x, r.y);
    c.dyeCount = 1;
    s.blackDye = 0;
    s.firstColourDye = -1;
  } else if (pens == QM_PENS_IN_USE_3 || (pens == QM_PENS_IN_USE_4 && kDepth == 0)) {
    // A four-pen mode with no black depth also lands here, and its colour dyes take the mode's
    // second resolution, not their own entries.
    const Res_2d r = m.Resolution2();
    const uint32_t types[3] = {kDyeCHigh, kDyeMHigh, kDyeYHigh};
    for (int i = 0; i < 3; ++i) {
      s.dyes[i] = dye(types[i], cDepth, r.x, r.y);
    }
    c.dyeCount = 3;
    s.blackDye = -1;
    s.firstColourDye = 0;
  } else {
    // Black and colour: dye entries of the mode, in the engine's order.
    static constexpr uint32_t kFour[4] = {kDyeKHigh, kDyeCHigh, kDyeMHigh, kDyeYHigh};
    static constexpr uint32_t kSix[6] = {kDyeKHigh, kDyeCHigh, kDyeCLow, kDyeMHigh, kDyeMLow, kDyeYHigh};
    const bool six = pens == QM_PENS_IN_USE_6;
    const uint16_t count = six ? 6 : 4;
    // Resolutions are read from the mode by position, so its dye entries must already be in the
    // order of these tables. Only entry 0 uses the black depth.
    for (uint16_t i = 0; i < count; ++i) {
      s.dyes[i] = dye(six ? kSix[i] : kFour[i], i == 0 ? kDepth : cDepth, m.DyeXRes(i), m.DyeYRes(i));
    }
    c.dyeCount = count;
    s.blackDye = 0;
    s.firstColourDye = 1;
    // Only the first colour dye is compared. With black at 600 and colour at 300, each output row
    // carries two rows of black.
    if (s.dyes[1].yResolution < s.dyes[0].yResolution) {
      s.blackPlanesPerRow = 2;
    }
  }
}

// Number of bit planes that hold one pixel's level: 2 levels need one, 3 or 4 need two, 8 need
// three. Other counts get one plane.
uint16_t planesPerLevel(uint16_t levels) {
  if (levels < 3) {
    return 1;
  }
  if (levels <= 4) {
    return 2;
  }
  return levels == 8 ? 3 : 1;
}

int32_t layoutPlanes(const THTDye* dyes, uint16_t count, const uint16_t* widths,
                     PlaneLayout& layout) {
  if (count > kMaxDyes) {
    return kRRErrTooManyPlanes;
  }
  // The layout is built in a local copy and assigned only at the end, so a refusal leaves the
  // caller's layout as it was.
  PlaneLayout l;
  l.dyeCount = count;
  l.baseXResolution = 0xFFFF;
  l.baseYResolution = 0xFFFF;
  // The lowest resolutions must be known before the next loop, which compares each dye with them
  // to decide on replication.
  for (uint16_t d = 0; d < count; ++d) {
    l.baseXResolution = std::min<uint16_t>(l.baseXResolution, dyes[d].xResolution);
    l.baseYResolution = std::min<uint16_t>(l.baseYResolution, dyes[d].yResolution);
  }
  if (count == 0) {
    l.baseXResolution = l.baseYResolution = 0;
  }
  uint32_t planes = 0;
  for (uint16_t d = 0; d < count; ++d) {
    PlaneLayout::Dye& e = l.dye[d];
    e.planesPerLevel = planesPerLevel(dyes[d].levels);
    e.replication = dyes[d].yResolution > l.baseYResolution ? 2 : 1;
    e.planesPerRow = static_cast<uint16_t>(e.planesPerLevel * e.replication);
    e.firstPlane = static_cast<uint16_t>(planes);
    if (planes + e.planesPerRow > kMaxPlanes) {
      return kRRErrTooManyPlanes;
    }
    for (uint16_t p = 0; p < e.planesPerRow; ++p) {
      l.plane[planes] = {widths[d], d};
      // Each plane takes an even number of bytes, so a width of 5 uses 6. lendRaster must step by
      // the same rounding or its planes would run past the buffer.
      l.bufferSize += (uint32_t(widths[d]) + 1) & ~1u;
      ++planes;
    }
  }
  l.planeCount = static_cast<uint16_t>(planes);
  layout = l;
  return 0;
}

// The raster borrows the dyes, the planes and the buffer, so all three must outlive it. The buffer
// needs bufferSize bytes and the plane array planeCount entries. Dirty lengths start at 0, so a
// freshly lent raster counts as blank.
void lendRaster(const PlaneLayout& layout, THTDye* dyes, BYTE* buffer, THTPlane* planes,
                THTRaster& raster) {
  if (layout.bufferSize != 0) {
    std::memset(buffer, 0, layout.bufferSize);
  }
  BYTE* at = buffer;
  for (uint16_t i = 0; i < layout.planeCount; ++i) {
    const uint16_t width = layout.plane[i].width;
    planes[i] = THTPlane{at, width, 0, 0, 0};
    at += width + (width & 1u);
  }
  raster = THTRaster{dyes, planes, layout.planeCount, layout.dyeCount, layout.baseXResolution,
                     layout.baseYResolution};
}

// Looks at the dirty lengths and not at the bytes, so whoever writes into a plane must also set
// its length.
bool allPlanesBlank(const THTRaster& raster) {
  for (uint16_t i = 0; i < raster.planeCount; ++i) {
    if (raster.planes[i].dirtyLength != 0) {
      return false;
    }
  }
  return true;
}

void exchangePlanes(THTRaster& raster, uint16_t a, uint16_t b) {
  // Only the descriptors trade places; the row bytes stay where they are in the buffer.
  std::swap(raster.planes[a], raster.planes[b]);
}

// Run it once per lent raster, since a second call would shuffle the planes again. Afterwards the
// plane indexes no longer match the layout's firstPlane.
void sendOrder(THTRaster& raster) {
  if (raster.planeCount == 6) {
    exchangePlanes(raster, 2, 3);
    exchangePlanes(raster, 4, 5);
    exchangePlanes(raster, 3, 4);
  }
}

namespace {
// Each bit doubled, most significant first: entry b holds the two bytes of b.
struct BitDoubling {
  uint16_t v[256];
  constexpr BitDoubling() : v() {
    for (int b = 0; b < 256; ++b) {
      uint16_t out = 0;
      for (int k = 0; k < 8; ++k) {
        if ((b >> k) & 1) {
          // Bit k becomes bits 2k and 2k + 1, so 0x81 becomes 0xC003.
          out = uint16_t(out | (3u << (2 * k)));
        }
      }
      v[b] = out;
    }
  }
};
constexpr BitDoubling kDouble;
} // namespace

// ORs black source rows into the planes of one dye, keeping dots already there. Row a goes to the
// first group of planesPerLevel planes and b to the replicated group. Every plane of a group gets
// the same bits, so a set pixel has all its level bits on. Without b the second group is left
// untouched.
void mergeBlackRows(THTRaster& raster, const PlaneLayout::Dye& at, const THTDye& dye, const BYTE* a,
                    const BYTE* b, uint32_t rowBytes, Res_2d source) {
  const bool doubleX = source.x != 0 && dye.xResolution == 2 * source.x;
  const bool squashY = b != nullptr && source.y == 2 * dye.yResolution;
  for (uint16_t p = 0; p < at.planesPerRow && at.firstPlane + p < raster.planeCount; ++p) {
    const bool second = p >= at.planesPerLevel;
    const BYTE* src = second ? b : a;
    if (src == nullptr) {
      continue;
    }
    THTPlane& plane = raster.planes[at.firstPlane + p];
    for (uint32_t i = 0; i < rowBytes; ++i) {
      BYTE v = src[i];
      // A source twice as tall as the dye folds both rows into one: 0x81 and 0x0F give 0x8F.
      if (squashY && !second) {
        v = BYTE(v | b[i]);
      }
      if (doubleX) {
        // A doubled byte is written only if both halves fit in the plane.
        if (2 * i + 1 < plane.width) {
          plane.data[2 * i] |= BYTE(kDouble.v[v] >> 8);
          plane.data[2 * i + 1] |= BYTE(kDouble.v[v]);
        }
      } else if (i < plane.width) {
        plane.data[i] |= v;
      }
    }
    // The whole width is marked even when the source bits are all zero, so the raster no longer
    // counts as blank.
    plane.dirtyOffset = 0;
    plane.dirtyLength = plane.width;
  }
}

uint32_t blankBandRows(int32_t distance, WORD firstY, WORD secondY) {
  const WORD y = firstY != 0 ? firstY : secondY;
  // The product is taken in 64 bits because a large distance times the resolution can exceed 32.
  // The division drops fractions, and a negative distance gives 0 rows.
  const int64_t rows = int64_t(distance) * y / 2400;
  return rows > 0 ? uint32_t(rows) : 0;
}
