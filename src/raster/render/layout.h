// The four own output types as the drawing routines tell them apart, and
// the small helpers they share.
#pragma once

namespace rllayout {

enum class Layout { Mono, Planar1, Indexed8, Planar8 };

constexpr int planesOf(Layout l) { return (l == Layout::Planar1 || l == Layout::Planar8) ? 3 : 1; }
constexpr bool oneBit(Layout l) { return l == Layout::Mono || l == Layout::Planar1; }

// v mod m in 0 .. m - 1, also for negative v.
inline int positiveMod(int v, int m) {
  const int r = v % m;
  return r < 0 ? r + m : r;
}

}  // namespace rllayout
