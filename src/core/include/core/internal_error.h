// Internal-error recording of the core: every negative result the core
// hands back at its boundary is recorded once, with the source line.
#pragma once

#include <cstdint>

// Records `code` (negative) raised at `line` of a core source file.
void CoreLogInternalError(int32_t code, int line);

// The last code recorded on this thread (0 when none); for tests.
int32_t CoreLastInternalError();
