// The management protocol's value encoding and reply reading.
#include "dsq_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::dsq {
namespace {

// Pins the wire format with literal bytes: integers are encoded and decoded at their sign and
// width limits, set requests are compared whole, and damaged replies and traps must be refused.
// This helper lays a number out as the four little-endian bytes that the encoder takes as host
// input, whatever the byte order of the machine running the test.
std::vector<BYTE> host(int32_t v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

TEST(DsqMessage, IntegersGoInTheirShortestForm) {
  struct Row {
    BYTE type;
    int32_t value;
    std::vector<BYTE> wire;
  } rows[] = {
      {1, 0, {}},          {1, 128, {0x80}},          {2, 128, {0x00, 0x80}}, {2, -1, {0xFF}},
      {2, -128, {0x80}},   {2, -129, {0xFF, 0x7F}},   {2, 0, {}},             {8, 0x10000, {1, 0, 0}},
      {2, 127, {0x7F}},    {1, -1, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // The pairs around the sign bit matter most: as type 2, 127 fits one byte while 128 needs a
  // leading 00, and -128 fits one byte while -129 needs a leading FF.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.type) << " " << r.value);
    BYTE out[4];
    const auto h = host(r.value);
    const int n = encodeValue(r.type, h.data(), 4, out);
    ASSERT_EQ(n, static_cast<int>(r.wire.size()));
    EXPECT_EQ(std::vector<BYTE>(out, out + n), r.wire);
  }
  BYTE out[4];
  const BYTE five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(encodeValue(1, five, 5, out), DSQ_BAD_ARGUMENT);
  // This type can be decoded but not encoded, so a valid length does not help.
  EXPECT_EQ(encodeValue(DSQ_TYPE_INTEGER, five, 4, out), DSQ_BAD_ARGUMENT);
}

TEST(DsqMessage, ReceivedIntegersAreExtendedToTheBuffer) {
  BYTE buffer[4] = {9, 9, 9, 9};
  const BYTE ff[1] = {0xFF};
  EXPECT_EQ(decodeValue(2, ff, buffer, 4), 4);
  EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 4), (std::vector<BYTE>{0xFF, 0xFF, 0xFF, 0xFF}));
  // The same byte as above, now unsigned: the fill is zero, giving 255 instead of -1.
  EXPECT_EQ(decodeValue(1, ff, buffer, 4), 4);
  EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 4), (std::vector<BYTE>{0xFF, 0, 0, 0}));
  const BYTE five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(decodeValue(1, five, buffer, 4), DSQ_READ_FAILED);
  const BYTE two[2] = {1, 2};
  EXPECT_EQ(decodeValue(1, two, buffer, 1), DSQ_BUFFER_TOO_SMALL);
  // Type 4 is not an integer, so its five bytes are copied as they are and only the room limits
  // them.
  EXPECT_EQ(decodeValue(4, five, buffer, 4), DSQ_BUFFER_TOO_SMALL);
}

TEST(DsqMessage, SetRequestsAreBuiltWhole) {
  // The pen object set to 3 (type 8): the bytes the printer executes in-band.
  const BYTE id[] = {1, 4, 1, 5, 1, 4};
  const auto three = host(3);
  BYTE buffer[70];
  // Goes in as the room and comes back as the message length, so it is set again before each call.
  int size = sizeof buffer;
  ASSERT_EQ(DSQMakeSetXferSyntax(buffer, &size, id, 6, three.data(), 8, 4), 1);
  EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size),
            (std::vector<BYTE>{0x04, 0x00, 0x06, 1, 4, 1, 5, 1, 4, 0x20, 0x01, 0x03}));
  const auto zero = host(0);
  size = sizeof buffer;
  ASSERT_EQ(DSQMakeSetXferSyntax(buffer, &size, id, 6, zero.data(), 8, 4), 1);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(buffer[9], 0x20);
  EXPECT_EQ(buffer[10], 0x00);
  // One short of the 15 required (6 + 4 + 5), although the message built above took only 11.
  size = 14;
  EXPECT_EQ(DSQMakeSetXferSyntax(buffer, &size, id, 6, zero.data(), 8, 4), DSQ_BUFFER_TOO_SMALL);
  const BYTE longId[13] = {};
  size = sizeof buffer;
  EXPECT_EQ(DSQMakeSetXferSyntax(buffer, &size, longId, 13, zero.data(), 8, 4), DSQ_BAD_ARGUMENT);
}

TEST(DsqMessage, RepliesAreCheckedAgainstTheirLength) {
  struct Row {
    const char* what;
    std::vector<BYTE> packet;
    int result;
  } rows[] = {
      {"good", {0x80, 0x00, 0x00, 0x02, 1, 1, 0x04, 0x01, 0x07}, 1},
      {"item of type 6 first", {0x80, 0x00, 0x18, 0x01, 9, 0x00, 0x02, 1, 1, 0x04, 0x01, 0x07}, 1},
      {"value one short", {0x80, 0x00, 0x00, 0x02, 1, 1, 0x04, 0x02, 0x07}, DSQ_BAD_REPLY},
      {"value one over", {0x80, 0x00, 0x00, 0x02, 1, 1, 0x04, 0x01, 0x07, 0x00}, DSQ_BAD_REPLY},
      {"status 0x83", {0x80, 0x83, 0x00, 0x02, 1, 1, 0x04, 0x00}, DSQ_STATUS_83},
      {"status 0x8F", {0x80, 0x8F, 0x00, 0x02, 1, 1, 0x04, 0x00}, DSQ_BAD_REPLY},
      {"too short", {0x80, 0x00, 0x00, 0x01, 1, 0x04}, DSQ_BAD_REPLY},
      {"not a reply", {0x07, 0x00, 0x00, 0x02, 1, 1, 0x04, 0x01, 0x07}, DSQ_BAD_REPLY},
      {"identifier past the end", {0x80, 0x00, 0x00, 0x09, 1, 1, 0x04}, DSQ_BAD_REPLY},
  };
  // Most packets have at least seven bytes, so they get past the length check and fail at a later
  // one. The last row claims nine identifier bytes from offset 4, which would end at 13 in a
  // packet of seven.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ReplyParts parts;
    EXPECT_EQ(parseReply(r.packet, parts), r.result);
  }
}

TEST(DsqMessage, TrapGroupsStopAtTheFirstBadOne) {
  // Two groups, then a value item that leaves the packet.
  const std::vector<BYTE> trap = {0x07, 0x00, 0x02, 1, 1, 0x04, 0x01, 0x05, 0x00, 0x02, 1, 2,
                                  0x20, 0x01, 0x09, 0x00, 0x01, 3, 0x04, 0x05};
  // The callback has already run for the good groups when the walk fails, so a caller may have
  // acted on part of a bad packet. The third value claims five bytes at offset 20, where the
  // packet ends.
  int groups = 0;
  EXPECT_FALSE(forEachGroup(trap, 1, [&](std::span<const BYTE>, const Item&) { ++groups; }));
  EXPECT_EQ(groups, 2);
  EXPECT_EQ(hashName(std::vector<BYTE>{1, 1}), ((1 << 3) ^ 1));
}

} // namespace
} // namespace vel::dsq
