// Loading and binding of the halftoning library, the entry wrappers and the
// core's callbacks to the engine.
#include "core/halftone_module.h"

#include "halftone/qm_platform.h"
#include "platform/module.h"

#include <atomic>
#include <cstdio>

namespace {

// kOSOther doubles as "no override", so that kind itself cannot be forced.
std::atomic<uint32_t> g_osKindOverride{kOSOther};
// Only the pointer is stored, so the name must stay alive until Load has used it; null restores
// the choice by system kind.
std::atomic<const WCHAR*> g_libraryOverride{nullptr};

uint32_t queryOSKind() {
  const uint32_t forced = g_osKindOverride.load();
  if (forced != kOSOther) {
    return forced;
  }
  return QMGetOSVersion();
}

// A forced name replaces the file only. The entry name prefix in Load still follows the system
// kind, so the substitute library must export the names that kind expects.
const WCHAR* libraryFor(uint32_t kind) {
  if (const WCHAR* forced = g_libraryOverride.load()) {
    return forced;
  }
  return kind == kOSWin32s ? u"veltone.DLL" : kind == kOSWindowsNT ? u"velpix.DLL" : u"velscreen.DLL";
}

HalftoneClient* clientOf(void* context) { return static_cast<HalftoneClient*>(context); }

// F is deduced from the member being filled, so the cast takes the signature declared there and
// nothing checks it against the library. A missing entry leaves out null and returns false.
template <class F> bool bind(HMODULE library, const char* name, F& out) {
  FARPROC p = GetProcAddress(library, name);
  out = reinterpret_cast<F>(p);
  return p != nullptr;
}

} // namespace

namespace vel::core {
void setHalftoneOSKindForTesting(uint32_t kind) { g_osKindOverride.store(kind); }
void setHalftoneLibraryNameForTesting(const WCHAR* name) { g_libraryOverride.store(name); }
} // namespace vel::core

HalftoneModule::~HalftoneModule() { Unload(); }

// Goes from library to entry points to worlds to callbacks, each step needing the one before. A
// failure stops there with kFailed and a reason in m_loadError: kHMErrLoad, kHMErrEntry or the
// engine's own negative code. Call Unload before loading again, because the library handle is
// overwritten.
void HalftoneModule::Load() {
  m_state = kNone;
  m_loadError = 0;
  m_osKind = queryOSKind();
  m_library = LoadLibraryW(libraryFor(m_osKind));
  if (m_library == nullptr) {
    m_loadError = kHMErrLoad;
    m_state = kFailed;
    return;
  }
  m_state = kUsable;
  // Every kind except Win32s and NT uses the prefixed names: HTStartJob is looked up as
  // TKHTStartJob there, and unchanged on the other two.
  const bool toolkit = m_osKind != kOSWin32s && m_osKind != kOSWindowsNT;
  const char* prefix = toolkit ? "TK" : "";
  auto named = [&](const char* name) {
    // One buffer per thread is reused by each call, so a returned name lasts only until the next
    // one. That suffices below because && finishes each bind before the next name is built. The
    // longest, TKHTSetConfiguration, takes 20 of the 48 characters.
    static thread_local char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%s", prefix, name);
    return buffer;
  };
  // Stops at the first missing entry. The last three names are written out in full because they
  // belong to the toolkit's own world: TKInitWorld is a different entry from the prefixed
  // TKHTInitWorld.
  const bool bound =
      bind(m_library, named("HTInitWorld"), m_initWorld) &&
      bind(m_library, named("HTDeinitWorld"), m_deinitWorld) &&
      bind(m_library, named("HTStartJob"), m_startJob) &&
      bind(m_library, named("HTEndJob"), m_endJob) &&
      bind(m_library, named("HTStartPage"), m_startPage) &&
      bind(m_library, named("HTFlushRasters"), m_flushRasters) &&
      bind(m_library, named("HTEndPage"), m_endPage) &&
      bind(m_library, named("HTSetConfiguration"), m_setConfiguration) &&
      bind(m_library, named("HTHalfToneBand"), m_halfToneBand) &&
      bind(m_library, named("HTSkipWhiteSpace"), m_skipWhiteSpace) &&
      bind(m_library, named("HTSaveState"), m_saveState) &&
      bind(m_library, named("HTRestoreState"), m_restoreState) &&
      bind(m_library, named("HTMemoryReq"), m_memoryReq) &&
      bind(m_library, named("HTSetHTCB"), m_setHTCB) &&
      (!toolkit || (bind(m_library, "TKInitWorld", m_toolkitInitWorld) &&
                    bind(m_library, "TKDeinitWorld", m_toolkitDeinitWorld) &&
                    bind(m_library, "TKSetHTCB", m_toolkitSetHTCB)));
  if (!bound) {
    m_loadError = kHMErrEntry;
    m_state = kFailed;
    return;
  }
  int32_t rc = m_initWorld(&m_worldMemory, &m_world, nullptr);
  if (rc < 0) {
    m_loadError = rc;
    m_state = kFailed;
    return;
  }
  // The toolkit world is built on m_world, so the engine's world has to exist first. Other kinds
  // that use prefixed names get no toolkit world.
  if (m_osKind == kOSWindows95) {
    rc = m_toolkitInitWorld(&m_toolkitMemory, &m_toolkitWorld, m_world, nullptr);
    if (rc < 0) {
      m_loadError = rc;
      m_state = kFailed;
      return;
    }
  }
  // The initialisers are positional, so their order must match the fields of THTCallbacks. The
  // table is a member because its address is handed out here and again by SetHTCB.
  m_callbacks = THTCallbacks{HTCBSendRasterMayYield, HTCBGetInputRasterChunkyRow,
                             HTCBGetInputRaster32,   HTCBGetInputRasterIndex8,
                             HTCBGetQMRaster,        HTCBSendQMRaster,
                             HTCBSaveData,           HTCBRestoreData,
                             HTCBGetIndexColor};
  if (m_osKind == kOSWindows95) {
    m_toolkitSetHTCB(m_toolkitWorld, &m_callbacks, nullptr);
  }
  m_setHTCB(m_world, &m_callbacks, nullptr);
  m_state = kUsable;
}

// The worlds are closed before the libraries are freed, since the deinit functions live inside
// them. A second call finds null handles and kNone, and so has nothing left to release.
void HalftoneModule::Unload() {
  if (m_state == kUsable) {
    if (m_deinitWorld != nullptr && m_worldMemory != nullptr) {
      m_deinitWorld(&m_worldMemory, nullptr);
    }
    if (m_osKind == kOSWindows95 && m_toolkitDeinitWorld != nullptr && m_toolkitMemory != nullptr) {
      m_toolkitDeinitWorld(&m_toolkitMemory, nullptr);
    }
  }
  if (m_toolkitLibrary != nullptr) {
    FreeLibrary(m_toolkitLibrary);
    m_toolkitLibrary = nullptr;
  }
  if (m_library != nullptr) {
    FreeLibrary(m_library);
    m_library = nullptr;
  }
  m_world = nullptr;
  m_worldMemory = nullptr;
  m_state = kNone;
}

// The state check guards every entry wrapper: pointers may be null after a failed bind, and Unload
// does not clear them, so without it a call could jump into a freed library.
int32_t HalftoneModule::call(WorldCall f, HalftoneClient* client) const {
  return m_state == kUsable ? f(m_world, client) : kHMErrUnusable;
}
int32_t HalftoneModule::callCount(CountCall f, uint32_t rows, HalftoneClient* client) const {
  return m_state == kUsable ? f(m_world, rows, client) : kHMErrUnusable;
}

int32_t HalftoneModule::StartJob(HalftoneClient* c) { return call(m_startJob, c); }
int32_t HalftoneModule::EndJob(HalftoneClient* c) { return call(m_endJob, c); }
int32_t HalftoneModule::StartPage(HalftoneClient* c) { return call(m_startPage, c); }
int32_t HalftoneModule::EndPage(HalftoneClient* c) { return call(m_endPage, c); }
int32_t HalftoneModule::FlushRasters(HalftoneClient* c) { return call(m_flushRasters, c); }
int32_t HalftoneModule::SaveState(HalftoneClient* c) { return call(m_saveState, c); }
int32_t HalftoneModule::RestoreState(HalftoneClient* c) { return call(m_restoreState, c); }
int32_t HalftoneModule::HalfToneBand(uint32_t rows, HalftoneClient* c) {
  return callCount(m_halfToneBand, rows, c);
}
int32_t HalftoneModule::SkipWhiteSpace(uint32_t rows, HalftoneClient* c) {
  return callCount(m_skipWhiteSpace, rows, c);
}
int32_t HalftoneModule::SetConfiguration(THTConfiguration* configuration, HalftoneClient* c) {
  return m_state == kUsable ? m_setConfiguration(m_world, configuration, c) : kHMErrUnusable;
}
int32_t HalftoneModule::MemoryReq(uint32_t* bytes, THTConfiguration* configuration,
                                  HalftoneClient* c) {
  // The entry takes no world, yet still needs the state check because its pointer comes from the
  // loaded library.
  return m_state == kUsable ? m_memoryReq(bytes, configuration, c) : kHMErrUnusable;
}
int32_t HalftoneModule::SetHTCB(HalftoneClient* c) {
  return m_state == kUsable ? m_setHTCB(m_world, &m_callbacks, c) : kHMErrUnusable;
}

int32_t HTCBSendRasterMayYield(void*) { return 0; }
// The forwarding callbacks cast context back without a check, so the client given to the entry
// wrappers must be a valid HalftoneClient whenever the engine may call back.
int32_t HTCBGetInputRasterChunkyRow(THTChunkyRow* row, void* context) {
  return clientOf(context)->InputChunkyRow(row);
}
// Fills its slot in the callback table but refuses the request, as do the save and restore
// callbacks below.
int32_t HTCBGetInputRaster32(THTInputRow*, void*) { return kHTCBUnsupported; }
int32_t HTCBGetInputRasterIndex8(THTInputRow* row, void* context) {
  return clientOf(context)->InputIndex8Row(row);
}
int32_t HTCBGetQMRaster(THTRaster** raster, void* context) {
  return clientOf(context)->LendRaster(raster);
}
int32_t HTCBSendQMRaster(THTRaster* raster, void* context) {
  return clientOf(context)->SendRaster(raster);
}
int32_t HTCBSaveData(THTWorld*, uint32_t, void*) { return kHTCBUnsupported; }
int32_t HTCBRestoreData(THTWorld*, uint32_t, void*) { return kHTCBUnsupported; }
// Has no output parameter, so the client's answer travels back in the return value itself.
int32_t HTCBGetIndexColor(uint32_t index, void* context) {
  return clientOf(context)->IndexColor(index);
}
