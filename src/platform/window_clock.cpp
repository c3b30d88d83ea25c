// The window system's clock (see window_clock.h).
#include "window_clock.h"

#include "platform/clock.h"
#include "window_state.h"

#include <algorithm>

namespace vel::platform::detail {
namespace {
// A peer process is looked at this often while a send to it waits.
constexpr std::chrono::milliseconds kPollSlice{20};
} // namespace

uint64_t clockNowMs() {
  return vel::platform::tickMs();
}

std::chrono::milliseconds waitSlice(uint64_t deadline, bool poll) {
  std::chrono::milliseconds slice = poll ? kPollSlice : std::chrono::milliseconds::max();
  if (vel::platform::clockIsVirtual()) {
    // Advances normally wake us through the observer; the slice covers a
    // clock installed after a thread began to wait.
    slice = std::min(slice, std::chrono::milliseconds(vel::platform::kVirtualWaitSliceMs * 10));
  } else if (deadline != 0) {
    uint64_t now = clockNowMs();
    slice = std::min(slice, std::chrono::milliseconds(deadline > now ? deadline - now : 0));
  }
  return std::max(slice, std::chrono::milliseconds(1));
}

void watchClock() {
  static bool watching = [] {
    vel::platform::addClockObserver([](uint64_t) {
      State& s = state();
      std::lock_guard lock(s.m);
      for (auto& [tid, q] : s.queues) {
        q->cv.notify_all();
      }
    });
    return true;
  }();
  (void)watching;
}

} // namespace vel::platform::detail
