// The graphics engine's driver interface as the stand-in engine (velengine)
// offers it to a printer's graphics driver: the engine objects a hook
// receives (surface, clip, path, brush, colour translation, line attributes,
// font, string, transform), the driver's enable records and hook numbers,
// and the Eng* services. Field types are the 32-bit ones of the engine
// (LONG, ULONG, FIX in 28.4, FLOATL); handles and pointers are native.
//
// Objects are the public heads of engine records; a driver reads their
// fields and calls the services, never builds one itself. Services set the
// engine's last error (EngGetLastError, per thread) when they fail.
#pragma once

#include "platform/devmode.h"
#include "platform/gdi.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

using FIX = LONG;     // 28.4 fixed point
using FLOATL = FLOAT;
using FLONG = ULONG;
using MIX = ULONG;    // foreground R2 mix in bits 0-7, background in 8-15
using ROP4 = ULONG;
using HGLYPH = ULONG;
VEL_DECLARE_HANDLE(HSURF);
VEL_DECLARE_HANDLE(DHSURF);
VEL_DECLARE_HANDLE(DHPDEV);
VEL_DECLARE_HANDLE(HDEV);
using PFN = void (*)();

inline constexpr LONG kFixOne = 16;
inline constexpr FIX fixOf(LONG pixels) { return pixels * kFixOne; }

struct POINTFIX {
  FIX x;
  FIX y;
};
struct RECTFX {
  FIX xLeft, yTop, xRight, yBottom;
};
union FLOAT_LONG {
  FLOATL e;
  LONG l;
};

// Bitmap formats and surface flags.
#define BMF_1BPP 1
#define BMF_4BPP 2
#define BMF_8BPP 3
#define BMF_16BPP 4
#define BMF_24BPP 5
#define BMF_32BPP 6
#define BMF_4RLE 7
#define BMF_8RLE 8
#define BMF_TOPDOWN 0x0001
#define STYPE_BITMAP 0
#define STYPE_DEVICE 1
#define STYPE_DEVBITMAP 3

struct SURFOBJ {
  DHSURF dhsurf;
  HSURF hsurf;
  DHPDEV dhpdev; // the driver's device record of the surface's device
  HDEV hdev;
  SIZEL sizlBitmap;
  ULONG cjBits;
  PVOID pvBits;  // first byte of the bits block
  PVOID pvScan0; // row 0 (the top row)
  LONG lDelta;   // bytes from one row to the next, negative for bottom-up
  ULONG iUniq;
  ULONG iBitmapFormat;
  USHORT iType;
  USHORT fjBitmap;
};

// Clip objects.
#define DC_TRIVIAL 0
#define DC_RECT 1
#define DC_COMPLEX 3
#define FC_RECT 1
#define FC_RECT4 2
#define FC_COMPLEX 3
#define TC_RECTANGLES 4
#define OC_BANK_CLIP 1
#define CT_RECTANGLES 0
#define CD_RIGHTDOWN 0
#define CD_LEFTDOWN 1
#define CD_RIGHTUP 2
#define CD_LEFTUP 3
#define CD_ANY 4
// The most rectangles one CLIPOBJ_bEnum call returns.
inline constexpr ULONG kClipEnumBatch = 20;

struct CLIPOBJ {
  ULONG iUniq;
  RECTL rclBounds;
  BYTE iDComplexity;
  BYTE iFComplexity;
  BYTE iMode;
  BYTE fjOptions;
};
struct ENUMRECTS {
  ULONG c;
  RECTL arcl[1];
};

// Paths.
#define PO_BEZIERS 0x0001
#define PO_ELLIPSE 0x0002
#define FP_ALTERNATEMODE 1
#define FP_WINDINGMODE 2
struct PATHOBJ {
  FLONG fl;
  ULONG cCurves;
};
struct RUN {
  LONG iStart;
  LONG iStop;
};
struct CLIPLINE {
  POINTFIX ptfxA;
  POINTFIX ptfxB;
  LONG lStyleState;
  ULONG c;
  RUN arun[1];
};
inline constexpr size_t kClipLineHead = offsetof(CLIPLINE, arun);
static_assert(kClipLineHead == 24 && sizeof(RUN) == 8);

// Brushes.
struct BRUSHOBJ {
  ULONG iSolidColor; // 0xFFFFFFFF: not solid, needs a realization
  PVOID pvRbrush;
  FLONG flColorType;
};
// The standard hatches are the GDI's HS_ styles (platform/gdi.h); styles
// from HS_DDI_MAX on are pattern brushes.
#define HS_DDI_MAX 6

// Colour translation. The one byte order of this engine: palette entries
// of a source (XLATEOBJ_cGetPalette, XO_SRCPALETTE) are 0x00RRGGBB, the
// layout of a DIB colour table entry read as a DWORD; the device colours a
// translation gives (pulXlate, XLATEOBJ_iXlate) and a brush's iSolidColor
// are the device palette's, for PAL_RGB 0x00BBGGRR (red in bits 0-7). A
// translation of an RGB source (24 or 32 bits, no colour table) takes the
// pixel as read from memory in a DWORD, blue in bits 0-7.
#define XO_TRIVIAL 0x00000001
#define XO_TABLE 0x00000002
#define XO_TO_MONO 0x00000004
#define XO_SRCPALETTE 1
#define XO_DESTPALETTE 2
#define PAL_INDEXED 0x00000001
#define PAL_BITFIELDS 0x00000002
#define PAL_RGB 0x00000004
#define PAL_BGR 0x00000008
struct XLATEOBJ {
  ULONG iUniq;
  FLONG flXlate;
  USHORT iSrcType; // PAL_ of the source
  USHORT iDstType;
  ULONG cEntries;  // entries of pulXlate
  ULONG* pulXlate;
};

// Line attributes.
#define LA_GEOMETRIC 0x00000001
#define LA_ALTERNATE 0x00000002
#define LA_STARTGAP 0x00000004
#define LA_STYLED 0x00000008
#define JOIN_ROUND 0
#define JOIN_BEVEL 1
#define JOIN_MITER 2
#define ENDCAP_ROUND 0
#define ENDCAP_SQUARE 1
#define ENDCAP_BUTT 2
struct LINEATTRS {
  FLONG fl;
  ULONG iJoin;
  ULONG iEndCap;
  FLOAT_LONG elWidth;
  FLOATL eMiterLimit;
  ULONG cstyle;
  FLOAT_LONG* pstyle;
  FLOAT_LONG elStyleState;
};

// Fonts, strings, transforms.
#define FO_TYPE_RASTER 0x00000001
#define FO_TYPE_DEVICE 0x00000002
#define FO_TYPE_TRUETYPE 0x00000004
#define FO_SIM_BOLD 0x00002000
#define FO_SIM_ITALIC 0x00004000
#define FO_GLYPHBITS 1
#define FO_PATHOBJ 2
struct FONTOBJ {
  ULONG iUniq;
  ULONG iFace;
  ULONG cxMax;
  FLONG flFontType;
  ULONG_PTR iTTUniq;
  ULONG_PTR iFile;
  SIZE sizLogResPpi;
  ULONG ulStyleSize;
  PVOID pvConsumer; // left to the driver
  PVOID pvProducer;
};

#define FM_INFO_TECH_TRUETYPE 0x00000001
#define FM_TYPE_LICENSED 0x0002
#define FM_READONLY_EMBED 0x0004
// The font metrics a driver reads; the family name follows the record at
// byte offset dpwszFamilyName from its start.
struct IFIMETRICS {
  ULONG cjThis;
  ULONG ulVersion;
  LONG dpwszFamilyName;
  LONG dpwszFaceName;
  FLONG flInfo;
  USHORT fsSelection;
  USHORT fsType;
  SHORT fwdUnitsPerEm;
  SHORT fwdWinAscender;
  SHORT fwdWinDescender;
  BYTE jWinCharSet;
  BYTE jWinPitchAndFamily;
  USHORT usWinWeight;
};
inline const WCHAR* ifiFamilyName(const IFIMETRICS* ifi) {
  return reinterpret_cast<const WCHAR*>(reinterpret_cast<const BYTE*>(ifi) + ifi->dpwszFamilyName);
}

#define GX_IDENTITY 0
#define GX_OFFSET 1
#define GX_SCALE 2
#define GX_GENERAL 3
#define XF_LTOL 0
#define XF_LTOFX 2
struct XFORML {
  FLOATL eM11, eM12, eM21, eM22, eDx, eDy;
};
struct XFORMOBJ {
  ULONG ulReserved;
};

struct GLYPHBITS {
  POINTL ptlOrigin; // top-left of the bits relative to the glyph's origin
  SIZEL sizlBitmap;
  BYTE aj[1];       // 1 bit per pixel, rows padded to a byte, 1 = ink
};
union GLYPHDEF {
  GLYPHBITS* pgb;
  PATHOBJ* ppo;
};
struct GLYPHPOS {
  HGLYPH hg;
  GLYPHDEF* pgdf;
  POINTL ptl; // the glyph's origin on the baseline, device pixels
};

#define SO_FLAG_DEFAULT_PLACEMENT 0x00000001
#define SO_HORIZONTAL 0x00000002
#define SO_VERTICAL 0x00000004
#define SO_REVERSED 0x00000008
#define SO_GLYPHINDEX_TEXTOUT 0x00000100
struct STROBJ {
  ULONG cGlyphs;
  FLONG flAccel;
  ULONG ulCharInc;
  RECTL rclBkGround;
  GLYPHPOS* pgp; // null: enumerate with STROBJ_bEnum
  LPWSTR pwszOrg;
};

struct COLORADJUSTMENT {
  WORD caSize;
  WORD caFlags;
  WORD caIlluminantIndex;
  WORD caRedGamma;
  WORD caGreenGamma;
  WORD caBlueGamma;
  WORD caReferenceBlack;
  WORD caReferenceWhite;
  SHORT caContrast;
  SHORT caBrightness;
  SHORT caColorfulness;
  SHORT caRedGreenTint;
};
static_assert(sizeof(COLORADJUSTMENT) == 24);

// Capability records handed back by DrvEnablePDEV.
struct GDIINFO {
  ULONG ulVersion;
  ULONG ulTechnology;
  ULONG ulHorzSize;
  ULONG ulVertSize;
  ULONG ulHorzRes;
  ULONG ulVertRes;
  ULONG cBitsPixel;
  ULONG cPlanes;
  ULONG ulNumColors;
  ULONG flRaster;
  ULONG ulLogPixelsX;
  ULONG ulLogPixelsY;
  ULONG flTextCaps;
  ULONG ulDACRed;
  ULONG ulDACGreen;
  ULONG ulDACBlue;
  ULONG ulAspectX;
  ULONG ulAspectY;
  ULONG ulAspectXY;
  LONG xStyleStep;
  LONG yStyleStep;
  LONG denStyleStep;
  POINTL ptlPhysOffset;
  SIZEL szlPhysSize;
  ULONG ulNumPalReg;
  ULONG ciDevice[24]; // colour information, 0 here
  ULONG ulDevicePelsDPI;
  ULONG ulPrimaryOrder;
  ULONG ulHTPatternSize;
  ULONG ulHTOutputFormat;
  ULONG flHTFlags;
  ULONG ulVRefresh;
  ULONG ulBltAlignment;
  ULONG ulPanningHorzRes;
  ULONG ulPanningVertRes;
  ULONG reserved[6];
};
static_assert(sizeof(GDIINFO) == 264);

#define GCAPS_GEOMETRICWIDE 0x00000002
#define GCAPS_HALFTONE 0x00000010
#define HT_FORMAT_24BPP 6
#define HT_PATSIZE_4x4_M 3
#define HT_FLAG_HAS_BLACK_DYE 0x00000002
struct LOGFONTW;
struct DEVINFO_FONT {
  BYTE bytes[92]; // a LOGFONTW
};
struct DEVINFO {
  FLONG flGraphicsCaps;
  DEVINFO_FONT lfDefaultFont;
  DEVINFO_FONT lfAnsiVarFont;
  DEVINFO_FONT lfAnsiFixFont;
  ULONG cFonts;
  ULONG iDitherFormat;
  USHORT cxDither;
  USHORT cyDither;
  HPALETTE hpalDefault;
};

// Driver enabling.
struct DRVFN {
  ULONG iFunc;
  PFN pfn;
};
struct DRVENABLEDATA {
  ULONG iDriverVersion;
  ULONG c;
  DRVFN* pdrvfn;
};
#define DDI_DRIVER_VERSION_NT4 0x00020000
#define DDI_ERROR 0xFFFFFFFFu

#define INDEX_DrvEnablePDEV 0
#define INDEX_DrvCompletePDEV 1
#define INDEX_DrvDisablePDEV 2
#define INDEX_DrvEnableSurface 3
#define INDEX_DrvDisableSurface 4
#define INDEX_DrvResetPDEV 7
#define INDEX_DrvRealizeBrush 12
#define INDEX_DrvStrokePath 14
#define INDEX_DrvFillPath 15
#define INDEX_DrvStrokeAndFillPath 16
#define INDEX_DrvPaint 17
#define INDEX_DrvBitBlt 18
#define INDEX_DrvCopyBits 19
#define INDEX_DrvStretchBlt 20
#define INDEX_DrvTextOut 23
#define INDEX_DrvLineTo 31
#define INDEX_DrvSendPage 32
#define INDEX_DrvStartPage 33
#define INDEX_DrvEndDoc 34
#define INDEX_DrvStartDoc 35
#define INDEX_DrvStartBanding 57
#define INDEX_DrvNextBand 58
#define INDEX_LAST 89

#define HOOK_BITBLT 0x00000001
#define HOOK_STRETCHBLT 0x00000002
#define HOOK_TEXTOUT 0x00000008
#define HOOK_PAINT 0x00000010
#define HOOK_STROKEPATH 0x00000020
#define HOOK_FILLPATH 0x00000040
#define HOOK_STROKEANDFILLPATH 0x00000080
#define HOOK_LINETO 0x00000100
#define HOOK_COPYBITS 0x00000400

// Hook signatures, in the engine's argument order.
using PFN_DrvEnableDriver = BOOL (*)(ULONG, ULONG, DRVENABLEDATA*);
using PFN_DrvEnablePDEV = DHPDEV (*)(DEVMODEW*, LPWSTR, ULONG, HSURF*, ULONG, GDIINFO*, ULONG,
                                     DEVINFO*, HDEV, LPWSTR, HANDLE);
using PFN_DrvCompletePDEV = void (*)(DHPDEV, HDEV);
using PFN_DrvResetPDEV = BOOL (*)(DHPDEV, DHPDEV);
using PFN_DrvDisablePDEV = void (*)(DHPDEV);
using PFN_DrvEnableSurface = HSURF (*)(DHPDEV);
using PFN_DrvDisableSurface = void (*)(DHPDEV);
using PFN_DrvStartDoc = BOOL (*)(SURFOBJ*, LPWSTR, DWORD);
using PFN_DrvEndDoc = BOOL (*)(SURFOBJ*, FLONG);
using PFN_DrvStartPage = BOOL (*)(SURFOBJ*);
using PFN_DrvSendPage = BOOL (*)(SURFOBJ*);
using PFN_DrvStartBanding = BOOL (*)(SURFOBJ*, POINTL*);
using PFN_DrvNextBand = BOOL (*)(SURFOBJ*, POINTL*);
using PFN_DrvBitBlt = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*,
                               POINTL*, BRUSHOBJ*, POINTL*, ROP4);
using PFN_DrvStretchBlt = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*,
                                   COLORADJUSTMENT*, POINTL*, RECTL*, RECTL*, POINTL*, ULONG);
using PFN_DrvCopyBits = BOOL (*)(SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*);
using PFN_DrvFillPath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX, FLONG);
using PFN_DrvStrokePath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, POINTL*,
                                   LINEATTRS*, MIX);
using PFN_DrvStrokeAndFillPath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*,
                                          LINEATTRS*, BRUSHOBJ*, POINTL*, MIX, FLONG);
using PFN_DrvRealizeBrush = BOOL (*)(BRUSHOBJ*, SURFOBJ*, SURFOBJ*, SURFOBJ*, XLATEOBJ*, ULONG);
using PFN_DrvLineTo = BOOL (*)(SURFOBJ*, CLIPOBJ*, BRUSHOBJ*, LONG, LONG, LONG, LONG, RECTL*, MIX);
using PFN_DrvPaint = BOOL (*)(SURFOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX);
using PFN_DrvTextOut = BOOL (*)(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*,
                                BRUSHOBJ*, POINTL*, MIX);

// Engine services.
#define FL_ZERO_MEMORY 0x00000001
PVOID EngAllocMem(ULONG flags, ULONG bytes, ULONG tag);
void EngFreeMem(PVOID memory);
void EngSetLastError(ULONG code);
ULONG EngGetLastError();

HANDLE EngLoadModule(LPWSTR name);
void EngFreeModule(HANDLE module);
LPWSTR EngGetDriverName(HDEV device);

HPALETTE EngCreatePalette(ULONG mode, ULONG colors, ULONG* entries, FLONG red, FLONG green,
                          FLONG blue);
BOOL EngDeletePalette(HPALETTE palette);

HBITMAP EngCreateBitmap(SIZEL size, LONG stride, ULONG format, FLONG flags, PVOID bits);
BOOL EngAssociateSurface(HSURF surface, HDEV device, FLONG hooks);
BOOL EngMarkBandingSurface(HSURF surface);
BOOL EngDeleteSurface(HSURF surface);
SURFOBJ* EngLockSurface(HSURF surface);
void EngUnlockSurface(SURFOBJ* surface);

// Hands the bytes, unchanged and at once, to the job's spooler side; the
// result and *written are the spooler side's answer.
BOOL EngWritePrinter(HANDLE printer, LPVOID buffer, DWORD bytes, LPDWORD written);
// ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND / ERROR_MORE_DATA (*needed is set).
DWORD EngGetPrinterData(HANDLE printer, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size,
                        LPDWORD needed);

ULONG CLIPOBJ_cEnumStart(CLIPOBJ* clip, BOOL all, ULONG type, ULONG direction, ULONG limit);
BOOL CLIPOBJ_bEnum(CLIPOBJ* clip, ULONG bytes, ULONG* out);

void PATHOBJ_vEnumStartClipLines(PATHOBJ* path, CLIPOBJ* clip, SURFOBJ* surface, LINEATTRS* la);
BOOL PATHOBJ_bEnumClipLines(PATHOBJ* path, ULONG bytes, CLIPLINE* out);

PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* brush, ULONG bytes);
PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* brush);

ULONG XLATEOBJ_iXlate(XLATEOBJ* xlate, ULONG color);
ULONG XLATEOBJ_cGetPalette(XLATEOBJ* xlate, ULONG which, ULONG count, ULONG* out);

IFIMETRICS* FONTOBJ_pifi(FONTOBJ* font);
XFORMOBJ* FONTOBJ_pxoGetXform(FONTOBJ* font);
ULONG FONTOBJ_cGetGlyphs(FONTOBJ* font, ULONG mode, ULONG count, HGLYPH* glyphs, PVOID* out);
ULONG XFORMOBJ_iGetXform(XFORMOBJ* xform, XFORML* out);
BOOL XFORMOBJ_bApplyXform(XFORMOBJ* xform, ULONG mode, ULONG count, PVOID in, PVOID out);

void STROBJ_vEnumStart(STROBJ* string);
BOOL STROBJ_bEnum(STROBJ* string, ULONG* count, GLYPHPOS** glyphs);

// Draws the string's glyphs on a 1-bit engine bitmap (bit 0 where the
// foreground colour is black, the opaque rectangle in the opaque colour).
BOOL EngTextOut(SURFOBJ* surface, STROBJ* string, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra,
                RECTL* opaque, BRUSHOBJ* foreground, BRUSHOBJ* opaqueBrush, POINTL* origin, MIX mix);
