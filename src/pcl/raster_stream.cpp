// The raster part of a page in the PCL stream.
#include "pcl/raster_stream.h"

#include "core/engine_records.h"
#include "halftone/qm_platform.h"
#include "pcl/dot_count_log.h"
#include "pcl/row_compression.h"
#include "platform/byte_order.h"
#include "printer_settings/internal_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vel::pcl {

namespace {

constexpr uint8_t kEscape = 0x1B;

// Depths not listed here, such as 1, 2 and 64, count as two levels. The result ends up in the last
// byte of each component's entry in the configure record.
int levelsOfDepth(DWORD depth) {
  switch (depth) {
  case 16: return 3;
  case 32: return 4;
  case 128: return 8;
  default: return 2;
  }
}

// The row mirrored left to right (bytes reversed and the bits of each byte)
// by the core's QMPlaneMirror, over the whole row whatever its used length.
void mirrorPlane(uint8_t* row, WORD length) {
  THTPlane plane{row, length, 0, length, 0};
  QMPlaneMirror(&plane);
}

bool is600x300(const GraphicsModeInfo& mode) { return mode.entry[0].x == 600 && mode.entry[0].y == 300; }

} // namespace

// Returns the code it was given, so that a failing check can log and leave in a single return
// statement.
int32_t pclError(int32_t code, int line) {
  TvnLogInternalError(code, u"pcldencp", line);
  return code;
}

// A slot is a little-endian 16-bit length followed by that many bytes. An empty slot sends nothing
// and counts as success, so callers need not know which entries the table fills.
int32_t sendEscapeEntry(PclOutput& out, const EscStruct& table, size_t n) {
  if (n >= kEscEntryCount)
    return pclError(kPclErrEscapeEntry);
  const uint8_t* slot = table.bytes + n * kEscEntrySize;
  const uint16_t length = vel::loadLE16(slot);
  // The length comes from the table itself, so it is bounded before it decides how many bytes are
  // read from the slot.
  if (length > kEscEntryMaxBytes)
    return pclError(kPclErrEscapeEntry);
  return length == 0 ? 0 : out.write(slot + 2, length);
}

// Several bits may be set and the highest one tested wins: 0x0C gives DeltaRow, not PackBits. On
// false the caller's method is left untouched; SetGraphicsMode later turns that into
// kPclErrNoCompression.
bool compressionFromWord(DWORD word2, Compression& method) {
  if (word2 & 0x10)
    method = Compression::ReplacementDelta;
  else if (word2 & 0x08)
    method = Compression::DeltaRow;
  else if (word2 & 0x04)
    method = Compression::PackBits;
  else if (word2 & 0x01)
    method = Compression::None;
  else
    return false;
  return true;
}

RasterStream::RasterStream(PclOutput& out, const EscStruct& escapes, const EncapsulatorData& data,
                           DWORD options)
    : m_out(out), m_escapes(escapes), m_word3(data.word[3]), m_word4(data.word[4]), m_options(options) {
  m_hasMethod = compressionFromWord(data.word[2], m_method);
}

void RasterStream::startPage(const Page& page) {
  m_page = page;
  // The resolution is a divisor in the row conversions below, so it must not stay zero. It is
  // settled first because the unit falls back to it.
  if (m_page.rasterVerticalDpi == 0)
    m_page.rasterVerticalDpi = 300;
  if (m_page.unit == 0)
    m_page.unit = m_page.rasterVerticalDpi;
  restartPage();
}

// Puts the row counter back to the top and asks for the first black-only area. 0xFFFF in both
// bounds means that no area is waiting; it also stays that way when the page has no nextBlackArea
// callback.
void RasterStream::restartPage() {
  m_rowCounter = 0;
  m_blackActive = false;
  m_blackFirst = m_blackLast = 0xFFFF;
  if (blackOnlyAreasOn() && m_page.nextBlackArea)
    m_page.nextBlackArea(0, &m_blackFirst, &m_blackLast);
}

bool RasterStream::blackOnlyAreasOn() const {
  return (m_word4 & 0x40) && m_page.blackOnlyExclusion != 4 && m_page.blackOnlyExclusion != 5;
}

int32_t RasterStream::write(const void* bytes, size_t length) {
  return length == 0 ? 0 : m_out.write(bytes, length);
}

int32_t RasterStream::writeText(const char* text) { return write(text, std::strlen(text)); }

// Numbers are signed decimal without leading zeros; a relative move carries
// its sign in front of the digits, never twice.
int32_t RasterStream::writeNumber(const char* prefix, int64_t value, const char* suffix, bool explicitSign) {
  char text[48];
  const char* sign = explicitSign ? (value < 0 ? "-" : "+") : (value < 0 ? "-" : "");
  const unsigned long long magnitude =
      value < 0 ? static_cast<unsigned long long>(-value) : static_cast<unsigned long long>(value);
  const int n = std::snprintf(text, sizeof text, "%s%s%llu%s", prefix, sign, magnitude, suffix);
  return write(text, static_cast<size_t>(n));
}

// Replacement delta is the one method that also needs a seed source command, unless the caller
// asks to leave it out.
int32_t RasterStream::sendCompressionMethod(bool omitSeedSource) {
  const char* text = nullptr;
  switch (m_method) {
  case Compression::PackBits: text = "\x1b*b2M"; break;
  case Compression::DeltaRow: text = "\x1b*b3M"; break;
  case Compression::ReplacementDelta: text = "\x1b*b9M"; break;
  case Compression::None: text = "\x1b*b0M"; break;
  }
  int32_t rc = writeText(text);
  if (rc >= 0 && m_method == Compression::ReplacementDelta && !omitSeedSource)
    rc = writeText("\x1b*b0S");
  return rc;
}

// Sends ESC*g#W and a record of two header bytes plus six bytes per component. Four components
// give 2 + 6 * 4 = 26 bytes, so the command reads ESC*g26W.
int32_t RasterStream::sendConfigureRasterData(const GraphicsModeInfo& mode, bool doubleX) {
  std::array<int, 6> order{};
  int count = 0;
  uint8_t format = 2;
  if (!(m_word3 & 0x40)) {
    switch (mode.components) {
    case 1:
      // A single component of depth 2 needs no record: nothing is sent and the call succeeds.
      if (mode.entry[0].depth == 2)
        return 0;
      if (mode.entry[0].depth != 1 && mode.entry[0].depth != 32)
        return pclError(kPclErrRasterMode);
      order = {0};
      count = 1;
      break;
    case 3: order = {1, 2, 3}; count = 3; break;
    case 4: order = {0, 1, 2, 3}; count = 4; break;
    case 6: order = {0, 1, 2, 3, 4, 5}; count = 6; break;
    default: return pclError(kPclErrRasterMode);
    }
  } else {
    format = 1;
    if (mode.components == 1) {
      order = {0};
      count = 1;
    } else if (mode.components == 4) {
      // Format 1 wants the component of entry 0 last, whereas format 2 above sends it first.
      order = {1, 2, 3, 0};
      count = 4;
    } else {
      return pclError(kPclErrRasterMode);
    }
  }
  uint8_t record[2 + 6 * 6];
  record[0] = format;
  record[1] = static_cast<uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    const int e = order[static_cast<size_t>(i)];
    const auto& entry = mode.entry[e];
    // Doubling skips entry 0, so 600 becomes 1200 for entries 1 and up, and a one-component record
    // is never doubled.
    const WORD x = static_cast<WORD>(doubleX && e >= 1 ? entry.x * 2 : entry.x);
    uint8_t* p = record + 2 + 6 * i;
    // The record is big-endian, unlike the lengths in the escape table.
    vel::storeBE16(p, x);
    vel::storeBE16(p + 2, entry.y);
    p[4] = 0;
    p[5] = static_cast<uint8_t>(levelsOfDepth(entry.depth));
  }
  const size_t size = 2 + 6 * static_cast<size_t>(count);
  int32_t rc = writeNumber("\x1b*g", static_cast<int64_t>(size), "W");
  if (rc >= 0)
    rc = write(record, size);
  return rc;
}

// Black planes come first in m_planes and colour planes after them, so a plane number alone
// decides which row size applies. Modes with fewer than three components get no colour planes.
void RasterStream::allocateBuffers() {
  const size_t colourPlanes = m_mode.components >= 3 ? kMaxRasterPlanes - m_modeBlackPlanes : 0;
  m_planes.assign(m_modeBlackPlanes + colourPlanes, {});
  for (size_t p = 0; p < m_planes.size(); ++p) {
    const size_t bytes = p < m_modeBlackPlanes ? m_blackRowBytes : m_colourRowBytes;
    m_planes[p].seed.assign(bytes, 0);
    m_planes[p].work.assign(bytes, 0);
    m_planes[p].copy.assign(bytes, 0);
    m_planes[p].output.assign(compressedRowCapacity(bytes), 0);
  }
}

void RasterStream::freeBuffers() { m_planes.clear(); }

// After this the last row counts as blank, which matches the all-zero seeds and lets the next
// blank row use the cache.
void RasterStream::zeroSeeds() {
  for (PlaneBuffers& plane : m_planes) {
    std::fill(plane.seed.begin(), plane.seed.end(), 0);
    plane.previousBlank = true;
  }
}

// In PCL a lowercase final letter keeps a combined sequence open and an uppercase one ends it. A
// move by zero rows therefore closes the sequence without changing the position.
int32_t RasterStream::closeCombined() {
  if (!(m_word3 & 0x04) || !m_combinedOpen)
    return 0;
  m_combinedOpen = false;
  return writeText("0Y");
}

// Programs the printer for a mode and sizes the plane buffers to match. Repeating the current mode
// sends nothing. A real change first closes the open sequence and ends the running raster graphics
// before the new setup goes out.
int32_t RasterStream::SetGraphicsMode(const GraphicsModeInfo& mode) {
  if (m_modeSet && std::memcmp(&mode, &m_mode, sizeof mode) == 0)
    return 0;
  int32_t rc = 0;
  if (m_modeSet) {
    freeBuffers();
    if ((rc = closeCombined()) < 0 || (rc = entry(68)) < 0)
      return rc;
  } else {
    m_modeSet = true;
  }
  // Any failure during setup leaves no plane buffers behind, so SendRasterPlane has no plane to
  // accept.
  const auto fail = [&](int32_t code) {
    freeBuffers();
    return code;
  };
  if ((m_word3 & 0x20) || ((m_word3 & 0x40) && is600x300(mode))) {
    if ((rc = sendConfigureRasterData(mode, false)) < 0)
      return fail(rc);
  } else {
    // Without a configure record only one-bit modes can be expressed, through one of three fixed
    // escape entries followed by a plain resolution command.
    size_t rasterEntry = 0;
    if (mode.components == 1 && mode.entry[0].depth == 1)
      rasterEntry = 9;
    else if (mode.components == 3 && mode.entry[1].depth == 1)
      rasterEntry = 10;
    else if (mode.components == 4 && mode.entry[1].depth == 1)
      rasterEntry = 11;
    else
      return fail(pclError(kPclErrRasterMode));
    if ((rc = entry(rasterEntry)) < 0)
      return fail(rc);
    // A three-component mode has no black planes, so its resolution is taken from entry 1.
    const WORD dpi = mode.components == 3 ? mode.entry[1].x : mode.entry[0].x;
    if ((rc = writeNumber("\x1b*t", dpi, "R")) < 0)
      return fail(rc);
  }
  m_mode = mode;
  switch (m_page.modeSelector) {
  case 0: case 4: break;
  case 1: rc = entry(61); break;
  case 2: rc = entry(62); break;
  case 3: rc = entry(63); break;
  default: rc = entry(60); break;
  }
  if (rc < 0)
    return fail(rc);
  // An x of 600 gives 4800 dots, which is 600 bytes per row at one bit per dot.
  const size_t blackWidth = size_t{mode.entry[0].x} * 8;
  const size_t colourWidth = size_t{mode.entry[1].x} * 8;
  if (mode.components < 2)
    rc = writeNumber("\x1b*r", static_cast<int64_t>(blackWidth), "S");
  else if (!(m_word4 & 0x20))
    rc = writeNumber("\x1b*r", static_cast<int64_t>(colourWidth), "S");
  if (rc < 0 || (rc = entry(67)) < 0)
    return fail(rc);
  if (!m_hasMethod)
    return fail(pclError(kPclErrNoCompression));
  if ((rc = sendCompressionMethod((m_word3 & 0x60) != 0)) < 0)
    return fail(rc);
  m_blackRowBytes = (blackWidth + 7) / 8;
  const DWORD blackDepth = mode.entry[0].depth;
  // A one-bit black entry has two planes when its y is 600 but one when its y is 300; depths 16
  // and 32 have two at either resolution.
  m_modeBlackPlanes = mode.components == 3 ? 0
                      : (blackDepth == 16 || blackDepth == 32 || (blackDepth == 1 && mode.entry[0].y == 600))
                          ? 2
                          : 1;
  m_colourRowBytes = (colourWidth + 7) / 8;
  // Rows at these depths take eight times the bytes: an x of 300 gives 2400 instead of 300.
  if (mode.entry[1].depth == 2 || mode.entry[1].depth == 64)
    m_colourRowBytes *= 8;
  allocateBuffers();
  const bool delta = m_method == Compression::DeltaRow || m_method == Compression::ReplacementDelta;
  // A delta encoding depends on the row before, so a blank row may use the cache only after
  // another blank one. The other methods encode each row by itself and may use it from the start.
  for (PlaneBuffers& plane : m_planes)
    plane.previousBlank = !delta;
  m_blankRun = false;
  m_pendingBlank = 0;
  m_combinedOpen = false;
  return 0;
}

// lastPlane is read and written: -1 on entry marks a blank row. If it is still -1 on return the
// row was only counted; otherwise it names the plane that ends the row in transfer.
int32_t RasterStream::BeginRasterRow(WORD planes, WORD blackPlanes, SHORT* lastPlane, DWORD flags) {
  m_blackPlanes = blackPlanes;
  m_rowFlags = flags;
  int32_t rc = 0;
  const bool delta = m_method == Compression::DeltaRow || m_method == Compression::ReplacementDelta;
  if (*lastPlane == -1) {
    if (m_blankRun) {
      if (m_pendingBlank < 0xFFFF)
        ++m_pendingBlank;
    } else {
      m_blankRun = true;
      if (delta) {
        // The first blank row goes out whole so the printer's seeds follow.
        *lastPlane = static_cast<SHORT>(planes - 1);
        m_pendingBlank = 0;
      } else {
        m_pendingBlank = 1;
      }
    }
  } else {
    if (m_blankRun && m_pendingBlank != 0) {
      // Rows become 1/2400 inch and MoveVertical turns them back: 10 rows at 600 dpi are 40 units,
      // then 10 rows again. The move also adds the skipped rows to m_rowCounter, so it must
      // precede the increment below.
      rc = MoveVertical(0, static_cast<int32_t>(int64_t{m_pendingBlank} * 2400 / m_page.rasterVerticalDpi));
      m_pendingBlank = 0;
      if (rc < 0)
        return rc;
    }
    m_blankRun = false;
    ++m_rowCounter;
  }
  m_lastPlane = *lastPlane;
  if (blackOnlyAreasOn()) {
    // The area is half-open: with bounds 100 and 200, black-only mode starts at row 100 and ends
    // at row 200. Clearing the first bound after the switch keeps the area from being entered
    // twice.
    if (!m_blackActive && m_blackFirst <= m_rowCounter && m_rowCounter < m_blackLast) {
      if ((rc = switchBlackOnly(false)) < 0)
        return rc;
      m_blackFirst = 0xFFFF;
      m_blackActive = true;
    } else if (m_blackLast <= m_rowCounter && m_blackLast != 0xFFFF) {
      // A move over blank rows can jump past a whole area. It was then never entered, so there is
      // nothing to switch back and only the next area is fetched.
      if (m_blackActive && (rc = switchBlackOnly(true)) < 0)
        return rc;
      const WORD from = m_blackLast;
      m_blackFirst = m_blackLast = 0xFFFF;
      if (m_page.nextBlackArea)
        m_page.nextBlackArea(from, &m_blackFirst, &m_blackLast);
      m_blackActive = false;
    }
  }
  return 0;
}

int32_t RasterStream::SendRasterPlane(const BYTE* bytes, WORD length, WORD used, WORD plane) {
  // Inside a black-only area colour planes are dropped and reported as success, so the caller can
  // go on sending full rows.
  if (m_blackActive && (m_word4 & 0x40) && plane >= m_blackPlanes)
    return 0;
  if (plane >= m_planes.size() || length > m_planes[plane].seed.size())
    return pclError(kPclErrPlane);
  PlaneBuffers& buffers = m_planes[plane];
  const bool blank = used == 0;
  // The caller's row stays as it is: inverting and mirroring work on a copy.
  uint8_t* row = buffers.work.data();
  std::memcpy(row, bytes, length);
  if (m_rowFlags & 0x01)
    for (size_t i = 0; i < length; ++i)
      row[i] = static_cast<uint8_t>(~row[i]);
  // Dots are counted after inversion but before mirroring and compression, on the row as it will
  // print.
  if (m_dots != nullptr && m_dots->logging())
    m_dots->countPlane(row, length, plane, m_blackPlanes, m_mode.entry[0].depth != 1,
                       m_mode.entry[1].depth != 1);
  // A blank row after a blank row reuses a stored encoding found by its raw length, skipping
  // mirroring and compression. The seed needs no update because the row repeats.
  if (blank && buffers.previousBlank) {
    for (const CachedRow& cached : m_cached)
      if (cached.rawLength != 0 && cached.rawLength == length)
        return transfer(plane, cached.bytes.data(), cached.compressedLength);
  }
  if (m_rowFlags & 0x04)
    mirrorPlane(row, length);
  const uint8_t* data = row;
  size_t size = length;
  uint8_t* out = buffers.output.data();
  uint8_t* copy = buffers.copy.data();
  switch (m_method) {
  case Compression::None:
    break;
  case Compression::PackBits:
    size = PackBitsCompress(length, row, nullptr, copy, out);
    data = out;
    break;
  case Compression::DeltaRow:
    size = DeltaRowCompress(length, row, nullptr, copy, buffers.seed.data(), out);
    data = out;
    break;
  case Compression::ReplacementDelta:
    size = ReplacementDeltaRowCompress(length, row, nullptr, copy, buffers.seed.data(), out);
    data = out;
    break;
  }
  // The seed must be the uncompressed row just encoded, already inverted and mirrored, since that
  // is what the printer holds after decoding it.
  if (m_method == Compression::DeltaRow || m_method == Compression::ReplacementDelta)
    std::memcpy(buffers.seed.data(), row, length);
  // Only encodings shorter than 32 bytes are kept, in the first free slot; a rawLength of zero
  // marks a slot as free. With all slots taken the row is still sent, just not stored.
  if (blank && buffers.previousBlank && size < 32) {
    for (CachedRow& cached : m_cached) {
      if (cached.rawLength == 0) {
        cached.rawLength = length;
        cached.compressedLength = size;
        std::memcpy(cached.bytes.data(), data, size);
        break;
      }
    }
  }
  buffers.previousBlank = blank;
  return transfer(plane, data, size);
}

// Three 5-byte planes go out in combined mode as ESC*b5v, 5v and 5w, each followed by its data,
// and the sequence stays open for the next row. Otherwise each plane starts with its own ESC*b and
// the last ends in W.
int32_t RasterStream::transfer(WORD plane, const uint8_t* bytes, size_t length) {
  const bool combined = (m_word3 & 0x04) != 0;
  int32_t rc = 0;
  if (!m_combinedOpen) {
    if ((rc = writeText("\x1b*b")) < 0)
      return rc;
    m_combinedOpen = combined;
  }
  bool last = plane == static_cast<WORD>(m_lastPlane);
  // m_lastPlane may name a colour plane that SendRasterPlane drops here, so the row has to be
  // ended on a black plane instead.
  if (m_blackActive && (m_word4 & 0x40) &&
      (plane + 1 == m_blackPlanes || m_mode.entry[0].y == 600))
    last = true;
  const char* terminator = last ? (combined ? "w" : "W") : "v";
  if ((rc = writeNumber("", static_cast<int64_t>(length), terminator)) < 0)
    return rc;
  return write(bytes, length);
}

// Distances are in 1/2400 inch. Unrotated pages move by a raster row offset, pages with
// orientation code 1 or 3 by a relative horizontal cursor move.
int32_t RasterStream::MoveVertical(int32_t dx, int32_t dy) {
  int32_t rc = 0;
  if (dy != 0) {
    if (dy < 0 && !(m_word3 & 0x08))
      return pclError(kPclErrUpwardMove);
    // The division truncates toward zero: 12 units at 300 dpi would be 1.5 rows and become 1.
    int64_t rows = int64_t{m_page.rasterVerticalDpi} * dy / 2400;
    m_rowCounter = static_cast<WORD>(m_rowCounter + rows);
    // A raster offset clears the printer's seed row, so the next delta must be computed against
    // zeros too.
    if (m_method == Compression::DeltaRow || m_method == Compression::ReplacementDelta)
      zeroSeeds();
    if (!(m_word3 & 0x01))
      return pclError(kPclErrMoveNotAllowed);
    if (m_page.orientationCode == 0) {
      // When black has twice the vertical resolution of colour, the same distance takes twice the
      // rows: 5 become 10. m_rowCounter keeps the undoubled count.
      if (m_blackActive && (m_word4 & 0x40) && m_mode.entry[1].y * 2 == m_mode.entry[0].y)
        rows *= 2;
      const bool open = m_combinedOpen;
      if (!open && (rc = writeText("\x1b*b")) < 0)
        return rc;
      if ((rc = writeNumber("", rows, open ? "y" : "Y")) < 0)
        return rc;
    } else if (m_page.orientationCode == 1 || m_page.orientationCode == 3) {
      const bool open = m_combinedOpen;
      // The cursor move belongs to another escape group and cannot be part of an open ESC*b
      // sequence, so that one is closed first and reopened afterwards.
      if (open && (rc = writeText("0Y")) < 0)
        return rc;
      m_combinedOpen = false;
      // Rotated pages move across the paper: the 270-degree page to the left,
      // the 90-degree page to the right.
      const int64_t distance = int64_t{m_page.unit} * rows / m_page.rasterVerticalDpi;
      const int64_t move = m_page.orientationCode == 1 ? -distance : distance;
      if ((rc = writeNumber("\x1b*p", move, "X", true)) < 0)
        return rc;
      if (open) {
        if ((rc = writeText("\x1b*b")) < 0)
          return rc;
        m_combinedOpen = true;
      }
    }
  }
  if (dx != 0)
    return pclError(kPclErrMoveNotAllowed);
  return 0;
}

// Ends the raster graphics and restarts them with a black-only or the full configuration. m_mode
// and the plane buffers keep describing the full mode throughout.
int32_t RasterStream::switchBlackOnly(bool toFull) {
  int32_t rc = 0;
  // Waiting blank rows belong to the configuration being left, so they are moved over first.
  // m_blackActive still has its old value here, which keeps the row doubling in MoveVertical right
  // for them.
  if (m_pendingBlank != 0) {
    rc = MoveVertical(0, static_cast<int32_t>(int64_t{m_pendingBlank} * 2400 / m_page.rasterVerticalDpi));
    m_pendingBlank = 0;
    if (rc < 0)
      return rc;
  }
  if ((rc = closeCombined()) < 0 || (rc = entry(68)) < 0)
    return rc;
  // Ending the raster graphics clears the printer's seed rows; ours follow.
  zeroSeeds();
  GraphicsModeInfo record = m_mode;
  if (!toFull) {
    record = GraphicsModeInfo{};
    record.components = 1;
    record.entry[0] = m_mode.entry[0];
  }
  // A three-component mode keeps its horizontal resolution and depth in entry 1, so the black
  // entry borrows them from there.
  if (m_mode.components == 3) {
    record.entry[0].x = m_mode.entry[1].x;
    record.entry[0].depth = m_mode.entry[1].depth;
  }
  if ((m_word3 & 0x20) || ((m_word3 & 0x40) && is600x300(record)))
    if ((rc = sendConfigureRasterData(record, m_page.xDoubling)) < 0)
      return rc;
  if ((rc = entry(67)) < 0 || (rc = sendCompressionMethod((m_word3 & 0x20) != 0)) < 0)
    return rc;
  m_blankRun = false;
  m_pendingBlank = 0;
  return 0;
}

// Blank rows still pending are not sent, as no raster data follows them on this page. Clearing
// m_modeSet makes the next SetGraphicsMode send the whole setup again, even for the same mode.
int32_t RasterStream::FinishPage() {
  int32_t rc = 0;
  if ((rc = closeCombined()) < 0 || (rc = entry(68)) < 0)
    return rc;
  if ((m_options & 0x08) && m_page.paperCode != 270 && m_page.paperCode != 271)
    if ((rc = entry(5)) < 0)
      return rc;
  if ((rc = entry(6)) < 0 || (rc = m_out.flush()) < 0)
    return rc;
  m_modeSet = false;
  freeBuffers();
  return 0;
}

// Mode changes and page ends leave the stored blank rows in place; they last until this call.
void RasterStream::forgetCachedRows() { m_cached = {}; }

} // namespace vel::pcl
