// RasterRenderer: the per-job stage between a page's rendered bands and the
// encapsulator. Each band is halftoned through the engine (or, when it
// already holds device planes, passed on directly), pure black is moved
// into a black layer and merged into the black planes, the black filter
// runs on every row, and each row goes out as BeginRasterRow followed by
// one SendRasterPlane per plane. Planes handed out hold ink as 1.
//
// One per job, on the job's thread. Results: 0 or the first negative code
// met: -3 no memory, -1400 halftoning library unusable, -1500 depth codes
// the direct path does not handle, -1510 a row of more than 18 planes, and
// the encapsulator's and TvnYield's own codes.
#pragma once

#include "core/black_filter.h"
#include "core/colour_planes.h"
#include "core/halftone_module.h"
#include "core/virtual_printer.h"

#include <cstdint>
#include <memory>
#include <vector>

struct BITMAP_OBJ;
class ImageProfileCapture;

inline constexpr int32_t kRRErrDepth = -1500;
inline constexpr int32_t kRRErrNoMemory = -3;

class RasterRenderer final : public VPRenderer, public HalftoneClient {
public:
  // Loads the halftoning module and starts its job; *rc gets the first error.
  RasterRenderer(VPCapabilities* capabilities, DeviceContext* dc, int32_t* rc);
  ~RasterRenderer() override;
  RasterRenderer(const RasterRenderer&) = delete;
  RasterRenderer& operator=(const RasterRenderer&) = delete;

  int32_t StartPage(VPDataEncapsulator* encapsulator, DeviceContext* dc, PUBLICPAGEDATA* page,
                    const PAPERFORMAT& format, WORD pageNumber, int32_t keep, WORD rasterRes,
                    WORD xres, WORD yres) override;
  int32_t TopOfPage(VPDataEncapsulator* encapsulator) override;
  int32_t EndPage(VPDataEncapsulator* encapsulator, int32_t* saved, DWORD* value) override;
  int32_t SetGraphicsMode(VPDataEncapsulator* encapsulator, DeviceContext* dc, PUBLICPAGEDATA* page,
                          BITMAP_OBJ* colour, WORD cx, WORD cy, BITMAP_OBJ* black, WORD kx,
                          WORD ky) override;
  int32_t ReceiveBitmaps(VPDataEncapsulator* encapsulator, DeviceContext* dc, PUBLICPAGEDATA* page,
                         SHORT colourX, SHORT colourTop, BITMAP_OBJ* colour, WORD cx, WORD cy,
                         SHORT blackX, SHORT blackTop, BITMAP_OBJ* black, WORD kx, WORD ky,
                         SHORT* nextA, SHORT* nextB) override;
  int32_t BlankBand(VPDataEncapsulator* encapsulator, int32_t distance) override;
  int32_t ReceiveRaster(VPDataEncapsulator* encapsulator, BYTE* const planes[4], WORD length,
                        int32_t height, int32_t count) override;
  int32_t ReceiveText(VPDataEncapsulator* encapsulator, TEXTLISTELM* text, SHORT value) override;

  // HalftoneClient: the engine's callbacks.
  int32_t InputChunkyRow(THTChunkyRow* row) override;
  int32_t InputIndex8Row(THTInputRow* row) override;
  int32_t LendRaster(THTRaster** raster) override;
  int32_t SendRaster(THTRaster* raster) override;
  int32_t IndexColor(uint32_t index) override;

  HalftoneModule& module() { return m_module; }
  ImageProfileCapture* profile() const { return m_profile.get(); }
  bool blackFilterActive() const { return m_filterState != nullptr; }

private:
  ConfigurationInputs configurationInputs() const;
  int32_t setUpBlackFilter();
  void releaseBlackFilter();
  void releasePlaneBuffer();
  void deleteBlackLayer();
  void planeWidths(uint16_t* widths) const;
  int32_t halftoneBand();
  int32_t directBand();
  int32_t sendRow(THTRaster& raster, bool useFilter);
  int32_t emitRow(THTRaster& raster);
  int32_t flushFilter(bool endOfPage);
  int32_t flushDirectFilter(bool endOfPage);
  int32_t sendDirectRow(BYTE* const* data, const WORD* widths, uint16_t planes,
                        uint16_t firstColour);
  void orBlackBandRows(BYTE* const* planes, uint16_t kPlanes, uint32_t kBytes, int32_t first);
  void mergeRows(THTRaster& raster, const BYTE* a, const BYTE* b, uint32_t rowBytes, Res_2d source);
  void movePureBlack();
  void thinCompositeBlack();
  BYTE* blackRow(int32_t index, bool& fromLookBehind);

  HalftoneModule m_module;
  VPCapabilities* m_capabilities = nullptr;
  BITMAP_OBJ* m_blackBand = nullptr;
  BITMAP_OBJ* m_colourBand = nullptr;
  BITMAP_OBJ* m_blackLayer = nullptr;
  PUBLICPAGEDATA* m_page = nullptr;
  VPDataEncapsulator* m_encapsulator = nullptr;
  DeviceContext* m_dc = nullptr;
  DWORD m_product = 0;
  void* m_filterState = nullptr;
  BYTE* m_lookBehind = nullptr;
  int32_t m_offsetX = 0;
  int32_t m_offsetY = 0;
  WORD m_xres = 0;
  WORD m_yres = 0;
  WORD m_rasterRes = 0;
  uint32_t m_blackRowBytes = 0;  // of the black band (merging width)
  uint32_t m_colourRowBytes = 0; // of a 1-bit row at the colour resolution
  uint16_t m_blackPlanesPerRow = 1;
  int32_t m_rowInBand = 0;
  bool m_mergeAfter = false;
  bool m_mergeBefore = false;
  bool m_greyColourBand = false;
  bool m_filterHasRows = false;
  bool m_filterSuspended = false;
  PrintMode m_mode{};
  HalftoneSetup m_setup;
  PlaneLayout m_layout;
  BYTE* m_planeBuffer = nullptr;
  uint32_t m_planeBufferSize = 0;
  THTRaster m_raster{};
  THTPlane m_planes[kMaxPlanes] = {};
  Res_2d m_res1{};
  Res_2d m_res2{};
  Res_2d m_colourRes{};
  Res_2d m_blackRes{};
  uint16_t m_ratio = 1; // black-to-colour vertical
  DWORD m_options = 2;
  WORD m_inputRow = 0;  // the engine's next input row
  BYTE* m_scratch = nullptr; // two inverted black rows and the zero row
  uint32_t m_scratchSize = 0;
  // The three-plane direct path through the black filter: the shape of the
  // rows it filtered, and the rows its flush is written into.
  bool m_directFiltered = false;
  uint16_t m_directBlackPlanes = 0;
  uint32_t m_directBlackBytes = 0;
  uint32_t m_directColourBytes = 0;
  std::vector<BYTE> m_directFlushRows;
  std::vector<BYTE> m_zeroRow; // a zero row as wide as the widest absent plane sent
  std::unique_ptr<ImageProfileCapture> m_profile; // the job's image-profile recorder
};

namespace vel::core {
// The job renderer factory for VirtualPrinter (setRendererFactory).
VPRenderer* makeRasterRenderer(VirtualPrinter* printer, DeviceContext* dc, int32_t* rc);
} // namespace vel::core
