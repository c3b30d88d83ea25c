// The kernel side of the packet block stream: the 4096-byte coalescing
// buffer, writes to the job with the last-block bit, and the stand-alone
// kernel-error and abort blocks.
#include "pdev.h"

#include <cstring>

namespace vel::kernel {

using namespace vel::packet;

namespace {

// One write of the job; a failed or short write stops the job.
LONG writeAll(PDEV* pdev, const void* data, DWORD bytes) {
  DWORD written = 0;
  const BOOL ok = EngWritePrinter(pdev->spooler, const_cast<void*>(data), bytes, &written);
  if (!ok || written != bytes) {
    pdev->jobFlags |= kJobError;
    EngSetLastError(kLastErrorWriteFault);
    return -2;
  }
  return 0;
}

void setLastBit(void* block) {
  DWORD id;
  std::memcpy(&id, block, 4);
  id |= kLastBlockBit;
  std::memcpy(block, &id, 4);
}

LONG flush(PDEV* pdev) {
  TransportData& t = pdev->transport;
  if (t.used == 0) {
    return 0;
  }
  const DWORD n = t.used;
  t.used = 0;
  t.cursor = 0;
  return writeAll(pdev, t.buffer, n);
}

} // namespace

BOOL ConstructTransportData(TransportData* t) {
  t->buffer = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, kTransportBufferSize, ulRVMemoryTag));
  t->cursor = 0;
  t->used = 0;
  t->capacity = t->buffer ? static_cast<DWORD>(kTransportBufferSize) : 0;
  return t->buffer != nullptr;
}

void DestructTransportData(TransportData* t) {
  EngFreeMem(t->buffer);
  *t = TransportData{};
}

LONG SendPacketToUserMode(PDEV* pdev, void* block, DWORD bytes, DWORD remaining, BOOL bufferable) {
  TransportData& t = pdev->transport;
  const bool last = (remaining & 0xFFFF) == 0;
  if (!t.buffer) {
    return -2;
  }
  if (!bufferable) {
    if (LONG r = flush(pdev); r != 0) {
      return r;
    }
  }
  if (bufferable && !last) {
    if (bytes <= t.capacity - t.used) {
      std::memcpy(t.buffer + t.used, block, bytes);
      t.used += bytes;
      t.cursor = t.used;
      return 0;
    }
    if (LONG r = flush(pdev); r != 0) {
      return r;
    }
    if (bytes <= t.capacity) {
      std::memcpy(t.buffer, block, bytes);
      t.used = t.cursor = bytes;
      return 0;
    }
    return writeAll(pdev, block, bytes);
  }
  if (t.used > 0 && bytes <= t.capacity - t.used) {
    std::memcpy(t.buffer + t.used, block, bytes);
    t.used += bytes;
    if (last) {
      setLastBit(t.buffer);
    }
    return flush(pdev);
  }
  if (LONG r = flush(pdev); r != 0) {
    return r;
  }
  if (last) {
    setLastBit(block);
  }
  return writeAll(pdev, block, bytes);
}

LONG SendKernelError(PDEV* pdev, LONG code) {
  pdev->kernelError = KernelErrorBlock{kKernelError, code, kKernelErrorMarker};
  KernelErrorBlock block = pdev->kernelError;
  // A call of its own, never coalesced: whatever the interrupted call had
  // pending goes out first, so the error block is a write of 12 bytes.
  return SendPacketToUserMode(pdev, &block, sizeof block, 0, FALSE);
}

LONG SendAbortCurrentAPI(PDEV* pdev) {
  SimpleBlock block{kAbortCall};
  // Alone in its write, after the call's pending blocks, so a reader sees
  // the abort identifier as the first DWORD of a write.
  return SendPacketToUserMode(pdev, &block, sizeof block, 0, FALSE);
}

} // namespace vel::kernel
