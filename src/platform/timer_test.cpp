// Timers on the virtual clock.
#include "platform/window.h"

#include "platform/clock.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// One delivered tick; viaProc tells a timer callback from a WM_TIMER that reached the window
// procedure.
struct Tick {
  HWND hwnd;
  UINT_PTR id;
  bool viaProc;
  bool operator==(const Tick&) const = default;
};
std::vector<Tick> g_ticks;

LRESULT CALLBACK timerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER) {
    g_ticks.push_back({hwnd, wParam, false});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void CALLBACK timerProc(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  g_ticks.push_back({hwnd, id, true});
}

struct TimerTest : ::testing::Test {
  void SetUp() override {
    g_ticks.clear();
    WNDCLASSW wc{};
    wc.lpfnWndProc = timerWindowProc;
    wc.lpszClassName = u"TimerWindow";
    // The result is ignored because the class stays registered after the first test, and
    // registering it again then fails harmlessly.
    RegisterClassW(&wc);
    window = CreateWindowExW(0, u"TimerWindow", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(window, 0u);
  }
  void TearDown() override { DestroyWindow(window); }

  // Dispatches what is waiting now, without blocking.
  void pump() {
    MSG m;
    // A taken timer is due again only after the clock moves, so on a virtual clock this loop ends.
    while (PeekMessageW(&m, 0, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&m);
    }
  }

  // The clock is in place before SetUp runs and outlives TearDown, so the window lives wholly on
  // virtual time.
  vel::platform::ScopedVirtualClock clock;
  HWND window = 0;
};

TEST_F(TimerTest, FireInOrderAsTheClockAdvances) {
  ASSERT_EQ(SetTimer(window, 1, 100, nullptr), 1u);
  ASSERT_EQ(SetTimer(window, 2, 250, nullptr), 2u);
  UINT_PTR threadTimer = SetTimer(0, 0, 150, timerProc);
  ASSERT_NE(threadTimer, 0u);
  pump();
  EXPECT_TRUE(g_ticks.empty());  // nothing before time moves

  std::vector<Tick> expected;
  clock->advanceMs(100);
  pump();
  expected.push_back({window, 1, false});
  EXPECT_EQ(g_ticks, expected);

  clock->advanceMs(50);  // 150: the thread timer
  pump();
  expected.push_back({0, threadTimer, true});
  EXPECT_EQ(g_ticks, expected);

  clock->advanceMs(50);  // 200: timer 1 again
  pump();
  expected.push_back({window, 1, false});
  EXPECT_EQ(g_ticks, expected);

  // A long jump: every due timer fires once, the one due first first.
  clock->advanceMs(1000);
  pump();
  // The clock is now at 1200. Timers 1 and 2 were set before the thread timer, which decides the
  // tie at 300.
  expected.push_back({window, 2, false});      // due at 250
  expected.push_back({window, 1, false});      // due at 300, set first
  expected.push_back({0, threadTimer, true});  // due at 300
  EXPECT_EQ(g_ticks, expected);

  EXPECT_TRUE(KillTimer(window, 1));
  EXPECT_FALSE(KillTimer(window, 1));
  EXPECT_TRUE(KillTimer(0, threadTimer));
  g_ticks.clear();
  // Timer 2 was taken at 1200 and so is due at 1450, which is exactly now; the other two are gone.
  clock->advanceMs(250);
  pump();
  EXPECT_EQ(g_ticks, (std::vector<Tick>{{window, 2, false}}));
}

TEST_F(TimerTest, SettingAgainRestartsAndDestroyKills) {
  SetTimer(window, 5, 100, nullptr);
  clock->advanceMs(90);
  // The due time moves from 100 to 190, so nothing fires at 110 and one tick comes at 190.
  SetTimer(window, 5, 100, nullptr);  // restarts from now
  clock->advanceMs(20);
  pump();
  EXPECT_TRUE(g_ticks.empty());
  clock->advanceMs(80);
  pump();
  EXPECT_EQ(g_ticks.size(), 1u);

  HWND other = CreateWindowExW(0, u"TimerWindow", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  SetTimer(other, 1, 10, nullptr);
  DestroyWindow(other);
  g_ticks.clear();
  // The clock goes from 190 to 290. The destroyed window's timer would have been due at 200, while
  // timer 5 is due at 290 and still arrives.
  clock->advanceMs(100);
  MSG m;
  while (PeekMessageW(&m, 0, 0, 0, PM_REMOVE)) {
    EXPECT_NE(m.hwnd, other);
    DispatchMessageW(&m);
  }
}

TEST_F(TimerTest, GetMessageWakesWhenAnotherThreadAdvancesTheClock) {
  SetTimer(window, 9, 1000, nullptr);
  std::atomic<bool> waiting{false};
  std::thread advancer([&] {
    while (!waiting) {
      std::this_thread::yield();
    }
    clock->advanceMs(1000);
  });
  // The clock may move just before or during the wait in GetMessageW. Either way the timer is due
  // and the call must return it.
  waiting = true;
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, 0, 0, 0));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
  EXPECT_EQ(m.wParam, 9u);
  advancer.join();
}

TEST_F(TimerTest, SendTimeoutRunsOnTheClock) {
  // A thread that never looks at its queue: the send can only time out, and
  // it does so when the clock passes the limit, not on real time.
  std::atomic<bool> release{false};
  HWND deaf = 0;
  std::atomic<bool> ready{false};
  std::thread t([&] {
    deaf = CreateWindowExW(0, u"TimerWindow", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    // Setting the atomic flag after the handle is stored makes the plain variable deaf readable
    // once ready is seen as true.
    ready = true;
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!ready) {
    std::this_thread::yield();
  }
  std::atomic<bool> done{false};
  std::thread sender([&] {
    DWORD_PTR r = 0;
    EXPECT_EQ(SendMessageTimeoutW(deaf, WM_USER, 0, 0, SMTO_NORMAL, 60000, &r), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    done = true;
  });
  // Real time passes here while the virtual clock stands still, so the send must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  clock->advanceMs(60000);
  sender.join();
  EXPECT_TRUE(done);
  // The deaf thread is let go only after the sender has finished, so its window exists for the
  // whole send.
  release = true;
  t.join();
}

} // namespace
