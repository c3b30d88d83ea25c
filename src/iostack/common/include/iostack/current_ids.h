// Process and thread ids of the caller, as the I/O stack stores them in
// shared records: thread ids are unique across the session's processes, and
// a forked child reports its own.
#pragma once

#include "platform/process.h"
#include "platform/win_types.h"

namespace vel::iostack {

inline DWORD currentProcessId() { return GetCurrentProcessId(); }
inline DWORD currentThreadId() { return GetCurrentThreadId(); }

} // namespace vel::iostack
