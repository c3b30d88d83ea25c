// The row compressors against literal byte examples, including the run and
// extension boundaries where an encoder has to split.
#include "pcl/row_compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The parentheses matter: braces would build a two-byte vector holding the count and the value.
Bytes repeat(size_t count, uint8_t value) { return Bytes(count, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A row of `n` zero bytes with `changed` written from `at`.
Bytes rowWith(size_t n, size_t at, const Bytes& changed) {
  Bytes row(n, 0);
  // The caller must keep at + changed.size() within n, as nothing checks it here. For example, {1,
  // 0, 0, 2} written at 1 puts the changes at positions 1 and 4.
  std::copy(changed.begin(), changed.end(), row.begin() + static_cast<std::ptrdiff_t>(at));
  return row;
}

// Values wrap after 255, so neighbours differ at any length, but a long sequence can reach 0.
Bytes sequence(size_t count, uint8_t first) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// 1, 2, 1, 2, ...: no byte repeats its predecessor or equals a zero seed.
Bytes alternating(size_t count) {
  // The 263-byte literal example needs this row: sequence(263, 1) would hold 0 at position 255,
  // match the zero seed there and end the literal early.
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(1 + i % 2);
  return bytes;
}

enum class Method { PackBits, DeltaRow, ReplacementDelta };

Bytes compress(Method method, const Bytes& row, const Bytes& seed) {
  Bytes work(row.size());
  // The 16 spare bytes give an encoder that slightly overruns its capacity room to do so inside
  // the vector, and the length check below then reports it.
  Bytes out(compressedRowCapacity(row.size()) + 16, 0xEE);
  const int n = static_cast<int>(row.size());
  uint16_t length = 0;
  switch (method) {
  case Method::PackBits:
    length = PackBitsCompress(n, row.data(), nullptr, work.data(), out.data());
    break;
  case Method::DeltaRow:
    length = DeltaRowCompress(n, row.data(), nullptr, work.data(), seed.data(), out.data());
    break;
  case Method::ReplacementDelta:
    length = ReplacementDeltaRowCompress(n, row.data(), nullptr, work.data(), seed.data(), out.data());
    break;
  }
  EXPECT_LE(length, compressedRowCapacity(row.size()));
  out.resize(length);
  return out;
}

struct Example {
  const char* name;
  Bytes row;
  Bytes seed; // empty: all zero
  Bytes expected;
};

void checkExamples(Method method, const std::vector<Example>& examples) {
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    // The delta encoders read one seed byte per row byte, so an omitted seed is replaced by zeros
    // of the row's length.
    const Bytes seed = example.seed.empty() ? Bytes(example.row.size(), 0) : example.seed;
    EXPECT_EQ(compress(method, example.row, seed), example.expected);
  }
}

// A control byte below 0x80 heads that many plus one literal bytes; a higher one is a negative
// count that repeats the next byte. For 129 equal bytes the count would be -128, which the writer
// avoids: 0x82 repeats 127 times and 0xFF twice. Zeros at the end of the row are dropped, except a
// lone pair after an open literal run.
TEST(RowCompression, PackBitsExamples) {
  checkExamples(Method::PackBits, {
    {"all zero row", repeat(40, 0), {}, {}},
    {"zero tail dropped", {0x01, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00}, {}, {0x00, 0x01, 0xFE, 0x02}},
    {"300 equal bytes split at 128", repeat(300, 0x55), {}, {0x81, 0x55, 0x81, 0x55, 0xD5, 0x55}},
    {"129 equal bytes: 127 then 2 (no -128)", repeat(129, 0x11), {}, {0x82, 0x11, 0xFF, 0x11}},
    {"130 equal bytes", repeat(130, 0x11), {}, {0x81, 0x11, 0xFF, 0x11}},
    {"r exactly 128 after a split: 127 then 2", repeat(257, 0x22), {},
     {0x81, 0x22, 0x82, 0x22, 0xFF, 0x22}},
    {"single byte", {0x07}, {}, {0x00, 0x07}},
    {"single zero byte", {0x00}, {}, {}},
    {"a pair is kept as literals", {0x03, 0x03, 0x04}, {}, {0x02, 0x03, 0x03, 0x04}},
    {"three equal bytes are a run", {0x03, 0x03, 0x03}, {}, {0xFE, 0x03}},
    {"literal run of 128 then one more", sequence(129, 1), {},
     concat({{0x7F}, sequence(128, 1), {0x00, 129}})},
    {"zero pair inside a literal run is kept", {0x05, 0x06, 0x00, 0x00}, {},
     {0x03, 0x05, 0x06, 0x00, 0x00}},
    {"single zero after a literal is dropped", {0x05, 0x06, 0x00}, {}, {0x01, 0x05, 0x06}},
    {"zero run after a literal is dropped", {0x05, 0x06, 0x00, 0x00, 0x00}, {}, {0x01, 0x05, 0x06}},
    {"zeros inside the row are encoded", {0x00, 0x00, 0x00, 0x09}, {}, {0xFE, 0x00, 0x00, 0x09}},
  });
}

// The top three bits of a command hold the count less one, the low five the offset from the end of
// the previous replacement. Three bytes at 3 give 2 << 5 | 3 = 0x43. An offset of 31 or more
// stores 31 and extends: 40 becomes 0x1F, 0x09. The extension ends at the first byte below 255,
// hence the closing 0 at offset 286.
TEST(RowCompression, DeltaRowExamples) {
  checkExamples(Method::DeltaRow, {
    {"row equal to its seed costs nothing", sequence(64, 3), sequence(64, 3), {}},
    {"one byte at 40: offset extension 9", rowWith(64, 40, {0xAB}), {}, {0x1F, 0x09, 0xAB}},
    {"one byte at the row start", rowWith(8, 0, {0x01}), {}, {0x00, 0x01}},
    {"offset 30 fits the command", rowWith(40, 30, {0x01}), {}, {0x1E, 0x01}},
    {"offset 31 needs a 0 extension", rowWith(40, 31, {0x01}), {}, {0x1F, 0x00, 0x01}},
    {"offset 286 (31 + 255) ends with 0", rowWith(300, 286, {0x01}), {}, {0x1F, 0xFF, 0x00, 0x01}},
    {"offset 285 ends with 254", rowWith(300, 285, {0x01}), {}, {0x1F, 0xFE, 0x01}},
    {"eight changed bytes in one command", rowWith(10, 1, sequence(8, 1)), {},
     concat({{0xE1}, sequence(8, 1)})},
    {"nine changed bytes: 8 then 1 at offset 0", rowWith(12, 2, sequence(9, 1)), {},
     concat({{0xE2}, sequence(8, 1), {0x00, 0x09}})},
    {"changed bytes at the end of the row", rowWith(6, 3, {0x07, 0x08, 0x09}), {},
     {0x43, 0x07, 0x08, 0x09}},
    {"two replacements count offsets from the previous one", rowWith(10, 1, {1, 0, 0, 2}), {},
     {0x01, 0x01, 0x02, 0x02}},
  });
}

// Literal commands have the top bit clear, four offset bits and three for the count less one; runs
// have it set, two offset bits and five for the count less two. Five equal bytes at 2 give 0x80 |
// 2 << 5 | 3 = 0xC3. When both fields are full, the offset extension comes before the count
// extension.
TEST(RowCompression, ReplacementDeltaRowExamples) {
  checkExamples(Method::ReplacementDelta, {
    {"row equal to its seed costs nothing", sequence(64, 3), sequence(64, 3), {}},
    {"one byte at 0", rowWith(4, 0, {0x5A}), {}, {0x00, 0x5A}},
    {"five equal bytes at 2 are a run", rowWith(9, 2, repeat(5, 0x77)), {}, {0xC3, 0x77}},
    {"literal offset 14 fits", rowWith(20, 14, {0x01}), {}, {0x70, 0x01}},
    {"literal offset 15 needs a 0 extension", rowWith(20, 15, {0x01}), {}, {0x78, 0x00, 0x01}},
    {"literal offset 270 (15 + 255)", rowWith(300, 270, {0x01}), {}, {0x78, 0xFF, 0x00, 0x01}},
    {"literal of 7 fits", rowWith(8, 0, sequence(7, 1)), {}, concat({{0x06}, sequence(7, 1)})},
    {"literal of 8 needs a 0 extension", rowWith(9, 0, sequence(8, 1)), {},
     concat({{0x07, 0x00}, sequence(8, 1)})},
    {"literal of 263 (8 + 255)", rowWith(264, 0, alternating(263)), {},
     concat({{0x07, 0xFF, 0x00}, alternating(263)})},
    {"run offset 2 fits, 3 extends", rowWith(10, 3, repeat(2, 0x44)), {}, {0xE0, 0x00, 0x44}},
    {"run of 32 fits", rowWith(32, 0, repeat(32, 0x44)), {}, {0x9E, 0x44}},
    {"run of 33 needs a 0 extension", rowWith(33, 0, repeat(33, 0x44)), {}, {0x9F, 0x00, 0x44}},
    {"literal leaves the repeated pair to the run", {0x01, 0x02, 0x03, 0x03, 0x03}, {},
     {0x01, 0x01, 0x02, 0x81, 0x03}},
    {"literal stops at a byte equal to its seed", {0x01, 0x02, 0x00, 0x03}, {},
     {0x01, 0x01, 0x02, 0x08, 0x03}},
    {"a run covers bytes equal to the seed", {0x09, 0x09, 0x09}, {0x00, 0x09, 0x00},
     {0x81, 0x09}},
  });
}

// The length is checked before the row is read, which the last call relies on, since its buffers
// hold just a few bytes. The result 0 is also what a row equal to its seed gives, so it does not
// by itself mean an error.
TEST(RowCompression, BadLengthsEncodeNothing) {
  uint8_t row[4] = {1, 2, 3, 4}, work[4], seed[4] = {}, out[16];
  EXPECT_EQ(PackBitsCompress(0, row, nullptr, work, out), 0);
  EXPECT_EQ(DeltaRowCompress(-1, row, nullptr, work, seed, out), 0);
  EXPECT_EQ(ReplacementDeltaRowCompress(kMaxCompressedRowBytes + 1, row, nullptr, work, seed, out), 0);
}

} // namespace
