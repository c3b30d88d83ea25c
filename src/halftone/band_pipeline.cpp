// HTHalfToneBand: the band loop. The loop, the white trimming, the plane
// set-up and the kernels (matrix dither and error diffusion) are built in
// band_loop.cpp, matrix_dither.cpp and error_diffusion.cpp; until they are,
// the entry checks its state, takes and releases the band's locks, and
// answers -1400 for any row it would have to halftone.
#include "halftone/veltone.h"

#include "engine.h"

#include <cstring>

using namespace vel::halftone;

int32_t HTHalfToneBand(THTWorld* world, uint32_t rowCount, void* /*context*/) {
  try {
    if (world->pageState != kHTStateActive || world->configured == 0) {
      return kHTError;
    }
    std::memset(&world->band, 0, sizeof world->band);
    const BYTE* matrix = nullptr;
    int32_t locked = LockBandTables(world, &matrix);
    int32_t unlocked = UnlockBandTables(world);
    if (locked != 0 || unlocked != 0) {
      return kHTError;
    }
    return rowCount == 0 ? 0 : kHTError;
  } catch (...) {
    return kHTError;
  }
}
