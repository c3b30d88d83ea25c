// Polygon scan conversion: y-monotone chains, activated by their top, stepped
// with an integer error term, crossings paired by the alternate or the
// winding rule, spans recorded per band.
#include "record/polygon_fill.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/byte_order.h"
#include "record/band_device.h"
#include "record/recording_page.h"

namespace {

int32_t sign(int32_t v) { return (v > 0) - (v < 0); }

// Points of the current segment of a chain: upper (smaller y) and lower.
void segmentPoints(const RBPolyEdge& e, const QMPOINT* p, QMPOINT* upper, QMPOINT* lower) {
  // segmentIndex is the smaller of the segment's two point indices for both types. A down chain
  // walks the points forward and an up chain backward, so in an up chain the upper point is the
  // later one.
  if (e.type == kRBChainDown) {
    *upper = p[e.segmentIndex];
    *lower = p[e.segmentIndex + 1];
  } else {
    *upper = p[e.segmentIndex + 1];
    *lower = p[e.segmentIndex];
  }
}

// Restarts x and the error term from the exact upper point, so rounding does not carry over from
// one segment to the next.
void enterSegment(RBPolyEdge* e, const QMPOINT* p) {
  QMPOINT upper, lower;
  segmentPoints(*e, p, &upper, &lower);
  const int32_t dx = lower.x - upper.x, dy = lower.y - upper.y;
  e->x = upper.x;
  e->segmentEndY = lower.y;
  RBEdgeDDAInit(dx, dy, e);
  // Such a segment covers at most one row, which needs only the starting x, so stepX may leave it
  // alone.
  if (dx >= -1 && dx <= 1 && dy <= 1) e->step = kRBStepNone;
}

// length is signed, so startIndex + length is the bottom point for both types. An up chain from
// point 4 to point 3 has length -1 and begins in segment 3.
void initChain(RBPolyEdge* e, const QMPOINT* p) {
  e->segmentIndex = e->type == kRBChainDown ? e->startIndex : e->startIndex - 1;
  e->topY = p[e->startIndex].y;
  e->bottomY = p[e->startIndex + e->length].y;
  e->counted = 1;
  enterSegment(e, p);
}

// Moves x on by one row. A flat segment may cross several columns: dx = 5, dy = 2 starts with
// error 0, and the first step goes through -6 and -2 to 2, moving x by 3. A steep one moves at
// most one column: dx = 2, dy = 5 gives x offsets 0, 0, 1, 1, 2. A flat segment with dy = 0 must
// not get here, as its increment of 0 would never end the loop.
void stepX(RBPolyEdge* e) {
  if (e->step == kRBStepNone) return;
  if (e->yMajor == 0) {
    e->x += e->step;
    e->error += e->decrement;
    while (e->error < 1) {
      e->x += e->step;
      e->error += e->increment;
    }
  } else if (e->error < 1) {
    e->error += e->increment;
  } else {
    e->x += e->step;
    e->error += e->decrement;
  }
}

// Stable insertion sort, fast on the nearly sorted active run.
template <typename Key>
void sortEdges(RBPolyEdge* edges, uint32_t count, Key key) {
  for (uint32_t i = 1; i < count; ++i) {
    const RBPolyEdge e = edges[i];
    uint32_t j = i;
    while (j > 0 && key(edges[j - 1]) > key(e)) {
      edges[j] = edges[j - 1];
      --j;
    }
    edges[j] = e;
  }
}

// Needs the edges sorted by x. It keeps the crossings where the winding number leaves or returns
// to zero, so that the scan can pair them as under the alternate rule.
void markWinding(RBPolyEdge* edges, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) edges[i].counted = 1;
  int32_t w = 0;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    if (edges[i].counted == 0) continue;
    for (uint32_t j = i + 1; j < count; ++j) {
      if (edges[j].segmentIndex == edges[i].segmentIndex) {
        (w != 0 ? edges[i] : edges[j]).counted = 0;
        break;
      }
    }
    const int32_t before = w;
    w += edges[i].type == kRBChainDown ? 1 : -1;
    // Nonzero on both sides means the crossing lies inside the filled area. Down, down, up, up
    // runs through 1, 2, 1, 0 and keeps just the first and the last.
    if (before != 0 && w != 0) edges[i].counted = 0;
  }
}

// The winding marks depend on the left-to-right order, so they are worked out again after each
// sort. The alternate rule ignores them.
void sortActive(RBPolyEdge* edges, uint32_t count, bool alternate) {
  sortEdges(edges, count, [](const RBPolyEdge& e) { return e.x; });
  if (!alternate) markWinding(edges, count);
}

// Builds the chain records of one polygon at points[first .. first + n).
uint32_t buildChains(const QMPOINT* p, RBPolyEdge* out, uint32_t first, uint32_t n) {
  uint32_t made = 0;
  uint32_t start = first;
  int32_t direction = 0;
  auto close = [&](uint32_t end) {
    if (direction == 0) return;  // all on one row: nothing to fill
    RBPolyEdge& e = out[made++];
    e = RBPolyEdge{};
    const auto length = static_cast<int32_t>(end - start);
    if (direction > 0) {
      e.type = kRBChainDown;
      e.startIndex = static_cast<int32_t>(start);
      e.length = length;
    } else {
      e.type = kRBChainUp;
      e.startIndex = static_cast<int32_t>(end);
      e.length = -length;
    }
    initChain(&e, p);
  };
  // Flat segments do not end a chain; they stay in the one being built. Heights 0, 5, 5, 9, 3 give
  // a down chain over points 0 to 3 and an up chain from point 4 to point 3. No side is added from
  // the last point to the first, so an outline must repeat its first point to be closed.
  for (uint32_t i = first; i + 1 < first + n; ++i) {
    const int32_t d = sign(p[i + 1].y - p[i].y);
    if (d == 0) continue;
    if (direction != 0 && d != direction) {
      close(i);
      start = i;
    }
    direction = d;
  }
  if (n >= 2) close(first + n - 1);
  return made;
}

}  // namespace

// Must agree with buildChains, because the edge array is sized from this count. Both start a chain
// when the vertical direction changes and pass over flat segments, so a flat polygon counts 0.
uint32_t RBCountChains(const QMPOINT* points, uint32_t count) {
  uint32_t chains = 0;
  int32_t direction = 0;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const int32_t d = sign(points[i + 1].y - points[i].y);
    if (d == 0) continue;
    if (direction == 0 || d != direction) ++chains;
    direction = d;
  }
  return chains;
}

// Negating both deltas keeps the slope while making the segment run downward, as the scan does.
void RBEdgeDDAInit(int32_t dx, int32_t dy, RBPolyEdge* e) {
  if (dy < 0) {
    dx = -dx;
    dy = -dy;
  }
  e->step = sign(dx);
  const int32_t adx = dx < 0 ? -dx : dx;
  int32_t major, minor, bias;
  if (dy >= adx) {
    e->yMajor = 1;
    major = dy;
    minor = adx;
    // Decides exact halves on steep segments. For dy = 2, dx = 1 steps at once and dx = -1 waits a
    // row, so both take the larger x.
    bias = dx >= 0 ? 1 : 0;
  } else {
    e->yMajor = 0;
    major = adx;
    minor = dy;
    bias = 1;
  }
  e->increment = 2 * minor;
  e->decrement = 2 * minor - 2 * major;
  e->error = 2 * minor - major + bias;
}

// Returns 1 on success, also when there is nothing to fill, and 0 for counts that exceed the
// points, too many chains, failed allocation or a missing band device. In the last case earlier
// spans may already be recorded.
int RBFillPolygons(WORD polygonCount, WORD totalPoints, const QMPOINT* points, const void* counts, WORD countSize,
                   const QMRECT& clip, bool alternate, BYTE rop3, DWORD brush, WORD bandHeight, RBPage* page,
                   BYTE backgroundMode, COLORREF foreground, COLORREF background) {
  if (points == nullptr || totalPoints == 0 || polygonCount == 0 || bandHeight == 0) return 1;
  auto countOf = [&](uint32_t i) -> uint32_t {
    if (counts == nullptr) return polygonCount == 1 ? totalPoints : 0;
    const BYTE* c = static_cast<const BYTE*>(counts);
    return countSize == 2 ? vel::loadLE16(c + 2 * i) : vel::loadLE32(c + 4 * i);
  };
  // The counts are the caller's: they must stay within the points.
  uint64_t sum = 0;
  uint32_t chains = 0;
  for (uint32_t i = 0; i < polygonCount; ++i) {
    const uint32_t n = countOf(i);
    // Checked before the points are read; the 64-bit sum cannot wrap even for a huge 32-bit count.
    if (sum + n > totalPoints) return 0;
    chains += RBCountChains(points + sum, n);
    sum += n;
    if (chains + 1 > kRBMaxEdgeRecords) return 0;
  }
  int32_t ymax = points[0].y;
  for (uint32_t i = 0; i < sum; ++i) ymax = std::max<int32_t>(ymax, points[i].y);
  // The scan stops before ymax, so neither the clip's bottom row nor the polygon's lowest row is
  // filled.
  ymax = std::min<int32_t>(ymax, clip.bottom);

  std::unique_ptr<RBPolyEdge[]> edges(new (std::nothrow) RBPolyEdge[chains + 1]());
  std::unique_ptr<int32_t[]> crossings(new (std::nothrow) int32_t[chains + 1]());
  if (!edges || !crossings) return 0;
  uint32_t records = 0;
  uint32_t first = 0;
  for (uint32_t i = 0; i < polygonCount; ++i) {
    const uint32_t n = countOf(i);
    records += buildChains(points, edges.get() + records, first, n);
    first += n;
  }
  if (records == 0) return 1;
  // In order of their tops, chains become active simply by moving activeEnd forward; the active
  // ones are always activeStart up to activeEnd.
  sortEdges(edges.get(), records, [](const RBPolyEdge& e) { return e.topY; });
  edges[records] = RBPolyEdge{};
  // This extra record lets the scan read edges[activeEnd].topY after the last chain has become
  // active.
  edges[records].topY = 32767;

  uint32_t activeStart = 0, activeEnd = 0;
  while (activeEnd < records && edges[activeEnd].topY == edges[0].topY) ++activeEnd;
  sortActive(edges.get(), activeEnd, alternate);

  int32_t currentBand = -1;
  BandDevice* device = nullptr;
  // The scan starts at the top of the first chain, not at the smallest y of
  // all points: a single point or a flat polygon above makes no chain, and
  // stepping chains from above their top would fill rows they do not cover
  // (and step a horizontal first segment forever).
  int32_t y = edges[0].topY;
  while (y <= ymax) {
    // Up to stop no chain begins and no segment ends, so the rows between need only stepX.
    int32_t stop = std::min(edges[activeEnd].topY, ymax);
    for (uint32_t i = activeStart; i < activeEnd; ++i) stop = std::min(stop, edges[i].segmentEndY);
    for (; y < stop; ++y) {
      uint32_t n = 0;
      bool ordered = true;
      int32_t previous = INT32_MIN;
      for (uint32_t i = activeStart; i < activeEnd; ++i) {
        RBPolyEdge& e = edges[i];
        // The crossing is taken before the step, since x belongs to row y until then and to the
        // next row afterwards.
        if (e.counted != 0 || alternate) crossings[n++] = e.x;
        stepX(&e);
        if (e.x < previous) ordered = false;
        previous = e.x;
      }
      // Rows above the clip are still stepped, to bring x and the error term to the right values
      // at its top.
      if (n >= 2 && y >= clip.top) {
        const int32_t band = y / bandHeight;
        // The device is fetched, and its colours and brush set, only when a span row enters
        // another band.
        if (band != currentBand) {
          device = page->GetBandDevice(static_cast<WORD>(band));
          if (device == nullptr) return 0;
          currentBand = band;
          device->SetColors(backgroundMode, foreground, background);
          device->SetRopBrush(rop3, brush);
        }
        // Spans exclude their right end, so polygons sharing an edge do not overlap there. A
        // crossing without a partner is dropped.
        for (uint32_t k = 0; k + 1 < n; k += 2) {
          const int32_t left = std::max<int32_t>(clip.left, crossings[k]);
          const int32_t right = std::min<int32_t>(clip.right, crossings[k + 1]);
          if (left < right)
            device->Span(static_cast<WORD>(y), static_cast<WORD>(left), static_cast<WORD>(right));
        }
      }
      // Chains that crossed during the step are reordered before the next row pairs them.
      if (!ordered) sortActive(edges.get() + activeStart, activeEnd - activeStart, alternate);
    }
    if (y >= ymax) break;
    for (uint32_t i = activeStart; i < activeEnd; ++i) {
      RBPolyEdge& e = edges[i];
      if (e.bottomY == y) {
        // Fills the gap with the first active chain, which this loop has already handled, and
        // shortens the run from the left. That breaks the x order, which the sort after the loop
        // restores.
        e = edges[activeStart++];
        continue;
      }
      // The chain's last segment ends at its bottom, which is below y here.
      const int32_t lastSegment = e.type == kRBChainDown ? e.startIndex + e.length - 1 : e.startIndex + e.length;
      // Several segments may be passed at once, as flat ones end on the row where they start. The
      // check for the last segment keeps the index inside the chain.
      while (e.segmentEndY <= y && e.segmentIndex != lastSegment) {
        e.segmentIndex += e.type == kRBChainDown ? 1 : -1;
        enterSegment(&e, points);
      }
    }
    while (activeEnd < records && edges[activeEnd].topY == y) ++activeEnd;
    // A new chain with a flat first segment makes the next pass cover no rows; that pass moves it
    // on and sorts again before anything is drawn.
    if (activeEnd > activeStart) sortActive(edges.get() + activeStart, activeEnd - activeStart, alternate);
  }
  return 1;
}
