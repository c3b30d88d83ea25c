// The band state machine of a page and its display lists' geometry.
#include "band_state.h"

#include "driver_block.h"
#include "platform/win_error.h"
#include "printer_settings/internal_error.h"

#include <cstring>

namespace vel::spool {

namespace {

constexpr LONG kCancelled = -501;
constexpr LONG kAborted = -16;
constexpr DWORD kErrorPrintCancelled = 63;

// Fields are addressed by byte offset, so memcpy is used: it needs no alignment and writes the
// value in the machine's own byte order.
void put16(PAGESTUFFtag* p, uint32_t at, WORD v) { std::memcpy(p->bytes + at, &v, 2); }
void put32(PAGESTUFFtag* p, uint32_t at, DWORD v) { std::memcpy(p->bytes + at, &v, 4); }

} // namespace

// Only 0 becomes success; a positive code falls to the default and gives -1 like an unlisted
// negative one. The two cancel results also set the last error for the caller.
SHORT MapBandResult(DeviceContext* dc, LONG code) {
  switch (code) {
  case 0: return 1;
  case -6:
  case -500: SetLastError(kErrorPrintCancelled); return -2;
  case -501: SetLastError(kErrorPrintCancelled); return -3;
  case -502:
  case -10:
    // A job with a spooler path gets the same -4, but without the TvnHandleError report.
    if (dc->SpoolerPath == 0) {
      TvnHandleError(code, dc->Port, -1);
    }
    return -4;
  case -503: TvnHandleError(code, dc->Port, -1); return -5;
  default: return -1;
  }
}

SHORT ControlNEXTBAND(DeviceContext* dc, BandPage* page, SHORT origin[2], SHORT band[4]) {
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return -1;
  }
  // The checks run in order of precedence, cancel before job error, and return before origin, band
  // or the state is touched. A stopped job can therefore be asked again and gives the same answer.
  if (dc->CancelState == 2) {
    return MapBandResult(dc, kCancelled);
  }
  if (dc->CancelState != 0) {
    return MapBandResult(dc, kAborted);
  }
  if (dc->JobError < 0) {
    return MapBandResult(dc, dc->JobError);
  }
  origin[0] = origin[1] = 0;
  band[0] = band[1] = 0;
  // Read before the switch, so the closing call still reports the size of the page being closed,
  // not of the one made current below.
  const PUBLICPAGEDATA* data = dc->CurrentPageData;
  band[2] = static_cast<SHORT>(data ? printableWidth(*data) : 0);
  band[3] = static_cast<SHORT>(data ? printableHeight(*data) : 0);
  LONG r = 0;
  switch (d->bandState) {
  case kBandBeforeScan:
    ++dc->PageCounter;
    d->scanPass = 1;
    d->bandState = kBandScanPass;
    break;
  case kBandScanPass:
    d->scanPass = 0;
    d->paletteCollection = 0;
    // Without a page object the states still advance, but no page work is done.
    if (page) {
      r = page->NextBand(dc);
      if (r < 0) {
        return MapBandResult(dc, r);
      }
      page->PageScanComplete(dc);
    }
    // Reached only when NextBand succeeded; a failure above leaves the machine in the scan pass.
    d->bandState = kBandRecordPass;
    break;
  default: {
    if (page) {
      // Each step runs only if the one before succeeded. The next page is made while the old one
      // is still current, so a failure up to here can discard it and stay in the record pass.
      r = page->FlushBitmapCache(dc);
      if (r >= 0) {
        r = page->CreateNextPage(dc);
      }
      if (r >= 0) {
        r = page->CloseRecordingPages(dc);
        if (r < 0) {
          // The close step's own code is dropped in favour of the job's recorded error, or -16
          // when there is none.
          r = dc->JobError < 0 ? dc->JobError : kAborted;
        }
      }
      if (r < 0) {
        page->DiscardNextPage(dc);
        return MapBandResult(dc, r);
      }
      const bool spooled = dc->SpoolerPath != 0 || dc->PrivateCollate != 0;
      r = page->FinishPage(dc, spooled);
      // Runs even when FinishPage failed, and the state goes back to the start before r is
      // checked, because the old page has already been handed over.
      page->MakeNextPageCurrent(dc);
    }
    d->bandState = kBandBeforeScan;
    if (r < 0) {
      return MapBandResult(dc, r);
    }
    // Comes after the page switch, so it resets the palette of the page data that is current by
    // then.
    r = ResetPageData(dc);
    break;
  }
  }
  return MapBandResult(dc, r);
}

LONG ResetPageData(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return 0;
  }
  if (PUBLICPAGEDATA* data = dc->CurrentPageData) {
    for (DWORD& e : data->Palette) {
      // 0xFFFFFFFF marks an unused entry; it cannot be mistaken for a 24-bit colour.
      e = 0xFFFFFFFF;
    }
    data->Palette[0] = 0x000000;
    data->Palette[1] = 0x010000;
    data->Palette[254] = 0xFEFFFF;
    data->Palette[255] = 0xFFFFFF;
  }
  d->bandState = kBandBeforeScan;
  std::memset(d->sortedIndex, 0, sizeof d->sortedIndex);
  // Matches the presets above: entries 0 and 1 are taken at the low end, 254 and 255 at the high
  // end.
  d->highestLowerIndex = 1;
  d->colourPairs = 2;
  std::memset(d->recentColours, 0, sizeof d->recentColours);
  d->paletteCollection = 1;
  d->fullColour = 0;
  std::memset(d->colourTable8, 0, sizeof d->colourTable8);
  d->tableBlackOrWhite = d->tableGrey = d->tableColour = 0;
  return 0;
}

void ResToPattFac(WORD xResolution, WORD yResolution, bool scaleHatch, bool rotated, BYTE* x, BYTE* y) {
  auto factor = [&](WORD res) -> BYTE {
    if (!scaleHatch) {
      return 1;
    }
    // Rounds to the nearest multiple of 150: 600 gives 675 / 150 = 4, 300 gives 2. Below 75 the
    // quotient is 0 and is raised to 1.
    const int f = (res + 75) / 150;
    return static_cast<BYTE>(f < 1 ? 1 : f > 255 ? 255 : f);
  };
  *x = factor(xResolution);
  *y = factor(yResolution);
  if (rotated) {
    const BYTE t = *x;
    *x = *y;
    *y = t;
  }
}

WORD ComputeRPLSizes(WORD extent, WORD align, WORD bandCount, WORD* bandHeight, WORD* lastBandHeight) {
  *bandHeight = *lastBandHeight = 0;
  if (extent == 0 || bandCount == 0) {
    return 0;
  }
  if (align == 0) {
    align = 1;
  }
  // Both divisions round up. Extent 3000 in 8 bands gives 375, then 376 as a multiple of 8; the
  // last band takes 3000 - 7 x 376 = 368. Rounding can also lower the count: extent 20 in 8 bands
  // gives height 8 and 3 bands.
  DWORD h = (DWORD{extent} + bandCount - 1) / bandCount;
  h = (h + align - 1) / align * align;
  const DWORD count = (extent + h - 1) / h;
  *bandHeight = static_cast<WORD>(h > extent ? extent : h);
  *lastBandHeight = static_cast<WORD>(extent - (count - 1) * *bandHeight);
  return static_cast<WORD>(count);
}

bool computeDirectGeometry(ListGeometry* list, WORD bandCount) {
  list->bandCount = ComputeRPLSizes(list->extent(), 8, bandCount, &list->bandHeight, &list->lastBandHeight);
  return list->bandCount > 0;
}

bool computeBlackBesideColour(ListGeometry* black, const ListGeometry& colour) {
  const DWORD l = black->rotated ? black->xResolution : black->yResolution;
  const DWORD h = colour.rotated ? colour.xResolution : colour.yResolution;
  if (h == 0 || colour.bandCount == 0) {
    return false;
  }
  black->bandCount = colour.bandCount;
  // Resolution along the band axis sets the scale: 600 against 300 turns 376 rows into 752. The
  // product is formed in 32 bits before the division.
  black->bandHeight = static_cast<WORD>(l * colour.bandHeight / h);
  black->lastBandHeight = static_cast<WORD>(l * colour.lastBandHeight / h);
  return true;
}

void fillPageStuff(const ListGeometry& g, PAGESTUFFtag* out) {
  using namespace raster;
  // Clears the whole block first, so fields not written below are zero.
  std::memset(out, 0, sizeof *out);
  put16(out, kPsXResolution, g.xResolution);
  put16(out, kPsYResolution, g.yResolution);
  put16(out, kPsPrintableWidth, g.printableWidth);
  put16(out, kPsPrintableHeight, g.printableHeight);
  out->bytes[kPsXPatternFactor] = g.xPattern;
  out->bytes[kPsYPatternFactor] = g.yPattern;
  out->bytes[kPsXLineStyleScale] = g.xPattern;
  out->bytes[kPsYLineStyleScale] = g.yPattern;
  put16(out, kPsBandAxisWidth, g.printableWidth);
  put16(out, kPsBandAxisHeight, g.printableHeight);
  put16(out, kPsBandCount, g.bandCount);
  put16(out, kPsBandHeight, g.bandHeight);
  put16(out, kPsLastBandHeight, g.lastBandHeight);
  put16(out, kPsScale, 100);
  out->bytes[kPsRotated] = g.rotated ? 1 : 0;
  put32(out, kPsSpoolSelector, g.selector);
}

} // namespace vel::spool
