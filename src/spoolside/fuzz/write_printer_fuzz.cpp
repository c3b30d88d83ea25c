// DrvSplWritePrinter under the fuzzer: the input is a run of writes, each a
// 16-bit little-endian length and that many bytes, given to one job. The
// job, page and band blocks go to handlers that only consume their block,
// so that reassembly, unpacking and the drawing mappers are what is tried.
#include "job_state.h"
#include "spoolside/velspool.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

BOOL consumeAll(DeviceContext* dc) {
  vel::spool::UMJobState* job = vel::spool::jobOf(dc);
  return vel::spool::IncBufPtr(dc, vel::spool::bytesLeftInWrite(job)) >= 0;
}

void noReport(LONG, const WCHAR*) {}

const vel::spool::HandlerOverrides kOverrides{consumeAll, consumeAll, consumeAll, nullptr, nullptr, noReport};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HANDLE job = DrvSplStartDoc(nullptr, 1);
  if (!job) {
    return 0;
  }
  vel::spool::jobOf(static_cast<DeviceContext*>(job))->overrides = &kOverrides;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    // Each write in a buffer of its own, so a read past it is caught.
    std::vector<uint8_t> w(data + at, data + at + n);
    at += n;
    DWORD written = 0;
    DrvSplWritePrinter(job, w.empty() ? nullptr : w.data(), static_cast<DWORD>(w.size()), &written);
  }
  DrvSplEndDoc(job);
  DrvSplClose(job);
  return 0;
}
