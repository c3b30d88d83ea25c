// Marking entry points, the bitmap cache and the job's teardown.
#include "marking.h"

#include "band_state.h"
#include "base/mem_object.h"
#include "core/virtual_printer.h"
#include "driver_block.h"
#include "job_state.h"
#include "object_cache.h"
#include "page_object.h"
#include "page_pool.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vel::spool {

namespace {

// Takes drawing calls for shapes and bitmaps, reduces each to what will really be drawn, and hands
// it to the current page: to the PS methods during the scan pass, otherwise to the DDI methods.
// Unscaled bitmap strips that adjoin are first gathered in a DIBCACHE and reach the page as one
// image. Output flushes that cache before it draws, which keeps the drawing order. The calls share
// the context's JobError: once it is negative, Output and StretchDIBitsWin16 draw nothing and
// return 0.
constexpr DWORD kWhite = 0x00FFFFFF;
constexpr LONG kErrCallFailed = kErrBadStream;
constexpr WORD kStyleScanlines = 4;
constexpr WORD kStylePolygonSet = 999;
constexpr SHORT kBrushSolid = 0, kBrushHollow = 1, kBrushHatched = 2, kBrushPattern = 3;
constexpr DWORD kNullPen = 5;

bool ropIn(WORD rop, std::initializer_list<WORD> set) { return std::find(set.begin(), set.end(), rop) != set.end(); }
// Only the low 24 bits count, so a colour with something in its top byte can still be white here.
bool isWhite(DWORD c) { return (c & 0xFFFFFF) == kWhite; }
bool isBlack(DWORD c) { return (c & 0xFFFFFF) == 0; }

bool isPatternBitmap(const QMBITMAP* p, BYTE planes, BYTE bits) {
  return p && p->bmPlanes == planes && p->bmBitsPixel == bits;
}

// Every pixel of a pattern of three 8-bit planes as a colour.
template <class F> bool allPixels(const QMBITMAP* p, F f) {
  for (int y = 0; y < p->bmHeight; ++y) {
    // The three planes are interleaved by row. With bmWidthBytes 8, row 2 starts at byte 48, and
    // its pixel 1 takes its low, middle and high colour bytes from 49, 57 and 65.
    const BYTE* row = p->bmBits + size_t{static_cast<size_t>(y)} * 3 * p->bmWidthBytes;
    for (int x = 0; x < p->bmWidth; ++x) {
      if (!f(DWORD{row[x]} | DWORD{row[p->bmWidthBytes + x]} << 8 | DWORD{row[2 * p->bmWidthBytes + x]} << 16)) {
        return false;
      }
    }
  }
  return true;
}

// A hatched or 1-bit pattern brush drawn in black and white, or a pattern of
// three 8-bit planes of pure black and pure white pixels.
bool blackAndWhitePattern(const GOPBRUSH* brush, const DRAWMODE* dm) {
  if (!brush) {
    return false;
  }
  const SHORT style = brush->logBrush.lbStyle;
  // A colour pattern is judged by its own pixels, so the draw mode plays no part and may be null.
  if (style == kBrushPattern && isPatternBitmap(brush->pattern, 3, 8)) {
    return allPixels(brush->pattern, [](DWORD c) { return isBlack(c) || isWhite(c); });
  }
  if (style == kBrushHatched || (style == kBrushPattern && isPatternBitmap(brush->pattern, 1, 1))) {
    // These patterns carry no colours of their own here: text and background colour must be one
    // black and one white, in either order. Without a draw mode the answer is false.
    return dm && ((isWhite(dm->LTextColor) && isBlack(dm->LbkColor)) ||
                  (isBlack(dm->LTextColor) && isWhite(dm->LbkColor)));
  }
  return false;
}

// Strips merged by the bitmap cache are drawn with a single draw mode, so a difference in any
// field compared here must end the merge. Comparing by field also keeps padding bytes out of it.
bool sameDrawMode(const DRAWMODE& a, const DRAWMODE& b) {
  return a.Rop2 == b.Rop2 && a.bkMode == b.bkMode && a.bkColor == b.bkColor && a.TextColor == b.TextColor &&
         std::equal(std::begin(a.breaks), std::end(a.breaks), std::begin(b.breaks)) && a.LbkColor == b.LbkColor &&
         a.LTextColor == b.LTextColor && a.ColorTransform == b.ColorTransform && a.StretchMode == b.StretchMode &&
         a.MiterLimit == b.MiterLimit;
}

// Bytes of one row of a DIB, rounded to 4 bytes; 64-bit so that no header
// can make it wrap.
uint64_t dibStride(const BITMAPINFOHEADER* h) {
  // A negative width counts as 0. For 5 pixels of 24 bits: 120 bits plus 31 is 151, divided by 32
  // is 4, times 4 gives 16 bytes.
  return (uint64_t{h->biBitCount} * static_cast<uint32_t>(std::max<LONG>(h->biWidth, 0)) + 31) / 32 * 4;
}
uint32_t dibRows(const BITMAPINFOHEADER* h) {
  // The height's sign only tells the row order. Subtracting in unsigned arithmetic also handles
  // the most negative LONG, which has no positive counterpart.
  return h->biHeight < 0 ? 0u - static_cast<uint32_t>(h->biHeight) : static_cast<uint32_t>(h->biHeight);
}

// The colour-table bytes behind a header (2, 16 or 256 entries, fewer when
// the colours-used count says so); 0 from 24 bits per pixel on.
DWORD colourTableBytes(const BITMAPINFOHEADER* h) {
  if (h->biBitCount >= 24 || h->biBitCount == 0) {
    return 0;
  }
  DWORD n = h->biBitCount <= 1 ? 2 : h->biBitCount <= 4 ? 16 : 256;
  // A larger colours-used count is ignored, so the result is at most 1024 bytes. At 4 bits per
  // pixel the table has 16 entries and 64 bytes, or 40 bytes when the header says 10 colours are
  // used.
  if (h->biClrUsed != 0 && h->biClrUsed < n) {
    n = h->biClrUsed;
  }
  return 4 * n;
}

// The table is taken to start right after the fixed header structure; the header's own size field
// is not consulted.
const BYTE* colourTableOf(const BITMAPINFOHEADER* h) { return reinterpret_cast<const BYTE*>(h) + sizeof *h; }

// The core's yield point between drawing calls; its failure becomes the job
// error (false).
bool yieldBetweenCalls(DeviceContext* dc) {
  const int32_t r = TvnYield(dc, 0, 0);
  if (r < 0) {
    dc->JobError = r;
    return false;
  }
  return true;
}

void setJobError(DeviceContext* dc, LONG code) {
  // The first error is kept: later failures are often only its consequences.
  if (dc->JobError >= 0) {
    dc->JobError = code;
  }
}

// Records the fill before the outline: the split of a call whose fill or
// pen is white, or whose black-and-white pattern is drawn opaque.
SHORT recordSplit(MarkingPage* page, DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, GOPPEN* pen,
                  GOPBRUSH* brush, DRAWMODE* dm, const QMRECT* clip, const _tagQMPENSTYLE* penStyle,
                  bool paintWhiteFirst) {
  SHORT r = 1;
  // An opaque black-and-white pattern gets a solid white fill of the same shape underneath. The
  // brush for it exists only for this one call, so it is realized here and freed before the result
  // is tested, which releases it on failure too.
  if (paintWhiteFirst) {
    const _tagLogBrush16 white{kBrushSolid, kWhite, 0, 0};
    BYTE logical[16] = {};
    std::memcpy(logical, &white, sizeof white);
    GOPBRUSH whiteBrush{};
    if (RealizeObject(dc, kObjBrush, logical, &whiteBrush) == 0) {
      return 0;
    }
    r = page->DDIOutput(dc, style, count, points, nullptr, &whiteBrush, dm, clip, penStyle, nullptr);
    RealizeObject(dc, kObjFreeBrush, nullptr, &whiteBrush);
    if (r == 0) {
      return 0;
    }
  }
  r = page->DDIOutput(dc, style, count, points, nullptr, brush, dm, clip, penStyle, nullptr);
  // The outline follows the fill because it has to lie on top. After a failed fill it is skipped,
  // so the 0 reaches the caller, which turns it into a job error.
  if (r != 0 && pen) {
    r = page->DDIOutput(dc, style, count, points, pen, nullptr, dm, clip, penStyle, nullptr);
  }
  return r;
}

// The job's page object as marking reaches it.
class DDIPageMarking final : public MarkingPage {
public:
  explicit DDIPageMarking(DDIPage* page) : m_page(page) {}
  WORD PSOutput(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
                const GOPBRUSH* brush, const DRAWMODE* dm, const QMRECT* clip, const _tagQMPENSTYLE* penStyle,
                const void* counts, PSObject* area) override {
    return m_page->PSOutput(dc, style, count, points, pen, brush, dm, clip, penStyle, counts, area);
  }
  SHORT DDIOutput(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, GOPPEN* pen, GOPBRUSH* brush,
                  DRAWMODE* dm, const QMRECT* clip, const _tagQMPENSTYLE* penStyle, const void* counts) override {
    // The page works on its own copies of points and clip (it scales them
    // per list); the clip is handed over as a copy all the same.
    QMRECT clipCopy{};
    if (clip) {
      clipCopy = *clip;
    }
    return m_page->DDIOutput(dc, style, count, const_cast<QMPOINT*>(points), pen, brush, dm, clip ? &clipCopy : nullptr,
                             const_cast<_tagQMPENSTYLE*>(penStyle), const_cast<void*>(counts));
  }
  WORD PSStretchDIBits(DeviceContext* dc, WORD flag, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy,
                       SHORT sw, SHORT sh, const void* bits, const BITMAPINFOHEADER* header, const void*, DWORD rop3,
                       const GOPBRUSH* brush, const DRAWMODE* dm, const QMRECT* clip, int text,
                       PSObject* area) override {
    // The coordinates change type but keep their bits: -1 goes over as 0xFFFF. The colour-use
    // argument is not passed on.
    return m_page->PSStretchDIBits(dc, flag, w(dx), w(dy), w(dw), w(dh), w(sx), w(sy), w(sw), w(sh), bits, header,
                                   nullptr, rop3, brush, dm, clip, text, area);
  }
  SHORT DDIStretchDIBits(DeviceContext* dc, WORD flag, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy,
                         SHORT sw, SHORT sh, const void* bits, const BITMAPINFOHEADER* header, const void* colourUse,
                         DWORD rop3, GOPBRUSH* brush, DRAWMODE* dm, const QMRECT* clip, int text) override {
    QMRECT clipCopy{};
    if (clip) {
      clipCopy = *clip;
    }
    return m_page->DDIStretchDIBits(dc, flag, w(dx), w(dy), w(dw), w(dh), w(sx), w(sy), w(sw), w(sh), 0, bits, header,
                                    colourUse, rop3, brush, dm, clip ? &clipCopy : nullptr, text);
  }

private:
  static WORD w(SHORT v) { return static_cast<WORD>(v); }
  DDIPage* m_page;
};

// The page a marking call goes to: a current page that is itself a marking
// page (a stand-in page), else the job's page object.
class PageMarks {
public:
  // With a null context, or no page of either kind, get() returns null and the callers treat the
  // marking as done.
  explicit PageMarks(DeviceContext* dc) {
    if (!dc) {
      return;
    }
    if (auto* own = dynamic_cast<MarkingPage*>(dc->CurrentPage)) {
      m_page = own;
    } else if (DDIPage* page = currentDDIPage(dc)) {
      m_adapter.emplace(page);
      // This points into the object itself, so a PageMarks must not be copied or moved, and the
      // page it returns is good only while it lives. Callers therefore keep it in a local for the
      // whole marking call.
      m_page = &*m_adapter;
    }
  }
  MarkingPage* get() const { return m_page; }

private:
  std::optional<DDIPageMarking> m_adapter;
  MarkingPage* m_page = nullptr;
};

} // namespace

// --- Output ------------------------------------------------------------------

SHORT Output(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, GOPPEN* pen, GOPBRUSH* brush,
             const DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE* penStyle) {
  if (DrawingTarget* target = testTargetOf(dc)) {
    return target->Output(dc, style, count, points, pen, brush, drawMode, clip, penStyle);
  }
  DriverBlock* d = driverOf(dc);
  // Before the scan nothing is drawn, yet the caller sees success and carries on.
  if (!d || d->bandState == kBandBeforeScan) {
    return 1;
  }
  if (dc->JobError < 0) {
    return 0;
  }
  // Held strips were drawn earlier than this shape and must reach the page before it. A failed
  // flush is not tested here; it stays in JobError, which is looked at again after the page call.
  FlushBitmapCache(dc);
  // The call's own draw mode: background forced opaque for pattern brushes.
  DRAWMODE dm{};
  DRAWMODE* dmp = nullptr;
  bool complex = false;
  if (drawMode) {
    dm = *drawMode;
    dmp = &dm;
    // The result of these four raster operations does not depend on pen or brush, so both are
    // dropped. Operation 11 then returns further down as having nothing to draw, while 1, 6 and 16
    // still go to the page with neither.
    if (ropIn(dm.Rop2, {1, 6, 11, 16})) {
      pen = nullptr;
      brush = nullptr;
    }
    // Operations outside this set combine with what is already on the page. They must not be split
    // with a white underlay, because the second pass would then read the white instead of the
    // original content.
    complex = !ropIn(dm.Rop2, {1, 4, 13, 16});
    // Only the local copy changes; the caller's draw mode stays as it was. Hatched brushes keep
    // the background mode they came with.
    if (brush && brush->logBrush.lbStyle == kBrushPattern) {
      dm.bkMode = kBkOpaque;
    }
  }
  const bool outlineOnly = style == kOutputPolyline || style == kStylePolygonSet;
  // A null pen draws no line. For outline-only styles nothing is left to do, and that counts as
  // success; other styles go on with just their fill.
  if (pen && pen->style == kNullPen) {
    if (outlineOnly) {
      return 1;
    }
    pen = nullptr;
  }
  if (brush && brush->logBrush.lbStyle == kBrushHollow) {
    // Scanlines are pure fill, so a hollow brush leaves nothing to draw.
    if (style == kStyleScanlines) {
      return 1;
    }
    brush = nullptr;
  }
  if (style == kStyleScanlines && brush) {
    pen = nullptr;
  }
  // This comes after the null-pen test, so an outline-only call gets here either with a visible
  // pen or with none at all.
  if (outlineOnly) {
    brush = nullptr;
  }
  // Without a draw mode the operation is unknown, so such a call goes to the page even with
  // neither pen nor brush.
  if (!pen && !brush && dmp && !ropIn(dm.Rop2, {1, 6, 16})) {
    return 1;
  }
  // Done after the reductions above, so that a pen or brush which will not be drawn adds no
  // colours to the page's palette.
  if (brush) {
    BrushCheckPage(brush, dc);
  }
  if (pen) {
    PenCheckPage(pen, dc);
  }
  // Unlike isWhite, this compares all 32 bits, so a colour with a non-zero top byte does not count
  // as white here.
  const bool whitePen = pen && pen->colour == kWhite;
  const bool whiteBrush = brush && brush->logBrush.lbStyle == kBrushSolid && brush->logBrush.lbColor == kWhite;
  const bool opaquePattern = blackAndWhitePattern(brush, dmp) && dmp && dm.bkMode == kBkOpaque && !complex;
  if (!yieldBetweenCalls(dc)) {
    return 0;
  }
  const PageMarks marks(dc);
  MarkingPage* page = marks.get();
  if (!page) {
    return 1; // no page to mark
  }
  SHORT r;
  // The scan pass gets the call whole; splitting applies only when the page is really recorded.
  if (d->scanPass) {
    r = static_cast<SHORT>(page->PSOutput(dc, style, count, points, pen, brush, dmp, clip, penStyle, nullptr, nullptr));
  } else if ((pen && brush && (whitePen || whiteBrush)) || opaquePattern) {
    r = recordSplit(page, dc, style, count, points, pen, brush, dmp, clip, penStyle, opaquePattern);
  } else {
    r = page->DDIOutput(dc, style, count, points, pen, brush, dmp, clip, penStyle, nullptr);
  }
  // An error set in the context overrides the page's return value. A plain 0 without one becomes
  // kErrCallFailed, which stops later drawing calls as well.
  if (dc->JobError < 0) {
    return 0;
  }
  if (r == 0) {
    dc->JobError = kErrCallFailed;
  }
  return r;
}

// --- StretchDIBitsWin16 ------------------------------------------------------

SHORT StretchDIBitsWin16(DeviceContext* dc, WORD flags, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy,
                         SHORT sw, SHORT sh, const void* bits, const SpoolBitmapInfoHeader* header,
                         const void* conversion, DWORD rop3, GOPBRUSH* brush, const DRAWMODE* drawMode,
                         const QMRECT* clip, WORD text) {
  if (DrawingTarget* target = testTargetOf(dc)) {
    return target->StretchDIBits(dc, flags, dx, dy, dw, dh, sx, sy, sw, sh, bits, header, conversion, rop3, brush,
                                 drawMode, clip, text);
  }
  if (!header || !drawMode) {
    return 0;
  }
  // The sums are made in 32 bits because a SHORT would overflow: dx 32000 with dw 2000 ends at
  // 34000. Edges that merely touch do not overlap, so a strip from 100 to 150 is outside a clip
  // whose left is 150.
  if (clip && (clip->left >= int32_t{dx} + dw || dx >= clip->right || clip->top >= int32_t{dy} + dh ||
               dy >= clip->bottom)) {
    return 0; // wholly clipped away
  }
  const uint32_t imageRows = dibRows(header);
  if (header->biCompression == 0) {
    // The bits must hold the rows the header gives them.
    const uint64_t bytes = dibStride(header) * header->biPlanes * imageRows;
    // The size is compared as 64 bits before it is narrowed for the pointer check. A biSizeImage
    // of 0 means the header gives no size, so then only the readable memory counts.
    if (bytes > 0xFFFFFFFFu || (header->biSizeImage != 0 && bytes > header->biSizeImage) ||
        !CSIsValidReadPtr(bits, static_cast<DWORD>(bytes))) {
      return 0;
    }
  }
  const BYTE r3 = static_cast<BYTE>(rop3 >> 16);
  // The byte is the operation's truth table, with the pattern selecting the upper or lower half.
  // SRCCOPY has 0xCC, whose halves are equal, so the brush is dropped; PATCOPY has 0xF0 and keeps
  // it. Dropping it also lets strips merge that differ only in an unused brush.
  if ((r3 >> 4) == (r3 & 0x0F)) {
    brush = nullptr; // the operation does not use the pattern
  }
  DriverBlock* d = driverOf(dc);
  if (!d || d->bandState == kBandBeforeScan) {
    return dh;
  }
  if (dc->JobError < 0) {
    return 0;
  }
  DRAWMODE dm = *drawMode;
  dm.bkMode = kBkOpaque;
  // Mirrored output is refused with -1, without setting a job error.
  if (dw < 0 || dh < 0) {
    return static_cast<SHORT>(0xFFFF);
  }
  const int32_t imageWidth = std::max<LONG>(header->biWidth, 0);
  const int32_t imageHeight = static_cast<int32_t>(std::min<uint32_t>(imageRows, 0x7FFFFFFF));
  if (sx < 0 || sx >= imageWidth || sy < 0 || sy >= imageHeight) {
    return 0;
  }
  // Rows past the image's end are cut and the destination shrinks in proportion. With 100 rows, sy
  // 90, sh 20 and dh 40, 10 rows remain and dh becomes 10 * 40 / 20 = 20. Since sy is inside the
  // image, sh is at least 2 here, so the division is defined. It needs the old sh, hence the order
  // of the two assignments.
  if (int32_t{sy} + sh - 1 >= imageHeight) {
    const int32_t rows = imageHeight - sy;
    dh = static_cast<SHORT>(rows * dh / sh);
    sh = static_cast<SHORT>(rows);
  }
  if (int32_t{sx} + sw - 1 >= imageWidth) {
    const int32_t columns = imageWidth - sx;
    dw = static_cast<SHORT>(columns * dw / sw);
    sw = static_cast<SHORT>(columns);
  }
  if (!yieldBetweenCalls(dc)) {
    return 0;
  }
  const PageMarks marks(dc);
  MarkingPage* page = marks.get();
  if (!page) {
    return dh; // no page to mark
  }
  // Converts the source row to a distance from the opposite edge: 100 rows with sy 10 and sh 30
  // give 60. It has to use the trimmed sh. A whole image gives 0, which the cache requires before
  // it will hold a strip.
  const SHORT bottomUp = static_cast<SHORT>(imageHeight - sy - sh);
  SHORT r;
  if (d->scanPass) {
    r = static_cast<SHORT>(page->PSStretchDIBits(dc, flags, dx, dy, dw, dh, sx, bottomUp, sw, sh, bits, header,
                                                 conversion, rop3, brush, &dm, clip, text, nullptr));
  } else if (d->bitmapCache && d->bitmapCache->StretchDIBits(flags, dx, dy, dw, dh, sx, bottomUp, sw, sh, bits,
                                                            header, conversion, rop3, brush, &dm, clip, text)) {
    r = dh;
  } else {
    r = page->DDIStretchDIBits(dc, flags, dx, dy, dw, dh, sx, bottomUp, sw, sh, bits, header, conversion, rop3, brush,
                               &dm, clip, text);
  }
  if (dc->JobError < 0) {
    jobFailure(dc, dc->JobError);
    return 0;
  }
  // A destination height of 0, which trimming can produce by rounding down, makes 0 a proper
  // result and not a failure.
  if (r == 0 && dh != 0) {
    dc->JobError = kErrCallFailed;
    jobFailure(dc, kErrCallFailed);
    return 0;
  }
  return r;
}

// --- DIBCACHE ----------------------------------------------------------------

DIBCACHE::DIBCACHE(DeviceContext* dc, DWORD size, LONG* err) : m_dc(dc) {
  m_buffer = static_cast<BYTE*>(NewPageBlock(dc, size));
  // Without a buffer the object stays usable but takes no strips; the size of 0 goes with that.
  m_bufferSize = m_buffer ? size : 0;
  if (err) {
    *err = m_buffer ? 0 : kErrNoMemory;
  }
}

DIBCACHE::~DIBCACHE() {
  // Draws what is still held, so the context and its page must outlive the cache.
  Flush();
  FreePageBlock(m_buffer);
}

bool DIBCACHE::continues(SHORT dx, SHORT dy, SHORT dw, SHORT sx, const BITMAPINFOHEADER* h, const BYTE* table,
                         DWORD tableBytes, DWORD rop3, const GOPBRUSH* brush, const DRAWMODE* dm,
                         bool* above) const {
  const BITMAPINFOHEADER& c = m_info.header;
  // One header, colour table, brush and draw mode serve the merged image, so a strip may differ
  // from it only in height, image size and vertical position. Brushes are compared by address, not
  // by content.
  if (h->biWidth != c.biWidth || h->biPlanes != c.biPlanes || h->biBitCount != c.biBitCount ||
      h->biClrUsed != c.biClrUsed || h->biClrImportant != c.biClrImportant || dw != static_cast<SHORT>(m_width) ||
      dx != m_destX || sx != m_sourceX || !sameDrawMode(*dm, m_drawMode) || rop3 != m_rop3 || brush != m_brush ||
      std::memcmp(table, m_info.table, tableBytes) != 0) {
    return false;
  }
  const int32_t height = c.biHeight;
  // Direction 0 is a single strip, 1 an image growing upward, 2 one growing downward; once set,
  // the other side is refused. For an image at y 100 with height 20, a strip of height 20 at y 80
  // is above and one at y 120 is below.
  if ((m_direction == 0 || m_direction == 1) && int32_t{dy} + h->biHeight == m_destY) {
    *above = true;
    return true;
  }
  if ((m_direction == 0 || m_direction == 2) && dy == int32_t{m_destY} + height) {
    *above = false;
    return true;
  }
  return false;
}

bool DIBCACHE::fits(DWORD bytes, bool above) const {
  const DWORD image = m_info.header.biSizeImage;
  if (above) {
    // Behind the image (which stays where it is, or at the buffer's start).
    return DWORD(m_imageStart - m_buffer) + image + bytes <= m_bufferSize;
  }
  // In front of the image, which moves to the end of the buffer on the
  // first strip below.
  const DWORD front = m_direction == 2 ? DWORD(m_imageStart - m_buffer) : m_bufferSize - image;
  return bytes <= front;
}

int DIBCACHE::StretchDIBits(WORD flag, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy, SHORT sw,
                            SHORT sh, const void* bits, const BITMAPINFOHEADER* header, const void*, DWORD rop3,
                            GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, int text) {
  const uint32_t rows = dibRows(header);
  const uint64_t bytes64 = dibStride(header) * header->biPlanes * rows;
  // Only a whole, unscaled, uncompressed, bottom-up image qualifies. Staying under half the buffer
  // leaves room for at least one more strip of the same size.
  bool cacheable = m_buffer && flag == 0 && text == 0 && sy == 0 && dw == sw && dh == sh && rows == uint32_t(sh) &&
                   dw > 0 && dh > 0 && header->biHeight > 0 && bytes64 < m_bufferSize / 2 &&
                   header->biCompression == 0 && bits && drawMode;
  if (cacheable && clip) {
    // A clip edge strictly inside the strip (other than the printable
    // area's edges) would cut it.
    const PUBLICPAGEDATA* data = m_dc->CurrentPageData;
    const int32_t pageWidth = data ? printableWidth(*data) : 0, pageHeight = data ? printableHeight(*data) : 0;
    // The merged image is later drawn without a clip, so a strip may be held only if its clip
    // would not cut it. For a strip from 0 to 100, a clip edge at 50 cuts and one at 100 does not.
    // The edges of the printable area are exempt.
    auto cuts = [](int32_t edge, int32_t from, int32_t to, int32_t pageEdge) {
      return edge > from && edge < to && edge != 0 && edge != pageEdge;
    };
    const int32_t right = int32_t{dx} + dw, bottom = int32_t{dy} + dh;
    if (cuts(clip->left, dx, right, pageWidth) || cuts(clip->right, dx, right, pageWidth) ||
        cuts(clip->top, dy, bottom, pageHeight) || cuts(clip->bottom, dy, bottom, pageHeight)) {
      cacheable = false;
    }
  }
  if (!cacheable) {
    // Strips held so far precede this bitmap, so they go out before the caller draws it itself.
    Flush();
    return 0;
  }
  const DWORD bytes = static_cast<DWORD>(bytes64);
  const DWORD tableBytes = colourTableBytes(header);
  const BYTE* table = colourTableOf(header);
  bool above = false;
  if (!empty() && (!continues(dx, dy, dw, sx, header, table, tableBytes, rop3, brush, drawMode, &above) ||
                   !fits(bytes, above))) {
    if (Flush() < 0) {
      return 0;
    }
  }
  if (empty()) {
    m_direction = 0;
    m_sourceX = sx;
    m_width = static_cast<WORD>(dw);
    m_destX = dx;
    m_destY = dy;
    m_info.header = *header;
    // Height and size start at 0 because the common code at the end adds each strip, the first one
    // included.
    m_info.header.biHeight = 0;
    m_info.header.biSizeImage = 0;
    std::memset(m_info.table, 0, sizeof m_info.table);
    std::memcpy(m_info.table, table, tableBytes);
    m_drawMode = *drawMode;
    m_rop3 = rop3;
    // Only the pointer is kept, so the brush must stay valid until the flush. The bits, colour
    // table and draw mode are copied.
    m_brush = brush;
    m_imageStart = m_buffer;
    HugeCopy(static_cast<const BYTE*>(bits), m_imageStart, bytes);
  } else if (above) {
    // A bottom-up image grows at its end when a strip comes on top.
    m_direction = 1;
    HugeCopy(static_cast<const BYTE*>(bits), m_imageStart + m_info.header.biSizeImage, bytes);
    m_destY = dy;
  } else {
    // Rows are stored bottom-up, so a lower strip belongs in front of the image. The image is
    // moved to the buffer's end once to make room. In a buffer of 1000 bytes, an image of 300
    // moves to offset 700 and a strip of 200 then goes to 500. The destination's top stays
    // unchanged.
    if (m_direction != 2) {
      BYTE* end = m_buffer + m_bufferSize - m_info.header.biSizeImage;
      std::memmove(end, m_imageStart, m_info.header.biSizeImage);
      m_imageStart = end;
      m_direction = 2;
    }
    m_imageStart -= bytes;
    HugeCopy(static_cast<const BYTE*>(bits), m_imageStart, bytes);
  }
  m_info.header.biHeight += header->biHeight;
  m_info.header.biSizeImage += bytes;
  return 1;
}

LONG DIBCACHE::Flush() {
  if (empty()) {
    return 0;
  }
  BYTE* image = m_imageStart;
  // Cleared before drawing, so the cache counts as empty whatever the outcome and the same strips
  // are not drawn twice.
  m_imageStart = nullptr;
  const SHORT height = static_cast<SHORT>(m_info.header.biHeight);
  const PageMarks marks(m_dc);
  MarkingPage* page = marks.get();
  // With no page or after a job error the held strips are dropped, and this is not reported as a
  // failure.
  if (!page || m_dc->JobError < 0) {
    return 0;
  }
  const SHORT width = static_cast<SHORT>(m_width);
  const SHORT r = page->DDIStretchDIBits(m_dc, 0, m_destX, m_destY, width, height, m_sourceX, 0, width, height, image,
                                         &m_info.header, nullptr, m_rop3, m_brush, &m_drawMode, nullptr, 0);
  if (r == 0 && height != 0) {
    setJobError(m_dc, kErrCallFailed);
    return kErrCallFailed;
  }
  return 0;
}

LONG CreateBitmapCache(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  // An existing cache is kept, so calling this again is harmless; without a driver block there is
  // nowhere to put one.
  if (!d || d->bitmapCache) {
    return 0;
  }
  LONG err = 0;
  auto* cache = new (std::nothrow) DIBCACHE(dc, DIBCACHE::kDefaultSize, &err);
  if (!cache) {
    return kErrNoMemory;
  }
  // The cache is attached to the driver block only once it has its buffer; a half-built one is
  // deleted here and the error goes to the caller.
  if (err < 0) {
    delete cache;
    return err;
  }
  d->bitmapCache = cache;
  return 0;
}

LONG FlushBitmapCache(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  return d && d->bitmapCache ? d->bitmapCache->Flush() : 0;
}

void HugeCopy(const BYTE* source, BYTE* destination, DWORD length) {
  while (length > 0) {
    DWORD n = std::min<DWORD>(length, 0xFFFF);
    // No piece crosses a 64 KB address boundary in either source or destination. A source ending
    // in 0xFFF0 gives a first piece of at most 16 bytes. Each limit is at least 1, so the loop
    // ends. The two ranges must not overlap.
    n = std::min<DWORD>(n, 0x10000 - static_cast<DWORD>(reinterpret_cast<uintptr_t>(source) & 0xFFFF));
    n = std::min<DWORD>(n, 0x10000 - static_cast<DWORD>(reinterpret_cast<uintptr_t>(destination) & 0xFFFF));
    std::memcpy(destination, source, n);
    source += n;
    destination += n;
    length -= n;
  }
}

// Hands the device pointer back as a context and returns 0 whatever the device is.
LONG IsMemoryBmp(void* device, DeviceContext** out) {
  if (out) {
    *out = static_cast<DeviceContext*>(device);
  }
  return 0;
}

// --- page checks ---------------------------------------------------------------

void BrushCheckPage(GOPBRUSH* brush, DeviceContext* dc) {
  // The stamp limits the work to once per page, however often the brush is used there.
  if (!brush || brush->pageStamp == dc->PageCounter) {
    return;
  }
  // Renderer brushes from another page are dropped before the new stamp is set; after that, the
  // record would pass as prepared for this page.
  HDeleteRBBrushes(brush, dc, true);
  brush->pageStamp = dc->PageCounter;
  const SHORT style = brush->logBrush.lbStyle;
  if (style == kBrushSolid || style == kBrushHatched) {
    CollectPaletteColour(dc, brush->logBrush.lbColor);
    CollectPaletteColour(dc, brush->logBrush.lbBkColor);
  } else if (style == kBrushPattern && isPatternBitmap(brush->pattern, 3, 8)) {
    // The callback returns true for each pixel so that allPixels does not stop early. Its result
    // is of no interest here.
    allPixels(brush->pattern, [dc](DWORD c) {
      CollectPaletteColour(dc, c);
      return true;
    });
  }
}

void PenCheckPage(GOPPEN* pen, DeviceContext* dc) {
  // Works like the brush check: the first use on a page drops the old renderer pen, then stamps
  // the record and registers its colour once.
  if (!pen || pen->pageStamp == dc->PageCounter) {
    return;
  }
  HDeletePen(pen, dc);
  pen->pageStamp = dc->PageCounter;
  CollectPaletteColour(dc, pen->colour);
}

} // namespace vel::spool
