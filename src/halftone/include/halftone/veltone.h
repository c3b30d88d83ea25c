// Entry points of the halftoning engine (libveltone.so, also installed as
// libvelpix.so). Every HT entry takes the world first (or returns it) and the
// caller's callback context last, returns 0 or a negative code, and never
// lets an exception out (a C++ exception inside surfaces as -1400). Each has a
// twin named with HTStdCall that only forwards.
//
// The QM functions are the engine's platform layer: memory objects, its own
// type-300 tables, files, plane helpers and processor queries.
#pragma once

#include "halftone/ht_types.h"
#include "halftone/qm_platform.h"

// Interface, world and states.
VEL_EXPORT int32_t HTInitWorld(CSMemObject** worldMemory, THTWorld** world, void* context);
VEL_EXPORT int32_t HTDeinitWorld(CSMemObject** worldMemory, void* context);
VEL_EXPORT int32_t HTSetHTCB(THTWorld* world, const THTCallbacks* callbacks, void* context);
VEL_EXPORT int32_t HTStartJob(THTWorld* world, void* context);
VEL_EXPORT int32_t HTEndJob(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStartPage(THTWorld* world, void* context);
VEL_EXPORT int32_t HTEndPage(THTWorld* world, void* context);
VEL_EXPORT int32_t HTFlushRasters(THTWorld* world, void* context);
VEL_EXPORT int32_t HTSetConfiguration(THTWorld* world, THTConfiguration* configuration, void* context);
VEL_EXPORT int32_t HTSetConfigurationIstrel(THTWorld* world, THTConfiguration* configuration, void* context);
VEL_EXPORT int32_t HTHalfToneBand(THTWorld* world, uint32_t rowCount, void* context);
VEL_EXPORT int32_t HTSkipWhiteSpace(THTWorld* world, uint32_t rowCount, void* context);
VEL_EXPORT int32_t HTSaveState(THTWorld* world, void* context);
VEL_EXPORT int32_t HTRestoreState(THTWorld* world, void* context);
VEL_EXPORT int32_t HTMemoryReq(uint32_t* bytes, THTConfiguration* configuration, void* context);

VEL_EXPORT int32_t HTStdCallInitWorld(CSMemObject** worldMemory, THTWorld** world, void* context);
VEL_EXPORT int32_t HTStdCallDeinitWorld(CSMemObject** worldMemory, void* context);
VEL_EXPORT int32_t HTStdCallSetHTCB(THTWorld* world, const THTCallbacks* callbacks, void* context);
VEL_EXPORT int32_t HTStdCallStartJob(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallEndJob(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallStartPage(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallEndPage(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallFlushRasters(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallSetConfiguration(THTWorld* world, THTConfiguration* configuration,
                                             void* context);
VEL_EXPORT int32_t HTStdCallHalfToneBand(THTWorld* world, uint32_t rowCount, void* context);
VEL_EXPORT int32_t HTStdCallSkipWhiteSpace(THTWorld* world, uint32_t rowCount, void* context);
VEL_EXPORT int32_t HTStdCallSaveState(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallRestoreState(THTWorld* world, void* context);
VEL_EXPORT int32_t HTStdCallMemoryReq(uint32_t* bytes, THTConfiguration* configuration, void* context);

// Hooks of a 16-bit caller: identity conversions and the bridge stubs.
VEL_EXPORT void* Convert1616ChunkyPtrto032ChunkyPtr(void* p);
VEL_EXPORT void* Convert1616Index8Ptrto032Index8Ptr(void* p);
VEL_EXPORT void* Convert1616RGB32Ptrto032RGB32Ptr(void* p);
VEL_EXPORT void* Convert1616Rasterto032RasterPtr(void* p);
VEL_EXPORT void* Convert1616DyePtrto032DyePtr(void* p);
VEL_EXPORT void* Convert1616PlanePtrto032PlanePtr(void* p);
VEL_EXPORT int32_t TKHTCBSendRasterMayYield(uint32_t context16, void* context);
VEL_EXPORT int32_t TKHTCBGetInputRasterChunkyRow(uint32_t context16, THTChunkyRow* row, void* context);
VEL_EXPORT int32_t TKHTCBGetInputRasterIndex8(uint32_t context16, THTInputRow* row, void* context);
VEL_EXPORT int32_t TKHTCBGetInputRaster32(uint32_t context16, THTInputRow* row, void* context);
VEL_EXPORT int32_t TKHTCBGetQMRaster(uint32_t context16, THTRaster** raster, void* context);
VEL_EXPORT int32_t TKHTCBSendQMRaster(uint32_t context16, THTRaster* raster, void* context);
VEL_EXPORT int32_t TKHTCBSaveData(uint32_t context16, THTWorld* world, uint32_t size, void* context);
VEL_EXPORT int32_t TKHTCBRestoreData(uint32_t context16, THTWorld* world, uint32_t size, void* context);
VEL_EXPORT int32_t TKHTCBGetIndexColor(uint32_t context16, uint32_t index, void* context);

VEL_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

// Platform layer. Results: 0, -1415 (a memory, resource or file operation
// failed) or -1450 (out of memory). `context` is ignored.
VEL_EXPORT void QMZeroMem(void* p, uint32_t length);
VEL_EXPORT void QMCopyMem(const void* source, void* destination, uint32_t length, void* context);
// Reports every failed allocation: -1450 when memory ran out, -1415 for any
// other failure (out is then null).
VEL_EXPORT int32_t QMAllocMemory(uint32_t size, CSMemObject** out);
VEL_EXPORT int32_t QMLockMemory(CSMemObject* memory, void** data);
VEL_EXPORT int32_t QMUnlockMemory(CSMemObject* memory);
VEL_EXPORT int32_t QMDisposeMemory(CSMemObject* memory);
VEL_EXPORT int32_t QMValidateMemory(CSMemObject* memory, void* ignored);
VEL_EXPORT int32_t QMLoadResource(uint32_t type, uint32_t id, HGLOBAL* out, void* context);
VEL_EXPORT int32_t QMDisposeResource(HGLOBAL handle, void* context);
VEL_EXPORT int32_t QMLockResource(HGLOBAL handle, const void** out, void* context);
VEL_EXPORT int32_t QMUnlockResource(HGLOBAL handle, void* context);
VEL_EXPORT int32_t QMValidateResource(void* a, void* b);
// The plane helpers and queries: halftone/qm_platform.h.

// Diagnostic files. A path names a file in the engine's diagnostic folder
// (see diagnostics.h); files are created 0600 and never through a link.
VEL_EXPORT HFILE QMFOpen(const char* path, int32_t mode, int32_t create);
VEL_EXPORT int32_t QMFClose(HFILE file);
VEL_EXPORT uint16_t QMFRead(HFILE file, void* buffer, uint32_t count);
VEL_EXPORT uint16_t QMFWrite(HFILE file, const void* buffer, uint32_t count);
VEL_EXPORT int32_t QMFSeek(HFILE file, int32_t origin, int32_t offset);
VEL_EXPORT int32_t QMQuarryVersion(char* buffer, void* context);
