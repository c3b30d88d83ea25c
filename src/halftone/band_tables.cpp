// Locking of a configuration's tables and buffers for one band call, and the
// finishing step every pixel generator ends with.
#include "engine.h"

#include "halftone/veltone.h"
#include "qm_internal.h"

#include <cstring>

namespace vel::halftone {
namespace {

// Clearing *out first makes a null handle succeed with a null address, so an absent buffer is not
// an error.
int32_t lockMemory(CSMemObject* memory, void** out) {
  *out = nullptr;
  return memory == nullptr ? 0 : QMLockMemory(memory, out);
}

// The address only shows that a lock took place; the unlocking goes through the handle.
int32_t unlockMemory(CSMemObject* memory, const void* locked) {
  return memory == nullptr || locked == nullptr ? 0 : QMUnlockMemory(memory);
}

// *result is written only when there is a handle, so the caller must set it to 0 beforehand. A
// missing resource then gives null data and no error.
const BYTE* lockedResource(HGLOBAL handle, int32_t* result) {
  const void* data = nullptr;
  if (handle != nullptr) {
    *result = QMLockResource(handle, &data, nullptr);
  }
  return static_cast<const BYTE*>(data);
}

// An empty first slot means there is no set, and out is left untouched. A first table without a
// second is an error, while an empty third slot just gives a null third pointer.
int32_t lockLevelSet(const HGLOBAL* slots, const BYTE** out) {
  if (slots[0] == nullptr) {
    return 0;
  }
  if (slots[1] == nullptr) {
    return kHTError;
  }
  int32_t result = 0;
  for (int i = 0; i < 3 && result == 0; ++i) {
    out[i] = lockedResource(slots[i], &result);
  }
  return result;
}

} // namespace

// Returns at the first failure and leaves earlier locks in place. Their addresses are already
// recorded, and UnlockBandTables skips null ones, so it can release a partly locked set.
int32_t LockBandTables(THTWorld* w, const BYTE** matrix) {
  THTConfigurationBlock& b = w->block;
  THTBandArea& band = w->band;
  int32_t result = 0;
  band.matrix = lockedResource(b.thresholdMatrix, &result);
  *matrix = band.matrix;
  if (result != 0) {
    return result;
  }
  for (uint32_t i = 0; i < 6; ++i) {
    void* data = nullptr;
    if ((result = lockMemory(b.dyeRows[i], &data)) != 0) {
      return result;
    }
    THTInputRow& row = w->dyeRows[i];
    row = THTInputRow{};
    row.data = static_cast<BYTE*>(data);
    // Row 0 takes the K length unless colorMode is 1; rows 1 to 5 always take the colour length.
    row.width = static_cast<uint16_t>(i == 0 && w->colorMode != 1 ? b.kRowLength : b.colorRowLength);
    row.step = 1;
  }
  for (uint32_t i = 0; i < 6; ++i) {
    void* data = nullptr;
    if ((result = lockMemory(b.spacingRows[i], &data)) != 0) {
      return result;
    }
    band.spacingBase[i] = band.spacingSpan[i] = static_cast<BYTE*>(data);
    if ((result = lockMemory(b.errorRows[i], &data)) != 0) {
      return result;
    }
    // The error row's front spare cell stays before the base: cell -1 is valid.
    band.errorBase[i] = data == nullptr ? nullptr : static_cast<int16_t*>(data) + 1;
    band.errorSpan[i] = band.errorBase[i];
  }
  band.diffusionTables = reinterpret_cast<const int16_t*>(lockedResource(b.diffusionTables, &result));
  if (result != 0) {
    return result;
  }
  // colorMode 1 skips the K tables and colorMode 0 the colour tables; other values load both sets.
  if (w->colorMode != 1 && (result = lockLevelSet(b.kLevelTables, band.kLevelTables)) != 0) {
    return result;
  }
  if (w->colorMode != 0) {
    if ((result = lockLevelSet(b.colorLevelTables, band.colorLevelTables)) != 0) {
      return result;
    }
    for (int i = 0; i < 2 && result == 0; ++i) {
      band.sixDyeMaps[i] = lockedResource(b.sixDyeMaps[i], &result);
    }
    if (result != 0) {
      return result;
    }
  }
  void* data = nullptr;
  if ((result = lockMemory(b.colorCache, &data)) != 0) {
    return result;
  }
  band.colorCache = static_cast<uint32_t*>(data);
  if ((result = lockMemory(b.colorMap, &data)) != 0) {
    return result;
  }
  band.colorMap = static_cast<BYTE*>(data);
  band.nodeOffsets = lockedResource(b.nodeOffsetTable, &result);
  return result;
}

// The first failure ends the unlocking and is returned, but the resource addresses are cleared
// either way. Each buffer address is nulled after its unlock, so a second call does not unlock it
// again.
int32_t UnlockBandTables(THTWorld* w) {
  THTConfigurationBlock& b = w->block;
  THTBandArea& band = w->band;
  int32_t result = 0;
  for (uint32_t i = 0; i < 6 && result == 0; ++i) {
    result = unlockMemory(b.dyeRows[i], w->dyeRows[i].data);
    w->dyeRows[i].data = nullptr;
  }
  for (uint32_t i = 0; i < 6 && result == 0; ++i) {
    result = unlockMemory(b.spacingRows[i], band.spacingBase[i]);
    band.spacingBase[i] = band.spacingSpan[i] = nullptr;
    if (result == 0) {
      // errorBase lies one cell past the locked start, which does not matter here because
      // unlockMemory only tests it for null.
      result = unlockMemory(b.errorRows[i], band.errorBase[i]);
      band.errorBase[i] = band.errorSpan[i] = nullptr;
    }
  }
  if (result == 0) {
    result = unlockMemory(b.colorCache, band.colorCache);
    band.colorCache = nullptr;
  }
  if (result == 0) {
    result = unlockMemory(b.colorMap, band.colorMap);
    band.colorMap = nullptr;
  }
  // Resources need no unlocking; forget their addresses.
  band.matrix = nullptr;
  band.diffusionTables = nullptr;
  band.nodeOffsets = nullptr;
  std::memset(band.kLevelTables, 0, sizeof band.kLevelTables);
  std::memset(band.colorLevelTables, 0, sizeof band.colorLevelTables);
  std::memset(band.sixDyeMaps, 0, sizeof band.sixDyeMaps);
  return result;
}

// Rounds the length up to a multiple of 8 and adds one cell: 2550 gives 2552 + 1 = 2553.
uint32_t diffusionRowCells(const THTWorld* w, bool kRow) {
  const uint32_t length = kRow ? w->block.kRowLength : w->block.colorRowLength;
  return ((length + 7u) & ~7u) + 1u;
}

// Call this while the rows are still locked: once UnlockBandTables has nulled row.data, the Bayer
// step is skipped.
void FinishDyeRows(THTWorld* w, uint32_t dyeRows) {
  const uint32_t algorithm = w->configuration.algorithm;
  for (uint32_t i = 0; i < dyeRows && i < 6; ++i) {
    THTInputRow& row = w->dyeRows[i];
    // QMPlaneSetDirty works on a temporary plane, so its offset and length must be copied back.
    // Other rows are only rounded: 2545 becomes 2552 and 0 stays 0.
    if (algorithm == kAlgorithmBayer && row.pixelCount != 0 && row.data != nullptr) {
      THTPlane plane{row.data, row.width, row.firstPixel, row.pixelCount, 0};
      QMPlaneSetDirty(&plane);
      row.firstPixel = plane.dirtyOffset;
      row.pixelCount = plane.dirtyLength;
    }
    // The dye rows are allocated in whole groups of 8, so the rounded count
    // never reaches past them.
    row.pixelCount = static_cast<uint16_t>((row.pixelCount + 7u) & ~7u);
  }
}

} // namespace vel::halftone
