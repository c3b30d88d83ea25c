// The debug log of the shared-memory manager: switched by the key "QMVMEM32"
// in section "DebugMsg" of veldefaults.ini, appended to "C:\mapmem.txt"
// (a file in the state folder).
#pragma once

#include <cstdint>

namespace vel::mapped {

inline constexpr uint32_t kDebugErrors = 0x01;
inline constexpr uint32_t kDebugWaits = 0x02;
inline constexpr uint32_t kDebugEntry = 0x04;
inline constexpr uint32_t kDebugExit = 0x08;
inline constexpr uint32_t kDebugArea = 0x10;

// Reads the mask from the profile file; until then the mask is 1 (errors).
void initMemDebug();
uint32_t memDebugMask();
// Formats one message (at most 1,024 characters) and appends it to the log
// when `mask` shares a bit with the debug mask. Thread-safe; a log that
// cannot be opened drops the message.
void memDebug(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace vel::mapped
