// The replaceable clock and the Win32 time functions on it.
#include "platform/clock.h"

#include "platform/win_error.h"

#include <atomic>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

namespace vel::platform {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

// Reads the system's clocks. It is the clock in use at the start, and the one installClock puts in
// for a null pointer.
class RealClock final : public Clock {
public:
  uint64_t monotonicNs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  int64_t unixTimeNs() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  void sleepMs(DWORD ms) override {
    if (ms == 0) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// The process-wide clock and its observers. lock guards all of it but isVirtual, which is atomic
// so that clockIsVirtual can read it without the lock.
struct ClockState {
  std::mutex lock;
  std::shared_ptr<Clock> clock;
  std::atomic<bool> isVirtual{false};
  std::map<int, std::shared_ptr<ClockObserver>> observers;
  int nextObserver = 1;
};

ClockState& state() {
  static ClockState* s = [] {
    auto* st = new ClockState;  // never destroyed: other statics may read the clock at exit
    st->clock = std::make_shared<RealClock>();
    return st;
  }();
  return *s;
}

// Calls the observers from a copy of the list, outside the lock, so that one may read the clock or
// add and remove observers without a deadlock. The shared pointers keep a function alive if it is
// removed meanwhile; it may then still get this call.
void notifyObservers(uint64_t nowMs) {
  std::vector<std::shared_ptr<ClockObserver>> copy;
  {
    ClockState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [id, fn] : s.observers) {
      copy.push_back(fn);
    }
  }
  for (auto& fn : copy) {
    (*fn)(nowMs);
  }
}

void toSystemTime(const tm& t, int ms, SYSTEMTIME* out) {
  // tm counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
  out->wYear = static_cast<WORD>(t.tm_year + 1900);
  out->wMonth = static_cast<WORD>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  out->wDay = static_cast<WORD>(t.tm_mday);
  out->wHour = static_cast<WORD>(t.tm_hour);
  out->wMinute = static_cast<WORD>(t.tm_min);
  out->wSecond = static_cast<WORD>(t.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ms);
}

// Rounds down before 1970 too, so the milliseconds stay in 0 to 999: -1 ns first divides into 0 s
// and -1 ns, then becomes -1 s and 999 ms.
void splitUnixNs(int64_t ns, time_t* seconds, int* ms) {
  int64_t s = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  *seconds = static_cast<time_t>(s);
  *ms = static_cast<int>(rest / 1'000'000);
}

// Breaks the current clock's wall time down, in UTC (gmtime_r) or local time
// (localtime_r).
void fillSystemTime(SYSTEMTIME* out, tm* (*breakDown)(const time_t*, tm*)) {
  if (out == nullptr) {
    return;
  }
  time_t seconds = 0;
  int ms = 0;
  splitUnixNs(currentClock()->unixTimeNs(), &seconds, &ms);
  tm t{};
  breakDown(&seconds, &t);
  toSystemTime(t, ms, out);
}

} // namespace

Clock::~Clock() = default;

VirtualClock::VirtualClock(uint64_t startTickMs, int64_t startUnixMs)
    : m_monotonicNs(startTickMs * kNsPerMs), m_unixNs(startUnixMs * static_cast<int64_t>(kNsPerMs)) {}

uint64_t VirtualClock::monotonicNs() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_monotonicNs;
}

int64_t VirtualClock::unixTimeNs() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_unixNs;
}

// Depending on m_mode, either moves the clock itself or waits until other threads have moved it
// far enough.
void VirtualClock::sleepMs(DWORD ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_mode == SleepMode::AdvanceClock) {
    // advanceNs takes m_lock again, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    if (ms > 0) {
      advanceMs(ms);
    } else {
      std::this_thread::yield();
    }
    return;
  }
  // The deadline is fixed and the sleeper counted under one hold of the lock, so a thread that
  // sees sleepers() go up knows its next advance counts towards this sleep. With ms 0 the deadline
  // is already met and the wait returns at once.
  uint64_t deadline = m_monotonicNs + static_cast<uint64_t>(ms) * kNsPerMs;
  ++m_sleepers;
  m_advanced.wait(lock, [&] { return m_monotonicNs >= deadline; });
  --m_sleepers;
}

void VirtualClock::advanceMs(uint64_t ms) { advanceNs(ms * kNsPerMs); }

// Moves both times together. Sleepers are woken and observers told after m_lock is released, since
// either may take it again.
void VirtualClock::advanceNs(uint64_t ns) {
  uint64_t nowMs = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_monotonicNs += ns;
    m_unixNs += static_cast<int64_t>(ns);
    nowMs = m_monotonicNs / kNsPerMs;
  }
  m_advanced.notify_all();
  notifyObservers(nowMs);
}

// Sets the wall time alone: the ticks stay, so no sleeper wakes and no observer is called.
void VirtualClock::setUnixTimeMs(int64_t unixMs) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_unixNs = unixMs * static_cast<int64_t>(kNsPerMs);
}

// Affects later sleeps; a thread already waiting keeps its deadline.
void VirtualClock::setSleepMode(SleepMode mode) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_mode = mode;
}

int VirtualClock::sleepers() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_sleepers;
}

void installClock(std::shared_ptr<Clock> clock) {
  if (clock == nullptr) {
    clock = std::make_shared<RealClock>();
  }
  ClockState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.isVirtual = clock->isVirtual();
  s.clock = std::move(clock);
}

// Hands out shared ownership, so a thread still sleeping on a clock keeps it alive after another
// is installed.
std::shared_ptr<Clock> currentClock() {
  ClockState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.clock;
}

bool clockIsVirtual() { return state().isVirtual.load(); }

// The previous clock is fetched before the new one is installed. Nested scopes must end in reverse
// order to restore the right one.
ScopedVirtualClock::ScopedVirtualClock(uint64_t startTickMs, int64_t startUnixMs)
    : m_clock(std::make_shared<VirtualClock>(startTickMs, startUnixMs)), m_previous(currentClock()) {
  installClock(m_clock);
}

ScopedVirtualClock::~ScopedVirtualClock() { installClock(m_previous); }

uint64_t tickMs() { return currentClock()->monotonicNs() / kNsPerMs; }

int addClockObserver(ClockObserver observer) {
  ClockState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  int id = s.nextObserver++;
  s.observers.emplace(id, std::make_shared<ClockObserver>(std::move(observer)));
  return id;
}

void removeClockObserver(int id) {
  ClockState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.observers.erase(id);
}

} // namespace vel::platform

// Keeps the low 32 bits of tickMs, so it wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(vel::platform::tickMs()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // One count must last a whole number of nanoseconds, or the division below would not match the
  // frequency reported to callers.
  static_assert(1'000'000'000 % VEL_PERFORMANCE_FREQUENCY == 0);
  count->QuadPart = static_cast<LONGLONG>(vel::platform::currentClock()->monotonicNs() /
                                          (1'000'000'000 / VEL_PERFORMANCE_FREQUENCY));
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = VEL_PERFORMANCE_FREQUENCY;
  return TRUE;
}

void Sleep(DWORD ms) { vel::platform::currentClock()->sleepMs(ms); }

void GetSystemTime(SYSTEMTIME* time) { vel::platform::fillSystemTime(time, gmtime_r); }

void GetLocalTime(SYSTEMTIME* time) { vel::platform::fillSystemTime(time, localtime_r); }

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time == nullptr) {
    return;
  }
  // 1601-01-01 to 1970-01-01 in 100-ns intervals.
  constexpr int64_t kEpochDelta = 116'444'736'000'000'000;
  // Unix time 0 gives exactly kEpochDelta; the sum is then split into two 32-bit halves.
  int64_t t = vel::platform::currentClock()->unixTimeNs() / 100 + kEpochDelta;
  time->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) & 0xffffffffu);
  time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
}
