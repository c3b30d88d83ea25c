// The page object's life (creation, InitPage, DestroyPage) and the band
// state machine's steps on the job's real pages.
#include "page_object.h"

#include "base/mem_block.h"
#include "core/document.h"
#include "core/page_scan_info.h"
#include "core/virtual_printer.h"
#include "driver_block.h"
#include "job_pages.h"
#include "marking.h"
#include "object_cache.h"
#include "page_pool.h"
#include "printer_settings/bitmap_obj.h"
#include "printer_settings/per_printer.h"
#include "raster/render_api.h"

#include <cstring>
#include <new>

// Gives a page its handles, scan information and band bitmaps, takes them away again, and moves a
// job from one page to the next. InitPage clears the handles and copies the previous page's data;
// DestroyPage closes what was opened and must run before the object is deleted. During a page
// change CreateNextPage puts the new page aside in the DriverBlock, FinishPage deletes the
// finished page or hands it to the document, and MakeNextPageCurrent then promotes the waiting
// one.
struct RBPageHandle;

namespace vel::spool {

namespace {

constexpr LONG kErrNoMemory = -3;

using RBClosePageFn = SHORT (*)(RBPageHandle*, void*);
using RLClosePageFn = SHORT (*)(RLPageContext*);


// Closes one recording page and frees its handle block. The close result
// (negative) or the freeing failure.
LONG closeRecording(DeviceContext* dc, RBPageHandle** slot) {
  if (!*slot) {
    return 0;
  }
  LONG r = 0;
  if (auto close = rasterEntry<RBClosePageFn>(dc, kEntryRBClosePage)) {
    // Only a negative answer counts as a failure; positive ones are dropped.
    const SHORT s = close(*slot, dc);
    r = s < 0 ? s : 0;
  }
  // The block is freed even if the close failed or is not bound. Clearing the slot afterwards
  // makes a second close do nothing.
  const LONG freed = FreePageBlock(*slot);
  *slot = nullptr;
  return freed != 0 ? freed : r;
}

// Unlike a recording page, the close result is ignored here and only a freeing failure is
// reported.
LONG closePlaybackContext(DeviceContext* dc, RLPageContext** slot) {
  if (!*slot) {
    return 0;
  }
  if (auto close = rasterEntry<RLClosePageFn>(dc, kEntryRLClosePage)) {
    close(*slot);
  }
  const LONG freed = FreePageBlock(*slot);
  *slot = nullptr;
  return freed;
}

void deleteBandBitmaps(DeviceContext* dc) {
  delete dc->BandBitmap1;
  delete dc->BandBitmap2;
  dc->BandBitmap1 = nullptr;
  dc->BandBitmap2 = nullptr;
}

// Whether the document holds page (it then owns it).
bool documentHolds(Document* doc, Page* page) {
  if (!doc) {
    return false;
  }
  // The list ends at the first null entry. Only addresses are compared, so the page itself is not
  // read.
  for (WORD i = 0;; ++i) {
    void* p = doc->pages.Peek(i);
    if (!p) {
      return false;
    }
    if (p == page) {
      return true;
    }
  }
}

void destroyAndDelete(DeviceContext* dc, DDIPage* page) {
  if (page) {
    page->DestroyPage(dc, 1);
    delete page;
  }
}

} // namespace

DDIPage* currentDDIPage(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  return d ? static_cast<DDIPage*>(d->currentPage) : nullptr;
}

// The object exists even when InitPage fails, so err is the only way to learn of it and the caller
// still has to destroy the page.
DDIPage::DDIPage(DeviceContext* dc, WORD number, void* previousPage, LONG* err) {
  const LONG r = InitPage(dc, number, previousPage);
  if (err) {
    *err = r;
  }
  lastBlackOffset = 0;
  lastColourOffset = 0;
}

// Does not call DestroyPage, so deleting a page directly would leave its handles open.
DDIPage::~DDIPage() = default;

int32_t DDIPage::InitPage(DeviceContext* dc, WORD number, void* previousPage) {
  DeleteObjectCache(dc); // the cache lives for one page
  blackRecording = colourRecording = nullptr;
  blackPlayback = colourPlayback = nullptr;
  blackKind = colourKind = kListNone;
  pageScan = nullptr;
  bandCount = 0;
  savedPage = 0;
  savedPageValue = 0;
  keep = 1;
  pageNumber = number;
  // Passing the page itself keeps its data as it is.
  if (previousPage && previousPage != this) {
    pageData = static_cast<DDIPage*>(previousPage)->pageData;
  }
  // The scan information copied with the data is the other page's: this
  // page has none until it makes its own.
  pageData.ScanInfo = nullptr;
  // Page number 0 or a nonzero CreateValue gives a page without scan information, which counts as
  // success.
  if (number == 0 || !dc || dc->CreateValue != 0) {
    return 0;
  }
  const int32_t r = PSICreate(dc, &pageData, &pageScan);
  pageData.ScanInfo = pageScan;
  return r;
}

int32_t DDIPage::DestroyPage(DeviceContext* dc, int32_t keepCurrent) {
  DDIPage* before = currentDDIPage(dc);
  // The page is made current while its parts are closed; the earlier current page was noted first
  // so that it can be put back.
  MakeCurrentPage(dc, this);
  LONG r = 0;
  // Both slots are closed whatever happens, and the first failure is the one returned.
  for (RBPageHandle** slot : {&blackRecording, &colourRecording}) {
    const LONG c = closeRecording(dc, slot);
    if (r == 0) {
      r = c;
    }
  }
  closePlayback(dc, &r);
  if (pageScan) {
    const LONG s = PSIDestroy(dc, pageScan);
    if (r == 0) {
      r = s;
    }
  }
  pageScan = nullptr;
  pageData.ScanInfo = nullptr;
  deleteBandBitmaps(dc);
  if (keepCurrent != 0) {
    // The job's current page stays what it was; a page that is being
    // destroyed for good never stays current.
    MakeCurrentPage(dc, before == this ? nullptr : before);
  }
  return r;
}

// The DriverBlock may hold the same playback pointers. They are cleared there before the context
// is freed, so none is left pointing to freed memory. An earlier failure in *result is kept.
void DDIPage::closePlayback(DeviceContext* dc, LONG* result) {
  DriverBlock* d = driverOf(dc);
  for (RLPageContext** slot : {&blackPlayback, &colourPlayback}) {
    if (d && (d->spool.blackPlayback == *slot || d->spool.colourPlayback == *slot)) {
      if (d->spool.blackPlayback == *slot) {
        d->spool.blackPlayback = nullptr;
      }
      if (d->spool.colourPlayback == *slot) {
        d->spool.colourPlayback = nullptr;
      }
    }
    const LONG f = closePlaybackContext(dc, slot);
    if (*result == 0) {
      *result = f;
    }
  }
}

LONG DDIPage::CloseRecordingPages(DeviceContext* dc) {
  if (DriverBlock* d = driverOf(dc)) {
    lastBlackOffset = d->spool.lastBlackOffset;
    lastColourOffset = d->spool.lastColourOffset;
    runningOffset = d->spool.runningOffset;
  }
  LONG r = 0;
  // The offsets copied above are read again after this loop, because closing can still move them.
  for (RBPageHandle** slot : {&blackRecording, &colourRecording}) {
    const LONG c = closeRecording(dc, slot);
    if (c < 0 && r == 0) {
      r = c;
    }
  }
  // The last index blocks are written by the close.
  if (DriverBlock* d = driverOf(dc)) {
    lastBlackOffset = d->spool.lastBlackOffset;
    lastColourOffset = d->spool.lastColourOffset;
    runningOffset = d->spool.runningOffset;
  }
  return r;
}

// The plug-in type is answered with the address of its name, passed as a number. The array is
// static, so the address stays valid after the return.
RenderType DDIPage::GetRendID(DWORD type) {
  static const WCHAR kPluginName[] = u"veldeep.DLL";
  if (type == kRenderPluginCode) {
    return reinterpret_cast<RenderType>(kPluginName);
  }
  return type;
}

LONG SpoolPageStart(DeviceContext*) { return 0; }

namespace {

// The band-state steps on the DriverBlock's pages.
class JobPageSteps final : public BandPage {
public:
  LONG NextBand(DeviceContext* dc) override {
    DDIPage* page = currentDDIPage(dc);
    return page ? page->NextBand(dc) : kErrNoList;
  }

  void PageScanComplete(DeviceContext* dc) override {
    WCHAR model[32] = {};
    for (int i = 0; i < 31 && dc->PrinterName[i]; ++i) {
      model[i] = dc->PrinterName[i];
    }
    WCHAR real[32] = {};
    // The real printer name replaces the friendly one only if the conversion succeeds and is not
    // empty.
    if (ConvertFriendlyToReal(dc->PrinterName, real, sizeof real) == 0 && real[0] != 0) {
      std::memcpy(model, real, sizeof model);
      model[31] = 0;
    }
    VirtualPrinter* vp = nullptr;
    if (VPFindPointer(dc->Port, model, &vp) == 0 && vp) {
      VPPageScanComplete(vp, dc, dc->CurrentPageData);
      vp->DecrementReferenceCount();  // the finder's reference (the job holds its own)
    }
  }

  // The qualified name calls the free function; without it the method would call itself.
  LONG FlushBitmapCache(DeviceContext* dc) override { return vel::spool::FlushBitmapCache(dc); }

  LONG CreateNextPage(DeviceContext* dc) override {
    DriverBlock* d = driverOf(dc);
    if (!d) {
      return kErrNoList;
    }
    destroyAndDelete(dc, static_cast<DDIPage*>(d->nextPage));
    d->nextPage = nullptr;
    LONG err = 0;
    DDIPage* current = currentDDIPage(dc);
    // Copies the current page's data and, through InitPage, empties the object cache.
    auto* next = new (std::nothrow) DDIPage(dc, static_cast<WORD>(dc->PageCounter + 1), current, &err);
    if (!next) {
      return kErrNoMemory;
    }
    // The next page stays aside until the finished one has gone.
    d->nextPage = next;
    // The failed page is already in nextPage, so DiscardNextPage can still end it.
    if (err < 0) {
      return err;
    }
    return 0;
  }

  LONG CloseRecordingPages(DeviceContext* dc) override {
    DDIPage* page = currentDDIPage(dc);
    return page ? page->CloseRecordingPages(dc) : 0;
  }

  LONG FinishPage(DeviceContext* dc, bool spooled) override {
    DDIPage* page = currentDDIPage(dc);
    if (!page) {
      return 0;
    }
    if (spooled) {
      destroyAndDelete(dc, page);
      MakeCurrentPage(dc, nullptr);
      return 0;
    }
    Document* doc = dc->Document;
    DocSetCopyCount(doc, dc->Copies);
    const int32_t r = DocRegisterPage(doc, dc, page);
    // All three conditions guard against a double delete: a page the document holds, or one no
    // longer current, is not ours to end.
    if (r < 0 && !documentHolds(doc, page) && currentDDIPage(dc) == page) {
      // The document refused the page before taking it: it is ours to end.
      destroyAndDelete(dc, page);
      MakeCurrentPage(dc, nullptr);
    }
    return r;
  }

  void DiscardNextPage(DeviceContext* dc) override {
    if (DriverBlock* d = driverOf(dc)) {
      destroyAndDelete(dc, static_cast<DDIPage*>(d->nextPage));
      d->nextPage = nullptr;
    }
  }

  // The old current page is not deleted here, so FinishPage must have dealt with it before.
  void MakeNextPageCurrent(DeviceContext* dc) override {
    DriverBlock* d = driverOf(dc);
    if (!d) {
      return;
    }
    MakeCurrentPage(dc, static_cast<DDIPage*>(d->nextPage));
    d->nextPage = nullptr;
  }
};

} // namespace

void makeCurrent(DeviceContext* dc, DDIPage* page) { MakeCurrentPage(dc, page); }

void DestroyJobPages(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return;
  }
  // The waiting page goes first, while the current one still exists to be restored as current.
  PageBandSteps()->DiscardNextPage(dc);
  DeleteJobPage(dc, static_cast<Page*>(d->currentPage));
  MakeCurrentPage(dc, nullptr);
}

BandPage* PageBandSteps() {
  // One object serves all jobs, as the steps keep their state in the device context and its
  // DriverBlock.
  static JobPageSteps steps;
  return &steps;
}

} // namespace vel::spool
