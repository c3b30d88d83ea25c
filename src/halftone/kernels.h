// The halftoning kernels: one dye plane's span of one output row from 8-bit
// dye values to level bits ORed into the dye's planes. Each takes the plane
// state built by the band loop and the callback context (not looked at).
#pragma once

#include "halftone/ht_types.h"

namespace vel::halftone {

// Ordered dither against the threshold matrix (algorithm 0).
void MatrixDitherBinary(THTPlaneState* state, void* context);
void MatrixDitherMultiLevel(THTPlaneState* state, void* context);

// Serpentine error diffusion with half the error right and half down.
void DiffuseBinary(THTPlaneState* state, void* context);
void DiffuseMultiLevel(THTPlaneState* state, void* context);
void DiffuseQuad600(THTPlaneState* state, void* context);
// The coupled C High / M High pair of algorithm 7.
void DiffusePlanePair(THTPlaneState* cyan, THTPlaneState* magenta, void* context);
void DiffusePlanePair600(THTPlaneState* cyan, THTPlaneState* magenta, void* context);

// Left-to-right Floyd-Steinberg diffusion steered by the dot spacing rows.
void SpringsDiffuseBinary(THTPlaneState* state, void* context);
void SpringsDiffuseMultiLevel(THTPlaneState* state, void* context);

// Sets the bits of `level` for the pixel at `bit` into three plane bytes:
// levels 1..3 as a two-bit code (first plane bit 0), 8-level dyes as a
// three-bit code with level 8 written as 7.
inline void putLevel(uint32_t level, uint32_t bit, uint32_t bytes[3]) {
  if (level > 7) {
    level = 7;
  }
  bytes[0] |= (level & 1u) << bit;
  bytes[1] |= ((level >> 1) & 1u) << bit;
  bytes[2] |= ((level >> 2) & 1u) << bit;
}

} // namespace vel::halftone
