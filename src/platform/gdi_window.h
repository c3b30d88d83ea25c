// Private: where a window lies on its top-level window's backing surface.
#pragma once

#include "platform/dialogs.h"

#include <unordered_map>

namespace vel::platform::gdi {

struct Placement {
  HWND top = 0;
  POINT origin{0, 0}; // the window's client origin on the top-level surface
  RECT clip{};        // the part of the surface the window may touch
  SIZE topSize{0, 0};
};

Placement placementOf(HWND hwnd);
HDC dcForWindow(HWND hwnd);
// While set, BeginPaint answers these DCs for their windows (snapshots).
void lendPaintDcs(std::unordered_map<HWND, HDC>* dcs);

} // namespace vel::platform::gdi
