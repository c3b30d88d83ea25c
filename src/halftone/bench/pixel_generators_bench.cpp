// Speed of the pixel generators over the rows of an 8.5-inch page at 300 dpi
// (argument 0: the document page, 1: the full-page photograph), row after
// row as the band loop feeds them, so the colour cache sees a page's reuse:
// the plain chunky generator with its cache, and the packed (MMX-role) one.
#include "halftone/veltone.h"

#include "engine.h"
#include "test_pages.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace vel::halftone;

constexpr uint16_t kWidth = 2550;
constexpr uint32_t kRows = 3300;

struct Fixture {
  CSMemObject* memory = nullptr;
  THTWorld* world = nullptr;
  std::vector<THTDye> dyes{{kDyeKHigh, 2, 300, 300}, {kDyeCHigh, 2, 300, 300}, {kDyeMHigh, 2, 300, 300},
                           {kDyeYHigh, 2, 300, 300}};
  vel::halftone_quality::RgbImage page;
  std::vector<BYTE> r, g, b;
  THTChunkyRow row{};
  uint32_t next = 0;

  explicit Fixture(int64_t kind)
      : page(kind == 0 ? vel::halftone_quality::documentPage(kWidth, kRows)
                       : vel::halftone_quality::photoLike(kWidth, kRows)),
        r(size_t{kWidth} * kRows), g(r.size()), b(r.size()) {
    HTInitWorld(&memory, &world, nullptr);
    HTStartJob(world, nullptr);
    THTConfiguration c{};
    c.dyes = dyes.data();
    c.dyeCount = 4;
    c.inputFormat = kInputRGB32; // gives the plain generator its cache
    c.xInputResolution = c.yInputResolution = 300;
    c.maxInputRasterWidth = kWidth;
    c.algorithm = kAlgorithmErrorDiffusion;
    c.product = kProductDunmar;
    c.printQuality = kQualityNormal;
    c.slider = kSliderMiddle;
    HTSetConfiguration(world, &c, nullptr);
    const BYTE* matrix = nullptr;
    LockBandTables(world, &matrix);
    for (size_t i = 0; i < r.size(); ++i) {
      r[i] = page.rgb[3 * i];
      g[i] = page.rgb[3 * i + 1];
      b[i] = page.rgb[3 * i + 2];
    }
    world->band.chunky = &row;
    world->band.spanLength = kWidth;
  }
  // Publishes the page's next row.
  void nextRow() {
    const size_t at = size_t{next} * kWidth;
    next = (next + 1) % kRows;
    row.red = {r.data() + at, kWidth, 0, kWidth, 1};
    row.green = {g.data() + at, kWidth, 0, kWidth, 1};
    row.blue = {b.data() + at, kWidth, 0, kWidth, 1};
  }
  ~Fixture() {
    UnlockBandTables(world);
    HTEndJob(world, nullptr);
    HTDeinitWorld(&memory, nullptr);
  }
};

template <void (*Generator)(THTWorld*, void*)>
void runGenerator(benchmark::State& state) {
  Fixture f(state.range(0));
  state.SetLabel(state.range(0) == 0 ? "document" : "full-page photo");
  for (auto _ : state) {
    f.nextRow();
    f.world->band.previousValid = 0; // no row repeat: every pixel converts
    Generator(f.world, nullptr);
    benchmark::DoNotOptimize(f.world->dyeRows[0].data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth);
}

BENCHMARK(runGenerator<generateChunky>)->Name("ChunkyWithCache")->Arg(0)->Arg(1);
BENCHMARK(runGenerator<generateChunkyPacked>)->Name("ChunkyPacked")->Arg(0)->Arg(1);

} // namespace
