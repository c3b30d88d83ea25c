// The engine's diagnostic files and the file functions QMFOpen and the rest.
//
// A path handed to QMFOpen is a system path ("c:\fellspardbg.tmg"); only its
// last component is used, as a file in the diagnostic folder. The folder and
// the file are opened without following links and created private (0700 and
// 0600), so a diagnostic switch can never write somewhere else.
#include "diagnostics.h"

#include "halftone/veltone.h"
#include "qm_internal.h"

#include "platform/byte_order.h"
#include "platform/folders.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::halftone {
namespace {

constexpr uint32_t kCounterFrequency = 1193182;
constexpr const char* kVersion = "A.03.20.001";

uint64_t steadyCounter() {
  auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count();
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * kCounterFrequency / 1000000000u);
}

std::atomic<uint64_t (*)()> g_counter{&steadyCounter};

uint32_t counterLow32() { return static_cast<uint32_t>(g_counter.load()()); }

HFILE toHandle(int fd) { return fd < 0 ? 0 : static_cast<HFILE>(fd + 1); }
int toFd(HFILE file) { return file <= 0 ? -1 : file - 1; }

// Last component of a system path, or empty when it names no file.
std::string fileNameOf(const char* path) {
  std::string s(path);
  size_t cut = s.find_last_of("\\/:");
  std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
  if (name == "." || name == "..") {
    return {};
  }
  return name;
}

int openFolder() {
  std::filesystem::path folder = diagnosticFolder();
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

const char* pick(uint32_t value, std::initializer_list<const char*> names, const char* otherwise) {
  return value < names.size() ? names.begin()[value] : otherwise;
}

// Appends `suffix` to the base path and opens that file.
HFILE openWithSuffix(THTDiagnostics* d, const char* suffix, int32_t create) {
  std::memcpy(d->path + d->pathLength, suffix, std::strlen(suffix) + 1);
  return QMFOpen(d->path, 2, create);
}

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

std::filesystem::path diagnosticFolder() {
  std::filesystem::path folder = platform::stateFolder() / "halftone-diagnostics";
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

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
    d->captureFile = openWithSuffix(d, ".inp", 1);
    d->rowsCaptured = 0;
    d->headerWritten = 0;
    d->captureOn = 1;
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
  // wrapped in between still gives the right interval); the scaling is done
  // in 64 bits so intervals longer than a third of a second stay right.
  uint64_t ticks = static_cast<uint32_t>(s->stop - s->start);
  s->total += static_cast<uint32_t>(ticks * 10000u / kCounterFrequency);
}

void stopwatchReset(THTStopwatch* s) { *s = THTStopwatch{}; }

uint32_t stopwatchElapsed(const THTStopwatch* s) { return s->total; }

void captureHeader(THTDiagnostics* d, const THTConfiguration& c) {
  if (d == nullptr || d->captureOn == 0 || d->headerWritten != 0) {
    return;
  }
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
      uint32_t colour = d->capturePalette[i];
      BYTE r = static_cast<BYTE>(colour >> 8), g = static_cast<BYTE>(colour >> 16),
           b = static_cast<BYTE>(colour >> 24);
      BYTE entry[8] = {0, static_cast<BYTE>(i), r, r, g, g, b, b};
      QMFWrite(d->captureFile, entry, sizeof entry);
    }
  }
  d->headerWritten = 1;
}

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

namespace testing {
void setPerformanceCounter(uint64_t (*counter)()) {
  g_counter = counter != nullptr ? counter : &steadyCounter;
}
} // namespace testing

} // namespace vel::halftone

HFILE QMFOpen(const char* path, int32_t mode, int32_t create) {
  std::string name = vel::halftone::fileNameOf(path);
  if (name.empty()) {
    return 0;
  }
  int folder = vel::halftone::openFolder();
  if (folder < 0) {
    return 0;
  }
  int fd = -1;
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (create == 0) {
    fd = ::openat(folder, name.c_str(), flags | (mode == 0 ? O_RDONLY : O_RDWR));
  }
  if (fd < 0) {
    fd = ::openat(folder, name.c_str(), flags | O_RDWR | O_CREAT | O_TRUNC, 0600);
  }
  ::close(folder);
  if (fd < 0) {
    return 0;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  if (mode != 0 && ::lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return 0;
  }
  return vel::halftone::toHandle(fd);
}

int32_t QMFClose(HFILE file) {
  int fd = vel::halftone::toFd(file);
  if (fd < 0) {
    return HFILE_ERROR;
  }
  return ::close(fd) == 0 ? 0 : HFILE_ERROR;
}

uint16_t QMFRead(HFILE file, void* buffer, uint32_t count) {
  int fd = vel::halftone::toFd(file);
  if (fd < 0) {
    return 0xFFFF;
  }
  ssize_t n = ::read(fd, buffer, count & 0xFFFF);
  return n < 0 ? 0xFFFF : static_cast<uint16_t>(n);
}

uint16_t QMFWrite(HFILE file, const void* buffer, uint32_t count) {
  int fd = vel::halftone::toFd(file);
  if (fd < 0) {
    return 0xFFFF;
  }
  ssize_t n = ::write(fd, buffer, count & 0xFFFF);
  return n < 0 ? 0xFFFF : static_cast<uint16_t>(n);
}

int32_t QMFSeek(HFILE file, int32_t origin, int32_t offset) {
  int fd = vel::halftone::toFd(file);
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  if (fd < 0 || origin < 0 || origin > 2 || ::lseek(fd, offset, whence) < 0) {
    return kHTPlatformError;
  }
  return 0;
}

int32_t QMQuarryVersion(char* buffer, void* /*context*/) {
  std::memcpy(buffer, vel::halftone::kVersion, 12);
  return 0;
}
