// Internal interfaces between the engine's parts: configuration and tables,
// colour maps and pixel generators, and the band-table locking that the band
// pipeline and the generators share.
#pragma once

#include "halftone/ht_types.h"

#include <cstdint>
#include <span>

namespace vel::halftone {

// Table ids (type 300).
inline constexpr uint32_t kMatrix8 = 100;
inline constexpr uint32_t kMatrixFDAC = 101;
inline constexpr uint32_t kMatrix128 = 105;
inline constexpr uint32_t kDiffusionSprings = 130;
inline constexpr uint32_t kDiffusionFED = 131;
inline constexpr uint32_t kNodeOffsetTable = 132;
inline constexpr uint32_t kFirstColorMap = 350;
inline constexpr uint32_t kHeader450 = 450;
inline constexpr uint32_t kFirstSliderCurve = 600;
inline constexpr uint32_t kFirstGreyCurve = 650;

inline constexpr uint32_t kMatrix8Bytes = 68;
inline constexpr uint32_t kMatrix128Bytes = 16388;
inline constexpr uint32_t kDiffusionBytes = 1536;
inline constexpr uint32_t kNodeOffsetBytes = 8192;
inline constexpr uint32_t kColorMapNodes = 17 * 17 * 17;
inline constexpr uint32_t kColorMapBytes = kColorMapNodes * 4; // 19652
inline constexpr uint32_t kColorMap9Bytes = 9 * 9 * 9 * 4;      // 2916
inline constexpr uint32_t kHeaderBytes = 168;
inline constexpr uint32_t kCurveBytes = 256;
inline constexpr uint32_t kCacheEntries = 4096;
inline constexpr uint32_t kCacheBytes = kCacheEntries * 8;
inline constexpr uint32_t kUnsupportedSize = 0x10000;

// The C run-time generator of the calling thread, with its published
// arithmetic; seeded with 1 by every accepted configuration.
void seedRandom(uint32_t seed);
int32_t drawRandom();

// Configuration (HTSetConfiguration and its parts).
int32_t setConfiguration(THTWorld* world, THTConfiguration* configuration, void* context);
int32_t loadIstrelTables(THTWorld* world, const THTConfiguration* configuration, void* context);
bool dyeSetCheck(THTWorld* world, const THTConfiguration& configuration);
// Answers 1 and the byte count, or 0 when the configuration is not supported.
int32_t sizingPass(THTWorld* world, const THTConfiguration& configuration, uint32_t* bytes,
                   bool allocate, void* context);
void releaseTables(THTWorld* world, void* context);

// Colour maps.
int32_t buildColorMap(THTWorld* world, const THTConfiguration& configuration, uint32_t headerId,
                      void* context);
// Eight-node interpolation of a 17 x 17 x 17 map: a node value (byte 0 K,
// 1 C, 2 M, 3 Y) as a little-endian u32.
uint32_t interpolateNode(const BYTE* map, const BYTE* nodeOffsets, uint32_t r, uint32_t g, uint32_t b);
// Mixing of one node value through a 32-byte mixing block; 16-bit accumulator.
uint32_t mixNode(const BYTE* block, uint32_t node);
// Six-dye cube-bisection lookup of one ColorMap9; three values, byte 0 from
// the lane at bits 20-29, byte 1 from 10-19, byte 2 from 0-9.
void sixDyeLookup(const BYTE* map, uint32_t r, uint32_t g, uint32_t b, BYTE out[3]);

// Pixel generators: read the span from the band area, write the dye rows,
// end with FinishDyeRows.
void generateChunky(THTWorld* world, void* context);
void generateChunkyPacked(THTWorld* world, void* context); // the MMX-role generator
// Whether RGB Chunky Row input on an MMX-class processor (every x86-64) takes
// the packed generator. Measured (veltone_bench ChunkyWithCache against
// ChunkyPacked, and the letter pages), the generator with the colour cache is
// about 1.4x faster on these processors with the same dye values, so the
// cached one serves every processor and the packed one stays as its check.
inline constexpr bool kPackedChunkyOnMMX = false;
void generateRGB32(THTWorld* world, void* context);
void generateIndex8(THTWorld* world, void* context);
void generateSixDye(THTWorld* world, void* context);
int32_t buildPalette(THTWorld* world, void* context);
// Number of dye rows the configuration's colour mode fills.
uint32_t dyeRowCount(const THTWorld* world);

// Band pipeline helpers shared with the generators.
void FinishDyeRows(THTWorld* world, uint32_t dyeRows);
int32_t LockBandTables(THTWorld* world, const BYTE** matrix);
int32_t UnlockBandTables(THTWorld* world);
// Cells of an error row from cell 0 on (cell -1 lies before them), and bytes
// of a spacing row: the dye row's length rounded up to 8, the rounding the
// kernels do, plus one cell after the last pixel.
uint32_t diffusionRowCells(const THTWorld* world, bool kRow);

} // namespace vel::halftone
