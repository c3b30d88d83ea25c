// Binding of the outside resolution-synthesis engine and 2x synthesis of
// 24-bit pieces (velupscale). The engine is velsynth1 on Windows NT (OS code 3)
// and the bridge velsynth2 on Windows 95 (OS code 2), chosen by the common
// services' operating-system code. A w x h piece becomes (2w - 8) x (2h - 8)
// pixels: the piece carries a two-pixel border that the engine consumes.
//
// Results are 0 or a negative code (below, or the common services' codes for
// memory and libraries). Not thread-safe: one job or render context at a time.
#pragma once

#include "platform/win_types.h"
#include "ressyn/replication.h"
#include "ressyn/res_syn_image.h"

enum : int32_t {
  kResSynErrNoMemory = -3,    // the planes could not be allocated
  kResSynErrArgument = -4,    // null pointers, or a piece under 5 or over 32771 pixels a side
  kResSynErrNoEngine = -5,    // no engine for this operating system, or none bound
  kResSynErrBridge = -6,      // the bridge's set-up or end answered a failure
};

// Smallest and largest side of a piece: the output side 2n - 8 is positive
// and fits 16 bits.
inline constexpr int kResSynMinSide = 5;
inline constexpr int kResSynMaxSide = 32771;

// The bound engine of a render context.
struct ResSynEngine {
  CSMemObject* memoryObject; // the object holding this record
  DWORD osCode;              // CSGetOSVersion at binding time
  DWORD bridgeModule;        // velsynth2 (OS code 2), else 0
  DWORD engineOrFirstValue;  // velsynth1's module (OS code 3) or the bridge's first value
  ResSynDoFunction doResSyn; // "DoResSyn" of the engine or the bridge
  DWORD secondValue;         // the bridge's second value
};

// Creates the job's ReplicationInfo and probes the engine for the OS code (2
// the bridge, 3 velsynth1; other codes are not probed). 1: usable, *out set;
// 0: not usable, *out = NULL and nothing left allocated.
VEL_EXPORT int32_t ResSynInit(ReplicationInfo** out, int32_t osCode);
// 0 or the memory error; NULL is ignored.
VEL_EXPORT int32_t ResSynDeInit(ReplicationInfo* info);

// Loads velsynth2 and calls its "InitResSyn"; on failure the library is freed.
// 0; -2800, -2802, or -6 when InitResSyn answered non-zero.
VEL_EXPORT int32_t ResSynThunkInit(DWORD* module, DWORD* firstValue, DWORD* secondValue);
// Calls the bridge's "ExitResSyn" and frees the library when it answered 0.
// 0 (also for module 0); -2801; -2802; -6 when ExitResSyn answered non-zero.
VEL_EXPORT int32_t ResSynThunkDeInit(DWORD module, DWORD firstValue);

// Binds the engine of the current OS code. 0 and *out; -5 for an OS code
// without engine; the memory, library and bridge errors (nothing left bound).
VEL_EXPORT int32_t ResSynInitRE(ResSynEngine** out);
// 0 or the first error; NULL is ignored.
VEL_EXPORT int32_t ResSynDeInitRE(ResSynEngine* engine);

// Synthesizes the piece `in` (columns right - left, rows bottom - top) from
// `bits` (unpadded 24-bit, bottom-up, blue green red) into the block
// *destination ((2 x rows - 8) x 3 x (2 x columns - 8) bytes, unpadded,
// bottom-up). On success *out = (left, top, left + output columns, top +
// output rows). 0; -3; -4; -5; or the engine's non-zero result. On any
// failure neither *destination's block nor *out is written.
VEL_EXPORT int32_t DoResSynRE(ResSynEngine* engine, const RECT* in, const BYTE* bits, RECT* out, BYTE** destination);

// Frees the recorded global blocks, last first, and sets *count to 0.
VEL_EXPORT void FreeMem3(HGLOBAL* blocks, WORD* count);

namespace vel::ressyn {
// Tests: the OS code ResSynInitRE binds for (0 restores CSGetOSVersion), and
// the library file names of the two engines (NULL restores the defaults).
void setOSCodeForTesting(DWORD osCode);
void setEngineLibrariesForTesting(const WCHAR* velsynth1, const WCHAR* velsynth2);
} // namespace vel::ressyn
