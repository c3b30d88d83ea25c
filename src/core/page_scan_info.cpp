// Page-scan information: one bit per cell and kind, most significant bit
// first within a map row.
#include "core/page_scan_info.h"

#include "core/internal_error.h"
#include "platform/memory.h"
#include "platform/process_memory.h"

#include <algorithm>
#include <new>

namespace {

constexpr int32_t kBadArgument = -4;
constexpr DWORD kMaxMapBytes = 32767;

bool readable(const void* p, size_t size) {
  return p != nullptr && !IsBadReadPtr(p, size);
}
bool writable(void* p, size_t size) {
  return p != nullptr && !IsBadWritePtr(p, size);
}

// Limits a coordinate to 0..high, both ends included. A negative high counts as 0, because
// std::clamp needs its lower bound not to exceed the upper one.
SHORT clampTo(int32_t value, int32_t high) {
  return static_cast<SHORT>(std::clamp<int32_t>(value, 0, std::max<int32_t>(high, 0)));
}

enum StripKind { kEmpty = 0, kBlackOnly = 1, kColour = 2 };

} // namespace

// Tries 8-dot cells first and falls back to 16-dot cells when a map would be too large or the
// allocation fails. For 4800 x 6400 dots, 8-dot cells need 76 * 801 = 60876 bytes, over the limit,
// while 16-dot cells need 38 * 401 = 15238. The outcome goes out through rc, since a constructor
// returns nothing.
PageScanInfo::PageScanInfo(const PUBLICPAGEDATA* page, int32_t* rc) {
  int32_t width = printableWidth(*page);
  int32_t height = printableHeight(*page);
  int32_t result = kPsiErrNoMaps;
  for (SHORT shift = 3; shift <= 4; ++shift) {
    m_cellShift = shift;
    int32_t cell = 1 << shift;
    // Adding a full unit before dividing leaves room for the coordinate equal to the width, which
    // Clip allows. A width of 640 gives 11 bytes, so dot 640 has its column 80; 10 bytes would end
    // at column 79.
    int32_t bytesPerRow = (std::max(width, 0) + 8 * cell) / (8 * cell);
    int32_t rows = (std::max(height, 0) + cell) / cell;
    int32_t bytes = bytesPerRow * rows;
    // The sizes are stored as SHORT below, so a larger map could not be recorded.
    if (bytes > int32_t(kMaxMapBytes)) {
      continue;
    }
    m_bytesPerRow = static_cast<SHORT>(bytesPerRow);
    m_rows = static_cast<SHORT>(rows);
    m_bytesPerMap = static_cast<SHORT>(bytes);
    result = AllocateMaps();
    if (result == 0) {
      break;
    }
  }
  if (result != 0) {
    CoreLogInternalError(result, __LINE__);
  }
  *rc = result;
}

PageScanInfo::~PageScanInfo() {
  FreeMaps();
}

// All maps or none: a failure part way gives back those already allocated, which lets the
// constructor try again with the next cell size.
int32_t PageScanInfo::AllocateMaps() {
  for (int i = 0; i < kMaps; ++i) {
    // Zero-filled memory means that a new page starts with no cell marked. A movable block has to
    // be locked before it has an address.
    m_handles[i] = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD | GMEM_ZEROINIT, SIZE_T(m_bytesPerMap));
    m_maps[i] = m_handles[i] != nullptr ? static_cast<BYTE*>(GlobalLock(m_handles[i])) : nullptr;
    if (m_maps[i] == nullptr) {
      FreeMaps();
      return kPsiErrNoMaps;
    }
  }
  return 0;
}

void PageScanInfo::FreeMaps() {
  for (int i = 0; i < kMaps; ++i) {
    if (m_handles[i] != nullptr) {
      // A handle without a map pointer is one whose lock failed, so it is freed without being
      // unlocked.
      if (m_maps[i] != nullptr) {
        GlobalUnlock(m_handles[i]);
      }
      GlobalFree(m_handles[i]);
    }
    // Clearing both lets FreeMaps run again, as it does when the destructor follows a failed
    // allocation.
    m_handles[i] = nullptr;
    m_maps[i] = nullptr;
  }
}

void PageScanInfo::Clip(PSObject* r, const PUBLICPAGEDATA* page) const {
  int32_t width = printableWidth(*page);
  int32_t height = printableHeight(*page);
  r->left = clampTo(r->left, width);
  r->right = clampTo(r->right, width);
  r->top = clampTo(r->top, height);
  r->bottom = clampTo(r->bottom, height);
}

// Turns dots into an inclusive cell range kept in members, which Mark and AnyMarked then read;
// call it before either. The corners may come in swapped order. With 8-dot cells, 96..200 becomes
// cells 12..25.
void PageScanInfo::CellRange(const PSObject& r) {
  // Clipping to the printable area keeps the range inside the maps, whose
  // geometry was taken from the page this object was created for; a later
  // page of another size is kept inside them here.
  auto column = [&](int32_t x) {
    return static_cast<SHORT>(std::min<int32_t>(x >> m_cellShift, m_bytesPerRow * 8 - 1));
  };
  auto row = [&](int32_t y) { return static_cast<SHORT>(std::min<int32_t>(y >> m_cellShift, m_rows - 1)); };
  m_firstColumn = column(std::min(r.left, r.right));
  m_lastColumn = column(std::max(r.left, r.right));
  m_firstRow = row(std::min(r.top, r.bottom));
  m_lastRow = row(std::max(r.top, r.bottom));
}

// Sets the bits of the current cell range and keeps those already set. For columns 12..25 the lead
// mask 0x0F goes to byte 1, byte 2 becomes 0xFF and the trail mask 0xC0 goes to byte 3.
void PageScanInfo::Mark(BYTE* map) {
  int first = m_firstColumn;
  int last = m_lastColumn;
  for (int row = m_firstRow; row <= m_lastRow; ++row) {
    BYTE* line = map + row * m_bytesPerRow;
    int firstByte = first / 8;
    int lastByte = last / 8;
    BYTE lead = static_cast<BYTE>(0xFF >> (first % 8));
    BYTE trail = static_cast<BYTE>(0xFF << (7 - last % 8));
    // Within one byte both masks must hold at once. Columns 2..5 give 0x3F & 0xFC = 0x3C; setting
    // them separately would mark the whole byte.
    if (firstByte == lastByte) {
      line[firstByte] |= static_cast<BYTE>(lead & trail);
      continue;
    }
    line[firstByte] |= lead;
    for (int b = firstByte + 1; b < lastByte; ++b) {
      line[b] = 0xFF;
    }
    line[lastByte] |= trail;
  }
}

// Column 12 is tested in byte 1 with mask 0x08. There is no range check, so callers must stay
// inside the map.
bool PageScanInfo::MarkedAt(int map, int column, int row) const {
  return (m_maps[map][row * m_bytesPerRow + column / 8] & (0x80 >> (column % 8))) != 0;
}

// The pointer must be one of m_maps, because its position there selects the map to test.
bool PageScanInfo::AnyMarked(const BYTE* map) const {
  int mapIndex = static_cast<int>(std::find(m_maps, m_maps + kMaps, map) - m_maps);
  for (int row = m_firstRow; row <= m_lastRow; ++row) {
    for (int column = m_firstColumn; column <= m_lastColumn; ++column) {
      if (MarkedAt(mapIndex, column, row)) {
        return true;
      }
    }
  }
  return false;
}

// Grows the rectangle by 4 dots on each side, clips it, marks its cells and hands the new
// rectangle back to the caller; 100..196 becomes 96..200.
int32_t PageScanInfo::RegisterObject(PSObject* object, const PUBLICPAGEDATA* page) {
  PSObject r = *object;
  r.left = static_cast<SHORT>(r.left - 4);
  r.top = static_cast<SHORT>(r.top - 4);
  r.right = static_cast<SHORT>(r.right + 4);
  r.bottom = static_cast<SHORT>(r.bottom + 4);
  Clip(&r, page);
  CellRange(r);
  if (r.kind[1] != 0) {
    m_colorOnPage = 1;
  }
  // The page flags follow the kinds given, not the maps marked, so kind 0 with kind 5 leaves the
  // page monochrome.
  if (r.kind[1] != 0 || r.kind[2] != 0) {
    m_monochrome = 0;
  }
  for (int k = 0; k < kMaps; ++k) {
    if (r.kind[k] == 0) {
      continue;
    }
    // Kind 0 together with kind 5 is marked in map 1, so StripKind sees it as colour. Kind 5 still
    // marks its own map in its own turn.
    int map = (k == 0 && r.kind[5] != 0) ? 1 : k;
    Mark(m_maps[map]);
  }
  object->left = r.left;
  object->top = r.top;
  object->right = r.right;
  object->bottom = r.bottom;
  return 0;
}

// Overwrites the caller's kinds with what is marked under the clipped area. The answer is per
// cell: an object ending at dot 200 fills its 8-dot cell, so an area starting at 205 still meets
// it.
int32_t PageScanInfo::GetAreaInfo(PSObject* area, const PUBLICPAGEDATA* page) {
  PSObject r = *area;
  Clip(&r, page);
  CellRange(r);
  for (int k = 0; k < kMaps; ++k) {
    area->kind[k] = AnyMarked(m_maps[k]) ? 1 : 0;
  }
  area->left = r.left;
  area->top = r.top;
  area->right = r.right;
  area->bottom = r.bottom;
  return 0;
}

// Classes one cell-wide strip across the page from maps 0, 1 and 2; the other maps do not count.
// Colour outranks black, so the loop may stop at the first coloured cell, and a strip beyond the
// map is empty.
int PageScanInfo::StripKind(bool byColumns, int line) const {
  int index = line >> m_cellShift;
  bool black = false;
  bool colour = false;
  int count = byColumns ? m_rows : m_bytesPerRow * 8;
  if (byColumns ? index >= m_bytesPerRow * 8 : index >= m_rows) {
    return kEmpty;
  }
  for (int i = 0; i < count && !colour; ++i) {
    int column = byColumns ? index : i;
    int row = byColumns ? i : index;
    black = black || MarkedAt(0, column, row);
    colour = MarkedAt(1, column, row) || MarkedAt(2, column, row);
  }
  return colour ? kColour : (black ? kBlackOnly : kEmpty);
}

int32_t PageScanInfo::GetNextKArea(const PUBLICPAGEDATA* page, WORD startLine, WORD* first,
                                   WORD* last) {
  *first = kPsiNoLine;
  *last = kPsiNoLine;
  bool byColumns = page->Orientation == 2;
  int32_t extent = byColumns ? printableWidth(*page) : printableHeight(*page);
  if (int32_t(startLine) > extent) {
    return 0;
  }
  int32_t cell = 1 << m_cellShift;
  int32_t line = startLine & ~(cell - 1);
  for (;;) {
    if (line != 0) {
      while (line < extent && StripKind(byColumns, line) != kEmpty) {
        line += cell;
      }
    }
    if (line >= extent) {
      return 0;
    }
    while (line < extent && StripKind(byColumns, line) == kEmpty) {
      line += cell;
    }
    if (line >= extent) {
      return 0;
    }
    if (StripKind(byColumns, line) == kColour) {
      line += cell;
      continue;
    }
    *first = static_cast<WORD>(line);
    bool lastSet = false;
    while (line < extent) {
      int kind = StripKind(byColumns, line);
      if (kind == kColour) {
        break;
      }
      // Overwritten at each gap, so the value left is the last empty strip before the colour.
      // Black in cells 12..25 and colour from cell 49 give 96 and 384.
      if (kind == kEmpty) {
        *last = static_cast<WORD>(line);
        lastSet = true;
      }
      line += cell;
    }
    // The area reaches the page end. The line moves in whole cells and can pass the extent: 804
    // ends at 808 with 8-dot cells.
    if (line >= extent) {
      *last = static_cast<WORD>(line);
      return 0;
    }
    // Without a gap the black touches the colour, so this candidate is dropped and the search goes
    // on behind it.
    if (lastSet) {
      return 0;
    }
    *first = kPsiNoLine;
    line += cell;
  }
}

DWORD PageScanInfo::SpooledSize() const {
  return 2 + 4 + 4 + DWORD(kMaps) * DWORD(m_bytesPerMap);
}

// ---- C exports ----

int32_t PSICreate(DeviceContext* dc, PUBLICPAGEDATA* page, PageScanInfo** out) {
  if (dc == nullptr || !readable(page, sizeof *page) || !writable(out, sizeof *out)) {
    CoreLogInternalError(kBadArgument, __LINE__);
    return kBadArgument;
  }
  int32_t rc = 0;
  *out = new (std::nothrow) PageScanInfo(page, &rc);
  // An object without maps is never handed out, since the other methods use the maps unchecked.
  if (*out != nullptr && rc != 0) {
    delete *out;
    *out = nullptr;
  }
  return rc;
}

int32_t PSIDestroy(DeviceContext* dc, PageScanInfo* psi) {
  if (dc == nullptr || psi == nullptr) {
    return kBadArgument;
  }
  delete psi;
  return 0;
}

int32_t PSIRegisterObject(PageScanInfo* psi, PSObject* object, void*, PUBLICPAGEDATA* page) {
  // The object is probed for writing because the grown and clipped rectangle is stored back into
  // it.
  if (psi == nullptr || !writable(object, sizeof *object) || !readable(page, sizeof *page)) {
    return kBadArgument;
  }
  return psi->RegisterObject(object, page);
}

int32_t PSIGetAreaInfo(PageScanInfo* psi, PSObject* area, void*, PUBLICPAGEDATA* page) {
  if (psi == nullptr || !writable(area, sizeof *area) || !readable(page, sizeof *page)) {
    return kBadArgument;
  }
  return psi->GetAreaInfo(area, page);
}

int32_t PSIGetNextKArea(PageScanInfo* psi, PUBLICPAGEDATA* page, WORD startLine, WORD* first,
                        WORD* last) {
  if (psi == nullptr || !readable(page, sizeof *page) || !writable(first, sizeof *first) ||
      !writable(last, sizeof *last)) {
    return kBadArgument;
  }
  return psi->GetNextKArea(page, startLine, first, last);
}

DWORD PSIIsColorOnPage(PageScanInfo* psi) {
  return psi != nullptr ? psi->IsColorOnPage() : 0;
}

DWORD PSIIsMonochromePage(PageScanInfo* psi) {
  // A null object answers 0 here too, which reads the same as a page that is not monochrome.
  return psi != nullptr ? psi->IsMonochromePage() : 0;
}

int32_t PSISpoolPSInfo(PageScanInfo* psi, void*, PUBLICPAGEDATA* page, DWORD* size) {
  if (psi == nullptr || page == nullptr || !writable(size, sizeof *size)) {
    return kBadArgument;
  }
  *size = psi->SpooledSize();
  return 0;
}

int32_t PSIUnspoolPSInfo(PageScanInfo* psi, DeviceContext* dc, PUBLICPAGEDATA* page, const void*,
                         DWORD* size) {
  if (psi == nullptr || dc == nullptr || page == nullptr || !writable(size, sizeof *size)) {
    return kBadArgument;
  }
  *size = psi->SpooledSize();
  return 0;
}
