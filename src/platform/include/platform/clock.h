// Time of the stand-in, all on one replaceable clock: GetTickCount,
// QueryPerformanceCounter/Frequency, Sleep, GetSystemTime and GetLocalTime.
//
// By default the clock is the real one (CLOCK_MONOTONIC and the wall clock).
// Tests install a VirtualClock and advance it by hand; nothing of the
// stand-in then waits on real time:
//
//   vel::platform::ScopedVirtualClock clock;      // installed until scope end
//   clock->advanceMs(1500);                       // GetTickCount moves 1500 ms
//
// Driving timers (for the window system): an area that keeps deadlines on
// this clock registers an observer with addClockObserver(); a virtual clock
// calls every observer, on the advancing thread, after each advance (by
// advanceMs() or by a Sleep that advances it), with the new tick count. With
// the real clock observers are never called: code waits with waitUntilTick(),
// which waits on real time for the real clock and wakes at least every
// kVirtualWaitSliceMs of real time to look at a virtual clock, so an advance
// from another thread is seen promptly without any lock ordering between the
// clock and the caller's mutex.
#pragma once

#include "platform/win_types.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vel::platform {

class Clock {
public:
  virtual ~Clock();
  // Monotonic time in nanoseconds since an arbitrary origin; never goes back.
  virtual uint64_t monotonicNs() const = 0;
  // Wall-clock time in nanoseconds since 1970-01-01 00:00 UTC.
  virtual int64_t unixTimeNs() const = 0;
  // Blocks the calling thread for ms milliseconds of this clock's time.
  virtual void sleepMs(DWORD ms) = 0;
  virtual bool isVirtual() const { return false; }
};

// A clock that only moves when told to. Thread-safe.
class VirtualClock final : public Clock {
public:
  enum class SleepMode {
    AdvanceClock,    // Sleep(ms) moves the clock on by ms and returns at once (default)
    WaitForAdvance,  // Sleep(ms) blocks until other threads have advanced the clock by ms
  };

  // 2026-01-01 00:00:00 UTC, and a tick count far from zero and from a wrap.
  static constexpr uint64_t kDefaultStartTickMs = 1'000'000;
  static constexpr int64_t kDefaultStartUnixMs = 1'767'225'600'000;

  explicit VirtualClock(uint64_t startTickMs = kDefaultStartTickMs,
                        int64_t startUnixMs = kDefaultStartUnixMs);

  uint64_t monotonicNs() const override;
  int64_t unixTimeNs() const override;
  void sleepMs(DWORD ms) override;
  bool isVirtual() const override { return true; }

  // Moves both the monotonic and the wall clock on, wakes sleepers, then
  // calls the clock observers. Must not be called from an observer.
  void advanceMs(uint64_t ms);
  void advanceNs(uint64_t ns);
  // Sets the wall clock alone (the monotonic clock is untouched).
  void setUnixTimeMs(int64_t unixMs);
  void setSleepMode(SleepMode mode);
  // Number of threads blocked in Sleep in WaitForAdvance mode (tests use it
  // to know a sleeper has arrived before advancing).
  int sleepers() const;

private:
  mutable std::mutex m_lock;
  std::condition_variable m_advanced;
  uint64_t m_monotonicNs;
  int64_t m_unixNs;
  SleepMode m_mode = SleepMode::AdvanceClock;
  int m_sleepers = 0;
};

// Installs a clock for the whole process; nullptr restores the real clock.
void installClock(std::shared_ptr<Clock> clock);
std::shared_ptr<Clock> currentClock();
bool clockIsVirtual();

// Installs a fresh VirtualClock for the life of the object and restores the
// clock that was there before.
class ScopedVirtualClock {
public:
  explicit ScopedVirtualClock(uint64_t startTickMs = VirtualClock::kDefaultStartTickMs,
                              int64_t startUnixMs = VirtualClock::kDefaultStartUnixMs);
  ~ScopedVirtualClock();
  ScopedVirtualClock(const ScopedVirtualClock&) = delete;
  ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
  VirtualClock* operator->() const { return m_clock.get(); }
  VirtualClock& operator*() const { return *m_clock; }

private:
  std::shared_ptr<VirtualClock> m_clock;
  std::shared_ptr<Clock> m_previous;
};

// Milliseconds of the current clock's monotonic time, 64 bits (no wrap).
uint64_t tickMs();

// Observers of virtual-clock advances (see the top of this file). The id is
// never 0. Removing an observer does not wait for a call already running on
// another thread.
using ClockObserver = std::function<void(uint64_t nowTickMs)>;
int addClockObserver(ClockObserver observer);
void removeClockObserver(int id);

constexpr int kVirtualWaitSliceMs = 2;

// Waits on cv with lock held until pred() holds or tickMs() reaches
// deadlineTickMs on the current clock. Returns pred(). Whoever makes pred()
// true must notify cv.
template <class Predicate>
bool waitUntilTick(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   uint64_t deadlineTickMs, Predicate pred) {
  while (!pred()) {
    uint64_t now = tickMs();
    if (now >= deadlineTickMs) {
      return pred();
    }
    if (clockIsVirtual()) {
      cv.wait_for(lock, std::chrono::milliseconds(kVirtualWaitSliceMs));
    } else {
      cv.wait_for(lock, std::chrono::milliseconds(deadlineTickMs - now));
    }
  }
  return true;
}

} // namespace vel::platform

// Milliseconds since an arbitrary origin, wrapping at 2^32.
DWORD GetTickCount();
// The performance counter runs at VEL_PERFORMANCE_FREQUENCY counts per second (10 MHz).
#define VEL_PERFORMANCE_FREQUENCY 10'000'000
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void Sleep(DWORD ms);
// UTC and local time (local by the process's TZ) of the current clock.
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
// 100-ns intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(FILETIME* time);
