// Image files for printing: binary PPM read here, PNG through the stand-in's
// reader.
#include "print_raster.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vel::printraster {

namespace {

bool isSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The header's reading position, with its comments and white space.
struct PpmHeader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  // White space (at least one character) and comments before a field.
  bool separator() {
    const size_t start = pos;
    while (pos < bytes.size()) {
      if (isSpace(bytes[pos])) {
        ++pos;
      } else if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') {
          ++pos;
        }
      } else {
        break;
      }
    }
    return pos > start;
  }
  // A decimal field of at most 9 digits; false for anything else.
  bool number(uint32_t& out) {
    out = 0;
    size_t digits = 0;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
      if (++digits > 9) {
        return false;
      }
      out = out * 10 + uint32_t(bytes[pos] - '0');
      ++pos;
    }
    return digits > 0;
  }
};

LoadedImage failed(std::string why) {
  LoadedImage r;
  r.error = std::move(why);
  return r;
}

} // namespace

LoadedImage parsePpm(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') {
    return failed("not a binary PPM image (no P6 signature)");
  }
  PpmHeader h{bytes, 2};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxval = 0;
  if (!h.separator() || !h.number(width)) {
    return failed("PPM header: bad or missing width");
  }
  if (!h.separator() || !h.number(height)) {
    return failed("PPM header: bad or missing height");
  }
  if (!h.separator() || !h.number(maxval)) {
    return failed("PPM header: bad or missing maximum value");
  }
  // Exactly one white-space character ends the header.
  if (h.pos >= bytes.size() || !isSpace(bytes[h.pos])) {
    return failed("PPM header: no white space after the maximum value");
  }
  ++h.pos;
  if (width == 0 || height == 0) {
    return failed("PPM header: width and height must be at least 1");
  }
  if (uint64_t{width} * height > kMaxImagePixels) {
    return failed("PPM image too large (" + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels)");
  }
  if (maxval != 255) {
    return failed("PPM maximum value " + std::to_string(maxval) +
                  " is not supported (only 255: 8 bits a sample)");
  }
  const uint64_t need = uint64_t{width} * height * 3;
  const uint64_t have = bytes.size() - h.pos;
  if (have < need) {
    return failed("PPM data truncated: " + std::to_string(have) + " of " + std::to_string(need) +
                  " bytes");
  }
  LoadedImage r;
  r.image.width = int(width);
  r.image.height = int(height);
  r.image.pixels.resize(size_t{width} * height);
  const uint8_t* p = bytes.data() + h.pos;
  for (uint32_t& px : r.image.pixels) {
    px = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    p += 3;
  }
  return r;
}

LoadedImage loadImage(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return failed(path.string() + ": is a folder, not an image");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return failed(path.string() + ": cannot open (" + std::strerror(errno) + ")");
  }
  uint8_t head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const size_t got = size_t(in.gcount());
  if (got == 0) {
    return failed(path.string() + ": empty file");
  }
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (got == sizeof head && std::memcmp(head, kPngSignature, sizeof head) == 0) {
    LoadedImage r;
    std::string why;
    r.image = vel::platform::readPng(path, &why);
    if (r.image.width == 0 || r.image.height == 0) {
      return failed(path.string() + ": broken or unsupported PNG image (" + why + ")");
    }
    return r;
  }
  if (got >= 2 && head[0] == 'P' && head[1] == '6') {
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxImagePixels * 3 + 4096) {
      return failed(path.string() + ": PPM file too large");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount()));
    LoadedImage r = parsePpm(bytes);
    if (!r.error.empty()) {
      r.error = path.string() + ": " + r.error;
    }
    return r;
  }
  return failed(path.string() + ": not a PNG or binary PPM (P6) image");
}

} // namespace vel::printraster
