// Rectangle fills of the four own output types and the span-list handler.
// Every fill is cut to the band clip, rows and columns: the display list is
// outside input, and the band bitmap holds exactly the clip.
#include <algorithm>

#include "platform/byte_order.h"
#include "render/layout.h"
#include "render/render_context.h"
#include "render/rop3.h"
#include "render/row_cursor.h"

namespace {

using namespace rllayout;


struct FillArea {
  int x0, x1, y0, y1;  // x1, y1 exclusive
};

// Cuts the rectangle at (c->x, c->y) to the clip. The sums are done in int, so a width of 60000
// cannot wrap: x = -5, width 10 and clipLeft 0 give x0 = 0 and x1 = 5. On false the area is empty
// or unset and must not be used.
bool clipArea(const RenderContext* c, WORD width, WORD height, FillArea* a) {
  if (width == 0 || height == 0) return false;
  a->x0 = std::max<int>(c->x, c->clipLeft);
  a->x1 = std::min<int>(c->x + width, c->clipRight);
  a->y0 = std::max<int>(c->y, c->clipTop);
  a->y1 = std::min<int>(c->y + height, c->clipBottom);
  return a->x0 < a->x1 && a->y0 < a->y1;
}

// Gives the byte a constant code writes. Without a palette the code is itself the pixel value,
// 0x00 or 0xFF; Indexed8 with a palette needs the index matching black or white instead.
BYTE constantFor(const RenderContext* c, Layout layout, BYTE code) {
  if (layout != Layout::Indexed8 || c->palette == nullptr) return code;
  return RLPaletteIndex(c->palette, code == 0x00 ? 0x000000 : 0xFFFFFF, c->paletteMatch);
}

template <Layout L>
SHORT fillRect(RenderContext* c, WORD width, WORD height) {
  FillArea a;
  // Having no band or nothing inside the clip is not an error, so the list plays on.
  if (c->band == nullptr || !clipArea(c, width, height, &a)) return 0;
  BYTE code = c->rop3;
  // A fill has no source and passes null to the span routine below, so a code that reads one, such
  // as 0xCC, is drawn as 0x00.
  if (RLRop3UsesSource(code)) code = 0x00;
  if (code == 0xAA) return 0;

  constexpr int planes = planesOf(L);
  const int wb = c->band->bmWidthBytes;
  const int w = a.x1 - a.x0;
  RLRowCursor cursor;
  RLSetRowCursor(c, &cursor, static_cast<SHORT>(a.x0), static_cast<SHORT>(a.y0));

  BYTE leftMask = 0xFF, rightMask = 0;
  int middleBytes = 0, byteCount = w;
  int firstByte = a.x0;
  if constexpr (oneBit(L)) {
    // Splits a 1-bit row into a left edge byte, whole middle bytes and a right edge byte. For x0 =
    // 13 and w = 12 these are mask 0x07 in byte 1, one middle byte, and mask 0x80 in byte 3, so
    // byteCount is 3. A span within one byte has it all in leftMask, with rightMask 0.
    middleBytes = RLEdgeMasks(static_cast<DWORD>(a.x0), static_cast<DWORD>(w), &leftMask,
                              &rightMask, nullptr) / 8;
    byteCount = 1 + middleBytes + (rightMask != 0 ? 1 : 0);
    firstByte = a.x0 / 8;
  }

  // These three codes do not read the pattern, so they must be handled before the brush check and
  // work without a brush.
  if (code == 0x55 || code == 0x00 || code == 0xFF) {
    const bool invert = code == 0x55;
    const BYTE value = constantFor(c, L, code);
    for (int row = a.y0; row < a.y1; ++row, RLMoveRowCursor(&cursor, 1)) {
      BYTE* rowBytes = RLRowAddress(cursor);
      for (int p = 0; p < planes; ++p) {
        BYTE* dst = rowBytes + p * wb + firstByte;
        if constexpr (oneBit(L)) {
          // RLInvertBits / RLFillConstBits.
          dst[0] = RLMergeBits(dst[0], leftMask, invert ? static_cast<BYTE>(~dst[0]) : value);
          for (int k = 1; k <= middleBytes; ++k) dst[k] = invert ? static_cast<BYTE>(~dst[k]) : value;
          if (rightMask != 0) {
            BYTE& last = dst[middleBytes + 1];
            last = RLMergeBits(last, rightMask, invert ? static_cast<BYTE>(~last) : value);
          }
        } else {
          // RLInvertBytes / RLFillConstBytes.
          for (int k = 0; k < w; ++k) dst[k] = invert ? static_cast<BYTE>(~dst[k]) : value;
        }
      }
    }
    return 0;
  }

  if (c->realizedPattern == nullptr || c->brushRecord == nullptr) return 0;
  const int patW = c->patternWidth;
  const int patH = c->patternHeight;
  // The tile is anchored at page position (0, 0), not at the rectangle, so neighbouring fills and
  // bands join without a seam. With an 8 x 8 tile, a fill at (13, 5) starts at column 5, row 5.
  int patRow = positiveMod(a.y0, patH);
  const int patCol = positiveMod(a.x0, patW);
  const WORD style = vel::loadLE16(c->brushRecord + raster::kBrushStyleOffset);
  // A solid brush, or any brush on an opaque background, writes every pixel; otherwise pixels
  // whose mask bit is clear keep their old value.
  const bool opaque = style == raster::kBrushSolid || c->backgroundMode != kRLBackgroundTransparent;
  const int maskRowBytes = patW / 8;
  // A pattern row holds its planes one after another, while the mask has a single 1-bit plane for
  // all of them. An 8-pixel-wide Planar8 tile thus has 24 pattern bytes and 1 mask byte per row.
  const int patPlaneBytes = oneBit(L) ? patW / 8 : patW;
  const int patRowBytes = patPlaneBytes * planes;
  const RLRop3SpanOp span = RLRop3SpanOpFor(code);
  const RLRop3ByteOp op = RLRop3ByteOpFor(code);

  for (int row = a.y0; row < a.y1; ++row, RLMoveRowCursor(&cursor, 1)) {
    BYTE* rowBytes = RLRowAddress(cursor);
    const BYTE* patternRow = c->realizedPattern + static_cast<ptrdiff_t>(patRow) * patRowBytes;
    const BYTE* maskRow = c->realizedMask + static_cast<ptrdiff_t>(patRow) * maskRowBytes;
    if constexpr (oneBit(L)) {
      // Pattern bytes are combined with band bytes without shifting, which lines up only while
      // patternWidth is a multiple of 8.
      const int cb = patCol / 8;
      if (opaque) {
        for (int p = 0; p < planes; ++p) {
          BYTE* dst = rowBytes + p * wb + firstByte;
          // The span routine works on whole bytes, so both edge bytes are saved first and their
          // bits outside the rectangle are merged back afterwards.
          const BYTE keptLeft = dst[0];
          const BYTE keptRight = rightMask != 0 ? dst[middleBytes + 1] : 0;
          // The last two arguments are the pattern bytes left before the first wrap and the full
          // period after it: 3 and 4 for a 4-byte row entered at byte 1.
          span(dst, nullptr, patternRow + p * patPlaneBytes + cb, static_cast<WORD>(byteCount),
               static_cast<WORD>(patPlaneBytes - cb), static_cast<WORD>(patPlaneBytes));
          dst[0] = RLMergeBits(keptLeft, leftMask, dst[0]);
          if (rightMask != 0) dst[middleBytes + 1] = RLMergeBits(keptRight, rightMask, dst[middleBytes + 1]);
        }
      } else {
        for (int k = 0; k < byteCount; ++k) {
          const int column = (cb + k) % patPlaneBytes;
          BYTE mask = maskRow[column];
          if (k == 0) mask &= leftMask;
          if (rightMask != 0 && k == byteCount - 1) mask &= rightMask;
          if (mask == 0) continue;
          for (int p = 0; p < planes; ++p) {
            BYTE* dst = rowBytes + p * wb + firstByte + k;
            // The source argument is a dummy 0, as codes that use a source were replaced above.
            const BYTE result = op(*dst, 0, patternRow[p * patPlaneBytes + column]);
            *dst = mask == 0xFF ? result : RLMergeBits(*dst, mask, result);
          }
        }
      }
    } else {
      if (opaque) {
        for (int p = 0; p < planes; ++p) {
          span(rowBytes + p * wb + a.x0, nullptr, patternRow + p * patPlaneBytes + patCol,
               static_cast<WORD>(w), static_cast<WORD>(patW - patCol), static_cast<WORD>(patW));
        }
      } else {
        for (int i = 0; i < w; ++i) {
          const int column = (patCol + i) % patW;
          // Mask bits run from the high bit down: column 2 tests 0x20.
          if (((maskRow[column / 8] >> (7 - column % 8)) & 1) == 0) continue;
          for (int p = 0; p < planes; ++p) {
            BYTE* dst = rowBytes + p * wb + a.x0 + i;
            *dst = op(*dst, 0, patternRow[p * patPlaneBytes + column]);
          }
        }
      }
    }
    if (++patRow == patH) patRow = 0;
  }
  return 0;
}

}  // namespace

SHORT RLFillRectMono(RenderContext* c, WORD width, WORD height) {
  return fillRect<Layout::Mono>(c, width, height);
}
SHORT RLFillRectPlanar1(RenderContext* c, WORD width, WORD height) {
  return fillRect<Layout::Planar1>(c, width, height);
}
SHORT RLFillRectIndexed8(RenderContext* c, WORD width, WORD height) {
  return fillRect<Layout::Indexed8>(c, width, height);
}
SHORT RLFillRectPlanar8(RenderContext* c, WORD width, WORD height) {
  return fillRect<Layout::Planar8>(c, width, height);
}

// Plays a count n and then n word triples (y, x, x2), each a one-row fill with x2 exclusive: (2,
// 4, 6) fills columns 4 and 5 of row 2. The results are ORed together.
WORD RLFillSpanList(RenderContext* c) {
  RLStreamCursor& words = c->words;
  if (words.left() < 2) return kRLListError;
  const WORD n = vel::loadLE16(words.next);
  words.next += 2;
  // The whole list is checked before the first span is drawn, so the loop can read without checks
  // and a short list draws nothing.
  if (words.left() < static_cast<size_t>(n) * 6) return kRLListError;
  // The fill slot takes its position from the context, so each span is placed there and the list's
  // own position is put back at the end.
  const SHORT savedY = c->y, savedX = c->x, savedX2 = c->x2;
  WORD result = 0;
  for (WORD i = 0; i < n; ++i) {
    c->y = raster::loadS16(words.next);
    c->x = raster::loadS16(words.next + 2);
    c->x2 = raster::loadS16(words.next + 4);
    words.next += 6;
    // The int difference of two SHORTs is at most 65535, so a positive width fits a WORD.
    const int width = c->x2 - c->x;
    if (width > 0) result |= static_cast<WORD>(c->fillSlot(c, static_cast<WORD>(width), 1));
  }
  c->y = savedY;
  c->x = savedX;
  c->x2 = savedX2;
  return result;
}
