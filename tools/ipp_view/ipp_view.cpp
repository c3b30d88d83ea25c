// Rendering image files to pictures.
#include "ipp_view.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vel::ippview {

namespace {

// Turns an image file into a one-line description or an RGB picture. convert opens the file, has
// render draw it, frees it and writes the PNG. For each row render collects a pointer per
// component and plane, and for each pixel sampleOf extracts the component's number according to
// the file's layout. Those numbers become shares of light or ink, which are combined into one
// colour on white paper.
constexpr const char* kKindLetters = "?RGBKCMYP";

// Reads the highest bit first and may cross byte boundaries: four bits at offset 4 of the byte
// 0x3A give 1010, which is 10.
uint32_t bitsAt(const BYTE* row, uint64_t bitOffset, int bits) {
  uint32_t v = 0;
  for (int i = 0; i < bits; ++i) {
    const uint64_t b = bitOffset + uint64_t(i);
    v = (v << 1) | ((row[b / 8] >> (7 - b % 8)) & 1u);
  }
  return v;
}

// The sample of component c at column x (of its own width) in the rows given.
uint32_t sampleOf(const ImageFile& image, int32_t c, const std::vector<const BYTE*>& planes, int64_t x) {
  switch (image.header.layout) {
  case kImageLayoutBitPlanes: {
    uint32_t v = 0;
    for (size_t p = 0; p < planes.size(); ++p) {
      // Plane p supplies bit p, so the first plane is the lowest bit. A missing plane counts as
      // zeros.
      if (planes[p] != nullptr && ((planes[p][x / 8] >> (7 - x % 8)) & 1) != 0) v |= 1u << p;
    }
    return v;
  }
  case kImageLayoutPackedComponents:
    return planes[0] != nullptr ? bitsAt(planes[0], uint64_t(x) * uint64_t(image.bitsPerSample[size_t(c)]),
                                         image.bitsPerSample[size_t(c)])
                                : 0;
  default:
    if (planes[0] == nullptr) return 0;
    // Reads the whole pixel, then cuts the component out with its mask and shift.
    return (bitsAt(planes[0], uint64_t(x) * uint64_t(image.pixelBits), image.pixelBits) & image.mask[size_t(c)]) >>
           image.shift[size_t(c)];
  }
}

} // namespace

std::string describe(const ImageFile& image) {
  const ImageFileHeader& h = image.header;
  std::string text = "type " + std::to_string(h.type) + ", layout " + std::to_string(h.layout) + ", " +
                     std::to_string(h.width) + " x " + std::to_string(h.height) + ", " +
                     std::to_string(h.components) + " component" + (h.components == 1 ? "" : "s") + ":";
  for (const ImageComponent& d : image.descriptors) {
    // The kind is the index into kKindLetters, so the string must keep the order of the kind
    // numbers.
    const char letter = d.kind >= 0 && d.kind <= 8 ? kKindLetters[d.kind] : '?';
    text += std::string(" ") + letter + " " + std::to_string(d.levels) + " levels " +
            std::to_string(d.xResolution) + "x" + std::to_string(d.yResolution) + " dpi";
  }
  if (h.tagCount > 0) text += ", " + std::to_string(h.tagCount) + " tags";
  return text;
}

vel::platform::Image render(ImageFile& image) {
  vel::platform::Image out;
  const ImageFileHeader& h = image.header;
  // Multiplies in 64 bits so a huge size cannot wrap past the limit. convert recognises the
  // refusal by the empty pixels.
  if (uint64_t(h.width) * uint64_t(h.height) > kMaxPixels) return out;
  out.width = h.width;
  out.height = h.height;
  out.pixels.assign(size_t(h.width) * size_t(h.height), 0xFFFFFF);
  const int32_t n = h.components;
  std::vector<std::vector<const BYTE*>> rows(static_cast<size_t>(n));
  for (int32_t y = 0; y < h.height; ++y) {
    for (int32_t c = 0; c < n; ++c) {
      rows[size_t(c)].clear();
      for (int32_t p = 0; p < image.planesPerLine[size_t(c)]; ++p) {
        // The pointers for all components are held together until the row is drawn, so each must
        // outlast the later calls for that row.
        rows[size_t(c)].push_back(ImageFilePixelRow(&image, y, c, p));
      }
    }
    for (int32_t x = 0; x < h.width; ++x) {
      double rgb[3] = {1.0, 1.0, 1.0};
      bool lightSet = false;
      double lit[3] = {0, 0, 0};
      double cover[3] = {0, 0, 0}; // cyan, magenta, yellow
      double black = 0;
      uint32_t palette = 0xFFFFFFFF;
      for (int32_t c = 0; c < n; ++c) {
        const ImageComponent& d = image.descriptors[size_t(c)];
        // Stretches coarser components to the finest resolution: at 300 dpi against 600, column 5
        // reads sample 2, so each sample covers two columns.
        const int64_t sx = int64_t(x) * d.xResolution / std::max(1, image.maxXResolution);
        const uint32_t v = sampleOf(image, c, rows[size_t(c)], sx);
        // The highest level means full strength: with 4 levels, sample 2 gives 2/3. The floor of 1
        // avoids dividing by zero for a single level.
        const double top = double(std::max(1, d.levels - 1));
        const double share = std::min(1.0, double(v) / top);
        switch (d.kind) {
        case kImageKindRed: case kImageKindGreen: case kImageKindBlue:
          lit[d.kind - kImageKindRed] = share;
          lightSet = true;
          break;
        case kImageKindCyan: case kImageKindMagenta: case kImageKindYellow:
          // Adds up, so several components of one ink build on each other; the total is capped
          // when the light is reduced below.
          cover[d.kind - kImageKindCyan] += share;
          break;
        case kImageKindPaletteIndex:
          palette = v < image.tags.size() ? image.tags[v] : (v << 16 | v << 8 | v);
          break;
        // Kinds not listed above are drawn as black ink.
        default:
          black += share;
          break;
        }
      }
      if (lightSet) {
        for (int i = 0; i < 3; ++i) rgb[i] = lit[i];
      }
      // A palette colour replaces any red, green and blue light. Its entries keep red in the low
      // byte, the reverse of the output pixel.
      if (palette != 0xFFFFFFFF) {
        rgb[0] = double(palette & 0xFF) / 255.0;
        rgb[1] = double(palette >> 8 & 0xFF) / 255.0;
        rgb[2] = double(palette >> 16 & 0xFF) / 255.0;
      }
      for (int i = 0; i < 3; ++i) {
        // Cyan takes red, magenta green and yellow blue, and black dims all three. On white, cyan
        // 0.5 with black 0.5 leaves 0.25 of red, stored as 64.
        rgb[i] *= std::max(0.0, 1.0 - std::min(1.0, cover[i])) * std::max(0.0, 1.0 - std::min(1.0, black));
      }
      auto byte = [](double v) { return uint32_t(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
      out.pixels[size_t(y) * size_t(h.width) + size_t(x)] = byte(rgb[0]) << 16 | byte(rgb[1]) << 8 | byte(rgb[2]);
    }
  }
  return out;
}

// Returns an empty string on success and a message otherwise.
std::string convert(const std::filesystem::path& file, const std::filesystem::path& png) {
  ImageFile* image = ImageFileOpen(file.string().c_str(), 64);
  if (image == nullptr) {
    return "cannot open " + file.string() + " as an image file";
  }
  const vel::platform::Image picture = render(*image);
  ImageFileFree(image);
  if (picture.pixels.empty()) {
    return file.string() + " is too large to draw";
  }
  if (!vel::platform::writePng(picture, png)) {
    return "cannot write " + png.string();
  }
  return {};
}

} // namespace vel::ippview
