// How the network management library reaches a network printer in this
// stand-in: a Unix socket per network port, frames of a 2-byte big-endian
// length followed by one management packet (the DsqMessage format) each way.
// The printer sends its traps unasked. A frame of the single byte
// kStatusQuery is answered with one byte: the status level the printer
// offers (0, 1 or 2).
#pragma once

#include "platform/folders.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vel::net_wire {

inline constexpr uint8_t kStatusQuery = 0xFF;
inline constexpr size_t kMaxFrame = 1024;

// The socket of a network port ("\\server\queue"): its letters and digits,
// lower case, under the runtime folder's simulator sockets.
inline std::filesystem::path printerSocket(std::u16string_view port) {
  std::string key;
  for (char16_t c : port) {
    if (c < 128 && std::isalnum(static_cast<unsigned char>(c))) {
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return vel::platform::runtimeFolder() / "printer-sim" / ("net-" + (key.empty() ? std::string("none") : key) + ".sock");
}

} // namespace vel::net_wire
