// Speed and memory of printing a Letter photo page: in each quality from an
// image in memory, and at Normal quality from image files of growing size
// read row by row. The whole job (scaling, bands, halftoning, encapsulation,
// the stream written to a FILE: port), with the stream's size and the job's
// peak memory.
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

#include <png.h>

#include <sys/resource.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// Pixel (x, y) of a photo-like picture of w x h pixels.
uint32_t photoPixel(int x, int y, int w, int h) {
  const double u = double(x) / w, v = double(y) / h;
  const double face = std::hypot((u - 0.5) / 0.3, (v - 0.4) / 0.3);
  double r = 60 + 180 * v, g = 100 + 120 * v, b = 200 - 150 * v;
  if (face < 1) {
    r = 240 - 90 * u;
    g = 190 - 90 * u;
    b = 160 - 90 * u;
  }
  const double ripple = 20 * std::sin(u * 40) * std::sin(v * 30);
  auto byte = [](double c) { return uint32_t(std::clamp(std::lround(c), 0L, 255L)); };
  return (byte(r + ripple) << 16) | (byte(g + ripple) << 8) | byte(b - ripple);
}

// The picture at about 200 dpi over the Letter printable area.
const vel::platform::Image& photo() {
  static const vel::platform::Image image = [] {
    vel::platform::Image im;
    im.width = 1600;
    im.height = 2100;
    im.pixels.resize(size_t(im.width) * im.height);
    for (int y = 0; y < im.height; ++y) {
      for (int x = 0; x < im.width; ++x) {
        im.pixels[size_t(y) * im.width + x] = photoPixel(x, y, im.width, im.height);
      }
    }
    return im;
  }();
  return image;
}

// Writes a w x h RGB PNG (zlib level 1) whose row y `rowAt` gives.
bool writePngRows(FILE* f, int w, int h, const std::function<const uint8_t*(int)>& rowAt) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = p != nullptr ? png_create_info_struct(p) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&p, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(p)) != 0) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_init_io(p, f);
  png_set_compression_level(p, 1);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < h; ++y) {
    png_write_row(p, rowAt(y));
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

// The picture as a w x h file, written a row at a time: a PNG or a binary
// PPM. Empty on failure.
std::filesystem::path writePhotoFile(int w, int h, bool png) {
  const std::filesystem::path path = std::filesystem::path(std::getenv("VEL_ROOT")) /
                                     ("photo-" + std::to_string(w) + "x" + std::to_string(h) +
                                      (png ? ".png" : ".ppm"));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return {};
  }
  std::vector<uint8_t> row(size_t(w) * 3);
  auto rowAt = [&](int y) -> const uint8_t* {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = photoPixel(x, y, w, h);
      row[size_t(x) * 3] = uint8_t(p >> 16);
      row[size_t(x) * 3 + 1] = uint8_t(p >> 8);
      row[size_t(x) * 3 + 2] = uint8_t(p);
    }
    return row.data();
  };
  bool ok = true;
  if (png) {
    ok = writePngRows(f, w, h, rowAt);
  } else {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    for (int y = 0; ok && y < h; ++y) {
      ok = std::fwrite(rowAt(y), 1, row.size(), f) == row.size();
    }
  }
  ok = std::fclose(f) == 0 && ok;
  return ok ? path : std::filesystem::path();
}

std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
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

// An image file printed at Normal quality as the command prints it: the
// rows are read from the file as the page is rendered, so the job's peak
// memory stays the same whatever the source's size (goal: under 32 MB a
// page). source_MB is what the decoded image alone would take. After the
// timed jobs the same image is read whole and printed from memory:
// same_stream is 1 when both streams are byte for byte the same.
void BM_PrintImageFile(benchmark::State& state) {
  privateRoot();
  static HMODULE engine = LoadLibraryW(u"velpix.DLL");
  benchmark::DoNotOptimize(engine);
  static const int kSizes[][2] = {{2550, 3300}, {5100, 6600}, {8000, 8000}};
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  const bool png = state.range(1) == 1;
  static const long baseline = statusKiB("VmRSS") > 0 ? statusKiB("VmRSS") : maxRssKiB();
  const std::filesystem::path file = writePhotoFile(w, h, png);
  if (file.empty()) {
    state.SkipWithError("the image file cannot be written");
    return;
  }
  vel::printraster::PrintSettings settings;
  settings.paper = "letter";
  settings.quality = "normal";
  const std::filesystem::path root(std::getenv("VEL_ROOT"));
  settings.output = root / "bench-file.prn";
  uint64_t bytes = 0;
  long peak = 0;
  for (auto _ : state) {
    vel::printraster::OpenedImage opened = vel::printraster::openImage(file);
    if (!opened.source) {
      state.SkipWithError(opened.error.c_str());
      break;
    }
    const bool reset = resetPeak();
    const vel::printraster::PrintResult r = vel::printraster::printImage(*opened.source, settings);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    peak = std::max(peak, (reset ? statusKiB("VmHWM") : maxRssKiB()) - baseline);
    bytes = r.bytes;
  }
  bool same = false;
  {
    const vel::printraster::LoadedImage whole = vel::printraster::loadImage(file);
    vel::printraster::PrintSettings fromMemory = settings;
    fromMemory.output = root / "bench-memory.prn";
    same = whole.error.empty() && vel::printraster::printImage(whole.image, fromMemory).ok &&
           fileBytes(settings.output) == fileBytes(fromMemory.output);
  }
  std::filesystem::remove(file);
  state.counters["stream_bytes_per_page"] = double(bytes);
  state.counters["job_peak_MB"] = double(peak) / 1024.0;
  state.counters["source_MB"] = double(w) * h * 4 / (1024.0 * 1024.0);
  state.counters["same_stream"] = same ? 1 : 0;
}
BENCHMARK(BM_PrintImageFile)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"size_300dpi_600dpi_8000sq", "ppm_png"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
