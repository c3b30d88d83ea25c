// Hand-built writes of the packet block stream for the spooler-side tests,
// and a job that takes them.
#pragma once

#include "capture_target_test_util.h"
#include "job_state.h"
#include "kernel/packet_blocks.h"
#include "spoolside/velspool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vel::spool::testing {

using Bytes = std::vector<BYTE>;
using namespace vel::packet;

// Takes the block's memory as it stands, padding included, so T must be trivially copyable with no
// pointers the reader would follow.
template <class T> Bytes bytesOf(const T& block) {
  Bytes b(sizeof block);
  std::memcpy(b.data(), &block, sizeof block);
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The flag is one bit of the id, the first DWORD of the write, so OR-ing it in leaves the block
// kind readable. Input under 4 bytes has no id and comes back unchanged.
inline Bytes last(Bytes b) {
  if (b.size() < 4) {
    return b;
  }
  DWORD id;
  std::memcpy(&id, b.data(), 4);
  id |= kLastBlockBit;
  std::memcpy(b.data(), &id, 4);
  return b;
}

inline Bytes lineTo(LONG x1, LONG y1, LONG x2, LONG y2, bool hasClip = false) {
  LineToBlock b{};
  b.id = kLineTo;
  b.hasClip = hasClip ? 1 : 0;
  b.brushKind = kBrushSolid;
  b.brushValue = 0x00102030;
  b.x1 = x1, b.y1 = y1, b.x2 = x2, b.y2 = y2;
  b.mix = 0x0D0D;
  return bytesOf(b);
}

inline Bytes clipBlock(std::vector<WireRect> rects) {
  ClipHeader h{};
  h.id = kClip;
  h.length = static_cast<DWORD>(clipBlockSize(rects.size()));
  h.count = static_cast<DWORD>(rects.size());
  Bytes b = bytesOf(h);
  for (const WireRect& r : rects) {
    Bytes rb = bytesOf(r);
    b.insert(b.end(), rb.begin(), rb.end());
  }
  return b;
}

// byteCount, stride and chunks go in as given and are not checked against height or each other.
inline Bytes surfaceHeader(DWORD format, DWORD width, DWORD height, DWORD stride, DWORD byteCount, DWORD chunks,
                           std::vector<DWORD> palette = {}, WORD flags = 0, DWORD swap = 0) {
  SurfaceHeader h{};
  h.id = kSurface;
  h.width = width;
  h.height = height;
  h.byteCount = byteCount;
  h.stride = stride;
  h.format = format;
  h.flags = flags;
  h.swapRedBlue = swap;
  h.paletteCount = static_cast<WORD>(palette.size());
  h.chunks = chunks;
  Bytes b = bytesOf(h);
  // Grows the buffer to its full size with zeros before the copy, which would otherwise run past
  // the end: a palette of 2 needs 8 bytes after the header.
  b.resize(surfaceHeaderSize(palette.size()), 0);
  if (!palette.empty()) {
    std::memcpy(b.data() + sizeof h, palette.data(), 4 * palette.size());
  }
  return b;
}

class Job {
public:
  Job() {
    handle = DrvSplStartDoc(nullptr, 7);
    SetDrawingTarget(handle, &target);
  }
  // The body runs before the members are destroyed, so the job closes while its drawing target
  // still exists.
  ~Job() { DrvSplClose(handle); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The write's result and byte count.
  bool write(const Bytes& b, DWORD* writtenOut = nullptr) {
    DWORD written = 0xDEAD;
    const BOOL ok = DrvSplWritePrinter(handle, const_cast<BYTE*>(b.data()), static_cast<DWORD>(b.size()), &written);
    // The 0xDEAD start shows that the call sets the count on both outcomes: the full size on
    // success, 0 on failure.
    EXPECT_EQ(written, ok ? b.size() : 0u);
    if (writtenOut) {
      *writtenOut = written;
    }
    return ok != FALSE;
  }
  bool writeAll(const std::vector<Bytes>& writes) {
    bool ok = true;
    for (const Bytes& w : writes) {
      // write(w) stands before ok, so the writes after a failed one are still sent.
      ok = write(w) && ok;
    }
    return ok;
  }
  UMJobState* state() { return jobOf(static_cast<DeviceContext*>(handle)); }
  LONG error() { return DrvSplJobError(handle); }

  HANDLE handle = nullptr;
  CaptureTarget target;
};

} // namespace vel::spool::testing
