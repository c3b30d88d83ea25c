// The sample document through the whole road, per page and quality: the
// printer DC, the engine and velkgraph, the stand-in spooler's hosted job,
// velspool's scan and record passes, playback, the core's halftoning and the
// encapsulator's PCL to a NUL: port. Peak memory of the process is shown as
// a counter (goal at normal quality: under 0.5 s and 64 MB a page).
#include "svg/svg_document.h"
#include "svg/svg_draw.h"

#include "print_raster.h"
#include "platform/spooler.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace {

// A state folder of the benchmark's own, so no printer of the user's is
// touched; set before the stand-in first asks for its folders.
void ownStateFolder() {
  if (std::getenv("VEL_ROOT") == nullptr) {
    static std::string root = std::filesystem::temp_directory_path() / ("vel_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("VEL_ROOT", root.c_str(), 1);
  }
}

void BM_SamplePageThroughTheWholeRoad(benchmark::State& state) {
  static const char* const kQualities[] = {"draft", "normal", "best"};
  ownStateFolder();
  const std::filesystem::path samples = VEL_SAMPLES_DIR;
  std::ifstream in(samples / "sample.svg", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = vel::svg::parse(text.str(), samples);
  const auto models = knownPrinterModels();
  if (!parsed.document || models.empty()) {
    state.SkipWithError("no sample document or no printer model");
    return;
  }
  vel::printraster::installPrinter("Bench", "NUL:", models.front()); // exists already after the first run
  vel::printraster::PrintSettings settings;
  settings.printer = "Bench";
  settings.quality = kQualities[state.range(0)];
  const vel::printraster::JobDevmode job = vel::printraster::jobDevmode(settings);
  if (!job.error.empty()) {
    state.SkipWithError(job.error.c_str());
    return;
  }
  size_t pages = 0;
  for (auto _ : state) {
    HDC dc = CreateDCW(u"WINSPOOL", u"Bench", nullptr, &job.devmode.dmPublic);
    DOCINFOW doc{sizeof(DOCINFOW), u"sample", nullptr, nullptr, 0};
    StartDocW(dc, &doc);
    const auto drawn = vel::svg::drawDocument(dc, *parsed.document);
    if (EndDoc(dc) <= 0 || !drawn.ok) {
      DeleteDC(dc);
      state.SkipWithError("the job failed");
      return;
    }
    DeleteDC(dc);
    pages += static_cast<size_t>(drawn.pages);
  }
  state.SetItemsProcessed(static_cast<int64_t>(pages));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetLabel(kQualities[state.range(0)]);
}
BENCHMARK(BM_SamplePageThroughTheWholeRoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
