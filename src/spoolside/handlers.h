// The handlers of completed calls (nonzero: carried out) and the job-level
// operations of the spooler side.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"

namespace vel::spool {

struct UMJobState;

BOOL UMSendToBitblt(DeviceContext* dc);
BOOL UMSendToSFPath(DeviceContext* dc);
BOOL UMSendToStrokePath(DeviceContext* dc);
BOOL UMSendToFillPath(DeviceContext* dc);
BOOL UMRealizeBrush(DeviceContext* dc);
BOOL UMSendToStretchBlt(DeviceContext* dc);
BOOL UMSendToPaint(DeviceContext* dc);
BOOL UMSendToLineTo(DeviceContext* dc);
BOOL UMSendToCopyBits(DeviceContext* dc);
BOOL UMSendToTextOut(DeviceContext* dc);
// The answer to a font query: TRUE when the face is one of the printer's
// installed fonts.
BOOL UMSendToFontQuery(DeviceContext* dc);
BOOL UMStartDoc(DeviceContext* dc);
BOOL UMStartPage(DeviceContext* dc);
// StartBanding and NextBand: ControlNEXTBAND, carried out when it answers 1.
BOOL UMControlBand(DeviceContext* dc);

// Empties the job's realized-brush list and deletes it.
void FreeRealizedBrushes(UMJobState* job);
// Job teardown: ends the document and frees the per-job core objects.
LONG Disable(DeviceContext* dc);

} // namespace vel::spool
