// The job's own blocks: StartDoc, StartPage and the banding blocks, and the
// job's teardown.
#include "band_state.h"
#include "driver_block.h"
#include "handlers.h"
#include "job_state.h"
#include "kernel/packet_blocks.h"

namespace vel::spool {

using namespace vel::packet;

namespace {

bool consume(DeviceContext* dc, DWORD bytes) {
  if (!readPtr(jobOf(dc), bytes) || IncBufPtr(dc, bytes) < 0) {
    jobFailure(dc, kErrNoMemory);
    return false;
  }
  return true;
}

} // namespace

BOOL UMStartDoc(DeviceContext* dc) { return consume(dc, sizeof(StartDocBlock)) ? TRUE : FALSE; }

BOOL UMStartPage(DeviceContext* dc) { return consume(dc, sizeof(SimpleBlock)) ? TRUE : FALSE; }

BOOL UMControlBand(DeviceContext* dc) {
  if (!consume(dc, sizeof(SimpleBlock))) {
    return FALSE;
  }
  if (!driverOf(dc)) {
    return TRUE; // no device context set up: nothing to step
  }
  SHORT origin[2], band[4];
  return ControlNEXTBAND(dc, nullptr, origin, band) == 1 ? TRUE : FALSE;
}

LONG Disable(DeviceContext*) { return 0; }

} // namespace vel::spool
