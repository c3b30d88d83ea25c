// The raster renderer: page and band events from the virtual printer turned
// into rows of dye planes for the encapsulator.
#include "core/raster_renderer.h"

#include "base/mem_object.h"
#include "core/device_context.h"
#include "core/image_profile.h"
#include "core/vp_capabilities.h"
#include "printer_settings/bitmap_obj.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Base value for the options handed to BeginRasterRow. The band paths may add the mirror bit to it
// in ReceiveBitmaps, while the pass-through rows of ReceiveRaster carry this bit alone.
constexpr DWORD kOptionAlways = 0x02;
constexpr DWORD kOptionMirror = 0x04;
// Values compared with ColorBandFormat(). They decide how band preparation walks a pixel: one bit
// in each of three planes, one byte in a single plane, or one byte in each of three planes.
constexpr WORD kFormatThreePlanes = 1;
constexpr WORD kFormatIndex8 = 2;
constexpr WORD kFormatRGB = 64;
// Rows between yields in the loops that count them. The test r % 20 == 19 fires after rows 19, 39
// and so on, so a band shorter than 20 rows finishes without yielding.
constexpr int kYieldEvery = 20;


// Lets an absent band pass through the size helpers below as zero height, width and row bytes, so
// callers need no null test before measuring.
const QMBITMAP* header(const BITMAP_OBJ* b) { return b != nullptr ? b->Bitmap() : nullptr; }

// Row `row`, plane `plane` of a band bitmap, or null outside it.
BYTE* rowOf(const BITMAP_OBJ* b, int32_t row, int32_t plane = 0) {
  // Callers rely on the null result for ordinary cases, such as a black row past the band's end or
  // a missing black layer, so the range test is part of the contract.
  const QMBITMAP* h = header(b);
  if (h == nullptr || h->bmBits == nullptr || row < 0 || row >= h->bmHeight || plane < 0 ||
      plane >= h->bmPlanes) {
    return nullptr;
  }
  // The planes of one row lie next to each other, so a row step is bmPlanes times bmWidthBytes.
  // With 3 planes of 100 bytes, row 2 plane 1 starts at (2 * 3 + 1) * 100 = 700.
  return h->bmBits + (size_t(row) * h->bmPlanes + size_t(plane)) * h->bmWidthBytes;
}
WORD heightOf(const BITMAP_OBJ* b) { return header(b) != nullptr ? header(b)->bmHeight : 0; }
WORD widthOf(const BITMAP_OBJ* b) { return header(b) != nullptr ? header(b)->bmWidth : 0; }
WORD rowBytesOf(const BITMAP_OBJ* b) { return header(b) != nullptr ? header(b)->bmWidthBytes : 0; }

// Composite-black thinning masks: slider by row mod 8.
constexpr BYTE kThinMasks[5][8] = {
    {0x54, 0x61, 0x56, 0xA9, 0x56, 0xAC, 0x51, 0x96}, {0x16, 0x69, 0x64, 0xA9, 0x16, 0x64, 0x61, 0x96},
    {0x16, 0x61, 0x61, 0x81, 0x16, 0x61, 0x61, 0x16}, {0x14, 0x21, 0x61, 0x81, 0x14, 0x61, 0x61, 0x16},
    {0x14, 0x21, 0x60, 0x01, 0x14, 0x61, 0x41, 0x16}};

} // namespace

namespace vel::core {
// Creates the renderer and reports through rc, which must not be null. Ownership passes to the
// caller; a null result comes with a negative code for a failed job start, or with kRRErrNoMemory.
VPRenderer* makeRasterRenderer(VirtualPrinter* printer, DeviceContext* dc, int32_t* rc) {
  *rc = 0;
  auto* r = new (std::nothrow)
      RasterRenderer(printer != nullptr ? printer->Capabilities() : nullptr, dc, rc);
  if (r == nullptr) {
    *rc = kRRErrNoMemory;
    return nullptr;
  }
  // The constructor can't return a code, so it leaves the job-start result in rc. Deleting here
  // runs the destructor, which ends the job and unloads the module even though the start failed. A
  // positive code is kept and the renderer is returned.
  if (*rc < 0) {
    delete r;
    return nullptr;
  }
  return r;
}
} // namespace vel::core

// The profile capture is allocated without throwing and may be null, which is why its uses are
// guarded. Rendering goes on without it.
RasterRenderer::RasterRenderer(VPCapabilities* capabilities, DeviceContext* dc, int32_t* rc)
    : m_capabilities(capabilities), m_dc(dc), m_profile(new (std::nothrow) ImageProfileCapture) {
  // The module must be loaded before the job starts on it; the destructor undoes the two in
  // reverse order.
  m_module.Load();
  *rc = m_module.StartJob(this);
}

// The filter and plane blocks go back through m_capabilities, so that object must outlive the
// renderer. The scratch rows come from new[] and are freed with delete[].
RasterRenderer::~RasterRenderer() {
  deleteBlackLayer();
  releaseBlackFilter();
  releasePlaneBuffer();
  delete[] m_scratch;
  m_module.EndJob(this);
  m_module.Unload();
}

// Gathers what fillConfiguration needs from the mode, the current colour band and the page. The
// result depends on the bands set at that moment, so m_colourBand and m_page must be assigned
// before this is called.
ConfigurationInputs RasterRenderer::configurationInputs() const {
  ConfigurationInputs in;
  in.mode = m_mode;
  in.resolution2 = m_res2;
  in.colourBand = m_colourBand != nullptr;
  if (const QMBITMAP* h = header(m_colourBand)) {
    in.colourBandWidth = h->bmWidth;
    in.colourBitsPerPixel = h->bmBitsPixel;
  }
  in.printerClass = m_product;
  if (m_page != nullptr) {
    in.halftoning = m_page->Halftoning;
    in.photoPen = m_page->PhotoPen;
    in.paperType = m_page->PaperType;
    in.printQuality = m_page->PrintQuality;
    in.intensity = m_page->Intensity;
    in.grayScale = m_page->GrayScale;
  }
  return in;
}

void RasterRenderer::deleteBlackLayer() {
  delete m_blackLayer;
  m_blackLayer = nullptr;
}

// Returns the block to the allocator it came from and clears pointer and size together. Repeated
// calls do nothing more, and flushFilter reads the null pointer as having no row buffer to work
// on.
void RasterRenderer::releasePlaneBuffer() {
  if (m_planeBuffer != nullptr && m_capabilities != nullptr) {
    m_capabilities->DeleteBlockPtr(m_planeBuffer);
  }
  m_planeBuffer = nullptr;
  m_planeBufferSize = 0;
}

// Frees the filter state and the look-behind rows as a pair. SetGraphicsMode takes a null
// m_filterState as the sign to build a new filter, so clearing the pointer also arms the next
// setup.
void RasterRenderer::releaseBlackFilter() {
  if (m_capabilities != nullptr) {
    if (m_filterState != nullptr) {
      m_capabilities->DeleteBlockPtr(m_filterState);
    }
    if (m_lookBehind != nullptr) {
      m_capabilities->DeleteBlockPtr(m_lookBehind);
    }
  }
  m_filterState = nullptr;
  m_lookBehind = nullptr;
}

// Loads the page's settings and opens the page, first on the encapsulator and then on the module.
// SetGraphicsMode, the bands and EndPage follow and work from the fields set here. A failure from
// either opening call returns at once.
int32_t RasterRenderer::StartPage(VPDataEncapsulator* encapsulator, DeviceContext* dc,
                                  PUBLICPAGEDATA* page, const PAPERFORMAT& format, WORD, int32_t,
                                  WORD rasterRes, WORD xres, WORD yres) {
  m_encapsulator = encapsulator;
  m_dc = dc;
  m_page = page;
  // The constructor may have been given no capabilities; the device context then supplies them.
  // Capabilities that are already set are kept.
  if (m_capabilities == nullptr && dc != nullptr) {
    m_capabilities = dc->Capabilities;
  }
  m_product = dc != nullptr ? dc->PrinterClass : 0;
  m_xres = xres;
  m_yres = yres;
  m_rasterRes = rasterRes;
  // How far the printable area's origin lies from the minimum margins. ReceiveText adds it to each
  // element: with left 150 and minLeft 100, text moves by 50.
  m_offsetX = int32_t(format.left) - format.minLeft;
  m_offsetY = int32_t(format.top) - format.minTop;
  // Clears the previous page's mode first, so a null page leaves a default mode. The copy below is
  // bounded by the smaller of the two arrays.
  m_mode = PrintMode{};
  if (page != nullptr) {
    std::memcpy(m_mode.bytes, page->PrintMode, std::min(sizeof page->PrintMode, sizeof m_mode.bytes));
    m_res1 = {page->Resolution1[0], page->Resolution1[1]};
    m_res2 = {page->Resolution2[0], page->Resolution2[1]};
  }
  int32_t rc = encapsulator->SetupPage(xres, yres, rasterRes);
  if (rc < 0) {
    return rc;
  }
  rc = m_module.StartPage(this);
  if (rc < 0) {
    return rc;
  }
  // No row of this page has entered the filter yet. Without this reset, a flush could try to send
  // a row left from an earlier page.
  m_filterHasRows = false;
  m_directFiltered = false;
  releasePlaneBuffer();
  releaseBlackFilter();
  return 0;
}

int32_t RasterRenderer::TopOfPage(VPDataEncapsulator* encapsulator) {
  return encapsulator->TopOfPage();
}

// Builds the black filter for modes 2 to 5. Returning 0 doesn't mean a filter exists: where the
// configuration or layout can't use one, the mode is set to 0, which also leaves both merge flags
// false in ReceiveBitmaps. Only a failed allocation returns a negative code.
int32_t RasterRenderer::setUpBlackFilter() {
  const DWORD mode = m_mode.BlackFilterMode();
  if (mode < 2 || mode > 5 || m_capabilities == nullptr) {
    return 0;
  }
  fillConfiguration(configurationInputs(), m_setup);
  if (m_setup.firstColourDye < 0) {
    m_mode.SetBlackFilterMode(0);
    return 0;
  }
  const THTDye* d = m_setup.dyes;
  const QMBITMAP* colour = header(m_colourBand);
  // Bytes of one bit plane of the colour row: an 8-bit row of 1600 bytes gives 200. Without a
  // colour bitmap the width of the black band is packed to whole bytes instead.
  m_colourRowBytes = colour != nullptr && colour->bmBitsPixel != 0
                         ? colour->bmWidthBytes / colour->bmBitsPixel
                         : (widthOf(m_blackBand) + 7u) / 8;
  if (m_blackBand != nullptr) {
    m_blackRowBytes = rowBytesOf(m_blackBand);
  } else {
    // With no black band to measure, the row size follows the colour row, doubled when the first
    // two dyes differ in horizontal resolution.
    m_blackRowBytes = m_colourRowBytes * (d[1].xResolution != d[0].xResolution ? 2 : 1);
  }
  // The filter's type and planes follow the rows this page will send; a
  // layout the filter cannot work on prints without it.
  uint16_t widths[kMaxDyes] = {};
  planeWidths(widths);
  PlaneLayout layout;
  vel::core::BlackFilterChoice choice;
  if (layoutPlanes(d, m_setup.configuration.dyeCount, widths, layout) < 0 ||
      !vel::core::chooseBlackFilter(layout, d, m_setup.blackDye, choice)) {
    m_mode.SetBlackFilterMode(0);
    return 0;
  }
  // Black planes are widened to at least the black band's row, because rows of that size are
  // merged into them. The cap at 0xFFFF keeps the value within the 16-bit width field.
  for (uint16_t i = 0; i < choice.blackPlanes; ++i) {
    uint16_t& w = choice.layout.width[choice.layout.blackPlane + i];
    w = uint16_t(std::max<uint32_t>(w, std::min<uint32_t>(m_blackRowBytes, 0xFFFF)));
  }
  m_blackPlanesPerRow = choice.blackPlanes;
  void* state = nullptr;
  int32_t rc = m_capabilities->NewBlockPtrA(
      KFGetLayoutBuffSize(choice.type, choice.layout, m_colourRowBytes), 0, &state, __FILE__,
      __LINE__);
  if (rc < 0 || state == nullptr) {
    return rc < 0 ? rc : kRRErrNoMemory;
  }
  void* look = nullptr;
  // Room for two black rows, the most that blackRow reads back from before the band, plus two
  // spare bytes.
  rc = m_capabilities->NewBlockPtrA(2 * m_blackRowBytes + 2, 0, &look, __FILE__, __LINE__);
  if (rc < 0 || look == nullptr) {
    // The state block is still held only by the local pointer, so it has to be freed here or it
    // would leak.
    m_capabilities->DeleteBlockPtr(state);
    return rc < 0 ? rc : kRRErrNoMemory;
  }
  // The look-behind rows hold band rows (white = 1) until a band supplies them.
  std::memset(look, 0xFF, 2 * m_blackRowBytes + 2);
  // The members are set only once both blocks exist, so a non-null m_filterState implies that the
  // look-behind rows are there too.
  m_filterState = state;
  m_lookBehind = static_cast<BYTE*>(look);
  KFInitLayout(state, choice.type, choice.ratio, m_setup.dyes, choice.layout, m_blackRowBytes,
               m_colourRowBytes);
  return 0;
}

// Describes the coming bands to the encapsulator, makes the black layer and, if the page has no
// filter yet, tries to build one. The bands passed here provide the sizes; ReceiveBitmaps replaces
// both pointers later.
int32_t RasterRenderer::SetGraphicsMode(VPDataEncapsulator* encapsulator, DeviceContext* dc,
                                        PUBLICPAGEDATA* page, BITMAP_OBJ* colour, WORD cx, WORD cy,
                                        BITMAP_OBJ* black, WORD kx, WORD ky) {
  m_page = page != nullptr ? page : m_page;
  m_dc = dc != nullptr ? dc : m_dc;
  m_colourBand = colour;
  m_blackBand = black;
  // Without a black band the black entry uses the colour resolution, so kx and ky are overwritten
  // whatever the caller passed.
  if (black == nullptr) {
    kx = cx;
    ky = cy;
  }
  deleteBlackLayer();
  // The layer collects black taken out of the colour band. It is left out when there are no bands,
  // when black comes separately with colour format 0, or when the mode flags forbid it.
  const bool keepLayer = (colour != nullptr || black != nullptr) &&
                         !(m_mode.SeparateBlackBand() != 0 && m_mode.ColorBandFormat() == 0) &&
                         (m_mode.ModeFlags() & kModeFlagNoBlackLayer) == 0;
  if (keepLayer && m_capabilities != nullptr) {
    // The layer takes the black band's size when there is one, so their rows line up. Otherwise it
    // has the colour band's size, and sendRow maps the rows to the black resolution.
    const BITMAP_OBJ* size = black != nullptr ? black : colour;
    long rc = 0;
    m_blackLayer = new (std::nothrow)
        BITMAP_OBJ(m_capabilities, widthOf(size), heightOf(size), 1, 1, 0, &rc, 0, 1);
    if (m_blackLayer == nullptr || rc < 0) {
      deleteBlackLayer();
      return kRRErrNoMemory;
    }
  }
  if (m_profile) {
    m_profile->SetUp(black, m_blackLayer, colour, m_page != nullptr ? m_page->Palette : nullptr);
  }
  GraphicsModeInfo info;
  std::memset(&info, 0, sizeof info);
  const WORD kDepth = m_mode.getDyeInfoKBitDepth();
  const WORD cDepth = m_mode.getDyeInfoCMYBitDepth();
  if (colour != nullptr || black != nullptr) {
    // Entries are written by index below, so the count is limited to 6 before the loops use it.
    const WORD count = std::min<WORD>(m_mode.DyeCount(), 6);
    info.components = SHORT(count);
    if (count == 3 && kDepth == 0) {
      // The three-pen set has no black: its cyan, magenta and yellow are
      // entries 1 to 3, where the encapsulator reads them; entry 0 stays empty.
      for (WORD i = 1; i <= 3; ++i) {
        info.entry[i] = {m_mode.getDyeInfoCMYXRes(), m_mode.getDyeInfoCMYYRes(), cDepth};
      }
    } else {
      if (count > 0) {
        info.entry[0] = {m_mode.DyeXRes(0), m_mode.DyeYRes(0),
                         m_mode.DyeType(0) <= 1 ? DWORD(kDepth) : DWORD(cDepth)};
      }
      for (WORD i = 1; i < count; ++i) {
        info.entry[i] = {m_mode.getDyeInfoCMYXRes(), m_mode.getDyeInfoCMYYRes(), cDepth};
      }
    }
  } else {
    // With no bands at all the entries come from the resolutions passed in, at depth 1. A zero
    // resolution leaves its entry zero from the memset.
    info.components = 0;
    if (kx != 0 && ky != 0) {
      info.entry[0] = {kx, ky, 1};
    }
    if (cx != 0 && cy != 0) {
      for (int i = 1; i <= 3; ++i) {
        info.entry[i] = {cx, cy, 1};
      }
    }
  }
  int32_t rc = encapsulator->SetGraphicsMode(&info, 0);
  if (rc < 0) {
    return rc;
  }
  // The filter is kept for the page once built, so a later call doesn't throw away a row it holds.
  // The resolutions are set before setup because planeWidths reads them.
  if (m_filterState == nullptr) {
    m_colourRes = {cx != 0 ? cx : m_res2.x, cy != 0 ? cy : m_res2.y};
    m_blackRes = black != nullptr ? Res_2d{kx != 0 ? kx : m_res1.x, ky != 0 ? ky : m_res1.y}
                                   : m_colourRes;
    rc = setUpBlackFilter();
  }
  return rc;
}

// Closes the page. The row held by the filter goes out first, while the plane buffer, the last
// bands and the page are still in place, so the last black band must stay alive until this call.
// Later steps run even after a failure, and the earliest failing step supplies the result.
int32_t RasterRenderer::EndPage(VPDataEncapsulator* encapsulator, int32_t* saved, DWORD* value) {
  if (saved != nullptr) {
    *saved = 0;
  }
  if (value != nullptr) {
    *value = 0;
  }
  m_encapsulator = encapsulator;
  const int32_t flushed = flushFilter(true);
  releaseBlackFilter();
  const int32_t module = m_module.EndPage(this);
  releasePlaneBuffer();
  const int32_t finished = encapsulator->FinishPage();
  if (m_profile) {
    m_profile->EndPage();
  }
  deleteBlackLayer();
  m_blackBand = nullptr;
  m_colourBand = nullptr;
  m_page = nullptr;
  if (flushed < 0) {
    return flushed;
  }
  return module < 0 ? module : finished;
}

// ---- bands ----

int32_t RasterRenderer::ReceiveBitmaps(VPDataEncapsulator* encapsulator, DeviceContext* dc,
                                       PUBLICPAGEDATA* page, SHORT, SHORT colourTop,
                                       BITMAP_OBJ* colour, WORD cx, WORD cy, SHORT,
                                       SHORT blackTop, BITMAP_OBJ* black, WORD kx, WORD ky,
                                       SHORT* nextA, SHORT* nextB) {
  // The arguments become the current state that the row methods read. A null dc or page keeps the
  // earlier one, but the bands are replaced even by null.
  m_encapsulator = encapsulator;
  m_dc = dc != nullptr ? dc : m_dc;
  m_page = page != nullptr ? page : m_page;
  m_colourBand = colour;
  m_blackBand = black;
  if (m_profile) {
    m_profile->CaptureFrontEnd(black, colour);
  }
  const DWORD filterMode = m_mode.BlackFilterMode();
  // The filter returns rows one behind its input. Modes 2 and 3 add the black band to the returned
  // row, so black is taken from one row back; modes 4 and 5 add it before filtering, at the
  // current row.
  m_mergeAfter = filterMode == 2 || filterMode == 3;
  m_mergeBefore = filterMode == 4 || filterMode == 5;
  m_options = kOptionAlways | (dc != nullptr && dc->Mirrored == 1 ? kOptionMirror : 0);
  // A zero resolution argument falls back to the page's own: the second resolution for colour and
  // the first for black. Without a black band, black shares the colour resolution.
  m_colourRes = {cx != 0 ? cx : m_res2.x, cy != 0 ? cy : m_res2.y};
  m_blackRes = black != nullptr ? Res_2d{kx != 0 ? kx : m_res1.x, ky != 0 ? ky : m_res1.y}
                                 : m_colourRes;
  m_greyColourBand = m_page != nullptr && m_page->GrayScale != 0 && colour != nullptr;
  // The old size is kept when this band has no black, since rows in the look-behind buffer are
  // still addressed with it.
  m_blackRowBytes = black != nullptr ? rowBytesOf(black) : m_blackRowBytes;
  if (colour != nullptr && header(colour)->bmBitsPixel != 0) {
    m_colourRowBytes = rowBytesOf(colour) / header(colour)->bmBitsPixel;
  }
  // Two black rows and a zero row, inverted copies of the band's rows.
  const uint32_t need = 3 * (std::max<uint32_t>(m_blackRowBytes, rowBytesOf(m_blackLayer)) + 2);
  // The scratch buffer only grows. After a failed allocation its size is recorded as 0, so the
  // next band tries again instead of using a null buffer.
  if (need > m_scratchSize) {
    delete[] m_scratch;
    m_scratch = new (std::nothrow) BYTE[need];
    m_scratchSize = m_scratch != nullptr ? need : 0;
    if (m_scratch == nullptr) {
      return kRRErrNoMemory;
    }
  }
  const WORD cDepth = m_mode.getDyeInfoCMYBitDepth();
  const bool hasBlackDye = m_mode.getDyeInfoKBitDepth() != 0;
  if (colour != nullptr) {
    // Thinning has to come before movePureBlack. That step turns composite black white in the
    // colour band, which would leave nothing here to thin.
    if (m_mode.ColorBandFormat() == kFormatThreePlanes && m_mode.CompositeBlack() == 1) {
      thinCompositeBlack();
    }
    if (m_blackLayer != nullptr) {
      // The layer is filled by setting bits, so black from the previous band must be cleared
      // first. Pure black then moves only if a black dye exists to print it and the colour planes
      // aren't 2-bit.
      m_blackLayer->FillBitmap(0);
      if (cDepth != 2 && hasBlackDye) {
        movePureBlack();
      }
    }
  }
  // Two cursors restart with each band: m_rowInBand counts output rows in black-row steps, while
  // m_inputRow counts source rows handed to the halftoner.
  m_rowInBand = 0;
  m_inputRow = 0;
  int32_t rc = 0;
  // Colour goes direct only if its format already equals the printed depth and both resolutions
  // match. Format 64 at depth 1 is halftoned; format 1 at depth 1 and equal resolution is not. A
  // band with black alone goes direct.
  const bool halftone = colour != nullptr && (cDepth != m_mode.ColorBandFormat() ||
                                              m_mode.getDyeInfoCMYXRes() != m_mode.Resolution2().x ||
                                              m_mode.getDyeInfoCMYYRes() != m_mode.Resolution2().y);
  if (m_profile) {
    m_profile->CapturePreHalftone(black, m_blackLayer, colour);
  }
  rc = halftone ? halftoneBand() : directBand();
  // The band's last black rows are saved for the next band, whose first filtered row belongs to
  // this one. This must follow the band, which itself reads the rows saved before it. With black
  // at 1200 and colour at 600, a 100-row band saves rows 98 and 99 in slots 0 and 1.
  if (rc >= 0 && m_mergeAfter && black != nullptr && m_lookBehind != nullptr) {
    const WORD h = heightOf(black);
    const uint32_t n = m_blackRes.y >= 2 * m_colourRes.y ? 2 : 1;
    for (uint32_t i = 0; i < n && h >= n; ++i) {
      std::memcpy(m_lookBehind + i * m_blackRowBytes, rowOf(black, h - n + i), m_blackRowBytes);
    }
  }
  // Both outputs receive the same position, and neither is written if one pointer is null. The row
  // below the band comes from the colour band, or from the black one when black is separate and
  // the colour format is 0. It is set even when rendering failed.
  if (nextA != nullptr && nextB != nullptr) {
    SHORT next = SHORT(colourTop + heightOf(colour));
    if (m_mode.SeparateBlackBand() != 0 && m_mode.ColorBandFormat() == 0) {
      next = SHORT(blackTop + heightOf(black));
    }
    *nextA = next;
    *nextB = next;
  }
  return rc;
}

// Bytes of each dye's plane rows for the current bands (the configuration
// in m_setup filled).
void RasterRenderer::planeWidths(uint16_t* widths) const {
  // The widths depend on m_blackBand, m_blackLayer and the resolutions as well as on the dyes, so
  // the bands must be set before the call. The three branches are black only, colour only, and
  // both.
  const THTDye* d = m_setup.dyes;
  const uint16_t count = m_setup.configuration.dyeCount;
  const BITMAP_OBJ* blackSource = m_blackBand != nullptr ? m_blackBand : m_blackLayer;
  if (m_setup.firstColourDye < 0) {
    // Black only: the black band, or the colour band of a grey page. A
    // source at the colour resolution is widened to the dye's.
    const BITMAP_OBJ* k = blackSource != nullptr ? blackSource : m_colourBand;
    const WORD sourceX = m_blackBand != nullptr ? m_blackRes.x : m_colourRes.x;
    // Whole-number widening of the source to the dye. A 4800-pixel row is 600 bytes; from 600 to a
    // 1200 dye the scale is 2 and the plane takes 1200 bytes. A zero or higher source resolution
    // keeps the scale at 1.
    const uint32_t kScale = sourceX != 0 && d[0].xResolution > sourceX ? d[0].xResolution / sourceX : 1;
    widths[0] = uint16_t((widthOf(k) + 7) / 8 * kScale);
  } else if (m_setup.blackDye < 0) {
    for (uint16_t i = 0; i < count; ++i) {
      widths[i] = uint16_t((widthOf(m_colourBand) + 7) / 8 * (m_res2.x != 0 ? d[i].xResolution / m_res2.x : 1));
    }
  } else {
    // The black plane is sized from the black band, then the layer, then the colour band, so it
    // gets a usable width even when no separate black source exists.
    const BITMAP_OBJ* k = blackSource != nullptr ? blackSource : m_colourBand;
    // The black source is at the first resolution, except a black layer
    // made without a black band, which is at the colour resolution.
    const WORD sourceX = m_blackBand != nullptr ? m_res1.x : m_colourRes.x;
    const uint32_t kScale = sourceX != 0 && d[0].xResolution > sourceX ? d[0].xResolution / sourceX : 1;
    widths[0] = uint16_t((widthOf(k) + 7) / 8 * kScale);
    for (uint16_t i = 1; i < count; ++i) {
      const uint32_t scale = m_res2.x != 0 && d[i].xResolution > m_res2.x ? d[i].xResolution / m_res2.x : 1;
      widths[i] = uint16_t((widthOf(m_colourBand) + 7) / 8 * scale);
    }
  }
}

// Prepares the plane layout and row buffer for the current bands, then passes the band to the
// module. The renderer goes along as an argument: its input methods supply source rows, LendRaster
// supplies the output storage, and SendRaster takes the finished rows.
int32_t RasterRenderer::halftoneBand() {
  fillConfiguration(configurationInputs(), m_setup);
  const THTDye* d = m_setup.dyes;
  const uint16_t count = m_setup.configuration.dyeCount;
  uint16_t widths[kMaxDyes] = {};
  planeWidths(widths);
  // Black rows carried by one raster row. It is 2 for black at 1200 and colour at 600, and stays 1
  // unless both kinds of dye are configured. sendRow moves its cursor by this amount.
  m_ratio = m_setup.firstColourDye >= 0 && m_setup.blackDye >= 0 && m_res2.y != 0 && m_res1.y > m_res2.y
                ? uint16_t(m_res1.y / m_res2.y)
                : uint16_t(1);
  int32_t rc = layoutPlanes(d, count, widths, m_layout);
  if (rc < 0) {
    return rc;
  }
  // The layout may change from band to band, so the buffer is replaced each time. At least 2 bytes
  // are requested even for an empty layout.
  releasePlaneBuffer();
  void* buffer = nullptr;
  rc = m_capabilities->NewBlockPtrA(std::max<uint32_t>(m_layout.bufferSize, 2), 0, &buffer,
                                    __FILE__, __LINE__);
  if (rc < 0 || buffer == nullptr) {
    return rc < 0 ? rc : kRRErrNoMemory;
  }
  m_planeBuffer = static_cast<BYTE*>(buffer);
  m_planeBufferSize = m_layout.bufferSize;
  // The colour band sets the number of rows to halftone, except when only black is printed, the
  // page isn't grey and a black band exists. Then the black band's height counts.
  const WORD rows = m_colourBand != nullptr && !(m_setup.firstColourDye < 0 && !m_greyColourBand &&
                                                 m_blackBand != nullptr)
                        ? heightOf(m_colourBand)
                        : heightOf(m_blackBand);
  rc = m_module.SetConfiguration(&m_setup.configuration, this);
  if (rc < 0) {
    return rc;
  }
  return m_module.HalfToneBand(rows, this);
}

// Points the three channels at planes 0, 1 and 2 of the current source row. Nothing is copied, so
// the colour band must stay in place while the row is used. Past the band's end the data pointers
// are null, yet the cursor still advances.
int32_t RasterRenderer::InputChunkyRow(THTChunkyRow* row) {
  const WORD width = widthOf(m_colourBand);
  THTInputRow* channels[3] = {&row->red, &row->green, &row->blue};
  for (int p = 0; p < 3; ++p) {
    BYTE* data = rowOf(m_colourBand, m_inputRow, p);
    *channels[p] = THTInputRow{data, width, 0, width, 1};
  }
  ++m_inputRow;
  return 0;
}

// Same cursor as InputChunkyRow, but with one byte per pixel. The black band serves as the source
// when there is no colour band.
int32_t RasterRenderer::InputIndex8Row(THTInputRow* row) {
  const BITMAP_OBJ* band = m_colourBand != nullptr ? m_colourBand : m_blackBand;
  const WORD width = widthOf(band);
  *row = THTInputRow{rowOf(band, m_inputRow), width, 0, width, 1};
  ++m_inputRow;
  return 0;
}

// Describes m_planeBuffer as a raster and lends it out. The renderer keeps ownership, and the same
// storage is lent for each row, so a row has to be sent before the next one is built.
int32_t RasterRenderer::LendRaster(THTRaster** raster) {
  lendRaster(m_layout, m_setup.dyes, m_planeBuffer, m_planes, m_raster);
  *raster = &m_raster;
  return 0;
}

// The profile sees the halftoned row before the black layer, the filter and the black band change
// it.
int32_t RasterRenderer::SendRaster(THTRaster* raster) {
  if (m_profile) {
    m_profile->CapturePostHalftone(raster);
  }
  return sendRow(*raster, true);
}

// The mask keeps the index within 256 palette entries, so 0x105 reads entry 5. Without a page the
// result is 0.
int32_t RasterRenderer::IndexColor(uint32_t index) {
  return m_page != nullptr ? int32_t(m_page->Palette[index & 0xFF] << 8) : 0;
}

// Finds a black row by its position in the band, where negative positions reach into the previous
// band. With two rows kept, -2 is slot 0 and -1 is slot 1; with one, -1 is slot 0. Anything
// further back gives null, which callers skip.
BYTE* RasterRenderer::blackRow(int32_t index, bool& fromLookBehind) {
  fromLookBehind = index < 0;
  if (index < 0) {
    const int32_t n = m_blackRes.y >= 2 * m_colourRes.y ? 2 : 1;
    return m_lookBehind != nullptr && index >= -n ? m_lookBehind + (n + index) * m_blackRowBytes
                                                  : nullptr;
  }
  return rowOf(m_blackBand, index);
}

// Without a black dye there is no plane to receive the ink, so the call does nothing.
void RasterRenderer::mergeRows(THTRaster& raster, const BYTE* a, const BYTE* b, uint32_t rowBytes,
                               Res_2d source) {
  if (m_setup.blackDye >= 0 && raster.planeCount != 0) {
    mergeBlackRows(raster, m_layout.dye[m_setup.blackDye], m_setup.dyes[m_setup.blackDye], a, b,
                   rowBytes, source);
  }
}

// Adds black to one raster row in a fixed order: layer ink first, then the filter, with band ink
// before or after it as the mode asks. It then emits the row, or only moves the cursor when the
// filter has none to give yet. The raster is changed in place.
int32_t RasterRenderer::sendRow(THTRaster& raster, bool useFilter) {
  const uint16_t g = m_setup.blackDye >= 0 ? m_ratio : 1;
  const uint32_t kBytes = m_blackRowBytes;
  BYTE* rows[2] = {nullptr, nullptr};
  bool blackInk = false;
  if (m_colourBand != nullptr && m_blackBand != nullptr && m_scratch != nullptr) {
    // With merging after the filter, black is taken one group back to match the returned row. For
    // g = 2 at the top of a band this starts at -2, which is the look-behind pair.
    const int32_t start = m_rowInBand - (m_mergeAfter ? g : 0);
    for (uint16_t i = 0; i < std::min<uint16_t>(g, 2); ++i) {
      bool look = false;
      BYTE* src = blackRow(start + i, look);
      if (src == nullptr) {
        continue;
      }
      // The rows are copied because they are inverted below and the band itself must stay as it
      // is. The band is read again for the look-behind rows and at the end of the page.
      rows[i] = m_scratch + i * (kBytes + 2);
      std::memcpy(rows[i], src, kBytes);
      // The helper returns 0 when the row is all 0xFF, so a nonzero result means that some pixel
      // is black. A white row needs no merge.
      if (CSIsAllFFs(src, kBytes) != 0) {
        blackInk = true;
      }
    }
    if (blackInk) {
      // If either row has ink, both are inverted, so that a white partner becomes zeros and adds
      // nothing when the pair is merged.
      for (BYTE* r : rows) {
        if (r != nullptr) {
          CSFlipMemory(r, r, kBytes);
        }
      }
    }
  }
  // Black layer rows hold ink as 1 already. Without a black band the layer
  // is at the colour resolution: one layer row serves the whole group.
  const Res_2d layerRes = m_blackBand != nullptr ? m_blackRes : m_colourRes;
  const BYTE* layer[2] = {nullptr, nullptr};
  // A layer coarser than the first resolution is read by scaled position: output row 6 with 600
  // against 1200 uses layer row 3. Both rows of the group then share it.
  if (m_res1.y != 0 && layerRes.y < m_res1.y) {
    layer[0] = rowOf(m_blackLayer, int32_t(int64_t(m_rowInBand) * layerRes.y / m_res1.y));
    layer[1] = g > 1 ? layer[0] : nullptr;
  } else {
    layer[0] = rowOf(m_blackLayer, m_rowInBand);
    layer[1] = g > 1 ? rowOf(m_blackLayer, m_rowInBand + 1) : nullptr;
  }
  const uint32_t layerBytes = rowBytesOf(m_blackLayer);
  bool layerInk = false;
  for (const BYTE* r : layer) {
    if (r != nullptr && CSIsAllZeros(r, layerBytes) != 0) {
      layerInk = true;
    }
  }
  // Layer ink goes in before the filter and so travels with its own row. That is why flushFilter
  // hides the layer when it sends the held row.
  if (layerInk) {
    mergeRows(raster, layer[0], layer[1], layerBytes, layerRes);
  }
  if (useFilter && m_filterState != nullptr && !m_filterSuspended &&
      KFAcceptsRaster(m_filterState, raster)) {
    if (m_mergeBefore && blackInk) {
      mergeRows(raster, rows[0], rows[1], kBytes, m_blackRes);
    }
    // Records that the filter holds a row from this path, so that a later flush rebuilds it over
    // m_planeBuffer and not with the direct-path shape.
    m_filterHasRows = true;
    m_directFiltered = false;
    // Zero means that the filter kept this row and has none to return, as input and output are the
    // same raster. The cursor still advances, or black would fall out of step with the next row.
    if (KFProcessRaster(m_filterState, &raster, &raster, this) == 0) {
      m_rowInBand += g;
      return 0;
    }
    // The raster now holds the earlier row, and rows[] was picked to match it. Merging these black
    // rows before the filter call would have put them on the wrong row.
    if (!m_mergeBefore && blackInk) {
      mergeRows(raster, rows[0], rows[1], kBytes, m_blackRes);
    }
  } else if (blackInk) {
    mergeRows(raster, rows[0], rows[1], kBytes, m_blackRes);
  }
  const int32_t rc = emitRow(raster);
  m_rowInBand += g;
  return rc;
}

// Sends a finished raster to the encapsulator and yields. The row's result is that of the yield,
// so a negative value from it stops the band.
int32_t RasterRenderer::emitRow(THTRaster& raster) {
  if (m_profile) {
    m_profile->CapturePreEncapsulate(&raster);
  }
  sendOrder(raster);
  // The encapsulator gets the last plane's index, or -1 for a blank row, by pointer and may change
  // it. The planes are therefore sent according to its value after the call.
  SHORT last = allPlanesBlank(raster) ? SHORT(-1) : SHORT(raster.planeCount - 1);
  // With no colour dye the first colour plane is set to the plane count, so that no plane falls in
  // the colour range.
  const WORD firstColour = m_setup.firstColourDye >= 0
                               ? m_layout.dye[m_setup.firstColourDye].firstPlane
                               : raster.planeCount;
  int32_t rc = m_encapsulator->BeginRasterRow(raster.planeCount, firstColour, &last, m_options);
  if (rc < 0) {
    return rc;
  }
  if (last >= 0) {
    for (uint16_t i = 0; i < raster.planeCount; ++i) {
      // The encapsulator sends the plane's bytes up to the dirty length:
      // the end of the dirty range, wherever it starts.
      const THTPlane& p = raster.planes[i];
      // A range at offset 40 with length 20 gives 60. At offset 90 with length 20 it is cut to a
      // width of 100. A zero length sends 0 whatever the offset.
      const WORD dirty = p.dirtyLength == 0 ? WORD(0)
                                            : WORD(std::min<uint32_t>(p.width, uint32_t(p.dirtyOffset) + p.dirtyLength));
      rc = m_encapsulator->SendRasterPlane(p.data, p.width, dirty, i);
      if (rc < 0) {
        return rc;
      }
    }
  }
  return TvnYield(m_dc, 0, 0);
}

// Sends the row still held by the filter. It reuses sendRow by setting the cursor, bands and merge
// flags to select that row's black, and then restores them. Rows held from the three-plane direct
// path have their own form.
int32_t RasterRenderer::flushFilter(bool endOfPage) {
  if (m_filterState != nullptr && m_filterHasRows && m_directFiltered) {
    return flushDirectFilter(endOfPage);
  }
  if (m_filterState == nullptr || !m_filterHasRows || m_planeBuffer == nullptr) {
    return 0;
  }
  BITMAP_OBJ* layer = m_blackLayer;
  BITMAP_OBJ* band = m_blackBand;
  const bool mergeAfter = m_mergeAfter;
  const bool mergeBefore = m_mergeBefore;
  const int32_t row = m_rowInBand;
  // The held row received its layer ink before it entered the filter, and the current layer may
  // belong to a different position.
  m_blackLayer = nullptr;
  const uint16_t g = m_setup.blackDye >= 0 ? m_ratio : 1;
  // At the end of the page the held row takes the last black rows. With 100 rows and g = 2 the
  // cursor becomes 98, and clearing the merge flags stops sendRow from stepping back another
  // group.
  if (endOfPage) {
    m_rowInBand = int32_t(heightOf(m_blackBand)) - g;
    m_mergeAfter = false;
    m_mergeBefore = false;
  } else if (m_mergeBefore) {
    m_blackBand = nullptr;
  } else {
    m_rowInBand = 0;
  }
  // A full-width raster over the row buffer.
  lendRaster(m_layout, m_setup.dyes, m_planeBuffer, m_planes, m_raster);
  int32_t rc = 0;
  // Keeps the row coming out of the filter from being fed back in. A KFFlush result of 1 means a
  // row was written to the raster; other results send nothing.
  m_filterSuspended = true;
  if (KFFlush(m_filterState, &m_raster, this) == 1) {
    rc = sendRow(m_raster, false);
  }
  m_filterSuspended = false;
  m_filterHasRows = false;
  // Restored even if sending failed, so that later calls see the state they had before the flush.
  m_blackLayer = layer;
  m_blackBand = band;
  m_mergeAfter = mergeAfter;
  m_mergeBefore = mergeBefore;
  m_rowInBand = row;
  return rc;
}

// The held row belongs above the gap, so it is sent before the skip; otherwise it would print
// below the white space. If the flush fails, the skip isn't made.
int32_t RasterRenderer::BlankBand(VPDataEncapsulator* encapsulator, int32_t distance) {
  m_encapsulator = encapsulator;
  int32_t rc = flushFilter(false);
  if (rc < 0) {
    return rc;
  }
  return m_module.SkipWhiteSpace(blankBandRows(distance, m_res1.y, m_res2.y), this);
}

// ---- the direct paths ----

int32_t RasterRenderer::directBand() {
  // Picks a path from the bands present and the two dye depths. With no bands at all the result is
  // success; a combination that no branch handles returns kRRErrDepth.
  const WORD kDepth = m_mode.getDyeInfoKBitDepth();
  const WORD cDepth = m_mode.getDyeInfoCMYBitDepth();
  if (m_colourBand == nullptr && m_blackBand != nullptr && (kDepth == 1 || kDepth == 2)) {
    const uint32_t bytes = rowBytesOf(m_blackBand);
    for (WORD r = 0; r < heightOf(m_blackBand); ++r) {
      BYTE* row = rowOf(m_blackBand, r);
      // White is all zeros in a 2-bit black row but all 0xFF in a 1-bit one, so each depth needs
      // its own blank test.
      const bool blank = kDepth == 2 ? CSIsAllZeros(row, bytes) == 0 : CSIsAllFFs(row, bytes) == 0;
      SHORT last = blank ? SHORT(-1) : SHORT(0);
      int32_t rc = m_encapsulator->BeginRasterRow(1, 1, &last, m_options);
      // The encapsulator may ask for a blank row as data (the first of a
      // blank run under seed-row compression): it goes out as a zero row.
      if (rc >= 0 && last >= 0) {
        // The 1-bit row is inverted in the band itself, so a blank 0xFF row turns into zeros. The
        // dirty length below is measured after the inversion and is then 0 for it.
        if (kDepth == 1) {
          CSFlipMemory(row, row, bytes);
        }
        rc = m_encapsulator->SendRasterPlane(row, WORD(bytes), WORD(CSIsAllZeros(row, bytes)), 0);
      }
      if (rc >= 0 && r % kYieldEvery == kYieldEvery - 1) {
        rc = TvnYield(m_dc, 0, 0);
      }
      if (rc < 0) {
        return rc;
      }
    }
    return 0;
  }
  if (m_colourBand != nullptr && cDepth == 1 && header(m_colourBand)->bmPlanes >= 3) {
    // Three 1-bit planes (white = 1) plus the black layer and the black band.
    const bool withBlack = m_blackBand != nullptr || kDepth != 0;
    const uint32_t cBytes = rowBytesOf(m_colourBand);
    const uint32_t kBytes = m_blackLayer != nullptr ? rowBytesOf(m_blackLayer) : m_blackRowBytes;
    // Black is sent as two planes when its vertical resolution is at least twice the colour's,
    // giving rows K, K2, C, M, Y. With no black band and no black depth only the three colours go
    // out.
    const uint16_t kPlanes = withBlack ? uint16_t(m_blackRes.y >= 2 * m_colourRes.y ? 2 : 1) : 0;
    const uint16_t planes = uint16_t(kPlanes + 3);
    // The filter takes the row only when its private rasters have the same
    // planes (K, K2 for doubled black, then C, M, Y).
    THTPlane shape[5] = {};
    for (uint16_t i = 0; i < planes; ++i) {
      shape[i].width = WORD(i < kPlanes ? kBytes : cBytes);
    }
    const THTRaster rowShape{m_setup.dyes, shape, planes, 4, m_colourRes.x, m_colourRes.y};
    const bool filtered = withBlack && m_filterState != nullptr && !m_filterSuspended &&
                          KFAcceptsRaster(m_filterState, rowShape);
    // The plane count and row sizes are remembered because flushDirectFilter may run when these
    // bands are no longer current, and it has to rebuild a row of exactly this shape.
    if (filtered) {
      m_directFiltered = true;
      m_directBlackPlanes = kPlanes;
      m_directBlackBytes = kBytes;
      m_directColourBytes = cBytes;
    }
    for (WORD r = 0; r < heightOf(m_colourBand); ++r) {
      BYTE* data[5] = {};
      WORD widths[5] = {};
      uint16_t n = 0;
      for (uint16_t k = 0; k < kPlanes; ++k) {
        // Black planes are built in scratch, starting from the layer row or from zeros, since band
        // ink is ORed in and the filter overwrites them. Colour row 5 with two planes reads layer
        // rows 10 and 11.
        BYTE* row = m_scratch + k * (kBytes + 2);
        const BYTE* layer = rowOf(m_blackLayer, r * kPlanes + k);
        if (layer != nullptr) {
          std::memcpy(row, layer, kBytes);
        } else {
          std::memset(row, 0, kBytes);
        }
        data[n] = row;
        widths[n++] = WORD(kBytes);
      }
      // With the merge-after flag the black band's cursor is one row behind.
      const int32_t blackFirst = int32_t(r) * kPlanes - (m_mergeAfter ? kPlanes : 0);
      // Unfiltered rows, and those of the merge-before modes, get band ink now. In the other modes
      // it must wait until the filter has swapped in the earlier row.
      if (!filtered || m_mergeBefore) {
        orBlackBandRows(data, kPlanes, kBytes, blackFirst);
      }
      for (int p = 0; p < 3; ++p) {
        BYTE* row = rowOf(m_colourBand, r, p);
        // Inverts the caller's colour row in place, so that ink is 1 from here on. Each row may
        // pass through here only once, and the band no longer holds its original pixels
        // afterwards.
        CSFlipMemory(row, row, cBytes);
        data[n] = row;
        widths[n++] = WORD(cBytes);
      }
      if (filtered) {
        THTPlane rowPlanes[5] = {};
        for (uint16_t i = 0; i < planes; ++i) {
          rowPlanes[i] = THTPlane{data[i], widths[i], 0, widths[i], 0};
        }
        THTRaster raster{m_setup.dyes, rowPlanes, planes, 4, m_colourRes.x, m_colourRes.y};
        m_filterHasRows = true;
        // The row the filter returns (the previous one) replaces this one in place.
        if (KFProcessRaster(m_filterState, &raster, &raster, this) == 0) {
          const int32_t rc = TvnYield(m_dc, 0, 0);
          if (rc < 0) {
            return rc;
          }
          continue;
        }
        if (!m_mergeBefore) {
          orBlackBandRows(data, kPlanes, kBytes, blackFirst);
        }
      }
      const int32_t rc = sendDirectRow(data, widths, planes, kPlanes);
      if (rc < 0) {
        return rc;
      }
    }
    return 0;
  }
  if (m_colourBand != nullptr && cDepth == 2 && kDepth != 0) {
    // Per colour row: two black rows (ink = 1, as they stand) and the colour
    // row. A black row past the band's end goes out as a zero row of the
    // band's width.
    const uint32_t cBytes = rowBytesOf(m_colourBand);
    const uint32_t kBytes = m_blackBand != nullptr ? rowBytesOf(m_blackBand) : 0;
    // The shared zero row grows when a wider band needs it and is never written with anything but
    // zeros.
    if (m_zeroRow.size() < kBytes) {
      m_zeroRow.assign(kBytes, 0);
    }
    for (WORD r = 0; r < heightOf(m_colourBand); ++r) {
      const BYTE* k[2] = {rowOf(m_blackBand, 2 * r), rowOf(m_blackBand, 2 * r + 1)};
      WORD kDirty[2] = {};
      for (int i = 0; i < 2; ++i) {
        if (k[i] == nullptr) {
          k[i] = m_zeroRow.data();
        }
        // Comparing pointers spares scanning the zero row and gives it a dirty length of 0.
        kDirty[i] = k[i] == m_zeroRow.data() ? 0 : WORD(CSIsAllZeros(k[i], kBytes));
      }
      const BYTE* row = rowOf(m_colourBand, r);
      // The 2-bit colour row isn't inverted, so white is 0xFF. It is sent below with its full
      // width as dirty length, because trailing white bytes are not zero and can't be trimmed.
      const bool blank = kDirty[0] == 0 && kDirty[1] == 0 && CSIsAllFFs(row, cBytes) == 0;
      SHORT last = blank ? SHORT(-1) : SHORT(2);
      int32_t rc = m_encapsulator->BeginRasterRow(3, 2, &last, m_options);
      if (rc >= 0 && last >= 0) {
        rc = m_encapsulator->SendRasterPlane(k[0], WORD(kBytes), kDirty[0], 0);
        if (rc >= 0) {
          rc = m_encapsulator->SendRasterPlane(k[1], WORD(kBytes), kDirty[1], 1);
        }
        if (rc >= 0) {
          rc = m_encapsulator->SendRasterPlane(row, WORD(cBytes), WORD(cBytes), 2);
        }
      }
      if (rc >= 0 && r % kYieldEvery == kYieldEvery - 1) {
        rc = TvnYield(m_dc, 0, 0);
      }
      if (rc < 0) {
        return rc;
      }
    }
    return 0;
  }
  // Colour with no black dye: one plane per row, sent as it stands and with its full width, for
  // the same reason as in the branch above.
  if (m_colourBand != nullptr && cDepth == 2 && kDepth == 0) {
    const uint32_t bytes = rowBytesOf(m_colourBand);
    for (WORD r = 0; r < heightOf(m_colourBand); ++r) {
      BYTE* row = rowOf(m_colourBand, r);
      const bool blank = CSIsAllFFs(row, bytes) == 0;
      SHORT last = blank ? SHORT(-1) : SHORT(0);
      int32_t rc = m_encapsulator->BeginRasterRow(1, 1, &last, m_options);
      if (rc >= 0 && last >= 0) {
        rc = m_encapsulator->SendRasterPlane(row, WORD(bytes), WORD(bytes), 0);
      }
      if (rc >= 0 && r % kYieldEvery == kYieldEvery - 1) {
        rc = TvnYield(m_dc, 0, 0);
      }
      if (rc < 0) {
        return rc;
      }
    }
    return 0;
  }
  if (m_colourBand == nullptr && m_blackBand == nullptr) {
    return 0;
  }
  return kRRErrDepth;
}

// ORs black band rows first .. first + kPlanes - 1 (white = 1; the
// look-behind rows stand in below 0) into the black planes as ink = 1.
void RasterRenderer::orBlackBandRows(BYTE* const* planes, uint16_t kPlanes, uint32_t kBytes,
                                     int32_t first) {
  if (m_blackBand == nullptr) {
    return;
  }
  for (uint16_t k = 0; k < kPlanes; ++k) {
    bool look = false;
    const BYTE* band = blackRow(first + k, look);
    if (band == nullptr) {
      continue;
    }
    // The two row sizes may differ, as the plane can be sized from the black layer, so only the
    // bytes common to both are merged.
    for (uint32_t i = 0; i < std::min<uint32_t>(kBytes, m_blackRowBytes); ++i) {
      // Inverting turns the band's white = 1 into ink = 1: a band byte of 0xF0 adds 0x0F to the
      // plane. The cast drops the upper bits that ~ sets after promotion to int.
      planes[k][i] = BYTE(planes[k][i] | ~band[i]);
    }
  }
}

// One row of the three-plane direct path: dirty lengths up to the last
// nonzero byte, last plane -1 when all are blank.
int32_t RasterRenderer::sendDirectRow(BYTE* const* data, const WORD* widths, uint16_t planes,
                                      uint16_t firstColour) {
  bool blank = true;
  WORD dirty[5] = {};
  for (uint16_t i = 0; i < planes; ++i) {
    // Despite its name the helper gives a length, not a yes or no: 0 means the row is blank.
    dirty[i] = WORD(CSIsAllZeros(data[i], widths[i]));
    blank = blank && dirty[i] == 0;
  }
  SHORT last = blank ? SHORT(-1) : SHORT(planes - 1);
  int32_t rc = m_encapsulator->BeginRasterRow(planes, firstColour, &last, m_options);
  // A negative last after BeginRasterRow means that the planes aren't wanted, so the loop sends
  // none and only the yield remains.
  for (uint16_t i = 0; rc >= 0 && last >= 0 && i < planes; ++i) {
    rc = m_encapsulator->SendRasterPlane(data[i], widths[i], dirty[i], i);
  }
  return rc < 0 ? rc : TvnYield(m_dc, 0, 0);
}

// The row the filter still holds from the three-plane direct path. At the
// end of the page the band's last black rows go into it (they are the
// held row's); at a blank band the look-behind rows do, unless the black
// rows went in before the filter.
int32_t RasterRenderer::flushDirectFilter(bool endOfPage) {
  const uint16_t kPlanes = m_directBlackPlanes;
  const uint16_t planes = uint16_t(kPlanes + 3);
  const uint32_t kBytes = m_directBlackBytes;
  const uint32_t cBytes = m_directColourBytes;
  // One zeroed block holds the black rows followed by the three colour rows. With two black rows
  // of 600 bytes and colour rows of 300, it takes 2 * 600 + 3 * 300 = 2100 bytes.
  m_directFlushRows.assign(size_t(kPlanes) * kBytes + 3 * size_t(cBytes), 0);
  BYTE* data[5] = {};
  WORD widths[5] = {};
  THTPlane rowPlanes[5] = {};
  BYTE* at = m_directFlushRows.data();
  for (uint16_t i = 0; i < planes; ++i) {
    widths[i] = WORD(i < kPlanes ? kBytes : cBytes);
    data[i] = at;
    rowPlanes[i] = THTPlane{at, widths[i], 0, widths[i], 0};
    at += widths[i];
  }
  THTRaster raster{m_setup.dyes, rowPlanes, planes, 4, m_colourRes.x, m_colourRes.y};
  // Cleared before the flush, so the same row isn't requested again even if the flush or the
  // sending fails.
  m_filterHasRows = false;
  m_directFiltered = false;
  if (KFFlush(m_filterState, &raster, this) != 1) {
    return 0;
  }
  // With 100 black rows and two planes the held row takes rows 98 and 99. At a blank band the
  // start is -2, which blackRow resolves to the two look-behind rows.
  if (endOfPage) {
    orBlackBandRows(data, kPlanes, kBytes, int32_t(heightOf(m_blackBand)) - kPlanes);
  } else if (!m_mergeBefore) {
    orBlackBandRows(data, kPlanes, kBytes, -int32_t(kPlanes));
  }
  return sendDirectRow(data, widths, planes, kPlanes);
}

// ---- band preparation ----

void RasterRenderer::movePureBlack() {
  // Pixels that are fully black in the colour band are made white there and set in the layer, so
  // they print with the black dye instead of three colours. The caller has cleared the layer, and
  // only bits are added here.
  const QMBITMAP* c = header(m_colourBand);
  if (c == nullptr || m_blackLayer == nullptr || m_colourRes.y == 0 || m_colourRes.x == 0) {
    return;
  }
  const WORD format = m_mode.ColorBandFormat();
  // Black rows per colour row, never below 1, so the layer row is still found when black has the
  // lower resolution.
  const uint32_t yScale = std::max<uint32_t>(1, m_blackRes.y / m_colourRes.y);
  const bool doubleX = m_blackRes.x > m_colourRes.x;
  const bool doubleY = m_blackRes.y > m_colourRes.y;
  const uint32_t layerBytes = rowBytesOf(m_blackLayer);
  for (WORD r = 0; r < c->bmHeight; ++r) {
    BYTE* k0 = rowOf(m_blackLayer, int32_t(r * yScale));
    BYTE* k1 = doubleY ? rowOf(m_blackLayer, int32_t(r * yScale + 1)) : nullptr;
    // The layer may have fewer rows than the scaled colour band; what lies beyond it stays in
    // colour.
    if (k0 == nullptr) {
      break;
    }
    auto setBit = [&](uint32_t x) {
      // At doubled width one colour pixel covers two black ones. Pixel 5 becomes bits 10 and 11,
      // which is mask 0x30 in byte 1. With k1 present the same bits are set one row lower.
      const uint32_t bx = doubleX ? 2 * x : x;
      for (uint32_t i = 0; i < (doubleX ? 2u : 1u); ++i) {
        const uint32_t bit = bx + i;
        if (bit / 8 < layerBytes) {
          k0[bit / 8] |= BYTE(0x80 >> (bit % 8));
          if (k1 != nullptr) {
            k1[bit / 8] |= BYTE(0x80 >> (bit % 8));
          }
        }
      }
    };
    if (format == kFormatThreePlanes && c->bmPlanes >= 3) {
      BYTE* p[3] = {rowOf(m_colourBand, r, 0), rowOf(m_colourBand, r, 1), rowOf(m_colourBand, r, 2)};
      for (uint32_t x = 0; x < c->bmWidth; ++x) {
        const BYTE bit = BYTE(0x80 >> (x % 8));
        // White is 1 in these planes, so a pixel is black only if its bit is 0 in all three.
        // Setting that bit in each plane removes the colour ink.
        if (((p[0][x / 8] | p[1][x / 8] | p[2][x / 8]) & bit) == 0) {
          for (BYTE* q : p) {
            q[x / 8] |= bit;
          }
          setBit(x);
        }
      }
    } else if (format == kFormatIndex8) {
      BYTE* p = rowOf(m_colourBand, r);
      for (uint32_t x = 0; x < c->bmWidth; ++x) {
        // Index 0 is the entry treated as black here, and 0xFF replaces it in the band.
        if (p[x] == 0) {
          p[x] = 0xFF;
          setBit(x);
        }
      }
    } else if (format == kFormatRGB && c->bmPlanes >= 3) {
      BYTE* p[3] = {rowOf(m_colourBand, r, 0), rowOf(m_colourBand, r, 1), rowOf(m_colourBand, r, 2)};
      for (uint32_t x = 0; x < c->bmWidth; ++x) {
        if ((p[0][x] | p[1][x] | p[2][x]) == 0) {
          p[0][x] = p[1][x] = p[2][x] = 0xFF;
          setBit(x);
        }
      }
    }
    if (r % kYieldEvery == kYieldEvery - 1) {
      TvnYield(m_dc, 0, 0);
    }
  }
}

void RasterRenderer::thinCompositeBlack() {
  const QMBITMAP* c = header(m_colourBand);
  if (c == nullptr || c->bmPlanes < 3 || m_page == nullptr) {
    return;
  }
  // Picks one of the five mask sets, so the slider value must lie between 0 and 4.
  const WORD slider = WORD(sliderForIntensity(m_page->Intensity));
  const uint32_t bytes = c->bmWidthBytes;
  // Three byte rows of C AND M AND Y: previous, current, next (computed
  // before the current row changes).
  auto cmy = [&](int32_t r, uint32_t i) -> BYTE {
    if (r < 0 || r >= c->bmHeight) {
      return 0;
    }
    // A set bit marks a pixel that is white in all three planes. Rows outside the band give 0, so
    // its top and bottom edges don't count as bordering on white.
    return BYTE(rowOf(m_colourBand, r, 0)[i] & rowOf(m_colourBand, r, 1)[i] & rowOf(m_colourBand, r, 2)[i]);
  };
  std::vector<BYTE> previous(bytes, 0);
  std::vector<BYTE> here(bytes);
  for (int32_t r = 0; r < c->bmHeight; ++r) {
    const BYTE k = kThinMasks[slider][r % 8];
    BYTE* p[3] = {rowOf(m_colourBand, r, 0), rowOf(m_colourBand, r, 1), rowOf(m_colourBand, r, 2)};
    // The row is saved before any change, because the next row has to compare against the original
    // pixels and not the thinned ones. The row below can be read directly, as it hasn't been
    // touched yet.
    for (uint32_t i = 0; i < bytes; ++i) {
      here[i] = cmy(r, i);
    }
    for (uint32_t i = 0; i < bytes; ++i) {
      const BYTE C = p[0][i], M = p[1][i], Y = p[2][i];
      // Candidates are black pixels chosen by the mask: with C, M and Y at 0x0F and mask 0x54, u
      // is 0xF0 & 0x54 = 0x50.
      BYTE u = BYTE(~C & ~M & ~Y & k);
      if (u == 0) {
        continue;
      }
      const BYTE P = previous[i];
      const BYTE N = cmy(r + 1, i);
      // Keeps edges solid. A candidate is dropped beside white that continues above or below, and
      // over or under white that has a white neighbour. If both adjacent rows are also 0x0F, w is
      // 0x0F, its shifts cover 0x1F, and 0x50 shrinks to 0x40. The shifts stay inside one byte, so
      // neighbours across a byte boundary aren't seen.
      const BYTE w = BYTE((P | N) & C & M & Y);
      u = BYTE(u & ~((w >> 1) | (w << 1)) & ~(((N << 1) | (N >> 1)) & N) &
               ~(((P << 1) | (P >> 1)) & P));
      for (BYTE* q : p) {
        // Setting the bit in all three planes makes the pixel white, which removes the ink of all
        // three colours.
        q[i] |= u;
      }
    }
    previous.swap(here);
  }
}

// ---- pass-through forms ----

int32_t RasterRenderer::ReceiveRaster(VPDataEncapsulator* encapsulator, BYTE* const planes[4],
                                      WORD length, int32_t height, int32_t count) {
  // Rows are `length` bytes, sent no wider than the printable width; an
  // absent plane goes out as a zero row of that width.
  const int32_t printable = m_page != nullptr ? std::max(0, printableWidth(*m_page)) : 0;
  // The printable width is rounded up to bytes: 4800 pixels give 600, so rows of 640 bytes are cut
  // to 600. Source rows are still stepped by the full length. Without a usable printable width the
  // whole row is sent.
  const WORD width = WORD(std::min<int32_t>(length, printable > 0 ? (printable + 7) / 8 : length));
  if (m_zeroRow.size() < width) {
    m_zeroRow.assign(width, 0);
  }
  const BYTE* zero = m_zeroRow.data();
  // `height` black rows, two to a row, and `count` rows of each colour; a
  // row past either goes out as a zero row.
  auto rowAt = [&](const BYTE* plane, int32_t index, int32_t rows) {
    return plane != nullptr && index < rows ? plane + size_t(index) * length : zero;
  };
  // An odd black height needs one more row: height 5 and count 2 give max(3, 2) = 3 rows, the last
  // with one black row and zero rows for the rest.
  const int32_t rows = std::max((height + 1) / 2, count);
  for (int32_t r = 0; r < rows; ++r) {
    SHORT last = 4;
    // Five planes per row, with colour starting at plane 2 after the two black ones. Each goes out
    // with its full width as dirty length, without a blank test; the encapsulator may still turn
    // the row down through last.
    int32_t rc = encapsulator->BeginRasterRow(5, 2, &last, kOptionAlways);
    const BYTE* rowPlanes[5] = {rowAt(planes[0], 2 * r, height), rowAt(planes[0], 2 * r + 1, height),
                                rowAt(planes[1], r, count), rowAt(planes[2], r, count),
                                rowAt(planes[3], r, count)};
    for (WORD i = 0; rc >= 0 && last >= 0 && i < 5; ++i) {
      rc = encapsulator->SendRasterPlane(rowPlanes[i], width, width, i);
    }
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}

int32_t RasterRenderer::ReceiveText(VPDataEncapsulator* encapsulator, TEXTLISTELM* text, SHORT value) {
  // A null element is passed on as it is, with its value, since there is no position to adjust.
  if (text == nullptr) {
    return encapsulator->ReceiveText(nullptr, value);
  }
  // The element's position is relative to the printable area; the
  // encapsulator takes it from the page's minimum margins.
  TEXTLISTELM placed = *text;
  // The shift is made on a local copy, so the caller's element keeps its position and sending it
  // twice doesn't move it twice.
  placed.x += m_offsetX;
  placed.y += m_offsetY;
  return encapsulator->ReceiveText(&placed, value);
}
