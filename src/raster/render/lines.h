// Line drawing internals shared by the own line slot and the plug-in adapter:
// the dash walk and the built-in style patterns.
#pragma once

#include "platform/win_types.h"
#include "raster/line_record.h"

struct RenderContext;

struct DashState {
  DWORD count;            // entries
  const DWORD* entries;
  const WORD* next;       // the next non-zero entry after each; null: search
  DWORD index;            // current entry
  ULONGLONG used;         // pixels used of the current entry
  bool styled;            // false: solid, never stepped
};

// The dash pattern a line of the context uses: the dash record or the
// built-in pattern of the pen style. period is the sum of the entries.
struct DashPattern {
  const DWORD* entries;
  DWORD count;
  ULONGLONG period;
  const WORD* next;  // the dash record's next non-zero entry after each; null for built-in patterns
};
DashPattern RLDashPatternFor(const RenderContext* context);
bool RLLineIsStyled(const RenderContext* context);
// The style scale of the context's current line record.
DWORD RLLineStyleScale(const RenderContext* context, const LineDDARecord& line);
// Starts a dash walk at the context's (normalised) line-style position.
void RLStartDash(RenderContext* context, const DashPattern& pattern, DWORD scale, DashState* out);
// True when the current pixel lies on a dash; advances by one pixel.
bool RLDashStep(DashState* state, DWORD scale);
// Carries the context's line-style position past the line.
void RLLineStyleAdvance(RenderContext* context, const LineDDARecord* line);
// Pixels the record draws; -1 when a count is negative.
long long RLLinePixelCount(const LineDDARecord& line);
// Walks the line pixel by pixel in drawing order; visit(x, y) for each.
template <typename Visit>
void RLWalkLine(const LineDDARecord& line, Visit&& visit) {
  int x = line.x0, y = line.y0;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      visit(x, y);
      x += line.runStepX;
      y += line.runStepY;
    }
  };
  auto slice = [&] {
    x += line.sliceStepX;
    y += line.sliceStepY;
  };
  if (line.firstRun > 0) {
    run(line.firstRun);
    slice();
  }
  int error = line.error;
  for (int m = 0; m < line.middleRuns; ++m) {
    int length;
    if (error < 0) {
      length = line.baseRun;
      error += line.adjustDown;
    } else {
      length = line.baseRun + 1;
      error += line.adjustUp;
    }
    if (length > 0) run(length);
    slice();
  }
  if (line.lastRun > 0) run(line.lastRun);
}
