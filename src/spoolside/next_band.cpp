// The record-pass set-up of a page: from what the scan pass found, the
// page's print mode, its list kinds and resolutions, the band geometry of
// both lists, their recording pages and the page spool file.
#include "page_object.h"

#include "base/mem_block.h"
#include "base/settings_store.h"
#include "core/capability_records.h"
#include "core/page_scan_info.h"
#include "core/vp_capabilities.h"
#include "driver_block.h"
#include "page_pool.h"
#include "printer_settings/internal_error.h"
#include "test_automation.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vel::spool {

namespace {

using RBOpenPageFn = SHORT (*)(RBPageHandle*, const PAGESTUFFtag*, RenderType, const void*,
                               const RBPACallbackTable*, void*, DWORD);

constexpr const WCHAR* kSource = u"r:\\platf\\src\\ddipers\\nextband";
constexpr DWORD kBannerPapers = 0x10000u | 0x20000u;
constexpr DWORD kRecordingBudget = 500000;
// Ends the set-up in NextBand when the common settings cannot be opened; readWord meets the same
// failure with its fallback.
constexpr LONG kErrNoStore = -1;
constexpr LONG kErrNoBands = -1600;
// RBOpenPage's "no memory", also for a handle block the pool cannot give.
constexpr SHORT kNoHandle = -4;
// The model's print modes carry no band count: a page is cut into bands of
// about this many rows of its base resolution.
constexpr WORD kBaseRowsPerBand = 256;

// Offsets in the page data's print-mode copy.
constexpr size_t kModeBlackDepth = 8;
constexpr size_t kModeColourDepth = 14;
constexpr size_t kModeKind = 22;

// The colour lists by the print mode's colour depth code.
struct ColourListKind {
  WORD depthCode;
  SHORT kind;
  WORD bitsPerPixel, planes;
  RenderType renderType;
  IMAGINGMODETYPE imagingMode;
};
// The depth code is no bit count: code 2 means one plane of 8 bits, 64 three planes of 8. Code 0
// is handled before the lookup, and a code missing here ends the set-up with kErrBadDepth.
constexpr ColourListKind kColourLists[] = {
    {1, kListPlanes, 1, 3, kRenderPlanar1, kImagingPlanes},
    {2, kListPalette, 8, 1, kRenderIndexed8, kImagingPalette},
    {64, kListRgb, 8, 3, kRenderPlanar8, kImagingRgb},
};

WORD modeWord(const PUBLICPAGEDATA& p, size_t at) { return loadLE16(p.PrintMode + at); }
DWORD modeKind(const PUBLICPAGEDATA& p) { return loadLE32(p.PrintMode + kModeKind); }

// The angle comes from the format's entry for the page's orientation. At 90 or 270 degrees the
// axes trade places; 0 and 180 keep them.
bool rotatedPage(const PUBLICPAGEDATA& p) {
  const WORD angle = p.Orientation == 2 ? p.Format3.angleLandscape : p.Format3.anglePortrait;
  return angle == 90 || angle == 270;
}

// Margins that use up the whole extent give 0 instead of wrapping to a huge WORD: 3300 with
// margins of 75 and 75 is 3150, 100 with 60 and 60 is 0.
WORD printable(WORD whole, WORD a, WORD b) { return whole > a + b ? static_cast<WORD>(whole - a - b) : 0; }

WORD readWord(const WCHAR* key, WORD fallback) {
  CISErr err = 0;
  CrossInstanceStore common(&err, u"Common", 0, CISTypeProfile, u"");
  if (err != 0) {
    return fallback;
  }
  return common.RetrieveOrStoreWord(key, fallback);
}

} // namespace

// The steps feed one another, so their order matters: the banner step may set fullColour, which
// the colour decision and the colour metric read; both go into the print-mode query; the mode
// returned decides the lists, and the lists decide which geometries and recordings are made.
LONG DDIPage::NextBand(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return kErrNoList;
  }
  LONG r = NBBannerHack(dc);
  if (r < 0) {
    return r;
  }
  {
    CISErr err = 0;
    CrossInstanceStore common(&err, u"Common", 0, CISTypeProfile, u"");
    if (err != 0) {
      return kErrNoStore;
    }
  }
  if (dc->Capabilities) {
    EncapsulatorData encapsulator{};
    dc->Capabilities->GetEncapsulatorData(&encapsulator);
  }
  // The pen set and sub-sampling go on to the core unchanged.
  pageData.PensCopy = pageData.PhotoPen == 1 ? 24 : 22;
  subSampling = readWord(u"SubSampling", 0);
  bool mono = false, colour = false, grey = false;
  NBDetermineMonoColorAndGray(dc, &mono, &colour, &grey);
  NBDoTestAuto(dc);
  NBDeterminePageNumColors(dc, colour || grey);
  r = NBSetupPrintModes(dc, mono, colour, grey);
  if (r >= 0) {
    r = NBResBitDepthRenderCalc(dc);
  }
  if (r >= 0) {
    r = NBSetupAndOpenWCPS(dc);
  }
  return r;
}

// For banner papers, enters a made-up object that counts as both black or white and chromatic into
// the scan results and sets fullColour, so later steps take the page as colour even if nothing
// coloured was drawn.
LONG DDIPage::NBBannerHack(DeviceContext* dc) {
  if ((pageData.PaperBits[0] & kBannerPapers) == 0) {
    return 0;
  }
  PSObject empty{};
  empty.kind[0] = 1; // black or white
  empty.kind[1] = 1; // chromatic
  PSIRegisterObject(pageScan, &empty, dc, &pageData);
  if (DriverBlock* d = driverOf(dc)) {
    d->fullColour = 1;
  }
  const DWORD kind = modeKind(pageData);
  // Kinds 0 and 1 stay as they are; another one becomes 4 in the copy that NBSetupPrintModes hands
  // to the print-mode query as its starting mode.
  if (kind != 0 && kind != 1) {
    storeLE32(pageData.PrintMode + kModeKind, 4);
  }
  return 0;
}

// fullColour outranks the scan result. Without it, grey is what remains when the scan reports
// neither monochrome nor colour.
void DDIPage::NBDetermineMonoColorAndGray(DeviceContext* dc, bool* mono, bool* colour, bool* grey) {
  DriverBlock* d = driverOf(dc);
  // A page without scan information (page-scan suppression) is taken as
  // colour: nothing is known to be black only.
  if ((d && d->fullColour) || !pageScan) {
    *mono = false;
    *colour = true;
    *grey = false;
    return;
  }
  *mono = PSIIsMonochromePage(pageScan) != 0;
  *colour = PSIIsColorOnPage(pageScan) != 0;
  *grey = !*mono && !*colour;
}

LONG DDIPage::NBDoTestAuto(DeviceContext* dc) { return vel::spoolside::NBDoTestAuto(dc, &pageData); }

// Grades the page for the print-mode query: up to 9 colour pairs give 10, 10 to 59 give 11, and 60
// or more give 12. fullColour is tested last and so overrides the pair count with 12.
void DDIPage::NBDeterminePageNumColors(DeviceContext* dc, bool colourOrGrey) {
  DriverBlock* d = driverOf(dc);
  pageColourMetric = 10;
  if (colourOrGrey && d) {
    pageColourMetric = d->colourPairs >= 60 ? 12 : d->colourPairs >= 10 ? 11 : 10;
  }
  if (d && d->fullColour) {
    pageColourMetric = 12;
  }
}

// Asks the capabilities for a mode that suits media, quality, colours and pens, stores it in the
// page data, and derives from it the resolutions and paper formats of both lists and a first band
// count.
LONG DDIPage::NBSetupPrintModes(DeviceContext* dc, bool mono, bool colour, bool grey) {
  VPCapabilities* caps = dc->Capabilities;
  if (!caps) {
    return kErrNoList;
  }
  (void)grey;
  GetPrintModeParams params;
  params.setMediaType(PrintModeTypeMapper::mediaType(pageData.PaperType));
  params.setOutputQuality(PrintModeTypeMapper::qualityType(pageData.PrintQuality));
  params.setPageColorMetric(PrintModeTypeMapper::pageType(mono ? 1 : 0, colour ? 1 : 0, pageColourMetric));
  params.setGreyScale(pageData.GrayScale != 0 ? 1 : 0);
  params.setAvailablePens(pageData.PhotoPen == 1 ? QM_PENS_3 : QM_PENS_2);
  PrintMode mode{};
  std::memcpy(mode.bytes, pageData.PrintMode, sizeof pageData.PrintMode);
  // The page data keeps the word at offset 124 apart from the mode bytes, so it is put in before
  // the query and taken out again after it.
  mode.setU16(124, pageData.PrintModeWord);
  int32_t r = caps->GetPrintMode(&mode, params);
  if (r < 0) {
    return r;
  }
  // NBResBitDepthRenderCalc reads the list depths from this copy, so the answer has to be stored
  // before that step.
  std::memcpy(pageData.PrintMode, mode.bytes, sizeof pageData.PrintMode);
  pageData.PrintModeWord = mode.u16(124);
  const DWORD kind = modeKind(pageData);
  printModeFlag = kind == 1 || kind == 3 || kind == 5 ? 1 : 0;

  const Res_2d k = mode.Resolution1();
  const Res_2d c = mode.Resolution2();
  // A resolution with a zero axis is replaced by Resolution3. For colour, exactly 300 x 300 is
  // replaced too: with Resolution3 at 600 x 600 such a mode records colour at 600 x 600, while a
  // black 300 x 300 is kept.
  Res_2d black = k.x == 0 || k.y == 0 ? Res_2d{pageData.Resolution3[0], pageData.Resolution3[1]} : k;
  Res_2d col = c.x == 0 || c.y == 0 || (c.x == 300 && c.y == 300)
                   ? Res_2d{pageData.Resolution3[0], pageData.Resolution3[1]}
                   : c;
  // Done after the replacement, so values from Resolution3 are exchanged as well; 600 x 300
  // becomes 300 x 600.
  if (rotatedPage(pageData)) {
    black = {black.y, black.x};
    col = {col.y, col.x};
  }
  pageData.Resolution1[0] = black.x;
  pageData.Resolution1[1] = black.y;
  pageData.Resolution2[0] = col.x;
  pageData.Resolution2[1] = col.y;
  r = caps->GetPaperFormat(&pageData.Format1, pageData.PaperBits[0], pageData.PaperBits[1], black.x, black.y,
                           pageData.Orientation, pageData.CustomWidth, pageData.CustomLength);
  if (r >= 0) {
    r = caps->GetPaperFormat(&pageData.Format2, pageData.PaperBits[0], pageData.PaperBits[1], col.x, col.y,
                             pageData.Orientation, pageData.CustomWidth, pageData.CustomLength);
  }
  if (r < 0) {
    return r;
  }
  const PAPERFORMAT& base = pageData.Format3;
  const WORD extent = rotatedPage(pageData) ? printable(base.width, base.left, base.right)
                                            : printable(base.length, base.top, base.bottom);
  // Rounds up: 3150 rows give (3150 + 255) / 256 = 13 bands. This is a request; the geometry of
  // the list computed first may change it.
  bandCount = static_cast<WORD>((extent + kBaseRowsPerBand - 1) / kBaseRowsPerBand);
  if (bandCount == 0) {
    bandCount = 1;
  }
  return 0;
}

// Turns the depths in the chosen mode into list kinds, bits, planes and render types. Both lists
// start as absent, and a depth of 0 leaves them so, which NBSetupAndOpenWCPS reads as nothing to
// open.
LONG DDIPage::NBResBitDepthRenderCalc(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  d->blackImagingMode = kImagingNone;
  d->colourImagingMode = kImagingNone;
  blackKind = colourKind = kListNone;
  const WORD external24 = readWord(u"External24", 1);
  PrintMode mode{};
  std::memcpy(mode.bytes, pageData.PrintMode, sizeof pageData.PrintMode);
  WORD colourDepth = modeWord(pageData, kModeColourDepth);
  // A mode without colour dyes prints the black band alone (the core takes
  // no colour band there), unless the page is grey-scale, whose colour band
  // carries the greys.
  if (mode.getDyeInfoCMYBitDepth() == 0 && pageData.GrayScale == 0) {
    colourDepth = 0;
  }
  if (colourDepth != 0) {
    const ColourListKind* k = std::find_if(std::begin(kColourLists), std::end(kColourLists),
                                           [&](const ColourListKind& c) { return c.depthCode == colourDepth; });
    if (k == std::end(kColourLists)) {
      return kErrBadDepth;
    }
    colourKind = k->kind;
    colourBitsPerPixel = k->bitsPerPixel;
    colourPlanes = k->planes;
    // Three 8-bit planes go to the render plug-in unless "External24" is 0.
    colourRenderType = k->kind == kListRgb && external24 != 0 ? kRenderPluginCode : static_cast<DWORD>(k->renderType);
    d->colourImagingMode = k->imagingMode;
  }
  const WORD blackDepth = modeWord(pageData, kModeBlackDepth);
  // Depth 2 is refused like the larger ones but logged with 1060 instead of 1066, which tells the
  // two apart.
  switch (blackDepth) {
  case 0: break;
  case 1:
    blackKind = kListBlack;
    blackBitsPerPixel = 1;
    blackPlanes = 1;
    blackRenderType = static_cast<BYTE>(kRenderMono);
    d->blackImagingMode = kImagingBlack;
    break;
  default:
    TvnLogInternalError(kErrBadDepth, kSource, blackDepth == 2 ? 1060 : 1066);
    return kErrBadDepth;
  }
  return 0;
}

LONG DDIPage::NBCalcPageinfo(DeviceContext*, ListGeometry* list, bool scaleHatch, const PAPERFORMAT& format,
                             const WORD resolution[2], DWORD selector) {
  list->xResolution = resolution[0];
  list->yResolution = resolution[1];
  list->printableWidth = printable(format.width, format.left, format.right);
  list->printableHeight = printable(format.length, format.top, format.bottom);
  list->selector = selector;
  list->rotated = rotatedPage(pageData);
  // Needs the resolution and the rotation stored above, so it follows them.
  ResToPattFac(list->xResolution, list->yResolution, scaleHatch, list->rotated, &list->xPattern, &list->yPattern);
  list->bandCount = bandCount;
  return 0;
}

LONG DDIPage::NBCalcClogpageinfo(DeviceContext* dc, bool scaleHatch, ListGeometry* out) {
  NBCalcPageinfo(dc, out, scaleHatch, pageData.Format2, pageData.Resolution2,
                 static_cast<DWORD>(kRBPASelectorColour));
  if (!computeDirectGeometry(out, bandCount)) {
    return kErrNoBands;
  }
  bandCount = out->bandCount;
  fillPageStuff(*out, &colourPage);
  return 0;
}

// With a colour list, the black one is fitted to its geometry and bandCount stays as the colour
// list set it; alone, the black list settles the count itself. The colour geometry must therefore
// be complete before this call.
LONG DDIPage::NBCalcKlogpageinfo(DeviceContext* dc, bool scaleHatch, const ListGeometry* colour, ListGeometry* out) {
  NBCalcPageinfo(dc, out, scaleHatch, pageData.Format1, pageData.Resolution1,
                 static_cast<DWORD>(kRBPASelectorBlack));
  if (colour) {
    if (!computeBlackBesideColour(out, *colour)) {
      return kErrNoBands;
    }
  } else {
    if (!computeDirectGeometry(out, bandCount)) {
      return kErrNoBands;
    }
    bandCount = out->bandCount;
  }
  fillPageStuff(*out, &blackPage);
  return 0;
}

LONG DDIPage::NBSetupAndOpenWCPS(DeviceContext* dc) {
  const bool scaleHatch = readWord(u"ScaleHatch", 1) != 0;
  ListGeometry colour, black;
  LONG r = 0;
  if (colourKind != kListNone) {
    r = NBCalcClogpageinfo(dc, scaleHatch, &colour);
  }
  if (r >= 0 && blackKind != kListNone) {
    r = NBCalcKlogpageinfo(dc, scaleHatch, colourKind != kListNone ? &colour : nullptr, &black);
  }
  if (r >= 0 && blackKind != kListNone) {
    r = NBOpenRBPage(dc, &blackPage, &blackRecording, blackRenderType);
  }
  if (r >= 0 && colourKind != kListNone) {
    r = NBOpenRBPage(dc, &colourPage, &colourRecording, colourRenderType);
  }
  if (r >= 0) {
    // The page spool file is used unless a spooler path or private collation is set; then
    // SpoolPageStart takes its place.
    const bool spoolFile = dc->SpoolerPath == 0 && dc->PrivateCollate == 0;
    r = spoolFile ? OpenPageSpoolFile(dc) : SpoolPageStart(dc);
  }
  return r;
}

// Opens one recording in a block from the page pool and leaves its handle in *slot. A missing
// raster entry, a missing block and an error of RBOpenPage come back as a negative driver error,
// which is also logged.
LONG DDIPage::NBOpenRBPage(DeviceContext* dc, const PAGESTUFFtag* description, RBPageHandle** slot,
                           DWORD renderType) {
  DriverBlock* d = driverOf(dc);
  auto open = rasterEntry<RBOpenPageFn>(dc, kEntryRBOpenPage);
  ++openedRecordings;
  SHORT r = kNoHandle;
  if (open) {
    // Called with null arguments, RBOpenPage answers with the size its handle needs; a size of 0
    // or less leaves r at kNoHandle.
    const SHORT size = open(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0);
    void* block = size > 0 ? NewPageBlock(dc, static_cast<DWORD>(size)) : nullptr;
    if (block) {
      *slot = static_cast<RBPageHandle*>(block);
      r = open(*slot, description, GetRendID(renderType), nullptr, &d->callbacks, dc, kRecordingBudget);
    }
  }
  if (r >= 0) {
    return 0;
  }
  // An error already stored for the job wins over the raster code. Otherwise -4, no memory,
  // becomes -3, and a code not listed becomes -16.
  LONG mapped = dc->JobError;
  if (mapped >= 0) {
    switch (r) {
    case -8: mapped = -12; break;
    case -7: mapped = -10; break;
    case -6: mapped = -11; break;
    case -5: mapped = -13; break;
    case -4: mapped = -3; break;
    case -3: mapped = -5; break;
    case -2: mapped = -14; break;
    case -1: mapped = -8; break;
    default: mapped = -16; break;
    }
  }
  TvnLogInternalError(mapped, kSource, 728);
  return mapped;
}

} // namespace vel::spool
