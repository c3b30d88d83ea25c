// Marking: the two entry points through which every vector object and every
// bitmap of a page reaches the page (Output, StretchDIBitsWin16, declared in
// spoolside/drawing_target.h), the bitmap cache that merges an image sent as
// many strips into one recorded image (DIBCACHE), the page checks of
// realized objects, and the job's teardown (Disable). Runs on the job's
// spooler thread, under the "WritePrinter" mutex; no locks of its own.
#pragma once

#include "core/device_context.h"
#include "core/page_scan_info.h"
#include "platform/win_types.h"
#include "spoolside/win16_records.h"

namespace vel::spool {

// What marking asks of the job's current page: the scan-pass registration
// (area null) or area query of an object, and its recording on the record
// pass. Marking reaches the job's page object (DDIPage) through it; a
// current page that derives from it (beside the core's Page) is used as it
// is.
class MarkingPage {
public:
  virtual ~MarkingPage() = default;
  // counts: the point counts of a polygon set, or null. Always 1.
  virtual WORD PSOutput(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
                        const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip,
                        const _tagQMPENSTYLE* penStyle, const void* counts, PSObject* area) = 0;
  // 1 recorded, 0 failed, 0xFFFF the page has no list.
  virtual SHORT DDIOutput(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, GOPPEN* pen,
                          GOPBRUSH* brush, DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE* penStyle,
                          const void* counts) = 0;
  // Source y bottom-up. The source height.
  virtual WORD PSStretchDIBits(DeviceContext* dc, WORD flag, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx,
                               SHORT sy, SHORT sw, SHORT sh, const void* bits, const BITMAPINFOHEADER* header,
                               const void* colourUse, DWORD rop3, const GOPBRUSH* brush, const DRAWMODE* drawMode,
                               const QMRECT* clip, int text, PSObject* area) = 0;
  // Source y bottom-up. Rows drawn (non-zero) or 0 on failure.
  virtual SHORT DDIStretchDIBits(DeviceContext* dc, WORD flag, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx,
                                 SHORT sy, SHORT sw, SHORT sh, const void* bits, const BITMAPINFOHEADER* header,
                                 const void* colourUse, DWORD rop3, GOPBRUSH* brush, DRAWMODE* drawMode,
                                 const QMRECT* clip, int text) = 0;
};

// The job's strip-merging cache: strips of one image that adjoin (all
// upwards or all downwards) with the same geometry, header, colour table,
// draw mode, raster operation and brush are gathered in one buffer and
// recorded as one image when something else comes.
class DIBCACHE {
public:
  static constexpr DWORD kDefaultSize = 0x40000;
  // *err: 0, or -3 when the buffer cannot be had (the cache then takes
  // nothing).
  DIBCACHE(DeviceContext* dc, DWORD size, LONG* err);
  // Flushes, then frees the buffer.
  ~DIBCACHE();
  DIBCACHE(const DIBCACHE&) = delete;
  DIBCACHE& operator=(const DIBCACHE&) = delete;

  // StretchDIBitsWin16's arguments with source y bottom-up. 1 taken, 0 not
  // (the caller records the strip itself).
  int StretchDIBits(WORD flag, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy, SHORT sw, SHORT sh,
                    const void* bits, const BITMAPINFOHEADER* header, const void* colourUse, DWORD rop3,
                    GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, int text);
  // Records the cached image (if any) and empties the cache: 0, or -16 when
  // the page refused it (also stored as the job error).
  LONG Flush();

  bool empty() const { return m_imageStart == nullptr; }
  WORD cachedHeight() const { return static_cast<WORD>(m_info.header.biHeight); }

private:
  bool fits(DWORD bytes, bool above) const;
  bool continues(SHORT dx, SHORT dy, SHORT dw, SHORT sx, const BITMAPINFOHEADER* h, const BYTE* table,
                 DWORD tableBytes, DWORD rop3, const GOPBRUSH* brush, const DRAWMODE* dm, bool* above) const;

  DeviceContext* m_dc;
  BYTE* m_buffer = nullptr;
  DWORD m_bufferSize = 0;
  DWORD m_direction = 0; // 0 one strip, 1 strips grow upwards, 2 downwards
  SHORT m_sourceX = 0;
  WORD m_width = 0;
  SHORT m_destX = 0;
  SHORT m_destY = 0; // top row of the merged image
  // The header and the colour table behind it, as a DIB's are.
  struct {
    BITMAPINFOHEADER header;
    BYTE table[1024];
  } m_info{};
  BYTE* m_imageStart = nullptr;
  DRAWMODE m_drawMode{};
  DWORD m_rop3 = 0;
  GOPBRUSH* m_brush = nullptr;
};

// Makes the job's bitmap cache when it has none: 0, or the construction's
// error (no cache then).
LONG CreateBitmapCache(DeviceContext* dc);
// Flushes the job's bitmap cache (0 without one).
LONG FlushBitmapCache(DeviceContext* dc);

// Copies in pieces of at most 0xFFFF bytes that never cross a 64 KB
// boundary of either address. The ranges do not overlap.
void HugeCopy(const BYTE* source, BYTE* destination, DWORD length);

// Every target of this layer is the printer page: stores the device as the
// device context, 0.
LONG IsMemoryBmp(void* device, DeviceContext** out);

// A realized object used on a page other than the one it was stamped with
// loses its renderer objects (a brush keeps its pattern), takes the current
// page's stamp and, while the job palette is collected, enters its colours
// again.
void BrushCheckPage(GOPBRUSH* brush, DeviceContext* dc);
void PenCheckPage(GOPPEN* pen, DeviceContext* dc);

} // namespace vel::spool
