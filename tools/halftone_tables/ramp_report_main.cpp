// halftone_ramp_report [--product N] [--media N] [--quality N] [--slider N] OUT.png
// Renders the ramps of the colour map the engine builds for that product,
// media, quality and slider, and the mono grey ramp, to a PNG file.
#include "ramp_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  vel::halftone_tables::ReportSettings settings;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    uint32_t* field = arg == "--product" ? &settings.product
                      : arg == "--media" ? &settings.media
                      : arg == "--quality" ? &settings.quality
                      : arg == "--slider" ? &settings.slider
                                          : nullptr;
    if (field != nullptr && i + 1 < argc) {
      *field = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (field == nullptr && out.empty() && arg.rfind("--", 0) != 0) {
      out = arg;
    } else {
      out.clear();
      break;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: halftone_ramp_report [--product N] [--media N] [--quality N] [--slider N] OUT.png\n");
    return 2;
  }
  std::string error;
  vel::platform::Image image = vel::halftone_tables::renderRampReport(settings, &error);
  if (image.width == 0) {
    std::fprintf(stderr, "halftone_ramp_report: %s\n", error.c_str());
    return 1;
  }
  if (!vel::platform::writePng(image, out)) {
    std::fprintf(stderr, "halftone_ramp_report: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
