// Raster row compressors of the PCL stream: method 2 (PackBits run-length),
// method 3 (delta row) and method 9 (replacement delta row). Each encodes one
// plane row and answers the number of bytes written; the choices they make
// (run and literal splits, offset and count extensions, dropped zero tails)
// are fixed so the printer stream is reproducible byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest row the compressors take: row lengths are signed 16-bit counts.
inline constexpr int kMaxCompressedRowBytes = 32767;

// Output room that is always enough for a row of `rowBytes` bytes.
constexpr size_t compressedRowCapacity(size_t rowBytes) { return 2 * rowBytes + 2; }

// Every compressor copies the `n` bytes of `row` into `work` (n bytes) and
// encodes from the copy into `output` (compressedRowCapacity(n) bytes). The
// lock argument is handed to memory lock and unlock operations that do
// nothing here. A length of 0 or below, or above kMaxCompressedRowBytes,
// encodes to nothing.
//
// Method 2: control 0..127 = that many plus one literal bytes follow, -1..-127
// = the next byte repeated 1 - control times. Zero bytes at the end of the row
// are not encoded (the printer fills the rest of the row with zeros).
uint16_t PackBitsCompress(int n, const uint8_t* row, void* lockArgument, uint8_t* work,
                          uint8_t* output);

// Method 3 against `seed` (n bytes, the plane's previous row as the printer
// knows it). A row equal to its seed encodes to nothing. The caller replaces
// the seed with the row afterwards.
uint16_t DeltaRowCompress(int n, const uint8_t* row, void* lockArgument, uint8_t* work,
                          const uint8_t* seed, uint8_t* output);

// Method 9 against `seed`, as DeltaRowCompress.
uint16_t ReplacementDeltaRowCompress(int n, const uint8_t* row, void* lockArgument,
                                     uint8_t* work, const uint8_t* seed, uint8_t* output);
