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
#include "raster/qm_bitmap.h"
#include "record/band_device.h"
#include "record/bitmap_objects.h"
#include "record/ratio_map.h"
#include "record/output.h"
#include "record/realize.h"
#include "record/recording_page.h"
#include "ressyn/replication.h"

namespace {

constexpr DWORD kBiRgb = 0;
constexpr DWORD kMaxObject = 65535;

// Plane p of row r of a memory bitmap, flat or segmented.
const BYTE* planeRow(const QMBITMAP* b, int r, int p) {
  const size_t stride = static_cast<size_t>(b->bmPlanes) * b->bmWidthBytes;
  size_t at = static_cast<size_t>(r) * stride;
  if (b->bmSegmentIndex != 0 && b->bmScanSegment != 0) {
    at = static_cast<size_t>(r / b->bmScanSegment) * b->bmSegmentIndex * 65536u +
         static_cast<size_t>(r % b->bmScanSegment) * stride;
  }
  return b->bmBits + at + static_cast<size_t>(p) * b->bmWidthBytes;
}

int pixelAt(const QMBITMAP* b, int column, int r, int p) {
  const BYTE* row = planeRow(b, r, p);
  return b->bmBitsPixel == 1 ? (row[column / 8] >> (7 - column % 8)) & 1 : row[column];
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
  std::vector<BYTE> bordered, reduced;
  const bool rotated = page->Rotated();
  bool candidate = synthesis != 0 && !rotated && bpp == 24 && compression == kBiRgb && sx == 0 && sy == 0 &&
                   sw == width && sh == height;
  if (candidate) {
    QMRECT pageRect;
    page->GetPageRect(&pageRect);
    const QMRECT r{dx, dy, static_cast<SHORT>(dx + dw), static_cast<SHORT>(dy + dh)};
    const bool clipOk = clip == nullptr || (clip->left == r.left && clip->top == r.top && clip->right == r.right &&
                                            clip->bottom == r.bottom);
    candidate = clipOk && dx >= 0 && dy >= 0 && dx + dw <= pageRect.right && dy + dh <= pageRect.bottom;
  }
  if (candidate) {
    bool on = sw + sw + sw / 4 <= dw && sh + sh + sh / 4 <= dh;
    // A smaller enlargement of an image that was itself enlarged by pixel
    // replication (runs of 3 to 8 in both axes, not the whole image): the
    // image is reduced to one pixel per replicated block first.
    if (!on && replication != nullptr) {
      const int32_t stride = ((24 * width + 31) / 32) * 4;
      BYTE* top = const_cast<BYTE*>(bits) + static_cast<size_t>(height - 1) * stride;
      int16_t columnRun = 0, period = 0;
      CheckPixelCounts(replication, &columnRun, &period, top, stride, static_cast<WORD>(sw), static_cast<WORD>(sh));
      if (columnRun >= 3 && columnRun <= 8 && columnRun != sw) {
        std::vector<WORD> columnMap(static_cast<size_t>(sw)), rowMap(static_cast<size_t>(sh));
        int16_t newWidth = 0, newHeight = 0, rowRun = 0;
        SetReplicationArrays(replication, &newWidth, &newHeight, &rowRun, columnMap.data(), rowMap.data(), top, stride,
                             static_cast<WORD>(dy), static_cast<WORD>(dh), static_cast<WORD>(sw), static_cast<WORD>(sh));
        if (rowRun >= 3 && rowRun <= 8 && rowRun != sh && newWidth > 0 && newHeight > 0) {
          const int32_t newStride = ((24 * newWidth + 31) / 32) * 4;
          reduced.assign(static_cast<size_t>(newStride) * newHeight, 0);
          if (DownSampleDIB(replication, columnMap.data(), rowMap.data(), top, reduced.data(), stride, newStride) == 0) {
            bits = reduced.data();
            width = sw = newWidth;
            height = sh = newHeight;
            on = true;
          }
        }
      }
    }
    if (on && width + 4 <= 32767 && height + 4 <= 32767) {
      const int from = ((24 * width + 31) / 32) * 4, to = ((24 * (width + 4) + 31) / 32) * 4;
      bordered.assign(static_cast<size_t>(to) * (height + 4), 0);
      AddPixelBorder(replication, static_cast<WORD>(height), static_cast<WORD>(width), const_cast<BYTE*>(bits),
                     bordered.data(), from, to);
      bits = bordered.data();
      width += 4;
      height += 4;
      sw = static_cast<SHORT>(width);
      sh = static_cast<SHORT>(height);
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
  // Enlarged rows are budgeted at their destination width.
  const DWORD sizingBytes =
      sw < dw ? std::max<DWORD>(rowBytes, (static_cast<DWORD>(cut.right - cut.left) * bpp + 7) / 8) : rowBytes;
  DWORD rowsPerObject = RBRowsWithin(free, allowance, sizingBytes);
  rowsPerObject = std::min<DWORD>(rowsPerObject, (kMaxObject - bitsOffset) / rowBytes);
  // Single-row mode: an enlargement whose destination rows of one object
  // would exceed the budget records one destination row per object.
  bool singleRow = false;
  if (synthesize) {
    // Object rows are undoubled rows plus margins: k doubled rows need
    // k / 2 + 5 at most.
    rowsPerObject = rowsPerObject > 6 ? 2 * (rowsPerObject - 6) : 1;
  } else if (sh < dh) {
    rowsPerObject = static_cast<DWORD>(sh) * rowsPerObject / dh;
    singleRow = rowsPerObject == 0;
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
  // One piece: source rows up to lastRow of the object, destination pd. The
  // object is emitted, then spooled as its builder goes.
  auto emit = [&](BandDevice* device, const QMRECT& ps, const QMRECT& pd, int rows, int lastRow) {
    {
      RplStretchBitmap object(info, &source, &destinationFrame, &ps, &pd, synthesize ? 1u : 0u,
                              static_cast<WORD>(rowBytes), static_cast<WORD>(rows), static_cast<WORD>(n),
                              n != 0 ? palette.data() : nullptr, page);
      if (!object.IsValid() || page->status() != 0) return false;
      // Rows top first; filled last row first, going up the image.
      for (int j = rows - 1; j >= 0; --j) {
        BYTE* out = object.Bits() + static_cast<size_t>(j) * rowBytes;
        if (rotated) {
          gatherColumn(out, lastRow - (rows - 1 - j));
        } else {
          std::memcpy(out, dibRow(lastRow - (rows - 1 - j)) + firstByte, rowBytes);
        }
      }
      const DWORD id = object.GetId();
      if (id == 0) return false;
      device->SetColors(mode, text, back);
      device->SetRopBrush(rop3, brushId);
      device->StretchBitmap(static_cast<WORD>(cut.left), static_cast<WORD>(pd.top), id);
    }
    return page->status() == 0;
  };
  const int topBand = cut.top / h, bottomBand = (cut.bottom - 1) / h;
  for (int b = bottomBand; b >= topBand; --b) {
    BandDevice* device = page->GetBandDevice(static_cast<WORD>(b));
    if (device == nullptr || page->status() != 0) return kRBStretchFailed;
    const int first = b == topBand ? o.top : std::max<int>(o.top, map.DestToSourceStart(h * b));
    const int last = b == bottomBand ? o.bottom - 1 : std::min<int>(o.bottom - 1, map.DestToSourceEnd((b + 1) * h - 1));
    if (singleRow) {
      // The same source row once per destination row, bottom row first.
      for (int r = last; r >= first; --r) {
        const QMRECT ps{o.left, static_cast<SHORT>(r), o.right, static_cast<SHORT>(r + 1)};
        const int top = std::max({static_cast<int>(map.SourceToDestStart(r)), b * h, static_cast<int>(cut.top)});
        const int bottom =
            std::min({map.SourceToDestEnd(r) + 1, (b + 1) * h, static_cast<int>(cut.bottom)});
        for (int d = bottom - 1; d >= top; --d) {
          const QMRECT pd{cut.left, static_cast<SHORT>(d), cut.right, static_cast<SHORT>(d + 1)};
          if (!emit(device, ps, pd, 1, r)) return kRBStretchFailed;
        }
      }
      continue;
    }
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
      if (!emit(device, ps, pd, rows, lastRow)) return kRBStretchFailed;
      r = next;
    }
  }
  page->MarkDrawn();
  return static_cast<SHORT>(o.bottom - o.top);
}

SHORT RBBitBlt(RBPageHandle* handle, void* target, SHORT x, SHORT y, QMBITMAP* source, SHORT sx, SHORT sy, SHORT ex,
               SHORT ey, DWORD rop, RBRealizedBrush* brush, const DRAWMODE* drawMode) {
  if (handle == nullptr) return 0;
  RBPage* page = RBTargetPage(handle, target);
  if (page == nullptr) return 0;
  const bool text = page->TextBitmap(), rotated = page->Rotated();
  const bool acrossSource = text && rotated;
  int width = ex, height = ey;
  if (source != nullptr) {
    if (sx < 0 || sy < 0) return 0;
    width = std::min(width, (acrossSource ? source->bmHeight : source->bmWidth) - sx);
    height = std::min(height, (acrossSource ? source->bmWidth : source->bmHeight) - sy);
  }
  if (width <= 0 || height <= 0) return 1;
  QMRECT pageRect, visible;
  page->GetPageRect(&pageRect);
  const QMRECT wanted{x, y, static_cast<SHORT>(std::min(x + width, 32767)), static_cast<SHORT>(std::min(y + height, 32767))};
  if (RBIntersectRect(&visible, &pageRect, &wanted) == 0) return 1;

  // Operations without source: a rectangle of a solid brush, or of the
  // caller's brush, through RBOutput.
  QMPOINT corners[2] = {{visible.left, visible.top}, {visible.right, visible.bottom}};
  if (rop == kRBBlackness || rop == kRBWhiteness || rop == kRBDstInvert) {
    BYTE description[16] = {};
    vel::storeLE32(description + 2, rop == kRBBlackness ? 0u : 0xFFFFFFu);
    RBRealizedBrush solid{};
    if (RBRealizeObject(handle, target, kRBObjectBrush, description, &solid, nullptr) == 0) return 0;
    DRAWMODE dm{};
    dm.Rop2 = rop == kRBDstInvert ? 6 : 13;
    dm.bkMode = 2;
    dm.bkColor = 0xFFFFFF;
    return RBOutput(handle, target, kRBOutputRectangle, 2, corners, nullptr, &solid, &dm, &pageRect, nullptr, nullptr,
                    nullptr) == 1
               ? 1
               : 0;
  }
  if (rop == kRBPatCopy || rop == kRBPatInvert) {
    DRAWMODE dm{};
    dm.bkMode = 2;
    dm.bkColor = 0xFFFFFF;
    if (drawMode != nullptr) dm = *drawMode;
    dm.Rop2 = rop == kRBPatCopy ? 13 : 7;
    RBOutput(handle, target, kRBOutputRectangle, 2, corners, nullptr, brush, &dm, &pageRect, nullptr, nullptr, nullptr);
    return 1;
  }
  if (source == nullptr || RBIsSupportedBitmap(source) == 0 || source->bmBits == nullptr) return 0;

  const BYTE planes = source->bmPlanes, bpp = source->bmBitsPixel;
  BYTE mode = drawMode != nullptr ? static_cast<BYTE>(drawMode->bkMode) : BYTE{2};
  const COLORREF textColour = drawMode != nullptr ? drawMode->TextColor : 0;
  const COLORREF backColour = drawMode != nullptr ? drawMode->bkColor : 0xFFFFFF;
  BYTE rop3 = static_cast<BYTE>(rop >> 16);
  // A 1-bit source: entry 0 the text colour, entry 1 the background; text
  // masks are black and white, drawn through a brush of the text colour.
  BYTE palette[6] = {};
  const WORD paletteCount = bpp == 1 ? 2 : 0;
  RBRealizedBrush textBrush{};
  RBRealizedBrush* useBrush = brush;
  if (bpp == 1) {
    const COLORREF zero = text ? 0 : textColour, one = text ? 0xFFFFFF : backColour;
    const COLORREF entries[2] = {zero, one};
    for (int i = 0; i < 2; ++i) {
      palette[3 * i] = static_cast<BYTE>(entries[i] >> 16);
      palette[3 * i + 1] = static_cast<BYTE>(entries[i] >> 8);
      palette[3 * i + 2] = static_cast<BYTE>(entries[i]);
    }
  }
  if (text) {
    BYTE description[16] = {};
    vel::storeLE32(description + 2, textColour & 0xFFFFFFu);
    if (RBRealizeObject(handle, target, kRBObjectBrush, description, &textBrush, nullptr) == 0) return 0;
    useBrush = &textBrush;
    mode = 2;
    rop3 = 0xE2;
  }
  DWORD brushId = 0;
  if (useBrush != nullptr && vel::loadLE16(useBrush->part) != kRBBrushHollow) {
    brushId = page->RealizeBrush(useBrush);
    if (brushId == 0 || page->status() != 0) return 0;
  }

  // The destination in the page's frame and where its pixels come from.
  const int visibleHeight = visible.bottom - visible.top;
  const int sourceColumn = visible.left - x + sx, sourceRow = visible.top - y + sy;
  const QMRECT frame = rotated ? RBTurnRect(visible, static_cast<SHORT>(page->PageHeight())) : visible;
  // Text turned already: its columns run along the frame's x, its rows down.
  const int acrossColumn = source->bmWidth - sy - (visible.top - y) - visibleHeight;
  const int acrossRow = visible.left - x + sx;
  const bool gathered = rotated && !text;
  const int firstColumn = acrossSource ? acrossColumn : sourceColumn;
  if (acrossSource && (acrossColumn < 0 || acrossRow < 0)) return 0;
  const BYTE pixelOffset = gathered || bpp != 1 ? BYTE{0} : static_cast<BYTE>(firstColumn % 8);
  const int frameWidth = frame.right - frame.left;
  const DWORD rowBytes = (((pixelOffset + static_cast<DWORD>(frameWidth)) * bpp + 31) & ~31u) / 8;
  const DWORD allowance = (34 + 4u * paletteCount + 3) & ~3u;
  const DWORD rowsPerPiece = RBRowsWithin(kMaxObject, allowance, planes * rowBytes);

  const int h = page->BandHeight();
  for (int b = frame.top / h; b <= (frame.bottom - 1) / h; ++b) {
    BandDevice* device = page->GetBandDevice(static_cast<WORD>(b));
    if (device == nullptr || page->status() != 0) return 0;
    const int bandBottom = std::min<int>(frame.bottom, (b + 1) * h);
    for (int top = std::max<int>(frame.top, b * h); top < bandBottom;) {
      const int bottom = std::min<int>(bandBottom, top + static_cast<int>(rowsPerPiece));
      {
        RplBitmap object(pixelOffset, bpp, planes, frame.left, static_cast<SHORT>(top), frame.right,
                         static_cast<SHORT>(bottom), paletteCount, paletteCount != 0 ? palette : nullptr, page, FALSE);
        if (!object.IsValid() || page->status() != 0) return 0;
        for (int r = top; r < bottom; ++r) {
          const int j = r - frame.top;
          for (int p = 0; p < planes; ++p) {
            BYTE* out = object.PixelAddress(frame.left, static_cast<SHORT>(r)) + static_cast<size_t>(p) * rowBytes;
            if (!gathered) {
              // Rows as they are, from the byte of the first column.
              const int row = acrossSource ? acrossRow + j : sourceRow + j;
              const int firstByte = bpp == 1 ? firstColumn / 8 : firstColumn;
              const int needed = bpp == 1 ? (pixelOffset + frameWidth + 7) / 8 : frameWidth;
              const int available = source->bmWidthBytes - firstByte;
              std::memcpy(out, planeRow(source, row, p) + firstByte, static_cast<size_t>(std::min(needed, available)));
              continue;
            }
            // Turned: object row j is source column sourceColumn + j, read
            // from the bottom row of the visible part upward.
            const int column = sourceColumn + j;
            for (int i = 0; i < frameWidth; ++i) {
              const int v = pixelAt(source, column, sourceRow + visibleHeight - 1 - i, p);
              if (bpp == 1) {
                if (v != 0) out[i / 8] = static_cast<BYTE>(out[i / 8] | (0x80 >> (i % 8)));
              } else {
                out[i] = static_cast<BYTE>(v);
              }
            }
          }
        }
        const DWORD id = object.GetId();
        if (id == 0) return 0;
        device->SetColors(mode, textColour, backColour);
        device->SetRopBrush(rop3, brushId);
        device->BltBitmap(static_cast<WORD>(frame.left), static_cast<WORD>(top), id);
      }
      if (page->status() != 0) return 0;
      top = bottom;
    }
  }
  page->MarkDrawn();
  return 1;
}
