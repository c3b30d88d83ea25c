// Recording a Letter page of text at 600 dpi (5100 x 6600, bands of 100
// rows): 60 lines of 80 characters of 10-point text, through RBNTTextOut (a
// kernel text packet per line, drawn by the GDI and recorded glyph box by
// glyph box) and through RBExtTextOut (glyphs of the installed face,
// stored once in the page's glyph sets and referenced). Reports the spool
// bytes a page.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/packet_blocks.h"
#include "record/ext_text_out.h"
#include "record/nt_text_out.h"
#include "record/recording_page.h"
#include "testing/spool_builder.h"
#include "testing/test_host.h"
#include "testing/text_printer.h"

namespace {

// Records the same 60 lines of text by two routes, so that their time and spool size can be
// compared. Both benchmarks prepare their input before the loop and hand recordPages a callable
// that draws one page; recordPages sets up a new host, then times the open, the drawing and the
// close. The two routes share the text, the left edge at 300 and the advance of 50 pixels, so a
// change to one layout must be made in the other as well.
constexpr WORD kWidth = 5100;
constexpr WORD kHeight = 6600;
constexpr WORD kBandHeight = 100;
constexpr int kLines = 60, kColumns = 80;
constexpr int kEm = 83;       // 10 points at 600 dpi
constexpr int kAdvance = 50;  // a line of 80 characters across the page
constexpr const char16_t* kPrinter = u"Bench Text Printer";

std::string lineText(int line) {
  static const char words[] = "the quick brown fox jumps over a lazy dog, PACK MY BOX WITH FIVE DOZEN jugs 0123 ";
  std::string s;
  for (int i = 0; i < kColumns; ++i) s += words[(line * 7 + i) % (sizeof words - 1)];
  return s;
}

std::vector<BYTE> packetOf(const std::string& text, int baseline) {
  const std::u16string face = u"DejaVu Serif";
  const size_t n = 2 * face.size(), c = text.size();
  std::vector<BYTE> p(vel::packet::textOutSize(n, c), 0);
  vel::packet::TextOutHeader h{};
  h.id = vel::packet::kTextOut;
  h.totalSize = static_cast<DWORD>(p.size());
  h.unitsPerEm = 2048;
  // Scales font units to pixels: 2048 units, one em, become 83 pixels.
  const float k = static_cast<float>(kEm) / 2048;
  const FLOAT t[6] = {k, 0, 0, k, 0, 0};
  std::memcpy(h.transform, t, sizeof t);
  h.glyphCount = static_cast<DWORD>(c);
  h.foreground = 0;
  h.faceNameOffset = sizeof h;
  // The face name, the string and the positions follow the header in that order. With n = 24 and c
  // = 80 the string runs from 162 to 322 and the positions start at 324; the two bytes between
  // stay zero from the vector's fill. The offsets must agree with the size textOutSize gave for
  // the same n and c.
  h.stringOffset = static_cast<DWORD>(138 + n);
  h.positionsOffset = static_cast<DWORD>(140 + n + 2 * c);
  std::memcpy(p.data(), &h, sizeof h);
  std::memcpy(p.data() + h.faceNameOffset, face.data(), n);
  for (size_t i = 0; i < c; ++i) {
    const char16_t ch = static_cast<char16_t>(text[i]);
    std::memcpy(p.data() + h.stringOffset + 2 * i, &ch, 2);
    const vel::packet::WirePoint at{static_cast<LONG>(300 + kAdvance * i), baseline};
    std::memcpy(p.data() + h.positionsOffset + 8 * i, &at, 8);
  }
  return p;
}

// The callable gets the open page and returns false when a call fails. The page is closed even
// then, and the error is reported through the benchmark state.
template <typename Draw>
void recordPages(benchmark::State& state, Draw draw) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestHost host;
    PAGESTUFFtag stuff = rastertest::pageStuff(kWidth, kHeight, kBandHeight);
    vel::storeLE16(&stuff.bytes[raster::kPsXResolution], 600);
    vel::storeLE16(&stuff.bytes[raster::kPsYResolution], 600);
    vel::storeLE32(&stuff.bytes[raster::kPsSpoolSelector], 1);
    RBPageHandle handle{};
    state.ResumeTiming();
    RBOpenPage(&handle, &stuff, kRenderMono, nullptr, host.callbacks(), host.context(), 500000);
    if (!draw(handle, host)) state.SkipWithError("text not drawn");
    if (RBClosePage(&handle, host.context()) != 0) state.SkipWithError("recording failed");
    bytes = host.spool().size();
  }
  state.counters["spool_bytes_per_page"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kLines * kColumns);
}

void BM_NTTextOutPage(benchmark::State& state) {
  // The handle is closed at once because the drawing calls refer to the printer by name.
  if (HANDLE h = rastertest::installTextPrinter(kPrinter)) ClosePrinter(h);
  std::vector<std::vector<BYTE>> packets;
  for (int line = 0; line < kLines; ++line) packets.push_back(packetOf(lineText(line), 400 + 100 * line));
  const DWORD base = 600 | 600u << 16;
  recordPages(state, [&](RBPageHandle& handle, TestHost& host) {
    for (const auto& p : packets)
      if (RBNTTextOut(&handle, host.context(), nullptr, p.data(), &base, kPrinter, nullptr) != 1) return false;
    return true;
  });
}

void BM_ExtTextOutPage(benchmark::State& state) {
  LOGFONTW lf{};
  // sizeof counts the terminating NUL, so the copied name is terminated.
  std::memcpy(lf.lfFaceName, u"DejaVu Serif", sizeof u"DejaVu Serif");
  std::unique_ptr<RBGlyphSource> source = RBMakeFaceGlyphSource(lf, kEm);
  RBRealizedFont font{};
  font.ascent = 77;
  font.pixelHeight = 97;
  font.firstChar = 32;
  font.lastChar = 126;
  // The font only borrows the source, which the unique_ptr owns. One font serves all iterations,
  // so its cache is freed once, after the last page and while the source still exists.
  font.source = source.get();
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 1;
  dm.bkColor = 0xFFFFFF;
  // One advance per character, shared by all lines; the array must hold at least the kColumns
  // entries that each call announces.
  const std::vector<SHORT> widths(kColumns, kAdvance);
  std::vector<std::string> lines;
  for (int line = 0; line < kLines; ++line) lines.push_back(lineText(line));
  recordPages(state, [&](RBPageHandle& handle, TestHost& host) {
    for (int line = 0; line < kLines; ++line) {
      const DWORD r = RBExtTextOut(&handle, host.context(), 300, static_cast<SHORT>(330 + 100 * line), nullptr,
                                   reinterpret_cast<const BYTE*>(lines[line].data()), kColumns, &font, &dm, nullptr,
                                   widths.data(), nullptr, 0, 0, nullptr, 0);
      if (r == kRBTextFailed) return false;
    }
    return true;
  });
  RBFreeFontCache(&font);
}

}  // namespace

BENCHMARK(BM_NTTextOutPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtTextOutPage)->Unit(benchmark::kMillisecond);
