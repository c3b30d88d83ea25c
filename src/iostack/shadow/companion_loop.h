// The companion program's work, as a function a thread can run: a hidden
// window that hands itself to the link (CHXSetup), hosts the management
// manager's window (DSQActualInit, DSQActualDeInit on close), polls every port on the
// period the link asks for (WM_CHX_POLLTIMER), polls at once on
// WM_CHX_POLLNOW, and on WM_CLOSE cleans up (CHXCleanup) and ends.
//
// velshadow runs it on its main thread; tests run it on a thread of their
// own in place of the program.
#pragma once

#include "platform/win_types.h"

namespace vel::shadow {

// Runs until WM_CLOSE; the program's exit code: 0, or 1 when the link was
// already set up by another companion or no window could be made.
int runCompanion();

// The companion window of this process while runCompanion runs, else 0.
HWND companionWindow();

} // namespace vel::shadow
