// The SVG reader: libexpat events into pages of shapes, text and images.
#include "svg/svg_document.h"

#include "platform/gdi.h"
#include "platform/strings.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>

namespace vel::svg {

// Turns SVG text into pages of shapes, text runs and pictures whose coordinates are already in
// document pixels. The expat callbacks drive a Reader, which keeps a stack of frames, each holding
// the matrix and style inherited from its parent, and adds items to the current page. Small
// parsers on top of Cursor read numbers, colours, transforms and path data. Paint references are
// only queued while reading and are resolved once the whole document is in, because a pattern may
// be defined after its use. The first failure stops the parser, and then no document is returned.
Matrix Matrix::operator*(const Matrix& m) const {
  // The right-hand matrix acts on a point first. A parent's matrix therefore stands on the left
  // and the element's own transform on the right.
  return Matrix{a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d,
                b * m.c + d * m.d, a * m.e + c * m.f + e, b * m.e + d * m.f + f};
}
// The matrix columns are (a, b), (c, d) and the translation (e, f), in the order of SVG's matrix()
// arguments.
std::array<double, 2> Matrix::apply(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }

namespace {

// ---------------------------------------------------------------------
// Small parsers.

struct Cursor {
  std::string_view s;
  size_t i = 0;
  void skipSeparators() {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) {
      ++i;
    }
  }
  bool atEnd() {
    skipSeparators();
    return i >= s.size();
  }
  // Takes the longest number at the cursor, so values may follow each other without a separator:
  // "10-5" gives 10 and -5, and "1.5.5" gives 1.5 and .5. When no digit is found the position goes
  // back to the start of the attempt, which lets callers look at what stands there instead.
  bool number(double& out) {
    skipSeparators();
    const size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    if (!digits) {
      i = start;
      return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // An exponent counts only when a digit follows it. Otherwise the letter stays unread, so
      // "2em" yields 2 and leaves "em" to the caller.
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        i = j;
      }
    }
    // strtod needs a terminated string, which a view into the middle of the document is not, hence
    // the copy.
    const std::string text(s.substr(start, i - start));
    out = std::strtod(text.c_str(), nullptr);
    return std::isfinite(out);
  }
  // Reads exactly one character, because arc flags may be packed against the next value: "0110" in
  // an arc is flag 0, flag 1 and then the number 10.
  bool flag(bool& out) {
    skipSeparators();
    if (i < s.size() && (s[i] == '0' || s[i] == '1')) {
      out = s[i++] == '1';
      return true;
    }
    return false;
  }
};

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A length in document pixels (96 per inch); nullopt when malformed.
std::optional<double> length(std::string_view text) {
  Cursor c{text};
  double v;
  if (!c.number(v)) {
    return std::nullopt;
  }
  // Whatever follows the number must be a known unit or nothing. 12pt gives 16 and 25.4mm gives
  // 96, while a percentage or "em" is refused.
  const std::string unit = lower(trim(text.substr(c.i)));
  if (unit.empty() || unit == "px") return v;
  if (unit == "pt") return v * 96 / 72;
  if (unit == "pc") return v * 16;
  if (unit == "mm") return v * 96 / 25.4;
  if (unit == "cm") return v * 96 / 2.54;
  if (unit == "in") return v * 96;
  return std::nullopt;
}

std::optional<COLORREF> color(std::string_view text) {
  const std::string t = lower(trim(text));
  // Relies on the text being lower case already and on allHex having accepted each digit.
  auto hex = [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : ch - 'a' + 10; };
  auto allHex = [&](size_t from) {
    return std::all_of(t.begin() + static_cast<ptrdiff_t>(from), t.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
  };
  if (t.size() == 4 && t[0] == '#' && allHex(1)) {
    // Multiplying by 17 repeats the digit, as the short form means: a is 10 and becomes 170, which
    // is aa, and f becomes 255.
    return RGB(hex(t[1]) * 17, hex(t[2]) * 17, hex(t[3]) * 17);
  }
  if (t.size() == 7 && t[0] == '#' && allHex(1)) {
    return RGB(hex(t[1]) * 16 + hex(t[2]), hex(t[3]) * 16 + hex(t[4]), hex(t[5]) * 16 + hex(t[6]));
  }
  if (t.rfind("rgb(", 0) == 0 && t.back() == ')') {
    // Cuts off the four characters of "rgb(" and the closing bracket, five in all. A percent sign
    // after a component stops the next number, so percentages come back as malformed.
    Cursor c{std::string_view(t).substr(4, t.size() - 5)};
    double r, g, b;
    if (c.number(r) && c.number(g) && c.number(b)) {
      auto clamp = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
      return RGB(clamp(r), clamp(g), clamp(b));
    }
    return std::nullopt;
  }
  static const std::map<std::string, COLORREF> names = {
      {"black", RGB(0, 0, 0)},        {"white", RGB(255, 255, 255)}, {"red", RGB(255, 0, 0)},
      {"green", RGB(0, 128, 0)},      {"lime", RGB(0, 255, 0)},      {"blue", RGB(0, 0, 255)},
      {"yellow", RGB(255, 255, 0)},   {"cyan", RGB(0, 255, 255)},    {"aqua", RGB(0, 255, 255)},
      {"magenta", RGB(255, 0, 255)},  {"fuchsia", RGB(255, 0, 255)}, {"gray", RGB(128, 128, 128)},
      {"grey", RGB(128, 128, 128)},   {"silver", RGB(192, 192, 192)}, {"maroon", RGB(128, 0, 0)},
      {"olive", RGB(128, 128, 0)},    {"navy", RGB(0, 0, 128)},      {"purple", RGB(128, 0, 128)},
      {"teal", RGB(0, 128, 128)},     {"orange", RGB(255, 165, 0)},  {"brown", RGB(165, 42, 42)},
      {"pink", RGB(255, 192, 203)},   {"currentcolor", RGB(0, 0, 0)}};
  if (auto it = names.find(t); it != names.end()) {
    return it->second;
  }
  return std::nullopt;
}

// Reads a list of transform functions into one matrix. An empty list gives the identity; an
// unknown function, a wrong number of arguments or an unreadable argument gives nullopt.
std::optional<Matrix> transform(std::string_view text) {
  Matrix m;
  size_t i = 0;
  while (true) {
    while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    const size_t open = text.find('(', i), close = text.find(')', i);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      return std::nullopt;
    }
    const std::string name = trim(text.substr(i, open - i));
    Cursor c{text.substr(open + 1, close - open - 1)};
    std::vector<double> v;
    double x;
    while (c.number(x)) v.push_back(x);
    // The loop above ends at the first thing that is not a number, so anything left over means a
    // bad argument.
    if (!c.atEnd()) return std::nullopt;
    Matrix t;
    const double pi = std::numbers::pi;
    if (name == "matrix" && v.size() == 6) {
      t = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "translate" && (v.size() == 1 || v.size() == 2)) {
      t.e = v[0];
      t.f = v.size() == 2 ? v[1] : 0;
    } else if (name == "scale" && (v.size() == 1 || v.size() == 2)) {
      t.a = v[0];
      t.d = v.size() == 2 ? v[1] : v[0];
    } else if (name == "rotate" && (v.size() == 1 || v.size() == 3)) {
      const double r = v[0] * pi / 180;
      Matrix rot{std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
      if (v.size() == 3) {
        // Turning about a point moves that point to the origin, rotates and moves it back; read
        // the product from right to left.
        t = Matrix{1, 0, 0, 1, v[1], v[2]} * rot * Matrix{1, 0, 0, 1, -v[1], -v[2]};
      } else {
        t = rot;
      }
    } else if (name == "skewX" && v.size() == 1) {
      t.c = std::tan(v[0] * pi / 180);
    } else if (name == "skewY" && v.size() == 1) {
      t.b = std::tan(v[0] * pi / 180);
    } else {
      return std::nullopt;
    }
    // Functions further right act first. With "translate(10) scale(2)" the point (1, 0) is scaled
    // to 2 and then moved to 12.
    m = m * t;
    i = close + 1;
  }
  return m;
}

// ---------------------------------------------------------------------
// Path data into subpaths of lines and cubics (user units).

struct PathBuilder {
  std::vector<Subpath> subpaths;
  // start is where closing returns to, and lastControl is the control point that the smooth
  // commands S and T reflect.
  Point current, start, lastControl;
  char lastCommand = 0;
  void move(Point p) {
    subpaths.push_back(Subpath{{p}, {false}, false});
    current = start = p;
  }
  // Drawing may go on after a close without a new move. The next segment then opens a fresh
  // subpath at the current point, which close() has put back at the start of the old one.
  void ensure() {
    if (subpaths.empty() || subpaths.back().closed) {
      Point s = current;
      subpaths.push_back(Subpath{{s}, {false}, false});
      start = s;
    }
  }
  void line(Point p) {
    ensure();
    subpaths.back().points.push_back(p);
    subpaths.back().curve.push_back(false);
    current = p;
  }
  void cubic(Point c1, Point c2, Point p) {
    ensure();
    auto& s = subpaths.back();
    s.points.insert(s.points.end(), {c1, c2, p});
    // Only the first of the three added points carries the flag; the second control point and the
    // end point belong to the same cubic.
    s.curve.insert(s.curve.end(), {true, false, false});
    current = p;
    lastControl = c2;
  }
  void close() {
    if (!subpaths.empty() && !subpaths.back().closed) {
      subpaths.back().closed = true;
      current = start;
    }
  }
  // Converts an arc given by its end points into cubics: it finds the centre and the start and
  // sweep angles in the ellipse's own rotated frame, then cuts the sweep into pieces of at most a
  // quarter turn.
  void arc(double rx, double ry, double rotation, bool large, bool sweep, Point p) {
    const Point p0 = current;
    // A zero radius would divide by zero below, and coinciding end points determine no centre, so
    // both cases become a line.
    if (rx == 0 || ry == 0 || (p0.x == p.x && p0.y == p.y)) {
      line(p);
      return;
    }
    rx = std::abs(rx);
    ry = std::abs(ry);
    const double phi = rotation * std::numbers::pi / 180, cp = std::cos(phi), sp = std::sin(phi);
    const double dx = (p0.x - p.x) / 2, dy = (p0.y - p.y) / 2;
    const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
    const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    // Radii too small to span the end points are enlarged until they just reach. From (0, 0) to
    // (20, 0) with radii of 5, lambda is 4, so both radii double to 10 and the centre falls on the
    // midpoint.
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // Rounding can push num slightly below zero when the radii only just reach, and the square
    // root would then be NaN.
    double k = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two centres fit the same radii and end points; comparing the flags picks the side on which
    // the requested arc lies.
    if (large == sweep) k = -k;
    const double cxp = k * rx * y1 / ry, cyp = -k * ry * x1 / rx;
    const double cx = cp * cxp - sp * cyp + (p0.x + p.x) / 2, cy = sp * cxp + cp * cyp + (p0.y + p.y) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double t1 = angle(1, 0, (x1 - cxp) / rx, (y1 - cyp) / ry);
    double dt = angle((x1 - cxp) / rx, (y1 - cyp) / ry, (-x1 - cxp) / rx, (-y1 - cyp) / ry);
    // atan2 gives an angle within half a turn either way. Adding or removing a full turn makes its
    // sign agree with the sweep flag, which also yields the arcs longer than a half turn.
    if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
    if (sweep && dt < 0) dt += 2 * std::numbers::pi;
    const int n = std::max(1, static_cast<int>(std::ceil(std::abs(dt) / (std::numbers::pi / 2))));
    // This handle length makes a cubic follow an arc of the given step closely. For a quarter turn
    // it comes to about 0.5523 of the radius, the constant that ellipse() uses.
    const double step = dt / n, alpha = 4.0 / 3 * std::tan(step / 4);
    auto at = [&](double t) {
      return Point{cx + rx * cp * std::cos(t) - ry * sp * std::sin(t), cy + rx * sp * std::cos(t) + ry * cp * std::sin(t)};
    };
    auto deriv = [&](double t) {
      return Point{-rx * cp * std::sin(t) - ry * sp * std::cos(t), -rx * sp * std::sin(t) + ry * cp * std::cos(t)};
    };
    double t = t1;
    for (int i = 0; i < n; ++i) {
      const Point a = at(t), b = at(t + step), da = deriv(t), db = deriv(t + step);
      // The last piece ends on the given point itself rather than on the computed one, so rounding
      // does not shift the segments that follow.
      cubic({a.x + alpha * da.x, a.y + alpha * da.y}, {b.x - alpha * db.x, b.y - alpha * db.y},
            i + 1 == n ? p : b);
      t += step;
    }
  }
};

// Runs path data through the builder. The command letter stays in force until another replaces it,
// so repeated argument groups need no letter. It returns false at the first unreadable command or
// argument, and the caller then refuses the document.
bool parsePathData(std::string_view d, PathBuilder& b) {
  Cursor c{d};
  char cmd = 0;
  while (!c.atEnd()) {
    const char ch = c.s[c.i];
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      cmd = ch;
      ++c.i;
    } else if (cmd == 0) {
      // Numbers with no command in force, at the start of the data or after a Z, cannot be
      // interpreted.
      return false;
    }
    const bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    // Relative pairs count from the builder's current point, so this must be called before the
    // segment is added and the pen moves.
    auto pt = [&](Point& out) {
      double x, y;
      if (!c.number(x) || !c.number(y)) return false;
      out = rel ? Point{b.current.x + x, b.current.y + y} : Point{x, y};
      return true;
    };
    Point p1, p2, p3;
    double v;
    switch (up) {
    case 'M':
      if (!pt(p1)) return false;
      b.move(p1);
      cmd = rel ? 'l' : 'L'; // further pairs are lines
      break;
    case 'L':
      if (!pt(p1)) return false;
      b.line(p1);
      break;
    case 'H':
      if (!c.number(v)) return false;
      b.line({rel ? b.current.x + v : v, b.current.y});
      break;
    case 'V':
      if (!c.number(v)) return false;
      b.line({b.current.x, rel ? b.current.y + v : v});
      break;
    case 'C': {
      // All three pairs of a relative curve count from the point where the curve begins, not from
      // one another.
      const Point base = b.current;
      double x1, y1, x2, y2, x, y;
      if (!c.number(x1) || !c.number(y1) || !c.number(x2) || !c.number(y2) || !c.number(x) || !c.number(y)) return false;
      auto o = [&](double px, double py) { return rel ? Point{base.x + px, base.y + py} : Point{px, py}; };
      b.cubic(o(x1, y1), o(x2, y2), o(x, y));
      break;
    }
    case 'S': {
      const Point base = b.current;
      double x2, y2, x, y;
      if (!c.number(x2) || !c.number(y2) || !c.number(x) || !c.number(y)) return false;
      const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(b.lastCommand)));
      // The first control point mirrors the previous one about the current point: at (10, 10) with
      // the last control at (8, 7) it is (12, 13). After anything but a cubic command there is
      // nothing to mirror and the current point serves.
      const Point c1 = (last == 'C' || last == 'S')
                           ? Point{2 * base.x - b.lastControl.x, 2 * base.y - b.lastControl.y}
                           : base;
      auto o = [&](double px, double py) { return rel ? Point{base.x + px, base.y + py} : Point{px, py}; };
      b.cubic(c1, o(x2, y2), o(x, y));
      break;
    }
    case 'Q':
    case 'T': {
      const Point base = b.current;
      Point q;
      double x, y;
      if (up == 'Q') {
        double qx, qy;
        if (!c.number(qx) || !c.number(qy)) return false;
        q = rel ? Point{base.x + qx, base.y + qy} : Point{qx, qy};
      } else {
        const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(b.lastCommand)));
        q = (last == 'Q' || last == 'T') ? Point{2 * base.x - b.lastControl.x, 2 * base.y - b.lastControl.y} : base;
      }
      if (!c.number(x) || !c.number(y)) return false;
      const Point e = rel ? Point{base.x + x, base.y + y} : Point{x, y};
      // A quadratic becomes an exact cubic by placing each control point two thirds of the way
      // from an end towards q. From (0, 0) through q (3, 3) to (6, 0) the controls are (2, 2) and
      // (4, 2).
      b.cubic({base.x + 2.0 / 3 * (q.x - base.x), base.y + 2.0 / 3 * (q.y - base.y)},
              {e.x + 2.0 / 3 * (q.x - e.x), e.y + 2.0 / 3 * (q.y - e.y)}, e);
      // cubic() has just stored its own second control point, but a following T has to reflect the
      // quadratic one, so it is overwritten here.
      b.lastControl = q;
      break;
    }
    case 'A': {
      double rx, ry, rot, x, y;
      bool large, sweep;
      if (!c.number(rx) || !c.number(ry) || !c.number(rot) || !c.flag(large) || !c.flag(sweep) || !c.number(x) ||
          !c.number(y)) {
        return false;
      }
      b.arc(rx, ry, rot, large, sweep, rel ? Point{b.current.x + x, b.current.y + y} : Point{x, y});
      break;
    }
    case 'Z':
      b.close();
      b.lastCommand = cmd;
      // Z takes no numbers: only a command may follow it (a number after it
      // would repeat the close without reading anything, for ever).
      cmd = 0;
      continue;
    default:
      return false;
    }
    b.lastCommand = cmd;
    (void)p2;
    (void)p3;
  }
  return true;
}

// Reads a whole list; ok turns false when something other than separators is left after the last
// number. An empty string is a valid empty list.
std::vector<double> numbers(std::string_view s, bool& ok) {
  Cursor c{s};
  std::vector<double> out;
  double v;
  while (c.number(v)) out.push_back(v);
  ok = c.atEnd();
  return out;
}

// Gathers six bits per character and emits a byte whenever eight are present. White space and "="
// are passed over, so the data may be wrapped over lines; any other foreign character empties the
// result and clears ok.
std::vector<uint8_t> base64(std::string_view s, bool& ok) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  ok = true;
  for (char ch : s) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=' || std::isspace(static_cast<unsigned char>(ch))) continue;
    else {
      ok = false;
      return {};
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low eight bits only, so older bits still in the accumulator do no harm.
      // Bits left at the end are dropped: two characters carry 12 bits, giving one byte and four
      // unused bits.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// ---------------------------------------------------------------------
// The reader.

struct Style {
  std::optional<COLORREF> fill = RGB(0, 0, 0);
  std::string fillRef; // url(#id)
  std::optional<COLORREF> stroke;
  std::string strokeRef;
  double strokeWidth = 1;
  std::vector<double> dashes;
  bool evenOdd = false;
  bool hidden = false, fillHidden = false, strokeHidden = false;
  std::string family = "sans-serif";
  double fontSize = 16;
  int weight = 400;
  bool italic = false;
};

struct PatternDef {
  double width = 8, height = 8;
  std::optional<int> hatch;
  COLORREF hatchColor = 0;
  // Each entry is x, y, width and height in pattern pixels with its colour, kept in document order
  // because later ones paint over earlier ones.
  std::vector<std::pair<std::array<double, 4>, COLORREF>> rects;
};

// The state of one open element. A child starts as a copy of its parent's frame, so matrix, style
// and skip pass down, while page is reset for each element.
struct Frame {
  std::string name;
  Matrix m;
  Style style;
  bool skip = false;
  bool page = false;
};

struct Reader {
  XML_Parser parser = nullptr;
  std::filesystem::path baseDir;
  Document doc;
  std::vector<Frame> stack;
  std::string error;
  std::set<std::string> warned;
  size_t elements = 0;
  bool sawRoot = false;
  bool pageGroups = false;
  size_t pageIndex = 0;
  std::map<std::string, PatternDef> patterns;
  // Points into the patterns map, whose entries keep their address when others are added.
  PatternDef* pattern = nullptr; // inside <pattern>
  // Notes a paint by page and item index rather than by pointer, since the vectors holding the
  // items move them as they grow.
  struct PendingRef {
    size_t page, item;
    bool stroke;
    std::string id;
  };
  std::vector<PendingRef> refs;
  // <text>
  bool inText = false;
  std::string textData;
  TextRun textRun;

  // Records the first message only and asks expat to stop. It does not leave the calling function,
  // so callers must return on their own or tolerate a further call, which then changes nothing.
  void fail(std::string message) {
    if (error.empty()) {
      error = "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + message;
    }
    XML_StopParser(parser, XML_FALSE);
  }
  void warn(const std::string& name) {
    // The set admits each name once, which keeps one warning per name however often the element
    // occurs.
    if (warned.insert(name).second) {
      doc.warnings.push_back("skipped <" + name + "> (not supported)");
    }
  }

  Page& page() {
    if (doc.pages.size() <= pageIndex) doc.pages.resize(pageIndex + 1);
    return doc.pages[pageIndex];
  }

  // Applies one property, from an attribute or from a style declaration, on top of the inherited
  // values. Unknown names are ignored, while a bad value for a known paint, length or weight
  // refuses the document.
  void applyStyle(Style& s, const std::string& key, const std::string& value) {
    const std::string v = trim(value);
    auto paint = [&](std::optional<COLORREF>& out, std::string& ref, bool& hidden) {
      if (v == "none") {
        out.reset();
        ref.clear();
      } else if (v.rfind("url(#", 0) == 0 && v.back() == ')') {
        ref = v.substr(5, v.size() - 6);
        out.reset();
      } else if (auto c = color(v)) {
        out = c;
        ref.clear();
      } else {
        fail("bad colour '" + v + "'");
      }
      (void)hidden;
    };
    auto opacity = [&](bool& hidden) {
      Cursor c{v};
      double o;
      if (!c.number(o) || !c.atEnd()) {
        fail("bad opacity '" + v + "'");
        return;
      }
      if (o != 0 && o != 1) {
        if (warned.insert("opacity").second) {
          doc.warnings.push_back("opacity other than 0 or 1 is taken as 1");
        }
      }
      hidden = o == 0;
    };
    if (key == "fill") paint(s.fill, s.fillRef, s.fillHidden);
    else if (key == "stroke") paint(s.stroke, s.strokeRef, s.strokeHidden);
    else if (key == "stroke-width") {
      auto l = length(v);
      if (!l || *l < 0) fail("bad stroke-width '" + v + "'");
      else s.strokeWidth = *l;
    } else if (key == "stroke-dasharray") {
      if (v == "none") {
        s.dashes.clear();
      } else {
        bool ok;
        auto d = numbers(v, ok);
        if (!ok || std::any_of(d.begin(), d.end(), [](double x) { return x < 0; })) fail("bad stroke-dasharray");
        else {
          // An odd list is repeated to give pairs of dash and gap: 5 3 2 becomes 5 3 2 5 3 2.
          if (d.size() % 2) d.insert(d.end(), d.begin(), d.end());
          s.dashes = d;
        }
      }
    } else if (key == "fill-rule") s.evenOdd = v == "evenodd";
    else if (key == "opacity") opacity(s.hidden);
    else if (key == "fill-opacity") opacity(s.fillHidden);
    else if (key == "stroke-opacity") opacity(s.strokeHidden);
    else if (key == "font-family") {
      // Only the first family of a list is kept, without its quotes: 'Open Sans', Arial gives Open
      // Sans.
      std::string f = v.substr(0, v.find(','));
      f.erase(std::remove(f.begin(), f.end(), '\''), f.end());
      f.erase(std::remove(f.begin(), f.end(), '"'), f.end());
      s.family = trim(f);
    } else if (key == "font-size") {
      auto l = length(v);
      if (!l || *l <= 0 || *l > 5000) fail("bad font-size '" + v + "'");
      else s.fontSize = *l;
    } else if (key == "font-weight") {
      if (v == "bold" || v == "bolder") s.weight = 700;
      else if (v == "normal" || v == "lighter") s.weight = 400;
      else {
        Cursor c{v};
        double w;
        if (c.number(w) && c.atEnd() && w >= 1 && w <= 1000) s.weight = static_cast<int>(w);
        else fail("bad font-weight '" + v + "'");
      }
    } else if (key == "font-style") s.italic = v == "italic" || v == "oblique";
  }

  std::map<std::string, std::string> attributes(const XML_Char** atts) {
    std::map<std::string, std::string> a;
    for (int i = 0; atts[i]; i += 2) {
      std::string k = atts[i];
      // The parser is created without namespace handling, so prefixes are still part of the names;
      // dropping this one lets xlink:href and href be looked up alike.
      if (auto colon = k.find(':'); colon != std::string::npos && k.substr(0, colon) == "xlink") {
        k = k.substr(colon + 1);
      }
      a[k] = atts[i + 1];
    }
    return a;
  }

  // A missing attribute quietly takes the fallback, whereas a malformed one refuses the document.
  // Units are accepted as in length(), so x="1in" is 96.
  double num(const std::map<std::string, std::string>& a, const char* key, double fallback = 0) {
    auto it = a.find(key);
    if (it == a.end()) return fallback;
    auto l = length(it->second);
    if (!l) {
      fail(std::string("bad ") + key + " '" + it->second + "'");
      return fallback;
    }
    return *l;
  }

  Paint paintOf(const std::optional<COLORREF>& c, const std::string& ref, bool stroke, bool hidden) {
    Paint p;
    if (hidden) return p;
    if (!ref.empty()) {
      p.kind = Paint::Kind::Pattern; // resolved at the end
      // The index is the place the shape is about to take. The caller must therefore append that
      // shape next, with nothing added to the page in between.
      refs.push_back({pageIndex, page().items.size(), stroke, ref});
      return p;
    }
    if (c) {
      p.kind = Paint::Kind::Color;
      p.color = *c;
    }
    return p;
  }

  // Moves the points through the frame's matrix and appends the shape with its paints. From here
  // on nothing needs the matrix again.
  void addShape(std::vector<Subpath> subpaths, const Frame& f) {
    const Style& s = f.style;
    if (s.hidden || subpaths.empty()) return;
    for (auto& sp : subpaths) {
      for (auto& p : sp.points) {
        const auto q = f.m.apply(p.x, p.y);
        p = Point{q[0], q[1]};
      }
    }
    Shape shape;
    shape.subpaths = std::move(subpaths);
    // The root of the determinant is the mean scale, used because a pen has a single width:
    // scale(2, 8) widens strokes and dashes by 4.
    const double scale = std::sqrt(std::abs(f.m.a * f.m.d - f.m.b * f.m.c));
    shape.strokeWidth = s.strokeWidth * scale;
    for (double d : s.dashes) shape.dashes.push_back(d * scale);
    shape.evenOdd = s.evenOdd;
    shape.fill = paintOf(s.fill, s.fillRef, false, s.fillHidden);
    // The reference of the fill (if any) is at this item; a stroke reference is added second.
    shape.stroke = paintOf(s.stroke, s.strokeRef, true, s.strokeHidden || shape.strokeWidth <= 0);
    // A queued reference already counts as a pattern paint here, so a shape dropped at this point
    // never leaves one behind in refs.
    if (shape.fill.kind == Paint::Kind::None && shape.stroke.kind == Paint::Kind::None) return;
    page().items.push_back(std::move(shape));
  }

  // Four cubics, one for each quarter, starting at the rightmost point; k is the handle length
  // relative to the radius.
  static std::vector<Subpath> ellipse(double cx, double cy, double rx, double ry) {
    PathBuilder b;
    constexpr double k = 0.5522847498;
    b.move({cx + rx, cy});
    b.cubic({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
    b.cubic({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
    b.cubic({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
    b.cubic({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
    b.close();
    return b.subpaths;
  }

  // Loads a PNG from a data URI or from a file under baseDir. A positive width is taken as the
  // sign that decoding worked.
  bool readImage(const std::string& href, platform::Image& out) {
    const std::string prefix = "data:image/png;base64,";
    if (href.rfind(prefix, 0) == 0) {
      bool ok;
      auto bytes = base64(std::string_view(href).substr(prefix.size()), ok);
      if (!ok) return false;
      out = platform::readPngBytes(bytes);
      return out.width > 0;
    }
    if (href.rfind("data:", 0) == 0) return false;
    const std::filesystem::path p(href);
    // Images beside the document only: no absolute names, no way out.
    if (p.is_absolute() || std::any_of(p.begin(), p.end(), [](const auto& part) { return part == ".."; })) {
      return false;
    }
    out = platform::readPng(baseDir / p);
    return out.width > 0;
  }

  // Handles an opening tag: inherits from the parent, applies transform and style, then acts on
  // the element's name. A successful pass ends by pushing exactly one frame, because end() pops
  // one for each closing tag.
  void start(const char* rawName, const XML_Char** atts) {
    if (++elements > kMaxElements) {
      fail("too many elements");
      return;
    }
    std::string name = rawName;
    if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
    Frame f = stack.empty() ? Frame{} : stack.back();
    f.name = name;
    f.page = false;
    // Descendants of a skipped element still push frames to keep the stack in step with the
    // closing tags, but their attributes are not read.
    if (f.skip) {
      stack.push_back(f);
      return;
    }
    auto a = attributes(atts);
    if (stack.empty()) {
      if (name != "svg") {
        fail("not an SVG document (root <" + name + ">)");
        return;
      }
      sawRoot = true;
      root(a, f);
      stack.push_back(f);
      return;
    }
    if (auto it = a.find("transform"); it != a.end()) {
      auto t = transform(it->second);
      if (!t) {
        fail("bad transform '" + it->second + "'");
        return;
      }
      // The element's own transform acts before those of its ancestors, so it is multiplied on the
      // right.
      f.m = f.m * *t;
    }
    for (const char* key : {"fill", "stroke", "stroke-width", "stroke-dasharray", "fill-rule", "opacity",
                            "fill-opacity", "stroke-opacity", "font-family", "font-size", "font-weight",
                            "font-style"}) {
      if (auto it = a.find(key); it != a.end()) applyStyle(f.style, key, it->second);
    }
    // Style declarations come after the attributes above and so override them.
    if (auto it = a.find("style"); it != a.end()) {
      std::string_view st = it->second;
      while (!st.empty()) {
        const size_t semi = st.find(';');
        std::string_view decl = st.substr(0, semi);
        if (const size_t colon = decl.find(':'); colon != std::string_view::npos) {
          applyStyle(f.style, trim(decl.substr(0, colon)), std::string(decl.substr(colon + 1)));
        }
        if (semi == std::string_view::npos) break;
        st = st.substr(semi + 1);
      }
    }
    // A failed style does not end this call by itself, so the error is checked before any item is
    // made.
    if (!error.empty()) return;
    // Children of a pattern are collected for its bitmap and must not reach the page.
    if (pattern) {
      if (name == "rect") {
        const auto c = f.style.fill;
        pattern->rects.push_back({{num(a, "x"), num(a, "y"), num(a, "width"), num(a, "height")}, c.value_or(RGB(0, 0, 0))});
      } else {
        warn(name + " in <pattern>");
      }
      stack.push_back(f);
      return;
    }
    if (name == "g") {
      // A stack of one means that only the root is open, so the class has an effect on its direct
      // children alone.
      if (stack.size() == 1 && a.count("class") && a["class"] == "page") {
        // The first page group takes page 0 unless loose items already stand there; each later
        // group opens a page after the last one.
        if (!pageGroups && !doc.pages.empty() && !doc.pages[0].items.empty()) {
          pageIndex = doc.pages.size();
        } else if (pageGroups) {
          pageIndex = doc.pages.size();
        }
        pageGroups = true;
        page();
        f.page = true;
      }
    } else if (name == "defs" || name == "title" || name == "desc" || name == "metadata") {
      // The contents of defs are still read, since patterns are usually declared there; the other
      // three are skipped with their children.
      f.skip = name != "defs";
    } else if (name == "pattern") {
      const std::string id = a.count("id") ? a["id"] : "";
      PatternDef& def = patterns[id];
      def.width = num(a, "width", 8);
      def.height = num(a, "height", 8);
      if (auto it = a.find("vel-hatch"); it != a.end()) {
        // The numbers are the GDI's HS_ hatch styles, passed on unchanged in Hatch::style.
        static const std::map<std::string, int> hatches = {{"horizontal", 0}, {"vertical", 1}, {"fdiagonal", 2},
                                                           {"bdiagonal", 3}, {"cross", 4},      {"diagcross", 5}};
        auto h = hatches.find(it->second);
        if (h == hatches.end()) {
          fail("bad vel-hatch '" + it->second + "'");
          return;
        }
        def.hatch = h->second;
        def.hatchColor = a.count("vel-color") ? color(a["vel-color"]).value_or(0) : 0;
      }
      // Bounds the bitmap that resolve() allocates; a fractional size is accepted here and rounded
      // up there.
      if (def.width <= 0 || def.height <= 0 || def.width > 64 || def.height > 64) {
        fail("pattern size outside 1..64");
        return;
      }
      pattern = &def;
    } else if (name == "rect") {
      const double x = num(a, "x"), y = num(a, "y"), w = num(a, "width"), h = num(a, "height");
      if (w > 0 && h > 0) {
        PathBuilder b;
        b.move({x, y});
        b.line({x + w, y});
        b.line({x + w, y + h});
        b.line({x, y + h});
        b.close();
        addShape(b.subpaths, f);
      }
    } else if (name == "circle" || name == "ellipse") {
      const double cx = num(a, "cx"), cy = num(a, "cy");
      const double rx = name == "circle" ? num(a, "r") : num(a, "rx"), ry = name == "circle" ? rx : num(a, "ry");
      if (rx > 0 && ry > 0) addShape(ellipse(cx, cy, rx, ry), f);
    } else if (name == "line") {
      PathBuilder b;
      b.move({num(a, "x1"), num(a, "y1")});
      b.line({num(a, "x2"), num(a, "y2")});
      // A line encloses no area, so its fill is removed from a copy of the frame. Without a stroke
      // addShape then drops it.
      Frame lf = f;
      lf.style.fill.reset();
      lf.style.fillRef.clear();
      addShape(b.subpaths, lf);
    } else if (name == "polyline" || name == "polygon") {
      bool ok;
      auto v = numbers(a["points"], ok);
      // An odd count would leave a point without its y. A missing attribute reads as an empty list
      // and simply draws nothing.
      if (!ok || v.size() % 2) {
        fail("bad points of <" + name + ">");
        return;
      }
      if (v.size() >= 4) {
        PathBuilder b;
        b.move({v[0], v[1]});
        for (size_t i = 2; i + 1 < v.size(); i += 2) b.line({v[i], v[i + 1]});
        if (name == "polygon") b.close();
        addShape(b.subpaths, f);
      }
    } else if (name == "path") {
      PathBuilder b;
      if (!parsePathData(a["d"], b)) {
        fail("bad path data");
        return;
      }
      addShape(b.subpaths, f);
    } else if (name == "text") {
      // Only prepares the run; its characters arrive in later callbacks, and end() adds it to the
      // page.
      inText = true;
      textData.clear();
      const auto o = f.m.apply(num(a, "x"), num(a, "y"));
      textRun = TextRun{};
      textRun.origin = {o[0], o[1]};
      const double scale = std::sqrt(std::abs(f.m.a * f.m.d - f.m.b * f.m.c));
      textRun.size = f.style.fontSize * scale;
      textRun.family = platform::widenUtf8(f.style.family);
      textRun.weight = f.style.weight;
      textRun.italic = f.style.italic;
      // The matrix angle grows clockwise on a page whose y runs down, while TextRun counts
      // counter-clockwise, hence the sign: rotate(90) gives -90.
      textRun.angle = -std::atan2(f.m.b, f.m.a) * 180 / std::numbers::pi;
      textRun.color = f.style.fill.value_or(RGB(0, 0, 0));
      // With inText off the character handler ignores the content and end() adds no run.
      if (f.style.hidden || f.style.fillHidden || !f.style.fill) textRun.text.clear(), inText = false;
    } else if (name == "tspan") {
      // Its characters belong to the text.
    } else if (name == "image") {
      const double x = num(a, "x"), y = num(a, "y"), w = num(a, "width"), h = num(a, "height");
      const std::string href = a.count("href") ? a["href"] : "";
      platform::Image img;
      if (!readImage(href, img)) {
        fail("image '" + href.substr(0, 64) + "' cannot be read");
        return;
      }
      // Widened before multiplying, so that large dimensions do not overflow an int.
      if (static_cast<size_t>(img.width) * img.height > kMaxImagePixels) {
        fail("image too large");
        return;
      }
      if (w > 0 && h > 0 && !f.style.hidden) {
        Picture p;
        const auto tl = f.m.apply(x, y), br = f.m.apply(x + w, y + h);
        p.corners = {Point{tl[0], tl[1]}, Point{br[0], br[1]}};
        p.width = img.width;
        p.height = img.height;
        p.pixels = std::move(img.pixels);
        page().items.push_back(std::move(p));
      }
    } else if (name == "svg") {
      warn("nested svg");
      f.skip = true;
    } else {
      warn(name);
      f.skip = true;
    }
    stack.push_back(f);
  }

  // Handles a closing tag: pops the frame, leaves a pattern or page group and completes a text
  // run.
  void end() {
    // Expat may still report the end of an empty element after being stopped in its start. If that
    // was a refused root, nothing has been pushed.
    if (stack.empty()) return;
    const Frame f = stack.back();
    stack.pop_back();
    if (f.skip) return;
    if (f.name == "pattern") pattern = nullptr;
    if (f.name == "text" && inText) {
      inText = false;
      std::string t;
      bool space = false;
      for (char ch : textData) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
          // A space is only remembered here and written before the next visible character. Runs of
          // white space thus shrink to one, and those at either end vanish: "  a   b " becomes "a
          // b".
          space = !t.empty();
        } else {
          if (space) t += ' ';
          space = false;
          t += ch;
        }
      }
      if (!t.empty()) {
        textRun.text = platform::widenUtf8(t);
        page().items.push_back(std::move(textRun));
      }
    }
    // Items outside any page group are collected on page 0.
    if (f.page) pageIndex = 0;
  }

  // Fixes the page size and the matrix that all other elements inherit. The viewBox supplies a
  // missing width or height; without either source the document is refused.
  void root(std::map<std::string, std::string>& a, Frame& f) {
    std::optional<std::array<double, 4>> viewBox;
    if (auto it = a.find("viewBox"); it != a.end()) {
      bool ok;
      auto v = numbers(it->second, ok);
      if (!ok || v.size() != 4 || v[2] <= 0 || v[3] <= 0) {
        fail("bad viewBox");
        return;
      }
      viewBox = std::array<double, 4>{v[0], v[1], v[2], v[3]};
    }
    std::optional<double> w, h;
    if (a.count("width")) {
      w = length(a["width"]);
      if (!w) return fail("bad width '" + a["width"] + "'");
    }
    if (a.count("height")) {
      h = length(a["height"]);
      if (!h) return fail("bad height '" + a["height"] + "'");
    }
    if (!w && viewBox) w = (*viewBox)[2];
    if (!h && viewBox) h = (*viewBox)[3];
    if (!w || !h || *w <= 0 || *h <= 0) {
      return fail("the document has no page size (width, height or viewBox)");
    }
    const double pxPerMm = 96 / 25.4;
    if (*w / pxPerMm > kMaxPageMillimetres || *h / pxPerMm > kMaxPageMillimetres) {
      return fail("page size too large");
    }
    doc.widthMm = *w / pxPerMm;
    doc.heightMm = *h / pxPerMm;
    if (viewBox) {
      const auto& v = *viewBox;
      // One scale for both axes keeps proportions, and the spare room is split evenly. A 200 by
      // 100 page with viewBox 0 0 50 50 gets scale 2 and is shifted 50 to the right.
      const double s = std::min(*w / v[2], *h / v[3]);
      const double ox = (*w - v[2] * s) / 2, oy = (*h - v[3] * s) / 2;
      f.m = Matrix{s, 0, 0, s, ox - v[0] * s, oy - v[1] * s};
    }
  }

  // Replaces each queued reference with its hatch or bitmap, or with black when the id is unknown.
  // Runs after parsing, so the order of definition and use does not matter.
  void resolve() {
    for (const PendingRef& r : refs) {
      if (r.page >= doc.pages.size() || r.item >= doc.pages[r.page].items.size()) continue;
      auto* shape = std::get_if<Shape>(&doc.pages[r.page].items[r.item]);
      if (!shape) continue;
      Paint& p = r.stroke ? shape->stroke : shape->fill;
      auto it = patterns.find(r.id);
      if (it == patterns.end()) {
        doc.warnings.push_back("unknown paint '#" + r.id + "' drawn black");
        p.kind = Paint::Kind::Color;
        p.color = 0;
        continue;
      }
      const PatternDef& def = it->second;
      // A hatch takes precedence, and rectangles inside such a pattern are not used.
      if (def.hatch) {
        p.kind = Paint::Kind::Hatch;
        p.hatch = Hatch{*def.hatch, def.hatchColor};
        continue;
      }
      auto img = std::make_shared<PatternImage>();
      img->width = static_cast<int>(std::ceil(def.width));
      img->height = static_cast<int>(std::ceil(def.height));
      // Pixels that no rectangle covers stay white.
      img->pixels.assign(static_cast<size_t>(img->width) * img->height, RGB(255, 255, 255));
      for (const auto& [r4, c] : def.rects) {
        // Edges are cut to whole pixels and clipped to the bitmap: x 2.5 with width 3 covers
        // columns 2 to 4.
        for (int y = std::max(0, static_cast<int>(r4[1])); y < std::min(img->height, static_cast<int>(r4[1] + r4[3])); ++y) {
          for (int x = std::max(0, static_cast<int>(r4[0])); x < std::min(img->width, static_cast<int>(r4[0] + r4[2])); ++x) {
            img->pixels[static_cast<size_t>(y) * img->width + x] = c;
          }
        }
      }
      p.kind = Paint::Kind::Pattern;
      p.pattern = img;
    }
  }
};

} // namespace

ParseResult parse(std::string_view xml, const std::filesystem::path& baseDir) {
  ParseResult result;
  Reader r;
  r.baseDir = baseDir;
  r.parser = XML_ParserCreate(nullptr);
  if (!r.parser) {
    result.error = "out of memory";
    return result;
  }
  // The callbacks are plain functions without captures and find the Reader through this pointer,
  // so r must outlive the parser.
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(
      r.parser, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<Reader*>(u)->start(n, a); },
      [](void* u, const XML_Char*) { static_cast<Reader*>(u)->end(); });
  XML_SetCharacterDataHandler(r.parser, [](void* u, const XML_Char* s, int len) {
    auto* rd = static_cast<Reader*>(u);
    // Expat may deliver one text in several pieces, so they are appended. The limit is tested
    // before each piece, and the last one may go past it.
    if (rd->inText && rd->textData.size() < 100000) rd->textData.append(s, static_cast<size_t>(len));
  });
  // A document declares no entities: nothing expands behind its back.
  XML_SetEntityDeclHandler(r.parser, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(u)->fail("entity declarations are not accepted");
  });
  bool ok = true;
  // XML_Parse takes the length as an int, so a longer text is refused before the cast.
  if (xml.size() > 0x7FFFFFFF) {
    r.error = "file too large";
    ok = false;
  } else if (XML_Parse(r.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR) {
    // A stop requested by fail() also comes back as an error. Its own message is kept, and expat's
    // is used only for malformed XML.
    if (r.error.empty()) {
      r.error = "line " + std::to_string(XML_GetCurrentLineNumber(r.parser)) + ": " +
                XML_ErrorString(XML_GetErrorCode(r.parser));
    }
    ok = false;
  }
  XML_ParserFree(r.parser);
  if (ok && r.error.empty() && !r.sawRoot) {
    r.error = "not an SVG document";
  }
  if (!r.error.empty()) {
    result.error = r.error;
    return result;
  }
  // Must precede the removal of page 0 below, because the queued references hold page indices that
  // the removal would shift.
  r.resolve();
  // A document with nothing to draw still gets one blank page, so a successful result has at least
  // one.
  if (r.doc.pages.empty()) {
    r.doc.pages.emplace_back();
  }
  if (r.pageGroups && r.doc.pages.size() > 1 && r.doc.pages[0].items.empty()) {
    r.doc.pages.erase(r.doc.pages.begin());
  }
  result.document = std::move(r.doc);
  return result;
}

} // namespace vel::svg
