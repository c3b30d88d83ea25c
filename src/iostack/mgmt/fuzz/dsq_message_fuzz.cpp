// Fuzz target: any bytes as a management packet from the printer, read as
// a requester reads a reply and as the manager window reads a trap or a set
// reply's echo, with every value decoded into small buffers.
#include "dsq_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel::dsq;
  const std::span<const BYTE> packet(data, size);
  ReplyParts parts;
  if (parseReply(packet, parts) == DSQ_SUCCESS) {
    BYTE small[4];
    decodeValue(parts.value.type, packet.subspan(parts.value.at, parts.value.length), small, 4);
  }
  Item id;
  if (replyIdentifier(packet, id)) {
    hashName(packet.subspan(id.at, id.length));
  }
  for (size_t from : {size_t{1}, size_t{2}}) {
    forEachGroup(packet, from, [&](std::span<const BYTE> ident, const Item& value) {
      BYTE buffer[8];
      hashName(ident);
      decodeValue(value.type, packet.subspan(value.at, value.length), buffer, 8);
    });
  }
  return 0;
}
