// Costs of the page palette, looked up for every brush, pen, text colour and
// image palette entry of a page: an 8-bit image's table entered entry by
// entry (the next-index guess), the same colours asked again in a shuffled
// order (recent answers, then the binary search), and the used-colour
// lookups of the record pass.
#include "band_state.h"
#include "driver_block.h"
#include "page_palette.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using namespace vel::spool;

struct Job {
  Job() {
    dc.DriverBlock = &block;
    dc.CurrentPageData = &page;
    ResetPageData(&dc);
  }
  DeviceContext dc{};
  DriverBlock block{};
  PUBLICPAGEDATA page{};
};

std::vector<COLORREF> imageColours(size_t n) {
  std::vector<COLORREF> c;
  for (size_t i = 0; i < n; ++i) {
    c.push_back(static_cast<COLORREF>((i * 0x0A1B2Cu + 0x102030u) & 0xFFFFFF));
  }
  return c;
}

void BM_EnterImageTable(benchmark::State& state) {
  const auto colours = imageColours(120);
  for (auto _ : state) {
    Job j;
    for (COLORREF c : colours) {
      benchmark::DoNotOptimize(GetPaletteIndex(&j.dc, c));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(colours.size()));
}
BENCHMARK(BM_EnterImageTable);

void BM_LookUpKnownColours(benchmark::State& state) {
  Job j;
  auto colours = imageColours(120);
  for (COLORREF c : colours) {
    GetPaletteIndex(&j.dc, c);
  }
  std::shuffle(colours.begin(), colours.end(), std::mt19937(7));
  for (auto _ : state) {
    for (COLORREF c : colours) {
      benchmark::DoNotOptimize(GetPaletteIndex(&j.dc, c));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(colours.size()));
}
BENCHMARK(BM_LookUpKnownColours);

void BM_UsedColoursOfTheRecordPass(benchmark::State& state) {
  Job j;
  auto colours = imageColours(120);
  for (COLORREF c : colours) {
    GetPaletteIndex(&j.dc, c);
  }
  std::shuffle(colours.begin(), colours.end(), std::mt19937(11));
  for (auto _ : state) {
    for (COLORREF c : colours) {
      benchmark::DoNotOptimize(GetUsedPaletteIndex(&j.dc, c));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(colours.size()));
}
BENCHMARK(BM_UsedColoursOfTheRecordPass);

} // namespace

