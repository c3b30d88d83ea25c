// The raster part of a page in the PCL stream: raster mode set-up (the
// configure-raster-data record or the model's raster entries), rows with
// blank-row skipping and seed rows, plane transfers (combined or not),
// vertical moves, the switch between full-colour and black-only raster inside
// a page, and the end of the page. The encapsulator drives it and routes its
// bytes to the job's output path.
//
// Results: 0 or a negative code: -1200 vertical moves not allowed or a
// horizontal move asked, -1202 no compression method, -1203 raster mode not
// supported, -1204 upward move not allowed, -1211 escape-table entry missing
// or longer than its slot, -1212 plane index or plane length beyond the
// buffers of the raster mode; write errors of the output as they come. Each
// of these codes is also recorded as an internal error (pclError).
#pragma once

#include "core/capability_records.h"
#include "core/virtual_printer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

inline constexpr int32_t kPclErrMoveNotAllowed = -1200;
inline constexpr int32_t kPclErrResolution = -1201;
inline constexpr int32_t kPclErrNoCompression = -1202;
inline constexpr int32_t kPclErrRasterMode = -1203;
inline constexpr int32_t kPclErrUpwardMove = -1204;
inline constexpr int32_t kPclErrTopOfPage = -1206;
inline constexpr int32_t kPclErrQuality = -1208;
inline constexpr int32_t kPclErrEscapeEntry = -1211;
inline constexpr int32_t kPclErrPlane = -1212;

namespace vel::pcl {

inline constexpr size_t kMaxRasterPlanes = 18;

class DotCounter;

// Records an internal error of the stream or the page set-up (source
// "pcldencp" and the caller's line, taken by the default argument, in the
// settings store) and answers code.
int32_t pclError(int32_t code, int line = __builtin_LINE());

// Where the stream's bytes go (the job's output path).
class PclOutput {
public:
  virtual ~PclOutput() = default;
  virtual int32_t write(const void* bytes, size_t length) = 0;
  virtual int32_t flush() { return 0; }
};

// Escape-table entry n of the model, checked against the table and its slot.
int32_t sendEscapeEntry(PclOutput& out, const EscStruct& table, size_t n);

enum class Compression { None, PackBits, DeltaRow, ReplacementDelta };

// The method of EncapsulatorData word 2 (bits 0x10, 0x08, 0x04, 0x01 in this
// order); false when none is set.
bool compressionFromWord(DWORD word2, Compression& method);

class RasterStream {
public:
  // The page values the stream needs from the page and its print mode.
  struct Page {
    WORD rasterVerticalDpi = 300;
    WORD unit = 300;          // PCL units per inch of cursor moves
    int orientationCode = 0;  // 0 upright, 1 rotated 270, 3 rotated 90
    DWORD modeSelector = 0;   // print-mode word selecting entry 60..63
    DWORD blackOnlyExclusion = 0; // 4 or 5: no black-only areas
    bool xDoubling = false;   // colour entries doubled in x after a black-only switch
    WORD paperCode = 1;
    // The next run of rows with black and no colour at or after `from`;
    // 0xFFFF in both when none (PageScanInfo::GetNextKArea).
    std::function<void(WORD from, WORD* first, WORD* last)> nextBlackArea;
  };

  RasterStream(PclOutput& out, const EscStruct& escapes, const EncapsulatorData& data, DWORD options);

  // Starts a page: row counter 0, no black-only area active, the first area
  // looked up.
  void startPage(const Page& page);
  // The same for the page kept (the start position of the page).
  void restartPage();
  // Where the set bits of every plane sent are counted (null: nowhere). The
  // counter outlives the stream's pages.
  void setDotCounter(DotCounter* counter) { m_dots = counter; }
  // The raster mode set last (kept after the end of the page).
  const GraphicsModeInfo& mode() const { return m_mode; }

  int32_t SetGraphicsMode(const GraphicsModeInfo& mode);
  int32_t BeginRasterRow(WORD planes, WORD blackPlanes, SHORT* lastPlane, DWORD flags);
  int32_t SendRasterPlane(const BYTE* bytes, WORD length, WORD used, WORD plane);
  int32_t MoveVertical(int32_t dx, int32_t dy);
  int32_t FinishPage();

  // Forgets the cached blank rows (a job opens).
  void forgetCachedRows();
  WORD rowCounter() const { return m_rowCounter; }

private:
  struct PlaneBuffers {
    std::vector<uint8_t> seed;
    std::vector<uint8_t> work;   // the row after inverting and mirroring
    std::vector<uint8_t> copy;   // the compressors' own copy of it
    std::vector<uint8_t> output;
    bool previousBlank = true;
  };
  struct CachedRow {
    size_t rawLength = 0;
    size_t compressedLength = 0;
    std::array<uint8_t, 32> bytes{};
  };

  int32_t write(const void* bytes, size_t length);
  int32_t writeText(const char* text);
  int32_t writeNumber(const char* prefix, int64_t value, const char* suffix, bool explicitSign = false);
  int32_t entry(size_t n) { return sendEscapeEntry(m_out, m_escapes, n); }
  int32_t sendCompressionMethod(bool omitSeedSourceForFormat1);
  int32_t sendConfigureRasterData(const GraphicsModeInfo& mode, bool doubleX);
  int32_t switchBlackOnly(bool toFull);
  int32_t transfer(WORD plane, const uint8_t* bytes, size_t length);
  int32_t closeCombined();
  void allocateBuffers();
  void freeBuffers();
  void zeroSeeds();
  bool blackOnlyAreasOn() const;

  PclOutput& m_out;
  const EscStruct& m_escapes;
  DWORD m_word3 = 0;
  DWORD m_word4 = 0;
  DWORD m_options = 255;
  bool m_hasMethod = false;
  Compression m_method = Compression::None;
  Page m_page;

  WORD m_rowCounter = 0;
  WORD m_blackFirst = 0xFFFF;
  WORD m_blackLast = 0xFFFF;
  bool m_blackActive = false;

  bool m_modeSet = false;
  GraphicsModeInfo m_mode{};
  bool m_combinedOpen = false;
  bool m_blankRun = false;
  WORD m_pendingBlank = 0;

  WORD m_blackPlanes = 0;
  SHORT m_lastPlane = 0;
  DWORD m_rowFlags = 0;
  size_t m_blackRowBytes = 0;
  size_t m_colourRowBytes = 0;
  size_t m_modeBlackPlanes = 0;
  std::vector<PlaneBuffers> m_planes;
  std::array<CachedRow, 2> m_cached{};
  DotCounter* m_dots = nullptr;
};

} // namespace vel::pcl
