// RatioMap and DibRleReader: the integer stretch maps and the run-length
// decoder of the bitmap recorder.
#include "record/ratio_map.h"

#include <algorithm>
#include <cstring>

// Products of two 16-bit extents need more than 32 bits.
SHORT RatioMap::Forward(DWORD ratio, WORD denominator, int32_t n) {
  // The division truncates, so for n >= 0 the result is floor(n * larger / smaller). With 7 / 3
  // (quotient 2, remainder 1), n = 2 gives 4 + 2 / 3 = 4 and n = 3 gives 6 + 1 = 7. A zero
  // denominator drops the remainder term instead of dividing by it.
  const int64_t quotient = ratio & 0xFFFF, remainder = ratio >> 16;
  if (denominator == 0) return static_cast<SHORT>(quotient * n);
  return static_cast<SHORT>(quotient * n + (remainder * n) / static_cast<int64_t>(denominator));
}

SHORT RatioMap::Inverse(DWORD ratio, WORD denominator, int32_t m) {
  const int64_t quotient = ratio & 0xFFFF, remainder = ratio >> 16;
  const int64_t divisor = static_cast<int64_t>(denominator) * quotient + remainder;
  if (divisor == 0) return 0;
  // m divided by the ratio, rounded down. Because Forward rounds down too, this can be one short
  // of the answer: for 7 / 3 and m = 2, t0 is 6 / 7 = 0, yet Forward(1) is 2, so the result is 1.
  // As the ratio is at least 1, one step up is enough.
  const auto t0 = static_cast<int32_t>((static_cast<int64_t>(denominator) * m) / divisor);
  return static_cast<SHORT>(Forward(ratio, denominator, t0 + 1) > m ? t0 : t0 + 1);
}

RatioMap::RatioMap(QMRECT s, QMRECT d, QMRECT* out, QMRECT c) {
  const int32_t sh = s.bottom - s.top, dh = d.bottom - d.top;
  m_sourceOrigin = s.top;
  m_destinationOrigin = d.top;
  // Equal heights count as not taller; the ratio is then 1 with no remainder and both directions
  // are the identity.
  m_destinationTaller = dh > sh ? 1 : 0;
  const int32_t larger = std::max(sh, dh), smaller = std::min(sh, dh);
  m_denominator = static_cast<WORD>(smaller);
  m_quotient = static_cast<WORD>(smaller == 0 ? 0 : larger / smaller);
  m_remainder = static_cast<WORD>(smaller == 0 ? 0 : larger % smaller);
  // The row maps read the members set above, so they can be called from here on. The clip's bottom
  // is exclusive while DestToSourceEnd takes and returns an inclusive row, hence the - 1 and + 1.
  out->top = DestToSourceStart(c.top);
  out->bottom = static_cast<SHORT>(DestToSourceEnd(c.bottom - 1) + 1);
  const int32_t sw = s.right - s.left, dw = d.right - d.left;
  // The columns need just this one conversion, so their ratio stays local and the object keeps the
  // vertical map alone. When shrinking, the exclusive right edge maps directly; when enlarging,
  // the last column inside is mapped and one is added.
  if (sw >= dw) {
    const auto q = static_cast<DWORD>(dw == 0 ? 0 : sw / dw), r = static_cast<DWORD>(dw == 0 ? 0 : sw % dw);
    const DWORD ratio = q | (r << 16);
    out->left = static_cast<SHORT>(Forward(ratio, static_cast<WORD>(dw), c.left - d.left) + s.left);
    out->right = static_cast<SHORT>(Forward(ratio, static_cast<WORD>(dw), c.right - d.left) + s.left);
  } else {
    const auto q = static_cast<DWORD>(sw == 0 ? 0 : dw / sw), r = static_cast<DWORD>(sw == 0 ? 0 : dw % sw);
    const DWORD ratio = q | (r << 16);
    out->left = static_cast<SHORT>(Inverse(ratio, static_cast<WORD>(sw), c.left - d.left) + s.left);
    out->right = static_cast<SHORT>(Inverse(ratio, static_cast<WORD>(sw), c.right - d.left - 1) + 1 + s.left);
  }
}

SHORT RatioMap::DestToSourceStart(int32_t y) const {
  const int32_t v = m_destinationTaller ? inverse(y - m_destinationOrigin) : forward(y - m_destinationOrigin);
  return static_cast<SHORT>(v + m_sourceOrigin);
}

SHORT RatioMap::DestToSourceEnd(int32_t y) const {
  if (m_destinationTaller) return static_cast<SHORT>(inverse(y - m_destinationOrigin) + m_sourceOrigin);
  // The last source row is the one before the next destination row's first. For 7 rows onto 3,
  // destination row 1 starts at 2 and row 2 at 4, so row 1 ends at 3.
  return static_cast<SHORT>(forward(y + 1 - m_destinationOrigin) + m_sourceOrigin - 1);
}

SHORT RatioMap::SourceToDestStart(int32_t y) const {
  const int32_t v = m_destinationTaller ? forward(y - m_sourceOrigin) : inverse(y - m_sourceOrigin);
  return static_cast<SHORT>(v + m_destinationOrigin);
}

SHORT RatioMap::SourceToDestEnd(int32_t y) const {
  if (m_destinationTaller) return static_cast<SHORT>(forward(y + 1 - m_sourceOrigin) + m_destinationOrigin - 1);
  return static_cast<SHORT>(inverse(y - m_sourceOrigin) + m_destinationOrigin);
}

DibRleReader::DibRleReader(int32_t width, int32_t height, DWORD compression, const BYTE* bits, size_t size)
    : m_data(bits), m_size(bits == nullptr ? 0 : size), m_eightBit(compression == kBiRle4 ? 0 : 1) {
  // The upper limit is even, so rounding an odd 4-bit width up still fits a WORD. The rounding
  // makes each 4-bit row fill whole bytes.
  width = std::clamp<int32_t>(width, 0, 0xFFFE);
  if (m_eightBit == 0 && width % 2 != 0) ++width;
  m_rowWidth = static_cast<WORD>(width);
  // A negative height becomes 0, and ReadRow then returns zeros for each row.
  m_height = static_cast<WORD>(std::clamp<int32_t>(height, 0, 0xFFFF));
  Rewind();
}

void DibRleReader::Rewind() {
  m_read = 0;
  m_nextRow = 0;
  // A run may reach into the next row, so its rest has to be dropped as well. The other run fields
  // are set again when the next code is read.
  m_pending = 0;
  m_inLiteral = false;
}

bool DibRleReader::readByte(BYTE* out) {
  if (m_read >= m_size) return false;
  *out = m_data[m_read++];
  return true;
}

void DibRleReader::put(BYTE* buffer, uint32_t pixel, BYTE value) {
  if (m_eightBit != 0) {
    buffer[pixel] = value;
  } else if (pixel % 2 == 0) {
    // The even pixel overwrites the whole byte and the odd one is merged into it, so pixels must
    // come in ascending order. In return, old buffer contents do not matter.
    buffer[pixel / 2] = static_cast<BYTE>(value << 4);
  } else {
    buffer[pixel / 2] = static_cast<BYTE>(buffer[pixel / 2] | (value & 0x0F));
  }
}

void DibRleReader::ReadRow(BYTE* buffer, WORD row) {
  if (row >= m_height) {
    std::memset(buffer, 0, RowBytes());
    return;
  }
  // Codes can be decoded forwards only, so an earlier row, or the same row again, starts over from
  // the first code.
  if (row < m_nextRow) Rewind();
  // The count takes in the rows skipped on the way; DecodeRows stores just the last one.
  DecodeRows(buffer, static_cast<WORD>(row + 1 - m_nextRow));
  m_nextRow = static_cast<WORD>(row + 1);
}

void DibRleReader::DecodeRows(BYTE* buffer, WORD count) {
  uint32_t remaining = m_rowWidth;
  bool rowStart = true;
  WORD done = 0;
  while (done < count) {
    if (m_rowWidth == 0) {
      ++done;
      continue;
    }
    if (m_pending == 0) {
      BYTE a = 0, b = 0;
      // At the end of the data every remaining pixel is zero, as after an
      // end-of-bitmap code.
      if (!readByte(&a) || !readByte(&b)) {
        a = 0;
        b = 1;
        m_read = m_size;
      }
      m_runPixel = 0;
      m_inLiteral = false;
      if (a > 0) {
        m_pending = a;
        m_runValue = b;
      } else if (b == 0) {
        // A run that fills a row has already moved on to the next one, so an end-of-line code
        // right after it must not end another row.
        if (rowStart) continue;
        m_pending = remaining;
        m_runValue = 0;
      } else if (b == 1) {
        // Far more than the image holds: the call ends on its last row.
        m_pending = 0xFFFFFFFFu;
        m_runValue = 0;
      } else if (b == 2) {
        BYTE dx = 0, dy = 0;
        if (!readByte(&dx) || !readByte(&dy)) {
          m_read = m_size;
          m_pending = 0xFFFFFFFFu;
        } else {
          // A delta is turned into a run of zero pixels in reading order: dx = 1, dy = 1 at width
          // 2 gives 3 pixels, which may cross row ends.
          m_pending = dx + static_cast<uint32_t>(dy) * m_rowWidth;
        }
        m_runValue = 0;
        // A delta of 0, 0 produces nothing and must leave rowStart as it is.
        if (m_pending == 0) continue;
      } else {
        m_pending = b;
        m_inLiteral = true;
        m_literal = m_read;
        // Absolute runs are padded to an even number of bytes. Three 4-bit pixels take (3 + 3) / 2
        // = 3, rounded down to 2 bytes; five take 4.
        const size_t skip = m_eightBit != 0 ? b + (b & 1u) : ((b + 3u) / 2u) & ~size_t{1};
        // The read position jumps over the whole run at once, while m_literal keeps its start for
        // fetching pixels by index, even in a later call.
        m_read = std::min(m_size, m_read + skip);
      }
    }
    const uint32_t n = std::min(m_pending, remaining);
    if (done + 1 == count) {
      const uint32_t at = m_rowWidth - remaining;
      for (uint32_t k = 0; k < n; ++k) {
        // The index counts from the start of the code, not of the row, so a 4-bit run that
        // continues in a new row keeps its nibble order.
        const uint32_t i = m_runPixel + k;
        BYTE value;
        if (m_inLiteral) {
          const size_t byte = m_literal + (m_eightBit != 0 ? i : i / 2);
          const BYTE raw = byte < m_size ? m_data[byte] : 0;
          value = m_eightBit != 0 ? raw : static_cast<BYTE>(i % 2 == 0 ? raw >> 4 : raw & 0x0F);
        } else {
          value = m_eightBit != 0 ? m_runValue
                                  : static_cast<BYTE>(i % 2 == 0 ? m_runValue >> 4 : m_runValue & 0x0F);
        }
        put(buffer, at + k, value);
      }
    }
    // Skipped rows advance the run state in the same way, or the wanted row would start at the
    // wrong pixel.
    m_runPixel += n;
    m_pending -= n;
    remaining -= n;
    rowStart = false;
    if (remaining == 0) {
      remaining = m_rowWidth;
      rowStart = true;
      ++done;
    }
  }
}
