// Speed of a Letter page (8.5 x 11 inches at 600 dpi, 5100 x 6600 pixels)
// covered by a 24-bit photograph stretched onto it, cut into stretch-bitmap
// pieces per band as the recorder cuts them, and played band by band into
// three 8-bit planes through the whole playback path (spool reads, the
// interpreter, the stretch and blit slots). Goal: under 100 ms a page.
// Arguments: the stretch ratio in percent (the source is the page divided by
// it) and the output type (15 three 8-bit planes, 4 three dithered 1-bit
// planes, 0 one dithered plane).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "record/ratio_map.h"
#include "render/playback_page.h"
#include "testing/bitmap_fixture.h"
#include "testing/context_fixture.h"

namespace {

constexpr int kPageWidth = 5100, kPageHeight = 6600, kBandHeight = 128;
// Pieces stay below the recorder's object limit.
constexpr int kObjectBudget = 65000;

struct PhotoPage {
  TestHost host;
  PAGESTUFFtag stuff;
  RLPageContext page{};
  int bands = 0;

  PhotoPage(int ratioPercent, RenderType type) : stuff(rastertest::pageStuff(kPageWidth, kPageHeight, kBandHeight)) {
    const int sw = kPageWidth * 100 / ratioPercent, sh = kPageHeight * 100 / ratioPercent;
    const int rowBytes = 3 * sw;
    std::vector<uint8_t> photo(static_cast<size_t>(sh) * rowBytes);
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    const QMRECT source{0, 0, static_cast<SHORT>(sw), static_cast<SHORT>(sh)};
    const QMRECT dest{0, 0, kPageWidth, kPageHeight};
    QMRECT whole{};
    const RatioMap map(source, dest, &whole, dest);
    const int rowsPerObject = std::max(1, (kObjectBudget - 88) / rowBytes);
    rastertest::SpoolWriter writer(host);
    uint32_t id = 1000;
    bands = (kPageHeight + kBandHeight - 1) / kBandHeight;
    for (int b = 0; b < bands; ++b) {
      const int top = b * kBandHeight, bottom = std::min(kPageHeight, top + kBandHeight);
      const int first = map.DestToSourceStart(top), last = map.DestToSourceEnd(bottom - 1);
      rastertest::ListBuilder list;
      list.op(0x1B).w(2).d(0).d(0xFFFFFF).op(0x15).b(0xCC);
      // Pieces of at most rowsPerObject source rows, each with the
      // destination rows its source rows cover in this band.
      for (int r0 = first; r0 <= last; r0 += rowsPerObject) {
        const int r1 = std::min(last + 1, r0 + rowsPerObject);
        const int d0 = std::max<int>(top, map.SourceToDestStart(r0));
        const int d1 = std::min<int>(bottom, map.SourceToDestEnd(r1 - 1) + 1);
        if (d0 >= d1) continue;
        std::vector<uint8_t> rows(photo.begin() + static_cast<ptrdiff_t>(r0) * rowBytes,
                                  photo.begin() + static_cast<ptrdiff_t>(r1) * rowBytes);
        writer.add(rastertest::stretchOf(id, {0, 0, static_cast<int16_t>(sw), static_cast<int16_t>(sh)},
                                         {0, 0, kPageWidth, kPageHeight},
                                         {0, static_cast<int16_t>(r0), static_cast<int16_t>(sw), static_cast<int16_t>(r1)},
                                         {0, static_cast<int16_t>(d0), kPageWidth, static_cast<int16_t>(d1)}, 24, sw,
                                         r1 - r0, rows, {}));
        list.op(0x00).w(d0).op(0x02).w(0).op(0x11).w(static_cast<int>(id)).op(0x54);
        ++id;
      }
      writer.add(list.op(0x14).chunk(static_cast<uint32_t>(b + 1), static_cast<uint16_t>(top),
                                     static_cast<uint16_t>(bottom - 1), kRplChunk, static_cast<uint16_t>(b)));
    }
    RLOpenPage(&page, &stuff, type, nullptr, host.callbacks(), host.context(), host.spoolFile(),
               writer.flushIndex());
  }
  ~PhotoPage() { RLClosePage(&page); }
};

void BM_PhotoPageStretchedIntoBands(benchmark::State& state) {
  const auto type = static_cast<RenderType>(state.range(1));
  PhotoPage p(static_cast<int>(state.range(0)), type);
  rastertest::BandBitmap band(kPageWidth, kBandHeight, rastertest::planesFor(type), rastertest::bitsFor(type));
  for (auto _ : state) {
    for (int b = 0; b < p.bands; ++b) {
      if (RLRenderRPL(&p.page, static_cast<WORD>(b + 1), &band.header, 0, kBandHeight - 1) != 0) {
        state.SkipWithError("a band did not play");
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());  // pages
  state.SetBytesProcessed(state.iterations() * int64_t{kPageWidth} * kPageHeight * 3);
}

BENCHMARK(BM_PhotoPageStretchedIntoBands)
    ->Args({200, 15})
    ->Args({235, 15})
    ->Args({100, 15})
    ->Args({200, 4})
    ->Args({200, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
