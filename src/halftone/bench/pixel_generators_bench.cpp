// Speed of the pixel generators over one 8.5-inch row at 300 dpi: the plain
// chunky generator with its colour cache, and the packed (MMX-role) one.
#include "halftone/veltone.h"

#include "engine.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace vel::halftone;

constexpr uint16_t kWidth = 2550;

struct Fixture {
  CSMemObject* memory = nullptr;
  THTWorld* world = nullptr;
  std::vector<THTDye> dyes{{kDyeKHigh, 2, 300, 300}, {kDyeCHigh, 2, 300, 300}, {kDyeMHigh, 2, 300, 300},
                           {kDyeYHigh, 2, 300, 300}};
  std::vector<BYTE> r, g, b;
  THTChunkyRow row{};

  Fixture() : r(kWidth), g(kWidth), b(kWidth) {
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
    // A photo-like row: smooth gradients with some texture.
    for (uint32_t i = 0; i < kWidth; ++i) {
      r[i] = static_cast<BYTE>(i * 255 / kWidth);
      g[i] = static_cast<BYTE>(128 + ((i * 7) % 64));
      b[i] = static_cast<BYTE>(255 - i * 200 / kWidth);
    }
    row.red = {r.data(), kWidth, 0, kWidth, 1};
    row.green = {g.data(), kWidth, 0, kWidth, 1};
    row.blue = {b.data(), kWidth, 0, kWidth, 1};
    world->band.chunky = &row;
    world->band.spanLength = kWidth;
  }
  ~Fixture() {
    UnlockBandTables(world);
    HTEndJob(world, nullptr);
    HTDeinitWorld(&memory, nullptr);
  }
};

template <void (*Generator)(THTWorld*, void*)>
void runGenerator(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.world->band.previousValid = 0; // no row repeat: every pixel converts
    Generator(f.world, nullptr);
    benchmark::DoNotOptimize(f.world->dyeRows[0].data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth);
}

BENCHMARK(runGenerator<generateChunky>)->Name("ChunkyWithCache");
BENCHMARK(runGenerator<generateChunkyPacked>)->Name("ChunkyPacked");

} // namespace
