// RBStretchDIBits: a DIB clipped to the page, mapped through the ratio maps,
// cut per band (bottom band first, so run-length data decodes in one pass)
// and per memory budget into stretch pieces.
#include "record/bitmap_record.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "record/band_device.h"
#include "record/ratio_map.h"
#include "record/recording_page.h"
#include "ressyn/replication.h"

namespace {

constexpr DWORD kBiRgb = 0;
constexpr DWORD kMaxObject = 65535;

void putRect(BYTE* at, const QMRECT& r) {
  vel::storeLE16(at, static_cast<WORD>(r.left));
  vel::storeLE16(at + 2, static_cast<WORD>(r.top));
  vel::storeLE16(at + 4, static_cast<WORD>(r.right));
  vel::storeLE16(at + 6, static_cast<WORD>(r.bottom));
}

}  // namespace

SHORT RBStretchDIBits(RBPageHandle* handle, void* target, WORD getFlag, SHORT dx, SHORT dy, SHORT dw, SHORT dh,
                      SHORT sx, SHORT sy, SHORT sw, SHORT sh, const BYTE* bits, const SpoolBitmapInfoHeader* info,
                      const void* /*colourUse*/, DWORD rop, RBRealizedBrush* brush, const DRAWMODE* drawMode,
                      const QMRECT* clip, DWORD bytesFree, DWORD synthesis, ReplicationInfo* replication) {
  if (handle == nullptr || info == nullptr || bits == nullptr) return 0;
  RBPage* page = RBTargetPage(handle, target);
  if (page == nullptr) return 0;
  const WORD bpp = info->biBitCount;
  if (getFlag != 0 || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) return 0;
  // Extents are signed: a negative one (a mirrored call) records nothing.
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || sx < 0 || sy < 0) return 0;
  if (info->biWidth <= 0 || info->biHeight <= 0 || info->biWidth > 32767 || info->biHeight > 32767) return 0;
  const DWORD compression = info->biCompression;
  const bool rle = (compression == kBiRle8 && bpp == 8) || (compression == kBiRle4 && bpp == 4);
  if (compression != kBiRgb && !rle) return 0;
  int width = info->biWidth, height = info->biHeight;

  // Resolution synthesis for a 24-bit photograph enlarged at least 2.25
  // times, unclipped and wholly on the page: the image gets a 2-pixel
  // border, source rows become rows of the doubled image.
  bool synthesize = false;
  std::vector<BYTE> bordered;
  const bool rotated = page->Rotated();
  if (synthesis != 0 && !rotated && bpp == 24 && compression == kBiRgb && sx == 0 && sy == 0 && sw == width && sh == height &&
      sw + sw + sw / 4 <= dw && sh + sh + sh / 4 <= dh && width + 4 <= 32767 && height + 4 <= 32767) {
    QMRECT pageRect;
    page->GetPageRect(&pageRect);
    const QMRECT r{dx, dy, static_cast<SHORT>(dx + dw), static_cast<SHORT>(dy + dh)};
    const bool clipOk = clip == nullptr || (clip->left == r.left && clip->top == r.top && clip->right == r.right &&
                                            clip->bottom == r.bottom);
    if (clipOk && dx >= 0 && dy >= 0 && dx + dw <= pageRect.right && dy + dh <= pageRect.bottom) {
      const int from = ((24 * width + 31) / 32) * 4, to = ((24 * (width + 4) + 31) / 32) * 4;
      bordered.assign(static_cast<size_t>(to) * (height + 4), 0);
      AddPixelBorder(replication, static_cast<WORD>(height), static_cast<WORD>(width), const_cast<BYTE*>(bits),
                     bordered.data(), from, to);
      bits = bordered.data();
      width += 4;
      height += 4;
      synthesize = true;
    }
  }
  QMRECT source{sx, sy, static_cast<SHORT>(std::min(sx + sw, width)), static_cast<SHORT>(std::min(sy + sh, height))};
  if (synthesize) {
    // Rows 2 .. 2h + 1 of the doubled bordered image, columns of the
    // bordered one (the renderer doubles them).
    source = QMRECT{0, 2, static_cast<SHORT>(width), static_cast<SHORT>(2 * (height - 4) + 2)};
  }
  if (RBIsRectEmpty(&source)) return 0;

  // The palette, packed to 3-byte entries in a copy: the caller's table is
  // left as it was.
  DWORD n = 0;
  std::vector<BYTE> palette;
  if (bpp != 24) {
    n = 1u << bpp;
    if (info->biClrUsed != 0 && info->biClrUsed < n) n = info->biClrUsed;
    const BYTE* table = reinterpret_cast<const BYTE*>(info) + sizeof(SpoolBitmapInfoHeader);
    palette.resize(3 * n);
    for (DWORD i = 0; i < n; ++i) std::memcpy(&palette[3 * i], table + 4 * i, 3);
  }

  QMRECT pageRect, visible, cut;
  page->GetPageRect(&pageRect);
  visible = pageRect;
  if (clip != nullptr && RBIntersectRect(&visible, &pageRect, clip) == 0) return 0;
  const int right = dx + dw, bottom = dy + dh;
  const QMRECT destination{dx, dy, static_cast<SHORT>(std::min(right, 32767)), static_cast<SHORT>(std::min(bottom, 32767))};
  if (RBIntersectRect(&cut, &visible, &destination) == 0) return 0;

  // A rotated page: every rectangle turns by a quarter (the source's within
  // the image), the extents exchange, and object rows become source columns.
  QMRECT destinationFrame = destination;
  if (rotated) {
    const auto pageHeight = static_cast<SHORT>(page->PageHeight());
    source = RBTurnRect(source, static_cast<SHORT>(height));
    destinationFrame = RBTurnRect(destination, pageHeight);
    cut = RBTurnRect(cut, pageHeight);
    std::swap(sw, sh);
    std::swap(dw, dh);
    std::swap(sx, sy);
  }
  QMRECT o{};
  const RatioMap map(source, destinationFrame, &o, cut);
  o.left = std::max(o.left, source.left);
  o.right = std::min(o.right, source.right);
  o.top = std::max(o.top, source.top);
  o.bottom = std::min(o.bottom, source.bottom);
  if (o.left >= o.right || o.top >= o.bottom) return 0;

  DWORD brushId = 0;
  if (brush != nullptr && vel::loadLE16(brush->part) != kRBBrushHollow) {
    brushId = page->RealizeBrush(brush);
    if (brushId == 0 || page->status() != 0) return kRBStretchFailed;
  }

  const DWORD stride = ((static_cast<DWORD>(bpp) * width + 31) / 32) * 4;
  const DWORD firstByte = rotated ? 0 : static_cast<DWORD>(bpp) * o.left / 8;
  const DWORD lastByte = bpp < 8 ? static_cast<DWORD>(o.right - 1) * bpp / 8 : (bpp / 8u) * o.right - 1;
  const DWORD rowBytes =
      rotated ? (static_cast<DWORD>(o.right - o.left) * bpp + 7) / 8 : lastByte - firstByte + 1;
  const DWORD bitsOffset = raster::stretchBitsOffset(n);
  // A piece whose single row overflows a 16-bit object cannot be recorded.
  if (bitsOffset + rowBytes > kMaxObject) {
    page->setStatus(kRBStatusNoMemory);
    return kRBStretchFailed;
  }
  const DWORD allowance = RBStretchAllowance(n);
  const DWORD free = std::min<DWORD>(bytesFree, 65528);
  DWORD rowsPerObject = free > allowance ? (free - allowance) / rowBytes : 1;
  rowsPerObject = std::min<DWORD>(rowsPerObject, (kMaxObject - bitsOffset) / rowBytes);
  if (synthesize) {
    // Object rows are undoubled rows plus margins: k doubled rows need
    // k / 2 + 5 at most.
    rowsPerObject = rowsPerObject > 6 ? 2 * (rowsPerObject - 6) : 1;
  } else if (sh < dh) {
    rowsPerObject = static_cast<DWORD>(sh) * rowsPerObject / dh;
  }
  // At least one row per object: an empty piece would never advance.
  rowsPerObject = std::clamp<DWORD>(rowsPerObject, 1, 32767);

  // Run-length sources are decoded row by row (bounded by biSizeImage).
  std::vector<BYTE> decoded;
  std::unique_ptr<DibRleReader> reader;
  int decodedRow = -1;
  if (rle) {
    reader = std::make_unique<DibRleReader>(width, height, compression, bits, info->biSizeImage);
    decoded.resize(reader->RowBytes() + 4);
  }
  auto dibRow = [&](int topDownRow) -> const BYTE* {
    const int row = height - 1 - topDownRow;
    if (!rle) return bits + static_cast<size_t>(row) * stride;
    if (row != decodedRow) {
      reader->ReadRow(decoded.data(), static_cast<WORD>(row));
      decodedRow = row;
    }
    return decoded.data();
  };
  // Rotated, every object row reads the DIB rows o.left .. o.right - 1: a
  // run-length source decodes them once, in their order.
  std::vector<BYTE> decodedRows;
  size_t decodedStride = 0;
  if (rle && rotated) {
    decodedStride = reader->RowBytes() + 4;
    decodedRows.assign(decodedStride * static_cast<size_t>(o.right - o.left), 0);
    for (int r = o.left; r < o.right; ++r)
      reader->ReadRow(&decodedRows[decodedStride * static_cast<size_t>(r - o.left)], static_cast<WORD>(r));
  }
  // Object row of source column c: the column's pixels from DIB row o.left
  // up to o.right - 1, packed at the source depth.
  auto gatherColumn = [&](BYTE* out, int c) {
    for (int r = o.left; r < o.right; ++r) {
      const BYTE* row = rle ? &decodedRows[decodedStride * static_cast<size_t>(r - o.left)]
                            : bits + static_cast<size_t>(r) * stride;
      const int i = r - o.left;
      switch (bpp) {
        case 1:
          if ((row[c / 8] >> (7 - c % 8)) & 1) out[i / 8] = static_cast<BYTE>(out[i / 8] | (0x80 >> (i % 8)));
          break;
        case 4: {
          const BYTE v = static_cast<BYTE>((c % 2 == 0 ? row[c / 2] >> 4 : row[c / 2]) & 0x0F);
          out[i / 2] = static_cast<BYTE>(out[i / 2] | (i % 2 == 0 ? v << 4 : v));
          break;
        }
        case 8: out[i] = row[c]; break;
        default: std::memcpy(out + 3 * i, row + 3 * c, 3); break;
      }
    }
  };

  const BYTE rop3 = static_cast<BYTE>(rop >> 16);
  const BYTE mode = drawMode != nullptr ? static_cast<BYTE>(drawMode->bkMode) : BYTE{2};
  const COLORREF text = drawMode != nullptr ? drawMode->TextColor : 0;
  const COLORREF back = drawMode != nullptr ? drawMode->bkColor : 0xFFFFFF;
  const int h = page->BandHeight();
  const int topBand = cut.top / h, bottomBand = (cut.bottom - 1) / h;
  const BYTE pixelOffset = rotated    ? BYTE{0}
                           : bpp == 1 ? static_cast<BYTE>(o.left % 8)
                           : bpp == 4 ? static_cast<BYTE>(o.left % 2)
                                      : BYTE{0};
  std::vector<BYTE> object;
  for (int b = bottomBand; b >= topBand; --b) {
    BandDevice* device = page->GetBandDevice(static_cast<WORD>(b));
    if (device == nullptr || page->status() != 0) return kRBStretchFailed;
    const int first = b == topBand ? o.top : std::max<int>(o.top, map.DestToSourceStart(h * b));
    const int last = b == bottomBand ? o.bottom - 1 : std::min<int>(o.bottom - 1, map.DestToSourceEnd((b + 1) * h - 1));
    for (int r = last; r >= first;) {
      QMRECT ps{o.left, static_cast<SHORT>(std::max<int>(first, r - static_cast<int>(rowsPerObject) + 1)), o.right,
                static_cast<SHORT>(r + 1)};
      QMRECT pd{cut.left, 0, cut.right, 0};
      pd.bottom = static_cast<SHORT>(std::min({map.SourceToDestEnd(r) + 1, (b + 1) * h, static_cast<int>(cut.bottom)}));
      pd.top = map.SourceToDestStart(ps.top);
      if (sh > dh && map.DestToSourceStart(pd.top) != ps.top) {
        pd.top = static_cast<SHORT>(pd.top + 1);
        ps.top = std::max<SHORT>(map.DestToSourceStart(pd.top), static_cast<SHORT>(first));
      }
      pd.top = static_cast<SHORT>(std::max({static_cast<int>(pd.top), b * h, static_cast<int>(cut.top)}));
      const int k = ps.bottom - ps.top;
      const int next = ps.top - 1;
      if (k <= 0 || pd.top >= pd.bottom) {
        r = next;
        continue;
      }
      // With synthesis the object holds the piece's undoubled rows with two
      // margin rows above and below, ending at bordered row (r - 2) / 2 + 4.
      int rows = k, lastRow = ps.bottom - 1;
      if (synthesize) {
        rows = k / 2 + ((k % 2 != 0 || (ps.bottom % 2) != 0) ? 1 : 0) + 4;
        lastRow = (r - 2) / 2 + 4;
        rows = std::min(rows, lastRow + 1);
      }
      const DWORD size = bitsOffset + static_cast<DWORD>(rows) * rowBytes;
      object.assign(size, 0);
      BYTE* rec = object.data();
      vel::storeLE16(rec + raster::kObjTypeOffset, kRplStretchBitmap);
      vel::storeLE16(rec + raster::kObjBandOffset, 1);
      vel::storeLE32(rec + raster::kObjSizeOffset, size);
      putRect(rec + 12, source);
      putRect(rec + 20, destinationFrame);
      putRect(rec + 28, ps);
      putRect(rec + 36, pd);
      vel::storeLE32(rec + 48, synthesize ? 1u : 0u);
      rec[raster::kStretchEmbeddedOffset + 13] = pixelOffset;
      vel::storeLE16(rec + raster::kStretchRowsOffset, static_cast<WORD>(rows));
      vel::storeLE16(rec + raster::kStretchWidthOffset, static_cast<WORD>(ps.right - ps.left));
      rec[raster::kStretchEmbeddedOffset + 18] = 1;
      rec[raster::kStretchEmbeddedOffset + 19] = static_cast<BYTE>(bpp);
      vel::storeLE16(rec + raster::kStretchRowBytesOffset, static_cast<WORD>(rowBytes));
      vel::storeLE16(rec + raster::kStretchPaletteCountOffset, static_cast<WORD>(n));
      if (n != 0) std::memcpy(rec + raster::kStretchPaletteOffset, palette.data(), palette.size());
      // Rows top first; filled last row first, going up the image.
      for (int j = rows - 1; j >= 0; --j) {
        BYTE* out = rec + bitsOffset + j * rowBytes;
        if (rotated) {
          gatherColumn(out, lastRow - (rows - 1 - j));
        } else {
          std::memcpy(out, dibRow(lastRow - (rows - 1 - j)) + firstByte, rowBytes);
        }
      }

      DWORD id;
      if (page->IsDirect()) {
        id = page->AddDirectObject(rec, size);
        if (id == 0) return kRBStretchFailed;
      } else {
        id = page->NextObjectId();
        vel::storeLE32(rec + raster::kObjIdOffset, id);
      }
      device->SetColors(mode, text, back);
      device->SetRopBrush(rop3, brushId);
      device->StretchBitmap(static_cast<WORD>(cut.left), static_cast<WORD>(pd.top), id);
      if (page->IsDirect()) {
        page->RemoveDirectObject(id);
      } else if (page->status() == 0 &&
                 (page->WriteObject(true, rec, static_cast<WORD>(raster::kStretchPaletteOffset)) == 0 ||
                  page->WriteObject(false, rec + raster::kStretchPaletteOffset,
                                    static_cast<WORD>(size - raster::kStretchPaletteOffset)) == 0)) {
        return kRBStretchFailed;
      }
      if (page->status() != 0) return kRBStretchFailed;
      r = next;
    }
  }
  page->MarkDrawn();
  return static_cast<SHORT>(o.bottom - o.top);
}
