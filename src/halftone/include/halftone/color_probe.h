// A look at the colour conversion of a configured world, for reports and
// tools: the dye values the world's pixel generator gives one colour.
#pragma once

#include "halftone/ht_types.h"

namespace vel::halftone {

// Dye values (0 no ink .. 255 full ink) of the colour (r, g, b) for each dye
// of the installed configuration, in its dye order (out[i] for dye i, before
// any level table). 0, or -1400 when no configuration is installed or its
// tables cannot be locked. The world must not be inside HTHalfToneBand.
int32_t probeColour(THTWorld* world, BYTE r, BYTE g, BYTE b, BYTE out[6]);

} // namespace vel::halftone
