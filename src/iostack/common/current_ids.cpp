// Process and thread ids of the caller.
#include "iostack/current_ids.h"

#if !__has_include("platform/process.h")
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vel::iostack {

#if __has_include("platform/process.h")
DWORD currentProcessId() { return GetCurrentProcessId(); }
DWORD currentThreadId() { return GetCurrentThreadId(); }
#else
// Until the stand-in's process functions are present.
DWORD currentProcessId() { return static_cast<DWORD>(::getpid()); }
// Not cached: a forked child's thread must not report its parent's id.
DWORD currentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }
#endif

} // namespace vel::iostack
