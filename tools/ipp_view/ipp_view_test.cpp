// The viewer's pictures of small images of each kind, and the PNG files.
#include "ipp_view.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

namespace {

// Builds small in-memory images, sets a few bits or bytes in them and compares the pixels that
// render draws with expected 0xRRGGBB values. The first test runs a table of ink, light and layout
// cases through create, paint, render and free. The second saves a palette image to disk, converts
// it and reads the PNG back, so it also covers describe, convert and the missing-file error. Bits
// count from the high end of a byte: x = 3 sets 0x10.
void setBit(BYTE* row, int x) { row[x / 8] = BYTE(row[x / 8] | (0x80 >> (x % 8))); }

} // namespace

TEST(IppView, EachKindIsDrawnAsItsColour) {
  struct Case {
    const char* name;
    int32_t type, layout, components;
    ImageComponent descriptors[4];
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*paint)(ImageFile*);
    int x, y;
    uint32_t expected;
  };
  const Case cases[] = {
      {"1-bit black ink", 1, kImageLayoutPackedComponents, 1, {{2, 600, 600, 4, 100}},
       [](ImageFile* im) { setBit(ImageFileRowPointer(im, 2, 0, 0, 0), 3); }, 3, 2, 0x000000},
      {"8-bit red, green, blue light", 2, kImageLayoutPackedComponents, 3,
       {{256, 300, 300, 1, 100}, {256, 300, 300, 2, 100}, {256, 300, 300, 3, 100}},
       [](ImageFile* im) {
         ImageFileRowPointer(im, 1, 0, 0, 0)[1] = 255;
         ImageFileRowPointer(im, 1, 1, 0, 0)[1] = 0;
         ImageFileRowPointer(im, 1, 2, 0, 0)[1] = 0;
       },
       1, 1, 0xFF0000},
      {"cyan at half the black's resolution covers 2 x 2 pixels", 4, kImageLayoutBitPlanes, 4,
       {{2, 600, 600, 4, 100}, {2, 300, 300, 5, 100}, {2, 300, 300, 6, 100}, {2, 300, 300, 7, 100}},
       [](ImageFile* im) { setBit(ImageFileRowPointer(im, 0, 1, 0, 0), 0); }, 1, 1, 0x00FFFF},
      {"a 4-level magenta at level 3 of 3", 0, kImageLayoutBitPlanes, 1, {{4, 300, 300, 6, 100}},
       [](ImageFile* im) {
         // The two bit planes together give level 1 + 2 = 3, the highest of four levels, so
         // magenta is full.
         setBit(ImageFileRowPointer(im, 0, 0, 0, 0), 2);
         setBit(ImageFileRowPointer(im, 0, 0, 0, 1), 2);
       },
       2, 0, 0xFF00FF},
      {"packed cyan, magenta, yellow pixels", 3, kImageLayoutPackedPixels, 3,
       {{2, 300, 300, 5, 100}, {2, 300, 300, 6, 100}, {2, 300, 300, 7, 100}},
       // 4 bits a pixel, magenta (component 1) is bit 1: pixel 1 is the low nibble of byte 0.
       [](ImageFile* im) { ImageFileRowPointer(im, 0, 0, 0, 0)[0] = 0x02; }, 1, 0, 0xFF00FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFile* image = ImageFileCreate(16, 8, c.layout, c.type, c.components, c.descriptors, 0, nullptr, 0, 0, nullptr);
    // ASSERT leaves the test here, before paint would use a null image.
    ASSERT_NE(image, nullptr);
    c.paint(image);
    const vel::platform::Image picture = vel::ippview::render(*image);
    ASSERT_EQ(picture.width, 16);
    EXPECT_EQ(picture.at(c.x, c.y), c.expected);
    // Type 2 is light, so nothing set means black; the other cases are ink on white paper.
    EXPECT_EQ(picture.at(15, 7), c.type == 2 ? 0x000000u : 0xFFFFFFu) << "an empty pixel";
    ImageFileFree(image);
  }
}

TEST(IppView, PaletteIndexesThroughTheTagsIntoAPng) {
  uint32_t palette[256] = {};
  // Green is the middle byte in both COLORREF and 0xRRGGBB, so the value reads the same in the
  // picture.
  palette[5] = 0x0000FF00; // COLORREF green
  const ImageComponent index{256, 300, 300, 8, 100};
  ImageFile* image = ImageFileCreate(4, 2, kImageLayoutPackedComponents, 5, 0, &index, 0, nullptr, 0, 256, palette);
  ASSERT_NE(image, nullptr);
  ImageFileRowPointer(image, 1, 0, 0, 0)[2] = 5;
  const auto file = vel::platform::stateFolder() / "palette.ipp";
  ASSERT_EQ(ImageFileSaveAs(image, file.string().c_str()), 1);
  EXPECT_NE(vel::ippview::describe(*image).find("type 5, layout 2, 4 x 2, 1 component: P 256 levels"),
            std::string::npos);
  ImageFileFree(image);
  const auto png = vel::platform::stateFolder() / "palette.png";
  ASSERT_EQ(vel::ippview::convert(file, png), "");
  const vel::platform::Image back = vel::platform::readPng(png);
  ASSERT_EQ(back.width, 4);
  EXPECT_EQ(back.at(2, 1), 0x00FF00u);
  EXPECT_EQ(back.at(0, 0), 0x000000u) << "index 0 is the palette's black";
  // Only a non-empty error is required, not its wording.
  EXPECT_NE(vel::ippview::convert(vel::platform::stateFolder() / "missing.ipp", png), "");
}
