// Synthetic pages for the quality harness and the benchmarks: ramps, flat
// patches, a photograph-like scene, text-like glyph strokes, fine lines and
// noise. Every page is made from a fixed seed, so runs compare.
#pragma once

#include "fake_core.h"

#include <string>
#include <vector>

namespace vel::halftone_quality {

RgbImage greyRamp(uint32_t width, uint32_t height);
// Six strips: white to C, M, Y, R, G and B at full strength.
RgbImage colourRamp(uint32_t width, uint32_t height);
RgbImage flatPatch(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);
// Smooth shaded shapes over a sky gradient with fine texture: the kind of
// content a photograph brings (broad tones, soft edges, detail).
RgbImage photoLike(uint32_t width, uint32_t height);
// Rows of black glyph-like strokes with white counters, as text prints.
RgbImage textLike(uint32_t width, uint32_t height);
// One-pixel lines, horizontal, vertical and diagonal, black and coloured.
RgbImage fineLines(uint32_t width, uint32_t height);
RgbImage noise(uint32_t width, uint32_t height);

// A document page: white margins, text columns, a photograph over a third
// of the page and a colour chart, as office pages print.
RgbImage documentPage(uint32_t width, uint32_t height);

struct NamedPage {
  std::string name;
  RgbImage page;
};
std::vector<NamedPage> testPages(uint32_t width, uint32_t height);

} // namespace vel::halftone_quality
