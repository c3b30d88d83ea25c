// Keyed blocks: the exports, with the waits for a pending reallocation and
// for the unlock of other threads' locks, the deadlock check, and the
// detection of lockers that died.
//
// Both forms of an operation (by name and by handle) name their wait objects
// after the block's handle, so a by-name free waiting for an unlock is woken
// by an unlock by handle and the reverse: "R"/"U" + area name + "%lX" of the
// handle.
#include "keyed_blocks.h"

#include "mapped_debug.h"
#include "shared_area.h"

#include "iostack/current_ids.h"

#include "platform/kernel_objects.h"
#include "platform/win_error.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace vel::mapped {
namespace {

// How often a thread waiting for other threads' unlocks looks for lockers
// that have died (a killed process never unlocks).
constexpr DWORD kDeadLockerCheckMs = 100;

std::string waitName(char prefix, const OpenArea& area, MemBlockHandle handle) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%lX", static_cast<unsigned long>(handle));
  return std::string(1, prefix) + area.name + suffix;
}

// Each thread that uses keyed blocks owns a named mutex of its own for as
// long as it lives; a thread whose mutex is gone or abandoned has died.
struct ThreadMarker {
  HANDLE handle = nullptr;
  DWORD process = 0;
  DWORD thread = 0;
  ~ThreadMarker() {
    if (handle != nullptr && process == vel::iostack::currentProcessId()) {
      ReleaseMutex(handle);
      CloseHandle(handle);
    }
  }
};
thread_local ThreadMarker t_marker;

std::string markerName(DWORD thread) {
  char name[48];
  std::snprintf(name, sizeof name, "velmapped_thread_%lX", static_cast<unsigned long>(thread));
  return name;
}

void ensureThreadMarker() {
  DWORD pid = vel::iostack::currentProcessId();
  DWORD tid = vel::iostack::currentThreadId();
  // A forked child inherits its parent's marker; it needs its own.
  if (t_marker.handle != nullptr && t_marker.process == pid && t_marker.thread == tid) {
    return;
  }
  HANDLE h = CreateMutexA(objectAttributes(), FALSE, markerName(tid).c_str());
  if (h == nullptr) {
    return;
  }
  DWORD r = WaitForSingleObject(h, 0);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
    CloseHandle(h);
    return;
  }
  t_marker.handle = h;
  t_marker.process = pid;
  t_marker.thread = tid;
}

bool threadIsAlive(DWORD thread) {
  if (thread == vel::iostack::currentThreadId()) {
    return true;
  }
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, markerName(thread).c_str());
  if (h == nullptr) {
    return false;
  }
  DWORD r = WaitForSingleObject(h, 0);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
    ReleaseMutex(h);
    CloseHandle(h);
    return false;
  }
  CloseHandle(h);
  return true;
}

struct Context {
  OpenArea& area;
  AreaLock& lock;
  KeyDirectory& dir;
  DWORD thread;
};

// Drops the records of threads that died while holding, reallocating or
// merely referencing the block (a record with count 0 is a holder of a named
// block too); a dead thread's reference on a named block goes with its
// record.
void dropDeadLockers(Context& c, uint32_t entry) {
  const uint16_t n = c.dir.slots(entry);
  for (int i = 0; i < n; ++i) {
    uint32_t t = c.dir.slotThread(entry, i);
    if (t == 0 || t == c.thread || threadIsAlive(t)) {
      continue;
    }
    memDebug(kDebugWaits, "WFKU: dropping the lock record of thread 0x%lX, which has ended\n",
             static_cast<unsigned long>(t));
    c.dir.releaseSlot(entry, i);
    uint16_t refs = c.dir.refCount(entry);
    if (refs > 1) {
      c.dir.setRefCount(entry, static_cast<uint16_t>(refs - 1));
    }
  }
}

// Entered with the area mutex held and the caller's count at -4. Returns
// with the area mutex held; false when the wait objects cannot be made.
bool waitForKeyUnlock(Context& c, MemBlockHandle handle) {
  std::string reallocName = waitName('R', c.area, handle);
  std::string unlockName = waitName('U', c.area, handle);
  HANDLE realloc = CreateMutexA(objectAttributes(), FALSE, reallocName.c_str());
  if (realloc == nullptr) {
    memDebug(kDebugWaits, "WaitForKeyUnlock:pReallocMtxName failure , Err = %ld\n", static_cast<long>(GetLastError()));
    return false;
  }
  // New lockers wait on this until the work is done. Taking it cannot block
  // for long: its holder is between two steps under the area mutex.
  c.lock.release();
  WaitForSingleObject(realloc, INFINITE);
  c.lock.take();
  HANDLE unlock = CreateEventA(objectAttributes(), FALSE, FALSE, unlockName.c_str());
  if (unlock == nullptr) {
    memDebug(kDebugErrors, "CreateEvent UnlockEventName failure , Err = %ld\n", static_cast<long>(GetLastError()));
    ReleaseMutex(realloc);
    CloseHandle(realloc);
    return false;
  }
  memDebug(kDebugWaits, "WFKU: Holding on to realloc for %s; waiting on unlock for %s\n", reallocName.c_str(),
           unlockName.c_str());
  while (true) {
    EntryRef ref;
    if (!c.dir.resolve(handle, ref)) {
      break;
    }
    if (!c.dir.scan(ref.entry, c.thread).otherHolds) {
      break;
    }
    c.lock.release();
    DWORD r = WaitForSingleObject(unlock, kDeadLockerCheckMs);
    c.lock.take();
    if (r != WAIT_OBJECT_0 && c.dir.resolve(handle, ref)) {
      dropDeadLockers(c, ref.entry);
    }
  }
  memDebug(kDebugWaits, "WFKU: Unlock for %s received\n", unlockName.c_str());
  ReleaseMutex(realloc);
  CloseHandle(realloc);
  CloseHandle(unlock);
  return true;
}

// Steps shared by reallocation and the free of an anonymous block: mark the
// caller at -4, refuse on a deadlock, wait for other threads' unlocks.
// Returns the caller's slot with the mark set, or -1 (mark cleared).
int claimForChange(Context& c, MemBlockHandle handle, int slot) {
  EntryRef ref;
  c.dir.resolve(handle, ref);
  c.dir.setCount(ref.entry, slot, key::kReallocating);
  LockScan s = c.dir.scan(ref.entry, c.thread);
  if (s.otherReallocating || s.otherHolds) {
    dropDeadLockers(c, ref.entry);
    s = c.dir.scan(ref.entry, c.thread);
  }
  auto fail = [&]() {
    if (c.dir.resolve(handle, ref)) {
      LockScan again = c.dir.scan(ref.entry, c.thread);
      if (again.callerSlot >= 0) {
        c.dir.setCount(ref.entry, again.callerSlot, 0);
      }
    }
    return -1;
  };
  if (s.otherReallocating) {
    return fail();  // the deadlock check finds the caller's own mark
  }
  if (s.otherHolds) {
    if (c.dir.deadlockVerdict(c.thread) || !waitForKeyUnlock(c, handle)) {
      return fail();
    }
    if (!c.dir.resolve(handle, ref)) {
      return -1;
    }
    s = c.dir.scan(ref.entry, c.thread);
    if (s.callerSlot < 0) {
      return -1;
    }
    return s.callerSlot;
  }
  return slot;
}

template <class Result, class Fn>
Result withKeys(MemAreaHandle handle, Fn fn) {
  auto area = findArea(handle);
  if (area == nullptr) {
    return Result{};
  }
  ensureThreadMarker();
  AreaLock lock(*area);
  KeyDirectory dir(*area->memory);
  Context c{*area, lock, dir, vel::iostack::currentThreadId()};
  return fn(c);
}

bool nameOk(LPCSTR name) { return name != nullptr && std::strlen(name) <= kMaxKeyName; }

bool resolveBy(Context& c, MemBlockHandle handle, LPCSTR name, EntryRef& ref) {
  return name != nullptr ? c.dir.find(name, ref) : c.dir.resolve(handle, ref);
}

LPVOID lockBlock(Context& c, MemBlockHandle handle, LPCSTR name) {
  EntryRef ref;
  if (!resolveBy(c, handle, name, ref)) {
    return nullptr;
  }
  int slot = c.dir.takeRecord(ref.entry, c.thread, c.dir.refCount(ref.entry) == 0);
  if (slot < 0) {
    memDebug(kDebugErrors, "LB: no lock record for thread 0x%lX on 0x%lX\n", static_cast<unsigned long>(c.thread),
             static_cast<unsigned long>(ref.handle));
    return nullptr;
  }
  LockScan s = c.dir.scan(ref.entry, c.thread);
  if (s.callerCount == 0 && !s.otherHolds && s.otherReallocating) {
    HANDLE realloc = OpenMutexA(SYNCHRONIZE, FALSE, waitName('R', c.area, ref.handle).c_str());
    if (realloc != nullptr) {
      MemBlockHandle h = ref.handle;
      c.lock.release();
      WaitForSingleObject(realloc, INFINITE);
      ReleaseMutex(realloc);
      CloseHandle(realloc);
      c.lock.take();
      if (!c.dir.resolve(h, ref)) {
        return nullptr;
      }
      slot = c.dir.takeRecord(ref.entry, c.thread, c.dir.refCount(ref.entry) == 0);
      if (slot < 0) {
        return nullptr;
      }
    }
  }
  int16_t count = c.dir.count(ref.entry, slot);
  if (count < 0 || count >= key::kMaxLockCount) {
    memDebug(kDebugErrors, "LB: thread 0x%lX cannot lock 0x%lX (count %d)\n", static_cast<unsigned long>(c.thread),
             static_cast<unsigned long>(ref.handle), count);
    return nullptr;
  }
  // The block's data and its usable size lie inside this process's view
  // before a pointer to them leaves the library.
  const uint32_t data = c.dir.data(ref.entry);
  Pool main(*c.area.memory, 0);
  const uint32_t usable = main.usableSize(data);
  if (data == 0 || usable == 0 || !c.area.memory->readable(data, usable)) {
    memDebug(kDebugErrors, "LB: block 0x%lX (data 0x%lX, %lu bytes) lies outside the view\n",
             static_cast<unsigned long>(ref.handle), static_cast<unsigned long>(data), static_cast<unsigned long>(usable));
    return nullptr;
  }
  c.dir.setCount(ref.entry, slot, static_cast<int16_t>(count + 1));
  return c.area.memory->at(data);
}

void unlockBlock(Context& c, MemBlockHandle handle, LPCSTR name, bool all) {
  EntryRef ref;
  if (!resolveBy(c, handle, name, ref)) {
    return;
  }
  LockScan s = c.dir.scan(ref.entry, c.thread);
  if (s.callerSlot < 0) {
    return;
  }
  int16_t count = s.callerCount;
  if (count > 0) {
    count = all ? 0 : static_cast<int16_t>(count - 1);
    c.dir.setCount(ref.entry, s.callerSlot, count);
  }
  // Only a thread waiting to reallocate or free the block (its record at
  // -4) listens for the unlock event; without one there is nobody to wake
  // (a waiter that arrives later looks at the records itself).
  if (count == 0 && !s.otherHolds && s.otherReallocating) {
    std::string unlockName = waitName('U', c.area, ref.handle);
    HANDLE unlock = OpenEventA(EVENT_MODIFY_STATE, FALSE, unlockName.c_str());
    if (unlock != nullptr) {
      memDebug(kDebugWaits, "IKU: Setting unlock event for %s\n", unlockName.c_str());
      SetEvent(unlock);
      CloseHandle(unlock);
    }
  }
}

MemBlockHandle reallocBlock(Context& c, MemBlockHandle handle, LPCSTR name, DWORD size) {
  EntryRef ref;
  if (!resolveBy(c, handle, name, ref)) {
    return c.dir.place(size, name != nullptr ? name : "", c.thread);
  }
  int slot = c.dir.takeRecord(ref.entry, c.thread, c.dir.refCount(ref.entry) == 0);
  if (slot < 0 || c.dir.count(ref.entry, slot) > 0) {
    return 0;
  }
  MemBlockHandle h = ref.handle;
  slot = claimForChange(c, h, slot);
  if (slot < 0 || !c.dir.resolve(h, ref)) {
    return 0;
  }
  Pool main(*c.area.memory, 0);
  uint32_t moved = main.reallocate(c.dir.data(ref.entry), size);
  if (moved != 0) {
    c.dir.setData(ref.entry, moved);
  }
  c.dir.setCount(ref.entry, slot, 0);
  return moved != 0 ? h : 0;
}

BOOL freeBlock(Context& c, MemBlockHandle handle, LPCSTR name) {
  EntryRef ref;
  if (!resolveBy(c, handle, name, ref)) {
    return 0;
  }
  const uint16_t refs = c.dir.refCount(ref.entry);
  int slot = c.dir.takeRecord(ref.entry, c.thread, refs == 0);
  if (slot < 0 || c.dir.count(ref.entry, slot) > 0) {
    return 0;
  }
  if (refs > 0) {
    // Holders that died give their references back first, so a block shared
    // with a killed process can still be freed by the last live holder.
    dropDeadLockers(c, ref.entry);
    const uint16_t live = c.dir.refCount(ref.entry);
    if (live > 1) {
      // The caller keeps its record: a thread that took the name twice
      // frees it twice.
      c.dir.setRefCount(ref.entry, static_cast<uint16_t>(live - 1));
      return 0;
    }
    if (c.dir.scan(ref.entry, c.thread).otherHolds) {
      return 0;
    }
    c.dir.freeEntry(ref);
    return 1;
  }
  MemBlockHandle h = ref.handle;
  if (claimForChange(c, h, slot) < 0 || !c.dir.resolve(h, ref)) {
    return 0;
  }
  c.dir.freeEntry(ref);
  return 1;
}

} // namespace
} // namespace vel::mapped

using namespace vel::mapped;

MemBlockHandle memAllocNamedBlock(MemAreaHandle area, DWORD size, LPCSTR name) {
  if (name != nullptr && std::strlen(name) > kMaxKeyName) {
    return 0;
  }
  return withKeys<MemBlockHandle>(area, [&](Context& c) -> MemBlockHandle {
    EntryRef ref;
    MemBlockHandle h = 0;
    if (name != nullptr && c.dir.find(name, ref)) {
      h = ref.handle;
    } else {
      h = c.dir.place(size, name != nullptr ? name : "", c.thread);
      if (h == 0 || !c.dir.resolve(h, ref)) {
        return 0;
      }
    }
    if (c.dir.takeRecord(ref.entry, c.thread, true) < 0) {
      return 0;
    }
    uint16_t refs = c.dir.refCount(ref.entry);
    if (refs == 0xFFFF) {
      return 0;
    }
    c.dir.setRefCount(ref.entry, static_cast<uint16_t>(refs + 1));
    return h;
  });
}

MemBlockHandle memAllocBlock(MemAreaHandle area, DWORD size) {
  return withKeys<MemBlockHandle>(area, [&](Context& c) { return c.dir.place(size, "", c.thread); });
}

BOOL memFreeNamedBlock(MemAreaHandle area, LPCSTR name) {
  if (!nameOk(name)) {
    return 0;
  }
  return withKeys<BOOL>(area, [&](Context& c) { return freeBlock(c, 0, name); });
}

BOOL memFreeBlock(MemAreaHandle area, MemBlockHandle block) {
  if (block == 0) {
    return 0;
  }
  return withKeys<BOOL>(area, [&](Context& c) { return freeBlock(c, block, nullptr); });
}

MemBlockHandle memReAllocNamedBlock(MemAreaHandle area, DWORD size, LPCSTR name) {
  if (!nameOk(name)) {
    return 0;
  }
  return withKeys<MemBlockHandle>(area, [&](Context& c) { return reallocBlock(c, 0, name, size); });
}

MemBlockHandle memReAllocBlock(MemAreaHandle area, MemBlockHandle block, DWORD size) {
  return withKeys<MemBlockHandle>(area, [&](Context& c) { return reallocBlock(c, block, nullptr, size); });
}

LPVOID memLockBlock(MemAreaHandle area, MemBlockHandle block) {
  if (block == 0) {
    return nullptr;
  }
  return withKeys<LPVOID>(area, [&](Context& c) { return lockBlock(c, block, nullptr); });
}

LPVOID memLockNamedBlock(MemAreaHandle area, LPCSTR name) {
  if (!nameOk(name)) {
    return nullptr;
  }
  return withKeys<LPVOID>(area, [&](Context& c) { return lockBlock(c, 0, name); });
}

namespace {

// The four unlock exports: by handle or by name, one count or all.
void unlockExport(MemAreaHandle area, MemBlockHandle block, LPCSTR name, bool all) {
  if (name == nullptr ? block == 0 : !nameOk(name)) {
    return;
  }
  withKeys<int>(area, [&](Context& c) {
    unlockBlock(c, block, name, all);
    return 0;
  });
}

} // namespace

void memUnlockBlock(MemAreaHandle area, MemBlockHandle block) { unlockExport(area, block, nullptr, false); }

BOOL memUnlockNamedBlock(MemAreaHandle area, LPCSTR name) {
  if (name != nullptr) {
    unlockExport(area, 0, name, false);
  }
  return 1;
}

void memUnlockAllBlock(MemAreaHandle area, MemBlockHandle block) { unlockExport(area, block, nullptr, true); }

BOOL memUnlockAllNamedBlock(MemAreaHandle area, LPCSTR name) {
  if (name != nullptr) {
    unlockExport(area, 0, name, true);
  }
  return 1;
}

MemBlockHandle memDupHandle(MemAreaHandle area, MemBlockHandle block) {
  return withKeys<MemBlockHandle>(area, [&](Context& c) -> MemBlockHandle {
    EntryRef ref;
    if (!c.dir.resolve(block, ref) || c.dir.refCount(ref.entry) == 0) {
      return 0;
    }
    if (c.dir.takeRecord(ref.entry, c.thread, true) < 0) {
      return 0;
    }
    // Every call that gives a thread a reference counts it, also for a
    // thread that gets its record only now: its later free gives back that
    // reference, not another thread's.
    uint16_t refs = c.dir.refCount(ref.entry);
    if (refs == 0xFFFF) {
      return 0;
    }
    c.dir.setRefCount(ref.entry, static_cast<uint16_t>(refs + 1));
    return block;
  });
}
