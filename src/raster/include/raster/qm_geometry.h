// The 16-bit points and rectangles of the recorder's drawing calls, shared by
// velraster and the spooler side that builds the calls. In-process records.
#pragma once

#include "platform/win_types.h"

struct QMPOINT {
  SHORT x;
  SHORT y;
};

// right and bottom are exclusive.
struct QMRECT {
  SHORT left;
  SHORT top;
  SHORT right;
  SHORT bottom;
};
