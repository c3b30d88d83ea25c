// The resolution-synthesis engine that the stretch slot binds for pieces
// marked for synthesis: the renderer side of the synthesis library
// (ResSynInitRE, DoResSynRE, ResSynDeInitRE). A context binds it on its
// first marked piece and ends it when the context is destroyed.
#pragma once

#include "platform/win_types.h"

struct RLSynthesisBinding {
  // Binds an engine: 0 and the engine through out, or an error.
  int (*init)(void** engine);
  // Doubles a 24-bit piece: in describes the piece (columns = right - left,
  // rows = bottom - top; bits unpadded, 3 bytes a pixel, blue, green, red);
  // on 0 the (2 x columns - 8) x (2 x rows - 8) result is in *destination,
  // rows in the order of the input's, and out is (left, top, left + columns,
  // top + rows). Anything else: nothing was written.
  int (*run)(void* engine, RECT* in, BYTE* bits, RECT* out, BYTE** destination);
  // Ends a bound engine.
  int (*end)(void* engine);
};

// Installs the engine binding for contexts that bind from now on; null
// restores the default, the synthesis library's engine (ResSynInitRE,
// DoResSynRE, ResSynDeInitRE); a binding without init binds no engine. A
// piece whose synthesis cannot run (no engine, or DoResSynRE failed and
// wrote nothing) is doubled pixel by pixel, so it keeps its size and place.
void RLSetSynthesisBinding(const RLSynthesisBinding* binding);
