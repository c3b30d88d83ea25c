// Conversions the drawing handlers share: raster operations and mixes,
// surfaces prepared for device-independent bitmap calls, dash descriptions.
#pragma once

#include "spoolside/drawing_target.h"
#include "unpack.h"

#include <memory>
#include <vector>

namespace vel::spool {

DWORD dwROP4toROP3_FG(DWORD rop4);
DWORD dwROP4toROP3_BG(DWORD rop4);
// The ternary raster-operation code of byte r (r in bits 16-23).
DWORD Rop3Code(BYTE r);
void GetRop2AndBKModeFromMix(DWORD mix, DRAWMODE* dm);
// The binary raster operation (1..16) of a ternary code that does not use
// the source.
WORD Rop2FromRop3(BYTE r);

// Prepares a source surface for a device-independent bitmap call: 16- and
// 32-bit surfaces become 24-bit copies (kept in *copy), red and blue are put
// in bitmap order and rows bottom-up. Returns the surface to draw.
OURSURFOBJ* FixSurf(OURSURFOBJ* surface, std::unique_ptr<OURSURFOBJ>* copy);

// The dash description of line attributes (a line-attributes sub-block):
// null for a solid line.
std::vector<BYTE> GetPenStyleFromLineAttributes(const BYTE* la, DWORD bytes);

} // namespace vel::spool
