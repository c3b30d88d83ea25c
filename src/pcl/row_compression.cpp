// Row compressors of the PCL raster stream (methods 2, 3 and 9).
#include "pcl/row_compression.h"

#include <cstring>

namespace {

// The memory lock pair of the row buffers: the buffers never move here.
void lockRowBuffers(void*) {}
void unlockRowBuffers(void*) {}

bool rowLengthUsable(int n) { return n > 0 && n <= kMaxCompressedRowBytes; }

// Extension bytes of an offset or count beyond its field: 255 for every full
// 255, then the remainder (0..254), so a multiple of 255 ends with a 0 byte.
uint8_t* writeExtension(uint8_t* out, int value) {
  while (value >= 255) {
    *out++ = 255;
    value -= 255;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// Method 2 writer. `control` is the reserved control byte of the open literal
// run (or of the next run); `literal` the length of the open literal run.
class PackBitsWriter {
public:
  explicit PackBitsWriter(uint8_t* output) : m_out(output), m_control(0), m_end(1) {}

  void appendLiteral(uint8_t value) {
    m_out[m_end++] = value;
    if (++m_literal == 128) {
      m_out[m_control] = 127;
      reserveControl();
      m_literal = 0;
    }
  }

  // Closes an open literal run and reserves the control byte of what follows.
  void closeLiteral() {
    if (m_literal == 0)
      return;
    m_out[m_control] = static_cast<uint8_t>(m_literal - 1);
    reserveControl();
    m_literal = 0;
  }

  // A run of r + 1 >= 3 bytes of `value`, split so no control byte is -128.
  void writeRun(uint8_t value, int r) {
    closeLiteral();
    while (r > 128) {
      emitRun(0x81, value);
      r -= 128;
    }
    if (r == 128) {
      emitRun(0x82, value);
      r = 1;
    }
    emitRun(static_cast<uint8_t>(-r), value);
  }

  // r + 1 bytes of `value`: one or two go to the literal run, three or more
  // are a run of their own.
  void append(uint8_t value, int r) {
    if (r >= 2) {
      writeRun(value, r);
      return;
    }
    appendLiteral(value);
    if (r == 1)
      appendLiteral(value);
  }

  // The end of the row: an open literal run is closed, a control byte that
  // heads nothing is dropped.
  size_t finish() {
    if (m_literal > 0) {
      m_out[m_control] = static_cast<uint8_t>(m_literal - 1);
      return m_end;
    }
    return m_control;
  }

  bool literalOpen() const { return m_literal > 0; }

private:
  void reserveControl() { m_control = m_end++; }
  void emitRun(uint8_t control, uint8_t value) {
    m_out[m_control] = control;
    m_out[m_end++] = value;
    reserveControl();
  }

  uint8_t* m_out;
  size_t m_control;
  size_t m_end;
  int m_literal = 0;
};

// Method 3 command byte with its offset extension.
uint8_t* writeDeltaCommand(uint8_t* out, int count, int offset) {
  uint8_t command = static_cast<uint8_t>((count - 1) << 5);
  if (offset < 31) {
    *out++ = static_cast<uint8_t>(command | offset);
    return out;
  }
  *out++ = static_cast<uint8_t>(command | 31);
  return writeExtension(out, offset - 31);
}

uint8_t* writeDeltaReplacement(uint8_t* out, const uint8_t* row, int start, int count, int offset) {
  out = writeDeltaCommand(out, count, offset);
  std::memcpy(out, row + start, static_cast<size_t>(count));
  return out + count;
}

} // namespace

uint16_t PackBitsCompress(int n, const uint8_t* row, void* lockArgument, uint8_t* work,
                          uint8_t* output) {
  if (!rowLengthUsable(n))
    return 0;
  lockRowBuffers(lockArgument);
  std::memcpy(work, row, static_cast<size_t>(n));
  PackBitsWriter writer(output);
  uint8_t b = work[0];
  int r = 0; // further bytes equal to b
  for (int i = 1; i < n; ++i) {
    const uint8_t next = work[i];
    if (next == b) {
      ++r;
      continue;
    }
    writer.append(b, r);
    b = next;
    r = 0;
  }
  if (b == 0) {
    // The zero tail is left to the printer; a lone pair of zeros inside an
    // open literal run is kept so the run's bytes stay where they were.
    if (r == 1 && writer.literalOpen()) {
      writer.appendLiteral(0);
      writer.appendLiteral(0);
    }
  } else {
    writer.append(b, r);
  }
  const size_t written = writer.finish();
  unlockRowBuffers(lockArgument);
  return static_cast<uint16_t>(written);
}

uint16_t DeltaRowCompress(int n, const uint8_t* row, void* lockArgument, uint8_t* work,
                          const uint8_t* seed, uint8_t* output) {
  if (!rowLengthUsable(n))
    return 0;
  lockRowBuffers(lockArgument);
  std::memcpy(work, row, static_cast<size_t>(n));
  uint8_t* out = output;
  int last = 0; // position after the previous replacement
  int k = 0;    // changed bytes in the current run
  for (int i = 0; i < n; ++i) {
    if (work[i] != seed[i]) {
      if (++k == 8) {
        out = writeDeltaReplacement(out, work, i - 7, 8, i - last - 7);
        last = i + 1;
        k = 0;
      }
    } else if (k > 0) {
      out = writeDeltaReplacement(out, work, i - k, k, i - last - k);
      last = i;
      k = 0;
    }
  }
  if (k > 0)
    out = writeDeltaReplacement(out, work, n - k, k, n - last - k);
  unlockRowBuffers(lockArgument);
  return static_cast<uint16_t>(out - output);
}

uint16_t ReplacementDeltaRowCompress(int n, const uint8_t* row, void* lockArgument,
                                     uint8_t* work, const uint8_t* seed, uint8_t* output) {
  if (!rowLengthUsable(n))
    return 0;
  lockRowBuffers(lockArgument);
  std::memcpy(work, row, static_cast<size_t>(n));
  uint8_t* out = output;
  int i = 0;
  while (true) {
    int offset = 0;
    while (i < n && work[i] == seed[i]) {
      ++i;
      ++offset;
    }
    if (i >= n)
      break;
    if (n - i < 2 || work[i] != work[i + 1]) {
      // Literal form: grows while the next byte differs from the seed and
      // does not repeat its predecessor; a repeated pair starts a run, so its
      // first byte is left to that run.
      const int start = i;
      int end = i + 1;
      while (end < n && work[end] != seed[end] && work[end] != work[end - 1])
        ++end;
      if (end < n && work[end] != seed[end] && work[end] == work[end - 1])
        --end;
      const int count = end - start;
      *out++ = static_cast<uint8_t>(((offset < 15 ? offset : 15) << 3) | (count - 1 < 7 ? count - 1 : 7));
      if (offset >= 15)
        out = writeExtension(out, offset - 15);
      if (count - 1 >= 7)
        out = writeExtension(out, count - 8);
      std::memcpy(out, work + start, static_cast<size_t>(count));
      out += count;
      i = end;
    } else {
      // Run form over every following byte equal to the first, whatever the
      // seed holds under them.
      const uint8_t value = work[i];
      int end = i + 1;
      while (end < n && work[end] == value)
        ++end;
      const int count = end - i;
      *out++ = static_cast<uint8_t>(0x80 | ((offset < 3 ? offset : 3) << 5) |
                                    (count - 2 < 31 ? count - 2 : 31));
      if (offset >= 3)
        out = writeExtension(out, offset - 3);
      if (count - 2 >= 31)
        out = writeExtension(out, count - 33);
      *out++ = value;
      i = end;
    }
  }
  unlockRowBuffers(lockArgument);
  return static_cast<uint16_t>(out - output);
}
