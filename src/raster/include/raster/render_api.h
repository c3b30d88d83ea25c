// velraster's playback entry points, bound by name by the spooler side.
// Results are signed 16-bit: 0 success, small negative codes for failures.
#pragma once

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/qm_bitmap.h"
#include "raster/spool_format.h"

// Output types the renderer draws itself; a value of 18 or more is the address
// of the UTF-16 file name of a render plug-in.
using RenderType = ULONG_PTR;
inline constexpr RenderType kRenderMono = 0;      // one 1-bit plane
inline constexpr RenderType kRenderPlanar1 = 4;   // three 1-bit planes
inline constexpr RenderType kRenderIndexed8 = 10; // one plane of palette indices
inline constexpr RenderType kRenderPlanar8 = 15;  // three 8-bit planes
inline constexpr RenderType kRenderFirstPlugin = 18;

struct RLPageContext;

// A null page returns sizeof(RLPageContext) and does nothing else. Otherwise:
// 0 opened; -4 band geometry inconsistent; -1 no spool file; else the render
// context's creation result (-1, -2, -5, -6). palette: 256 entries
// 0x00RRGGBB for output type 10, else null. lastIndexOffset: file offset of
// the list's last index block.
VEL_EXPORT SHORT RLOpenPage(RLPageContext* page, const PAGESTUFFtag* pageStuff, RenderType type,
                            const DWORD* palette, const RBPACallbackTable* callbacks, void* host,
                            HFILE spoolFile, DWORD lastIndexOffset);
// Plays band (1 .. band count) into the band bitmap; rows firstRow..lastRow
// (inclusive, from the band's first line). 0 played; 1 nothing recorded in
// the band; -3 no such band; -6 empty row range, band set-up failed or the
// list ended with an error (the page then only accepts RLClosePage).
VEL_EXPORT SHORT RLRenderRPL(RLPageContext* page, WORD band, QMBITMAP* bandBitmap, WORD firstRow,
                             WORD lastRow);
// Ends the page and zeroes the block. Always 0.
VEL_EXPORT SHORT RLClosePage(RLPageContext* page);
// Releases unpinned cached objects until wanted bytes are freed; returns the
// bytes freed.
VEL_EXPORT DWORD RLCompact(RLPageContext* page, DWORD wanted);
