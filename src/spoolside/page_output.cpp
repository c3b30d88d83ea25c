// The record pass of a page: each Output and bitmap goes to the list or lists
// that must show it (by what the scan pass found under it), scaled from the
// page's base resolution to the list's, with the renderer objects of its
// pen and brush for the list.
#include "page_object.h"

#include "base/mem_block.h"
#include "core/page_scan_info.h"
#include "driver_block.h"
#include "object_cache.h"
#include "page_palette.h"
#include "page_pool.h"
#include "scan_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Routes each recorded drawing call and bitmap of a page to its black list, its colour list or
// both. With one list open everything goes there; with two, the scan pass reports what lies under
// the call, and that report, white pens or brushes and printModeFlag decide. Coordinates are then
// scaled from the base resolution to the list's, pen and brush become renderer objects for that
// list, and the recorder entry is called. A colour object over black text can also be painted
// white into the black list. Draw mode and ColorControl are altered on the way and put back, so
// the next list starts from the caller's values.
struct ReplicationInfo;

namespace vel::spool {

namespace {

using RBOutputFn = SHORT (*)(RBPageHandle*, void*, WORD, WORD, QMPOINT*, void*, void*, const DRAWMODE*,
                             const QMRECT*, const _tagQMPENSTYLE*, const void*, HDC);
using RBStretchFn = SHORT (*)(RBPageHandle*, void*, WORD, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT,
                              const BYTE*, const BITMAPINFOHEADER*, const void*, DWORD, void*, const DRAWMODE*,
                              const QMRECT*, DWORD, DWORD, ReplicationInfo*);

constexpr WORD kScanlines = 4;
constexpr WORD kRectangle = 6;
constexpr WORD kPolyline = 18;
constexpr WORD kWindingPolygon = 20;
constexpr WORD kAlternatePolygon = 22;
constexpr WORD kBeginScanlines = 80;
constexpr WORD kEndScanlines = 81;
constexpr WORD kPolygonSet = 999;
constexpr WORD kPenNull = 5;
constexpr WORD kRopNoOperation = 11;
// Doubles as the mask of the 24 colour bits, so comparisons ignore whatever the top byte of a
// colour holds.
constexpr DWORD kWhite = 0x00FFFFFF;
// One step of blue: still non-zero under the kWhite mask, so it no longer tests as pure black.
constexpr DWORD kNearBlack = 0x00010000;
// The two operations of black text on white (0xE20746, 0xB8074A), told by
// their index byte: the spooler side's codes carry the low word only for the
// named operations, so kernel-drawn text arrives as 0x00B80000.
bool blackOnWhiteRop(DWORD rop3) {
  const DWORD index = (rop3 >> 16) & 0xFF;
  return index == 0xE2 || index == 0xB8;
}
// Answered when there is no list to draw into or a block cannot be freed; a missing entry point,
// recording page or memory block answers 0 instead.
constexpr SHORT kFailed = -1;

bool whiteSolid(const GOPBRUSH* b) {
  return b && b->logBrush.lbStyle == 0 && (b->logBrush.lbColor & kWhite) == kWhite;
}
// A null pen draws no line, so its colour must not count as white.
bool whitePenOf(const GOPPEN* p) { return p && p->style != kPenNull && (p->colour & kWhite) == kWhite; }

// Holds out-of-range coordinates at the SHORT limits; a plain cast would wrap 40000 to -25536.
SHORT saturate(int32_t v) { return static_cast<SHORT>(std::clamp<int32_t>(v, -32768, 32767)); }

// Page coordinates of the base resolution in a list's resolution: an
// integer factor as the list's and the page's resolutions give it, or, when
// they are no multiple of each other, their exact ratio.
struct Scale {
  int32_t listRes = 1, baseRes = 1;
  // A list of 600 over a base of 300 gives factor 2. A list of 300 over 600 leaves a remainder, so
  // factor is 0 and 101 becomes 101 * 300 / 600 = 50, cut towards zero.
  SHORT factor = 1; // 0: use the ratio
  SHORT operator()(SHORT v) const {
    // A SHORT times a WORD resolution stays within int32_t (32768 * 65535 = 2147450880), so only
    // the quotient needs saturating.
    return factor ? SafeScaleSigned16(factor, v) : saturate(int32_t{v} * listRes / baseRes);
  }
  static Scale of(WORD list, WORD base) {
    Scale s;
    s.listRes = list;
    s.baseRes = base ? base : 1;
    s.factor = base && list % base == 0 ? static_cast<SHORT>(list / base) : 0;
    return s;
  }
};

// Tells the element width of a polygon set's count array; reading it with the wrong width would
// give a wrong point total.
bool countsAreDwords(const DeviceContext* dc) { return dc->OSMajor == 4 || (dc->OSMajor == 3 && dc->OSMinor >= 95); }

// Points of a call: a polygon set's are the sum of its counts.
DWORD pointsOf(const DeviceContext* dc, WORD style, WORD count, const void* counts) {
  // For a polygon set, count is the number of polygons: counts {4, 3} with count 2 give 7 points.
  // Other styles, or a set without counts, use count itself.
  if (style != kPolygonSet || !counts) {
    return count;
  }
  DWORD total = 0;
  for (WORD i = 0; i < count; ++i) {
    total += countsAreDwords(dc) ? static_cast<const DWORD*>(counts)[i] : static_cast<const WORD*>(counts)[i];
  }
  return total;
}

// Holds the draw mode as the caller gave it and puts it back at the end.
class DrawModeScope {
public:
  // Scopes nest: ScaleAndSendOutput undoes its own changes first, then DDIOutput's scope brings
  // back the caller's values, on each return path. A null mode is accepted and left alone.
  explicit DrawModeScope(DRAWMODE* mode) : m_mode(mode) {
    if (mode) {
      m_saved = *mode;
    }
  }
  ~DrawModeScope() {
    if (m_mode) {
      *m_mode = m_saved;
    }
  }

private:
  DRAWMODE* m_mode;
  DRAWMODE m_saved{};
};

// The image's colour table entries (1 to 8 bits per pixel), at most 256.
DWORD tableEntries(const BITMAPINFOHEADER* h) {
  if (h->biBitCount == 0 || h->biBitCount > 8) {
    return 0;
  }
  const DWORD full = 1u << h->biBitCount;
  // At 8 bits, biClrUsed 16 gives 16 entries, while 0 or 300 gives the full 256. The cap keeps the
  // table within the 1024 bytes DDIStretchDIBits reserves for it.
  return h->biClrUsed != 0 && h->biClrUsed < full ? h->biClrUsed : full;
}

} // namespace

// Chooses the lists, then sends the colour list first and the black list second. A colour result
// other than 1 is returned at once and the black list is not drawn.
SHORT DDIPage::DDIOutput(DeviceContext* dc, WORD style, WORD count, QMPOINT* points, GOPPEN* pen, GOPBRUSH* brush,
                         DRAWMODE* drawMode, QMRECT* clip, _tagQMPENSTYLE* penStyle, void* pointCounts) {
  DriverBlock* d = driverOf(dc);
  const bool black = blackKind != kListNone;
  const bool colour = colourKind != kListNone;
  if (!d || (!black && !colour)) {
    return kFailed;
  }
  bool toBlack = black && !colour;
  bool toColour = colour && !black;
  bool whiteOut = false;
  const bool white = drawMode != nullptr;
  const bool whiteBrush = white && whiteSolid(brush);
  const bool whitePen = white && whitePenOf(pen);
  if (black && colour) {
    // These calls bracket scanline sets that may each go to either list, so both lists need the
    // begin and the end.
    if (style == kBeginScanlines || style == kEndScanlines) {
      toBlack = toColour = true;
    } else {
      // White drawing goes to both lists whatever the scan says, since marks under it in the list
      // left out would stay uncovered.
      bool both = false;
      switch (style) {
      case kWindingPolygon:
      case kAlternatePolygon:
      case kRectangle: both = whitePen || whiteBrush; break;
      case kPolyline:
      case kPolygonSet: both = whitePen; break;
      // A brush decides alone when there is one; the pen's colour counts only without it.
      case kScanlines: both = brush ? whiteBrush : whitePen; break;
      default: break;
      }
      PSObject area{};
      // A scan result already at hand in the driver block replaces the query for this call.
      if (d->presetScan) {
        area = *d->presetScan;
      } else {
        PSOutput(dc, style, count, points, pen, brush, drawMode, clip, penStyle, pointCounts, &area);
      }
      const bool colourOrGrey = area.kind[kScanChromatic] != 0 || area.kind[kScanGrey] != 0;
      toColour = both || colourOrGrey;
      toBlack = both || !colourOrGrey;
      // Example: chromatic 1, black text 1 and printModeFlag 1 send the object to the colour list
      // as it is and to the black list in white, clearing the text beneath it there. With
      // printModeFlag 0 only the colour list gets it, unless it is white.
      whiteOut = colourOrGrey && area.kind[kScanBlackText] != 0 && printModeFlag == 1;
      if (whiteOut) {
        toBlack = true;
      }
    }
  }
  if (toColour) {
    // This scope ends before the black list is served, so the near-black substitutes never reach
    // it.
    DrawModeScope keep(drawMode);
    if (drawMode) {
      if ((drawMode->LTextColor & kWhite) == 0) {
        // Both fields must change: in palette mode ScaleAndSendOutput recomputes TextColor from
        // LTextColor, in other modes TextColor goes to the recorder as set here.
        drawMode->LTextColor = drawMode->TextColor = kNearBlack;
      }
      if ((drawMode->LbkColor & kWhite) == 0) {
        drawMode->LbkColor = drawMode->bkColor = kNearBlack;
      }
    }
    const SHORT r = ScaleAndSendOutput(dc, style, count, points, pen, brush, drawMode, clip, penStyle, pointCounts,
                                       colourKind, colourRecording, d->colourImagingMode,
                                       Res_2d{pageData.Resolution2[0], pageData.Resolution2[1]}, false, false);
    if (r != 1) {
      return r;
    }
  }
  if (!toBlack) {
    return 1;
  }
  DrawModeScope keep(drawMode);
  if (whiteOut && drawMode) {
    drawMode->TextColor = drawMode->bkColor = kWhite;
    // The no-operation mode is kept, so a call that draws nothing does not turn into a white
    // shape.
    if (drawMode->Rop2 != kRopNoOperation) {
      drawMode->Rop2 = kRop2CopyPen;
    }
  }
  return ScaleAndSendOutput(dc, style, count, points, pen, brush, drawMode, clip, penStyle, pointCounts, blackKind,
                            blackRecording, d->blackImagingMode, Res_2d{pageData.Resolution1[0], pageData.Resolution1[1]},
                            whiteOut && brush != nullptr, whiteOut && pen != nullptr);
}

// Sends one call to one list and answers the recorder's result, 1 being success. The caller's
// points and clip are never scaled in place, because DDIOutput may pass them again for the other
// list at another resolution.
SHORT DDIPage::ScaleAndSendOutput(DeviceContext* dc, WORD style, WORD count, QMPOINT* points, GOPPEN* pen,
                                  GOPBRUSH* brush, DRAWMODE* drawMode, QMRECT* clip, _tagQMPENSTYLE* penStyle,
                                  void* pointCounts, SHORT kind, RBPageHandle* handle, IMAGINGMODETYPE mode,
                                  Res_2d listResolution, bool whiteBrush, bool whitePen) {
  const WORD baseX = pageData.Resolution3[0], baseY = pageData.Resolution3[1];
  if (baseX == 0 || baseY == 0) {
    return 0;
  }
  auto output = rasterEntry<RBOutputFn>(dc, kEntryRBOutput);
  if (!output || !handle) {
    return 0;
  }
  DrawModeScope keep(drawMode);
  SHORT treatment = 1;
  // The palette mode is tested first and so wins over Huewise; the recorder then gets palette
  // indices in place of colours.
  if (mode == kImagingPalette) {
    treatment = 2;
    if (drawMode) {
      drawMode->TextColor = static_cast<DWORD>(GetUsedPaletteIndex(dc, drawMode->LTextColor));
      drawMode->bkColor = static_cast<DWORD>(GetUsedPaletteIndex(dc, drawMode->LbkColor));
    }
  } else if (pageData.Huewise != 0) {
    treatment = static_cast<SHORT>(pageData.ColorControl);
  }
  // The white treatment overrides the one chosen above, which is how a white-out keeps the
  // caller's brush and pen yet draws them white.
  void* rbBrush = brush ? CreateRBBrush(handle, dc, kind, whiteBrush ? kTreatmentWhite : treatment, brush) : nullptr;
  void* rbPen = pen ? CreateRBPen(handle, dc, kind, whitePen ? kTreatmentWhite : treatment, pen) : nullptr;

  const Scale sx = Scale::of(listResolution.x, baseX);
  const Scale sy = Scale::of(listResolution.y, baseY);
  const bool scaled = listResolution.x != baseX || listResolution.y != baseY;
  QMRECT scaledClip{};
  QMRECT* clipArg = clip;
  QMPOINT* pointArg = points;
  void* block = nullptr;
  if (scaled) {
    if (clip) {
      scaledClip = QMRECT{sx(clip->left), sy(clip->top), sx(clip->right), sy(clip->bottom)};
      clipArg = &scaledClip;
    }
    const DWORD n = points ? pointsOf(dc, style, count, pointCounts) : 0;
    if (n > 0) {
      block = NewPageBlock(dc, n * sizeof(QMPOINT));
      if (!block) {
        return 0;
      }
      pointArg = static_cast<QMPOINT*>(block);
      std::memcpy(pointArg, points, n * sizeof(QMPOINT));
      if (style == kScanlines) {
        // The first point holds the row; the others are x pairs.
        pointArg[0].y = sy(pointArg[0].y);
        // Both members of these points are x positions, so both take the x factor: {10, 20} with
        // factors 2 in x and 4 in y becomes {20, 40}, not {20, 80}.
        for (DWORD i = 1; i < n; ++i) {
          pointArg[i].x = sx(pointArg[i].x);
          pointArg[i].y = sx(pointArg[i].y);
        }
      } else {
        for (DWORD i = 0; i < n; ++i) {
          pointArg[i].x = sx(pointArg[i].x);
          pointArg[i].y = sy(pointArg[i].y);
        }
      }
    }
  }
  const HDC host = reinterpret_cast<HDC>(static_cast<uintptr_t>(dc->RecorderHost));
  SHORT r = output(handle, dc, style, count, pointArg, rbPen, rbBrush, drawMode, clipArg, penStyle, pointCounts, host);
  // A scanline set at a y factor of 2 or more covers its rows below too.
  if (r == 1 && style == kScanlines && scaled && sy.factor >= 2 && pointArg && count > 0) {
    const SHORT row = pointArg[0].y;
    for (SHORT i = 1; i < sy.factor; ++i) {
      // Rows past 32767 would wrap to negative ones, so repetition stops there and the call still
      // succeeds.
      if (int32_t{row} + i > 0x7FFF) {
        break;
      }
      pointArg[0].y = static_cast<SHORT>(row + i);
      r = output(handle, dc, style, count, pointArg, rbPen, rbBrush, drawMode, clipArg, penStyle, pointCounts, host);
      if (r != 1) {
        break;
      }
    }
    pointArg[0].y = row;
  }
  // A failed free turns only a success into -1; a drawing failure keeps its own code.
  if (block && FreePageBlock(block) != 0 && r == 1) {
    r = kFailed;
  }
  return r;
}

// Picks the lists from the scan result, then lets serve handle them one at a time; the first
// failure ends the call.
SHORT DDIPage::DDIStretchDIBits(DeviceContext* dc, WORD flag, WORD dx, WORD dy, WORD dw, WORD dh, WORD sx, WORD sy,
                                WORD sw, WORD sh, WORD, const void* bits, const BITMAPINFOHEADER* header,
                                const void* colourUse, DWORD rop3, GOPBRUSH* brush, DRAWMODE* drawMode, QMRECT* clip,
                                int lastArgument) {
  DriverBlock* d = driverOf(dc);
  const bool black = blackKind != kListNone;
  const bool colour = colourKind != kListNone;
  if (!d || (!black && !colour) || !header) {
    return kFailed;
  }
  const bool blackBrush = lastArgument != 0 && brush && brush->logBrush.lbStyle == 0 &&
                          (brush->logBrush.lbColor & kWhite) == 0;
  bool toBlack = black && !colour;
  bool toColour = colour && !black;
  bool whiteOut = false;
  if (black && colour) {
    PSObject area{};
    PSStretchDIBits(dc, flag, dx, dy, dw, dh, sx, sy, sw, sh, bits, header, static_cast<const int*>(colourUse), rop3,
                    brush, drawMode, clip, lastArgument, &area);
    const bool colourOrGrey = area.kind[kScanChromatic] != 0 || area.kind[kScanGrey] != 0;
    if (!colourOrGrey) {
      toBlack = true;
      // A one-bit image drawn as black on white through a white brush is recorded in the colour
      // list as well.
      toColour = header->biBitCount == 1 && blackOnWhiteRop(rop3) &&
                 whiteSolid(brush) && area.kind[kScanBlackOrWhite] != 0;
    } else if (!blackBrush || printModeFlag == 0) {
      toColour = true;
      // toBlack stays false here, so the black list receives either the image or its white-out,
      // never both.
      whiteOut = area.kind[kScanBlackText] != 0 && printModeFlag == 1;
    } else if (area.kind[kScanComplexRop] != 0) {
      toColour = true;
    } else {
      // A black brush with printModeFlag 1 and no complex operation keeps the image in the black
      // list, even over colour.
      toBlack = true;
    }
  }

  auto stretch = rasterEntry<RBStretchFn>(dc, kEntryRBStretchDIBits);
  auto output = rasterEntry<RBOutputFn>(dc, kEntryRBOutput);
  if (!stretch || !output) {
    return 0;
  }
  const WORD baseX = pageData.Resolution3[0], baseY = pageData.Resolution3[1];
  SHORT result = 1;

  // One list: the image (or its white-out) scaled to the list.
  auto serve = [&](SHORT kind, RBPageHandle* handle, Res_2d res, bool asWhiteOut) -> bool {
    if (!handle || baseX == 0 || baseY == 0) {
      result = 0;
      return false;
    }
    // The WORD is read as signed first: 0xFFF6 is -10 and becomes -20 at twice the base
    // resolution.
    auto scaleX = [&](WORD v) { return saturate(static_cast<int32_t>(static_cast<SHORT>(v)) * res.x / baseX); };
    auto scaleY = [&](WORD v) { return saturate(static_cast<int32_t>(static_cast<SHORT>(v)) * res.y / baseY); };
    const bool scaled = res.x != baseX || res.y != baseY;
    SHORT x = static_cast<SHORT>(dx), y = static_cast<SHORT>(dy);
    SHORT w = static_cast<SHORT>(dw), h = static_cast<SHORT>(dh);
    QMRECT scaledClip{};
    const QMRECT* clipArg = clip;
    if (scaled) {
      x = scaleX(dx);
      y = scaleY(dy);
      w = scaleX(dw);
      h = scaleY(dh);
      if (clip) {
        scaledClip = QMRECT{scaleX(static_cast<WORD>(clip->left)), scaleY(static_cast<WORD>(clip->top)),
                            scaleX(static_cast<WORD>(clip->right)), scaleY(static_cast<WORD>(clip->bottom))};
        clipArg = &scaledClip;
      }
    }
    DrawModeScope keep(drawMode);
    if (asWhiteOut) {
      // A white rectangle over the destination keeps black out from under
      // the colour image.
      if (drawMode) {
        drawMode->Rop2 = kRop2CopyPen;
        drawMode->TextColor = drawMode->bkColor = kWhite;
        drawMode->LTextColor = drawMode->LbkColor = kWhite;
      }
      GOPBRUSH temporary{};
      GOPBRUSH* whiteBrush = brush;
      if (!whiteBrush) {
        const _tagLogBrush16 solidWhite{0, kWhite, 0, 0};
        BYTE logical[16] = {};
        std::memcpy(logical, &solidWhite, sizeof solidWhite);
        // Stays set while the temporary brush exists and is cleared on failure or after the brush
        // is freed, which must wait until the rectangle is recorded.
        d->realizing = 1;
        if (RealizeObject(dc, kObjBrush, logical, &temporary) == 0) {
          d->realizing = 0;
          result = 0;
          return false;
        }
        whiteBrush = &temporary;
      }
      void* rb = CreateRBBrush(handle, dc, kind, kTreatmentWhite, whiteBrush);
      QMPOINT corners[2] = {{x, y}, {saturate(int32_t{x} + w), saturate(int32_t{y} + h)}};
      const SHORT r = output(handle, dc, kRectangle, 2, corners, nullptr, rb, drawMode, clipArg, nullptr, nullptr,
                             reinterpret_cast<HDC>(static_cast<uintptr_t>(dc->RecorderHost)));
      if (whiteBrush == &temporary) {
        RealizeObject(dc, kObjFreeBrush, &temporary, &temporary);
        d->realizing = 0;
      }
      if (r == 0) {
        result = 0;
        return false;
      }
      return true;
    }

    // The colour treatment of the image's brush.
    SHORT treatment = 0;
    // Kept because ColorControl may be zeroed for the brush and stretch calls; each way out after
    // that point restores it for the page's later calls.
    const WORD colourControl = pageData.ColorControl;
    if (kind == kListPalette) {
      treatment = 2;
    } else if (pageData.Huewise != 0) {
      treatment = static_cast<SHORT>(colourControl);
    } else {
      pageData.ColorControl = 0;
    }
    void* rb = brush ? CreateRBBrush(handle, dc, kind, treatment, brush) : nullptr;

    // The header with the colour table the list needs.
    const DWORD entries = tableEntries(header);
    // A header shorter than BITMAPINFOHEADER gives 0 and is passed on untouched. A longer one is
    // trimmed to the basic size, while its colour table is still read from behind the original
    // biSize.
    const DWORD headerSize = header->biSize >= sizeof(BITMAPINFOHEADER) ? sizeof(BITMAPINFOHEADER) : 0;
    const BITMAPINFOHEADER* info = header;
    void* copy = nullptr;
    if (entries > 0 && headerSize > 0) {
      copy = NewPageBlock(dc, headerSize + 1024);
      if (!copy) {
        pageData.ColorControl = colourControl;
        result = 0;
        return false;
      }
      auto* bytes = static_cast<BYTE*>(copy);
      std::memcpy(bytes, header, headerSize);
      reinterpret_cast<BITMAPINFOHEADER*>(bytes)->biSize = headerSize;
      const BYTE* table = reinterpret_cast<const BYTE*>(header) + header->biSize;
      BYTE* out = bytes + headerSize;
      for (DWORD i = 0; i < entries; ++i) {
        const BYTE* e = table + 4 * i;
        BYTE* o = out + 4 * i;
        if (kind == kListPalette) {
          // Table entries are stored blue, green, red, whereas COLORREF has red lowest: bytes 10,
          // 20, 30 (hex) become 0x00302010 reversed, that is 0x00102030.
          const COLORREF c = DWORD{e[2]} | DWORD{e[1]} << 8 | DWORD{e[0]} << 16;
          o[0] = o[1] = o[3] = 0;
          // The palette index travels in the red byte, with the other three zero.
          o[2] = static_cast<BYTE>(GetUsedPaletteIndex(dc, c));
        } else {
          std::memcpy(o, e, 4);
          if (e[0] == 0 && e[1] == 0 && e[2] == 0) {
            o[0] = 1; // pure black arrives as 0x00010000
          }
        }
      }
      info = static_cast<const BITMAPINFOHEADER*>(copy);
    }
    const SHORT r = stretch(handle, dc, flag, x, y, w, h, static_cast<SHORT>(sx), static_cast<SHORT>(sy),
                            static_cast<SHORT>(sw), static_cast<SHORT>(sh), static_cast<const BYTE*>(bits), info,
                            colourUse, rop3, rb, drawMode, clipArg, dc->Pool1 ? dc->Pool1->GetAmountFree() : 0,
                            dc->ResolutionSynthesis, static_cast<ReplicationInfo*>(dc->Replication));
    pageData.ColorControl = colourControl;
    // Checked before the recorder's result, so a failed free answers -1 even when the image was
    // recorded.
    if (copy && FreePageBlock(copy) != 0) {
      result = kFailed;
      return false;
    }
    if (r < 0) {
      result = 0;
      return false;
    }
    // A zero from the recorder is no failure: result keeps its 1 or the earlier list's value. With
    // two lists, the last positive answer is returned.
    if (r > 0) {
      result = r;
    }
    return true;
  };

  const Res_2d blackRes{pageData.Resolution1[0], pageData.Resolution1[1]};
  const Res_2d colourRes{pageData.Resolution2[0], pageData.Resolution2[1]};
  if (toBlack && !serve(blackKind, blackRecording, blackRes, false)) {
    return result;
  }
  if (whiteOut && !serve(blackKind, blackRecording, blackRes, true)) {
    return result;
  }
  if (toColour && !serve(colourKind, colourRecording, colourRes, false)) {
    return result;
  }
  return result;
}

} // namespace vel::spool
