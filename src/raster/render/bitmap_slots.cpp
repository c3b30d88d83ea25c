// Bitmap blits of the four own output types and the stretch slot of every
// output type. A blit converts each source pixel to a colour (palette entries
// are packed blue, green, red; colours are COLORREF 0x00BBGGRR), then to the
// output type's unit (dithered bits, a palette index or three plane bytes)
// and combines it with the band through the ROP3 code and the brush. The
// bitmap is cut to the band clip in both directions. The stretch slot maps
// destination pixels to source pixels with the quotient-remainder maps the
// recorder cut the pieces with, computes only the part of the piece that
// lies in the band and draws it through the blit slot.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/byte_order.h"
#include "render/playback_page.h"
#include "render/layout.h"
#include "render/render_context.h"
#include "render/rop3.h"
#include "render/row_cursor.h"
#include "render/synthesis.h"
#include "ressyn/synthesis.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace rllayout;

// The synthesis library's engine binding, the default of every context.
int engineInit(void** engine) {
  ResSynEngine* bound = nullptr;
  const int result = ResSynInitRE(&bound);
  *engine = bound;
  return result;
}
int engineRun(void* engine, RECT* in, BYTE* bits, RECT* out, BYTE** destination) {
  return DoResSynRE(static_cast<ResSynEngine*>(engine), in, bits, out, destination);
}
int engineEnd(void* engine) { return ResSynDeInitRE(static_cast<ResSynEngine*>(engine)); }
constexpr RLSynthesisBinding kLibraryBinding{engineInit, engineRun, engineEnd};

RLSynthesisBinding g_synthesis = kLibraryBinding;


COLORREF rgb(int red, int green, int blue) {
  return static_cast<COLORREF>(red | (green << 8) | (blue << 16));
}
int redOf(COLORREF c) { return c & 0xFF; }
int greenOf(COLORREF c) { return (c >> 8) & 0xFF; }
int blueOf(COLORREF c) { return (c >> 16) & 0xFF; }

enum class Kind { OneBit, FourBit, EightBit, Rgb };

// The current bitmap as the blits read it, checked against what the context
// holds of it.
struct Source {
  int width, height, rowBytes, step, offset;
  Kind kind;
  int paletteCount;
  const BYTE* palette;  // packed blue, green, red entries
  const BYTE* bits;
};

bool readSource(const RenderContext* c, Source* s) {
  const BYTE* h = c->bitmap;
  if (h == nullptr || c->bitmapBits == nullptr || c->bitmapSize < raster::kBitmapPaletteOffset) return false;
  const int planes = h[raster::kBitmapPlanesOffset], bpp = h[raster::kBitmapBitsPixelOffset];
  if (planes == 1 && bpp == 1) {
    s->kind = Kind::OneBit;
  } else if (planes == 1 && bpp == 4) {
    s->kind = Kind::FourBit;
  } else if (planes == 1 && bpp == 8) {
    s->kind = Kind::EightBit;
  } else if (planes == 3 && bpp == 8) {
    s->kind = Kind::Rgb;
  } else {
    return false;
  }
  s->width = vel::loadLE16(h + raster::kBitmapWidthOffset);
  s->height = vel::loadLE16(h + raster::kBitmapHeightOffset);
  s->rowBytes = vel::loadLE16(h + raster::kBitmapRowBytesOffset);
  s->step = planes * s->rowBytes;
  s->offset = h[raster::kBitmapPixelOffsetOffset];
  s->paletteCount = vel::loadLE16(h + raster::kBitmapPaletteCountOffset);
  if (raster::kBitmapPaletteOffset + 3ull * s->paletteCount > c->bitmapSize) return false;
  s->palette = s->paletteCount != 0 ? h + raster::kBitmapPaletteOffset : nullptr;
  s->bits = c->bitmapBits;
  if (s->kind == Kind::FourBit && s->palette == nullptr) return false;
  // Flat rows that hold their pixels, all inside what the context holds.
  if (vel::loadLE16(h + 22) != 0 || vel::loadLE16(h + 24) != 0 || vel::loadLE16(h + 26) != 0) return false;
  if ((static_cast<unsigned long long>(s->offset) + s->width) * bpp > 8ull * s->rowBytes && s->height != 0) return false;
  return static_cast<unsigned long long>(s->height) * s->step <= c->bitmapBitsSize;
}

// Bit-reversed bytes: a mask of pixels 0..7 in bits 0..7 becomes the
// band's order (pixel 0 in bit 7).
constexpr std::array<BYTE, 256> kReversed = [] {
  std::array<BYTE, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
    t[i] = static_cast<BYTE>(r);
  }
  return t;
}();

// The dithered bits of 8 levels against 8 thresholds (threshold <= level
// sets the bit), first pixel in bit 7.
inline BYTE thresholdBits(const BYTE* levels, const BYTE* thresholds) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels));
  const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(thresholds));
  const __m128i atMost = _mm_cmpeq_epi8(_mm_max_epu8(t, v), v);
  return kReversed[_mm_movemask_epi8(atMost) & 0xFF];
#else
  BYTE bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<BYTE>((thresholds[i] <= levels[i] ? 1 : 0) << (7 - i));
  return bits;
#endif
}

// Value of pixel j of a row of a table kind (1, 4 or 8 bits).
inline int pixelValue(Kind kind, const BYTE* row, int p) {
  switch (kind) {
    case Kind::OneBit: return (row[p >> 3] >> (7 - (p & 7))) & 1;
    case Kind::FourBit: return (p & 1) == 0 ? row[p >> 1] >> 4 : row[p >> 1] & 0x0F;
    default: return row[p];
  }
}

// Per-call conversion of source values: colour, output value (gray level
// for type 0, palette index for type 10) and transparency.
struct Conversion {
  COLORREF colour[256];
  BYTE value[256];
  bool transparent[256];
  bool tableKind;
  bool transparentMode;
  // Type 10 searches 3x8 pixels one by one; the last answer is kept.
  COLORREF lastColour = 0xFFFFFFFF;
  BYTE lastIndex = 0;
};

BYTE indexOf(const RenderContext* c, COLORREF colour) {
  return c->palette != nullptr ? RLPaletteIndex(c->palette, colour, c->paletteMatch)
                               : static_cast<BYTE>(redOf(colour));
}

template <Layout L>
void buildConversion(const RenderContext* c, const Source& s, Conversion* v) {
  v->transparentMode = c->backgroundMode == kRLBackgroundTransparent;
  v->tableKind = s.kind != Kind::Rgb;
  if (!v->tableKind) return;
  const int entries = s.kind == Kind::OneBit ? 2 : s.kind == Kind::FourBit ? 16 : 256;
  const COLORREF background = c->background & 0xFFFFFF;
  for (int i = 0; i < entries; ++i) {
    COLORREF colour;
    if (s.palette != nullptr) {
      // A value beyond the palette takes black.
      const BYTE* e = s.palette + 3 * i;
      colour = i < s.paletteCount ? rgb(e[2], e[1], e[0]) : 0;
    } else if (s.kind == Kind::OneBit) {
      colour = (i == 0 ? c->background : c->foreground) & 0xFFFFFF;
    } else {
      colour = rgb(i, i, i);
    }
    v->colour[i] = colour;
    bool transparent = v->transparentMode && colour == background;
    if constexpr (L == Layout::Mono) {
      v->value[i] = RLGray(colour);
    } else if constexpr (L == Layout::Indexed8) {
      // A 1x8 source without palette holds palette indices.
      v->value[i] = s.palette == nullptr && s.kind == Kind::EightBit ? static_cast<BYTE>(i) : indexOf(c, colour);
      if (c->palette == nullptr) transparent = v->transparentMode && v->value[i] == (background & 0xFF);
    }
    v->transparent[i] = transparent;
  }
}

// What the blits read of the realized brush.
struct Pattern {
  const BYTE* tile = nullptr;  // null: pattern 0
  const BYTE* mask = nullptr;  // null: every pixel may be written
  int width = 8, height = 8;
  int planeBytes = 0, rowBytes = 0;
};

template <Layout L>
Pattern patternOf(const RenderContext* c) {
  Pattern p;
  const BYTE rop = c->rop3;
  // Codes whose two nibbles are equal do not read the pattern (but for the
  // four constant and destination-only codes, which come only from a direct
  // band device and draw through the brush as fills do).
  const bool usesPattern = RLRop3UsesPattern(rop) || rop == 0x00 || rop == 0x55 || rop == 0xAA || rop == 0xFF;
  if (!usesPattern || c->realizedPattern == nullptr || c->brushRecord == nullptr) return p;
  p.tile = c->realizedPattern;
  p.width = c->patternWidth;
  p.height = c->patternHeight;
  p.planeBytes = oneBit(L) ? p.width / 8 : p.width;
  p.rowBytes = p.planeBytes * planesOf(L);
  if (vel::loadLE16(c->brushRecord + raster::kBrushStyleOffset) != raster::kBrushSolid) p.mask = c->realizedMask;
  return p;
}

struct Area {
  int x0, x1, y0, y1;
};

template <Layout L>
SHORT blit(RenderContext* c) {
  Source s;
  if (!readSource(c, &s)) return -1;
  // 3x8 pixels become palette indices only through the page's palette.
  if (L == Layout::Indexed8 && s.kind == Kind::Rgb && c->palette == nullptr) return -1;
  if (c->band == nullptr) return 0;
  const Area a{std::max<int>(c->x, c->clipLeft), std::min<int>(c->x + s.width, c->clipRight),
               std::max<int>(c->y, c->clipTop), std::min<int>(c->y + s.height, c->clipBottom)};
  if (a.x0 >= a.x1 || a.y0 >= a.y1) return 0;

  Conversion conv;
  buildConversion<L>(c, s, &conv);
  const Pattern pat = patternOf<L>(c);
  const BYTE rop = c->rop3;
  const RLRop3ByteOp op = RLRop3ByteOpFor(rop);
  const bool copy = rop == 0xCC && !conv.transparentMode;
  constexpr int planes = planesOf(L);
  const int wb = c->band->bmWidthBytes;
  const int mw = c->matrixWidth, mh = c->matrixHeight;

  RLRowCursor cursor;
  RLSetRowCursor(c, &cursor, static_cast<SHORT>(a.x0), static_cast<SHORT>(a.y0));
  for (int y = a.y0; y < a.y1; ++y, RLMoveRowCursor(&cursor, 1)) {
    BYTE* dstRow = RLRowAddress(cursor);
    const BYTE* srcRow = s.bits + static_cast<ptrdiff_t>(y - c->y) * s.step;
    const int patRow = positiveMod(y, pat.height);
    const BYTE* patternRow = pat.tile != nullptr ? pat.tile + static_cast<ptrdiff_t>(patRow) * pat.rowBytes : nullptr;
    const BYTE* maskRow = pat.mask != nullptr ? pat.mask + static_cast<ptrdiff_t>(patRow) * (pat.width / 8) : nullptr;
    const int first = s.offset + (a.x0 - c->x);  // source pixel of column a.x0

    if constexpr (oneBit(L)) {
      const int ty = positiveMod(y + c->ditherOriginY, mh);
      const BYTE* thresholds[3];
      for (int p = 0; p < 3; ++p) thresholds[p] = c->threshold[L == Layout::Mono ? 1 : p] + ty * mw;
      const bool plainRgb = !conv.tableKind && !conv.transparentMode && maskRow == nullptr;
      // Each threshold row repeated so that any 8 columns lie in a row.
      BYTE wide[3][256 + 8];
      if (plainRgb) {
        for (int p = 0; p < (L == Layout::Mono ? 1 : 3); ++p)
          for (int k = 0; k < mw + 8; ++k) wide[p][k] = thresholds[p][k % mw];
      }
      // The matrix column of each destination byte's first pixel moves on
      // by the byte's pixels; no division per pixel.
      int byteColumn = positiveMod(a.x0 + c->ditherOriginX, mw);
      for (int bx = a.x0 >> 3; bx <= (a.x1 - 1) >> 3; ++bx) {
        const int px0 = std::max(a.x0, bx * 8), px1 = std::min(a.x1, bx * 8 + 8);
        const int txFirst = byteColumn;
        for (byteColumn += px1 - px0; byteColumn >= mw;) byteColumn -= mw;
        BYTE mask = static_cast<BYTE>((0xFF >> (px0 & 7)) & (0xFF << (8 - (px1 - bx * 8))));
        const int patByte = positiveMod(bx * 8, pat.width) / 8;
        if (maskRow != nullptr) mask &= maskRow[patByte];
        if (mask == 0) continue;  // its source pixels are not read
        BYTE bits[3] = {0, 0, 0};
        BYTE transparent = 0;
        if (plainRgb && px1 - px0 == 8) {
          // 3x8 pixels, every one written, a whole byte: 8 at a time.
          const BYTE* red = srcRow + first + (px0 - a.x0);
          if constexpr (L == Layout::Mono) {
            BYTE gray[8];
            for (int i = 0; i < 8; ++i) {
              gray[i] = static_cast<BYTE>((30 * red[i] + 59 * red[s.rowBytes + i] + 11 * red[2 * s.rowBytes + i]) / 100);
            }
            bits[0] = thresholdBits(gray, wide[0] + txFirst);
          } else {
            for (int p = 0; p < 3; ++p) bits[p] = thresholdBits(red + p * s.rowBytes, wide[p] + txFirst);
          }
        } else if (plainRgb) {
          // 3x8 pixels, every one written: thresholds only.
          const BYTE* red = srcRow + first + (px0 - a.x0);
          int tx = txFirst;
          for (int x = px0; x < px1; ++x, ++red, tx = tx + 1 == mw ? 0 : tx + 1) {
            const BYTE bit = static_cast<BYTE>(0x80 >> (x & 7));
            const int r = red[0], g = red[s.rowBytes], b = red[2 * s.rowBytes];
            if constexpr (L == Layout::Mono) {
              if (thresholds[0][tx] <= (30 * r + 59 * g + 11 * b) / 100) bits[0] |= bit;
            } else {
              if (thresholds[0][tx] <= r) bits[0] |= bit;
              if (thresholds[1][tx] <= g) bits[1] |= bit;
              if (thresholds[2][tx] <= b) bits[2] |= bit;
            }
          }
        }
        for (int x = plainRgb ? px1 : px0; x < px1; ++x) {
          const BYTE bit = static_cast<BYTE>(0x80 >> (x & 7));
          if ((mask & bit) == 0) continue;
          const int p = first + (x - a.x0);
          int tx = txFirst + (x - px0);
          while (tx >= mw) tx -= mw;
          COLORREF colour;
          BYTE gray;
          if (conv.tableKind) {
            const int v = pixelValue(s.kind, srcRow, p);
            if (conv.transparent[v]) {
              transparent |= bit;
              continue;
            }
            colour = conv.colour[v];
            gray = conv.value[v];
          } else {
            colour = rgb(srcRow[p], srcRow[s.rowBytes + p], srcRow[2 * s.rowBytes + p]);
            if (conv.transparentMode && colour == (c->background & 0xFFFFFF)) {
              transparent |= bit;
              continue;
            }
            if constexpr (L == Layout::Mono) {
              gray = static_cast<BYTE>((30 * redOf(colour) + 59 * greenOf(colour) + 11 * blueOf(colour)) / 100);
            } else {
              gray = 0;
            }
          }
          if constexpr (L == Layout::Mono) {
            if (thresholds[0][tx] <= gray) bits[0] |= bit;
          } else {
            if (thresholds[0][tx] <= redOf(colour)) bits[0] |= bit;
            if (thresholds[1][tx] <= greenOf(colour)) bits[1] |= bit;
            if (thresholds[2][tx] <= blueOf(colour)) bits[2] |= bit;
          }
        }
        mask &= static_cast<BYTE>(~transparent);
        if (mask == 0) continue;
        for (int p = 0; p < planes; ++p) {
          BYTE* d = dstRow + p * wb + bx;
          const BYTE patternByte = patternRow != nullptr ? patternRow[p * pat.planeBytes + patByte] : 0;
          const BYTE result = copy ? bits[p] : op(*d, bits[p], patternByte);
          *d = mask == 0xFF ? result : RLMergeBits(*d, mask, result);
        }
      }
    } else {
      if (copy && maskRow == nullptr && L == Layout::Planar8 && s.kind == Kind::Rgb) {
        for (int p = 0; p < 3; ++p) std::memcpy(dstRow + p * wb + a.x0, srcRow + p * s.rowBytes + first, a.x1 - a.x0);
        continue;
      }
      int column = positiveMod(a.x0, pat.width);
      for (int x = a.x0; x < a.x1; ++x, column = column + 1 == pat.width ? 0 : column + 1) {
        if (maskRow != nullptr && ((maskRow[column >> 3] >> (7 - (column & 7))) & 1) == 0) continue;
        const int p = first + (x - a.x0);
        BYTE operand[3];
        if (conv.tableKind) {
          const int v = pixelValue(s.kind, srcRow, p);
          if (conv.transparent[v]) continue;
          if constexpr (L == Layout::Indexed8) {
            operand[0] = conv.value[v];
          } else {
            const COLORREF colour = conv.colour[v];
            operand[0] = static_cast<BYTE>(redOf(colour));
            operand[1] = static_cast<BYTE>(greenOf(colour));
            operand[2] = static_cast<BYTE>(blueOf(colour));
          }
        } else {
          const BYTE red = srcRow[p], green = srcRow[s.rowBytes + p], blue = srcRow[2 * s.rowBytes + p];
          const COLORREF colour = rgb(red, green, blue);
          if (conv.transparentMode && colour == (c->background & 0xFFFFFF)) continue;
          if constexpr (L == Layout::Indexed8) {
            if (colour != conv.lastColour) {
              conv.lastColour = colour;
              conv.lastIndex = RLPaletteIndex(c->palette, colour, c->paletteMatch);
            }
            operand[0] = conv.lastIndex;
          } else {
            operand[0] = red;
            operand[1] = green;
            operand[2] = blue;
          }
        }
        for (int pl = 0; pl < planes; ++pl) {
          BYTE* d = dstRow + pl * wb + x;
          const BYTE patternByte = patternRow != nullptr ? patternRow[pl * pat.planeBytes + column] : 0;
          *d = copy ? operand[pl] : op(*d, operand[pl], patternByte);
        }
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Stretching.

struct Rect {
  int left, top, right, bottom;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

Rect rectAt(const BYTE* p) {
  return {raster::loadS16(p), raster::loadS16(p + 2), raster::loadS16(p + 4), raster::loadS16(p + 6)};
}
void storeRect(BYTE* p, const Rect& r) {
  vel::storeLE16(p, static_cast<WORD>(r.left));
  vel::storeLE16(p + 2, static_cast<WORD>(r.top));
  vel::storeLE16(p + 4, static_cast<WORD>(r.right));
  vel::storeLE16(p + 6, static_cast<WORD>(r.bottom));
}

constexpr DWORD kWholeSource = 12, kWholeDest = 20, kPieceSource = 28, kPieceDest = 36, kSynthesisFlag = 48;

// One axis of a stretch: destination position t (from the whole
// destination's origin) to source positions (from the whole source's
// origin). With s source and d destination units the forward map is
// floor(s x t / d): quotient s div d, remainder stepping s mod d, the same
// stepping that cut the pieces. A source unit n covers the destination units
// t with floor(d x n / s) <= t < floor(d x (n + 1) / s) when d >= s.
struct Axis {
  long long source, dest;
  // The one source unit drawn at t: the unit that covers it (d >= s), or
  // the first of its group (d < s).
  long long at(long long t) const {
    if (dest >= source) return ((t + 1) * source - 1) / dest;
    return source * t / dest;
  }
  // The group of source units that t combines (d < s): [first, end).
  long long groupEnd(long long t) const { return source * (t + 1) / dest; }
};

int clampTo(long long v, int n) { return static_cast<int>(std::clamp<long long>(v, 0, n - 1)); }

struct HostBlock {
  RenderContext* c;
  void* owner;
  RBPAHandle handle = 0;
  BYTE* bytes = nullptr;
  HostBlock(RenderContext* context, void* blockOwner, unsigned long long size) : c(context), owner(blockOwner) {
    if (size != 0 && size <= 0xFFFFFFFFull) {
      bytes = RLLockedBlock(owner, c->host, c->callbacks, static_cast<DWORD>(size), &handle);
    }
  }
  ~HostBlock() {
    if (bytes != nullptr) {
      c->callbacks->RBPAGlobalUnLock(c->host, handle);
      c->callbacks->RBPAGlobalFree(c->host, handle, owner);
    }
  }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
};

// Doubles an unpadded 24-bit piece of rows x columns pixels pixel by pixel
// into (2 x columns - 8) x (2 x rows - 8) pixels, the place synthesis would
// have filled: output pixel (i, j) is input pixel (2 + i / 2, 2 + j / 2).
void doublePixels(const BYTE* in, int rows, int columns, BYTE* out) {
  const int outRows = 2 * rows - 8, outColumns = 2 * columns - 8;
  for (int i = 0; i < outRows; ++i) {
    const BYTE* src = in + static_cast<ptrdiff_t>(2 + i / 2) * 3 * columns;
    BYTE* dst = out + static_cast<ptrdiff_t>(i) * 3 * outColumns;
    for (int j = 0; j < outColumns; ++j) std::memcpy(dst + 3 * j, src + 3 * (2 + j / 2), 3);
  }
}

// The piece to scale: its rows (the object's, or synthesis output) and the
// rectangles.
struct Piece {
  Rect a, b, cs, d;
  const BYTE* bits;
  int rows, width, rowBytes, bpp;
};

// Binds the engine when needed and synthesizes the piece (or doubles it);
// the piece then describes the doubled rows. 0, -1 for a piece that does not
// hold its input rows, -2 without memory.
SHORT synthesize(RenderContext* c, BYTE* record, Piece* piece, std::optional<HostBlock>* out) {
  if (piece->bpp != 24) return 0;  // only 24-bit pieces are synthesized
  int n = piece->cs.height();
  if (n % 2 == 0 && (piece->cs.bottom & 1) != 0) n += 1;
  const int inRows = (n + 1) / 2 + 4;
  const int columns = piece->width;
  if (n <= 0 || columns < 5 || piece->rows < inRows || piece->rowBytes != 3 * columns) return -1;
  const int outRows = 2 * inRows - 8, outColumns = 2 * columns - 8;
  out->emplace(c, nullptr, 3ull * outRows * outColumns);
  BYTE* buffer = (*out)->bytes;
  if (buffer == nullptr) return -2;

  if (c->synthesis == nullptr && c->synthesisFailed == 0) {
    void* engine = nullptr;
    if (g_synthesis.init != nullptr && g_synthesis.init(&engine) == 0 && engine != nullptr) {
      c->synthesis = engine;
      c->synthesisEnd = g_synthesis.end;
    } else {
      c->synthesisFailed = 1;
    }
  }
  RECT in{piece->cs.left, piece->cs.top - 2, piece->cs.right, piece->cs.top + (n + 1) / 2 + 2};
  RECT done{};
  bool synthesized = false;
  if (c->synthesis != nullptr && g_synthesis.run != nullptr) {
    BYTE* destination = buffer;
    synthesized = g_synthesis.run(c->synthesis, &in, const_cast<BYTE*>(piece->bits), &done, &destination) == 0 &&
                  done.right - done.left == outColumns && done.bottom - done.top == outRows;
  }
  if (!synthesized) {
    // The engine could not run: the piece keeps its size and place.
    doublePixels(piece->bits, inRows, columns, buffer);
    done = RECT{in.left, in.top, in.left + outColumns, in.top + outRows};
  }
  // The whole source becomes the synthesized width; the piece takes the
  // output columns, and exactly its own rows.
  piece->a.right = piece->a.left - 8 + 2 * piece->a.width();
  piece->cs.left = done.left;
  piece->cs.right = done.right;
  piece->bits = buffer;
  piece->width = outColumns;
  piece->rowBytes = 3 * outColumns;
  piece->rows = outRows;
  if (piece->cs.height() != piece->rows) {
    if ((piece->cs.bottom & 1) != 0) --piece->rows;
    if ((piece->cs.top & 1) != 0) {
      piece->bits += piece->rowBytes;
      --piece->rows;
    }
  }
  storeRect(record + kWholeSource, piece->a);
  storeRect(record + kPieceSource, piece->cs);
  return 0;
}

// Splits n consecutive 24-bit pixels (blue, green, red) into three planes,
// with the black guard. The loop is vectorized (a photograph page at its own
// resolution spends most of its time here).
#if defined(__GNUC__) && !defined(__clang__)
#define RL_VECTORIZED __attribute__((optimize("O3")))
#else
#define RL_VECTORIZED
#endif
RL_VECTORIZED void splitPixels(const BYTE* px, int n, BYTE* red, BYTE* green, BYTE* blue) {
  for (int j = 0; j < n; ++j, px += 3) {
    const BYTE b = px[0], g = px[1], r = px[2];
    red[j] = r;
    green[j] = g;
    blue[j] = static_cast<BYTE>(b | ((b | g | r) == 0 ? 1 : 0));
  }
}

// Scales the visible part (columns vx0..vx1, rows vy0..vy1 of the whole
// destination's coordinates) of the piece into out: rows of the source's
// depth, 24-bit pixels as three planes (red, green, blue) with no pixel
// exactly black. 0, or -2 without memory for the downscaler's row sums.
SHORT scale(RenderContext* c, const Piece& pc, int vx0, int vx1, int vy0, int vy1, BYTE* out, int outRowBytes) {
  const Axis ax{pc.a.width(), pc.b.width()}, ay{pc.a.height(), pc.b.height()};
  const int vw = vx1 - vx0, vh = vy1 - vy0;
  const bool down = pc.b.width() < pc.a.width();
  const bool combineRows = down && pc.b.height() < pc.a.height();
  const int planeRow = pc.bpp == 24 ? vw : outRowBytes;
  // Source columns (of the piece) per output column: first and end of group.
  HostBlock columns(c, c->owner, 8ull * vw);
  if (columns.bytes == nullptr) return -2;
  int* first = reinterpret_cast<int*>(columns.bytes);
  int* end = first + vw;
  for (int j = 0; j < vw; ++j) {
    const long long t = std::clamp<long long>(vx0 + j - pc.b.left, 0, pc.b.width() - 1);
    const long long origin = pc.a.left - pc.cs.left;
    first[j] = clampTo(ax.at(t) + origin, pc.width);
    end[j] = down ? std::max(first[j] + 1, clampTo(ax.groupEnd(t) + origin - 1, pc.width) + 1) : first[j] + 1;
  }
  const BYTE* previousSource = nullptr;
  int previousRows = 0;
  for (int i = 0; i < vh; ++i) {
    const long long t = std::clamp<long long>(vy0 + i - pc.b.top, 0, pc.b.height() - 1);
    const long long origin = pc.a.top - pc.cs.top;
    const int r0 = clampTo(ay.at(t) + origin, pc.rows);
    const int r1 = combineRows ? std::max(r0 + 1, clampTo(ay.groupEnd(t) + origin - 1, pc.rows) + 1) : r0 + 1;
    BYTE* dst = out + static_cast<ptrdiff_t>(i) * (pc.bpp == 24 ? 3 * vw : outRowBytes);
    const BYTE* src = pc.bits + static_cast<ptrdiff_t>(r0) * pc.rowBytes;
    if (src == previousSource && r1 - r0 == previousRows) {
      // The same source rows as the row above: a block copy.
      std::memcpy(dst, dst - (pc.bpp == 24 ? 3 * vw : outRowBytes), pc.bpp == 24 ? 3 * vw : outRowBytes);
      continue;
    }
    previousSource = src;
    previousRows = r1 - r0;
    switch (pc.bpp) {
      case 1: {
        std::memset(dst, 0, outRowBytes);
        for (int j = 0; j < vw; ++j) {
          int ones = 0, count = 0;
          for (int r = r0; r < r1; ++r) {
            const BYTE* row = pc.bits + static_cast<ptrdiff_t>(r) * pc.rowBytes;
            for (int k = first[j]; k < end[j]; ++k, ++count) ones += (row[k >> 3] >> (7 - (k & 7))) & 1;
          }
          if (2 * ones >= count) dst[j >> 3] |= static_cast<BYTE>(0x80 >> (j & 7));
        }
        break;
      }
      case 4:
        std::memset(dst, 0, outRowBytes);
        for (int j = 0; j < vw; ++j) {
          const int k = first[j];
          const BYTE v = (k & 1) == 0 ? src[k >> 1] >> 4 : src[k >> 1] & 0x0F;
          dst[j >> 1] |= (j & 1) == 0 ? static_cast<BYTE>(v << 4) : v;
        }
        break;
      case 8:
        for (int j = 0; j < vw; ++j) dst[j] = src[first[j]];
        break;
      default: {
        BYTE* red = dst;
        BYTE* green = dst + planeRow;
        BYTE* blue = dst + 2 * planeRow;
        if (!down) {
          // One source pixel per output pixel: consecutive pixels (a piece
          // drawn at its own width) are split in one pass.
          if (first[vw - 1] - first[0] == vw - 1) {
            splitPixels(src + 3 * first[0], vw, red, green, blue);
          } else {
            for (int j = 0; j < vw; ++j) {
              const BYTE* px = src + 3 * first[j];
              BYTE b = px[0];
              const BYTE g = px[1], r = px[2];
              if ((b | g | r) == 0) b = 1;  // no pixel of a photograph is exactly black
              red[j] = r;
              green[j] = g;
              blue[j] = b;
            }
          }
          break;
        }
        for (int j = 0; j < vw; ++j) {
          unsigned long long sb = 0, sg = 0, sr = 0, count = 0;
          for (int row = r0; row < r1; ++row) {
            const BYTE* px = pc.bits + static_cast<ptrdiff_t>(row) * pc.rowBytes + 3 * first[j];
            for (int k = first[j]; k < end[j]; ++k, px += 3, ++count) {
              sb += px[0];
              sg += px[1];
              sr += px[2];
            }
          }
          int b = static_cast<int>(sb / count);
          const int g = static_cast<int>(sg / count), r = static_cast<int>(sr / count);
          if ((b | g | r) == 0) b = 1;
          red[j] = static_cast<BYTE>(r);
          green[j] = static_cast<BYTE>(g);
          blue[j] = static_cast<BYTE>(b);
        }
        break;
      }
    }
  }
  return 0;
}

}  // namespace

void RLSetSynthesisBinding(const RLSynthesisBinding* binding) {
  g_synthesis = binding != nullptr ? *binding : kLibraryBinding;
}

SHORT RLBltBitmapMono(RenderContext* c) { return blit<Layout::Mono>(c); }
SHORT RLBltBitmapPlanar1(RenderContext* c) { return blit<Layout::Planar1>(c); }
SHORT RLBltBitmapIndexed8(RenderContext* c) { return blit<Layout::Indexed8>(c); }
SHORT RLBltBitmapPlanar8(RenderContext* c) { return blit<Layout::Planar8>(c); }

SHORT RLStretchBitmap(RenderContext* c) {
  BYTE* record = c->stretch;
  if (record == nullptr || c->stretchSize < raster::kStretchPaletteOffset) return -1;
  BYTE* header = record + raster::kStretchEmbeddedOffset;
  const DWORD bitsOffset = raster::stretchBitsOffset(vel::loadLE16(record + raster::kStretchPaletteCountOffset));
  if (!RLBitmapHeaderIsSound(header, c->stretchSize - raster::kStretchEmbeddedOffset,
                             bitsOffset - raster::kStretchEmbeddedOffset)) {
    return -1;
  }
  Piece pc{rectAt(record + kWholeSource), rectAt(record + kWholeDest), rectAt(record + kPieceSource),
           rectAt(record + kPieceDest), record + bitsOffset,
           vel::loadLE16(header + raster::kBitmapHeightOffset), vel::loadLE16(header + raster::kBitmapWidthOffset),
           vel::loadLE16(header + raster::kBitmapRowBytesOffset), header[raster::kBitmapBitsPixelOffset]};
  const int offset = header[raster::kBitmapPixelOffsetOffset];
  const int planes = header[raster::kBitmapPlanesOffset];
  // Every rectangle and size is checked against the object before use.
  if (planes != 1 || (pc.bpp != 1 && pc.bpp != 4 && pc.bpp != 8 && pc.bpp != 24) || pc.a.width() <= 0 ||
      pc.a.height() <= 0 || pc.b.width() <= 0 || pc.b.height() <= 0 || pc.d.width() <= 0 || pc.d.height() <= 0 ||
      pc.cs.width() <= 0 || pc.cs.height() <= 0 || pc.rows <= 0 || pc.width <= 0) {
    return -1;
  }
  std::optional<HostBlock> synthesis;
  if (vel::loadLE32(record + kSynthesisFlag) != 0) {
    const SHORT result = synthesize(c, record, &pc, &synthesis);
    if (result != 0) return result;
  }
  // Pixel offsets of packed depths are folded into the piece's columns.
  if (pc.bpp == 1 || pc.bpp == 4) {
    pc.cs.left -= offset;
    pc.width += offset;
  }

  const bool sameSize = pc.a.width() == pc.b.width() && pc.a.height() == pc.b.height();
  const SHORT savedX = c->x, savedY = c->y;
  const BYTE* savedBitmap = c->bitmap;
  const BYTE* savedBits = c->bitmapBits;
  const DWORD savedId = c->bitmapId, savedSize = c->bitmapSize, savedBitsSize = c->bitmapBitsSize;
  auto drawThroughBlit = [&](const BYTE* bits, DWORD bitsSize) {
    c->bitmapId = 0;
    c->bitmap = header;
    c->bitmapSize = c->stretchSize - raster::kStretchEmbeddedOffset;
    c->bitmapBits = bits;
    c->bitmapBitsSize = bitsSize;
    const SHORT result = c->blitSlot(c);
    c->x = savedX;
    c->y = savedY;
    c->bitmapId = savedId;
    c->bitmap = savedBitmap;
    c->bitmapSize = savedSize;
    c->bitmapBits = savedBits;
    c->bitmapBitsSize = savedBitsSize;
    return result;
  };

  if (sameSize && pc.bpp != 24 && !synthesis) {
    // Drawn as it is.
    return drawThroughBlit(record + bitsOffset, c->stretchSize - bitsOffset);
  }

  // The part of the destination piece in the band: D's top-left is at (X, Y).
  const int x0 = std::max<int>(c->x, c->clipLeft), x1 = std::min<int>(c->x + pc.d.width(), c->clipRight);
  const int y0 = std::max<int>(c->y, c->clipTop), y1 = std::min<int>(c->y + pc.d.height(), c->clipBottom);
  if (x0 >= x1 || y0 >= y1) return 0;
  const int vx0 = pc.d.left + (x0 - c->x), vx1 = vx0 + (x1 - x0);
  const int vy0 = pc.d.top + (y0 - c->y), vy1 = vy0 + (y1 - y0);
  const int vw = vx1 - vx0, vh = vy1 - vy0;
  const int outPlanes = pc.bpp == 24 ? 3 : 1;
  const int outBpp = pc.bpp == 24 ? 8 : pc.bpp;
  const int outRowBytes = (outBpp * vw + 7) / 8;
  HostBlock output(c, nullptr, static_cast<unsigned long long>(vh) * outPlanes * outRowBytes + 3);
  if (output.bytes == nullptr) return -2;
  const SHORT scaled = scale(c, pc, vx0, vx1, vy0, vy1, output.bytes, outRowBytes);
  if (scaled != 0) return scaled;
  // The embedded header describes the drawn part of the scaled piece.
  vel::storeLE16(header + raster::kBitmapHeightOffset, static_cast<WORD>(vh));
  vel::storeLE16(header + raster::kBitmapWidthOffset, static_cast<WORD>(vw));
  vel::storeLE16(header + raster::kBitmapRowBytesOffset, static_cast<WORD>(outRowBytes));
  header[raster::kBitmapPlanesOffset] = static_cast<BYTE>(outPlanes);
  header[raster::kBitmapBitsPixelOffset] = static_cast<BYTE>(outBpp);
  header[raster::kBitmapPixelOffsetOffset] = 0;
  c->x = static_cast<SHORT>(x0);
  c->y = static_cast<SHORT>(y0);
  return drawThroughBlit(output.bytes, static_cast<DWORD>(vh) * outPlanes * outRowBytes);
}
