// Byte-order helpers: load and store 16- and 32-bit values, little and big
// endian, at any alignment. Records that cross a file, a wire or shared
// memory are read and written through these, never by casting a buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace vel {

inline uint16_t loadLE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t loadLE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint16_t loadBE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t loadBE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
inline void storeLE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline void storeBE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void storeBE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}

// Span forms: the offset and width are checked against the span; out of
// range answers false and leaves `out` untouched.
inline bool loadLE16(std::span<const uint8_t> s, size_t off, uint16_t& out) {
  if (off > s.size() || s.size() - off < 2) {
    return false;
  }
  out = loadLE16(s.data() + off);
  return true;
}
inline bool loadLE32(std::span<const uint8_t> s, size_t off, uint32_t& out) {
  if (off > s.size() || s.size() - off < 4) {
    return false;
  }
  out = loadLE32(s.data() + off);
  return true;
}
inline bool loadBE16(std::span<const uint8_t> s, size_t off, uint16_t& out) {
  if (off > s.size() || s.size() - off < 2) {
    return false;
  }
  out = loadBE16(s.data() + off);
  return true;
}
inline bool loadBE32(std::span<const uint8_t> s, size_t off, uint32_t& out) {
  if (off > s.size() || s.size() - off < 4) {
    return false;
  }
  out = loadBE32(s.data() + off);
  return true;
}

// A field of a packed record read through memcpy (for records kept in
// their file layout inside a byte array).
template <typename T>
T loadAs(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void storeAs(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

} // namespace vel
