// Object realization for the recorder's pages: pens and brushes in the form
// the drawing calls take back (RBRealizedPen, RBRealizedBrush), colour info
// and font enumeration.
#pragma once

#include "platform/win_types.h"

struct RBPageHandle;
struct RBRealizedBrush;

inline constexpr SHORT kRBObjectPen = 1;
inline constexpr SHORT kRBObjectBrush = 2;
inline constexpr SHORT kRBObjectFont = 3;

// style 1 pen, 2 brush, 3 font; -style deletes. The realized size (also for
// a null output, a size query), or 0 when the call fails; deleting a font
// gives 1. A pattern brush (style 3 of the brush description) takes its
// pattern bitmap (a QMBITMAP of 1 plane of 1 bit or 3 planes of 8 bits, at
// least 8 x 8) through extra: the description's colour field cannot hold an
// address. Fonts are not realized (0).
VEL_EXPORT DWORD RBRealizeObject(RBPageHandle* handle, void* target, SHORT style, const void* input, void* output,
                                 const void* extra);
// The colour unchanged (also through out), or 0 for a memory bitmap the
// recorder does not draw into.
VEL_EXPORT DWORD RBColorInfo(RBPageHandle* handle, void* target, DWORD colour, DWORD* out);
// 1, or 0 for such a bitmap; no font is enumerated.
VEL_EXPORT SHORT RBEnumDFonts(RBPageHandle* handle, void* target);
// A device, or a memory bitmap RBIsSupportedBitmap accepts.
bool RBIsDrawableTarget(const void* target);

// Frees a realized brush's pattern record.
void RBFreeBrushPattern(RBRealizedBrush* brush);
