// The image profile: settings and the profile folder, band and raster
// captures, and the files written at the end of a page.
#include "core/image_profile.h"

#include "base/settings_store.h"
#include "platform/folders.h"
#include "printer_settings/bitmap_obj.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests write settings into the "Common" section, build a capture object that reads them in
// its constructor, feed it bitmaps or rasters with known bytes, and reopen the files written at
// the end of the page. Settings therefore have to be in place before the object is made. Band owns
// the memory behind a bitmap, so a test can fill rows directly. The raster test also reads a file
// back through RasterCapture, so both directions are checked against the same bytes.
void setCommon(const WCHAR* key, WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  store.StoreWord(key, value);
}

void setCommonText(const WCHAR* key, const WCHAR* value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  store.StoreStr(key, value);
}

void switchOn(const WCHAR* path, std::initializer_list<const WCHAR*> stages) {
  {
    CISErr err = 0;
    CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
    // Keys left by an earlier case would otherwise still count. The braces end this store before
    // the calls below open their own.
    store.DeleteSection(u"Common");
  }
  setCommon(u"ImageProfile", 1);
  // A null path leaves the key absent, whereas an empty string stores an empty value. The first
  // test tells the two apart.
  if (path != nullptr) setCommonText(u"IPP_Path", path);
  for (const WCHAR* s : stages) setCommon(s, 1);
}

// A band bitmap with bits of its own; rows are plane after plane.
struct Band {
  // Declared before the bitmap object, so it is destroyed after it and the object does not outlive
  // its pixels.
  std::vector<BYTE> bits;
  QMBITMAP header{};
  std::unique_ptr<BITMAP_OBJ> object;
  Band(WORD width, WORD height, BYTE planes, BYTE bitsPerPixel) {
    header.bmWidth = width;
    header.bmHeight = height;
    header.bmPlanes = planes;
    header.bmBitsPixel = bitsPerPixel;
    header.bmWidthBytes = BITMAP_OBJ::WidthBytes(width, bitsPerPixel);
    header.bmPlaneSize = DWORD(header.bmWidthBytes) * height;
    bits.assign(size_t(header.bmWidthBytes) * planes * height, 0);
    // Taken after the buffer has its final size, and before the bitmap object is built from the
    // header.
    header.bmBits = bits.data();
    long rc = 0;
    object = std::make_unique<BITMAP_OBJ>(&header, &rc);
  }
  // With 3 planes, row 2, plane 1 is strip 2 x 3 + 1 = 7 of the buffer.
  BYTE* row(int r, int plane = 0) { return bits.data() + (size_t(r) * header.bmPlanes + plane) * header.bmWidthBytes; }
  BITMAP_OBJ* get() { return object.get(); }
};

fs::path profileFolder() { return vel::platform::stateFolder() / "profile"; }

} // namespace

TEST(ImageProfile, SettingsAndTheProfileFolder) {
  struct Case {
    const char* name;
    const WCHAR* path; // NULL: absent
    bool records;
    fs::path folder;
  };
  const fs::path base = profileFolder();
  const Case cases[] = {
      {"\"IPP_Path\" absent records nothing", nullptr, false, {}},
      {"an empty \"IPP_Path\" records nothing", u"", false, {}},
      {"C:\\ is the profile folder itself", u"C:\\", true, base},
      {"D:\\prof\\ (backslashes as separators)", u"D:\\prof\\", true, base / "prof"},
      {"a path that leaves the profile folder is refused", u"..\\..\\elsewhere", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switchOn(c.path, {u"IPP_PostHalftone"});
    ImageProfileCapture capture;
    // The main switch is on in all of these cases. A missing or refused folder shows in the
    // stages, not here.
    EXPECT_TRUE(capture.Enabled());
    EXPECT_EQ(capture.Stages(), c.records ? kProfilePostHalftone : 0);
    if (c.records) {
      EXPECT_EQ(capture.Folder(), c.folder);
      EXPECT_TRUE(fs::is_directory(c.folder));
    }
  }
  // A link inside the state folder is refused, wherever it leads.
  fs::create_directories(profileFolder());
  fs::create_directories(vel::platform::stateFolder() / "target");
  // The target lies in the state folder but outside the profile folder, and the link itself sits
  // where a plain folder would be accepted.
  fs::create_symlink(vel::platform::stateFolder() / "target", profileFolder() / "link");
  // Only the path changes; the switch and the stage are still on from the last case. The empty
  // stage mask below is thus the work of the link.
  setCommonText(u"IPP_Path", u"C:\\link\\");
  ImageProfileCapture linked;
  EXPECT_EQ(linked.Stages(), 0);
  // Switched off: no stage keys are read.
  setCommon(u"ImageProfile", 0);
  ImageProfileCapture off;
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.Stages(), 0);
}

TEST(ImageProfile, FrontEndBlackBandsAreInvertedAndCutToTheirRows) {
  switchOn(u"D:\\prof\\", {u"IPP_FrontEnd"});
  ImageProfileCapture capture;
  // 64 one-bit pixels are 8 bytes a row, which is why the loops run to 8.
  Band black(64, 100, 1, 1);
  for (int r = 0; r < 100; ++r)
    for (int i = 0; i < 8; ++i) black.row(r)[i] = BYTE(r * 3 + i);
  // Page 1 stays empty; page 2 gets three bands of 100 rows.
  capture.SetUp(black.get(), nullptr, nullptr, nullptr);
  capture.EndPage();
  // Starts page 2 with the same bitmap. The capture that page 1 left unused was dropped by
  // EndPage.
  capture.SetUp(black.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(capture.Page(), 2);
  for (int band = 0; band < 3; ++band) capture.CaptureFrontEnd(black.get(), nullptr);
  capture.EndPage();
  EXPECT_FALSE(fs::exists(profileFolder() / "prof" / "FE_k_1.ipp")) << "nothing recorded, nothing written";
  const fs::path file = profileFolder() / "prof" / "FE_k_2.ipp";
  ASSERT_TRUE(fs::exists(file));
  ImageFile* image = ImageFileOpen(file.string().c_str(), 0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->header.type, 1);
  // Three bands of 100 rows. The image was created 8400 rows high and cut on saving.
  EXPECT_EQ(image->header.height, 300);
  EXPECT_EQ(image->descriptors[0].xResolution, 600);
  for (int r = 0; r < 300; ++r) {
    const BYTE* row = ImageFileRowPointer(image, r, 0, 0, 0);
    ASSERT_NE(row, nullptr);
    // The band repeats every 100 rows. The inner cast wraps the value before it is complemented:
    // row 99, byte 7 gives 304, stored as 48, expected as 207.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(row[i], BYTE(~BYTE((r % 100) * 3 + i))) << r;
  }
  ImageFileFree(image);
}

TEST(ImageProfile, BandsThatReachTheHeightAreNotRecorded) {
  switchOn(u"C:\\", {u"IPP_PreHalftone"});
  BandCapture capture;
  Band layer(16, 200, 1, 1);
  ASSERT_TRUE(capture.CreateFromBitmap(layer.get(), nullptr));
  // 8400 rows high: 41 bands of 200 fit (8200), the 42nd would make 8400.
  for (int i = 0; i < 42; ++i) capture.AppendBand(layer.get(), false);
  EXPECT_EQ(capture.Rows(), 8200);
  // Its 10 rows would still fit, as 8210 is below 8400, so the refusal comes from the three
  // planes.
  Band wrongPlanes(16, 10, 3, 1);
  capture.AppendBand(wrongPlanes.get(), false);
  EXPECT_EQ(capture.Rows(), 8200);
}

TEST(ImageProfile, PaletteBandsCarryThePagePalette) {
  switchOn(u"C:\\", {u"IPP_FrontEnd"});
  ImageProfileCapture capture;
  // At 8 bits per pixel a byte is a pixel, so column x is byte x.
  Band colour(40, 20, 1, 8);
  for (int r = 0; r < 20; ++r)
    for (int x = 0; x < 40; ++x) colour.row(r)[x] = BYTE(r + x);
  DWORD palette[256];
  // Each entry gets its own value, so a shifted palette is noticed. Entry 7 is 0x00070E15.
  for (int i = 0; i < 256; ++i) palette[i] = 0x00010203u * DWORD(i);
  capture.SetUp(nullptr, nullptr, colour.get(), palette);
  capture.CaptureFrontEnd(nullptr, colour.get());
  capture.EndPage();
  ImageFile* image = ImageFileOpen((profileFolder() / "FErgb1.ipp").string().c_str(), 0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->header.type, 5);
  ASSERT_EQ(image->header.tagCount, 256);
  EXPECT_EQ(image->tags[7], palette[7]);
  EXPECT_EQ(image->header.height, 20);
  // The last pixel of the last row, 19 + 39 = 58, shows that the cut kept the final row at its
  // full width.
  EXPECT_EQ(ImageFileRowPointer(image, 19, 0, 0, 0)[39], BYTE(19 + 39));
  ImageFileFree(image);
}

TEST(ImageProfile, RasterCapturesOrderTheDyes) {
  // K, C high, C low, M high, M low, Y: type 0 in that order; here sent
  // shuffled (Y first) to show the order is the kinds'.
  THTDye dyes[6] = {{6, 2, 300, 300}, {0, 2, 600, 600}, {3, 2, 300, 300},
                    {2, 2, 300, 300}, {5, 2, 300, 300}, {4, 2, 300, 300}};
  // Six dyes need seven planes, because black at 600 dpi sends two lines for each line of the 300
  // dpi base.
  std::vector<BYTE> data(7 * 16);
  THTPlane planes[7];
  for (int i = 0; i < 7; ++i) {
    planes[i] = {data.data() + 16 * i, 16, 0, 16, 0};
    // Plane i is filled with 0x10 + i, so a single byte tells which plane it came from.
    std::fill(data.begin() + 16 * i, data.begin() + 16 * (i + 1), BYTE(0x10 + i));
  }
  THTRaster raster{dyes, planes, 7, 6, 300, 300};
  RasterCapture capture;
  ASSERT_TRUE(capture.CreateFromRaster(&raster));
  ImageFile* image = capture.Image();
  EXPECT_EQ(image->header.type, 0);
  const int32_t kinds[6] = {4, 5, 5, 6, 6, 7};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(image->descriptors[size_t(c)].kind, kinds[c]) << c;
  // Planes: Y is 0, K (two lines at 600 dpi) 1 and 2, C low 3, C high 4 ...
  const std::vector<std::vector<int32_t>> map = {{1, 2}, {4}, {3}, {6}, {5}, {0}};
  EXPECT_EQ(capture.PlaneMap(), map);
  EXPECT_EQ(image->header.height, 14 * 600);
  capture.AppendRaster(&raster);
  EXPECT_EQ(ImageFileRowPointer(image, 0, 0, 1, 0)[0], 0x12);
  EXPECT_EQ(ImageFileRowPointer(image, 0, 5, 0, 0)[0], 0x10);
  const fs::path file = profileFolder() / "raster.ipp";
  fs::create_directories(profileFolder());
  // Finish puts a cut copy in place of the image, so `image` must not be used from here on.
  ASSERT_EQ(capture.Finish(file.string()), 1);
  ImageFile* saved = ImageFileOpen(file.string().c_str(), 0);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->header.height, 2) << "one row unit at a vertical ratio of 2";
  // Component 1 is the cyan of type 2, which the raster sent as plane 4.
  EXPECT_EQ(ImageFileRowPointer(saved, 0, 1, 0, 0)[5], 0x14);
  ImageFileFree(saved);
  // Read back: one dye per component (types 1, 3, 3, 5, 5, 7), the planes
  // in the file's order, the row as it was recorded.
  RasterCapture reader;
  // A second object reads the file, so nothing kept by the recording one can help it.
  ASSERT_TRUE(reader.OpenCapture(file.string()));
  THTRaster* back = reader.ReadingRaster();
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->dyeCount, 6);
  ASSERT_EQ(back->planeCount, 7);
  const uint32_t types[6] = {1, 3, 3, 5, 5, 7};
  for (int d = 0; d < 6; ++d) {
    const uint32_t type = back->dyes[d].dyeType; // a packed record: read by value
    EXPECT_EQ(type, types[d]) << d;
  }
  EXPECT_EQ(back->baseYResolution, 300);
  ASSERT_TRUE(reader.ReadRaster(back));
  // The source planes in the order of the map above: 1, 2, 4, 3, 6, 5, 0.
  const BYTE expected[7] = {0x11, 0x12, 0x14, 0x13, 0x16, 0x15, 0x10};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(back->planes[i].data[3], expected[i]) << i;
  EXPECT_FALSE(reader.ReadRaster(back)) << "past the last row unit";
  RasterCapture notInk;
  EXPECT_FALSE(notInk.OpenCapture((profileFolder() / "missing.ipp").string()));
}

TEST(ImageProfile, AFailedWriteIsSilent) {
  switchOn(u"C:\\gone\\", {u"IPP_PostHalftone"});
  ImageProfileCapture capture;
  // The folder has been accepted and created at this point, so what fails later is the write and
  // not the settings.
  ASSERT_EQ(capture.Stages(), kProfilePostHalftone);
  THTDye dye{0, 2, 300, 300};
  BYTE row[8] = {0xFF};
  THTPlane plane{row, 8, 0, 8, 0};
  THTRaster raster{&dye, &plane, 1, 1, 300, 300};
  capture.SetUp(nullptr, nullptr, nullptr, nullptr);
  capture.CapturePostHalftone(&raster);
  // The rows recorded so far are in the image's temporary file, outside this folder. Removing the
  // folder therefore hits the save in EndPage alone.
  fs::remove_all(profileFolder() / "gone");
  capture.EndPage(); // nothing to write into: dropped
  EXPECT_FALSE(fs::exists(profileFolder() / "gone" / "PstHT1.ipp"));
}
