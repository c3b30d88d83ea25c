// The band state machine of a page: the StartBanding block starts the scan
// pass (state 0 -> 1), the first NextBand ends it and sets up the record
// pass (1 -> 2), the second closes the page, hands it to the document and
// makes the next page current (2 -> 0). Also the geometry of the page's
// display lists (PAGESTUFFtag) that the record-pass set-up computes.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"
#include "raster/spool_format.h"

namespace vel::spool {

inline constexpr BYTE kBandBeforeScan = 0;
inline constexpr BYTE kBandScanPass = 1;
inline constexpr BYTE kBandRecordPass = 2;

// What the state machine asks of the current page; the page object
// provides it. Each returns 0 or a negative code.
class BandPage {
public:
  virtual ~BandPage() = default;
  // Record-pass set-up (print mode, list kinds, geometry, recording pages,
  // spool file).
  virtual LONG NextBand(DeviceContext* dc) = 0;
  virtual void PageScanComplete(DeviceContext* dc) = 0;
  virtual LONG FlushBitmapCache(DeviceContext* dc) = 0;
  // Makes the next page object (not yet current).
  virtual LONG CreateNextPage(DeviceContext* dc) = 0;
  // Closes the black, then the colour recording page.
  virtual LONG CloseRecordingPages(DeviceContext* dc) = 0;
  // Destroys a page of a job that spools its pages, else registers it with
  // the document (which may print it at once).
  virtual LONG FinishPage(DeviceContext* dc, bool spooled) = 0;
  // The next page becomes current.
  virtual void MakeNextPageCurrent(DeviceContext* dc) = 0;
  // The end of a record pass failed before the page was finished: the next
  // page (if made) is ended.
  virtual void DiscardNextPage(DeviceContext*) {}
};

// ControlNEXTBAND: writes the band origin (0, 0) and the band (0, 0,
// printable width, printable height) and steps the machine. 1 success;
// -2 cancelled, -3 cancelled by the user, -4 spool or page failure, -5
// document failure, -1 anything else.
SHORT ControlNEXTBAND(DeviceContext* dc, BandPage* page, SHORT origin[2], SHORT band[4]);
// The mapping of a band step's code to ControlNEXTBAND's result.
SHORT MapBandResult(DeviceContext* dc, LONG code);

// Puts the page's colour state back to its start: the page palette (all
// unused but black, its near-black twin and the two whites) and the job
// palette's tables. Always 0.
LONG ResetPageData(DeviceContext* dc);

// One display list's geometry.
struct ListGeometry {
  WORD xResolution = 0, yResolution = 0;
  WORD printableWidth = 0, printableHeight = 0;
  bool rotated = false;
  BYTE xPattern = 1, yPattern = 1;
  WORD bandCount = 0, bandHeight = 0, lastBandHeight = 0;
  DWORD selector = 0; // 1 black list, 2 colour list
  WORD extent() const { return rotated ? printableWidth : printableHeight; }
};

void ResToPattFac(WORD xResolution, WORD yResolution, bool scaleHatch, bool rotated, BYTE* x, BYTE* y);
// Bands of `bandCount` along `extent` rows, the band height a multiple of
// `align`: the band count that results (0 when extent or count is 0).
WORD ComputeRPLSizes(WORD extent, WORD align, WORD bandCount, WORD* bandHeight, WORD* lastBandHeight);
// The colour list, or the black list without a colour list: computed
// directly from the page's band count. false for a band count of 0.
bool computeDirectGeometry(ListGeometry* list, WORD bandCount);
// The black list beside a colour list: the colour list's bands, scaled so
// that band i of both covers the same stretch of paper.
bool computeBlackBesideColour(ListGeometry* black, const ListGeometry& colour);
void fillPageStuff(const ListGeometry& list, PAGESTUFFtag* out);

} // namespace vel::spool
