// OutputDebugStringA/W: every string goes to an in-memory sink that tests
// read, and, when the debug log is switched on, to the file "debug.log" in
// the state folder (appended, one line per call, mode 0600, never through a
// symbolic link). The log is switched on by setDebugLogEnabled(true) or by
// the environment variable VEL_DEBUG_LOG=1 at the first call.
//
// Wide strings are kept as UTF-8. The sink keeps the newest
// kDebugSinkCapacity strings. Thread-safe.
#pragma once

#include "platform/win_types.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform {

constexpr size_t kDebugSinkCapacity = 4096;

// The strings captured so far, oldest first, as given (a trailing newline
// stays part of the string).
std::vector<std::string> debugOutput();
void clearDebugOutput();

void setDebugLogEnabled(bool enabled);
bool debugLogEnabled();
std::filesystem::path debugLogPath();

// An observer called with each string after it is captured (on the calling
// thread); an empty function removes it. Returns the previous one.
using DebugOutputObserver = std::function<void(std::string_view text)>;
DebugOutputObserver setDebugOutputObserver(DebugOutputObserver observer);

} // namespace vel::platform

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
