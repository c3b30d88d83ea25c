// Message queues inside one process: order, filters, sending between threads.
#include "platform/window.h"

#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Shared by the echo windows of every thread, hence atomic: echoProc runs on whichever thread owns
// the window it is called for.
std::atomic<int> g_handled{0};

// Gives each message its own kind of answer, so a caller can tell from the result alone which path
// ran: WM_USER with wParam 41 returns 42. It runs on the thread that owns the window, also when
// another thread sends.
LRESULT CALLBACK echoProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_USER:
    ++g_handled;
    return static_cast<LRESULT>(wParam + 1);
  case WM_USER + 1:  // ask the window given in wParam, in another thread, and add one
    return SendMessageW(static_cast<HWND>(wParam), WM_USER, static_cast<WPARAM>(lParam), 0) + 1;
  case WM_USER + 2:  // hang until told
    // lParam points to a flag owned by the sender, so the flag has to outlive this loop even when
    // the sender has already timed out. The loop handles no messages, which is what makes the
    // thread look hung.
    while (!reinterpret_cast<std::atomic<bool>*>(lParam)->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 5;
  case WM_USER + 3:
    ReplyMessage(17);
    return InSendMessage() ? 1 : 2;  // the sender already has 17
  case WM_USER + 4:
    return InSendMessage();
  default:
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

void registerEcho() {
  // A function static runs its initializer once per process and makes other threads wait
  // meanwhile, so several tests and LoopThread threads can call this. A second RegisterClassW for
  // the same name would fail.
  static bool done = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = echoProc;
    wc.lpszClassName = u"EchoClass";
    return RegisterClassW(&wc) != 0;
  }();
  ASSERT_TRUE(done);
}

// The window belongs to the calling thread, so its messages arrive in that thread's queue. Without
// a parent it is a top-level window.
HWND makeEcho() {
  registerEcho();
  return CreateWindowExW(0, u"EchoClass", u"echo", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
}

// A thread that owns a window and runs a message loop until WM_QUIT.
struct LoopThread {
  // Waits in f.get() until the thread has both window and queue, so tests can use window and tid
  // as soon as the constructor returns.
  LoopThread() {
    std::promise<std::pair<HWND, DWORD>> ready;
    auto f = ready.get_future();
    thread = std::thread([&ready] {
      HWND w = makeEcho();
      MSG m;
      // This must come before tid is handed out: PostThreadMessageW fails for a thread that has no
      // queue yet.
      PeekMessageW(&m, 0, 0, 0, PM_NOREMOVE);  // make the queue
      ready.set_value({w, static_cast<DWORD>(::gettid())});
      // GetMessageW gives 0 for WM_QUIT and -1 on an error; the comparison ends the loop on both.
      while (GetMessageW(&m, 0, 0, 0) > 0) {
        DispatchMessageW(&m);
      }
      // A window can only be destroyed by the thread that owns it, so this happens here and not in
      // the destructor.
      DestroyWindow(w);
    });
    std::tie(window, tid) = f.get();
  }
  ~LoopThread() {
    // WM_QUIT goes to the thread and not to its window, and ends the loop above. The join must
    // follow, because destroying a std::thread that is still joinable terminates the program.
    PostThreadMessageW(tid, WM_QUIT, 0, 0);
    thread.join();
  }
  std::thread thread;
  HWND window = 0;
  DWORD tid = 0;
};

// Tests run one after another on the same thread and share its queue. Emptying it first keeps
// messages left by an earlier test out of the expected order.
void drain() {
  MSG m;
  while (PeekMessageW(&m, 0, 0, 0, PM_REMOVE)) {
  }
}

TEST(MessageQueue, PostedInOrderWithFiltersAndQuitLast) {
  drain();
  HWND a = makeEcho();
  HWND b = makeEcho();
  PostMessageW(a, WM_USER + 10, 1, 0);
  PostMessageW(b, WM_USER + 11, 2, 0);
  // Posted before WM_USER + 12 and + 13, yet expected after them: the quit is reported only once
  // no posted message is left.
  PostQuitMessage(3);
  PostMessageW(a, WM_USER + 12, 3, 0);
  PostThreadMessageW(static_cast<DWORD>(::gettid()), WM_USER + 13, 4, 0);
  MSG m;
  // Window filter, then a range filter, then what is left in order.
  ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 11));
  // PM_NOREMOVE leaves WM_USER + 12 in the queue, so it turns up again in rest below.
  ASSERT_TRUE(PeekMessageW(&m, 0, WM_USER + 12, WM_USER + 13, PM_NOREMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 12));
  ASSERT_TRUE(PeekMessageW(&m, 0xffffffffu, 0, 0, PM_REMOVE));  // thread messages only
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 13));
  EXPECT_EQ(m.hwnd, 0u);
  std::vector<UINT> rest;
  // The loop ends when GetMessageW returns 0 for the quit, which stays in m with exit code 3 in
  // wParam.
  while (GetMessageW(&m, 0, 0, 0)) {
    rest.push_back(m.message);
  }
  EXPECT_EQ(rest, (std::vector<UINT>{WM_USER + 10, WM_USER + 12}));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
  // The quit is delivered once; a second look finds an empty queue.
  EXPECT_FALSE(PeekMessageW(&m, 0, 0, 0, PM_REMOVE));
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(MessageQueue, PostedMessagesOfADestroyedWindowGo) {
  HWND a = makeEcho();
  PostMessageW(a, WM_USER, 0, 0);
  DestroyWindow(a);
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessageW(a, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Waiting for messages of a window that is gone does not block.
  EXPECT_EQ(GetMessageW(&m, a, 0, 0), -1);
  // PeekMessageW has no separate error value, so the dead window shows as "no message" here, where
  // GetMessageW gives -1.
  EXPECT_FALSE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, SentMessagesComeBeforePosted) {
  HWND mine = makeEcho();
  std::vector<UINT> order;
  // Only a lambda without captures converts to a WNDPROC, so the procedure reaches the local
  // vector through a static pointer.
  static std::vector<UINT>* s_order = nullptr;
  s_order = &order;
  WNDPROC logging = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg >= WM_USER + 20) {
      s_order->push_back(msg);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  };
  SetWindowLongPtrW(mine, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(logging));
  PostMessageW(mine, WM_USER + 20, 0, 0);
  MSG m;
  // The filter matches no message, but the look marks the posted one as seen. Without it
  // WaitMessage below could return for WM_USER + 20 before the sender has sent anything.
  PeekMessageW(&m, 0, WM_USER + 99, WM_USER + 99, PM_NOREMOVE);  // looked: nothing new
  std::thread sender([&] { SendMessageW(mine, WM_USER + 21, 0, 0); });
  ASSERT_TRUE(WaitMessage());  // returns once the sent message is there
  // While fetching, GetMessageW first runs the window procedure for the waiting sent message,
  // which logs WM_USER + 21. It then returns the posted WM_USER + 20, which is logged by the
  // dispatch.
  ASSERT_TRUE(GetMessageW(&m, 0, 0, 0));
  DispatchMessageW(&m);
  sender.join();
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 21, WM_USER + 20}));
  DestroyWindow(mine);
}

TEST(MessageQueue, SendBetweenThreadsReturnsTheResult) {
  LoopThread other;
  SetLastError(0);
  EXPECT_EQ(SendMessageW(other.window, WM_USER, 41, 0), 42);
  EXPECT_EQ(SendMessageW(other.window, WM_USER + 4, 0, 0), TRUE);  // InSendMessage there
  HWND mine = makeEcho();
  EXPECT_EQ(SendMessageW(mine, WM_USER + 4, 0, 0), FALSE);  // same thread: a plain call
  DWORD_PTR result = 0;
  // 5000 ms is only an upper bound. The return value 1 reports success, while the answer itself
  // arrives through result.
  EXPECT_EQ(SendMessageTimeoutW(other.window, WM_USER + 3, 0, 0, SMTO_NORMAL, 5000, &result), 1);
  EXPECT_EQ(result, 17u);  // ReplyMessage answered first
  DestroyWindow(mine);
}

TEST(MessageQueue, NestedSendBetweenTwoThreadsDoesNotDeadlock) {
  LoopThread other;
  // While blocked in its own send, this thread must still serve sends that come in. Its window
  // answers 10 + 1 = 11 and the other thread adds one, giving 12.
  HWND mine = makeEcho();
  // mine -> other (WM_USER+1) -> back to mine (WM_USER) while this thread waits.
  EXPECT_EQ(SendMessageW(other.window, WM_USER + 1, mine, 10), 12);
  DestroyWindow(mine);
}

TEST(MessageQueue, SendTimeoutOnAHungThread) {
  LoopThread other;
  std::atomic<bool> release{false};
  DWORD_PTR result = 123;
  SetLastError(0);
  // The window thread spins on release and cannot answer within 50 ms, so the send gives up with 0
  // and ERROR_TIMEOUT.
  EXPECT_EQ(SendMessageTimeoutW(other.window, WM_USER + 2, 0, reinterpret_cast<LPARAM>(&release),
                                SMTO_NORMAL, 50, &result),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // Ends the loop in echoProc. The send below is answered only after that loop has returned, so
  // release is no longer read when it goes out of scope.
  release = true;
  // The thread recovers and answers the next one.
  EXPECT_EQ(SendMessageW(other.window, WM_USER, 1, 0), 2);
}

TEST(MessageQueue, ThreadExitReleasesItsWindowsAndWaiters) {
  HWND w = 0;
  // The thread ends without DestroyWindow; its exit alone has to remove the window.
  std::thread t([&] { w = makeEcho(); });
  t.join();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(SendMessageW(w, WM_USER, 1, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Linux keeps thread ids far below this value, so no running thread can have it.
  EXPECT_FALSE(PostThreadMessageW(0x7ffffff0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(MessageQueue, ForgedTimerProcedureIsNotCalled) {
  static bool s_called = false;
  TIMERPROC proc = [](HWND, UINT, UINT_PTR, DWORD) { s_called = true; };
  // In a WM_TIMER message lParam names the callback. This one is built by hand with no timer set
  // for it, so DispatchMessageW has to ignore the pointer.
  MSG m{0, WM_TIMER, 1, reinterpret_cast<LPARAM>(proc), 0, {0, 0}};
  DispatchMessageW(&m);
  EXPECT_FALSE(s_called);
}

TEST(MessageQueue, IdleHookRunsBeforeTheThreadBlocks) {
  // A left-over message would satisfy GetMessageW at once, and the hook would not run.
  drain();
  HWND w = makeEcho();
  int calls = 0;
  // The first call posts a message and returns true, and GetMessageW then finds it without asking
  // the hook again, so calls stays at 1.
  int id = vel::platform::addIdleHook([&](DWORD tid) {
    EXPECT_EQ(tid, static_cast<DWORD>(::gettid()));
    if (++calls == 1) {
      PostMessageW(w, WM_USER + 30, 0, 0);  // what a scripted responder does
      return true;
    }
    return false;
  });
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, 0, 0, 0));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 30));
  EXPECT_EQ(calls, 1);
  // The hook refers to w and calls by reference, so it has to go before this test returns.
  vel::platform::removeIdleHook(id);
  DestroyWindow(w);
}

TEST(MessageQueue, BroadcastReachesTopLevelWindowsWithTheSection) {
  drain();
  static std::u16string s_section;
  static int s_count = 0;
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_WININICHANGE) {
      ++s_count;
      // Copies the text, because the pointer in lParam need only be valid while the message is
      // being sent.
      s_section = reinterpret_cast<LPCWSTR>(lp);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  };
  wc.lpszClassName = u"IniListener";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND top = CreateWindowExW(0, u"IniListener", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  HWND child = CreateWindowExW(0, u"IniListener", u"", WS_CHILD, 0, 0, 0, 0, top, nullptr, nullptr,
                               nullptr);
  EXPECT_GT(BroadcastSystemMessageW(0, nullptr, WM_WININICHANGE, 0,
                                    reinterpret_cast<LPARAM>(u"devices")),
            0);
  EXPECT_EQ(s_count, 1);  // the child is not a top-level window
  EXPECT_EQ(s_section, u"devices");
  SendMessageW(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"windows"));
  EXPECT_EQ(s_count, 2);
  EXPECT_EQ(s_section, u"windows");
  // The lParam of WM_SETTEXT is a pointer, which a posted message could outlive, so posting it is
  // refused with -1.
  EXPECT_EQ(BroadcastSystemMessageW(BSF_POSTMESSAGE, nullptr, WM_SETTEXT, 0, 0), -1);
  // Destroying the parent also destroys its child windows.
  DestroyWindow(top);
  (void)child;
}

} // namespace
