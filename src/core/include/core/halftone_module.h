// The binding of the halftoning library: HalftoneModule loads the library
// the operating system calls for ("velpix.DLL" on NT, "veltone.DLL" on
// Win32s, the outside "velscreen.DLL" otherwise), binds its entries by name,
// creates the engine's world and installs the core's callback table.
//
// The callbacks (HTCB*) receive as context the HalftoneClient that drives
// the band, normally the job's raster renderer. Every wrapper returns
// -1400 while the module is not usable. Single-threaded: the engine calls
// back synchronously from inside HalfToneBand.
#pragma once

#include "core/engine_records.h"
#include "platform/win_types.h"

#include <cstdint>

inline constexpr int32_t kHMErrUnusable = -1400;
inline constexpr int32_t kHMErrLoad = -2800;
inline constexpr int32_t kHMErrEntry = -2802;
inline constexpr int32_t kHTCBUnsupported = -5;

// What the callbacks ask of the one driving a band.
class HalftoneClient {
public:
  virtual int32_t InputChunkyRow(THTChunkyRow* row) = 0;
  virtual int32_t InputIndex8Row(THTInputRow* row) = 0;
  virtual int32_t LendRaster(THTRaster** raster) = 0;
  virtual int32_t SendRaster(THTRaster* raster) = 0;
  // The palette entry shifted left by 8.
  virtual int32_t IndexColor(uint32_t index) = 0;

protected:
  ~HalftoneClient() = default;
};

class HalftoneModule {
public:
  enum State : uint32_t { kNone = 0, kUsable = 1, kFailed = 3 };

  HalftoneModule() = default;
  ~HalftoneModule(); // Unload
  HalftoneModule(const HalftoneModule&) = delete;
  HalftoneModule& operator=(const HalftoneModule&) = delete;

  // Loads and binds; failures only leave the state at kFailed.
  void Load();
  void Unload();

  int32_t StartJob(HalftoneClient* client);
  int32_t EndJob(HalftoneClient* client);
  int32_t StartPage(HalftoneClient* client);
  int32_t EndPage(HalftoneClient* client);
  int32_t FlushRasters(HalftoneClient* client);
  int32_t SetConfiguration(THTConfiguration* configuration, HalftoneClient* client);
  int32_t HalfToneBand(uint32_t rows, HalftoneClient* client);
  int32_t SkipWhiteSpace(uint32_t rows, HalftoneClient* client);
  int32_t SaveState(HalftoneClient* client);
  int32_t RestoreState(HalftoneClient* client);
  int32_t MemoryReq(uint32_t* bytes, THTConfiguration* configuration, HalftoneClient* client);
  int32_t SetHTCB(HalftoneClient* client);

  State state() const { return m_state; }
  uint32_t osKind() const { return m_osKind; }
  // The last load or binding error (-2800, -2802, the engine's), 0 if none.
  int32_t loadError() const { return m_loadError; }

private:
  using WorldCall = int32_t (*)(THTWorld*, void*);
  using CountCall = int32_t (*)(THTWorld*, uint32_t, void*);
  using InitCall = int32_t (*)(CSMemObject**, THTWorld**, void*);
  using DeinitCall = int32_t (*)(CSMemObject**, void*);
  using ConfigCall = int32_t (*)(THTWorld*, THTConfiguration*, void*);
  using MemoryCall = int32_t (*)(uint32_t*, THTConfiguration*, void*);
  using CallbackCall = int32_t (*)(THTWorld*, const THTCallbacks*, void*);
  using ToolkitInitCall = int32_t (*)(CSMemObject**, void**, THTWorld*, void*);
  using ToolkitCallbackCall = int32_t (*)(void*, const THTCallbacks*, void*);

  int32_t call(WorldCall f, HalftoneClient* client) const;
  int32_t callCount(CountCall f, uint32_t rows, HalftoneClient* client) const;

  CSMemObject* m_worldMemory = nullptr;
  THTWorld* m_world = nullptr;
  CSMemObject* m_toolkitMemory = nullptr;
  void* m_toolkitWorld = nullptr;
  uint32_t m_osKind = kOSWindowsNT; // TQMOS
  HMODULE m_toolkitLibrary = nullptr;
  HMODULE m_library = nullptr;
  State m_state = kNone;
  InitCall m_initWorld = nullptr;
  DeinitCall m_deinitWorld = nullptr;
  WorldCall m_startJob = nullptr;
  WorldCall m_endJob = nullptr;
  WorldCall m_startPage = nullptr;
  WorldCall m_flushRasters = nullptr;
  WorldCall m_endPage = nullptr;
  ConfigCall m_setConfiguration = nullptr;
  CountCall m_halfToneBand = nullptr;
  CountCall m_skipWhiteSpace = nullptr;
  WorldCall m_saveState = nullptr;
  WorldCall m_restoreState = nullptr;
  MemoryCall m_memoryReq = nullptr;
  CallbackCall m_setHTCB = nullptr;
  ToolkitInitCall m_toolkitInitWorld = nullptr;
  DeinitCall m_toolkitDeinitWorld = nullptr;
  ToolkitCallbackCall m_toolkitSetHTCB = nullptr;
  THTCallbacks m_callbacks = {};
  int32_t m_loadError = 0;
};

namespace vel::core {
// The operating-system kind the module loads for (TQMOS); tests replace it
// (kOSOther restores the query of the stand-in).
void setHalftoneOSKindForTesting(uint32_t kind);
// Replaces the library name of every kind (null restores the defaults).
void setHalftoneLibraryNameForTesting(const WCHAR* name);
} // namespace vel::core

// The callbacks, in THTCallbacks order; context is a HalftoneClient.
VEL_EXPORT int32_t HTCBSendRasterMayYield(void* context);
VEL_EXPORT int32_t HTCBGetInputRasterChunkyRow(THTChunkyRow* row, void* context);
VEL_EXPORT int32_t HTCBGetInputRaster32(THTInputRow* row, void* context);
VEL_EXPORT int32_t HTCBGetInputRasterIndex8(THTInputRow* row, void* context);
VEL_EXPORT int32_t HTCBGetQMRaster(THTRaster** raster, void* context);
VEL_EXPORT int32_t HTCBSendQMRaster(THTRaster* raster, void* context);
VEL_EXPORT int32_t HTCBSaveData(THTWorld* world, uint32_t size, void* context);
VEL_EXPORT int32_t HTCBRestoreData(THTWorld* world, uint32_t size, void* context);
VEL_EXPORT int32_t HTCBGetIndexColor(uint32_t index, void* context);
