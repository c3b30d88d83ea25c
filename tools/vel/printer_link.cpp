// What vel shows of a printer on a parallel port through the link.
#include "printer_link.h"

#include "velchannel/velchannel.h"
#include "velmgmt/velmgmt.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace vel::tool {

// The printer's port ("LPT1:" -> 0), or -1 when it is not one of the link's.
int linkPortOf(const std::string& port) {
  // Works on a copy so the colon can be dropped: "LPT1" and "LPT1:" both give 0.
  std::string p = port;
  if (!p.empty() && p.back() == ':') {
    p.pop_back();
  }
  // The length test comes first, so the four indexes below it stay in range. "lpt3:" loses its
  // colon and gives '3' - '1' = 2; "LPT4" and "LPT10" give -1.
  if (p.size() == 4 && (p[0] == 'L' || p[0] == 'l') && (p[1] == 'P' || p[1] == 'p') &&
      (p[2] == 'T' || p[2] == 't') && p[3] >= '1' && p[3] <= '3') {
    return p[3] - '1';
  }
  return -1;
}

// The printer's state, pens and ink levels, read from its management agent
// over the link's management channel.
void showManagement(int index, const char* indent, bool withState) {
  WORD client = 0;
  const int registered = DSQRegister(static_cast<BYTE>(index), 0, 0, nullptr, &client);
  if (registered != 1) {
    std::printf("%smanagement: unavailable (%d)\n", indent, registered);
    return;
  }
  // Copies the four bytes as they lie in memory, so the number is taken in the host's byte order.
  // `value` is overwritten even when the result is false.
  auto number = [&](std::initializer_list<BYTE> id, DWORD& value) {
    const std::vector<BYTE> bytes(id);
    BYTE buffer[4] = {};
    BYTE type = 0;
    int length = 0;
    const int rc = DSQGetObjectValue(client, bytes.data(), static_cast<int>(bytes.size()), buffer, 4, &type, &length);
    std::memcpy(&value, buffer, 4);
    return rc >= 0;
  };
  DWORD busy = 0, bits = 0, missing = 0, empty = 0, black = 0, colour = 0, pages = 0;
  // These two reads also probe the agent: if either fails, nothing more is asked, and the client
  // is unregistered before the return.
  if (!number({1, 1, 2, 4}, busy) || !number({1, 4, 1, 2, 1}, bits)) {
    std::printf("%smanagement: the printer does not answer\n", indent);
    DSQUnRegister(client);
    return;
  }
  // Either of bits 8 and 16 makes it busy, so 16 reads as busy and 7 as idle.
  std::string state = (busy & 24) != 0 ? "busy" : "idle";
  const struct {
    DWORD bit;
    const char* text;
  } kBits[] = {{0x1, "door open"}, {0x400, "paper out"}, {0x1000, "paper jam"}, {0x4000, "offline"}};
  // Conditions add up in table order: idle with bits 0x401 gives "idle, door open, paper out".
  for (const auto& b : kBits) {
    if ((bits & b.bit) != 0) {
      state += ", ";
      state += b.text;
    }
  }
  if (withState) {
    std::printf("%sstate: %s\n", indent, state.c_str());
  }
  number({1, 4, 1, 5, 2, 3}, missing);
  number({1, 4, 1, 5, 2, 4}, empty);
  // Missing outranks empty: a pen with its bit set in both masks is shown as missing.
  auto pen = [&](DWORD bit) { return (missing & bit) != 0 ? "missing" : (empty & bit) != 0 ? "empty" : "installed"; };
  std::printf("%spens: black %s, colour %s\n", indent, pen(0x1), pen(0x2));
  const bool haveBlack = number({1, 4, 1, 5, 3, 1, 3}, black);
  const bool haveColour = number({1, 4, 1, 5, 3, 2, 3}, colour);
  if (haveBlack || haveColour) {
    std::printf("%sink levels: black %u%%, colour %u%%\n", indent, static_cast<unsigned>(black),
                static_cast<unsigned>(colour));
  }
  if (number({1, 4, 1, 2, 5}, pages)) {
    std::printf("%spages printed: %u\n", indent, static_cast<unsigned>(pages));
  }
  DSQUnRegister(client);
}

void showPensThroughTheLink(int index, const char* indent) {
  ChxChannelHandle channel = 0;
  DWORD size = 1024;
  BYTE level = 255;
  if (CHXOpenChannel(static_cast<BYTE>(index), 1, CHX_PACKET_CHANNEL, &size, &channel, 0, 0, 0, nullptr, &level) != 1) {
    return;
  }
  // The handle isn't passed on; the channel is held only to keep the link running, so it must be
  // closed after this call.
  showManagement(index, indent, false);
  CHXCloseChannel(channel);
}

}  // namespace vel::tool
