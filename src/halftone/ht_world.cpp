// The engine's entry points: the world, job and page states, the callback
// table, the "StdCall" twins, and the hooks of a 16-bit caller.
//
// Every entry runs its body under a guard that turns a C++ exception into
// -1400. The guard catches C++ exceptions only: a memory fault is not an
// exception and is never hidden.
#include "halftone/veltone.h"

#include "diagnostics.h"
#include "engine.h"

#include "base/mem_object.h"
#include "platform/module.h"

#include <cstring>
#include <exception>
#include <memory>

namespace vel::halftone {
namespace {

HINSTANCE g_module = nullptr;
bool g_moduleRecorded = false;

template <typename Body>
int32_t guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return kHTError;
  }
}

void endDiagnostics(THTWorld* w) {
  THTDiagnostics* d = w->diagnostics;
  if (d == nullptr) {
    return;
  }
  diagnosticsEnd(d);
  CSMemObject* own = d->ownMemory;
  w->diagnostics = nullptr;
  QMUnlockMemory(own);
  QMDisposeMemory(own);
}

// Clears the diffusion state of every plane present as if `rows` white rows
// had been printed.
int32_t clearDiffusionRows(THTWorld* w) {
  const uint32_t algorithm = w->configuration.algorithm;
  const bool springs = algorithm == kAlgorithmSpringsFED || algorithm == kAlgorithmPlaneDependentFED;
  bool present[6] = {w->colorMode != 1, w->colorMode != 0, w->colorMode != 0, w->colorMode != 0,
                     w->colorMode == 3, w->colorMode == 3};
  for (uint32_t plane = 0; plane < 6; ++plane) {
    if (!present[plane]) {
      continue;
    }
    // The whole row, spare cells included: the cells past the configured
    // width (x factor and rounding) carry error as well.
    const uint32_t cells = diffusionRowCells(w, plane == 0 && w->colorMode != 1);
    for (CSMemObject* memory : {w->block.errorRows[plane], springs ? w->block.spacingRows[plane] : nullptr}) {
      if (memory == nullptr) {
        continue;
      }
      void* data = nullptr;
      int32_t result = QMLockMemory(memory, &data);
      if (result != 0) {
        return result;
      }
      if (memory == w->block.errorRows[plane]) {
        QMZeroMem(data, 2 * (cells + 1));
      } else {
        std::memset(data, 72, cells);
      }
      if ((result = QMUnlockMemory(memory)) != 0) {
        return result;
      }
    }
  }
  return 0;
}

} // namespace

HINSTANCE engineModule() {
  if (!g_moduleRecorded) {
    // Linked into a program, the engine is not attached: find its module
    // from one of its own addresses.
    DllMain(platform::moduleForAddress(reinterpret_cast<const void*>(&HTInitWorld)), DLL_PROCESS_ATTACH, nullptr);
  }
  return g_module;
}

} // namespace vel::halftone

using namespace vel::halftone;

BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  // The module handle is forgotten at detach: a library that stays mapped
  // after its last FreeLibrary (the loader may keep it) and is loaded again
  // gets a new handle, and the resource lookups must use that one.
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    g_moduleRecorded = true;
  } else if (reason == DLL_PROCESS_DETACH && module == g_module) {
    g_module = nullptr;
    g_moduleRecorded = false;
  }
  return 1;
}

// The stand-in's attach hook.
VEL_EXPORT BOOL VelDllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  return DllMain(module, reason, reserved);
}

int32_t HTInitWorld(CSMemObject** worldMemory, THTWorld** world, void* /*context*/) {
  return guarded([&]() -> int32_t {
    *world = nullptr;
    // The world is a common-services memory object; its codes pass through.
    int32_t result = CSAllocMemory(sizeof(THTWorld), CSAlignNone, worldMemory, nullptr);
    if (result != 0) {
      if (*worldMemory != nullptr) {
        CSDisposeMemory(*worldMemory);
        *worldMemory = nullptr;
      }
      return result;
    }
    BYTE* data = nullptr;
    if ((result = CSLockMemory(*worldMemory, &data)) != 0) {
      CSDisposeMemory(*worldMemory);
      *worldMemory = nullptr;
      return result;
    }
    auto* w = reinterpret_cast<THTWorld*>(data);
    std::memset(w, 0, sizeof *w);
    *world = w;
    CSMemObject* diagnosticMemory = nullptr;
    void* diagnosticData = nullptr;
    if (QMAllocMemory(sizeof(THTDiagnostics), &diagnosticMemory) != 0) {
      return kHTError;
    }
    if (QMLockMemory(diagnosticMemory, &diagnosticData) != 0) {
      QMDisposeMemory(diagnosticMemory);
      return kHTError;
    }
    auto* d = static_cast<THTDiagnostics*>(diagnosticData);
    std::memset(d, 0, sizeof *d);
    d->ownMemory = diagnosticMemory;
    w->diagnostics = d;
    diagnosticsInit(d);
    w->context16 = 0;
    return 0;
  });
}

int32_t HTDeinitWorld(CSMemObject** worldMemory, void* /*context*/) {
  return guarded([&]() -> int32_t {
    int32_t first = CSUnlockMemory(*worldMemory);
    int32_t second = CSDisposeMemory(*worldMemory);
    *worldMemory = nullptr;
    return first != 0 ? first : second;
  });
}

int32_t HTSetHTCB(THTWorld* world, const THTCallbacks* callbacks, void* /*context*/) {
  return guarded([&]() -> int32_t {
    if (world->context16 != 0) {
      world->callbacks = THTCallbacks{};
    } else {
      world->callbacks = *callbacks;
    }
    return 0;
  });
}

int32_t HTStartJob(THTWorld* world, void* /*context*/) {
  return guarded([&]() -> int32_t {
    if (world->jobState != kHTStateIdle) {
      return kHTError;
    }
    world->jobState = kHTStateActive;
    return 0;
  });
}

int32_t HTEndJob(THTWorld* world, void* context) {
  return guarded([&]() -> int32_t {
    int32_t result = kHTError;
    if (world->jobState == kHTStateActive) {
      releaseTables(world, context);
      world->jobState = kHTStateIdle;
      result = 0;
    }
    endDiagnostics(world);
    return result;
  });
}

int32_t HTStartPage(THTWorld* world, void* /*context*/) {
  return guarded([&]() -> int32_t {
    if (world->jobState != kHTStateActive || world->pageState != kHTStateIdle) {
      return kHTError;
    }
    world->firstBandOfPage = 1;
    world->paletteState = 0;
    world->pageState = kHTStateActive;
    return 0;
  });
}

int32_t HTEndPage(THTWorld* world, void* /*context*/) {
  return guarded([&]() -> int32_t {
    if (world->jobState != kHTStateActive || world->pageState != kHTStateActive) {
      return kHTError;
    }
    world->pageState = kHTStateIdle;
    return 0;
  });
}

int32_t HTFlushRasters(THTWorld* /*world*/, void* /*context*/) { return 0; }

int32_t HTSetConfiguration(THTWorld* world, THTConfiguration* configuration, void* context) {
  return guarded([&] { return setConfiguration(world, configuration, context); });
}

int32_t HTSetConfigurationIstrel(THTWorld* world, THTConfiguration* configuration, void* context) {
  return guarded([&] { return loadIstrelTables(world, configuration, context); });
}

int32_t HTSkipWhiteSpace(THTWorld* world, uint32_t rowCount, void* /*context*/) {
  return guarded([&]() -> int32_t {
    if (world->pageState != kHTStateActive) {
      return kHTError;
    }
    if (rowCount == 0) {
      return 0;
    }
    world->block.outputRowCounter += rowCount;
    uint32_t algorithm = world->configuration.algorithm;
    if (world->configured != 0 &&
        (algorithm == kAlgorithmErrorDiffusion || algorithm == kAlgorithmSpringsFED ||
         algorithm == kAlgorithmPlaneDependentFED)) {
      return clearDiffusionRows(world);
    }
    return 0;
  });
}

int32_t HTSaveState(THTWorld* world, void* context) {
  return guarded([&]() -> int32_t {
    if (world->pageState != kHTStateActive || world->callbacks.SaveData == nullptr) {
      return kHTError;
    }
    return world->callbacks.SaveData(world, sizeof(THTWorld), context);
  });
}

int32_t HTRestoreState(THTWorld* world, void* context) {
  return guarded([&]() -> int32_t {
    if (world->pageState != kHTStateActive || world->callbacks.RestoreData == nullptr) {
      return kHTError;
    }
    return world->callbacks.RestoreData(world, sizeof(THTWorld), context);
  });
}

int32_t HTMemoryReq(uint32_t* bytes, THTConfiguration* configuration, void* context) {
  return guarded([&]() -> int32_t {
    auto scratch = std::make_unique<THTWorld>();
    uint32_t size = 0;
    *bytes = sizingPass(scratch.get(), *configuration, &size, false, context) != 0 ? size : kUnsupportedSize;
    return 0;
  });
}

// StdCall twins: they only forward.
int32_t HTStdCallInitWorld(CSMemObject** m, THTWorld** w, void* c) { return HTInitWorld(m, w, c); }
int32_t HTStdCallDeinitWorld(CSMemObject** m, void* c) { return HTDeinitWorld(m, c); }
int32_t HTStdCallSetHTCB(THTWorld* w, const THTCallbacks* cb, void* c) { return HTSetHTCB(w, cb, c); }
int32_t HTStdCallStartJob(THTWorld* w, void* c) { return HTStartJob(w, c); }
int32_t HTStdCallEndJob(THTWorld* w, void* c) { return HTEndJob(w, c); }
int32_t HTStdCallStartPage(THTWorld* w, void* c) { return HTStartPage(w, c); }
int32_t HTStdCallEndPage(THTWorld* w, void* c) { return HTEndPage(w, c); }
int32_t HTStdCallFlushRasters(THTWorld* w, void* c) { return HTFlushRasters(w, c); }
int32_t HTStdCallSetConfiguration(THTWorld* w, THTConfiguration* cfg, void* c) {
  return HTSetConfiguration(w, cfg, c);
}
int32_t HTStdCallHalfToneBand(THTWorld* w, uint32_t rows, void* c) { return HTHalfToneBand(w, rows, c); }
int32_t HTStdCallSkipWhiteSpace(THTWorld* w, uint32_t rows, void* c) { return HTSkipWhiteSpace(w, rows, c); }
int32_t HTStdCallSaveState(THTWorld* w, void* c) { return HTSaveState(w, c); }
int32_t HTStdCallRestoreState(THTWorld* w, void* c) { return HTRestoreState(w, c); }
int32_t HTStdCallMemoryReq(uint32_t* b, THTConfiguration* cfg, void* c) { return HTMemoryReq(b, cfg, c); }

// Hooks of a 16-bit caller. The bridge is never selected (the 16-bit context
// stays 0); the identity conversions and stub results are all it needs.
void* Convert1616ChunkyPtrto032ChunkyPtr(void* p) { return p; }
void* Convert1616Index8Ptrto032Index8Ptr(void* p) { return p; }
void* Convert1616RGB32Ptrto032RGB32Ptr(void* p) { return p; }
void* Convert1616Rasterto032RasterPtr(void* p) { return p; }
void* Convert1616DyePtrto032DyePtr(void* p) { return p; }
void* Convert1616PlanePtrto032PlanePtr(void* p) { return p; }
int32_t TKHTCBSendRasterMayYield(uint32_t, void*) { return 0; }
int32_t TKHTCBGetInputRasterChunkyRow(uint32_t, THTChunkyRow*, void*) { return kHTError; }
int32_t TKHTCBGetInputRasterIndex8(uint32_t, THTInputRow*, void*) { return kHTError; }
int32_t TKHTCBGetInputRaster32(uint32_t, THTInputRow*, void*) { return kHTError; }
int32_t TKHTCBGetQMRaster(uint32_t, THTRaster**, void*) { return kHTError; }
int32_t TKHTCBSendQMRaster(uint32_t, THTRaster*, void*) { return kHTError; }
int32_t TKHTCBSaveData(uint32_t, THTWorld*, uint32_t, void*) { return kHTError; }
int32_t TKHTCBRestoreData(uint32_t, THTWorld*, uint32_t, void*) { return kHTError; }
int32_t TKHTCBGetIndexColor(uint32_t, uint32_t, void*) { return 0; }
