// Process and thread ids of the caller, as the I/O stack stores them in
// shared records: thread ids are unique across the session's processes.
#pragma once

#include "platform/win_types.h"

#if __has_include("platform/process.h")
#include "platform/process.h"
#endif

namespace vel::iostack {

DWORD currentProcessId();
DWORD currentThreadId();

} // namespace vel::iostack
