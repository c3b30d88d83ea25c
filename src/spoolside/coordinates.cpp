// The 16-bit coordinate square of the Win16-style calls and how the
// engine's coordinates, lines, clips and paths are brought into it.
#include "coordinates.h"

#include "kernel/packet_blocks.h"

#include <cstdlib>
#include <cstring>

namespace vel::spool {

namespace {

// Brings 32-bit and 28.4 coordinates into the signed 16-bit square. ProcessPathObj walks the
// records of a path and sends each line through ClipLineSegment28_4To16, which rounds it and
// passes it to ClipLineSegment32To16. A line not wholly inside goes on to FindIntersections, which
// tests it against the four edges with DoesIntersect and computes the crossings with MulDiv. Clip
// rectangles are not cut, only saturated corner by corner. Nothing is remembered between calls.
constexpr LONG kMin16 = -32768;
constexpr LONG kMax16 = 32767;

// a x b / c with a 64-bit product, rounded to nearest.
LONG MulDiv(int64_t a, int64_t b, int64_t c) {
  // FindIntersections returns early for lines lying along an edge, so the spans it divides by are
  // not zero.
  if (c == 0) {
    return -1;
  }
  const int64_t p = a * b;
  const bool negative = (p < 0) != (c < 0);
  // Half the divisor is added to the magnitude and the sign put back afterwards, so halves go away
  // from zero: -7 x 1 / 2 gives (7 + 1) / 2 = 4, then -4.
  const int64_t q = (std::llabs(p) + std::llabs(c) / 2) / std::llabs(c);
  return static_cast<LONG>(negative ? -q : q);
}

bool inside(const LPOINT& p) { return p.x >= kMin16 && p.x <= kMax16 && p.y >= kMin16 && p.y <= kMax16; }

QMPOINT saturate(const LPOINT& p) { return QMPOINT{Safe32to16(p.x), Safe32to16(p.y)}; }

const LINESEG kTop{{kMin16, kMin16}, {kMax16, kMin16}};
const LINESEG kBottom{{kMin16, kMax16}, {kMax16, kMax16}};
const LINESEG kLeft{{kMin16, kMin16}, {kMin16, kMax16}};
const LINESEG kRight{{kMax16, kMin16}, {kMax16, kMax16}};

} // namespace

SHORT Safe32to16(int64_t v) {
  return static_cast<SHORT>(v < kMin16 ? kMin16 : v > kMax16 ? kMax16 : v);
}

LONG Round28_4to32(LONG fix) {
  // Division truncates towards zero and the remainder takes the sign of fix, hence the two tests.
  // 24 (1.5) gives q 1, r 8 and becomes 2; -24 gives q -1, r -8 and becomes -2.
  const LONG q = fix / 16;
  const LONG r = fix % 16;
  return r >= 8 ? q + 1 : r <= -8 ? q - 1 : q;
}

QMRECT* GetClipRect(const OURCLIPOBJ* clip, DWORD index, QMRECT* out) {
  if (!clip || index >= clip->totalRects) {
    return nullptr;
  }
  for (const auto& b : clip->blocks) {
    if (index < b.count) {
      packet::WireRect r;
      std::memcpy(&r, b.rects + 16 * size_t{index}, sizeof r);
      *out = QMRECT{Safe32to16(r.left), Safe32to16(r.top), Safe32to16(r.right), Safe32to16(r.bottom)};
      return out;
    }
    // The index becomes relative to the next block: with blocks of 2 and 1 rectangles, index 2
    // turns into 0 of the second.
    index -= b.count;
  }
  // Reached when the blocks together hold fewer rectangles than totalRects announces.
  return nullptr;
}

BOOL ZeroLengthLine(const LINESEG* s) { return s->start.x == s->end.x && s->start.y == s->end.y; }

int DirectionTo(const LPOINT* p0, const LPOINT* p1, const LPOINT* p2) {
  // The sign of a cross product tells the side of the line p0-p1 on which p2 lies. For (0,0),
  // (10,0) and (5,5) it is 5 x 10 - 0 x 5 = 50, so 1. Operands are widened before subtracting, as
  // a 32-bit difference could overflow.
  const int64_t v = (int64_t{p2->y} - p0->y) * (int64_t{p1->x} - p0->x) -
                    (int64_t{p1->y} - p0->y) * (int64_t{p2->x} - p0->x);
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

BOOL DoesIntersect(const LINESEG* s, const LINESEG* t) {
  auto lo = [](LONG a, LONG b) { return a < b ? a : b; };
  auto hi = [](LONG a, LONG b) { return a < b ? b : a; };
  // Separate bounding boxes settle the matter early; the comparisons are strict, so boxes that
  // merely touch go on to the direction tests.
  if (hi(s->start.x, s->end.x) < lo(t->start.x, t->end.x) || hi(t->start.x, t->end.x) < lo(s->start.x, s->end.x) ||
      hi(s->start.y, s->end.y) < lo(t->start.y, t->end.y) || hi(t->start.y, t->end.y) < lo(s->start.y, s->end.y)) {
    return FALSE;
  }
  const int a = DirectionTo(&t->start, &t->end, &s->start);
  const int b = DirectionTo(&t->start, &t->end, &s->end);
  const int c = DirectionTo(&s->start, &s->end, &t->start);
  const int d = DirectionTo(&s->start, &s->end, &t->end);
  if (ZeroLengthLine(s) && a == 0) {
    return TRUE;
  }
  if (ZeroLengthLine(t) && c == 0) {
    return TRUE;
  }
  if (a == 0 || b == 0 || c == 0 || d == 0) {
    return TRUE;
  }
  // No direction is zero here, so a != b means the ends of s lie on opposite sides of t, and c !=
  // d the same for t against s.
  return (a != b && c != d) ? TRUE : FALSE;
}

int FindIntersections(const LINESEG* s, LPOINT out[2]) {
  const LONG x1 = s->start.x, y1 = s->start.y, x2 = s->end.x, y2 = s->end.y;
  // A line along the left or right edge has no x span to divide by, so it is answered with the
  // corner it reaches, the top one first. The horizontal case below works alike.
  if (x1 == x2 && (x1 == kMin16 || x1 == kMax16)) {
    if (DoesIntersect(s, &kTop)) {
      out[0] = {x1, kMin16};
      return 1;
    }
    if (DoesIntersect(s, &kBottom)) {
      out[0] = {x1, kMax16};
      return 1;
    }
    return 0;
  }
  if (y1 == y2 && (y1 == kMin16 || y1 == kMax16)) {
    if (DoesIntersect(s, &kLeft)) {
      out[0] = {kMin16, y1};
      return 1;
    }
    if (DoesIntersect(s, &kRight)) {
      out[0] = {kMax16, y1};
      return 1;
    }
    return 0;
  }
  int n = 0;
  // A crossing at a corner belongs to two edges. These flags make the later edge skip it, so that
  // it is not listed twice: (0,0)-(65536,65536) meets the right edge at (32767,32767), sets
  // bottomRight, and the bottom edge is not tried.
  bool topLeft = false, topRight = false, bottomLeft = false, bottomRight = false;
  if (DoesIntersect(s, &kTop)) {
    out[n] = {x1 + MulDiv(kMin16 - int64_t{y1}, int64_t{x2} - x1, int64_t{y2} - y1), kMin16};
    topLeft = out[n].x == kMin16;
    topRight = out[n].x == kMax16;
    ++n;
  }
  if (!topLeft && DoesIntersect(s, &kLeft)) {
    out[n] = {kMin16, y1 + MulDiv(kMin16 - int64_t{x1}, int64_t{y2} - y1, int64_t{x2} - x1)};
    bottomLeft = out[n].y == kMax16;
    ++n;
  }
  if (n < 2 && !topRight && DoesIntersect(s, &kRight)) {
    // The y travelled is proportional to the x travelled: for (0,0)-(65534,200) it is 32767 x 200
    // / 65534 = 100.
    out[n] = {kMax16, y1 + MulDiv(kMax16 - int64_t{x1}, int64_t{y2} - y1, int64_t{x2} - x1)};
    bottomRight = out[n].y == kMax16;
    ++n;
  }
  if (n < 2 && !bottomLeft && !bottomRight && DoesIntersect(s, &kBottom)) {
    out[n] = {x1 + MulDiv(kMax16 - int64_t{y1}, int64_t{x2} - x1, int64_t{y2} - y1), kMax16};
    ++n;
  }
  if (n == 2) {
    const int64_t dx0 = std::llabs(int64_t{out[0].x} - x1), dy0 = std::llabs(int64_t{out[0].y} - y1);
    const int64_t dx1 = std::llabs(int64_t{out[1].x} - x1), dy1 = std::llabs(int64_t{out[1].y} - y1);
    // Edges are tried in a fixed order, but callers need the crossing nearest the start first.
    // From (40000,10) to (-40000,10) the left edge is found first, 72768 away, and the right one,
    // 7233 away, is swapped before it.
    if (!(dx1 >= dx0 && dy1 >= dy0)) {
      const LPOINT t = out[0];
      out[0] = out[1];
      out[1] = t;
    }
  }
  return n;
}

void ClipLineSegment32To16(const LPOINT* a, const LPOINT* b, QMPOINT out[4], int* count) {
  const bool ia = inside(*a), ib = inside(*b);
  if (ia && ib) {
    out[0] = saturate(*a);
    out[1] = saturate(*b);
    *count = 2;
    return;
  }
  const LINESEG s{*a, *b};
  LPOINT x[2];
  const int n = FindIntersections(&s, x);
  int k = 0;
  out[k++] = saturate(*a);
  if (ia || ib) {
    // If no crossing is found, the saturated outer end stands in, so this case gives three points
    // either way.
    out[k++] = n > 0 ? saturate(x[0]) : saturate(ia ? *b : *a);
  } else {
    // With both ends outside there are two to four points, which is why out needs room for four. A
    // line that misses the square keeps just its two saturated ends.
    for (int i = 0; i < n; ++i) {
      out[k++] = saturate(x[i]);
    }
  }
  out[k++] = saturate(*b);
  *count = k;
}

void ClipLineSegment28_4To16(const LPOINT* a, const LPOINT* b, QMPOINT out[4], int* count) {
  const LPOINT ra{Round28_4to32(a->x), Round28_4to32(a->y)};
  const LPOINT rb{Round28_4to32(b->x), Round28_4to32(b->y)};
  ClipLineSegment32To16(&ra, &rb, out, count);
}

bool ProcessPathObj(const OURPATHOBJ* path, Polylines* out) {
  out->points.clear();
  out->counts.clear();
  if (!path) {
    return true;
  }
  out->points.reserve(4 * size_t{path->totalRecords});
  // The first polyline exists before any record is read, so counts.back() is valid; a path without
  // records therefore yields one count of 0.
  out->counts.push_back(0);
  bool havePrevious = false;
  LPOINT previousEnd{};
  for (const auto& block : path->blocks) {
    DWORD offset = 0;
    for (DWORD i = 0; i < block.records; ++i) {
      // offset does not pass block.bytes, because both checks come before it is advanced;
      // otherwise this unsigned subtraction would wrap.
      if (block.bytes - offset < packet::kClipLineRecordBytes) {
        return false;
      }
      LONG v[6];
      std::memcpy(v, block.start + offset, sizeof v);
      const DWORD runs = static_cast<DWORD>(v[5]);
      // The remaining bytes are divided instead of multiplying runs, a number taken from the
      // record that could overflow the product.
      if (runs > (block.bytes - offset - packet::kClipLineRecordBytes) / packet::kRunBytes) {
        return false;
      }
      offset += packet::kClipLineRecordBytes + packet::kRunBytes * runs;
      const LPOINT a{v[0], v[1]}, b{v[2], v[3]};
      int& current = out->counts.back();
      // Joins are compared in the unrounded 28.4 values, so ends that differ by a fraction start a
      // new polyline even if they round to the same point.
      if (current > 0 && havePrevious && (a.x != previousEnd.x || a.y != previousEnd.y)) {
        out->counts.push_back(0);
      }
      previousEnd = b;
      havePrevious = true;
      QMPOINT p[4];
      int n = 0;
      ClipLineSegment28_4To16(&a, &b, p, &n);
      // Within a polyline the first point repeats the last one stored and is dropped: two joined
      // lines of two points each give 2 + 1 = 3. counts.back() is read afresh because the
      // push_back above may have moved what current refers to.
      const int skip = out->counts.back() > 0 ? 1 : 0;
      for (int k = skip; k < n; ++k) {
        out->points.push_back(p[k]);
      }
      out->counts.back() += n - skip;
    }
  }
  return true;
}

} // namespace vel::spool
