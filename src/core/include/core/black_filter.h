// The black filter: a row filter over the renderer's output rows that puts
// a checkerboard of cyan and magenta dots under the interior of solid black
// areas. It works on a window of three consecutive rows, so each row comes
// out one row late; KFFlush hands out the row still held.
//
// The state is one caller-provided block (KFGetBuffSize bytes, 8-byte
// aligned) holding the private rasters and the three mask rows. The
// renderer argument is passed along and never used. Single-threaded.
#pragma once

#include "core/engine_records.h"
#include "platform/win_types.h"

#include <cstdint>

inline constexpr int32_t kKFErrType = -1410;

// Filter types: black at the colour resolution (or twice it horizontally),
// black doubled both ways, multi-level colour.
inline constexpr uint32_t kKFTypeOneBit = 0;
inline constexpr uint32_t kKFTypeOneBitDoubled = 1;
inline constexpr uint32_t kKFTypeMultiLevel = 2;
// Black-to-colour ratios: same x; black x doubled; both doubled.
inline constexpr uint32_t kKFRatioSame = 0;
inline constexpr uint32_t kKFRatioDoubleX = 1;
inline constexpr uint32_t kKFRatioDoubleXY = 2;

// The planes of the rows the filter takes and gives back: their count and
// widths, and which of them are the black, second black (the black dye's
// next plane; the black plane itself for type 0), cyan-high and
// magenta-high planes. The private rasters are laid out the same way, so a
// row comes out with every plane it went in with.
inline constexpr uint16_t kKFMaxPlanes = 18;
struct KFLayout {
  uint16_t planeCount = 0;
  uint16_t blackPlane = 0;
  uint16_t secondBlackPlane = 0;
  uint16_t cyanPlane = 0;
  uint16_t magentaPlane = 0;
  uint16_t width[kKFMaxPlanes] = {}; // bytes
};

struct KFMaskRow {
  BYTE* data;
  uint32_t size;  // bytes
  uint16_t start; // marked span, bytes
  uint16_t length;
};

// The head of the state block; the rasters and rows follow it.
struct KFState {
  uint32_t type;
  uint32_t ratio;
  THTRaster* rasterA; // the row being filtered
  THTRaster* rasterB; // the newest row
  THTDye dyes[4];
  uint16_t blackPlane;
  uint16_t secondBlackPlane;
  uint16_t cyanPlane;
  uint16_t magentaPlane;
  KFMaskRow* previous;
  KFMaskRow* current;
  KFMaskRow* next;
  KFMaskRow maskRows[3];
  uint32_t parity;
  uint32_t window; // 0 empty, 1 one row held, 2 steady
  BYTE pairTable[256];
  uint32_t totalSize;
  uint32_t blackBytes;  // (black row bytes + 7) & ~3
  uint32_t colourBytes; // (colour row bytes + 7) & ~3
};

// KFGetBuffSize and KFInit lay the private rasters out as black planes
// first (one, two for types 1 and 2), then cyan, magenta, yellow (two planes
// each for type 2); the Layout forms take the layout of the caller's rows.
VEL_EXPORT uint32_t KFGetBuffSize(uint32_t type, uint32_t blackRowBytes, uint32_t colourRowBytes);
// 0, or -1410 for a type other than 0..2.
VEL_EXPORT int32_t KFInit(void* state, uint32_t type, uint32_t ratio, const THTDye* dyes,
                          uint32_t blackRowBytes, uint32_t colourRowBytes, void* renderer);
// The type's own layout, for rows of those widths.
KFLayout KFTypeLayout(uint32_t type, uint32_t blackRowBytes, uint32_t colourRowBytes);
// 0 for a type other than 0..2 or a layout of no plane, more than
// kKFMaxPlanes or plane indexes outside it.
uint32_t KFGetLayoutBuffSize(uint32_t type, const KFLayout& layout, uint32_t colourRowBytes);
// 0, or -1410 for such a type or layout.
int32_t KFInitLayout(void* state, uint32_t type, uint32_t ratio, const THTDye* dyes,
                     const KFLayout& layout, uint32_t blackRowBytes, uint32_t colourRowBytes);
// True when rows of `raster` fit the state's private rasters: as many
// planes, none wider.
bool KFAcceptsRaster(const void* state, const THTRaster& raster);
// 1 when `out` now holds a finished row, 0 when the row was kept.
VEL_EXPORT int32_t KFProcessRaster(void* state, const THTRaster* in, THTRaster* out,
                                   void* renderer);
// 1 when the held row went into `out`, 0 when nothing was held.
VEL_EXPORT int32_t KFFlush(void* state, THTRaster* out, void* renderer);
// Hand the whole block to the save and restore callbacks (which refuse: -5).
VEL_EXPORT int32_t KFSaveState(void* state, void* context);
VEL_EXPORT int32_t KFRestoreState(void* state, void* context);

struct PlaneLayout;

namespace vel::core {
// The black filter for rows of `layout` (the renderer's plane layout of the
// `dyes`, black dye `blackDye`): its type, ratio and plane layout.
struct BlackFilterChoice {
  uint32_t type = 0;
  uint32_t ratio = 0;
  uint16_t blackPlanes = 1; // planes of the black dye in a row
  KFLayout layout;
};
// False for a layout the filter cannot handle: no black, cyan-high or
// magenta-high dye; more than two black planes; black at other than the
// colour's resolution or twice it (twice vertically only with twice
// horizontally, as two one-bit rows).
bool chooseBlackFilter(const PlaneLayout& layout, const THTDye* dyes, int blackDye,
                       BlackFilterChoice& choice);

// Resets a plane's dirty range to the span from its first to its last
// nonzero byte (0, 0 when it holds none).
void trimPlaneDirty(THTPlane& plane);
} // namespace vel::core
