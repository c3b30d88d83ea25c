// Test helpers: capability files built in memory.
#pragma once

#include "platform/byte_order.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace captest {

// Builds a capability file in memory: records are placed after the
// directory in the order given.
struct FileBuilder {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
  uint8_t magic[4] = {'m', 'd', 'g', 0};

  FileBuilder& add(uint32_t key, std::vector<uint8_t> bytes) {
    records.emplace_back(key, std::move(bytes));
    return *this;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(16 + 12 * records.size());
    std::memcpy(out.data(), magic, 4);
    vel::storeLE32(out.data() + 12, static_cast<uint32_t>(records.size()));
    uint32_t offset = static_cast<uint32_t>(4 + 12 * records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      uint8_t* e = out.data() + 16 + 12 * i;
      vel::storeLE32(e, offset);
      vel::storeLE32(e + 4, static_cast<uint32_t>(records[i].second.size()));
      vel::storeLE32(e + 8, records[i].first);
      offset += static_cast<uint32_t>(records[i].second.size());
    }
    for (const auto& r : records) {
      out.insert(out.end(), r.second.begin(), r.second.end());
    }
    return out;
  }
};

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t b[4];
  vel::storeLE32(b, x);
  v.insert(v.end(), b, b + 4);
}

inline void put16(std::vector<uint8_t>& v, int16_t x) {
  uint8_t b[2];
  vel::storeLE16(b, static_cast<uint16_t>(x));
  v.insert(v.end(), b, b + 2);
}

// A table record: dimensions, index kind and raw index fields; cell values
// are appended by the caller at the offsets the fields name.
inline std::vector<uint8_t> tableRecord(std::vector<uint32_t> dims, uint32_t kind,
                                 std::vector<std::vector<int16_t>> entries) {
  std::vector<uint8_t> r;
  put32(r, static_cast<uint32_t>(dims.size()));
  for (uint32_t d : dims) {
    put32(r, d);
  }
  put32(r, kind);
  put32(r, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    for (int16_t f : e) {
      put16(r, f);
    }
  }
  return r;
}

} // namespace captest
