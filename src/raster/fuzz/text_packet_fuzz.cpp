// libFuzzer target for the user-mode text packet: the input is the packet
// (its own total size inside it). RBCheckTextPacket judges it; a packet it
// accepts is drawn by RBNTTextOut on a small recording page, which is then
// closed, so the drawing, the recording and the context's release run on
// whatever the packet holds. Seeds: fuzz/text_corpus/ (make_text_seeds.py).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster/render_api.h"
#include "record/nt_text_out.h"
#include "record/recording_page.h"
#include "testing/spool_builder.h"
#include "testing/test_host.h"
#include "testing/text_printer.h"

namespace {

constexpr const char16_t* kPrinter = u"Fuzz Text Printer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    if (HANDLE h = rastertest::installTextPrinter(kPrinter)) ClosePrinter(h);
    return true;
  }();
  (void)installed;
  // The packet in a buffer of its own, so a read past it is seen.
  std::vector<BYTE> packet(data, data + size);
  if (RBCheckTextPacket(packet.data(), packet.size()) != 0) return 0;
  TestHost host;
  PAGESTUFFtag stuff = rastertest::pageStuff(64, 40, 16);
  vel::storeLE32(&stuff.bytes[raster::kPsSpoolSelector], 1);
  RBPageHandle handle{};
  if (RBOpenPage(&handle, &stuff, kRenderPlanar8, nullptr, host.callbacks(), host.context(), 500000) != 0) return 0;
  const DWORD base = 300 | 150u << 16;
  const QMRECT clip{2, 1, 30, 20};
  RBNTTextOut(&handle, host.context(), nullptr, packet.data(), &base, kPrinter, size % 2 == 0 ? &clip : nullptr);
  RBClosePage(&handle, host.context());
  return 0;
}
