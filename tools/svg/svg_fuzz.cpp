// Fuzz target of the SVG reader: any bytes are parsed or refused, never
// crash or read out of bounds. Image files are looked up in an empty folder.
#include "svg/svg_document.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = vel::svg::parse(std::string_view(reinterpret_cast<const char*>(data), size), "/nonexistent");
  (void)r;
  return 0;
}
