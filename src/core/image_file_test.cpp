// The image file: derived geometry, round trips in memory and paged through
// a temporary file, both byte orders, user data and tags, hostile files.
#include "core/image_file.h"

#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/handle_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests take images through their whole life: create, fill with a pattern computed from the
// row's coordinates, save, reopen and compare. Filling and checking share one traversal, so a row
// that lands in the wrong place shows up as wrong bytes. Files get fixed names in the state
// folder, and later rounds overwrite them. The big-endian input is made here from the saved bytes,
// independently of the code under test. Geometry, temporary names and damaged files have tests of
// their own, with expectations worked out by hand.
std::string statePath(const std::string& name) { return (vel::platform::stateFolder() / name).string(); }

std::vector<BYTE> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators do no formatted reading, so bytes that look like white space are kept.
  // A file that cannot be opened gives an empty vector.
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<BYTE>& bytes) {
  // The old contents are dropped first. The truncation test depends on this, because it writes
  // many lengths under one name. The stream closes on return, so the next reader sees all the
  // bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

size_t tempFiles() {
  size_t n = 0;
  // rfind with start 0 can match at the front alone, which makes this a prefix test. Its result
  // counts as 0 or 1.
  for (const auto& e : fs::directory_iterator(vel::platform::tempFolder())) n += e.path().filename().string().rfind("~IPP", 0) == 0;
  return n;
}

// A byte of plane row (unit, component, line, plane) at column i.
BYTE patternByte(int32_t unit, int32_t c, int32_t l, int32_t p, size_t i) {
  return static_cast<BYTE>(unit * 7 + c * 31 + l * 13 + p * 5 + int32_t(i) * 3 + 1);
}

// Each plane row of each unit, visited in the order given.
template <class Visit> void eachRow(ImageFile* im, const std::vector<int32_t>& units, Visit visit) {
  // The row pointer is fetched just before its visit and used within it. No pointer is held while
  // another row is requested, which matters when a paged image has to change pages.
  for (int32_t u : units)
    for (int32_t c = 0; c < im->header.components; ++c)
      for (int32_t l = 0; l < im->linesPerUnit[size_t(c)]; ++l)
        for (int32_t p = 0; p < im->planesPerLine[size_t(c)]; ++p) visit(u, c, l, p, ImageFileRowPointer(im, u, c, l, p));
}

std::vector<int32_t> upwards(int32_t n) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

void fill(ImageFile* im) {
  // The full stored length of the plane row is written, padding included, so the round trips
  // compare the padding bytes too.
  eachRow(im, upwards(im->rowUnits), [&](int32_t u, int32_t c, int32_t l, int32_t p, BYTE* row) {
    // A failed ASSERT leaves the lambda, not the test: this row is skipped and the traversal goes
    // on with the next one.
    ASSERT_NE(row, nullptr);
    for (int32_t i = 0; i < im->planeRowBytes[size_t(c)]; ++i) row[i] = patternByte(u, c, l, p, size_t(i));
  });
}

// Layout 3 shares one row between the components: the last one written.
void expectPattern(ImageFile* im, const std::vector<int32_t>& order) {
  const bool packed = im->header.layout == kImageLayoutPackedPixels;
  eachRow(im, order, [&](int32_t u, int32_t c, int32_t l, int32_t p, BYTE* row) {
    ASSERT_NE(row, nullptr);
    for (int32_t i = 0; i < im->planeRowBytes[size_t(c)]; ++i)
      ASSERT_EQ(row[i], patternByte(u, packed ? im->header.components - 1 : c, l, p, size_t(i))) << u << " " << c << " " << l << " " << p;
  });
}

// The test's own big-endian form of a little-endian file.
std::vector<BYTE> toBigEndian(std::vector<BYTE> bytes) {
  auto swap32 = [&](size_t at) { vel::storeBE32(&bytes[at], vel::loadLE32(&bytes[at])); };
  // The counts and the tag offset are read while the bytes are still little-endian. Read after the
  // swaps below, they would come out reversed and drive the loops far outside the buffer.
  const int32_t components = int32_t(vel::loadLE32(&bytes[14]));
  const int32_t tags = int32_t(vel::loadLE32(&bytes[38])), tagOffset = int32_t(vel::loadLE32(&bytes[42]));
  // The magic is 16 bits wide and is stored afresh. User data and pixel rows are plain bytes and
  // keep their order, so no loop touches them.
  vel::storeBE16(&bytes[0], kImageFileMagic);
  // Eleven 32-bit fields follow the 2-byte magic, so the header ends at 2 + 44 = 46. The component
  // count is field 3, at offset 14; the tag count and tag offset are fields 9 and 10, at 38 and
  // 42.
  for (int i = 0; i < 11; ++i) swap32(2 + 4 * i);
  // A descriptor is five 32-bit values, 20 bytes. Three components therefore fill offsets 46 to
  // 105.
  for (int i = 0; i < 5 * components; ++i) swap32(size_t(46 + 4 * i));
  for (int i = 0; i < tags; ++i) swap32(size_t(tagOffset + 4 * i));
  return bytes;
}

} // namespace

TEST(ImageFile, DerivedGeometry) {
  // A type-2 image without descriptors: three 300 dpi 2-level components, kinds 1, 2, 3.
  ImageFile* rgb = ImageFileCreate(10, 4, kImageLayoutPackedComponents, 2, 0, nullptr, 0, nullptr, 0, 0, nullptr);
  ASSERT_NE(rgb, nullptr);
  ASSERT_EQ(rgb->header.components, 3);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(rgb->descriptors[size_t(c)].kind, c + 1);
    EXPECT_EQ(rgb->descriptors[size_t(c)].levels, 2);
    EXPECT_EQ(rgb->descriptors[size_t(c)].xResolution, 300);
    EXPECT_EQ(rgb->descriptors[size_t(c)].fifth, 100);
  }
  ImageFileFree(rgb);
  // Layout 3 of 1, 1, 1 bits: 4 pixel bits; component 0 shift 2 mask 4, component 2 shift 0 mask 1.
  ImageFile* packed = ImageFileCreate(9, 2, kImageLayoutPackedPixels, 2, 0, nullptr, 0, nullptr, 0, 0, nullptr);
  ASSERT_NE(packed, nullptr);
  // Three 1-bit samples need 3 bits, and the pixel is rounded up to 4. The samples sit at the low
  // end with the first component highest, so bit 3 lies above the largest mask.
  EXPECT_EQ(packed->pixelBits, 4);
  EXPECT_EQ(packed->shift[0], 2);
  EXPECT_EQ(packed->mask[0], 0x4u);
  EXPECT_EQ(packed->shift[2], 0);
  EXPECT_EQ(packed->mask[2], 0x1u);
  EXPECT_EQ(packed->rowBytes, 8); // 36 bits -> 5 bytes -> 8
  ImageFileFree(packed);
  // Layout 1, width 100, one 4-level component: 2 plane rows of 16 bytes.
  const ImageComponent four{4, 300, 300, kImageKindBlack, 100};
  ImageFile* planes = ImageFileCreate(100, 3, kImageLayoutBitPlanes, 0, 1, &four, 0, nullptr, 0, 0, nullptr);
  ASSERT_NE(planes, nullptr);
  // Four levels need 2 bits, hence two planes. One plane of 100 pixels is 13 bytes, padded to 16,
  // and the two together make the 32 bytes of rowBytes.
  EXPECT_EQ(planes->planesPerLine[0], 2);
  EXPECT_EQ(planes->planeRowBytes[0], 16);
  EXPECT_EQ(planes->rowBytes, 32);
  ImageFileFree(planes);
  // 600 and 300 dpi vertically: ratio 2; row 5 of the 600 dpi component is unit 2, line 1.
  const ImageComponent mixed[2] = {{2, 600, 600, kImageKindBlack, 100}, {2, 300, 300, kImageKindCyan, 100}};
  ImageFile* ratio = ImageFileCreate(64, 20, kImageLayoutBitPlanes, 0, 2, mixed, 0, nullptr, 0, 0, nullptr);
  ASSERT_NE(ratio, nullptr);
  EXPECT_EQ(ratio->verticalRatio, 2);
  EXPECT_EQ(ratio->rowUnits, 10);
  EXPECT_EQ(ratio->linesPerUnit[0], 2);
  EXPECT_EQ(ratio->planeRowBytes[1], 4); // 32 pixels wide at 300 dpi
  EXPECT_EQ(ImageFilePixelRow(ratio, 5, 0, 0), ImageFileRowPointer(ratio, 2, 0, 1, 0));
  EXPECT_EQ(ImageFileRowPointer(ratio, 10, 0, 0, 0), nullptr) << "past the last unit";
  EXPECT_EQ(ImageFileRowPointer(ratio, 0, 1, 1, 0), nullptr) << "a line the component does not have";
  ImageFileFree(ratio);
  // Unknown layouts, mixed resolutions in layout 3, more than 32 pixel bits.
  EXPECT_EQ(ImageFileCreate(8, 8, 4, 1, 0, nullptr, 0, nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(ImageFileCreate(8, 8, kImageLayoutPackedPixels, 0, 2, mixed, 0, nullptr, 0, 0, nullptr), nullptr);
  // 65536 levels take 16 bits and 4 levels take 2, so a pixel would need 16 + 16 + 2 = 34 bits.
  const ImageComponent deep[3] = {{65536, 300, 300, 1, 100}, {65536, 300, 300, 2, 100}, {4, 300, 300, 3, 100}};
  EXPECT_EQ(ImageFileCreate(8, 8, kImageLayoutPackedPixels, 0, 3, deep, 0, nullptr, 0, 0, nullptr), nullptr);
}

TEST(ImageFile, RoundTripsInMemoryAndPaged) {
  // Black at 600 dpi beside dyes at 300 gives a vertical ratio of 2, and the 2, 4 and 16 levels
  // give different plane counts within one image.
  const ImageComponent cmyk6[6] = {{2, 600, 600, 4, 100}, {4, 300, 300, 5, 100}, {4, 300, 300, 5, 100},
                                   {2, 300, 300, 6, 100}, {2, 300, 300, 6, 100}, {16, 300, 300, 7, 100}};
  const ImageComponent rgb8[3] = {{256, 300, 300, 1, 100}, {256, 300, 300, 2, 100}, {256, 300, 300, 3, 100}};
  const BYTE user[5] = {9, 8, 7, 6, 5};
  // The first tag has four different bytes, so a missing byte swap changes it. 0 and 0xFFFFFFFF
  // read the same in both byte orders and cover the extremes.
  const uint32_t tags[4] = {0x11223344u, 0, 0xFFFFFFFFu, 42};
  struct Case {
    const char* name;
    int32_t width, height, layout, type, components;
    const ImageComponent* descriptors;
    int32_t userLength, tagCount;
  };
  const Case cases[] = {
      {"1 bit black, layout 1", 37, 9, kImageLayoutBitPlanes, 1, 0, nullptr, 0, 0},
      {"six dyes at two resolutions, layout 1, tags", 70, 12, kImageLayoutBitPlanes, 0, 6, cmyk6, 0, 4},
      {"8-bit rgb, layout 2, user data and tags", 33, 7, kImageLayoutPackedComponents, 0, 3, rgb8, 5, 4},
      {"six dyes, layout 2", 70, 12, kImageLayoutPackedComponents, 0, 6, cmyk6, 5, 0},
      {"rgb 24-bit pixels, layout 3", 21, 6, kImageLayoutPackedPixels, 0, 3, rgb8, 0, 4},
      {"cmy 1-bit pixels, layout 3", 50, 5, kImageLayoutPackedPixels, 3, 0, nullptr, 5, 0},
  };
  for (const Case& c : cases) {
    for (int32_t rowsPerPage : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", rows per page " + std::to_string(rowsPerPage));
      // The user bytes and tags are passed in every case, even where their count is 0. The
      // reopened image must then have none of them.
      ImageFile* im = ImageFileCreate(c.width, c.height, c.layout, c.type, c.components, c.descriptors, c.userLength,
                                      user, rowsPerPage, c.tagCount, tags);
      ASSERT_NE(im, nullptr);
      // Paging starts only when a page is smaller than the image. The last case has 5 row units,
      // so 5 rows per page stays in memory, while six dyes in 12 rows make 6 units and are paged.
      EXPECT_EQ(im->fileOpen, rowsPerPage > 0 && rowsPerPage < im->rowUnits);
      fill(im);
      // Backwards: every access crosses a page boundary again.
      std::vector<int32_t> down = upwards(im->rowUnits);
      std::reverse(down.begin(), down.end());
      expectPattern(im, down);
      const std::string saved = statePath("round.ipp");
      ASSERT_EQ(ImageFileSaveAs(im, saved.c_str()), 1);
      // The image is freed before the file is read back, so the checks below see the saved bytes
      // alone. It also removes the temporary file that the last check of the test looks for.
      ImageFileFree(im);
      const std::vector<BYTE> little = readBytes(saved);
      writeBytes(statePath("round-be.ipp"), toBigEndian(little));
      for (const char* file : {"round.ipp", "round-be.ipp"}) {
        SCOPED_TRACE(file);
        for (int32_t openRows : {0, 1, 3}) {
          ImageFile* back = ImageFileOpen(statePath(file).c_str(), openRows);
          ASSERT_NE(back, nullptr);
          EXPECT_EQ(back->bigEndian, std::string(file) == "round-be.ipp");
          EXPECT_EQ(back->header.width, c.width);
          EXPECT_EQ(back->header.tagCount, c.tagCount);
          EXPECT_EQ(std::vector<uint32_t>(back->tags), std::vector<uint32_t>(tags, tags + c.tagCount));
          EXPECT_EQ(back->userData, std::vector<BYTE>(user, user + c.userLength));
          for (int32_t k = 0; k < back->header.components; ++k) {
            // Cases without descriptors take theirs from the type: type 1 is a single black, kind
            // 4, and type 3 is cyan, magenta, yellow, kinds 5, 6 and 7. Both use 2 levels at 300
            // dpi.
            const ImageComponent expected = c.descriptors != nullptr ? c.descriptors[k] : ImageComponent{2, 300, 300, c.type == 1 ? 4 : 5 + k, 100};
            EXPECT_EQ(back->descriptors[size_t(k)].levels, expected.levels);
            EXPECT_EQ(back->descriptors[size_t(k)].kind, expected.kind);
            EXPECT_EQ(back->descriptors[size_t(k)].yResolution, expected.yResolution);
          }
          expectPattern(back, down);
          // Saved again, the file is the same bytes in its own byte order.
          ASSERT_EQ(ImageFileSaveAs(back, statePath("again.ipp").c_str()), 1);
          EXPECT_EQ(readBytes(statePath("again.ipp")), readBytes(statePath(file)));
          ImageFileFree(back);
        }
      }
    }
  }
  EXPECT_EQ(tempFiles(), 0u) << "every temporary file is deleted with its image";
}

TEST(ImageFile, PagedCreateFillsTheFileWithZeroRows) {
  // One row per page, 8400 rows: the file holds every zeroed row before
  // the first access, so any row reads back as zeros.
  ImageFile* im = ImageFileCreate(4800, 8400, kImageLayoutBitPlanes, 1, 0, nullptr, 0, nullptr, 1, 0, nullptr);
  ASSERT_NE(im, nullptr);
  ASSERT_TRUE(im->fileOpen);
  EXPECT_EQ(fs::file_size(im->fileName), size_t(im->header.dataOffset) + size_t(8400) * 600);
  // The last row is the first one asked for. With one row per page it has to come from the file
  // and not from a page left in memory.
  const BYTE* last = ImageFileRowPointer(im, 8399, 0, 0, 0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::count(last, last + 600, 0), 600);
  ImageFileFree(im);
}

TEST(ImageFile, TemporaryNamesAreTakenExclusively) {
  // Names already present are skipped, never opened.
  const fs::path folder = vel::platform::tempFolder();
  // This takes the first name of the sequence, so the search has to move on to 0001. The three
  // bytes are compared afterwards to show that the file was not emptied.
  writeBytes((folder / "~IPP0000.tmp").string(), {1, 2, 3});
  std::string name;
  HANDLE file = nullptr;
  ASSERT_TRUE(MakeTempFileName(nullptr, "tmp", &name, &file));
  EXPECT_EQ(fs::path(name).filename(), "~IPP0001.tmp");
  // The name comes back together with an open handle that belongs to the caller. It is closed
  // before the file is deleted.
  CloseHandle(file);
  EXPECT_EQ(readBytes((folder / "~IPP0000.tmp").string()), (std::vector<BYTE>{1, 2, 3}));
  DeleteFileByName(name.c_str());
  DeleteFileByName((folder / "~IPP0000.tmp").string().c_str());
  // The separator and the dot are added where they are missing and not doubled where they are
  // present, as the second call shows.
  EXPECT_EQ(JoinPath("C:\\prof", "PstHT2", "ipp"), "C:\\prof\\PstHT2.ipp");
  EXPECT_EQ(JoinPath("C:\\prof\\", "a", ".x"), "C:\\prof\\a.x");
}

TEST(ImageFile, HostileFilesAreRefused) {
  const uint32_t tags[2] = {1, 2};
  const BYTE user[3] = {1, 2, 3};
  ImageFile* im = ImageFileCreate(40, 6, kImageLayoutPackedComponents, 2, 0, nullptr, 3, user, 0, 2, tags);
  ASSERT_NE(im, nullptr);
  fill(im);
  const std::string path = statePath("good.ipp");
  ASSERT_EQ(ImageFileSaveAs(im, path.c_str()), 1);
  ImageFileFree(im);
  const std::vector<BYTE> good = readBytes(path);
  const std::string bad = statePath("bad.ipp");
  // Every truncation, also inside the pixel rows.
  for (size_t length = 0; length < good.size(); ++length) {
    writeBytes(bad, std::vector<BYTE>(good.begin(), good.begin() + std::ptrdiff_t(length)));
    ImageFile* opened = ImageFileOpen(bad.c_str(), 0);
    EXPECT_EQ(opened, nullptr) << "truncated to " << length;
    // In the passing case this call gets null. It releases the image when a damaged file was
    // accepted after all.
    ImageFileFree(opened);
  }
  struct Patch {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // Offsets follow the layout in toBigEndian: 46 is the first descriptor's level count and 50 its
  // horizontal resolution. Values with the top bit set are negative as signed numbers, so
  // 0xFFFFFFF0 is a height of -16. Two tags from offset 0x7FFFFFFF would end 8 bytes later, beyond
  // the signed 32-bit range.
  const Patch patches[] = {
      {"bad magic", 0, 0x1234},
      {"width 0", 2, 0},
      {"negative height", 6, 0xFFFFFFF0u},
      {"a million components", 14, 1000000},
      {"descriptors past the end", 18, 0x7FFFFFF0u},
      {"unknown layout", 22, 9},
      {"data offset past the end", 26, 0x7FFFFF00u},
      {"negative data offset", 26, 0x80000000u},
      {"user data past the end", 30, 0x00FFFFFFu},
      {"negative user data length", 30, 0xFFFFFFFFu},
      {"tags past the end", 38, 100000},
      {"tag offset that wraps", 42, 0x7FFFFFFFu},
      {"zero resolution (no division)", 46 + 4, 0},
      {"2^31 levels", 46, 0x80000000u},
      {"huge image: rows x row bytes past the file", 2, kImageMaxSide},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    // Each patch starts from a fresh copy, so a refusal can be traced to one damaged field.
    std::vector<BYTE> bytes = good;
    if (p.offset == 0) {
      // The magic has 16 bits. A 32-bit store here would also overwrite the lower half of the
      // width, and the file could be refused for that instead.
      vel::storeLE16(&bytes[0], WORD(p.value));
    } else {
      vel::storeLE32(&bytes[p.offset], p.value);
    }
    writeBytes(bad, bytes);
    ImageFile* opened = ImageFileOpen(bad.c_str(), 0);
    EXPECT_EQ(opened, nullptr);
    ImageFileFree(opened);
  }
  // The undamaged file must still open, or the refusals above would prove nothing about the
  // patches.
  ImageFile* fine = ImageFileOpen(path.c_str(), 0);
  EXPECT_NE(fine, nullptr);
  ImageFileFree(fine);
  EXPECT_EQ(ImageFileOpen(statePath("missing.ipp").c_str(), 0), nullptr);
}
