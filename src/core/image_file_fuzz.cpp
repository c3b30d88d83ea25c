// Fuzz target: any bytes opened as an image file (all in memory and paged a
// row unit at a time), every row of every component addressed, then saved.
#include "core/image_file.h"

#include "platform/folders.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = (vel::platform::stateFolder() / "fuzz.ipp").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  for (int32_t rowsPerPage : {0, 1}) {
    ImageFile* image = ImageFileOpen(path.c_str(), rowsPerPage);
    if (image == nullptr) {
      continue;
    }
    unsigned sum = 0;
    for (int32_t unit = 0; unit < image->rowUnits && unit < 4096; ++unit) {
      for (int32_t c = 0; c < image->header.components; ++c) {
        for (int32_t l = 0; l < image->linesPerUnit[size_t(c)]; ++l) {
          for (int32_t p = 0; p < image->planesPerLine[size_t(c)]; ++p) {
            const BYTE* row = ImageFileRowPointer(image, unit, c, l, p);
            if (row != nullptr) {
              sum += row[0] + row[image->planeRowBytes[size_t(c)] - 1];
            }
          }
        }
      }
    }
    (void)ImageFilePixelRow(image, image->header.height - 1, image->header.components - 1, 0);
    (void)ImageFileSaveAs(image, (path + ".saved").c_str());
    ImageFileFree(image);
    (void)sum;
  }
  return 0;
}
