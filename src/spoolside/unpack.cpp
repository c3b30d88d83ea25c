// Rebuilding clip, path and surface objects from the sub-blocks at the read
// pointer, each checked against its own length fields and the bytes that
// arrived.
#include "unpack.h"

#include "job_state.h"
#include "kernel/packet_blocks.h"

#include <cstring>
#include <new>

namespace vel::spool {

using namespace vel::packet;

namespace {

// Gives 0 when fewer than four bytes are left in the current write, so a truncated block looks
// like one of another kind. Flag bits outside kIdMask are dropped before the callers compare.
DWORD idAt(const UMJobState* job) {
  DWORD id = 0;
  return peekBlock(job, &id, 4) ? id & kIdMask : 0;
}

// Advances over a block; a block that does not fit its write fails the call.
bool advance(DeviceContext* dc, DWORD n, LONG* r) {
  *r = IncBufPtr(dc, n);
  // A negative result means n reached past the current write and the read pointer did not move. *r
  // otherwise tells the caller whether another block can follow.
  if (*r < 0) {
    jobFailure(dc, kErrNoMemory);
    return false;
  }
  return true;
}

} // namespace

// Consecutive clip blocks become one object, even when they lie in different writes, because
// IncBufPtr steps on to the next write when one is used up. *out is set only on success, so a
// failure halfway through the run leaves the caller's pointer as it was.
int UnpackClipObj(DeviceContext* dc, std::unique_ptr<OURCLIPOBJ>* out) {
  UMJobState* job = jobOf(dc);
  if (idAt(job) != kClip) {
    return 0;
  }
  auto clip = std::make_unique<OURCLIPOBJ>();
  LONG r = kReadInside;
  // At the end of the call the pointer rests behind the last write, so the result of the previous
  // advance ends the loop before another block is looked for.
  while (r != kReadEndOfCall && idAt(job) == kClip) {
    ClipHeader h;
    if (!peekBlock(job, &h, sizeof h)) {
      jobFailure(dc, kErrBadStream);
      return 0;
    }
    // The length must be exactly the header and its rectangles, and both
    // must lie in the write.
    if (h.count > (bytesLeftInWrite(job) - sizeof h) / 16 || h.length != clipBlockSize(h.count)) {
      jobFailure(dc, kErrBadStream);
      return 0;
    }
    // Stored before advance, since that call moves readPointer away from these rectangles.
    clip->blocks.push_back({h.count, job->readPointer + sizeof h});
    clip->totalRects += h.count;
    if (!advance(dc, h.length, &r)) {
      return 0;
    }
  }
  *out = std::move(clip);
  return 1;
}

int UnpackPathObj(DeviceContext* dc, std::unique_ptr<OURPATHOBJ>* out) {
  UMJobState* job = jobOf(dc);
  if (idAt(job) != kPath) {
    return 0;
  }
  auto path = std::make_unique<OURPATHOBJ>();
  LONG r = kReadInside;
  while (r != kReadEndOfCall && idAt(job) == kPath) {
    PathHeader h;
    // The lower bound on h.length keeps the subtraction below from wrapping round, and the upper
    // bound keeps the records inside this write.
    if (!peekBlock(job, &h, sizeof h) || h.length < sizeof h + kPathTrailerBytes ||
        h.length > bytesLeftInWrite(job)) {
      jobFailure(dc, kErrBadStream);
      return 0;
    }
    const DWORD bytes = h.length - sizeof h - kPathTrailerBytes;
    // Record sizes are not known here, so this only caps the count: even if each record took just
    // kClipLineRecordBytes, they must fit. Whoever walks the records still has to stay within the
    // block's bytes.
    if (h.records > bytes / kClipLineRecordBytes) {
      jobFailure(dc, kErrBadStream);
      return 0;
    }
    path->blocks.push_back({h.records, job->readPointer + sizeof h, bytes});
    path->totalRecords += h.records;
    if (!advance(dc, h.length, &r)) {
      return 0;
    }
  }
  *out = std::move(path);
  return 1;
}

// Takes a single surface, unlike the clip and path functions. With copyBits the object owns its
// pixels and can outlive the call; without it, bits points into the stored write and dies with it.
int UnpackSurfObj(DeviceContext* dc, std::unique_ptr<OURSURFOBJ>* out, int copyBits) {
  UMJobState* job = jobOf(dc);
  if (idAt(job) != kSurface) {
    return 0;
  }
  SurfaceHeader h;
  if (!peekBlock(job, &h, sizeof h)) {
    jobFailure(dc, kErrBadStream);
    return 0;
  }
  // The palette length comes from the header itself, so the full size is checked before any of the
  // palette is copied.
  const DWORD headerBytes = static_cast<DWORD>(surfaceHeaderSize(h.paletteCount));
  if (headerBytes > bytesLeftInWrite(job)) {
    jobFailure(dc, kErrBadStream);
    return 0;
  }
  auto s = std::make_unique<OURSURFOBJ>();
  s->width = h.width;
  s->height = h.height;
  s->byteCount = h.byteCount;
  s->stride = h.stride;
  s->unique = h.unique;
  s->format = h.format;
  s->flags = h.flags;
  s->swapRedBlue = h.swapRedBlue;
  s->paletteCount = h.paletteCount;
  s->palette.resize(h.paletteCount);
  if (h.paletteCount) {
    std::memcpy(s->palette.data(), job->readPointer + sizeof h, 4u * h.paletteCount);
  }
  LONG r = kReadInside;
  if (!advance(dc, headerBytes, &r)) {
    return 0;
  }
  if (h.byteCount > 0) {
    // The bits block stands behind its header and holds exactly the count.
    if (r == kReadEndOfCall || bytesLeftInWrite(job) != h.byteCount) {
      jobFailure(dc, kErrBadStream);
      return 0;
    }
    if (copyBits) {
      s->ownBits.assign(job->readPointer, job->readPointer + h.byteCount);
      s->bits = s->ownBits.data();
    } else {
      s->bits = const_cast<BYTE*>(job->readPointer);
    }
    if (!advance(dc, h.byteCount, &r)) {
      return 0;
    }
  }
  // Runs last because it needs the complete description; a surface that fails is dropped with s
  // and does not reach the caller.
  if (!surfaceIsConsistent(*s)) {
    jobFailure(dc, kErrBadStream);
    return 0;
  }
  *out = std::move(s);
  return 1;
}

// Formats 7 and 8 are the run-length forms of 4 and 8 bits, so they share a depth with formats 2
// and 3, and BMFtoCompression tells them apart. The 0 for other values makes surfaceIsConsistent
// refuse the surface.
WORD BMFtoBPP(DWORD format) {
  switch (format) {
  case 1: return 1;
  case 2: return 4;
  case 3: return 8;
  case 4: return 16;
  case 5: return 24;
  case 6: return 32;
  case 7: return 4;
  case 8: return 8;
  default: return 0;
  }
}

DWORD BMFtoCompression(DWORD format) {
  switch (format) {
  case 7: return 2;
  case 8: return 1;
  default: return 0;
  }
}

bool surfaceIsConsistent(const OURSURFOBJ& s) {
  const WORD bpp = BMFtoBPP(s.format);
  if (bpp == 0) {
    return false;
  }
  if (BMFtoCompression(s.format) != 0) {
    return true; // run-length data: its decoder checks its own lengths
  }
  // Rounds up to whole bytes: 10 pixels at 4 bits are 40 bits, and (40 + 7) / 8 gives 5. The
  // 64-bit arithmetic keeps a large width from wrapping to a small row.
  const uint64_t rowBytes = (uint64_t{s.width} * bpp + 7) / 8;
  // A stride too short for a row is accepted only when there are no rows to read.
  if (s.stride < rowBytes) {
    return s.height == 0 || s.width == 0;
  }
  // The last row is counted at full stride too, so 100 rows with a stride of 12 need 1200 bytes.
  return uint64_t{s.stride} * s.height <= s.byteCount;
}

} // namespace vel::spool
