// The slots through which a render plug-in draws: brush realization, blits,
// fills, glyphs and lines, with rows made band-relative.
#include <algorithm>

#include "platform/byte_order.h"
#include "render/glyph_operands.h"
#include "render/lines.h"
#include "render/playback_page.h"
#include "render/render_context.h"


namespace {

// A source header for a cached RplBitmap record (or the embedded header of a
// stretch bitmap, which has the same layout from byte 0).
QMBITMAP bitmapHeader(const RenderContext* c, const BYTE* header, const BYTE* bits) {
  QMBITMAP b{};
  b.bmType = 0;
  b.bmWidth = vel::loadLE16(header + raster::kBitmapWidthOffset);
  b.bmHeight = vel::loadLE16(header + raster::kBitmapHeightOffset);
  b.bmWidthBytes = vel::loadLE16(header + raster::kBitmapRowBytesOffset);
  b.bmPlanes = header[raster::kBitmapPlanesOffset];
  b.bmBitsPixel = header[raster::kBitmapBitsPixelOffset];
  // The header points into the cached record without copying its bits, so the record has to stay
  // pinned until the plug-in call that receives the header has returned.
  b.bmBits = const_cast<BYTE*>(bits);
  b.bmPlaneSize = static_cast<DWORD>(b.bmHeight) * b.bmWidthBytes;
  b.bmDC = static_cast<DeviceContext*>(c->host);
  b.bmSegmentIndex = vel::loadLE16(header + 22);
  b.bmScanSegment = vel::loadLE16(header + 24);
  b.bmFillBytes = vel::loadLE16(header + 26);
  return b;
}

DRAWMODE drawModeOf(const RenderContext* c) {
  DRAWMODE dm{};
  dm.bkMode = static_cast<WORD>(c->backgroundMode);
  dm.bkColor = c->background;
  dm.TextColor = c->foreground;
  dm.LbkColor = c->background;
  dm.LTextColor = c->foreground;
  return dm;
}

// Keeps the low 16 bits, so a negative coordinate reaches the plug-in as its two's complement: -8
// becomes 65528.
WORD asWord(int v) { return static_cast<WORD>(v); }

}  // namespace

void RPSelectBrush(RenderContext* c) {
  // The first call takes the brush cache block as the place for the realized brush. Later calls
  // hand the old brush to the plug-in with a null output before the same block is filled again.
  if (c->pluginBrush == nullptr) {
    c->pluginBrush = c->brushCache;
  } else {
    c->capabilities.brush(c->host, c->pluginBrush, nullptr, 0, 0, 0, 0, 0);
  }
  if (c->brushRecord == nullptr || c->pluginBrush == nullptr) return;
  RPLogicalBrush logical{};
  logical.lbStyle = vel::loadLE16(c->brushRecord + raster::kBrushStyleOffset);
  // For a pattern brush this field is not a colour but the object id of the pattern bitmap.
  logical.lbColor = vel::loadLE32(c->brushRecord + raster::kBrushColourOffset);
  logical.lbHatch = vel::loadLE16(c->brushRecord + raster::kBrushHatchOffset);
  logical.lbBkColor = vel::loadLE32(c->brushRecord + raster::kBrushBackgroundOffset);
  QMBITMAP pattern{};
  DWORD patternId = 0;
  if (logical.lbStyle == raster::kBrushPattern) {
    // The pattern comes by its id, also on a direct page; its lookup is
    // matched by one release.
    const RLObject object = RLContextLookup(c, logical.lbColor);
    if (object && vel::loadLE16(object.record + raster::kObjTypeOffset) == kRplBitmap) {
      // Set only while a pin is held, so the release at the end happens once, and after the
      // plug-in has had the pattern bits. An object of another type is released at once and leaves
      // lbPattern null.
      patternId = logical.lbColor;
      pattern = bitmapHeader(c, object.record, RLBitmapBits(object.record));
      logical.lbPattern = &pattern;
    } else if (object) {
      RLContextRelease(c, logical.lbColor);
    }
    // A pattern that cannot be fetched is not realized.
    if (logical.lbPattern == nullptr) return;
  }
  // The x origin is the low word, the y origin the high word; the inner WORD cast keeps a negative
  // x from setting the high half. Adding clipTop ties the pattern to the page instead of the band:
  // with a y origin of 0 and a band at 128 the phase is 128, so tiles meet across bands.
  const DWORD origin = static_cast<WORD>(c->ditherOriginX) |
                       (static_cast<DWORD>(static_cast<WORD>(c->ditherOriginY + c->clipTop)) << 16);
  c->capabilities.brush(c->host, &logical, c->pluginBrush, origin, c->patternScaleX, c->patternScaleY,
                        c->foreground, c->background);
  if (patternId != 0) RLContextRelease(c, patternId);
}

SHORT RPBltBitmap(RenderContext* c) {
  const BYTE* record = c->bitmap;
  if (record == nullptr || c->capabilities.blit == nullptr) return 0;
  const int height = vel::loadLE16(record + raster::kBitmapHeightOffset);
  if (c->y > c->clipBottom || c->y + height < c->clipTop) return 0;
  // The row count is cut at the bottom of the band only: 20 rows at 250 with clipBottom 256 give
  // 6. Rows above the band are not cut; the destination row is then negative.
  const int drawn = std::min(c->y + height, static_cast<int>(c->clipBottom)) - c->y;
  DRAWMODE dm = drawModeOf(c);
  QMBITMAP source = bitmapHeader(c, record, c->bitmapBits);
  const WORD paletteCount = vel::loadLE16(record + raster::kBitmapPaletteCountOffset);
  return c->capabilities.blit(c->host, c->band, asWord(c->x), asWord(c->y - c->clipTop), source.bmWidth,
                              asWord(drawn), &source, c->rop3, c->pluginBrush, &dm, paletteCount,
                              paletteCount != 0 ? record + raster::kBitmapPaletteOffset : nullptr,
                              record[raster::kBitmapPixelOffsetOffset]);
}

SHORT RPFillRect(RenderContext* c, WORD width, WORD height) {
  if (c->capabilities.blit == nullptr) return 0;
  int y = c->y, h = height;
  if (c->bandClip != 0) {
    if (y > c->clipBottom || y + h < c->clipTop) return 0;
    const int top = std::max(y, static_cast<int>(c->clipTop));
    const int bottom = std::min(y + h, static_cast<int>(c->clipBottom));
    // The first test lets through a rectangle that merely touches the band; its cut height is 0
    // and it ends here. A real overlap goes on: 20 rows at 120 in a band from 128 to 256 become 12
    // rows at band row 0.
    if (bottom <= top) return 0;
    y = top;
    h = bottom - top;
  }
  DRAWMODE dm = drawModeOf(c);
  return c->capabilities.blit(c->host, c->band, asWord(c->x), asWord(y - c->clipTop), width, asWord(h), nullptr,
                              c->rop3, c->pluginBrush, &dm, 0, nullptr, 0);
}

SHORT RPDrawGlyphs(RenderContext* c, WORD opcode) {
  const WORD result = RLForEachGlyph(c, opcode, [c](DWORD index) -> WORD {
    const auto glyph = RLFindGlyph(c, index);
    if (!glyph) return kRLListError;  // a damaged glyph set, as in the own glyph slot
    if (c->capabilities.blit == nullptr) return 0;
    const auto piece = RLCutGlyph(c, *glyph, c->x, c->y);
    if (!piece) return 0;
    const int x = piece->x, y = piece->y, w = piece->width, h = piece->height, pixelOffset = piece->bitOffset;
    const BYTE* bits = piece->source;
    QMBITMAP source{};
    // The piece may start inside a byte, so the source is widened by the bits to its left and blit
    // is told to skip them: 8 pixels from bit 3 give a source 11 wide. Row bytes stay those of the
    // whole glyph, since the piece still steps through its rows.
    source.bmWidth = static_cast<WORD>(w + pixelOffset);
    source.bmHeight = static_cast<WORD>(h);
    source.bmWidthBytes = static_cast<WORD>(glyph->rowBytes);
    source.bmPlanes = 1;
    source.bmBitsPixel = 1;
    source.bmBits = const_cast<BYTE*>(bits);
    source.bmPlaneSize = static_cast<DWORD>(h) * glyph->rowBytes;
    source.bmDC = static_cast<DeviceContext*>(c->host);
    DRAWMODE dm{};
    // White background and text colour 0 replace the page's colours so that the source works as a
    // plain mask: raster operation 0xE2 takes the brush where a source bit is 1 and keeps the
    // destination where it is 0.
    dm.bkMode = kRLBackgroundOpaque;
    dm.bkColor = 0xFFFFFF;
    dm.LbkColor = 0xFFFFFF;
    return static_cast<WORD>(c->capabilities.blit(c->host, c->band, asWord(x), asWord(y - c->clipTop), asWord(w),
                                                  asWord(h), &source, 0xE2, c->pluginBrush, &dm, 0, nullptr,
                                                  static_cast<BYTE>(pixelOffset)));
  });
  return static_cast<SHORT>(result);
}

// Replaces *r by the part of the line with top <= y < bottom, its rows counted from top. Returns 1
// when the line leaves the band again or has no pixel in it (all runs are 0 then), and 0 when it
// ends inside.
int RPClipLineToBand(SHORT top, SHORT bottom, LineDDARecord* r) {
  const LineDDARecord original = *r;
  // Find the first pixel inside and how many follow it inside.
  long long index = 0, startIndex = -1, inside = 0;
  bool leaves = false;
  int startX = 0, startY = 0, lastX = 0, lastY = 0;
  // y runs one way along a line, so the pixels inside form one unbroken stretch; the rebuilding
  // below works from the index of its first pixel and its length.
  RLWalkLine(original, [&](int x, int y) {
    const bool in = y >= top && y < bottom;
    if (startIndex < 0) {
      if (in) {
        startIndex = index;
        startX = lastX = x;
        startY = lastY = y;
        inside = 1;
      }
    } else if (!leaves) {
      if (in) {
        lastX = x;
        lastY = y;
        ++inside;
      } else {
        leaves = true;
      }
    }
    ++index;
  });
  LineDDARecord piece = original;
  piece.firstRun = piece.lastRun = piece.middleRuns = 0;
  if (startIndex < 0) {
    *r = piece;
    return 1;
  }
  // Rebuild the runs from the start pixel: the rest of its run first, the
  // error and middle runs as they stand there, then cut to the inside count.
  long long skip = startIndex;
  int error = original.error;
  int middleLeft = original.middleRuns;
  int firstRun = 0, lastRun = original.lastRun;
  if (skip < original.firstRun) {
    firstRun = static_cast<int>(original.firstRun - skip);
  } else {
    skip -= original.firstRun;
    bool found = false;
    // Middle runs are baseRun long while error is negative, else one longer. error is advanced
    // past the run holding the start pixel, as the rest of that run becomes the new first run:
    // with firstRun 3, baseRun 2, error -1 and start index 4, skip is 1 and the new first run is 1
    // pixel.
    while (middleLeft > 0) {
      int length;
      if (error < 0) {
        length = original.baseRun;
        error += original.adjustDown;
      } else {
        length = original.baseRun + 1;
        error += original.adjustUp;
      }
      --middleLeft;
      if (skip < length) {
        firstRun = static_cast<int>(length - skip);
        found = true;
        break;
      }
      skip -= length;
    }
    if (!found) {
      firstRun = static_cast<int>(original.lastRun - skip);
      lastRun = 0;
      middleLeft = 0;
    }
  }
  // Cut to the pixels inside.
  long long left = inside;
  LineDDARecord cut = original;
  cut.x0 = static_cast<SHORT>(startX);
  cut.y0 = static_cast<SHORT>(startY);
  cut.x1 = static_cast<SHORT>(lastX);
  cut.y1 = static_cast<SHORT>(lastY);
  cut.error = static_cast<SHORT>(error);
  if (left <= firstRun) {
    cut.firstRun = static_cast<SHORT>(left);
    cut.middleRuns = 0;
    cut.lastRun = 0;
  } else {
    cut.firstRun = static_cast<SHORT>(firstRun);
    left -= firstRun;
    // A copy is stepped, because cut.error must keep the value for the first middle run. The run
    // in which the inside pixels end becomes the last run even at full length: with 5 left and
    // runs of 2 and 3, one middle run stays and the last run is 3.
    int e = error, kept = 0;
    bool ended = false;
    for (int m = 0; m < middleLeft; ++m) {
      const int length = e < 0 ? original.baseRun : original.baseRun + 1;
      if (left <= length) {
        cut.middleRuns = static_cast<SHORT>(kept);
        cut.lastRun = static_cast<SHORT>(left);
        ended = true;
        break;
      }
      e += e < 0 ? original.adjustDown : original.adjustUp;
      left -= length;
      ++kept;
    }
    if (!ended) {
      cut.middleRuns = static_cast<SHORT>(middleLeft);
      cut.lastRun = static_cast<SHORT>(std::min<long long>(left, lastRun));
    }
  }
  cut.y0 = static_cast<SHORT>(cut.y0 - top);
  cut.y1 = static_cast<SHORT>(cut.y1 - top);
  *r = cut;
  return leaves ? 1 : 0;
}

void RPDrawLineByPixels(RenderContext* c) {
  const LineDDARecord& line = *c->line;
  if (c->capabilities.pixel == nullptr) return;
  const DWORD scale = RLLineStyleScale(c, line);
  DashState dash;
  RLStartDash(c, RLDashPatternFor(c), scale, &dash);
  const bool opaqueGaps = c->penStyle != 0 && c->backgroundMode != kRLBackgroundTransparent;
  // The record's rows are page lines: the whole line is walked, so that the
  // dash phase of the pixels inside the band is the one of the whole line,
  // and only those pixels are drawn, at band rows.
  RLWalkLine(line, [&](int x, int y) {
    const bool on = dash.styled ? RLDashStep(&dash, scale) : true;
    if (y < c->clipTop || y >= c->clipBottom) return;
    if (on || opaqueGaps) {
      c->capabilities.pixel(c->host, c->band, asWord(x), asWord(y - c->clipTop), on ? c->foreground : c->background,
                            c->rop3);
    }
  });
}

void RPDrawLine(RenderContext* c) {
  LineDDARecord* line = c->line;
  if (line == nullptr || RLLinePixelCount(*line) <= 0) return;
  const bool solid = c->penStyle == 0 && c->dash == nullptr;
  const SHORT top = c->clipTop, bottom = c->clipBottom;
  if (c->bandClip != 0) {
    const WORD y0 = static_cast<WORD>(line->y0), y1 = static_cast<WORD>(line->y1);
    const WORD utop = static_cast<WORD>(top), ubottom = static_cast<WORD>(bottom);
    if ((y0 < utop && y1 < utop) || (y0 >= ubottom && y1 >= ubottom)) return;
  }
  if (!solid || c->capabilities.line == nullptr) {
    // Pixel by pixel over the whole line (page rows).
    RPDrawLineByPixels(c);
    return;
  }
  LineDDARecord piece = *line;
  const bool startInside = line->y0 >= top && line->y0 < bottom;
  const bool endInside = line->y1 >= top && line->y1 < bottom;
  // A straight line with both ends inside the band has no pixel outside it, so shifting its rows
  // is enough. Both ways change the copy and leave the record's page rows intact.
  if (c->bandClip != 0 && (!startInside || !endInside)) {
    RPClipLineToBand(top, bottom, &piece);
  } else {
    piece.y0 = static_cast<SHORT>(piece.y0 - top);
    piece.y1 = static_cast<SHORT>(piece.y1 - top);
  }
  // During the call the context refers to the cut piece; the old pointer must come back
  // afterwards, as piece ends with this function.
  c->line = &piece;
  c->capabilities.line(c->host, c->band, &piece, c->penStyle, c->stylePosition, c->rop3, c->foreground);
  c->line = line;
}
