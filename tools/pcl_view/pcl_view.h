// PCL inspector: parses a printer stream into its commands, decodes the raster
// rows (methods 0, 2, 3 and 9, one seed row per plane), rebuilds the planes of
// each page from the configure-raster-data record (or the simple colour
// planes) and renders them, and a composite of the page, as images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vel::pcl {

// One command of the stream. Text between commands (job-control lines, form
// feeds) is a command of kind Text.
struct PclCommand {
  enum class Kind { Reset, Parameterised, TwoCharacter, Text };
  Kind kind = Kind::Text;
  size_t offset = 0;      // of the escape byte (or of the text)
  char parameter = 0;     // '*', '&', '%', ...
  char group = 0;         // 'b', 'r', 'l', ...; 0 for E%#X and the like
  char terminator = 0;    // upper case
  bool combined = false;  // continues the previous command's family
  bool hasValue = false;
  bool explicitSign = false; // the value was written with + or -
  int32_t value = 0;
  std::vector<uint8_t> data; // bytes carried by *b#V/W, *g#W, *o#W; the text of a Text

  bool is(char p, char g, char t) const {
    return kind == Kind::Parameterised && parameter == p && group == g && terminator == t;
  }
  // "E*b3M", "E*p+600X", "E E", "text(12)".
  std::string describe() const;
};

struct ParsedStream {
  std::vector<PclCommand> commands;
  std::string error; // empty when the whole stream parsed
  size_t errorOffset = 0;
};

// Parses the whole stream; on a malformed command it stops with `error` set
// and keeps the commands before it.
ParsedStream parsePcl(std::span<const uint8_t> stream);

// The commands as "E*b3M" lines, in order (the data left out).
std::vector<std::string> listCommands(const ParsedStream& parsed);

struct RasterComponent {
  uint16_t horizontalDpi = 0;
  uint16_t verticalDpi = 0;
  uint16_t levels = 2;
  int bitPlanes = 1;      // planes per scanline: 1 for 2 levels, 2 for 3-4, 3 for 5-8
  int scanlinesPerRow = 1; // vertical resolution over the row rate
};

// A decoded page: planes in the order the rows send them (per component in
// its record order: per scanline, its bit planes from the lowest bit up).
struct RasterPage {
  std::vector<RasterComponent> components; // K, C, M, Y[, light C, light M]; CMY for 3
  std::string inks;                         // one letter per component: K C M Y, c m light dyes
  int rows = 0;                             // raster rows, blank skips included
  std::vector<std::vector<uint8_t>> planes; // per plane: rows x planeBytes[p]
  std::vector<size_t> planeBytes;
  int compressedBytes = 0; // data bytes of the page's row transfers
};

struct DecodedJob {
  ParsedStream parsed;
  std::vector<RasterPage> pages;
  std::vector<std::string> errors; // decoding faults (bad data, too many planes)
};

// How much one decoded page may hold: a damaged stream asks for no more
// (the defaults take a Letter sheet at 600 dpi; a fuzzer asks for less).
struct DecodeLimits {
  int maxPageRows = 200000;
  size_t maxPagePlaneBytes = size_t{512} << 20;
};

// Decodes every page of the stream. A page ends at a form feed, E&l0H, a
// reset or the end of the stream, once it holds raster rows.
DecodedJob decodeJob(std::span<const uint8_t> stream, const DecodeLimits& limits = {});

// A plane as an image: set bits black.
struct InspectImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels; // 0x00RRGGBB, top-down
};
// Images of over 200 M pixels are not drawn: they come back empty.
InspectImage planeImage(const RasterPage& page, size_t plane);
// The page at its finest resolution, inks subtracted from white.
InspectImage compositeImage(const RasterPage& page);
// The mean darkness (0 white .. 1 black) of a box of the composite.
double meanDarkness(const InspectImage& image, int left, int top, int right, int bottom);

// Writes plane-<page>-<n>.png and page-<page>.png into `folder`; false when
// a file cannot be written.
bool writePagePngs(const DecodedJob& job, const std::filesystem::path& folder);

} // namespace vel::pcl
