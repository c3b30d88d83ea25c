// Fuzz target: any bytes given to the capability-file reader, then every
// kind of lookup on what it accepted.
#include "core/capability_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CapabilityFile file(std::vector<uint8_t>(data, data + size));
  if (!file.IsValid()) {
    return 0;
  }
  uint8_t buf[4096];
  for (uint32_t key = 0; key < 8; ++key) {
    (void)file.Size(key);
    (void)file.Read(key, 0, buf, sizeof buf);
    (void)file.Read(key, 0xFFFFFFF0u, buf, 32);
    auto stream = file.SubStream(key, 0);
    if (stream == nullptr) {
      continue;
    }
    CapTable table(stream.get());
    if (!table.IsValid()) {
      continue;
    }
    const int32_t keys[][4] = {{0, 0, 0, 0}, {1, 2, 1, 0}, {4, 2, 2, 2}, {-1, 0, 0, 0}, {7, 9, 9, 9}};
    for (const auto& k : keys) {
      (void)table.Read(k, buf, 126);
      (void)table.CellSize(k);
    }
  }
  return 0;
}
