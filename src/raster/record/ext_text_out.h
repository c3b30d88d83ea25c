// RBExtTextOut: text in a realized raster font, each character's glyph
// placed on the page and recorded as a reference into the page's glyph
// sets (through the font's glyph cache) or, when it must be clipped, is
// large or the target is a memory bitmap, as a small image. Opaque
// backgrounds, underline and strike-out are filled rectangles or polygons.
#pragma once

#include <memory>

#include "platform/gdi.h"
#include "platform/win_types.h"
#include "raster/draw_mode.h"
#include "raster/host_callbacks.h"
#include "raster/qm_geometry.h"

struct RBPageHandle;
struct RBRealizedBrush;
class GlyphCache;

// A glyph bitmap's size and where it sits: originX from the pen position to
// its left column, originY from the baseline up to its top row.
struct RBGlyphMetrics {
  WORD width;
  WORD height;
  SHORT originX;
  SHORT originY;
};

// Where a font's glyph bitmaps come from. Rows are 1 bit per pixel, most
// significant first, set bits ink, padded to 4 bytes.
class RBGlyphSource {
 public:
  virtual ~RBGlyphSource() = default;
  // False when the font has no glyph for the code.
  virtual bool Metrics(DWORD code, RBGlyphMetrics* out) = 0;
  // Writes the rows of the glyph Metrics described (rowBytes apart).
  virtual void Rows(DWORD code, BYTE* bits, DWORD rowBytes) = 0;
};

// The installed face of a LOGFONT (FreeType through the platform's
// FontFace) at a pixel size: glyphs are the face's coverage at or above
// half. Null when no face can be opened.
std::unique_ptr<RBGlyphSource> RBMakeFaceGlyphSource(const LOGFONTW& font, int pixelsPerEm);

// The realized raster font RBExtTextOut draws with: the FONTINFO fields it
// reads and the font's extension. It stays in the process.
struct RBRealizedFont {
  WORD type;  // bit 0x20: the string holds 16-bit codes
  WORD ascent;
  BYTE charSet;
  WORD pixelHeight;
  // 16-bit mode: first and last read together are the code count, default
  // and break together the break code.
  BYTE firstChar, lastChar, defaultChar, breakChar;
  BYTE flags;  // bit 0x20: glyph bitmaps are turned here
  SHORT underlineOffset, underlineThickness;
  SHORT strikeOutOffset, strikeOutThickness;
  // The extension.
  LOGFONTW logFont;     // its escapement (tenths of a degree) is used
  DWORD doubleByte;     // 1 for a double-byte font
  GlyphCache* cache;    // the font's own, made on first use; RBFreeFontCache frees it
  RBGlyphSource* source;
};
inline constexpr WORD kRBFontWideCodes = 0x20;
inline constexpr BYTE kRBFontRotateGlyphs = 0x20;

void RBFreeFontCache(RBRealizedFont* font);

// Underline and strike-out bytes of the text transform.
struct RBTextTransform {
  BYTE underline;
  BYTE strikeOut;
};

inline constexpr WORD kRBTextOpaque = 2;
inline constexpr WORD kRBTextClipped = 4;
inline constexpr DWORD kRBTextFailed = 0x80000000u;
// Glyphs of this many bytes or more are not referenced.
inline constexpr DWORD kRBLargeGlyphBytes = 20480;

// (text box height << 16) | width, or kRBTextFailed. count is the string's
// bytes; widths holds one advance per byte, or per 16-bit code of a font
// with 16-bit codes; textResolution the x and y resolution of the font's
// glyphs (null: the page's).
VEL_EXPORT DWORD RBExtTextOut(RBPageHandle* handle, void* target, SHORT x, SHORT y, const QMRECT* clip,
                              const BYTE* string, SHORT count, RBRealizedFont* font, const DRAWMODE* drawMode,
                              const RBTextTransform* transform, const SHORT* widths, const QMRECT* opaque,
                              WORD options, DWORD unused, const WORD* textResolution, SHORT rotate);

// value x sin(angle) and x cos(angle), angle in tenths of a degree, from a
// table of whole degrees interpolated per tenth.
SHORT RBScaleBySin(SHORT value, SHORT angle);
SHORT RBScaleByCos(SHORT value, SHORT angle);
// 1 unless rectangle a lies entirely inside rectangle b.
int RBRectNotInside(const QMRECT* a, const QMRECT* b);
// A solid Win16 brush of the colour realized for the target's page: 1/0.
int RBRealizeSolidBrush(RBPageHandle* handle, void* target, COLORREF colour, RBRealizedBrush* out);
// The rectangle filled through RBOutput (no pen, copy-pen, opaque): 1/0.
int RBFillBar(RBPageHandle* handle, void* target, const QMRECT* rect, const QMRECT* clip, RBRealizedBrush* brush);
// The underline or strike-out bar of escaped text: a winding polygon from
// (x, y) along the pen offset, o below the baseline and t thick.
int RBFillRotatedBar(RBPageHandle* handle, void* target, SHORT x, SHORT y, SHORT penX, SHORT penY, SHORT offset,
                     SHORT thickness, SHORT escapement, const QMRECT* clip, RBRealizedBrush* brush);
// A zero-filled, locked host block for glyph bits: 1, or kRBTextFailed with
// the handle's status -4.
DWORD RBAllocGlyphBits(RBPageHandle* handle, void* host, RBPAHandle* memory, BYTE** bits, DWORD size,
                       DWORD sizeRows2);
// Doubles (factor > 0), keeps (0) or halves (< 0) a glyph per axis.
void RBScaleGlyphBits(BYTE* destination, const BYTE* source, DWORD sourceWidth, DWORD sourceHeight,
                      DWORD destinationRowBytes, DWORD sourceRowBytes, int xFactor, int yFactor);
// Turns a glyph counter-clockwise by a quarter, a half, three quarters:
// source w x h (rowBytes apart) into destination rows of destinationRowBytes.
void RBRotateGlyph90(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD sourceRowBytes,
                     DWORD destinationRowBytes);
void RBRotateGlyph180(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD sourceRowBytes,
                      DWORD destinationRowBytes);
void RBRotateGlyph270(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD sourceRowBytes,
                      DWORD destinationRowBytes);
// The module-wide large-glyph flag (set on the old platform for a glyph
// block past 64 KB that would fit with 2-byte rows).
DWORD& RBLargeGlyphFlag();
