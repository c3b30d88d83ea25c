// Recording of device-independent bitmaps stretched onto the page:
// RBStretchDIBits cuts the image into RplStretchBitmap pieces per band and
// per memory budget, spooled on a recording page, drawn at once on a
// memory-bitmap page.
#pragma once

#include "platform/win_types.h"
#include "raster/draw_mode.h"
#include "raster/qm_geometry.h"
#include "spoolside/win16_records.h"

struct RBPageHandle;
struct RBRealizedBrush;
struct ReplicationInfo;

// Failure while recording (the handle's status says why); 0 means nothing
// was recorded, a positive result the source rows mapped.
inline constexpr SHORT kRBStretchFailed = -1;

// The header allowance of a stretch piece with n palette entries.
inline constexpr DWORD RBStretchAllowance(DWORD n) { return (86 + 4 * n + 3) & ~3u; }

VEL_EXPORT SHORT RBStretchDIBits(RBPageHandle* handle, void* target, WORD getFlag, SHORT dx, SHORT dy, SHORT dw,
                                 SHORT dh, SHORT sx, SHORT sy, SHORT sw, SHORT sh, const BYTE* bits,
                                 const SpoolBitmapInfoHeader* info, const void* colourUse, DWORD rop,
                                 RBRealizedBrush* brush, const DRAWMODE* drawMode, const QMRECT* clip, DWORD bytesFree,
                                 DWORD synthesis, ReplicationInfo* replication);
