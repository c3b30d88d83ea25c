/*
 * Checks the byte-order loads and stores against literal bytes, at inner offsets and at the end of
 * a buffer.
 */
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>

TEST(ByteOrder, LoadsAndStoresBothOrders) {
  std::array<uint8_t, 6> b{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // Bytes 1 and 2 are 22 33; little-endian makes the later one the high byte.
  EXPECT_EQ(vel::loadLE16(b.data() + 1), 0x3322);
  EXPECT_EQ(vel::loadBE16(b.data() + 1), 0x2233);
  EXPECT_EQ(vel::loadLE32(b.data() + 1), 0x55443322u);
  EXPECT_EQ(vel::loadBE32(b.data() + 1), 0x22334455u);
  vel::storeBE32(b.data() + 2, 0xA1B2C3D4u);
  EXPECT_EQ(b[2], 0xA1);
  EXPECT_EQ(b[5], 0xD4);
  vel::storeLE16(b.data(), 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[1], 0xBE);
}

TEST(ByteOrder, SpanFormsRefuseReadsPastTheEnd) {
  std::array<uint8_t, 4> b{1, 2, 3, 4};
  uint32_t v32 = 7;
  uint16_t v16 = 7;
  EXPECT_TRUE(vel::loadLE32(b, 0, v32));
  EXPECT_FALSE(vel::loadLE32(b, 1, v32));
  EXPECT_TRUE(vel::loadBE16(b, 2, v16));
  EXPECT_EQ(v16, 0x0304);
  EXPECT_FALSE(vel::loadBE16(b, 3, v16));
  // A check that added the size to the offset would wrap here: SIZE_MAX + 2 is 1.
  EXPECT_FALSE(vel::loadLE16(b, SIZE_MAX, v16));
}
