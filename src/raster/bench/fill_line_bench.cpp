// Speed of rectangle fills and line drawing in each own output type, in
// bytes of band bitmap covered per second.
#include <benchmark/benchmark.h>

#include "testing/context_fixture.h"

namespace {

constexpr WORD kWidth = 2400;
constexpr WORD kHeight = 64;

RenderType typeOf(const benchmark::State& state) { return static_cast<RenderType>(state.range(0)); }

int64_t bytesPerRow(RenderType type, int pixels) {
  const int64_t planes = rastertest::planesFor(type);
  return rastertest::bitsFor(type) == 1 ? planes * ((pixels + 7) / 8) : planes * pixels;
}

// Fills of the whole band with a solid brush, inset so that both edges are
// partial bytes in the 1-bit types.
void fills(benchmark::State& state, BYTE rop, COLORREF colour, WORD inset) {
  rastertest::ContextFixture f(typeOf(state), kWidth, kHeight);
  f.context->rop3 = rop;
  f.solidBrush(colour);
  const WORD width = static_cast<WORD>(kWidth - 2 * inset);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.fill(static_cast<SHORT>(inset), 0, width, kHeight));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kHeight * bytesPerRow(typeOf(state), width));
}

void BM_FillSolidBrush(benchmark::State& state) { fills(state, 0xF0, 0x336699, 3); }
void BM_FillPatternXorDest(benchmark::State& state) { fills(state, 0x5A, 0x808080, 5); }

void BM_SpanRows(benchmark::State& state) {
  // One-row spans of 100 pixels, as the span lists of polygons give them.
  rastertest::ContextFixture f(typeOf(state), kWidth, kHeight);
  f.context->rop3 = 0xF0;
  f.solidBrush(0x204060);
  for (auto _ : state) {
    for (SHORT y = 0; y < static_cast<SHORT>(kHeight); ++y) f.fill(static_cast<SHORT>(y * 7), y, 100, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kHeight * bytesPerRow(typeOf(state), 100));
}

void lines(benchmark::State& state, BYTE penStyle, DWORD backgroundMode) {
  rastertest::ContextFixture f(typeOf(state), kWidth, kHeight);
  f.colours(0x102030, 0xFFFFFF, backgroundMode);
  f.context->rop3 = 0xF0;
  f.context->penStyle = penStyle;
  int64_t pixels = 0;
  for (auto _ : state) {
    for (SHORT i = 0; i < 16; ++i) f.line(0, i, static_cast<SHORT>(kWidth - 1), static_cast<SHORT>(kHeight - 1 - i));
    pixels += 16 * (kWidth - 1);
    benchmark::ClobberMemory();
  }
  // Bytes of band touched per pixel: one byte per plane, or one bit.
  state.SetBytesProcessed(bytesPerRow(typeOf(state), 8) * pixels / 8);
  state.SetItemsProcessed(pixels);
}

void BM_LinesSolid(benchmark::State& state) { lines(state, 0, kRLBackgroundTransparent); }
void BM_LinesDashDotOpaque(benchmark::State& state) { lines(state, 3, kRLBackgroundOpaque); }

BENCHMARK(BM_FillSolidBrush)->Arg(0)->Arg(4)->Arg(10)->Arg(15);
BENCHMARK(BM_FillPatternXorDest)->Arg(0)->Arg(4)->Arg(10)->Arg(15);
BENCHMARK(BM_SpanRows)->Arg(0)->Arg(4)->Arg(10)->Arg(15);
BENCHMARK(BM_LinesSolid)->Arg(0)->Arg(4)->Arg(10)->Arg(15);
BENCHMARK(BM_LinesDashDotOpaque)->Arg(0)->Arg(4)->Arg(10)->Arg(15);

}  // namespace
