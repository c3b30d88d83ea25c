// Internal-error reporting of the driver's components: where an error
// happened is recorded in section "Common" of the settings store
// (velpanel.INI, key prefix "0"), and a result code is shown to the user as
// a message-monitor dialog under the client "TVNERROR-" + port name.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

// Records code, line and the file-name part of path (after the last '\',
// ':' or '/'): ErrorGlobalReturn, ErrorLineNumber, ErrorLineNumberHex,
// ErrorSourceFile. Store errors are ignored. Answers 0.
VEL_EXPORT long TvnLogInternalError(long code, const WCHAR* path, int line);

// Shows the dialog for code (nothing for 0 and the quiet codes) with the
// recorded line and file (at most 12 characters). Answers 0.
VEL_EXPORT long TvnHandleError(long code, const WCHAR* port, short model);

// The monitor code and flag TvnHandleError uses for a result code; false
// when the code shows nothing.
bool TvnMonitorCodeFor(long code, uint32_t* monitorCode, int* flag);
