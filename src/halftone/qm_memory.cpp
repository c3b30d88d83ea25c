// Memory objects of the engine's platform layer (QMAllocMemory and the rest),
// over the common-services memory objects.
#include "halftone/veltone.h"
#include "qm_internal.h"

#include "base/mem_object.h"

#include <atomic>

namespace vel::halftone {
namespace {

std::atomic<int32_t> g_passBeforeFailure{-1};
std::atomic<int32_t> g_failureCode{CSMemErrNoMemory};
std::atomic<int32_t> g_live{0};

// CSAllocMemory, or the failure a test asked for.
int32_t allocate(uint32_t size, CSMemObject** out) {
  int32_t pass = g_passBeforeFailure.load();
  if (pass == 0) {
    g_passBeforeFailure = -1;
    *out = nullptr;
    return g_failureCode.load();
  }
  if (pass > 0) {
    g_passBeforeFailure = pass - 1;
  }
  return CSAllocMemory(size, CSAlignNone, out, nullptr);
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

void QMZeroMem(void* p, uint32_t length) { CSZeroMemory(p, length); }

void QMCopyMem(const void* source, void* destination, uint32_t length, void* /*context*/) {
  CSCopyMemory(source, destination, length);
}

int32_t QMAllocMemory(uint32_t size, CSMemObject** out) {
  int32_t result = vel::halftone::allocate(size, out);
  if (result == 0) {
    ++vel::halftone::g_live;
    return 0;
  }
  // Every failure is reported, and nothing is left for the caller to dispose
  // (CSAllocMemory hands out the object also when its allocation failed).
  if (*out != nullptr) {
    CSDisposeMemory(*out);
    *out = nullptr;
  }
  return result == CSMemErrNoMemory ? kHTOutOfMemory : kHTPlatformError;
}

int32_t QMLockMemory(CSMemObject* memory, void** data) {
  BYTE* bytes = nullptr;
  int32_t result = CSLockMemory(memory, &bytes);
  *data = bytes;
  return result != 0 ? kHTPlatformError : 0;
}

int32_t QMUnlockMemory(CSMemObject* memory) { return CSUnlockMemory(memory) != 0 ? kHTPlatformError : 0; }

int32_t QMDisposeMemory(CSMemObject* memory) {
  int32_t result = CSDisposeMemory(memory);
  if (result != CSMemErrInvalid) {
    --vel::halftone::g_live; // deleted, also when the dispose was refused
  }
  return result != 0 ? kHTPlatformError : 0;
}

int32_t QMValidateMemory(CSMemObject* memory, void* /*ignored*/) { return CSValidMemory(memory) == 0 ? 1 : 0; }
