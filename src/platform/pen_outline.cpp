/*
 * Turns polylines into the filled area a pen covers, as a list of overlapping polygons.
 * dashPattern checks and evens out a dash list, dashLines cuts lines into the drawn pieces with
 * it, and penOutline widens whatever lines it is given, dashed or not. Polygons collects the
 * result: a quadrilateral per segment, plus discs or corners at joins and ends, all turned the
 * same way so that a non-zero winding fill paints their union without holes where they overlap.
 */
#include "platform/pen_outline.h"

#include <algorithm>
#include <cmath>

namespace vel::platform::outline {
namespace {

double lengthOf(const Line& line) {
  double length = 0;
  for (size_t i = 1; i < line.size(); ++i) length += std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
  return length;
}

// Shoelace formula: the sign gives the direction of travel and zero means the points span no area.
// The unit square (0,0), (1,0), (1,1), (0,1) gives +1, and reversed it gives -1.
double signedArea(const Line& p) {
  double a = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const Point& u = p[i];
    const Point& v = p[(i + 1) % p.size()];
    a += u.x * v.y - v.x * u.y;
  }
  return a / 2;
}

class Polygons {
public:
  // The disc is computed once around the origin and shifted for each use. Radius 50 gives
  // acos(0.995), about 0.1, so 32 sides; radius 0.5 would need only about 3 and is raised to 8.
  explicit Polygons(double radius) : m_radius(radius) {
    // Sides of a disc: none strays more than a quarter pixel from the circle.
    const int sides =
        std::clamp(static_cast<int>(std::ceil(M_PI / std::acos(std::max(-1.0, 1 - 0.25 / radius)))), 8, 128);
    for (int i = 0; i < sides; ++i) {
      const double a = 2 * M_PI * i / sides;
      m_disc.push_back(Point{radius * std::cos(a), radius * std::sin(a)});
    }
  }
  // A convex polygon, turned to the common direction.
  void add(Line p) {
    const double area = signedArea(p);
    // Collapsed shapes are dropped here, so callers can add a corner without testing for it: at a
    // join that goes straight on, both normals coincide and the triangle has no area.
    if (p.size() < 3 || area == 0 || !std::isfinite(area)) return;
    if (area < 0) std::reverse(p.begin(), p.end());
    m_out.push_back(std::move(p));
  }
  void disc(Point c) {
    Line d;
    for (const Point& p : m_disc) d.push_back(Point{c.x + p.x, c.y + p.y});
    add(std::move(d));
  }
  std::vector<Line> take() { return std::move(m_out); }

private:
  double m_radius;
  Line m_disc;
  std::vector<Line> m_out;
};

} // namespace

// An empty result means a solid line. A negative, NaN or over-large entry rejects the whole list,
// as does a sum of zero, which would never advance along a line. An odd list is repeated: {1, 2,
// 3} becomes {1, 2, 3, 1, 2, 3}.
std::vector<double> dashPattern(std::vector<double> d) {
  double sum = 0;
  for (double v : d) {
    if (!(v >= 0) || v > 1e9) return {};
    sum += v;
  }
  if (sum <= 0) return {};
  if (d.size() % 2) {
    const std::vector<double> once = d;
    d.insert(d.end(), once.begin(), once.end());
  }
  return d;
}

// The pattern restarts at each line but runs on around its corners. With {4, 2}, a line from 0 to
// 10 yields 0-4 and 6-10; with startGap the first entry is a gap, so it yields 4-6. The period
// must be positive or the inner loop could not end, hence the early return.
std::vector<Line> dashLines(const std::vector<Line>& lines, const std::vector<double>& pattern, bool startGap) {
  double period = 0;
  for (double d : pattern) period += d;
  if (pattern.empty() || !(period > 0)) return lines;
  std::vector<Line> out;
  for (const Line& line : lines) {
    if (line.empty()) continue;
    if (lengthOf(line) / period * static_cast<double>(pattern.size()) > 1e6) {
      out.push_back(line); // dashes too fine to cut out are drawn solid
      continue;
    }
    size_t entry = 0;
    double left = pattern[0]; // of the current entry
    bool on = !startGap;
    Line piece{line.front()};
    for (size_t i = 1; i < line.size(); ++i) {
      Point a = line[i - 1];
      const Point b = line[i];
      double len = std::hypot(b.x - a.x, b.y - a.y);
      while (len > left) {
        const double t = left / len;
        const Point cut{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
        if (on) {
          piece.push_back(cut);
          out.push_back(std::move(piece));
        }
        piece = Line{cut};
        len -= left;
        a = cut;
        entry = (entry + 1) % pattern.size();
        left = pattern[entry];
        on = !on;
      }
      left -= len;
      piece.push_back(b);
    }
    if (on && piece.size() > 1) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<Line> penOutline(const std::vector<Line>& lines, const PenShape& shape) {
  const double width = std::isfinite(shape.width) ? std::clamp(shape.width, 1.0, 1e6) : 1.0;
  const double h = width / 2;
  Polygons out(h);
  for (const Line& raw : lines) {
    Line line;
    for (const Point& p : raw) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      if (line.empty() || p.x != line.back().x || p.y != line.back().y) line.push_back(p);
    }
    if (line.empty()) continue;
    if (line.size() == 1) {
      if (shape.cap == Cap::Round) out.disc(line.front()); // a dot
      continue;
    }
    // The repeated end point counts, so a closed figure has at least three segments; a line out
    // and back along itself (A, B, A) stays open and keeps its caps.
    const bool closed = line.size() > 3 && line.front().x == line.back().x && line.front().y == line.back().y;
    // Segments; square ends pushed out by half the width.
    for (size_t i = 1; i < line.size(); ++i) {
      Point a = line[i - 1], b = line[i];
      // Never zero, because repeated points were dropped above; the divisions here and in the
      // joins rely on that.
      const double length = std::hypot(b.x - a.x, b.y - a.y);
      const Point d{(b.x - a.x) / length, (b.y - a.y) / length};
      const Point n{-d.y * h, d.x * h};
      if (!closed && shape.cap == Cap::Square) {
        if (i == 1) a = Point{a.x - d.x * h, a.y - d.y * h};
        if (i + 1 == line.size()) b = Point{b.x + d.x * h, b.y + d.y * h};
      }
      out.add({{a.x + n.x, a.y + n.y}, {b.x + n.x, b.y + n.y}, {b.x - n.x, b.y - n.y}, {a.x - n.x, a.y - n.y}});
    }
    // Joins between segments (every point of a closed figure is one).
    for (size_t i = closed ? 0 : 1; i + 1 < line.size(); ++i) {
      const Point& v = line[i];
      if (shape.join == Join::Round) {
        out.disc(v);
        continue;
      }
      // In a closed figure the last point repeats the first, so the neighbour before point 0 is
      // the last but one.
      const Point& p = line[i == 0 ? line.size() - 2 : i - 1];
      const Point& q = line[i + 1];
      const double l1 = std::hypot(v.x - p.x, v.y - p.y), l2 = std::hypot(q.x - v.x, q.y - v.y);
      const Point n1{-(v.y - p.y) / l1 * h, (v.x - p.x) / l1 * h};
      const Point n2{-(q.y - v.y) / l2 * h, (q.x - v.x) / l2 * h};
      // Both sides get a corner, so the turn's direction need not be worked out; the gap is on the
      // outer side and the other corner merely overlaps.
      for (double side : {1.0, -1.0}) {
        const Point a{v.x + side * n1.x, v.y + side * n1.y}, b{v.x + side * n2.x, v.y + side * n2.y};
        Line corner{v, a, b};
        if (shape.join == Join::Miter) {
          // The tip where the two edges meet, within the miter limit.
          const Point m{(n1.x + n2.x) / 2, (n1.y + n2.y) / 2};
          const double ml = std::hypot(m.x, m.y);
          if (ml > 0) {
            // The midpoint of the normals has length h * cos(half the turn), so h * h / ml is the
            // distance to the tip. For a right angle with h = 2, ml is 1.41 and reach 2.83, or
            // 1.41 h: a limit of 1.5 keeps the tip, a limit of 1 leaves the plain triangle, a
            // bevel.
            const double reach = h * h / ml;
            if (reach <= std::max(shape.miterLimit, 1.0) * h) {
              corner = {v, a, Point{v.x + side * m.x / ml * reach, v.y + side * m.y / ml * reach}, b};
            }
          }
        }
        out.add(std::move(corner));
      }
    }
    if (!closed && shape.cap == Cap::Round) {
      out.disc(line.front());
      out.disc(line.back());
    }
  }
  return out.take();
}

} // namespace vel::platform::outline
