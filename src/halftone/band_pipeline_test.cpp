// Tests of the band loop and the kernels: state checks, trimming and row
// upkeep, the plane layouts, the coverage the kernels give constant values,
// the level codes, and that band heights and yields do not change a page.
#include "halftone/veltone.h"

#include "engine.h"
#include "kernels.h"
#include "qm_internal.h"

#include "fake_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vel::halftone;
using vel::halftone_quality::DyeOutput;
using vel::halftone_quality::FakeCore;
using vel::halftone_quality::PrintMode;
using vel::halftone_quality::RgbImage;

namespace {

// Checks the halftoning kernels and the band loop at two levels. The kernel tests drive one kernel
// through KernelRig, which builds a plane state per row, collects the printed codes and keeps the
// error and spacing rows between rows. The band tests configure a FakeCore, send a page through it
// and inspect its output planes, its counters or the world. Many take a print mode from modes() by
// index, so the order there matters. Random phases make results depend on the number of draws,
// which is why comparisons use a new core per run.
std::vector<BYTE> tableBytes(uint32_t id) {
  HGLOBAL h = nullptr;
  std::span<const BYTE> bytes;
  EXPECT_EQ(loadTable(id, &h, &bytes), 0) << id;
  std::vector<BYTE> out(bytes.begin(), bytes.end());
  releaseTable(&h);
  return out;
}

// Copies the bytes into 16-bit values rather than casting the pointer, so the alignment of the
// byte buffer does not matter. An odd last byte would be dropped.
std::vector<int16_t> diffusionTables() {
  std::vector<BYTE> bytes = tableBytes(kDiffusionFED);
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// One plane driven by a kernel directly, row after row, as the band loop
// would: fresh planes per row, error and spacing rows kept.
struct KernelRig {
  // Has to be a multiple of 8, since each plane gets width / 8 bytes per row.
  uint32_t width;
  uint16_t levels;
  std::vector<BYTE> values;
  std::vector<BYTE> planes[3];
  // Two cells more than the width: one before the first pixel, which the kernels see as index -1,
  // and one after the last.
  std::vector<int16_t> error;
  std::vector<BYTE> spacing;
  std::vector<BYTE> matrix = tableBytes(kMatrix8);
  std::vector<int16_t> tables = diffusionTables();
  std::vector<BYTE> levelTables[3];
  // Sum of all printed codes, from which coverage() takes the mean level.
  uint64_t levelSum = 0;
  // How often each code was printed; a code is made up of one bit from each of the three planes.
  uint64_t codes[8] = {};
  uint32_t rows = 0;

  KernelRig(uint32_t w, uint16_t l, BYTE value)
      : width(w), levels(l), values(w, value), error(w + 2, 0), spacing(w + 1, 72) {
    for (auto& p : planes) {
      p.assign(w / 8, 0);
    }
    // Only 3 and 4 levels get tables. For 2 and 8 levels the vectors stay empty and state() passes
    // null pointers.
    if (l == 3) {
      levelTables[0] = tableBytes(152);
      levelTables[1] = tableBytes(153);
    } else if (l == 4) {
      levelTables[0] = tableBytes(750);
      levelTables[1] = tableBytes(751);
      levelTables[2] = tableBytes(752);
    }
  }
  // Gives a new state for one row. The buffers belong to the rig, so error and spacing carry over
  // to the next row while phase and direction change.
  THTPlaneState state(uint32_t row) {
    THTPlaneState s{};
    s.pixelCount = static_cast<uint16_t>(width);
    s.values = values.data();
    s.out0 = planes[0].data();
    s.out1 = planes[1].data();
    s.out2 = planes[2].data();
    s.matrixMask = matrix[0];
    // Skips the four header bytes and wraps the row with the mask: with mask 7 and shift 3, row 9
    // is matrix row 1 and starts 8 cells in.
    s.matrixRow = matrix.data() + 4 + ((row & matrix[0]) << matrix[1]);
    s.levels = levels;
    for (int i = 0; i < 3; ++i) {
      s.levelTables[i] = levelTables[i].empty() ? nullptr : levelTables[i].data();
    }
    s.diffusionTables = tables.data();
    // Points at the second element, so that index -1 is still inside the vector.
    s.errorRow = error.data() + 1;
    s.spacing = spacing.data();
    // Each call draws a number, so two rigs asked for the same row get phases of their own.
    s.phase = static_cast<uint16_t>(drawRandom() & 255);
    s.leftToRight = static_cast<uint16_t>(row & 1);
    s.square = 1;
    return s;
  }
  // Must follow each kernel call, since it reads the planes and then clears them for the next row.
  void collect() {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t code = 0;
      for (uint32_t p = 0; p < 3; ++p) {
        // The leftmost pixel is the highest bit: pixel 10 is bit 5 of byte 1. Plane p adds 1 << p,
        // so a pixel set in the first two planes has code 3.
        code |= uint32_t{(planes[p][x / 8] >> (7 - x % 8)) & 1u} << p;
      }
      ++codes[code];
      levelSum += code;
    }
    for (auto& p : planes) {
      std::fill(p.begin(), p.end(), 0);
    }
    ++rows;
  }
  void run(THTKernel kernel, uint32_t count) {
    for (uint32_t r = 0; r < count; ++r) {
      THTPlaneState s = state(r);
      kernel(&s, nullptr);
      collect();
    }
  }
  // Mean level as a share of the top level: at 4 levels, code 3 in every pixel gives 1.0. At least
  // one row must have been collected, or it divides by zero.
  double coverage() const { return double(levelSum) / (double(rows) * width * (levels - 1)); }
};


// The white margins give the loop blank rows at the top and trimmed spans below. At 203 x 70 these
// are the first 7 rows and the first 25 columns.
RgbImage photoPage(uint32_t w, uint32_t h) {
  RgbImage page(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // White margins, a colour sweep, a grey ramp and a dark corner.
      if (x < w / 8 || y < h / 10) {
        continue;
      }
      page.set(x, y, static_cast<uint8_t>(255 * x / w), static_cast<uint8_t>(255 - 200 * y / h),
               static_cast<uint8_t>((x * 3 + y * 5) % 256));
    }
  }
  return page;
}

// With the defaults K has twice the colour resolution, so K prints two rows per raster; passing
// 300 for K puts all dyes on the same grid.
std::vector<THTDye> colourDyes(uint16_t colourLevels, uint16_t kRes = 600, uint16_t colourRes = 300) {
  return {{kDyeKHigh, 2, kRes, kRes},
          {kDyeCHigh, colourLevels, colourRes, colourRes},
          {kDyeMHigh, colourLevels, colourRes, colourRes},
          {kDyeYHigh, colourLevels, colourRes, colourRes}};
}

// The tests pick entries by position: 2 is diffusion, 4 springs, 5 plane-dependent and 6 grey.
// Append new modes at the end, or those tests will run with another mode.
std::vector<PrintMode> modes() {
  std::vector<PrintMode> m;
  m.push_back({"bayer", colourDyes(2, 300), kAlgorithmBayer, kProductElsk, kQualityDraft});
  m.push_back({"bayer-4-level", colourDyes(4, 300), kAlgorithmBayer, kProductElsk, kQualityNormal});
  m.push_back({"diffusion", colourDyes(2), kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal});
  m.push_back({"diffusion-3-level", colourDyes(3, 300), kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal});
  m.push_back({"springs", colourDyes(2), kAlgorithmSpringsFED, kProductElsk, kQualityNormal});
  m.push_back({"plane-dependent", colourDyes(4), kAlgorithmPlaneDependentFED, kProductJaskorPlus, kQualityBest});
  m.push_back({"grey", {{kDyeKHigh, 2, 600, 600}}, kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal});
  m.push_back({"index8", colourDyes(2), kAlgorithmSpringsFED, kProductElsk, kQualityNormal, kMediaPlain,
               kInputRGBIndex8});
  m.push_back({"rgb32", colourDyes(2), kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal, kMediaPlain,
               kInputRGB32});
  return m;
}

// Counts the set bits in all planes, to show that a page used as reference is not blank.
uint64_t inkOf(const std::vector<DyeOutput>& out) {
  uint64_t n = 0;
  for (const DyeOutput& d : out) {
    for (const auto& p : d.planes) {
      for (BYTE b : p) {
        n += static_cast<uint64_t>(__builtin_popcount(b));
      }
    }
  }
  return n;
}

} // namespace

// ---- Kernels -----------------------------------------------------------------

TEST(MatrixDither, FlatValuesGiveTheMatrixCoverage) {
  // The rig is 64 pixels wide and runs 8 rows, which makes eight 8 x 8 cells. Value 130 should set
  // 33 dots in each, so 264 in all.
  struct Case {
    BYTE value;
    uint32_t dots; // per 8 x 8 cell
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {130, 33}, {254, 64}, {255, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.value});
    KernelRig rig(64, 2, c.value);
    rig.run(MatrixDitherBinary, 8);
    EXPECT_EQ(rig.codes[1], uint64_t{c.dots} * 8 * 8 / 8); // 8 cells across, 8 rows
  }
}

TEST(ErrorDiffusionKernels, ZeroToTwoNeverPrintAndFlatValuesGiveTheirCoverage) {
  struct Kernel {
    const char* name;
    THTKernel kernel;
  } kernels[] = {{"DiffuseBinary", DiffuseBinary}, {"SpringsDiffuseBinary", SpringsDiffuseBinary}};
  for (const Kernel& k : kernels) {
    SCOPED_TRACE(k.name);
    // The lightest values must leave no dot at all, even after 64 rows in which error could have
    // built up.
    for (BYTE v : {0, 1, 2}) {
      KernelRig rig(256, 2, v);
      rig.run(k.kernel, 64);
      EXPECT_EQ(rig.codes[1], 0u) << int{v};
    }
    for (BYTE v : {16, 64, 130, 200, 250}) {
      KernelRig rig(512, 2, v);
      rig.run(k.kernel, 128);
      // 512 x 128 pixels are 65536, so the tolerance allows about 786 dots either way; value 130
      // should cover about 0.51.
      EXPECT_NEAR(rig.coverage(), v / 255.0, 0.012) << int{v};
    }
  }
}

TEST(ErrorDiffusionKernels, MultiLevelCodesAreSingleLevelsAndTrackTheValue) {
  struct Kernel {
    const char* name;
    THTKernel kernel;
    uint16_t levels;
  } kernels[] = {{"MatrixDitherMultiLevel 3", MatrixDitherMultiLevel, 3},
                 {"MatrixDitherMultiLevel 4", MatrixDitherMultiLevel, 4},
                 {"DiffuseMultiLevel 3", DiffuseMultiLevel, 3},
                 {"DiffuseMultiLevel 4", DiffuseMultiLevel, 4},
                 {"DiffuseMultiLevel 8", DiffuseMultiLevel, 8},
                 {"DiffuseQuad600", DiffuseQuad600, 4},
                 {"SpringsDiffuseMultiLevel 3", SpringsDiffuseMultiLevel, 3},
                 {"SpringsDiffuseMultiLevel 4", SpringsDiffuseMultiLevel, 4},
                 {"SpringsDiffuseMultiLevel 8", SpringsDiffuseMultiLevel, 8}};
  for (const Kernel& k : kernels) {
    SCOPED_TRACE(k.name);
    double previous = -1;
    for (BYTE v : {0, 1, 40, 100, 128, 170, 220, 255}) {
      KernelRig rig(256, k.levels, v);
      rig.run(k.kernel, 32);
      // Three levels use the codes 0, 1 and 2, so code 3 would mean that two levels were printed
      // in one pixel.
      if (k.levels == 3) {
        EXPECT_EQ(rig.codes[3], 0u) << "a 3-level pixel in both planes at " << int{v};
      }
      // Codes from 4 up need the third plane, which only 8-level dyes have. For those the loop
      // starts at 8 and checks nothing.
      for (uint32_t code = k.levels == 8 ? 8 : 4; code < 8; ++code) {
        EXPECT_EQ(rig.codes[code], 0u) << "third plane written at " << int{v};
      }
      // The matrix kernels print a 1 where the level table lifts it to the
      // smallest threshold; the diffusion kernels never print 0 or 1.
      if (v == 0 || (v == 1 && k.kernel != MatrixDitherMultiLevel)) {
        EXPECT_EQ(rig.levelSum, 0u) << int{v};
      }
      // The values rise from 0 to 255 and coverage may not fall between them. Starting previous at
      // -1 lets the first value pass.
      EXPECT_GE(rig.coverage(), previous) << int{v};
      previous = rig.coverage();
    }
    // previous now holds the coverage of value 255, the last in the list.
    EXPECT_GT(previous, 0.95);
  }
}

TEST(ErrorDiffusionKernels, PairKernelsSplitTheirLevelsOverBothPlanes) {
  // Both pair kernels go through the same checks, except that the exact top-level count at full
  // value is asked only of DiffusePlanePair.
  for (bool quad600 : {false, true}) {
    SCOPED_TRACE(quad600 ? "DiffusePlanePair600" : "DiffusePlanePair");
    for (BYTE v : {0, 1, 25, 128, 255}) {
      KernelRig cyan(256, 4, v), magenta(256, 4, v);
      uint64_t both = 0, any = 0;
      for (uint32_t r = 0; r < 32; ++r) {
        THTPlaneState c = cyan.state(r), m = magenta.state(r);
        // state() drew a separate phase for each rig; here the two dyes are given the same one.
        m.phase = c.phase;
        (quad600 ? DiffusePlanePair600 : DiffusePlanePair)(&c, &m, nullptr);
        for (uint32_t x = 0; x < 256; ++x) {
          // Either of the first two planes counts as ink, whatever the level. The planes must be
          // read before collect() clears them.
          bool ci = ((cyan.planes[0][x / 8] | cyan.planes[1][x / 8]) >> (7 - x % 8)) & 1;
          bool mi = ((magenta.planes[0][x / 8] | magenta.planes[1][x / 8]) >> (7 - x % 8)) & 1;
          both += ci && mi;
          any += ci || mi;
        }
        cyan.collect();
        magenta.collect();
      }
      if (v <= 1) {
        EXPECT_EQ(any, 0u);
      }
      if (v == 255 && !quad600) {
        // Full value: level 3 (both planes) in each dye, never a lost level 4.
        EXPECT_EQ(cyan.codes[3], uint64_t{256} * 32);
        EXPECT_EQ(magenta.codes[3], uint64_t{256} * 32);
      }
      if (v == 255) {
        EXPECT_GT(cyan.coverage(), 0.98);
        EXPECT_GT(magenta.coverage(), 0.98);
      }
      // Fewer than one inked pixel in twenty may hold both dyes, and there must be some ink, or
      // the comparison would say nothing.
      if (v == 25) {
        // Light tones: the two dyes share out the pixels instead of
        // landing on the same ones.
        EXPECT_LT(20 * both, any);
        EXPECT_GT(any, 0u);
      }
      EXPECT_EQ(cyan.codes[4] + cyan.codes[5] + cyan.codes[6] + cyan.codes[7], 0u);
    }
  }
}

TEST(ErrorDiffusionKernels, FullValueBesideLighterPixelsKeepsItsTopLevel) {
  // Full cyan beside lighter cyan carries a positive residual into the full
  // pixels; with a light magenta the joint rule then raises cyan past its top
  // level, and the pixel must still print that top level.
  for (uint16_t levels : {4, 8}) {
    SCOPED_TRACE(levels);
    KernelRig cyan(256, levels, 255), magenta(256, levels, 0);
    for (uint32_t x = 0; x < 256; ++x) {
      // Every fourth cyan pixel is 230 and the rest are 255, while magenta runs through 0 to 30 in
      // steps of 5. The lighter pixels leave the residual that the full ones then receive.
      cyan.values[x] = x % 4 == 0 ? 230 : 255;
      magenta.values[x] = static_cast<BYTE>(x % 7 * 5);
    }
    uint64_t full = 0, printedTop = 0;
    for (uint32_t r = 0; r < 64; ++r) {
      THTPlaneState c = cyan.state(r), m = magenta.state(r);
      m.phase = c.phase;
      DiffusePlanePair(&c, &m, nullptr);
      for (uint32_t x = 0; x < 256; ++x) {
        // Only pixels at full value are judged; the lighter ones may print any level.
        if (cyan.values[x] != 255) {
          continue;
        }
        uint32_t code = 0;
        for (uint32_t p = 0; p < 3; ++p) {
          code |= uint32_t{(cyan.planes[p][x / 8] >> (7 - x % 8)) & 1u} << p;
        }
        ++full;
        // The top code is levels - 1, so 3 at 4 levels and 7 at 8 levels.
        printedTop += code == levels - 1u ? 1 : 0;
      }
      cyan.collect();
      magenta.collect();
    }
    EXPECT_EQ(printedTop, full);
  }
}

TEST(ErrorDiffusionKernels, SpringsSpacingStaysWithinItsCap) {
  // A very light value prints few dots, so the spacing has long gaps in which to grow towards its
  // cap.
  KernelRig rig(256, 2, 5);
  rig.run(SpringsDiffuseBinary, 40);
  for (BYTE s : rig.spacing) {
    EXPECT_LE(s, 128);
  }
  // A white run of the lightest value reads 72 after the skip.
  KernelRig white(64, 2, 0);
  white.run(SpringsDiffuseBinary, 1);
  EXPECT_EQ(white.spacing[0], 72);
}

TEST(ErrorDiffusionKernels, MultiLevelSpringsOnANonSquareDyeWritesNothing) {
  KernelRig rig(64, 4, 200);
  THTPlaneState s = rig.state(0);
  // The rig normally marks its dye as square. With the flag cleared the kernel must leave all
  // planes empty, although value 200 would otherwise print.
  s.square = 0;
  SpringsDiffuseMultiLevel(&s, nullptr);
  rig.collect();
  EXPECT_EQ(rig.levelSum, 0u);
}

// ---- Band loop ---------------------------------------------------------------

TEST(BandPipeline, NeedsAnActivePageAndAnInstalledConfiguration) {
  FakeCore core;
  THTWorld* w = core.world();
  EXPECT_EQ(HTHalfToneBand(w, 1, &core), kHTError) << "no page, no configuration";
  ASSERT_EQ(HTStartPage(w, &core), 0);
  // Zero rows are refused as well, because the page and configuration checks come before the row
  // count is looked at.
  EXPECT_EQ(HTHalfToneBand(w, 0, &core), kHTError) << "a page but no configuration";
  ASSERT_EQ(HTEndPage(w, &core), 0);
  ASSERT_EQ(core.configure(modes()[2], 64), 0);
  EXPECT_EQ(HTHalfToneBand(w, 0, &core), kHTError) << "a configuration but no page";
  ASSERT_EQ(HTStartPage(w, &core), 0);
  // With both in place an empty band succeeds and fetches nothing.
  EXPECT_EQ(HTHalfToneBand(w, 0, &core), 0);
  // 70000 is above the limit of 65535 rows.
  EXPECT_EQ(HTHalfToneBand(w, 70000, &core), kHTError) << "more rows than a band holds";
  HTEndPage(w, &core);
}

TEST(BandPipeline, WhiteRowsAreSentWithoutInk) {
  FakeCore core;
  ASSERT_EQ(core.configure(modes()[4], 100), 0);
  RgbImage page(100, 20);
  // Bands of 7, 7 and 6 rows. The row counter must reach 20, which shows that only the first band
  // of a page sets it back.
  ASSERT_EQ(core.halftonePage(page, 7), 0);
  EXPECT_EQ(core.rastersSent, 20u);
  EXPECT_EQ(core.world()->block.outputRowCounter, 20u);
  EXPECT_EQ(core.inkBits, 0u);
}

TEST(BandPipeline, MultiLevelDyesAboveTheBaseResolutionAreRefused) {
  FakeCore core;
  PrintMode mode{"tall 4-level K", colourDyes(4), kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal};
  // K is at 600 dpi over a 300 dpi base, so it would need its second plane both for the second row
  // and for the extra levels. The configuration is refused before any band runs.
  mode.dyes[0].levels = 4;
  EXPECT_EQ(core.configure(mode, 64), kHTPlaneLayoutRefused);
  EXPECT_EQ(core.world()->configured, 0u);
  // Binary at the doubled resolution and multi-level at the base are fine.
  EXPECT_EQ(core.configure(modes()[5], 64), 0);
}

TEST(BandPipeline, SkipWhiteSpaceClearsWholeErrorRows) {
  FakeCore core;
  ASSERT_EQ(core.configure(modes()[4], 17), 0); // K 34 dye pixels, colour 17
  THTWorld* w = core.world();
  ASSERT_EQ(HTStartPage(w, &core), 0);
  for (uint32_t plane = 0; plane < 4; ++plane) {
    const uint32_t cells = diffusionRowCells(w, plane == 0);
    void* data = nullptr;
    ASSERT_EQ(QMLockMemory(w->block.errorRows[plane], &data), 0);
    // Fills every cell, including the one before the row, with a value that is not zero, so any
    // cell left untouched shows up below.
    std::memset(data, 0x55, 2 * (cells + 1));
    QMUnlockMemory(w->block.errorRows[plane]);
  }
  ASSERT_EQ(HTSkipWhiteSpace(w, 3, &core), 0);
  for (uint32_t plane = 0; plane < 4; ++plane) {
    SCOPED_TRACE(plane);
    const uint32_t cells = diffusionRowCells(w, plane == 0);
    void* data = nullptr;
    ASSERT_EQ(QMLockMemory(w->block.errorRows[plane], &data), 0);
    const auto* e = static_cast<const int16_t*>(data);
    // Element i of the memory is cell i - 1, as the message prints it. The loop covers cell -1 and
    // all cells of the row.
    for (uint32_t i = 0; i < cells + 1; ++i) {
      ASSERT_EQ(e[i], 0) << "cell " << int(i) - 1;
    }
    QMUnlockMemory(w->block.errorRows[plane]);
  }
  HTEndPage(w, &core);
}

TEST(BandPipeline, BandHeightsAndYieldsGiveIdenticalPlanes) {
  const RgbImage page = photoPage(203, 70);
  for (const PrintMode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    FakeCore reference;
    ASSERT_EQ(reference.configure(mode, 203), 0);
    ASSERT_EQ(reference.halftonePage(page, 64), 0);
    // Two blank pages would also be identical, so the reference must hold ink.
    EXPECT_GT(inkOf(reference.output()), 0u);
    // The same page again in the same world prints the same (the random
    // phases are reseeded only by a new configuration, so compare worlds).
    for (uint32_t height : {1u, 8u, 64u}) {
      // With 0 the core does not yield; with 5 the loop has to unlock its tables, lock them again
      // and read the matrix anew in the middle of the page.
      for (uint32_t yieldEvery : {0u, 5u}) {
        SCOPED_TRACE(::testing::Message() << "height " << height << " yield " << yieldEvery);
        FakeCore core;
        core.yieldEvery = yieldEvery;
        ASSERT_EQ(core.configure(mode, 203), 0);
        ASSERT_EQ(core.halftonePage(page, height), 0);
        // Makes sure the yielding runs did yield, and the others did not.
        EXPECT_EQ(core.yields > 0, yieldEvery != 0);
        ASSERT_EQ(core.output().size(), reference.output().size());
        for (size_t d = 0; d < core.output().size(); ++d) {
          EXPECT_EQ(core.output()[d].planes, reference.output()[d].planes) << "dye " << d;
        }
      }
    }
  }
}

TEST(BandPipeline, NarrowRowsStayInsideTheirRowsAndPlanes) {
  // Widths that are not a multiple of 8 round the spans up; under the
  // sanitizers any read or write past a dye, error, spacing or plane row
  // fails this test.
  for (const PrintMode& mode : modes()) {
    for (uint16_t width = 1; width <= 17; ++width) {
      SCOPED_TRACE(::testing::Message() << mode.name << " width " << width);
      RgbImage page(width, 6);
      for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          // One pixel in three stays white, in a diagonal pattern, so the first and last inked
          // pixels shift from row to row.
          if ((x + y) % 3 != 0) {
            page.set(x, y, static_cast<uint8_t>(20 * y), 40, static_cast<uint8_t>(10 * x));
          }
        }
      }
      FakeCore core;
      ASSERT_EQ(core.configure(mode, width), 0);
      ASSERT_EQ(core.halftonePage(page, 4), 0);
      for (const DyeOutput& d : core.output()) {
        for (const auto& plane : d.planes) {
          for (uint32_t y = 0; y < d.rows; ++y) {
            // Bits in the last byte that lie beyond the row: 34 dye pixels in 5 bytes leave 6 of
            // them, mask 0x3F, and all must be zero.
            const uint32_t pad = d.widthBytes * 8 - d.widthPixels;
            const BYTE last = plane[size_t{y} * d.widthBytes + d.widthBytes - 1];
            EXPECT_EQ(last & ((1u << pad) - 1u), 0u) << "ink past the row's last pixel";
          }
        }
      }
    }
  }
}

TEST(BandPipeline, TrimmedSpansStartEightPixelsEarlierUnderDiffusion) {
  FakeCore core;
  ASSERT_EQ(core.configure(modes()[6], 64), 0); // grey, K 600 from 300
  RgbImage page(64, 2);
  for (uint32_t x = 20; x < 30; ++x) {
    page.set(x, 0, 0, 0, 0);
    page.set(x, 1, 0, 0, 0);
  }
  ASSERT_EQ(core.halftonePage(page, 2), 0);
  const THTWorld* w = core.world();
  // Ink at 20..29 trims to 16..32; the loop starts 8 input pixels earlier.
  EXPECT_EQ(w->dyeRows[0].firstPixel, 2 * 8);
  EXPECT_EQ(w->dyeRows[0].pixelCount, 2 * (32 - 8));
  const DyeOutput& k = core.output()[0];
  for (uint32_t y = 0; y < k.rows; ++y) {
    for (uint32_t x = 0; x < k.widthPixels; ++x) {
      // K has two dye pixels per input pixel, so ink at 20 to 29 may appear only at 40 to 59. The
      // extra pixels on the left and the rounding on the right must stay blank.
      if (x < 40 || x >= 60) {
        EXPECT_FALSE(k.bit(0, x, y)) << x << "," << y;
      }
    }
  }
}

namespace {

// Callbacks that wrap the fake core's and fail on a chosen call.
struct Failing {
  // The members are static because the callbacks are plain functions; each case sets all four
  // again before it runs.
  static inline THTCallbacks inner{};
  static inline int sendsLeft = 0;
  static inline int32_t sendResult = 0;
  static inline int fetchesLeft = 0;
  static int32_t send(THTRaster* raster, void* context) {
    // The real send happens first, so the core receives the raster even when the answer is
    // replaced.
    int32_t r = inner.SendQMRaster(raster, context);
    // The counter hits zero once, on the chosen call. A start value of 0 goes straight to -1 and
    // so never replaces an answer.
    return --sendsLeft == 0 ? sendResult : r;
  }
  static int32_t fetch(THTChunkyRow* row, void* context) {
    // Counts like the sends: 4 makes the fourth fetch fail after three rows have been sent, and 0
    // means no failure.
    if (--fetchesLeft == 0) {
      return kHTError;
    }
    return inner.GetInputRasterChunkyRow(row, context);
  }
};

} // namespace

TEST(BandPipeline, ACallbackErrorEndsTheBandAndReleasesTheTables) {
  // rowsSent includes the row whose send answers with an error. A positive answer does not stop
  // the band, so with 5 on the tenth send all ten rows go out and 5 is returned.
  struct Case {
    const char* name;
    int sendsLeft;
    int32_t sendResult;
    int fetchesLeft;
    int32_t expected;
    uint32_t rowsSent;
  } cases[] = {
      {"send error returned unchanged", 3, -7, 0, -7, 3},
      {"positive send answer returned", 10, 5, 0, 5, 10},
      {"failed fetch", 0, 0, 4, kHTError, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    ASSERT_EQ(core.configure(modes()[4], 40), 0);
    THTWorld* w = core.world();
    // Has to be saved before the wrappers are installed, or they would call themselves.
    Failing::inner = w->callbacks;
    Failing::sendsLeft = c.sendsLeft;
    Failing::sendResult = c.sendResult;
    Failing::fetchesLeft = c.fetchesLeft;
    THTCallbacks callbacks = w->callbacks;
    callbacks.SendQMRaster = Failing::send;
    callbacks.GetInputRasterChunkyRow = Failing::fetch;
    ASSERT_EQ(HTSetHTCB(w, &callbacks, &core), 0);
    RgbImage page = photoPage(40, 10);
    core.setPage(page);
    ASSERT_EQ(HTStartPage(w, &core), 0);
    EXPECT_EQ(HTHalfToneBand(w, 10, &core), c.expected);
    EXPECT_EQ(w->block.outputRowCounter, c.rowsSent);
    // The band's locks are released: no table or dye row address is left.
    EXPECT_EQ(w->band.matrix, nullptr);
    for (const THTInputRow& row : w->dyeRows) {
      EXPECT_EQ(row.data, nullptr);
    }
    HTEndPage(w, &core);
  }
}

namespace {

// Patches that between them need every plane of every dye: white, black,
// the primaries and secondaries at full strength, their mid and light tints
// (light inks), greys and a saturated blue.
RgbImage patchPage() {
  static const uint8_t kPatches[][3] = {
      {255, 255, 255}, {0, 0, 0},       {0, 255, 255},   {255, 0, 255},   {255, 255, 0},   {255, 0, 0},
      {0, 255, 0},     {0, 0, 255},     {64, 64, 64},    {128, 128, 128}, {192, 192, 192}, {128, 255, 255},
      {255, 128, 255}, {255, 255, 128}, {215, 255, 255}, {255, 215, 255}, {255, 255, 215}, {60, 60, 200}};
  // Each patch is as wide as the unit to which spans are aligned. The 18 patches make a page 144
  // pixels wide.
  constexpr uint32_t kPatchWidth = 8;
  constexpr uint32_t n = sizeof kPatches / sizeof kPatches[0];
  RgbImage page(n * kPatchWidth, 12);
  for (uint32_t y = 0; y < page.height; ++y) {
    for (uint32_t x = 0; x < page.width; ++x) {
      const uint8_t* p = kPatches[x / kPatchWidth];
      page.set(x, y, p[0], p[1], p[2]);
    }
  }
  return page;
}

// True when every plane the core lays out for the dye (planes per level
// times the vertical replication) holds ink somewhere on the page.
bool inkInEveryPlane(const DyeOutput& d, std::string* missing) {
  for (uint32_t level = 0; level < d.levelPlanes; ++level) {
    // The rows of a replicated dye lie interleaved: with replication 2, rows 0, 2, 4 and rows 1,
    // 3, 5 are searched separately. A second row that is never printed is found even if the first
    // has ink.
    for (uint32_t sub = 0; sub < d.replication; ++sub) {
      bool ink = false;
      for (uint32_t row = sub; row < d.rows && !ink; row += d.replication) {
        const uint8_t* bytes = d.planes[level].data() + size_t{row} * d.widthBytes;
        ink = std::any_of(bytes, bytes + d.widthBytes, [](uint8_t b) { return b != 0; });
      }
      if (!ink) {
        *missing = "dye type " + std::to_string(d.dye.dyeType) + " level plane " + std::to_string(level) +
                   " row " + std::to_string(sub);
        return false;
      }
    }
  }
  return true;
}

} // namespace

TEST(BandPipeline, FullCyanPrintsCyanInEveryPixelAtBestAndDarkest) {
  // The RV330's best mode (product 17, algorithm 7, 4-level colour at
  // 300 dpi) at the darkest slider: full cyan, with lighter cyan pixels
  // beside it that carry their error into it, must carry cyan in every pixel.
  PrintMode mode{"best", colourDyes(4), kAlgorithmPlaneDependentFED, kProductJaskorPlus, kQualityBest};
  mode.slider = kSliderDarkest;
  RgbImage page(256, 128);
  for (uint32_t y = 0; y < page.height; ++y) {
    for (uint32_t x = 0; x < page.width; ++x) {
      const bool lighter = x % 4 == 0;
      // Lighter pixels have red from 40 to 129 and green from 200 to 249; the other three in four
      // are pure cyan.
      page.set(x, y, lighter ? static_cast<uint8_t>(40 + (x * 7 + y * 3) % 90) : 0,
               lighter ? static_cast<uint8_t>(200 + (x * 5 + y) % 50) : 255, 255);
    }
  }
  FakeCore core;
  ASSERT_EQ(core.configure(mode, static_cast<uint16_t>(page.width)), 0);
  ASSERT_EQ(core.halftonePage(page, 32), 0);
  // Output 1 is C High, following the order of colourDyes.
  const DyeOutput& cyan = core.output()[1];
  uint32_t empty = 0;
  for (uint32_t y = 0; y < cyan.rows; ++y) {
    for (uint32_t x = 0; x < cyan.widthPixels; ++x) {
      // Skips the lighter columns, which may stay empty; in the others any level above 0 counts as
      // cyan.
      empty += x % 4 != 0 && cyan.level(x, y) == 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(empty, 0u);
}

TEST(BandPipeline, EveryConfigurationTheCoreCanMakePrintsInEveryPlane) {
  // The core fills a configuration from a print mode (one K dye; K and three
  // colour dyes; K and five colour dyes, levels 2, 3, 4 or 8 from the dye
  // depths, resolutions from the mode with the colour band as input), the
  // printer class as product (12 with a photo pen), the page's algorithm
  // (product 17 turns diffusion into 7) and its quality. Each configuration
  // the engine installs must put ink in every plane the core lays out for
  // it; any other is refused with an error.
  struct DyeSet {
    std::vector<THTDye> dyes;
    uint16_t input;
  };
  std::vector<DyeSet> sets;
  const uint16_t levels[] = {2, 3, 4, 8};
  const uint16_t resolutions[][2] = {{300, 300}, {600, 600}, {600, 300}};
  for (uint16_t k : levels) {
    // K alone at each level count and resolution: twelve sets.
    for (auto r : resolutions) {
      sets.push_back({{{kDyeKHigh, k, r[0], r[1]}}, 300});
    }
  }
  // {K x, K y, colour x, colour y, input}
  const uint16_t fourDye[][5] = {{600, 600, 300, 300, 300}, {300, 300, 300, 300, 300},
                                 {600, 600, 600, 600, 600}, {600, 300, 600, 300, 300}};
  for (uint16_t k : {uint16_t{2}, uint16_t{4}}) {
    for (uint16_t c : levels) {
      for (auto r : fourDye) {
        sets.push_back({{{kDyeKHigh, k, r[0], r[1]},
                         {kDyeCHigh, c, r[2], r[3]},
                         {kDyeMHigh, c, r[2], r[3]},
                         {kDyeYHigh, c, r[2], r[3]}},
                        r[4]});
        // Six-dye sets are added only where K and colour share a resolution other than 300 dpi
        // across, so for two of the four layouts. That makes 32 four-dye and 16 six-dye sets.
        if (r[0] == r[2] && r[1] == r[3] && r[0] != 300) {
          sets.push_back({{{kDyeKHigh, k, r[0], r[1]},
                           {kDyeCHigh, c, r[2], r[3]},
                           {kDyeCLow, c, r[2], r[3]},
                           {kDyeMHigh, c, r[2], r[3]},
                           {kDyeMLow, c, r[2], r[3]},
                           {kDyeYHigh, c, r[2], r[3]}},
                          r[4]});
        }
      }
    }
  }
  const RgbImage page = patchPage();
  int installed = 0, sixDye = 0, planeDependent = 0;
  for (const DyeSet& set : sets) {
    for (uint32_t product = 0; product <= 18; ++product) {
      for (bool photoPen : {false, true}) {
        // The photo pen is combined only with sets that have colour dyes.
        if (photoPen && set.dyes.size() == 1) {
          continue;
        }
        for (uint32_t algorithm : {kAlgorithmBayer, kAlgorithmErrorDiffusion, kAlgorithmSpringsFED,
                                   kAlgorithmPlaneDependentFED}) {
          for (uint32_t quality : {kQualityBest, kQualityNormal, kQualityDraft}) {
            PrintMode mode{"core", set.dyes, algorithm, photoPen ? uint32_t{kProductIstrel} : product, quality};
            if (product == kProductJaskorPlus && algorithm != kAlgorithmBayer) {
              mode.algorithm = kAlgorithmPlaneDependentFED;
            }
            mode.inputResolution = set.input;
            FakeCore core;
            const int32_t result = core.configure(mode, static_cast<uint16_t>(page.width));
            SCOPED_TRACE(::testing::Message() << "product " << product << (photoPen ? " photo pen" : "")
                                              << " algorithm " << algorithm << " quality " << quality << " dyes "
                                              << set.dyes.size() << " K " << set.dyes[0].levels << " levels "
                                              << set.dyes[0].xResolution << "x" << set.dyes[0].yResolution
                                              << " colour " << set.dyes.back().levels << " levels "
                                              << set.dyes.back().xResolution << "x"
                                              << set.dyes.back().yResolution);
            // A refusal is a valid outcome, but it must be one of the three known errors and leave
            // the world unconfigured.
            if (result != 0) {
              ASSERT_TRUE(result == kHTError || result == kHTPlaneLayoutRefused || result == kHTDyeWithoutKernel)
                  << result;
              ASSERT_EQ(core.world()->configured, 0u);
              continue;
            }
            ASSERT_EQ(core.halftonePage(page, 8), 0);
            ++installed;
            sixDye += set.dyes.size() == 6 ? 1 : 0;
            // Reads the algorithm from the installed configuration, not from the loop variable,
            // which can differ for product 17.
            planeDependent += core.world()->configuration.algorithm == kAlgorithmPlaneDependentFED ? 1 : 0;
            for (const DyeOutput& d : core.output()) {
              std::string missing;
              ASSERT_TRUE(inkInEveryPlane(d, &missing)) << missing;
            }
          }
        }
      }
    }
  }
  // Refused combinations are passed over, so these lower limits keep the test from succeeding when
  // almost nothing was installed.
  EXPECT_GT(installed, 1000);
  EXPECT_GT(sixDye, 50);
  EXPECT_GT(planeDependent, 100);
}
