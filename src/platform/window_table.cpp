// The session's shared window table (see window_table.h).
#include "window_table.h"

#include "platform/folders.h"
#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vel::platform::detail {
namespace {

// Keeps a session's windows, idle processes and global atoms in one file that processes map with
// the same fixed layout, and answers questions about process and thread ids from /proc. A table
// operation passes a short function to withLock, which opens and maps the file on first use and
// holds a mutex and a file lock while the function works on the entries. When the lock or the file
// can't be had, the function doesn't run and the caller's result keeps its failure default. Owners
// are known by process id plus start time, so entries left by an ended process can be recognised
// and reused. A forked child has to call resetAfterFork before it touches the table, since the
// copied mutex may be locked.
constexpr uint32_t kMagic = 0x4e495756;  // "VWIN"
// Raise this when the layout changes in a way that keeps its total size: the size check alone
// would then accept an old file and read its bytes as the new fields.
constexpr uint32_t kVersion = 1;
constexpr uint32_t kSlotBits = 12;
constexpr uint32_t kWindowSlots = 1u << kSlotBits;
constexpr uint32_t kGenerationLimit = 1u << 19;  // ids stay below 2^31
constexpr uint32_t kProcessSlots = 1024;
constexpr uint32_t kAtomSlots = 4096;
constexpr ATOM kFirstStringAtom = 0xC000;

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t nextSlot;
  uint32_t reserved[5];
};

// Lives in shared memory, so it holds plain fixed-size data and no pointers. `generation` outlives
// the window: freeing an entry clears only `id`, and the next window in the slot continues from
// the old count.
struct WindowEntry {
  uint32_t id;  // 0: free
  int32_t pid;
  uint64_t start;
  int32_t tid;
  uint32_t parent;
  uint32_t owner;
  uint32_t style;
  uint32_t exStyle;
  uint32_t generation;
  uint16_t classLength;
  uint16_t titleLength;
  uint32_t reserved;
  char16_t className[kMaxClassName + 1];
  char16_t title[kMaxTitle + 1];
};
// 48 bytes of numbers, then 128 and 256 two-byte characters, each array with room for a
// terminator. A changed field order or padding would break the agreement between processes on
// where things lie.
static_assert(sizeof(WindowEntry) == 48 + 256 + 512);

struct ProcessEntry {
  int32_t pid;  // 0: free
  uint32_t flags;
  uint64_t start;
};
constexpr uint32_t kProcessIdle = 1;

struct AtomEntry {
  uint32_t refs;  // 0: free
  uint16_t length;
  uint16_t pinned;
  char16_t name[MAXIMUM_ATOM_LENGTH + 1];
};

// The exact contents of the file. The free marks of all three tables are zero, so zero-filled
// memory is a valid empty table.
struct Layout {
  Header header;
  WindowEntry windows[kWindowSlots];
  ProcessEntry processes[kProcessSlots];
  AtomEntry atoms[kAtomSlots];
};

// Lowers nothing, only raises: 0xE9 becomes 0xC9. 0xF7 is the division sign, which would otherwise
// fold into the multiplication sign 0xD7, and 0xFF is left alone because its capital lies outside
// Latin-1.
char16_t fold(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
    return static_cast<char16_t>(c - 0x20);
  }
  return c;
}

// The mapping of this process. Reopened after a fork: the child must not
// share the parent's open file description, or the two would share its flock.
class Table {
public:
  static Table& instance() {
    // The static initialiser makes the first table exactly once even when threads race here. The
    // return reads s_table instead of `first`, so a table put there by reset() is the one used
    // from then on.
    static Table* first = s_table = new Table;  // never destroyed: used from exit handlers
    (void)first;
    return *s_table;
  }
  // The parent's lock may have been held by a thread the child does not
  // have: start with a new table object (the old mapping stays, unused).
  static void reset() { s_table = new Table; }

  // Runs fn(Layout&) with the table locked; false when unavailable.
  template <typename Fn>
  bool withLock(Fn&& fn) {
    std::lock_guard lock(m_mutex);
    if (!ensureOpen()) {
      return false;
    }
    // A signal can interrupt the blocking wait; that is no failure, so the wait starts again.
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    fn(*m_layout);
    ::flock(m_fd, LOCK_UN);
    return true;
  }

private:
  // Needs m_mutex held. Does nothing when this process has already opened the file; otherwise
  // opens it, and maps it too unless a mapping was inherited. m_openedBy is set only on success,
  // so a failed attempt is repeated by the next call.
  bool ensureOpen() {
    if (m_layout != nullptr && m_openedBy == ::getpid()) {
      return true;
    }
    if (m_layout != nullptr) {
      // Inherited through fork: the mapping stays valid, the descriptor goes.
      ::close(m_fd);
      m_fd = -1;
    }
    std::string path = (runtimeFolder() / "session.windows").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    if (m_layout == nullptr) {
      // Setting up the file happens under the lock. Without it, two processes starting together
      // could both find the file new, and the second would wipe entries the first had already
      // written.
      if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return false;
      }
      struct stat st {};
      // A file just created has size 0 and so counts as fresh, as does one written with a layout
      // of another size.
      bool fresh = ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(Layout);
      if (fresh && ::ftruncate(fd, sizeof(Layout)) != 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
      }
      void* p = ::mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
      }
      auto* layout = static_cast<Layout*>(p);
      if (fresh || layout->header.magic != kMagic || layout->header.version != kVersion) {
        std::memset(static_cast<void*>(layout), 0, sizeof(Layout));
        layout->header.magic = kMagic;
        layout->header.version = kVersion;
      }
      ::flock(fd, LOCK_UN);
      m_layout = layout;
    }
    m_fd = fd;
    m_openedBy = ::getpid();
    return true;
  }

  static inline Table* s_table = nullptr;
  std::mutex m_mutex;
  int m_fd = -1;
  pid_t m_openedBy = 0;
  Layout* m_layout = nullptr;
};

// The caller's own entries are recognised without reading /proc. For other owners the start time
// must match as well, so a new process that got a dead owner's pid does not keep the old entry
// alive.
bool entryLive(const WindowEntry& e) {
  if (e.id == 0) {
    return false;
  }
  ProcessKey self = selfProcess();
  if (e.pid == self.pid && e.start == self.start) {
    return true;
  }
  return processAlive({e.pid, e.start});
}

// Copies the entry out so that the result can be used after the lock is released. The lengths come
// from shared memory and are capped to the arrays they describe.
SharedWindowInfo toInfo(const WindowEntry& e) {
  SharedWindowInfo info;
  info.id = e.id;
  info.owner = {e.pid, e.start};
  info.tid = e.tid;
  info.parent = e.parent;
  info.owner_window = e.owner;
  info.style = e.style;
  info.exStyle = e.exStyle;
  info.className.assign(e.className, std::min<size_t>(e.classLength, kMaxClassName));
  info.title.assign(e.title, std::min<size_t>(e.titleLength, kMaxTitle));
  return info;
}

// The low 12 bits of an id give the slot, the rest the generation. Id 0x3005 looks at slot 5; if
// that slot now holds 0x4005, the old id yields nullptr. Zero must be turned away first, because
// it would match slot 0 whenever that slot is free.
WindowEntry* entryOf(Layout& l, HWND id) {
  if (id == 0) {
    return nullptr;
  }
  WindowEntry& e = l.windows[id & (kWindowSlots - 1)];
  return e.id == id ? &e : nullptr;
}

void storeTitle(WindowEntry& e, std::u16string_view title) {
  size_t n = std::min(title.size(), kMaxTitle);
  std::copy_n(title.data(), n, e.title);
  e.title[n] = 0;
  e.titleLength = static_cast<uint16_t>(n);
}

} // namespace

// Comparing the sizes first is enough because folding maps one character to one character.
bool equalNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

int32_t currentThreadId() {
  return static_cast<int32_t>(::syscall(SYS_gettid));
}

// Field 22 of the stat line is the start time and field 3 the state. Counting starts at 2, the
// command name, so the first word after the parenthesis becomes field 3. A line that ends before
// field 22 gives 0.
uint64_t processStartTime(int32_t pid) {
  if (pid <= 0) {
    return 0;
  }
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) {
    return 0;
  }
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) {
    return 0;
  }
  ++p;
  int field = 2;
  char state = 0;
  uint64_t start = 0;
  while (*p != 0 && field < 22) {
    while (*p == ' ') {
      ++p;
    }
    ++field;
    if (field == 3) {
      state = *p;
    } else if (field == 22) {
      start = std::strtoull(p, nullptr, 10);
      break;
    }
    while (*p != 0 && *p != ' ') {
      ++p;
    }
  }
  // A zombie still has its stat file with a valid start time, so the state has to decide.
  if (state == 'Z' || state == 'X' || state == 'x') {
    return 0;
  }
  return start;
}

ProcessKey selfProcess() {
  // Read once per process (again after a fork). Lock-free, so a fork can
  // never leave it locked: the start time is published before the pid.
  static std::atomic<uint64_t> cachedStart{0};
  static std::atomic<int32_t> cachedPid{0};
  auto pid = static_cast<int32_t>(::getpid());
  // Pairs with the release store below: a thread that sees its own pid here also sees the start
  // time stored before it. In a forked child the pid differs, which forces a new read.
  if (cachedPid.load(std::memory_order_acquire) == pid) {
    return {pid, cachedStart.load(std::memory_order_relaxed)};
  }
  uint64_t start = processStartTime(pid);
  cachedStart.store(start, std::memory_order_relaxed);
  cachedPid.store(pid, std::memory_order_release);
  return {pid, start};
}

// The test for 0 matters: processStartTime reports 0 for a process that has gone, and a key with
// start 0 would otherwise equal it and pass as alive.
bool processAlive(const ProcessKey& p) {
  return p.pid > 0 && processStartTime(p.pid) == p.start && p.start != 0;
}

int32_t processOfThread(int32_t tid) {
  if (tid <= 0) {
    return 0;
  }
  std::string path = "/proc/" + std::to_string(tid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) {
    return 0;
  }
  buf[n] = 0;
  // The leading newline ties the match to the start of a line. The pattern is 6 characters long,
  // and strtol skips the blank space after it.
  const char* t = std::strstr(buf, "\nTgid:");
  return t != nullptr ? static_cast<int32_t>(std::strtol(t + 6, nullptr, 10)) : 0;
}

namespace window_table {

// Takes the first slot that is free or whose owner has died, starting at nextSlot. The owner is
// always the calling process; `id` and `owner` in info are not read.
HWND allocate(const SharedWindowInfo& info) {
  HWND result = 0;
  ProcessKey self = selfProcess();
  Table::instance().withLock([&](Layout& l) {
    for (uint32_t tried = 0; tried < kWindowSlots; ++tried) {
      uint32_t slot = (l.header.nextSlot + tried) % kWindowSlots;
      WindowEntry& e = l.windows[slot];
      if (e.id != 0 && entryLive(e)) {
        continue;
      }
      uint32_t generation = e.generation;
      HWND id = 0;
      do {
        // Generations run from 1 to 2^19 - 1 and then start at 1 again. Leaving out 0 keeps slot 0
        // from producing the id 0, which means free. Generation 2 in slot 5 gives 0x2005.
        generation = generation + 1 >= kGenerationLimit ? 1 : generation + 1;
        id = (generation << kSlotBits) | slot;
      } while (id == HWND_BROADCAST);
      std::memset(static_cast<void*>(&e), 0, sizeof e);
      e.generation = generation;
      e.pid = self.pid;
      e.start = self.start;
      e.tid = info.tid;
      e.parent = info.parent;
      e.owner = info.owner_window;
      e.style = info.style;
      e.exStyle = info.exStyle;
      size_t n = std::min(info.className.size(), kMaxClassName);
      std::copy_n(info.className.data(), n, e.className);
      e.classLength = static_cast<uint16_t>(n);
      storeTitle(e, info.title);
      // Stored after the other fields, since a nonzero id is what marks the slot as taken.
      e.id = id;
      l.header.nextSlot = (slot + 1) % kWindowSlots;
      result = id;
      return;
    }
  });
  return result;
}

// Clears only the id. The generation has to stay, or the slot's next window could get the id of
// this one.
void release(HWND id) {
  Table::instance().withLock([&](Layout& l) {
    if (WindowEntry* e = entryOf(l, id)) {
      e->id = 0;
    }
  });
}

std::optional<SharedWindowInfo> lookup(HWND id) {
  std::optional<SharedWindowInfo> result;
  Table::instance().withLock([&](Layout& l) {
    WindowEntry* e = entryOf(l, id);
    if (e == nullptr) {
      return;
    }
    if (!entryLive(*e)) {
      e->id = 0;
      return;
    }
    result = toInfo(*e);
  });
  return result;
}

// An unknown or outdated id is ignored, as in setStyle and setParent; the title is cut to
// kMaxTitle characters.
void setTitle(HWND id, std::u16string_view title) {
  Table::instance().withLock([&](Layout& l) {
    if (WindowEntry* e = entryOf(l, id)) {
      storeTitle(*e, title);
    }
  });
}

void setStyle(HWND id, DWORD style, DWORD exStyle) {
  Table::instance().withLock([&](Layout& l) {
    if (WindowEntry* e = entryOf(l, id)) {
      e->style = style;
      e->exStyle = exStyle;
    }
  });
}

void setParent(HWND id, HWND parent) {
  Table::instance().withLock([&](Layout& l) {
    if (WindowEntry* e = entryOf(l, id)) {
      e->parent = parent;
    }
  });
}

std::vector<SharedWindowInfo> topLevelWindows() {
  std::vector<SharedWindowInfo> result;
  Table::instance().withLock([&](Layout& l) {
    for (WindowEntry& e : l.windows) {
      // These tests come before the liveness check because that one may read /proc for the entry.
      // A window with WS_CHILD is left out even if its parent is 0.
      if (e.id == 0 || e.parent != 0 || (e.style & WS_CHILD) != 0) {
        continue;
      }
      if (!entryLive(e)) {
        e.id = 0;
        continue;
      }
      result.push_back(toInfo(e));
    }
  });
  return result;
}

// Frees windows and the idle record, but leaves atoms and their counts as they are, since atom
// entries record no owner.
void releaseProcess() {
  ProcessKey self = selfProcess();
  Table::instance().withLock([&](Layout& l) {
    for (WindowEntry& e : l.windows) {
      if (e.id != 0 && e.pid == self.pid && e.start == self.start) {
        e.id = 0;
      }
    }
    for (ProcessEntry& p : l.processes) {
      if (p.pid == self.pid && p.start == self.start) {
        p.pid = 0;
      }
    }
  });
}

void resetAfterFork() {
  Table::reset();
}

// Searches the whole table for this process's record before using a free one, which may lie
// earlier. A dead process's record counts as free. With no record to be had, the process simply
// stays unmarked.
void markProcessIdle() {
  ProcessKey self = selfProcess();
  Table::instance().withLock([&](Layout& l) {
    ProcessEntry* free = nullptr;
    for (ProcessEntry& p : l.processes) {
      if (p.pid == self.pid && p.start == self.start) {
        p.flags |= kProcessIdle;
        return;
      }
      if (free == nullptr && (p.pid == 0 || !processAlive({p.pid, p.start}))) {
        free = &p;
      }
    }
    if (free != nullptr) {
      *free = {self.pid, kProcessIdle, self.start};
    }
  });
}

bool isProcessIdle(const ProcessKey& key) {
  bool idle = false;
  Table::instance().withLock([&](Layout& l) {
    for (const ProcessEntry& p : l.processes) {
      if (p.pid == key.pid && p.start == key.start) {
        idle = (p.flags & kProcessIdle) != 0;
        return;
      }
    }
  });
  return idle;
}

// Adding an existing name, in any case, returns the same atom and raises its count. The search
// runs to the end even after a free slot is found, because the name may sit further on. Returns 0
// for an empty or too long name or a full table.
ATOM addAtom(std::u16string_view name, bool pinned) {
  ATOM result = 0;
  if (name.empty() || name.size() > MAXIMUM_ATOM_LENGTH) {
    return 0;
  }
  Table::instance().withLock([&](Layout& l) {
    AtomEntry* free = nullptr;
    for (AtomEntry& a : l.atoms) {
      if (a.refs == 0) {
        if (free == nullptr) {
          free = &a;
        }
        continue;
      }
      if (equalNoCase({a.name, a.length}, name)) {
        // Stops at the maximum: wrapping to 0 would mark an atom in use as free.
        if (a.refs < UINT32_MAX) {
          ++a.refs;
        }
        // Once pinned, an atom stays pinned, even if later calls add it unpinned.
        a.pinned = static_cast<uint16_t>(a.pinned | (pinned ? 1 : 0));
        // The atom is the slot index above 0xC000: slot 5 is 0xC005, and the last of the 4096
        // slots is 0xCFFF.
        result = static_cast<ATOM>(kFirstStringAtom + (&a - l.atoms));
        return;
      }
    }
    if (free != nullptr) {
      std::copy(name.begin(), name.end(), free->name);
      free->name[name.size()] = 0;
      free->length = static_cast<uint16_t>(name.size());
      free->pinned = pinned ? 1 : 0;
      free->refs = 1;
      result = static_cast<ATOM>(kFirstStringAtom + (free - l.atoms));
    }
  });
  return result;
}

ATOM findAtom(std::u16string_view name) {
  ATOM result = 0;
  Table::instance().withLock([&](Layout& l) {
    for (AtomEntry& a : l.atoms) {
      // A deleted atom keeps its name in the slot, so the count has to be checked before the name
      // means anything.
      if (a.refs != 0 && equalNoCase({a.name, a.length}, name)) {
        result = static_cast<ATOM>(kFirstStringAtom + (&a - l.atoms));
        return;
      }
    }
  });
  return result;
}

// Drops one reference; the name goes when the last one does. A pinned atom reports success but
// keeps its count. An atom outside the table's range, one not in use, or an unavailable table
// gives the atom back.
ATOM deleteAtom(ATOM atom) {
  if (atom < kFirstStringAtom || atom - kFirstStringAtom >= static_cast<int>(kAtomSlots)) {
    return atom;
  }
  ATOM result = atom;
  Table::instance().withLock([&](Layout& l) {
    AtomEntry& a = l.atoms[atom - kFirstStringAtom];
    if (a.refs == 0) {
      return;
    }
    if (a.pinned == 0) {
      --a.refs;
    }
    result = 0;
  });
  return result;
}

// Gives the spelling used when the atom was first added, since later additions in another case
// don't rewrite it.
std::optional<std::u16string> atomName(ATOM atom) {
  if (atom < kFirstStringAtom || atom - kFirstStringAtom >= static_cast<int>(kAtomSlots)) {
    return std::nullopt;
  }
  std::optional<std::u16string> result;
  Table::instance().withLock([&](Layout& l) {
    const AtomEntry& a = l.atoms[atom - kFirstStringAtom];
    if (a.refs != 0) {
      result = std::u16string(a.name, a.length);
    }
  });
  return result;
}

} // namespace window_table
} // namespace vel::platform::detail
