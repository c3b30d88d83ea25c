// libFuzzer target for the band interpreter and the spool reader. The first
// byte chooses the output type (one of the own four, or the veldeep plug-in
// through the adapter) and the mode: a display list made of the input (with a brush, a bitmap, a glyph set and a continuation to refer
// to), or the input taken as the records the index points at. Inputs that
// once failed are kept in fuzz/regressions/ (run: velraster_fuzz FILE...).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/playback_page.h"
#include "render/render_context.h"
#include "testing/context_fixture.h"
#include "testing/spool_builder.h"

namespace {

constexpr WORD kWidth = 64;
constexpr WORD kBandHeight = 16;

std::vector<uint8_t> glyphSet(uint32_t id) {
  // Two glyphs: 3 x 2 and 9 x 1.
  std::vector<uint8_t> r(14 + 4 + 4 + 8 + 4 + 4, 0);
  rastertest::ListBuilder::header(r.data(), id, kRplGlyphSet, 1, static_cast<uint32_t>(r.size()));
  vel::storeLE16(&r[12], 2);
  vel::storeLE16(&r[14], 0);
  vel::storeLE16(&r[16], 8);
  vel::storeLE16(&r[18], 2);
  vel::storeLE16(&r[20], 3);
  r[22] = 0xE0;
  r[26] = 0xA0;
  vel::storeLE16(&r[30], 1);
  vel::storeLE16(&r[32], 9);
  r[34] = 0xFF;
  r[35] = 0x80;
  return r;
}

// Splits the payload into the three streams of a chunk.
std::vector<uint8_t> chunkOf(const uint8_t* data, size_t size, uint32_t id, uint16_t type) {
  rastertest::ListBuilder list;
  if (size < 2) return list.chunk(id, 0, kBandHeight - 1, type);
  const size_t dwords = std::min<size_t>(data[0] % 16, (size - 2) / 4);
  const size_t words = std::min<size_t>(data[1], (size - 2 - 4 * dwords) / 2);
  size_t at = 2;
  for (size_t i = 0; i < dwords; ++i, at += 4) list.d(vel::loadLE32(data + at));
  for (size_t i = 0; i < words; ++i, at += 2) list.w(vel::loadLE16(data + at));
  for (; at < size && at < 2 + 4 * dwords + 2 * words + 4000; ++at) list.b(data[at]);
  return list.chunk(id, 0, kBandHeight - 1, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const RenderType kTypes[4] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  const bool plugin = (data[0] & 8) != 0;
  const RenderType type = plugin ? reinterpret_cast<RenderType>(u"veldeep.DLL") : kTypes[data[0] & 3];
  const bool rawRecords = (data[0] & 4) != 0;
  ++data;
  --size;

  TestHost host;
  rastertest::SpoolWriter writer(host);
  writer.add(rastertest::brushRecord(70, 0, 0x336699));
  writer.add(rastertest::brushRecord(71, 2, 0x00FF00, 3));
  writer.add(rastertest::bitmapRecord(60, 12, 3, 1, 1, 2, 0x5A));
  writer.add(glyphSet(90));
  DWORD last = 0;
  if (!rawRecords) {
    writer.add(chunkOf(data, size, 1, kRplChunk));
    writer.add(chunkOf(data + size / 2, size - size / 2, 100, kRplContinuation));
    last = writer.flushIndex();
  } else {
    // The index points ids 1, 61 and 72 at the input itself.
    last = writer.flushIndex();
    const DWORD at = host.append(std::vector<uint8_t>(data, data + size));
    std::vector<uint8_t> block(raster::kIndexBlockSize, 0);
    vel::storeLE32(&block[raster::kIndexLinkOffset], last);
    vel::storeLE16(&block[raster::kIndexCountOffset], 3);
    const uint32_t ids[3] = {1, 61, 72};
    for (int i = 0; i < 3; ++i) {
      vel::storeLE32(&block[raster::kIndexEntriesOffset + 8 * i], ids[i]);
      vel::storeLE32(&block[raster::kIndexEntriesOffset + 8 * i + 4], at);
    }
    last = host.append(block);
  }

  std::vector<DWORD> palette(256);
  for (int i = 0; i < 256; ++i) palette[i] = static_cast<DWORD>(i * 0x010101);
  const PAGESTUFFtag stuff = rastertest::pageStuff(kWidth, 2 * kBandHeight, kBandHeight);
  RLPageContext page{};
  if (RLOpenPage(&page, &stuff, type, palette.data(), host.callbacks(), host.context(), host.spoolFile(), last) == 0) {
    const RenderType layout = plugin ? kRenderPlanar8 : type;
    rastertest::BandBitmap band(kWidth, kBandHeight, rastertest::planesFor(layout), rastertest::bitsFor(layout));
    RLRenderRPL(&page, 1, &band.header, 0, kBandHeight - 1);
    RLRenderRPL(&page, 1, &band.header, 3, 9);
    RLCompact(&page, 0xFFFFFFFF);
  }
  RLClosePage(&page);
  if (host.liveBlocks() != 0) __builtin_trap();  // nothing may leak past the close
  return 0;
}
