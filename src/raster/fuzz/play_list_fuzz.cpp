// libFuzzer target for the band interpreter, the spool reader and the
// drawing slots. The first byte chooses the output type (bits 0-1: one of
// the own four; bit 3: the veldeep plug-in through the adapter), the mode
// (bit 2: the input taken as the records the index points at), bit 4 drops
// the type-10 palette and bit 5 takes records from the input. In the list
// mode the display list is made of the input, with objects to refer to:
// brushes (solid 70, hatched 71, pattern 72 and 73 over bitmaps 60 and 61),
// bitmaps 60 to 62, stretch bitmaps 80 to 82 (82 marked for synthesis),
// glyph set 90, continuation 100, and the input's own records as ids 110 and
// up. The list part: DWORD count (mod 16), WORD count, the DWORDs, the
// WORDs, the bytes. With bit 5 the list part comes after its u16 length and
// is followed by records, each a u16 length and its bytes (the id field is
// set to the id the index gives it). Seeds are in fuzz/corpus/
// (make_seeds.py), inputs that once failed in fuzz/regressions/ (run:
// velraster_fuzz FILE...).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/playback_page.h"
#include "render/render_context.h"
#include "testing/bitmap_fixture.h"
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

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  size_t left() const { return size - at; }
  uint16_t u16() {
    if (left() < 2) {
      at = size;
      return 0;
    }
    const uint16_t v = vel::loadLE16(data + at);
    at += 2;
    return v;
  }
};

// The list part: DWORD count (mod 16), WORD count, DWORDs, WORDs, bytes.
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

void addBuiltInObjects(rastertest::SpoolWriter& writer) {
  using rastertest::colourOf;
  writer.add(rastertest::brushRecord(70, 0, 0x336699));
  writer.add(rastertest::brushRecord(71, 2, 0x00FF00, 3));
  writer.add(rastertest::brushRecord(72, 3, 60));
  writer.add(rastertest::brushRecord(73, 3, 61));
  writer.add(rastertest::bitmapRecord(60, 12, 3, 1, 1, 2, 0x5A));
  writer.add(rastertest::bitmapOf(61, {3, 8, 4, 4, 0, {}, std::vector<uint32_t>(16, colourOf(200, 30, 9))}));
  writer.add(rastertest::bitmapOf(62, {1, 8, 5, 2, 1, {colourOf(255, 0, 0), 0xFFFFFF}, {0, 1, 2, 1, 0, 1, 1, 0, 0, 1}}));
  // 24-bit 4 x 3 up to 9 x 7, 8-bit 9 x 5 down to 4 x 2, and a 24-bit piece
  // marked for synthesis (8 bordered columns, doubled rows 3 to 8).
  writer.add(rastertest::stretchOf(80, {0, 0, 4, 3}, {2, 1, 11, 8}, {0, 0, 4, 3}, {2, 1, 11, 8}, 24, 4, 3,
                                   std::vector<uint8_t>(36, 0x47), {}));
  writer.add(rastertest::stretchOf(81, {0, 0, 9, 5}, {0, 4, 4, 6}, {0, 0, 9, 5}, {0, 4, 4, 6}, 8, 9, 5,
                                   std::vector<uint8_t>(45, 1), {0x0000FF, 0xFF0000}));
  writer.add(rastertest::stretchOf(82, {0, 0, 8, 10}, {0, 0, 8, 10}, {0, 3, 8, 8}, {0, 3, 8, 8}, 24, 8, 7,
                                   std::vector<uint8_t>(168, 0x90), {}, 1));
  writer.add(glyphSet(90));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const RenderType kTypes[4] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  const bool plugin = (data[0] & 8) != 0;
  const RenderType type = plugin ? reinterpret_cast<RenderType>(u"veldeep.DLL") : kTypes[data[0] & 3];
  const bool rawRecords = (data[0] & 4) != 0;
  const bool withPalette = (data[0] & 16) == 0;
  const bool withRecords = (data[0] & 32) != 0;
  ++data;
  --size;

  TestHost host;
  rastertest::SpoolWriter writer(host);
  addBuiltInObjects(writer);
  DWORD last = 0;
  if (!rawRecords) {
    Reader r{data, size};
    size_t listSize = size;
    if (withRecords) {
      const size_t listLength = r.u16();
      listSize = std::min<size_t>(listLength, r.left());
    }
    const uint8_t* list = data + r.at;
    writer.add(chunkOf(list, listSize, 1, kRplChunk));
    writer.add(chunkOf(list + listSize / 2, listSize - listSize / 2, 100, kRplContinuation));
    r.at += listSize;
    for (uint32_t id = 110; r.left() >= 2 && id < 130; ++id) {
      const size_t recordLength = r.u16();
      const size_t length = std::min<size_t>(recordLength, r.left());
      std::vector<uint8_t> record(data + r.at, data + r.at + length);
      r.at += length;
      if (record.size() < 4) record.resize(4);  // the index needs the id
      vel::storeLE32(record.data(), id);
      writer.add(record);
    }
    last = writer.flushIndex();
  } else {
    // The index points ids 1, 61, 72 and 80 at the input itself.
    last = writer.flushIndex();
    const DWORD at = host.append(std::vector<uint8_t>(data, data + size));
    std::vector<uint8_t> block(raster::kIndexBlockSize, 0);
    vel::storeLE32(&block[raster::kIndexLinkOffset], last);
    const uint32_t ids[4] = {1, 61, 72, 80};
    vel::storeLE16(&block[raster::kIndexCountOffset], 4);
    for (int i = 0; i < 4; ++i) {
      vel::storeLE32(&block[raster::kIndexEntriesOffset + 8 * i], ids[i]);
      vel::storeLE32(&block[raster::kIndexEntriesOffset + 8 * i + 4], at);
    }
    last = host.append(block);
  }

  std::vector<DWORD> palette(256);
  for (int i = 0; i < 256; ++i) palette[i] = static_cast<DWORD>(i * 0x010101);
  const PAGESTUFFtag stuff = rastertest::pageStuff(kWidth, 2 * kBandHeight, kBandHeight);
  RLPageContext page{};
  if (RLOpenPage(&page, &stuff, type, withPalette ? palette.data() : nullptr, host.callbacks(), host.context(),
                 host.spoolFile(), last) == 0) {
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
