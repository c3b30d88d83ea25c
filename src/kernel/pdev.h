// The kernel device record (PDEV) of velkgraph and the senders that turn
// engine objects into packet blocks. Private to velkgraph and its tests.
#pragma once

#include "engine/winddi.h"
#include "kernel/packet_blocks.h"
#include "printer_settings/ntdevmode.h"

#include <cstdint>

namespace vel::kernel {

// 'Cvne' and the pool tag 'Vosk' as the four characters in memory order.
inline constexpr DWORD kPdevSignature = 'C' | ('v' << 8) | ('n' << 16) | (DWORD{'e'} << 24);
inline constexpr ULONG ulRVMemoryTag = 'V' | ('o' << 8) | ('s' << 16) | (ULONG{'k'} << 24);

// Job flags.
inline constexpr DWORD kJobStarted = 1;
inline constexpr DWORD kJobError = 2;
inline constexpr DWORD kJobPageOpen = 4;
inline constexpr DWORD kJobReset = 8;

// Engine last errors the driver sets.
inline constexpr ULONG kLastErrorException = 1;
inline constexpr ULONG kLastErrorNoMemory = 8;
inline constexpr ULONG kLastErrorWriteFault = 29;
inline constexpr ULONG kLastErrorInvalidParameter = 87;
inline constexpr ULONG kLastErrorOldVersion = 119;

// The pending blocks of a call waiting to be written.
struct TransportData {
  BYTE* buffer = nullptr;
  DWORD cursor = 0;
  DWORD capacity = 0;
  DWORD used = 0;
};

struct TextSurface {
  DWORD width = 0;
  DWORD height = 0;
  DWORD xResolution = 0;
  DWORD yResolution = 0;
  DWORD bitsPerPixel = 1;
  DWORD byteCount = 0;
  DWORD stride = 0;
  BYTE* bits = nullptr;
  DWORD reserved[2] = {0, 0};
};

struct PDEV {
  DWORD signature;
  NTDEVMODE devmode;
  HANDLE module;
  HANDLE spooler;
  HDEV device;
  DWORD jobFlags;
  DWORD pageCount;
  DWORD bandState;
  DWORD brushIdCounter;
  HPALETTE palette;
  HSURF surface;
  TransportData transport;
  TextSurface text;
  DWORD textMode;
  DWORD textColors[2];
  DWORD textMix;
  packet::KernelErrorBlock kernelError;
  DWORD endSignature;
};

BOOL ValidPDEV(const PDEV* pdev);
inline PDEV* pdevOf(SURFOBJ* surface) {
  return surface ? reinterpret_cast<PDEV*>(surface->dhpdev) : nullptr;
}

// Transport (0, or -2 after a failed or short write, which also sets the
// error bit and the engine's last error 29).
BOOL ConstructTransportData(TransportData* transport);
void DestructTransportData(TransportData* transport);
LONG SendPacketToUserMode(PDEV* pdev, void* block, DWORD bytes, DWORD remaining, BOOL bufferable);
LONG SendKernelError(PDEV* pdev, LONG code);
LONG SendAbortCurrentAPI(PDEV* pdev);

// Sub-block senders: 0, 1 (path aborted), -2, -3 or -16.
LONG SendClipObj(PDEV* pdev, CLIPOBJ* clip, DWORD remaining);
LONG SendPathObj(PDEV* pdev, PATHOBJ* path, CLIPOBJ* clip, SURFOBJ* surface, LINEATTRS* la,
                 DWORD remaining);
LONG SendSurfObj(PDEV* pdev, SURFOBJ* surface, XLATEOBJ* xlate, DWORD remaining, BOOL invert);
LONG SendLineAttr(PDEV* pdev, LINEATTRS* la, DWORD remaining);
LONG SetBrushParms(BRUSHOBJ* brush, DWORD* kind, DWORD* value);
BOOL IsPathDisconnected(PATHOBJ* path, CLIPOBJ* clip, SURFOBJ* surface, LINEATTRS* la);
BOOL IsInstalledFont(PDEV* pdev, IFIMETRICS* ifi);

// A clip that announces a sub-block: given and not trivial.
inline bool clipSent(const CLIPOBJ* clip) { return clip && clip->iDComplexity != DC_TRIVIAL; }

// Device record services.
DWORD IsMetricSystem(HANDLE spooler);
void SetGDIINFO(GDIINFO* info, ULONG size, NTDEVMODE* devmode);
ULONG SetDEVINFO(DEVINFO* info, ULONG size, const NTDEVMODE* devmode, HPALETTE palette);
BOOL init_textinfo(TextSurface* text, HANDLE spooler, DWORD width, DWORD height, DWORD xResolution,
                   DWORD yResolution);
DWORD round_off(DWORD value, DWORD multiple);
void ClearOurTextSurface(PDEV* pdev);
void FreePDEVMemory(PDEV* pdev);

// Text (kernel_text.cpp).
BOOL WillUserModeTextSucceed(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*,
                             BRUSHOBJ*, POINTL*, MIX);
BOOL UMDrvTextOut(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*,
                  POINTL*, MIX);
BOOL KMDrvTextOut(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*,
                  POINTL*, MIX);
LONG ModifySurfObj(PDEV* pdev, SURFOBJ* source, SURFOBJ* out, RECTL* target, POINTL* sourcePoint,
                   POINTL* outPoint);
BOOL clear_textout_area(SURFOBJ* surface, STROBJ* string);
void fill_in_original_string(STROBJ* string, BYTE* destination);
void fill_in_glyph_positions(STROBJ* string, BYTE* destination);

// Runs `body` under the hooks' exception guard: an exception sets the
// engine's last error 1 and gives `failure`.
template <typename R, typename F>
R guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    EngSetLastError(kLastErrorException);
    return failure;
  }
}

} // namespace vel::kernel

// The hooks, with the engine's signatures.
VEL_EXPORT BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data);
DHPDEV DrvEnablePDEV(DEVMODEW* devmode, LPWSTR logicalAddress, ULONG patternCount, HSURF* patterns,
                     ULONG gdiInfoSize, GDIINFO* gdiInfo, ULONG devInfoSize, DEVINFO* devInfo,
                     HDEV device, LPWSTR deviceName, HANDLE spooler);
void DrvCompletePDEV(DHPDEV pdev, HDEV device);
BOOL DrvResetPDEV(DHPDEV oldPdev, DHPDEV newPdev);
void DrvDisablePDEV(DHPDEV pdev);
HSURF DrvEnableSurface(DHPDEV pdev);
void DrvDisableSurface(DHPDEV pdev);
BOOL DrvStartDoc(SURFOBJ* surface, LPWSTR name, DWORD jobId);
BOOL DrvEndDoc(SURFOBJ* surface, FLONG flags);
BOOL DrvStartPage(SURFOBJ* surface);
BOOL DrvSendPage(SURFOBJ* surface);
BOOL DrvStartBanding(SURFOBJ* surface, POINTL* origin);
BOOL DrvNextBand(SURFOBJ* surface, POINTL* origin);
BOOL DrvBitBlt(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*, POINTL*, BRUSHOBJ*,
               POINTL*, ROP4);
BOOL DrvStretchBlt(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*,
                   RECTL*, RECTL*, POINTL*, ULONG);
BOOL DrvCopyBits(SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*);
BOOL DrvFillPath(SURFOBJ*, PATHOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX, FLONG);
BOOL DrvStrokePath(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX);
BOOL DrvStrokeAndFillPath(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, LINEATTRS*, BRUSHOBJ*,
                          POINTL*, MIX, FLONG);
BOOL DrvRealizeBrush(BRUSHOBJ*, SURFOBJ*, SURFOBJ*, SURFOBJ*, XLATEOBJ*, ULONG);
BOOL DrvLineTo(SURFOBJ*, CLIPOBJ*, BRUSHOBJ*, LONG, LONG, LONG, LONG, RECTL*, MIX);
BOOL DrvPaint(SURFOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX);
BOOL DrvTextOut(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*, POINTL*,
                MIX);
