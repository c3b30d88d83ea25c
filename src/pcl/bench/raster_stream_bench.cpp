// Speed of the page raster stream: a Letter page of halftoned KCMY planes at
// 600 dpi through each compression method, with the stream's size per page.
#include "pcl/raster_stream.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using vel::pcl::RasterStream;

class CountingOutput : public vel::pcl::PclOutput {
public:
  int32_t write(const void*, size_t length) override {
    m_bytes += length;
    return 0;
  }
  size_t m_bytes = 0;
};

constexpr int kDpi = 600;
constexpr int kRows = 11 * kDpi; // Letter height
constexpr size_t kRowBytes = kDpi; // the raster width of a 600 dpi mode: 4800 dots
constexpr int kPlanes = 4;

// A photo-like page: smooth ink levels per plane, halftoned with an 8 x 8
// ordered dither, so rows repeat patterns the way real planes do.
std::vector<std::vector<uint8_t>> photoPlanes() {
  static const int bayer[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
      {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
      {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  std::vector<std::vector<uint8_t>> planes(kPlanes, std::vector<uint8_t>(kRowBytes * kRows, 0));
  for (int p = 0; p < kPlanes; ++p)
    for (int y = 0; y < kRows; ++y)
      for (size_t x = 0; x < kRowBytes * 8; ++x) {
        const double level = 0.5 + 0.5 * std::sin(double(x) / (300 + 90 * p) + double(y) / (500 + 70 * p));
        const double ink = p == 0 ? level * level * 0.4 : level * 0.7;
        if (ink * 64 > bayer[y % 8][x % 8])
          planes[static_cast<size_t>(p)][static_cast<size_t>(y) * kRowBytes + x / 8] |=
              static_cast<uint8_t>(0x80 >> (x % 8));
      }
  return planes;
}

void BM_LetterPage(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> planes = photoPlanes();
  EscStruct table{};
  EncapsulatorData data{};
  data.word[2] = static_cast<DWORD>(state.range(0));
  data.word[3] = 0x21;
  GraphicsModeInfo mode{};
  mode.components = 4;
  for (auto& e : mode.entry)
    e = {kDpi, kDpi / 2, 1}; // 600 x 300: one row of each plane
  size_t pageBytes = 0;
  for (auto _ : state) {
    CountingOutput out;
    RasterStream stream(out, table, data, 255);
    RasterStream::Page page;
    page.rasterVerticalDpi = kDpi;
    stream.startPage(page);
    if (stream.SetGraphicsMode(mode) != 0)
      state.SkipWithError("mode refused");
    for (int y = 0; y < kRows; ++y) {
      SHORT last = kPlanes - 1;
      stream.BeginRasterRow(kPlanes, 1, &last, 0);
      for (int p = 0; p < kPlanes; ++p)
        stream.SendRasterPlane(planes[static_cast<size_t>(p)].data() + static_cast<size_t>(y) * kRowBytes,
                               kRowBytes, kRowBytes, static_cast<WORD>(p));
    }
    stream.FinishPage();
    pageBytes = out.m_bytes;
    benchmark::DoNotOptimize(pageBytes);
  }
  state.counters["stream_bytes_per_page"] = double(pageBytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRows * kPlanes * int64_t{kRowBytes});
}
BENCHMARK(BM_LetterPage)->ArgName("method_bit")->Arg(0x01)->Arg(0x04)->Arg(0x08)->Arg(0x10)
    ->Unit(benchmark::kMillisecond);

} // namespace
