// The fake core: configuration, plane layout, row serving and collection.
#include "fake_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vel::halftone_quality {

// Passes this as the context of each engine call, and the static callbacks cast it back to reach
// the object's state. The object's address must therefore stay the same for as long as the world
// exists.
FakeCore::FakeCore() {
  HTInitWorld(&m_memory, &m_world, this);
  THTCallbacks callbacks{};
  callbacks.SendRasterMayYield = sendRasterMayYield;
  callbacks.GetInputRasterChunkyRow = getChunky;
  callbacks.GetInputRaster32 = get32;
  callbacks.GetInputRasterIndex8 = getIndex8;
  callbacks.GetQMRaster = getRaster;
  callbacks.SendQMRaster = sendRaster;
  callbacks.GetIndexColor = getIndexColor;
  HTSetHTCB(m_world, &callbacks, this);
  HTStartJob(m_world, this);
}

// Undoes the constructor in reverse: the job ends while the world still exists, then the world
// goes.
FakeCore::~FakeCore() {
  HTEndJob(m_world, this);
  HTDeinitWorld(&m_memory, this);
}

// Output planes are laid out only once the engine has accepted the configuration, so a non-zero
// result means there is no new layout to run with. Call it before setPage, which reads the input
// format from the stored mode.
int32_t FakeCore::configure(const PrintMode& mode, uint16_t width) {
  m_mode = mode;
  // The configuration and the raster both hold raw pointers into this member copy, so the caller's
  // mode may go away afterwards.
  m_dyes = mode.dyes;
  m_width = width;
  m_configuration = THTConfiguration{};
  m_configuration.dyes = m_dyes.data();
  m_configuration.dyeCount = static_cast<uint16_t>(m_dyes.size());
  m_configuration.inputFormat = mode.format;
  m_configuration.xInputResolution = mode.inputResolution;
  m_configuration.yInputResolution = mode.inputResolution;
  m_configuration.maxInputRasterWidth = width;
  m_configuration.algorithm = mode.algorithm;
  m_configuration.media = mode.media;
  m_configuration.product = mode.product;
  m_configuration.printQuality = mode.quality;
  m_configuration.slider = mode.slider;
  // As the core does: HTSetConfiguration for every product (it runs the
  // product's loader, product 12's among them, and configures the world).
  int32_t result = HTSetConfiguration(m_world, &m_configuration, this);
  if (result == 0) {
    layOut();
  }
  return result;
}

void FakeCore::layOut() {
  uint16_t baseX = 0xFFFF, baseY = 0xFFFF;
  for (const THTDye& d : m_dyes) {
    baseX = std::min(baseX, d.xResolution);
    baseY = std::min(baseY, d.yResolution);
  }
  m_raster = THTRaster{};
  m_raster.baseXResolution = baseX;
  m_raster.baseYResolution = baseY;
  m_planes.clear();
  m_planeDye.clear();
  m_planeIndex.clear();
  m_output.clear();
  size_t bufferSize = 0;
  for (uint32_t i = 0; i < m_dyes.size(); ++i) {
    const THTDye& d = m_dyes[i];
    DyeOutput out;
    out.dye = d;
    // 2 levels need one bit plane, 3 or 4 need two and 8 need three; any other count gets one.
    out.levelPlanes = d.levels < 3 ? 1 : d.levels <= 4 ? 2 : d.levels == 8 ? 3 : 1;
    // With a lowest dye resolution of 300, a 600 dye sends two scanlines in each raster.
    out.replication = d.yResolution > baseY ? 2 : 1;
    // Multiplies before dividing so that a dye coarser than the input keeps its width: 2400 pixels
    // at 600 input and 300 dye resolution give 1200 pixels, or 150 bytes.
    out.widthPixels = uint32_t{m_width} * d.xResolution / m_mode.inputResolution;
    out.widthBytes = (out.widthPixels + 7) / 8;
    out.planes.resize(out.levelPlanes);
    // Plane order is all level planes of the first scanline, then those of the second. sendRaster
    // splits the index again by this order.
    for (uint32_t p = 0; p < out.levelPlanes * out.replication; ++p) {
      m_planes.push_back(THTPlane{nullptr, static_cast<uint16_t>(out.widthBytes), 0, 0, 0});
      m_planeDye.push_back(i);
      m_planeIndex.push_back(p);
      // Each plane takes an even number of bytes, 75 becoming 76. getRaster must step by the same
      // rounding or the planes would run past the buffer.
      bufferSize += (out.widthBytes + 1) & ~size_t{1};
    }
    m_output.push_back(std::move(out));
  }
  m_buffer.assign(bufferSize, 0);
  // Pointers are taken only now because the push_back calls above may have moved the plane array.
  m_raster.dyes = m_dyes.data();
  m_raster.planes = m_planes.data();
  m_raster.planeCount = static_cast<uint16_t>(m_planes.size());
  m_raster.dyeCount = static_cast<uint16_t>(m_dyes.size());
}

// Entries are 0xRRGGBB. The cube fills 0 to 215 in steps of 51, with blue changing fastest, and
// the greys bring the total to 256.
std::vector<uint32_t> indexPalette() {
  std::vector<uint32_t> palette;
  for (uint32_t r = 0; r < 6; ++r) {
    for (uint32_t g = 0; g < 6; ++g) {
      for (uint32_t b = 0; b < 6; ++b) {
        palette.push_back((r * 51) << 16 | (g * 51) << 8 | (b * 51));
      }
    }
  }
  // The greys run from 6 (255 / 41) to 248 (10200 / 41), leaving out black and white, which the
  // cube already has.
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t v = (i + 1) * 255 / 41;
    palette.push_back(v << 16 | v << 8 | v);
  }
  return palette;
}

// Takes the smallest squared RGB distance; on a tie the lower index wins. The palette may hold at
// most 256 entries, as the result is one byte.
uint8_t nearestIndex(const std::vector<uint32_t>& palette, const uint8_t rgb[3]) {
  uint32_t best = 0;
  int32_t bestDistance = 1 << 30;
  for (uint32_t i = 0; i < palette.size(); ++i) {
    int32_t dr = static_cast<int32_t>((palette[i] >> 16) & 0xFF) - rgb[0];
    int32_t dg = static_cast<int32_t>((palette[i] >> 8) & 0xFF) - rgb[1];
    int32_t db = static_cast<int32_t>(palette[i] & 0xFF) - rgb[2];
    int32_t distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return static_cast<uint8_t>(best);
}

void FakeCore::prepareInput(const RgbImage& page) {
  const size_t n = size_t{page.width} * page.height;
  switch (m_mode.format) {
  case kInputRGBChunkyRow:
    m_red.resize(n);
    m_green.resize(n);
    m_blue.resize(n);
    for (size_t i = 0; i < n; ++i) {
      m_red[i] = page.rgb[3 * i];
      m_green[i] = page.rgb[3 * i + 1];
      m_blue[i] = page.rgb[3 * i + 2];
    }
    break;
  case kInputRGB32:
    // Byte 0 of each pixel stays zero and red, green and blue follow in bytes 1 to 3.
    m_rgb32.assign(4 * n, 0);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(&m_rgb32[4 * i + 1], &page.rgb[3 * i], 3);
    }
    break;
  // Every format other than the two above is served as palette indices.
  default:
    m_palette = indexPalette();
    m_palette.resize(256, 0xFFFFFF);
    m_index8.resize(n);
    for (size_t i = 0; i < n; ++i) {
      m_index8[i] = nearestIndex(m_palette, &page.rgb[3 * i]);
    }
    break;
  }
}

int32_t FakeCore::halftonePage(const RgbImage& page, uint32_t bandHeight) {
  setPage(page);
  return run(bandHeight);
}

// Keeps only a pointer, so the page must outlive every run made on it.
void FakeCore::setPage(const RgbImage& page) {
  m_page = &page;
  prepareInput(page);
}

// Resets the row positions and counters, so one prepared page can be run repeatedly. Needs a
// successful configure and a setPage first, and a bandHeight above zero, since the loop advances
// by it.
int32_t FakeCore::run(uint32_t bandHeight) {
  const RgbImage& page = *m_page;
  m_inputRow = 0;
  m_rasterRow = 0;
  rastersSent = 0;
  inkBits = 0;
  yields = 0;
  const uint32_t outputRows = page.height * (m_world->colorMode == 0 ? m_world->kYFactor : m_world->colorYFactor);
  for (DyeOutput& out : m_output) {
    const uint32_t perRaster = out.replication;
    out.rows = outputRows * perRaster;
    for (auto& plane : out.planes) {
      // With keepOutput off the planes stay empty, so DyeOutput::bit and level must not be used
      // then.
      plane.assign(keepOutput ? size_t{out.rows} * out.widthBytes : 0, 0);
    }
  }
  int32_t result = HTStartPage(m_world, this);
  // The last band is cut to what remains: 100 rows in bands of 32 go as 32, 32, 32 and 4.
  for (uint32_t row = 0; row < page.height && result == 0; row += bandHeight) {
    result = HTHalfToneBand(m_world, std::min(bandHeight, page.height - row), this);
  }
  // The page is ended even after a failed band, but the earlier error is the one returned.
  int32_t end = HTEndPage(m_world, this);
  return result != 0 ? result : end;
}

int32_t FakeCore::sendRasterMayYield(void* context) {
  auto* self = static_cast<FakeCore*>(context);
  // Counts the raster about to be sent: with yieldEvery at 4, the answer is 1 once three have gone
  // out. Zero turns yielding off.
  if (self->yieldEvery != 0 && (self->rastersSent + 1) % self->yieldEvery == 0) {
    ++self->yields;
    return 1;
  }
  return 0;
}

// Each call hands out the next row, so the engine has to ask for rows once and in order; a request
// past the last row gets an error.
int32_t FakeCore::getChunky(THTChunkyRow* row, void* context) {
  auto* self = static_cast<FakeCore*>(context);
  if (self->m_page == nullptr || self->m_inputRow >= self->m_page->height) {
    return kHTError;
  }
  const size_t at = size_t{self->m_inputRow++} * self->m_page->width;
  const auto w = static_cast<uint16_t>(self->m_page->width);
  row->red = {self->m_red.data() + at, w, 0, w, 1};
  row->green = {self->m_green.data() + at, w, 0, w, 1};
  row->blue = {self->m_blue.data() + at, w, 0, w, 1};
  return 0;
}

int32_t FakeCore::get32(THTInputRow* row, void* context) {
  auto* self = static_cast<FakeCore*>(context);
  if (self->m_page == nullptr || self->m_inputRow >= self->m_page->height) {
    return kHTError;
  }
  const size_t at = size_t{self->m_inputRow++} * self->m_page->width * 4;
  const auto w = static_cast<uint16_t>(self->m_page->width);
  *row = {self->m_rgb32.data() + at, w, 0, w, 4};
  return 0;
}

int32_t FakeCore::getIndex8(THTInputRow* row, void* context) {
  auto* self = static_cast<FakeCore*>(context);
  if (self->m_page == nullptr || self->m_inputRow >= self->m_page->height) {
    return kHTError;
  }
  const size_t at = size_t{self->m_inputRow++} * self->m_page->width;
  const auto w = static_cast<uint16_t>(self->m_page->width);
  *row = {self->m_index8.data() + at, w, 0, w, 1};
  return 0;
}

int32_t FakeCore::getIndexColor(uint32_t index, void* context) {
  auto* self = static_cast<FakeCore*>(context);
  const uint32_t colour = index < self->m_palette.size() ? self->m_palette[index] : 0xFFFFFF;
  const uint32_t r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
  // Red goes to bits 8 to 15, green to 16 to 23 and blue to 24 to 31, which on a little-endian
  // machine is the byte order of the 32-bit input.
  return static_cast<int32_t>((r << 8) | (g << 16) | (b << 24));
}

int32_t FakeCore::getRaster(THTRaster** raster, void* context) {
  auto* self = static_cast<FakeCore*>(context);
  // One buffer serves every raster, so the ink of the previous row must be wiped before the engine
  // draws again.
  std::fill(self->m_buffer.begin(), self->m_buffer.end(), 0);
  size_t position = 0;
  for (THTPlane& plane : self->m_planes) {
    plane.data = self->m_buffer.data() + position;
    plane.dirtyOffset = 0;
    plane.dirtyLength = 0;
    plane.reserved = 0;
    position += (plane.width + 1u) & ~1u;
  }
  *raster = &self->m_raster;
  return 0;
}

int32_t FakeCore::sendRaster(THTRaster* raster, void* context) {
  auto* self = static_cast<FakeCore*>(context);
  if (raster != &self->m_raster) {
    return kHTError;
  }
  for (size_t i = 0; i < self->m_planes.size(); ++i) {
    const THTPlane& plane = self->m_planes[i];
    static const auto bitsOf = [] {
      std::array<uint8_t, 256> bits{};
      for (uint32_t i = 0; i < 256; ++i) {
        bits[i] = static_cast<uint8_t>(std::popcount(i));
      }
      return bits;
    }();
    // Only the span marked dirty is counted, cut off at the plane's width: offset 10 and length 5
    // cover bytes 10 to 14.
    for (uint32_t b = plane.dirtyOffset; b < plane.dirtyOffset + plane.dirtyLength && b < plane.width; ++b) {
      self->inkBits += bitsOf[plane.data[b]];
    }
    if (!self->keepOutput) {
      continue;
    }
    DyeOutput& out = self->m_output[self->m_planeDye[i]];
    const uint32_t index = self->m_planeIndex[i];
    // With two level planes and two scanlines, index 3 is level 1 of scanline 1; in raster 5 it
    // lands in printed row 5 * 2 + 1 = 11.
    const uint32_t level = index % out.levelPlanes;
    const uint32_t sub = index / out.levelPlanes;
    const uint32_t row = self->m_rasterRow * out.replication + sub;
    if (row < out.rows) {
      // Copies the full width whatever the dirty span, because getRaster reuses the buffer.
      std::memcpy(out.planes[level].data() + size_t{row} * out.widthBytes, plane.data, out.widthBytes);
    }
  }
  ++self->m_rasterRow;
  ++self->rastersSent;
  return 0;
}

} // namespace vel::halftone_quality
