// The area a wide pen paints along lines, as polygons: what a memory DC
// fills for a wide pen and what the graphics engine hands a printer driver
// that does not draw wide lines itself, so that a page drawn into a bitmap
// and the same page printed agree within a pixel.
//
// Lines are in device pixels (pixel corners at whole numbers); a line that
// ends on its first point is a closed figure. Dash patterns are measured in
// device pixels along each line from its start.
#pragma once

#include <vector>

namespace vel::platform::outline {

struct Point {
  double x = 0, y = 0;
};
using Line = std::vector<Point>;

enum class Join { Round, Bevel, Miter };
enum class Cap { Round, Square, Butt };

struct PenShape {
  double width = 1;
  Join join = Join::Round;
  Cap cap = Cap::Round;
  double miterLimit = 10; // in half widths
};

// Dash and gap lengths ready for dashing: empty (solid) for a pattern with a
// negative, non-finite or huge entry or no length at all; an odd list is
// taken twice, so that dashes and gaps alternate.
std::vector<double> dashPattern(std::vector<double> lengths);

// The pieces of each line that lie on a dash of `pattern` (from
// dashPattern), measured from the line's start; with `startGap` the pattern
// begins with a gap. A line the pattern would cut into more than a million
// pieces is kept whole.
std::vector<Line> dashLines(const std::vector<Line>& lines, const std::vector<double>& pattern, bool startGap = false);

// The outline of a pen of `shape` along the lines: a polygon for every
// segment, join and end, all turning the same way, so that the winding fill
// of them all is their union. A width below one pixel counts as one; the
// width is held to a million pixels.
std::vector<Line> penOutline(const std::vector<Line>& lines, const PenShape& shape);

} // namespace vel::platform::outline
