/*
 * Drives the Win32 time functions and the clock's waits with a virtual clock, so that elapsed
 * times can be compared as exact numbers. Each test installs its clock through a scope object that
 * puts the earlier one back at the end, which keeps the tests independent of each other. Threads
 * meet through the sleeper count, flags and locks instead of real delays; only the last test
 * sleeps on the real clock.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vp = vel::platform;

TEST(Clock, VirtualClockDrivesEveryTimeFunction) {
  vp::ScopedVirtualClock clock;
  EXPECT_TRUE(vp::clockIsVirtual());
  DWORD t0 = GetTickCount();
  LARGE_INTEGER c0{}, c1{}, freq{};
  QueryPerformanceCounter(&c0);
  QueryPerformanceFrequency(&freq);
  EXPECT_EQ(freq.QuadPart, VEL_PERFORMANCE_FREQUENCY);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday

  clock->advanceMs(1500);
  QueryPerformanceCounter(&c1);
  EXPECT_EQ(GetTickCount() - t0, 1500u);
  EXPECT_EQ(c1.QuadPart - c0.QuadPart, 1500 * freq.QuadPart / 1000);
  GetSystemTime(&st);
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 500);

  Sleep(250);  // advances the clock, returns at once
  EXPECT_EQ(GetTickCount() - t0, 1750u);
}

TEST(Clock, TickCountWrapsAt32Bits) {
  vp::ScopedVirtualClock clock(0xFFFFFFFFull - 10);
  DWORD before = GetTickCount();
  clock->advanceMs(20);
  // The 64-bit tick is now 2^32 + 9, cut to 9; 9 - 0xFFFFFFF5 is 20 in 32-bit arithmetic.
  EXPECT_LT(GetTickCount(), before);
  EXPECT_EQ(static_cast<DWORD>(GetTickCount() - before), 20u);  // differences still work
  EXPECT_EQ(vp::tickMs(), 0xFFFFFFFFull + 10);
}

TEST(Clock, ObserversSeeEveryAdvance) {
  vp::ScopedVirtualClock clock(5000);
  std::vector<uint64_t> seen;
  int id = vp::addClockObserver([&](uint64_t now) { seen.push_back(now); });
  clock->advanceMs(10);
  Sleep(5);
  vp::removeClockObserver(id);
  clock->advanceMs(1);
  // 5000 + 10, then 5 more from the sleep; the last advance comes after the removal.
  EXPECT_EQ(seen, (std::vector<uint64_t>{5010, 5015}));
}

TEST(Clock, SleepCanWaitForAnotherThreadToAdvance) {
  vp::ScopedVirtualClock clock;
  clock->setSleepMode(vp::VirtualClock::SleepMode::WaitForAdvance);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(100);
    woke = true;
  });
  // An advance made before the sleeper has fixed its deadline would not count towards the sleep,
  // and join would never return.
  while (clock->sleepers() == 0) {
    std::this_thread::yield();
  }
  clock->advanceMs(60);
  EXPECT_FALSE(woke.load());
  // 60 + 40 reaches the deadline of 100 exactly, which is enough to wake it.
  clock->advanceMs(40);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(Clock, WaitUntilTickEndsOnPredicateOrVirtualDeadline) {
  vp::ScopedVirtualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<bool> done{false};
  uint64_t deadline = vp::tickMs() + 100;
  // Advances in small steps until the waiter is through, whenever it looks.
  std::thread advancer([&] {
    while (!done) {
      clock->advanceMs(10);
      std::this_thread::yield();
    }
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(vp::waitUntilTick(cv, lock, deadline, [&] { return flag; }));
    EXPECT_GE(vp::tickMs(), deadline);
  }
  done = true;
  advancer.join();

  // The predicate ends the wait long before a far deadline.
  std::thread setter([&] {
    std::lock_guard<std::mutex> guard(m);
    flag = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // No thread moves the clock any more, so only the predicate can end this wait.
    EXPECT_TRUE(vp::waitUntilTick(cv, lock, vp::tickMs() + 1'000'000, [&] { return flag; }));
  }
  setter.join();
}

TEST(Clock, RealClockIsRestoredAndMoves) {
  { vp::ScopedVirtualClock clock; }
  EXPECT_FALSE(vp::clockIsVirtual());
  LARGE_INTEGER a{}, b{};
  QueryPerformanceCounter(&a);
  Sleep(1);
  QueryPerformanceCounter(&b);
  EXPECT_GT(b.QuadPart, a.QuadPart);
  SYSTEMTIME st{};
  GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2024);
}
