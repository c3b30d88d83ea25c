// Recording a Letter page at 300 dpi (2550 x 3300, bands of 100 rows): 10,000
// lines, 1,000 polygons and four photographs, through RBOutput and
// RBStretchDIBits into the page spool file. Reports the spool bytes a page.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "record/bitmap_record.h"
#include "record/output.h"
#include "record/recording_page.h"
#include "testing/spool_builder.h"

namespace {

// Times recording alone: a page is opened, drawn on and closed, and no band is played back. The
// drawing is built once from a fixed seed into flat arrays, so each iteration records the same
// page and the timed part is little more than calls into the recorder. Each iteration also gets a
// new host and page handle, so the spool size, read after the close, is that of a single page.
constexpr WORD kWidth = 2550;
constexpr WORD kHeight = 3300;
constexpr WORD kBandHeight = 100;

using rastertest::Lcg;

struct Photo {
  std::vector<BYTE> header;
  std::vector<BYTE> bits;
  Photo(int w, int h) : header(sizeof(SpoolBitmapInfoHeader)) {
    auto* info = reinterpret_cast<SpoolBitmapInfoHeader*>(header.data());
    info->biSize = 40;
    info->biWidth = w;
    info->biHeight = h;
    info->biPlanes = 1;
    info->biBitCount = 24;
    // DIB rows are padded to a multiple of 4 bytes: 600 pixels are 14400 bits, so the stride is
    // 1800 and the photograph takes 720,000 bytes. At 24 bits no colour table is needed, so the
    // header vector holds the header alone.
    const int stride = ((24 * w + 31) / 32) * 4;
    bits.resize(static_cast<size_t>(stride) * h);
    // The row number and the wrap to a byte keep neighbouring rows different: row 1 starts with
    // 12600 + 1, stored as 57, where row 0 starts with 0.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<BYTE>(i * 7 + i / stride);
  }
  const SpoolBitmapInfoHeader* info() const { return reinterpret_cast<const SpoolBitmapInfoHeader*>(header.data()); }
};

void BM_RecordLetterPage(benchmark::State& state) {
  // The drawing, made once: segments, polygons and photographs.
  Lcg rng{11};
  std::vector<QMPOINT> lines;
  for (int i = 0; i < 10000; ++i) {
    const int x = rng.next(kWidth), y = rng.next(kHeight);
    lines.push_back(QMPOINT{static_cast<SHORT>(x), static_cast<SHORT>(y)});
    // Clamped to the last column and row: x = 2500 with 300 added ends at 2549, not 2800.
    lines.push_back(QMPOINT{static_cast<SHORT>(std::min(kWidth - 1, x + rng.next(400))),
                            static_cast<SHORT>(std::min(kHeight - 1, y + rng.next(400)))});
  }
  std::vector<QMPOINT> polygons;
  for (int i = 0; i < 1000; ++i) {
    // The 200 held back leaves room for the largest offsets below: x = 2350 reaches 2500 and y =
    // 3100 reaches 3280.
    const int x = rng.next(kWidth - 200), y = rng.next(kHeight - 200);
    const QMPOINT p[5] = {{static_cast<SHORT>(x), static_cast<SHORT>(y)},
                          {static_cast<SHORT>(x + 150), static_cast<SHORT>(y + 20)},
                          {static_cast<SHORT>(x + 120), static_cast<SHORT>(y + 180)},
                          {static_cast<SHORT>(x + 10), static_cast<SHORT>(y + 100)},
                          {static_cast<SHORT>(x), static_cast<SHORT>(y)}};
    polygons.insert(polygons.end(), p, p + 5);
  }
  const Photo photo(600, 400);
  RBRealizedPen pen{};
  vel::storeLE32(pen.description + 12, 0x203040);
  RBRealizedBrush brush{};
  vel::storeLE32(brush.part + 2, 0x806040);
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 1;
  dm.bkColor = 0xFFFFFF;

  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestHost host;
    PAGESTUFFtag stuff = rastertest::pageStuff(kWidth, kHeight, kBandHeight);
    vel::storeLE32(&stuff.bytes[raster::kPsSpoolSelector], 1);
    RBPageHandle handle{};
    state.ResumeTiming();
    RBOpenPage(&handle, &stuff, kRenderPlanar8, nullptr, host.callbacks(), host.context(), 500000);
    for (size_t i = 0; i < lines.size(); i += 2)
      RBOutput(&handle, host.context(), kRBOutputPolyline, 2, &lines[i], &pen, nullptr, &dm, nullptr, nullptr, nullptr,
               nullptr);
    for (size_t i = 0; i < polygons.size(); i += 5)
      RBOutput(&handle, host.context(), kRBOutputAlternatePolygon, 5, &polygons[i], nullptr, &brush, &dm, nullptr,
               nullptr, nullptr, nullptr);
    // k % 2 picks the column and k / 2 the row, giving corners (100, 200), (1300, 200), (100,
    // 1800) and (1300, 1800). Each copy doubles the 600 x 400 source, and the last ends at 2500 x
    // 2600, inside the page.
    for (int k = 0; k < 4; ++k)
      RBStretchDIBits(&handle, host.context(), 0, static_cast<SHORT>(100 + 1200 * (k % 2)),
                      static_cast<SHORT>(200 + 1600 * (k / 2)), 1200, 800, 0, 0, 600, 400, photo.bits.data(),
                      photo.info(), nullptr, 0xCC0020, nullptr, &dm, nullptr, 60000, 0, nullptr);
    if (RBClosePage(&handle, host.context()) != 0) state.SkipWithError("recording failed");
    bytes = host.spool().size();
  }
  state.counters["spool_bytes_per_page"] = static_cast<double>(bytes);
  state.counters["photo_bytes"] = static_cast<double>(4 * photo.bits.size());
}

}  // namespace

BENCHMARK(BM_RecordLetterPage)->Unit(benchmark::kMillisecond);
