// probeColour: the dye values of one colour through a world's own tables.
#include "halftone/color_probe.h"

#include "engine.h"

#include <cstring>

namespace vel::halftone {

// Finds what each installed dye would print for one colour, using the tables of a configured
// world. It borrows the world's band for this: the band is saved and cleared, the tables are
// locked, read and unlocked, and the saved band is put back. Results follow the order of the
// installed dyes, and a dye without a matching value stays 0.
int32_t probeColour(THTWorld* w, BYTE r, BYTE g, BYTE b, BYTE out[6]) {
  std::memset(out, 0, 6);
  if (w == nullptr || w->configured == 0) {
    return kHTError;
  }
  THTBandArea saved = w->band;
  std::memset(&w->band, 0, sizeof w->band);
  const BYTE* matrix = nullptr;
  int32_t result = LockBandTables(w, &matrix);
  if (result == 0) {
    if (w->colorMode == 3) {
      BYTE first[3], second[3];
      sixDyeLookup(w->band.sixDyeMaps[0], r, g, b, first);
      // The second map gives low cyan, low magenta and black, in that order.
      sixDyeLookup(w->band.sixDyeMaps[1], r, g, b, second);
      for (uint32_t i = 0; i < w->configuration.dyeCount && i < 6; ++i) {
        switch (w->installedDyes[i].dyeType) {
        case kDyeCHigh: out[i] = first[0]; break;
        case kDyeMHigh: out[i] = first[1]; break;
        case kDyeYHigh: out[i] = first[2]; break;
        case kDyeCLow: out[i] = second[0]; break;
        case kDyeMLow: out[i] = second[1]; break;
        case kDyeKHigh: out[i] = second[2]; break;
        default: break;
        }
      }
    } else if (w->band.colorMap != nullptr && w->band.nodeOffsets != nullptr) {
      uint32_t node = interpolateNode(w->band.colorMap, w->band.nodeOffsets, r, g, b);
      // Node bytes: 0 K, 1 C, 2 M, 3 Y.
      for (uint32_t i = 0; i < w->configuration.dyeCount && i < 6; ++i) {
        uint32_t type = w->installedDyes[i].dyeType;
        int byte = type == kDyeKHigh ? 0 : type == kDyeCHigh ? 1 : type == kDyeMHigh ? 2 : type == kDyeYHigh ? 3 : -1;
        out[i] = byte < 0 ? 0 : static_cast<BYTE>(node >> (8 * byte));
      }
    } else {
      result = kHTError;
    }
  }
  // Has to come before the band is restored, while it still holds what the lock put there.
  int32_t unlocked = UnlockBandTables(w);
  w->band = saved;
  return result != 0 || unlocked != 0 ? kHTError : 0;
}

} // namespace vel::halftone
