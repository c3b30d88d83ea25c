// The wire format of the management protocol: item heads, the value
// encoding of integers and strings, the identifier hash, request building,
// and the checked reading of replies and trap packets. Pure functions over
// spans; every read is checked against the packet's own length.
#pragma once

#include "velmgmt/velmgmt.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vel::dsq {

// An item of a packet: its type, and where its bytes lie.
struct Item {
  BYTE type = 0;
  size_t at = 0;      // first data byte
  size_t length = 0;  // data bytes
  size_t end() const { return at + length; }
};

// The head of an item of `type` and `length` (0..1023).
void makeHeader(BYTE type, size_t length, BYTE out[2]);
// The item starting at `pos`; false when its head or data leave the packet.
bool readItem(std::span<const BYTE> packet, size_t pos, Item& out);

// Encodes a host value (little-endian, 1..4 bytes) as an integer of `type`
// into out (4 bytes room): the encoded length, or -3.
int encodeValue(BYTE type, const BYTE* value, int length, BYTE out[4]);
// Decodes a received value into a caller's buffer: the length reported, or
// -11 (an integer over 4 bytes) or -7 (the buffer is too small).
int decodeValue(BYTE type, std::span<const BYTE> value, BYTE* buffer, int size);

BYTE hashName(std::span<const BYTE> id);

// Builds a request of `code` for the identifier (and, for a set, its value)
// into buffer: the message length, or -3 / -7.
int buildRequest(BYTE code, std::span<const BYTE> id, BYTE* buffer, int capacity);
int buildSetRequest(std::span<const BYTE> id, const BYTE* value, BYTE type, int valueLength, BYTE* buffer,
                    int capacity);

// Maps a failure status byte (0x80 and above) to the manager's code.
int statusCode(BYTE status);

// A reply's parts: the identifier item and the value item, after an optional
// item of type 6.
struct ReplyParts {
  BYTE code = 0;
  BYTE status = 0;
  bool hasIdentifier = false;
  Item identifier;
  Item value;
};
// Reads a reply as a requester examines it: -9 when it is not a reply, too
// short, malformed, or its value item does not end exactly at the packet's
// end; the mapped code of a failure status; else 1.
int parseReply(std::span<const BYTE> packet, ReplyParts& out);
// The identifier item of a reply, if one stands where it belongs (for
// matching replies to requests); false otherwise.
bool replyIdentifier(std::span<const BYTE> packet, Item& out);

// Walks the identifier/value groups of a TRAP_REQUEST (from byte 1) or a
// SET_REPLY (from byte 2): fn(identifier span, value item) for each; stops
// at the first bad group. False when a group was bad.
template <class Fn>
bool forEachGroup(std::span<const BYTE> packet, size_t from, Fn fn) {
  size_t pos = from;
  while (pos < packet.size()) {
    Item item;
    if (!readItem(packet, pos, item)) {
      return false;
    }
    if (item.type == DSQ_TYPE_SKIPPED) {
      pos = item.end();
      if (!readItem(packet, pos, item)) {
        return false;
      }
    }
    if (item.type != DSQ_TYPE_OID || item.length == 0 || item.length > kDsqMaxIdentifier) {
      return false;
    }
    Item value;
    if (!readItem(packet, item.end(), value)) {
      return false;
    }
    fn(packet.subspan(item.at, item.length), value);
    pos = value.end();
  }
  return true;
}

} // namespace vel::dsq
