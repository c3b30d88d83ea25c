// The test hooks' one-shot trigger on the spooler side: a page's record-pass
// set-up hands the settings an outside test tool stored in backdoor.ini to
// the job, once, when they name the job's port.
#pragma once

#include "platform/win_types.h"

struct DeviceContext;
struct PUBLICPAGEDATA;

namespace vel::spoolside {

// Always 0: the test settings never fail a page.
LONG NBDoTestAuto(DeviceContext* dc, PUBLICPAGEDATA* page);

} // namespace vel::spoolside
