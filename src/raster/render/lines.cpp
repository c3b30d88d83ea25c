// Lines: the run-slice set-up, the line slot of the own output types, the
// dash walk and the four pixel-run routines.
#include "render/lines.h"

#include <algorithm>
#include <cstdlib>

#include "platform/byte_order.h"
#include "render/layout.h"
#include "render/render_context.h"
#include "render/rop3.h"
#include "render/row_cursor.h"

namespace {

using namespace rllayout;

struct BuiltinStyle {
  DWORD entries[6];
  DWORD count;
};
// Pen styles 0 to 6; a style above 6 draws as 0.
constexpr BuiltinStyle kBuiltinStyles[7] = {
    {{65535, 0}, 2},          {{20, 8}, 2}, {{4, 4}, 2}, {{14, 8, 4, 8}, 4},
    {{14, 8, 4, 4, 4, 8}, 6}, {{0, 65535}, 2}, {{65535, 0}, 2},
};

}  // namespace

void RLLineSetup(SHORT callerX0, SHORT callerY0, SHORT callerX1, SHORT callerY1, bool keepDirection,
                 LineDDARecord* r) {
  // Lines are set up towards growing x. A styled line running the other way
  // keeps its direction: it is set up as its mirror image and mirrored back,
  // so its pixels are the ones nearest the line counted from its own start.
  // A solid one is set up from its end instead, and then starts one pixel
  // on and ends on its start: the pixels nearest the line, its start drawn
  // and its end left out.
  int x0 = callerX0, y0 = callerY0, x1 = callerX1, y1 = callerY1;
  const bool reversed = x1 < x0;
  const bool mirrored = reversed && keepDirection;
  const bool exchanged = reversed && !keepDirection;
  if (mirrored) {
    x0 = -x0;
    x1 = -x1;
  } else if (exchanged) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  const int dx = x1 - x0;
  const int dy = y1 - y0;
  const int sy = dy < 0 ? -1 : 1;
  int major, minor, straightX, straightY;
  if (std::abs(dy) > dx) {
    major = std::abs(dy);
    minor = dx;
    straightX = 0;
    straightY = sy;
  } else {
    major = dx;
    minor = std::abs(dy);
    straightX = 1;
    straightY = 0;
  }
  // Near the diagonal the runs are taken along the diagonal.
  const int n = minor > major - minor ? major - minor : minor;
  int ax = straightX, ay = straightY, bx = 1, by = sy;
  if (2 * n == major && dy < 0) {
    ax = 1;
    ay = sy;
    bx = straightX;
    by = straightY;
  }
  int runX, runY, sliceX, sliceY;
  if (n != minor) {
    runX = bx;
    runY = by;
    sliceX = ax - bx;
    sliceY = ay - by;
  } else {
    runX = ax;
    runY = ay;
    sliceX = bx - ax;
    sliceY = by - ay;
  }
  const BYTE packed = r->packedSteps;
  *r = LineDDARecord{};
  r->packedSteps = packed;
  // Runs of the line with both end points (major + 1 pixels): half runs at
  // the ends, n - 1 whole runs of base or base + 1 pixels between, chosen by
  // the error term so that every pixel is the one nearest the line.
  int first = major, last = 0;
  if (n != 0) {
    const int base = major / n, remainder = major % n;
    first = last = base / 2 + 1;
    if (remainder == 0 && base % 2 == 0) --first;
    // The error before a run: below 0 a run of base pixels follows.
    int error = remainder - 2 * n + (base % 2 != 0 ? n : 0) + 2 * remainder - 1;
    r->baseRun = static_cast<SHORT>(base);
    r->middleRuns = static_cast<SHORT>(n - 1);
    r->adjustDown = static_cast<SHORT>(2 * remainder);
    r->adjustUp = static_cast<SHORT>(2 * remainder - 2 * n);
    r->error = static_cast<SHORT>(error);
  }
  int startX = x0, startY = y0, endX = x1, endY = y1;
  if (!exchanged) {
    // The end point is not drawn.
    if (n == 0) {
      first = major;
    } else {
      --last;
    }
  } else {
    // Set up from the caller's end: that pixel is left out (the start moves
    // on by one) and the last run reaches the caller's start.
    if (n == 0 || first > 1) {
      startX += runX;
      startY += runY;
      if (n == 0) first = major;
      else --first;
    } else {
      startX += runX + sliceX;
      startY += runY + sliceY;
      first = 0;
    }
    endX += startX - x0;
    endY += startY - y0;
  }
  r->firstRun = static_cast<SHORT>(first);
  r->lastRun = static_cast<SHORT>(last);
  if (major == 0) r->firstRun = 0;
  r->x0 = static_cast<SHORT>(startX);
  r->y0 = static_cast<SHORT>(startY);
  r->x1 = static_cast<SHORT>(endX);
  r->y1 = static_cast<SHORT>(endY);
  r->runStepX = static_cast<SHORT>(runX);
  r->runStepY = static_cast<SHORT>(runY);
  r->sliceStepX = static_cast<SHORT>(sliceX);
  r->sliceStepY = static_cast<SHORT>(sliceY);
  if (mirrored) {
    r->x0 = callerX0;
    r->y0 = callerY0;
    r->x1 = callerX1;
    r->y1 = callerY1;
    r->runStepX = static_cast<SHORT>(-runX);
    r->sliceStepX = static_cast<SHORT>(-sliceX);
  }
}

bool RLLineIsStyled(const RenderContext* c) { return c->penStyle != 0 || c->dash != nullptr; }

DashPattern RLDashPatternFor(const RenderContext* c) {
  if (c->dash != nullptr) {
    const DWORD count = vel::loadLE16(c->dash + 2);
    return {reinterpret_cast<const DWORD*>(c->dash + 4), count, c->dashPeriod,
            reinterpret_cast<const WORD*>(c->dash + 4 + 4 * count)};
  }
  const BuiltinStyle& s = kBuiltinStyles[c->penStyle <= 6 ? c->penStyle : 0];
  ULONGLONG period = 0;
  for (DWORD i = 0; i < s.count; ++i) period += s.entries[i];
  return {s.entries, s.count, period, nullptr};
}

DWORD RLLineStyleScale(const RenderContext* c, const LineDDARecord& line) {
  if (!RLLineIsStyled(c)) return 1;
  const int adx = std::abs(line.x1 - line.x0);
  const int ady = std::abs(line.y1 - line.y0);
  return ady < adx ? c->lineStyleScaleX : c->lineStyleScaleY;
}

void RLStartDash(RenderContext* c, const DashPattern& pattern, DWORD scale, DashState* out) {
  out->count = pattern.count;
  out->entries = pattern.entries;
  out->next = pattern.next;
  out->index = 0;
  out->used = 0;
  out->styled = RLLineIsStyled(c);
  const ULONGLONG scaled = pattern.period * scale;
  if (scaled == 0) {
    out->index = out->count;  // a pattern without length: every pixel lies in a gap
    return;
  }
  c->stylePosition = static_cast<WORD>(c->stylePosition % scaled);
  out->used = c->stylePosition;
  while (out->index < out->count && static_cast<ULONGLONG>(out->entries[out->index]) * scale <= out->used) {
    out->used -= static_cast<ULONGLONG>(out->entries[out->index]) * scale;
    ++out->index;
  }
}

bool RLDashStep(DashState* s, DWORD scale) {
  if (s->index >= s->count) return false;  // a pattern without length
  const bool on = (s->index % 2) == 0;
  ++s->used;
  if (s->used >= static_cast<ULONGLONG>(s->entries[s->index]) * scale) {
    s->used = 0;
    if (s->next != nullptr) {
      s->index = s->next[s->index];
      return on;
    }
    // Pass over entries of length 0 (of the few of a built-in pattern); the
    // pattern has a non-zero entry, so this ends within one round.
    for (DWORD tries = 0; tries < s->count; ++tries) {
      s->index = s->index + 1 == s->count ? 0 : s->index + 1;
      if (s->entries[s->index] != 0) break;
    }
  }
  return on;
}

void RLLineStyleAdvance(RenderContext* c, const LineDDARecord* line) {
  const int adx = std::abs(line->x1 - line->x0);
  const int ady = std::abs(line->y1 - line->y0);
  c->stylePosition = static_cast<WORD>(c->stylePosition + std::max(adx, ady));
  const DashPattern pattern = RLDashPatternFor(c);
  const ULONGLONG scaled = pattern.period * RLLineStyleScale(c, *line);
  if (scaled != 0) c->stylePosition = static_cast<WORD>(c->stylePosition % scaled);
}

long long RLLinePixelCount(const LineDDARecord& l) {
  if (l.firstRun < 0 || l.lastRun < 0 || l.middleRuns < 0 || l.baseRun < 0) return -1;
  return static_cast<long long>(l.firstRun) + l.lastRun +
         static_cast<long long>(l.middleRuns) * (l.baseRun + 1);
}

void RLDrawLine(RenderContext* c) {
  LineDDARecord* line = c->line;
  if (line == nullptr || c->band == nullptr) return;
  if (c->penStyle == kRLPenNull && c->dash == nullptr) return;
  const DWORD scale = RLLineStyleScale(c, *line);
  const DashPattern pattern = RLDashPatternFor(c);
  DashState dash;
  RLStartDash(c, pattern, scale, &dash);

  // A line that stays wholly outside the clip draws nothing; its dash phase
  // is carried by the position advance alone.
  const long long pixels = RLLinePixelCount(*line);
  const int minX = std::min<int>(line->x0, line->x1) - 1, maxX = std::max<int>(line->x0, line->x1) + 1;
  const int minY = std::min<int>(line->y0, line->y1) - 1, maxY = std::max<int>(line->y0, line->y1) + 1;
  const bool outside = maxX < c->clipLeft || minX >= c->clipRight || maxY < c->clipTop || minY >= c->clipBottom;
  if (pixels > 0 && !outside) {
    RLRowCursor cursor;
    RLSetRowCursor(c, &cursor, line->x0, line->y0);
    auto slice = [&] {
      cursor.x += line->sliceStepX;
      if (line->sliceStepY != 0) RLMoveRowCursor(&cursor, line->sliceStepY);
    };
    int error = line->error;
    if (line->firstRun != 0) {
      c->pixelRunSlot(c, &cursor, &dash, static_cast<DWORD>(line->firstRun), scale);
      slice();
    }
    for (int m = 0; m < line->middleRuns; ++m) {
      int length;
      if (error < 0) {
        length = line->baseRun;
        error += line->adjustDown;
      } else {
        length = line->baseRun + 1;
        error += line->adjustUp;
      }
      if (length != 0) c->pixelRunSlot(c, &cursor, &dash, static_cast<DWORD>(length), scale);
      slice();
    }
    if (line->lastRun != 0) c->pixelRunSlot(c, &cursor, &dash, static_cast<DWORD>(line->lastRun), scale);
  }
  RLLineStyleAdvance(c, line);
}

namespace {


// One bit of a dithered 1-bit plane: the new pixel is bit (4P + D) of the code.
inline void plotBit(BYTE* byte, int bit, BYTE value, BYTE threshold, bool solid, BYTE code) {
  int p;
  if (solid && value == 0) {
    p = 0;
  } else if (solid && value == 255) {
    p = 1;
  } else {
    p = value >= threshold ? 1 : 0;
  }
  const int d = (*byte >> bit) & 1;
  const int result = (code >> (4 * p + d)) & 1;
  *byte = static_cast<BYTE>((*byte & ~(1 << bit)) | (result << bit));
}

template <Layout L>
void lineRun(RenderContext* c, RLRowCursor* cursor, DashState* dash, DWORD count, DWORD scale) {
  const LineDDARecord* line = c->line;
  const bool styled = dash->styled;
  const bool opaqueGaps = c->penStyle != 0 && c->backgroundMode != kRLBackgroundTransparent;
  const BYTE code = c->rop3;
  const RLRop3ByteOp op = RLRop3ByteOpFor(code);
  const int wb = c->band->bmWidthBytes;
  for (DWORD i = 0; i < count; ++i) {
    const int x = cursor->x, y = cursor->y;
    const bool on = styled ? RLDashStep(dash, scale) : true;
    const bool inside = x >= c->clipLeft && x < c->clipRight && y >= c->clipTop && y < c->clipBottom;
    if (inside && (on || opaqueGaps)) {
      BYTE* row = RLRowAddress(*cursor);
      const COLORREF colour = on ? c->foreground : c->background;
      const BYTE value = on ? c->foregroundValue : c->backgroundValue;
      if constexpr (L == Layout::Mono || L == Layout::Planar1) {
        const int tx = (x + c->ditherOriginX) % c->matrixWidth;
        const int ty = (y + c->ditherOriginY) % c->matrixHeight;
        const int mx = tx < 0 ? tx + c->matrixWidth : tx;
        const int my = ty < 0 ? ty + c->matrixHeight : ty;
        const int bit = 7 - x % 8;
        if constexpr (L == Layout::Mono) {
          plotBit(row + x / 8, bit, value, c->threshold[1][my * c->matrixWidth + mx], !styled, code);
        } else {
          for (int p = 0; p < 3; ++p) {
            plotBit(row + p * wb + x / 8, bit, static_cast<BYTE>(colour >> (8 * p)),
                    c->threshold[p][my * c->matrixWidth + mx], !styled, code);
          }
        }
      } else if constexpr (L == Layout::Indexed8) {
        row[x] = op(row[x], 0, value);
      } else {
        for (int p = 0; p < 3; ++p) row[p * wb + x] = op(row[p * wb + x], 0, static_cast<BYTE>(colour >> (8 * p)));
      }
    }
    cursor->x += line->runStepX;
    if (line->runStepY != 0) RLMoveRowCursor(cursor, line->runStepY);
  }
}

}  // namespace

void RLLineRunMono(RenderContext* c, RLRowCursor* r, DashState* d, DWORD n, DWORD s) {
  lineRun<Layout::Mono>(c, r, d, n, s);
}
void RLLineRunPlanar1(RenderContext* c, RLRowCursor* r, DashState* d, DWORD n, DWORD s) {
  lineRun<Layout::Planar1>(c, r, d, n, s);
}
void RLLineRunIndexed8(RenderContext* c, RLRowCursor* r, DashState* d, DWORD n, DWORD s) {
  lineRun<Layout::Indexed8>(c, r, d, n, s);
}
void RLLineRunPlanar8(RenderContext* c, RLRowCursor* r, DashState* d, DWORD n, DWORD s) {
  lineRun<Layout::Planar8>(c, r, d, n, s);
}
