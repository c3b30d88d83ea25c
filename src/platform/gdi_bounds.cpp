// Bounds accumulation of the software GDI: SetBoundsRect and GetBoundsRect
// over the device box a DC's text touched.
#include "gdi_internal.h"

#include <algorithm>
#include <cmath>

namespace vel::platform::gdi {

// Joins r into the stored device box, but only while accumulation is on and r has positive width
// and height. Joining {15,5,30,12} to {10,10,20,20} gives {10,5,30,20}.
void addBounds(DcState& st, const RECT& r) {
  if (!st.boundsEnabled || r.right <= r.left || r.bottom <= r.top) {
    return;
  }
  RECT& b = st.bounds;
  // An empty box is replaced, not joined: a union with the reset value {0,0,0,0} would pull the
  // origin in.
  if (b.right <= b.left) {
    b = r;
    return;
  }
  b = RECT{std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right),
           std::max(b.bottom, r.bottom)};
}

} // namespace vel::platform::gdi

using namespace vel::platform::gdi;

UINT SetBoundsRect(HDC dc, const RECT* rect, UINT flags) {
  auto d = findDc(dc);
  if (!d) {
    return 0;
  }
  DcState& st = d->state;
  // Read before any flag is applied, so the caller gets the state on entry.
  const UINT old =
      (st.boundsEnabled ? DCB_ENABLE : DCB_DISABLE) | (st.bounds.right > st.bounds.left ? DCB_SET : DCB_RESET);
  if (flags & DCB_RESET) {
    st.bounds = RECT{0, 0, 0, 0};
  }
  if (flags & DCB_ENABLE) {
    st.boundsEnabled = true;
  }
  // Sits after reset and enable but before disable, because addBounds drops the rectangle while
  // accumulation is off.
  if ((flags & DCB_ACCUMULATE) && rect != nullptr) {
    POINT c[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    LPtoDP(dc, c, 2);
    // Mapping can swap edges, and addBounds rejects an inverted rectangle, hence the min and max.
    addBounds(st, RECT{std::min(c[0].x, c[1].x), std::min(c[0].y, c[1].y), std::max(c[0].x, c[1].x),
                       std::max(c[0].y, c[1].y)});
  }
  if (flags & DCB_DISABLE) {
    st.boundsEnabled = false;
  }
  return old;
}

UINT GetBoundsRect(HDC dc, LPRECT rect, UINT flags) {
  auto d = findDc(dc);
  if (!d || rect == nullptr) {
    return 0;
  }
  DcState& st = d->state;
  if (st.bounds.right <= st.bounds.left) {
    *rect = RECT{0, 0, 0, 0};
    return DCB_RESET;
  }
  // The device box back through the inverse transform: the box of its four
  // corners, rounded outwards.
  const XFORM w = st.graphicsMode == GM_ADVANCED ? st.world : XFORM{1, 0, 0, 1, 0, 0};
  const double det = double{w.eM11} * w.eM22 - double{w.eM12} * w.eM21;
  // A singular matrix has no inverse; rect and the stored box stay untouched.
  if (det == 0) {
    return 0;
  }
  const double xs[2] = {double(st.bounds.left), double(st.bounds.right)};
  const double ys[2] = {double(st.bounds.top), double(st.bounds.bottom)};
  double l = 0, t = 0, r = 0, b = 0;
  // Bit 0 of i picks the x edge, bit 1 the y edge: i = 2 is left, bottom.
  for (int i = 0; i < 4; ++i) {
    const double x = xs[i & 1] - st.viewport.x - w.eDx, y = ys[i >> 1] - st.viewport.y - w.eDy;
    const double lx = (x * w.eM22 - y * w.eM21) / det, ly = (y * w.eM11 - x * w.eM12) / det;
    l = i == 0 ? lx : std::min(l, lx);
    t = i == 0 ? ly : std::min(t, ly);
    r = i == 0 ? lx : std::max(r, lx);
    b = i == 0 ? ly : std::max(b, ly);
  }
  auto narrow = [](double v) { return static_cast<LONG>(std::clamp(v, -1.0e9, 1.0e9)); };
  *rect = RECT{narrow(std::floor(l)), narrow(std::floor(t)), narrow(std::ceil(r)), narrow(std::ceil(b))};
  // Clears only after the box has been converted.
  if (flags & DCB_RESET) {
    st.bounds = RECT{0, 0, 0, 0};
  }
  return DCB_SET;
}
