// Text of the user-mode text packet drawn through the GDI into a page-sized
// 1-bit scratch bitmap, glyph by glyph, each glyph's box recorded as an
// image that paints the text colour where the glyph's pixels are. The
// scratch bitmap and its memory DC are the page's GDI text context, made on
// the page's first text call and freed when the page closes.
#pragma once

#include <cstddef>

#include "platform/gdi.h"
#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/qm_geometry.h"

struct RBPageHandle;
struct ReplicationInfo;

// Results of the packet check (0 good). The packet is the kernel's text
// packet: its header, then the face name, the character string and one
// position per glyph, within the packet's own total size.
inline constexpr int kRBTextPacketShort = -1;      // no packet, or shorter than its header
inline constexpr int kRBTextFaceNameOutside = -2;  // face name offset or terminator outside the packet
inline constexpr int kRBTextStringOutside = -3;    // characters outside the packet
inline constexpr int kRBTextPositionsOutside = -4; // glyph positions outside the packet
inline constexpr int kRBTextNoResolution = -5;     // a base or page resolution of 0
inline constexpr int kRBTextBadFont = -6;          // design units per em outside 1 .. 16384
inline constexpr int kRBTextBadTransform = -7;     // a font transform that is not finite or has no inverse

// Checks the offsets and the glyph count of a packet of `available` bytes
// (the bytes the caller holds; the packet's total size must fit in them).
int RBCheckTextPacket(const BYTE* packet, size_t available);

// The page's GDI text context. It stays in the process (it holds handles
// and pointers); its block comes from the host's memory callbacks.
struct RBGdiTextContext {
  HDC memoryDC;
  HBITMAP dibSection;
  BYTE* bits;
  BITMAPINFO* bitmapInfo;
  DWORD stride;
  HGDIOBJ previousBitmap;
  DWORD width, height;
  DWORD spare;
  DWORD hostResolution;  // x in the low word, y in the high word
  DWORD pageResolution;  // likewise
  DWORD reserved[4];
  RBPAHandle block;
  RBPAHandle bitmapInfoBlock;
};

// Draws the packet on the recording page: 1 drawn, 0 failed (the target is
// not the recording page, the packet or resolutions are bad, the context
// cannot be made, the font cannot be created, or recording a glyph failed;
// the handle's status says why for the last). The packet is read within
// its own total size; baseResolution holds the x and y WORDs of the
// packet's coordinates; hostValue (the host's replication state, a pointer)
// is passed on to RBStretchDIBits.
VEL_EXPORT DWORD RBNTTextOut(RBPageHandle* handle, void* target, ReplicationInfo* hostValue, const BYTE* packet,
                             const DWORD* baseResolution, LPCWSTR printerName, const QMRECT* clip);
// Frees the page's GDI text context; nothing when either argument is null,
// the handle has no page or the page has no context.
VEL_EXPORT void RBNTTextClosePage(RBPageHandle* handle, void* host);

// A diagnostic line drawn into the page through the same context (nothing
// in the system calls it): "USER MODE TEXT: " with the page's resolution,
// the context's reserved words, the version and the local date, also sent
// to the debugger output; failures are told there.
void RBNTTextTag(RBPageHandle* handle, void* target, RBGdiTextContext* text);
