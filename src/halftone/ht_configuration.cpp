// HTSetConfiguration: the dye-set check, the choice of pixel generator, the
// sizing pass with its buffers and tables, the product loaders and the
// release of everything a configuration holds.
#include "engine.h"

#include "diagnostics.h"
#include "halftone/veltone.h"
#include "qm_internal.h"

#include "platform/crt_random.h"

#include <algorithm>
#include <cstring>

namespace vel::halftone {
namespace {

// Turns a requested dye set, input format, algorithm, product and media into a ready world. A
// request is first normalised and checked, then its rows and tables are sized and allocated, then
// a product loader adds level tables and a colour map, and the configuration is marked as in force
// only at the very end. The world's block holds every handle and buffer, and releaseTables is the
// common way out when a step fails. Sizing uses one walk for both counting and allocating, so a
// memory query and a real configuration report the same number. The resolution factors and colour
// mode written by dyeSetCheck steer the later steps, so it has to run before them.
constexpr uint32_t kMaxDyes = 6;
constexpr uint32_t kPaletteBytes = 1024;

// Plane indices of the error and spacing rows.
enum Plane : uint32_t { kPlaneK = 0, kPlaneC, kPlaneM, kPlaneY, kPlaneCLow, kPlaneMLow };

struct ResolutionPair {
  uint16_t x, y;
};
// The order matters: a six-dye set may use just the leading kSixDyePairs entries, so 1200 x 600
// and 1200 x 1200 are refused for it. A pair inserted near the front would change what six dyes
// accept.
constexpr ResolutionPair kValidPairs[] = {{300, 300}, {600, 300}, {600, 600}, {1200, 600}, {1200, 1200}};
constexpr size_t kSixDyePairs = 3;

bool validPair(const THTDye& dye, bool sixDyes) {
  size_t n = sixDyes ? kSixDyePairs : std::size(kValidPairs);
  for (size_t i = 0; i < n; ++i) {
    if (kValidPairs[i].x == dye.xResolution && kValidPairs[i].y == dye.yResolution) {
      return true;
    }
  }
  return false;
}

// The dye resolution must be a whole multiple of the input resolution on both axes, because the
// quotient becomes the pixel replication factor. 600 from 300 gives 2; 600 from 400 leaves 200 and
// is refused. The zero test must come first, as the remainder below would divide by zero.
bool validFactors(const THTDye& dye, const THTConfiguration& c) {
  if (c.xInputResolution == 0 || c.yInputResolution == 0) {
    return false;
  }
  return dye.xResolution >= c.xInputResolution && dye.xResolution % c.xInputResolution == 0 &&
         dye.yResolution >= c.yInputResolution && dye.yResolution % c.yInputResolution == 0;
}

// Falls back to the first dye when the type is absent, so the result is never null, but the set
// must hold at least one dye. With one dye, every lookup yields that dye.
const THTDye* locate(const THTConfiguration& c, uint32_t type) {
  for (uint32_t i = 0; i < c.dyeCount; ++i) {
    if (c.dyes[i].dyeType == type) {
      return &c.dyes[i];
    }
  }
  return &c.dyes[0];
}

// Compares with the world's own dye copies, since the stored configuration keeps just the caller's
// pointer, whose contents may have changed. The dye counts are compared before the loop, which
// keeps both arrays within their filled part.
bool sameConfiguration(const THTWorld* world, const THTConfiguration& c) {
  const THTConfiguration& w = world->configuration;
  if (w.inputFormat != c.inputFormat || w.xInputResolution != c.xInputResolution ||
      w.yInputResolution != c.yInputResolution || w.maxInputRasterWidth != c.maxInputRasterWidth ||
      w.algorithm != c.algorithm || w.media != c.media || w.product != c.product ||
      w.printQuality != c.printQuality || w.dyeCount != c.dyeCount || w.slider != c.slider ||
      w.grayscaleFlag != c.grayscaleFlag) {
    return false;
  }
  for (uint32_t i = 0; i < c.dyeCount; ++i) {
    const THTDye& a = world->installedDyes[i];
    const THTDye& b = c.dyes[i];
    if (a.levels != b.levels || a.xResolution != b.xResolution || a.yResolution != b.yResolution) {
      return false;
    }
  }
  return true;
}

// Clears the slot as well, so a repeated release finds null and does nothing.
void disposeMemory(CSMemObject** memory) {
  if (*memory != nullptr) {
    QMDisposeMemory(*memory);
    *memory = nullptr;
  }
}

// Allocates a zero-filled memory object of `size` bytes.
bool allocateZeroed(uint32_t size, CSMemObject** out) {
  if (QMAllocMemory(size, out) != 0) {
    return false;
  }
  void* data = nullptr;
  // A failed lock gives the object back and clears the slot, so the caller never holds memory that
  // was not zeroed.
  if (QMLockMemory(*out, &data) != 0) {
    disposeMemory(out);
    return false;
  }
  QMZeroMem(data, size);
  QMUnlockMemory(*out);
  return true;
}

// The handle stays in its slot for the life of the configuration; releaseTables disposes of it.
bool loadKept(uint32_t id, HGLOBAL* handle) {
  return QMLoadResource(kTableResourceType, id, handle, nullptr) == 0;
}

// Sizes (and with `allocate` makes) the buffers and tables of one
// algorithm. Answers false when the algorithm is not supported or a table or
// buffer cannot be had.
class Sizer {
public:
  Sizer(THTWorld* world, bool allocate) : m_world(world), m_allocate(allocate) {}

  // The size is counted before the allocation is tried, and without m_allocate the slot is left
  // untouched and the answer is true.
  bool buffer(uint32_t size, CSMemObject** slot) {
    m_bytes += size;
    return !m_allocate || allocateZeroed(size, slot);
  }
  // A dye row: counted at its size, allocated in whole groups of 8 bytes so
  // that spans rounded up to 8 pixels stay inside it.
  bool dyeRow(uint32_t size, CSMemObject** slot) {
    // A row of 601 bytes is counted as 601 but allocated as 608. The reported total is therefore
    // slightly below what is really taken.
    m_bytes += size;
    return !m_allocate || allocateZeroed((size + 7u) & ~7u, slot);
  }
  // A diffusion row of `length` dye pixels: counted as `counted` bytes,
  // allocated for the span rounded up to 8 pixels (plus the spare cells).
  bool errorRow(uint32_t length, CSMemObject** slot) {
    // Each cell takes 2 bytes, with two spare cells. A length of 601 counts 1206 bytes and
    // allocates 2 * 608 + 4 = 1220.
    m_bytes += 2 * length + 4;
    return !m_allocate || allocateZeroed(2 * ((length + 7u) & ~7u) + 4, slot);
  }
  bool spacingRow(uint32_t length, CSMemObject** slot) {
    // One byte per pixel and one spare: a length of 601 counts 602 bytes and allocates 609.
    m_bytes += length + 1;
    return !m_allocate || allocateZeroed(((length + 7u) & ~7u) + 1, slot);
  }
  // The size enters the count only; it is not compared with the resource that gets loaded.
  bool table(uint32_t id, uint32_t size, HGLOBAL* slot) {
    m_bytes += size;
    return !m_allocate || loadKept(id, slot);
  }
  void add(uint32_t size) { m_bytes += size; }
  uint32_t bytes() const { return m_bytes; }
  THTConfigurationBlock& block() { return m_world->block; }

private:
  THTWorld* m_world;
  bool m_allocate;
  uint32_t m_bytes = 0;
};

// Needs the row lengths that sizeAll stores in the block beforehand. The flag asks for a spacing
// row beside each error row, and sizeAll sets it for more algorithms than kAlgorithmSprings. On
// false, rows already made stay in the block for sizingPass to release.
bool sizeDiffusionRows(Sizer& s, const THTWorld* world, const THTConfiguration& c, bool springs) {
  THTConfigurationBlock& b = s.block();
  uint32_t k = b.kRowLength;
  uint32_t cl = b.colorRowLength;
  std::initializer_list<uint32_t> colourPlanes = {kPlaneC, kPlaneM, kPlaneY};
  // With spacing rows the low planes follow the colour mode alone; without them they also depend
  // on the product, so six dyes on another product get no low error rows here.
  bool lowPlanes = springs ? world->colorMode == 3
                           : (c.product == kProductIstrel && c.dyeCount == 6);
  // K rows use the K length and are left out in mode 1; colour rows use the colour length and are
  // left out in mode 0. The two lengths differ when K is finer than the colours.
  if (world->colorMode != 1) {
    if (springs && !s.spacingRow(k, &b.spacingRows[kPlaneK])) {
      return false;
    }
    if (!s.errorRow(k, &b.errorRows[kPlaneK])) {
      return false;
    }
  }
  if (world->colorMode != 0) {
    for (uint32_t plane : colourPlanes) {
      if (springs && !s.spacingRow(cl, &b.spacingRows[plane])) {
        return false;
      }
      if (!s.errorRow(cl, &b.errorRows[plane])) {
        return false;
      }
    }
    if (lowPlanes) {
      for (uint32_t plane : {kPlaneCLow, kPlaneMLow}) {
        if (springs && !s.spacingRow(cl, &b.spacingRows[plane])) {
          return false;
        }
        if (!s.errorRow(cl, &b.errorRows[plane])) {
          return false;
        }
      }
    }
  }
  return true;
}

bool sizeAll(Sizer& s, THTWorld* world, const THTConfiguration& c) {
  THTConfigurationBlock& b = s.block();
  uint32_t w = c.maxInputRasterWidth;
  // Row lengths are in dye pixels: 2400 input pixels at a factor of 2 make 4800. With a single dye
  // the colour factor is 0, so the colour length is 0 too.
  b.kRowLength = uint32_t{world->kXFactor} * w;
  b.colorRowLength = uint32_t{world->colorXFactor} * w;
  // Dye rows: K first, then the colour dyes in dye order.
  switch (world->colorMode) {
  case 0:
    if (!s.dyeRow(b.kRowLength, &b.dyeRows[0])) {
      return false;
    }
    break;
  case 1:
    for (int i = 0; i < 3; ++i) {
      if (!s.dyeRow(b.colorRowLength, &b.dyeRows[i])) {
        return false;
      }
    }
    break;
  default: {
    // Mode 2 has four rows and the remaining mode six. Row 0 is K at its own length; the others
    // share the colour length.
    uint32_t rows = world->colorMode == 2 ? 4 : 6;
    for (uint32_t i = 0; i < rows; ++i) {
      if (!s.dyeRow(i == 0 ? b.kRowLength : b.colorRowLength, &b.dyeRows[i])) {
        return false;
      }
    }
    break;
  }
  }
  switch (c.algorithm) {
  case kAlgorithmBayer:
    if (!s.table(kMatrix8, kMatrix8Bytes, &b.thresholdMatrix)) {
      return false;
    }
    break;
  case kAlgorithmErrorDiffusion:
    if (!s.table(kMatrix128, kMatrix128Bytes, &b.thresholdMatrix) ||
        !s.table(kDiffusionFED, kDiffusionBytes, &b.diffusionTables) ||
        !sizeDiffusionRows(s, world, c, false)) {
      return false;
    }
    break;
  // setConfiguration refuses this algorithm and kAlgorithmSprings before it sizes anything, but
  // HTMemoryReq calls sizingPass directly and still gets a size for them.
  case kAlgorithmFDAC:
    if (!s.table(kMatrixFDAC, kMatrix128Bytes, &b.thresholdMatrix)) {
      return false;
    }
    break;
  case kAlgorithmSprings:
  case kAlgorithmSpringsFED:
  case kAlgorithmPlaneDependentFED: {
    // This flag picks the matrix and diffusion tables only. The three algorithms all keep spacing
    // rows, hence the constant true passed to sizeDiffusionRows.
    bool springs = c.algorithm == kAlgorithmSprings;
    if (!s.table(springs ? kMatrixFDAC : kMatrix128, kMatrix128Bytes, &b.thresholdMatrix) ||
        !s.table(springs ? kDiffusionSprings : kDiffusionFED, kDiffusionBytes, &b.diffusionTables) ||
        !sizeDiffusionRows(s, world, c, true)) {
      return false;
    }
    break;
  }
  default:
    return false;
  }
  // The palette is added to the total but not allocated in this pass.
  if (c.inputFormat == kInputRGBIndex8) {
    s.add(kPaletteBytes);
  }
  return true;
}

// Level tables: slot sets of K or of the colour dyes.
int32_t loadLevelTables(HGLOBAL* slots, std::initializer_list<uint32_t> ids) {
  int i = 0;
  for (uint32_t id : ids) {
    // An occupied slot is disposed of first, otherwise the load would overwrite the only copy of
    // the old handle.
    if (slots[i] != nullptr) {
      QMDisposeResource(slots[i], nullptr);
      slots[i] = nullptr;
    }
    int32_t result = QMLoadResource(kTableResourceType, id, &slots[i], nullptr);
    if (result != 0) {
      return result;
    }
    ++i;
  }
  return 0;
}

constexpr int32_t kRefused = -1;

// Header of products 8, 9, 11, 13, 16, 17, 18 by quality and media: media
// columns 0, 2, 3, 4, 5, 6, 8, 9 (1 and 7 have none).
struct HeaderRow {
  // Two products can share a row; a row for one product repeats its number so that the same two
  // comparisons serve both kinds.
  uint32_t products[2];
  // One value is enough because draft quality is accepted on plain media only.
  int32_t draft;
  int32_t normal[8];
  int32_t best[8];
};
// Product 9 at normal quality on media 4 reads column 3 and gets 484; product 17 at best quality
// on media 8 reads column 6 and gets 509.
constexpr HeaderRow kHeaderRows[] = {
    {{8, 8}, 451, {452, 454, 460, 458, 460, 456, kRefused, 460}, {453, 455, 461, 459, 461, 457, kRefused, 461}},
    {{9, 9}, 477, {478, 480, 486, 484, 486, 482, kRefused, 486}, {479, 481, 487, 485, 487, 483, kRefused, 487}},
    {{11, 11}, 464, {465, 467, 473, 471, 473, 469, kRefused, 473}, {466, 468, 473, 472, 473, 470, kRefused, 473}},
    {{13, 13}, 490, {491, 493, 499, 497, 499, 495, kRefused, 499}, {492, 494, 499, 498, 499, 496, kRefused, 499}},
    {{16, 17}, 503, {504, 506, 512, 510, 512, 510, 508, 512}, {505, 507, 513, 511, 513, 511, 509, 513}},
    {{18, 18}, 514, {515, 517, 523, 521, 523, 521, 519, 523}, {516, 518, 524, 522, 524, 522, 520, 524}},
};

int32_t headerByQualityAndMedia(const THTConfiguration& c) {
  for (const HeaderRow& row : kHeaderRows) {
    if (c.product != row.products[0] && c.product != row.products[1]) {
      continue;
    }
    if (c.printQuality == kQualityDraft) {
      return c.media == kMediaPlain ? row.draft : kRefused;
    }
    // Media numbers have gaps, so they are mapped to columns instead of being used as an index.
    // Media outside the mapping leave through the default case, so the column is valid at both
    // reads below.
    int column = -1;
    switch (c.media) {
    case 0: column = 0; break;
    case 2: column = 1; break;
    case 3: column = 2; break;
    case 4: column = 3; break;
    case 5: column = 4; break;
    case 6: column = 5; break;
    case 8: column = 6; break;
    case 9: column = 7; break;
    default: return kRefused;
    }
    if (c.printQuality == kQualityNormal) {
      return row.normal[column];
    }
    if (c.printQuality == kQualityBest) {
      return row.best[column];
    }
    return kRefused;
  }
  return kRefused;
}

// Quality plays no part here: the same header serves each media number up to 9 except
// kMediaOldSpecial.
int32_t header450(const THTConfiguration& c) {
  return (c.media == kMediaOldSpecial || c.media > 9) ? kRefused : static_cast<int32_t>(kHeader450);
}

int32_t buildFromHeader(THTWorld* world, const THTConfiguration& c, int32_t header, void* context) {
  // Must precede the cast, which would turn -1 into header number 4294967295.
  if (header == kRefused) {
    return kHTError;
  }
  return buildColorMap(world, c, static_cast<uint32_t>(header), context);
}

bool cHigh300(const THTWorld* w) { return w->colorXResolution == 300 && w->colorYResolution == 300; }

// Three levels take two tables and four take three. The flag extends the three-table set to every
// other level count, two included; without it those counts load nothing and succeed.
int32_t loadColourMultiLevel(THTWorld* w, bool otherLevelsTriple) {
  HGLOBAL* slots = w->block.colorLevelTables;
  if (w->colorLevels == 3) {
    return loadLevelTables(slots, {753, 754});
  }
  if (w->colorLevels == 4 || otherLevelsTriple) {
    return loadLevelTables(slots, {755, 756, 757});
  }
  return 0;
}

// Loads tables only for dyes with unequal resolutions, such as 600 x 300. The higher id goes into
// slot 0, so the order of each list is significant. The colour part is skipped once the K part has
// failed.
int32_t loadLevelTablesAs7(THTWorld* w) {
  int32_t result = 0;
  if (w->colorMode != 1 && w->kNonSquare != 0) {
    result = loadLevelTables(w->block.kLevelTables, {153, 152});
  }
  if (result == 0 && w->colorMode != 0 && w->colorNonSquare != 0) {
    result = loadLevelTables(w->block.colorLevelTables, {251, 250});
  }
  return result;
}

// Level tables come before the colour map in the cases that use both, so a failed table returns
// its code and no map is built. The flags and levels read here come from dyeSetCheck.
int32_t runProductLoader(THTWorld* w, const THTConfiguration& c, void* context) {
  HGLOBAL* k = w->block.kLevelTables;
  HGLOBAL* col = w->block.colorLevelTables;
  int32_t result = 0;
  switch (c.product) {
  case kProductMonoRV:
  case kProductOnePenRV:
  case kProductTwoPenRV:
    // These products have no tables of their own; they get the rule-built map
    // of header 450 so the generators always have a map to read.
    return buildColorMap(w, c, kHeader450, context);
  case kProductMonoArvel:
    if (w->kNonSquare != 0) {
      result = loadLevelTables(k, {151, 150});
    }
    return result != 0 ? result : buildFromHeader(w, c, header450(c), context);
  case kProductColorArvel:
    if (w->colorMode != 1 && w->kNonSquare != 0) {
      result = loadLevelTables(k, {151, 150});
    }
    return result != 0 ? result : buildFromHeader(w, c, header450(c), context);
  // Only a single-dye set gets K tables here, unlike the product above, which also loads them
  // beside colour dyes.
  case kProductBisk:
    if (w->colorMode == 0 && w->kNonSquare != 0) {
      result = loadLevelTables(k, {151, 150});
    }
    return result != 0 ? result : buildFromHeader(w, c, header450(c), context);
  case kProductOnePCCorlin:
    // The branches exclude each other: a colour set can load colour tables only, and K tables are
    // considered for a single dye only.
    if (w->colorMode != 0 && w->colorNonSquare != 0) {
      result = loadLevelTables(col, {251, 250});
    } else if (w->colorMode == 0 && w->kNonSquare != 0) {
      result = loadLevelTables(k, {153, 152});
    }
    return result != 0 ? result : buildFromHeader(w, c, header450(c), context);
  case kProductTwoPCCorlin:
  case kProductGorvik:
    result = loadLevelTablesAs7(w);
    return result != 0 ? result : buildFromHeader(w, c, header450(c), context);
  case kProductDunmar:
  case kProductHirvo:
    if ((w->colorMode == 0 || w->colorMode == 2) && w->kLevels == 4) {
      result = loadLevelTables(k, {750, 751, 752});
    }
    // The test on result keeps an error of the K tables from being overwritten by a successful
    // colour load.
    if (result == 0 && w->colorMode == 2) {
      result = loadColourMultiLevel(w, false);
    }
    return result != 0 ? result : buildFromHeader(w, c, headerByQualityAndMedia(c), context);
  case kProductElsk:
  case kProductFenwold:
  case kProductKellup:
    // Colour tables are needed at 300 x 300 only, and K gets no level tables for these products.
    if (w->colorMode != 0 && cHigh300(w)) {
      result = loadColourMultiLevel(w, false);
    }
    return result != 0 ? result : buildFromHeader(w, c, headerByQualityAndMedia(c), context);
  // This loader brings in a pair of six-dye maps and does not go through buildFromHeader.
  case kProductIstrel:
    return loadIstrelTables(w, &c, context);
  case kProductJaskor:
  case kProductJaskorPlus:
    if ((w->colorMode == 0 || w->colorMode == 2) && w->kXResolution == 300 && w->kLevels == 4) {
      result = loadLevelTables(k, {750, 751, 752});
    }
    if (result == 0 && w->colorMode == 2) {
      // Passing true loads the three-table set for two-level colours as well.
      result = loadColourMultiLevel(w, true);
    }
    return result != 0 ? result : buildFromHeader(w, c, headerByQualityAndMedia(c), context);
  default:
    return kHTError;
  }
}

// Product numbers 14 and 15 are the gap. The accepted range has to stay in step with the cases of
// runProductLoader.
bool hasLoader(uint32_t product) { return product <= 13 || (product >= 16 && product <= 18); }

} // namespace

// The C run-time generator of the calling thread.
void seedRandom(uint32_t seed) { vel::platform::crtSrand(seed); }

int32_t drawRandom() { return vel::platform::crtRand(); }

// Accepts sets of 1, 4 or 6 dyes. All refusals happen before the first write to the world, so a
// refused set leaves its earlier values in place.
bool dyeSetCheck(THTWorld* w, const THTConfiguration& c) {
  if (c.dyes == nullptr || (c.dyeCount != 1 && c.dyeCount != 4 && c.dyeCount != 6)) {
    return false;
  }
  // In a four-dye set the low dyes resolve to the first dye; they are looked at only in the
  // six-dye branch below.
  const THTDye& k = *locate(c, kDyeKHigh);
  const THTDye& cHigh = *locate(c, kDyeCHigh);
  const THTDye& cLow = *locate(c, kDyeCLow);
  const THTDye& mHigh = *locate(c, kDyeMHigh);
  const THTDye& mLow = *locate(c, kDyeMLow);
  const THTDye& yHigh = *locate(c, kDyeYHigh);
  const bool six = c.dyeCount == 6;
  if (!validPair(k, six) || !validFactors(k, c)) {
    return false;
  }
  const THTDye& colour = c.dyeCount == 1 ? c.dyes[0] : cHigh;
  // validFactors has already ruled out a zero divisor and a remainder, so these quotients are
  // exact.
  uint16_t kxf = static_cast<uint16_t>(k.xResolution / c.xInputResolution);
  uint16_t kyf = static_cast<uint16_t>(k.yResolution / c.yInputResolution);
  uint16_t cxf = 0, cyf = 0;
  if (c.dyeCount != 1) {
    if (!validPair(cHigh, six) || !validFactors(cHigh, c)) {
      return false;
    }
    cxf = static_cast<uint16_t>(cHigh.xResolution / c.xInputResolution);
    cyf = static_cast<uint16_t>(cHigh.yResolution / c.yInputResolution);
    if (c.dyeCount == 4) {
      // M and Y must match C High horizontally because the colour rows share one length. K may be
      // finer than the colours but not coarser: K at 600 x 600 over colours at 300 x 300 passes,
      // the reverse does not.
      if (mHigh.xResolution != cHigh.xResolution || yHigh.xResolution != cHigh.xResolution ||
          kxf < cxf || kyf < cyf) {
        return false;
      }
    } else if (cLow.xResolution != cHigh.xResolution || mHigh.xResolution != cHigh.xResolution ||
               mLow.xResolution != cHigh.xResolution || yHigh.xResolution != cHigh.xResolution) {
      return false;
    }
  }
  w->kLevels = k.levels;
  w->colorLevels = colour.levels;
  w->kXResolution = k.xResolution;
  w->kYResolution = k.yResolution;
  w->colorXResolution = colour.xResolution;
  w->colorYResolution = colour.yResolution;
  w->kXFactor = kxf;
  w->kYFactor = kyf;
  w->colorXFactor = cxf;
  w->colorYFactor = cyf;
  w->kNonSquare = k.xResolution != k.yResolution ? 1 : 0;
  // Forced to 0 for a single dye, although its resolutions are copied to the colour fields too;
  // this keeps the colour level tables from being loaded.
  w->colorNonSquare = c.dyeCount != 1 && colour.xResolution != colour.yResolution ? 1 : 0;
  w->colorMode = c.dyeCount == 1 ? 0 : c.dyeCount == 4 ? 2 : 3;
  w->systemArchitecture = QMSystemArchitecture();
  // In a single-dye set the C High lookup yields that one dye, so it can set this flag as well.
  w->color600Quad = cHigh.xResolution == 600 && cHigh.yResolution == 600 && cHigh.levels == 4 ? 1 : 0;
  return true;
}

// Answers 1 on success and 0 on refusal, with the byte count 0 in that case. When allocating, a
// refusal has already released the world's tables, so the caller need not do it. Without
// allocation the world is still written by dyeSetCheck, which is why HTMemoryReq passes a scratch
// world.
int32_t sizingPass(THTWorld* world, const THTConfiguration& c, uint32_t* bytes, bool allocate,
                   void* context) {
  *bytes = 0;
  if (!dyeSetCheck(world, c)) {
    if (allocate) {
      releaseTables(world, context);
    }
    return 0;
  }
  Sizer sizer(world, allocate);
  if (!sizeAll(sizer, world, c)) {
    if (allocate) {
      releaseTables(world, context);
    }
    return 0;
  }
  *bytes = sizer.bytes();
  return 1;
}

void releaseTables(THTWorld* world, void* /*context*/) {
  THTConfigurationBlock& b = world->block;
  // A resource handle added to the block must be listed here too, because the memset below would
  // wipe it without disposing of it.
  for (HGLOBAL* handle :
       {&b.thresholdMatrix, &b.kLevelTables[0], &b.kLevelTables[1], &b.kLevelTables[2], &b.colorLevelTables[0],
        &b.colorLevelTables[1], &b.colorLevelTables[2], &b.nodeOffsetTable, &b.furtherTables[0],
        &b.furtherTables[1], &b.furtherTables[2], &b.sixDyeMaps[0], &b.sixDyeMaps[1], &b.diffusionTables}) {
    if (*handle != nullptr) {
      QMDisposeResource(*handle, nullptr);
      *handle = nullptr;
    }
  }
  disposeMemory(&b.colorCache);
  disposeMemory(&b.colorMap);
  for (uint32_t i = 0; i < kMaxDyes; ++i) {
    disposeMemory(&b.dyeRows[i]);
    disposeMemory(&b.spacingRows[i]);
    disposeMemory(&b.errorRows[i]);
  }
  // Runs after the disposals, since it erases the slots they read. It also resets the row lengths
  // and the output row counter.
  std::memset(&world->block, 0, sizeof world->block);
  world->paletteState = 0;
  world->configured = 0;
}

// HTSetConfigurationIstrel also enters here directly, so the colour mode and resolution flags of
// an earlier dyeSetCheck must be in the world, and the map slots may already be filled.
int32_t loadIstrelTables(THTWorld* w, const THTConfiguration* c, void* /*context*/) {
  int32_t result = loadLevelTablesAs7(w);
  if (result != 0) {
    return result;
  }
  uint32_t first = 0;
  // Each media selects two consecutive resources: media 2 loads 174 and 175. Media 1 and those
  // above 8 are refused.
  switch (c->media) {
  case 0: first = 172; break;
  case 2: first = 174; break;
  case 3:
  case 5: first = 176; break;
  case 4:
  case 6: first = 170; break;
  case 7: first = 178; break;
  case 8: first = 180; break;
  default: return kHTError;
  }
  for (uint32_t i = 0; i < 2; ++i) {
    if (w->block.sixDyeMaps[i] != nullptr) {
      QMDisposeResource(w->block.sixDyeMaps[i], nullptr);
      w->block.sixDyeMaps[i] = nullptr;
    }
    result = QMLoadResource(kTableResourceType, first + i, &w->block.sixDyeMaps[i], nullptr);
    if (result != 0) {
      // The first map may already be loaded at this point; it stays in its slot until a release.
      return result;
    }
  }
  return 0;
}

namespace {

// A dye of more than 2 levels above the set's lowest vertical resolution: the
// band loop would give it one plane per level pass while the core lays out
// planes per level times its replication.
bool tallMultiLevelDye(const THTConfiguration& c) {
  uint16_t lowest = 0xFFFF;
  for (uint32_t i = 0; i < c.dyeCount; ++i) {
    lowest = std::min(lowest, c.dyes[i].yResolution);
  }
  for (uint32_t i = 0; i < c.dyeCount; ++i) {
    // With colours at 300 x 300, a four-level K at 600 x 600 is caught, while a two-level K
    // passes. A single dye is itself the lowest and is never caught.
    if (c.dyes[i].levels > 2 && c.dyes[i].yResolution > lowest) {
      return true;
    }
  }
  return false;
}

// A dye whose planes no kernel of the algorithm would fill: a level count
// the kernels do not know, a multi-level dye the matrix kernel (8 levels, or
// unequal resolutions) or the Springs kernel (unequal resolutions) leaves
// untouched, or six dyes without the six-dye maps only product 12 loads.
// The C High / M High pair of algorithm 7 falls back to the single-plane
// kernels in the band loop instead.
bool dyeWithoutKernel(const THTConfiguration& c) {
  if (c.dyeCount == 6 && c.product != kProductIstrel) {
    return true;
  }
  for (uint32_t i = 0; i < c.dyeCount; ++i) {
    const THTDye& d = c.dyes[i];
    if (d.levels != 2 && d.levels != 3 && d.levels != 4 && d.levels != 8) {
      return true;
    }
    // Two-level dyes have a kernel in each algorithm, so the tests below concern multi-level dyes
    // only.
    if (d.levels == 2) {
      continue;
    }
    const bool square = d.xResolution == d.yResolution;
    switch (c.algorithm) {
    case kAlgorithmBayer:
      if (!square || d.levels == 8) {
        return true;
      }
      break;
    case kAlgorithmSpringsFED:
      if (!square) {
        return true;
      }
      break;
    case kAlgorithmPlaneDependentFED:
      // Only K at best quality is refused for unequal resolutions; other dyes and qualities go on.
      if (!square && d.dyeType == kDyeKHigh && c.printQuality == kQualityBest) {
        return true;
      }
      break;
    default:
      break;
    }
  }
  return false;
}

} // namespace

// Normalises the caller's structure in place, so product, algorithm and grayscale flag may differ
// afterwards. These changes come before the comparison with the installed configuration, which
// stores the normalised values; otherwise repeating a request would rebuild everything. A refusal
// also drops the configuration in force before it.
int32_t setConfiguration(THTWorld* w, THTConfiguration* c, void* context) {
  if (c->product == kProductIstrel && c->dyeCount != 6) {
    c->product = kProductGorvik;
  }
  if (c->dyeCount == 1) {
    c->grayscaleFlag = 1;
  }
  if (c->algorithm == kAlgorithmFDAC || c->algorithm == kAlgorithmSprings) {
    releaseTables(w, context);
    return kHTError;
  }
  // Precedes every access to the dyes. The upper bound also limits the copy into installedDyes at
  // the end.
  if (c->dyes == nullptr || c->dyeCount > kMaxDyes) {
    releaseTables(w, context);
    return kHTError;
  }
  if (c->algorithm == kAlgorithmPlaneDependentFED && c->dyeCount == 4) {
    for (uint32_t i = 0; i < 4; ++i) {
      const THTDye& d = c->dyes[i];
      // One such dye is enough to move the whole set to plain error diffusion, for instance a
      // two-level C at 300 x 300 beside a K at 600 x 600.
      if (d.xResolution == 300 && d.yResolution == 300 && (d.levels == 2 || d.levels == 3)) {
        c->algorithm = kAlgorithmErrorDiffusion;
        break;
      }
    }
  }
  if (c->algorithm == kAlgorithmPlaneDependentFED && c->dyeCount == 1) {
    releaseTables(w, context);
    return kHTError;
  }
  if (w->configured != 0) {
    // An unchanged request returns with the tables, diffusion rows and random sequence as they
    // are, so accumulated error carries on.
    if (sameConfiguration(w, *c)) {
      return 0;
    }
    releaseTables(w, context);
  }
  // Every rebuild restarts the sequence from the same seed, for the calling thread only.
  seedRandom(1);
  // The answer is held back so that the diagnostics record refused sets too.
  bool checked = dyeSetCheck(w, *c);
  diagnosticsDump(w->diagnostics, *c, QMSystemArchitecture());
  if (!checked) {
    releaseTables(w, context);
    return kHTError;
  }
  if (tallMultiLevelDye(*c)) {
    releaseTables(w, context);
    return kHTPlaneLayoutRefused;
  }
  if (dyeWithoutKernel(*c)) {
    releaseTables(w, context);
    return kHTDyeWithoutKernel;
  }
  // Empties all slots before sizing, because the loaders dispose of whatever non-null handle they
  // find. A configuration that was in force has been released above.
  std::memset(&w->block, 0, sizeof w->block);
  switch (c->inputFormat) {
  case kInputRGBChunkyRow:
    // Six dyes use one generator whatever the input format; the other modes choose by format.
    if (w->colorMode == 3) {
      w->pixelGenerator = generateSixDye;
    } else {
      // The packed variant needs both the build constant and the matching processor.
      const bool packed = kPackedChunkyOnMMX && w->systemArchitecture == kArchIntelPentiumMMX;
      w->pixelGenerator = packed ? generateChunkyPacked : generateChunky;
    }
    break;
  case kInputRGB32:
    w->pixelGenerator = w->colorMode == 3 ? generateSixDye : generateRGB32;
    break;
  case kInputRGBIndex8:
    w->pixelGenerator = w->colorMode == 3 ? generateSixDye : generateIndex8;
    break;
  default:
    releaseTables(w, context);
    return kHTError;
  }
  uint32_t bytes = 0;
  // No release here: the allocating pass has already done it on failure.
  if (sizingPass(w, *c, &bytes, true, context) == 0) {
    return kHTError;
  }
  if (!hasLoader(c->product)) {
    releaseTables(w, context);
    return kHTError;
  }
  int32_t result = runProductLoader(w, *c, context);
  if (result < 0) {
    releaseTables(w, context);
    return result;
  }
  // This copies the dye pointer, not the dyes, hence the separate copy below.
  w->configuration = *c;
  std::memcpy(w->installedDyes, c->dyes, sizeof(THTDye) * c->dyeCount);
  // Set last, so that a failure anywhere above never leaves a half-built configuration marked as
  // usable.
  w->configured = 1;
  return 0;
}

} // namespace vel::halftone
