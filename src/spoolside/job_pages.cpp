// The job's page objects and marking caches as the job's steps reach them.
#include "job_pages.h"

#include "band_state.h"
#include "driver_block.h"
#include "job_state.h"
#include "marking.h"
#include "object_cache.h"
#include "page_object.h"

#include <new>

namespace vel::spool {

// Hands out either a usable page or null. A result that is not negative comes back together with
// the page.
LONG CreateJobPage(DeviceContext* dc, WORD number, Page* previous, Page** out) {
  LONG err = 0;
  auto* page = new (std::nothrow) DDIPage(dc, number, previous, &err);
  *out = page;
  if (!page) {
    return -3;
  }
  // A page whose constructor failed is taken down here, so the caller never has to delete it.
  if (err < 0) {
    page->DestroyPage(dc, 1);
    delete page;
    *out = nullptr;
  }
  return err;
}

PUBLICPAGEDATA* JobPageData(Page* page) { return page ? &static_cast<DDIPage*>(page)->pageData : nullptr; }

BandPage* JobBandPage(Page* page) { return page ? PageBandSteps() : nullptr; }

void DeleteJobPage(DeviceContext* dc, Page* page) {
  if (page) {
    page->DestroyPage(dc, 0);
    delete page;
  }
}

LONG CreateJobBitmapCache(DeviceContext* dc, DriverBlock*) { return CreateBitmapCache(dc); }

// The object cache goes first; nulling the pointer lets a second call delete nothing.
void DeleteJobCaches(DeviceContext* dc, DriverBlock* d) {
  DeleteObjectCache(dc);
  delete d->bitmapCache;
  d->bitmapCache = nullptr;
}

// Sets the driver block and the device context together, since job.cpp reads the current page from
// the driver block. The previous page is not deleted here.
void MakeCurrentPage(DeviceContext* dc, Page* page) {
  DriverBlock* d = driverOf(dc);
  if (d) {
    d->currentPage = page;
  }
  dc->CurrentPage = page;
  PUBLICPAGEDATA* data = JobPageData(page);
  UMJobState* job = jobOf(dc);
  dc->CurrentPageData = data ? data : job ? &job->pageData : nullptr;
}

} // namespace vel::spool
