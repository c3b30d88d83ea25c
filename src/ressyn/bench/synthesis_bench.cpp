// Speed of 2x synthesis: a 1000 x 1000 photograph through DoResSynRE and
// velsynth1 (goal: under 40 ms).
#include "ressyn/synthesis.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Smooth colour fields, discs and slanted edges with a little noise: the
// mix of flat areas and edges of a photograph.
std::vector<BYTE> photograph(int columns, int rows) {
  std::vector<BYTE> bits(static_cast<size_t>(3) * columns * rows);
  // The fixed seed makes the image identical in every run, so timings stay comparable.
  uint32_t noise = 12345;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      noise = noise * 1103515245u + 12345u;
      // Bits 16 to 18 give 0 to 7, so the noise runs from -3 to 4; one value shifts all three
      // channels alike.
      const int n = static_cast<int>((noise >> 16) & 7) - 3;
      double r = 128 + 60 * std::sin(x * 0.013) + 40 * std::cos(y * 0.021);
      double g = 110 + 70 * std::sin((x + y) * 0.009);
      double b = 90 + 50 * std::cos(x * 0.017 - y * 0.011);
      for (int d = 0; d < 6; ++d) {
        // Centres step from (150, 200) to (850, 750), about 178 pixels apart, so the discs of
        // radius 70 do not overlap.
        const int cx = 150 + 140 * d, cy = 200 + 110 * d;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 70 * 70) {
          r = 40 + 30 * d;
          g = 220 - 25 * d;
          b = 60 + 20 * d;
        }
      }
      // Applied after the discs, so both edges cut across the discs they meet.
      if (3 * x - 2 * y > 900) g = 30;
      if (x + 4 * y < 700) b = 230;
      BYTE* px = bits.data() + (static_cast<size_t>(y) * columns + x) * 3;
      px[0] = static_cast<BYTE>(std::clamp(static_cast<int>(b) + n, 0, 255));
      px[1] = static_cast<BYTE>(std::clamp(static_cast<int>(g) + n, 0, 255));
      px[2] = static_cast<BYTE>(std::clamp(static_cast<int>(r) + n, 0, 255));
    }
  }
  return bits;
}

void BM_DoubleAPhotograph(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  std::vector<BYTE> bits = photograph(side, side);
  // The engine consumes a two-pixel border: side 1000 gives 1992 x 1992 pixels, 11,904,192 bytes.
  std::vector<BYTE> out(static_cast<size_t>(3) * (2 * side - 8) * (2 * side - 8));
  ResSynEngine* engine = nullptr;
  if (ResSynInitRE(&engine) != 0) {
    state.SkipWithError("no synthesis engine");
    return;
  }
  const RECT in{0, 0, side, side};
  for (auto _ : state) {
    // Passed by address, so it is set afresh for each pass; the vector keeps ownership of the
    // block.
    BYTE* destination = out.data();
    RECT placed{};
    const int32_t result = DoResSynRE(engine, &in, bits.data(), &placed, &destination);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, 3,000,000 per pass at side 1000, not the larger output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bits.size()));
  ResSynDeInitRE(engine);
}
BENCHMARK(BM_DoubleAPhotograph)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
