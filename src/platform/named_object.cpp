// Backing files of kernel objects: naming, the open/create/close protocol
// under open-file-description locks, and the futex helpers of the waits.
#include "named_object.h"

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vel::platform::detail {
namespace {

constexpr uint32_t kMagic = 0x4f4c4556;  // "VELO"
constexpr uint32_t kVersion = 1;
// Lock offsets, not data. Each holder of an object keeps a shared lock on the life byte, so an
// exclusive one can be had only when nobody else holds the object. The set-up byte is locked
// exclusively while someone opens, creates or removes the file.
constexpr off_t kLifeByte = 0;
constexpr off_t kSetupByte = 1;
// Names up to this many units are stored in full (4 hex digits per unit);
// longer ones as a prefix and a hash, the full name then checked in the header.
constexpr size_t kPlainNameUnits = 56;
// Keeps file names below the usual limit of 255 bytes: a plain name takes at most 1 + 56 * 4 =
// 225, a hashed one 1 + 32 * 4 + 1 + 32 = 162.
constexpr size_t kHashedPrefixUnits = 32;

// These locks belong to the open file description, not the process, so two opens within one
// process exclude each other just as two processes do. Without wait a conflict returns false at
// once; errno then holds the reason.
bool ofdLock(int fd, short type, off_t byte, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
      return true;
    }
    // A signal can interrupt a blocking wait; only other errors count as failure.
    if (errno != EINTR) {
      return false;
    }
  }
}

void ofdUnlock(int fd, off_t byte) {
  ofdLock(fd, F_UNLCK, byte, false);
}

// True when the name still leads to the file behind fd.
bool stillLinked(const std::string& path, int fd) {
  struct stat byName {};
  struct stat byFd {};
  // Device and inode together identify a file. Comparing paths would miss a file that was removed
  // and created again under the same name.
  return ::stat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 &&
         byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

// Feeds each unit in low byte first. The caller runs it with two seeds to get 128 bits for the
// file name.
uint64_t fnv1a(std::u16string_view s, uint64_t seed) {
  uint64_t h = seed;
  for (char16_t c : s) {
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= static_cast<uint8_t>(c >> shift);
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// Writes a fixed number of digits, highest first, so 0x41 with 4 digits gives "0041" and names
// need no separators.
void appendHex(std::string& out, uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    out += kDigits[(value >> (4 * i)) & 0xf];
  }
}

std::mutex& keptLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<std::shared_ptr<ObjectFile>>& keptFiles() {
  static auto* v = new std::vector<std::shared_ptr<ObjectFile>>;  // never destroyed on purpose
  return *v;
}

} // namespace

// Hex digits make any name a legal file name, even with slashes, and keep upper and lower case
// apart: "Ab" becomes "n00410062". The first letter keeps plain and hashed names from ever being
// equal.
std::string objectFileName(std::u16string_view name) {
  std::string out;
  if (name.size() <= kPlainNameUnits) {
    out = "n";
    for (char16_t c : name) {
      appendHex(out, c, 4);
    }
    return out;
  }
  out = "h";
  for (char16_t c : name.substr(0, kHashedPrefixUnits)) {
    appendHex(out, c, 4);
  }
  out += '-';
  appendHex(out, fnv1a(name, 0xcbf29ce484222325ull), 16);
  appendHex(out, fnv1a(name, 0x84222325cbf29ce4ull), 16);
  return out;
}

DWORD errorFromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes over the descriptor and the header mapping. An empty path marks an unnamed object, and the
// opener's process id lets the destructor recognise a forked child.
ObjectFile::ObjectFile(int fd, std::string path, SharedHeader* header, pid_t opener)
    : m_fd(fd), m_path(std::move(path)), m_header(header), m_opener(opener) {}

// Opens or creates the object and returns it with the created flag, or an error and no file. A
// named object is settled under the set-up lock: whoever gets the life byte exclusively fills the
// file in, anyone else joins and checks what is there.
OpenResult ObjectFile::open(ObjectKind kind, std::u16string_view name, Disposition disposition,
                            uint64_t dataSize, const Initializer& init) {
  OpenResult result;
  if (name.size() > kMaxObjectNameUnits) {
    result.error = ERROR_FILENAME_EXCED_RANGE;
    return result;
  }
  const uint64_t fileSize = kHeaderSize + dataSize;
  // The addition wraps for a huge dataSize, which shows as a sum smaller than dataSize. The second
  // test keeps the size within the signed off_t.
  if (fileSize < dataSize || fileSize > static_cast<uint64_t>(INT64_MAX)) {
    result.error = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }

  // Maps the header alone; the data behind it is not mapped here.
  auto mapHeader = [](int fd) -> SharedHeader* {
    void* p = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedHeader*>(p);
  };
  auto initialise = [&](int fd) -> SharedHeader* {
    // Cutting to zero first throws away old contents, so after growing again every byte not
    // written below reads as zero.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
      return nullptr;
    }
    SharedHeader* h = mapHeader(fd);
    if (h == nullptr) {
      return nullptr;
    }
    h->version = kVersion;
    h->kind = static_cast<uint32_t>(kind);
    h->nameUnits = static_cast<uint32_t>(name.size());
    std::memcpy(h->name, name.data(), name.size() * sizeof(char16_t));
    if (init) {
      init(h->state);
    }
    // Stored last with release order. A reader that loads the magic with acquire order and finds
    // it set also sees the fields written before it.
    std::atomic_ref<uint32_t>(h->magic).store(kMagic, std::memory_order_release);
    return h;
  };

  // An unnamed object lives in a memfd. It has no path that others could open, so it needs no
  // locks and is always newly created.
  if (name.empty()) {
    if (disposition == Disposition::OpenOnly) {
      result.error = ERROR_INVALID_PARAMETER;
      return result;
    }
    int fd = ::memfd_create("vel-object", MFD_CLOEXEC);
    if (fd < 0) {
      result.error = errorFromErrno(errno);
      return result;
    }
    SharedHeader* h = initialise(fd);
    if (h == nullptr) {
      result.error = errorFromErrno(errno);
      ::close(fd);
      return result;
    }
    result.file.reset(new ObjectFile(fd, std::string(), h, ::getpid()));
    result.created = true;
    return result;
  }

  const std::filesystem::path folder = runtimeFolder() / "objects";
  std::error_code ec;
  // The result in ec is not looked at, because the lstat check below decides whether the folder
  // can be used.
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // Another user must not be able to plant or see the session's objects.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // test.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    result.error = ERROR_ACCESS_DENIED;
    return result;
  }
  const std::string path = (folder / objectFileName(name)).string();

  // Goes round again only when the file lost its name before the lock was obtained; each other
  // path returns.
  for (;;) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (disposition == Disposition::CreateOrOpen) {
      flags |= O_CREAT;
    }
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      result.error = errorFromErrno(errno);
      return result;
    }
    // Waits until any other opener or last closer is done, so the state seen below cannot change
    // underneath.
    if (!ofdLock(fd, F_WRLCK, kSetupByte, true)) {
      result.error = errorFromErrno(errno);
      ::close(fd);
      return result;
    }
    if (!stillLinked(path, fd)) {
      // A last closer removed the file between our open and our lock.
      ::close(fd);
      // The next round creates a new file, or with OpenOnly ends in ERROR_FILE_NOT_FOUND.
      continue;
    }
    SharedHeader* h = nullptr;
    // Must not wait: failure is the normal sign that someone holds the object with a shared lock.
    if (ofdLock(fd, F_WRLCK, kLifeByte, false)) {
      // Nobody holds the object: whatever the file holds is left over.
      if (disposition == Disposition::OpenOnly) {
        ::unlink(path.c_str());
        ::close(fd);
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
      }
      h = initialise(fd);
      if (h == nullptr) {
        // errno is read before the clean-up calls, which could overwrite it.
        result.error = errorFromErrno(errno);
        ::unlink(path.c_str());
        ::close(fd);
        return result;
      }
      ofdLock(fd, F_RDLCK, kLifeByte, false);  // downgrade: we hold it now
      result.created = true;
    } else {
      // A shared lock fits beside those of the other holders and keeps the object alive from here
      // on.
      if (!ofdLock(fd, F_RDLCK, kLifeByte, false) || (h = mapHeader(fd)) == nullptr) {
        result.error = errorFromErrno(errno);
        ::close(fd);
        return result;
      }
      // The lengths are compared first, so memcmp reads no more than the name's own length. The
      // full comparison also tells apart two long names whose file names happen to match.
      const bool sameName = h->nameUnits == name.size() &&
                            std::memcmp(h->name, name.data(), name.size() * sizeof(char16_t)) == 0;
      // An object of another kind under the same name is refused with ERROR_INVALID_HANDLE, so one
      // name cannot serve as two kinds at once.
      if (std::atomic_ref<uint32_t>(h->magic).load(std::memory_order_acquire) != kMagic ||
          h->version != kVersion || h->kind != static_cast<uint32_t>(kind) || !sameName) {
        ::munmap(h, kHeaderSize);
        ::close(fd);
        result.error = ERROR_INVALID_HANDLE;
        return result;
      }
    }
    // Released only now that the life byte is held; earlier, a last closer could have taken the
    // object for abandoned and removed it.
    ofdUnlock(fd, kSetupByte);
    result.file.reset(new ObjectFile(fd, path, h, ::getpid()));
    return result;
  }
}

ObjectFile::~ObjectFile() {
  ::munmap(m_header, kHeaderSize);
  // A process that inherited the descriptor through fork shares the open
  // file description, and with it the parent's lock: it must not decide
  // that it is the last holder.
  if (!m_path.empty() && m_opener == ::getpid() && ofdLock(m_fd, F_WRLCK, kSetupByte, true)) {
    // The exclusive lock replaces our own shared one only if no other holder is left. The link
    // check keeps a newer file of the same name from being removed.
    if (ofdLock(m_fd, F_WRLCK, kLifeByte, false) && stillLinked(m_path, m_fd)) {
      ::unlink(m_path.c_str());
    }
    // A forked child may still share this description: closing would then
    // keep the set-up lock held and every later open would wait for it.
    ofdUnlock(m_fd, kSetupByte);
  }
  ::close(m_fd);  // drops every other lock of this description
}

// The list is never destroyed, so the destructor does not run for these files. The kernel drops
// their locks when the process ends, and the file left behind is filled in afresh by the next
// creator.
void ObjectFile::keepForProcessLifetime(std::shared_ptr<ObjectFile> file) {
  std::lock_guard<std::mutex> guard(keptLock());
  keptFiles().push_back(std::move(file));
}

int64_t monotonicNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The deadline is fixed once, so a wait that wakes early and starts again does not grow longer.
// For INFINITE the computed value is not used.
WaitDeadline::WaitDeadline(DWORD timeoutMs)
    : m_infinite(timeoutMs == INFINITE), m_virtual(clockIsVirtual()) {
  if (m_virtual) {
    m_deadlineTickMs = tickMs() + timeoutMs;
  } else {
    m_deadlineNs = monotonicNowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  }
}

// Returns -1 for no limit, 0 when the time is up, otherwise how long to sleep. Under the virtual
// clock that is a short real slice, since the kernel cannot time a clock of our own; the caller
// then has to ask again.
int64_t WaitDeadline::nextWaitNs() const {
  if (m_infinite) {
    return -1;
  }
  if (m_virtual) {
    return tickMs() >= m_deadlineTickMs ? 0 : int64_t{kVirtualWaitSliceMs} * 1'000'000;
  }
  int64_t left = m_deadlineNs - monotonicNowNs();
  return left > 0 ? left : 0;
}

// The private flag is left out of these futex calls, so waiters in other processes that map the
// same word are woken too.
void futexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps only while the word still equals expected; the kernel checks this and goes to sleep in
// one step, so a change made just before is not lost. It also returns on a signal or timeout and
// does not say why, so the caller must look at the word again. A negative timeout waits without
// limit.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs) {
  timespec rel{};
  timespec* relp = nullptr;
  if (timeoutNs >= 0) {
    rel.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
    rel.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
    relp = &rel;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, relp, nullptr, 0);
}

// Returns when any of the words may have changed, or earlier, so callers must check them all
// again. The count must be at least 1.
void futexWaitAny(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t count,
                  int64_t timeoutNs) {
  if (count == 1) {
    futexWait(words[0], expected[0], timeoutNs);
    return;
  }
#ifdef SYS_futex_waitv
  // Set once the kernel has answered ENOSYS, so later calls skip the useless attempt. Relaxed
  // order is enough, as nothing else depends on the flag.
  static std::atomic<bool> unsupported{false};
  if (!unsupported.load(std::memory_order_relaxed) && count <= FUTEX_WAITV_MAX) {
    struct futex_waitv waiters[FUTEX_WAITV_MAX] = {};
    for (size_t i = 0; i < count; ++i) {
      waiters[i].val = expected[i];
      waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
      waiters[i].flags = FUTEX_32;
    }
    timespec abs{};
    timespec* absp = nullptr;
    if (timeoutNs >= 0) {
      // Unlike FUTEX_WAIT, this call takes an absolute time, measured on the same monotonic clock
      // that is passed to it.
      int64_t deadline = monotonicNowNs() + timeoutNs;
      abs.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
      abs.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
      absp = &abs;
    }
    long rc = ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u, absp,
                        CLOCK_MONOTONIC);
    // A timeout, a signal or an already changed word is a normal end of the wait; only ENOSYS
    // leads on to the fallback.
    if (rc >= 0 || errno != ENOSYS) {
      return;
    }
    unsupported.store(true, std::memory_order_relaxed);
  }
#endif
  // Without a vector wait: watch the first word and look at the others at
  // least every few milliseconds.
  constexpr int64_t kSliceNs = 2'000'000;
  // A word other than the first may have changed already, and the wait below would not notice it.
  for (size_t i = 0; i < count; ++i) {
    if (words[i]->load(std::memory_order_acquire) != expected[i]) {
      return;
    }
  }
  // Sleeps for at most 2 ms: a timeout of -1 or 50 ms becomes 2 ms, one of 1 ms stays as it is.
  // The early return makes the caller look at the other words.
  futexWait(words[0], expected[0], timeoutNs < 0 || timeoutNs > kSliceNs ? kSliceNs : timeoutNs);
}

} // namespace vel::platform::detail
