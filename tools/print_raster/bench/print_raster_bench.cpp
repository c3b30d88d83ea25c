// Speed and memory of printing a Letter photo page in each quality: the whole
// job (scaling, bands, halftoning, encapsulation, the stream written to a
// FILE: port), with the stream's size and the job's peak memory.
//
// Peak memory: the process's resident size is taken once before its first
// job (the picture already made), and before each job the peak resident size
// (VmHWM) is reset to the current size (/proc/self/clear_refs, value 5); the
// counter is the job's peak over that first size. Memory a job returns to the
// allocator stays resident and is reused by the next, so the counter bounds a
// job's needs from above. Where the reset is refused it is the process's
// peak (ru_maxrss) over that first size, exact for the first quality run in
// a process (choose one with --benchmark_filter).
//
// The halftoning engine stays loaded across jobs: the benchmark holds its own
// reference to it, so each job binds the loaded library instead of loading it
// afresh.
#include "print_raster.h"

#include "platform/module.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The resident sizes of this process in KiB: "VmHWM" (peak) or "VmRSS".
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::atol(line.c_str() + key.size());
    }
  }
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A photo-like picture at about 200 dpi over the Letter printable area.
const vel::platform::Image& photo() {
  static const vel::platform::Image image = [] {
    vel::platform::Image im;
    im.width = 1600;
    im.height = 2100;
    im.pixels.resize(size_t(im.width) * im.height);
    for (int y = 0; y < im.height; ++y) {
      for (int x = 0; x < im.width; ++x) {
        const double u = double(x) / im.width, v = double(y) / im.height;
        const double face = std::hypot((u - 0.5) / 0.3, (v - 0.4) / 0.3);
        double r = 60 + 180 * v, g = 100 + 120 * v, b = 200 - 150 * v;
        if (face < 1) {
          r = 240 - 90 * u;
          g = 190 - 90 * u;
          b = 160 - 90 * u;
        }
        const double ripple = 20 * std::sin(u * 40) * std::sin(v * 30);
        auto byte = [](double c) { return uint32_t(std::clamp(std::lround(c), 0L, 255L)); };
        im.pixels[size_t(y) * im.width + x] =
            (byte(r + ripple) << 16) | (byte(g + ripple) << 8) | byte(b - ripple);
      }
    }
    return im;
  }();
  return image;
}

// A private state folder, so the benchmark never touches the user's printers.
void privateRoot() {
  static const bool done = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) {
      setenv("VEL_ROOT", tmpl.c_str(), 1);
    }
    return true;
  }();
  (void)done;
}

void BM_PrintLetterPhoto(benchmark::State& state) {
  privateRoot();
  static HMODULE engine = LoadLibraryW(u"velpix.DLL");
  benchmark::DoNotOptimize(engine);
  const char* const qualities[] = {"draft", "normal", "best"};
  vel::printraster::PrintSettings settings;
  settings.paper = "letter";
  settings.quality = qualities[state.range(0)];
  settings.output = std::filesystem::path(std::getenv("VEL_ROOT")) / "bench.prn";
  const vel::platform::Image& image = photo();
  uint64_t bytes = 0;
  long peak = 0;
  static const long baseline = statusKiB("VmRSS") > 0 ? statusKiB("VmRSS") : maxRssKiB();
  for (auto _ : state) {
    const bool reset = resetPeak();
    const vel::printraster::PrintResult r = vel::printraster::printImage(image, settings);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    peak = std::max(peak, (reset ? statusKiB("VmHWM") : maxRssKiB()) - baseline);
    bytes = r.bytes;
  }
  state.counters["stream_bytes_per_page"] = double(bytes);
  state.counters["job_peak_MB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_PrintLetterPhoto)->Arg(0)->Arg(1)->Arg(2)->ArgName("quality_draft_normal_best")
    ->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
