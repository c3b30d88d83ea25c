// The page object of a job: one DDIPage per page, which owns the page's two
// display lists in velraster while the page is recorded (a black list of one
// 1-bit plane and a colour list of three 1-bit planes, palette indices or
// three 8-bit planes), sends each drawing call of the record pass to the list
// or lists that must show it, and plays both lists back band by band into
// the virtual printer when the core's document renders the page.
//
// Also the record-pass set-up of a page (NextBand and its steps) and the
// band-state steps of a job (PageBandSteps), which drive real pages through
// ControlNEXTBAND. Everything here runs on the job's spooler thread under the
// "WritePrinter" mutex and takes no locks of its own.
#pragma once

#include "band_state.h"
#include "core/device_context.h"
#include "platform/gdi.h"
#include "platform/win_types.h"
#include "raster/render_api.h"
#include "raster/spool_format.h"
#include "spoolside/win16_records.h"

struct RBPageHandle;
struct RLPageContext;
struct PSObject;
struct BITMAP_OBJ;
class VirtualPrinter;

namespace vel::spool {

struct TextPacket;

// List kinds; they double as the first index of the renderer-handle tables
// of GOPPEN and GOPBRUSH.
inline constexpr SHORT kListNone = -1;
inline constexpr SHORT kListBlack = 0;
inline constexpr SHORT kListPlanes = 1;  // three 1-bit planes
inline constexpr SHORT kListPalette = 2; // one 8-bit plane of palette indices
inline constexpr SHORT kListRgb = 3;     // three 8-bit planes

// IMAGINGMODETYPE, kept per list in the DriverBlock.
using IMAGINGMODETYPE = DWORD;
inline constexpr IMAGINGMODETYPE kImagingNone = 0;
inline constexpr IMAGINGMODETYPE kImagingBlack = 1;
inline constexpr IMAGINGMODETYPE kImagingPlanes = 2;
inline constexpr IMAGINGMODETYPE kImagingPalette = 3;
inline constexpr IMAGINGMODETYPE kImagingRgb = 4;

// The colour list's render type for the render plug-in.
inline constexpr DWORD kRenderPluginCode = 0xFFFF0001u;

// Results of the page's own failures.
inline constexpr LONG kErrNoList = -1;          // a drawing call on a page without lists
inline constexpr LONG kErrBadDepth = -1600;     // a print mode with an unsupported depth code
inline constexpr LONG kErrRenderFailed = -1605; // playback failed for another reason

class DDIPage final : public Page {
public:
  // Runs InitPage with the same arguments (its result into *err) and clears
  // both last-list offsets. previousPage: a DDIPage whose page data this page
  // inherits, or null.
  DDIPage(DeviceContext* dc, WORD pageNumber, void* previousPage, LONG* err);
  // Page slots, in the core's order.
  int32_t InitPage(DeviceContext* dc, WORD pageNumber, void* previousPage) override;
  ~DDIPage() override;
  // Plays the page into the virtual printer. destroy: the page is not
  // printed again (band bitmaps and spool file go at the end). 0 or positive
  // on success; -6 the job was cancelled (not stored as the job error).
  int32_t Render(DeviceContext* dc, WORD pageNumber, int32_t destroy) override;
  // Closes the recording and playback pages, the page-scan information and
  // the band bitmaps. keepCurrent non-zero: the job's current page stays the
  // one it was before the call (unless that is this page, which is cleared);
  // zero: this page is left current.
  int32_t DestroyPage(DeviceContext* dc, int32_t keepCurrent) override;

  // Record-pass set-up of the page (print mode, list kinds, resolutions,
  // band geometry, recording pages, page spool file). 0 or negative.
  LONG NextBand(DeviceContext* dc);

  // Record pass of Output: sends the call to the list or lists that must
  // show it. 1 success; 0xFFFF (-1) without lists; another value on failure.
  SHORT DDIOutput(DeviceContext* dc, WORD style, WORD count, QMPOINT* points, GOPPEN* pen, GOPBRUSH* brush,
                  DRAWMODE* drawMode, QMRECT* clip, _tagQMPENSTYLE* penStyle, void* pointCounts);
  // Record pass of a bitmap (through the bitmap cache). lastArgument: the
  // brush is the call's own (a black brush counts only with it set).
  SHORT DDIStretchDIBits(DeviceContext* dc, WORD flag, WORD dx, WORD dy, WORD dw, WORD dh, WORD sx, WORD sy,
                         WORD sw, WORD sh, WORD unused, const void* bits, const BITMAPINFOHEADER* header,
                         const void* colourUse, DWORD rop3, GOPBRUSH* brush, DRAWMODE* drawMode, QMRECT* clip,
                         int lastArgument);

  // Scan pass (scan_pass.cpp, text_out.cpp): the call's PSObject registered
  // with the page-scan information; given an area record, that record
  // filled with what the scan registered under the call's rectangle.
  // PSOutput answers 1, PSStretchDIBits the source height, PSNTTextOut 1.
  WORD PSOutput(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
                const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE* penStyle,
                const void* pointCounts, PSObject* area);
  WORD PSStretchDIBits(DeviceContext* dc, WORD flag, WORD dx, WORD dy, WORD dw, WORD dh, WORD sx, WORD sy, WORD sw,
                       WORD sh, const void* bits, const BITMAPINFOHEADER* header, const int* unused, DWORD rop3,
                       const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, int textFlag,
                       PSObject* area);
  int PSNTTextOut(DeviceContext* dc, TextPacket* packet, PSObject* area, const QMRECT* clip);
  // Record pass of a text packet: drawn into the list or lists that must
  // show it. 1 done, 0 failed (no list, or the recorder failed).
  int DDINTTextOut(DeviceContext* dc, TextPacket* packet, const QMRECT* clip);

  // 0, 4, 10 and 15 unchanged; the plug-in code gives the address of the
  // plug-in's wide file name ("veldeep.DLL"); any other value unchanged.
  static RenderType GetRendID(DWORD type);

  // The page's fields (read by the scan pass, the marking and the text path).
  WORD bandCount = 0;
  int32_t savedPage = 0;
  DWORD savedPageValue = 0;
  int32_t keep = 1;
  PAGESTUFFtag blackPage{};
  PAGESTUFFtag colourPage{};
  WORD colourBitsPerPixel = 0;
  WORD blackBitsPerPixel = 0;
  WORD colourPlanes = 0;
  WORD blackPlanes = 0;
  BYTE blackRenderType = 0;
  DWORD colourRenderType = 0;
  WORD pageNumber = 0;
  RBPageHandle* blackRecording = nullptr;
  RLPageContext* blackPlayback = nullptr;
  SHORT blackKind = kListNone;
  RBPageHandle* colourRecording = nullptr;
  RLPageContext* colourPlayback = nullptr;
  SHORT colourKind = kListNone;
  DWORD lastBlackOffset = 0;
  DWORD lastColourOffset = 0;
  DWORD runningOffset = 0;
  PageScanInfo* pageScan = nullptr;
  PUBLICPAGEDATA pageData{};
  // Recording pages opened for this page (both lists count).
  WORD openedRecordings = 0;
  // Set per page by the record-pass set-up (the core's page data has no
  // fields for them): the print-mode flag (1 lets black stay in the black
  // list over colour), the page colour metric (10 low, 11 medium, 12 high
  // colour) and the "SubSampling" setting of the page.
  DWORD printModeFlag = 0;
  WORD pageColourMetric = 10;
  WORD subSampling = 0;

  // Steps of NextBand (each 0 or negative).
  LONG NBBannerHack(DeviceContext* dc);
  void NBDetermineMonoColorAndGray(DeviceContext* dc, bool* mono, bool* colour, bool* grey);
  LONG NBDoTestAuto(DeviceContext* dc);
  void NBDeterminePageNumColors(DeviceContext* dc, bool colourOrGrey);
  LONG NBSetupPrintModes(DeviceContext* dc, bool mono, bool colour, bool grey);
  LONG NBResBitDepthRenderCalc(DeviceContext* dc);
  LONG NBSetupAndOpenWCPS(DeviceContext* dc);
  // The list's resolution, printable size (from its paper format), rotation,
  // pattern factors, selector and the page's band count.
  LONG NBCalcPageinfo(DeviceContext* dc, ListGeometry* list, bool scaleHatch, const PAPERFORMAT& format,
                      const WORD resolution[2], DWORD selector);
  LONG NBCalcClogpageinfo(DeviceContext* dc, bool scaleHatch, ListGeometry* out);
  LONG NBCalcKlogpageinfo(DeviceContext* dc, bool scaleHatch, const ListGeometry* colour, ListGeometry* out);
  LONG NBOpenRBPage(DeviceContext* dc, const PAGESTUFFtag* description, RBPageHandle** slot, DWORD renderType);

  // Closes the black, then the colour recording page and frees their handle
  // blocks; remembers the lists' spool offsets for playback. 0, the first
  // close failure (negative), or a freeing failure.
  LONG CloseRecordingPages(DeviceContext* dc);

private:
  SHORT ScaleAndSendOutput(DeviceContext* dc, WORD style, WORD count, QMPOINT* points, GOPPEN* pen,
                           GOPBRUSH* brush, DRAWMODE* drawMode, QMRECT* clip, _tagQMPENSTYLE* penStyle,
                           void* pointCounts, SHORT kind, RBPageHandle* handle, IMAGINGMODETYPE mode,
                           Res_2d listResolution, bool whiteBrush, bool whitePen);
  void closePlayback(DeviceContext* dc, LONG* result);
};

// The virtual printer's page calls that Render makes: the core's, unless a
// test puts its own in place (SetPagePrinterCalls; null restores the core's).
struct PagePrinterCalls {
  int32_t (*StartPage)(VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, WORD pageNumber, int32_t keep,
                       WORD bandStepResolution, WORD baseX, WORD baseY);
  int32_t (*TopOfPage)(VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*);
  int32_t (*SetGraphicsMode)(VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, BITMAP_OBJ* colour, WORD cx, WORD cy,
                             BITMAP_OBJ* black, WORD kx, WORD ky);
  int32_t (*ReceiveBitmaps)(VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, SHORT colourX, SHORT colourTop,
                            BITMAP_OBJ* colour, WORD cx, WORD cy, SHORT blackX, SHORT blackTop, BITMAP_OBJ* black,
                            WORD kx, WORD ky, SHORT* nextA, SHORT* nextB);
  int32_t (*ReceiveBlankBand)(VirtualPrinter*, DeviceContext*, int32_t distance);
  int32_t (*EndPage)(VirtualPrinter*, DeviceContext*, int32_t* saved, DWORD* value);
  int32_t (*PrintSavedPage)(VirtualPrinter*, DeviceContext*, WORD page);
  int32_t (*DeleteSavedPage)(VirtualPrinter*, DeviceContext*, WORD page);
};
void SetPagePrinterCalls(const PagePrinterCalls* calls);

// The DriverBlock's current page (null when the job has none).
DDIPage* currentDDIPage(DeviceContext* dc);

// Makes page the job's current page (MakeCurrentPage of job_pages.h).
void makeCurrent(DeviceContext* dc, DDIPage* page);

// Job teardown: destroys and deletes the current page and a next page that
// never became current, and clears the current-page references.
void DestroyJobPages(DeviceContext* dc);

// Stands in for the page spool file of a job without one. Always 0.
LONG SpoolPageStart(DeviceContext* dc);

// The band-state steps on the job's real pages (stateless; the next page is
// kept in the DriverBlock until it becomes current). The job reaches them
// through JobBandPage (job_pages.h).
BandPage* PageBandSteps();

} // namespace vel::spool
