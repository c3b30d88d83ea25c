// Bytes from the printer into the link's receive path: with a stream channel
// on the loop-back socket and a packet channel on the management socket
// open, each input is what the printer sends next; the link reads it with
// its polls, delivers what is sound, answers or resets on the rest. Nothing
// may read or write outside a record, a ring or a buffer; afterwards the
// link is either started with its channels or reset, and opens again.
#include "velchannel/velchannel.h"

#include "chx_peripheral.h"
#include "printer_sim.h"

#include "platform/clock.h"
#include "platform/port_device.h"
#include "platform/window.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

LRESULT quiet(HWND, UINT, WPARAM, LPARAM) { return 0; }

struct World {
  std::shared_ptr<vel::platform::ScopedVirtualClock> clock = std::make_shared<vel::platform::ScopedVirtualClock>();
  std::shared_ptr<vel::sim::PrinterSimulator> printer = std::make_shared<vel::sim::PrinterSimulator>();
  std::shared_ptr<vel::sim::ChxPeripheral> link = vel::sim::ChxPeripheral::install(*printer);
  ChxChannelHandle stream = 0;
  ChxChannelHandle packet = 0;
  World() {
    vel::platform::setInProcessPortDevice("LPT1", printer);
    WNDCLASSA wc{};
    wc.lpfnWndProc = quiet;
    wc.lpszClassName = "LinkFuzzCompanion";
    RegisterClassA(&wc);
    // A companion that never polls: the fuzzer's own polls read the port.
    CHXSetup(CreateWindowExA(0, "LinkFuzzCompanion", "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr));
  }
  void open() {
    DWORD size = 4096;
    BYTE level = 0;
    if (CHXRead(stream, nullptr, 0, 0, 0) < 0) {
      CHXOpenChannel(0, 6, 1, &size, &stream, 0, 0, 0, nullptr, &level);
    }
    size = 1024;
    if (CHXRead(packet, nullptr, 0, 0, 0) < 0) {
      CHXOpenChannel(0, 1, 2, &size, &packet, 0, 0, 0, nullptr, &level);
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  world->printer->discardToHost();
  world->open();
  world->link->sendRaw({data, size});
  for (int pass = 0; pass < 64 && world->printer->pendingToHost() != 0; ++pass) {
    CHXPollChannels2(0, 0);
  }
  uint8_t sink[65536];
  CHXRead(world->stream, sink, sizeof sink, 0, 0);
  CHXRead(world->packet, sink, sizeof sink, 0, 0);
  world->clock->operator->()->advanceMs(200);
  return 0;
}
