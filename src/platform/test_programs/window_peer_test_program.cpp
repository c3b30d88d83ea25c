// Test-only program: the second process of the window system's
// multi-process tests (message_process_test.cpp). Not part of the package.
//
// It creates one top-level window of class "PeerClass" titled "peer",
// prints its handle on a line of stdout, waits for one byte on stdin when
// started with "wait-before-loop", and then runs its message loop until the
// window is closed. Its window procedure:
//   WM_USER + 1 (sent)    returns wParam * 2
//   WM_USER + 2 (sent)    never returns (a hung program)
//   WM_USER + 3 (posted)  posts WM_USER + 4 with the same wParam and lParam
//                         to the window `reply` (set by WM_USER + 7)
//   WM_USER + 5 (sent)    sends WM_USER + 6 (wParam) to `reply` and returns
//                         its result + 1 (a nested send between processes)
//   WM_USER + 7 (posted)  remembers wParam as `reply`
//   WM_WININICHANGE       posts WM_USER + 8 to `reply`, wParam 1 when the
//                         section was "devices"
// A thread message WM_USER + 10 posts WM_USER + 11 (same wParam) to `reply`.
#include "platform/window.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

HWND g_reply = 0;

LRESULT CALLBACK peerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_USER + 1:
    return static_cast<LRESULT>(wParam * 2);
  case WM_USER + 2:
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  case WM_USER + 3:
    PostMessageW(g_reply, WM_USER + 4, wParam, lParam);
    return 0;
  case WM_USER + 5:
    return SendMessageW(g_reply, WM_USER + 6, wParam, 0) + 1;
  case WM_USER + 7:
    g_reply = static_cast<HWND>(wParam);
    return 0;
  case WM_WININICHANGE: {
    bool devices = lParam != 0 && std::u16string(reinterpret_cast<LPCWSTR>(lParam)) == u"devices";
    PostMessageW(g_reply, WM_USER + 8, devices ? 1 : 0, 0);
    return 0;
  }
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

} // namespace

int main(int argc, char** argv) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = peerProc;
  wc.lpszClassName = u"PeerClass";
  if (RegisterClassW(&wc) == 0) {
    return 2;
  }
  HWND w = CreateWindowExW(0, u"PeerClass", u"peer", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr,
                           nullptr, nullptr);
  if (w == 0) {
    return 3;
  }
  std::printf("%u\n", w);
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "wait-before-loop") == 0) {
    char c = 0;
    if (::read(0, &c, 1) != 1) {
      return 4;
    }
  }
  MSG m;
  while (GetMessageW(&m, 0, 0, 0) > 0) {
    if (m.hwnd == 0 && m.message == WM_USER + 10) {
      PostMessageW(g_reply, WM_USER + 11, m.wParam, 0);
    }
    DispatchMessageW(&m);
  }
  return 0;
}
