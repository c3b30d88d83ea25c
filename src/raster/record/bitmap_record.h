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
struct _tagQMBITMAP;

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

// Raster operations RBBitBlt draws without a source.
inline constexpr DWORD kRBBlackness = 0x000042;
inline constexpr DWORD kRBWhiteness = 0xFF0062;
inline constexpr DWORD kRBDstInvert = 0x550009;
inline constexpr DWORD kRBPatCopy = 0xF00021;
inline constexpr DWORD kRBPatInvert = 0x5A0049;

// An unscaled block transfer of ex x ey pixels from (sx, sy) of a memory
// bitmap (1 plane of 1 bit or 3 planes of 8 bits; null for the operations
// without source) to (x, y), recorded as RplBitmap pieces per band. In text
// mode (the page's text-bitmap flag) a 1-bit source is the text's mask: the
// text colour is drawn where its bits are 1, the page kept where they are 0
// (ROP3 0xE2 through a solid brush). On a rotated page the
// destination turns by a quarter, as RBStretchDIBits turns it; in text mode
// the source is already turned. 1 done (also when nothing is visible), 0
// rejected or failed.
VEL_EXPORT SHORT RBBitBlt(RBPageHandle* handle, void* target, SHORT x, SHORT y, _tagQMBITMAP* source, SHORT sx,
                          SHORT sy, SHORT ex, SHORT ey, DWORD rop, RBRealizedBrush* brush, const DRAWMODE* drawMode);
