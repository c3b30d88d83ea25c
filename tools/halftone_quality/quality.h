// Measurements of halftoned planes: tone reproduction, start-up delay after
// white, texture (radially averaged power spectrum), dot-distance spread and
// the overlap of two planes; and the rendering of a page's planes as a
// simulated print.
#pragma once

#include "fake_core.h"

#include "platform/gdi.h"

#include <string>
#include <vector>

namespace vel::halftone_quality {

// Ink of one pixel of a dye, 0..1 (multi-level codes weighted by level).
double inkAt(const DyeOutput& dye, uint32_t x, uint32_t y);

// Mean ink over a rectangle of dye pixels.
double coverage(const DyeOutput& dye, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

struct Spectrum {
  std::vector<double> radial;  // mean power per radius bin (bin i: i / 2N cycles a pixel ... )
  double lowFrequencyShare = 0; // power below half the principal frequency, of all power
  double peakRatio = 0;         // largest single bin against the mean of its ring, from half the
                                // principal frequency up (about 6 to 9 for noise without a period)
  double anisotropy = 0;        // power near the axes against the diagonals, low frequencies
  double ringAnisotropy = 0;    // around the principal frequency (half to one and a half of it),
                                // the strongest of 16 directions against their mean: about 1 for
                                // isotropic texture, well above 1 for line screens and worms
};
// Power spectrum of the n x n (a power of 2) ink region at (x0, y0), with
// the mean removed; `coverageValue` sets the principal frequency.
Spectrum powerSpectrum(const DyeOutput& dye, uint32_t x0, uint32_t y0, uint32_t n, double coverageValue);

struct Spread {
  double mean = 0; // nearest-neighbour distance between dots, pixels
  double cv = 0;   // standard deviation over mean
  uint32_t dots = 0;
};
Spread dotDistances(const DyeOutput& dye, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// Pixels inked in both dyes, against the share two independent dyes of the
// same coverages would give (1 = independent, 0 = never together).
double overlapRatio(const DyeOutput& a, const DyeOutput& b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// The simulated print of all dyes on a grid of `resolution` dpi.
platform::Image renderPrint(const std::vector<DyeOutput>& dyes, uint16_t resolution);

} // namespace vel::halftone_quality
