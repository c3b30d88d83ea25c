// The stand-in graphics engine's services and simple objects: memory with
// failure injection, last error, modules, palettes, engine bitmaps, the job
// channel behind EngWritePrinter, surfaces, clips with their rectangle
// enumeration, colour translations and brushes with their realization.
#include "engine_internal.h"

#include "platform/byte_order.h"
#include "platform/win_error.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace vel::engine {

namespace {

// Negative means injection is off; otherwise it is the number of EngAllocMem calls that may still
// succeed. It stays at 0 once reached, so failures go on until failAllocationsAfter sets it again.
std::atomic<long> g_failAfter{-1};
// Counts blocks handed out by EngAllocMem and not yet given to EngFreeMem. Brush realization
// blocks come straight from calloc and are not in it.
std::atomic<long> g_live{0};
thread_local ULONG t_lastError = 0;
// Starts at 1, which leaves 0 for the trivial clip, whose iUniq is fixed at 0.
std::atomic<ULONG> g_unique{1};

std::mutex& surfaceLock() {
  static std::mutex m;
  return m;
}
// Engine bitmaps that exist now, keyed by record address, which is also the handle value. Read and
// change it only under surfaceLock().
std::set<EngSurfaceRecord*>& surfaces() {
  static std::set<EngSurfaceRecord*> s;
  return s;
}

struct ModuleRecord {
  std::u16string name;
};
struct PaletteRecord {
  ULONG mode = 0;
  std::vector<ULONG> colors;
};

} // namespace

ULONG nextUnique() { return g_unique.fetch_add(1); }

// With n = 2 the next two allocations succeed and the third fails; a negative n turns injection
// off.
void failAllocationsAfter(long n) { g_failAfter = n; }
long liveAllocations() { return g_live; }

// ---------------------------------------------------------------------
// Job channel.

BOOL RecordingChannel::write(const BYTE* data, DWORD bytes, DWORD* written) {
  // Counts failed calls too, so a fault's key is the zero-based number of the call, not a position
  // in m_writes.
  const size_t index = m_calls++;
  Fault fault = Fault::None;
  if (auto it = m_faults.find(index); it != m_faults.end()) {
    fault = it->second;
  }
  if (written) {
    *written = 0;
  }
  // A failed write leaves no trace in m_writes or m_bytes, and *written is already 0.
  if (fault == Fault::Fail) {
    return FALSE;
  }
  m_writes.emplace_back(data, data + bytes);
  // A short write reports success with one byte too few, 9 for a 10-byte block and 0 for an empty
  // one. The whole block is still recorded, but m_bytes does not grow.
  if (fault == Fault::Short) {
    if (written) {
      *written = bytes > 0 ? bytes - 1 : 0;
    }
    return TRUE;
  }
  m_bytes += bytes;
  if (written) {
    *written = bytes;
  }
  // A block of this size and first value is answered as a question about a font: the result says
  // whether the face is in m_installed. The name is UTF-16 from byte 4 and ends at a zero unit or
  // after (68 - 4) / 2 = 32 units. FALSE here still comes with *written equal to bytes, and the
  // block stays recorded.
  if (bytes == 68 && loadLE32(data) == 0x80400000u) {
    ++m_fontQueries;
    std::u16string face;
    for (size_t i = 4; i + 1 < 68; i += 2) {
      const char16_t c = loadLE16(data + i);
      if (c == 0) {
        break;
      }
      face += c;
    }
    return std::find(m_installed.begin(), m_installed.end(), face) != m_installed.end();
  }
  return TRUE;
}

// When the name is unknown, out keeps its old contents.
bool RecordingChannel::printerData(std::u16string_view name, std::vector<BYTE>& out) {
  auto it = m_data.find(std::u16string(name));
  if (it == m_data.end()) {
    return false;
  }
  out = it->second;
  return true;
}

std::vector<BYTE> RecordingChannel::framed() const { return framedWrites(m_writes); }

// Puts a 4-byte little-endian length before each write, so the boundaries between calls survive in
// one flat buffer. Writes of 3 and 5 bytes give 4 + 3 + 4 + 5 = 16 bytes.
std::vector<BYTE> framedWrites(const std::vector<std::vector<BYTE>>& writes) {
  std::vector<BYTE> out;
  for (const auto& w : writes) {
    // An offset, not a pointer, because the resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + 4 + w.size());
    storeLE32(out.data() + at, static_cast<uint32_t>(w.size()));
    std::memcpy(out.data() + at + 4, w.data(), w.size());
  }
  return out;
}

} // namespace vel::engine

using namespace vel::engine;

// ---------------------------------------------------------------------
// Memory and last error.

PVOID EngAllocMem(ULONG flags, ULONG bytes, ULONG /*tag*/) {
  long n = g_failAfter.load();
  // Takes one unit off the counter without a lock. If another thread changed it first, the
  // exchange reloads n and the loop tests it again, so two threads cannot use up the same unit and
  // the counter cannot slip from 0 to -1, which would switch injection off.
  while (n >= 0) {
    if (n == 0) {
      EngSetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if (g_failAfter.compare_exchange_weak(n, n - 1)) {
      break;
    }
  }
  // A request for 0 bytes becomes 1, so a null result means failure and nothing else.
  void* p = (flags & FL_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) {
    EngSetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ++g_live;
  return p;
}

void EngFreeMem(PVOID memory) {
  // Null must be skipped before the counter, or g_live would fall without a matching allocation.
  if (memory) {
    --g_live;
    std::free(memory);
  }
}

void EngSetLastError(ULONG code) { t_lastError = code; }
ULONG EngGetLastError() { return t_lastError; }

// ---------------------------------------------------------------------
// Modules: the driver's own image, known by name.

HANDLE EngLoadModule(LPWSTR name) {
  if (name == nullptr || name[0] == 0) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The handle is the record itself; the caller owns it until EngFreeModule deletes it.
  auto* m = new ModuleRecord;
  m->name = name;
  return m;
}

void EngFreeModule(HANDLE module) { delete static_cast<ModuleRecord*>(module); }

// Returns the device record's own string, not a copy: the caller must not free it or use it after
// the record is gone.
LPWSTR EngGetDriverName(HDEV device) {
  auto* d = reinterpret_cast<PrinterDevice::Record*>(device);
  return d ? d->driverName.data() : nullptr;
}

// ---------------------------------------------------------------------
// Palettes.

HPALETTE EngCreatePalette(ULONG mode, ULONG colors, ULONG* entries, FLONG, FLONG, FLONG) {
  // Exactly one mode is accepted; a combination of PAL_ bits is refused.
  if (mode != PAL_INDEXED && mode != PAL_BITFIELDS && mode != PAL_RGB && mode != PAL_BGR) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* p = new PaletteRecord;
  p->mode = mode;
  // Colours are copied for indexed palettes only, so the caller's array need not outlive the call.
  // The other modes ignore it.
  if (mode == PAL_INDEXED && entries) {
    p->colors.assign(entries, entries + colors);
  }
  return reinterpret_cast<HPALETTE>(p);
}

BOOL EngDeletePalette(HPALETTE palette) {
  if (!palette) {
    return FALSE;
  }
  delete reinterpret_cast<PaletteRecord*>(palette);
  return TRUE;
}

// ---------------------------------------------------------------------
// Engine bitmaps.

namespace vel::engine {
// Gives 0 for the RLE formats and unknown values, which both surface creators take as a refusal.
int bitsPerPixelOf(ULONG format) {
  switch (format) {
  case BMF_1BPP: return 1;
  case BMF_4BPP: return 4;
  case BMF_8BPP: return 8;
  case BMF_16BPP: return 16;
  case BMF_24BPP: return 24;
  case BMF_32BPP: return 32;
  default: return 0;
  }
}

// Looks the handle up by address without reading through it, so null or an already deleted surface
// gives null. The lock covers just the lookup: the caller must see to it that nobody deletes the
// surface while the record is in use.
EngSurfaceRecord* surfaceRecord(HSURF surface) {
  auto* r = reinterpret_cast<EngSurfaceRecord*>(surface);
  std::lock_guard g(surfaceLock());
  return surfaces().count(r) ? r : nullptr;
}
} // namespace vel::engine

HBITMAP EngCreateBitmap(SIZEL size, LONG stride, ULONG format, FLONG flags, PVOID bits) {
  const int bpp = bitsPerPixelOf(format);
  if (bpp == 0 || size.cx <= 0 || size.cy <= 0 || size.cx > 0x10000 || size.cy > 0x10000) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Smallest row that holds the pixels, rounded up to a byte. For 10 pixels at 1 bit it is (10 +
  // 7) / 8 = 2 bytes, while the default for stride 0 below rounds up to 4 bytes.
  const int64_t minStride = (int64_t{size.cx} * bpp + 7) / 8;
  // Widened before the negation, since the lowest LONG has no positive counterpart. The sign is
  // dropped: row order comes from BMF_TOPDOWN in flags alone.
  int64_t absStride = stride < 0 ? -int64_t{stride} : stride;
  if (absStride == 0) {
    absStride = ((int64_t{size.cx} * bpp + 31) / 32) * 4;
  }
  if (absStride < minStride) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* r = new EngSurfaceRecord;
  const size_t bytes = static_cast<size_t>(absStride) * size.cy;
  BYTE* base = static_cast<BYTE*>(bits);
  // Caller's bits are used in place, neither copied nor freed, so they must span all rows and
  // outlive the surface. Without them the record holds a zeroed block of its own.
  if (base == nullptr) {
    r->bits.assign(bytes, 0);
    r->ownsBits = true;
    base = r->bits.data();
  }
  SURFOBJ& so = r->so;
  so.hsurf = reinterpret_cast<HSURF>(r);
  so.sizlBitmap = size;
  so.cjBits = static_cast<ULONG>(bytes);
  so.pvBits = base;
  so.iBitmapFormat = format;
  so.iType = STYPE_BITMAP;
  so.iUniq = nextUnique();
  so.fjBitmap = (flags & BMF_TOPDOWN) ? BMF_TOPDOWN : 0;
  if (so.fjBitmap & BMF_TOPDOWN) {
    so.pvScan0 = base;
    so.lDelta = static_cast<LONG>(absStride);
  } else {
    // Bottom-up: the top row lies last in memory and the step is negative. With stride 4 and 3
    // rows, row 0 is at offset 8, row 1 at 4 and row 2 at 0.
    so.pvScan0 = base + static_cast<size_t>(absStride) * (size.cy - 1);
    so.lDelta = -static_cast<LONG>(absStride);
  }
  // Registered last, so a lookup from another thread finds only a completely filled record.
  std::lock_guard g(surfaceLock());
  surfaces().insert(r);
  return reinterpret_cast<HBITMAP>(r);
}

BOOL EngAssociateSurface(HSURF surface, HDEV device, FLONG hooks) {
  EngSurfaceRecord* r = surfaceRecord(surface);
  auto* d = reinterpret_cast<PrinterDevice::Record*>(device);
  if (!r || !d) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  r->device = d;
  r->hooks = hooks;
  r->so.hdev = device;
  // Copies the value of pdev at this moment; a later change in the device record does not reach
  // the surface.
  r->so.dhpdev = d->pdev;
  return TRUE;
}

BOOL EngMarkBandingSurface(HSURF surface) {
  EngSurfaceRecord* r = surfaceRecord(surface);
  if (!r) {
    return FALSE;
  }
  r->banding = true;
  return TRUE;
}

BOOL EngDeleteSurface(HSURF surface) {
  // The lookup takes surfaceLock() itself and the mutex is not recursive, so it must finish before
  // the lock is taken below.
  EngSurfaceRecord* r = surfaceRecord(surface);
  if (!r) {
    return FALSE;
  }
  {
    // The record leaves the set before it is deleted, so a lookup cannot return a freed record.
    std::lock_guard g(surfaceLock());
    surfaces().erase(r);
  }
  delete r;
  return TRUE;
}

// Gives the address of the SURFOBJ inside the record and keeps no lock count, which is why
// EngUnlockSurface has nothing to do. The pointer is good until EngDeleteSurface.
SURFOBJ* EngLockSurface(HSURF surface) {
  EngSurfaceRecord* r = surfaceRecord(surface);
  return r ? &r->so : nullptr;
}

void EngUnlockSurface(SURFOBJ*) {}

// ---------------------------------------------------------------------
// The job.

BOOL EngWritePrinter(HANDLE printer, LPVOID buffer, DWORD bytes, LPDWORD written) {
  // The printer handle is a JobChannel pointer in disguise. A null buffer is allowed with 0 bytes,
  // and such an empty write still reaches the channel.
  auto* channel = static_cast<JobChannel*>(printer);
  if (channel == nullptr || (buffer == nullptr && bytes > 0)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    if (written) {
      *written = 0;
    }
    return FALSE;
  }
  return channel->write(static_cast<const BYTE*>(buffer), bytes, written);
}

// Type and size are filled in before the buffer is checked, so a caller can ask with null data,
// get ERROR_MORE_DATA and the size, and call again. For an unknown name neither is touched.
DWORD EngGetPrinterData(HANDLE printer, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size,
                        LPDWORD needed) {
  auto* channel = static_cast<JobChannel*>(printer);
  std::vector<BYTE> value;
  if (!channel || !name || !channel->printerData(name, value)) {
    return ERROR_FILE_NOT_FOUND;
  }
  // The channel stores no type; it is derived from the length, so any 4-byte value counts as a
  // DWORD.
  if (type) {
    *type = value.size() == 4 ? 4 /* REG_DWORD */ : 3 /* REG_BINARY */;
  }
  if (needed) {
    *needed = static_cast<DWORD>(value.size());
  }
  if (!data || size < value.size()) {
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------
// Surfaces of a page's calls.

namespace vel::engine {

// Makes a zeroed bitmap held by shared_ptr. It is not entered in surfaces(), so the handle
// services do not find it. Returns null for an unsupported format or a side outside 1 to 32768.
std::shared_ptr<Surface> Surface::make(LONG width, LONG height, ULONG format, Rows rows) {
  const int bpp = bitsPerPixelOf(format);
  if (bpp == 0 || width <= 0 || height <= 0 || width > 0x8000 || height > 0x8000) {
    return nullptr;
  }
  auto s = std::make_shared<Surface>();
  // Rows are padded to 4 bytes: 33 pixels at 1 bit give (33 + 31) / 32 = 2 DWORDs, so 8 bytes.
  s->m_stride = static_cast<LONG>(((int64_t{width} * bpp + 31) / 32) * 4);
  s->m_bits.assign(static_cast<size_t>(s->m_stride) * height, 0);
  SURFOBJ& so = s->m_so;
  so.sizlBitmap = {width, height};
  so.cjBits = static_cast<ULONG>(s->m_bits.size());
  // Points into m_bits, which must not be resized from here on.
  so.pvBits = s->m_bits.data();
  so.iBitmapFormat = format;
  so.iType = STYPE_BITMAP;
  so.iUniq = nextUnique();
  if (rows == Rows::TopDown) {
    so.fjBitmap = BMF_TOPDOWN;
    so.pvScan0 = s->m_bits.data();
    so.lDelta = s->m_stride;
  } else {
    so.pvScan0 = s->m_bits.data() + static_cast<size_t>(s->m_stride) * (height - 1);
    so.lDelta = -s->m_stride;
  }
  return s;
}

// The signed lDelta makes this right for both row orders. y is not checked and must lie in 0 to
// height - 1.
BYTE* Surface::row(LONG y) { return static_cast<BYTE*>(m_so.pvScan0) + ptrdiff_t{y} * m_so.lDelta; }

// ---------------------------------------------------------------------
// Clips.

Clip::~Clip() = default;

std::shared_ptr<Clip> Clip::trivial(RECTL bounds) {
  std::shared_ptr<Clip> c(new Clip);
  c->m_record = std::make_unique<Record>();
  Record& r = *c->m_record;
  static_cast<CLIPOBJ&>(r) = CLIPOBJ{};
  r.iUniq = 0;
  r.rclBounds = bounds;
  r.iDComplexity = DC_TRIVIAL;
  r.iFComplexity = FC_RECT;
  r.iMode = TC_RECTANGLES;
  // Even a trivial clip holds its bounds as one rectangle, so enumerating it works as for a
  // region.
  r.rects = {bounds};
  return c;
}

std::shared_ptr<Clip> Clip::region(std::vector<RECTL> rects) {
  std::shared_ptr<Clip> c(new Clip);
  c->m_record = std::make_unique<Record>();
  Record& r = *c->m_record;
  static_cast<CLIPOBJ&>(r) = CLIPOBJ{};
  // Right and bottom are exclusive, so a rectangle with equal or swapped edges covers nothing.
  // Dropping these first keeps them out of the bounds and the complexity.
  std::erase_if(rects, [](const RECTL& x) { return x.right <= x.left || x.bottom <= x.top; });
  r.iUniq = nextUnique();
  r.iMode = TC_RECTANGLES;
  r.rects = std::move(rects);
  // An empty region is a DC_RECT with empty bounds, not DC_TRIVIAL, which would tell the driver
  // that no clipping is needed.
  if (r.rects.empty()) {
    r.iDComplexity = DC_RECT;
    r.iFComplexity = FC_RECT;
    r.rclBounds = RECTL{0, 0, 0, 0};
    return c;
  }
  RECTL b = r.rects.front();
  for (const RECTL& x : r.rects) {
    b.left = std::min(b.left, x.left);
    b.top = std::min(b.top, x.top);
    b.right = std::max(b.right, x.right);
    b.bottom = std::max(b.bottom, x.bottom);
  }
  r.rclBounds = b;
  r.iDComplexity = r.rects.size() == 1 ? DC_RECT : DC_COMPLEX;
  // One rectangle is FC_RECT, two to four are FC_RECT4, five or more FC_COMPLEX.
  r.iFComplexity = r.rects.size() == 1 ? FC_RECT : r.rects.size() <= 4 ? FC_RECT4 : FC_COMPLEX;
  return c;
}

// Hands out the public head of the Record. The CLIPOBJ services cast it back down, so they accept
// only objects that came from a Clip.
CLIPOBJ* Clip::obj() { return m_record.get(); }
const std::vector<RECTL>& Clip::rects() const { return m_record->rects; }

} // namespace vel::engine

// Rewinds the enumeration; the position lives in the clip, so two enumerations of one clip cannot
// overlap. Rectangles come in stored order whatever direction is asked for. The result is the
// count, or 0xFFFFFFFF when it exceeds a nonzero limit: 30 rectangles with limit 20 give
// 0xFFFFFFFF, with limit 0 they give 30.
ULONG CLIPOBJ_cEnumStart(CLIPOBJ* clip, BOOL, ULONG, ULONG, ULONG limit) {
  if (!clip) {
    return 0;
  }
  auto* r = static_cast<Clip::Record*>(clip);
  r->enumPos = 0;
  r->enumLimit = limit;
  const size_t n = r->rects.size();
  return limit != 0 && n > limit ? 0xFFFFFFFFu : static_cast<ULONG>(n);
}

BOOL CLIPOBJ_bEnum(CLIPOBJ* clip, ULONG bytes, ULONG* out) {
  // The buffer must hold the count and at least one rectangle, 4 + 16 = 20 bytes.
  if (!clip || !out || bytes < sizeof(ULONG) + sizeof(RECTL)) {
    if (out && bytes >= sizeof(ULONG)) {
      *out = 0;
    }
    return FALSE;
  }
  auto* r = static_cast<Clip::Record*>(clip);
  // An 84-byte buffer has room for (84 - 4) / 16 = 5 rectangles; larger ones stop at
  // kClipEnumBatch.
  const size_t room = std::min<size_t>((bytes - sizeof(ULONG)) / sizeof(RECTL), kClipEnumBatch);
  const size_t left = r->enumPos < r->rects.size() ? r->rects.size() - r->enumPos : 0;
  const size_t n = std::min(room, left);
  auto* e = reinterpret_cast<ENUMRECTS*>(out);
  e->c = static_cast<ULONG>(n);
  if (n > 0) {
    std::memcpy(reinterpret_cast<BYTE*>(out) + offsetof(ENUMRECTS, arcl), r->rects.data() + r->enumPos,
                n * sizeof(RECTL));
  }
  // With 45 rectangles and a large buffer the calls give 20, 20 and 5 and return TRUE, TRUE,
  // FALSE. A caller must therefore use the batch before it looks at the result.
  r->enumPos += n;
  // The batch that holds the last rectangle says so: no empty final batch.
  return r->enumPos < r->rects.size();
}

// ---------------------------------------------------------------------
// Colour translations.

namespace vel::engine {

Xlate::~Xlate() = default;

namespace {
// Exchanges bits 0-7 with bits 16-23 and clears the top byte: 0x00112233 becomes 0x00332211.
ULONG swapRedBlue(ULONG c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
} // namespace

std::shared_ptr<Xlate> Xlate::make(USHORT sourceType, std::vector<ULONG> sourcePalette, std::vector<ULONG> table) {
  std::shared_ptr<Xlate> x(new Xlate);
  x->m_record = std::make_unique<Record>();
  Record& r = *x->m_record;
  static_cast<XLATEOBJ&>(r) = XLATEOBJ{};
  r.iUniq = nextUnique();
  r.iSrcType = sourceType;
  r.iDstType = PAL_RGB;
  r.sourcePalette = std::move(sourcePalette);
  r.table = std::move(table);
  r.flXlate = r.table.empty() ? 0 : XO_TABLE;
  r.cEntries = static_cast<ULONG>(r.table.size());
  // Points into r.table's own storage, so it is set after the move, and the table must not change
  // size afterwards.
  r.pulXlate = r.table.empty() ? nullptr : r.table.data();
  return x;
}

std::shared_ptr<Xlate> Xlate::indexed(std::vector<ULONG> sourcePalette) {
  // Built before the palette is moved away below. The source entries keep their 0x00RRGGBB order,
  // while the table holds the same colours as 0x00BBGGRR.
  std::vector<ULONG> table;
  for (ULONG e : sourcePalette) {
    table.push_back(swapRedBlue(e));
  }
  return make(PAL_INDEXED, std::move(sourcePalette), std::move(table));
}

// With no table flXlate is 0, neither trivial nor table, so XLATEOBJ_iXlate falls through to
// swapping red and blue.
std::shared_ptr<Xlate> Xlate::rgb() { return make(PAL_BGR, {}, {}); }

// The colours are already the device's and are not swapped. There is no source palette, so asking
// for XO_SRCPALETTE yields 0 entries.
std::shared_ptr<Xlate> Xlate::vector(std::vector<ULONG> deviceColors) {
  return make(0, {}, std::move(deviceColors));
}

XLATEOBJ* Xlate::obj() { return m_record.get(); }

} // namespace vel::engine

ULONG XLATEOBJ_iXlate(XLATEOBJ* xlate, ULONG color) {
  if (!xlate || (xlate->flXlate & XO_TRIVIAL)) {
    return color;
  }
  if (xlate->flXlate & XO_TABLE) {
    // An index past the table gives 0 instead of reading beyond it.
    return color < xlate->cEntries ? xlate->pulXlate[color] : 0;
  }
  return swapRedBlue(color);
}

ULONG XLATEOBJ_cGetPalette(XLATEOBJ* xlate, ULONG which, ULONG count, ULONG* out) {
  if (!xlate) {
    return 0;
  }
  auto* r = static_cast<Xlate::Record*>(xlate);
  // Any selector other than XO_SRCPALETTE gets the table of device colours.
  const std::vector<ULONG>& p = which == XO_SRCPALETTE ? r->sourcePalette : r->table;
  // A null out asks for the number of entries, and count is then ignored.
  if (!out) {
    return static_cast<ULONG>(p.size());
  }
  const size_t n = std::min<size_t>(count, p.size());
  std::copy_n(p.begin(), n, out);
  return static_cast<ULONG>(n);
}

// ---------------------------------------------------------------------
// Brushes.

namespace vel::engine {

// pvRbrush is the same block as allocation, so both are cleared together. The block came from
// calloc, hence free and not EngFreeMem, which would lower g_live.
void Brush::Record::dropRealization() {
  std::free(allocation);
  allocation = nullptr;
  pvRbrush = nullptr;
  realizedFor = nullptr;
}

Brush::~Brush() {
  if (m_record) {
    m_record->dropRealization();
  }
}

std::shared_ptr<Brush> Brush::solid(COLORREF color) {
  std::shared_ptr<Brush> b(new Brush);
  b->m_record = std::make_unique<Record>();
  static_cast<BRUSHOBJ&>(*b->m_record) = BRUSHOBJ{color, nullptr, 0};
  b->m_record->foreground = color;
  return b;
}

std::shared_ptr<Brush> Brush::hatch(ULONG style, COLORREF foreground, COLORREF background) {
  // Only the standard styles have a cell to draw; HS_DDI_MAX itself marks a pattern brush.
  if (style >= HS_DDI_MAX) {
    return nullptr;
  }
  std::shared_ptr<Brush> b(new Brush);
  b->m_record = std::make_unique<Record>();
  Record& r = *b->m_record;
  static_cast<BRUSHOBJ&>(r) = BRUSHOBJ{0xFFFFFFFFu, nullptr, 0};
  r.kind = Record::Kind::Hatch;
  r.hatch = style;
  r.foreground = foreground;
  r.background = background;
  // The hatch as an 8 x 8 one-bit pattern: 1 where the hatch line is. Its
  // translation is a vector without a source palette: entry 0 the
  // background, entry 1 the foreground (device colours).
  r.hatchBits = Surface::make(8, 8, BMF_1BPP, Surface::Rows::TopDown);
  for (int y = 0; y < 8; ++y) {
    BYTE bits = 0;
    for (int x = 0; x < 8; ++x) {
      if (hatchCellSet(static_cast<int>(style), x, y)) {
        // The leftmost pixel is the highest bit: x = 0 sets 0x80, x = 3 sets 0x10.
        bits |= static_cast<BYTE>(0x80 >> x);
      }
    }
    r.hatchBits->row(y)[0] = bits;
  }
  r.hatchXlate = Xlate::vector({background, foreground});
  return b;
}

std::shared_ptr<Brush> Brush::pattern(std::shared_ptr<Surface> pattern, std::shared_ptr<Xlate> xlate) {
  if (!pattern) {
    return nullptr;
  }
  std::shared_ptr<Brush> b(new Brush);
  b->m_record = std::make_unique<Record>();
  Record& r = *b->m_record;
  static_cast<BRUSHOBJ&>(r) = BRUSHOBJ{0xFFFFFFFFu, nullptr, 0};
  r.kind = Record::Kind::Pattern;
  r.hatch = HS_DDI_MAX;
  r.pattern = std::move(pattern);
  // May be null; only the pattern surface is required.
  r.xlate = std::move(xlate);
  return b;
}

BRUSHOBJ* Brush::obj() { return m_record.get(); }
int Brush::realizations() const { return m_record->realizeCount; }

} // namespace vel::engine

PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* brush, ULONG bytes) {
  if (!brush) {
    return nullptr;
  }
  auto* r = static_cast<Brush::Record*>(brush);
  // EngAllocMem's failure injection covers realizations too; the block
  // itself is owned by the brush.
  PVOID probe = EngAllocMem(0, 1, 0);
  if (!probe) {
    return nullptr;
  }
  // The probe uses up one unit of the failure counter and leaves g_live as it was.
  EngFreeMem(probe);
  // A second request replaces the first block, so a pointer from an earlier call is dead. The new
  // block is zeroed, and it becomes pvRbrush only when BRUSHOBJ_pvGetRbrush sees the realization
  // succeed.
  std::free(r->allocation);
  r->allocation = std::calloc(1, bytes ? bytes : 1);
  return r->allocation;
}

// Returns the cached realization if it was made for the device the brush is bound to now;
// otherwise it drops the old one and runs the realize callback, which is expected to get its block
// from BRUSHOBJ_pvAllocRbrush.
PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* brush) {
  if (!brush) {
    return nullptr;
  }
  auto* r = static_cast<Brush::Record*>(brush);
  if (r->pvRbrush && r->realizedFor == r->boundTo) {
    return r->pvRbrush;
  }
  if (r->pvRbrush) {
    r->dropRealization(); // made for another device
  }
  // A solid colour has nothing to realize.
  if (!r->realize || r->kind == Brush::Record::Kind::Solid) {
    return nullptr;
  }
  // Counts attempts, including failed ones; cache hits are not counted.
  ++r->realizeCount;
  // Success needs both a true result and a block. Otherwise the block is freed and nothing is
  // cached, so the next call tries again.
  if (r->realize(*r) && r->allocation) {
    r->pvRbrush = r->allocation;
    r->realizedFor = r->boundTo;
  } else {
    std::free(r->allocation);
    r->allocation = nullptr;
  }
  return r->pvRbrush;
}
