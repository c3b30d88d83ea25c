// LineDDARecord: a line as run slices, prepared by RLLineSetup and carried by
// display-list opcode 0x24. Fifteen signed words in this order.
#pragma once

#include "platform/win_types.h"

struct LineDDARecord {
  SHORT x0, y0;          // first pixel
  SHORT x1, y1;          // end point (not drawn for a whole line)
  SHORT runStepX, runStepY;
  SHORT sliceStepX, sliceStepY;
  SHORT error;           // initial error of the middle runs
  SHORT adjustUp;        // added after a long run (error >= 0)
  SHORT adjustDown;      // added after a short run (error < 0)
  SHORT firstRun;
  SHORT lastRun;
  SHORT middleRuns;
  SHORT baseRun;         // pixels of a short middle run
  BYTE packedSteps;      // opcode 0x24's step byte; set by the recorder only
};

// Fills a record for the line from (x0, y0) towards (x1, y1); the end point is
// not drawn. keepDirection: the dash pattern must start at (x0, y0).
void RLLineSetup(SHORT x0, SHORT y0, SHORT x1, SHORT y1, bool keepDirection, LineDDARecord* record);
