// Scan conversion of polygons into spans recorded through the band devices.
#pragma once

#include <cstdint>

#include "platform/win_types.h"
#include "raster/qm_geometry.h"

class RBPage;

// One record per y-monotone chain of polygon points. Everything is 32-bit:
// 16-bit products of the stepping terms overflow on large pages.
struct RBPolyEdge {
  int32_t x;
  int32_t increment;
  int32_t yMajor;
  int32_t error;
  int32_t decrement;
  int32_t step;          // -1, 0, 1, or kRBStepNone
  int32_t startIndex;    // topmost point of the chain
  int32_t length;        // segments; negative for an up chain
  int32_t segmentIndex;  // first point of the current segment
  int32_t topY;
  int32_t bottomY;
  int32_t segmentEndY;
  int32_t type;          // kRBChainDown or kRBChainUp
  int32_t counted;
};

inline constexpr int32_t kRBStepNone = 1000;
inline constexpr int32_t kRBChainDown = 1;
inline constexpr int32_t kRBChainUp = 2;
// Edge records a call may use, its stop record included.
inline constexpr uint32_t kRBMaxEdgeRecords = 2184;

// Fills polygonCount polygons of points (counts: one entry per polygon, 2 or 4
// bytes wide, or null for a single polygon of totalPoints) with spans inside
// clip (right and bottom exclusive), under the alternate rule or the winding
// rule. Returns 1 done, 0 when the tables cannot be had, the polygons need
// more than kRBMaxEdgeRecords records, the counts exceed the points or a band
// device cannot be made.
int RBFillPolygons(WORD polygonCount, WORD totalPoints, const QMPOINT* points, const void* counts, WORD countSize,
                   const QMRECT& clip, bool alternate, BYTE rop3, DWORD brush, WORD bandHeight, RBPage* page,
                   BYTE backgroundMode, COLORREF foreground, COLORREF background);

// The parts, for tests.
uint32_t RBCountChains(const QMPOINT* points, uint32_t count);
void RBEdgeDDAInit(int32_t dx, int32_t dy, RBPolyEdge* edge);
