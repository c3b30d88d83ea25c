// The ramp report: a colour map's single-ink, secondary and grey ramps and
// the grey ramp of the mono path, as a picture to look at. Each ramp is a
// strip of the simulated print (white at the left, the full colour at the
// right) above a plot of every ink's value along it.
#pragma once

#include "platform/gdi.h"

#include <cstdint>
#include <string>

namespace vel::halftone_tables {

struct ReportSettings {
  uint32_t product = 8;
  uint32_t media = 0;
  uint32_t quality = 1;
  uint32_t slider = 2;
};

// The report image, or an image of width 0 with `error` set when the engine
// refuses the configuration.
platform::Image renderRampReport(const ReportSettings& settings, std::string* error);

// Layout, for readers of the image.
inline constexpr int kReportMargin = 8;
inline constexpr int kReportStrip = 20;
inline constexpr int kReportPlot = 80;
inline constexpr int kReportGap = 8;
inline constexpr int kReportRamps = 8; // C, M, Y, R, G, B, grey, mono grey
inline constexpr int kReportSection = kReportStrip + kReportPlot + kReportGap;

} // namespace vel::halftone_tables
