// The spooler's entry points of a job and the reassembly of the kernel
// side's writes into calls: writes are stored until the one whose first
// DWORD carries the last-block bit, surface bits are gathered behind their
// header, and a completed call goes to the handler of its first block.
// Every length is checked against the bytes that arrived before it is used.
#include "spoolside/velspool.h"

#include "base/named_objects.h"
#include "core/list.h"
#include "handlers.h"
#include "job_state.h"
#include "kernel/packet_blocks.h"
#include "platform/debug_output.h"
#include "ports.h"
#include "text_out.h"
#include "platform/memory.h"
#include "printer_settings/internal_error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vel::spool {

using namespace vel::packet;

namespace {

// Copied bytewise because a write's buffer need not be aligned for a DWORD.
DWORD firstDword(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

// Only reports; jobError is left to the callers. A report override replaces TvnHandleError rather
// than adding to it.
void reportError(const UMJobState* job, LONG code, const WCHAR* port) {
  if (job->overrides && job->overrides->report) {
    job->overrides->report(code, port);
  } else {
    TvnHandleError(code, port, -1);
  }
}

// Puts the job back to waiting for the first write of a call, including the state of a
// half-received surface. Buffers that are not owned belong to the caller of DrvSplWritePrinter and
// are only forgotten. jobError is untouched, so a failed job stays failed.
void releaseStored(UMJobState* job) {
  for (WORD i = 0; i < job->storedCount; ++i) {
    StoredWrite& s = job->stored[i];
    if (s.owned && s.data) {
      LocalFree(s.data);
    }
    s = StoredWrite{};
  }
  job->storedCount = 0;
  job->readCursor = 0;
  job->readPointer = nullptr;
  job->chunkCountdown = 0;
  job->deferredLast = 0;
  job->expectedBits = 0;
}

// The caller must have checked that a slot is free in stored. Null data with length 0 reserves an
// empty block of the given capacity, which is how the bits block begins.
bool storeCopy(UMJobState* job, const BYTE* data, DWORD length, DWORD capacity) {
  BYTE* copy = static_cast<BYTE*>(LocalAlloc(LPTR, std::max<DWORD>(capacity, 1)));
  if (!copy) {
    return false;
  }
  if (length) {
    std::memcpy(copy, data, length);
  }
  job->stored[job->storedCount++] = StoredWrite{copy, length, std::max<DWORD>(capacity, 1), true};
  return true;
}

// Appends a chunk of surface bits to the bits block, growing it (at most to
// the byte count the header announced).
bool appendBits(UMJobState* job, const BYTE* data, DWORD length) {
  // The bits block is the newest stored write while chunks are expected. takeWrite has already
  // checked that length fits into what is left of expectedBits, so need can neither overflow nor
  // exceed it.
  StoredWrite& bits = job->stored[job->storedCount - 1];
  const DWORD need = bits.length + length;
  if (need > bits.capacity) {
    // Doubles the capacity, or goes straight to the announced size once past half of it, which
    // also keeps the doubling from overflowing. With 100 bytes expected, a capacity of 16 and a
    // need of 20 grow to 32, while a full capacity of 60 grows to 100.
    DWORD grown = std::max<DWORD>(need, bits.capacity > job->expectedBits / 2 ? job->expectedBits
                                                                                : bits.capacity * 2);
    grown = std::min<DWORD>(grown, job->expectedBits);
    // LMEM_MOVEABLE lets the fixed block move when it cannot grow in place. On failure the old
    // block is still recorded in stored, so failWrite frees it.
    void* moved = LocalReAlloc(bits.data, grown, LMEM_MOVEABLE);
    if (!moved) {
      return false;
    }
    bits.data = static_cast<BYTE*>(moved);
    bits.capacity = grown;
  }
  std::memcpy(bits.data + bits.length, data, length);
  bits.length = need;
  return true;
}

// The id must already be masked with kIdMask. *isAnswer is set for font queries, where a zero
// result is a reply to the kernel side and not a failed call. An id without a handler gives
// nullptr.
Handler handlerFor(const UMJobState* job, DWORD id, bool* isAnswer) {
  *isAnswer = false;
  const HandlerOverrides* o = job->overrides;
  switch (id) {
  case kBitBlt: return UMSendToBitblt;
  case kStrokeAndFillPath: return UMSendToSFPath;
  case kStrokePath: return UMSendToStrokePath;
  case kFillPath: return UMSendToFillPath;
  case kRealizeBrush: return UMRealizeBrush;
  case kStretchBlt: return UMSendToStretchBlt;
  case kPaint: return UMSendToPaint;
  case kLineTo: return UMSendToLineTo;
  case kCopyBits: return UMSendToCopyBits;
  case kStartDoc: return o && o->startDoc ? o->startDoc : UMStartDoc;
  case kStartPage: return o && o->startPage ? o->startPage : UMStartPage;
  case kStartBanding:
  case kNextBand: return o && o->banding ? o->banding : UMControlBand;
  case kTextOut: return o && o->textOut ? o->textOut : UMSendToTextOut;
  case kFontQuery & kIdMask:
    *isAnswer = true;
    return o && o->fontQuery ? o->fontQuery : UMSendToFontQuery;
  default: return nullptr;
  }
}

// Runs the completed call and releases its writes. The result is what the
// kernel side sees as the write's byte count.
BOOL dispatchCall(DeviceContext* dc, UMJobState* job) {
  // Handlers get no data argument; they read the call through readCursor and readPointer, which
  // therefore have to stand at the first write before the handler runs.
  job->readCursor = 0;
  job->readPointer = job->stored[0].data;
  const DWORD id = firstDword(job->stored[0].data) & kIdMask;
  bool isAnswer = false;
  const Handler handler = handlerFor(job, id, &isAnswer);
  BOOL result = FALSE;
  if (!handler) {
    OutputDebugStringW(u"UNKNOWN PACKET BLOCK ID\n");
    jobFailure(dc, kErrBadStream);
  } else {
    try {
      result = handler(dc) ? TRUE : FALSE;
    } catch (...) {
      result = FALSE;
      jobFailure(dc, kErrBadStream);
    }
    // jobFailure keeps the first code, so a more precise one set inside the handler survives this
    // general one.
    if (!result && !isAnswer) {
      jobFailure(dc, kErrBadStream);
    }
  }
  // Reached after success, failure and exception alike, so the next write starts a new call.
  // Pointers that a handler kept into the stored writes are invalid from here on.
  releaseStored(job);
  return result;
}

// Fails the write: nothing of the call stays stored and the job is failed.
BOOL failWrite(DeviceContext* dc, UMJobState* job, LONG code) {
  releaseStored(job);
  jobFailure(dc, code);
  return FALSE;
}

// The meaning of a write depends on what came before. While chunkCountdown is above zero it is raw
// surface bits with no id to read; otherwise its first DWORD tells whether it is a surface header,
// an ordinary block or the end of the call.
BOOL takeWrite(DeviceContext* dc, UMJobState* job, const BYTE* data, DWORD length) {
  // A kernel error block is recognised before anything else, also while
  // surface bits are expected.
  if (length == sizeof(KernelErrorBlock)) {
    KernelErrorBlock e;
    std::memcpy(&e, data, sizeof e);
    if ((e.id & kIdMask) == kKernelError && e.marker == kKernelErrorMarker) {
      reportError(job, e.code, dc->Port);
      // A code that is not negative is replaced, so the job counts as failed in any case. The
      // write itself returns TRUE because it was understood; later ones are refused by
      // DrvSplWritePrinter, and what is stored stays until DrvSplClose.
      if (job->jobError == 0) {
        job->jobError = e.code < 0 ? e.code : kErrBadStream;
      }
      return TRUE;
    }
  }
  if (length == 0) {
    return failWrite(dc, job, kErrBadStream);
  }
  if (job->chunkCountdown > 0) {
    const StoredWrite& bits = job->stored[job->storedCount - 1];
    // The bits block does not outgrow expectedBits, so this subtraction cannot wrap.
    if (length > job->expectedBits - bits.length) {
      return failWrite(dc, job, kErrBadStream); // more bits than announced
    }
    if (!appendBits(job, data, length)) {
      return failWrite(dc, job, kErrNoMemory);
    }
    // Both the number of chunks and their sum must match the header. For 10 bytes in 2 chunks, 6
    // and 4 complete the surface, while 6 and 3 fail at the check below.
    if (--job->chunkCountdown > 0) {
      return TRUE;
    }
    if (job->stored[job->storedCount - 1].length != job->expectedBits) {
      return failWrite(dc, job, kErrBadStream); // fewer bits than announced
    }
    // The header's last-block bit was held back until its bits were complete. Without it the
    // surface is only one part of the call, and more blocks follow.
    if (!job->deferredLast) {
      return TRUE;
    }
    job->deferredLast = 0;
    return dispatchCall(dc, job);
  }
  if (length < 4) {
    return failWrite(dc, job, kErrBadStream);
  }
  const DWORD first = firstDword(data);
  if ((first & kIdMask) == kSurface) {
    // A surface header arrives alone in its write; its bits follow as writes
    // of their own.
    SurfaceHeader h;
    if (length < sizeof h) {
      return failWrite(dc, job, kErrBadStream);
    }
    std::memcpy(&h, data, sizeof h);
    const bool hasBits = h.byteCount > 0;
    // Chunks and bits must be announced together or not at all, and there can be no more chunks
    // than bytes because an empty write fails. A surface cannot open a call, since the first block
    // selects the handler. With bits it takes two slots, one for the header and one for the bits.
    if (length != surfaceHeaderSize(h.paletteCount) || (h.chunks == 0) == hasBits ||
        h.chunks > h.byteCount || job->storedCount == 0 ||
        job->storedCount + (hasBits ? 2u : 1u) > kMaxStoredWrites) {
      return failWrite(dc, job, kErrBadStream);
    }
    const bool last = (first & kLastBlockBit) != 0;
    if (!storeCopy(job, data, length, length)) {
      return failWrite(dc, job, kErrNoMemory);
    }
    if (hasBits) {
      // The bits block grows with the chunks that arrive, so no allocation
      // follows a byte count before its bytes are there.
      if (!storeCopy(job, nullptr, 0, std::min<DWORD>(h.byteCount, kSurfaceChunkSize))) {
        return failWrite(dc, job, kErrNoMemory);
      }
      // The header now sits one slot before the bits block. Its stored copy loses the last-block
      // bit, whose meaning passes to deferredLast.
      BYTE* header = job->stored[job->storedCount - 2].data;
      const DWORD id = first & ~kLastBlockBit;
      std::memcpy(header, &id, 4);
      job->chunkCountdown = h.chunks;
      job->expectedBits = h.byteCount;
      job->deferredLast = last ? 1 : 0;
      return TRUE;
    }
    return last ? dispatchCall(dc, job) : TRUE;
  }
  if (job->storedCount >= kMaxStoredWrites) {
    return failWrite(dc, job, kErrBadStream); // more writes than one call may take
  }
  const bool last = (first & kLastBlockBit) != 0;
  if (last) {
    // The final write is used in place without a copy. That works because dispatchCall finishes
    // with the buffer before DrvSplWritePrinter returns it to its caller.
    job->stored[job->storedCount++] = StoredWrite{const_cast<BYTE*>(data), length, length, false};
    // The abort bit counts only together with the last-block bit. The call is dropped without
    // running a handler and without failing the job.
    if (first & kAbortBit) {
      releaseStored(job); // the kernel side gave the call up
      return TRUE;
    }
    return dispatchCall(dc, job);
  }
  // Earlier writes have to be copied, because they are read only when the last one arrives, long
  // after this buffer went back to the caller.
  if (!storeCopy(job, data, length, length)) {
    return failWrite(dc, job, kErrNoMemory);
  }
  return TRUE;
}

} // namespace

UMJobState::UMJobState() = default;
UMJobState::~UMJobState() = default;

// Moves within the current write and refuses to cross its end, leaving the pointer unchanged. For
// stored writes of 40 and 16 bytes, advancing 40 moves to the second write and returns
// kReadInside, and a further 16 returns kReadEndOfCall.
LONG IncBufPtr(DeviceContext* dc, DWORD n) {
  UMJobState* job = jobOf(dc);
  if (!job || job->storedCount == 0 || job->readCursor >= job->storedCount) {
    return kReadStraddles;
  }
  const StoredWrite& cur = job->stored[job->readCursor];
  const DWORD left = bytesLeftInWrite(job);
  if (n > left) {
    return kReadStraddles;
  }
  job->readPointer += n;
  if (job->readPointer == cur.data + cur.length) {
    if (job->readCursor + 1 < job->storedCount) {
      ++job->readCursor;
      job->readPointer = job->stored[job->readCursor].data;
      return kReadInside;
    }
    return kReadEndOfCall;
  }
  return kReadInside;
}

// Counts the current write only, not the rest of the call. It is 0 when no call is being read, so
// the size checks built on it fail for any non-zero request.
DWORD bytesLeftInWrite(const UMJobState* job) {
  if (!job || job->readCursor >= job->storedCount || !job->readPointer) {
    return 0;
  }
  const StoredWrite& cur = job->stored[job->readCursor];
  return static_cast<DWORD>(cur.data + cur.length - job->readPointer);
}

// Hands out a pointer into the stored write without moving on; it is null when the n bytes are not
// all in this write.
const BYTE* readPtr(const UMJobState* job, DWORD n) {
  return bytesLeftInWrite(job) >= n ? job->readPointer : nullptr;
}

// Copies without advancing, so a block can be examined before IncBufPtr takes it. On failure out
// is left unwritten.
bool peekBlock(const UMJobState* job, void* out, DWORD n) {
  const BYTE* p = readPtr(job, n);
  if (!p) {
    return false;
  }
  std::memcpy(out, p, n);
  return true;
}

// Tells the user without failing the job, so later writes are still accepted; jobFailure is the
// one that stops them.
void reportJobError(DeviceContext* dc, LONG code) {
  if (UMJobState* job = jobOf(dc)) {
    reportError(job, code, dc->Port);
  }
}

// Only the first failure is recorded and reported. Later ones are usually consequences of it and
// would hide the cause.
void jobFailure(DeviceContext* dc, LONG code) {
  UMJobState* job = jobOf(dc);
  if (job && job->jobError == 0) {
    job->jobError = code;
    reportError(job, code, dc->Port);
  }
}

} // namespace vel::spool

using namespace vel::spool;

BOOL DllEntryPoint(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// The returned handle is the DeviceContext, zero-filled by LPTR, and DrvSplClose has to release
// it. The context comes from LocalAlloc and the job from new, so each needs its own way of being
// freed.
HANDLE DrvSplStartDoc(HANDLE printer, DWORD jobId) {
  auto* dc = static_cast<DeviceContext*>(LocalAlloc(LPTR, sizeof(DeviceContext)));
  if (!dc) {
    return nullptr;
  }
  auto* job = new (std::nothrow) UMJobState;
  if (!job) {
    LocalFree(dc);
    return nullptr;
  }
  job->printer = printer;
  job->jobId = jobId;
  job->flags = kJobStarted;
  dc->JobState = job;
  return dc;
}

BOOL DrvSplWritePrinter(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD written) {
  auto* dc = static_cast<DeviceContext*>(handle);
  UMJobState* job = jobOf(dc);
  BOOL result = FALSE;
  // After a failure each further write returns FALSE with 0 bytes written, without reaching
  // takeWrite.
  if (job && job->jobError == 0) {
    if (!job->mutex) {
      job->mutex = std::make_unique<CSMutex>(u"WritePrinter");
    }
    CSMutex& mutex = *job->mutex;
    if (mutex.Aquire() != 0) {
      jobFailure(dc, kErrBadStream);
    } else {
      if (!buffer) {
        // A null buffer with length 0 succeeds and changes nothing, whereas a real buffer of
        // length 0 fails in takeWrite.
        result = length == 0 ? TRUE : failWrite(dc, job, kErrBadStream);
      } else {
        // Catching here keeps exceptions from leaving the entry point and makes sure the mutex is
        // released below.
        try {
          result = takeWrite(dc, job, static_cast<const BYTE*>(buffer), length);
        } catch (...) {
          result = failWrite(dc, job, kErrBadStream);
        }
      }
      // A failed release overrides even a call that was carried out, so the kernel side sees 0
      // bytes written.
      if (mutex.Release() != 0) {
        jobFailure(dc, kErrBadStream);
        result = FALSE;
      }
    }
  }
  if (written) {
    *written = result ? length : 0;
  }
  return result;
}

BOOL DrvSplStartPage(HANDLE handle) {
  UMJobState* job = jobOf(static_cast<DeviceContext*>(handle));
  if (!job) {
    return FALSE;
  }
  job->flags |= kJobPageOpen;
  return TRUE;
}

BOOL DrvSplEndPage(HANDLE handle) {
  UMJobState* job = jobOf(static_cast<DeviceContext*>(handle));
  if (!job) {
    return FALSE;
  }
  job->flags &= ~kJobPageOpen;
  return TRUE;
}

// Frees the brushes but keeps the job and its handle, which stay valid until DrvSplClose. That
// function frees the brushes again, so FreeRealizedBrushes must cope with a second call.
void DrvSplEndDoc(HANDLE handle) {
  auto* dc = static_cast<DeviceContext*>(handle);
  UMJobState* job = jobOf(dc);
  if (!job) {
    return;
  }
  FreeRealizedBrushes(job);
  job->flags |= kJobDocumentEnded;
}

void DrvSplAbort(HANDLE handle) {
  auto* dc = static_cast<DeviceContext*>(handle);
  UMJobState* job = jobOf(dc);
  if (!job) {
    return;
  }
  // Clearing bidiSaved makes the restore happen once, even if the job is aborted twice. Stored
  // writes and the job itself remain for DrvSplClose to free.
  if (job->bidiSaved) {
    RestoreBidiValue(dc->PrinterName, job->savedBidi);
    job->bidiSaved = 0;
  }
  job->flags |= kJobAborted;
}

void DrvSplClose(HANDLE handle) {
  auto* dc = static_cast<DeviceContext*>(handle);
  if (!dc) {
    return;
  }
  UMJobState* job = jobOf(dc);
  // Disable runs while the job is still attached to the context, and an exception from it must not
  // keep the memory below from being freed.
  try {
    Disable(dc);
  } catch (...) {
  }
  if (job) {
    // The font names are freed through dc, so this has to happen before the job is deleted, and dc
    // itself goes last. Stored writes left by an unfinished call are released explicitly, because
    // the job's destructor is defaulted.
    FreeInstalledFontFaceNames(dc);
    FreeRealizedBrushes(job);
    releaseStored(job);
    delete job;
  }
  LocalFree(dc);
}

// Returns 0 as long as nothing has failed; a handle without a job counts as a bad stream.
LONG DrvSplJobError(HANDLE handle) {
  UMJobState* job = jobOf(static_cast<DeviceContext*>(handle));
  return job ? job->jobError : kErrBadStream;
}

void vel::spool::SetDrawingTarget(HANDLE handle, DrawingTarget* target) {
  if (UMJobState* job = jobOf(static_cast<DeviceContext*>(handle))) {
    job->target = target;
  }
}
