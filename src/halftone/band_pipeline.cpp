// HTHalfToneBand: the band loop. Each input row is fetched through the
// core's callbacks, trimmed of white at both ends to a span aligned to 8
// pixels, turned into dye rows by the configured pixel generator and
// halftoned plane by plane into the rasters the core lends per output row.
// The loop also keeps the error and spacing rows of the diffusion kernels
// cleared outside the inked span and across runs of white rows.
#include "halftone/veltone.h"

#include "diagnostics.h"
#include "engine.h"
#include "kernels.h"

#include <algorithm>
#include <cstring>

using namespace vel::halftone;

namespace vel::halftone {
namespace {

// Halftones one band of rows for an active page. HTHalfToneBand is the entry and turns exceptions
// into an error code; halftoneBand locks the tables, and for each input row fetchRow yields the
// inked span. For each output row a raster is borrowed, and if there is ink the matrix rows and
// error cells are pointed at the span, the pixel generator runs, setUpPlanes builds one state per
// dye and runKernels prints them; then the raster is sent. That order matters, because every step
// reads pointers the step before left in w->band or w->planeStates. Error rows, output row counter
// and direction counter outlive the call, while w->band is zeroed at its start.
enum Plane : uint32_t { kPlaneK = 0, kPlaneC, kPlaneM, kPlaneY, kPlaneCLow, kPlaneMLow, kPlanes };

// Largest rowCount a call accepts; zero rows are accepted too and fetch nothing.
constexpr uint32_t kMaxRows = 65535;
// Value of every spacing cell after a clear. It is written with memset, so it has to stay a single
// byte.
constexpr BYTE kSpacingFill = 72;

// These two algorithms may store one cell per two dye pixels (planeHalved) and get the cyan and
// magenta states linked as partners in setUpPlanes.
bool springsAlgorithm(uint32_t a) { return a == kAlgorithmSpringsFED || a == kAlgorithmPlaneDependentFED; }
// True for the algorithms that carry error from row to row. For any other, the loop neither clears
// nor points at error rows and does not widen the span.
bool diffusionAlgorithm(uint32_t a) { return a == kAlgorithmErrorDiffusion || springsAlgorithm(a); }

// In colour mode 1 plane 0 is not treated as K, so the colour factors and the colour cell count
// apply to it as well.
bool isKPlane(const THTWorld* w, uint32_t plane) { return plane == kPlaneK && w->colorMode != 1; }

// Cells of a plane's error row from cell 0 (cell -1 lies before it).
uint32_t planeCells(const THTWorld* w, uint32_t plane) {
  return diffusionRowCells(w, isKPlane(w, plane));
}

// Dye pixels per input pixel across the row: a K dye at 600 dpi fed by 300 dpi input has factor 2,
// so input pixel 8 starts at dye pixel 16.
uint32_t planeFactor(const THTWorld* w, uint32_t plane) {
  return isKPlane(w, plane) ? w->kXFactor : w->colorXFactor;
}

// A halved plane keeps one cell for two dye pixels. Every conversion from pixels to cells must ask
// this first, or it would address cells at twice the right distance.
bool planeHalved(const THTWorld* w, uint32_t plane) {
  if (!springsAlgorithm(w->configuration.algorithm)) {
    return false;
  }
  return isKPlane(w, plane) ? w->kNonSquare != 0 : w->colorNonSquare != 0;
}

// The error cells [from, to) and spacing cells [spacingFrom, spacingTo) of
// one plane, clipped to the row.
void clearCells(THTWorld* w, uint32_t plane, int32_t from, int32_t to, int32_t spacingFrom, int32_t spacingTo) {
  // The ranges may run past either end of the row, as callers pass them unclipped; both are cut to
  // the row here. A plane without an error or spacing row is passed over.
  const int32_t cells = static_cast<int32_t>(planeCells(w, plane));
  if (int16_t* e = w->band.errorBase[plane]; e != nullptr) {
    // Error rows have a real cell at index -1, so the lower limit is -1 here but 0 for the spacing
    // row.
    from = std::max(from, -1);
    to = std::min(to, cells);
    for (int32_t i = from; i < to; ++i) {
      e[i] = 0;
    }
  }
  if (BYTE* sp = w->band.spacingBase[plane]; sp != nullptr) {
    spacingFrom = std::max(spacingFrom, 0);
    spacingTo = std::min(spacingTo, cells);
    // An empty or reversed range must not reach memset, where a negative length would become a
    // huge size_t.
    if (spacingFrom < spacingTo) {
      std::memset(sp + spacingFrom, kSpacingFill, static_cast<size_t>(spacingTo - spacingFrom));
    }
  }
}

// Clears the whole error and spacing rows of every plane (the first band of
// a page and the first white row of a run).
void resetRows(THTWorld* w) {
  // Starts at -1 so that the error cell before the row is cleared along with the others.
  for (uint32_t plane = 0; plane < kPlanes; ++plane) {
    const int32_t cells = static_cast<int32_t>(planeCells(w, plane));
    clearCells(w, plane, -1, cells, 0, cells);
  }
}

// Clears the cells left of `first` and right of `last` (input pixels) that
// the previous inked row may have written.
void clearSpanEdges(THTWorld* w, uint32_t first, uint32_t last, uint32_t previousLast) {
  for (uint32_t plane = 0; plane < kPlanes; ++plane) {
    if (w->band.errorBase[plane] == nullptr) {
      continue;
    }
    const uint32_t f = planeFactor(w, plane);
    const bool halved = planeHalved(w, plane);
    // Multiplies before halving. With factor 2, input pixel 8 is cell 16 in a full plane and cell
    // 8 in a halved one.
    auto cell = [&](uint32_t pixel) { return static_cast<int32_t>(halved ? pixel * f / 2 : pixel * f); };
    if (first > 0) {
      const int32_t n = cell(first);
      clearCells(w, plane, -1, n, 0, n);
    }
    // Only needed when the previous span reached further right. With last 32, previousLast 48 and
    // factor 2, s is 64 and n is 32: error cells 64 to 96 and spacing cells 64 to 95 are cleared.
    // The error range is one cell longer than the spacing range.
    if (last < previousLast) {
      const int32_t s = cell(last);
      const int32_t n = cell(previousLast) - s;
      clearCells(w, plane, s, s + n + 1, s, s + n);
    }
  }
}

// Part of a row to halftone. A row without ink keeps the defaults, so test first before using
// last.
struct Span {
  int32_t first = -1; // input pixel, -1 for a row without ink
  uint32_t last = 0;  // exclusive
};

// The row's valid pixels [begin, end); false when the descriptor does not
// fit the configured width.
bool rowBounds(const THTInputRow& row, uint32_t maxWidth, uint32_t minStep, uint32_t* begin, uint32_t* end) {
  // Besides missing data this refuses a step too small for the pixel format and a valid range that
  // ends beyond the row's own width. The trim functions index the data without further checks and
  // rely on it.
  if (row.data == nullptr || row.step < minStep || row.width > maxWidth ||
      uint32_t{row.firstPixel} + row.pixelCount > row.width) {
    return false;
  }
  *begin = row.firstPixel;
  *end = uint32_t{row.firstPixel} + row.pixelCount;
  return true;
}

// first rounded down to 8; last = min(width, last inked pixel + 1 rounded up to 8).
template <class White>
Span trimWith(uint32_t begin, uint32_t end, uint32_t width, White white) {
  // Scans inwards from both ends. For a 64 pixel row with ink at 20 to 29, i stops at 20 and j at
  // 30, which gives the span 16 to 32.
  Span span;
  uint32_t i = begin;
  while (i < end && white(i)) {
    ++i;
  }
  if (i == end) {
    return span;
  }
  span.first = static_cast<int32_t>(i & ~7u);
  uint32_t j = end;
  // Stops at i + 1 because pixel i is already known to hold ink, so the span cannot become empty.
  while (j > i + 1 && white(j - 1)) {
    --j;
  }
  // The cap at width means the span's length need not be a multiple of 8: with width 29 and ink in
  // pixel 28, last is 29 and not 32.
  span.last = std::min(width, (j + 7u) & ~7u);
  return span;
}

// Looks at bytes 1 to 3 of each pixel and ignores byte 0, so a pixel is white whatever byte 0
// holds.
Span trimRGB32(const THTInputRow& row, uint32_t begin, uint32_t end) {
  return trimWith(begin, end, row.width, [&](uint32_t i) {
    const BYTE* p = row.data + size_t{i} * row.step;
    return p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF;
  });
}

Span trimChunky(const THTChunkyRow& rows, uint32_t begin, uint32_t end) {
  const uint32_t step = rows.red.step;
  // The AND of the three bytes is 0xFF only when each of them is 0xFF. Red's step and width serve
  // all three colours, which fetchRow has checked beforehand.
  return trimWith(begin, end, rows.red.width, [&](uint32_t i) {
    const size_t at = size_t{i} * step;
    return (rows.red.data[at] & rows.green.data[at] & rows.blue.data[at]) == 0xFF;
  });
}

Span trimIndex8(const THTWorld* w, const THTInputRow& row, uint32_t begin, uint32_t end) {
  // White is judged by the dyes a palette entry gives, not by its RGB value, so paletteDyes must
  // be built before the first fetch. The entry without ink is all ones in colour mode 3 and zero
  // in the others.
  const uint32_t whiteEntry = w->colorMode == 3 ? 0xFFFFFFFFu : 0u;
  return trimWith(begin & ~7u, end, row.width,
                  [&](uint32_t i) { return w->paletteDyes[row.data[size_t{i} * row.step]] == whiteEntry; });
}

int32_t fetchRow(THTWorld* w, void* context, Span* span, uint32_t* step) {
  // Returns 0 for a usable row. A negative callback answer is passed on and a descriptor that does
  // not fit gives kHTError; a positive callback answer counts as success.
  const uint32_t maxWidth = w->configuration.maxInputRasterWidth;
  uint32_t begin = 0, end = 0;
  int32_t result = 0;
  switch (w->configuration.inputFormat) {
  case kInputRGBChunkyRow: {
    if (w->callbacks.GetInputRasterChunkyRow == nullptr) {
      return kHTError;
    }
    THTChunkyRow& rows = w->chunkyRow;
    // Starts from an empty descriptor, so a callback that leaves a field alone cannot pass on the
    // pointer or width of the previous row.
    rows = THTChunkyRow{};
    if ((result = w->callbacks.GetInputRasterChunkyRow(&rows, context)) < 0) {
      return result;
    }
    uint32_t b[3], e[3];
    // The three colours are later indexed with red's step and up to red's width, so the steps must
    // be equal and green and blue must be at least as wide as red.
    if (!rowBounds(rows.red, maxWidth, 1, &b[0], &e[0]) || !rowBounds(rows.green, maxWidth, 1, &b[1], &e[1]) ||
        !rowBounds(rows.blue, maxWidth, 1, &b[2], &e[2]) || rows.green.step != rows.red.step ||
        rows.blue.step != rows.red.step || rows.green.width < rows.red.width || rows.blue.width < rows.red.width) {
      return kHTError;
    }
    begin = std::min({b[0], b[1], b[2]});
    end = std::min<uint32_t>(begin + std::max({e[0] - b[0], e[1] - b[1], e[2] - b[2]}), rows.red.width);
    *span = trimChunky(rows, begin, end);
    *step = rows.red.step;
    // After a successful fetch exactly one of band.chunky and band.row is set, in keeping with the
    // input format.
    w->band.chunky = &rows;
    w->band.row = nullptr;
    break;
  }
  case kInputRGB32:
  case kInputRGBIndex8: {
    const bool rgb = w->configuration.inputFormat == kInputRGB32;
    auto get = rgb ? w->callbacks.GetInputRaster32 : w->callbacks.GetInputRasterIndex8;
    if (get == nullptr) {
      return kHTError;
    }
    THTInputRow& row = w->inputRow;
    row = THTInputRow{};
    if ((result = get(&row, context)) < 0) {
      return result;
    }
    // A 32-bit pixel needs a step of at least 4, since the trim reads up to byte 3; an index needs
    // only 1.
    if (!rowBounds(row, maxWidth, rgb ? 4 : 1, &begin, &end)) {
      return kHTError;
    }
    *span = rgb ? trimRGB32(row, begin, end) : trimIndex8(w, row, begin, end);
    *step = row.step;
    w->band.row = &row;
    w->band.chunky = nullptr;
    break;
  }
  default:
    return kHTError;
  }
  w->rowWidth = w->configuration.inputFormat == kInputRGBChunkyRow ? w->chunkyRow.red.width : w->inputRow.width;
  if (span->first >= 0 && static_cast<uint32_t>(span->first) >= span->last) {
    span->first = -1;
  }
  return 0;
}

// Runs right after the fetch, before the loop widens the span, and also for white rows, which are
// passed on with the blank flag set. Formats with a single data pointer fill only the first of the
// three.
void captureFetchedRow(THTWorld* w, const Span& span) {
  THTDiagnostics* d = w->diagnostics;
  if (d == nullptr || d->captureOn == 0) {
    return;
  }
  const BYTE* rows[3] = {nullptr, nullptr, nullptr};
  if (w->configuration.inputFormat == kInputRGBChunkyRow) {
    rows[0] = w->chunkyRow.red.data;
    rows[1] = w->chunkyRow.green.data;
    rows[2] = w->chunkyRow.blue.data;
  } else {
    rows[0] = w->inputRow.data;
  }
  captureRow(d, w->configuration, w->rowWidth, span.first < 0, rows);
}

struct Matrix {
  const BYTE* data = nullptr;
  uint32_t mask = 0;
  uint32_t shift = 0;
  uint32_t offset = 0; // M/Y rows and columns
  uint32_t kPhase = 0;
};

// Reads a four-byte header, of which the first three bytes are used, then the cells. The mask must
// be one less than the row length: mask 7 with shift 3 passes (8 == 8), mask 7 with shift 4 fails
// (8 against 16). Without this the masked row times the row length would not address whole rows.
bool readMatrix(const BYTE* resource, Matrix* m) {
  if (resource == nullptr) {
    return false;
  }
  m->mask = resource[0];
  m->shift = resource[1];
  m->offset = resource[2];
  m->kPhase = m->offset / 2;
  m->data = resource + 4;
  return (m->mask + 1) == (1u << m->shift);
}

// Picks the threshold rows for the current output row, wrapping with the mask. When K is taller
// than colour it uses kYFactor matrix rows per raster: with factor 2, phase 2, mask 7 and r = 3
// the rows are 8 and 9, wrapped to 0 and 1. M and Y share a row that lies m.offset rows away from
// C's.
void selectMatrixRows(THTWorld* w, const Matrix& m, bool kTall) {
  THTBandArea& band = w->band;
  const uint32_t r = w->block.outputRowCounter;
  auto rowAt = [&](uint32_t row) { return m.data + ((row & m.mask) << m.shift); };
  if (w->colorMode != 1) {
    const uint32_t kRow = kTall ? uint32_t{w->kYFactor} * r + m.kPhase : m.kPhase + r;
    band.matrixRows[0] = rowAt(kRow);
    band.matrixRows[1] = rowAt(uint32_t{w->kYFactor} * r + m.kPhase + 1);
    band.columnPhase[0] = static_cast<uint16_t>(m.kPhase);
  }
  if (w->colorMode != 0) {
    band.columnPhase[1] = 0;
    band.columnPhase[2] = band.columnPhase[3] = static_cast<uint16_t>(m.offset);
    band.matrixRows[2] = rowAt(r);
    band.matrixRows[3] = rowAt(m.offset + r);
  }
}

// The plane of a dye type (error, spacing and matrix rows).
int32_t planeOfDye(uint32_t type) {
  // A dye that gives -1 gets no matrix, error or spacing row; K Low and Y Low are such dyes, and
  // setUpPlanes skips them.
  switch (type) {
  case kDyeKHigh: return kPlaneK;
  case kDyeCHigh: return kPlaneC;
  case kDyeMHigh: return kPlaneM;
  case kDyeYHigh: return kPlaneY;
  case kDyeCLow: return kPlaneCLow;
  case kDyeMLow: return kPlaneMLow;
  default: return -1;
  }
}

// Chooses by algorithm, level count and, for algorithm 7, dye and print quality. An unknown
// algorithm gives null, which runKernels takes as nothing to print.
THTKernel selectKernel(const THTWorld* w, uint32_t levels, uint32_t type) {
  const bool binary = levels == 2;
  switch (w->configuration.algorithm) {
  case kAlgorithmBayer:
    return binary ? MatrixDitherBinary : MatrixDitherMultiLevel;
  case kAlgorithmErrorDiffusion:
    return binary ? DiffuseBinary : DiffuseMultiLevel;
  case kAlgorithmSpringsFED:
    return binary ? SpringsDiffuseBinary : SpringsDiffuseMultiLevel;
  case kAlgorithmPlaneDependentFED: {
    const bool best = w->configuration.printQuality == kQualityBest;
    if (binary) {
      return type == kDyeKHigh && best ? SpringsDiffuseBinary : DiffuseBinary;
    }
    if (type == kDyeKHigh) {
      return best ? SpringsDiffuseMultiLevel : DiffuseMultiLevel;
    }
    // Y High, and C High and M High whenever the pair kernel cannot take
    // them (runKernels): the 600 dpi ladder for its own 4 levels.
    const bool high = type == kDyeYHigh || type == kDyeCHigh || type == kDyeMHigh;
    return high && w->color600Quad != 0 && levels == 4 ? DiffuseQuad600 : DiffuseMultiLevel;
  }
  default:
    return nullptr;
  }
}

// The level tables of the rules the tables 753/754 (3 levels) and 755-757
// (4 levels) hold, for a multi-level dye whose product loads none: the
// matrix kernel writes nothing without them.
struct RuleLevelTables {
  // Each table stretches one part of the value range to 0 to 255, with the darkest step at index
  // 0. For value 200 the 3-level tables give 145 and 255; for value 100 the 4-level tables give 0,
  // 45 and 255.
  BYTE three[2][256];
  BYTE four[3][256];
  RuleLevelTables() {
    for (int v = 0; v < 256; ++v) {
      three[0][v] = static_cast<BYTE>(v < 128 ? 0 : 2 * v - 255);
      three[1][v] = static_cast<BYTE>(v == 0 ? 0 : std::min(255, 2 * v - 1));
      four[0][v] = static_cast<BYTE>(v <= 170 ? 0 : 3 * v - 510);
      four[1][v] = static_cast<BYTE>(v <= 85 ? 0 : std::min(255, 3 * v - 255));
      four[2][v] = static_cast<BYTE>(std::min(255, 3 * v));
    }
  }
};

// A loaded set is kept only if complete. If one needed table is missing, all are replaced, so
// loaded and computed tables are not mixed within a dye. Dyes with other level counts than 3 or 4
// keep what they were given.
void setLevelTables(THTPlaneState& s, const BYTE* const* tables) {
  std::copy(tables, tables + 3, s.levelTables);
  const bool missing = s.levelTables[0] == nullptr || s.levelTables[1] == nullptr ||
                       (s.levels == 4 && s.levelTables[2] == nullptr);
  if (!missing || (s.levels != 3 && s.levels != 4)) {
    return;
  }
  // Built once and kept for the life of the program, so the pointers stored in the plane states
  // stay valid.
  static const RuleLevelTables rules;
  for (uint32_t i = 0; i < 3; ++i) {
    s.levelTables[i] = s.levels == 3 ? (i < 2 ? rules.three[i] : nullptr) : rules.four[i];
  }
}

// Points one output pointer at the span's first byte of a plane and marks
// the plane's dirty range; false when the plane cannot hold the span.
BYTE* planeOutput(THTPlane& plane, uint32_t firstPixel, uint32_t pixelCount) {
  // Works in whole bytes: first pixel 16 and 48 pixels need bytes 2 to 7, so the plane must be at
  // least 8 bytes wide. A refusal returns null, leaves the dirty range alone and makes setUpPlanes
  // drop the dye.
  if (plane.data == nullptr || firstPixel / 8 + pixelCount / 8 > plane.width) {
    return nullptr;
  }
  plane.dirtyOffset = static_cast<uint16_t>(firstPixel / 8);
  plane.dirtyLength = static_cast<uint16_t>(pixelCount / 8);
  return plane.data + firstPixel / 8;
}

int32_t setUpPlanes(THTWorld* w, const Matrix& m) {
  THTRaster* raster = w->currentRaster;
  const uint32_t algorithm = w->configuration.algorithm;
  const bool diffusion = diffusionAlgorithm(algorithm);
  const uint32_t dyes = std::min<uint32_t>(raster->dyeCount, 6);
  // With this product and six dyes, the light cyan and magenta are coupled in place of the
  // full-strength ones.
  const bool sixDyeSet = w->configuration.product == kProductIstrel && raster->dyeCount == 6;
  // Counts only rasters with ink, as white rows do not get here, and wraps at 16 bits. Its lowest
  // bit makes the kernels change direction from one raster to the next.
  w->block.directionCounter = (w->block.directionCounter + 1) & 0xFFFFu;
  int32_t pairC = -1, pairM = -1;
  uint32_t cursor = 0;
  THTBandArea& band = w->band;
  for (uint32_t i = 0; i < dyes; ++i) {
    THTPlaneState& s = w->planeStates[i];
    // Clears what the last raster left, above all errorRow, whose null value is tested further
    // down.
    s = THTPlaneState{};
    const THTDye& dye = raster->dyes[i];
    s.dyeType = dye.dyeType;
    const bool coupled = sixDyeSet ? (dye.dyeType == kDyeMLow || dye.dyeType == kDyeCLow)
                                   : (dye.dyeType == kDyeMHigh || dye.dyeType == kDyeCHigh);
    if (coupled) {
      s.paired = 1;
      (dye.dyeType == kDyeCHigh || dye.dyeType == kDyeCLow ? pairC : pairM) = static_cast<int32_t>(i);
    }
    s.square = dye.xResolution == dye.yResolution ? 1 : 0;
    s.matrixMask = static_cast<uint16_t>(m.mask);
    s.levels = dye.levels;
    s.leftToRight = static_cast<uint16_t>(w->block.directionCounter & 1u);
    // A dye with a finer vertical resolution prints two rows into one raster and uses its second
    // plane for the second row. More than two levels need that plane themselves, hence the
    // refusal.
    const bool taller = dye.yResolution > raster->baseYResolution;
    if (taller && dye.levels > 2) {
      return kHTPlaneLayoutRefused;
    }
    const THTInputRow& row = w->dyeRows[i];
    uint32_t count = row.data != nullptr ? row.pixelCount : 0;
    s.firstPixel = row.firstPixel;
    s.values = row.data != nullptr ? row.data + row.firstPixel : nullptr;
    // One plane for 2 levels, two for 3 or 4 levels or for a taller binary dye, three for 8
    // levels.
    const uint32_t planesNeeded = 1 + (dye.levels > 2 || taller ? 1 : 0) + (dye.levels == 8 ? 1 : 0);
    if (cursor + planesNeeded > raster->planeCount || raster->planes == nullptr) {
      count = 0; // no planes left for this dye: it prints nothing
    }
    BYTE** outs[3] = {&s.out0, &s.out1, &s.out2};
    for (uint32_t p = 0; p < planesNeeded && count != 0; ++p) {
      *outs[p] = planeOutput(raster->planes[cursor + p], s.firstPixel, count);
      if (*outs[p] == nullptr) {
        count = 0;
      }
    }
    s.pixelCount = static_cast<uint16_t>(count);
    s.skip = count == 0 ? 1 : 0;
    s.kernel = selectKernel(w, dye.levels, dye.dyeType);
    // The first of the two rows always runs left to right; runKernels then turns the direction
    // round for the second.
    if (taller) {
      s.matrixRow2 = band.matrixRows[1];
      s.leftToRight = 1;
    }
    if (dye.levels > 2) {
      setLevelTables(s, dye.dyeType == kDyeKHigh ? band.kLevelTables : band.colorLevelTables);
    }
    if (diffusion) {
      s.diffusionTables = band.diffusionTables;
    }
    const int32_t plane = planeOfDye(dye.dyeType);
    if (plane >= 0) {
      const uint32_t matrixSlot = plane == kPlaneK ? 0 : (plane == kPlaneC || plane == kPlaneCLow) ? 2 : 3;
      const uint32_t phaseSlot = plane == kPlaneK ? 0 : (plane == kPlaneC || plane == kPlaneCLow) ? 1 : 2;
      s.matrixRow = band.matrixRows[matrixSlot];
      s.columnPhase = band.columnPhase[phaseSlot];
      if (diffusion) {
        s.errorRow = band.errorSpan[plane];
        s.spacing = band.spacingSpan[plane];
        // Drawn per dye and raster, so the result depends on how many draws came before. Adding or
        // dropping a draw changes every later row of the page.
        s.phase = static_cast<uint16_t>(drawRandom() & 255);
      }
      if (s.errorRow == nullptr && diffusion) {
        s.skip = 1; // no diffusion rows for this plane in the configuration
      }
    }
    if ((dye.dyeType == kDyeKHigh && w->configuration.product != kProductIstrel && w->greyAllowed == 0) ||
        dye.dyeType == kDyeKLow || dye.dyeType == kDyeYLow) {
      s.skip = 1;
    }
    // Advances for skipped dyes too, so the following dyes still find their own planes.
    cursor += planesNeeded;
  }
  // Linking waits until all states are filled, because each side copies the other's values and
  // spacing pointers and either dye may come first in the list.
  if (springsAlgorithm(algorithm) && dyes > 1 && pairC >= 0 && pairM >= 0) {
    THTPlaneState& c = w->planeStates[pairC];
    THTPlaneState& mState = w->planeStates[pairM];
    c.partnerIndex = static_cast<BYTE>(pairM);
    c.partnerValues = mState.values;
    c.partnerSpacing = mState.spacing;
    mState.partnerIndex = static_cast<BYTE>(pairC);
    mState.partnerValues = c.values;
    mState.partnerSpacing = c.spacing;
  }
  return 0;
}

// The M High state that algorithm 7 diffuses together with the C High state
// `c`, or -1 when the pair kernel cannot take them: a six-dye set (where C
// Low and M Low are the coupled planes), level counts the pair kernel does
// not handle or that differ, or a plane without its span. The two dyes then
// get the single-plane kernels of their level count.
int32_t pairPartner(const THTWorld* w, const THTPlaneState& c, uint32_t dyes) {
  // partnerIndex is 0 when nothing was linked, so the index alone proves nothing; the checks on
  // the partner's dye type and paired flag below decide.
  if (c.dyeType != kDyeCHigh || c.paired == 0 || c.partnerIndex >= dyes || c.skip != 0) {
    return -1;
  }
  const THTPlaneState& m = w->planeStates[c.partnerIndex];
  const bool levelsFit = w->color600Quad != 0 ? c.levels == 4 : (c.levels == 4 || c.levels == 8);
  if (m.dyeType != kDyeMHigh || m.paired == 0 || m.skip != 0 || m.levels != c.levels || !levelsFit ||
      m.pixelCount != c.pixelCount) {
    return -1;
  }
  return c.partnerIndex;
}

void runKernels(THTWorld* w, void* context) {
  const THTRaster* raster = w->currentRaster;
  const uint32_t dyes = std::min<uint32_t>(raster->dyeCount, 6);
  const bool planeDependent = w->configuration.algorithm == kAlgorithmPlaneDependentFED;
  int32_t pairedM = -1;
  if (planeDependent) {
    // The partner is found before anything prints, since M High may stand before C High in the
    // list and must then be left for the pair kernel.
    for (uint32_t i = 0; i < dyes && pairedM < 0; ++i) {
      if (raster->dyes[i].dyeType == kDyeCHigh) {
        pairedM = pairPartner(w, w->planeStates[i], dyes);
      }
    }
  }
  for (uint32_t i = 0; i < dyes; ++i) {
    THTPlaneState& s = w->planeStates[i];
    const THTDye& dye = raster->dyes[i];
    if (pairedM >= 0 && static_cast<uint32_t>(pairedM) == i) {
      continue; // diffused with C High
    }
    if (pairedM >= 0 && dye.dyeType == kDyeCHigh && s.partnerIndex == static_cast<uint32_t>(pairedM)) {
      THTPlaneState& m = w->planeStates[pairedM];
      (w->color600Quad != 0 ? DiffusePlanePair600 : DiffusePlanePair)(&s, &m, context);
      continue;
    }
    if (s.skip != 0 || s.kernel == nullptr) {
      continue;
    }
    s.kernel(&s, context);
    // Prints the same values once more for the second row of a taller dye, from right to left;
    // setUpPlanes has supplied its matrix row and plane.
    if (dye.yResolution > raster->baseYResolution) {
      s.leftToRight = s.leftToRight != 0 ? 0 : 1;
      s.secondPass = 1;
      s.kernel(&s, context);
    }
  }
}

int32_t halftoneBand(THTWorld* w, uint32_t rowCount, void* context) {
  if (w->pageState != kHTStateActive || w->configured == 0) {
    return kHTError;
  }
  if (rowCount > kMaxRows) {
    return kHTError;
  }
  // Must come before the lock, which fills this area with addresses. Planes without an error row
  // keep null pointers from here on.
  std::memset(&w->band, 0, sizeof w->band);
  const BYTE* resource = nullptr;
  // A lock can fail half way, so whatever it did take is released before returning.
  if (LockBandTables(w, &resource) != 0) {
    UnlockBandTables(w);
    return kHTError;
  }
  const uint32_t algorithm = w->configuration.algorithm;
  const bool diffusion = diffusionAlgorithm(algorithm);
  bool blankRun = false;
  // The counter and the error rows start afresh only here; later bands of the page continue from
  // them, so a page may be cut into bands of differing heights.
  if (w->firstBandOfPage != 0) {
    w->block.outputRowCounter = 0;
    if (diffusion) {
      resetRows(w);
    }
    blankRun = true;
    w->firstBandOfPage = 0;
  }
  Matrix matrix;
  bool failed = !readMatrix(resource, &matrix);
  if (!failed) {
    w->band.matrixMask = static_cast<BYTE>(matrix.mask);
  }
  // The palette has to be ready before the first fetch, as trimIndex8 looks for white in it. After
  // a failure the state goes back to 0, so the next band builds it again.
  if (!failed && w->configuration.inputFormat == kInputRGBIndex8 && w->paletteState != 2 &&
      buildPalette(w, context) != 0) {
    w->paletteState = 0;
    failed = true;
  }
  const bool kTall = w->colorMode == 2 && w->colorYFactor < w->kYFactor;
  // Rasters per input row. With K at 600 and colour at 300 dpi from 300 dpi input this is 1, and K
  // fits its two rows into that one raster.
  const uint32_t outputRows = w->colorMode == 0 ? w->kYFactor : w->colorYFactor;
  // The last span of the band before is not kept, so the full width is assumed and the first inked
  // row clears everything to its right.
  uint32_t previousLast = w->configuration.maxInputRasterWidth;
  int32_t sendResult = 0;
  int32_t failure = kHTError;
  bool locked = true;
  for (uint32_t input = 1; input <= rowCount && !failed; ++input) {
    Span span;
    uint32_t step = 1;
    if (fetchRow(w, context, &span, &step) != 0) {
      failed = true;
      break;
    }
    captureFetchedRow(w, span);
    uint32_t byteOffset = span.first >= 0 ? static_cast<uint32_t>(span.first) * step : 0;
    if (diffusion) {
      if (span.first >= 0) {
        blankRun = false;
        // Diffusion starts 8 input pixels before the span. first is a multiple of 8, so when it is
        // above 0 the subtraction cannot go below zero: 16 to 32 becomes 8 to 32.
        if (span.first > 0) {
          span.first -= 8;
          byteOffset -= 8 * step;
        }
        // Uses the widened span, so error held in the 8 extra pixels is kept.
        clearSpanEdges(w, static_cast<uint32_t>(span.first), span.last, previousLast);
        previousLast = span.last;
      } else if (!blankRun) {
        resetRows(w);
        blankRun = true;
      }
    }
    for (uint32_t out = 0; out < outputRows && !failed; ++out) {
      THTRaster* raster = nullptr;
      // White rows borrow and send a raster as well; they only miss out the generator and the
      // kernels.
      if (w->callbacks.GetQMRaster == nullptr || w->callbacks.GetQMRaster(&raster, context) < 0 ||
          raster == nullptr) {
        failed = true;
        break;
      }
      w->currentRaster = raster;
      if (span.first < 0) {
        w->band.cacheValid = 0;
        w->band.previousValid = 0;
      } else {
        selectMatrixRows(w, matrix, kTall);
        THTBandArea& band = w->band;
        band.spanLength = static_cast<uint16_t>(span.last - static_cast<uint32_t>(span.first));
        band.byteOffset = static_cast<int32_t>(byteOffset);
        band.firstPixel = static_cast<int32_t>(byteOffset / step);
        // Moves each row pointer to the span's first cell: with first pixel 8 and factor 2 that is
        // cell 16, or 8 in a halved plane. These pointers are rebuilt for each inked output row,
        // so a new lock in between does no harm.
        for (uint32_t plane = 0; plane < kPlanes && diffusion; ++plane) {
          if (band.errorBase[plane] == nullptr) {
            continue;
          }
          const uint32_t pixel = static_cast<uint32_t>(band.firstPixel) * planeFactor(w, plane);
          const uint32_t cell = planeHalved(w, plane) ? pixel / 2 : pixel;
          band.errorSpan[plane] = band.errorBase[plane] + cell;
          band.spacingSpan[plane] = band.spacingBase[plane] != nullptr ? band.spacingBase[plane] + cell : nullptr;
        }
        THTDiagnostics* d = w->diagnostics;
        const bool timing = d != nullptr && d->timingOn != 0;
        if (timing) {
          stopwatchStart(d->pixelStopwatch);
        }
        w->pixelGenerator(w, context);
        if (timing) {
          stopwatchStop(d->pixelStopwatch);
          stopwatchStart(d->halftoneStopwatch);
        }
        int32_t setUp = setUpPlanes(w, matrix);
        if (setUp != 0) {
          failure = setUp;
          failed = true;
          break;
        }
        runKernels(w, context);
        if (timing) {
          stopwatchStop(d->halftoneStopwatch);
        }
      }
      bool released = false;
      // The tables are unlocked before a send that may yield. If that unlock fails the band ends,
      // but the borrowed raster is still sent first.
      if (w->callbacks.SendRasterMayYield != nullptr && w->callbacks.SendRasterMayYield(context) != 0) {
        released = true;
        locked = false;
        if (UnlockBandTables(w) != 0) {
          failed = true;
        }
      }
      const int32_t sent = w->callbacks.SendQMRaster != nullptr ? w->callbacks.SendQMRaster(raster, context)
                                                                  : kHTError;
      // Counts the row before the answer is looked at, so a row whose send failed is included.
      w->block.outputRowCounter += 1;
      sendResult = sent;
      if (sent < 0) {
        failed = true;
        break;
      }
      // The lock may return another address, so the matrix is read again before the next output
      // row uses it.
      if (released && !failed) {
        locked = LockBandTables(w, &resource) == 0;
        if (!locked || !readMatrix(resource, &matrix)) {
          failed = true;
        }
      }
    }
  }
  // The second test covers a new lock that failed but still left a matrix address behind.
  const int32_t unlocked = locked || w->band.matrix != nullptr ? UnlockBandTables(w) : 0;
  // The answer to the last send takes precedence, even a positive one; an answer from an earlier
  // row is overwritten by the next send.
  if (sendResult != 0) {
    return sendResult;
  }
  return failed || unlocked != 0 ? failure : 0;
}

} // namespace
} // namespace vel::halftone

int32_t HTHalfToneBand(THTWorld* world, uint32_t rowCount, void* context) {
  // No exception leaves this function; the tables are unlocked on that path as well, so the next
  // band can lock them again.
  try {
    return halftoneBand(world, rowCount, context);
  } catch (...) {
    if (world != nullptr) {
      UnlockBandTables(world);
    }
    return kHTError;
  }
}
