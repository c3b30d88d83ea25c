// Internal-error recording of the core.
#include "core/internal_error.h"

#include "platform/debug_output.h"
#include "printer_settings/internal_error.h"

#include <cstdio>

namespace {
// One value per thread: CoreLastInternalError gives back the last code recorded on the calling
// thread, 0 before the first, and reading it does not clear it.
thread_local int32_t t_lastInternalError = 0;
}

void CoreLogInternalError(int32_t code, int line) {
  t_lastInternalError = code;
  char text[96];
  std::snprintf(text, sizeof text, "velcore: internal error %d at line %d\n", code, line);
  OutputDebugStringA(text);
  TvnLogInternalError(code, u"velcore", line);
}

int32_t CoreLastInternalError() {
  return t_lastInternalError;
}
