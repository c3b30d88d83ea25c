// Printing an image file through the core: the image is read (PNG or binary
// PPM), scaled onto the page's printable area and handed band by band to the
// printer's virtual printer, which writes the job's stream to the printer's
// port. Shared by `vel print-raster`, its tests and its benchmark.
#pragma once

#include "printer_models.h"

#include "platform/gdi.h"
#include "platform/win_types.h"
#include "printer_settings/ntdevmode.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vel::printraster {

using vel::platform::Image;

// An image read from a file, or the reason it could not be read.
struct LoadedImage {
  Image image;
  std::string error;  // empty on success
};

// Largest image accepted (pixels), so a header cannot ask for gigabytes.
inline constexpr uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

// An image read row by row from the top, as the page is rendered, so only a
// row or two of it is in memory at a time. Single-threaded.
class ImageSource {
public:
  virtual ~ImageSource() = default;
  int width() const { return m_width; }   // pixels
  int height() const { return m_height; }
  // Goes back to the first row; called before the first row is read. False
  // when the image cannot be read (error() says why).
  virtual bool restart() = 0;
  // The next row, width() pixels of 0x00RRGGBB, into `row`. False when it
  // cannot be read (error() says why).
  virtual bool nextRow(uint32_t* row) = 0;
  const std::string& error() const { return m_error; }

protected:
  bool fail(std::string why); // keeps the reason; false
  int m_width = 0;
  int m_height = 0;
  std::string m_error;
};

// An image file opened for reading, or the reason it cannot be.
struct OpenedImage {
  std::unique_ptr<ImageSource> source; // null on failure
  std::string error;
};

// A PNG or PPM file, told apart by its first bytes; its header is checked
// here (for a PPM also that the file holds every row), its rows are read as
// they are wanted.
OpenedImage openImage(const std::filesystem::path& path);
// `image` (which must outlive the source) row by row.
std::unique_ptr<ImageSource> memoryImageSource(const Image& image);
// Every row of `source` into memory.
LoadedImage readWholeImage(ImageSource& source);

// A binary PPM (P6, maxval 255): every header field is checked and the data
// must hold width x height x 3 bytes.
LoadedImage parsePpm(std::span<const uint8_t> bytes);
// A PNG or PPM file, read whole.
LoadedImage loadImage(const std::filesystem::path& path);

// The choices of one print. Empty strings take the printer's defaults.
struct PrintSettings {
  std::string printer;  // empty: the first printer, or a new default printer
  std::string paper;    // "letter", "a4", ...
  std::string quality;  // "draft", "normal", "best"
  std::string media;    // "plain", ...
  bool mono = false;
  bool tricolour = false;  // the three-pen set (a tricolour cartridge only)
  std::filesystem::path output;  // empty: the port's default output file
};

// Called after each band: page (from 1), band (from 1) and bands per page.
using ProgressFunction = std::function<void(int page, int band, int bands)>;

struct PrintResult {
  bool ok = false;
  std::string error;             // what went wrong, for people
  std::string printer;           // the printer used
  bool installedPrinter = false; // a default printer was installed for it
  int pages = 0;
  uint64_t bytes = 0;            // size of the job's stream (when it went to a file)
  std::string output;            // where the stream went: a file, else the printer's port
  bool toFile = false;
  std::vector<std::string> notes; // choices the model changed
};

// The spooler's last error as a short text (with what is wrong with a
// settings file the spooler refused).
std::string spoolerErrorText(DWORD error);

// Installs printer `name` of `model` (its capability file) on `port`.
// Empty on success, else the reason.
std::string installPrinter(const std::string& name, const std::string& port,
                           const PrinterModel& model);

// The printer of a print: the one named, else the first installed, else a
// new one of the first model on a FILE: port (`installed` then says so).
struct ChosenPrinter {
  std::string name;
  std::string port;
  bool installed = false;
  std::string error; // empty on success
};
ChosenPrinter choosePrinter(const PrintSettings& settings);

// Prints `image` as one page with `settings`, reading its rows as the page
// is rendered.
PrintResult printImage(ImageSource& image, const PrintSettings& settings,
                       const ProgressFunction& progress = {});
PrintResult printImage(const Image& image, const PrintSettings& settings,
                       const ProgressFunction& progress = {});

// The devmode of a job printed through the printer's graphics driver: the
// printer named (or the first installed, else "vel") with its stored
// devmode (the default one when it has none), and the paper (letter, a4, legal, executive, a5, b5), quality,
// media and mono choices of `settings`. `error` names what was refused.
struct JobDevmode {
  NTDEVMODE devmode{};
  std::string printerName;
  std::vector<std::string> notes;
  std::string error;
};
JobDevmode jobDevmode(const PrintSettings& settings);

} // namespace vel::printraster
