// Memory objects of the engine's platform layer (QMAllocMemory and the rest).
//
// The engine hands its memory objects to the core only as opaque
// CSMemObject pointers. Until the common-services memory objects are linked
// here, this file keeps its own heap-backed object with the same contract
// (signature, counted locks, codes -2900 to -2909); it is the only place that
// changes when the engine switches to CSAllocMemory.
#include "halftone/veltone.h"
#include "qm_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vel::halftone {
namespace {

constexpr uint16_t kSignature = 0xABCD;
constexpr int32_t kLocked = -2902;
constexpr int32_t kNoMemory = -2907;

struct HeapMemObject {
  uint16_t signature = kSignature;
  uint16_t lockCount = 0;
  void* data = nullptr;
  uint32_t size = 0;
};

std::atomic<int32_t> g_passBeforeFailure{-1};
std::atomic<int32_t> g_failureCode{kNoMemory};
std::atomic<int32_t> g_live{0};

HeapMemObject* fromHandle(CSMemObject* memory) {
  auto* object = reinterpret_cast<HeapMemObject*>(memory);
  if (object == nullptr || object->signature != kSignature) {
    return nullptr;
  }
  return object;
}

// Allocates like CSAllocMemory: 0 or a common-services code.
int32_t allocate(uint32_t size, HeapMemObject** out) {
  *out = nullptr;
  int32_t pass = g_passBeforeFailure.load();
  if (pass == 0) {
    g_passBeforeFailure = -1;
    return g_failureCode.load();
  }
  if (pass > 0) {
    g_passBeforeFailure = pass - 1;
  }
  auto* object = new (std::nothrow) HeapMemObject;
  if (object == nullptr) {
    return kNoMemory;
  }
  // A zero-size object still hands out a distinct pointer.
  object->data = std::malloc(size == 0 ? 1 : size);
  if (object->data == nullptr) {
    delete object;
    return kNoMemory;
  }
  object->size = size;
  *out = object;
  ++g_live;
  return 0;
}

} // namespace

namespace testing {
void failAllocation(int32_t allocationsToPass, int32_t code) {
  g_failureCode = code;
  g_passBeforeFailure = allocationsToPass;
}
int32_t liveMemoryObjects() { return g_live.load(); }
} // namespace testing

} // namespace vel::halftone

using vel::halftone::HeapMemObject;

void QMZeroMem(void* p, uint32_t length) {
  if (length != 0) {
    std::memset(p, 0, length);
  }
}

void QMCopyMem(const void* source, void* destination, uint32_t length, void* /*context*/) {
  if (length != 0) {
    std::memmove(destination, source, length);
  }
}

int32_t QMAllocMemory(uint32_t size, CSMemObject** out) {
  HeapMemObject* object = nullptr;
  int32_t result = vel::halftone::allocate(size, &object);
  if (result == 0) {
    *out = reinterpret_cast<CSMemObject*>(object);
    return 0;
  }
  // Every failure is reported; nothing is left for the caller to dispose.
  *out = nullptr;
  return result == vel::halftone::kNoMemory ? kHTOutOfMemory : kHTPlatformError;
}

int32_t QMLockMemory(CSMemObject* memory, void** data) {
  *data = nullptr;
  HeapMemObject* object = vel::halftone::fromHandle(memory);
  if (object == nullptr || object->lockCount == 0x3FFF) {
    return kHTPlatformError;
  }
  ++object->lockCount;
  *data = object->data;
  return 0;
}

int32_t QMUnlockMemory(CSMemObject* memory) {
  HeapMemObject* object = vel::halftone::fromHandle(memory);
  if (object == nullptr || object->lockCount == 0) {
    return kHTPlatformError;
  }
  --object->lockCount;
  return 0;
}

int32_t QMDisposeMemory(CSMemObject* memory) {
  HeapMemObject* object = vel::halftone::fromHandle(memory);
  if (object == nullptr) {
    return kHTPlatformError;
  }
  // Like CSDisposeMemory: a locked object is refused but still deleted.
  int32_t result = object->lockCount != 0 ? vel::halftone::kLocked : 0;
  std::free(object->data);
  object->signature = 0;
  delete object;
  --vel::halftone::g_live;
  return result == 0 ? 0 : kHTPlatformError;
}

int32_t QMValidateMemory(CSMemObject* memory, void* /*ignored*/) {
  return vel::halftone::fromHandle(memory) != nullptr ? 1 : 0;
}
