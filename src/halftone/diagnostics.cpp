// The engine's diagnostic files and the file functions QMFOpen and the rest.
//
// A path handed to QMFOpen is a system path ("c:\fellspardbg.tmg"); only its
// last component is used, as a file in the diagnostic folder. The folder is
// private (0700) and must not be a link; the stand-in's file functions create
// the file 0600 and never write through a link, so a diagnostic switch can
// never write somewhere else.
#include "diagnostics.h"

#include "halftone/veltone.h"
#include "qm_internal.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

namespace vel::halftone {
namespace {

// Writes timings, a dump of the configuration and a copy of the input rows to files, each switched
// on by a bit in a flags table. diagnosticsInit reads the flags and a base path and opens the
// files; the dump, capture and stopwatch functions then work on the shared THTDiagnostics, and
// diagnosticsEnd writes the totals, closes the files and clears the switches. The QMF functions do
// the file access and report a failed open as 0, a handle they later refuse, so a file that could
// not be opened loses its output but stops nothing.
constexpr const char* kVersion = "A.03.20.001";

uint32_t counterLow32() {
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  return count.u.LowPart;
}

// Falls back to 1 because stopwatchStop divides by the result.
uint64_t counterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart > 0 ? static_cast<uint64_t>(frequency.QuadPart) : 1;
}

// Last component of a system path, or empty when it names no file.
std::string fileNameOf(const char* path) {
  std::string s(path);
  // The colon separates too, so "c:x.tmg" gives "x.tmg"; a path that ends in a separator gives an
  // empty name.
  size_t cut = s.find_last_of("\\/:");
  std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
  // These would name the folder itself or its parent.
  if (name == "." || name == "..") {
    return {};
  }
  return name;
}

// The file `name` in the diagnostic folder, or empty when the folder is not
// a real folder of its own.
std::string diagnosticFile(const std::string& name) {
  std::filesystem::path folder = diagnosticFolder();
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder fails this test, as does a missing
  // folder.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) {
    return {};
  }
  return (folder / name).string();
}

void writeText(HFILE file, const char* text) {
  QMFWrite(file, text, static_cast<uint32_t>(std::strlen(text)));
}

template <typename... Args>
void writeLine(HFILE file, const char* format, Args... args) {
  char line[160];
  std::snprintf(line, sizeof line, format, args...);
  writeText(file, line);
}

// Values outside the list get `otherwise`. The callers pass string literals, which outlive the
// list, so the returned pointer stays valid.
const char* pick(uint32_t value, std::initializer_list<const char*> names, const char* otherwise) {
  return value < names.size() ? names.begin()[value] : otherwise;
}

// Appends `suffix` to the base path and opens that file.
HFILE openWithSuffix(THTDiagnostics* d, const char* suffix, int32_t create) {
  // Only the part after pathLength is overwritten, so one base serves all the files: "x" gives
  // "x.tmg", then "x.cfg". The buffer needs room for the suffix and its NUL beyond kMaxBasePath.
  std::memcpy(d->path + d->pathLength, suffix, std::strlen(suffix) + 1);
  return QMFOpen(d->path, 2, create);
}

// The memory stays locked for as long as the stopwatch is in use. When the lock fails the slot is
// cleared, because releaseStopwatches unlocks each slot that is not null.
void allocateStopwatch(THTDiagnostics* d, int i, THTStopwatch** out) {
  void* data = nullptr;
  if (QMAllocMemory(sizeof(THTStopwatch), &d->stopwatchMemory[i]) != 0) {
    return;
  }
  if (QMLockMemory(d->stopwatchMemory[i], &data) != 0) {
    QMDisposeMemory(d->stopwatchMemory[i]);
    d->stopwatchMemory[i] = nullptr;
    return;
  }
  *out = static_cast<THTStopwatch*>(data);
}

void releaseStopwatches(THTDiagnostics* d) {
  for (CSMemObject*& memory : d->stopwatchMemory) {
    if (memory != nullptr) {
      QMUnlockMemory(memory);
      QMDisposeMemory(memory);
      memory = nullptr;
    }
  }
  d->pixelStopwatch = nullptr;
  d->halftoneStopwatch = nullptr;
}

} // namespace

// Sets the permissions only when it has just made the folder; one that already exists keeps its
// own. Errors are not reported here but show up when diagnosticFile tests the folder.
std::filesystem::path diagnosticFolder() {
  std::filesystem::path folder = platform::stateFolder() / "halftone-diagnostics";
  std::error_code ec;
  if (std::filesystem::create_directory(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  return folder;
}

// A flags table that is missing or shorter than two bytes counts as all switches off, and a
// missing or empty path also ends the setup before a file is opened.
void diagnosticsInit(THTDiagnostics* d) {
  d->captureRowLimit = kCaptureRowLimit;
  std::span<const BYTE> bytes;
  uint32_t flags = 0;
  if (loadTable(kDiagnosticFlagsTable, &d->resourceHandle, &bytes) == 0 && bytes.size() >= 2) {
    flags = static_cast<uint32_t>(bytes[0] | (bytes[1] << 8));
  }
  releaseTable(&d->resourceHandle);
  if (flags == 0) {
    return;
  }
  std::span<const BYTE> path;
  if (loadTable(kDiagnosticPathTable, &d->pathResource, &path) != 0) {
    return;
  }
  std::memset(d->path, 0, sizeof d->path);
  size_t length = 0;
  // Skip the length byte; copy up to the NUL, never past the table's end.
  for (size_t i = 1; i < path.size() && path[i] != 0 && length < kMaxBasePath; ++i) {
    d->path[length++] = static_cast<char>(path[i]);
  }
  d->pathLength = static_cast<uint16_t>(length);
  releaseTable(&d->pathResource);
  if (length == 0) {
    return;
  }
  // Timing needs both stopwatches; if either is missing, the other is given back and timing stays
  // off.
  if ((flags & kDiagnosticTiming) != 0) {
    allocateStopwatch(d, 0, &d->pixelStopwatch);
    allocateStopwatch(d, 1, &d->halftoneStopwatch);
    if (d->pixelStopwatch != nullptr && d->halftoneStopwatch != nullptr) {
      stopwatchReset(d->pixelStopwatch);
      stopwatchReset(d->halftoneStopwatch);
      d->timingOn = 1;
      d->timingFile = openWithSuffix(d, ".tmg", 0);
    } else {
      releaseStopwatches(d);
    }
  }
  if ((flags & kDiagnosticDump) != 0) {
    d->dumpOn = 1;
    d->dumpFile = openWithSuffix(d, ".cfg", 0);
  }
  if ((flags & kDiagnosticCapture) != 0) {
    // Passing 1 starts the capture file afresh, while the timing and dump files are opened with 0
    // and grow at the end.
    d->captureFile = openWithSuffix(d, ".inp", 1);
    d->rowsCaptured = 0;
    d->headerWritten = 0;
    d->captureOn = 1;
    // Entries that are not set later are written as black.
    std::memset(d->capturePalette, 0, sizeof d->capturePalette);
  }
}

void diagnosticsDump(THTDiagnostics* d, const THTConfiguration& c, uint32_t architecture) {
  if (d == nullptr || d->dumpOn == 0) {
    return;
  }
  HFILE f = d->dumpFile;
  char version[16];
  QMQuarryVersion(version, nullptr);
  writeText(f, "Fellspar Configuration: \n");
  writeLine(f, "Quarry Version:             %s\n", version);
  const char* arch = " System Architecture:         Invalid\n";
  switch (architecture) {
  case kArchIntel386: arch = " System Architecture:         Intel 386\n"; break;
  case kArchIntel486: arch = " System Architecture:         Intel 486\n"; break;
  case kArchIntelPentium: arch = " System Architecture:         Intel Pentium\n"; break;
  case kArchIntelPentiumMMX: arch = " System Architecture:         Intel Pentium MMX\n"; break;
  default: break;
  }
  writeText(f, arch);
  writeText(f, pick(c.inputFormat,
                    {" Input Format:                RGB Chunky Row\n", " Input Format:                RGB 32\n",
                     " Input Format:                RGB Index 8\n"},
                    " Input Format:                not defined\n"));
  writeLine(f, " Horizontal Input Resolution: %5d\n", c.xInputResolution);
  writeLine(f, " Vertical Input Resolution:   %5d\n", c.yInputResolution);
  writeLine(f, " Max Input Raster Width:      %5d\n", c.maxInputRasterWidth);
  writeLine(f, " Number of Dyes:              %5d\n", c.dyeCount);
  for (int i = 0; i < c.dyeCount && c.dyes != nullptr; ++i) {
    const THTDye& dye = c.dyes[i];
    // The picked string is itself the format and takes the dye number.
    writeLine(f,
              pick(dye.dyeType,
                   {"  Dye: %d                      K High\n", "  Dye: %d                     K Low\n",
                    "  Dye: %d                     C High\n", "  Dye: %d                     C Low\n",
                    "  Dye: %d                     M High\n", "  Dye: %d                     M Low\n",
                    "  Dye: %d                     Y High\n", "  Dye: %d                     Y Low\n"},
                   "  Dye: %d                     not defined\n"),
              i);
    writeLine(f, "  Levels Per Pixel:           %5d\n", dye.levels);
    writeLine(f, "  Horizontal Resolution:      %5d\n", dye.xResolution);
    writeLine(f, "  Vertical Resolution:        %5d\n", dye.yResolution);
  }
  writeText(f, pick(c.algorithm,
                    {" Halftoning Algorithm:        Bayer \n", " Halftoning Algorithm:        Cluster \n",
                     " Halftoning Algorithm:        Error Diffusion \n", " Halftoning Algorithm:        IMED \n",
                     " Halftoning Algorithm:        FDAC \n", " Halftoning Algorithm:        Springs \n",
                     " Halftoning Algorithm:        Springs with FED\n",
                     " Halftoning Algorithm:        Plane Dependent FED \n"},
                    " Halftoning Algorithm:        not defined\n"));
  writeText(f, pick(c.media,
                    {" Media Type:                  Plain \n", " Media Type:                  Old Special \n",
                     " Media Type:                  Lomar \n", " Media Type:                  Transparency \n",
                     " Media Type:                  Glossy \n", " Media Type:                  Mirrit \n",
                     " Media Type:                  Nessek \n", " Media Type:                  Ovlin \n",
                     " Media Type:                  Varel Media \n"},
                    " Media Type:                  not defined\n"));
  const char* product = " Product Type:                not defined\n";
  static const char* const kProducts[] = {
      " Product Type:                Mono RV \n",       " Product Type:                Mono Arvel \n",
      " Product Type:                Color Arvel \n",   " Product Type:                One Pen RV \n",
      " Product Type:                Two Pen RV \n",    " Product Type:                Bisk \n",
      " Product Type:                One PC Corlin \n", " Product Type:                Two PC Corlin \n",
      " Product Type:                Dunmar \n",        " Product Type:                Elsk \n",
      " Product Type:                Gorvik \n",        " Product Type:                Hirvo \n",
      " Product Type:                Istrel \n",        " Product Type:                Fenwold \n",
      nullptr,
      nullptr,
      " Product Type:                Jaskor \n",        " Product Type:                Jaskor Plus \n",
      " Product Type:                Kellup \n"};
  // Codes 14 and 15 hold null and, like codes past 18, print as not defined.
  if (c.product < std::size(kProducts) && kProducts[c.product] != nullptr) {
    product = kProducts[c.product];
  }
  writeText(f, product);
  writeText(f, pick(c.printQuality,
                    {" Print Quality:               Best \n", " Print Quality:               Normal \n",
                     " Print Quality:               Draft \n"},
                    " Print Quality:               not defined\n"));
  writeText(f, pick(c.slider,
                    {" Slider Setting:              Darkest \n", " Slider Setting:              Dark \n",
                     " Slider Setting:              Middle \n", " Slider Setting:              Light \n",
                     " Slider Setting:              Lightest \n"},
                    " Slider Setting:              not defined \n"));
  writeText(f, c.grayscaleFlag != 0 ? " GrayscaleFlag:              True \n"
                                    : " GrayscaleFlag:              False \n");
  writeText(f, "\n");
}

void diagnosticsEnd(THTDiagnostics* d) {
  if (d == nullptr) {
    return;
  }
  // The totals are read before releaseStopwatches gives back the memory they are in, and written
  // before the file is closed.
  if (d->timingOn != 0) {
    writeLine(d->timingFile, "Pixel Gen Elapsed Time: %d\n", stopwatchElapsed(d->pixelStopwatch));
    writeLine(d->timingFile, "   Dither Elapsed Time: %d\n", stopwatchElapsed(d->halftoneStopwatch));
    releaseStopwatches(d);
  }
  if (d->captureOn != 0) {
    QMFClose(d->captureFile);
  }
  if (d->timingOn != 0) {
    QMFClose(d->timingFile);
  }
  if (d->dumpOn != 0) {
    QMFClose(d->dumpFile);
  }
  // With the switches cleared, a second call does nothing.
  d->timingOn = d->captureOn = d->dumpOn = 0;
  d->timingFile = d->captureFile = d->dumpFile = 0;
}

void stopwatchStart(THTStopwatch* s) {
  s->state = 1;
  s->start = counterLow32();
}

void stopwatchStop(THTStopwatch* s) {
  s->state = 2;
  s->stop = counterLow32();
  // The difference of the low words is taken modulo 2^32 (a counter that
  // wrapped in between still gives the right interval); it is scaled to
  // tenths of a millisecond by the counter's own frequency, in 64 bits.
  uint64_t ticks = static_cast<uint32_t>(s->stop - s->start);
  // Each interval is rounded down, so one shorter than a tenth of a millisecond adds nothing. At
  // 10 MHz, 25000 ticks add 25, that is 2.5 ms. An interval must stay below one full wrap of the
  // low word, about 429 seconds at that frequency.
  s->total += static_cast<uint32_t>(ticks * 10000u / counterFrequency());
}

void stopwatchReset(THTStopwatch* s) { *s = THTStopwatch{}; }

uint32_t stopwatchElapsed(const THTStopwatch* s) { return s->total; }

// Runs once, before the first row, because captureRow needs the bytesPerPixel set here. Palette
// entries must be in place by then; later ones no longer reach the file.
void captureHeader(THTDiagnostics* d, const THTConfiguration& c) {
  if (d == nullptr || d->captureOn == 0 || d->headerWritten != 0) {
    return;
  }
  // Chunky rows are written as three separate channels, each with one byte a pixel.
  d->bytesPerPixel = c.inputFormat == kInputRGB32 ? 4 : 1;
  BYTE header[11] = {1, 2, 0, 3, static_cast<BYTE>(c.inputFormat)};
  vel::storeLE16(header + 5, c.xInputResolution);
  vel::storeLE16(header + 7, c.yInputResolution);
  vel::storeLE16(header + 9, c.maxInputRasterWidth);
  QMFWrite(d->captureFile, header, sizeof header);
  if (c.inputFormat == kInputRGBIndex8) {
    BYTE intro[9] = {10};
    QMFWrite(d->captureFile, intro, sizeof intro);
    for (uint32_t i = 0; i < 256; ++i) {
      // Red is in bits 8 to 15, green in 16 to 23 and blue in 24 to 31: 0x30201000 is red 0x10,
      // green 0x20, blue 0x30.
      uint32_t colour = d->capturePalette[i];
      BYTE r = static_cast<BYTE>(colour >> 8), g = static_cast<BYTE>(colour >> 16),
           b = static_cast<BYTE>(colour >> 24);
      // Each channel byte is written twice, which widens it to 16 bits: 0x80 becomes 0x8080 and
      // 255 becomes 65535.
      BYTE entry[8] = {0, static_cast<BYTE>(i), r, r, g, g, b, b};
      QMFWrite(d->captureFile, entry, sizeof entry);
    }
  }
  d->headerWritten = 1;
}

// The header is written even when the row itself is then skipped. Blank rows are left out only
// until a first row has been captured; later ones are kept, so the spacing between printed rows
// survives. Once captureRowLimit rows are counted, nothing more is added.
void captureRow(THTDiagnostics* d, const THTConfiguration& c, uint16_t pixelCount, bool blank,
                const BYTE* const rows[3]) {
  if (d == nullptr || d->captureOn == 0) {
    return;
  }
  captureHeader(d, c);
  if (d->rowsCaptured >= d->captureRowLimit || (d->rowsCaptured == 0 && blank)) {
    return;
  }
  uint32_t bytes = uint32_t{pixelCount} * d->bytesPerPixel;
  int channels = c.inputFormat == kInputRGBChunkyRow ? 3 : 1;
  for (int i = 0; i < channels; ++i) {
    if (rows[i] != nullptr) {
      QMFWrite(d->captureFile, rows[i], bytes);
    }
  }
  ++d->rowsCaptured;
}

void capturePaletteEntry(THTDiagnostics* d, uint32_t colour, uint32_t index) {
  if (d != nullptr && d->captureOn != 0 && index < 256) {
    d->capturePalette[index] = colour;
  }
}

} // namespace vel::halftone

// With create 0 an existing file is opened with its contents, and a new one is made only when that
// fails; any other value starts with an empty file. Failure is returned as 0, not HFILE_ERROR, and
// the other QMF functions refuse handles of 0 or less.
HFILE QMFOpen(const char* path, int32_t mode, int32_t create) {
  std::string name = vel::halftone::fileNameOf(path);
  std::string file = name.empty() ? std::string() : vel::halftone::diagnosticFile(name);
  if (file.empty()) {
    return 0;
  }
  HFILE f = HFILE_ERROR;
  if (create == 0) {
    f = _lopen(file.c_str(), mode);
  }
  if (f == HFILE_ERROR) {
    f = _lcreat(file.c_str(), 0);
    if (f == HFILE_ERROR) {
      return 0;
    }
  }
  // Mode 0 is reading and stays at the start; for other modes the position moves to the end, so
  // writes add to what is there.
  if (mode != 0 && _llseek(f, 0, FILE_END) == HFILE_ERROR) {
    _lclose(f);
    return 0;
  }
  return f;
}

int32_t QMFClose(HFILE file) { return file <= 0 ? HFILE_ERROR : _lclose(file); }

uint16_t QMFRead(HFILE file, void* buffer, uint32_t count) {
  return file <= 0 ? 0xFFFF : static_cast<uint16_t>(_lread(file, buffer, count & 0xFFFF));
}

// Only the low 16 bits of count are used, so one call writes at most 65535 bytes. 0xFFFF means
// failure, and the cast turns HFILE_ERROR from _lwrite into the same value.
uint16_t QMFWrite(HFILE file, const void* buffer, uint32_t count) {
  return file <= 0 ? 0xFFFF
                   : static_cast<uint16_t>(_lwrite(file, static_cast<const char*>(buffer), count & 0xFFFF));
}

// Takes origin before offset, the reverse of _llseek.
int32_t QMFSeek(HFILE file, int32_t origin, int32_t offset) {
  if (file <= 0 || _llseek(file, offset, origin) == HFILE_ERROR) {
    return kHTPlatformError;
  }
  return 0;
}

// Copies 11 characters and the NUL, so the buffer needs at least 12 bytes.
int32_t QMQuarryVersion(char* buffer, void* /*context*/) {
  std::memcpy(buffer, vel::halftone::kVersion, 12);
  return 0;
}
