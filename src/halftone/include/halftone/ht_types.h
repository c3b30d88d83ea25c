// Records and enumerations of the halftoning engine's interface: the world a
// job keeps, the configuration the core fills per band, the rows and rasters
// the core lends through the callback table, and the per-plane kernel state.
//
// These records stay inside one process and hold pointers: they keep the
// documented field order, their sizes are sizeof (the size handed to the
// SaveData and RestoreData callbacks is sizeof(THTWorld)).
#pragma once

#include "base/os_services.h"
#include "platform/win_types.h"

#include <cstdint>

class CSMemObject;

// Result codes of the engine.
inline constexpr int32_t kHTError = -1400;
inline constexpr int32_t kHTPlatformError = -1415;
// A multi-level dye whose vertical resolution exceeds the lowest of the set:
// the core and the engine do not agree on its planes, so it is refused.
inline constexpr int32_t kHTPlaneLayoutRefused = -1401;
// A dye that no kernel of the configured algorithm can fill (a level count
// or resolution the kernels do not handle, or six dyes without the six-dye
// maps): its planes would stay empty, so the configuration is refused.
inline constexpr int32_t kHTDyeWithoutKernel = -1402;
inline constexpr int32_t kHTOutOfMemory = -1450;

enum THTDyeType : uint32_t {
  kDyeKHigh = 0,
  kDyeKLow = 1,
  kDyeCHigh = 2,
  kDyeCLow = 3,
  kDyeMHigh = 4,
  kDyeMLow = 5,
  kDyeYHigh = 6,
  kDyeYLow = 7,
};

enum THTAlgorithm : uint32_t {
  kAlgorithmBayer = 0,
  kAlgorithmCluster = 1,
  kAlgorithmErrorDiffusion = 2,
  kAlgorithmIMED = 3,
  kAlgorithmFDAC = 4,
  kAlgorithmSprings = 5,
  kAlgorithmSpringsFED = 6,
  kAlgorithmPlaneDependentFED = 7,
};

enum THTProductType : uint32_t {
  kProductMonoRV = 0,
  kProductMonoArvel = 1,
  kProductColorArvel = 2,
  kProductOnePenRV = 3,
  kProductTwoPenRV = 4,
  kProductBisk = 5,
  kProductOnePCCorlin = 6,
  kProductTwoPCCorlin = 7,
  kProductDunmar = 8,
  kProductElsk = 9,
  kProductGorvik = 10,
  kProductHirvo = 11,
  kProductIstrel = 12,
  kProductFenwold = 13,
  kProductJaskor = 16,
  kProductJaskorPlus = 17,
  kProductKellup = 18,
};

enum THTSlider : uint32_t {
  kSliderDarkest = 0,
  kSliderDark = 1,
  kSliderMiddle = 2,
  kSliderLight = 3,
  kSliderLightest = 4,
};

enum TQMMediaType : uint32_t {
  kMediaPlain = 0,
  kMediaOldSpecial = 1,
  kMediaLomar = 2,
  kMediaTransparency = 3,
  kMediaGlossy = 4,
  kMediaMirrit = 5,
  kMediaNessek = 6,
  kMediaOvlin = 7,
  kMediaVarel = 8,
};

enum TQMQualityType : uint32_t {
  kQualityBest = 0,
  kQualityNormal = 1,
  kQualityDraft = 2,
};

enum TQMSourceRasterInputFormat : uint32_t {
  kInputRGBChunkyRow = 0,
  kInputRGB32 = 1,
  kInputRGBIndex8 = 2,
};

// TQMSysArch (the processor class) is the common services' type.
inline constexpr uint32_t kArchIntel386 = TQMSysArchI386;
inline constexpr uint32_t kArchIntel486 = TQMSysArchI486;
inline constexpr uint32_t kArchIntelPentium = TQMSysArchPentium;
inline constexpr uint32_t kArchIntelPentiumMMX = TQMSysArchPentiumMMX;
inline constexpr uint32_t kArchInvalid = TQMSysArchNotX86;

enum TQMOS : uint32_t {
  kOSWin32s = 0,
  kOSWindows95 = 1,
  kOSWindowsNT = 2,
  kOSOther = 4,
};

// One dye of a configuration or a raster. The elements of a dye array follow
// each other without gaps (10 bytes each).
#pragma pack(push, 1)
struct THTDye {
  uint32_t dyeType; // THTDyeType
  uint16_t levels;  // levels per pixel
  uint16_t xResolution; // dpi
  uint16_t yResolution; // dpi
};
#pragma pack(pop)
static_assert(sizeof(THTDye) == 10);

// One lent row: `step` bytes between successive pixels.
struct THTInputRow {
  BYTE* data;
  uint16_t width;      // pixels
  uint16_t firstPixel;
  uint16_t pixelCount;
  uint32_t step;
};

// Red, green and blue rows of one chunky input row; white is 0xFF in all three.
struct THTChunkyRow {
  THTInputRow red;
  THTInputRow green;
  THTInputRow blue;
};

// One plane row: 1 bit per pixel, leftmost pixel in bit 7, 1 = ink.
struct THTPlane {
  BYTE* data;
  uint16_t width;        // bytes
  uint16_t dirtyOffset;  // bytes
  uint16_t dirtyLength;  // bytes
  uint32_t reserved;
};

struct THTRaster {
  THTDye* dyes;
  THTPlane* planes;
  uint16_t planeCount;
  uint16_t dyeCount;
  uint16_t baseXResolution;
  uint16_t baseYResolution;
};

struct THTConfiguration {
  THTDye* dyes;
  uint16_t dyeCount;
  uint32_t inputFormat; // TQMSourceRasterInputFormat
  uint16_t xInputResolution;
  uint16_t yInputResolution;
  uint16_t maxInputRasterWidth; // pixels
  uint32_t algorithm;           // THTAlgorithm
  uint32_t media;               // TQMMediaType
  uint32_t product;             // THTProductType
  uint32_t printQuality;        // TQMQualityType
  uint32_t slider;              // THTSlider
  uint16_t grayscaleFlag;       // 0 or 1
};

struct THTWorld;

// The core's callbacks. Every one returns 0 on success and receives the
// caller's context last; the engine treats positive results as success.
struct THTCallbacks {
  int32_t (*SendRasterMayYield)(void* context);
  int32_t (*GetInputRasterChunkyRow)(THTChunkyRow* row, void* context);
  int32_t (*GetInputRaster32)(THTInputRow* row, void* context);
  int32_t (*GetInputRasterIndex8)(THTInputRow* row, void* context);
  int32_t (*GetQMRaster)(THTRaster** raster, void* context);
  int32_t (*SendQMRaster)(THTRaster* raster, void* context);
  int32_t (*SaveData)(THTWorld* world, uint32_t size, void* context);
  int32_t (*RestoreData)(THTWorld* world, uint32_t size, void* context);
  // Answers the palette colour shifted left by 8: byte 1 red, 2 green, 3 blue.
  int32_t (*GetIndexColor)(uint32_t index, void* context);
};

struct THTPlaneState;
using THTKernel = void (*)(THTPlaneState* state, void* context);
using THTPixelGenerator = void (*)(THTWorld* world, void* context);

// Per-dye kernel state, rebuilt for every output row that carries ink.
struct THTPlaneState {
  uint32_t dyeType;
  uint32_t paired;
  BYTE partnerIndex;
  uint16_t pixelCount;
  BYTE* values;
  BYTE* partnerValues;
  BYTE* out0;
  BYTE* out1;
  BYTE* out2;
  const BYTE* matrixRow;
  const BYTE* matrixRow2;
  uint16_t columnPhase;
  uint16_t firstPixel;
  uint16_t matrixMask;
  const BYTE* levelTables[3];
  uint16_t levels;
  const int16_t* diffusionTables;
  int16_t* errorRow;
  BYTE* spacing;
  BYTE* partnerSpacing;
  uint16_t phase;
  uint16_t leftToRight;
  uint32_t square;
  uint32_t secondPass;
  uint32_t skip;
  THTKernel kernel;
};

// Tables and buffers of the installed configuration. Zeroed before every
// new configuration is sized and after every release.
struct THTConfigurationBlock {
  uint32_t directionCounter;
  uint32_t outputRowCounter;
  HGLOBAL thresholdMatrix;
  HGLOBAL kLevelTables[3];
  HGLOBAL colorLevelTables[3];
  HGLOBAL nodeOffsetTable;
  CSMemObject* colorCache;
  CSMemObject* colorMap;
  HGLOBAL furtherTables[3]; // never filled
  HGLOBAL sixDyeMaps[2];
  CSMemObject* dyeRows[6]; // K first, then the colour dyes in dye order
  uint32_t kRowLength;     // K x factor x max input raster width
  uint32_t colorRowLength; // colour x factor x max input raster width
  HGLOBAL diffusionTables;
  CSMemObject* spacingRows[6];
  CSMemObject* errorRows[6];
};

// Per-call working area of HTHalfToneBand, zeroed at the start of every call.
// The pixel generators read the span and the locked tables from here.
struct THTBandArea {
  // The current span.
  uint16_t spanLength;        // input pixels
  const THTInputRow* row;     // the row (RGB 32, Index 8)
  const THTChunkyRow* chunky; // the three channel rows (RGB Chunky Row)
  int32_t byteOffset;         // of the span's first pixel within the row
  int32_t firstPixel;         // index of the span's first pixel
  uint16_t columnPhase[4];    // K, C, M, Y
  // The previous row (row-repeat mode of the generators).
  uint32_t previousValid;
  const BYTE* previousChannels[3];
  int32_t previousByteOffset;
  int32_t previousFirstPixel;
  uint16_t previousPixelCount;
  uint32_t cacheValid;
  // Locked tables of the configuration (null when absent).
  const BYTE* kLevelTables[3];
  const BYTE* colorLevelTables[3];
  const BYTE* nodeOffsets;   // NodeOffsetTable, 512 x 8 little-endian u16
  uint32_t* colorCache;      // 4096 x {key, value}, as u32 pairs
  BYTE* colorMap;            // 17 x 17 x 17 nodes of K, C, M, Y
  const BYTE* sixDyeMaps[2]; // ColorMap9 pair
  const int16_t* diffusionTables;
  const BYTE* matrix;        // threshold matrix resource (header first)
  BYTE matrixMask;
  const BYTE* matrixRows[4]; // K, K second row, C, M/Y
  int16_t* errorBase[6];
  int16_t* errorSpan[6];
  BYTE* spacingBase[6];
  BYTE* spacingSpan[6];
};

// The engine's per-job record. The core allocates nothing: HTInitWorld
// creates it and hands back both the memory object and the locked pointer.
struct THTWorld {
  THTCallbacks callbacks;
  uint32_t context16; // always 0: the 16-bit bridge is never selected
  // Band-pipeline fields of the current call.
  THTChunkyRow chunkyRow;
  THTInputRow inputRow;
  uint32_t chunkyRow16;
  uint32_t inputRow16;
  uint32_t raster16;
  uint16_t rowWidth;
  THTConfiguration configuration; // last installed with success
  uint16_t kLevels;
  uint16_t colorLevels;
  uint16_t kXResolution;
  uint16_t colorXResolution;
  uint16_t kYResolution;
  uint16_t colorYResolution;
  uint32_t colorMode; // 0 K only, 1 three colours, 2 K + three colours, 3 six dyes
  uint32_t kNonSquare;
  uint32_t colorNonSquare;
  uint16_t colorXFactor;
  uint16_t colorYFactor;
  uint16_t kXFactor;
  uint16_t kYFactor;
  uint32_t color600Quad;
  uint32_t systemArchitecture; // TQMSysArch
  BYTE mixingBlock[32];
  BYTE greyAllowed;
  uint16_t colorMapId;
  uint16_t greyCurveId;
  THTPixelGenerator pixelGenerator;
  THTConfigurationBlock block;
  THTBandArea band;
  uint32_t paletteDyes[256];
  uint32_t jobState;  // 0 idle, 2 active
  uint32_t pageState; // 0 idle, 2 active
  uint32_t paletteState;
  uint32_t firstBandOfPage;
  uint32_t configured;
  THTInputRow dyeRows[6];
  THTRaster* currentRaster; // the band word
  THTPlaneState planeStates[6];
  struct THTDiagnostics* diagnostics;
  // Copy of the installed configuration's dyes: the caller refills its own
  // array between bands, so the "same configuration" test compares with this.
  THTDye installedDyes[6];
};

inline constexpr uint32_t kHTStateIdle = 0;
inline constexpr uint32_t kHTStateActive = 2;
