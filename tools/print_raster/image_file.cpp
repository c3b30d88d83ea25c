// Image files for printing, read row by row as the page is rendered: binary
// PPM rows straight from the file, PNG rows through libpng. Only a row or
// two of the image is held at a time (an interlaced PNG is the exception:
// its passes fill every row, so it is decoded whole).
#include "print_raster.h"

#include <png.h>

#include <csetjmp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vel::printraster {

namespace {

// Compares against six fixed characters, so the result does not depend on the locale and bytes
// above 127 are simply not white space.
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
    // A comment is skipped up to its line end but not past it; the next turn of the loop takes the
    // line end as white space. Several comments and blank lines in a row are passed in one call.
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
      // Nine digits reach at most 999999999, which fits 32 bits, so the multiplication below
      // cannot overflow. A tenth digit fails the field, even when the extra digits are leading
      // zeros.
      if (++digits > 9) {
        return false;
      }
      out = out * 10 + uint32_t(bytes[pos] - '0');
      ++pos;
    }
    return digits > 0;
  }
};

// What a PPM header says: the size and where the samples start.
struct PpmLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t dataOffset = 0;
};

// Checks every field of the header at the start of `bytes` and that
// `fileSize` bytes hold its samples; empty on success, else the reason.
std::string readPpmHeader(std::span<const uint8_t> bytes, uint64_t fileSize, PpmLayout& out) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') {
    return "not a binary PPM image (no P6 signature)";
  }
  PpmHeader h{bytes, 2};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxval = 0;
  if (!h.separator() || !h.number(width)) {
    return "PPM header: bad or missing width";
  }
  if (!h.separator() || !h.number(height)) {
    return "PPM header: bad or missing height";
  }
  if (!h.separator() || !h.number(maxval)) {
    return "PPM header: bad or missing maximum value";
  }
  // Exactly one white-space character ends the header.
  if (h.pos >= bytes.size() || !isSpace(bytes[h.pos])) {
    return "PPM header: no white space after the maximum value";
  }
  // separator() must not be used here: the samples start right after this one byte, and a first
  // sample of 10 or 35 would be skipped as a line feed or the start of a comment.
  ++h.pos;
  if (width == 0 || height == 0) {
    return "PPM header: width and height must be at least 1";
  }
  // Widened to 64 bits before multiplying: two nine-digit fields give nearly 10^18, which would
  // wrap in 32 bits and could slip under the limit.
  if (uint64_t{width} * height > kMaxImagePixels) {
    return "PPM image too large (" + std::to_string(width) + " x " + std::to_string(height) +
           " pixels)";
  }
  if (maxval != 255) {
    return "PPM maximum value " + std::to_string(maxval) +
           " is not supported (only 255: 8 bits a sample)";
  }
  const uint64_t need = uint64_t{width} * height * 3;
  const uint64_t have = fileSize - h.pos;
  // Only a shortage is an error; bytes after the last row are accepted. A 2 x 2 image needs 2 * 2
  // * 3 = 12 bytes after the header.
  if (have < need) {
    return "PPM data truncated: " + std::to_string(have) + " of " + std::to_string(need) + " bytes";
  }
  // Written only once every check has passed, so a caller's layout is unchanged on failure.
  out = {width, height, h.pos};
  return {};
}

void toPixels(const uint8_t* rgb, uint32_t* row, int width) {
  for (int x = 0; x < width; ++x, rgb += 3) {
    // Packs one pixel as 0x00RRGGBB: the samples 255, 128, 0 become 0xFF8000.
    row[x] = (uint32_t{rgb[0]} << 16) | (uint32_t{rgb[1]} << 8) | rgb[2];
  }
}

// An image in memory.
class MemorySource final : public ImageSource {
public:
  explicit MemorySource(const Image& image) : m_image(image) {
    m_width = image.width;
    m_height = image.height;
  }
  bool restart() override {
    m_next = 0;
    return true;
  }
  bool nextRow(uint32_t* row) override {
    if (m_next >= m_height) {
      return fail("read past the image's last row");
    }
    // The caller's buffer must hold width() pixels of 4 bytes each. The row counter moves on here,
    // after the bounds check, so a refused call leaves it as it was.
    std::memcpy(row, &m_image.pixels[size_t(m_next++) * size_t(m_width)], size_t(m_width) * 4);
    return true;
  }

private:
  // A reference, not a copy: the image must outlive this source, and its pixels must hold width *
  // height entries.
  const Image& m_image;
  int m_next = 0;
};

// A binary PPM file: each row is read from the file when it is wanted.
class PpmSource final : public ImageSource {
public:
  // Only remembers where the samples are. The file is opened by restart(), which has to come
  // before the first nextRow().
  PpmSource(std::filesystem::path path, const PpmLayout& layout)
      : m_path(std::move(path)), m_offset(layout.dataOffset) {
    m_width = int(layout.width);
    m_height = int(layout.height);
    m_bytes.resize(size_t(m_width) * 3);
  }
  bool restart() override {
    // A fresh stream also drops the end-of-file or error state left by an earlier reading; the
    // seek then skips the header that was already checked.
    m_in = std::ifstream(m_path, std::ios::binary);
    m_in.seekg(std::streamoff(m_offset));
    return m_in ? true : fail(m_path.string() + ": cannot read (" + std::strerror(errno) + ")");
  }
  bool nextRow(uint32_t* row) override {
    m_in.read(reinterpret_cast<char*>(m_bytes.data()), std::streamsize(m_bytes.size()));
    // The size was checked when the image was opened, but the file is read later, row by row, so
    // each row's length is checked again.
    if (size_t(m_in.gcount()) != m_bytes.size()) {
      return fail(m_path.string() + ": PPM data ends before the image does");
    }
    toPixels(m_bytes.data(), row, m_width);
    return true;
  }

private:
  std::filesystem::path m_path;
  size_t m_offset;
  std::ifstream m_in;
  std::vector<uint8_t> m_bytes;
};

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) {
      std::fclose(f);
    }
  }
};

// A PNG file through libpng's row reading, every form made 8-bit RGB (the
// alpha channel dropped), as the stand-in's PNG reader does.
class PngSource final : public ImageSource {
public:
  explicit PngSource(std::filesystem::path path) : m_path(std::move(path)) {}
  ~PngSource() override { close(); }

  // Opens the file and reads its header: empty, or what is wrong with it.
  std::string open() {
    // Makes open() repeatable: restart() calls it again on a source that already holds a reader
    // and a file.
    close();
    m_file.reset(std::fopen(m_path.c_str(), "rb"));
    if (!m_file) {
      return std::string("cannot open (") + std::strerror(errno) + ")";
    }
    // Passing `this` as the error pointer lets the static onError() find the object whose message
    // it must set.
    m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
    m_info = m_png != nullptr ? png_create_info_struct(m_png) : nullptr;
    if (m_info == nullptr) {
      return "out of memory";
    }
    // A libpng error in any call below jumps back here with a nonzero value, after onError() has
    // stored the message. What was allocated so far stays in the members for close() to release.
    if (setjmp(png_jmpbuf(m_png)) != 0) {
      return m_libpngError;
    }
    png_init_io(m_png, m_file.get());
    png_read_info(m_png, m_info);
    const png_uint_32 w = png_get_image_width(m_png, m_info);
    const png_uint_32 h = png_get_image_height(m_png, m_info);
    if (w == 0 || h == 0 || uint64_t{w} * h > kMaxImagePixels) {
      return "image too large (" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
    }
    // Palette and low-bit grey are widened to 8 bits and transparency becomes alpha, 16-bit
    // samples are cut to 8, alpha is dropped and grey is tripled. These requests must come before
    // png_read_update_info(), which applies them to the row size checked below.
    png_set_expand(m_png);
    png_set_strip_16(m_png);
    png_set_strip_alpha(m_png);
    png_set_gray_to_rgb(m_png);
    m_passes = png_set_interlace_handling(m_png);
    png_read_update_info(m_png, m_info);
    // The buffer is sized for 3 bytes a pixel, so any other row length is refused before libpng
    // writes into it.
    if (png_get_rowbytes(m_png, m_info) != size_t{w} * 3) {
      return "unsupported pixel format";
    }
    m_width = int(w);
    m_height = int(h);
    m_next = 0;
    // One row is enough without interlacing. A 100 x 50 image takes 300 bytes, or 15000 when
    // interlaced.
    m_bytes.assign(size_t{w} * 3 * (m_passes > 1 ? h : 1), 0);
    return {};
  }

  bool restart() override {
    // Right after open() no row has been handed out, so the first restart() keeps that reader.
    // Later ones must reopen the file, since libpng reads only forwards.
    if (m_next == 0 && m_png != nullptr) {
      return true;
    }
    const std::string e = open();
    return e.empty() ? true : fail(m_path.string() + ": " + e);
  }

  bool nextRow(uint32_t* row) override {
    if (m_png == nullptr || m_next >= m_height) {
      return fail(m_path.string() + ": read past the image's last row");
    }
    // Set again on each call: the jump point saved in open(), or in an earlier nextRow(), belongs
    // to a function that has returned and must not be jumped to.
    if (setjmp(png_jmpbuf(m_png)) != 0) {
      return fail(m_path.string() + ": broken PNG image (" + m_libpngError + ")");
    }
    if (m_passes > 1) {
      // An interlaced image's passes each fill in part of every row.
      if (m_next == 0) {
        // The first row wanted decodes the whole image. All passes write to the same buffer
        // because each adds its pixels to what earlier passes left there; later calls only convert
        // their row.
        for (int pass = 0; pass < m_passes; ++pass) {
          for (int y = 0; y < m_height; ++y) {
            png_read_row(m_png, m_bytes.data() + size_t(y) * size_t(m_width) * 3, nullptr);
          }
        }
      }
      toPixels(m_bytes.data() + size_t(m_next) * size_t(m_width) * 3, row, m_width);
    } else {
      png_read_row(m_png, m_bytes.data(), nullptr);
      toPixels(m_bytes.data(), row, m_width);
    }
    ++m_next;
    return true;
  }

private:
  static void onError(png_structp png, png_const_charp message) {
    auto* self = static_cast<PngSource*>(png_get_error_ptr(png));
    self->m_libpngError = message != nullptr ? message : "unknown libpng error";
    // libpng does not allow its error handler to return, so control leaves by the jump to the
    // latest setjmp.
    png_longjmp(png, 1);
  }
  // Warnings are dropped and decoding goes on; without a handler libpng would print them to
  // stderr.
  static void onWarning(png_structp, png_const_charp) {}

  void close() {
    if (m_png != nullptr) {
      // The reader goes before the file it reads from. Clearing the pointers afterwards lets
      // close() run again, as from the destructor after a failed open().
      png_destroy_read_struct(&m_png, m_info != nullptr ? &m_info : nullptr, nullptr);
    }
    m_png = nullptr;
    m_info = nullptr;
    m_file.reset();
  }

  std::filesystem::path m_path;
  std::unique_ptr<FILE, FileCloser> m_file;
  png_structp m_png = nullptr;
  png_infop m_info = nullptr;
  int m_passes = 1;
  int m_next = 0;
  std::vector<uint8_t> m_bytes;
  std::string m_libpngError;
};

LoadedImage failed(std::string why) {
  LoadedImage r;
  r.error = std::move(why);
  return r;
}

// Largest PPM header read (comments included).
constexpr size_t kMaxPpmHeaderBytes = 64 * 1024;

} // namespace

// Returns false so that a reading method can record its reason and report failure in one
// statement.
bool ImageSource::fail(std::string why) {
  m_error = std::move(why);
  return false;
}

// The source refers to the caller's image, which must stay alive and unchanged in size while rows
// are read.
std::unique_ptr<ImageSource> memoryImageSource(const Image& image) {
  return std::make_unique<MemorySource>(image);
}

// The format is chosen by the file's first bytes, not its extension. On return either the source
// is set or the error says why not.
OpenedImage openImage(const std::filesystem::path& path) {
  OpenedImage r;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    r.error = path.string() + ": is a folder, not an image";
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = path.string() + ": cannot open (" + std::strerror(errno) + ")";
    return r;
  }
  std::vector<uint8_t> head(kMaxPpmHeaderBytes);
  in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  // A file shorter than the buffer ends the read early, which is normal; gcount() still tells how
  // many bytes are real.
  head.resize(size_t(in.gcount()));
  if (head.empty()) {
    r.error = path.string() + ": empty file";
    return r;
  }
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (head.size() >= sizeof kPngSignature &&
      std::memcmp(head.data(), kPngSignature, sizeof kPngSignature) == 0) {
    auto png = std::make_unique<PngSource>(path);
    // Opening the PNG here reports a bad header now rather than at the first row.
    if (const std::string e = png->open(); !e.empty()) {
      r.error = path.string() + ": broken or unsupported PNG image (" + e + ")";
      return r;
    }
    r.source = std::move(png);
    return r;
  }
  if (head.size() >= 2 && head[0] == 'P' && head[1] == '6') {
    // The header is parsed from the bytes in `head`, but the samples may run far beyond them, so
    // their presence is judged by the size of the whole file.
    const uint64_t size = std::filesystem::file_size(path, ec);
    PpmLayout layout;
    std::string e = ec ? std::string("cannot read its size") : readPpmHeader(head, size, layout);
    if (!e.empty()) {
      r.error = path.string() + ": " + e;
      return r;
    }
    r.source = std::make_unique<PpmSource>(path, layout);
    return r;
  }
  r.error = path.string() + ": not a PNG or binary PPM (P6) image";
  return r;
}

LoadedImage readWholeImage(ImageSource& source) {
  LoadedImage r;
  if (!source.restart()) {
    return failed(source.error());
  }
  r.image.width = source.width();
  r.image.height = source.height();
  r.image.pixels.resize(size_t(source.width()) * size_t(source.height()));
  for (int y = 0; y < source.height(); ++y) {
    if (!source.nextRow(&r.image.pixels[size_t(y) * size_t(source.width())])) {
      // Rows read so far are discarded: the caller gets a result with only the error, not a partly
      // filled image.
      return failed(source.error());
    }
  }
  return r;
}

LoadedImage parsePpm(std::span<const uint8_t> bytes) {
  PpmLayout layout;
  // The span is the entire file here, so its length serves as the file size, and the check makes
  // every row read below lie inside it.
  if (std::string e = readPpmHeader(bytes, bytes.size(), layout); !e.empty()) {
    return failed(std::move(e));
  }
  LoadedImage r;
  r.image.width = int(layout.width);
  r.image.height = int(layout.height);
  r.image.pixels.resize(size_t{layout.width} * layout.height);
  for (uint32_t y = 0; y < layout.height; ++y) {
    toPixels(bytes.data() + layout.dataOffset + size_t(y) * layout.width * 3,
             &r.image.pixels[size_t(y) * layout.width], int(layout.width));
  }
  return r;
}

LoadedImage loadImage(const std::filesystem::path& path) {
  OpenedImage opened = openImage(path);
  if (!opened.source) {
    return failed(std::move(opened.error));
  }
  return readWholeImage(*opened.source);
}

} // namespace vel::printraster
