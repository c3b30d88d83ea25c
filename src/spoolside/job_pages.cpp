// The job's page objects and marking caches as the job's steps reach them.
#include "job_pages.h"

#include "band_state.h"
#include "driver_block.h"
#include "job_state.h"
#include "marking.h"
#include "object_cache.h"

namespace vel::spool {

LONG CreateJobPage(DeviceContext*, WORD, Page*, Page** out) {
  // No page object is built into the library yet: the job keeps its page
  // data in its job state (see MakeCurrentPage).
  *out = nullptr;
  return 0;
}

PUBLICPAGEDATA* JobPageData(Page*) { return nullptr; }

BandPage* JobBandPage(Page*) { return nullptr; }

void DeleteJobPage(DeviceContext* dc, Page* page) {
  if (page) {
    page->DestroyPage(dc, 0);
    delete page;
  }
}

LONG CreateJobBitmapCache(DeviceContext* dc, DriverBlock*) { return CreateBitmapCache(dc); }

void DeleteJobCaches(DeviceContext* dc, DriverBlock* d) {
  DeleteObjectCache(dc);
  delete d->bitmapCache;
  d->bitmapCache = nullptr;
}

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
