// Render: a recorded page played back band by band from the page spool file
// into the band bitmaps, and the bands handed to the virtual printer.
#include "page_object.h"

#include "base/mem_block.h"
#include "core/virtual_printer.h"
#include "driver_block.h"
#include "job_pages.h"
#include "page_pool.h"
#include "platform/spooler.h"
#include "printer_settings/bitmap_obj.h"
#include "printer_settings/internal_error.h"
#include "raster/render_api.h"

#include <cstdint>

namespace vel::spool {

namespace {

using RLOpenPageFn = SHORT (*)(RLPageContext*, const PAGESTUFFtag*, RenderType, const DWORD*,
                               const RBPACallbackTable*, void*, HFILE, DWORD);
using RLRenderRPLFn = SHORT (*)(RLPageContext*, WORD, QMBITMAP*, WORD, WORD);

// A printer answer of -6 ends the page like any other failure but is not entered as the job error.
constexpr LONG kCancelled = -6;
constexpr LONG kNoBlock = -1;
constexpr LONG kNoMemory = -3;
constexpr const WCHAR* kSource = u"r:\\platf\\src\\ddipers\\ddipage";
// The line numbers passed to the log; they tell a failed black band from a failed colour one.
constexpr int kBlackRenderLine = 1112;
constexpr int kColourRenderLine = 1218;

const PagePrinterCalls kCorePrinter = {VPStartPage,      VPTopOfPage, VPSetGraphicsMode, VPReceiveBitmaps,
                                       VPReceiveBlankBand, VPEndPage,  VPPrintSavedPage,  VPDeleteSavedPage};
// Shared by all pages. Render reads it once at its start, so a swap during a page takes effect
// with the next one.
const PagePrinterCalls* g_printer = &kCorePrinter;

WORD field16(const PAGESTUFFtag& p, uint32_t at) { return loadLE16(p.bytes + at); }
// The origins are read as signed, so an offset may be negative.
SHORT fieldS16(const PAGESTUFFtag& p, uint32_t at) { return static_cast<SHORT>(loadLE16(p.bytes + at)); }

// One list while it is played back.
struct ListPlay {
  bool present = false;
  const PAGESTUFFtag* description = nullptr;
  // Points at the page's own field, so a context stored through it is still there for
  // closePlayback after this struct is gone.
  RLPageContext** context = nullptr;
  DWORD renderType = 0;
  DWORD lastOffset = 0;
  // Going through the field lets a bitmap made for one page serve later ones, until a Render with
  // destroy deletes it.
  BITMAP_OBJ** bitmap = nullptr; // the device context's field
  WORD planes = 0, bitsPerPixel = 0;
  int logLine = 0;
  WORD width = 0, bandHeight = 0, lastBandHeight = 0;
  WORD xRes = 0, yRes = 0;
  SHORT xOffset = 0, yOffset = 0;
  // First row of the current band on the page, in this list's own resolution and with yOffset
  // included.
  SHORT top = 0;
  bool drew = false;

  QMBITMAP* header() const { return (*bitmap)->Bitmap(); }
};

// The job error after a failed band: the first one stays; otherwise the
// renderer's code is turned into the layer's.
LONG renderFailure(DeviceContext* dc, SHORT code, int line) {
  LONG r = dc->JobError;
  if (r >= 0) {
    switch (code) {
    case -7: r = -3; break;
    case -1:
    case -3:
    case -4:
    case -5: r = -14; break;
    default: r = kErrRenderFailed; break;
    }
    dc->JobError = r;
  }
  TvnLogInternalError(r, kSource, line);
  return r;
}

HFILE spoolHandle(const DeviceContext* dc) {
  return static_cast<HFILE>(reinterpret_cast<intptr_t>(dc->SpoolFile));
}

} // namespace

// The pointer is kept, not the table's contents, so the table must outlive its use. Null restores
// the core printer.
void SetPagePrinterCalls(const PagePrinterCalls* calls) { g_printer = calls ? calls : &kCorePrinter; }

// Returns a negative code on failure. With destroy set, the page is not kept and the band bitmaps
// and spool file are released after playback.
int32_t DDIPage::Render(DeviceContext* dc, WORD number, int32_t destroy) {
  MakeCurrentPage(dc, this);
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return kNoBlock;
  }
  VirtualPrinter* vp = dc->Printer;
  const PagePrinterCalls& printer = *g_printer;
  // The printer already holds this page, so it is printed from there without opening any list.
  if (savedPage != 0) {
    int32_t r = printer.PrintSavedPage(vp, dc, number);
    if (r >= 0 && destroy) {
      r = printer.DeleteSavedPage(vp, dc, number);
    }
    return r;
  }

  const PAPERFORMAT& base = pageData.Format3;
  const WORD angle = pageData.Orientation == 2 ? base.angleLandscape : base.anglePortrait;
  const bool rotated = angle == 90 || angle == 270;
  // Only landscape at 270 degrees is played from the last band to the first; portrait at 270
  // counts as rotated but keeps the upright order.
  const bool upsideDown = pageData.Orientation == 2 && base.angleLandscape == 270;

  ListPlay lists[2] = {
      {blackKind != kListNone, &blackPage, &blackPlayback, blackRenderType, lastBlackOffset, &dc->BandBitmap1,
       blackPlanes, blackBitsPerPixel, kBlackRenderLine},
      {colourKind != kListNone, &colourPage, &colourPlayback, colourRenderType, lastColourOffset, &dc->BandBitmap2,
       colourPlanes, colourBitsPerPixel, kColourRenderLine},
  };
  ListPlay& black = lists[0];
  ListPlay& colour = lists[1];

  int32_t result = 0;
  for (ListPlay& l : lists) {
    if (!l.present || result < 0) {
      continue;
    }
    const PAGESTUFFtag& p = *l.description;
    // On a rotated page the two axes change places: the bitmap is as wide as the printable height,
    // and the resolutions are swapped below to match.
    l.width = rotated ? field16(p, raster::kPsPrintableHeight) : field16(p, raster::kPsPrintableWidth);
    l.bandHeight = field16(p, raster::kPsBandHeight);
    l.lastBandHeight = field16(p, raster::kPsLastBandHeight);
    l.xRes = field16(p, rotated ? raster::kPsYResolution : raster::kPsXResolution);
    l.yRes = field16(p, rotated ? raster::kPsXResolution : raster::kPsYResolution);
    l.xOffset = fieldS16(p, raster::kPsXOrigin);
    l.yOffset = fieldS16(p, raster::kPsYOrigin);
    if (!*l.bitmap) {
      long err = 0;
      auto* bitmap = new (std::nothrow)
          BITMAP_OBJ(dc, l.width, l.bandHeight, l.planes, l.bitsPerPixel, 0, &err, 0xFF, 1);
      // A failed allocation gives -3; a bitmap that was built but reported an error is deleted and
      // its own code is returned. The field is set only on success, so it cannot keep a half-made
      // bitmap.
      if (!bitmap || err != 0) {
        delete bitmap;
        result = bitmap ? static_cast<int32_t>(err) : kNoMemory;
        continue;
      }
      *l.bitmap = bitmap;
    }
  }

  // The list of the lower vertical resolution steps the bands.
  ListPlay* master = nullptr;
  if (black.present && colour.present) {
    // With colour at 300 and black at 600, colour steps the bands; at equal resolutions black
    // does.
    master = colour.yRes < black.yRes ? &colour : &black;
  } else if (black.present) {
    master = &black;
  } else if (colour.present) {
    master = &colour;
  }

  // Must come before StartPage, which is told whether the page is to be kept.
  if (destroy) {
    keep = 0;
  }
  if (result >= 0) {
    result = printer.StartPage(vp, dc, &pageData, number, keep, master ? master->yRes : 0, pageData.Resolution3[0],
                               pageData.Resolution3[1]);
  }
  if (result >= 0) {
    result = printer.TopOfPage(vp, dc, &pageData);
  }
  // Read only now, because the loop above may just have filled these fields.
  BITMAP_OBJ* colourBitmap = colour.present ? *colour.bitmap : nullptr;
  BITMAP_OBJ* blackBitmap = black.present ? *black.bitmap : nullptr;
  if (result >= 0) {
    result = printer.SetGraphicsMode(vp, dc, &pageData, colourBitmap, colour.xRes, colour.yRes, blackBitmap,
                                     black.xRes, black.yRes);
  }

  // Playback pages, black first.
  auto openPage = rasterEntry<RLOpenPageFn>(dc, kEntryRLOpenPage);
  auto renderBand = rasterEntry<RLRenderRPLFn>(dc, kEntryRLRenderRPL);
  for (ListPlay& l : lists) {
    if (!l.present || result < 0) {
      continue;
    }
    if (!openPage || !renderBand) {
      result = kNoBlock;
      break;
    }
    // With null arguments the call opens nothing and answers the size of the block a context
    // needs; the second call below opens the page in that block.
    const SHORT size = openPage(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0);
    void* block = size > 0 ? NewPageBlock(dc, static_cast<DWORD>(size)) : nullptr;
    if (!block) {
      result = kNoBlock;
      break;
    }
    *l.context = static_cast<RLPageContext*>(block);
    (&l == &black ? d->spool.blackPlayback : d->spool.colourPlayback) = *l.context;
    const SHORT r = openPage(*l.context, l.description, GetRendID(l.renderType), nullptr, &d->callbacks, dc,
                             spoolHandle(dc), l.lastOffset);
    // Anything but 0 is a failure, and a positive answer is turned into -1 so that the checks for
    // result < 0 see it.
    if (r != 0) {
      result = r < 0 ? r : kNoBlock;
    }
  }

  // The bands.
  if (result >= 0 && master && bandCount > 0) {
    const WORD count = bandCount;
    const WORD h = master->bandHeight;
    const WORD last = master->lastBandHeight;
    WORD band = upsideDown ? count : 1;
    for (;;) {
      bool drew = false;
      for (ListPlay& l : lists) {
        if (!l.present) {
          continue;
        }
        BITMAP_OBJ* bitmap = *l.bitmap;
        // The bitmap is reused for each band, so what the previous one drew has to be wiped first.
        bitmap->FillBitmap(0xFF);
        const WORD rows = band == count ? l.lastBandHeight : l.bandHeight;
        const SHORT r = renderBand(*l.context, band, l.header(), 0, static_cast<WORD>(rows - 1));
        if (r < 0) {
          result = renderFailure(dc, r, l.logLine);
          // Leaves only the loop over the lists; the check after it ends the band loop.
          break;
        }
        // The renderer answers 1 for a band in which it drew nothing.
        l.drew = r != 1;
        drew = drew || l.drew;
        if (upsideDown) {
          bitmap->Rotate180(rows);
        }
        int32_t top;
        // Upright, band 3 at a height of 100 starts at row 200. Upside down, the short last band
        // comes first: with 5 bands and a last one of 40 rows, band 5 starts at 0, band 4 at 40
        // and band 3 at 140, each plus yOffset.
        if (!upsideDown) {
          top = int32_t{l.bandHeight} * (band - 1) + l.yOffset;
        } else {
          top = l.yOffset;
          if (band != count) {
            top += l.lastBandHeight;
          }
          if (band + 1 < count) {
            top += int32_t{count - band - 1} * l.bandHeight;
          }
        }
        l.top = static_cast<SHORT>(top);
      }
      if (result < 0) {
        break;
      }
      const bool lastBand = band == count;
      // The last band may be shorter, so the printer is shown just its rows. The full height is
      // put back after the call and before the failure check, so a bitmap that is reused has its
      // normal size on either path.
      if (lastBand) {
        for (ListPlay& l : lists) {
          if (l.present) {
            l.header()->bmHeight = l.lastBandHeight;
          }
        }
      }
      SHORT nextA = 0, nextB = 0;
      // Band 1 goes out as bitmaps even when blank; other bands do so only if at least one list
      // drew.
      if (band == 1 || drew) {
        result = printer.ReceiveBitmaps(vp, dc, &pageData, colour.xOffset, colour.top, colourBitmap, colour.xRes,
                                        colour.yRes, black.xOffset, black.top, blackBitmap, black.xRes, black.yRes,
                                        &nextA, &nextB);
      } else {
        const ListPlay& step = colour.present ? colour : black;
        const WORD rows = step.header()->bmHeight;
        // The height is converted from the list's resolution to 2400: 128 rows at 300 give 1024.
        // No printer answer comes back here, so the next row is worked out below.
        result = printer.ReceiveBlankBand(vp, dc, step.yRes ? int32_t{rows} * 2400 / step.yRes : 0);
        nextA = nextB = static_cast<SHORT>(rows + step.top);
      }
      if (lastBand) {
        for (ListPlay& l : lists) {
          if (l.present) {
            l.header()->bmHeight = l.bandHeight;
          }
        }
      }
      if (result < 0) {
        if (result != kCancelled && dc->JobError >= 0) {
          dc->JobError = result;
        }
        break;
      }
      vel::platform::reportBandProgress(number, upsideDown ? count - band + 1 : band, count);
      // The next band the printer wants: it may skip bands whose rows it
      // reports done. Bands never go back (a stuck answer cannot loop).
      const int32_t next = static_cast<WORD>(nextB);
      if (!upsideDown) {
        // With 5 bands of 100 rows and a last one of 40, row 200 asks for band 3. Row 440 falls in
        // band 5 but past its 40 rows, so the number rises to 6 and the loop ends.
        int32_t b = h ? next / h + 1 : count + 1;
        if (b == count && h && next % h >= last) {
          ++b;
        }
        if (b <= band) {
          b = band + 1;
        }
        if (b > count) {
          break;
        }
        band = static_cast<WORD>(b);
      } else {
        // The same layout from the other end: row 40 asks for band 4 and row 140 for band 3. The
        // sum is signed, so running past band 1 shows as 0 or less and not as a huge WORD.
        int32_t b = count;
        if (next >= last) {
          b = h ? count - 1 - (next - last) / h : 0;
        }
        if (b >= band) {
          b = band - 1;
        }
        if (b <= 0) {
          break;
        }
        band = static_cast<WORD>(b);
      }
    }
  }

  if (result >= 0) {
    result = printer.EndPage(vp, dc, &savedPage, &savedPageValue);
    // The printer gave no saved page, so there is nothing to keep.
    if (result >= 0 && keep && savedPage == 0) {
      keep = 0;
    }
  }

  LONG cleanup = 0;
  // Runs after a failure too, since contexts may be open by then. Its own code is returned only if
  // the page went well, so it cannot hide the first error.
  closePlayback(dc, &cleanup);
  if (result >= 0 && cleanup != 0) {
    result = cleanup;
  }
  if (destroy) {
    // The fields are cleared after the delete so that the next page makes new bitmaps. The spool
    // file goes last, because the playback contexts were opened on its handle.
    delete dc->BandBitmap1;
    delete dc->BandBitmap2;
    dc->BandBitmap1 = dc->BandBitmap2 = nullptr;
    ClosePageSpoolFile(dc);
  }
  return result;
}

} // namespace vel::spool
