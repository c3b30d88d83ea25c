// The management protocol's wire format (see dsq_message.h).
#include "dsq_message.h"

#include <cstring>

namespace vel::dsq {

// Packs and unpacks management packets as chains of items, each a two-byte head (6-bit type,
// 10-bit length) followed by its data. Building goes from the inside out: buildSetRequest encodes
// the value, lets buildRequest lay down the code and identifier, then appends the value item.
// Reading goes front to back: parseReply judges the status first, then steps from item to item
// through readItem, which holds the bounds check. No state is kept between calls.
void makeHeader(BYTE type, size_t length, BYTE out[2]) {
  out[0] = static_cast<BYTE>((type & 0x3F) << 2 | ((length >> 8) & 0x03));
  out[1] = static_cast<BYTE>(length & 0xFF);
}

bool readItem(std::span<const BYTE> packet, size_t pos, Item& out) {
  if (pos + 2 > packet.size()) {
    return false;
  }
  out.type = static_cast<BYTE>(packet[pos] >> 2);
  out.length = static_cast<size_t>(packet[pos] & 0x03) << 8 | packet[pos + 1];
  // Filled before the bounds check, so after a false return out may describe bytes beyond the
  // packet and must not be used to index it.
  out.at = pos + 2;
  return out.end() <= packet.size();
}

int encodeValue(BYTE type, const BYTE* value, int length, BYTE out[4]) {
  if (value == nullptr || length < 1 || length > 4) {
    return DSQ_BAD_ARGUMENT;
  }
  // Big-endian, all host bytes first.
  BYTE be[4];
  for (int i = 0; i < length; ++i) {
    be[i] = value[length - 1 - i];
  }
  int first = 0;
  if (type == DSQ_TYPE_UNSIGNED || type == DSQ_TYPE_UNSIGNED2) {
    while (first < length && be[first] == 0) {
      ++first;
    }
  } else if (type == DSQ_TYPE_SIGNED) {
    // The sign comes from the top byte of the width given: a single byte 0x80 is -128, but 128
    // passed in four bytes keeps one zero and goes out as 00 80.
    const bool negative = (be[0] & 0x80) != 0;
    const BYTE fill = negative ? 0xFF : 0x00;
    while (first < length && be[first] == fill) {
      // A byte can go only while the next one still carries the sign.
      if (first + 1 < length && ((be[first + 1] & 0x80) != 0) == negative) {
        ++first;
      } else {
        break;
      }
    }
    if (!negative && first == length - 1 && be[first] == 0) {
      first = length;  // 0 goes empty
    }
  } else {
    return DSQ_BAD_ARGUMENT;
  }
  const int n = length - first;
  std::memcpy(out, be + first, static_cast<size_t>(n));
  return n;
}

int decodeValue(BYTE type, std::span<const BYTE> value, BYTE* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return DSQ_BAD_ARGUMENT;
  }
  const bool integer = type == DSQ_TYPE_UNSIGNED || type == DSQ_TYPE_UNSIGNED2 || type == DSQ_TYPE_SIGNED ||
                       type == DSQ_TYPE_INTEGER;
  if (!integer) {
    if (value.size() > static_cast<size_t>(size)) {
      return DSQ_BUFFER_TOO_SMALL;
    }
    if (!value.empty()) {
      std::memcpy(buffer, value.data(), value.size());
    }
    return static_cast<int>(value.size());
  }
  // Tested before the room, so five bytes report a failed read even when the buffer is also too
  // small.
  if (value.size() > 4) {
    return DSQ_READ_FAILED;
  }
  // At most four bytes are written and reported, so the upper half of an 8-byte buffer stays
  // untouched. An empty value fills all n bytes with zero.
  const int n = size < 4 ? size : 4;
  if (static_cast<int>(value.size()) > n) {
    return DSQ_BUFFER_TOO_SMALL;
  }
  const bool negative = type == DSQ_TYPE_SIGNED && !value.empty() && (value[0] & 0x80) != 0;
  for (int i = 0; i < n; ++i) {
    const size_t fromEnd = static_cast<size_t>(i);
    buffer[i] = fromEnd < value.size() ? value[value.size() - 1 - fromEnd] : (negative ? 0xFF : 0x00);
  }
  return n;
}

BYTE hashName(std::span<const BYTE> id) {
  BYTE h = 0;
  for (BYTE b : id) {
    // Rotates left by three before mixing in the byte, so the order of the bytes counts: 1, 2
    // gives 10, but 2, 1 gives 17.
    h = static_cast<BYTE>(((h << 3) | (h >> 5)) ^ b);
  }
  return h;
}

int buildRequest(BYTE code, std::span<const BYTE> id, BYTE* buffer, int capacity) {
  if (id.empty() || id.size() > kDsqMaxIdentifier || buffer == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  const int length = static_cast<int>(id.size()) + 3;
  if (capacity < length) {
    return DSQ_BUFFER_TOO_SMALL;
  }
  buffer[0] = code;
  makeHeader(DSQ_TYPE_OID, id.size(), buffer + 1);
  std::memcpy(buffer + 3, id.data(), id.size());
  return length;
}

int buildSetRequest(std::span<const BYTE> id, const BYTE* value, BYTE type, int valueLength, BYTE* buffer,
                    int capacity) {
  if (id.empty() || id.size() > kDsqMaxIdentifier || buffer == nullptr || value == nullptr || valueLength <= 0 ||
      valueLength > 1023) {
    return DSQ_BAD_ARGUMENT;
  }
  BYTE encoded[4];
  const BYTE* bytes = value;
  int n = valueLength;
  if (type == DSQ_TYPE_STRING || type == DSQ_TYPE_STRING2) {
    // copied unchanged
  } else if (type == DSQ_TYPE_UNSIGNED || type == DSQ_TYPE_UNSIGNED2 || type == DSQ_TYPE_SIGNED) {
    n = encodeValue(type, value, valueLength, encoded);
    if (n < 0) {
      return n;
    }
    bytes = encoded;
  } else {
    return DSQ_BAD_ARGUMENT;
  }
  // Room is measured by the host length, not the encoded one: a four-byte 0 with a six-byte
  // identifier needs 15 bytes of room for an 11-byte message.
  if (capacity < static_cast<int>(id.size()) + valueLength + 5) {
    return DSQ_BUFFER_TOO_SMALL;
  }
  // Cannot fail here, since the same arguments and a larger room were checked above; the result is
  // the offset of the value's head.
  int pos = buildRequest(DSQ_SET_REQUEST, id, buffer, capacity);
  makeHeader(type, static_cast<size_t>(n), buffer + pos);
  pos += 2;
  if (n > 0) {
    std::memcpy(buffer + pos, bytes, static_cast<size_t>(n));
  }
  return pos + n;
}

int statusCode(BYTE status) {
  switch (status) {
  case 0x80: return DSQ_STATUS_80;
  case 0x81: return DSQ_STATUS_81;
  case 0x82: return DSQ_STATUS_82;
  case 0x83: return DSQ_STATUS_83;
  case 0x84: return DSQ_STATUS_84;
  case 0x85: return DSQ_STATUS_85;
  case 0x86: return DSQ_STATUS_86;
  case 0x87: return DSQ_STATUS_87;
  case 0x88: return DSQ_STATUS_88;
  default: return DSQ_BAD_REPLY;
  }
}

bool replyIdentifier(std::span<const BYTE> packet, Item& out) {
  if (packet.size() < 2) {
    return false;
  }
  // Read into a local, so out keeps its old content on failure.
  Item item;
  if (!readItem(packet, 2, item)) {
    return false;
  }
  if (item.type == DSQ_TYPE_SKIPPED && !readItem(packet, item.end(), item)) {
    return false;
  }
  if (item.type != DSQ_TYPE_OID) {
    return false;
  }
  out = item;
  return true;
}

int parseReply(std::span<const BYTE> packet, ReplyParts& out) {
  // Seven bytes are the code, the status, two heads and one byte of data.
  if (packet.size() < 7 || packet[0] < 0x80) {
    return DSQ_BAD_REPLY;
  }
  out.code = packet[0];
  out.status = packet[1];
  // A failure returns before the items are read and leaves hasIdentifier as it was;
  // replyIdentifier can still fetch the identifier to match the reply to its request.
  if (out.status >= 0x80) {
    return statusCode(out.status);
  }
  if (!replyIdentifier(packet, out.identifier)) {
    return DSQ_BAD_REPLY;
  }
  out.hasIdentifier = true;
  if (!readItem(packet, out.identifier.end(), out.value) || out.value.end() != packet.size()) {
    return DSQ_BAD_REPLY;
  }
  return DSQ_SUCCESS;
}

} // namespace vel::dsq
