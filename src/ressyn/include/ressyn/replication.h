// Pixel-replication analysis of 24-bit images (velupscale). Applications send
// photographs enlarged by pixel replication: every real pixel is a block of
// n x n (or n and n + 1) equal pixels. These functions find the block size,
// describe the blocks as column and row runs, reduce the image to one pixel
// per block and put a two-pixel border around the result for the synthesis
// engine (ressyn/synthesis.h).
//
// Pixels are 3 bytes, compared as whole triplets. Images are bottom-up: the
// caller passes the address of the top row, and row k lies at top - k x
// stride. Not thread-safe: a ReplicationInfo belongs to one job.
#pragma once

#include "base/mem_object.h"
#include "platform/win_types.h"

// The analysis state of one job, made by ResSynInit and freed by
// ResSynDeInit. All fields but the first are 0 at creation, the column run 1.
struct ReplicationInfo {
  CSMemObject* memoryObject; // the object that holds this record
  WORD columnRun;            // smallest horizontal run n; n + 200: not replicated
  const BYTE* sampleRow;     // the sampled row with the most colour changes
  int32_t irregular;         // 1: base run n + 1, alternative n; 0: base n, alternative n + 1
  WORD rowRun;               // vertical replication factor of the last band
  WORD period;               // base runs between two alternative runs
  WORD carriedRows;          // rows of the last, unfinished row run of the previous band
  int16_t firstRunRows;      // rows of the first row run of the previous band
  WORD previousBandTop;      // destination top row of the previous band
  WORD previousBandHeight;   // its destination height
  int16_t columnRunCount;    // entries of the last column-run array
  int16_t rowRunCount;       // entries of the last row-run array
  // Ours: the sample row as an index from the top row, and the size of the
  // image the last arrays describe, so that the arrays are only ever applied
  // to rows and columns that exist.
  WORD sampleRowIndex;
  WORD arrayWidth;
  WORD arrayHeight;
};

// A stored column run at or above this marks an image that is not replicated.
inline constexpr int kNotReplicatedOffset = 200;
// Result of the functions below for a null pointer or an empty image.
inline constexpr int32_t kReplicationErrArgument = -4;

// Finds the smallest run of equal pixels in five sample rows (0, h/4, h/2,
// 3h/4, h - 1) and, for a run of 3 to 8, the period of the alternative runs in
// the row with the most changes. *columnRun = the stored run (n + 200, at most
// 32767, when the image is not replicated); *period = the stored period.
// 0; -4 for null pointers or a width or height of 0 (*columnRun = 201 then).
VEL_EXPORT int32_t CheckPixelCounts(ReplicationInfo* info, int16_t* columnRun, int16_t* period, BYTE* topRow,
                                    int32_t stride, WORD width, WORD height);

// Fills columnRuns (capacity: width entries) from the sample row and rowRuns
// (capacity: height entries) from the band's rows, carrying an unfinished row
// run from band to band. bandTop and bandHeight are the band's destination
// rows. Outputs: column-run count, row-run count, row factor. Returns the
// row-run count in the upper and the column-run count in the lower 32 bits
// (0 for bad arguments, with the outputs 0 and the row factor 1).
VEL_EXPORT uint64_t SetReplicationArrays(ReplicationInfo* info, int16_t* columnRunCount, int16_t* rowRunCount,
                                         int16_t* rowRun, WORD* columnRuns, WORD* rowRuns, BYTE* topRow,
                                         int32_t stride, WORD bandTop, WORD bandHeight, WORD width, WORD height);

// One output pixel per column-run entry and one output row per row-run entry
// of the last SetReplicationArrays. The destination is bottom-up
// (destination points at its bottom row, rows at + k x destinationStride).
// 0; -4 when the arrays do not fit the image they were made for (nothing is
// written).
VEL_EXPORT int32_t DownSampleDIB(ReplicationInfo* info, WORD* columnRuns, WORD* rowRuns, BYTE* topRow,
                                 BYTE* destination, int32_t sourceStride, int32_t destinationStride);

// Destination row i + 2 = source row i with its first pixel twice before it and
// its last pixel twice after it; rows 0, 1 repeat row 2 and rows rows + 2,
// rows + 3 repeat row rows + 1: (width + 4) x (rows + 4) pixels. Rows are in
// memory order (row i at source + i x sourceStride). Nothing for an empty image.
VEL_EXPORT void AddPixelBorder(ReplicationInfo* info, WORD rows, WORD width, BYTE* source, BYTE* destination,
                               int32_t sourceStride, int32_t destinationStride);
