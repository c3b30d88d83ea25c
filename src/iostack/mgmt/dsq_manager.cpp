// velmgmt: the shared records, the request/reply exchange, the trap cache,
// the client table, the manager window and the manager's start and stop.
//
// Locking: the port mutex of port n ("DSQ_CHAN_MUTEX_n") serialises the
// exchanges on that port across all processes and is held from the write
// until the reply is taken. "velmgmtDSQ_GLOBAL_MUTEX" guards every shared
// record (global, ports, clients, trap tables, notification lists); it is
// held only for short steps, never across a wait, and is always taken after
// a port mutex, never before one. The manager window takes only the global
// mutex, so a reply can reach a requester that holds the port mutex.
//
// Shared records hold block handles, window ids and callback ids, never
// addresses; a callback id is looked up in the owning process's own table.
#include "velmgmt/velmgmt.h"

#include "dsq_message.h"

#include "velchannel/velchannel.h"
#include "velmapped/velmapped.h"

#include "iostack/cm_debug.h"
#include "iostack/secuhlpr.h"

#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/window.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::dsq {
namespace {

// Carries object reads, writes and change notices between client programs and three ports, through
// one manager window that serves all processes. DSQRegister attaches the process, starts the
// manager if needed, claims a client record and opens the port's channel. A request goes out
// through exchange(), which then polls the port record; its reply reaches DSQManWndProc in the
// manager's process, which stores it in that record. Traps refresh a shared cache of values and
// post a message to the watching clients, who collect with DSQReadTrap. Unregistering, a lost link
// and the manager's shut-down each take the records apart again.
constexpr int kPorts = 3;
constexpr DWORD kAreaSize = 0x40000;
constexpr DWORD kAreaFlags = 0xF10000;
constexpr const char* kGlobalName = "DSQ_GLOBAL_DATA";
constexpr const char* kPortsName = "DSQ_PORTS_DATA";
constexpr const char* kClientsName = "DSQ_CLIENTS_DATA";
constexpr const char* kClassName = "velmgmt_WndClass";
constexpr BYTE kManagementSocket = 1;
// Serves twice: as the packet size asked for when a channel is opened, and as the largest value
// exchange() accepts from a reply.
constexpr int kReplyCapacity = 1024;
// The table starts with six records of 28 bytes, 168 in all. Clients::grow() adds one at a time,
// and the current number is kept in the global record.
constexpr WORD kFirstClients = 6;

// DSQ_GLOBAL_DATA (20 bytes).
namespace gd {
// These are byte offsets into a raw record, read and written through ld and st. The client count
// is 16 bits wide, the other named fields 32.
constexpr size_t kWindow = 4;
constexpr size_t kClientCount = 8;
constexpr size_t kAttach = 12;
constexpr size_t kState = 16;
constexpr size_t kSize = 20;
} // namespace gd
constexpr uint32_t kStateStopped = 0;
constexpr uint32_t kStateRunning = 2;
// Set before a shut-down begins: managerRunning() then says no, although the window still exists.
constexpr uint32_t kStateClosing = 3;

// DSQ_PORTS_DATA: three records of 20 bytes. Bytes 2, 3 and 18 are padding
// in the protocol's layout; the manager keeps there the reply it expects
// (code, identifier hash, identifier length), so that a late reply does not
// answer the next request.
namespace pr {
constexpr size_t kChannel = 0;
constexpr size_t kExpectCode = 2;
constexpr size_t kExpectHash = 3;
constexpr size_t kTrapTable = 4;
// Counts the slots of the table, used or free. Slots are not removed one by one, so an index
// stored in a notification keeps its meaning until the whole table is freed.
constexpr size_t kTrapEntries = 8;
constexpr size_t kIndex = 10;
constexpr size_t kReplyState = 11;
constexpr size_t kReplyBlock = 12;
constexpr size_t kReplyLength = 16;
constexpr size_t kExpectIdLength = 18;
constexpr size_t kSize = 20;
} // namespace pr
enum ReplyState : BYTE {
  // The only state in which handleReply() accepts a packet. Whoever gives up on a reply must move
  // the record out of it, or a late packet would still be stored.
  REPLY_WAITING = 0,
  REPLY_DONE = 1,
  REPLY_DISCONNECTED = 2,
  REPLY_TIMEOUT = 3,
  REPLY_READ_ERROR = 4,
};

// Trap-table entry (28 bytes).
namespace te {
constexpr size_t kId = 0;
constexpr size_t kIdLength = 12;
constexpr size_t kHash = 14;
constexpr size_t kType = 15;
// Number of client notifications that point at this entry. At 0 the slot is free: locateObject()
// passes over it and DSQEnableNotification may fill it again.
constexpr size_t kNotifies = 16;
constexpr size_t kValueBlock = 20;
constexpr size_t kValueLength = 24;
constexpr size_t kSize = 28;
} // namespace te

// Client record (28 bytes). The callback field holds an id into the owning
// process's callback table.
namespace cr {
// Holds the port number plus one, so that 0 can mark a free record: port 2 is stored as 3. Every
// comparison and every way back to a port has to allow for that.
constexpr size_t kPort = 0;
constexpr size_t kWindow = 4;
constexpr size_t kMessage = 8;
constexpr size_t kCallback = 12;
constexpr size_t kNotifies = 16;
constexpr size_t kList = 20;
// Number of notifications in this client's list whose own fired flag is set. The two must change
// together, because a message is posted only when this count goes from 0 to 1.
constexpr size_t kFired = 24;
constexpr size_t kSize = 28;
} // namespace cr

// Notification (8 bytes).
namespace nt {
constexpr size_t kValue = 0;
// Index into the port's trap table, not an identifier; the identifier and the value are found
// through it.
constexpr size_t kEntry = 2;
constexpr size_t kFired = 4;
constexpr size_t kSize = 8;
} // namespace nt

// Goes through memcpy so that the read depends neither on the alignment of the address nor on the
// type the bytes were written with.
template <class T>
T ld(const uint8_t* p, size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
template <class T>
void st(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof v);
}

// What one process knows about its attachment. The pointers and handles here are valid in this
// process alone, which is why the shared records refer to callbacks by number.
struct ProcessState {
  // load() and detachProcess() take the global mutex while holding this lock. Code that holds the
  // global mutex must therefore not ask for this lock, or two threads could wait for each other.
  std::recursive_mutex lock;
  bool loaded = false;
  DWORD pid = 0;
  SECURITY_ATTRIBUTES attributes{};
  SECURITY_DESCRIPTOR descriptor{};
  MemAreaHandle area = 0;
  MemBlockHandle globalBlock = 0;
  MemBlockHandle portsBlock = 0;
  MemBlockHandle clientsKey = 0;
  uint8_t* global = nullptr;
  uint8_t* ports = nullptr;
  HANDLE portMutex[kPorts] = {};
  HANDLE initMutex = nullptr;
  HANDLE globalMutex = nullptr;
  HANDLE portHandle[kPorts] = {};
  std::map<uint32_t, DsqCallback> callbacks;
  // Starts at 1, because 0 in a client record means that the client has no callback.
  uint32_t nextCallback = 1;
  bool relayClass = false;
  uint32_t generation = 1;  // rises with every attach, so threads reference the clients' block afresh
};

ProcessState& ps() {
  static ProcessState s;
  return s;
}

std::mutex g_timingLock;
Timing g_timing;
std::atomic<CompanionStarter> g_starter{nullptr};

// The address of a static object serves as an instance value that is unique in the process; class
// registration and window creation must pass the same one.
HINSTANCE moduleInstance() {
  static char anchor;
  return reinterpret_cast<HINSTANCE>(&anchor);
}

bool take(HANDLE h, DWORD ms) {
  const DWORD r = WaitForSingleObject(h, ms);
  // A mutex left behind by a dead process is owned by the waiter all the same. Counting that as
  // failure would leave it held, since callers release only what they believe they took.
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

uint8_t* portRec(int port) { return ps().ports + static_cast<size_t>(port) * pr::kSize; }

bool load(ProcessState& s) {
  DBMSG_INIT("velmgmt");
  if (!SetSecurityAttributes(&s.attributes, &s.descriptor)) {
    return false;
  }
  char areaName[64];
  std::snprintf(areaName, sizeof areaName, "%s%s", "velmgmt", "DSQ_SHARED_MEM");
  BOOL created = 0;
  s.area = memCreateSharedArea(kAreaSize, areaName, kAreaFlags, &created);
  if (s.area == 0) {
    DBGMSG(DBG_ERROR, "DllMain: the shared area cannot be had\n");
    return false;
  }
  // The global and port records are locked here and stay locked until detachProcess(), so their
  // pointers can be kept. The client table is only referenced, since it can be resized and is
  // locked anew for each use.
  s.globalBlock = memAllocNamedBlock(s.area, gd::kSize, kGlobalName);
  s.global = s.globalBlock ? static_cast<uint8_t*>(memLockBlock(s.area, s.globalBlock)) : nullptr;
  s.portsBlock = memAllocNamedBlock(s.area, pr::kSize * kPorts, kPortsName);
  s.ports = s.portsBlock ? static_cast<uint8_t*>(memLockBlock(s.area, s.portsBlock)) : nullptr;
  s.clientsKey = memAllocNamedBlock(s.area, cr::kSize * kFirstClients, kClientsName);
  bool ok = s.global != nullptr && s.ports != nullptr && s.clientsKey != 0;
  for (int port = kPorts - 1; ok && port >= 0; --port) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", "DSQ_CHAN_MUTEX_", port);
    s.portMutex[port] = CreateMutexA(&s.attributes, FALSE, name);
    ok = s.portMutex[port] != nullptr;
  }
  if (ok) {
    s.initMutex = CreateMutexA(&s.attributes, FALSE, "velmgmtDSQ_INIT_MUTEX");
    s.globalMutex = CreateMutexA(&s.attributes, FALSE, "velmgmtDSQ_GLOBAL_MUTEX");
    ok = s.initMutex != nullptr && s.globalMutex != nullptr;
  }
  if (!ok) {
    DBGMSG(DBG_ERROR, "DllMain: GlobalData is NULL\n");
    for (HANDLE& h : s.portMutex) {
      if (h != nullptr) {
        CloseHandle(h);
      }
      h = nullptr;
    }
    if (s.initMutex != nullptr) {
      CloseHandle(s.initMutex);
    }
    if (s.globalMutex != nullptr) {
      CloseHandle(s.globalMutex);
    }
    s.initMutex = s.globalMutex = nullptr;
    if (s.global != nullptr) {
      memUnlockBlock(s.area, s.globalBlock);
    }
    if (s.ports != nullptr) {
      memUnlockBlock(s.area, s.portsBlock);
    }
    memReleaseSharedArea(s.area);
    s.area = 0;
    s.global = s.ports = nullptr;
    return false;
  }
  // The records are first touched under the global mutex. Only the process that created the area
  // clears them; a later one finds them in use and must leave the contents alone.
  take(s.globalMutex, INFINITE);
  if (created) {
    std::memset(s.global, 0, gd::kSize);
    st<uint16_t>(s.global, gd::kClientCount, kFirstClients);
    for (int port = 0; port < kPorts; ++port) {
      std::memset(portRec(port), 0, pr::kSize);
      portRec(port)[pr::kIndex] = static_cast<uint8_t>(port);
      // Needed after the clearing above, since REPLY_WAITING is 0 and a zeroed record would look
      // like one with a requester waiting.
      portRec(port)[pr::kReplyState] = REPLY_DONE;
    }
    if (auto* c = static_cast<uint8_t*>(memLockBlock(s.area, s.clientsKey))) {
      std::memset(c, 0, cr::kSize * kFirstClients);
      memUnlockBlock(s.area, s.clientsKey);
    }
  } else {
    // The creating process leaves the count at 0 and each later attach adds one. The matching step
    // in detachProcess() stops at 0 instead of wrapping.
    st<uint32_t>(s.global, gd::kAttach, ld<uint32_t>(s.global, gd::kAttach) + 1);
  }
  ReleaseMutex(s.globalMutex);
  s.pid = GetCurrentProcessId();
  ++s.generation;
  return true;
}

bool ensureLoaded() {
  ProcessState& s = ps();
  // Attaches on first use, and again in a forked child, which is known by a stored process id that
  // is not its own. A failed load leaves the flag false, so the next export tries again.
  std::lock_guard guard(s.lock);
  if (s.loaded && s.pid != GetCurrentProcessId()) {
    // A forked child: the parent's handles are not its own.
    s.loaded = false;
    s.callbacks.clear();
    s.relayClass = false;
    for (HANDLE& h : s.portHandle) {
      h = nullptr;
    }
  }
  if (!s.loaded) {
    s.loaded = load(s);
  }
  return s.loaded;
}

__attribute__((destructor)) void unloadAtExit() {
  // The process id check keeps a forked child that made no call of its own from detaching with the
  // parent's handles and lowering the shared count.
  if (ps().loaded && ps().pid == GetCurrentProcessId()) {
    detachProcess();
  }
}

// The global mutex for a scope.
class GlobalGuard {
public:
  // Declare it before any Clients or Block in the same scope: locals are destroyed in reverse
  // order, so the blocks are then unlocked while the mutex is still held.
  GlobalGuard() : m_held(take(ps().globalMutex, INFINITE)) {}
  ~GlobalGuard() {
    if (m_held) {
      ReleaseMutex(ps().globalMutex);
    }
  }
  GlobalGuard(const GlobalGuard&) = delete;
  GlobalGuard& operator=(const GlobalGuard&) = delete;

private:
  bool m_held;
};

// The client table, locked by name for a scope. A thread that never touched
// the named block has no lock record on it and could not lock it: each
// thread references it once (per attach) before its first lock.
class Clients {
public:
  Clients() {
    ProcessState& s = ps();
    thread_local uint32_t referenced = 0;
    thread_local DWORD referencedPid = 0;
    // The reference is noted only when the allocation succeeded, so after a failure the next
    // Clients object on this thread tries again.
    if (referenced != s.generation || referencedPid != s.pid) {
      if (memAllocNamedBlock(s.area, cr::kSize * kFirstClients, kClientsName) != 0) {
        referenced = s.generation;
        referencedPid = s.pid;
      }
    }
    m_p = static_cast<uint8_t*>(memLockNamedBlock(s.area, kClientsName));
    // The count is kept in the global record, not in the block. It becomes 0 when the lock failed,
    // so loops over count() do nothing.
    m_count = m_p != nullptr ? ld<uint16_t>(s.global, gd::kClientCount) : 0;
  }
  ~Clients() { release(); }
  void release() {
    if (m_p != nullptr) {
      memUnlockNamedBlock(ps().area, kClientsName);
      m_p = nullptr;
    }
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  uint16_t count() const { return m_count; }
  // Does no range check, and the pointer is good only while the table stays locked; grow() may
  // move the block and makes earlier pointers stale.
  uint8_t* rec(int index) const { return m_p + static_cast<size_t>(index) * cr::kSize; }
  explicit operator bool() const { return m_p != nullptr; }
  // The record of a client handle that is in use, or null.
  uint8_t* client(DWORD handle) const {
    // Only the low word counts, and it is the record index plus one: handle 3 means record 2, and
    // 0 is no client.
    const DWORD h = handle & 0xFFFF;
    if (m_p == nullptr || h == 0 || h > m_count) {
      return nullptr;
    }
    uint8_t* r = rec(static_cast<int>(h - 1));
    return r[cr::kPort] == 0 ? nullptr : r;
  }
  // Grows the table by one record; false when the block cannot grow.
  bool grow() {
    ProcessState& s = ps();
    // The table is resized unlocked and locked again afterwards. If it cannot grow, the old block
    // is locked once more and the old count stays in force.
    release();
    const uint16_t n = static_cast<uint16_t>(m_count + 1);
    if (memReAllocNamedBlock(s.area, cr::kSize * n, kClientsName) == 0) {
      m_p = static_cast<uint8_t*>(memLockNamedBlock(s.area, kClientsName));
      return false;
    }
    m_p = static_cast<uint8_t*>(memLockNamedBlock(s.area, kClientsName));
    if (m_p == nullptr) {
      return false;
    }
    // The new record is cleared before the count is raised, so no reader takes leftover bytes for
    // a client. Going from 6 to 7 clears record 6.
    std::memset(rec(m_count), 0, cr::kSize);
    m_count = n;
    st<uint16_t>(s.global, gd::kClientCount, n);
    return true;
  }

private:
  uint8_t* m_p = nullptr;
  uint16_t m_count = 0;
};

// An anonymous block of the area, locked for a scope.
class Block {
public:
  // A zero handle or a failed lock gives an empty object whose destructor does nothing, so users
  // test it before touching data().
  explicit Block(MemBlockHandle h) : m_h(h), m_p(h ? static_cast<uint8_t*>(memLockBlock(ps().area, h)) : nullptr) {}
  ~Block() {
    if (m_p != nullptr) {
      memUnlockBlock(ps().area, m_h);
    }
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

private:
  MemBlockHandle m_h;
  uint8_t* m_p;
};

MemBlockHandle newBlock(const void* bytes, size_t length) {
  // An empty value still gets a block of one byte, so that a handle of 0 can mean failure alone.
  // With null bytes the contents are left unset for the caller to fill.
  MemBlockHandle h = memAllocBlock(ps().area, static_cast<DWORD>(length < 1 ? 1 : length));
  if (h != 0 && length > 0 && bytes != nullptr) {
    Block b(h);
    if (!b) {
      memFreeBlock(ps().area, h);
      return 0;
    }
    std::memcpy(b.data(), bytes, length);
  }
  return h;
}

void freeBlock(MemBlockHandle h) {
  if (h != 0) {
    memFreeBlock(ps().area, h);
  }
}

// Under the global mutex: the trap table of a port.
struct TrapTable {
  int port;
  uint16_t entries() const { return ld<uint16_t>(portRec(port), pr::kTrapEntries); }
  MemBlockHandle handle() const { return ld<uint32_t>(portRec(port), pr::kTrapTable); }
};

int locateObject(int port, std::span<const BYTE> id) {
  TrapTable t{port};
  if (t.handle() == 0) {
    return -1;
  }
  Block b(t.handle());
  if (!b) {
    return -1;
  }
  // The stored hash rules out most slots cheaply, but length and bytes are compared as well, since
  // different identifiers can share a hash. The index found is reliable only under the global
  // mutex, as a slot may be reused once its count is 0.
  const BYTE hash = hashName(id);
  for (int i = 0; i < t.entries(); ++i) {
    const uint8_t* e = b.data() + static_cast<size_t>(i) * te::kSize;
    if (e[te::kHash] == hash && ld<uint16_t>(e, te::kIdLength) == id.size() && ld<uint16_t>(e, te::kNotifies) > 0 &&
        std::memcmp(e + te::kId, id.data(), id.size()) == 0) {
      return i;
    }
  }
  return -1;
}

// Under the global mutex: a copy of an entry's fields.
struct EntryCopy {
  // The identifier is a true copy and can be used after the global mutex is released. The value
  // handle is only borrowed: the block behind it may be freed as soon as the mutex is free.
  BYTE id[kDsqMaxIdentifier] = {};
  uint16_t idLength = 0;
  BYTE type = 0;
  uint16_t notifies = 0;
  MemBlockHandle value = 0;
  uint16_t valueLength = 0;
};

bool readEntry(int port, int index, EntryCopy& out) {
  TrapTable t{port};
  if (t.handle() == 0 || index < 0 || index >= t.entries()) {
    return false;
  }
  Block b(t.handle());
  if (!b) {
    return false;
  }
  const uint8_t* e = b.data() + static_cast<size_t>(index) * te::kSize;
  std::memcpy(out.id, e + te::kId, kDsqMaxIdentifier);
  out.idLength = ld<uint16_t>(e, te::kIdLength);
  out.type = e[te::kType];
  out.notifies = ld<uint16_t>(e, te::kNotifies);
  out.value = ld<uint32_t>(e, te::kValueBlock);
  out.valueLength = ld<uint16_t>(e, te::kValueLength);
  return true;
}

template <class Fn>
bool changeEntry(int port, int index, Fn fn) {
  TrapTable t{port};
  if (t.handle() == 0 || index < 0 || index >= t.entries()) {
    return false;
  }
  Block b(t.handle());
  if (!b) {
    return false;
  }
  // The table is locked while the function runs, so it may allocate or free value blocks but must
  // not resize the table. With no table or an index out of range the function is not called.
  fn(b.data() + static_cast<size_t>(index) * te::kSize);
  return true;
}

std::vector<BYTE> blockBytes(MemBlockHandle h, size_t length) {
  std::vector<BYTE> out;
  if (h == 0 || length == 0) {
    return out;
  }
  Block b(h);
  if (b) {
    out.assign(b.data(), b.data() + length);
  }
  return out;
}

void freeTrapTable(int port) {
  uint8_t* p = portRec(port);
  TrapTable t{port};
  if (t.handle() != 0) {
    {
      // The inner scope unlocks the table before the table's own block is freed. The cached values
      // must go first, since their handles are stored nowhere else.
      Block b(t.handle());
      for (int i = 0; b && i < t.entries(); ++i) {
        freeBlock(ld<uint32_t>(b.data() + static_cast<size_t>(i) * te::kSize, te::kValueBlock));
      }
    }
    freeBlock(t.handle());
  }
  st<uint32_t>(p, pr::kTrapTable, 0);
  st<uint16_t>(p, pr::kTrapEntries, 0);
}

bool anyClientOnPort(const Clients& c, int port) {
  for (int i = 0; i < c.count(); ++i) {
    if (c.rec(i)[cr::kPort] == port + 1) {
      return true;
    }
  }
  return false;
}

// The port's channel: opened with its first client (in any process).
int checkOpenPort(int port) {
  ProcessState& s = ps();
  if (port < 0 || port >= kPorts) {
    return DSQ_BAD_ARGUMENT;
  }
  // Holding the port mutex through the whole check lets one process open the channel while others
  // wait and then find it open.
  if (!take(s.portMutex[port], timing().portWaitMs)) {
    return DSQ_TIME_OUT;
  }
  int result = DSQ_SUCCESS;
  {
    std::lock_guard guard(s.lock);
    if (s.portHandle[port] == nullptr) {
      // The port handle belongs to this process, so it is fetched even when another process has
      // already opened the channel.
      s.portHandle[port] = CHXGetPortHandle(static_cast<BYTE>(port));
    }
    if (s.portHandle[port] == nullptr) {
      result = DSQ_CHANNEL_FAILED;
    }
  }
  if (result == DSQ_SUCCESS) {
    HWND manager = 0;
    bool open = false;
    {
      GlobalGuard g;
      open = ld<uint16_t>(portRec(port), pr::kChannel) != 0;
      manager = static_cast<HWND>(ld<uint32_t>(s.global, gd::kWindow));
    }
    if (!open) {
      DWORD size = kReplyCapacity;
      ChxChannelHandle channel = 0;
      BYTE level = 255;
      // The channel reports to the manager window whichever process opens it, and the port number
      // passed here returns as the wParam that DSQManWndProc reads.
      const int r = CHXOpenChannel(static_cast<BYTE>(port), kManagementSocket, CHX_PACKET_CHANNEL, &size, &channel,
                                   manager, DSQ_CHX_MESSAGE, static_cast<WORD>(port), nullptr, &level);
      GlobalGuard g;
      uint8_t* p = portRec(port);
      if (r != CHX_SUCCESS) {
        DBGMSG(DBG_ERROR, "iCheckOpenPort: the channel cannot be opened (%d)\n", r);
        st<uint16_t>(p, pr::kChannel, 0);
        result = DSQ_CHANNEL_FAILED;
      } else {
        st<uint16_t>(p, pr::kChannel, channel);
        // The handles are overwritten without being freed. That is right only because
        // checkClosePort() and processDisconnect() free the table and the reply block whenever
        // they clear the channel.
        st<uint32_t>(p, pr::kTrapTable, 0);
        st<uint16_t>(p, pr::kTrapEntries, 0);
        p[pr::kReplyState] = REPLY_DONE;
        st<uint32_t>(p, pr::kReplyBlock, 0);
        st<uint16_t>(p, pr::kReplyLength, 0);
      }
    }
  }
  ReleaseMutex(s.portMutex[port]);
  return result;
}

void releasePortHandle(int port) {
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  if (s.portHandle[port] != nullptr) {
    CHXReleasePortHandle(s.portHandle[port]);
    s.portHandle[port] = nullptr;
  }
}

// The channel closes when no client record names the port any more.
void checkClosePort(int port) {
  if (port < 0 || port >= kPorts) {
    return;
  }
  ChxChannelHandle channel = 0;
  {
    // The test for remaining clients and the clearing of the record happen under one hold of the
    // mutex. The channel number is kept aside and closed after the mutex is free.
    GlobalGuard g;
    uint8_t* p = portRec(port);
    channel = ld<uint16_t>(p, pr::kChannel);
    if (channel == 0) {
      return;
    }
    Clients c;
    if (!c || anyClientOnPort(c, port)) {
      // Zero here means that there is nothing to close, because another client still uses the port
      // or the client table could not be locked.
      channel = 0;
    } else {
      freeTrapTable(port);
      freeBlock(ld<uint32_t>(p, pr::kReplyBlock));
      st<uint32_t>(p, pr::kReplyBlock, 0);
      st<uint16_t>(p, pr::kReplyLength, 0);
      st<uint16_t>(p, pr::kChannel, 0);
    }
  }
  if (channel != 0) {
    CHXCloseChannel(channel);
  }
  releasePortHandle(port);
}

// One request and its reply (iWriteAndReadValue). With `examine` the reply
// is checked and its value copied to *value (at most `capacity` bytes);
// without, only its status is looked at. Result: the value length, 0
// (success without examining), or a negative code.
constexpr uint16_t kMatchCodeOnly = 0xFFFF;

int exchange(int port, std::span<const BYTE> message, bool examine, int capacity, std::vector<BYTE>* value,
             BYTE* type, std::vector<BYTE>* identifier = nullptr) {
  ProcessState& s = ps();
  {
    GlobalGuard g;
    // A quick refusal that avoids waiting for the port mutex. The channel is read again once that
    // mutex is held, since it may have closed during the wait.
    if (ld<uint16_t>(portRec(port), pr::kChannel) == 0) {
      return DSQ_READ_FAILED;
    }
  }
  const Timing t = timing();
  if (!take(s.portMutex[port], t.portWaitMs)) {
    return DSQ_TIME_OUT;
  }
  ChxChannelHandle channel = 0;
  {
    GlobalGuard g;
    uint8_t* p = portRec(port);
    channel = ld<uint16_t>(p, pr::kChannel);
    // The reply this request expects: its code, and its identifier.
    const std::span<const BYTE> id = message.size() >= 3 ? message.subspan(3, message[2]) : std::span<const BYTE>();
    // A reply carries its request's code with the top bit set, so request 0x05 would expect 0x85.
    // In the message, byte 2 is the identifier's length and the identifier follows from byte 3.
    p[pr::kExpectCode] = static_cast<uint8_t>(message[0] | 0x80);
    p[pr::kExpectHash] = hashName(id);
    // The reply to a get-next names another object: matched by its code.
    st<uint16_t>(p, pr::kExpectIdLength,
                 message[0] == DSQ_GET_NEXT_REQUEST ? kMatchCodeOnly : static_cast<uint16_t>(id.size()));
    // A reply left over from an earlier exchange is thrown away before the state says that a new
    // one is awaited.
    freeBlock(ld<uint32_t>(p, pr::kReplyBlock));
    st<uint32_t>(p, pr::kReplyBlock, 0);
    st<uint16_t>(p, pr::kReplyLength, 0);
    p[pr::kReplyState] = REPLY_WAITING;  // before the write: an early reply is kept
  }
  if (channel == 0) {
    ReleaseMutex(s.portMutex[port]);
    return DSQ_READ_FAILED;
  }
  DBGMSG(DBG_INFO, "    Sent     %zu bytes, code %02X\n", message.size(), message[0]);
  const int written = CHXWrite(channel, message.data(), static_cast<int>(message.size()), 0, 0);
  BYTE state = REPLY_WAITING;
  std::vector<BYTE> reply;
  if (written != static_cast<int>(message.size())) {
    GlobalGuard g;
    // Leaving the waiting state matters even though nothing was sent in full: the manager will
    // then ignore whatever still arrives for this request.
    portRec(port)[pr::kReplyState] = REPLY_DONE;
    ReleaseMutex(s.portMutex[port]);
    return DSQ_BAD_REPLY;
  }
  // The elapsed time is an unsigned difference and survives the wrap of the tick counter: from
  // 0xFFFFFFF0 to 0x10 it is 32 ms.
  const DWORD start = GetTickCount();
  while (true) {
    {
      GlobalGuard g;
      uint8_t* p = portRec(port);
      state = p[pr::kReplyState];
      if (state == REPLY_WAITING && GetTickCount() - start >= t.replyWaitMs) {
        state = REPLY_TIMEOUT;
        // The timeout is written into the record under the same mutex that handleReply() uses. A
        // reply is thus either taken in time or dropped, and cannot be left for the next
        // requester.
        p[pr::kReplyState] = REPLY_TIMEOUT;
      }
      if (state != REPLY_WAITING) {
        const MemBlockHandle h = ld<uint32_t>(p, pr::kReplyBlock);
        // The reply is copied and its block freed before the port mutex is released, so parsing
        // below works on private bytes while the next requester may already be writing.
        reply = blockBytes(h, ld<uint16_t>(p, pr::kReplyLength));
        freeBlock(h);
        st<uint32_t>(p, pr::kReplyBlock, 0);
        st<uint16_t>(p, pr::kReplyLength, 0);
        break;
      }
    }
    Sleep(t.pollStepMs);
  }
  ReleaseMutex(s.portMutex[port]);
  switch (state) {
  case REPLY_DISCONNECTED: return DSQ_LINK_LOST;
  case REPLY_TIMEOUT: return DSQ_TIME_OUT;
  case REPLY_READ_ERROR: return DSQ_READ_FAILED;
  default: break;
  }
  if (!examine) {
    // The status still counts: a refused request is not a success.
    if (reply.size() < 2) {
      return DSQ_BAD_REPLY;
    }
    // Byte 1 of a reply is its status, and values from 0x80 up are refusals, turned into an error
    // code by statusCode().
    return reply[1] >= 0x80 ? statusCode(reply[1]) : 0;
  }
  ReplyParts parts;
  const int rc = parseReply(reply, parts);
  if (rc < 0) {
    return rc;
  }
  if (static_cast<int>(parts.value.length) > capacity) {
    return DSQ_BUFFER_TOO_SMALL;
  }
  if (type != nullptr) {
    *type = parts.value.type;
  }
  if (value != nullptr) {
    value->assign(reply.begin() + static_cast<long>(parts.value.at), reply.begin() + static_cast<long>(parts.value.end()));
  }
  if (identifier != nullptr) {
    identifier->assign(reply.begin() + static_cast<long>(parts.identifier.at),
                       reply.begin() + static_cast<long>(parts.identifier.end()));
  }
  return static_cast<int>(parts.value.length);
}

// Under the global mutex. Who is to be told what, once the mutex is free.
struct Tell {
  HWND window = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool closeRelay = false;
};

void tellClient(uint8_t* rec, int index, WORD event, std::vector<Tell>& out) {
  const HWND window = static_cast<HWND>(ld<uint32_t>(rec, cr::kWindow));
  // A client without a window, or whose window is gone, is skipped; its fired count and its record
  // are still kept up by the caller.
  if (window == 0 || !IsWindow(window)) {
    return;
  }
  const bool callback = ld<uint32_t>(rec, cr::kCallback) != 0;
  Tell t;
  t.window = window;
  t.message = callback ? WM_DSQ_CALLBACK : ld<uint16_t>(rec, cr::kMessage);
  // The high word is the record index, one less than the client handle, and the low word is the
  // event. Index 2 therefore gives 0x0002 in the high word for handle 3.
  t.lParam = static_cast<LPARAM>(static_cast<DWORD>(index) << 16 | event);
  if (callback && event == DSQ_EVENT_LINK_LOST) {
    // Posted, not sent: the relay window's thread may be the one waiting
    // for a reply, and the message must not wait for it.
    t.closeRelay = true;
  }
  out.push_back(t);
}

void deliver(const std::vector<Tell>& tells) {
  for (const Tell& t : tells) {
    // Called with the global mutex free. The notice is posted before WM_CLOSE, so the relay window
    // handles it, and the callback runs, before the window goes away.
    PostMessageA(t.window, t.message, t.wParam, t.lParam);
    if (t.closeRelay) {
      PostMessageA(t.window, WM_CLOSE, 0, 0);
    }
  }
}

// Under the global mutex: a client's notification list.
struct Notes {
  uint8_t* rec;
  uint16_t count() const { return ld<uint16_t>(rec, cr::kNotifies); }
  MemBlockHandle handle() const { return ld<uint32_t>(rec, cr::kList); }
};

// Returns a position that is good only until the next dropNote() on this list, because that moves
// the last notification into the gap.
int findNote(uint8_t* rec, int entry) {
  Notes n{rec};
  if (n.handle() == 0) {
    return -1;
  }
  Block b(n.handle());
  for (int i = 0; b && i < n.count(); ++i) {
    if (ld<uint16_t>(b.data() + static_cast<size_t>(i) * nt::kSize, nt::kEntry) == entry) {
      return i;
    }
  }
  return -1;
}

// Drops the notification at `pos` of a client's list (the last one moves
// into its place). Under the global mutex.
void dropNote(uint8_t* rec, int pos) {
  Notes n{rec};
  const uint16_t count = n.count();
  if (n.handle() == 0 || pos < 0 || pos >= count) {
    return;
  }
  {
    Block b(n.handle());
    if (!b) {
      return;
    }
    uint8_t* at = b.data() + static_cast<size_t>(pos) * nt::kSize;
    // An unread notification also counts in the client's fired total, so dropping it has to lower
    // that total; otherwise the total would promise a value nobody can read.
    if (ld<uint32_t>(at, nt::kFired) != 0) {
      const uint16_t fired = ld<uint16_t>(rec, cr::kFired);
      if (fired > 0) {
        st<uint16_t>(rec, cr::kFired, static_cast<uint16_t>(fired - 1));
      }
    }
    // Dropping position 0 of a list of three copies position 2 over it. The order of the list is
    // not kept, and nothing here relies on it.
    if (pos != count - 1) {
      std::memcpy(at, b.data() + static_cast<size_t>(count - 1) * nt::kSize, nt::kSize);
    }
  }
  if (count == 1) {
    freeBlock(n.handle());
    st<uint32_t>(rec, cr::kList, 0);
  } else {
    const MemBlockHandle h = memReAllocBlock(ps().area, n.handle(), static_cast<DWORD>((count - 1) * nt::kSize));
    // If the block cannot be shrunk, the larger one stays in use. The count still goes down, so
    // the spare record at the end is simply not looked at.
    if (h != 0) {
      st<uint32_t>(rec, cr::kList, h);
    }
  }
  st<uint16_t>(rec, cr::kNotifies, static_cast<uint16_t>(count - 1));
}

// Lowers an entry's count; frees its cached value at 0. Under the global mutex.
uint16_t lowerEntry(int port, int entry) {
  uint16_t left = 0;
  changeEntry(port, entry, [&](uint8_t* e) {
    uint16_t n = ld<uint16_t>(e, te::kNotifies);
    left = n > 0 ? static_cast<uint16_t>(n - 1) : 0;
    st<uint16_t>(e, te::kNotifies, left);
    // The last watcher takes the cached value with it, but the slot stays in the table, so indices
    // held by other notifications remain right.
    if (left == 0) {
      freeBlock(ld<uint32_t>(e, te::kValueBlock));
      st<uint32_t>(e, te::kValueBlock, 0);
      st<uint16_t>(e, te::kValueLength, 0);
    }
  });
  return left;
}

// Removes a client's notification on an entry (iRemoveNotify); with `send`
// the last one of the entry asks the printer to stop its traps.
int removeNotify(DWORD handle, int entry, bool send) {
  int port = -1;
  EntryCopy e;
  uint16_t left = 0;
  {
    GlobalGuard g;
    Clients c;
    uint8_t* rec = c.client(handle);
    if (rec == nullptr) {
      return DSQ_BAD_ARGUMENT;
    }
    port = rec[cr::kPort] - 1;
    const int pos = findNote(rec, entry);
    if (pos < 0 || !readEntry(port, entry, e)) {
      return DSQ_SUCCESS;
    }
    // Works out what the count would become without changing it. While others still watch, or when
    // no request is wanted, the change is purely local; the last watcher first has to ask the
    // printer.
    left = e.notifies > 0 ? static_cast<uint16_t>(e.notifies - 1) : 0;
    if (!send || left > 0) {
      lowerEntry(port, entry);
      dropNote(rec, pos);
      return DSQ_SUCCESS;
    }
  }
  BYTE message[kDsqMaxIdentifier + 3];
  const int n = buildRequest(DSQ_DISABLE_TRAP_REQUEST, {e.id, e.idLength}, message, sizeof message);
  const int rc = n < 0 ? n : exchange(port, {message, static_cast<size_t>(n)}, false, 0, nullptr, nullptr);
  // By now the disconnect handling has ended the notifications and detached the client, so there
  // is nothing left here to remove.
  if (rc == DSQ_LINK_LOST) {
    return rc;
  }
  GlobalGuard g;
  Clients c;
  // The global mutex was free during the exchange, so the record, the channel and the notification
  // are all looked up again. Apart from a lost link, a failed request still ends the notification
  // and its code is returned.
  uint8_t* rec = c.client(handle);
  if (rec == nullptr || ld<uint16_t>(portRec(port), pr::kChannel) == 0) {
    return DSQ_LINK_LOST;
  }
  const int pos = findNote(rec, entry);
  if (pos >= 0) {
    lowerEntry(port, entry);
    dropNote(rec, pos);
  }
  return rc < 0 ? rc : 0;
}

void removeAllNotes(uint8_t* rec, int port) {
  Notes n{rec};
  // Takes position 0 each time, as dropNote() refills it from the end. No request goes to the
  // printer, so this can run on the manager's own thread and under the global mutex.
  while (n.count() > 0 && n.handle() != 0) {
    int entry = 0;
    {
      Block b(n.handle());
      if (!b) {
        break;
      }
      entry = ld<uint16_t>(b.data(), nt::kEntry);
    }
    lowerEntry(port, entry);
    dropNote(rec, 0);
  }
  // Clears what is left if the loop stopped early because the list could not be locked, so that
  // the record does not keep a handle to a freed block.
  freeBlock(n.handle());
  st<uint32_t>(rec, cr::kList, 0);
  st<uint16_t>(rec, cr::kNotifies, 0);
  st<uint16_t>(rec, cr::kFired, 0);
}

void forgetCallback(uint32_t id) {
  if (id == 0) {
    return;
  }
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  s.callbacks.erase(id);
}

// The lost link of a port: every notification ends, the clients are told
// and detached, a waiting requester gets -10.
void processDisconnect(int port, bool tell) {
  std::vector<Tell> tells;
  {
    GlobalGuard g;
    uint8_t* p = portRec(port);
    // First the requester, so that nothing below waits on it.
    freeBlock(ld<uint32_t>(p, pr::kReplyBlock));
    st<uint32_t>(p, pr::kReplyBlock, 0);
    st<uint16_t>(p, pr::kReplyLength, 0);
    p[pr::kReplyState] = REPLY_DISCONNECTED;
    Clients c;
    for (int i = 0; c && i < c.count(); ++i) {
      uint8_t* rec = c.rec(i);
      if (rec[cr::kPort] != port + 1) {
        continue;
      }
      // Has to run before the trap table is freed below, since each notification lowers the count
      // of an entry in that table.
      removeAllNotes(rec, port);
      if (tell) {
        tellClient(rec, i, DSQ_EVENT_LINK_LOST, tells);
        // Only the port byte is cleared. The window and callback id stay in the record, because
        // DSQManWndProc needs them to match the link-lost message that is posted afterwards.
        rec[cr::kPort] = 0;
      }
    }
    freeTrapTable(port);
    st<uint16_t>(p, pr::kChannel, 0);
  }
  deliver(tells);
}

// A changed value from the printer (a TRAP_REQUEST, or a SET_REPLY's echo):
// the cache is updated and, for a trap, the watching clients are told once
// per batch.
void handleNewValue(int port, std::span<const BYTE> packet, bool trap) {
  // The groups of a trap start right after the code byte. A set reply has a status in between, so
  // its groups start at byte 2, and a refused set leaves the cache untouched.
  size_t from = 1;
  if (!trap) {
    if (packet.size() < 2 || packet[1] >= 0x80) {
      return;
    }
    from = 2;
  }
  std::vector<Tell> tells;
  {
    GlobalGuard g;
    Clients c;
    const bool good = forEachGroup(packet, from, [&](std::span<const BYTE> id, const Item& value) {
      const int entry = locateObject(port, id);
      // A value for an object nobody watches is passed over, since only watched objects have a
      // cache entry.
      if (entry < 0) {
        return;
      }
      changeEntry(port, entry, [&](uint8_t* e) {
        MemBlockHandle h = ld<uint32_t>(e, te::kValueBlock);
        // A value of the same length is written over the old one in place. Any other length needs
        // a new block, and if none can be had the stored length becomes 0 to match the missing
        // block.
        if (ld<uint16_t>(e, te::kValueLength) != value.length || h == 0) {
          freeBlock(h);
          h = newBlock(nullptr, value.length);
          st<uint32_t>(e, te::kValueBlock, h);
          st<uint16_t>(e, te::kValueLength, static_cast<uint16_t>(h != 0 ? value.length : 0));
        }
        if (h != 0 && value.length > 0) {
          Block b(h);
          if (b) {
            std::memcpy(b.data(), packet.data() + value.at, value.length);
          }
        }
      });
      if (!trap || !c) {
        return;
      }
      for (int i = 0; i < c.count(); ++i) {
        uint8_t* rec = c.rec(i);
        if (rec[cr::kPort] != port + 1) {
          continue;
        }
        const int pos = findNote(rec, entry);
        if (pos < 0) {
          continue;
        }
        Block b(Notes{rec}.handle());
        uint8_t* n = b ? b.data() + static_cast<size_t>(pos) * nt::kSize : nullptr;
        // A notification that is already fired is not counted twice: the client has yet to read it
        // and will then get the newest value from the cache.
        if (n == nullptr || ld<uint32_t>(n, nt::kFired) != 0) {
          continue;
        }
        st<uint32_t>(n, nt::kFired, 1);
        const uint16_t fired = static_cast<uint16_t>(ld<uint16_t>(rec, cr::kFired) + 1);
        st<uint16_t>(rec, cr::kFired, fired);
        // One message covers a whole batch. If two watched objects change, the first raises the
        // count to 1 and posts, the second raises it to 2 silently; the client is expected to call
        // DSQReadTrap until it returns 0.
        if (fired == 1) {
          tellClient(rec, i, DSQ_EVENT_TRAP, tells);
        }
      }
    });
    if (!good) {
      DBGMSG(DBG_ERROR, "Trap request syntax is bad, no notice sent\n");
    }
  }
  deliver(tells);
  // The trap is answered after the mutex is released and the clients are told, also when its
  // groups could not be parsed.
  if (trap) {
    ChxChannelHandle channel = 0;
    {
      GlobalGuard g;
      channel = ld<uint16_t>(portRec(port), pr::kChannel);
    }
    const BYTE answer[2] = {TRAP_REPLY, 0x00};
    if (channel == 0 || CHXWrite(channel, answer, 2, 0, 0) != 2) {
      DBGMSG(DBG_ERROR, "HandleNewValue: the trap reply was not written\n");
    }
  }
}

// A reply for the waiting requester, when it is the one it waits for.
void handleReply(int port, std::span<const BYTE> packet) {
  GlobalGuard g;
  uint8_t* p = portRec(port);
  bool wanted = p[pr::kReplyState] == REPLY_WAITING && packet[0] == p[pr::kExpectCode];
  Item id;
  // The record has room only for the length and hash of the awaited identifier, so those two are
  // compared. A packet from which no identifier can be taken is judged by its code alone.
  if (wanted && ld<uint16_t>(p, pr::kExpectIdLength) != kMatchCodeOnly && replyIdentifier(packet, id)) {
    const auto ident = packet.subspan(id.at, id.length);
    wanted = ident.size() == ld<uint16_t>(p, pr::kExpectIdLength) && hashName(ident) == p[pr::kExpectHash];
  }
  if (!wanted) {
    DBGMSG(DBG_INFO, "Nobody was waiting for a reply\n");
    return;
  }
  const MemBlockHandle h = newBlock(packet.data(), packet.size());
  if (h == 0) {
    // Failing at once wakes the requester at its next poll instead of letting it run into the full
    // timeout.
    p[pr::kReplyState] = REPLY_READ_ERROR;
    return;
  }
  freeBlock(ld<uint32_t>(p, pr::kReplyBlock));
  st<uint32_t>(p, pr::kReplyBlock, h);
  st<uint16_t>(p, pr::kReplyLength, static_cast<uint16_t>(packet.size()));
  p[pr::kReplyState] = REPLY_DONE;
}

void onChannelMessage(int port, LPARAM lParam) {
  const WORD event = static_cast<WORD>(lParam & 0xFFFF);
  if (event == CHX_DISCONNECT) {
    processDisconnect(port, true);
    return;
  }
  if (event != CHX_READ_PACKET) {
    return;
  }
  // The message packs the event into the low word and the number of waiting bytes into the high
  // word: 0x0020 in the high word announces 32 bytes.
  const size_t length = static_cast<size_t>((lParam >> 16) & 0xFFFF);
  ChxChannelHandle channel = 0;
  {
    GlobalGuard g;
    channel = ld<uint16_t>(portRec(port), pr::kChannel);
  }
  std::vector<BYTE> packet(length < 1 ? 1 : length);
  const int got = channel == 0 ? -1 : CHXRead(channel, packet.data(), static_cast<int>(packet.size()), 0, 0);
  // A short or failed read cannot be matched to a request, so whoever is waiting on this port is
  // given a read error.
  if (got <= 0 || static_cast<size_t>(got) < length) {
    GlobalGuard g;
    if (portRec(port)[pr::kReplyState] == REPLY_WAITING) {
      portRec(port)[pr::kReplyState] = REPLY_READ_ERROR;
    }
    return;
  }
  packet.resize(static_cast<size_t>(got));
  DBGMSG(DBG_INFO, "    Received %zu bytes, code %02X\n", packet.size(), packet[0]);
  switch (packet[0]) {
  case TRAP_REQUEST: handleNewValue(port, packet, true); break;
  case SET_REPLY:
    // The cache is updated before the requester is released, so a read of a watched object right
    // after the set already finds the new value.
    handleNewValue(port, packet, false);
    handleReply(port, packet);
    break;
  case GET_REPLY:
  case GET_NEXT_REPLY:
  case ENABLE_TRAP_REPLY:
  case DISABLE_TRAP_REPLY: handleReply(port, packet); break;
  default: break;
  }
}

bool registerClassHere() {
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  if (s.relayClass) {
    return true;
  }
  WNDCLASSA wc{};
  // Manager and relay windows share this class and window procedure; which of the two a window is
  // gets decided there by comparing it with the recorded manager window.
  wc.lpfnWndProc = DSQManWndProc;
  wc.hInstance = moduleInstance();
  wc.lpszClassName = kClassName;
  s.relayClass = RegisterClassA(&wc) != 0;
  return s.relayClass;
}

bool managerRunning() {
  GlobalGuard g;
  const HWND w = static_cast<HWND>(ld<uint32_t>(ps().global, gd::kWindow));
  // The window is checked as well as the state, because a manager that died without shutting down
  // leaves the state at running.
  return ld<uint32_t>(ps().global, gd::kState) == kStateRunning && w != 0 && IsWindow(w);
}

// Starts the manager unless it runs. On success the init mutex stays held
// (the caller releases it once its channel is open, so the companion cannot
// close in between).
int initManager() {
  ProcessState& s = ps();
  const Timing t = timing();
  if (!take(s.initMutex, t.initWaitMs)) {
    return DSQ_READ_FAILED;
  }
  int result = DSQ_SUCCESS;
  if (!managerRunning()) {
    {
      // A manager that died with its companion is not running.
      GlobalGuard g;
      // Clears what a dead manager left behind, so the waiting loops below react only to a window
      // recorded by the new one.
      st<uint32_t>(s.global, gd::kState, kStateStopped);
      st<uint32_t>(s.global, gd::kWindow, 0);
    }
    result = DSQ_READ_FAILED;
    if (CompanionStarter starter = g_starter.load(); starter != nullptr) {
      // The starter's companion runs on a thread of this process: its start
      // is waited for in real time, whatever clock the caller runs on.
      if (starter()) {
        for (DWORD waited = 0; waited < t.initWaitMs; ++waited) {
          if (managerRunning()) {
            result = DSQ_SUCCESS;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    } else {
      // Without a starter in this process the companion is launched as a program, and its manager
      // is noticed only when it appears in the shared global record.
      char commandLine[] = "velshadow.EXE";
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                         &startup, &info)) {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < t.initWaitMs) {
          if (managerRunning()) {
            result = DSQ_SUCCESS;
            break;
          }
          if (WaitForInputIdle(info.hProcess, 10) == WAIT_FAILED) {
            Sleep(10);
          }
          Sleep(10);
        }
        // Closing these handles does not end the companion; it only gives up this process's
        // references to it.
        CloseHandle(info.hProcess);
        if (info.hThread != nullptr) {
          CloseHandle(info.hThread);
        }
      }
    }
  }
  if (result != DSQ_SUCCESS) {
    // The mutex is released here only on failure. After a success the caller owns it and has to
    // release it on each of its own paths.
    ReleaseMutex(s.initMutex);
  }
  return result;
}

struct ClientView {
  int port = -1;
  HWND window = 0;
};

// Checks a client handle: its port, or -1 for an invalid client.
ClientView clientOf(DWORD handle) {
  // The result is a snapshot: once the mutex is free the record may be released or reused, so
  // callers that change it look the client up again.
  ClientView v;
  GlobalGuard g;
  Clients c;
  if (uint8_t* rec = c.client(handle)) {
    v.port = rec[cr::kPort] - 1;
    v.window = static_cast<HWND>(ld<uint32_t>(rec, cr::kWindow));
  }
  return v;
}

// The upper bound also protects the fixed arrays and the trap entry into which identifiers are
// copied.
bool idOk(const BYTE* id, int length) { return id != nullptr && length >= 1 && length <= kDsqMaxIdentifier; }

} // namespace

void setTiming(const Timing& t) {
  // exchange() and initManager() take one copy at their start, so a change made here does not
  // affect a wait that is already running.
  std::lock_guard guard(g_timingLock);
  g_timing = t;
}
Timing timing() {
  std::lock_guard guard(g_timingLock);
  return g_timing;
}
void setCompanionStarter(CompanionStarter starter) { g_starter = starter; }

void detachProcess() {
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  if (!s.loaded || s.pid != GetCurrentProcessId()) {
    return;
  }
  if (take(s.globalMutex, INFINITE)) {
    // The count is lowered while the global record is still mapped and locked; everything after
    // this takes those away.
    const uint32_t attach = ld<uint32_t>(s.global, gd::kAttach);
    st<uint32_t>(s.global, gd::kAttach, attach > 0 ? attach - 1 : 0);
    ReleaseMutex(s.globalMutex);
  }
  // The order matters: the locks held since load() are dropped first, then the named references,
  // then the area itself, through which both earlier steps have to go.
  memUnlockBlock(s.area, s.globalBlock);
  memUnlockBlock(s.area, s.portsBlock);
  memFreeNamedBlock(s.area, kGlobalName);
  memFreeNamedBlock(s.area, kPortsName);
  memFreeNamedBlock(s.area, kClientsName);
  memReleaseSharedArea(s.area);
  s.area = 0;
  s.global = s.ports = nullptr;
  for (HANDLE& h : s.portMutex) {
    CloseHandle(h);
    h = nullptr;
  }
  CloseHandle(s.initMutex);
  CloseHandle(s.globalMutex);
  s.initMutex = s.globalMutex = nullptr;
  for (HANDLE& h : s.portHandle) {
    h = nullptr;  // the link's own detach lets go of them
  }
  s.callbacks.clear();
  s.loaded = false;
}

int getNextObject(DWORD client, const BYTE* id, int idLength, BYTE* nextId, int* nextIdLength, BYTE* value, int size,
                  BYTE* type) {
  if (!ensureLoaded() || !idOk(id, idLength) || nextId == nullptr || nextIdLength == nullptr || value == nullptr ||
      size <= 0 || type == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  const ClientView v = clientOf(client);
  if (v.port < 0) {
    return DSQ_BAD_ARGUMENT;
  }
  BYTE message[kDsqMaxIdentifier + 3];
  const int n = buildRequest(DSQ_GET_NEXT_REQUEST, {id, static_cast<size_t>(idLength)}, message, sizeof message);
  if (n < 0) {
    return n;
  }
  BYTE valueType = 0;
  std::vector<BYTE> bytes;
  std::vector<BYTE> next;
  const int rc = exchange(v.port, {message, static_cast<size_t>(n)}, true, kReplyCapacity, &bytes, &valueType, &next);
  if (rc < 0) {
    return rc;
  }
  // An identifier of odd length is refused before it is copied, so the caller's buffer needs room
  // for kDsqMaxIdentifier bytes and no more.
  if (next.empty() || next.size() > kDsqMaxIdentifier) {
    return DSQ_BAD_REPLY;
  }
  // The next identifier and its type are handed over before the value is decoded, so a negative
  // result from decodeValue() still leaves them set.
  std::memcpy(nextId, next.data(), next.size());
  *nextIdLength = static_cast<int>(next.size());
  *type = valueType;
  return decodeValue(valueType, bytes, value, size);
}

} // namespace vel::dsq

using namespace vel::dsq;

int DSQRegister(BYTE port, HWND window, UINT message, DsqCallback callback, WORD* client) {
  if (client != nullptr) {
    *client = 0;
  }
  if (port > 2 || client == nullptr || !ensureLoaded()) {
    return DSQ_BAD_ARGUMENT;
  }
  const int init = initManager();
  if (init < 0) {
    return init;
  }
  ProcessState& s = ps();
  // initManager() returned with the init mutex held. This object releases it at every return
  // below, and so only after the channel is open or the registration has failed.
  struct InitHeld {
    HANDLE mutex;
    ~InitHeld() { ReleaseMutex(mutex); }
  } held{s.initMutex};
  int index = -1;
  {
    GlobalGuard g;
    Clients c;
    if (!c) {
      return DSQ_NO_MEMORY;
    }
    for (int i = 0; i < c.count(); ++i) {
      if (c.rec(i)[cr::kPort] == 0) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      if (!c.grow()) {
        return DSQ_NO_MEMORY;
      }
      index = c.count() - 1;
    }
    uint8_t* rec = c.rec(index);
    std::memset(rec, 0, cr::kSize);
    // Claiming the record before the channel is opened keeps others from taking it, and makes
    // checkClosePort() in any process see that the port is in use.
    rec[cr::kPort] = static_cast<uint8_t>(port + 1);
  }
  // Undoes the claim when a later step fails. It looks the table up again because the global mutex
  // has been free since the record was taken.
  auto freeRecord = [&] {
    GlobalGuard g;
    Clients c;
    if (c && index < c.count()) {
      std::memset(c.rec(index), 0, cr::kSize);
    }
  };
  const int open = checkOpenPort(port);
  if (open < 0) {
    freeRecord();
    return open;
  }
  HWND notify = window;
  uint32_t callbackId = 0;
  // A client with a callback and no window gets a hidden relay window, which receives the messages
  // and calls the function. With neither, the record has no window and DSQEnableNotification will
  // refuse it.
  if (window == 0 && callback != nullptr) {
    HWND relay = 0;
    if (registerClassHere()) {
      relay = CreateWindowExA(0, kClassName, "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, moduleInstance(), nullptr);
    }
    if (relay == 0) {
      freeRecord();
      // The channel may have been opened just for this client; with its record freed, the port
      // closes unless others use it.
      checkClosePort(port);
      return DSQ_READ_FAILED;
    }
    std::lock_guard guard(s.lock);
    callbackId = s.nextCallback++;
    s.callbacks[callbackId] = callback;
    notify = relay;
  }
  {
    GlobalGuard g;
    Clients c;
    uint8_t* rec = c ? c.rec(index) : nullptr;
    if (rec == nullptr) {
      return DSQ_NO_MEMORY;
    }
    st<uint32_t>(rec, cr::kWindow, static_cast<uint32_t>(notify));
    // Callback clients store 0 here, since tellClient() uses WM_DSQ_CALLBACK for them instead of a
    // message of their own.
    st<uint16_t>(rec, cr::kMessage, static_cast<uint16_t>(window != 0 ? message : 0));
    st<uint32_t>(rec, cr::kCallback, callbackId);
  }
  *client = static_cast<WORD>(index + 1);
  return DSQ_SUCCESS;
}

void DSQUnRegister(DWORD client) {
  if (!ensureLoaded()) {
    return;
  }
  const ClientView v = clientOf(client);
  if (v.port < 0) {
    return;
  }
  // Front to back, each with its disable request; a lost link ends the
  // requests and the rest go without.
  while (true) {
    int entry = -1;
    {
      GlobalGuard g;
      Clients c;
      uint8_t* rec = c.client(client);
      if (rec == nullptr || Notes{rec}.count() == 0) {
        break;
      }
      // Only the index of the first notification is fetched under the lock. Removing it may wait
      // for the printer, which must not happen while the global mutex is held.
      Block b(Notes{rec}.handle());
      if (!b) {
        break;
      }
      entry = ld<uint16_t>(b.data(), nt::kEntry);
    }
    if (removeNotify(client, entry, true) == DSQ_LINK_LOST) {
      break;
    }
  }
  uint32_t callbackId = 0;
  HWND relay = 0;
  {
    GlobalGuard g;
    Clients c;
    uint8_t* rec = c.client(client);
    if (rec == nullptr) {
      return;
    }
    // Ends what the loop above left, for instance after a lost link, this time without requests.
    removeAllNotes(rec, v.port);
    callbackId = ld<uint32_t>(rec, cr::kCallback);
    relay = callbackId != 0 ? static_cast<HWND>(ld<uint32_t>(rec, cr::kWindow)) : 0;
    std::memset(rec, 0, cr::kSize);
  }
  // The callback is forgotten before the relay window is destroyed, so a message still on its way
  // finds no function to call.
  forgetCallback(callbackId);
  if (relay != 0 && IsWindow(relay)) {
    DestroyWindow(relay);
  }
  // Comes after the record was cleared; while the record still named the port, the channel would
  // count as used.
  checkClosePort(v.port);
}

int DSQGetObjectValue(DWORD client, const BYTE* id, int idLength, BYTE* buffer, int size, BYTE* type, int* length) {
  if (!ensureLoaded()) {
    return DSQ_BAD_ARGUMENT;
  }
  const ClientView v = clientOf(client);
  if (v.port < 0 || !idOk(id, idLength) || buffer == nullptr || size <= 0 || type == nullptr || length == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  const std::span<const BYTE> ident(id, static_cast<size_t>(idLength));
  {
    // A watched object is answered from the cache.
    GlobalGuard g;
    // No request is sent in this case: traps and set replies keep the cached value current while
    // somebody watches the object. An error in decoding it is returned as it is, without asking
    // the printer instead.
    const int entry = locateObject(v.port, ident);
    EntryCopy e;
    if (entry >= 0 && readEntry(v.port, entry, e)) {
      const std::vector<BYTE> cached = blockBytes(e.value, e.valueLength);
      const int n = decodeValue(e.type, cached, buffer, size);
      if (n < 0) {
        return n;
      }
      *type = e.type;
      *length = n;
      return n;
    }
  }
  BYTE message[kDsqMaxIdentifier + 3];
  const int n = buildRequest(DSQ_GET_REQUEST, ident, message, sizeof message);
  if (n < 0) {
    return n;
  }
  std::vector<BYTE> value;
  BYTE valueType = 0;
  // Here the object is not watched, so the value comes from the printer and is not cached. Type
  // and length are written only after it has been decoded.
  const int rc = exchange(v.port, {message, static_cast<size_t>(n)}, true, kReplyCapacity, &value, &valueType);
  if (rc < 0) {
    return rc;
  }
  const int decoded = decodeValue(valueType, value, buffer, size);
  if (decoded < 0) {
    return decoded;
  }
  *type = valueType;
  *length = decoded;
  return decoded;
}

int DSQSetObjectValue(DWORD client, const BYTE* id, int idLength, const BYTE* value, BYTE type, int valueLength,
                      BYTE* reply, int replySize, int* replyLength) {
  if (!ensureLoaded()) {
    return DSQ_BAD_ARGUMENT;
  }
  const ClientView v = clientOf(client);
  if (v.port < 0 || !idOk(id, idLength) || value == nullptr || reply == nullptr || replySize <= 0 ||
      replyLength == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  // Identifier and value plus five bytes of overhead: an identifier of 4 and a value of 2 get a
  // buffer of 11, which is then cut to the length really built.
  std::vector<BYTE> message(static_cast<size_t>(idLength + valueLength + 5));
  const int n = buildSetRequest({id, static_cast<size_t>(idLength)}, value, type, valueLength, message.data(),
                                static_cast<int>(message.size()));
  if (n < 0) {
    return n;
  }
  message.resize(static_cast<size_t>(n));
  std::vector<BYTE> echo;
  BYTE echoType = 0;
  // The reply repeats the value as the printer took it, and that echo is what the caller gets
  // back. Its length goes through the pointer, while success itself is returned as DSQ_SUCCESS.
  const int rc = exchange(v.port, message, true, kReplyCapacity, &echo, &echoType);
  if (rc < 0) {
    return rc;
  }
  const int decoded = decodeValue(type, echo, reply, replySize);
  if (decoded < 0) {
    return decoded;
  }
  *replyLength = decoded;
  return DSQ_SUCCESS;
}

int DSQEnableNotification(DWORD client, const BYTE* id, int idLength, WORD clientValue) {
  if (!ensureLoaded()) {
    return DSQ_BAD_ARGUMENT;
  }
  const ClientView v = clientOf(client);
  if (v.port < 0 || !idOk(id, idLength)) {
    return DSQ_BAD_ARGUMENT;
  }
  // Nothing could be delivered to such a client, so it is refused before the printer is asked for
  // traps.
  if (v.window == 0) {
    return DSQ_NO_NOTIFICATIONS;
  }
  const std::span<const BYTE> ident(id, static_cast<size_t>(idLength));
  bool known = false;
  {
    GlobalGuard g;
    known = locateObject(v.port, ident) >= 0;
  }
  std::vector<BYTE> value;
  BYTE valueType = 0;
  // Only the first watcher of an object sends the request, and its reply brings the value that
  // fills the cache. Later watchers join the existing entry without an exchange.
  if (!known) {
    BYTE message[kDsqMaxIdentifier + 3];
    const int n = buildRequest(DSQ_ENABLE_TRAP_REQUEST, ident, message, sizeof message);
    const int rc = n < 0 ? n : exchange(v.port, {message, static_cast<size_t>(n)}, true, kReplyCapacity, &value, &valueType);
    if (rc < 0) {
      return rc;
    }
  }
  GlobalGuard g;
  Clients c;
  // Both the client and the entry are looked up afresh, because the exchange ran without the
  // global mutex and either may have changed meanwhile.
  uint8_t* rec = c.client(client);
  if (rec == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  int entry = locateObject(v.port, ident);
  if (entry < 0) {
    // A free entry is reused, else the table grows by one.
    uint8_t* p = portRec(v.port);
    TrapTable t{v.port};
    if (t.handle() != 0) {
      Block b(t.handle());
      for (int i = 0; b && i < t.entries(); ++i) {
        if (ld<uint16_t>(b.data() + static_cast<size_t>(i) * te::kSize, te::kNotifies) == 0) {
          entry = i;
          break;
        }
      }
    }
    if (entry < 0) {
      const uint16_t n = static_cast<uint16_t>(t.entries() + 1);
      const MemBlockHandle h = t.handle() == 0 ? memAllocBlock(ps().area, te::kSize)
                                               : memReAllocBlock(ps().area, t.handle(), te::kSize * n);
      if (h == 0) {
        return DSQ_NO_MEMORY;
      }
      // The handle is stored each time, as resizing may return another one, and the new slot is
      // cleared before it is used.
      st<uint32_t>(p, pr::kTrapTable, h);
      st<uint16_t>(p, pr::kTrapEntries, n);
      entry = n - 1;
      changeEntry(v.port, entry, [](uint8_t* e) { std::memset(e, 0, te::kSize); });
    }
    const MemBlockHandle cached = newBlock(value.data(), value.size());
    if (cached == 0) {
      return DSQ_NO_MEMORY;
    }
    // The count of notifications stays 0 here, so the slot still passes for free until the last
    // step of this function raises it.
    changeEntry(v.port, entry, [&](uint8_t* e) {
      std::memset(e, 0, te::kSize);
      std::memcpy(e + te::kId, id, static_cast<size_t>(idLength));
      st<uint16_t>(e, te::kIdLength, static_cast<uint16_t>(idLength));
      e[te::kHash] = hashName(ident);
      e[te::kType] = valueType;
      st<uint32_t>(e, te::kValueBlock, cached);
      st<uint16_t>(e, te::kValueLength, static_cast<uint16_t>(value.size()));
    });
  }
  // Enabling an object twice succeeds without adding anything, and the client value given the
  // first time stays in force.
  if (findNote(rec, entry) >= 0) {
    return DSQ_SUCCESS;
  }
  Notes notes{rec};
  const uint16_t count = notes.count();
  // The list grows by one record of 8 bytes: with two notifications present, 24 bytes are asked
  // for.
  const MemBlockHandle list = notes.handle() == 0
                                  ? memAllocBlock(ps().area, nt::kSize)
                                  : memReAllocBlock(ps().area, notes.handle(), static_cast<DWORD>((count + 1) * nt::kSize));
  if (list == 0) {
    return DSQ_NO_MEMORY;
  }
  st<uint32_t>(rec, cr::kList, list);
  {
    Block b(list);
    if (!b) {
      return DSQ_NO_MEMORY;
    }
    uint8_t* n = b.data() + static_cast<size_t>(count) * nt::kSize;
    std::memset(n, 0, nt::kSize);
    st<uint16_t>(n, nt::kValue, clientValue);
    st<uint16_t>(n, nt::kEntry, static_cast<uint16_t>(entry));
  }
  // List count and entry count go up together, once the notification is complete. lowerEntry() and
  // dropNote() take them down as a pair in the same way.
  st<uint16_t>(rec, cr::kNotifies, static_cast<uint16_t>(count + 1));
  changeEntry(v.port, entry,
              [](uint8_t* e) { st<uint16_t>(e, te::kNotifies, static_cast<uint16_t>(ld<uint16_t>(e, te::kNotifies) + 1)); });
  return DSQ_SUCCESS;
}

int DSQDisableNotification(DWORD client, const BYTE* id, int idLength) {
  if (!ensureLoaded()) {
    return DSQ_BAD_ARGUMENT;
  }
  const ClientView v = clientOf(client);
  if (v.port < 0 || !idOk(id, idLength)) {
    return DSQ_BAD_ARGUMENT;
  }
  int entry = -1;
  {
    GlobalGuard g;
    Clients c;
    uint8_t* rec = c.client(client);
    if (rec == nullptr) {
      return DSQ_BAD_ARGUMENT;
    }
    entry = locateObject(v.port, {id, static_cast<size_t>(idLength)});
    // An object the client does not watch counts as already disabled, so repeating the call does
    // no harm.
    if (entry < 0 || findNote(rec, entry) < 0) {
      return DSQ_SUCCESS;
    }
  }
  // Called with the global mutex free again, because the last watcher's removal waits for the
  // printer's reply.
  return removeNotify(client, entry, true);
}

int DSQReadTrap(DWORD client, WORD* clientValue, BYTE* buffer, int size, int* length, BYTE* type) {
  if (!ensureLoaded() || clientValue == nullptr || buffer == nullptr || length == nullptr || type == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  GlobalGuard g;
  Clients c;
  uint8_t* rec = c.client(client);
  if (rec == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  Notes notes{rec};
  if (notes.count() == 0 || notes.handle() == 0) {
    return DSQ_NO_NOTIFICATIONS;
  }
  // A result of 0 means that nothing is unread and 1 that one value was delivered; errors are
  // negative. One call hands over one notification, so a client repeats it until it gets 0.
  if (ld<uint16_t>(rec, cr::kFired) == 0) {
    return 0;
  }
  const int port = rec[cr::kPort] - 1;
  Block b(notes.handle());
  if (!b) {
    return DSQ_NO_MEMORY;
  }
  for (int i = 0; i < notes.count(); ++i) {
    uint8_t* n = b.data() + static_cast<size_t>(i) * nt::kSize;
    if (ld<uint32_t>(n, nt::kFired) == 0) {
      continue;
    }
    EntryCopy e;
    if (!readEntry(port, ld<uint16_t>(n, nt::kEntry), e)) {
      return DSQ_BAD_ARGUMENT;
    }
    const std::vector<BYTE> cached = blockBytes(e.value, e.valueLength);
    const int decoded = decodeValue(e.type, cached, buffer, size);
    // The fired flag is still set at this point, so after a failure, such as a buffer that is too
    // small, the same value can be asked for again.
    if (decoded < 0) {
      return decoded;
    }
    *clientValue = ld<uint16_t>(n, nt::kValue);
    *type = e.type;
    *length = decoded;
    st<uint32_t>(n, nt::kFired, 0);
    st<uint16_t>(rec, cr::kFired, static_cast<uint16_t>(ld<uint16_t>(rec, cr::kFired) - 1));
    return 1;
  }
  // The count promised an unread notification but none is flagged. Setting it to 0 matters, since
  // a message is posted only on the step from 0 to 1 and later traps would otherwise stay silent.
  st<uint16_t>(rec, cr::kFired, 0);
  return 0;
}

int DSQMakeSetXferSyntax(BYTE* buffer, int* size, const BYTE* id, int idLength, const BYTE* value, BYTE type,
                         int valueLength) {
  if (buffer == nullptr || size == nullptr || id == nullptr || value == nullptr || *size <= 0 || idLength < 1 ||
      idLength > kDsqMaxIdentifier || valueLength <= 0) {
    return DSQ_BAD_ARGUMENT;
  }
  // The same five bytes of overhead as for a set request, so 4 and 2 need room for 11. The size
  // goes in as the capacity and comes back as the length used.
  if (*size < idLength + valueLength + 5) {
    return DSQ_BUFFER_TOO_SMALL;
  }
  const int n = buildSetRequest({id, static_cast<size_t>(idLength)}, value, type, valueLength, buffer, *size);
  if (n < 0) {
    return n;
  }
  *size = n;
  return DSQ_SUCCESS;
}

int DSQGetErrorDetails(int, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  buffer[0] = 0;
  return 0;
}

int DSQActualInit() {
  if (!ensureLoaded()) {
    return DSQ_READ_FAILED;
  }
  ProcessState& s = ps();
  {
    GlobalGuard g;
    if (ld<uint32_t>(s.global, gd::kState) == kStateRunning) {
      const HWND w = static_cast<HWND>(ld<uint32_t>(s.global, gd::kWindow));
      // A running state whose window is gone is left from a dead manager, and a new window is made
      // in that case.
      if (w != 0 && IsWindow(w)) {
        return DSQ_SUCCESS;
      }
    }
  }
  if (!registerClassHere()) {
    return DSQ_READ_FAILED;
  }
  // The window belongs to the calling thread, so that thread must keep dispatching messages: every
  // reply and trap of every port arrives through it.
  HWND window = CreateWindowExA(0, kClassName, "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, moduleInstance(), nullptr);
  if (window == 0) {
    return DSQ_READ_FAILED;
  }
  GlobalGuard g;
  // Window and state are published under one hold of the mutex, so a process polling
  // managerRunning() cannot see the one without the other.
  st<uint32_t>(s.global, gd::kWindow, static_cast<uint32_t>(window));
  st<uint32_t>(s.global, gd::kState, kStateRunning);
  return DSQ_SUCCESS;
}

namespace {

// The manager's shut-down with the init mutex held and the state already
// closing: every client detached and told, the window destroyed. The
// global record is cleared only while it still names this window (a newer
// companion's manager may have started meanwhile).
void shutDownManager(HWND window) {
  ProcessState& s = ps();
  std::vector<Tell> tells;
  std::vector<int> ports;
  {
    GlobalGuard g;
    // The manager's own thread cannot wait for replies that only it would
    // receive: the clients are detached without requests, and told.
    Clients c;
    for (int i = 0; c && i < c.count(); ++i) {
      uint8_t* rec = c.rec(i);
      if (rec[cr::kPort] == 0) {
        continue;
      }
      const int port = rec[cr::kPort] - 1;
      removeAllNotes(rec, port);
      tellClient(rec, i, DSQ_EVENT_LINK_LOST, tells);
      // As with a lost link, the window and callback id remain in the record so that the relay
      // window can still match the message posted below.
      rec[cr::kPort] = 0;
      ports.push_back(port);
    }
    for (int port = 0; port < kPorts; ++port) {
      uint8_t* p = portRec(port);
      if (p[pr::kReplyState] == REPLY_WAITING) {
        // Requesters in any process see this at their next poll and return a lost link instead of
        // waiting out their time.
        p[pr::kReplyState] = REPLY_DISCONNECTED;
      }
    }
  }
  deliver(tells);
  // A port appears once per detached client. The repeats do nothing, as the first call clears the
  // channel and later ones return at that check.
  for (int port : ports) {
    checkClosePort(port);
  }
  if (window != 0 && IsWindow(window)) {
    DestroyWindow(window);
  }
  GlobalGuard g;
  if (static_cast<HWND>(ld<uint32_t>(s.global, gd::kWindow)) == window) {
    st<uint32_t>(s.global, 0, 0);
    st<uint32_t>(s.global, gd::kWindow, 0);
    st<uint32_t>(s.global, gd::kState, kStateStopped);
  }
}

// The manager window is this thread's (the companion's).
bool ownWindow(HWND window) {
  // The thread is compared too, because shutting down destroys the window, and Win32 allows that
  // only on the thread that created it.
  return window != 0 && IsWindow(window) && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

} // namespace

int DSQActualDeInit(DWORD) {
  if (!ensureLoaded()) {
    return DSQ_SUCCESS;
  }
  ProcessState& s = ps();
  HWND window = 0;
  {
    GlobalGuard g;
    if (ld<uint32_t>(s.global, gd::kState) != kStateRunning) {
      return DSQ_SUCCESS;
    }
    window = static_cast<HWND>(ld<uint32_t>(s.global, gd::kWindow));
  }
  // Waits for a registration in progress to finish, so its channel is not taken away half opened.
  // The closing state set next keeps others from counting on this manager.
  take(s.initMutex, INFINITE);
  {
    GlobalGuard g;
    st<uint32_t>(s.global, gd::kState, kStateClosing);
  }
  shutDownManager(window);
  ReleaseMutex(s.initMutex);
  return DSQ_SUCCESS;
}

int vel::dsq::closeManagerWhenIdle(HWND companion) {
  if (!ensureLoaded()) {
    return vel::chx::retireCompanion(companion) ? 1 : 0;
  }
  ProcessState& s = ps();
  // A start or a registration holds the init mutex until its channel is
  // open: the close is looked at again once it is done.
  if (!take(s.initMutex, 0)) {
    return -1;
  }
  HWND window = 0;
  {
    GlobalGuard g;
    const HWND w = static_cast<HWND>(ld<uint32_t>(s.global, gd::kWindow));
    // Another thread's or process's manager is left alone: the window stays 0, and only the
    // companion itself is retired.
    if (ld<uint32_t>(s.global, gd::kState) == kStateRunning && ownWindow(w)) {
      window = w;
      st<uint32_t>(s.global, gd::kState, kStateClosing);
    }
  }
  // The state was set to closing beforehand, so a refusal has to put it back to running. The
  // results are 1 for retired, 0 for refused and -1 for a start in progress, to be tried again
  // later.
  if (!vel::chx::retireCompanion(companion)) {
    if (window != 0) {
      GlobalGuard g;
      st<uint32_t>(s.global, gd::kState, kStateRunning);
    }
    ReleaseMutex(s.initMutex);
    return 0;
  }
  if (window != 0) {
    shutDownManager(window);
  }
  ReleaseMutex(s.initMutex);
  return 1;
}

LRESULT DSQManWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Channel messages carry the port in wParam and the event and length in lParam. Ports above 2
  // are dropped, since they would index past the port records.
  if (msg == DSQ_CHX_MESSAGE) {
    if (!ensureLoaded() || wParam > 2) {
      return 0;
    }
    {
      GlobalGuard g;
      if (static_cast<HWND>(ld<uint32_t>(ps().global, gd::kWindow)) != hwnd) {
        return 0;  // only the manager window reads the channels
      }
    }
    onChannelMessage(static_cast<int>(wParam), lParam);
    return 0;
  }
  if (msg == WM_DSQ_CALLBACK) {
    if (!ensureLoaded()) {
      return 0;
    }
    const int index = static_cast<int>((static_cast<DWORD>(lParam) >> 16) & 0xFFFF);
    uint32_t callbackId = 0;
    {
      GlobalGuard g;
      Clients c;
      // Only the record whose relay window this is: a message naming another
      // owner's record is ignored.
      if (c && index < c.count()) {
        uint8_t* rec = c.rec(index);
        // A link-lost message is accepted even if the port byte is 0, because the sender clears
        // that byte before it posts. For other events a cleared record means the client is gone.
        const bool linkLost = (lParam & 0xFFFF) == DSQ_EVENT_LINK_LOST;
        if ((rec[cr::kPort] != 0 || linkLost) && static_cast<HWND>(ld<uint32_t>(rec, cr::kWindow)) == hwnd) {
          callbackId = ld<uint32_t>(rec, cr::kCallback);
          if (linkLost) {
            // The relay window closes after this message: the record forgets it.
            st<uint32_t>(rec, cr::kWindow, 0);
          }
        }
      }
    }
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    DsqCallback callback = nullptr;
    // Callback ids are numbered separately in each process, so an id means something only in the
    // process that owns the relay window.
    if (callbackId != 0 && owner == GetCurrentProcessId()) {
      std::lock_guard guard(ps().lock);
      auto it = ps().callbacks.find(callbackId);
      if (it != ps().callbacks.end()) {
        // The function is copied out under the process lock and called with no lock held, so it
        // may itself call the exports.
        callback = it->second;
      }
    }
    if (callback != nullptr) {
      // The callback receives the client handle in the high word, not the index: index 2 is passed
      // on as 3, beside the event in the low word.
      callback(static_cast<WORD>(wParam), static_cast<DWORD>(index + 1) << 16 | static_cast<DWORD>(lParam & 0xFFFF));
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
