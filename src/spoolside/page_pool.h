// Blocks of the job's page pool (the device context's Pool4, no budget):
// realized objects, pattern copies and cache entries live there. A context
// without pools (a job whose device context is not set up) gets standalone
// blocks of the common services instead; either kind is freed the same way.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"

namespace vel::spool {

// A zero-filled block of `bytes` bytes, locked for its whole life; null when
// memory cannot be had or bytes is 0.
void* NewPageBlock(DeviceContext* dc, DWORD bytes);
// Frees a block of NewPageBlock (null is ignored): 0, or the pool's error.
LONG FreePageBlock(void* data);

} // namespace vel::spool
