// Timers: WM_TIMER generated from the thread's timer list on the stand-in's
// clock. A timer that is due is reported once however late the thread looks
// (the real system does not queue up missed ticks); among due timers the one
// due first comes first.
#include "platform/window.h"

#include "platform/win_error.h"
#include "window_clock.h"
#include "window_state.h"

#include <algorithm>

using namespace vel::platform::detail;

namespace {

constexpr UINT kMinimumElapse = 10;  // USER_TIMER_MINIMUM
constexpr UINT kMaximumElapse = 0x7FFFFFFF;

} // namespace

namespace vel::platform::detail {

// Picks at most one due timer that passes the filter and describes it as a WM_TIMER message. It
// takes no lock itself, and out is written only when the result is true.
bool takeDueTimer(ThreadQueue& q, HWND filter, bool remove, MSG* out) {
  uint64_t now = clockNowMs();
  Timer* best = nullptr;
  for (Timer& t : q.timers) {
    if (t.due > now) {
      continue;
    }
    // The filter 0xffffffff accepts only thread timers (no window), 0 accepts every timer, and a
    // window handle accepts that window and its descendants.
    if (filter == 0xffffffffu ? t.hwnd != 0
                              : filter != 0 && t.hwnd != filter && !isDescendant(filter, t.hwnd)) {
      continue;
    }
    if (best == nullptr || t.due < best->due || (t.due == best->due && t.order < best->order)) {
      best = &t;
    }
  }
  if (best == nullptr) {
    return false;
  }
  *out = MSG{best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc),
             static_cast<DWORD>(now), {0, 0}};
  if (remove) {
    // The next tick counts from now, not from the missed due time: a 100 ms timer due at 300 but
    // taken at 1200 is next due at 1300. Without remove the timer stays due and is found again.
    best->due = now + best->elapse;
  }
  return true;
}

// Returns 0 when there are no timers, so a real due time of 0 is raised to 1 to stay distinct.
uint64_t nextTimerDue(const ThreadQueue& q) {
  uint64_t next = 0;
  for (const Timer& t : q.timers) {
    if (next == 0 || t.due < next) {
      next = std::max<uint64_t>(t.due, 1);
    }
  }
  return next;
}

void killWindowTimers(ThreadQueue& q, HWND hwnd) {
  std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
}

bool timerRegistered(const ThreadQueue& q, HWND hwnd, UINT_PTR id, TIMERPROC proc) {
  return std::any_of(q.timers.begin(), q.timers.end(), [&](const Timer& t) {
    return t.hwnd == hwnd && t.id == id && t.proc == proc;
  });
}

} // namespace vel::platform::detail

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  State& s = state();
  std::lock_guard lock(s.m);
  ThreadQueue* q = nullptr;
  if (hwnd != 0) {
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->tid != currentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    q = w->queue;
  } else {
    q = &currentQueue();
  }
  // An interval of 0 becomes 10 ms, and one above the maximum is cut to it.
  elapse = std::clamp(elapse, kMinimumElapse, kMaximumElapse);
  uint64_t due = clockNowMs() + elapse;
  if (hwnd == 0) {
    // A thread timer keeps its id when it is set again, else gets a new one.
    auto existing = std::find_if(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return t.hwnd == 0 && t.id == id; });
    // A new thread timer gets the lowest free id, whatever id was asked for: with 1 and 3 in use
    // it gets 2.
    if (id == 0 || existing == q->timers.end()) {
      UINT_PTR next = 1;
      while (std::any_of(q->timers.begin(), q->timers.end(),
                         [&](const Timer& t) { return t.hwnd == 0 && t.id == next; })) {
        ++next;
      }
      id = next;
    }
  }
  // Setting a known timer again restarts it in place. It keeps its order number, so its rank among
  // timers due at the same moment does not change.
  for (Timer& t : q->timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.elapse = elapse;
      t.due = due;
      t.proc = proc;
      return hwnd == 0 || id != 0 ? id : 1;
    }
  }
  q->timers.push_back(Timer{hwnd, id, elapse, due, proc, s.nextTimerOrder++});
  wake(*q);
  // A window timer may have id 0, but 0 is also the failure result, so success is reported as 1.
  return hwnd == 0 || id != 0 ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  State& s = state();
  std::lock_guard lock(s.m);
  ThreadQueue* q = nullptr;
  if (hwnd != 0) {
    Window* w = findWindow(hwnd);
    if (w == nullptr || w->tid != currentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = w->queue;
  } else {
    q = &currentQueue();
  }
  auto before = q->timers.size();
  std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  // An unchanged size means that no timer had this window and id.
  if (q->timers.size() == before) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
