// The halftoning configuration the core fills for the engine from a page's
// print mode and settings, and the layout of one output row of 1-bit dye
// planes in a single row buffer (each plane row padded to an even length).
#pragma once

#include "core/capability_records.h"
#include "core/engine_records.h"
#include "platform/win_types.h"

#include <cstdint>

// A row may hold at most this many planes; a layout needing more is refused.
inline constexpr uint16_t kMaxPlanes = 18;
inline constexpr uint16_t kMaxDyes = 6;
inline constexpr int32_t kRRErrTooManyPlanes = -1510;

// What the configuration is filled from (a page's data and its context).
struct ConfigurationInputs {
  PrintMode mode{};
  Res_2d resolution2{};  // the page's colour resolution
  bool colourBand = false;
  WORD colourBandWidth = 0;  // pixels
  WORD colourBitsPerPixel = 0;
  DWORD printerClass = 0;
  DWORD halftoning = 0;
  DWORD photoPen = 0;
  WORD paperType = 0;
  WORD printQuality = 0;
  WORD intensity = 0;
  WORD grayScale = 0;
};

struct HalftoneSetup {
  THTDye dyes[kMaxDyes] = {};
  THTConfiguration configuration = {};
  int16_t blackDye = -1;
  int16_t firstColourDye = -1;
  uint16_t blackPlanesPerRow = 1;
};

// Fills `setup` (its configuration points at its own dye array).
void fillConfiguration(const ConfigurationInputs& in, HalftoneSetup& setup);
// The engine's slider for a page's Intensity (0 lightest .. 4 darkest).
uint32_t sliderForIntensity(WORD intensity);

struct PlaneLayout {
  struct Dye {
    uint16_t planesPerLevel;
    uint16_t replication;
    uint16_t planesPerRow;
    uint16_t firstPlane;
  };
  struct Plane {
    uint16_t width; // bytes
    uint16_t dye;
  };
  uint16_t dyeCount = 0;
  Dye dye[kMaxDyes] = {};
  Plane plane[kMaxPlanes] = {};
  uint16_t planeCount = 0;
  uint16_t baseXResolution = 0;
  uint16_t baseYResolution = 0;
  uint32_t bufferSize = 0; // bytes: the plane widths, each rounded up to even
};

// Planes per level of a dye with `levels` levels per pixel.
uint16_t planesPerLevel(uint16_t levels);
// Lays out `count` dyes whose planes are `widths[d]` bytes wide. 0, or -1510
// when the row would need more than kMaxPlanes planes (layout untouched).
int32_t layoutPlanes(const THTDye* dyes, uint16_t count, const uint16_t* widths,
                     PlaneLayout& layout);
// Zeroes the row buffer (layout.bufferSize bytes) and points `planes` (at
// least layout.planeCount) into it; fills `raster`.
void lendRaster(const PlaneLayout& layout, THTDye* dyes, BYTE* buffer, THTPlane* planes,
                THTRaster& raster);
bool allPlanesBlank(const THTRaster& raster);
void exchangePlanes(THTRaster& raster, uint16_t a, uint16_t b);

// The order planes go out in: six planes (K, C high, C low, M high, M low,
// Y high) become K, C high, M high, Y high, C low, M low; others stay.
void sendOrder(THTRaster& raster);
// ORs 1-bit black rows (ink = 1) at `source` resolution into the planes of
// the black dye `dye` (its layout entry `at`): row a into the first planes
// per level, row b (optional) into the next; a source of twice the dye's
// vertical resolution merges a | b, a dye of twice the source's horizontal
// resolution doubles every bit. Every plane written is dirty over its width.
void mergeBlackRows(THTRaster& raster, const PlaneLayout::Dye& at, const THTDye& dye, const BYTE* a,
                    const BYTE* b, uint32_t rowBytes, Res_2d source);
// Rows of a blank band of `distance` 1/2400 inch: at the first pair's y, or
// the second's when that is 0.
uint32_t blankBandRows(int32_t distance, WORD firstY, WORD secondY);
