// An SVG document for printing: the subset `vel print` reads, parsed with
// libexpat into pages of shapes, text and images in user units, and drawn
// on a device context with the GDI's calls.
//
// The subset: <svg> with width/height (px, pt, mm, cm, in) and viewBox;
// <g> (with class="page" at the top level: one page each), <rect>,
// <circle>, <ellipse>, <line>, <polyline>, <polygon>, <path> (M L H V C S
// Q T A Z, absolute and relative), <text> (font-family, font-size,
// font-weight, font-style), <image> (a PNG file beside the document or a
// data:image/png;base64 URI); presentation attributes and style="..." for
// fill, fill-rule, stroke, stroke-width, stroke-dasharray, opacity,
// fill-opacity and stroke-opacity (0 or 1 only), transform (matrix,
// translate, scale, rotate). Fills may name a <pattern>: one with a
// vel-hatch attribute (horizontal, vertical, fdiagonal, bdiagonal, cross,
// diagcross) and vel-color is a hatched brush; any other is drawn from its
// <rect> children into a bitmap and used as a pattern brush. Other elements
// are skipped with one warning per element name.
#pragma once

#include "platform/win_types.h"

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vel::svg {

// Limits of what is accepted from a document.
inline constexpr double kMaxPageMillimetres = 2000.0;
inline constexpr size_t kMaxElements = 200000;
inline constexpr size_t kMaxImagePixels = 40u * 1000 * 1000;

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Matrix operator*(const Matrix& m) const; // this after m
  std::array<double, 2> apply(double x, double y) const;
};

struct Point {
  double x = 0, y = 0;
};

// A subpath in document pixels (user units through every transform).
struct Subpath {
  std::vector<Point> points;
  std::vector<bool> curve; // point i starts a cubic (i, i + 1, i + 2)
  bool closed = false;
};

struct Hatch {
  int style = 0; // HS_
  COLORREF color = 0;
};
struct PatternImage {
  int width = 0, height = 0;
  std::vector<COLORREF> pixels; // row by row
};

struct Paint {
  enum class Kind { None, Color, Hatch, Pattern } kind = Kind::None;
  COLORREF color = 0;
  Hatch hatch;
  std::shared_ptr<const PatternImage> pattern;
};

struct Shape {
  std::vector<Subpath> subpaths;
  Paint fill;
  Paint stroke;
  double strokeWidth = 1; // document pixels
  std::vector<double> dashes;
  bool evenOdd = false;
};

struct TextRun {
  Point origin;
  std::u16string text;
  std::u16string family;
  double size = 16; // document pixels
  int weight = 400;
  bool italic = false;
  double angle = 0; // degrees, counter-clockwise
  COLORREF color = 0;
};

struct Picture {
  std::array<Point, 2> corners; // top-left, bottom-right after transform
  int width = 0, height = 0;
  std::vector<uint32_t> pixels; // 0x00RRGGBB rows top down
};

using Item = std::variant<Shape, TextRun, Picture>;

struct Page {
  std::vector<Item> items;
};

struct Document {
  double widthMm = 0, heightMm = 0; // the page size the document asks for
  double pixelsPerMm = 96 / 25.4;   // document pixels per millimetre
  std::vector<Page> pages;
  std::vector<std::string> warnings;
};

struct ParseResult {
  std::optional<Document> document;
  std::string error; // set when refused
};

// Parses an SVG document; `baseDir` resolves relative image file names
// (which must stay inside it). A malformed file is refused with a message
// naming the line.
ParseResult parse(std::string_view xml, const std::filesystem::path& baseDir);

} // namespace vel::svg
