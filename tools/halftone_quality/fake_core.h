// A stand-in for the core's side of the halftoning engine: it installs a
// configuration, lays out the dye planes of each output row as the core
// does (planes per level times the vertical replication, base resolution the
// lowest of the dyes), serves an RGB page row by row in the configured input
// format through the engine's callbacks and collects the planes it gets back.
#pragma once

#include "halftone/veltone.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vel::halftone_quality {

// An RGB page at the input resolution, 3 bytes a pixel, white = 255.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;

  RgbImage() = default;
  RgbImage(uint32_t w, uint32_t h) : width(w), height(h), rgb(size_t{w} * h * 3, 255) {}
  uint8_t* at(uint32_t x, uint32_t y) { return rgb.data() + (size_t{y} * width + x) * 3; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return rgb.data() + (size_t{y} * width + x) * 3; }
  void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = at(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
  }
};

// A print mode: the dyes, the algorithm and the rest of the configuration.
struct PrintMode {
  std::string name;
  std::vector<THTDye> dyes;
  uint32_t algorithm = kAlgorithmErrorDiffusion;
  uint32_t product = kProductDunmar;
  uint32_t quality = kQualityNormal;
  uint32_t media = kMediaPlain;
  uint32_t format = kInputRGBChunkyRow;
  uint16_t inputResolution = 300;
  uint32_t slider = kSliderMiddle;
};

// The output of one dye over the page: `levelPlanes` planes of `rows`
// printed rows (at the dye's own vertical resolution), `widthBytes` each.
struct DyeOutput {
  THTDye dye{};
  uint32_t levelPlanes = 1;
  uint32_t replication = 1;
  uint32_t widthBytes = 0;
  uint32_t widthPixels = 0;
  uint32_t rows = 0;
  std::vector<std::vector<uint8_t>> planes;

  bool bit(uint32_t plane, uint32_t x, uint32_t y) const {
    return (planes[plane][size_t{y} * widthBytes + x / 8] >> (7 - x % 8)) & 1u;
  }
  // The level code of a pixel (plane 0 is bit 0).
  uint32_t level(uint32_t x, uint32_t y) const {
    uint32_t code = 0;
    for (uint32_t p = 0; p < levelPlanes; ++p) {
      code |= uint32_t{bit(p, x, y)} << p;
    }
    return code;
  }
};

class FakeCore {
public:
  FakeCore();
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // HTSetConfiguration's result for the mode at this input width.
  int32_t configure(const PrintMode& mode, uint16_t width);
  // Halftones the page in bands of `bandHeight` input rows between
  // HTStartPage and HTEndPage; the first non-zero engine result.
  int32_t halftonePage(const RgbImage& page, uint32_t bandHeight);
  // The same in two steps: the page's input rows are made once by setPage,
  // run halftones them (again) as one page.
  void setPage(const RgbImage& page);
  int32_t run(uint32_t bandHeight);

  const std::vector<DyeOutput>& output() const { return m_output; }
  THTWorld* world() const { return m_world; }
  const PrintMode& mode() const { return m_mode; }

  // Keep the planes (off for the benchmarks: the core's copying is not
  // the engine's time).
  bool keepOutput = true;
  // SendRasterMayYield asks the engine to release its tables every N rows.
  uint32_t yieldEvery = 0;
  uint32_t yields = 0;
  uint32_t rastersSent = 0;
  uint64_t inkBits = 0; // set bits over every sent raster

private:
  static int32_t sendRasterMayYield(void* context);
  static int32_t getChunky(THTChunkyRow* row, void* context);
  static int32_t get32(THTInputRow* row, void* context);
  static int32_t getIndex8(THTInputRow* row, void* context);
  static int32_t getRaster(THTRaster** raster, void* context);
  static int32_t sendRaster(THTRaster* raster, void* context);
  static int32_t getIndexColor(uint32_t index, void* context);

  void prepareInput(const RgbImage& page);
  void layOut();

  CSMemObject* m_memory = nullptr;
  THTWorld* m_world = nullptr;
  PrintMode m_mode;
  std::vector<THTDye> m_dyes;
  THTConfiguration m_configuration{};
  uint16_t m_width = 0;
  // Input.
  const RgbImage* m_page = nullptr;
  uint32_t m_inputRow = 0;
  std::vector<uint8_t> m_red, m_green, m_blue, m_rgb32, m_index8;
  std::vector<uint32_t> m_palette;
  // Output rows.
  std::vector<THTPlane> m_planes;
  std::vector<uint32_t> m_planeDye;
  std::vector<uint32_t> m_planeIndex; // plane within the dye's planes per row
  std::vector<uint8_t> m_buffer;
  THTRaster m_raster{};
  uint32_t m_rasterRow = 0;
  std::vector<DyeOutput> m_output;
};

// Palette of the Index 8 input: a 6 x 6 x 6 colour cube and 40 greys.
std::vector<uint32_t> indexPalette();
uint8_t nearestIndex(const std::vector<uint32_t>& palette, const uint8_t rgb[3]);

} // namespace vel::halftone_quality
