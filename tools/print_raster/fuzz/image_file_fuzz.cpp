// Fuzz target: any bytes as an image file given to print-raster: the PNG
// reader (libpng through the stand-in) or the binary PPM reader.
#include "print_raster.h"

#include "platform/folders.h"

#include <cstddef>
#include <cstdint>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) {
    return 0;
  }
  const auto path = vel::platform::stateFolder() / "fuzz-image";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const vel::printraster::LoadedImage loaded = vel::printraster::loadImage(path);
  if (loaded.error.empty() &&
      loaded.image.pixels.size() != size_t(loaded.image.width) * size_t(loaded.image.height)) {
    __builtin_trap();  // an image read holds every pixel
  }
  return 0;
}
