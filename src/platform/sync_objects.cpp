// Named and unnamed mutexes and events, and the waits on several objects.
//
// A mutex is a robust, recursive, process-shared pthread mutex in the
// object's shared state: the kernel hands it to the next locker with
// EOWNERDEAD when its owner thread or process dies (WAIT_ABANDONED), and it
// counts one owner thread's recursion across every handle and mapping of the
// object. Beside it the state keeps the owner (pid, tid) and the depth, so a
// release can tell the owner from another thread, and a word that each full
// release bumps for the waits on several objects.
//
// An event is two words: the signal and a change counter that SetEvent bumps
// and the waiters sleep on (futex); an automatic-reset event is taken by
// whoever turns the signal from 1 to 0 first, so one SetEvent releases
// exactly one waiter.
#include "sync_objects.h"

#include "object_names.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vel::platform::detail {
namespace {

// Lives in memory that several processes map, so it holds plain values and no pointers. afterLock
// fills the owner fields once the lock is held, and release clears them before it unlocks.
struct MutexState {
  pthread_mutex_t lock;
  std::atomic<uint32_t> releases;
  // 0 after a full release. After an owner's death the old ids stay until the next locker replaces
  // them.
  int32_t ownerPid;
  int32_t ownerTid;
  // Locks the owner has taken and not yet released; it mirrors the recursion count inside the
  // pthread mutex and must move in step with it.
  uint32_t depth;
};
static_assert(sizeof(MutexState) <= kStateSize);

struct EventState {
  std::atomic<uint32_t> signalled;
  std::atomic<uint32_t> changes;
  uint32_t manualReset;
};
static_assert(sizeof(EventState) <= kStateSize);
// An atomic that needed a hidden lock would keep that lock in one process's memory and could not
// guard a word shared between processes.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

MutexState& mutexState(const std::shared_ptr<ObjectFile>& f) {
  return *static_cast<MutexState*>(f->state());
}
EventState& eventState(const std::shared_ptr<ObjectFile>& f) {
  return *static_cast<EventState*>(f->state());
}

int32_t currentTid() {
  static thread_local int32_t tid = static_cast<int32_t>(::syscall(SYS_gettid));
  return tid;
}

bool ownedByCaller(const MutexState& s) {
  return s.ownerPid == ::getpid() && s.ownerTid == currentTid();
}

// Turns a wait from now into an absolute point on the monotonic clock, the one
// pthread_mutex_clocklock is told to use below. With the clock at 2 s, a wait of 1,500,000,000 ns
// gives 3 s and 500,000,000 ns.
timespec realTimeAfter(int64_t ns) {
  int64_t at = monotonicNowNs() + ns;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(at % 1'000'000'000);
  return ts;
}

} // namespace

MutexObject::MutexObject(std::shared_ptr<ObjectFile> file)
    : KernelObject(HandleKind::Mutex), m_file(std::move(file)) {}

MutexObject::~MutexObject() {
  // Closing the last handle does not release an owned mutex. While a thread
  // of this process owns it, its robust list points into this mapping: keep
  // the object until the process ends (the mutex is abandoned then).
  if (mutexState(m_file).ownerPid == ::getpid()) {
    ObjectFile::keepForProcessLifetime(std::move(m_file));
  }
}

void MutexObject::initialise(void* state) {
  auto* s = new (state) MutexState{};
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // All three attributes matter: shared lets other processes lock it, robust reports a dead owner
  // instead of blocking for ever, and recursive lets the owner lock again without deadlock.
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&s->lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Turns the result of a pthread lock call into a Take and records the new owner. wait and tryTake
// both go through it, on the thread that made the call, so the owner fields and the depth follow
// the same rules.
Waitable::Take MutexObject::afterLock(int rc) {
  MutexState& s = mutexState(m_file);
  switch (rc) {
    case 0:
      // pthread returns 0 for a first lock and for a repeated one; the owner fields tell them
      // apart. A second lock by the same thread moves the depth from 1 to 2 and then needs two
      // releases.
      if (ownedByCaller(s)) {
        ++s.depth;
      } else {
        s.ownerPid = ::getpid();
        s.ownerTid = currentTid();
        s.depth = 1;
      }
      return Take::Taken;
    case EOWNERDEAD:
      // The caller already holds the lock here. Unlocking it without this call would make the
      // mutex unusable for good. The dead owner's depth is dropped and counting starts again at 1.
      pthread_mutex_consistent(&s.lock);
      s.ownerPid = ::getpid();
      s.ownerTid = currentTid();
      s.depth = 1;
      return Take::Abandoned;
    case EBUSY:
    case ETIMEDOUT:
      return Take::Busy;
    case EAGAIN:  // recursion count exhausted
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return Take::Failed;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return Take::Failed;
  }
}

DWORD MutexObject::wait(DWORD timeoutMs) {
  MutexState& s = mutexState(m_file);
  int rc;
  if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(&s.lock);
  } else if (timeoutMs == INFINITE) {
    rc = pthread_mutex_lock(&s.lock);
  } else {
    // A virtual clock's time-out is looked at between short real waits.
    WaitDeadline deadline(timeoutMs);
    // ETIMEDOUT ends one slice, not the whole wait: the loop goes on until the deadline itself has
    // expired. Any other result, success or error, leaves the loop at once.
    do {
      timespec until = realTimeAfter(deadline.nextWaitNs());
      rc = pthread_mutex_clocklock(&s.lock, CLOCK_MONOTONIC, &until);
    } while (rc == ETIMEDOUT && !deadline.expired());
  }
  switch (afterLock(rc)) {
    case Take::Taken: return WAIT_OBJECT_0;
    case Take::Abandoned: return WAIT_ABANDONED;
    case Take::Busy: return WAIT_TIMEOUT;
    case Take::Failed: break;
  }
  return WAIT_FAILED;
}

// Does not block: a mutex held by another thread gives EBUSY and so Busy, while its owner gets it
// again one level deeper.
Waitable::Take MutexObject::tryTake() {
  return afterLock(pthread_mutex_trylock(&mutexState(m_file).lock));
}

bool MutexObject::release() {
  MutexState& s = mutexState(m_file);
  if (!ownedByCaller(s) || s.depth == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  // Only the release that brings the depth to 0 frees the mutex; going from 2 to 1 keeps the
  // owner.
  const bool last = --s.depth == 0;
  if (last) {
    // Cleared before the unlock, because afterwards the next owner may already have written its
    // ids and a late clear would erase them.
    s.ownerPid = 0;
    s.ownerTid = 0;
  }
  if (pthread_mutex_unlock(&s.lock) != 0) {
    // Not ours after all (a thread id reused after its owner died).
    ++s.depth;
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (last) {
    // Comes after the unlock, so that a woken multiple wait can find the mutex free. Waits on this
    // mutex alone sleep inside pthread and do not need the word.
    s.releases.fetch_add(1, std::memory_order_release);
    futexWakeAll(&s.releases);
  }
  return true;
}

std::atomic<uint32_t>* MutexObject::changeWord() {
  return &mutexState(m_file).releases;
}

EventObject::EventObject(std::shared_ptr<ObjectFile> file)
    : KernelObject(HandleKind::Event), m_file(std::move(file)) {}

// The change counter starts at 0 even for an event created signalled: waiters test the signal
// before they sleep, so they need no change to notice it.
void EventObject::initialise(void* state, bool manualReset, bool initialState) {
  auto* s = new (state) EventState{};
  s->manualReset = manualReset ? 1 : 0;
  s->signalled.store(initialState ? 1 : 0, std::memory_order_relaxed);
}

Waitable::Take EventObject::tryTake() {
  EventState& s = eventState(m_file);
  if (s.manualReset != 0) {
    // A manual-reset event is only read, so it lets every waiter through until reset.
    return s.signalled.load(std::memory_order_acquire) != 0 ? Take::Taken : Take::Busy;
  }
  uint32_t expected = 1;
  // The test and the clearing are one atomic step: of two threads racing for the same signal, one
  // finds 1 and takes it, the other finds 0 and gets Busy.
  return s.signalled.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)
             ? Take::Taken
             : Take::Busy;
}

void EventObject::untake() {
  // Taking a manual-reset event changed nothing, and setting it here could undo a reset made
  // meanwhile. An automatic one gets its signal back through set, which also wakes waiters that
  // found it empty.
  if (eventState(m_file).manualReset == 0) {
    set();
  }
}

std::atomic<uint32_t>* EventObject::changeWord() {
  return &eventState(m_file).changes;
}

void EventObject::set() {
  EventState& s = eventState(m_file);
  // The signal must be stored before the counter moves. In the other order a waiter could read the
  // new counter, still find no signal, and sleep through this one. Setting an event that is
  // already set leaves it at 1, so signals do not add up.
  s.signalled.store(1, std::memory_order_release);
  s.changes.fetch_add(1, std::memory_order_release);
  // Wakes all waiters even for an automatic-reset event; those that lose the race for the signal
  // go back to sleep.
  futexWakeAll(&s.changes);
}

void EventObject::reset() {
  // The counter stays as it is, since a reset gives no waiter anything to take.
  eventState(m_file).signalled.store(0, std::memory_order_release);
}

DWORD EventObject::wait(DWORD timeoutMs) {
  EventState& s = eventState(m_file);
  const WaitDeadline deadline(timeoutMs);
  for (;;) {
    // Read before the try: if set runs between the try and the sleep, the counter no longer equals
    // seen and the futex wait returns at once.
    uint32_t seen = s.changes.load(std::memory_order_acquire);
    if (tryTake() == Take::Taken) {
      return WAIT_OBJECT_0;
    }
    int64_t wait = deadline.nextWaitNs();
    // Checked after the try, so a wait of 0 ms still takes an event that is signalled.
    if (wait == 0) {
      return WAIT_TIMEOUT;
    }
    futexWait(&s.changes, seen, wait);
  }
}

} // namespace vel::platform::detail

namespace vp = vel::platform;
namespace vd = vel::platform::detail;

namespace {

HANDLE createMutex(const std::u16string* name, BOOL initialOwner) {
  vd::OpenResult opened =
      vd::ObjectFile::open(vd::ObjectKind::Mutex, name ? *name : std::u16string(),
                           vd::Disposition::CreateOrOpen, 0, &vd::MutexObject::initialise);
  // Read before opened is moved from. A caller that merely opened an existing mutex does not
  // become its owner, whatever it asked for.
  const bool take = opened.created && initialOwner;
  HANDLE h = vd::handOut<vd::MutexObject>(std::move(opened), true);
  if (h != nullptr && take) {
    // The wait may overwrite the last error that handOut left for the caller, so it is put back
    // afterwards.
    DWORD saved = GetLastError();
    WaitForSingleObject(h, INFINITE);
    SetLastError(saved);
  }
  return h;
}

HANDLE createEvent(const std::u16string* name, BOOL manualReset, BOOL initialState) {
  // Comparing with FALSE makes every nonzero BOOL count as true, 2 as well as 1.
  auto init = [&](void* state) {
    vd::EventObject::initialise(state, manualReset != FALSE, initialState != FALSE);
  };
  return vd::handOut<vd::EventObject>(
      vd::ObjectFile::open(vd::ObjectKind::Event, name ? *name : std::u16string(),
                           vd::Disposition::CreateOrOpen, 0, init),
      true);
}

} // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  vd::ObjectName n(name);
  return createMutex(n.get(), initialOwner);
}
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  vd::ObjectName n(name);
  return createMutex(n.get(), initialOwner);
}
// The access mask and the inherit flag are accepted but not used.
HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  vd::ObjectName n(name);
  return vd::openExisting<vd::MutexObject>(vd::ObjectKind::Mutex, n.get());
}
HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  vd::ObjectName n(name);
  return vd::openExisting<vd::MutexObject>(vd::ObjectKind::Mutex, n.get());
}

// On a wrong owner the last error comes from release itself, so only a bad handle sets one here.
BOOL ReleaseMutex(HANDLE mutex) {
  auto m = vp::findHandleOf<vd::MutexObject>(mutex, vp::HandleKind::Mutex);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return m->release() ? TRUE : FALSE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  vd::ObjectName n(name);
  return createEvent(n.get(), manualReset, initialState);
}
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  vd::ObjectName n(name);
  return createEvent(n.get(), manualReset, initialState);
}
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  vd::ObjectName n(name);
  return vd::openExisting<vd::EventObject>(vd::ObjectKind::Event, n.get());
}
HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  vd::ObjectName n(name);
  return vd::openExisting<vd::EventObject>(vd::ObjectKind::Event, n.get());
}

BOOL SetEvent(HANDLE event) {
  auto e = vp::findHandleOf<vd::EventObject>(event, vp::HandleKind::Event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = vp::findHandleOf<vd::EventObject>(event, vp::HandleKind::Event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->reset();
  return TRUE;
}

// Checks every handle first, then works in rounds: note the change words, try the objects, and
// wait for a change or the end of the time. The result carries the index of the object that ended
// the wait, or of the first abandoned one when waiting for all.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  using Take = vd::Waitable::Take;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Shared ownership keeps the objects alive during the wait, even if another thread closes a
  // handle.
  std::vector<std::shared_ptr<vp::KernelObject>> objects(count);
  std::vector<vd::Waitable*> waitables(count);
  bool poll = false;
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = vp::findHandle(handles[i]);
    if (objects[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    waitables[i] = dynamic_cast<vd::Waitable*>(objects[i].get());
    // One object without a change word, or whose word does not tell everything, such as a mutex,
    // makes the whole wait look again at intervals.
    if (waitables[i] == nullptr || !waitables[i]->changeWordCoversAll()) {
      poll = true;
    }
  }
  // A single object uses its own wait; a mutex then blocks in pthread, which reports a dead owner
  // without polling.
  if (count == 1) {
    return objects[0]->wait(timeoutMs);
  }
  // Objects of other kinds (processes, ...) answer a 0 ms wait and cannot be
  // given back: being signalled is not taking them.
  auto tryTake = [&](DWORD i) -> Take {
    if (waitables[i] != nullptr) {
      return waitables[i]->tryTake();
    }
    switch (objects[i]->wait(0)) {
      case WAIT_OBJECT_0: return Take::Taken;
      case WAIT_ABANDONED: return Take::Abandoned;
      case WAIT_TIMEOUT: return Take::Busy;
      default: return Take::Failed;
    }
  };
  constexpr int64_t kPollSliceNs = 5'000'000;
  const vd::WaitDeadline deadline(timeoutMs);
  std::vector<std::atomic<uint32_t>*> words;
  std::vector<uint32_t> seen;
  std::vector<Take> taken(count);
  for (;;) {
    words.clear();
    seen.clear();
    // The words are read before any try, so a change made after a failed try is seen as a
    // difference from seen and cuts the sleep short.
    for (DWORD i = 0; i < count; ++i) {
      if (waitables[i] != nullptr) {
        words.push_back(waitables[i]->changeWord());
        seen.push_back(words.back()->load(std::memory_order_acquire));
      }
    }
    if (!waitAll) {
      // The lowest index wins: if objects 1 and 3 are both free, 1 is taken and 3 is left
      // untouched.
      for (DWORD i = 0; i < count; ++i) {
        Take t = tryTake(i);
        if (t == Take::Taken) {
          return WAIT_OBJECT_0 + i;
        }
        if (t == Take::Abandoned) {
          return WAIT_ABANDONED_0 + i;
        }
        if (t == Take::Failed) {
          return WAIT_FAILED;
        }
      }
    } else {
      DWORD got = 0;
      // count is no valid index, so it stands for no abandoned object so far; only the first one
      // found is kept.
      DWORD abandoned = count;
      bool failed = false;
      for (; got < count; ++got) {
        taken[got] = tryTake(got);
        if (taken[got] == Take::Abandoned && abandoned == count) {
          abandoned = got;
        }
        if (taken[got] == Take::Busy || taken[got] == Take::Failed) {
          failed = taken[got] == Take::Failed;
          break;
        }
      }
      if (got == count) {
        return abandoned == count ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
      }
      // Gives back the part that was taken, so that two waits for all cannot block each other by
      // holding half each. With three objects and the last one busy, got is 2 and objects 0 and 1
      // go back.
      for (DWORD i = 0; i < got; ++i) {
        if (waitables[i] != nullptr) {
          waitables[i]->untake();
        }
      }
      if (failed) {
        return WAIT_FAILED;
      }
    }
    int64_t left = deadline.nextWaitNs();
    if (left == 0) {
      return WAIT_TIMEOUT;
    }
    // A negative value means no time limit, so it is cut to a slice too. A wait of 12 ms sleeps in
    // slices of at most 5, 5 and 2 ms.
    if (poll && (left < 0 || left > kPollSliceNs)) {
      left = kPollSliceNs;
    }
    // No words means no object is a Waitable, so poll is set and left is at most 5 ms, which fits
    // in the nanosecond field.
    if (words.empty()) {
      timespec ts{0, static_cast<long>(left)};
      nanosleep(&ts, nullptr);
    } else {
      vd::futexWaitAny(words.data(), seen.data(), words.size(), left);
    }
  }
}
