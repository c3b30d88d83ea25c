// The ramp report (see ramp_report.h), drawn through the engine's own
// configuration and colour conversion.
#include "ramp_report.h"

#include "halftone/color_probe.h"
#include "halftone/veltone.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vel::halftone_tables {
namespace {

// Draws a picture of eight colour ramps by asking the engine for ink values and showing them
// twice: mixed into a simulated print strip, and ink by ink in a plot below it. renderRampReport
// installs two worlds, one with colour dyes and one with black alone, and sizes the image only
// after both succeed. drawRamp then probes its world at 256 steps from white to the ramp's full
// colour. Probed bytes are matched to inks by position, so value i belongs to dye i.
constexpr int kSteps = 256;
constexpr int kWidth = 2 * kSteps + 2 * kReportMargin;

// A world with one configuration installed; released at the end.
class ConfiguredWorld {
public:
  // A failed step sets the error and leaves m_ok false, so callers must check ok() before they
  // probe.
  ConfiguredWorld(const ReportSettings& s, std::vector<THTDye> dyes, std::string* error) : m_dyes(std::move(dyes)) {
    if (HTInitWorld(&m_memory, &m_world, nullptr) != 0 || HTStartJob(m_world, nullptr) != 0) {
      *error = "the engine cannot make a world";
      return;
    }
    THTConfiguration c{};
    // Points into the member, because the constructor's argument has been moved from.
    c.dyes = m_dyes.data();
    c.dyeCount = static_cast<uint16_t>(m_dyes.size());
    c.inputFormat = kInputRGB32;
    c.xInputResolution = c.yInputResolution = 300;
    c.maxInputRasterWidth = 64;
    c.algorithm = kAlgorithmErrorDiffusion;
    c.media = s.media;
    c.product = s.product;
    c.printQuality = s.quality;
    c.slider = s.slider;
    if (HTSetConfiguration(m_world, &c, nullptr) != 0) {
      *error = "the engine refuses the configuration";
      return;
    }
    m_ok = true;
  }
  ~ConfiguredWorld() {
    if (m_world != nullptr) {
      HTEndJob(m_world, nullptr);
      HTDeinitWorld(&m_memory, nullptr);
    }
  }
  // The destructor ends the job and releases the world, so a copy would do both twice.
  ConfiguredWorld(const ConfiguredWorld&) = delete;
  ConfiguredWorld& operator=(const ConfiguredWorld&) = delete;

  bool ok() const { return m_ok; }
  const std::vector<THTDye>& dyes() const { return m_dyes; }
  std::array<BYTE, 6> probe(BYTE r, BYTE g, BYTE b) const {
    std::array<BYTE, 6> out{};
    vel::halftone::probeColour(m_world, r, g, b, out.data());
    return out;
  }

private:
  std::vector<THTDye> m_dyes;
  CSMemObject* m_memory = nullptr;
  THTWorld* m_world = nullptr;
  bool m_ok = false;
};

struct InkLook {
  uint32_t colour;  // plot colour
  double absorb[3]; // share of red, green and blue light a full dot takes
};

// The light inks absorb about a third of what their dense partners do. An unlisted dye is plotted
// in grey but absorbs nothing, so it leaves the strip unchanged.
InkLook lookOf(uint32_t dyeType) {
  switch (dyeType) {
  case kDyeKHigh: return {0x000000, {1.0, 1.0, 1.0}};
  case kDyeCHigh: return {0x00A0E0, {0.95, 0.10, 0.04}};
  case kDyeCLow: return {0x80D0F0, {0.32, 0.04, 0.01}};
  case kDyeMHigh: return {0xE0008C, {0.08, 0.92, 0.15}};
  case kDyeMLow: return {0xF080C0, {0.03, 0.31, 0.05}};
  case kDyeYHigh: return {0xE0C000, {0.02, 0.10, 0.92}};
  default: return {0x808080, {0, 0, 0}};
  }
}

// Each ink passes 1 - coverage * absorb of the light the others leave, so dye order does not
// change the mix. Dense cyan alone at 255 leaves 0.05 of the red light: 0.05 * 255 + 0.5 = 13.25,
// stored as 13. The values array limits a set to six dyes.
uint32_t simulatedPrint(const std::vector<THTDye>& dyes, const std::array<BYTE, 6>& values) {
  double light[3] = {1, 1, 1};
  for (size_t i = 0; i < dyes.size(); ++i) {
    InkLook look = lookOf(dyes[i].dyeType);
    double coverage = values[i] / 255.0;
    for (int ch = 0; ch < 3; ++ch) {
      light[ch] *= 1 - coverage * look.absorb[ch];
    }
  }
  auto byte = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  return byte(light[0]) << 16 | byte(light[1]) << 8 | byte(light[2]);
}

void drawRamp(platform::Image& image, int section, const ConfiguredWorld& world,
              const std::array<BYTE, 3> full) {
  int top = kReportMargin + section * kReportSection;
  int plotBottom = top + kReportStrip + kReportPlot - 1;
  auto set = [&](int x, int y, uint32_t colour) {
    image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] = colour;
  };
  for (int x = 0; x < 2 * kSteps; ++x) {
    set(kReportMargin + x, top + kReportStrip, 0xD0D0D0);
    set(kReportMargin + x, plotBottom, 0xD0D0D0);
  }
  for (int step = 0; step < kSteps; ++step) {
    // From white (step 0) to the full colour (step 255).
    auto channel = [&](BYTE f) { return static_cast<BYTE>(255 - (255 - f) * step / 255); };
    // A component that ends at 255 stays there and one that ends at 0 drops by one a step, so the
    // cyan ramp probes (127, 255, 255) at step 128.
    std::array<BYTE, 6> values = world.probe(channel(full[0]), channel(full[1]), channel(full[2]));
    uint32_t print = simulatedPrint(world.dyes(), values);
    for (int dx = 0; dx < 2; ++dx) {
      int x = kReportMargin + 2 * step + dx;
      for (int y = top; y < top + kReportStrip - 2; ++y) {
        set(x, y, print);
      }
      for (size_t i = 0; i < world.dyes().size(); ++i) {
        // Value 0 lands just above the bottom frame line and 255 lands 77 rows higher, just below
        // the top one, so curves never overwrite the frame. Where two inks share a row, the later
        // dye covers the earlier.
        int y = plotBottom - 1 - values[i] * (kReportPlot - 3) / 255;
        set(x, y, lookOf(world.dyes()[i].dyeType).colour);
      }
    }
  }
}

} // namespace

platform::Image renderRampReport(const ReportSettings& s, std::string* error) {
  platform::Image image;
  std::vector<THTDye> colourDyes;
  if (s.product == kProductIstrel) {
    colourDyes = {{kDyeKHigh, 2, 300, 300}, {kDyeCHigh, 2, 300, 300}, {kDyeCLow, 2, 300, 300},
                  {kDyeMHigh, 2, 300, 300}, {kDyeMLow, 2, 300, 300}, {kDyeYHigh, 2, 300, 300}};
  } else {
    colourDyes = {{kDyeKHigh, 2, 300, 300}, {kDyeCHigh, 2, 300, 300}, {kDyeMHigh, 2, 300, 300},
                  {kDyeYHigh, 2, 300, 300}};
  }
  ConfiguredWorld colour(s, colourDyes, error);
  if (!colour.ok()) {
    return image;
  }
  // The mono path: one black dye on the same product (Istrel runs mono as
  // Gorvik, as the engine does for any set that is not six dyes).
  ConfiguredWorld mono(s, {{kDyeKHigh, 2, 300, 300}}, error);
  if (!mono.ok()) {
    return image;
  }
  image.width = kWidth;
  image.height = 2 * kReportMargin + kReportRamps * kReportSection - kReportGap;
  image.pixels.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height), 0xFFFFFF);
  const std::array<BYTE, 3> ramps[7] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {255, 0, 0},
                                        {0, 255, 0},   {0, 0, 255},   {0, 0, 0}};
  for (int i = 0; i < 7; ++i) {
    drawRamp(image, i, colour, ramps[i]);
  }
  // Takes the last of the kReportRamps sections. The pixel writes in drawRamp have no bounds
  // check, so adding a ramp means raising that constant too.
  drawRamp(image, 7, mono, {0, 0, 0});
  return image;
}

} // namespace vel::halftone_tables
