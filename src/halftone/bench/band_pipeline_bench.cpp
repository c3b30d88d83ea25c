// Speed of the halftoning kernels (dye pixels per second over a 600 dpi
// Letter row) and of whole Letter pages in each print mode of the model,
// driven through HTHalfToneBand by the fake core. The page benchmarks also
// count the heap allocations made while the page runs and report the
// engine's buffer size, which depends on the row width only.
#include "halftone/veltone.h"

#include "engine.h"
#include "kernels.h"
#include "qm_internal.h"

#include "fake_core.h"
#include "test_pages.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Counts every C++ heap allocation of the process (the engine's and the
// stand-in's memory objects included). GCC cannot see that the replaced
// new and delete pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Counts for the whole process, so a reader takes the difference between two loads. Relaxed order
// is enough because no other data depends on the counter.
std::atomic<uint64_t> g_allocations{0};

} // namespace

// malloc(0) may return null, which would look like a failure here, so an empty request asks for
// one byte.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace vel::halftone;
using namespace vel::halftone_quality;

constexpr uint32_t kRow600 = 5100; // 8.5 inches at 600 dpi
// Letter at 300 dpi: 8.5 x 300 = 2550 and 11 x 300 = 3300, in line with the input resolution set
// in BM_LetterPage.
constexpr uint32_t kLetterWidth = 2550;
constexpr uint32_t kLetterHeight = 3300;

// Copies the bytes before releaseTable, so the result does not depend on the handle.
std::vector<BYTE> table(uint32_t id) {
  HGLOBAL h = nullptr;
  std::span<const BYTE> bytes;
  loadTable(id, &h, &bytes);
  std::vector<BYTE> out(bytes.begin(), bytes.end());
  releaseTable(&h);
  return out;
}

// Owns all the buffers of a kernel run. state() hands out raw pointers into them, so this object
// must outlive each state made from it. Error and spacing rows are not reset between rows, so
// whatever a kernel leaves there is what the next row starts with.
struct KernelInput {
  uint16_t levels;
  std::vector<BYTE> values = std::vector<BYTE>(kRow600);
  std::vector<BYTE> partner = std::vector<BYTE>(kRow600);
  std::vector<BYTE> planes[6];
  // One spare cell at each end: state() points errorRow at the second cell, so indexes -1 to 5100
  // are valid.
  std::vector<int16_t> error = std::vector<int16_t>(kRow600 + 2);
  std::vector<int16_t> partnerError = std::vector<int16_t>(kRow600 + 2);
  std::vector<BYTE> spacing = std::vector<BYTE>(kRow600 + 1, 72);
  std::vector<BYTE> partnerSpacing = std::vector<BYTE>(kRow600 + 1, 72);
  std::vector<BYTE> matrix = table(kMatrix128);
  std::vector<BYTE> diffusion = table(kDiffusionFED);
  std::vector<BYTE> levelTables[3];

  explicit KernelInput(uint16_t l) : levels(l) {
    for (uint32_t i = 0; i < kRow600; ++i) {
      // A photo-like row: a slow sweep with texture, some white.
      values[i] = i % 1700 < 100 ? 0 : static_cast<BYTE>((i * 255 / kRow600 + (i * 37) % 23) & 255);
      partner[i] = static_cast<BYTE>(255 - values[i]);
    }
    for (auto& p : planes) {
      p.assign(kRow600 / 8, 0);
    }
    // Three levels use two tables and four levels use three. For other counts, such as 2 and 8,
    // the vectors stay empty and state() passes null pointers.
    if (l == 3) {
      levelTables[0] = table(152);
      levelTables[1] = table(153);
    } else if (l == 4) {
      levelTables[0] = table(750);
      levelTables[1] = table(751);
      levelTables[2] = table(752);
    }
  }
  // Builds the state for one row from scratch. With partnerPlane set, the values, error and
  // spacing rows swap roles, so two states made for the same row describe the two halves of a
  // pair.
  THTPlaneState state(uint32_t row, bool partnerPlane) {
    THTPlaneState s{};
    s.pixelCount = kRow600;
    s.values = partnerPlane ? partner.data() : values.data();
    s.partnerValues = partnerPlane ? values.data() : partner.data();
    // The two halves write to separate planes, 0 to 2 and 3 to 5.
    int base = partnerPlane ? 3 : 0;
    s.out0 = planes[base].data();
    s.out1 = planes[base + 1].data();
    s.out2 = planes[base + 2].data();
    s.matrixMask = matrix[0];
    // The table starts with a 4-byte header whose first byte is the row mask and whose second is
    // the shift from row to byte offset. A mask of 15 and a shift of 4, for instance, would take
    // row 18 to row 2, at byte 4 + 32 = 36.
    s.matrixRow = matrix.data() + 4 + ((row & matrix[0]) << matrix[1]);
    s.matrixRow2 = s.matrixRow;
    s.levels = levels;
    for (int i = 0; i < 3; ++i) {
      s.levelTables[i] = levelTables[i].empty() ? nullptr : levelTables[i].data();
    }
    s.diffusionTables = reinterpret_cast<const int16_t*>(diffusion.data());
    s.errorRow = (partnerPlane ? partnerError.data() : error.data()) + 1;
    s.spacing = partnerPlane ? partnerSpacing.data() : spacing.data();
    s.partnerSpacing = partnerPlane ? spacing.data() : partnerSpacing.data();
    // Varies the phase from row to row but repeatably, within 0 to 255: row 3 gives 291 & 255 =
    // 35. As 97 is odd, all 256 values occur before one repeats.
    s.phase = static_cast<uint16_t>((row * 97) & 255);
    // Flips on each row, so successive rows alternate in direction.
    s.leftToRight = static_cast<uint16_t>(row & 1);
    s.square = 1;
    return s;
  }
};

// The input is built before the timed loop, so loading tables and filling rows is not measured.
// Advancing the row each time varies the matrix row, phase and direction.
void runKernel(benchmark::State& state, THTKernel kernel, uint16_t levels) {
  KernelInput input(levels);
  uint32_t row = 0;
  for (auto _ : state) {
    THTPlaneState s = input.state(row++, false);
    kernel(&s, nullptr);
    benchmark::DoNotOptimize(input.planes[0].data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRow600);
}

// Both states must describe the same row, so only the second call advances the counter. Each pass
// handles two planes, hence the factor 2 in the item count.
void runPair(benchmark::State& state, bool quad600) {
  KernelInput input(4);
  uint32_t row = 0;
  for (auto _ : state) {
    THTPlaneState c = input.state(row, false);
    THTPlaneState m = input.state(row++, true);
    (quad600 ? DiffusePlanePair600 : DiffusePlanePair)(&c, &m, nullptr);
    benchmark::DoNotOptimize(input.planes[0].data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRow600 * 2);
}

void BM_MatrixDitherBinary(benchmark::State& s) { runKernel(s, MatrixDitherBinary, 2); }
void BM_MatrixDitherMultiLevel(benchmark::State& s) { runKernel(s, MatrixDitherMultiLevel, 4); }
void BM_DiffuseBinary(benchmark::State& s) { runKernel(s, DiffuseBinary, 2); }
void BM_DiffuseMultiLevel4(benchmark::State& s) { runKernel(s, DiffuseMultiLevel, 4); }
// Eight levels run without level tables, since KernelInput loads them only for 3 and 4.
void BM_DiffuseMultiLevel8(benchmark::State& s) { runKernel(s, DiffuseMultiLevel, 8); }
void BM_DiffuseQuad600(benchmark::State& s) { runKernel(s, DiffuseQuad600, 4); }
void BM_DiffusePlanePair(benchmark::State& s) { runPair(s, false); }
void BM_DiffusePlanePair600(benchmark::State& s) { runPair(s, true); }
void BM_SpringsDiffuseBinary(benchmark::State& s) { runKernel(s, SpringsDiffuseBinary, 2); }
void BM_SpringsDiffuseMultiLevel4(benchmark::State& s) { runKernel(s, SpringsDiffuseMultiLevel, 4); }
BENCHMARK(BM_MatrixDitherBinary);
BENCHMARK(BM_MatrixDitherMultiLevel);
BENCHMARK(BM_DiffuseBinary);
BENCHMARK(BM_DiffuseMultiLevel4);
BENCHMARK(BM_DiffuseMultiLevel8);
BENCHMARK(BM_DiffuseQuad600);
BENCHMARK(BM_DiffusePlanePair);
BENCHMARK(BM_DiffusePlanePair600);
BENCHMARK(BM_SpringsDiffuseBinary);
BENCHMARK(BM_SpringsDiffuseMultiLevel4);

// Black comes first and always has 2 levels; only its resolution varies. Without colour,
// colourLevels has no effect.
std::vector<THTDye> dyes(uint16_t kRes, uint16_t colourLevels, bool colour) {
  std::vector<THTDye> d{{kDyeKHigh, 2, kRes, kRes}};
  if (colour) {
    for (uint32_t type : {kDyeCHigh, kDyeMHigh, kDyeYHigh}) {
      d.push_back({type, colourLevels, 300, 300});
    }
  }
  return d;
}

// The print modes of the model (data/models): black 600 x 600 (300 at
// draft), colour 300 x 300 with 4 levels at best and 1 bit otherwise.
PrintMode letterMode(int index) {
  switch (index) {
  case 0: return {"colour best", dyes(600, 4, true), kAlgorithmPlaneDependentFED, kProductJaskorPlus, kQualityBest};
  case 1: return {"colour normal", dyes(600, 2, true), kAlgorithmPlaneDependentFED, kProductJaskorPlus, kQualityNormal};
  case 2: return {"colour draft", dyes(300, 2, true), kAlgorithmBayer, kProductJaskorPlus, kQualityDraft};
  case 3: return {"grey best", dyes(600, 2, false), kAlgorithmSpringsFED, kProductElsk, kQualityBest};
  case 4: return {"grey normal", dyes(600, 2, false), kAlgorithmErrorDiffusion, kProductElsk, kQualityNormal};
  default: return {"grey draft", dyes(300, 2, false), kAlgorithmBayer, kProductElsk, kQualityDraft};
  }
}

// Page 0: a document (margins, text, a photograph over a third of the
// page, a colour chart); page 1: a photograph over the whole sheet.
const RgbImage& letterPage(int64_t kind) {
  // Both pages are built on the first call, whichever kind is asked for, and live until the
  // program ends, so the returned reference stays valid. BM_LetterPage calls this before its timed
  // loop.
  static const RgbImage document = documentPage(kLetterWidth, kLetterHeight);
  static const RgbImage photo = photoLike(kLetterWidth, kLetterHeight);
  return kind == 0 ? document : photo;
}

// The arguments are the print mode, the band height passed to the core, and the page kind.
void BM_LetterPage(benchmark::State& state) {
  const PrintMode mode = letterMode(static_cast<int>(state.range(0)));
  state.SetLabel(mode.name + (state.range(2) == 0 ? ", document" : ", full-page photo"));
  FakeCore core;
  core.keepOutput = false;
  if (core.configure(mode, kLetterWidth) != 0) {
    state.SkipWithError("configuration refused");
    return;
  }
  core.setPage(letterPage(state.range(2)));
  const uint32_t band = static_cast<uint32_t>(state.range(1));
  uint64_t allocations = 0;
  for (auto _ : state) {
    // Reading the counter on both sides of the run leaves out allocations made by configuration
    // and page setup.
    const uint64_t before = g_allocations.load();
    if (core.run(band) != 0) {
      state.SkipWithError("band failed");
      return;
    }
    allocations += g_allocations.load() - before;
  }
  // The configuration keeps a bare pointer to these dyes, so the vector has to live until
  // HTMemoryReq returns.
  std::vector<THTDye> d = mode.dyes;
  THTConfiguration c{};
  c.dyes = d.data();
  c.dyeCount = static_cast<uint16_t>(d.size());
  c.inputFormat = kInputRGBChunkyRow;
  c.xInputResolution = c.yInputResolution = 300;
  c.maxInputRasterWidth = kLetterWidth;
  c.algorithm = mode.algorithm;
  c.product = mode.product;
  c.printQuality = mode.quality;
  uint32_t bytes = 0;
  HTMemoryReq(&bytes, &c, nullptr);
  state.counters["allocs_per_page"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["engine_bytes"] = bytes;
  state.counters["ink_bits"] = static_cast<double>(core.inkBits);
  // Counts input pixels, 2550 x 3300 = 8,415,000 per page, whatever the number of dyes, unlike the
  // kernel benchmarks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLetterWidth * kLetterHeight);
}
// Six modes on two pages at band height 64 make 12 runs. The two extra ones repeat mode 1 on the
// document at heights 8 and 256, to show the effect of band height alone.
BENCHMARK(BM_LetterPage)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64}, {0, 1}})
    ->Args({1, 8, 0})
    ->Args({1, 256, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace
