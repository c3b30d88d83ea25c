// Global and local memory blocks.
#include "platform/memory.h"

#include "platform/win_error.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vel::platform {
namespace {

// Record of one allocation. It does not free data when destroyed: GlobalFree and GlobalReAlloc do
// that themselves.
struct Block {
  void* data = nullptr;
  // The size asked for, so 0 for an empty block although one byte is allocated.
  SIZE_T size = 0;
  bool moveable = false;
  unsigned lockCount = 0;
};

// State shared by all the functions below; lock guards every member.
struct Heap {
  std::mutex lock;
  // Keyed by handle value: the address for fixed blocks, the Block itself
  // for moveable ones.
  std::unordered_map<uintptr_t, std::unique_ptr<Block>> blocks;
  // Maps a block's data address back to its handle for GlobalHandle. It must change together with
  // blocks whenever data is allocated, moved or freed.
  std::unordered_map<uintptr_t, uintptr_t> handleOfAddress;
  AllocationFailureHook failureHook;
};

Heap& heap() {
  static Heap* h = new Heap;  // never destroyed: blocks may be freed during exit
  return *h;
}

// Called with the heap lock held.
bool injectedFailure(Heap& h, SIZE_T bytes) {
  // The hook runs under the heap lock, which is not recursive, so a hook must not call any
  // function here that takes it.
  return h.failureHook && h.failureHook(bytes);
}

Block* findLocked(Heap& h, HGLOBAL mem) {
  auto it = h.blocks.find(reinterpret_cast<uintptr_t>(mem));
  return it == h.blocks.end() ? nullptr : it->second.get();
}

// Zero-byte blocks still get an address of their own.
void* allocateBytes(SIZE_T bytes, bool zero) {
  SIZE_T n = bytes == 0 ? 1 : bytes;
  return zero ? std::calloc(1, n) : std::malloc(n);
}

} // namespace

AllocationFailureHook setAllocationFailureHook(AllocationFailureHook hook) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  AllocationFailureHook previous = std::move(h.failureHook);
  h.failureHook = std::move(hook);
  return previous;
}

// Counts allocation requests from 1. With failAt 2, the first passes and the second fails; the
// third passes again unless then is KeepFailing. The counter is shared so that copies of the hook
// keep one count.
ScopedAllocationFailure::ScopedAllocationFailure(int failAt, Then then) {
  auto counter = std::make_shared<int>(0);
  m_previous = setAllocationFailureHook([counter, failAt, then](SIZE_T) {
    int n = ++*counter;
    return n == failAt || (then == Then::KeepFailing && n > failAt);
  });
}

// Puts the earlier hook back, so nested scopes must end in reverse order.
ScopedAllocationFailure::~ScopedAllocationFailure() { setAllocationFailureHook(std::move(m_previous)); }

size_t liveGlobalBlocks() {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.blocks.size();
}

} // namespace vel::platform

namespace vp = vel::platform;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  // Tested before the hook, so an oversized request does not advance a failure counter.
  if (bytes > vp::kMaxGlobalBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  if (vp::injectedFailure(h, bytes)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto block = std::make_unique<vp::Block>();
  block->data = vp::allocateBytes(bytes, (flags & GMEM_ZEROINIT) != 0);
  if (block->data == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  block->size = bytes;
  block->moveable = (flags & GMEM_MOVEABLE) != 0;
  // A moveable block is named by its record, whose address stays the same when the data moves; a
  // fixed block is named by the data itself. The handle is worked out before the record is moved
  // into the map.
  uintptr_t handle = block->moveable ? reinterpret_cast<uintptr_t>(block.get())
                                     : reinterpret_cast<uintptr_t>(block->data);
  h.handleOfAddress[reinterpret_cast<uintptr_t>(block->data)] = handle;
  h.blocks.emplace(handle, std::move(block));
  return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL mem) {
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  vp::Block* b = vp::findLocked(h, mem);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Fixed blocks are not counted. The count stops at GMEM_LOCKCOUNT, the largest value GlobalFlags
  // can report.
  if (b->moveable && b->lockCount < GMEM_LOCKCOUNT) {
    ++b->lockCount;
  }
  return b->data;
}

// TRUE means the block is still locked. FALSE has two meanings, told apart by last error: NO_ERROR
// when the last lock was just removed, ERROR_NOT_LOCKED when there was none.
BOOL GlobalUnlock(HGLOBAL mem) {
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  vp::Block* b = vp::findLocked(h, mem);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!b->moveable || b->lockCount == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--b->lockCount > 0) {
    return TRUE;
  }
  SetLastError(NO_ERROR);
  return FALSE;
}

// Returns null on success and the handle itself on failure. Freeing null succeeds, and a lock
// count does not prevent the free.
HGLOBAL GlobalFree(HGLOBAL mem) {
  if (mem == nullptr) {
    return nullptr;
  }
  void* data = nullptr;
  {
    vp::Heap& h = vp::heap();
    std::lock_guard<std::mutex> guard(h.lock);
    auto it = h.blocks.find(reinterpret_cast<uintptr_t>(mem));
    if (it == h.blocks.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return mem;
    }
    data = it->second->data;
    // Both entries go before the memory does: once freed, the address may be handed to another
    // thread, whose new entry must not be erased.
    h.handleOfAddress.erase(reinterpret_cast<uintptr_t>(data));
    h.blocks.erase(it);
  }
  std::free(data);
  return nullptr;
}

// On failure the old block stays valid and unchanged. Growing always copies to new memory;
// shrinking keeps the address.
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.blocks.find(reinterpret_cast<uintptr_t>(mem));
  if (it == h.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  vp::Block* b = it->second.get();
  // With GMEM_MODIFY the size is ignored and the block stays as it is.
  if ((flags & GMEM_MODIFY) != 0) {
    return mem;
  }
  if (bytes > vp::kMaxGlobalBlock || vp::injectedFailure(h, bytes)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A locked or fixed block may have its address in use, so it moves only if the caller passes
  // GMEM_MOVEABLE.
  bool mayMove = (flags & GMEM_MOVEABLE) != 0 || (b->moveable && b->lockCount == 0);
  if (bytes > b->size && !mayMove) {
    // Growing in place is not something malloc can promise.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SIZE_T oldSize = b->size;
  void* fresh = nullptr;
  if (bytes <= oldSize) {
    b->size = bytes;  // shrink in place: the address stays
  } else {
    fresh = vp::allocateBytes(bytes, false);
    if (fresh == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::memcpy(fresh, b->data, oldSize);
    // Only the added part is cleared: growing from 10 to 16 bytes zeroes bytes 10 to 15.
    if ((flags & GMEM_ZEROINIT) != 0) {
      std::memset(static_cast<char*>(fresh) + oldSize, 0, bytes - oldSize);
    }
  }
  if (fresh == nullptr) {
    return mem;
  }
  h.handleOfAddress.erase(reinterpret_cast<uintptr_t>(b->data));
  std::free(b->data);
  b->data = fresh;
  b->size = bytes;
  if (b->moveable) {
    h.handleOfAddress[reinterpret_cast<uintptr_t>(fresh)] = reinterpret_cast<uintptr_t>(mem);
    return mem;
  }
  // A fixed block's handle is its address, so it changes with it.
  std::unique_ptr<vp::Block> owned = std::move(it->second);
  h.blocks.erase(it);
  auto handle = reinterpret_cast<uintptr_t>(fresh);
  h.handleOfAddress[handle] = handle;
  h.blocks.emplace(handle, std::move(owned));
  return reinterpret_cast<HGLOBAL>(handle);
}

SIZE_T GlobalSize(HGLOBAL mem) {
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  vp::Block* b = vp::findLocked(h, mem);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return b->size;
}

// Reports the lock count alone; other flags are not included.
UINT GlobalFlags(HGLOBAL mem) {
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  vp::Block* b = vp::findLocked(h, mem);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return GMEM_INVALID_HANDLE;
  }
  return b->lockCount & GMEM_LOCKCOUNT;
}

// Finds only the exact start address of a block, not a pointer into its middle.
HGLOBAL GlobalHandle(LPCVOID address) {
  vp::Heap& h = vp::heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.handleOfAddress.find(reinterpret_cast<uintptr_t>(address));
  if (it == h.handleOfAddress.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<HGLOBAL>(it->second);
}

// Local and global blocks share one heap, so their handles are interchangeable.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags, bytes); }
HLOCAL LocalFree(HLOCAL mem) { return GlobalFree(mem); }
LPVOID LocalLock(HLOCAL mem) { return GlobalLock(mem); }
BOOL LocalUnlock(HLOCAL mem) { return GlobalUnlock(mem); }
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) { return GlobalReAlloc(mem, bytes, flags); }
SIZE_T LocalSize(HLOCAL mem) { return GlobalSize(mem); }
