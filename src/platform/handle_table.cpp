// The process-local table of kernel handles.
#include "platform/handle_table.h"

#include "platform/win_error.h"

#include <mutex>
#include <unordered_map>

namespace vel::platform {
namespace {

// Handle values count up in steps of 4 from here, like the original's, so a
// stray small integer or a pointer is never mistaken for a handle.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

// The lock guards both the map and the counter. Several handles may share one object, which lives
// until its last reference goes.
struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = kFirstHandle;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may close during exit
  return *t;
}

// The pseudo-handles for the current process (-1) and thread (-2) are never in the table.
// INVALID_HANDLE_VALUE is also -1, so closing it succeeds.
bool isPseudoHandle(HANDLE h) {
  auto v = reinterpret_cast<intptr_t>(h);
  return v == -1 || v == -2;
}

} // namespace

KernelObject::~KernelObject() = default;

// The default for kinds that cannot be waited on; waitable kinds override it.
DWORD KernelObject::wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE addHandle(std::shared_ptr<KernelObject> object) {
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value = t.next;
  // The counter only moves forward, 0x1000 then 0x1004, so a closed handle's value is not given to
  // a later object.
  t.next += kHandleStep;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> findHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) {
    return nullptr;
  }
  // The reference is moved out so that erasing the entry does not destroy the object under the
  // lock. A destructor that came back to the table would otherwise block on this non-recursive
  // mutex.
  std::shared_ptr<KernelObject> object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

size_t openHandleCount() {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.objects.size();
}

} // namespace vel::platform

BOOL CloseHandle(HANDLE handle) {
  if (vel::platform::isPseudoHandle(handle)) {
    return TRUE;
  }
  std::shared_ptr<vel::platform::KernelObject> object = vel::platform::removeHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object.reset();  // the close function, outside the table's lock
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  // This reference keeps the object alive if another thread closes the handle during the wait. The
  // table's lock is already released, so a long wait does not stall other handle calls.
  std::shared_ptr<vel::platform::KernelObject> object = vel::platform::findHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(timeoutMs);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD, BOOL, DWORD options) {
  // Only the current process's pseudo-handle is accepted, on both sides; the access and inherit
  // arguments are ignored.
  auto isSelf = [](HANDLE p) { return reinterpret_cast<intptr_t>(p) == -1; };
  if (!isSelf(sourceProcess) || !isSelf(targetProcess) || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<vel::platform::KernelObject> object = vel::platform::findHandle(source);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = vel::platform::addHandle(object);
  // The source goes only after the duplicate is in the table, so the object is never without a
  // reference.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) {
    vel::platform::removeHandle(source);
  }
  return TRUE;
}
