// The backing file of a kernel object (private to the stand-in).
//
// A named object is a file in <runtime folder>/objects, mode 0600, mapped
// shared by every process that holds it. Its first kHeaderSize bytes hold a
// SharedHeader (the kind, the full name and the kind's state: pthread mutex,
// event words, mapping size); a mapping's data follows at kHeaderSize.
//
// Lifetime, across processes and crashes, rests on open-file-description
// locks (F_OFD_SETLK), which the kernel drops when a process dies:
//   byte 0 (the life lock): every holder keeps a read lock on it for as long
//     as it holds the object;
//   byte 1 (the set-up lock): taken exclusively, briefly, around every open
//     and every close, so openers, creators and the last closer never race.
// Under the set-up lock, an opener that can take the life lock for writing
// knows nobody holds the object: it starts it afresh (truncated to zero,
// initialised) or, for an open-only request, reports it missing. The last
// closer (the one whose life lock converts to a write lock) removes the file.
// An opener re-checks after taking the set-up lock that the name still leads
// to the file it opened, since a last closer may have removed it meanwhile.
//
// Unnamed objects use an anonymous memory file with the same layout.
#pragma once

#include "platform/handle_table.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vel::platform::detail {

enum class ObjectKind : uint32_t {
  Mutex = 1,
  Event = 2,
  Mapping = 3,
};

// Longest object name, in UTF-16 units (ERROR_FILENAME_EXCED_RANGE beyond).
constexpr size_t kMaxObjectNameUnits = MAX_PATH;
// Bytes before a mapping's data: a multiple of every page size in use.
constexpr size_t kHeaderSize = 65536;
// Room for the state of each kind, at the end of SharedHeader.
constexpr size_t kStateSize = 256;

struct SharedHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  uint32_t nameUnits;
  char16_t name[kMaxObjectNameUnits];
  alignas(64) unsigned char state[kStateSize];
};
static_assert(sizeof(SharedHeader) <= 4096);

enum class Disposition {
  CreateOrOpen,
  OpenOnly,
};

class ObjectFile;

// What ObjectFile::open gives back: the file, or the Win32 error code.
struct [[nodiscard]] OpenResult {
  std::shared_ptr<ObjectFile> file;
  DWORD error = 0;
  bool created = false;
};

class ObjectFile {
public:
  // Called once on a fresh object, under the set-up lock, to build the
  // kind's state in place (the state bytes are zero before).
  using Initializer = std::function<void(void* state)>;

  // Opens or creates the object `name` (empty: an unnamed object). dataSize
  // is the size of the data after the header (mappings only); an existing
  // object keeps its own. Errors: ERROR_FILE_NOT_FOUND (open-only, missing),
  // ERROR_INVALID_HANDLE (the name belongs to another kind),
  // ERROR_FILENAME_EXCED_RANGE, or one mapped from errno.
  static OpenResult open(ObjectKind kind, std::u16string_view name, Disposition disposition,
                         uint64_t dataSize, const Initializer& init);

  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;
  // Drops this process's hold on the object; the last holder removes the file.
  ~ObjectFile();

  SharedHeader* header() const { return m_header; }
  void* state() const { return m_header->state; }
  int fd() const { return m_fd; }
  bool named() const { return !m_path.empty(); }

  // Keeps the file and its header mapped until the process ends, whatever
  // happens to this object (a mutex closed while this process owns it must
  // stay where the thread's robust-mutex list points).
  static void keepForProcessLifetime(std::shared_ptr<ObjectFile> file);

private:
  ObjectFile(int fd, std::string path, SharedHeader* header, pid_t opener);

  int m_fd;
  std::string m_path;
  SharedHeader* m_header;
  pid_t m_opener;
};

// Wraps an opened object file in a new handle to an Object (constructed from
// the file); for a create (reportExisting) the last error becomes
// ERROR_ALREADY_EXISTS or 0, as the create functions report it.
template <class Object>
HANDLE handOut(OpenResult&& opened, bool reportExisting) {
  if (opened.file == nullptr) {
    SetLastError(opened.error);
    return nullptr;
  }
  HANDLE h = addHandle(std::make_shared<Object>(std::move(opened.file)));
  if (h != nullptr && reportExisting) {
    SetLastError(opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  }
  return h;
}

// The Open* functions: a handle to the existing object of that name.
template <class Object>
HANDLE openExisting(ObjectKind kind, const std::u16string* name) {
  if (name == nullptr || name->empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return handOut<Object>(ObjectFile::open(kind, *name, Disposition::OpenOnly, 0, nullptr), false);
}

// The file name an object name is stored under (exposed for tests).
std::string objectFileName(std::u16string_view name);

// Futex helpers on words in shared memory.
void futexWakeAll(std::atomic<uint32_t>* word);
// Waits while *word == expected, at most timeoutNs (negative: no limit).
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs);
// Waits until any word differs from its expected value, at most timeoutNs.
void futexWaitAny(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t count,
                  int64_t timeoutNs);

// Monotonic clock in nanoseconds.
int64_t monotonicNowNs();

// The end of a wait's time-out. It runs on the process's clock: with a
// virtual clock installed, the time-out ends when that clock has been
// advanced far enough, and the waits look at it every few milliseconds of
// real time; otherwise on the real monotonic clock.
class WaitDeadline {
public:
  explicit WaitDeadline(DWORD timeoutMs);
  // Nanoseconds of real time to block before looking again: -1 for no
  // limit, 0 once the time-out is over.
  int64_t nextWaitNs() const;
  bool expired() const { return nextWaitNs() == 0; }
  bool virtualClock() const { return m_virtual; }

private:
  bool m_infinite;
  bool m_virtual;
  uint64_t m_deadlineTickMs = 0;
  int64_t m_deadlineNs = 0;
};

// Maps errno to the Win32 code the callers report.
DWORD errorFromErrno(int error);

} // namespace vel::platform::detail
