// Per-thread message queues: posting, sending (between threads and between
// processes), retrieving and dispatching, the idle hooks and input-idle.
//
// Order of retrieval, as the real system has it: messages sent to the thread
// are handled first (inside GetMessage/PeekMessage), then posted messages in
// order, then WM_QUIT, then due timers. A thread waiting in SendMessage
// handles the messages sent to it meanwhile, so two threads (or processes)
// sending to each other do not deadlock.
#include "platform/window.h"

#include "platform/process.h"
#include "platform/win_error.h"
#include "window_channel.h"
#include "window_clock.h"
#include "window_state.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

using namespace vel::platform::detail;

namespace {

// The real system's limit of posted messages per queue.
constexpr size_t kMaxPostedMessages = 10000;
// Distinct section names of WM_WININICHANGE kept for posted copies.
constexpr size_t kMaxInternedTexts = 64;
// As a filter it selects messages without a window, such as those of PostThreadMessageW. It is no
// window handle, so peekImpl leaves it out of the check that the filter window exists.
constexpr HWND kThreadMessagesOnly = 0xffffffffu;

// Owns the queue that currentQueue creates for a thread. As the holder is thread_local, its
// destructor runs when the thread ends and takes the queue out of the shared state.
struct QueueHolder {
  ThreadQueue* queue = nullptr;
  ~QueueHolder();
};
thread_local QueueHolder t_queue;

void finishSent(SentMessage& sm, LRESULT result, bool failed);

// The thread is ending: its windows go without messages (nobody is left to
// handle them) and whoever waits on it is released.
QueueHolder::~QueueHolder() {
  if (queue == nullptr) {
    return;
  }
  State& s = state();
  std::lock_guard lock(s.m);
  for (auto it = s.windows.begin(); it != s.windows.end();) {
    if (it->second->queue == queue) {
      // The class count and the shared handle are given back before the erase, because both are
      // reached through the entry it removes.
      --it->second->cls->windows;
      window_table::release(it->first);
      it = s.windows.erase(it);
    } else {
      ++it;
    }
  }
  // Not yet started: marking them failed makes each waiting sender return
  // ERROR_INVALID_WINDOW_HANDLE.
  for (auto& sm : queue->sent) {
    finishSent(*sm, 0, true);
  }
  // Not empty when the thread ends inside a window procedure. Those that ReplyMessage has answered
  // are skipped, so no sender gets a second reply.
  for (auto& sm : queue->handling) {
    if (!sm->replied) {
      finishSent(*sm, 0, true);
    }
  }
  // Unregistered before the delete and under the lock, so queueOfThread cannot hand out a deleted
  // queue.
  s.queues.erase(queue->tid);
  delete queue;
  queue = nullptr;
}

// Records the outcome and tells the sender in the way its origin needs. The caller holds the state
// lock and must not call it for a message that is already replied to.
void finishSent(SentMessage& sm, LRESULT result, bool failed) {
  sm.replied = true;
  sm.result = result;
  sm.failed = failed;
  switch (sm.origin) {
  case SendOrigin::SameProcess:
    // After a timeout the sender has gone on and its queue may no longer exist, so `sender` is not
    // touched once `abandoned` is set.
    if (!sm.abandoned && sm.sender != nullptr) {
      wake(*sm.sender);
    }
    break;
  case SendOrigin::OtherProcess: {
    channel::Outgoing reply;
    reply.kind = channel::Kind::Reply;
    // The number the sender gave its call; deliverRemoteReply in that process finds the waiting
    // call by it.
    reply.seq = sm.seq;
    reply.result = result;
    reply.failed = failed;
    (void)channel::sendTo(sm.remote, reply);
    break;
  }
  case SendOrigin::Notify:
    break;
  }
}

// Runs the window's procedure without the lock, since a procedure may send, post or destroy
// windows, which lock the same non-recursive mutex. Returns false, with `result` untouched, when
// the window is gone or belongs to another thread: a procedure runs only on its window's own
// thread.
bool callChecked(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  WNDPROC proc = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr || w->tid != currentThreadId()) {
      return false;
    }
    // Copied out because the window may be destroyed as soon as the lock is released.
    proc = w->proc;
  }
  *result = proc != nullptr ? proc(hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
  return true;
}

// Handles one message sent to this thread; `lock` is held on entry and exit.
void handleSent(ThreadQueue& q, std::unique_lock<std::mutex>& lock,
                const std::shared_ptr<SentMessage>& sm) {
  // Tells a sender that times out that the message has left the target's queue.
  sm->started = true;
  // Works as a stack: a procedure that itself sends may handle another message while it waits.
  // ReplyMessage therefore answers the last entry.
  q.handling.push_back(sm);
  // The text belongs to the message, which `sm` keeps alive during the call even if the sender has
  // given up.
  LPARAM lParam = sm->hasPayload ? reinterpret_cast<LPARAM>(sm->payload.c_str()) : sm->lParam;
  lock.unlock();
  LRESULT result = 0;
  bool ok = callChecked(sm->hwnd, sm->msg, sm->wParam, lParam, &result);
  lock.lock();
  std::erase(q.handling, sm);
  // ReplyMessage may have answered during the call; the procedure's own result is then dropped.
  if (!sm->replied) {
    finishSent(*sm, result, !ok);
  }
}

// Handles the first message sent to this thread, if there is one.
bool handleOneSent(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  if (q.sent.empty()) {
    return false;
  }
  // Held in a local and taken off the queue before the call, so a nested wait in the procedure
  // does not handle it again.
  auto sm = q.sent.front();
  q.sent.pop_front();
  handleSent(q, lock, sm);
  return true;
}

// Handles every message sent to this thread so far.
void handleAllSent(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  while (handleOneSent(q, lock)) {
  }
}

// Blocks until the queue is woken, or at most until `deadline` on the clock
// (0: none); `poll` wakes it regularly for callers that look at more.
void waitOnQueue(ThreadQueue& q, std::unique_lock<std::mutex>& lock, uint64_t deadline,
                 bool poll) {
  // With neither a deadline nor polling, the wait depends on wake() alone. Returning does not mean
  // that something arrived, so callers check their condition again in a loop.
  if (deadline == 0 && !poll) {
    q.cv.wait(lock);
    return;
  }
  q.cv.wait_for(lock, waitSlice(deadline, poll));
}

// A window filter also takes messages for the window's descendants, and 0 takes any window. Both
// limits 0 mean no range; otherwise they are inclusive, so 0x400 to 0x40A takes 0x40A but not
// WM_TIMER (0x113).
bool matchesFilter(HWND filter, UINT min, UINT max, const MSG& m) {
  if (filter == kThreadMessagesOnly) {
    if (m.hwnd != 0) {
      return false;
    }
  } else if (filter != 0 && m.hwnd != filter && !isDescendant(filter, m.hwnd)) {
    return false;
  }
  return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

// Publishes, once per process, that the main thread has run out of messages; waitForProcessIdle
// looks for this mark. The lock is released meanwhile, so the caller has to look at its queue
// again.
void markIdle(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  State& s = state();
  if (!q.mainThread || s.idleMarked) {
    return;
  }
  s.idleMarked = true;
  lock.unlock();
  window_table::markProcessIdle();
  lock.lock();
}

// Runs the idle hooks without the lock; true when one of them did something.
bool runIdleHooks(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  State& s = state();
  if (s.idleHooks.empty()) {
    return false;
  }
  // A copy, because the hooks run without the lock and may call addIdleHook or removeIdleHook,
  // which change the list.
  auto hooks = s.idleHooks;
  DWORD tid = static_cast<DWORD>(q.tid);
  lock.unlock();
  bool any = false;
  for (auto& [id, hook] : hooks) {
    if (hook(tid)) {
      any = true;
    }
  }
  lock.lock();
  return any;
}

// Serves GetMessageW (`wait` true) and PeekMessageW. The lock is released while procedures and
// idle hooks run and while waiting, and the queue may change then, so the loop starts again from
// the sent messages after a wait or a hook that did something. False means the filter window does
// not exist or, without `wait`, that nothing matched.
bool peekImpl(MSG* out, HWND filter, UINT min, UINT max, UINT flags, bool wait) {
  State& s = state();
  std::unique_lock lock(s.m);
  ThreadQueue& q = currentQueue();
  bool remove = (flags & PM_REMOVE) != 0;
  for (;;) {
    // Done whatever the filter and flags say: even a peek for a narrow range answers waiting
    // senders.
    handleAllSent(q, lock);
    if (filter != 0 && filter != kThreadMessagesOnly && findWindow(filter) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // also when it went while we waited
      return false;
    }
    // Noted under the lock just before the scan. If wake() is called while the idle hooks run
    // unlocked, the counters differ and the loop scans again instead of sleeping on the new
    // message. WaitMessage uses the same mark.
    q.seenChanges = q.changes;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (matchesFilter(filter, min, max, *it)) {
        *out = *it;
        // Without PM_REMOVE the message keeps its place, and the next call finds it again.
        if (remove) {
          q.posted.erase(it);
        }
        q.lastMessageTime = out->time;
        return true;
      }
    }
    // WM_QUIT is a flag and no queue entry, so matching posted messages come first. A window
    // filter does not hold it back, but a range does: with WM_TIMER to WM_TIMER (0x113), WM_QUIT
    // (0x12) stays pending.
    if (q.quit && ((min == 0 && max == 0) || (WM_QUIT >= min && WM_QUIT <= max))) {
      *out = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0,
                 static_cast<DWORD>(clockNowMs()), {0, 0}};
      if (remove) {
        q.quit = false;
      }
      return true;
    }
    if ((min == 0 && max == 0) || (WM_TIMER >= min && WM_TIMER <= max)) {
      if (takeDueTimer(q, filter, remove, out)) {
        q.lastMessageTime = out->time;
        return true;
      }
    }
    // The first time nothing is left. The lock was released in markIdle, so the queue is scanned
    // once more before returning or waiting.
    if (!s.idleMarked && q.mainThread) {
      markIdle(q, lock);
      continue;
    }
    if (!wait) {
      return false;
    }
    if (runIdleHooks(q, lock) || q.changes != q.seenChanges) {
      continue;
    }
    // The lock is held from the comparison of `changes` until the wait gives it up, so a wake()
    // cannot slip in between unnoticed.
    uint64_t due = nextTimerDue(q);
    waitOnQueue(q, lock, due, false);
  }
}

// Copies the section name, cut to kMaxPayload characters. `has` keeps an empty text apart from no
// text; for other messages it is false and lParam is passed on as a plain number.
std::u16string payloadOf(UINT msg, LPARAM lParam, bool* has) {
  *has = false;
  if (msg == WM_WININICHANGE && lParam != 0) {
    *has = true;
    std::u16string_view text(reinterpret_cast<LPCWSTR>(lParam));
    return std::u16string(text.substr(0, channel::kMaxPayload));
  }
  return {};
}

// A message for the channel; text that lParam points at goes into `text`,
// which must outlive the send.
channel::Outgoing outgoing(channel::Kind kind, UINT msg, WPARAM wParam, LPARAM lParam,
                           std::u16string* text) {
  channel::Outgoing m;
  m.kind = kind;
  m.msg = msg;
  m.wParam = wParam;
  *text = payloadOf(msg, lParam, &m.hasPayload);
  m.payload = *text;
  // The address would mean nothing to the receiver, which puts in a pointer to its own copy.
  m.lParam = m.hasPayload ? 0 : lParam;
  return m;
}

// Messages whose data cannot follow them into another process.
DWORD checkCrossProcess(UINT msg) {
  // WM_SETTEXT is refused, for example, while WM_WININICHANGE passes because outgoing() sends its
  // text along.
  return carriesPointer(msg) && msg != WM_WININICHANGE ? ERROR_MESSAGE_SYNC_ONLY : 0;
}

// The caller holds the state lock. With 10000 messages waiting, the next one is refused and the
// queued ones stay. Returns an error code, 0 for success.
DWORD postToQueue(ThreadQueue& q, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (q.posted.size() >= kMaxPostedMessages) {
    return ERROR_NOT_ENOUGH_QUOTA;
  }
  q.posted.push_back(MSG{hwnd, msg, wParam, lParam, static_cast<DWORD>(clockNowMs()), {0, 0}});
  wake(q);
  return 0;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// For posts and notifications, which expect no reply: no sequence number is given and nothing is
// entered in pendingReplies.
DWORD postRemote(const SharedWindowInfo& target, UINT msg, WPARAM wParam, LPARAM lParam,
                 channel::Kind kind) {
  if (DWORD e = checkCrossProcess(msg)) {
    return e;
  }
  std::u16string text;
  channel::Outgoing m = outgoing(kind, msg, wParam, lParam, &text);
  m.hwnd = target.id;
  return channel::sendTo(target.owner, m);
}

DWORD sendNotify(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = state();
  std::unique_lock lock(s.m);
  Window* w = findWindow(hwnd);
  if (w != nullptr) {
    if (w->tid == currentThreadId()) {
      // callChecked takes the lock itself, so it has to be free here.
      lock.unlock();
      LRESULT ignored = 0;
      callChecked(hwnd, msg, wParam, lParam, &ignored);
      return 0;
    }
    auto sm = std::make_shared<SentMessage>();
    sm->hwnd = hwnd;
    sm->msg = msg;
    sm->wParam = wParam;
    sm->origin = SendOrigin::Notify;
    // The text is copied because the caller may free it as soon as this function returns.
    sm->payload = payloadOf(msg, lParam, &sm->hasPayload);
    sm->lParam = sm->hasPayload ? 0 : lParam;
    if (carriesPointer(msg) && !sm->hasPayload) {
      return ERROR_MESSAGE_SYNC_ONLY;  // the sender does not wait for its data to be used
    }
    w->queue->sent.push_back(sm);
    wake(*w->queue);
    return 0;
  }
  lock.unlock();
  auto target = window_table::lookup(hwnd);
  // Listed under this process but not found by findWindow above: the window has gone, and there is
  // no other process to ask.
  if (!target || target->owner == selfProcess()) {
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  return postRemote(*target, msg, wParam, lParam, channel::Kind::Notify);
}

// To every top-level window of the session: posted, or sent without waiting
// (windows of the calling thread get it at once).
DWORD broadcast(UINT msg, WPARAM wParam, LPARAM lParam, bool post) {
  if (carriesPointer(msg) && msg != WM_WININICHANGE) {
    return ERROR_MESSAGE_SYNC_ONLY;
  }
  // Results for single windows are ignored, so one full queue or one dying process does not keep
  // the message from the others.
  for (const SharedWindowInfo& w : window_table::topLevelWindows()) {
    if (post) {
      PostMessageW(w.id, msg, wParam, lParam);
    } else {
      sendNotify(w.id, msg, wParam, lParam);
    }
  }
  return 0;
}

// SendMessage and SendMessageTimeout; timeout INFINITE waits for ever (but
// not for a window whose process has died).
DWORD sendImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout,
               LRESULT* result) {
  *result = 0;
  if (hwnd == HWND_BROADCAST) {
    // Goes through sendNotify, so nobody is waited for and neither `timeout` nor `result` plays a
    // part.
    return broadcast(msg, wParam, lParam, false);
  }
  State& s = state();
  std::unique_lock lock(s.m);
  // 0 stands for no deadline. At clock 5000 a timeout of 100 gives 5100.
  uint64_t deadline = timeout == INFINITE ? 0 : clockNowMs() + timeout;
  // With SMTO_BLOCK the thread does not handle messages sent to it while it waits, so two threads
  // that block on each other stay stuck until a timeout.
  bool block = (flags & SMTO_BLOCK) != 0;
  Window* w = findWindow(hwnd);
  // A direct call on the same thread; the timeout has no effect on it.
  if (w != nullptr && w->tid == currentThreadId()) {
    lock.unlock();
    return callChecked(hwnd, msg, wParam, lParam, result) ? 0 : ERROR_INVALID_WINDOW_HANDLE;
  }
  if (w != nullptr) {
    ThreadQueue& me = currentQueue();
    ThreadQueue& target = *w->queue;
    // Shared between this call and the target's queue, so that after a timeout the message stays
    // valid for a procedure still working on it.
    auto sm = std::make_shared<SentMessage>();
    sm->hwnd = hwnd;
    sm->msg = msg;
    sm->wParam = wParam;
    sm->lParam = lParam;
    sm->origin = SendOrigin::SameProcess;
    sm->sender = &me;
    target.sent.push_back(sm);
    wake(target);
    // The reply is checked before the deadline, so an answer that is already there counts even
    // when the time is up.
    while (!sm->replied) {
      if (!block && handleOneSent(me, lock)) {
        continue;
      }
      if (deadline != 0 && clockNowMs() >= deadline) {
        sm->abandoned = true;
        if (!sm->started) {
          // `target` still exists here: a thread that ends marks its messages as replied before it
          // deletes its queue, and this one is not replied to.
          std::erase(target.sent, sm);
        }
        return ERROR_TIMEOUT;
      }
      waitOnQueue(me, lock, deadline, false);
    }
    if (sm->failed) {
      return ERROR_INVALID_WINDOW_HANDLE;
    }
    *result = sm->result;
    return 0;
  }

  lock.unlock();
  auto target = window_table::lookup(hwnd);
  if (!target || target->owner == selfProcess()) {
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  if (DWORD e = checkCrossProcess(msg)) {
    return e;
  }
  lock.lock();
  ThreadQueue& me = currentQueue();
  PendingReply pending;
  pending.waiter = &me;
  uint64_t seq = s.nextSeq++;
  // Entered before the message goes out, because the reply may be delivered before this thread
  // holds the lock again. `pending` lives on this stack.
  s.pendingReplies[seq] = &pending;
  lock.unlock();

  std::u16string text;
  channel::Outgoing m = outgoing(channel::Kind::Send, msg, wParam, lParam, &text);
  m.hwnd = hwnd;
  m.seq = seq;
  DWORD sent = channel::sendTo(target->owner, m);
  lock.lock();
  DWORD error = sent;
  while (error == 0 && !pending.done) {
    if (!block && handleOneSent(me, lock)) {
      continue;
    }
    if (deadline != 0 && clockNowMs() >= deadline) {
      error = ERROR_TIMEOUT;
      break;
    }
    // The look at the other process is made without the lock, so other threads and arriving
    // replies are not held up.
    lock.unlock();
    bool alive = processAlive(target->owner);
    lock.lock();
    // The reply may have come while the lock was released. A peer that answered and then exited
    // still counts as a success.
    if (!alive && !pending.done) {
      error = ERROR_INVALID_WINDOW_HANDLE;
      break;
    }
    // Polls, because a process that dies wakes nobody; the next turn finds it gone.
    waitOnQueue(me, lock, deadline, true);
  }
  // Reached after success, timeout and failure alike: the entry points at this stack frame and
  // must go before the function returns. A later reply then finds no entry and is dropped.
  s.pendingReplies.erase(seq);
  if (error == 0 && pending.failed) {
    error = ERROR_INVALID_WINDOW_HANDLE;
  }
  if (error == 0) {
    *result = pending.result;
  }
  return error;
}

} // namespace

namespace vel::platform::detail {

// Creates the calling thread's queue on first use. The caller holds the state lock, since the
// queue is added to the shared map.
ThreadQueue& currentQueue() {
  if (t_queue.queue == nullptr) {
    auto* q = new ThreadQueue;
    q->tid = currentThreadId();
    // On Linux the main thread's id equals the process id.
    q->mainThread = q->tid == static_cast<int32_t>(::getpid());
    state().queues[q->tid] = q;
    t_queue.queue = q;
    watchClock();
    channel::ensureStarted();
  }
  return *t_queue.queue;
}

// In a forked child the pointer still leads to the copy of the parent's queue. It is dropped
// without touching that copy, so the next currentQueue() makes a queue under the child's own
// thread id.
void forgetQueueAfterFork() {
  t_queue.queue = nullptr;
}

// The caller holds the state lock. Null for a thread that has not used a message function that
// needs a queue.
ThreadQueue* queueOfThread(int32_t tid) {
  auto& queues = state().queues;
  auto it = queues.find(tid);
  return it == queues.end() ? nullptr : it->second;
}

// The caller holds the state lock. The counter records the change for a thread that is busy and
// not waiting, which the notification alone would miss.
void wake(ThreadQueue& q) {
  ++q.changes;
  q.cv.notify_all();
}

// Gives 0 when the window is gone or belongs to another thread, which the caller cannot tell from
// a procedure's 0.
LRESULT callProcedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  callChecked(hwnd, msg, wParam, lParam, &result);
  return result;
}

LRESULT sendInProcess(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  (void)sendImpl(hwnd, msg, wParam, lParam, SMTO_NORMAL, INFINITE, &result);
  return result;
}

// A new message whose data is an address has to be listed here; otherwise the bare address would
// go to another process as if it were a number.
bool carriesPointer(UINT msg) {
  switch (msg) {
  case WM_CREATE:
  case WM_NCCREATE:
  case WM_SETTEXT:
  case WM_GETTEXT:
  case WM_WININICHANGE:
  case WM_DEVMODECHANGE:
  case WM_GETMINMAXINFO:
  case WM_DRAWITEM:
  case WM_MEASUREITEM:
  case WM_DELETEITEM:
  case WM_COMPAREITEM:
  case WM_WINDOWPOSCHANGING:
  case WM_WINDOWPOSCHANGED:
  case WM_COPYDATA:
  case WM_NOTIFY:
  case WM_HELP:
  case WM_STYLECHANGING:
  case WM_STYLECHANGED:
  case WM_NCCALCSIZE:
  case WM_INITDIALOG:
    return true;
  default:
    return false;
  }
}

void deliverRemotePost(HWND hwnd, int32_t tid, UINT msg, WPARAM wParam, LPARAM lParam,
                       std::u16string_view payload, bool hasPayload) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (hasPayload) {
    // Posted text must outlive the message: keep one copy per distinct text.
    auto it = std::find(s.internedTexts.begin(), s.internedTexts.end(), payload);
    if (it != s.internedTexts.end()) {
      lParam = reinterpret_cast<LPARAM>(it->c_str());
    } else if (s.internedTexts.size() < kMaxInternedTexts) {
      s.internedTexts.emplace_back(payload);
      lParam = reinterpret_cast<LPARAM>(s.internedTexts.back().c_str());
    } else {
      // Once 64 distinct texts are kept, a new one is still posted but without its text, while
      // those already known keep working.
      lParam = 0;
    }
  }
  // Window 0 marks a thread message, for which `tid` names the receiver. A window being destroyed
  // gets no more posts.
  if (hwnd != 0) {
    if (Window* w = findWindow(hwnd); w != nullptr && !w->destroying) {
      (void)postToQueue(*w->queue, hwnd, msg, wParam, lParam);
    }
  } else if (ThreadQueue* q = queueOfThread(tid)) {
    (void)postToQueue(*q, 0, msg, wParam, lParam);
  }
}

// Queues the message for the window's own thread and returns. The reply goes out later, from
// finishSent, once that thread has handled it.
void deliverRemoteSend(const ProcessKey& from, uint64_t seq, HWND hwnd, UINT msg, WPARAM wParam,
                       LPARAM lParam, std::u16string_view payload, bool hasPayload, bool notify) {
  State& s = state();
  std::unique_lock lock(s.m);
  Window* w = findWindow(hwnd);
  if (w == nullptr) {
    lock.unlock();
    // Refused at once: this process is alive, so a sender without a time limit would otherwise
    // wait on for a reply that never comes.
    if (!notify) {
      channel::Outgoing reply;
      reply.kind = channel::Kind::Reply;
      reply.seq = seq;
      reply.failed = true;
      (void)channel::sendTo(from, reply);
    }
    return;
  }
  auto sm = std::make_shared<SentMessage>();
  sm->hwnd = hwnd;
  sm->msg = msg;
  sm->wParam = wParam;
  sm->lParam = hasPayload ? 0 : lParam;
  sm->payload = std::u16string(payload);
  sm->hasPayload = hasPayload;
  sm->origin = notify ? SendOrigin::Notify : SendOrigin::OtherProcess;
  sm->remote = from;
  sm->seq = seq;
  w->queue->sent.push_back(sm);
  wake(*w->queue);
}

void deliverRemoteReply(uint64_t seq, LRESULT result, bool failed) {
  State& s = state();
  std::lock_guard lock(s.m);
  auto it = s.pendingReplies.find(seq);
  if (it == s.pendingReplies.end()) {
    return;  // the sender gave up waiting
  }
  // Entry and waiter are still valid here, since sendImpl removes the entry under this lock before
  // it returns.
  it->second->done = true;
  it->second->result = result;
  it->second->failed = failed;
  wake(*it->second->waiter);
}

} // namespace vel::platform::detail

// ---------------------------------------------------------------------------

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) {
    // fail() returns FALSE, which is 0, so the result is -1, the error value of GetMessage.
    return fail(ERROR_INVALID_PARAMETER) - 1;
  }
  if (!peekImpl(msg, hwnd, filterMin, filterMax, PM_REMOVE, true)) {
    return -1;  // the filter window is no window
  }
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  return GetMessageW(msg, hwnd, filterMin, filterMax);
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (msg == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  return peekImpl(msg, hwnd, filterMin, filterMax, removeFlags, false) ? TRUE : FALSE;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return PeekMessageW(msg, hwnd, filterMin, filterMax, removeFlags);
}

// Returns when there is something new to retrieve and removes nothing. A message that an earlier
// PeekMessageW scan passed over or left in place does not count as new, because `seenChanges`
// already covers it.
BOOL WaitMessage() {
  State& s = state();
  std::unique_lock lock(s.m);
  ThreadQueue& q = currentQueue();
  for (;;) {
    if (!q.sent.empty() || q.changes != q.seenChanges || q.quit) {
      return TRUE;
    }
    uint64_t due = nextTimerDue(q);
    if (due != 0 && due <= clockNowMs()) {
      return TRUE;
    }
    if (q.mainThread && !s.idleMarked) {
      markIdle(q, lock);
      continue;
    }
    if (runIdleHooks(q, lock)) {
      continue;
    }
    waitOnQueue(q, lock, due, false);
  }
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) {
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only procedures this thread registered with SetTimer are called: a
    // WM_TIMER posted from elsewhere cannot make us jump to an address.
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    bool registered = false;
    {
      State& s = state();
      std::lock_guard lock(s.m);
      registered = timerRegistered(currentQueue(), msg->hwnd, msg->wParam, proc);
    }
    if (registered) {
      proc(msg->hwnd, WM_TIMER, msg->wParam, static_cast<DWORD>(clockNowMs()));
    }
    return 0;
  }
  // Thread messages have no window and so no procedure; the loop itself has to look at them before
  // dispatching.
  if (msg->hwnd == 0) {
    return 0;
  }
  LRESULT result = 0;
  if (!callChecked(msg->hwnd, msg->message, msg->wParam, msg->lParam, &result)) {
    // callChecked gives false for two reasons; a window that still exists must belong to another
    // thread.
    SetLastError(IsWindow(msg->hwnd) ? ERROR_WINDOW_OF_OTHER_THREAD : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return result;
}

LRESULT DispatchMessageA(const MSG* msg) {
  return DispatchMessageW(msg);
}

BOOL TranslateMessage(const MSG* msg) {
  // Headless: keys arrive only from scripts. Letters, digits and space give
  // their character, as with the US layout.
  if (msg == nullptr || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) {
    return FALSE;
  }
  WPARAM vk = msg->wParam;
  bool printable = (vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z') || vk == ' ' || vk == 0x0D;
  if (printable) {
    PostMessageW(msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, vk, msg->lParam);
  }
  // TRUE for each key-down message, even without a character: F1 (0x70) lies above 'Z' (0x5A), so
  // nothing is posted for it.
  return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == 0) {
    return PostThreadMessageW(static_cast<DWORD>(currentThreadId()), msg, wParam, lParam);
  }
  if (hwnd == HWND_BROADCAST) {
    DWORD e = broadcast(msg, wParam, lParam, true);
    return e == 0 ? TRUE : fail(e);
  }
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (Window* w = findWindow(hwnd)) {
      // Queued directly, without the channel, whichever thread of this process owns the window.
      DWORD e = postToQueue(*w->queue, hwnd, msg, wParam, lParam);
      return e == 0 ? TRUE : fail(e);
    }
  }
  auto target = window_table::lookup(hwnd);
  if (!target || target->owner == selfProcess()) {
    return fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  DWORD e = postRemote(*target, msg, wParam, lParam, channel::Kind::Post);
  return e == 0 ? TRUE : fail(e);
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(hwnd, msg, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto tid = static_cast<int32_t>(threadId);
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (ThreadQueue* q = queueOfThread(tid)) {
      DWORD e = postToQueue(*q, 0, msg, wParam, lParam);
      return e == 0 ? TRUE : fail(e);
    }
  }
  int32_t pid = processOfThread(tid);
  ProcessKey self = selfProcess();
  // No such thread, or a thread of this process that has no queue yet; neither can take a message.
  if (pid == 0 || pid == self.pid) {
    return fail(ERROR_INVALID_THREAD_ID);
  }
  if (DWORD e = checkCrossProcess(msg)) {
    return fail(e);
  }
  // The start time goes with the pid, so the key does not fit a later process that was given the
  // same pid.
  ProcessKey to{pid, processStartTime(pid)};
  std::u16string text;
  channel::Outgoing m = outgoing(channel::Kind::PostThread, msg, wParam, lParam, &text);
  m.tid = tid;
  DWORD e = channel::sendTo(to, m);
  // The channel reports a process it cannot reach as a missing window; the caller asked for a
  // thread.
  return e == 0 ? TRUE : fail(e == ERROR_INVALID_WINDOW_HANDLE ? ERROR_INVALID_THREAD_ID : e);
}

BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostThreadMessageW(threadId, msg, wParam, lParam);
}

// Sets a flag on the calling thread's queue, so two calls before the next retrieval give one
// WM_QUIT, with the later exit code.
void PostQuitMessage(int exitCode) {
  State& s = state();
  std::lock_guard lock(s.m);
  ThreadQueue& q = currentQueue();
  q.quit = true;
  q.quitCode = exitCode;
  wake(q);
}

// A failure returns 0 and sets the last error, but success does not clear it. A caller that must
// tell a real 0 from a failure calls SetLastError(0) first.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (DWORD e = sendImpl(hwnd, msg, wParam, lParam, SMTO_NORMAL, INFINITE, &result)) {
    SetLastError(e);
  }
  return result;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(hwnd, msg, wParam, lParam);
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeout, DWORD_PTR* result) {
  LRESULT r = 0;
  DWORD e = sendImpl(hwnd, msg, wParam, lParam, flags, timeout, &r);
  // Written on failure too: after a timeout the caller's variable holds 0.
  if (result != nullptr) {
    *result = static_cast<DWORD_PTR>(r);
  }
  if (e != 0) {
    SetLastError(e);
    return 0;
  }
  return 1;
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeout, DWORD_PTR* result) {
  return SendMessageTimeoutW(hwnd, msg, wParam, lParam, flags, timeout, result);
}

BOOL SendNotifyMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  DWORD e = hwnd == HWND_BROADCAST ? broadcast(msg, wParam, lParam, false)
                                   : sendNotify(hwnd, msg, wParam, lParam);
  return e == 0 ? TRUE : fail(e);
}

// True for notifications and sends from other threads or processes. A send within the thread calls
// the procedure directly and does not enter `handling`.
BOOL InSendMessage() {
  State& s = state();
  std::lock_guard lock(s.m);
  return currentQueue().handling.empty() ? FALSE : TRUE;
}

// Releases the sender while the procedure goes on working. A second call for the same message
// returns FALSE, as does a call outside a sent message.
BOOL ReplyMessage(LRESULT result) {
  State& s = state();
  std::lock_guard lock(s.m);
  ThreadQueue& q = currentQueue();
  if (q.handling.empty() || q.handling.back()->replied) {
    return FALSE;
  }
  finishSent(*q.handling.back(), result, false);
  return TRUE;
}

// The time of the last posted or timer message retrieved; WM_QUIT and sent messages leave it
// unchanged.
DWORD GetMessageTime() {
  State& s = state();
  std::lock_guard lock(s.m);
  return currentQueue().lastMessageTime;
}

// 1 means the broadcast was made, not that each window took it. The one failure is a message that
// carries a pointer, other than WM_WININICHANGE.
LONG BroadcastSystemMessageW(DWORD flags, LPDWORD, UINT msg, WPARAM wParam, LPARAM lParam) {
  DWORD e = broadcast(msg, wParam, lParam, (flags & BSF_POSTMESSAGE) != 0);
  if (e != 0) {
    SetLastError(e);
    return -1;
  }
  return 1;
}

LONG BroadcastSystemMessageA(DWORD flags, LPDWORD recipients, UINT msg, WPARAM wParam,
                             LPARAM lParam) {
  return BroadcastSystemMessageW(flags, recipients, msg, wParam, lParam);
}

namespace vel::platform {

// The hook runs without the lock on a thread that is about to wait. Returning true makes the loop
// look for messages again, so a hook that does so each time keeps the thread from sleeping.
int addIdleHook(IdleHook hook) {
  State& s = state();
  std::lock_guard lock(s.m);
  int id = s.nextIdleHook++;
  s.idleHooks.emplace_back(id, std::move(hook));
  return id;
}

// A round of hooks already under way works on its own copy, so the removed hook may still be
// called in that round.
void removeIdleHook(int id) {
  State& s = state();
  std::lock_guard lock(s.m);
  std::erase_if(s.idleHooks, [&](const auto& h) { return h.first == id; });
}

DWORD waitForProcessIdle(int32_t pid, DWORD milliseconds) {
  ProcessKey key{pid, processStartTime(pid)};
  // A start time of 0 means that no process with this pid was found.
  if (key.start == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  uint64_t deadline = milliseconds == INFINITE ? 0 : clockNowMs() + milliseconds;
  for (;;) {
    // Asked before the deadline is checked, so a wait of 0 ms still reports a process that is
    // already idle.
    if (window_table::isProcessIdle(key)) {
      return 0;
    }
    // Without this, a process that ends before it is idle would hold an INFINITE wait for ever.
    if (!processAlive(key)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (deadline != 0 && clockNowMs() >= deadline) {
      return WAIT_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace vel::platform

DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds) {
  DWORD pid = GetProcessId(process);
  if (pid == 0) {
    return WAIT_FAILED;
  }
  return vel::platform::waitForProcessIdle(static_cast<int32_t>(pid), milliseconds);
}
