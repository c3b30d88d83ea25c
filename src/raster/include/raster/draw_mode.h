// DRAWMODE: the draw mode of the 16-bit device-driver interface, passed by
// address within one process (to the recorder and to render plug-ins). It
// keeps the documented field order; build it zero-filled.
#pragma once

#include "platform/win_types.h"

struct DRAWMODE {
  WORD Rop2;            // binary raster operation 1..16
  WORD bkMode;          // 1 transparent, 2 opaque
  DWORD bkColor;        // physical background colour
  DWORD TextColor;      // physical foreground colour
  SHORT breaks[6];      // justification values, unused
  DWORD LbkColor;       // logical background colour
  DWORD LTextColor;     // logical foreground colour
  DWORD ColorTransform; // unused
  SHORT StretchMode;    // unused
  DWORD MiterLimit;     // unused
};
