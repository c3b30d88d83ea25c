// The image profile: band and raster captures of the renderer's stages,
// written as image files at the end of each page.
#include "core/image_profile.h"

#include "base/settings_store.h"
#include "monitor/velwatch.h"
#include "platform/folders.h"
#include "platform/message_box.h"
#include "platform/strings.h"
#include "printer_settings/bitmap_obj.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Records what the renderer's stages produce for a page and saves one image file per capture when
// the page ends. The constructor reads the settings and fixes the folder and the stage mask; then
// SetUp, the Capture calls and EndPage must follow in that order for each page. Band captures are
// created in SetUp from the bitmap's format, raster captures at the first raster, whose dyes
// decide their layout. Images start 14 inches high and are cut to the recorded rows on saving.
// RasterCapture also works in reverse, playing a saved file back as rasters.
constexpr int32_t kRecordInches = 14;
constexpr int kSlots = 7;
// Longest accepted folder setting, without its terminating zero.
constexpr int kPathChars = 128;

struct SlotInfo {
  const char* prefix;
  WORD stage;
};
// Slots are numbered from 1, so slot n is entry n - 1. The first five are bands, in the order of
// the sources array in SetUp, and the last two are rasters. Reordering this table means changing
// SetUp and EndPage as well.
constexpr SlotInfo kSlotInfo[kSlots] = {
    {"FErgb", kProfileFrontEnd},     {"FE_k_", kProfileFrontEnd},      {"HTrgb", kProfilePreHalftone},
    {"HT_k_", kProfilePreHalftone},  {"HTk2_", kProfilePreHalftone},   {"PstHT", kProfilePostHalftone},
    {"PreDE", kProfilePreEncapsulate},
};

// Dye types come in pairs: 0 and 1 are black, 2 and 3 cyan, 4 and 5 magenta. Everything above is
// yellow, so CreateFromRaster refuses types over 7 before it relies on this.
int32_t kindOfDye(uint32_t dyeType) {
  return dyeType <= 1 ? kImageKindBlack : dyeType <= 3 ? kImageKindCyan : dyeType <= 5 ? kImageKindMagenta
                                                                                       : kImageKindYellow;
}

void reportRefusedFolder(const std::u16string& value) {
  MonitorRecord* monitor = MonUseMonitor(u"velcore");
  // Without a monitor the message is dropped. The capture stays without stages either way, because
  // the constructor returns after this call.
  if (monitor == nullptr) {
    return;
  }
  const std::u16string text = u"The image profile folder \"" + value +
                              u"\" must be a folder inside the state folder's \"profile\" folder; nothing is "
                              u"recorded.";
  MonDoMessage(monitor, u"velcore", text.c_str(), MB_OK | MB_ICONWARNING);
  MonFreeMonitor(monitor);
}

// Copies the rows captured so far into a new image of `height` rows with
// the same geometry, which replaces the old one.
bool cutToRows(ImageFileHandle& image, int32_t units, int32_t height, bool keepTags) {
  // `units` counts row units and `height` counts rows at the finest resolution: at a vertical
  // ratio of 2, one unit goes with a height of 2. The handle keeps the old image until the copy is
  // complete, so a failure leaves the capture as it was.
  ImageFile* old = image.Image();
  ImageFile* cut = ImageFileCreate(old->header.width, height, old->header.layout, old->header.type,
                                   old->header.components, old->descriptors.data(), 0, nullptr, 1,
                                   keepTags ? old->header.tagCount : 0, keepTags ? old->tags.data() : nullptr);
  if (cut == nullptr) {
    return false;
  }
  for (int32_t u = 0; u < units && u < cut->rowUnits; ++u) {
    for (int32_t c = 0; c < old->header.components; ++c) {
      for (int32_t l = 0; l < old->linesPerUnit[size_t(c)]; ++l) {
        for (int32_t p = 0; p < old->planesPerLine[size_t(c)]; ++p) {
          const BYTE* from = ImageFileRowPointer(old, u, c, l, p);
          BYTE* to = ImageFileRowPointer(cut, u, c, l, p);
          // A row that cannot be reached ends the copy. The unfinished image is freed here because
          // no handle owns it yet.
          if (from == nullptr || to == nullptr) {
            ImageFileFree(cut);
            return false;
          }
          std::memcpy(to, from, size_t(old->planeRowBytes[size_t(c)]));
        }
      }
    }
  }
  // `old` belongs to the handle and must not be used after this line. From the next line on, the
  // handle owns the copy.
  image.Close();
  image.Adopt(cut);
  return true;
}

} // namespace

// ---- band capture ----

bool BandCapture::CreateFromBitmap(BITMAP_OBJ* bitmap, const DWORD* palette) {
  const QMBITMAP* h = bitmap != nullptr ? bitmap->Bitmap() : nullptr;
  if (h == nullptr || h->bmWidth == 0 || h->bmPlanes == 0 || h->bmBitsPixel == 0) {
    return false;
  }
  ImageComponent descriptors[3];
  int32_t type = 0;
  std::vector<uint32_t> tags;
  // The bitmap's format selects the image type: one 1-bit plane is black at 600 dpi, another
  // one-plane bitmap holds palette indexes at 300 dpi, and three planes are red, green and blue.
  if (h->bmPlanes == 1 && h->bmBitsPixel == 1) {
    type = 1;
    descriptors[0] = {2, 600, 600, kImageKindBlack, 100};
  } else if (h->bmPlanes == 1) {
    type = 5;
    descriptors[0] = {256, 300, 300, kImageKindPaletteIndex, 100};
    // The palette travels in the tags, one tag per index. Without a palette the 256 tags stay 0; a
    // palette that is given must have 256 entries, as all of them are copied.
    tags.assign(256, 0);
    if (palette != nullptr) {
      std::copy(palette, palette + 256, tags.begin());
    }
  } else if (h->bmPlanes == 3 && h->bmBitsPixel <= 16) {
    type = 2;
    for (int p = 0; p < 3; ++p) {
      // The level count follows from the bits per sample: 8 bits give 1 << 8 = 256.
      descriptors[p] = {1 << h->bmBitsPixel, 300, 300, kImageKindRed + p, 100};
    }
  } else {
    return false;
  }
  // 14 inches are 8400 rows at 600 dpi and 4200 at 300. This is an upper limit for the page, which
  // Finish cuts down.
  const int32_t height = kRecordInches * descriptors[0].xResolution;
  // The component count is passed as 0 and follows from the type. One row per page keeps the tall
  // image out of memory.
  if (!m_image.Create(h->bmWidth, height, kImageLayoutPackedComponents, type, 0, descriptors, 0, nullptr, 1,
                      int32_t(tags.size()), tags.data())) {
    return false;
  }
  m_state = kRecording;
  m_rows = 0;
  return true;
}

void BandCapture::AppendBand(BITMAP_OBJ* bitmap, bool invert) {
  const QMBITMAP* h = bitmap != nullptr ? bitmap->Bitmap() : nullptr;
  // A band is taken whole or not at all. One that would reach the height exactly is dropped too:
  // at 8200 of 8400 rows, a band of 200 is refused. A bitmap whose plane count differs from the
  // image's components is ignored.
  if (m_state != kRecording || h == nullptr || m_rows + h->bmHeight >= m_image.Height() ||
      h->bmPlanes != m_image.Components()) {
    return;
  }
  // Inversion applies to the black 1-bit type alone; palette indexes and colour samples would lose
  // their meaning if complemented.
  invert = invert && m_image.Type() == 1;
  // The bitmap belongs to the renderer and has a current scan line that the loop moves. It is put
  // back at the end.
  const WORD saved = bitmap->Index();
  for (WORD r = 0; r < h->bmHeight; ++r) {
    bitmap->GotoScan(r);
    for (int32_t c = 0; c < m_image.Components(); ++c) {
      const BYTE* from = bitmap->GetScanlinePtr(WORD(c));
      BYTE* to = m_image.RowPointer(m_rows, c, 0, 0);
      // A row that cannot be reached is skipped but still counted below, so the rows after it keep
      // their position.
      if (from == nullptr || to == nullptr) {
        continue;
      }
      // The bitmap and the image may pad their rows differently. The shorter length keeps the copy
      // inside both.
      const size_t bytes = std::min<size_t>(size_t(m_image.PlaneRowBytes(c)), h->bmWidthBytes);
      for (size_t i = 0; i < bytes; ++i) {
        to[i] = invert ? BYTE(~from[i]) : from[i];
      }
    }
    ++m_rows;
  }
  bitmap->GotoScan(saved);
}

int32_t BandCapture::Finish(const std::string& fileName) {
  // A capture that never received a row returns 0 and writes no file.
  if (m_state != kRecording || m_rows == 0) {
    return 0;
  }
  // A band image has one resolution, so units and rows are the same number here. The tags are kept
  // because they may hold the palette.
  if (m_rows < m_image.Height() && !cutToRows(m_image, m_rows, m_rows, true)) {
    return 0;
  }
  return ImageFileSaveAs(m_image.Image(), fileName.c_str());
}

// ---- raster capture ----

bool RasterCapture::CreateFromRaster(const THTRaster* raster) {
  // A base resolution of 0 is refused here because it is a divisor below.
  if (raster == nullptr || raster->dyes == nullptr || raster->planes == nullptr || raster->dyeCount == 0 ||
      raster->planeCount == 0 || raster->baseYResolution == 0) {
    return false;
  }
  const int n = raster->dyeCount;
  std::vector<ImageComponent> descriptors;
  std::vector<std::vector<int32_t>> map;
  int32_t next = 0, highest = raster->baseYResolution;
  int counts[8] = {};
  for (int d = 0; d < n; ++d) {
    const THTDye& dye = raster->dyes[d];
    if (dye.yResolution == 0 || dye.xResolution == 0 || dye.dyeType > 7) {
      return false;
    }
    descriptors.push_back({std::max<int32_t>(dye.levels, 2), dye.xResolution, dye.yResolution,
                           kindOfDye(dye.dyeType), 100});
    // A dye sends one plane per line and bit. At 600 dpi over a base of 300, with 4 levels, that
    // is 2 lines x 2 bits = 4 planes.
    const int32_t planes = std::max(1, dye.yResolution / raster->baseYResolution) * ImageBitsPerSample(dye.levels);
    std::vector<int32_t> indexes;
    for (int32_t i = 0; i < planes; ++i) {
      // The index runs on from dye to dye, in the order the raster lists them. If yellow comes
      // first with one plane and black next with two, yellow gets 0 and black gets 1 and 2.
      indexes.push_back(next++);
    }
    map.push_back(indexes);
    highest = std::max<int32_t>(highest, dye.yResolution);
    ++counts[kindOfDye(dye.dyeType)];
  }
  // The dyes need more planes than the raster has, so some indexes would point past its end.
  if (next > raster->planeCount) {
    return false;
  }
  // The image type, and the order of its components, from the set of dyes.
  const int k = counts[kImageKindBlack], c = counts[kImageKindCyan], m = counts[kImageKindMagenta],
            y = counts[kImageKindYellow];
  int32_t type = 0;
  std::vector<int> order;
  // Appends the dyes of the given kinds, kind by kind, whatever order the raster uses.
  auto byKind = [&](std::initializer_list<int32_t> kinds) {
    for (int32_t kind : kinds)
      for (int d = 0; d < n; ++d)
        if (descriptors[size_t(d)].kind == kind) order.push_back(d);
  };
  if (n == 1 && k == 1) {
    type = 1;
    order = {0};
  } else if (n == 3 && c == 1 && m == 1 && y == 1) {
    type = 3;
    byKind({kImageKindCyan, kImageKindMagenta, kImageKindYellow});
  } else if (n == 4 && k == 1 && c == 1 && m == 1 && y == 1) {
    type = 4;
    byKind({kImageKindBlack, kImageKindCyan, kImageKindMagenta, kImageKindYellow});
  } else if (n == 6 && k == 1 && c == 2 && m == 2 && y == 1) {
    // Black, cyan (type 2), cyan (type 3), magenta (4), magenta (5), yellow.
    for (uint32_t dyeType : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u})
      for (int d = 0; d < n; ++d)
        if (raster->dyes[d].dyeType == dyeType) order.push_back(d);
  }
  // Any other set of dyes, such as black and cyan alone, leaves the order empty. It is stored as
  // type 0 in the raster's own order.
  if (order.size() != size_t(n)) {
    type = 0;
    order.clear();
    for (int d = 0; d < n; ++d) order.push_back(d);
  }
  std::vector<ImageComponent> ordered;
  // The plane map is indexed by image component, not by raster dye. It is filled in the same loop
  // as the descriptors so that both keep the same order.
  m_planeMap.clear();
  for (int d : order) {
    ordered.push_back(descriptors[size_t(d)]);
    m_planeMap.push_back(map[size_t(d)]);
  }
  // Plane widths are in bytes, so 16 bytes stand for 128 pixels.
  const int32_t width = int32_t(raster->planes[0].width) * 8;
  if (!m_image.Create(width, kRecordInches * highest, kImageLayoutBitPlanes, type, n, ordered.data(), 0, nullptr, 1,
                      0, nullptr)) {
    m_planeMap.clear();
    return false;
  }
  m_state = kRecording;
  m_rows = 0;
  return true;
}

void RasterCapture::AppendRaster(const THTRaster* raster) {
  // One raster fills one row unit, with all lines of the finer dyes, so m_rows counts units here
  // and not rows.
  if (m_state != kRecording || raster == nullptr || raster->planes == nullptr || m_rows >= m_image.RowUnits()) {
    return;
  }
  for (int32_t c = 0; c < m_image.Components(); ++c) {
    const int32_t planes = m_image.PlanesPerLine(c);
    for (int32_t l = 0; l < m_image.LinesPerUnit(c); ++l) {
      for (int32_t p = 0; p < planes; ++p) {
        const size_t at = size_t(l * planes + p);
        if (at >= m_planeMap[size_t(c)].size()) continue;
        const int32_t index = m_planeMap[size_t(c)][at];
        BYTE* to = m_image.RowPointer(m_rows, c, l, p);
        // This raster may have fewer planes than the one that shaped the image, so the index is
        // checked again. A skipped plane leaves its row untouched.
        if (index >= raster->planeCount || to == nullptr || raster->planes[index].data == nullptr) continue;
        const THTPlane& plane = raster->planes[index];
        std::memcpy(to, plane.data, std::min<size_t>(size_t(m_image.PlaneRowBytes(c)), plane.width));
      }
    }
  }
  ++m_rows;
}

int32_t RasterCapture::Finish(const std::string& fileName) {
  if (m_state != kRecording || m_rows == 0) {
    return 0;
  }
  // The new height is in rows: 3 units at a ratio of 2 make 6. Raster images are created without
  // tags, so there are none to keep.
  if (m_rows < m_image.RowUnits() && !cutToRows(m_image, m_rows, m_rows * m_image.VerticalRatio(), false)) {
    return 0;
  }
  return ImageFileSaveAs(m_image.Image(), fileName.c_str());
}

bool RasterCapture::OpenCapture(const std::string& fileName) {
  // The state becomes kReading at the very end, so ReadRaster refuses to work after a failed open.
  m_state = kEmpty;
  m_planeMap.clear();
  m_image.Adopt(ImageFileOpen(fileName.c_str(), 1));
  ImageFile* image = m_image.Image();
  if (image == nullptr || image->header.layout != kImageLayoutBitPlanes) {
    m_image.Close();
    return false;
  }
  m_dyes.clear();
  int32_t baseX = kImageMaxResolution, baseY = kImageMaxResolution, planes = 0;
  size_t bytes = 0;
  for (int32_t c = 0; c < image->header.components; ++c) {
    const ImageComponent& d = image->descriptors[size_t(c)];
    // Red, green, blue and palette components have no dye to map to. Level counts above 0xFFFF
    // would not fit the dye's 16-bit field.
    if (d.kind < kImageKindBlack || d.kind > kImageKindYellow || d.levels > 0xFFFF) {
      m_image.Close();
      return false;
    }
    // Black 1, cyan 3, magenta 5, yellow 7.
    m_dyes.push_back({uint32_t(2 * (d.kind - kImageKindBlack) + 1), uint16_t(d.levels), uint16_t(d.xResolution),
                      uint16_t(d.yResolution)});
    // The lowest resolution among the components becomes the raster's base, which finer dyes
    // exceed by sending several lines.
    baseX = std::min(baseX, d.xResolution);
    baseY = std::min(baseY, d.yResolution);
    std::vector<int32_t> indexes;
    for (int32_t i = 0; i < image->linesPerUnit[size_t(c)] * image->planesPerLine[size_t(c)]; ++i) {
      // Planes are numbered in file order, so after an open the map simply counts up: a component
      // with two lines gets 0 and 1, the next one 2.
      indexes.push_back(planes++);
      bytes += size_t(image->planeRowBytes[size_t(c)]);
    }
    m_planeMap.push_back(indexes);
  }
  if (planes > 0xFFFF) {
    m_image.Close();
    return false;
  }
  // The buffer gets its final size before addresses into it are handed out. A later resize would
  // leave the planes pointing at freed memory.
  m_planeData.assign(bytes, 0);
  m_planes.clear();
  BYTE* at = m_planeData.data();
  for (int32_t c = 0; c < image->header.components; ++c) {
    for (size_t i = 0; i < m_planeMap[size_t(c)].size(); ++i) {
      const uint16_t width = uint16_t(std::min(image->planeRowBytes[size_t(c)], 0xFFFF));
      m_planes.push_back({at, width, 0, width, 0});
      // The step is the full row length even where the 16-bit width was capped, so each plane
      // starts in its own part of the buffer.
      at += image->planeRowBytes[size_t(c)];
    }
  }
  // This raster points into the member vectors and stays valid only until one of them changes, for
  // instance in the next OpenCapture.
  m_reading = THTRaster{m_dyes.data(), m_planes.data(), uint16_t(planes), uint16_t(m_dyes.size()), uint16_t(baseX),
                        uint16_t(baseY)};
  m_rows = 0;
  m_state = kReading;
  return true;
}

bool RasterCapture::ReadRaster(THTRaster* raster) {
  if (m_state != kReading || raster == nullptr || raster->planes == nullptr || m_rows >= m_image.RowUnits()) {
    return false;
  }
  for (int32_t c = 0; c < m_image.Components(); ++c) {
    const int32_t planes = m_image.PlanesPerLine(c);
    for (int32_t l = 0; l < m_image.LinesPerUnit(c); ++l) {
      for (int32_t p = 0; p < planes; ++p) {
        // No range check is needed on the map: OpenCapture built it with one entry for each line
        // and plane of this image.
        const int32_t index = m_planeMap[size_t(c)][size_t(l * planes + p)];
        const BYTE* from = m_image.RowPointer(m_rows, c, l, p);
        // The caller may pass a raster of its own with fewer planes or none of the data. Such
        // planes are passed over and keep their old bytes.
        if (index >= raster->planeCount || from == nullptr || raster->planes[index].data == nullptr) continue;
        std::memcpy(raster->planes[index].data, from,
                    std::min<size_t>(size_t(m_image.PlaneRowBytes(c)), raster->planes[index].width));
      }
    }
  }
  ++m_rows;
  return true;
}

// ---- the capture of a renderer ----

ImageProfileCapture::ImageProfileCapture() {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  if (err < 0) {
    return;
  }
  m_enabled = store.RetrieveWord(u"ImageProfile") != 0 ? 1 : 0;
  if (m_enabled == 0) {
    return;
  }
  std::array<WCHAR, kPathChars + 1> value{};
  // With no usable folder setting, the capture counts as enabled but has no stages, so it records
  // nothing.
  if (store.RetrieveStr(u"IPP_Path", value.data(), WORD(value.size())) != CISOk || value[0] == 0) {
    return;
  }
  // The folder, as the parent of a name inside it ("C:\" is the profile
  // folder itself).
  const fs::path base = vel::platform::stateFolder() / "profile";
  const std::string inside = vel::platform::narrowUtf8(value.data()) + "\\x";
  // Called before the folder is made and again afterwards, so the answer is checked against what
  // is on disk at each moment.
  auto resolve = [&]() -> std::optional<fs::path> {
    std::optional<fs::path> name = vel::platform::resolveInsideWithoutLinks(inside, base);
    return name ? std::optional<fs::path>(name->parent_path()) : std::nullopt;
  };
  std::optional<fs::path> folder = resolve();
  std::error_code ec;
  if (folder) {
    fs::create_directories(*folder, ec);
    // Made, or there already; a link put in meanwhile is refused too.
    if (ec || !fs::is_directory(*folder, ec) || !resolve()) {
      folder.reset();
    }
  }
  // The stage settings are read further down. Returning here leaves the mask without bits, and
  // nothing is written anywhere.
  if (!folder) {
    reportRefusedFolder(value.data());
    return;
  }
  m_folder = *folder;
  const struct {
    const WCHAR* key;
    WORD stage;
  } keys[] = {{u"IPP_FrontEnd", kProfileFrontEnd},
              {u"IPP_PreHalftone", kProfilePreHalftone},
              {u"IPP_PostHalftone", kProfilePostHalftone},
              {u"IPP_PreEncapsulate", kProfilePreEncapsulate}};
  for (const auto& k : keys) {
    if (store.RetrieveWord(k.key) != 0) {
      m_stages = WORD(m_stages | k.stage);
    }
  }
}

ImageProfileCapture::~ImageProfileCapture() = default;

std::string ImageProfileCapture::FileName(int slot) const {
  // Slot 6 on page 3 gives "PstHT3.ipp".
  return (m_folder / (std::string(kSlotInfo[slot - 1].prefix) + std::to_string(m_page) + ".ipp")).string();
}

void ImageProfileCapture::SetUp(BITMAP_OBJ* blackBand, BITMAP_OBJ* blackLayer, BITMAP_OBJ* colourBand,
                                const DWORD* palette) {
  if (m_enabled == 0) {
    return;
  }
  // Pages are counted even when no band or raster arrives, so the number in a file name matches
  // the page. The first SetUp makes page 1.
  ++m_page;
  // Same order as the first five entries of kSlotInfo: the colour and black bands for the front
  // end, then colour, black and the black layer before halftoning.
  BITMAP_OBJ* sources[5] = {colourBand, blackBand, colourBand, blackBand, blackLayer};
  for (int slot = 1; slot <= 5; ++slot) {
    auto& capture = m_bands[slot - 1];
    // Whatever an earlier page left without EndPage is discarded unsaved.
    capture.reset();
    if ((m_stages & kSlotInfo[slot - 1].stage) == 0 || sources[slot - 1] == nullptr) {
      continue;
    }
    // Running out of memory gives null instead of an exception. The slot is then empty and the
    // page goes on without it.
    capture.reset(new (std::nothrow) BandCapture);
    if (capture && !capture->CreateFromBitmap(sources[slot - 1], palette)) {
      capture.reset();
    }
  }
  for (int i = 0; i < 2; ++i) {
    m_rasters[i].reset();
    if ((m_stages & kSlotInfo[5 + i].stage) != 0) {
      // Left empty on purpose: the dyes are known when the first raster arrives, and captureRaster
      // creates the image then.
      m_rasters[i].reset(new (std::nothrow) RasterCapture);
    }
  }
}

void ImageProfileCapture::CaptureFrontEnd(BITMAP_OBJ* blackBand, BITMAP_OBJ* colourBand) {
  if ((m_stages & kProfileFrontEnd) == 0) return;
  if (m_bands[0]) m_bands[0]->AppendBand(colourBand, false);
  if (m_bands[1]) m_bands[1]->AppendBand(blackBand, true);
}

void ImageProfileCapture::CapturePreHalftone(BITMAP_OBJ* blackBand, BITMAP_OBJ* blackLayer, BITMAP_OBJ* colourBand) {
  if ((m_stages & kProfilePreHalftone) == 0) return;
  if (m_bands[2]) m_bands[2]->AppendBand(colourBand, false);
  // The black band is complemented, while the black layer in the next slot is stored as it is.
  if (m_bands[3]) m_bands[3]->AppendBand(blackBand, true);
  if (m_bands[4]) m_bands[4]->AppendBand(blackLayer, false);
}

namespace {
void captureRaster(std::unique_ptr<RasterCapture>& capture, const THTRaster* raster) {
  if (!capture) return;
  // The first raster shapes the image and is then recorded as its first unit. If it cannot be
  // used, the capture is dropped and later rasters of this page return at the top; the next SetUp
  // starts anew.
  if (capture->State() == RasterCapture::kEmpty && !capture->CreateFromRaster(raster)) {
    capture.reset();
    return;
  }
  capture->AppendRaster(raster);
}
} // namespace

void ImageProfileCapture::CapturePostHalftone(const THTRaster* raster) {
  if ((m_stages & kProfilePostHalftone) != 0) captureRaster(m_rasters[0], raster);
}

void ImageProfileCapture::CapturePreEncapsulate(const THTRaster* raster) {
  if ((m_stages & kProfilePreEncapsulate) != 0) captureRaster(m_rasters[1], raster);
}

void ImageProfileCapture::EndPage() {
  if (m_enabled == 0) {
    return;
  }
  for (int slot = 1; slot <= kSlots; ++slot) {
    if (slot <= 5 && m_bands[slot - 1]) {
      // The result is ignored, so a failed write costs the file and does not disturb the page.
      // Resetting the slot afterwards means that a second EndPage finds nothing to save.
      m_bands[slot - 1]->Finish(FileName(slot));
      m_bands[slot - 1].reset();
    } else if (slot > 5 && m_rasters[slot - 6]) {
      m_rasters[slot - 6]->Finish(FileName(slot));
      m_rasters[slot - 6].reset();
    }
  }
}
