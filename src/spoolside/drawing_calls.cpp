// The handlers of the drawing calls: each reads its API block, rebuilds the
// call's clip, path, surface and brush objects and replays the call as
// Win16-style Output and StretchDIBitsWin16 calls with 16-bit coordinates.
#include "drawing_calls.h"

#include "coordinates.h"
#include "core/list.h"
#include "core/page_scan_info.h"
#include "driver_block.h"
#include "handlers.h"
#include "job_state.h"
#include "kernel/packet_blocks.h"
#include "page_object.h"
#include "scan_pass.h"
#include "text_out.h"

#include <algorithm>
#include <cstring>

namespace vel::spool {

using namespace vel::packet;

namespace {

constexpr DWORD kWhite = 0x00FFFFFF;
constexpr DWORD kBlack = 0;
constexpr DWORD kSrcCopy = 0x00CC0020;
// Equals Rop3Code(0xAA), the code whose result is the destination itself. UMBitBlt compares all 32
// bits, so this low word and the table entry in Rop3Code have to stay the same.
constexpr DWORD kBgLeavesDestination = 0x00AA0029;
constexpr DWORD kLineAttrStartGap = 4;

// Reads and consumes the call's API block.
template <class T> bool takeApi(DeviceContext* dc, T* block) {
  UMJobState* job = jobOf(dc);
  // Peeking copies the block out before the pointer moves, so the caller's flags and values no
  // longer depend on the stream. The sub-blocks that those flags announce start where the pointer
  // now stands.
  if (!peekBlock(job, block, sizeof *block) || IncBufPtr(dc, sizeof *block) < 0) {
    jobFailure(dc, kErrNoMemory);
    return false;
  }
  return true;
}

// The brush of an API block: solid (a stack object), realized (the job's
// list; false when the id is not there) or none.
bool brushOf(DeviceContext* dc, DWORD kind, DWORD value, OURBRUSHOBJ* solid, const OURBRUSHOBJ** out) {
  *out = nullptr;
  // A solid brush is built in the caller's object, so *out may point to it and that object has to
  // outlive the drawing. A kind that is neither solid nor realized succeeds with *out null,
  // meaning no brush.
  if (kind == kBrushSolid) {
    solid->kind = kBrushKindSolid;
    solid->solidColour = value;
    *out = solid;
  } else if (kind == kBrushRealized) {
    UMJobState* job = jobOf(dc);
    // The id is a position in the list that UMRealizeBrush appends to. That list stops growing at
    // 0xFFFF entries, so an id that passes this test survives the cast to WORD.
    if (!job->brushes || value >= job->brushes->Count()) {
      return false;
    }
    *out = static_cast<const OURBRUSHOBJ*>(job->brushes->Peek(static_cast<WORD>(value)));
    return *out != nullptr;
  }
  return true;
}

// A pen or brush realized for one call, freed when it goes (a deleted pen
// or brush goes to the job's object cache, so the next call that realizes
// the same one gets it back with its renderer objects).
class Realized {
public:
  Realized(DeviceContext* dc, SHORT style) : m_dc(dc), m_style(style) {}
  // The negated style asks RealizeObject to delete the block instead of building one. An empty
  // block was never realized, so nothing is deleted for it.
  ~Realized() {
    if (!m_block.empty()) {
      RealizeObject(m_dc, static_cast<SHORT>(-m_style), nullptr, m_block.data());
    }
  }
  // Copies would share addresses held in the block and delete the same object twice.
  Realized(const Realized&) = delete;
  Realized& operator=(const Realized&) = delete;
  // Works in two passes: a null output asks for the size, then the second call fills a block of
  // that size. If either pass fails the block ends up empty, and pen() and brush() return null,
  // which callers hand on as "none". With 8-byte pointers, a size of 13 gives (13 + 7) / 8 = 2
  // slots, or 16 bytes.
  void realize(const void* logical, const PatternBitmap8x8* pattern) {
    const DWORD size = RealizeObject(m_dc, m_style, logical, nullptr, pattern);
    if (size == 0 || size > 0x10000) {
      return; // drawing goes on without it
    }
    // Records hold addresses: the block is aligned for them.
    m_block.assign((size + sizeof(void*) - 1) / sizeof(void*), nullptr);
    if (RealizeObject(m_dc, m_style, logical, m_block.data(), pattern) == 0) {
      // Emptied so that the destructor does not try to delete an object that was never built.
      m_block.clear();
    }
  }
  GOPPEN* pen() { return m_block.empty() ? nullptr : reinterpret_cast<GOPPEN*>(m_block.data()); }
  GOPBRUSH* brush() { return m_block.empty() ? nullptr : reinterpret_cast<GOPBRUSH*>(m_block.data()); }

private:
  DeviceContext* m_dc;
  SHORT m_style;
  std::vector<void*> m_block;
};

// Without a brush nothing is realized and out->pen() stays null. A hatch or pattern brush has no
// single colour, so its pen takes colour 0.
void GetPen16(DeviceContext*, const OURBRUSHOBJ* brush, Realized* out) {
  if (!brush) {
    return;
  }
  const LogPen32 pen{0, 0, brush->kind == kBrushKindSolid ? brush->solidColour : 0};
  out->realize(&pen, nullptr);
}

// The 8 x 8 pattern of a pattern brush, rows in top-down order.
bool GetNTBrushBitmap(const OURBRUSHOBJ* brush, PatternBitmap8x8* out) {
  if (!brush->pattern || !brush->pattern->bits || BMFtoCompression(brush->pattern->format) != 0) {
    return false; // run-length patterns are not drawn as 8 x 8 bitmaps
  }
  OURSURFOBJ work = *brush->pattern; // FixSurf works on its own copy of the pattern
  work.ownBits.assign(brush->pattern->bits, brush->pattern->bits + brush->pattern->byteCount);
  // The copied bits pointer still refers to the brush's own surface. Left there, FixSurf would
  // swap and flip the bytes of a brush that stays in the job's list for later calls.
  work.bits = work.ownBits.data();
  std::unique_ptr<OURSURFOBJ> converted;
  // FixSurf leaves uncompressed rows bottom-up, which storedRow relies on, and turns 16-bit and
  // 32-bit pixels into 24-bit ones.
  const OURSURFOBJ* s = FixSurf(&work, &converted);
  const WORD bpp = BMFtoBPP(s->format);
  const DWORD rows = std::min<DWORD>(s->height, 8);
  auto storedRow = [&](DWORD i) -> const BYTE* {
    // Row i of the picture is stored row 7 - i of the bottom-up pattern.
    const DWORD r = 7 - i;
    // Patterns may have fewer than 8 rows. With a height of 5, picture row 0 maps to stored row 7,
    // which does not exist, so the result is null and callers must test for it.
    return r < s->height ? s->bits + size_t{r} * s->stride : nullptr;
  };
  if (bpp == 1) {
    out->planes = 1;
    out->bitsPerPixel = 1;
    for (DWORD i = 0; i < 8; ++i) {
      const BYTE* row = rows ? storedRow(i) : nullptr;
      // One byte holds the eight 1-bit pixels of a row, so the first byte is the whole pattern
      // row. A missing row is stored as 0.
      out->bits[0][i] = row && s->width > 0 ? row[0] : 0;
    }
    return true;
  }
  out->planes = 3;
  out->bitsPerPixel = 8;
  for (DWORD i = 0; i < 8; ++i) {
    const BYTE* row = storedRow(i);
    for (DWORD j = 0; row && j < 8 && j < s->width; ++j) {
      if (bpp == 8) {
        const BYTE index = row[j];
        // An index beyond the palette reads as 0 instead of running past its end.
        const DWORD e = index < s->palette.size() ? s->palette[index] : 0;
        out->bits[0][8 * i + j] = static_cast<BYTE>(e >> 16);
        out->bits[1][8 * i + j] = static_cast<BYTE>(e >> 8);
        out->bits[2][8 * i + j] = static_cast<BYTE>(e);
      } else if (bpp == 24) {
        out->bits[0][8 * i + j] = row[3 * j];
        out->bits[1][8 * i + j] = row[3 * j + 1];
        out->bits[2][8 * i + j] = row[3 * j + 2];
      }
    }
  }
  return true;
}

// Translates the brush record into a 16-bit logical brush and realizes it. A null brush or an
// unknown kind realizes nothing, so out->brush() stays null and the shape is drawn without a
// brush.
void GetBrush16(DeviceContext*, const OURBRUSHOBJ* brush, Realized* out) {
  if (!brush) {
    return;
  }
  _tagLogBrush16 lb{};
  PatternBitmap8x8 pattern;
  const PatternBitmap8x8* pp = nullptr;
  switch (brush->kind) {
  case kBrushKindSolid:
    lb.lbStyle = 0;
    lb.lbColor = brush->solidColour;
    break;
  case kBrushKindHatch:
    lb.lbStyle = 2;
    lb.lbColor = brush->foreground;
    // The clamp comes before the narrowing, since a plain cast would turn 0x10001 into hatch 1.
    lb.lbHatch = static_cast<WORD>(std::min<DWORD>(brush->hatch, 0xFFFF));
    lb.lbBkColor = brush->background;
    break;
  case kBrushKindPattern:
    lb.lbStyle = 3;
    // If the pattern cannot be converted, pp stays null and the brush is still realized with the
    // pattern style but no bitmap.
    if (GetNTBrushBitmap(brush, &pattern)) {
      pp = &pattern;
    }
    break;
  default: return;
  }
  out->realize(&lb, pp);
}

// Fills in the colours only; Rop2 and bkMode are left 0, and callers set both before drawing.
// Without a brush the mode is black on white, a solid brush replaces the black, and other kinds
// bring both of their colours.
DRAWMODE drawModeFor(const OURBRUSHOBJ* brush) {
  DRAWMODE dm;
  std::memset(&dm, 0, sizeof dm);
  DWORD bk = kWhite, fg = kBlack;
  if (brush) {
    if (brush->kind == kBrushKindSolid) {
      fg = brush->solidColour;
    } else {
      bk = brush->background;
      fg = brush->foreground;
    }
  }
  dm.bkColor = dm.LbkColor = bk;
  dm.TextColor = dm.LTextColor = fg;
  return dm;
}

QMRECT rect16(const WireRect& r) {
  return QMRECT{Safe32to16(r.left), Safe32to16(r.top), Safe32to16(r.right), Safe32to16(r.bottom)};
}

// Calls f once per clip rectangle, or once with no rectangle without a clip.
template <class F> bool forEachClip(const OURCLIPOBJ* clip, F f) {
  if (!clip) {
    return f(nullptr);
  }
  for (DWORD i = 0; i < clip->totalRects; ++i) {
    QMRECT r;
    if (!f(GetClipRect(clip, i, &r))) {
      return false;
    }
  }
  return true;
}

struct BitmapHeader {
  SpoolBitmapInfoHeader header;
  std::vector<DWORD> palette;
};

BitmapHeader headerFor(const OURSURFOBJ* s) {
  BitmapHeader h{};
  h.header.biSize = sizeof(SpoolBitmapInfoHeader);
  // A DIB with a negative height is read as top-down. Capping both sizes at 0x7FFFFFFF keeps a
  // large unsigned value from turning negative in the cast.
  h.header.biWidth = static_cast<LONG>(std::min<DWORD>(s->width, 0x7FFFFFFF));
  h.header.biHeight = static_cast<LONG>(std::min<DWORD>(s->height, 0x7FFFFFFF));
  h.header.biPlanes = 1;
  h.header.biBitCount = BMFtoBPP(s->format);
  h.header.biCompression = BMFtoCompression(s->format);
  h.header.biSizeImage = s->byteCount;
  h.header.biClrUsed = h.header.biClrImportant = s->paletteCount;
  h.palette = s->palette;
  return h;
}

// The DIB call of a source surface for each clip rectangle.
bool stretchSource(DeviceContext* dc, OURSURFOBJ* source, const OURCLIPOBJ* clip, int64_t dx, int64_t dy,
                   int64_t dw, int64_t dh, int64_t sx, int64_t sy, int64_t sw, int64_t sh, DWORD rop3,
                   GOPBRUSH* brush, DRAWMODE dm, WORD text) {
  std::unique_ptr<OURSURFOBJ> copy;
  // s is either source, changed in place, or the surface held by copy. Since copy owns the
  // converted bits, it has to live until the last clip rectangle is drawn.
  OURSURFOBJ* s = FixSurf(source, &copy);
  const BitmapHeader bh = headerFor(s);
  // The header is followed in memory by its palette, as a DIB's is, with
  // room for every entry its bit count can index (readers take 2, 16 or 256
  // entries when the colours-used count is 0).
  const WORD bpp = bh.header.biBitCount;
  // For 8 bits per pixel this is 1 << 8 = 256 entries, so a palette of 10 colours still gets 1024
  // bytes of room, the rest zero. Above 8 bits pixels do not index a palette and the result is 0.
  const size_t indexable = bpp >= 1 && bpp <= 8 ? size_t{1} << bpp : 0;
  std::vector<BYTE> info(sizeof bh.header + 4 * std::max(bh.palette.size(), indexable));
  std::memcpy(info.data(), &bh.header, sizeof bh.header);
  if (!bh.palette.empty()) {
    std::memcpy(info.data() + sizeof bh.header, bh.palette.data(), 4 * bh.palette.size());
  }
  const auto* header = reinterpret_cast<const SpoolBitmapInfoHeader*>(info.data());
  // The raster operation travels in rop3, so the draw mode is set to plain copying. dm is a
  // by-value parameter, which leaves the caller's mode unchanged.
  dm.Rop2 = kRop2CopyPen;
  dm.bkMode = kBkOpaque;
  // Nothing drawn (a destination clipped away, a source outside the image)
  // is no failure; a failure leaves the job error set.
  return forEachClip(clip, [&](const QMRECT* r) {
    return StretchDIBitsWin16(dc, 0, Safe32to16(dx), Safe32to16(dy), Safe32to16(dw), Safe32to16(dh),
                              Safe32to16(sx), Safe32to16(sy), Safe32to16(sw), Safe32to16(sh), s->bits, header,
                              nullptr, rop3, brush, &dm, r, text) != 0 ||
           dc->JobError >= 0;
  });
}

// Bit n of a ROP3 code is the result for pattern, source and destination bits n = 4P + 2S + D.
// Mask 0x33 picks the results for S = 0 and 0xCC those for S = 1; if the halves differ, the source
// matters. For 0xCC, 0 differs from 0xCC, so it is used; for 0xF0, both sides are 0xC0, so it is
// not.
bool ropUsesSource(BYTE r) { return ((r & 0x33) << 2) != (r & 0xCC); }
// The same test for the pattern, comparing the low four results (P = 0) with the high four (P =
// 1). For 0xF0, 0 differs from 0xF0, so a brush is needed; for 0x5A, 0xA0 differs from 0x50, so it
// is needed too.
bool ropUsesPattern(BYTE r) { return ((r & 0x0F) << 4) != (r & 0xF0); }

// Draws with the foreground half of rop4; the background half only chooses the background mode
// when there is no source. Operations that use the source become DIB calls, the others become
// filled rectangles. A source, source point, brush or target that the operation needs but did not
// get makes the call return FALSE.
BOOL UMBitBlt(DeviceContext* dc, OURSURFOBJ* source, const OURCLIPOBJ* clip, const WireRect* target,
              const WirePoint* sourcePoint, const OURBRUSHOBJ* brush, DWORD rop4, DWORD text) {
  DWORD c = dwROP4toROP3_FG(rop4);
  BYTE r = static_cast<BYTE>(c >> 16);
  const bool usesSource = ropUsesSource(r);
  if (usesSource && (!source || !sourcePoint)) {
    return FALSE;
  }
  OURBRUSHOBJ fixed;
  // These two results are constant black and constant white, and need neither source nor pattern.
  // They are drawn as a pattern copy (0xF0) with a solid brush of that colour, whatever brush the
  // call brought, so fixed must live as long as brush is used.
  if (r == 0x00 || r == 0xFF) {
    fixed.kind = kBrushKindSolid;
    fixed.solidColour = r == 0x00 ? kBlack : kWhite;
    brush = &fixed;
    r = 0xF0;
    c = Rop3Code(r);
  } else if (ropUsesPattern(r)) {
    if (!brush) {
      return FALSE;
    }
  } else {
    // The operation ignores the pattern, as 0xCC and 0x55 do, so no brush is realized and the draw
    // mode keeps its default colours.
    brush = nullptr;
  }
  if (!target) {
    return FALSE;
  }
  Realized b16(dc, kObjBrush);
  GetBrush16(dc, brush, &b16);
  DRAWMODE dm = drawModeFor(brush);
  if (usesSource) {
    // The subtraction is done in 64 bits, because the difference of two 32-bit edges can overflow
    // a LONG.
    const int64_t w = int64_t{target->right} - target->left, h = int64_t{target->bottom} - target->top;
    // The source point counts from the top, but the DIB's rows run bottom-up, so y is measured
    // from the bottom edge: height - (y + h). With a height of 100, y = 10 and h = 20, sy is 70.
    const int64_t sy = int64_t{source->height} + target->top - sourcePoint->y - target->bottom;
    return stretchSource(dc, source, clip, target->left, target->top, w, h, sourcePoint->x, sy, w, h, c,
                         b16.brush(), dm, static_cast<WORD>(text ? 1 : 0))
               ? TRUE
               : FALSE;
  }
  const QMRECT rect = rect16(*target);
  // A rectangle is passed as its two opposite corners, which is why the point count below is 2.
  const QMPOINT pts[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
  dm.Rop2 = Rop2FromRop3(r);
  // With rop4 = 0xAAF0 the background half is 0xAA, so the gaps of a hatch or pattern leave the
  // page as it is; with 0xF0F0 they are painted.
  dm.bkMode = dwROP4toROP3_BG(rop4) == kBgLeavesDestination ? kBkTransparent : kBkOpaque;
  return forEachClip(clip, [&](const QMRECT* cr) {
           return Output(dc, kOutputRectangle, 2, pts, nullptr, b16.brush(), &dm, cr, nullptr) != 0;
         })
             ? TRUE
             : FALSE;
}

// A missing source counts as nothing to draw and succeeds, while a missing rectangle fails the
// call. UMSendToCopyBits comes through here too, with a source rectangle the size of its
// destination.
BOOL UMStretchBlt(DeviceContext* dc, OURSURFOBJ* source, const OURCLIPOBJ* clip, const WireRect* dest,
                  const WireRect* src) {
  if (!source) {
    return TRUE;
  }
  if (!dest || !src) {
    return FALSE;
  }
  DRAWMODE dm = drawModeFor(nullptr);
  // Turns the top-down rectangle into a bottom-up start row, as UMBitBlt does: a height of 100 and
  // src->bottom of 30 give 70.
  const int64_t sy = int64_t{source->height} - src->bottom;
  return stretchSource(dc, source, clip, dest->left, dest->top, int64_t{dest->right} - dest->left,
                       int64_t{dest->bottom} - dest->top, src->left, sy, int64_t{src->right} - src->left,
                       int64_t{src->bottom} - src->top, kSrcCopy, nullptr, dm, 0)
             ? TRUE
             : FALSE;
}

// Serves fills, strokes and both together: a null stroke leaves the pen out, a null fill the
// brush. The path is flattened to 16-bit points, and its figures are drawn one after another, with
// the clip rectangles repeated for each figure.
BOOL UMStrokeAndFillPath(DeviceContext* dc, const OURPATHOBJ* path, const OURCLIPOBJ* clip,
                         const OURBRUSHOBJ* stroke, const BYTE* la, DWORD laBytes, const OURBRUSHOBJ* fill,
                         DWORD mix, DWORD options) {
  Polylines lines;
  if (!ProcessPathObj(path, &lines)) {
    jobFailure(dc, kErrBadStream);
    return FALSE;
  }
  // penStyle points into this buffer, so it stays in scope until the last Output call. Attributes
  // without style entries leave it empty, and penStyle is then null.
  std::vector<BYTE> style;
  if (la) {
    style = GetPenStyleFromLineAttributes(la, laBytes);
  }
  const auto* penStyle = style.empty() ? nullptr : reinterpret_cast<const _tagQMPENSTYLE*>(style.data());
  Realized pen(dc, kObjPen), brush(dc, kObjBrush);
  GetPen16(dc, stroke, &pen);
  GetBrush16(dc, fill, &brush);
  DRAWMODE dm = drawModeFor(fill);
  GetRop2AndBKModeFromMix(mix, &dm);
  const WORD outStyle = (options & 2) ? kOutputWindingPolygon : kOutputAlternatePolygon;
  size_t first = 0;
  for (int count : lines.counts) {
    const QMPOINT* pts = lines.points.data() + first;
    // Moves on by the full count, before the cap and the skip below, so that pts still matches its
    // figure next time round. The point count passed to Output is a WORD, hence the cap at 0xFFFF.
    first += static_cast<size_t>(count);
    const WORD n = static_cast<WORD>(std::min(count, 0xFFFF));
    if (n == 0) {
      continue;
    }
    const bool ok = forEachClip(clip, [&](const QMRECT* r) {
      // A styled outline with a fill takes two calls: first the fill without a pen and with an
      // opaque background, then the outline without a brush and with a transparent one, so that
      // the gaps of the line show the fill. The order matters, as the fill would otherwise cover
      // the outline.
      if (pen.pen() && penStyle) {
        if (brush.brush()) {
          DRAWMODE opaque = dm;
          opaque.bkMode = kBkOpaque;
          if (!Output(dc, outStyle, n, pts, nullptr, brush.brush(), &opaque, r, penStyle)) {
            return false;
          }
        }
        DRAWMODE transparent = dm;
        transparent.bkMode = kBkTransparent;
        return Output(dc, outStyle, n, pts, pen.pen(), nullptr, &transparent, r, penStyle) != 0;
      }
      return Output(dc, outStyle, n, pts, pen.pen(), brush.brush(), &dm, r, penStyle) != 0;
    });
    if (!ok) {
      return FALSE;
    }
  }
  return TRUE;
}

// On the record pass a paint's area is looked up once for all its
// rectangles: the union of the clip rectangles, kept as the job's preset
// scan object while the rectangles are drawn.
class PresetScanArea {
public:
  // The clip must not be null; UMPaint returns before this point when it is. With no driver block,
  // no current page, an empty clip or a scan pass under way, m_block is cleared and the object
  // does nothing, in its destructor as well.
  PresetScanArea(DeviceContext* dc, const OURCLIPOBJ* clip) : m_block(driverOf(dc)) {
    DDIPage* page = currentDDIPage(dc);
    if (!m_block || m_block->scanPass || !page || clip->totalRects == 0) {
      m_block = nullptr;
      return;
    }
    // The area starts inside out so that the first rectangle replaces every edge. Rectangles (10,
    // 10, 20, 20) and (50, 5, 60, 15) then give (10, 5, 60, 20).
    m_area.left = m_area.top = 0x7FFF;
    m_area.right = m_area.bottom = -0x8000;
    for (DWORD i = 0; i < clip->totalRects; ++i) {
      QMRECT r;
      if (GetClipRect(clip, i, &r)) {
        m_area.left = std::min(m_area.left, r.left);
        m_area.top = std::min(m_area.top, r.top);
        m_area.right = std::max(m_area.right, r.right);
        m_area.bottom = std::max(m_area.bottom, r.bottom);
      }
    }
    AskScanArea(dc, &page->pageData, &m_area);
    // Set after the lookup has filled the area. The driver block now points into this object,
    // which therefore cannot be copied and clears the pointer when it goes.
    m_block->presetScan = &m_area;
  }
  ~PresetScanArea() {
    if (m_block) {
      m_block->presetScan = nullptr;
    }
  }
  PresetScanArea(const PresetScanArea&) = delete;
  PresetScanArea& operator=(const PresetScanArea&) = delete;

private:
  DriverBlock* m_block;
  PSObject m_area{};
};

// The clip is itself the shape to paint: its rectangles are filled directly and Output gets no
// clip rectangle. Without a clip there is nothing to fill and the call succeeds.
BOOL UMPaint(DeviceContext* dc, const OURCLIPOBJ* clip, const OURBRUSHOBJ* brushObj, DWORD mix) {
  if (!clip) {
    return TRUE;
  }
  Realized brush(dc, kObjBrush);
  GetBrush16(dc, brushObj, &brush);
  DRAWMODE dm = drawModeFor(brushObj);
  GetRop2AndBKModeFromMix(mix, &dm);
  // Has to exist before the first Output call and last through the loop, since it is the
  // destructor that withdraws the preset area.
  const PresetScanArea preset(dc, clip);
  for (DWORD i = 0; i < clip->totalRects; ++i) {
    QMRECT r;
    if (!GetClipRect(clip, i, &r)) {
      return FALSE;
    }
    const QMPOINT pts[2] = {{r.left, r.top}, {r.right, r.bottom}};
    if (!Output(dc, kOutputRectangle, 2, pts, nullptr, brush.brush(), &dm, nullptr, nullptr)) {
      return FALSE;
    }
  }
  return TRUE;
}

// The line's colour comes from the pen made from the brush; the draw mode keeps its default black
// on white and takes just the mix.
BOOL UMLineTo(DeviceContext* dc, const OURCLIPOBJ* clip, const OURBRUSHOBJ* brushObj, LONG x1, LONG y1, LONG x2,
              LONG y2, DWORD mix) {
  Realized pen(dc, kObjPen);
  GetPen16(dc, brushObj, &pen);
  DRAWMODE dm = drawModeFor(nullptr);
  GetRop2AndBKModeFromMix(mix, &dm);
  const LPOINT a{x1, y1}, b{x2, y2};
  QMPOINT pts[4];
  int n = 0;
  // The 32-bit line is reduced to 16-bit points once, and the same points are then replayed for
  // each clip rectangle.
  ClipLineSegment32To16(&a, &b, pts, &n);
  return forEachClip(clip, [&](const QMRECT* r) {
           return Output(dc, kOutputPolyline, static_cast<WORD>(n), pts, pen.pen(), nullptr, &dm, r, nullptr) != 0;
         })
             ? TRUE
             : FALSE;
}

// Optional sub-blocks: unpacked only when the API block says they follow;
// the first that fails ends the handler.
bool clipIf(DeviceContext* dc, DWORD flag, std::unique_ptr<OURCLIPOBJ>* out) {
  // A clear flag succeeds and leaves *out as it was, null in the handlers here, which forEachClip
  // takes as unclipped.
  return !flag || UnpackClipObj(dc, out);
}
bool surfIf(DeviceContext* dc, DWORD flag, std::unique_ptr<OURSURFOBJ>* out) {
  return !flag || UnpackSurfObj(dc, out, 0);
}
bool pathIf(DeviceContext* dc, DWORD flag, std::unique_ptr<OURPATHOBJ>* out) {
  return !flag || UnpackPathObj(dc, out);
}

// The line-attributes sub-block at the read pointer (consumed).
bool takeLineAttributes(DeviceContext* dc, DWORD flag, const BYTE** la, DWORD* bytes) {
  *la = nullptr;
  *bytes = 0;
  if (!flag) {
    return true;
  }
  UMJobState* job = jobOf(dc);
  LineAttributesHeader h;
  if (!peekBlock(job, &h, sizeof h) || (h.id & kIdMask) != kLineAttributes) {
    return false;
  }
  // Dividing the remaining bytes avoids the overflow that multiplying an untested count by 4 could
  // cause. With 20 bytes after the header, up to 5 entries are accepted.
  if (h.styleCount > (bytesLeftInWrite(job) - sizeof h) / 4) {
    jobFailure(dc, kErrBadStream);
    return false;
  }
  const DWORD size = static_cast<DWORD>(lineAttributesSize(h.styleCount));
  if (size > bytesLeftInWrite(job)) {
    jobFailure(dc, kErrBadStream);
    return false;
  }
  *la = job->readPointer;
  *bytes = size;
  // *la was taken before this step and points straight into the job's buffer without a copy, so it
  // is valid only as long as that buffer. The stroke uses it within the same call, where
  // GetPenStyleFromLineAttributes copies what it needs.
  if (IncBufPtr(dc, size) < 0) {
    jobFailure(dc, kErrBadStream);
    return false;
  }
  return true;
}

// The sub-blocks of a stroke: line attributes, path and clip, in the order
// of the stream.
struct StrokeObjects {
  // Borrowed from the job's buffer, unlike the path and clip, which are owned here.
  const BYTE* la = nullptr;
  DWORD laBytes = 0;
  std::unique_ptr<OURPATHOBJ> path;
  std::unique_ptr<OURCLIPOBJ> clip;
  // The && chain fixes the reading order and stops at the first failure, after which the read
  // pointer no longer stands at the start of a known block.
  bool unpack(DeviceContext* dc, DWORD hasLineAttributes, DWORD hasPath, DWORD hasClip) {
    return takeLineAttributes(dc, hasLineAttributes, &la, &laBytes) && pathIf(dc, hasPath, &path) &&
           clipIf(dc, hasClip, &clip);
  }
};

// The sub-blocks of a blit: clip, mask and source, in the order of the
// stream (the mask is not drawn).
struct BlitObjects {
  std::unique_ptr<OURCLIPOBJ> clip;
  std::unique_ptr<OURSURFOBJ> mask, source;
  // The mask has to be unpacked even though it goes unused, because that moves the read pointer on
  // to the source.
  bool unpack(DeviceContext* dc, DWORD hasClip, DWORD hasMask, DWORD hasSource) {
    return clipIf(dc, hasClip, &clip) && surfIf(dc, hasMask, &mask) && surfIf(dc, hasSource, &source);
  }
};

// The API block of a call with a clip and one brush, its clip and its brush.
template <class Block>
bool takeClipAndBrush(DeviceContext* dc, Block* b, std::unique_ptr<OURCLIPOBJ>* clip, OURBRUSHOBJ* solid,
                      const OURBRUSHOBJ** brush) {
  // takeApi must come first, as it fills the flags tested next. brushOf reads nothing from the
  // stream, so it can come last. *brush may point to *solid, so the caller keeps both alive
  // together.
  return takeApi(dc, b) && clipIf(dc, b->hasClip, clip) && brushOf(dc, b->brushKind, b->brushValue, solid, brush);
}

// The pointer leads into the caller's API block, which has to outlive the call that uses it.
const WireRect* rectIf(DWORD flag, const WireRect& r) { return flag ? &r : nullptr; }
const WirePoint* pointIf(DWORD flag, const WirePoint& p) { return flag ? &p : nullptr; }

} // namespace

DWORD Rop3Code(BYTE r) {
  // The operation-encoding low words of the named raster operations.
  static const struct {
    BYTE rop;
    WORD low;
  } named[] = {{0x00, 0x0042}, {0x11, 0x00A6}, {0x33, 0x0008}, {0x44, 0x0328}, {0x55, 0x0009},
               {0x5A, 0x0049}, {0x66, 0x0046}, {0x88, 0x00C6}, {0xAA, 0x0029}, {0xBB, 0x0226},
               {0xC0, 0x00CA}, {0xCC, 0x0020}, {0xEE, 0x0086}, {0xF0, 0x0021}, {0xFB, 0x0A09},
               {0xFF, 0x0062}};
  // Codes missing from the table keep a low word of 0: 0xCC gives 0x00CC0020, while 0xB8 gives
  // 0x00B80000. The operation itself can be read back from bits 16 to 23, as UMBitBlt does.
  WORD low = 0;
  for (const auto& n : named) {
    if (n.rop == r) {
      low = n.low;
    }
  }
  return (DWORD{r} << 16) | low;
}

// The low byte of a ROP4 is the foreground operation and the next byte the background one. 0xAACC
// splits into 0x00CC0020 here and 0x00AA0029 below.
DWORD dwROP4toROP3_FG(DWORD rop4) { return Rop3Code(static_cast<BYTE>(rop4)); }
DWORD dwROP4toROP3_BG(DWORD rop4) { return Rop3Code(static_cast<BYTE>(rop4 >> 8)); }

void GetRop2AndBKModeFromMix(DWORD mix, DRAWMODE* dm) {
  dm->Rop2 = static_cast<WORD>(mix & 0xFF);
  // The second byte of the mix is the background operation, and 0x0B (R2_NOP) leaves the
  // destination alone. A mix of 0x0B0D gives Rop2 13 and a transparent background, 0x0D0D the same
  // Rop2 and an opaque one.
  dm->bkMode = ((mix >> 8) & 0xFF) == 0x0B ? kBkTransparent : kBkOpaque;
}

// Keeps the four results for S = 0: bits 0 and 1 (no pattern) and bits 4 and 5 (pattern), so it
// holds for operations that ignore the source. The + 1 is there because ROP2 codes start at 1.
// 0xF0 gives 12 + 1 = 13 (R2_COPYPEN), 0x5A gives 6 + 1 = 7 (R2_XORPEN).
WORD Rop2FromRop3(BYTE r) { return static_cast<WORD>(((((r >> 4) << 2) & 0xF) | (r & 3)) + 1); }

// Brings a surface into the form of a DIB: 16-bit and 32-bit pixels become 24-bit, red and blue
// are put in order and uncompressed rows run bottom-up. Without a conversion, s itself is changed
// and returned; otherwise the result belongs to *copy. The swap and top-down marks are cleared as
// they are dealt with, so a second pass does not undo the first.
OURSURFOBJ* FixSurf(OURSURFOBJ* s, std::unique_ptr<OURSURFOBJ>* copy) {
  if (!s) {
    return nullptr;
  }
  const WORD bpp = BMFtoBPP(s->format);
  OURSURFOBJ* target = s;
  if ((bpp == 16 || bpp == 32) && s->bits) {
    // A 24-bit copy, blue, green, red in each pixel. A 16-bit surface gives
    // its masks as three palette entries (red, green, blue); without them
    // it is 5-5-5.
    DWORD masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (bpp == 16 && s->palette.size() == 3) {
      std::copy_n(s->palette.begin(), 3, masks);
    }
    auto c = std::make_unique<OURSURFOBJ>();
    c->width = s->width;
    c->height = s->height;
    // DIB rows are padded to 4 bytes: a width of 5 needs 120 bits, and (120 + 31) / 32 * 4 gives
    // 16 bytes.
    c->stride = ((s->width * 24 + 31) / 32) * 4;
    c->byteCount = c->stride * s->height;
    c->unique = s->unique;
    c->format = 5;
    c->flags = s->flags;
    // The masks already put 16-bit channels in their places, so a later swap would reverse them.
    // 32-bit pixels are copied as they are and still need it.
    c->swapRedBlue = bpp == 32 ? s->swapRedBlue : 0;
    c->ownBits.assign(c->byteCount, 0);
    c->bits = c->ownBits.data();
    auto channel = [](DWORD v, DWORD mask) -> BYTE {
      // A zero mask has no lowest bit, and the loop below would not find one to stop at.
      if (mask == 0) {
        return 0;
      }
      int shift = 0;
      while (!((mask >> shift) & 1)) {
        ++shift;
      }
      // The mask shifted down is the channel's largest value, which is scaled to 255. For v =
      // 0x4000 and mask 0x7C00, the value is 16 of 31, giving 16 * 255 / 31 = 131.
      const DWORD max = mask >> shift;
      return static_cast<BYTE>(((v & mask) >> shift) * 255 / max);
    };
    for (DWORD y = 0; y < s->height; ++y) {
      const BYTE* in = s->bits + size_t{y} * s->stride;
      BYTE* out = c->bits + size_t{y} * c->stride;
      for (DWORD x = 0; x < s->width; ++x) {
        if (bpp == 16) {
          const DWORD v = DWORD{in[2 * x]} | DWORD{in[2 * x + 1]} << 8;
          out[3 * x] = channel(v, masks[2]);
          out[3 * x + 1] = channel(v, masks[1]);
          out[3 * x + 2] = channel(v, masks[0]);
        } else {
          // Takes the first three bytes of the pixel and drops the fourth.
          std::memcpy(out + 3 * x, in + 4 * x, 3);
        }
      }
    }
    *copy = std::move(c);
    target = copy->get();
  }
  // Run-length bits have no rows to flip or pixels to swap: only their
  // palette is put in order.
  const bool compressed = BMFtoCompression(target->format) != 0;
  if (target->swapRedBlue) {
    target->swapRedBlue = 0;
    if (BMFtoBPP(target->format) == 24 && target->bits) {
      for (DWORD y = 0; y < target->height; ++y) {
        BYTE* row = target->bits + size_t{y} * target->stride;
        for (DWORD x = 0; x < target->width; ++x) {
          std::swap(row[3 * x], row[3 * x + 2]);
        }
      }
    } else {
      for (DWORD& e : target->palette) {
        // Exchanges the lowest and third bytes and keeps the other two, so 0x00112233 becomes
        // 0x00332211.
        e = (e & 0xFF00FF00u) | ((e >> 16) & 0xFF) | ((e & 0xFF) << 16);
      }
    }
  }
  if ((target->flags & kSurfaceTopDown) && target->bits && target->height > 1 && !compressed) {
    std::vector<BYTE> tmp(target->stride);
    // Rows are exchanged in pairs from the outside in, and a middle row stays put: with 5 rows, 0
    // and 4 swap, then 1 and 3. The test for a height above 1 also keeps height - 1 from wrapping
    // at 0.
    for (DWORD a = 0, b = target->height - 1; a < b; ++a, --b) {
      BYTE* ra = target->bits + size_t{a} * target->stride;
      BYTE* rb = target->bits + size_t{b} * target->stride;
      std::memcpy(tmp.data(), ra, target->stride);
      std::memcpy(ra, rb, target->stride);
      std::memcpy(rb, tmp.data(), target->stride);
    }
    target->flags &= static_cast<WORD>(~kSurfaceTopDown);
  } else {
    target->flags &= static_cast<WORD>(~kSurfaceTopDown);
  }
  return target;
}

// Builds the pen style block: a WORD with the summed length, a WORD with the entry count, then the
// entries as DWORDs. Empty output means no style, which UMStrokeAndFillPath passes on as a null
// pointer. Style values 3, 2, 1 become 15, 10, 5, 15, 10, 5, with length 60 and count 6.
std::vector<BYTE> GetPenStyleFromLineAttributes(const BYTE* la, DWORD bytes) {
  LineAttributesHeader h;
  if (bytes < sizeof h) {
    return {};
  }
  std::memcpy(&h, la, sizeof h);
  if (h.styleCount == 0 || h.styleCount > (bytes - sizeof h) / 4) {
    return {};
  }
  std::vector<DWORD> entries;
  for (DWORD i = 0; i < h.styleCount; ++i) {
    LONG v;
    // Copied bytewise because la points into the stream, where a LONG need not be aligned.
    std::memcpy(&v, la + sizeof h + 4 * size_t{i}, 4);
    entries.push_back(static_cast<DWORD>(v) * 5);
  }
  if (entries.size() % 2) {
    // An odd sequence is entered twice, so dashes and gaps alternate.
    const std::vector<DWORD> once = entries;
    entries.insert(entries.end(), once.begin(), once.end());
  }
  if (h.flags & kLineAttrStartGap) {
    // A dash of length 0 in front turns the first real entry into a gap, and the 0 at the end
    // keeps the count even. Values 3 and 2 become 0, 15, 10, 0.
    entries.insert(entries.begin(), 0);
    entries.push_back(0);
  }
  if (entries.size() > 0xFFFF) {
    return {};
  }
  std::vector<BYTE> out(4 + 4 * entries.size());
  WORD length = 0;
  for (DWORD e : entries) {
    length = static_cast<WORD>(length + e);
  }
  const WORD count = static_cast<WORD>(entries.size());
  std::memcpy(out.data(), &length, 2);
  std::memcpy(out.data() + 2, &count, 2);
  std::memcpy(out.data() + 4, entries.data(), 4 * entries.size());
  return out;
}

BOOL UMSendToBitblt(DeviceContext* dc) {
  BitBltBlock b;
  if (!takeApi(dc, &b)) {
    return FALSE;
  }
  BlitObjects o;
  if (!o.unpack(dc, b.hasClip, b.hasMask, b.hasSource)) {
    return FALSE;
  }
  // Declared here because brush may point to it until UMBitBlt returns.
  OURBRUSHOBJ solid;
  const OURBRUSHOBJ* brush = nullptr;
  if (!brushOf(dc, b.brushKind, b.brushValue, &solid, &brush)) {
    return FALSE;
  }
  return UMBitBlt(dc, o.source.get(), o.clip.get(), rectIf(b.hasTarget, b.target),
                  pointIf(b.hasSourcePoint, b.sourcePoint), brush, b.rop4, b.text);
}

BOOL UMSendToStretchBlt(DeviceContext* dc) {
  StretchBltBlock b;
  if (!takeApi(dc, &b)) {
    return FALSE;
  }
  BlitObjects o;
  if (!o.unpack(dc, b.hasClip, b.hasMask, b.hasSource)) {
    return FALSE;
  }
  return UMStretchBlt(dc, o.source.get(), o.clip.get(), rectIf(b.hasDestination, b.destination),
                      rectIf(b.hasSourceRect, b.source));
}

BOOL UMSendToCopyBits(DeviceContext* dc) {
  CopyBitsBlock b;
  if (!takeApi(dc, &b)) {
    return FALSE;
  }
  std::unique_ptr<OURCLIPOBJ> clip;
  std::unique_ptr<OURSURFOBJ> source;
  if (!clipIf(dc, b.hasClip, &clip) || !UnpackSurfObj(dc, &source, 0)) {
    return FALSE; // CopyBits always carries its source
  }
  if (!b.hasSourcePoint || !b.hasDestination) {
    return FALSE;
  }
  const WireRect& d = b.destination;
  // CopyBits carries just a source point, so the rectangle takes its size from the destination and
  // nothing is scaled. Point (5, 5) with a destination from (100, 200) to (140, 230) gives (5, 5,
  // 45, 35). The sums are made in 64 bits and clamped, so an edge cannot wrap round.
  const WireRect src{b.sourcePoint.x, b.sourcePoint.y,
                     static_cast<LONG>(std::clamp<int64_t>(int64_t{b.sourcePoint.x} + d.right - d.left, INT32_MIN, INT32_MAX)),
                     static_cast<LONG>(std::clamp<int64_t>(int64_t{b.sourcePoint.y} + d.bottom - d.top, INT32_MIN, INT32_MAX))};
  return UMStretchBlt(dc, source.get(), clip.get(), &d, &src);
}

BOOL UMSendToFillPath(DeviceContext* dc) {
  FillPathBlock b;
  if (!takeApi(dc, &b)) {
    return FALSE;
  }
  std::unique_ptr<OURPATHOBJ> path;
  std::unique_ptr<OURCLIPOBJ> clip;
  if (!pathIf(dc, b.hasPath, &path) || !clipIf(dc, b.hasClip, &clip)) {
    return FALSE;
  }
  OURBRUSHOBJ solid;
  const OURBRUSHOBJ* brush = nullptr;
  if (!brushOf(dc, b.brushKind, b.brushValue, &solid, &brush)) {
    return FALSE;
  }
  // With no stroke brush or line attributes, no pen is realized and each figure takes one Output
  // call per clip rectangle.
  return UMStrokeAndFillPath(dc, path.get(), clip.get(), nullptr, nullptr, 0, brush, b.mix, b.options);
}

BOOL UMSendToStrokePath(DeviceContext* dc) {
  StrokePathBlock b;
  if (!takeApi(dc, &b)) {
    return FALSE;
  }
  StrokeObjects o;
  if (!o.unpack(dc, b.hasLineAttributes, b.hasPath, b.hasClip)) {
    return FALSE;
  }
  OURBRUSHOBJ solid;
  const OURBRUSHOBJ* brush = nullptr;
  if (!brushOf(dc, b.brushKind, b.brushValue, &solid, &brush)) {
    return FALSE;
  }
  return UMStrokeAndFillPath(dc, o.path.get(), o.clip.get(), brush, o.la, o.laBytes, nullptr, b.mix, 0);
}

BOOL UMSendToSFPath(DeviceContext* dc) {
  StrokeAndFillPathBlock b;
  if (!takeApi(dc, &b)) {
    return FALSE;
  }
  StrokeObjects o;
  if (!o.unpack(dc, b.hasLineAttributes, b.hasPath, b.hasClip)) {
    return FALSE;
  }
  // Stroke and fill may both be solid, so they need an object each; with a shared one, the fill
  // colour would overwrite the stroke's.
  OURBRUSHOBJ strokeSolid, fillSolid;
  const OURBRUSHOBJ *stroke = nullptr, *fill = nullptr;
  if (!brushOf(dc, b.strokeBrushKind, b.strokeBrushValue, &strokeSolid, &stroke) ||
      !brushOf(dc, b.fillBrushKind, b.fillBrushValue, &fillSolid, &fill)) {
    return FALSE;
  }
  return UMStrokeAndFillPath(dc, o.path.get(), o.clip.get(), stroke, o.la, o.laBytes, fill, b.fillMix,
                             b.fillOptions);
}

BOOL UMSendToPaint(DeviceContext* dc) {
  PaintBlock b;
  std::unique_ptr<OURCLIPOBJ> clip;
  OURBRUSHOBJ solid;
  const OURBRUSHOBJ* brush = nullptr;
  if (!takeClipAndBrush(dc, &b, &clip, &solid, &brush)) {
    return FALSE;
  }
  return UMPaint(dc, clip.get(), brush, b.mix);
}

BOOL UMSendToLineTo(DeviceContext* dc) {
  LineToBlock b;
  std::unique_ptr<OURCLIPOBJ> clip;
  OURBRUSHOBJ solid;
  const OURBRUSHOBJ* brush = nullptr;
  if (!takeClipAndBrush(dc, &b, &clip, &solid, &brush)) {
    return FALSE;
  }
  return UMLineTo(dc, clip.get(), brush, b.x1, b.y1, b.x2, b.y2, b.mix);
}

// Adds a brush to the job's list for later calls to name by its position, so records have to be
// appended in the order they arrive. The surfaces are read pattern first, then mask, and the
// record joins the list after both have been unpacked.
BOOL UMRealizeBrush(DeviceContext* dc) {
  RealizeBrushBlock b;
  UMJobState* job = jobOf(dc);
  if (!peekBlock(job, &b, sizeof b) || (b.id & kIdMask) != kRealizeBrush) {
    return FALSE;
  }
  if (IncBufPtr(dc, sizeof b) < 0) {
    jobFailure(dc, kErrNoMemory);
    return FALSE;
  }
  auto record = std::make_unique<OURBRUSHOBJ>();
  if (b.hatch >= kFirstPatternHatch && !UnpackSurfObj(dc, &record->pattern, 1)) {
    return FALSE;
  }
  if (b.hasMask == 1 && !UnpackSurfObj(dc, &record->mask, 1)) {
    return FALSE;
  }
  record->kind = b.hatch < kFirstPatternHatch ? kBrushKindHatch : kBrushKindPattern;
  record->hatch = b.hatch;
  record->foreground = b.foreground;
  record->background = b.background;
  // A 1-bit pattern with a palette takes its two colours from there, entry 0 as foreground and
  // entry 1 as background, in place of those in the block.
  if (record->kind == kBrushKindPattern && record->pattern && BMFtoBPP(record->pattern->format) == 1 &&
      record->pattern->palette.size() >= 2) {
    record->foreground = record->pattern->palette[0];
    record->background = record->pattern->palette[1];
  }
  if (!job->brushes) {
    job->brushes = new List;
  }
  if (job->brushes->Count() == 0xFFFF || job->brushes->AddTail(record.get()) != 0) {
    jobFailure(dc, kErrNoMemory);
    return FALSE;
  }
  // The list holds the record from here on, and FreeRealizedBrushes deletes it. Releasing it
  // before AddTail succeeded would leak it on failure.
  record.release();
  return TRUE;
}

BOOL UMSendToTextOut(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  TextPacket packet;
  // The packet's length is known only once CheckTextPacket has accepted it. The pointer then moves
  // by that length, which brings it to the clip that may follow.
  if (CheckTextPacket(readPtr(job, sizeof(TextOutHeader)), bytesLeftInWrite(job), &packet) != 0 ||
      IncBufPtr(dc, static_cast<DWORD>(packet.bytes.size())) < 0) {
    jobFailure(dc, kErrBadStream);
    return FALSE;
  }
  std::unique_ptr<OURCLIPOBJ> clip;
  if (packet.header()->hasClip && !UnpackClipObj(dc, &clip)) {
    return FALSE;
  }
  // A text call that could not be drawn has set the job error, which stops
  // the job's drawing; the call itself was taken.
  static_cast<void>(NTTextOut(dc, &packet, clip.get()));
  return TRUE;
}

// The list holds untyped pointers, so the records are deleted here through their real type before
// the list itself. Clearing the pointer makes a second call harmless and lets UMRealizeBrush start
// a new list, with ids from 0 again.
void FreeRealizedBrushes(UMJobState* job) {
  if (!job->brushes) {
    return;
  }
  while (void* p = job->brushes->GetHead()) {
    delete static_cast<OURBRUSHOBJ*>(p);
  }
  delete job->brushes;
  job->brushes = nullptr;
}

} // namespace vel::spool
