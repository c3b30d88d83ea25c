// The recording page: the page handle the host owns, the page object with its
// band devices made on demand, and the spool writer that appends records
// through the host and keeps the id-to-offset index of the page's list.
#pragma once

#include <cstdint>

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/qm_bitmap.h"
#include "raster/qm_geometry.h"
#include "raster/render_api.h"
#include "raster/spool_format.h"

class RBPage;
class BandDevice;
class RplBitmap;
class GlyphSetBatch;

// Status codes kept in the handle. The first failure is what RBOpenPage and
// RBClosePage return.
inline constexpr SHORT kRBStatusGeometry = -2;
inline constexpr SHORT kRBStatusRenderType = -3;
inline constexpr SHORT kRBStatusNoMemory = -4;
inline constexpr SHORT kRBStatusSpoolWrite = -7;
inline constexpr SHORT kRBStatusLock = -9;

// Flags of every host block the recorder allocates.
inline constexpr WORD kRBAllocFlags = 0x62;

// The host allocates this block (RBOpenPage(NULL, ...) returns its size) and
// keeps it for the page's life. It holds pointers and stays in the process.
struct RBPageHandle {
  RBPage* page;
  RBPage* memoryBitmapPage;
  const void* palette;
  SHORT status;
  RBPACallbackTable callbacks;
};

// A realized brush as the object-realization calls leave it: the header image
// a direct page fills, the 16-byte brush part (style, colour, hatch,
// background, further word, little-endian), and where it was last spooled.
struct RBRealizedBrush {
  BYTE header[raster::kObjHeaderSize];
  BYTE part[16];
  DWORD pageId;
  DWORD objectId;
  // Pattern brushes: the 8 x 8 pattern as a shared RplBitmap, owned by the
  // brush and spooled under a new id on every page that uses the brush.
  // Null otherwise.
  RplBitmap* pattern;
};

// A realized pen: the caller's description (style, width x, width y,
// colour; 32-bit each) and the solid brush of its colour that fills polygon
// sets drawn with the pen.
struct RBRealizedPen {
  BYTE description[16];
  RBRealizedBrush brush;
};

inline constexpr WORD kRBBrushHollow = 1;
inline constexpr WORD kRBMinChunkLimit = 100;
inline constexpr WORD kRBMaxChunkLimit = 64974;
inline constexpr DWORD kRBChunkLimitReserve = 135262;

class RBPage {
 public:
  // Records the failure into the handle's status; check it after construction.
  RBPage(const PAGESTUFFtag* page, RenderType type, void* host, RBPageHandle* handle, bool direct, DWORD budget);
  ~RBPage();
  RBPage(const RBPage&) = delete;
  RBPage& operator=(const RBPage&) = delete;

  // Null when band is not below the band count or the device cannot be made.
  BandDevice* GetBandDevice(WORD band);
  // 1 written (or nothing to write), 0 failed (status set).
  int WriteObject(bool indexed, const BYTE* bytes, WORD length);
  DWORD NextObjectId() { return ++m_objectCounter; }
  DWORD PageId() const { return m_pageId; }
  void* HostContext() const { return m_host; }
  void SetHostContext(void* host) { m_host = host; }
  WORD BandHeight() const { return field16(raster::kPsBandHeight); }
  WORD BandCount() const { return field16(raster::kPsBandCount); }
  int IsDirect() const { return (m_flags & kFlagDirect) != 0; }
  void GetPageRect(QMRECT* out) const;
  void ResetBandCaches();
  // Once per drawing call: spans of one call share a span list per band.
  void NextSpanBatch();
  WORD SpanBatch() const { return m_spanBatch; }
  void MarkDrawn() { m_flags |= kFlagDrawn; }
  bool Drawn() const { return (m_flags & kFlagDrawn) != 0; }
  WORD ChunkLimit() const { return m_chunkLimit; }
  RenderType Type() const { return m_renderType; }
  DWORD SpoolSelector() const { return vel::loadLE32(&m_pageStuff.bytes[raster::kPsSpoolSelector]); }
  // The display-list brush reference of a realized brush (spools hatched and
  // pattern brushes on first use on this page).
  DWORD RealizeBrush(RBRealizedBrush* brush);
  // The same for the solid brush a realized pen carries.
  DWORD RealizeBrushAt(RBRealizedPen* pen) { return RealizeBrush(&pen->brush); }

  // Objects of a direct page. Display-list references are 32-bit, so a
  // direct page hands the renderer ids of its own table, never addresses:
  // AddDirectObject copies a record (its header then names the new id) and
  // returns the id, 0 when there is no memory (status -4). Lookups pin,
  // releases unpin; a removed object that is still pinned goes when its last
  // pin does.
  DWORD AddDirectObject(const BYTE* record, DWORD size);
  void RemoveDirectObject(DWORD id);
  BYTE* LookupDirectObject(DWORD id, DWORD* size);
  void ReleaseDirectObject(DWORD id);
  DWORD DirectObjectCount() const { return m_directCount; }

  QMBITMAP* MemoryBitmap() const { return m_memoryBitmap; }
  // A direct page takes a new bitmap of its render type.
  void SetMemoryBitmap(QMBITMAP* bitmap);
  bool Rotated() const { return m_pageStuff.bytes[raster::kPsRotated] != 0; }
  const PAGESTUFFtag* PageStuff() const { return &m_pageStuff; }
  WORD PageHeight() const { return field16(raster::kPsPrintableHeight); }
  WORD PageWidth() const { return field16(raster::kPsPrintableWidth); }
  void* TextContext() const { return m_textContext; }
  void SetTextContext(void* context) { m_textContext = context; }
  // The page's glyph-set batch; null when it could not be allocated.
  class GlyphSetBatch* GlyphSetBatch() const { return m_glyphRunBatch; }
  // Set around the text calls' bitmap recording.
  void SetTextBitmap(bool on) { m_textBitmap = on ? 1 : 0; }
  bool TextBitmap() const { return m_textBitmap != 0; }

  SHORT status() const { return m_handle->status; }
  void setStatus(SHORT status) { m_handle->status = status; }
  const RBPACallbackTable& callbacks() const { return m_handle->callbacks; }
  RBPageHandle* handle() const { return m_handle; }

 private:
  static constexpr DWORD kFlagDrawn = 1;
  static constexpr DWORD kFlagDirect = 2;

  WORD field16(uint32_t offset) const { return vel::loadLE16(&m_pageStuff.bytes[offset]); }
  BandDevice* CreateBandDevice(WORD band);
  bool FlushIndex();
  void SortIndex();
  struct DirectObject {
    DWORD id;
    BYTE* record;
    DWORD size;
    DWORD pins;
    bool removed;
  };
  DirectObject* findDirect(DWORD id);

  DWORD m_pageId = 0;
  DWORD m_flags = 0;
  void* m_host = nullptr;
  RBPAHandle m_devicesHandle = 0;
  BandDevice** m_devices = nullptr;
  DWORD m_objectCounter = 0;
  RBPAHandle m_indexHandle = 0;
  BYTE* m_index = nullptr;
  void* m_textContext = nullptr;
  RenderType m_renderType = 0;
  PAGESTUFFtag m_pageStuff{};
  WORD m_chunkLimit = 0;
  WORD m_spanBatch = 1;
  WORD m_realizedFont = 0;
  class GlyphSetBatch* m_glyphRunBatch = nullptr;
  BYTE m_textBitmap = 0;
  RBPageHandle* m_handle = nullptr;
  QMBITMAP* m_memoryBitmap = nullptr;
  DirectObject* m_direct = nullptr;
  DWORD m_directCount = 0;
  DWORD m_directCapacity = 0;
};

// The chunk limit for a budget and band count (clamped to 100 .. 64974).
WORD RBChunkLimit(DWORD budget, WORD bandCount);

// a x b / c rounded to nearest, halves away from zero; c = 0 gives 0x7FFF or
// -32767 by the sign of the product.
SHORT RBMulDiv(SHORT a, SHORT b, SHORT c);
// IntersectRect on the rectangles: 1 and the intersection, or 0 and an empty
// (all-zero) rectangle.
BOOL RBIntersectRect(QMRECT* out, const QMRECT* a, const QMRECT* b);
BOOL RBIsRectEmpty(const QMRECT* r);
// A rotated page records in the turned frame: the caller's pixel (x, y)
// becomes (height - 1 - y, x) and a rectangle (left, top, right, bottom)
// becomes (height - bottom, left, height - top, right), height being the
// caller's page height. The band axis is then the caller's x axis.
QMPOINT RBTurnPoint(QMPOINT p, SHORT height);
QMPOINT RBTurnPointBack(QMPOINT p, SHORT height);
QMRECT RBTurnRect(const QMRECT& r, SHORT height);

// GetClipBox of the device context, its box narrowed to 16 bits (saturated).
int RBGetClipBox(HDC dc, QMRECT* out);
// 1 for a memory bitmap (type word 0) of 1 plane of 1 bit or 3 planes of 8.
int RBIsSupportedBitmap(const QMBITMAP* bitmap);

// Where a drawing call draws: 0 the recording page (the target, a device,
// becomes its host context), 1 the handle's memory-bitmap page (made or
// given the bitmap), -1 a bitmap the recorder does not draw into (the call
// draws nothing), also when the memory-bitmap page cannot be made.
int RBSelectTarget(RBPageHandle* handle, void* target);
// The page a drawing call works on after RBSelectTarget: null for -1, and for
// a memory-bitmap page whose handle carries a failure.
RBPage* RBTargetPage(RBPageHandle* handle, void* target);

// Exports. A null handle returns sizeof(RBPageHandle). Null page, callbacks
// or host: -2. Else the status after building the page (0 opened).
VEL_EXPORT SHORT RBOpenPage(RBPageHandle* handle, const PAGESTUFFtag* page, RenderType type, const void* palette,
                            const RBPACallbackTable* callbacks, void* host, DWORD budget);
// -2 without handle, host or page; else writes the page's last chunks and
// index block and returns the status.
VEL_EXPORT SHORT RBClosePage(RBPageHandle* handle, void* host);
VEL_EXPORT void MODULE();

// The module-wide page counter (pages take it pre-incremented, never 0).
DWORD& RBPageCounter();
