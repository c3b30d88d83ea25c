// Object realization of the spooler side: pens and brushes of the graphics
// engine become realized records (GOPPEN, GOPBRUSH) with their own pattern
// copies; velraster's renderer objects are made lazily for each list kind and
// colour treatment an object is drawn with; deleted objects are kept in a
// small per-page cache (GOCACHE) so that an object made and deleted for every
// call is realized once per page. Also the remaining 16-bit-interface
// exports of this group. Runs on the job's spooler thread, under the
// "WritePrinter" mutex; no locks of its own.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"
#include "raster/qm_bitmap.h"
#include "spoolside/drawing_target.h"

#include <vector>

struct RBPageHandle;

namespace vel::spool {

// RealizeObject's answer for a realized brush.
inline constexpr DWORD kBrushRealized = 0x8003;
// A pattern that is neither one 1-bit plane nor three 8-bit planes.
inline constexpr LONG kErrPatternFormat = -1601;
// A renderer object that could not be made (memory).
inline constexpr LONG kErrNoRendererObject = -3;
// Capacities of the object cache.
inline constexpr WORD kCachedBrushes = 50;
inline constexpr WORD kCachedPens = 10;

// List kinds and colour treatments: the indices of the renderer-handle
// tables.
inline constexpr WORD kListKinds = 4;
inline constexpr WORD kTreatments = 4;
inline constexpr WORD kTreatmentWhite = 3;

// The cache of deleted pens and brushes of the page being recorded. Entries
// are copies of the realized records, renderer handles included, in blocks
// of the page pool, ordered oldest first. Pattern brushes are never cached.
class GOCACHE {
public:
  GOCACHE(DeviceContext* dc, WORD brushes, WORD pens);
  // Deletes every entry with its renderer objects.
  ~GOCACHE();
  GOCACHE(const GOCACHE&) = delete;
  GOCACHE& operator=(const GOCACHE&) = delete;

  // 1 taken (the oldest entry makes room when the list is full), 0 refused.
  int CacheBrush(const GOPBRUSH* brush);
  int CachePen(const GOPPEN* pen);
  // 1 and the entry moved into *out when one has this (normalized) logical
  // brush or pen, else 0.
  int UnCacheBrush(GOPBRUSH* out, const _tagLogBrush16* logical);
  int UnCachePen(GOPPEN* out, const LogPen32* logical);

  size_t brushCount() const { return m_brushes.size(); }
  size_t penCount() const { return m_pens.size(); }

private:
  DeviceContext* m_dc;
  std::vector<GOPBRUSH*> m_brushes;
  WORD m_brushCapacity;
  std::vector<GOPPEN*> m_pens;
  WORD m_penCapacity;
};

// RealizeObject is declared in spoolside/drawing_target.h.
// The colour unchanged (also in *out); while the job palette is being
// collected the colour is entered in it.
DWORD ColorInfo(DeviceContext* dc, DWORD colour, DWORD* out);
// 16-bit-interface exports that do nothing: 1.
SHORT DeviceBitmap(DeviceContext* dc);
SHORT EnumObj(DeviceContext* dc);
SHORT ScanLR(DeviceContext* dc);
SHORT SetAttribute(DeviceContext* dc);

// The renderer object of a pen or brush for a list kind and colour
// treatment, made on first use from velraster's RBRealizeObject through the
// recording handle and kept in the record's table. Null after an error
// (which becomes the job error) or without a bound RBRealizeObject; kind and
// treatment outside 0..3 are refused (null).
void* CreateRBPen(RBPageHandle* recording, DeviceContext* dc, SHORT kind, SHORT treatment, GOPPEN* pen);
void* CreateRBBrush(RBPageHandle* recording, DeviceContext* dc, SHORT kind, SHORT treatment, GOPBRUSH* brush);

// Record set-up of RealizeObject: the normalized pen with the current page's
// stamp and an empty table.
void HCreatePen(DeviceContext* dc, const LogPen32* logical, GOPPEN* out);
// The brush record; kErrPatternFormat for a pattern velraster cannot draw
// (or one without memory for its copy: -3).
LONG HCreateBrush(DeviceContext* dc, const _tagLogBrush16* logical, const QMBITMAP* pattern, GOPBRUSH* out);
// Copies the logical brush and, for a pattern brush, its pattern into
// page-pool blocks: 0, kErrPatternFormat, or -3.
LONG HCopyABrush(DeviceContext* dc, const _tagLogBrush16* logical, const QMBITMAP* pattern, GOPBRUSH* out);
// Deletes every renderer object of the table (velraster deletes its part,
// the block is freed, the entry cleared).
void HDeletePen(GOPPEN* pen, DeviceContext* dc);
// The same for a brush; unless keepPattern, the pattern copy goes too.
void HDeleteRBBrushes(GOPBRUSH* brush, DeviceContext* dc, bool keepPattern);
void HDeleteBrushBitmap(GOPBRUSH* brush);
// The 8 x 8 pattern of a pattern brush as a bitmap (planes interleaved row
// by row, as velraster reads patterns).
struct LogBrushBitmap {
  QMBITMAP header;
  BYTE bits[3 * 8 * 8];
};
// The pattern of a pattern brush from RealizeObject's pattern argument: one
// or three planes of 1 or 8 bits, copied into *out; null when there is none
// or it has another format. Nothing else is taken for a pattern (a 16-bit
// global memory handle in the hatch field never is).
const QMBITMAP* GetLogBrushBitmap(const PatternBitmap8x8* pattern, LogBrushBitmap* out);
// Pattern conversions into page-pool blocks (null: no memory): one 8-bit
// plane to one 1-bit plane (128 or more sets the bit); three 1-bit planes to
// three 8-bit planes (a set bit is 0xFF).
QMBITMAP* Scale8To1DDB(DeviceContext* dc, const QMBITMAP* pattern);
QMBITMAP* Scale3To24DDB(DeviceContext* dc, const QMBITMAP* pattern);
// A pattern copy made by the functions above or HCopyABrush: its header and
// bits block are freed.
void FreePatternCopy(QMBITMAP* pattern);

// The logical brush as realization stores it: hatch 0 for solid and hollow
// brushes; a hatched brush with a hatch above 5 or its colour equal to its
// background (low 24 bits) becomes solid with hatch 0 and background 0.
_tagLogBrush16 NormalizeLogBrush(const _tagLogBrush16& logical);

// factor x value, saturated to -32768..32767.
SHORT SafeScaleSigned16(SHORT factor, SHORT value);

// The job's object cache, made on first use (null without a DriverBlock or
// memory).
GOCACHE* ObjectCacheOf(DeviceContext* dc);
// Deletes the job's object cache (the page object does it at every page).
void DeleteObjectCache(DeviceContext* dc);

// Entries of the job palette while it is collected (the palette of pages
// recorded as palette indices) and the palette mark of a colour used on the
// page.
void CollectPaletteColour(DeviceContext* dc, DWORD colour);
DWORD UsedPaletteMark(DeviceContext* dc, DWORD colour);

} // namespace vel::spool
