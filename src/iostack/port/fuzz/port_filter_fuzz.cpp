// Fuzz target: any bytes as the package's port_filter.txt, built into the
// first open's filter sequence.
#include "filter_sequence.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) {
    return 0;
  }
  std::string error;
  const auto sequence =
      vel::port::buildFilterSequence(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (!sequence.empty() && (sequence.size() != vel::port::kFilterSequenceSize || !error.empty())) {
    __builtin_trap();  // a sequence is whole or there is none
  }
  return 0;
}
