// The sample document through a printer DC, the engine and velkgraph to
// packet blocks, per page (goal: under 50 ms a page).
#include "svg/svg_document.h"
#include "svg/svg_draw.h"

#include "engine/engine.h"
#include "printer_settings/ntdevmode.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

namespace {

// Parses the sample document once, outside the timed loop, then times a complete print job in each
// iteration: a device context is created, the document drawn, the job ended and the context
// deleted. A recording channel takes the place of the job's output, so what the engine writes
// stays in memory and its size gives the byte rate.
void BM_SamplePageToBlocks(benchmark::State& state) {
  const std::filesystem::path samples = VEL_SAMPLES_DIR;
  std::ifstream in(samples / "sample.svg", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = vel::svg::parse(text.str(), samples);
  if (!parsed.document) {
    state.SkipWithError(parsed.error.c_str());
    return;
  }
  auto channel = std::make_shared<vel::engine::RecordingChannel>();
  vel::engine::setJobChannelProvider([channel](std::u16string_view) { return channel; });
  NTDEVMODE dm;
  SetDefaultDevMode(&dm, u"vel", 1, DevModeBuilder::UserMode);
  size_t bytes = 0;
  for (auto _ : state) {
    // One channel serves all iterations; without clearing it, the loop below would count the
    // writes of earlier jobs again.
    channel->clear();
    HDC dc = CreateDCW(u"WINSPOOL", u"vel", nullptr, &dm.dmPublic);
    DOCINFOW doc{sizeof(DOCINFOW), u"sample", nullptr, nullptr, 0};
    StartDocW(dc, &doc);
    const auto drawn = vel::svg::drawDocument(dc, *parsed.document);
    EndDoc(dc);
    DeleteDC(dc);
    benchmark::DoNotOptimize(drawn);
    for (const auto& w : channel->writes()) {
      bytes += w.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations()); // pages
  vel::engine::setJobChannelProvider(nullptr);
}
BENCHMARK(BM_SamplePageToBlocks)->Unit(benchmark::kMillisecond);

} // namespace
