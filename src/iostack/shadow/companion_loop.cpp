// The companion's window, timer and message loop.
#include "companion_loop.h"

#include "velchannel/velchannel.h"
#include "velmgmt/velmgmt.h"

#include "platform/window.h"

#include <atomic>

namespace vel::shadow {
namespace {

constexpr UINT_PTR kPollTimer = 1;
// A close when idle that found a manager start or registration under way
// looks again after this long.
constexpr UINT_PTR kCloseTimer = 2;
constexpr UINT kCloseRetryMs = 10;
// The auto-ping flag of the companion's polls: an idle port is pinged now
// and then, so a printer that went away is noticed.
constexpr WORD kAutoPing = 1;
const char kClass[] = "velshadow_Companion";

std::atomic<HWND> g_window{0};

LRESULT companionProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CHX_POLLTIMER:
    if (wParam == CHX_POLL_STOP) {
      KillTimer(hwnd, kPollTimer);
    } else if (wParam == CHX_POLL_FAST || wParam == CHX_POLL_SLOW) {
      SetTimer(hwnd, kPollTimer, static_cast<UINT>(lParam > 0 ? lParam : 1), nullptr);
    }
    return 0;
  case WM_TIMER:
    if (wParam == kCloseTimer) {
      KillTimer(hwnd, kCloseTimer);
      PostMessageA(hwnd, WM_CLOSE, CHX_CLOSE_WHEN_IDLE, 0);
      return 0;
    }
    CHXPollChannels(kAutoPing);
    return 0;
  case WM_CHX_POLLNOW:
    CHXPollChannels(kAutoPing);
    return 0;
  case WM_CLOSE:
    if (wParam == CHX_CLOSE_WHEN_IDLE) {
      // Posted when the last channel closed; one may have opened since.
      const int closed = vel::dsq::closeManagerWhenIdle(hwnd);
      if (closed == 0) {
        return 0;
      }
      if (closed < 0) {
        SetTimer(hwnd, kCloseTimer, kCloseRetryMs, nullptr);
        return 0;
      }
    } else {
      DSQActualDeInit(0);
    }
    KillTimer(hwnd, kPollTimer);
    KillTimer(hwnd, kCloseTimer);
    CHXCleanup();
    DestroyWindow(hwnd);
    return 0;
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

} // namespace

HWND companionWindow() { return g_window.load(); }

int runCompanion() {
  static char anchor;
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(&anchor);
  WNDCLASSA wc{};
  wc.lpfnWndProc = companionProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  RegisterClassA(&wc);  // already there when a thread of this process ran it before
  HWND hwnd = CreateWindowExA(0, kClass, "velshadow", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, instance, nullptr);
  if (hwnd == 0) {
    return 1;
  }
  if (!CHXSetup(hwnd)) {
    DestroyWindow(hwnd);
    MSG drain{};
    while (PeekMessageA(&drain, 0, 0, 0, PM_REMOVE)) {
    }
    return 1;
  }
  // The management manager's window lives on this thread too.
  DSQActualInit();
  g_window = hwnd;
  MSG msg{};
  while (GetMessageA(&msg, 0, 0, 0) > 0) {
    DispatchMessageA(&msg);
  }
  // A newer companion's window stays (this one was retired and a new one
  // started while it closed).
  HWND mine = hwnd;
  g_window.compare_exchange_strong(mine, 0);
  return 0;
}

} // namespace vel::shadow
