// halftone_quality [OUTDIR]: halftones the synthetic pages in every
// algorithm the engine builds, writes each page's planes as a simulated print
// (OUTDIR/<algorithm>-<page>.png, OUTDIR defaults to build/halftone_quality)
// and prints the measurements as a Markdown report (also OUTDIR/report.md).
#include "fake_core.h"
#include "quality.h"
#include "test_pages.h"

#include "halftone/color_probe.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vel::halftone_quality;
namespace fs = std::filesystem;

namespace {

// Puts a set of halftoning modes through the same synthetic pages and patches and gathers the
// results in one in-memory report, which is written to disk and stdout at the very end. A
// measurement follows a fixed order: configure a FakeCore for a mode and page width, call
// halftonePage, then read planes from output(). The planes are indexed by position in the mode's
// dye list, so the order K, C, M, Y set here is what lets probesOf take dye 1 as cyan and the
// overlap section take dyes 1 and 2 as C and M. The figures themselves come from the functions in
// quality.h.
std::vector<THTDye> colourDyes(uint16_t colourLevels) {
  return {{kDyeKHigh, 2, 600, 600},
          {kDyeCHigh, colourLevels, 300, 300},
          {kDyeMHigh, colourLevels, 300, 300},
          {kDyeYHigh, colourLevels, 300, 300}};
}

// The names serve as report headings and as the first part of the PNG file names, so they must be
// distinct and valid in a path. colourDyes(4) gives C, M and Y four levels while K stays at two.
std::vector<PrintMode> algorithms() {
  return {{"bayer", colourDyes(2), kAlgorithmBayer, kProductElsk, kQualityNormal},
          {"error-diffusion", colourDyes(2), kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal},
          {"springs", colourDyes(2), kAlgorithmSpringsFED, kProductElsk, kQualityNormal},
          {"plane-dependent-best", colourDyes(4), kAlgorithmPlaneDependentFED, kProductJaskorPlus, kQualityBest},
          {"diffusion-4-level", colourDyes(4), kAlgorithmErrorDiffusion, kProductElsk, kQualityBest}};
}

const char* dyeName(uint32_t type) {
  static const char* names[] = {"K", "k", "C", "c", "M", "m", "Y", "y"};
  // The table relies on the type codes 0 to 7 running in exactly this order; a higher code gives
  // "?" instead of reading past the end.
  return type < 8 ? names[type] : "?";
}

// Input colour of value a (0 white .. 255 full) along a dye's own ramp.
void rampColour(uint32_t type, uint32_t a, uint8_t rgb[3]) {
  // The strength must not exceed 255: 256 would wrap round to 255 and paint white where full
  // colour was asked for.
  const uint8_t v = static_cast<uint8_t>(255 - a);
  rgb[0] = rgb[1] = rgb[2] = 255;
  switch (type) {
  case kDyeCHigh: rgb[0] = v; break;
  case kDyeMHigh: rgb[1] = v; break;
  case kDyeYHigh: rgb[2] = v; break;
  // K, and also the low-density types, take the grey ramp, with the three channels equal.
  default: rgb[0] = rgb[1] = rgb[2] = v; break;
  }
}

struct ToneResult {
  double maxError = 0;  // in dye-value steps (0..255)
  double meanError = 0;
  bool monotone = true;
  std::string curve;    // "value:coverage" pairs
};

// Flat patches along each dye's ramp; coverage of the patch's lower half
// against the dye value the colour map gives the patch's colour.
ToneResult toneOf(const PrintMode& mode, uint32_t dyeIndex) {
  ToneResult result;
  const uint32_t type = mode.dyes[dyeIndex].dyeType;
  // Lies below any coverage, so the first patch cannot count as a fall in tone.
  double previous = -1;
  uint32_t n = 0;
  std::ostringstream curve;
  // The bound of 256 adds a last step, clamped to 255 below, so the strengths run 0, 16, ... 240,
  // 255 and full ink is measured too.
  for (uint32_t a = 0; a <= 256; a += 16) {
    uint8_t rgb[3];
    rampColour(type, std::min(a, 255u), rgb);
    FakeCore core;
    core.configure(mode, 128);
    // Read below with dyeIndex, so the values must come back in the order of the mode's dye list.
    BYTE dyeValues[6] = {};
    vel::halftone::probeColour(core.world(), rgb[0], rgb[1], rgb[2], dyeValues);
    const RgbImage page = flatPatch(128, 96, rgb[0], rgb[1], rgb[2]);
    core.halftonePage(page, 32);
    const DyeOutput& d = core.output()[dyeIndex];
    // Starting at half the plane's own rows keeps the start-up rows at the top out of the tone
    // figure, whatever the dye's resolution.
    const double c = coverage(d, 0, d.rows / 2, d.widthPixels, d.rows);
    const double target = dyeValues[dyeIndex] / 255.0;
    // Both sides are fractions scaled back to 0..255: dye value 128 is a target of 0.502, and a
    // coverage of 0.490 gives an error of about 3.
    const double error = std::abs(c - target) * 255;
    result.maxError = std::max(result.maxError, error);
    result.meanError += error;
    ++n;
    // The small margin absorbs floating-point rounding; equal coverage at two strengths still
    // counts as monotone.
    if (c + 1e-9 < previous) {
      result.monotone = false;
    }
    previous = c;
    curve << int(dyeValues[dyeIndex]) << ":" << std::lround(c * 255) << " ";
  }
  result.meanError /= n;
  result.curve = curve.str();
  return result;
}

// The K-only mode of an algorithm (algorithm 7 needs colour: its K at Best
// is the Springs kernel, so the grey mode is algorithm 6).
PrintMode greyMode(const PrintMode& mode) {
  PrintMode grey = mode;
  grey.name = mode.name + " grey";
  // The single dye sits at index 0, the index probesOf uses for the grey probe. The quality
  // setting is kept from the colour mode.
  grey.dyes = {{kDyeKHigh, 2, 600, 600}};
  grey.product = kProductElsk;
  if (grey.algorithm == kAlgorithmPlaneDependentFED) {
    grey.algorithm = kAlgorithmSpringsFED;
  }
  return grey;
}

// A probe: one dye of a mode and the input colour of strength a along it.
struct Probe {
  PrintMode mode;
  uint32_t dye;
  const char* name;
};

std::vector<Probe> probesOf(const PrintMode& mode) {
  return {{mode, 1, "C (cyan patch)"}, {greyMode(mode), 0, "K (grey mode)"}};
}

void probeColourOf(const Probe& p, uint32_t a, uint8_t rgb[3]) { rampColour(p.mode.dyes[p.dye].dyeType, a, rgb); }

// Mean rows, per column of the dye, from a row to the column's next dot.
double rowsToFirstDot(const DyeOutput& d, uint32_t from) {
  double sum = 0;
  uint32_t columns = 0;
  for (uint32_t x = 0; x < d.widthPixels; ++x) {
    for (uint32_t y = from; y < d.rows; ++y) {
      if (d.level(x, y) != 0) {
        sum += y - from;
        ++columns;
        break;
      }
    }
  }
  return columns == 0 ? -1 : sum / columns;
}

struct Startup {
  double coverage = 0;
  double afterWhite = 0; // rows from the white-to-ink edge to a column's first dot
  double steady = 0;     // the same from a row deep inside the patch
};

// Prints a patch below 32 rows of untouched page, so the algorithm meets ink straight after white,
// and takes the same wait at two depths of one plane. The difference between the two is the delay
// that the white caused.
Startup startupOf(const Probe& p, uint32_t a) {
  Startup s;
  FakeCore core;
  core.configure(p.mode, 256);
  uint8_t rgb[3];
  probeColourOf(p, a, rgb);
  RgbImage page(256, 320);
  for (uint32_t y = 32; y < 320; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      page.set(x, y, rgb[0], rgb[1], rgb[2]);
    }
  }
  core.halftonePage(page, 16);
  const DyeOutput& d = core.output()[p.dye];
  // Converts input row 32 to the dye's own rows, multiplying first so the integer division loses
  // little: a plane of 320 rows has its edge at 32, one of 160 rows at 16.
  const uint32_t edge = 32 * d.rows / 320;
  s.coverage = coverage(d, 0, d.rows / 2, d.widthPixels, d.rows);
  s.afterWhite = rowsToFirstDot(d, edge);
  // Starts a third of the way into the patch, at row 32 + 288 / 3 = 128 of a 320-row plane, which
  // leaves two thirds below in which to find a dot.
  s.steady = rowsToFirstDot(d, edge + (d.rows - edge) / 3);
  return s;
}

// The probe's dye after `core` halftoned an n x n flat patch of strength a.
const DyeOutput& flatPatchOf(FakeCore& core, const Probe& p, uint32_t a, uint32_t n) {
  core.configure(p.mode, static_cast<uint16_t>(n));
  uint8_t rgb[3];
  probeColourOf(p, a, rgb);
  core.halftonePage(flatPatch(n, n, rgb[0], rgb[1], rgb[2]), 64);
  return core.output()[p.dye];
}

// Coverage of the probe's dye on a flat patch of strength a.
double flatCoverage(const Probe& p, uint32_t a) {
  FakeCore core;
  const DyeOutput& d = flatPatchOf(core, p, a, 128);
  // Leaves out the top quarter, where start-up would lower the figure.
  return coverage(d, 0, d.rows / 4, d.widthPixels, d.rows);
}

// The strength whose flat patch prints half the dye's full coverage
// (bisection; coverage rises with strength).
uint32_t halfCoverageStrength(const Probe& p) {
  uint32_t low = 0, high = 255;
  // Stops when the two are neighbours. The first mid is 127; if that prints 0.45, low becomes 127
  // and the next mid is 191. It takes about eight patches, each with its own core.
  while (high - low > 1) {
    const uint32_t mid = (low + high) / 2;
    (flatCoverage(p, mid) < 0.5 ? low : high) = mid;
  }
  return high;
}

std::string fixed(double v, int digits = 3) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

} // namespace

// Returns 0 after a full run and 2 when the output directory or a picture cannot be written. A
// refused mode is noted in the report and does not change the exit code.
int main(int argc, char** argv) {
  const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::path("build/halftone_quality");
  // Passing an error code makes the call report failure here instead of throwing; a directory that
  // already exists is no error.
  std::error_code error;
  fs::create_directories(out, error);
  if (error) {
    std::fprintf(stderr, "halftone_quality: cannot create %s\n", out.c_str());
    return 2;
  }
  std::ostringstream report;
  report << "# Halftone quality report\n\n";
  const std::vector<NamedPage> pages = testPages(640, 480);
  for (const PrintMode& mode : algorithms()) {
    report << "## " << mode.name << "\n\n";
    FakeCore probe;
    // The configure calls further down do not look at the result, so this trial is what keeps a
    // refused mode out of the sections below.
    if (probe.configure(mode, 640) != 0) {
      report << "configuration refused\n\n";
      continue;
    }
    report << "Pictures:";
    for (const NamedPage& p : pages) {
      FakeCore core;
      // The pages differ in width, so the core is configured for each one; the noise page, for
      // instance, is 320 wide and not 640.
      core.configure(mode, static_cast<uint16_t>(p.page.width));
      core.halftonePage(p.page, 64);
      const fs::path file = out / (mode.name + "-" + p.name + ".png");
      // A failed write ends the run at once, before report.md is written, since the report exists
      // only in memory until the end.
      if (!vel::platform::writePng(renderPrint(core.output(), 600), file)) {
        std::fprintf(stderr, "halftone_quality: cannot write %s\n", file.c_str());
        return 2;
      }
      report << " `" << fs::absolute(file).string() << "`";
    }
    report << "\n\n| dye | levels | tone max error | tone mean error | monotone | curve (dye value:printed) |\n"
              "|---|---|---|---|---|---|\n";
    for (uint32_t i = 0; i < mode.dyes.size(); ++i) {
      ToneResult t = toneOf(mode, i);
      report << "| " << dyeName(mode.dyes[i].dyeType) << " | " << mode.dyes[i].levels << " | "
             << fixed(t.maxError, 1) << " | " << fixed(t.meanError, 1) << " | " << (t.monotone ? "yes" : "NO")
             << " | " << t.curve << "|\n";
    }
    report << "\nStart-up after white (mean rows, per column of the dye, from the white-to-ink edge to the "
              "column's first dot, against the same from a row deep inside the patch):\n\n"
              "| dye | strength | coverage | rows after white | rows in steady state | delay |\n|---|---|---|---|---|---|\n";
    for (const Probe& p : probesOf(mode)) {
      for (uint32_t a : {12u, 40u, 100u}) {
        // The delay column is afterWhite minus steady: 9.0 rows after white against 3.5 in steady
        // state is a delay of 5.5.
        Startup s = startupOf(p, a);
        report << "| " << p.name << " | " << a << " | " << fixed(s.coverage) << " | " << fixed(s.afterWhite, 1)
               << " | " << fixed(s.steady, 1) << " | " << fixed(s.afterWhite - s.steady, 1) << " |\n";
      }
    }
    report << "\nTexture and dot spacing (256 x 256 dye pixels of a flat patch; low-frequency share = power "
              "below half the principal frequency; peak = strongest single frequency against its ring's mean, "
              "high for periodic patterns; axis/diagonal = power near the axes against the diagonals at low "
              "and middle frequencies, 1 for no direction, far above 1 for worms along rows or columns; "
              "anisotropy = around the principal frequency, the strongest of 16 directions against their mean, "
              "about 1 for isotropic texture, well above 1 for line screens; the strength marked 50 % prints "
              "half coverage, where line-screen texture shows most; dot distance = nearest other dot, its spread "
              "the coefficient of variation):\n\n"
              "| dye | strength | coverage | low-frequency share | peak | axis/diagonal | anisotropy | dot distance | spread | RAPS (8 rings, low to high) |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Probe& p : probesOf(mode)) {
      // Found once per probe, because the search halftones several patches of its own.
      const uint32_t half = halfCoverageStrength(p);
      for (uint32_t a : {25u, 64u, 128u, half}) {
        FakeCore core;
        const DyeOutput& k = flatPatchOf(core, p, a, 320);
        // The 256-pixel window ends at column 288 and row 304. powerSpectrum reads it without
        // clipping, so the plane has to reach that far; the offsets keep the window off the
        // borders and the start-up rows.
        const uint32_t x0 = 32, y0 = 48;
        const double g = coverage(k, x0, y0, x0 + 256, y0 + 256);
        Spectrum s = powerSpectrum(k, x0, y0, 256, g);
        Spread d = dotDistances(k, x0, y0, x0 + 256, y0 + 256);
        std::string raps;
        for (uint32_t ring = 0; ring < 8; ++ring) {
          double sum = 0;
          // A side of 256 gives 128 radial bins, folded here into 8 rings of 16. Bin i starts at i
          // / 256 cycles a pixel, so the first ring ends at 1/16. Changing the window size means
          // changing these numbers too.
          for (uint32_t i = ring * 16; i < ring * 16 + 16; ++i) {
            sum += s.radial[i];
          }
          raps += fixed(sum / 16, 3) + " ";
        }
        report << "| " << p.name << " | " << a << (a == half ? " (50 %)" : "") << " | " << fixed(g) << " | "
               << fixed(s.lowFrequencyShare) << " | " << fixed(s.peakRatio, 1) << " | " << fixed(s.anisotropy, 2)
               << " | " << fixed(s.ringAnisotropy, 2) << " | " << fixed(d.mean, 2) << " | " << fixed(d.cv) << " | "
               << raps << "|\n";
      }
    }
    report << "\nPlane overlap (C and M of a flat blue-violet patch: pixels inked in both against two "
              "independent planes of the same coverage; 1 independent, below 1 the planes avoid each other):\n\n"
              "| input | C coverage | M coverage | overlap ratio |\n|---|---|---|---|\n";
    for (uint8_t a : {40, 80, 140}) {
      FakeCore core;
      core.configure(mode, 256);
      // Red and green fall together, asking for C and M alike: strength 40 gives (215,215,255).
      const uint8_t v = static_cast<uint8_t>(255 - a);
      core.halftonePage(flatPatch(256, 128, v, v, 255), 64);
      const DyeOutput& c = core.output()[1];
      const DyeOutput& m = core.output()[2];
      // The int casts make the bytes print as numbers, not as characters. The top 32 dye rows are
      // skipped in all three figures, so the ratio and the coverages describe the same area.
      report << "| (" << int(v) << "," << int(v) << ",255) | " << fixed(coverage(c, 0, 32, c.widthPixels, c.rows))
             << " | " << fixed(coverage(m, 0, 32, m.widthPixels, m.rows)) << " | "
             << fixed(overlapRatio(c, m, 0, 32, c.widthPixels, c.rows)) << " |\n";
    }
    report << "\n";
  }
  // The temporary stream is flushed and closed at the end of this statement, before the report
  // goes to stdout.
  std::ofstream(out / "report.md") << report.str();
  std::fputs(report.str().c_str(), stdout);
  return 0;
}
