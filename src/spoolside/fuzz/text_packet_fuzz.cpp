// Text packets under the fuzzer: the input's first byte chooses the page
// (its lists, the print-mode flag and a palette colour list), the rest is
// one text packet in a buffer of its own. A packet the check takes is
// registered on the scan pass and drawn on the record pass by a recorder
// that reads every character and glyph position the packet says it holds.
#include "band_state.h"
#include "base/mem_block.h"
#include "driver_block.h"
#include "job_state.h"
#include "page_object.h"
#include "text_out.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

struct ReplicationInfo;

namespace {

using namespace vel::spool;
using vel::packet::TextOutHeader;

volatile DWORD g_sink;

DWORD readingRecorder(RBPageHandle*, void*, ReplicationInfo*, const BYTE* packet, const DWORD*, LPCWSTR,
                      const QMRECT*) {
  TextOutHeader h;
  std::memcpy(&h, packet, sizeof h);
  DWORD sum = 0;
  for (DWORD i = 0; i < h.glyphCount; ++i) {
    sum += packet[h.stringOffset + 2 * i] + packet[h.positionsOffset + 8 * i + 7];
  }
  for (DWORD at = h.faceNameOffset; packet[at] | packet[at + 1]; at += 2) {
    sum += packet[at];
  }
  g_sink = sum;
  return 1;
}

void noReport(LONG, const WCHAR*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t choice = data[0];
  std::vector<BYTE> bytes(data + 1, data + size);

  static const HandlerOverrides overrides{nullptr, nullptr, nullptr, nullptr, nullptr, noReport};
  DeviceContext dc;
  std::memset(&dc, 0, sizeof dc);
  DriverBlock block;
  CSMemCollection pool;
  UMJobState job;
  job.overrides = &overrides;
  dc.Size = kDeviceContextSize;
  dc.DriverBlock = &block;
  dc.Pool4 = &pool;
  dc.JobState = &job;
  LONG err = 0;
  DDIPage seed(&dc, 0, nullptr, &err);
  seed.pageData.Format3.width = 600;
  seed.pageData.Format3.length = 600;
  seed.pageData.Resolution3[0] = seed.pageData.Resolution3[1] = 300;
  auto* page = new DDIPage(&dc, 1, &seed, &err);
  makeCurrent(&dc, page);
  ResetPageData(&dc);
  page->printModeFlag = choice & 1;
  block.colourImagingMode = (choice & 2) ? 3 : 2;
  page->blackKind = (choice & 4) ? kListBlack : kListNone;
  page->colourKind = (choice & 8) ? kListPlanes : kListNone;
  block.entries[5] = reinterpret_cast<void*>(&readingRecorder);

  TextPacket packet;
  if (CheckTextPacket(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()), &packet) == 0) {
    block.scanPass = 1;
    TextPacket scan = packet;
    NTTextOut(&dc, &scan, nullptr);
    block.scanPass = 0;
    NTTextOut(&dc, &packet, nullptr);
  }
  page->blackKind = page->colourKind = kListNone;
  DestroyJobPages(&dc);
  return 0;
}
