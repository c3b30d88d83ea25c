// PageScanInfo: a coarse map of one page (cells of 8 x 8 dots, 16 x 16 when
// the maps would be too large) that records which kinds of drawing objects
// lie where. It answers whether the page carries colour, which kinds lie
// under a rectangle, and where the next run of lines holds black but no
// colour (the encapsulator's black-only areas).
//
// Coordinates are dots at the page's devmode resolution, relative to the
// printable area of the page's Format3. One thread at a time.
// Results: 0 ok, -4 a null or unreadable argument, -1700 no memory for the
// maps.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"

#include <cstdint>

inline constexpr int32_t kPsiErrNoMaps = -1700;
inline constexpr WORD kPsiNoLine = 0xFFFF;

struct PSObject {
  SHORT left;
  SHORT top;
  SHORT right;
  SHORT bottom;
  DWORD kind[6];  // blackOrWhite, chromatic, grey, graphics, blackText, complexRop
};

class PageScanInfo {
public:
  static constexpr int kMaps = 6;

  PageScanInfo(const PUBLICPAGEDATA* page, int32_t* rc);
  ~PageScanInfo();
  PageScanInfo(const PageScanInfo&) = delete;
  PageScanInfo& operator=(const PageScanInfo&) = delete;

  int32_t RegisterObject(PSObject* object, const PUBLICPAGEDATA* page);
  int32_t GetAreaInfo(PSObject* area, const PUBLICPAGEDATA* page);
  int32_t GetNextKArea(const PUBLICPAGEDATA* page, WORD startLine, WORD* first, WORD* last);
  DWORD IsColorOnPage() const { return m_colorOnPage; }
  DWORD IsMonochromePage() const { return m_monochrome; }
  SHORT CellShift() const { return m_cellShift; }
  DWORD SpooledSize() const;

private:
  int32_t AllocateMaps();
  void FreeMaps();
  void Clip(PSObject* r, const PUBLICPAGEDATA* page) const;
  void CellRange(const PSObject& r);
  void Mark(BYTE* map);
  bool AnyMarked(const BYTE* map) const;
  bool MarkedAt(int map, int column, int row) const;
  int StripKind(bool byColumns, int line) const;  // 0 empty, 1 black only, 2 colour

  HGLOBAL m_handles[kMaps] = {};
  BYTE* m_maps[kMaps] = {};
  SHORT m_cellShift = 3;
  SHORT m_firstColumn = 0;
  SHORT m_lastColumn = 0;
  SHORT m_firstRow = 0;
  SHORT m_lastRow = 0;
  SHORT m_bytesPerRow = 0;
  SHORT m_rows = 0;
  SHORT m_bytesPerMap = 0;
  DWORD m_colorOnPage = 0;
  DWORD m_monochrome = 1;
};

VEL_EXPORT int32_t PSICreate(DeviceContext* dc, PUBLICPAGEDATA* page, PageScanInfo** out);
VEL_EXPORT int32_t PSIDestroy(DeviceContext* dc, PageScanInfo* psi);
VEL_EXPORT int32_t PSIRegisterObject(PageScanInfo* psi, PSObject* object, void* unused,
                                     PUBLICPAGEDATA* page);
VEL_EXPORT int32_t PSIGetAreaInfo(PageScanInfo* psi, PSObject* area, void* unused,
                                  PUBLICPAGEDATA* page);
VEL_EXPORT int32_t PSIGetNextKArea(PageScanInfo* psi, PUBLICPAGEDATA* page, WORD startLine,
                                   WORD* first, WORD* last);
VEL_EXPORT DWORD PSIIsColorOnPage(PageScanInfo* psi);
VEL_EXPORT DWORD PSIIsMonochromePage(PageScanInfo* psi);
VEL_EXPORT int32_t PSISpoolPSInfo(PageScanInfo* psi, void* unused, PUBLICPAGEDATA* page,
                                  DWORD* size);
VEL_EXPORT int32_t PSIUnspoolPSInfo(PageScanInfo* psi, DeviceContext* dc, PUBLICPAGEDATA* page,
                                    const void* data, DWORD* size);
