// Exact integer maps between the rows (and columns) of a stretched bitmap's
// source and destination rectangles, and the reader of run-length encoded
// device-independent bitmaps (BI_RLE8, BI_RLE4), one row at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"
#include "raster/qm_geometry.h"

// A ratio larger / smaller >= 1 as quotient, remainder and denominator (the
// smaller extent). The rectangles are never empty: the callers reject those.
class RatioMap {
 public:
  // ratio: quotient in the low word, remainder in the high word.
  static SHORT Forward(DWORD ratio, WORD denominator, int32_t n);
  // The largest t with Forward(t) <= m (for m >= 0).
  static SHORT Inverse(DWORD ratio, WORD denominator, int32_t m);

  // Builds the vertical map from source and destination and writes into out
  // the source rectangle that the part clip of the destination needs.
  RatioMap(QMRECT source, QMRECT destination, QMRECT* out, QMRECT clip);

  SHORT DestToSourceStart(int32_t y) const;
  SHORT DestToSourceEnd(int32_t y) const;
  SHORT SourceToDestStart(int32_t y) const;
  SHORT SourceToDestEnd(int32_t y) const;

 private:
  SHORT forward(int32_t n) const { return Forward(ratio(), m_denominator, n); }
  SHORT inverse(int32_t m) const { return Inverse(ratio(), m_denominator, m); }
  DWORD ratio() const { return m_quotient | (static_cast<DWORD>(m_remainder) << 16); }

  SHORT m_sourceOrigin;
  SHORT m_destinationOrigin;
  DWORD m_destinationTaller;
  WORD m_quotient;
  WORD m_remainder;
  WORD m_denominator;
};

inline constexpr DWORD kBiRle8 = 1;
inline constexpr DWORD kBiRle4 = 2;

class DibRleReader {
 public:
  // width and height as in the bitmap header; compression kBiRle4 selects
  // 4-bit codes, anything else 8-bit. bits holds size bytes of codes: the
  // reader never reads past them (missing codes decode as zero pixels).
  DibRleReader(int32_t width, int32_t height, DWORD compression, const BYTE* bits, size_t size);

  void Rewind();
  // Writes DIB row `row` (0 = the first row in the data) into buffer: one byte
  // per pixel for BI_RLE8, two pixels a byte (high nibble first) for BI_RLE4.
  // Rows at or past the height are all zero.
  void ReadRow(BYTE* buffer, WORD row);
  // Bytes of one decoded row.
  size_t RowBytes() const { return m_eightBit != 0 ? m_rowWidth : m_rowWidth / 2u; }

 private:
  void DecodeRows(BYTE* buffer, WORD count);
  bool readByte(BYTE* out);
  void put(BYTE* buffer, uint32_t pixel, BYTE value);

  const BYTE* m_data;
  size_t m_size;
  size_t m_read = 0;     // next code
  size_t m_literal = 0;  // next byte of an absolute run
  bool m_inLiteral = false;
  WORD m_height;
  WORD m_rowWidth;
  WORD m_nextRow = 0;
  uint32_t m_pending = 0;
  BYTE m_runValue = 0;
  uint32_t m_runPixel = 0;  // pixels of the current code produced so far
  DWORD m_eightBit;
};
