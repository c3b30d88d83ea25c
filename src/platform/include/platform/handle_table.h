// Kernel handles of the stand-in: one process-local table that maps HANDLE
// values to objects, so CloseHandle and WaitForSingleObject work on every
// kind of handle (files, processes, and the kernel objects: mutexes, events,
// mappings).
//
// An area adds a kind of handle by deriving from KernelObject:
//   - the destructor is the close function: it runs when the last handle
//     that refers to the object is closed (DuplicateHandle adds a handle to
//     the same object), always outside the table's lock;
//   - wait() answers WaitForSingleObject; the default says the handle is not
//     waitable (WAIT_FAILED, ERROR_INVALID_HANDLE).
// addHandle() gives the object a HANDLE; findHandleOf<T>() finds it again by
// value and kind. The table is thread-safe; the objects guard their own state.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <memory>

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

namespace vel::platform {

enum class HandleKind : uint8_t {
  File,
  Process,
  Thread,
  Mutex,
  Event,
  Semaphore,
  Mapping,
  Other,
};

class KernelObject {
public:
  explicit KernelObject(HandleKind kind) : m_kind(kind) {}
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();

  HandleKind kind() const { return m_kind; }

  // Waits up to timeoutMs (INFINITE: no limit) for the object to be
  // signalled. Returns WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED or
  // WAIT_FAILED (with the last error set).
  virtual DWORD wait(DWORD timeoutMs);

private:
  HandleKind m_kind;
};

// Gives the object a new handle: never NULL and never INVALID_HANDLE_VALUE,
// small enough to fit in 32 bits, and not reused within a process.
HANDLE addHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null (unknown or closed handle).
std::shared_ptr<KernelObject> findHandle(HANDLE handle);

// The object behind a handle if it is of the given kind, else null.
template <class T>
std::shared_ptr<T> findHandleOf(HANDLE handle, HandleKind kind) {
  std::shared_ptr<KernelObject> object = findHandle(handle);
  if (object == nullptr || object->kind() != kind) {
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// Removes a handle from the table and hands its reference back (null for an
// unknown handle); the object closes when the caller drops it, if that was
// the last reference.
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

// Number of handles open in this process (tests look for leaks with it).
size_t openHandleCount();

} // namespace vel::platform

// Closes a handle of any kind. FALSE with ERROR_INVALID_HANDLE for an
// unknown handle. The pseudo-handles of the current process and thread
// close successfully and do nothing.
BOOL CloseHandle(HANDLE handle);

// Waits on a handle of any waitable kind (process, mutex, event, ...).
DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);

// A second handle to the same object, within this process only (both
// process handles must be the current process).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);
