// The stand-in's software GDI: device contexts over 32-bit and 1-bit
// surfaces, bitmaps, pens, brushes, fonts and text, drawn in memory.
//
// Surfaces: a 32-bit surface holds one 0x00RRGGBB word per pixel (the
// layout of a 32-bit DIB); a 1-bit surface holds eight pixels per byte, the
// leftmost in the most significant bit, 0 black and 1 white (a monochrome
// bitmap). Rows run top down and are padded to 32 bits on both.
//
// Colour conversions follow the system's rules: a monochrome source blitted
// to a colour destination paints its 0 bits in the destination's text colour
// and its 1 bits in the destination's background colour; a colour source
// blitted to a monochrome destination gives 1 where the pixel equals the
// source's background colour and 0 elsewhere. Raster operations are the
// full set of ternary operations, applied bitwise.
//
// Text on screen, window and plain memory DCs uses one fixed font family
// (DejaVu Sans Mono, found through fontconfig and drawn by FreeType)
// whatever face a LOGFONT names, so test metrics are the same on every
// machine; the weight picks the bold face. The logical resolution is 96
// pixels per inch in both directions.
//
// Printer text: a memory DC made compatible with a printer DC draws with the
// face the LOGFONT names (fontconfig's choice for the family, weight and
// slant; any installed family stands in for an unknown one), through the
// DC's world transform (GM_ADVANCED). Its metrics and extents are logical
// units of that face. The world transform also applies to the rectangles of
// BitBlt, PatBlt and FillRect and to DPtoLP/LPtoDP; lines and shapes ignore
// it.
//
// Handles are ids in a process-wide table (thread-safe); a DC is used by one
// thread at a time. Window DCs (GetDC, BeginPaint) draw into the window's
// backing surface; see snapshot.h for the PNG of a window.
#pragma once

#include "platform/devmode.h"
#include "platform/win_types.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Raster operations (ternary: pattern, source, destination).
#define SRCCOPY 0x00CC0020u
#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u
#define SRCINVERT 0x00660046u
#define SRCERASE 0x00440328u
#define NOTSRCCOPY 0x00330008u
#define NOTSRCERASE 0x001100A6u
#define MERGECOPY 0x00C000CAu
#define MERGEPAINT 0x00BB0226u
#define PATCOPY 0x00F00021u
#define PATPAINT 0x00FB0A09u
#define PATINVERT 0x005A0049u
#define DSTINVERT 0x00550009u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u
// Destination = NOT (source XOR destination): inverts where the source is 0.
#define DSXN 0x00990066u

// Binary raster operations of the pen (SetROP2).
#define R2_BLACK 1
#define R2_NOTMERGEPEN 2
#define R2_MASKNOTPEN 3
#define R2_NOTCOPYPEN 4
#define R2_MASKPENNOT 5
#define R2_NOT 6
#define R2_XORPEN 7
#define R2_NOTMASKPEN 8
#define R2_MASKPEN 9
#define R2_NOTXORPEN 10
#define R2_NOP 11
#define R2_MERGENOTPEN 12
#define R2_COPYPEN 13
#define R2_MERGEPENNOT 14
#define R2_MERGEPEN 15
#define R2_WHITE 16

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define OEM_FIXED_FONT 10
#define ANSI_FIXED_FONT 11
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEVICE_DEFAULT_FONT 14
#define DEFAULT_PALETTE 15
#define SYSTEM_FIXED_FONT 16
#define DEFAULT_GUI_FONT 17

// Object types (GetObjectType).
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_PAL 5
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_REGION 8
#define OBJ_MEMDC 10

// System colours.
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_DESKTOP 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_3DFACE 15
#define COLOR_BTNSHADOW 16
#define COLOR_3DSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DHILIGHT 20
#define COLOR_3DHIGHLIGHT 20
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24

// Pen and brush styles.
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_DASHDOT 3
#define PS_DASHDOTDOT 4
#define PS_NULL 5
#define PS_INSIDEFRAME 6
#define PS_USERSTYLE 7
#define PS_STYLE_MASK 0x0000000F
#define PS_ENDCAP_ROUND 0x00000000
#define PS_JOIN_ROUND 0x00000000
#define PS_COSMETIC 0x00000000
#define PS_GEOMETRIC 0x00010000
#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define BS_HATCHED 2
#define BS_PATTERN 3
#define HS_HORIZONTAL 0
#define HS_VERTICAL 1
#define HS_FDIAGONAL 2
#define HS_BDIAGONAL 3
#define HS_CROSS 4
#define HS_DIAGCROSS 5

// Whether pixel (x, y) of a hatch's 8 x 8 cell is a line of the hatch: its
// lines on the cell's last row and column, its diagonals through the
// corners (cell coordinates 0..7 from the brush origin).
inline bool hatchCellSet(int style, int x, int y) {
  switch (style) {
  case HS_HORIZONTAL: return y == 7;
  case HS_VERTICAL: return x == 7;
  case HS_FDIAGONAL: return x == y;
  case HS_BDIAGONAL: return x == 7 - y;
  case HS_CROSS: return x == 7 || y == 7;
  default: return x == y || x == 7 - y;
  }
}

// Polygon fill modes, path point types and region combinations.
#define ALTERNATE 1
#define WINDING 2
#define PT_CLOSEFIGURE 0x01
#define PT_LINETO 0x02
#define PT_BEZIERTO 0x04
#define PT_MOVETO 0x06
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5

// Print jobs.
#define SP_ERROR (-1)

// Background modes.
#define TRANSPARENT 1
#define OPAQUE 2

// Text alignment.
#define TA_NOUPDATECP 0
#define TA_UPDATECP 1
#define TA_LEFT 0
#define TA_RIGHT 2
#define TA_CENTER 6
#define TA_TOP 0
#define TA_BOTTOM 8
#define TA_BASELINE 24
#define GDI_ERROR 0xFFFFFFFFu
#define CLR_INVALID 0xFFFFFFFFu

// ExtTextOut options.
#define ETO_OPAQUE 0x0002
#define ETO_CLIPPED 0x0004

// DrawText formats.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_END_ELLIPSIS 0x00008000

// GetDeviceCaps indexes.
#define TECHNOLOGY 2
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMCOLORS 24
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define SIZEPALETTE 104
#define DT_RASDISPLAY 1
#define DT_RASPRINTER 2
#define PHYSICALWIDTH 110
#define PHYSICALHEIGHT 111
#define PHYSICALOFFSETX 112
#define PHYSICALOFFSETY 113

// Clip-region results (0 is the error answer).
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3

// Font weights, character sets and families.
#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_REGULAR 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define FW_HEAVY 900
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_DONTCARE 0x00
#define FF_ROMAN 0x10
#define FF_SWISS 0x20
#define FF_MODERN 0x30
#define LF_FACESIZE 32
#define TMPF_FIXED_PITCH 0x01
#define TMPF_VECTOR 0x02
#define TMPF_TRUETYPE 0x04

// Graphics modes, world-transform changes and font types.
#define GM_COMPATIBLE 1
#define GM_ADVANCED 2
#define MWT_IDENTITY 1
#define MWT_LEFTMULTIPLY 2
#define MWT_RIGHTMULTIPLY 3
#define RASTER_FONTTYPE 0x0001
#define DEVICE_FONTTYPE 0x0002
#define TRUETYPE_FONTTYPE 0x0004

// DIB colour usage and compression.
#define DIB_RGB_COLORS 0
#define BI_RGB 0
#define BI_BITFIELDS 3

// Logical resolution of every DC (pixels per inch).
inline constexpr int kVelLogPixels = 96;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};
using PBITMAP = BITMAP*;
using LPBITMAP = BITMAP*;

struct LOGPEN {
  UINT lopnStyle;
  POINT lopnWidth;
  COLORREF lopnColor;
};

struct LOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  ULONG_PTR lbHatch;
};

struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};
using LPLOGFONTW = LOGFONTW*;
static_assert(sizeof(LOGFONTW) == 92);

// x' = x eM11 + y eM21 + eDx, y' = x eM12 + y eM22 + eDy.
struct XFORM {
  FLOAT eM11;
  FLOAT eM12;
  FLOAT eM21;
  FLOAT eM22;
  FLOAT eDx;
  FLOAT eDy;
};
using LPXFORM = XFORM*;

struct TEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
};
using LPTEXTMETRICW = TEXTMETRICW*;

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
using LPBITMAPINFO = BITMAPINFO*;

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};

struct DOCINFOW {
  int cbSize;
  LPCWSTR lpszDocName;
  LPCWSTR lpszOutput;
  LPCWSTR lpszDatatype;
  DWORD fwType;
};

// Device contexts.
HDC CreateCompatibleDC(HDC dc);
// A printer DC: `driver` must be "WINSPOOL" and `device` names the printer;
// `devmode` is the job's settings. The DC draws in printer pixels; its
// pages are kept and played through the printer's graphics driver at
// EndPage.
// Without output and devmode it is the printer's information DC: it answers
// device capabilities (the resolution of the printer's default devmode, 600
// dpi without one) and enumerates the printer's fonts, but opens no print
// session and refuses StartDocW; null (ERROR_INVALID_PRINTER_NAME) for a
// printer the spooler does not know.
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const DEVMODEW* devmode);
// Print jobs on a printer DC: StartDocW answers the job id or SP_ERROR.
int StartDocW(HDC dc, const DOCINFOW* info);
int StartPage(HDC dc);
int EndPage(HDC dc);
int EndDoc(HDC dc);
int AbortDoc(HDC dc);
BOOL DeleteDC(HDC dc);
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int saved);
int GetDeviceCaps(HDC dc, int index);

// Objects.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// planes must be 1; bitsPerPixel 1 or 32 (24 is read as 32). `bits` (may be
// null) holds rows padded to 16 bits, as the system's device bitmaps are.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
HBITMAP CreateBitmapIndirect(const BITMAP* bitmap);
// A 32-bit or 1-bit surface whose bits the caller reaches through *bits;
// the header's height sign gives the row order (negative: top down).
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset);
HPEN CreatePen(int style, int width, COLORREF color);
HPEN CreatePenIndirect(const LOGPEN* pen);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreateHatchBrush(int hatch, COLORREF color);
HBRUSH CreatePatternBrush(HBITMAP bitmap);
// PS_GEOMETRIC pens of any width; PS_USERSTYLE takes `count` dash and gap
// lengths in device pixels.
HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD count, const DWORD* styles);
HRGN CreateRectRgn(int left, int top, int right, int bottom);
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);
HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);
HFONT CreateFontIndirectW(const LOGFONTW* font);
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName);
HGDIOBJ GetStockObject(int index);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, UINT type);
BOOL DeleteObject(HGDIOBJ object);
int GetObjectW(HGDIOBJ object, int size, LPVOID out);
inline int GetObject(HGDIOBJ object, int size, LPVOID out) { return GetObjectW(object, size, out); }
DWORD GetObjectType(HGDIOBJ object);
LONG GetBitmapBits(HBITMAP bitmap, LONG size, LPVOID bits);
LONG SetBitmapBits(HBITMAP bitmap, DWORD size, const void* bits);

// Colours and modes.
DWORD GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);
COLORREF GetNearestColor(HDC dc, COLORREF color);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
UINT SetTextAlign(HDC dc, UINT align);
UINT GetTextAlign(HDC dc);
int SetROP2(HDC dc, int rop2);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC dc, int x, int y);
BOOL SetViewportOrgEx(HDC dc, int x, int y, LPPOINT old);
BOOL GetViewportOrgEx(HDC dc, LPPOINT out);
BOOL OffsetViewportOrgEx(HDC dc, int dx, int dy, LPPOINT old);

// Clipping, in logical coordinates: a region of rectangles per DC.
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
int GetClipBox(HDC dc, LPRECT out);
// The null region removes the DC's clip.
int SelectClipRgn(HDC dc, HRGN region);
// The DC's finished path (EndPath) combined with its clip by an RGN_ mode,
// inside taken by the polygon fill mode; the path is used up.
BOOL SelectClipPath(HDC dc, int mode);
// The device pixel where hatch and pattern brushes start their tiles
// (memory DCs; printers place them themselves).
BOOL SetBrushOrgEx(HDC dc, int x, int y, LPPOINT old);

// Drawing.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw,
                int sh, DWORD rop);
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL InvertRect(HDC dc, const RECT* rect);
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
BOOL MoveToEx(HDC dc, int x, int y, LPPOINT old);
BOOL LineTo(HDC dc, int x, int y);
BOOL Polyline(HDC dc, const POINT* points, int count);

// Shapes and paths. Fills take the pixels whose centres lie inside (right
// and bottom edges left out); pens wider than a pixel draw with round ends
// and joins, dashes in device pixels.
BOOL Polygon(HDC dc, const POINT* points, int count);
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom);
BOOL PolyBezier(HDC dc, const POINT* points, DWORD count);
BOOL PolyBezierTo(HDC dc, const POINT* points, DWORD count);
int SetPolyFillMode(HDC dc, int mode);
int GetPolyFillMode(HDC dc);
BOOL BeginPath(HDC dc);
BOOL EndPath(HDC dc);
BOOL AbortPath(HDC dc);
BOOL CloseFigure(HDC dc);
BOOL FillPath(HDC dc);
BOOL StrokePath(HDC dc);
BOOL StrokeAndFillPath(HDC dc);
// A DIB (BI_RGB, 1, 4, 8, 24 or 32 bits) stretched onto a DC, nearest
// pixel; answers the rows drawn, 0 on failure.
int StretchDIBits(HDC dc, int x, int y, int width, int height, int sx, int sy, int sw, int sh,
                  const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
BOOL DrawFocusRect(HDC dc, const RECT* rect);

// Text.
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                 const INT* dx);
// count -1: the text is NUL-terminated. Answers the height of the text.
int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size);
BOOL GetTextMetricsW(HDC dc, LPTEXTMETRICW metrics);
int MulDiv(int number, int numerator, int denominator);

// World transforms (GM_ADVANCED only; SetWorldTransform fails in
// GM_COMPATIBLE, and going back to GM_COMPATIBLE needs the identity).
int SetGraphicsMode(HDC dc, int mode);
int GetGraphicsMode(HDC dc);
BOOL SetWorldTransform(HDC dc, const XFORM* xform);
BOOL GetWorldTransform(HDC dc, LPXFORM xform);
BOOL ModifyWorldTransform(HDC dc, const XFORM* xform, DWORD mode);
// Logical <-> device points through the world transform and the viewport
// origin; DPtoLP fails for a transform that cannot be inverted.
BOOL DPtoLP(HDC dc, LPPOINT points, int count);
BOOL LPtoDP(HDC dc, LPPOINT points, int count);
// Font mapping flags are accepted and ignored; GdiFlush has nothing to do
// (drawing is never batched).
DWORD SetMapperFlags(HDC dc, DWORD flags);
BOOL GdiFlush();
// Bounds: while enabled (DCB_ENABLE) a DC gathers the device box of the
// glyph images its text draws (the face text of printer memory DCs).
// GetBoundsRect answers it in logical coordinates, widened outwards so that
// it covers every pixel gathered: DCB_SET, or DCB_RESET when empty.
#define DCB_RESET 0x0001
#define DCB_ACCUMULATE 0x0002
#define DCB_SET (DCB_RESET | DCB_ACCUMULATE)
#define DCB_ENABLE 0x0004
#define DCB_DISABLE 0x0008
UINT SetBoundsRect(HDC dc, const RECT* rect, UINT flags);
UINT GetBoundsRect(HDC dc, LPRECT rect, UINT flags);

// Fonts: one call per face (family) with a NULL face name, else for that
// face only (letter case ignored). A printer or information DC lists the
// printer's installed faces: the stand-in's configuration in the printer
// data value "VelInstalledFaces" (REG_MULTI_SZ), else every scalable family
// fontconfig knows; other DCs list the fontconfig families. The callback
// answers nonzero to go on. Answers the callback's last value, 1 when no
// face matched, 0 for a bad DC or callback.
using FONTENUMPROCW = int (*)(const LOGFONTW* font, const TEXTMETRICW* metrics, DWORD fontType, LPARAM data);
int EnumFontsW(HDC dc, LPCWSTR face, FONTENUMPROCW proc, LPARAM data);

// Icons: a colour image with a mask (mask bit 1 = transparent).
HICON CreateIconIndirect(const ICONINFO* info);
BOOL GetIconInfo(HICON icon, ICONINFO* info);
BOOL DestroyIcon(HICON icon);

// Rectangle helpers.
BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom);
BOOL SetRectEmpty(LPRECT rect);
BOOL InflateRect(LPRECT rect, int dx, int dy);
BOOL OffsetRect(LPRECT rect, int dx, int dy);
BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b);
BOOL UnionRect(LPRECT out, const RECT* a, const RECT* b);
BOOL IsRectEmpty(const RECT* rect);
BOOL PtInRect(const RECT* rect, POINT point);
BOOL CopyRect(LPRECT out, const RECT* in);
BOOL EqualRect(const RECT* a, const RECT* b);

namespace vel::platform {

// A plain image read off a surface: top-down rows of 0x00RRGGBB pixels.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The pixels of a bitmap (1-bit bitmaps as black and white). Empty for a
// handle that is not a bitmap.
Image imageOfBitmap(HBITMAP bitmap);

// A 32-bit bitmap from a packed DIB (BITMAPINFOHEADER, colour table, bits;
// 1, 4, 8, 24 or 32 bits per pixel, BI_RGB): the form bitmap resources take.
// A 1-bit DIB whose colours are black and white gives a 1-bit bitmap. Null
// (ERROR_INVALID_DATA) when the header or the bits do not fit `size`.
HBITMAP createBitmapFromPackedDib(const void* dib, size_t size);

// PNG files (8-bit RGB). writePng answers false when the file cannot be
// written; readPng answers an empty image for a missing or broken file.
bool writePng(const Image& image, const std::filesystem::path& path);
Image readPng(const std::filesystem::path& path);
// The same; for a missing or broken file `error` (when given) says what is
// wrong, in libpng's words where it found the fault ("Not a PNG file",
// "IDAT: CRC error", truncated, too large).
Image readPng(const std::filesystem::path& path, std::string* error);
// The same from a PNG held in memory.
Image readPngBytes(const std::vector<uint8_t>& png);

// A DC over the backing surface of `surfaceKey` with its origin at `origin`
// and clipped to `clip` (surface coordinates): how window DCs are made. The
// backing surface is created at `size` on first use and resized when
// `size` changes. Release with DeleteDC.
HDC createSurfaceDC(uint64_t surfaceKey, SIZE size, POINT origin, const RECT& clip);
// The backing surface of `surfaceKey` as a bitmap handle (owned by the GDI;
// do not delete), or null when none was made.
HBITMAP surfaceBitmap(uint64_t surfaceKey);
void dropSurface(uint64_t surfaceKey);

// The font file every HFONT draws with (for the note of a snapshot).
std::string fontFilePath(bool bold);

} // namespace vel::platform
