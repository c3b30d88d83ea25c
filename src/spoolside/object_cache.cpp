// Object realization and the object cache of the spooler side.
#include "object_cache.h"

#include "driver_block.h"
#include "job_state.h"
#include "marking.h"
#include "page_object.h"
#include "page_palette.h"
#include "page_pool.h"

#include <algorithm>
#include <cstring>

namespace vel::spool {

namespace {

// Turns logical pens and brushes into fixed-size records that the caller stores, and later into
// renderer objects made on demand for a list kind and colour treatment. RealizeObject builds a
// record or takes a matching one from the cache; on deletion the record goes back to the cache
// with its renderer objects, or is released together with them. CreateRBPen and CreateRBBrush fill
// the record's handle table one slot at a time, so a later request for the same kind and treatment
// reuses the object. Records are copied by value, while the handles and patterns they point to
// have a single owner that moves between the caller's record and the cache. Renderer objects,
// patterns and cache entries live in page-pool blocks and must be released through the functions
// here.
constexpr DWORD kWhite = 0x00FFFFFF;
constexpr DWORD kNearBlack = 0x00010000;
constexpr SHORT kBrushSolid = 0, kBrushHollow = 1, kBrushHatched = 2, kBrushPattern = 3;
// velraster's RBRealizeObject among the bound entry points.
constexpr int kRBRealizeObjectEntry = 6;

using RBRealizeFn = DWORD (*)(RBPageHandle*, void*, SHORT, const void*, void*, const void*);

// The entry is stored untyped in the driver block, so its signature has to match RBRealizeFn
// exactly. Callers must cope with null, which also comes back when there is no driver block.
RBRealizeFn realizeEntry(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  return d ? reinterpret_cast<RBRealizeFn>(d->entries[kRBRealizeObjectEntry]) : nullptr;
}

WORD currentPageNumber(const DeviceContext* dc) { return dc ? dc->PageCounter : 0; }

bool isBlack(DWORD colour) { return (colour & 0xFFFFFF) == 0; }
// Swaps black for the colour with red 0, green 0 and blue 1, so ordinary black does not reach the
// renderer as 0. The top byte is ignored in the test and dropped when the swap happens.
DWORD blackAsNearBlack(DWORD colour) { return isBlack(colour) ? kNearBlack : colour; }

void setJobError(DeviceContext* dc, LONG code) {
  // A negative JobError is kept, so the first failure of a job is not overwritten by the ones that
  // follow from it.
  if (dc && dc->JobError >= 0) {
    dc->JobError = code;
  }
}

// The colour class flags of one colour, accumulated (a flag once set stays).
struct ColourClasses {
  bool neutral = false, grey = false, chromatic = false;
  void add(DWORD colour) {
    const BYTE r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    // Equal components mean no hue: 0x000000 and 0xFFFFFF count as neutral, 0x808080 as grey, and
    // 0x0000FF, pure red, as chromatic. A pattern can end up with all three flags set.
    if (r == g && g == b) {
      (r == 0 || r == 255 ? neutral : grey) = true;
    } else {
      chromatic = true;
    }
  }
};

// Brings equivalent pens to one form so that they match in the cache. Style 6 with width 1 becomes
// style 0 with width 1. A negative width is tested last and wins: style 6 with width -3 ends as
// style 5 with width 0.
LogPen32 normalizedPen(const LogPen32& in) {
  LogPen32 p = in;
  if (p.style == 6 && p.width <= 1) {
    p.style = 0;
  }
  if (p.width < 0) {
    p.style = 5;
    p.width = 0;
  }
  return p;
}

} // namespace

_tagLogBrush16 NormalizeLogBrush(const _tagLogBrush16& in) {
  _tagLogBrush16 lb = in;
  // A hatch outside the range, or one whose two colours agree in their low 24 bits, looks like a
  // plain fill. Clearing the hatch and background as well lets such brushes share one cache entry.
  if (lb.lbStyle == kBrushHatched && (lb.lbHatch > 5 || (lb.lbColor & 0xFFFFFF) == (lb.lbBkColor & 0xFFFFFF))) {
    lb.lbStyle = kBrushSolid;
    lb.lbHatch = 0;
    lb.lbBkColor = 0;
  }
  if (lb.lbStyle == kBrushSolid || lb.lbStyle == kBrushHollow) {
    lb.lbHatch = 0;
  }
  return lb;
}

namespace {

// Compares field by field, so both sides must already be normalized; otherwise equal-looking
// brushes miss each other.
bool sameLogBrush(const _tagLogBrush16& a, const _tagLogBrush16& b) {
  return a.lbStyle == b.lbStyle && a.lbColor == b.lbColor && a.lbHatch == b.lbHatch && a.lbBkColor == b.lbBkColor;
}

bool isPatternFormat(const QMBITMAP* p, BYTE planes, BYTE bits) {
  return p && p->bmPlanes == planes && p->bmBitsPixel == bits;
}

// Rounds a row up to whole 16-bit words. Eight 1-bit pixels take (8 + 15) / 16 * 2 = 2 bytes, 17
// take 4, and eight 8-bit pixels take 8.
WORD evenStride(const QMBITMAP* p) {
  const DWORD rowBits = DWORD{p->bmWidth} * p->bmBitsPixel;
  return static_cast<WORD>(((rowBits + 15) / 16) * 2);
}

// A pattern header and bits in page-pool blocks, rows of `stride` bytes,
// planes interleaved per row as in the pattern.
QMBITMAP* newPattern(DeviceContext* dc, const QMBITMAP& shape, WORD stride) {
  auto* header = static_cast<QMBITMAP*>(NewPageBlock(dc, sizeof(QMBITMAP)));
  if (!header) {
    return nullptr;
  }
  *header = shape;
  // The shape was copied whole, so it still carries the source's stride, plane size and bits
  // pointer. These must be replaced, or the new header would describe and later free memory of the
  // source.
  header->bmWidthBytes = stride;
  header->bmPlaneSize = DWORD{stride} * shape.bmHeight;
  header->bmDC = nullptr;
  header->bmSegmentIndex = header->bmScanSegment = header->bmFillBytes = 0;
  const DWORD bytes = DWORD{stride} * shape.bmPlanes * shape.bmHeight;
  header->bmBits = static_cast<BYTE*>(NewPageBlock(dc, bytes));
  if (!header->bmBits) {
    // Header and bits are two separate blocks; giving back the header here means the caller gets
    // either both or nothing.
    FreePageBlock(header);
    return nullptr;
  }
  return header;
}

const BYTE* patternRow(const QMBITMAP* p, int row, int plane) {
  // With rows interleaved by plane, row 2 of plane 1 in a three-plane pattern of stride 8 starts
  // at (2 * 3 + 1) * 8 = 56.
  return p->bmBits + (size_t{static_cast<size_t>(row)} * p->bmPlanes + plane) * p->bmWidthBytes;
}
BYTE* patternRow(QMBITMAP* p, int row, int plane) {
  return p->bmBits + (size_t{static_cast<size_t>(row)} * p->bmPlanes + plane) * p->bmWidthBytes;
}

// Every pixel of a pattern of three 8-bit planes as a colour (plane 0 red,
// 1 green, 2 blue).
template <class F> void forEachPixel(const QMBITMAP* p, F f) {
  for (int y = 0; y < p->bmHeight; ++y) {
    const BYTE *r = patternRow(p, y, 0), *g = patternRow(p, y, 1), *b = patternRow(p, y, 2);
    for (int x = 0; x < p->bmWidth; ++x) {
      f(DWORD{r[x]} | DWORD{g[x]} << 8 | DWORD{b[x]} << 16);
    }
  }
}

QMBITMAP* copyPattern(DeviceContext* dc, const QMBITMAP* p) {
  QMBITMAP* c = newPattern(dc, *p, evenStride(p));
  if (!c) {
    return nullptr;
  }
  // The strides may differ: an 8-pixel 1-bit row has 1 byte in the view from GetLogBrushBitmap and
  // 2 in the copy. Taking the smaller keeps the copy inside both rows.
  const WORD rowBytes = std::min(c->bmWidthBytes, p->bmWidthBytes);
  for (int y = 0; y < p->bmHeight; ++y) {
    for (int plane = 0; plane < p->bmPlanes; ++plane) {
      std::memcpy(patternRow(c, y, plane), patternRow(p, y, plane), rowBytes);
    }
  }
  return c;
}

// Deletes one renderer handle table: velraster gives back what it holds
// (no recording page is needed for that, so none is passed: the page the
// object was made on may be gone), then the block is freed.
void deleteTable(RendererHandleTable& table, DeviceContext* dc, SHORT style) {
  const RBRealizeFn rb = realizeEntry(dc);
  for (auto& row : table) {
    for (void*& entry : row) {
      if (!entry) {
        continue;
      }
      if (rb) {
        // The renderer must see the object before its block goes, because the object is stored in
        // that block. Without an entry point the block is still freed.
        rb(nullptr, dc, style, entry, entry, nullptr);
      }
      FreePageBlock(entry);
      // Clearing the slot makes a second pass over the table harmless and lets CreateRBPen or
      // CreateRBBrush build the object again.
      entry = nullptr;
    }
  }
}

// Both indices go straight into the handle table, so they are checked against its two dimensions
// before any slot is touched.
bool validIndices(SHORT kind, SHORT treatment) {
  return kind >= 0 && kind < kListKinds && treatment >= 0 && treatment < kTreatments;
}

// Sets the current page data's colour-control word for the duration of a
// renderer realization.
class ColourControlScope {
public:
  // The treatment reaches the renderer through shared page data, not as an argument. The
  // destructor puts the old word back on every return path; with no page data the scope does
  // nothing.
  ColourControlScope(DeviceContext* dc, SHORT treatment) : m_data(dc ? dc->CurrentPageData : nullptr) {
    if (m_data) {
      m_saved = m_data->ColorControl;
      m_data->ColorControl = static_cast<WORD>(treatment);
    }
  }
  ~ColourControlScope() {
    if (m_data) {
      m_data->ColorControl = m_saved;
    }
  }
  ColourControlScope(const ColourControlScope&) = delete;
  ColourControlScope& operator=(const ColourControlScope&) = delete;

private:
  PUBLICPAGEDATA* m_data;
  WORD m_saved = 0;
};

// The renderer object of a prepared description in a new page-pool block.
void* realizeRenderer(RBPageHandle* recording, DeviceContext* dc, SHORT style, const BYTE (&description)[16],
                      const QMBITMAP* pattern) {
  const RBRealizeFn rb = realizeEntry(dc);
  if (!rb) {
    return nullptr;
  }
  // The renderer is called twice: with no block it reports the size it needs, with a block it
  // builds the object there. Both calls must get the same description and pattern, or the size may
  // not fit.
  const DWORD size = rb(recording, dc, style, description, nullptr, pattern);
  if (size == 0) {
    return nullptr;
  }
  void* block = NewPageBlock(dc, size);
  if (!block) {
    setJobError(dc, kErrNoRendererObject);
    return nullptr;
  }
  // Zero from the second call means nothing was built, so the block is freed and the caller's slot
  // stays null, leaving a later request free to try again.
  if (rb(recording, dc, style, description, block, pattern) == 0) {
    FreePageBlock(block);
    return nullptr;
  }
  return block;
}

} // namespace

// --- GOCACHE ---------------------------------------------------------------

GOCACHE::GOCACHE(DeviceContext* dc, WORD brushes, WORD pens)
    : m_dc(dc), m_brushCapacity(brushes), m_penCapacity(pens) {
  m_brushes.reserve(brushes);
  m_pens.reserve(pens);
}

GOCACHE::~GOCACHE() {
  // The vectors hold plain pointers, so the contents of an entry are released first and then its
  // block. The device context must still be usable here, because the renderer entry is looked up
  // through it.
  for (GOPBRUSH* b : m_brushes) {
    HDeleteRBBrushes(b, m_dc, false);
    FreePageBlock(b);
  }
  for (GOPPEN* p : m_pens) {
    HDeletePen(p, m_dc);
    FreePageBlock(p);
  }
}

int GOCACHE::CacheBrush(const GOPBRUSH* brush) {
  // Pattern brushes are refused, since the logical brush alone does not tell two patterns apart.
  // Zero capacity is refused too, because the eviction below would take the front of an empty
  // vector. A 0 result leaves ownership with the caller.
  if (!brush || brush->logBrush.lbStyle == kBrushPattern || m_brushCapacity == 0) {
    return 0;
  }
  auto* entry = static_cast<GOPBRUSH*>(NewPageBlock(m_dc, sizeof(GOPBRUSH)));
  if (!entry) {
    return 0;
  }
  // New entries go to the back, so the front is the one returned longest ago. With room for two,
  // adding A, B and C drops A. The new block is obtained first, so a failed allocation evicts
  // nothing.
  if (m_brushes.size() >= m_brushCapacity) {
    GOPBRUSH* oldest = m_brushes.front();
    m_brushes.erase(m_brushes.begin());
    HDeleteRBBrushes(oldest, m_dc, false);
    FreePageBlock(oldest);
  }
  *entry = *brush;
  m_brushes.push_back(entry);
  return 1;
}

int GOCACHE::CachePen(const GOPPEN* pen) {
  if (!pen || m_penCapacity == 0) {
    return 0;
  }
  auto* entry = static_cast<GOPPEN*>(NewPageBlock(m_dc, sizeof(GOPPEN)));
  if (!entry) {
    return 0;
  }
  if (m_pens.size() >= m_penCapacity) {
    GOPPEN* oldest = m_pens.front();
    m_pens.erase(m_pens.begin());
    HDeletePen(oldest, m_dc);
    FreePageBlock(oldest);
  }
  *entry = *pen;
  // The entry now owns the renderer objects in the copied handle table; the caller must drop its
  // own pointers, as deleteObject does.
  m_pens.push_back(entry);
  return 1;
}

int GOCACHE::UnCacheBrush(GOPBRUSH* out, const _tagLogBrush16* logical) {
  if (!out || !logical) {
    return 0;
  }
  for (auto it = m_brushes.begin(); it != m_brushes.end(); ++it) {
    if (sameLogBrush((*it)->logBrush, *logical)) {
      GOPBRUSH* entry = *it;
      // A hit leaves the cache, so two live records do not share renderer objects. Just the
      // entry's own block is freed; the handles it pointed to pass to the caller with the copy.
      m_brushes.erase(it);
      *out = *entry;
      FreePageBlock(entry);
      return 1;
    }
  }
  return 0;
}

int GOCACHE::UnCachePen(GOPPEN* out, const LogPen32* logical) {
  if (!out || !logical) {
    return 0;
  }
  // Cached pens hold the normalized logical pen, so the request is
  // normalized the same way before it is compared.
  const LogPen32 want = normalizedPen(*logical);
  for (auto it = m_pens.begin(); it != m_pens.end(); ++it) {
    const GOPPEN* p = *it;
    // A record keeps two widths, and HCreatePen sets both from the single logical width, so both
    // are compared with it.
    if (p->style == want.style && p->widthX == want.width && p->widthY == want.width && p->colour == want.colour) {
      GOPPEN* entry = *it;
      m_pens.erase(it);
      *out = *entry;
      FreePageBlock(entry);
      return 1;
    }
  }
  return 0;
}

GOCACHE* ObjectCacheOf(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return nullptr;
  }
  // The cache is made at first use. If that allocation fails the result is null, and callers carry
  // on without caching.
  if (!d->objectCache) {
    d->objectCache = new (std::nothrow) GOCACHE(dc, kCachedBrushes, kCachedPens);
  }
  return d->objectCache;
}

void DeleteObjectCache(DeviceContext* dc) {
  if (DriverBlock* d = driverOf(dc)) {
    delete d->objectCache;
    // The pointer is cleared so that a later ObjectCacheOf makes a new cache instead of returning
    // the deleted one.
    d->objectCache = nullptr;
  }
}

// --- palette entries ---------------------------------------------------------

void CollectPaletteColour(DeviceContext* dc, DWORD colour) {
  const DriverBlock* d = driverOf(dc);
  if (d && d->paletteCollection) {
    // The lookup is made for its effect on the palette, so the index itself is dropped. Outside a
    // collection pass the palette is left alone.
    static_cast<void>(GetPaletteIndex(dc, colour));
  }
}

DWORD UsedPaletteMark(DeviceContext* dc, DWORD colour) {
  return static_cast<DWORD>(GetUsedPaletteIndex(dc, colour));
}

// --- records -----------------------------------------------------------------

void HCreatePen(DeviceContext* dc, const LogPen32* logical, GOPPEN* out) {
  const LogPen32 p = normalizedPen(*logical);
  GOPPEN pen{};
  pen.style = p.style;
  pen.widthX = p.width;
  pen.widthY = p.width;
  pen.colour = p.colour;
  pen.pageStamp = currentPageNumber(dc);
  ColourClasses c;
  c.add(p.colour);
  pen.neutral = c.neutral;
  pen.grey = c.grey;
  pen.chromatic = c.chromatic;
  *out = pen;
}

// The record gets its own copy of the pattern, so the caller may free the source afterwards. On an
// error the pattern is null, which HDeleteBrushBitmap accepts.
LONG HCopyABrush(DeviceContext* dc, const _tagLogBrush16* logical, const QMBITMAP* pattern, GOPBRUSH* out) {
  out->logBrush = *logical;
  out->pattern = nullptr;
  if (logical->lbStyle != kBrushPattern) {
    return 0;
  }
  if (!isPatternFormat(pattern, 1, 1) && !isPatternFormat(pattern, 3, 8)) {
    return kErrPatternFormat;
  }
  out->pattern = copyPattern(dc, pattern);
  out->logBrush.lbColor = 0;
  return out->pattern ? 0 : kErrNoMemory;
}

LONG HCreateBrush(DeviceContext* dc, const _tagLogBrush16* logical, const QMBITMAP* pattern, GOPBRUSH* out) {
  const LONG r = HCopyABrush(dc, logical, pattern, out);
  out->pageStamp = currentPageNumber(dc);
  // A new brush must start with an empty handle table, since a stray value would be taken for a
  // finished renderer object. The colour flags are not touched, so realizeBrush can set them
  // beforehand.
  std::memset(out->handles, 0, sizeof out->handles);
  return r;
}

void HDeletePen(GOPPEN* pen, DeviceContext* dc) {
  if (pen) {
    deleteTable(pen->handles, dc, -1);
  }
}

// With keepPattern the renderer objects go but the pattern stays, so CreateRBBrush can still
// rebuild them from the record.
void HDeleteRBBrushes(GOPBRUSH* brush, DeviceContext* dc, bool keepPattern) {
  if (!brush) {
    return;
  }
  deleteTable(brush->handles, dc, -2);
  if (!keepPattern) {
    HDeleteBrushBitmap(brush);
  }
}

void HDeleteBrushBitmap(GOPBRUSH* brush) {
  if (brush && brush->pattern) {
    FreePatternCopy(brush->pattern);
    brush->pattern = nullptr;
  }
}

void FreePatternCopy(QMBITMAP* pattern) {
  if (pattern) {
    FreePageBlock(pattern->bmBits);
    FreePageBlock(pattern);
  }
}

// The returned header is a view inside the caller's buffer and must not outlive it or be passed to
// FreePatternCopy. Anything but 1 or 3 planes of 1 or 8 bits gives null.
const QMBITMAP* GetLogBrushBitmap(const PatternBitmap8x8* pattern, LogBrushBitmap* out) {
  if (!pattern || (pattern->planes != 1 && pattern->planes != 3) ||
      (pattern->bitsPerPixel != 1 && pattern->bitsPerPixel != 8)) {
    return nullptr;
  }
  QMBITMAP& h = out->header;
  h = QMBITMAP{};
  h.bmWidth = 8;
  h.bmHeight = 8;
  h.bmPlanes = static_cast<BYTE>(pattern->planes);
  h.bmBitsPixel = static_cast<BYTE>(pattern->bitsPerPixel);
  h.bmWidthBytes = pattern->bitsPerPixel == 1 ? 1 : 8;
  h.bmPlaneSize = DWORD{h.bmWidthBytes} * 8;
  h.bmBits = out->bits;
  // The 8 x 8 pattern keeps each plane apart; the bitmap interleaves the
  // planes row by row.
  for (int y = 0; y < 8; ++y) {
    for (int p = 0; p < h.bmPlanes; ++p) {
      // A 1-bit plane has one byte per row, so row 3 is at index 3; an 8-bit plane has eight, so
      // row 3 begins at 24.
      const BYTE* from = pattern->bitsPerPixel == 1 ? &pattern->bits[p][y] : &pattern->bits[p][8 * y];
      std::memcpy(patternRow(&h, y, p), from, h.bmWidthBytes);
    }
  }
  return &h;
}

QMBITMAP* Scale8To1DDB(DeviceContext* dc, const QMBITMAP* pattern) {
  QMBITMAP shape = *pattern;
  shape.bmBitsPixel = 1;
  QMBITMAP* out = newPattern(dc, shape, evenStride(&shape));
  if (!out) {
    return nullptr;
  }
  for (int y = 0; y < pattern->bmHeight; ++y) {
    const BYTE* in = patternRow(pattern, y, 0);
    BYTE* row = patternRow(out, y, 0);
    for (int x = 0; x < pattern->bmWidth; ++x) {
      // Values from 128 up become set bits, leftmost pixel in the highest bit: pixel 10 with value
      // 200 sets 0x80 >> 2 = 0x20 in byte 1.
      if (in[x] >= 128) {
        row[x / 8] = static_cast<BYTE>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
  }
  return out;
}

// Widens each bit to a full byte, 0xFF or 0, plane by plane, so the result has the three 8-bit
// planes HCopyABrush accepts. The source must have three planes.
QMBITMAP* Scale3To24DDB(DeviceContext* dc, const QMBITMAP* pattern) {
  QMBITMAP shape = *pattern;
  shape.bmBitsPixel = 8;
  QMBITMAP* out = newPattern(dc, shape, evenStride(&shape));
  if (!out) {
    return nullptr;
  }
  for (int y = 0; y < pattern->bmHeight; ++y) {
    for (int p = 0; p < 3; ++p) {
      const BYTE* in = patternRow(pattern, y, p);
      BYTE* row = patternRow(out, y, p);
      for (int x = 0; x < pattern->bmWidth; ++x) {
        row[x] = (in[x / 8] & (0x80 >> (x % 8))) ? 0xFF : 0;
      }
    }
  }
  return out;
}

SHORT SafeScaleSigned16(SHORT factor, SHORT value) {
  // The product is formed in 32 bits, where any two 16-bit factors fit, and then limited: 300 *
  // 200 = 60000 becomes 32767.
  const int32_t product = int32_t{factor} * value;
  return static_cast<SHORT>(std::clamp<int32_t>(product, -32768, 32767));
}

// --- RealizeObject -----------------------------------------------------------

namespace {

DWORD realizePen(DeviceContext* dc, const void* in, void* out) {
  // A call without an output buffer just asks for the record size, so it must not touch the cache
  // or the palette.
  if (!out) {
    return sizeof(GOPPEN);
  }
  if (!in) {
    return 0;
  }
  LogPen32 lp;
  // Input and output are copied as bytes, so the caller's buffers need no particular alignment.
  std::memcpy(&lp, in, sizeof lp);
  GOPPEN pen{};
  GOCACHE* cache = ObjectCacheOf(dc);
  if (!cache || !cache->UnCachePen(&pen, &lp)) {
    CollectPaletteColour(dc, lp.colour);
    HCreatePen(dc, &lp, &pen);
  }
  std::memcpy(out, &pen, sizeof pen);
  return sizeof pen;
}

DWORD realizeBrush(DeviceContext* dc, const void* in, void* out, const PatternBitmap8x8* patternIn) {
  if (!out) {
    return sizeof(GOPBRUSH);
  }
  if (!in) {
    return 0;
  }
  _tagLogBrush16 raw;
  std::memcpy(&raw, in, sizeof raw);
  _tagLogBrush16 lb = NormalizeLogBrush(raw);
  GOPBRUSH brush{};
  // Only brushes without a pattern are looked up, matching what CacheBrush accepts.
  if (lb.lbStyle != kBrushPattern) {
    GOCACHE* cache = ObjectCacheOf(dc);
    if (cache && cache->UnCacheBrush(&brush, &lb)) {
      std::memcpy(out, &brush, sizeof brush);
      return kBrushRealized;
    }
  }
  const QMBITMAP* pattern = nullptr;
  QMBITMAP* converted = nullptr;
  LogBrushBitmap view;
  if (lb.lbStyle == kBrushPattern) {
    pattern = GetLogBrushBitmap(patternIn, &view);
    if (!pattern) {
      return 0;
    }
    if (isPatternFormat(pattern, 1, 8)) {
      converted = Scale8To1DDB(dc, pattern);
      // The reduced pattern has lost its own shades, so the background is set to white to go with
      // the single plane.
      lb.lbBkColor = kWhite;
    } else if (isPatternFormat(pattern, 3, 1)) {
      converted = Scale3To24DDB(dc, pattern);
    }
    if (converted) {
      pattern = converted;
    } else if (!isPatternFormat(pattern, 1, 1) && !isPatternFormat(pattern, 3, 8)) {
      return 0; // no memory for the conversion
    }
    if (isPatternFormat(pattern, 3, 8)) {
      // The flags are gathered from the pixels, because HCopyABrush sets the logical colour of a
      // pattern brush to 0 and it says nothing about the pattern.
      ColourClasses c;
      forEachPixel(pattern, [&](DWORD colour) {
        c.add(colour);
        CollectPaletteColour(dc, colour);
      });
      brush.neutral = c.neutral;
      brush.grey = c.grey;
      brush.chromatic = c.chromatic;
    }
  } else if (lb.lbStyle == kBrushSolid || lb.lbStyle == kBrushHatched) {
    CollectPaletteColour(dc, lb.lbColor);
    CollectPaletteColour(dc, lb.lbBkColor);
  }
  const LONG r = HCreateBrush(dc, &lb, pattern, &brush);
  // The brush holds its own copy by now, so the converted pattern is released on success and
  // failure alike; null is accepted when nothing was converted.
  FreePatternCopy(converted);
  if (r < 0) {
    HDeleteBrushBitmap(&brush);
    return 0;
  }
  std::memcpy(out, &brush, sizeof brush);
  return kBrushRealized;
}

DWORD deleteObject(DeviceContext* dc, SHORT style, void* record) {
  const DWORD size = style == kObjFreePen ? sizeof(GOPPEN) : sizeof(GOPBRUSH);
  if (!record) {
    return size;
  }
  GOCACHE* cache = ObjectCacheOf(dc);
  if (style == kObjFreePen) {
    GOPPEN pen;
    std::memcpy(&pen, record, sizeof pen);
    // A pen the cache takes keeps its renderer objects for the next matching request. If it is
    // refused, they must be released here, as no one else would hold them.
    if (!cache || !cache->CachePen(&pen)) {
      HDeletePen(&pen, dc);
    }
  } else {
    GOPBRUSH brush;
    std::memcpy(&brush, record, sizeof brush);
    if (!cache || !cache->CacheBrush(&brush)) {
      HDeleteRBBrushes(&brush, dc, false);
    }
  }
  // The renderer objects now belong to the cache or are gone.
  if (style == kObjFreePen) {
    std::memset(static_cast<BYTE*>(record) + offsetof(GOPPEN, handles), 0, sizeof(RendererHandleTable));
  } else {
    std::memset(static_cast<BYTE*>(record) + offsetof(GOPBRUSH, handles), 0, sizeof(RendererHandleTable));
    // The caller's buffer outlives this call, so its handles and pattern pointer are wiped; left
    // in place, they would point to things the record no longer owns.
    std::memset(static_cast<BYTE*>(record) + offsetof(GOPBRUSH, pattern), 0, sizeof(QMBITMAP*));
  }
  return size;
}

} // namespace

DWORD RealizeObject(DeviceContext* dc, SHORT style, const void* in, void* out, const PatternBitmap8x8* pattern) {
  if (DrawingTarget* target = testTargetOf(dc)) {
    return target->RealizeObject(dc, style, in, out, pattern);
  }
  // Unknown styles are turned away before the flush, so such a call changes nothing.
  if (style != kObjPen && style != kObjBrush && style != kObjFreePen && style != kObjFreeBrush) {
    return 0;
  }
  const DriverBlock* d = driverOf(dc);
  if (d && !d->realizing) {
    FlushBitmapCache(dc);
  }
  switch (style) {
  case kObjPen: return realizePen(dc, in, out);
  case kObjBrush: return realizeBrush(dc, in, out, pattern);
  // The record to delete may arrive in either argument, with out taking precedence. It is written
  // to in both cases, hence the cast.
  default: return deleteObject(dc, style, out ? out : const_cast<void*>(in));
  }
}

DWORD ColorInfo(DeviceContext* dc, DWORD colour, DWORD* out) {
  if (out) {
    *out = colour;
    CollectPaletteColour(dc, colour);
  }
  return colour;
}

SHORT DeviceBitmap(DeviceContext*) { return 1; }
SHORT EnumObj(DeviceContext*) { return 1; }
SHORT ScanLR(DeviceContext*) { return 1; }
SHORT SetAttribute(DeviceContext*) { return 1; }

// --- renderer objects --------------------------------------------------------

void* CreateRBPen(RBPageHandle* recording, DeviceContext* dc, SHORT kind, SHORT treatment, GOPPEN* pen) {
  if (!pen || !validIndices(kind, treatment)) {
    return nullptr;
  }
  ColourControlScope scope(dc, treatment);
  // A reference to the table slot: the result stored through it below is kept in the record, and a
  // failure leaves it null.
  void*& slot = pen->handles[kind][treatment];
  if (slot) {
    return slot;
  }
  DWORD colour = pen->colour;
  // A palette list wants an index in place of a colour, and this case comes first, so the white
  // treatment does not alter the pen there.
  if (kind == kListPalette) {
    colour = UsedPaletteMark(dc, blackAsNearBlack(colour));
  } else if (treatment == kTreatmentWhite) {
    colour = kWhite;
  } else {
    colour = blackAsNearBlack(colour);
  }
  // The 16 bytes are style, widthX, widthY and colour, four bytes each at offsets 0, 4, 8 and 12.
  BYTE description[16];
  std::memcpy(description, &pen->style, 4);
  std::memcpy(description + 4, &pen->widthX, 4);
  std::memcpy(description + 8, &pen->widthY, 4);
  std::memcpy(description + 12, &colour, 4);
  slot = realizeRenderer(recording, dc, kObjPen, description, nullptr);
  return slot;
}

void* CreateRBBrush(RBPageHandle* recording, DeviceContext* dc, SHORT kind, SHORT treatment, GOPBRUSH* brush) {
  if (!brush || !validIndices(kind, treatment)) {
    return nullptr;
  }
  ColourControlScope scope(dc, treatment);
  void*& slot = brush->handles[kind][treatment];
  if (slot) {
    return slot;
  }
  _tagLogBrush16 lb = brush->logBrush;
  const QMBITMAP* pattern = brush->pattern;
  QMBITMAP* temporary = nullptr;
  const bool eightBitPattern = lb.lbStyle == kBrushPattern && isPatternFormat(pattern, 3, 8);
  if (kind == kListPalette) {
    if (eightBitPattern) {
      // The indices go into a copy, because the brush's own pattern must keep its real colours for
      // the other list kinds.
      temporary = copyPattern(dc, pattern);
      if (!temporary) {
        setJobError(dc, kErrNoRendererObject);
        return nullptr;
      }
      for (int y = 0; y < temporary->bmHeight; ++y) {
        BYTE *r = patternRow(temporary, y, 0), *g = patternRow(temporary, y, 1), *b = patternRow(temporary, y, 2);
        for (int x = 0; x < temporary->bmWidth; ++x) {
          const BYTE index = static_cast<BYTE>(UsedPaletteMark(dc, DWORD{r[x]} | DWORD{g[x]} << 8 | DWORD{b[x]} << 16));
          // The three components are read before this line overwrites them; all three planes then
          // carry the same index.
          r[x] = g[x] = b[x] = index;
        }
      }
    } else if (lb.lbStyle != kBrushPattern) {
      lb.lbColor = UsedPaletteMark(dc, blackAsNearBlack(lb.lbColor));
      lb.lbBkColor = UsedPaletteMark(dc, blackAsNearBlack(lb.lbBkColor));
    }
  } else if (lb.lbStyle == kBrushSolid) {
    lb.lbColor = treatment == kTreatmentWhite ? kWhite : blackAsNearBlack(lb.lbColor);
  } else if (lb.lbStyle == kBrushHatched) {
    lb.lbColor = treatment == kTreatmentWhite ? kWhite : blackAsNearBlack(lb.lbColor);
    lb.lbBkColor = treatment == kTreatmentWhite ? kWhite : blackAsNearBlack(lb.lbBkColor);
  } else if (lb.lbStyle == kBrushPattern && treatment == kTreatmentWhite) {
    if (eightBitPattern) {
      temporary = copyPattern(dc, pattern);
      if (!temporary) {
        setJobError(dc, kErrNoRendererObject);
        return nullptr;
      }
      // Whitens the three planes in one go, padding included: stride 8 and height 8 give 8 * 3 * 8
      // = 192 bytes.
      std::memset(temporary->bmBits, 0xFF, size_t{temporary->bmWidthBytes} * 3 * temporary->bmHeight);
    } else {
      // A one-bit pattern in white has no visible pattern left, so a solid white brush replaces it
      // for this slot; the record itself is unchanged.
      lb = _tagLogBrush16{kBrushSolid, kWhite, 0, 0};
      pattern = nullptr;
    }
  }
  if (temporary) {
    pattern = temporary;
  }
  BYTE description[16];
  // The logical brush comes first and the record's unused bytes follow; together they must not
  // exceed 16 bytes.
  std::memcpy(description, &lb, sizeof lb);
  std::memcpy(description + sizeof lb, brush->unused, sizeof brush->unused);
  slot = realizeRenderer(recording, dc, kObjBrush, description, lb.lbStyle == kBrushPattern ? pattern : nullptr);
  // Freed only after the renderer has run, since the description call reads its pixels through the
  // pattern pointer.
  FreePatternCopy(temporary);
  return slot;
}

} // namespace vel::spool
