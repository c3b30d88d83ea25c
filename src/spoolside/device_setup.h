// Device-context set-up from the job's devmode: the creation record the
// core's DCCreate derives print mode, paper and colour settings from.
#pragma once

#include "core/device_context.h"
#include "printer_settings/ntdevmode.h"

class VPCapabilities;

namespace vel::spool {

// Banner papers: Letter and A4 banner paper when the devmode asks for a
// banner (the private collate word, which becomes the device context's,
// is then cleared).
inline constexpr WORD kPaperLetterBanner = 270;
inline constexpr WORD kPaperA4Banner = 271;

// The paper of a devmode after the banner mapping.
WORD BannerPaper(const NTDEVMODE& dm, WORD* privateCollate);
// The duplex kind of the creation record: 1 simplex (or an unknown value);
// vertical 2 in portrait, 3 in landscape; horizontal the other way round.
WORD DuplexKind(SHORT duplex, SHORT orientation);
// The creation record of a devmode, with the pen information the core gave.
DCCreateInfo BuildCreateInfo(const NTDEVMODE& dm, WORD pens);

// NT_FillOutDC flags: the first start of the document (the port-busy checks
// apply; velcore, the driver block and the first page are made), and the
// reset of a started one (only the device context and the current page's
// page data are refreshed).
inline constexpr WORD kFillOutFirstStart = 0x01;
inline constexpr WORD kFillOutReset = 0x10;
// Every port of the printer (or its only port) has a job already.
inline constexpr LONG kErrPortBusy = -15;
// The printer's "Bidi" word cannot be switched off.
inline constexpr LONG kErrBidiOff = -16;

// The pens the model reports installed (capability query 8). 0 or the
// store's or the query's error.
LONG GetPenInfo(VPCapabilities* caps, const NTDEVMODE* dm, WORD* pens, WORD* reserved);

// Fills the job's device context from its devmode: the printer from the
// job's printer handle, the port (for a pool the first one without a job,
// with the printer's "Bidi" switched off while the job runs), the creation
// record with the model's quality override and pens, DCCreate, and on a
// first start velcore, the driver block and the job's first page. The
// current page's page data is what DCCreate produced. 0 or a negative code
// (the accessor's, the load's, kErrBidiOff, kErrPortBusy, the capability
// object's or query's, DCCreate's, -3 without memory).
LONG NT_FillOutDC(DeviceContext* dc, const NTDEVMODE& devmode, WORD flags);

} // namespace vel::spool
