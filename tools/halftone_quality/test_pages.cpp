// The synthetic pages.
#include "test_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vel::halftone_quality {
namespace {

// Paints the synthetic pages and patches that the measurements halftone. Pixels depend only on the
// size and colour asked for and on fixed seeds, so two runs see identical input and their reports
// can be compared. The painters are independent of one another except for documentPage, which
// pastes several of them onto one sheet, and testPages, which gathers the named set. This helper
// rounds to the nearest byte after clamping, so 127.6 becomes 128 and 300 becomes 255.
uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }

// A small fixed generator (xorshift) so pages do not depend on the library.
struct Random {
  // Must start nonzero: the shifts and exclusive-ors turn zero into zero for ever.
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

} // namespace

RgbImage greyRamp(uint32_t width, uint32_t height) {
  RgbImage page(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Runs from 255 in the first column to 0 in the last; at width 640, column 320 gives 128.
      // The max avoids dividing by zero on a page one pixel wide.
      uint8_t v = static_cast<uint8_t>(255 - 255 * x / std::max(1u, width - 1));
      page.set(x, y, v, v, v);
    }
  }
  return page;
}

// Six horizontal bands, each fading from white at the left to a full colour at the right: cyan,
// magenta and yellow first, then red, green and blue, which need two dyes together.
RgbImage colourRamp(uint32_t width, uint32_t height) {
  static const uint8_t full[6][3] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0},
                                     {255, 0, 0},   {0, 255, 0},   {0, 0, 255}};
  RgbImage page(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    // At height 240 each band is 40 rows, and row 239 gives band 5.
    const uint8_t* target = full[std::min<uint32_t>(5, y * 6 / height)];
    for (uint32_t x = 0; x < width; ++x) {
      double a = double(x) / std::max(1u, width - 1);
      page.set(x, y, clampByte(255 + (target[0] - 255) * a), clampByte(255 + (target[1] - 255) * a),
               clampByte(255 + (target[2] - 255) * a));
    }
  }
  return page;
}

RgbImage flatPatch(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage page(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      page.set(x, y, r, g, b);
    }
  }
  return page;
}

// Later shapes paint over earlier ones, so the order is part of the picture: sky, hill, sphere,
// ellipse, then grain on top.
RgbImage photoLike(uint32_t width, uint32_t height) {
  RgbImage page(width, height);
  Random random{12345};
  const double w = width, h = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double u = x / w, v = y / h;
      // Sky: blue at the top fading to a warm horizon.
      double r = 120 + 120 * v, g = 170 + 50 * v, b = 240 - 60 * v;
      // A green hill.
      if (v > 0.62 + 0.08 * std::sin(u * 6.0)) {
        double shade = 0.6 + 0.4 * std::cos(u * 9.0 + v * 4.0);
        r = 60 * shade;
        g = 140 * shade + 20;
        b = 50 * shade;
      }
      // A shaded red sphere and a skin-toned ellipse.
      const double dx = (u - 0.3) * w / h, dy = v - 0.4;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d < 0.18) {
        // Falls from 1.0 at the centre to 0.3 at the rim, giving a smooth tone gradient with a
        // hard edge around it.
        double light = std::max(0.0, 1.0 - d / 0.18) * 0.7 + 0.3;
        r = 230 * light;
        g = 40 * light;
        b = 40 * light;
      }
      const double ex = (u - 0.7) * w / h / 0.12, ey = (v - 0.45) / 0.2;
      if (ex * ex + ey * ey < 1.0) {
        double light = 0.75 + 0.25 * (1.0 - ex * ex - ey * ey);
        r = 235 * light;
        g = 190 * light;
        b = 160 * light;
      }
      // Fine texture (film grain).
      const double grain = static_cast<double>(random.next() % 17) - 8.0;
      page.set(x, y, clampByte(r + grain), clampByte(g + grain), clampByte(b + grain));
    }
  }
  return page;
}

// Fills cells of 14 x 24 pixels with 10 x 16 block shapes, leaving 4 pixels between glyphs and 8
// between lines. The width must be at least 8, as the unsigned subtraction in the loop would wrap
// below that; a height under 32 leaves the page blank.
RgbImage textLike(uint32_t width, uint32_t height) {
  RgbImage page(width, height);
  Random random{777};
  const uint32_t line = 24, glyph = 14;
  for (uint32_t top = 8; top + line <= height; top += line) {
    for (uint32_t left = 8; left + glyph <= width - 8; left += glyph) {
      // Drawn for spaces too; about one cell in five stays empty.
      const uint32_t shape = random.next() % 5;
      if (shape == 4) {
        continue; // a space
      }
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 10; ++x) {
          bool ink = false;
          switch (shape) {
          case 0: ink = x < 2 || y < 2 || y >= 14; break;                          // "E"-like
          case 1: ink = x < 2 || x >= 8 || (y >= 7 && y < 9); break;               // "H"-like
          case 2: ink = (x < 2 || x >= 8 || y < 2 || y >= 14); break;              // "O"-like
          default: ink = (x >= 4 && x < 6) || y < 2; break;                        // "T"-like
          }
          if (ink) {
            page.set(left + x, top + y, 0, 0, 0);
          }
        }
      }
    }
  }
  return page;
}

// The left half has black horizontals every 12 rows crossed by red diagonals, the right half blue
// verticals every 12 columns. The first matching test wins, so black stays unbroken where a
// diagonal meets it.
RgbImage fineLines(uint32_t width, uint32_t height) {
  RgbImage page(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (y % 12 == 0 && x < width / 2) {
        page.set(x, y, 0, 0, 0);
      } else if (x % 12 == 0 && x >= width / 2) {
        page.set(x, y, 0, 0, 255);
      } else if ((x + y) % 24 == 0 && x < width / 2) {
        page.set(x, y, 255, 0, 0);
      }
    }
  }
  return page;
}

RgbImage noise(uint32_t width, uint32_t height) {
  RgbImage page(width, height);
  Random random{4242};
  // Runs over the raw bytes and not the pixels, so the three channels are independent of each
  // other.
  for (size_t i = 0; i < page.rgb.size(); ++i) {
    page.rgb[i] = static_cast<uint8_t>(random.next() >> 24);
  }
  return page;
}

namespace {

// Cuts the part off at the page's right and bottom edges, so a caller may place one that does not
// quite fit.
void paste(RgbImage& page, const RgbImage& part, uint32_t left, uint32_t top) {
  for (uint32_t y = 0; y < part.height && top + y < page.height; ++y) {
    for (uint32_t x = 0; x < part.width && left + x < page.width; ++x) {
      const uint8_t* p = part.at(x, y);
      page.set(left + x, top + y, p[0], p[1], p[2]);
    }
  }
}

} // namespace

// Stacks text, a photo with a text column beside it, a colour ramp and more text, to bring
// different content onto the same rows. Positions down the page start from a margin taken from the
// width, so a page much wider than tall loses its lower parts to the clipping in paste.
RgbImage documentPage(uint32_t width, uint32_t height) {
  RgbImage page(width, height);
  const uint32_t margin = width / 12;
  const uint32_t inner = width - 2 * margin;
  paste(page, textLike(inner, height / 4), margin, margin);
  paste(page, photoLike(inner * 2 / 3, height / 3), margin, margin + height / 4 + height / 40);
  // At width 640 the margin is 53 and the inner width 534, so this column starts at 435, is 152
  // wide and ends at 587, level with the right margin.
  paste(page, textLike(inner / 3 - margin / 2, height / 3), margin + inner * 2 / 3 + margin / 2,
        margin + height / 4 + height / 40);
  paste(page, colourRamp(inner, height / 12), margin, margin + height * 2 / 3);
  paste(page, textLike(inner, height / 8), margin, margin + height * 3 / 4 + height / 40);
  return page;
}

// The names become part of the picture file names, so they must stay distinct. For 640 x 480 the
// pages range from 320 x 120 for the noise to 640 x 640 for the document.
std::vector<NamedPage> testPages(uint32_t width, uint32_t height) {
  return {{"grey-ramp", greyRamp(width, height / 3)},
          {"colour-ramp", colourRamp(width, height / 2)},
          {"photo", photoLike(width, height)},
          {"text", textLike(width, height / 2)},
          {"fine-lines", fineLines(width, height / 2)},
          {"noise", noise(width / 2, height / 4)},
          {"document", documentPage(width, height * 4 / 3)}};
}

} // namespace vel::halftone_quality
