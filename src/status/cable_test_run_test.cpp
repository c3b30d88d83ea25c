/*
 * Runs a cable test whose entry stops halfway until the test lets it go on, and shows that the
 * window's thread still answers meanwhile. The worker posts progress, waits on a promise, posts
 * progress again and returns 7, which must arrive with the done message. The main thread owns the
 * window and reads these messages from its queue in that order.
 */
#include "status/cable_test_run.h"

#include "platform/window.h"

#include <gtest/gtest.h>

#include <future>

namespace velpanel {
namespace {

// The entry is a plain function pointer without a context, so it reaches the promise through this
// global, set before Start.
std::promise<void>* g_release = nullptr;

int32_t slowTest(const WCHAR*, const WCHAR*, DWORD, CableTestProgress progress, DWORD) {
  progress(1, 250);
  g_release->get_future().wait(); // a transfer waiting for its read
  progress(250, 250);
  return 7;
}

LRESULT CALLBACK answeringProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 7) {
    return 77;
  }
  return DefWindowProcW(w, m, wp, lp);
}

// Returns the next cable message undispatched and dispatches others on the way. It blocks until
// one arrives.
MSG nextMessage() {
  MSG msg{};
  while (GetMessageW(&msg, 0, 0, 0) > 0) {
    if (msg.message == UM_CABLE_PROGRESS || msg.message == UM_CABLE_DONE) {
      return msg;
    }
    DispatchMessageW(&msg);
  }
  return msg;
}

TEST(CableTestRun, TheWindowKeepsAnsweringWhileTheTestRuns) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = answeringProc;
  wc.lpszClassName = u"CableTestRunWindow";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, u"CableTestRunWindow", u"", WS_POPUP, 0, 0, 10, 10, 0, 0, nullptr, nullptr);
  // Declared before run, so it is destroyed after run's destructor has joined the worker that uses
  // it.
  std::promise<void> release;
  g_release = &release;
  CableTestRun run;
  ASSERT_TRUE(run.Start(window, u"LPT1:", u"Desk", slowTest));
  EXPECT_FALSE(run.Start(window, u"LPT1:", u"Desk", slowTest)) << "one test at a time";
  MSG first = nextMessage();
  EXPECT_EQ(first.message, UM_CABLE_PROGRESS);
  EXPECT_EQ(first.wParam, 1u);
  EXPECT_EQ(first.lParam, 250);
  // The test is still inside its transfer: the window's thread is free and
  // answers another thread's sent message.
  auto answer = std::async(std::launch::async, [window] { return SendMessageW(window, WM_USER + 7, 0, 0); });
  // A message sent from another thread is delivered only while this thread is inside a message
  // call such as PeekMessageW. Blocking on the future instead would leave both threads waiting for
  // each other.
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    MSG msg;
    if (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
    }
  }
  EXPECT_EQ(answer.get(), 77);
  // Released only after the answer came, which proves that the answer was given during the test.
  release.set_value();
  EXPECT_EQ(nextMessage().message, UM_CABLE_PROGRESS);
  MSG done = nextMessage();
  EXPECT_EQ(done.message, UM_CABLE_DONE);
  EXPECT_EQ(static_cast<int32_t>(done.wParam), 7);
  run.Join();
  DestroyWindow(window);
}

} // namespace
} // namespace velpanel
