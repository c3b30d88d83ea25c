// Writes the package's sample picture: a synthetic portrait-like photograph
// with a sky gradient, a skin-toned face with shading, dark and light areas,
// saturated colour patches and black text-like strokes.
//   make-sample-image OUT.png
#include "platform/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 620;

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double smooth(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Block letters drawn as strokes on a 5 x 7 grid.
const char* const kGlyphs[] = {
    // V E L   P R I N T
    "10001100011000101010010100010000100", "11111100001111010000100001000011111",
    "10000100001000010000100001000011111", "11110100011000111110100001000010000",
    "11110100011000111110101001001010001", "01110001000010000100001000010001110",
    "10001110011010110011100011000110001", "11111001000010000100001000010000100",
};

bool glyphInk(int glyph, double u, double v) {
  const int col = int(u * 5), row = int(v * 7);
  if (col < 0 || col >= 5 || row < 0 || row >= 7) {
    return false;
  }
  return kGlyphs[glyph][row * 5 + col] == '1';
}

Rgb pixel(int x, int y) {
  const double u = double(x) / kWidth, v = double(y) / kHeight;
  // Sky: deep blue at the top to a pale haze at the horizon.
  Rgb c = mix({40, 90, 190}, {215, 230, 245}, smooth(0.0, 0.55, v));
  // Ground: warm browns darkening to a near-black shadow at the bottom.
  const double ground = smooth(0.58, 0.62, v + 0.03 * std::sin(u * 9));
  c = mix(c, mix({150, 115, 70}, {20, 16, 12}, smooth(0.62, 1.0, v)), ground);
  // A bright sun with a soft glow.
  const double sun = std::hypot(u - 0.82, v - 0.12);
  c = mix(c, {255, 250, 225}, 1 - smooth(0.04, 0.12, sun));
  // The face: a skin-toned ellipse lit from the left, shaded to the right.
  const double fx = (u - 0.45) / 0.22, fy = (v - 0.40) / 0.28;
  const double face = fx * fx + fy * fy;
  if (face < 1.0) {
    const Rgb light{241, 194, 160}, shade{150, 95, 70};
    Rgb skin = mix(light, shade, smooth(-0.6, 1.0, fx * 0.8 + fy * 0.3));
    c = mix(c, skin, smooth(1.0, 0.93, face));
    // Eyes, dark, and a red mouth.
    for (double ex : {-0.38, 0.38}) {
      if (std::hypot(fx - ex, (fy + 0.2) * 1.6) < 0.12) {
        c = {35, 25, 20};
      }
    }
    if (std::abs(fy - 0.45) < 0.06 && std::abs(fx) < 0.35) {
      c = mix(c, {170, 40, 50}, 0.85);
    }
  }
  // Dark hair above the face.
  const double hair = std::hypot((u - 0.45) / 0.25, (v - 0.27) / 0.2);
  if (hair < 1.0 && face > 0.85 && v < 0.42) {
    c = mix(c, {45, 30, 22}, smooth(1.0, 0.9, hair));
  }
  // Saturated patches along the left edge: cyan, magenta, yellow, green.
  const Rgb patches[4] = {{0, 170, 220}, {210, 30, 140}, {250, 220, 20}, {40, 160, 60}};
  if (u > 0.04 && u < 0.14 && v > 0.06 && v < 0.46) {
    c = patches[std::min(3, int((v - 0.06) / 0.1))];
  }
  // Black text-like strokes over the dark ground's top and a light band.
  if (v > 0.86 && v < 0.95) {
    c = mix(c, {235, 232, 225}, 1.0);
    const int glyph = int((u - 0.08) / 0.105);
    if (u > 0.08 && glyph >= 0 && glyph < 8) {
      const double gu = ((u - 0.08) - glyph * 0.105) / 0.085, gv = (v - 0.875) / 0.06;
      if (glyphInk(glyph, gu, gv)) {
        c = {0, 0, 0};
      }
    }
  }
  return c;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-sample-image OUT.png\n");
    return 2;
  }
  vel::platform::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.pixels.resize(size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = pixel(x, y);
      auto byte = [](double v) { return uint32_t(std::clamp(std::lround(v), 0L, 255L)); };
      image.pixels[size_t(y) * kWidth + x] = (byte(c.r) << 16) | (byte(c.g) << 8) | byte(c.b);
    }
  }
  if (!vel::platform::writePng(image, argv[1])) {
    std::fprintf(stderr, "make-sample-image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
