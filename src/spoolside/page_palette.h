// The page palette of a colour list of 8-bit palette indices: 256 entries in
// complementary pairs (entry i and entry 255 - i hold a colour and its
// inverse, so inverting an index inverts its colour), filled as the scan
// pass meets colours, and the colour classes of a COLORREF.
//
// A palette mark (kPaletteMark | index) stands for a colour in the drawing
// calls of a page recorded as palette indices. The palette lives in the
// current page data; its search state (sorted index list, recent answers,
// counts and flags) in the DriverBlock. Used on the job's spooler thread
// only.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"

namespace vel::spool {

inline constexpr DWORD kPaletteMark = 0x11000000u;
// Lower-half indices available to colours of a page: 2 to 127 (0 is black,
// 1 the near-black twin 0x010000). Once the pairs in use reach this count
// the palette is full.
inline constexpr WORD kPalettePairs = 128;

// The palette mark of a colour, entering it in the page palette when it is
// new: 0 for black, 0xFFFFFF for white and without a job; -1 when the
// palette is full (the palette-collection flag then falls); 0 when the
// lower half has no room left.
LONG GetPaletteIndex(DeviceContext* dc, COLORREF colour);
// The palette mark of a colour already in the page palette; 0 when it is not
// there (black gives 0, white 0xFFFFFF). Never adds.
LONG GetUsedPaletteIndex(DeviceContext* dc, COLORREF colour);
// Sets the flag of the colour's class (black-or-white: red = green = blue =
// 0 or 255; grey: red = green = blue otherwise; chromatic: any other) to 1
// and leaves the other two as they are, so calls accumulate.
void AnalyzeColor(COLORREF colour, BYTE* blackOrWhite, BYTE* grey, BYTE* chromatic);

} // namespace vel::spool
