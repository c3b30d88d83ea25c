// A reader of the packet block stream written for the tests, apart from the
// shared block structs: every field is read at its byte offset, so a fault
// in the shared layout shows up here. It reassembles the recorded writes
// into calls by the stream's framing rules.
#pragma once

#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vel::kernel::testing {

// Offsets in the three readers count from the block's first byte, and off plus the field's size
// must stay within bytes. The copy keeps the raw id, so u32(0) can still have bit 31 where id does
// not.
struct ReadBlock {
  uint32_t id = 0; // bit 31 masked off
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> bits; // surface sub-blocks: the bits that followed
  size_t write = 0;          // index of the write that carried it
  uint32_t u32(size_t off) const { return loadLE32(bytes.data() + off); }
  int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }
  uint16_t u16(size_t off) const { return loadLE16(bytes.data() + off); }
};

struct ReadCall {
  std::vector<ReadBlock> blocks;
  size_t writes = 0;
  bool aborted = false;
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const auto& b : blocks) {
      out.push_back(b.id);
    }
    return out;
  }
};

struct ReadStream {
  std::vector<ReadCall> calls;
  std::vector<int32_t> kernelErrors;
  size_t fontQueries = 0;
  std::vector<uint32_t> firstIds() const {
    std::vector<uint32_t> out;
    for (const auto& c : calls) {
      out.push_back(c.blocks.empty() ? 0 : c.blocks[0].id);
    }
    return out;
  }
};

// Gives the full size of the block at p, or 0 for an id it does not know. A length field that lies
// beyond left reads as 0xFFFFFFFF, which is more than a write holds, so the caller reports a bad
// block instead of running past the end.
inline size_t blockSize(const uint8_t* p, size_t left) {
  const uint32_t id = loadLE32(p) & 0x7FFFFFFF;
  auto at = [&](size_t off) { return off + 4 <= left ? loadLE32(p + off) : 0xFFFFFFFFu; };
  switch (id) {
  case 0x1: return 88;
  case 0x2: return 52;
  case 0x4: return 40;
  case 0x8: return 40;
  case 0x10: return at(9);
  case 0x20: return at(8);
  case 0x80: {
    const uint32_t pal = left >= 36 ? loadLE16(p + 34) : 0;
    // A count of up to 2 fits in the fixed 48 bytes; beyond that the size grows by 4 for each, so
    // a count of 16 makes 40 + 64 = 104.
    return pal <= 2 ? 48 : 40 + 4 * pal;
  }
  case 0x100: {
    const uint32_t s = at(8);
    return s <= 1 ? 20 : 16 + 4 * size_t{s};
  }
  case 0x200: return 20;
  case 0x400: return 112;
  case 0x800: return 32;
  case 0x1000: return 56;
  case 0x2000: return 40;
  case 0x4000: return 1320;
  case 0x8000:
  case 0x10000:
  case 0x20000: return 4;
  case 0x200000: return at(4);
  default: return 0;
  }
}

inline ReadStream readStream(const std::vector<std::vector<uint8_t>>& writes) {
  ReadStream s;
  ReadCall call;
  size_t countdown = 0;
  bool deferred = false;
  auto finish = [&] {
    s.calls.push_back(std::move(call));
    call = ReadCall{};
  };
  for (size_t wi = 0; wi < writes.size(); ++wi) {
    const auto& w = writes[wi];
    // Tested before the countdown, so an error record that arrives among surface bits is neither
    // taken for bits nor counted as one of them.
    if (w.size() == 12 && (loadLE32(w.data()) & 0x7FFFFFFF) == 0x40000 &&
        loadLE32(w.data() + 8) == 0x19283746) {
      EXPECT_TRUE(loadLE32(w.data()) & 0x80000000u) << "kernel error without the last-block bit";
      s.kernelErrors.push_back(static_cast<int32_t>(loadLE32(w.data() + 4)));
      continue;
    }
    // Writes that follow a surface header are raw bits without an id. Each uses up one of the
    // countdown whatever its size, and goes to the last block, which is the header because a
    // header ends its write.
    if (countdown > 0) {
      auto& b = call.blocks.back();
      b.bits.insert(b.bits.end(), w.begin(), w.end());
      ++call.writes;
      if (--countdown == 0 && deferred) {
        deferred = false;
        finish();
      }
      continue;
    }
    if (w.size() < 4) {
      ADD_FAILURE() << "write " << wi << " shorter than a block";
      continue;
    }
    const uint32_t first = loadLE32(w.data());
    if (first == 0x80100000u) {
      EXPECT_EQ(w.size(), 4u) << "abort block not alone in its write " << wi;
      call.aborted = true;
      call.blocks.push_back(ReadBlock{0x00100000, {w.begin(), w.end()}, {}, wi});
      ++call.writes;
      finish();
      continue;
    }
    if (first == 0x80400000u) {
      EXPECT_EQ(w.size(), 68u);
      ++s.fontQueries;
      continue;
    }
    ++call.writes;
    // Only the first block of a write may carry bit 31; it marks the call's last write of blocks.
    const bool last = (first & 0x80000000u) != 0;
    size_t off = 0;
    while (off < w.size()) {
      const size_t size = blockSize(w.data() + off, w.size() - off);
      if (size == 0 || size > w.size() - off) {
        ADD_FAILURE() << "write " << wi << ": bad block 0x" << std::hex << loadLE32(w.data() + off)
                      << " at " << std::dec << off;
        return s;
      }
      ReadBlock b;
      b.id = loadLE32(w.data() + off) & 0x7FFFFFFF;
      b.bytes.assign(w.begin() + off, w.begin() + off + size);
      b.write = wi;
      if (off > 0) {
        EXPECT_EQ(loadLE32(w.data() + off) & 0x80000000u, 0u) << "bit 31 inside a write";
      }
      off += size;
      if (b.id == 0x80) {
        EXPECT_EQ(off, w.size()) << "surface header shares its write";
        // The header says at offset 36 how many writes of bits follow. If its write was marked as
        // the last and the count is 3, the call is closed after the third of them; with 0 it
        // closes at once.
        countdown = loadLE32(b.bytes.data() + 36);
        deferred = last && countdown > 0;
      }
      call.blocks.push_back(std::move(b));
    }
    if (last && !deferred) {
      finish();
    }
  }
  EXPECT_TRUE(call.blocks.empty()) << "stream ends inside a call";
  return s;
}

} // namespace vel::kernel::testing
