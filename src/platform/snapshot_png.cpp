// PNG files of images: the writer behind window snapshots, and a reader so
// tests (and people) can check what a snapshot holds.
#include "platform/gdi.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace vel::platform {

namespace {

// Images larger than this are not read (width x height pixels).
constexpr uint64_t kMaxReadPixels = uint64_t{1} << 26;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) {
      std::fclose(f);
    }
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

} // namespace

bool writePng(const Image& image, const std::filesystem::path& path) {
  // The loop below reads width x height pixels, so a pixel vector of another length is refused
  // before the file is created or truncated.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
    return false;
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Built before setjmp, so a jump back from libpng does not skip its construction or its
  // destructor.
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
  // No error callbacks were given, so libpng reports a failure by jumping here. A failed info
  // allocation takes the same way out.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // A pixel is 0x00RRGGBB: 0x00123456 is written as the bytes 0x12, 0x34, 0x56, and the top
      // byte is dropped.
      const uint32_t p = image.at(x, y);
      row[static_cast<size_t>(x) * 3] = static_cast<uint8_t>(p >> 16);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<uint8_t>(p >> 8);
      row[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // FileCloser ignores what fclose returns, so the flush here is what turns a failed last write,
  // as on a full disk, into false.
  return std::fflush(f.get()) == 0;
}

Image readPng(const std::filesystem::path& path) {
  return readPng(path, nullptr);
}

namespace {

// libpng's complaint about a file, kept for the caller's message.
struct PngProblem {
  std::string text;
  // The stream being read, so that pngFailed can ask whether it ended.
  FILE* file = nullptr;
};

// The error callback given to libpng, which must not return to it. It stores the message in the
// PngProblem that readPngStream passed in and jumps to the setjmp there.
[[noreturn]] void pngFailed(png_structp png, png_const_charp message) {
  auto* problem = static_cast<PngProblem*>(png_get_error_ptr(png));
  problem->text = message != nullptr ? message : "unknown error";
  // libpng gives the same text for a short file and a failed read; feof tells the two apart.
  if (problem->text == "Read Error" && problem->file != nullptr && std::feof(problem->file)) {
    problem->text = "truncated: the file ends before the image does";
  }
  png_longjmp(png, 1);
}

// Warnings are dropped, so a file that merely earns one is still decoded.
void pngWarned(png_structp, png_const_charp) {}

} // namespace

namespace {

// The image of an open PNG stream (a file or bytes in memory).
Image readPngStream(std::FILE* file, std::string* error) {
  Image out;
  PngProblem problem;
  auto fail = [&](std::string why) {
    if (error != nullptr) {
      *error = std::move(why);
    }
    return Image{};
  };
  problem.file = file;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &problem, pngFailed, pngWarned);
  if (png == nullptr) {
    return fail("out of memory");
  }
  png_infop info = png_create_info_struct(png);
  Image img;
  std::vector<uint8_t> row;
  // Both a null info and a jump from pngFailed end here. The first leaves problem.text empty,
  // which is why empty text is reported as lack of memory.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(problem.text.empty() ? "out of memory" : problem.text);
  }
  png_init_io(png, file);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  // The size comes from the header and is checked before any pixel is allocated. 8192 x 8192 is
  // exactly 2^26 and passes. The product is taken in 64 bits, as 65536 x 65536 would wrap to 0 in
  // 32.
  if (w == 0 || h == 0 || uint64_t{w} * h > kMaxReadPixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("image too large (" + std::to_string(w) + " x " + std::to_string(h) +
                " pixels; at most " + std::to_string(kMaxReadPixels) + ")");
  }
  // Every form becomes 8-bit RGB.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  // An interlaced file comes in passes: each pass fills in more of every row.
  const int passes = png_set_interlace_handling(png);
  // Applies the conversions requested above to the info, so that the row size read next is the
  // converted one.
  png_read_update_info(png, info);
  // The row buffer below is sized for three bytes a pixel, so another form has to be refused
  // before libpng writes into it.
  if (png_get_rowbytes(png, info) != size_t{w} * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("unsupported pixel form");
  }
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.pixels.resize(size_t{w} * h);
  // A plain file needs one row; an interlaced one keeps every row until its
  // last pass.
  row.resize(size_t{w} * 3 * (passes > 1 ? h : 1));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) {
      uint8_t* r = row.data() + (passes > 1 ? size_t{y} * w * 3 : 0);
      png_read_row(png, r, nullptr);
      // Before the last pass the rows are still incomplete, so pixels are taken from the last pass
      // alone.
      if (pass + 1 < passes) {
        continue;
      }
      for (png_uint_32 x = 0; x < w; ++x) {
        // The reverse of writePng: bytes 0x12, 0x34, 0x56 become 0x00123456.
        img.pixels[size_t{y} * w + x] = (uint32_t{r[x * 3]} << 16) | (uint32_t{r[x * 3 + 1]} << 8) | r[x * 3 + 2];
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

} // namespace

Image readPng(const std::filesystem::path& path, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (error != nullptr) {
      *error = std::strerror(errno);
    }
    return Image{};
  }
  return readPngStream(f.get(), error);
}

Image readPngBytes(const std::vector<uint8_t>& png) {
  if (png.empty()) {
    return Image{};
  }
  // The cast satisfies fmemopen's parameter; mode "rb" does not write. The stream reads the
  // caller's bytes in place and is closed before this returns.
  File f(fmemopen(const_cast<uint8_t*>(png.data()), png.size(), "rb"));
  return f ? readPngStream(f.get(), nullptr) : Image{};
}

} // namespace vel::platform
