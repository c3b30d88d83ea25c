// The one place where the job's set-up, page and teardown steps reach the
// job's page objects and the caches that belong to the marking layer. Each
// job step calls these; the objects themselves live in their own files.
//
// Until a page object is available (CreateJobPage hands out none), a job
// runs without one: its page data is the job state's own copy, its banding
// blocks only step the band state, and its document opens and closes the
// printer's job without pages.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"

namespace vel::spool {

class BandPage;
struct DriverBlock;

// Makes page object `number` of the job (`previous` gives its page data, or
// null). 0 and *out (which may stay null while no page object exists), or a
// negative code with *out null.
LONG CreateJobPage(DeviceContext* dc, WORD number, Page* previous, Page** out);
// The page's own page data; null for a null page.
PUBLICPAGEDATA* JobPageData(Page* page);
// What the band state machine asks of the page (null: nothing to step).
BandPage* JobBandPage(Page* page);
// DestroyPage(dc, 0), then the page is deleted. Null is ignored.
void DeleteJobPage(DeviceContext* dc, Page* page);

// The job's bitmap cache: made once per job. 0 or a negative code.
LONG CreateJobBitmapCache(DeviceContext* dc, DriverBlock* d);
// Deletes the job's object and bitmap caches.
void DeleteJobCaches(DeviceContext* dc, DriverBlock* d);

// Makes `page` current: the driver block's and the device context's current
// page and page data. A null page leaves the job state's page data current.
void MakeCurrentPage(DeviceContext* dc, Page* page);

} // namespace vel::spool
