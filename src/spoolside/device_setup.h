// Device-context set-up from the job's devmode: the creation record the
// core's DCCreate derives print mode, paper and colour settings from.
#pragma once

#include "core/device_context.h"
#include "printer_settings/ntdevmode.h"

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

} // namespace vel::spool
