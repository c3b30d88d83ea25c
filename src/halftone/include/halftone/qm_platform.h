// The plane helpers and the processor and OS queries of the engine's
// platform layer. One source (src/halftone/qm_platform.cpp) is built into
// both veltone and velcore: the engine calls its own copy, the core's
// renderer and halftoning binding call velcore's, and the encapsulator takes
// QMPlaneMirror from velcore. The memory, table and file functions stay in
// the engine alone (they reach the engine's own module and tables).
#pragma once

#include "platform/win_types.h"

#include <cstdint>

struct THTPlane;

// 1 when the result is negative, else 0; `context` is ignored.
VEL_EXPORT int32_t QMIsError(int32_t result, void* context);
// Mirrors a plane row left to right (bytes end for end, bits of each byte
// reversed) and the dirty range with it; nothing when the dirty length is 0.
VEL_EXPORT int32_t QMPlaneMirror(THTPlane* plane);
// Trims the dirty range to its ink, the start rounded down to 8 bytes.
VEL_EXPORT int32_t QMPlaneSetDirty(THTPlane* plane);
VEL_EXPORT int32_t QMHasFloatingPoint();
// TQMSysArch of the processor and TQMOS of the system.
VEL_EXPORT uint32_t QMSystemArchitecture();
VEL_EXPORT uint32_t QMGetOSVersion();
