// The link's shared state: the library's load and unload in a process, the
// named areas and mutexes, the settings, the port and global locks, blocks
// of the per-port areas, channel slots and this process's port handles.
#include "channel_internal.h"

#include "velport/velport.h"

#include "iostack/cm_debug.h"
#include "iostack/current_ids.h"
#include "iostack/secuhlpr.h"

#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/profile.h"
#include "platform/window.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace vel::chx {
namespace {

constexpr DWORD kGlobalAreaSize = 65536;
constexpr DWORD kGlobalAreaFlags = 0x10000;
// 0xA0000 is 655360 bytes per port, from which channel records, their buffers, the slot array and
// the socket array are allocated.
constexpr DWORD kPortAreaSize = 0xA0000;
constexpr DWORD kPortAreaFlags = 0xF10000;
const char* const kPortNames[kPorts] = {"LPT1", "LPT2", "LPT3"};

// What this process holds of the link. Handles and mapped addresses are valid in this process
// alone, while global and ports point into memory shared with the others. Both pointers are valid
// from load until detachProcess; port areas are mapped later, when a port is first needed.
struct ProcessState {
  // Recursive because detachProcess holds it while obtainPPI and checkPPI call ensureLoaded, which
  // takes it again on the same thread.
  std::recursive_mutex lock;  // load/unload and the callback table
  DWORD pid = 0;
  bool loaded = false;
  bool loading = false;
  HANDLE portHandle[kPorts] = {};
  HANDLE ppiMutex[kPorts] = {};
  HANDLE readMutex[kPorts] = {};
  HANDLE mgdMutex = nullptr;
  MemAreaHandle globalArea = 0;
  MemBlockHandle globalBlock = 0;
  MemBlockHandle portsBlock = 0;
  uint8_t* global = nullptr;
  uint8_t* ports = nullptr;
  MemAreaHandle portArea[kPorts] = {};
  int channelCount = 0;
  Settings settings;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  std::vector<ChxCallback> callbacks;
  HANDLE marker = nullptr;  // held while the library is loaded: this process's liveness
  DWORD lastReclaim[kPorts] = {};
};

// Allocated once and not deleted, so that unloadAtExit can still use it while static objects are
// being destroyed.
ProcessState& ps() {
  static ProcessState* s = new ProcessState;
  return *s;
}

std::string markerName(DWORD pid);

void errorToLog(const char* caption, const char* text) { DBGMSG(DBG_ERROR, "%s:%s\r\n", caption, text); }

DWORD readSetting(const char* key, DWORD fallback) {
  return GetPrivateProfileIntA("velchannel", key, static_cast<int>(fallback), "velprofile.INI");
}

// Reads each setting with its default, once per load; a changed profile takes effect when a
// process loads the library. A packet size of 70000 ends up as 65529, so that adding the 6 header
// bytes still fits 16 bits.
void readSettings(Settings& s) {
  s.busyTimeout = readSetting("CHX_PACKET_TIMEOUT_WHILE_BUSY", 2000);
  s.notBusyTimeout = readSetting("CHX_PACKET_TIMEOUT_WHILE_NOT_BUSY", 1000);
  s.interPacketTimeout = readSetting("CHX_INTER_PACKET_TIME_OUT", 150);
  s.minPollInterval = readSetting("MIN_POLL_INTERVAL", 100);
  s.maxPollInterval = readSetting("MAX_POLL_INTERVAL", 500);
  s.pingInterval = readSetting("PingInterval", 15);
  s.toHostPacketSize = readSetting("TO_HOST_PACKET_SIZE", 1024);
  s.toPeriPacketSize = readSetting("TO_PERI_PACKET_SIZE", 1026);
  s.grantCreditFastSize = readSetting("GRANT_CREDIT_FAST_SIZE", 32767);
  s.creditTimeout = readSetting("CreditTimeout", 5000);
  s.doMemCopy = readSetting("DoMemCopy", 1);
  s.ppiMutexTimeout = readSetting("PPI_MUTEX_TIMEOUT", 100);
  s.forcePoll = readSetting("CHX_FORCE_POLL", 0);
  s.resendStreamPacket = readSetting("CHX_RESENT_STREAM_PACKET", 0);
  // Packet sizes travel as u16 with the header: keep them in range.
  s.toHostPacketSize = std::min<DWORD>(s.toHostPacketSize, 0xFFFF - kHeader);
  s.toPeriPacketSize = std::min<DWORD>(s.toPeriPacketSize, 0xFFFF - kHeader);
}

// The trailing newline is part of the name. Every process must build exactly the same string, or
// it would get an area of its own instead of the shared one.
std::string portAreaName(int port) { return std::string("velchannel_SHARED_PORT_") + kPortNames[port] + "\n"; }

bool portInUse(const Record& p) {
  return p.u32(ppi::kDeviceId) != 0 || p.u32(ppi::kChanArray) != 0 || p.u32(ppi::kSocketArray) != 0;
}

// The port's record names blocks of an area that is gone (every process
// that had it mapped ended): the link on the port starts from nothing.
void forgetVanishedArea(int port, const Record& p) {
  DBGMSG(DBG_ERROR, "velchannel: the shared area of %s went with its processes; the port starts afresh\r\n",
         portName(port));
  // Read before the record is cleared, because the global total still counts these channels. With
  // 5 channels in total and 2 on this port, 3 remain. The old block handles are dropped without
  // being freed, as they mean nothing in the new area.
  const uint8_t used = p.u8(ppi::kUsed);
  std::memset(p.data(), 0, ppi::kSize);
  p.set8(ppi::kOwnRevision, kOwnRevision);
  p.set8(ppi::kLastCommand, kNoCommand);
  ProcessState& s = ps();
  if (WaitForSingleObject(s.mgdMutex, INFINITE) != WAIT_FAILED) {
    Record global(s.global);
    const uint16_t total = global.u16(gd::kTotalChannels);
    global.set16(gd::kTotalChannels, static_cast<uint16_t>(total > used ? total - used : 0));
    ReleaseMutex(s.mgdMutex);
  }
}

// Maps the port's area on first use; later calls return at once. If the area had to be created
// although the port record already names blocks, those blocks went with the previous area and the
// record is cleared. Callers hold the port lock, since the record may change here.
bool mapPortArea(int port) {
  ProcessState& s = ps();
  if (s.portArea[port] != 0) {
    return true;
  }
  BOOL created = 0;
  s.portArea[port] = memCreateSharedArea(kPortAreaSize, portAreaName(port).c_str(), kPortAreaFlags, &created);
  if (s.portArea[port] != 0 && created && s.ports != nullptr) {
    Record p(s.ports + port * ppi::kSize);
    if (portInUse(p)) {
      forgetVanishedArea(port, p);
    }
  }
  return s.portArea[port] != 0;
}

// Waits for a mutex; an owner that died leaves it to us (abandoned).
bool take(HANDLE mutex, DWORD timeoutMs) {
  DWORD r = WaitForSingleObject(mutex, timeoutMs);
  if (r == WAIT_ABANDONED) {
    DBGMSG(DBG_ERROR, "velchannel: a mutex was abandoned by a process that ended; taking it over\r\n");
    return true;
  }
  return r == WAIT_OBJECT_0;
}

void closeSlots(int port, const Record& p, bool sendClose);

std::string markerName(DWORD pid) {
  char name[40];
  std::snprintf(name, sizeof name, "velchannel_process_%lX", static_cast<unsigned long>(pid));
  return name;
}

// Finds out whether a process still has the library loaded by opening its marker event, which the
// system removes with its last handle. An owner of 0 is unknown and counts as alive, so a channel
// without a recorded owner is not closed by mistake.
bool processAlive(DWORD pid) {
  if (pid == 0 || pid == vel::iostack::currentProcessId()) {
    return true;
  }
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, markerName(pid).c_str());
  if (h == nullptr) {
    return false;
  }
  CloseHandle(h);
  return true;
}

// Frees the port's own blocks but not the channel records. The slot array is the way to those, so
// closeSlots has to run first. Each field is zeroed as its block goes, which keeps a later
// mapPortArea from taking the port for one whose area vanished.
void freePortBlocks(int port, const Record& p) {
  freeSlotOwners(port, p);
  freeBlock(port, p.u32(ppi::kDeviceId));
  p.set32(ppi::kDeviceId, 0);
  freeBlock(port, p.u32(ppi::kSocketArray));
  p.set32(ppi::kSocketArray, 0);
  p.set8(ppi::kSocketCount, 0);
  freeBlock(port, p.u32(ppi::kChanArray));
  p.set32(ppi::kChanArray, 0);
  p.set8(ppi::kAllocated, 0);
  p.set8(ppi::kUsed, 0);
}

// Closes the port's channels whichever process opened them. Locks are dropped before each close,
// as their holders may be gone.
void closeSlots(int port, const Record& p, bool sendClose) {
  int n = p.u8(ppi::kAllocated);
  for (int slot = 0; slot < n; ++slot) {
    if (slotBlock(port, slot) != 0) {
      unlockEverything(port, slot);
      closeChannel(static_cast<ChxChannelHandle>(port << 8 | (128 + slot)), sendClose, false);
    }
  }
}

void resetForNewProcess(ProcessState& s) {
  // A forked child inherits this state; its handles are the parent's, so it
  // forgets them (without closing) and loads afresh.
  for (int i = 0; i < kPorts; ++i) {
    s.portHandle[i] = nullptr;
    s.ppiMutex[i] = nullptr;
    s.readMutex[i] = nullptr;
    s.portArea[i] = 0;
  }
  s.mgdMutex = nullptr;
  s.marker = nullptr;
  s.globalArea = 0;
  s.global = nullptr;
  s.ports = nullptr;
  s.loaded = false;
  s.channelCount = 0;
  s.callbacks.clear();
}

// Sets up the shared area, its two named blocks, the mutexes and this process's marker. Whatever
// fails before the attach count is raised undoes the earlier steps and returns false, and
// ensureLoaded tries again on its next call.
bool load(ProcessState& s) {
  DBMSG_INIT("velchannel");
  vel::iostack::setErrorSink(errorToLog);
  if (!SetSecurityAttributes(&s.attributes, &s.descriptor)) {
    return false;
  }
  BOOL created = 0;
  s.globalArea = memCreateSharedArea(kGlobalAreaSize, "velchannel_CHXGlobal_", kGlobalAreaFlags, &created);
  if (s.globalArea == 0) {
    return false;
  }
  // Releases as much as was acquired: a block handle of 0 was not obtained and is skipped. The
  // blocks go before the area that contains them.
  auto undoArea = [&] {
    if (s.portsBlock != 0) {
      memUnlockBlock(s.globalArea, s.portsBlock);
      memFreeNamedBlock(s.globalArea, "PORTS");
    }
    if (s.globalBlock != 0) {
      memUnlockBlock(s.globalArea, s.globalBlock);
      memFreeNamedBlock(s.globalArea, "GLOBAL");
    }
    s.portsBlock = s.globalBlock = 0;
    s.global = s.ports = nullptr;
    memReleaseSharedArea(s.globalArea);
    s.globalArea = 0;
  };
  s.globalBlock = memAllocNamedBlock(s.globalArea, gd::kSize, "GLOBAL");
  s.global = s.globalBlock == 0 ? nullptr : static_cast<uint8_t*>(memLockBlock(s.globalArea, s.globalBlock));
  if (s.global == nullptr) {
    undoArea();
    return false;
  }
  s.portsBlock = memAllocNamedBlock(s.globalArea, kPortsBlockSize, "PORTS");
  s.ports = s.portsBlock == 0 ? nullptr : static_cast<uint8_t*>(memLockBlock(s.globalArea, s.portsBlock));
  if (s.ports == nullptr) {
    undoArea();
    return false;
  }
  for (int port = kPorts - 1; port >= 0; --port) {
    // The mutexes are found by name, so each process gets its own handle to the same one. FALSE
    // means that creating a mutex does not take it.
    s.ppiMutex[port] = CreateMutexA(&s.attributes, FALSE, (std::string("PPI_API_MUTEX_") + kPortNames[port]).c_str());
    s.readMutex[port] = CreateMutexA(&s.attributes, FALSE, (std::string("READ_API_MUTEX_") + kPortNames[port]).c_str());
  }
  s.mgdMutex = CreateMutexA(&s.attributes, FALSE, "velchannel_CHXMGDMutex_");
  bool mutexesOk = s.mgdMutex != nullptr;
  for (int port = 0; port < kPorts; ++port) {
    mutexesOk = mutexesOk && s.ppiMutex[port] != nullptr && s.readMutex[port] != nullptr;
  }
  if (!mutexesOk) {
    for (int port = 0; port < kPorts; ++port) {
      CloseHandle(s.ppiMutex[port]);
      CloseHandle(s.readMutex[port]);
      s.ppiMutex[port] = s.readMutex[port] = nullptr;
    }
    CloseHandle(s.mgdMutex);
    s.mgdMutex = nullptr;
    undoArea();
    return false;
  }
  Record global(s.global);
  take(s.mgdMutex, INFINITE);
  // The process that created the area clears the records and starts the attach count at 1; a later
  // one adds itself. Clearing in any other case would wipe channels already in use.
  if (created) {
    for (int port = 0; port < kPorts; ++port) {
      Record p(s.ports + port * ppi::kSize);
      std::memset(p.data(), 0, ppi::kSize);
      p.set8(ppi::kOwnRevision, kOwnRevision);
      p.set8(ppi::kLastCommand, kNoCommand);
    }
    std::memset(global.data(), 0, gd::kSize);
    global.set32(gd::kAttachCount, 1);
  } else {
    global.set32(gd::kAttachCount, global.u32(gd::kAttachCount) + 1);
  }
  ReleaseMutex(s.mgdMutex);
  // Ports already in use are mapped now, so that this process helps keep their areas alive even if
  // the others end. This needs the global mutex and the records set up above, because a vanished
  // area is cleaned up on the way.
  if (!created) {
    for (int port = 0; port < kPorts; ++port) {
      if (take(s.ppiMutex[port], INFINITE)) {
        if (portInUse(Record(s.ports + port * ppi::kSize))) {
          mapPortArea(port);
        }
        ReleaseMutex(s.ppiMutex[port]);
      }
    }
  }
  readSettings(s.settings);
  s.pid = vel::iostack::currentProcessId();
  // The event is never signalled here; its existence is what processAlive looks for. The name
  // contains the process id.
  s.marker = CreateEventA(&s.attributes, TRUE, FALSE, markerName(s.pid).c_str());
  return true;
}

__attribute__((destructor)) void unloadAtExit() {
  ProcessState& s = ps();
  // The pid check keeps a forked child that has not used the library from detaching on its
  // parent's behalf.
  if (s.loaded && s.pid == vel::iostack::currentProcessId()) {
    detachProcess();
  }
}

} // namespace

// Loads the library on first use, and again in a forked child, which it recognises by the changed
// process id. The loading flag makes a nested call from within load return false instead of
// starting a second load.
bool ensureLoaded() {
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  if (s.loaded && s.pid != vel::iostack::currentProcessId()) {
    resetForNewProcess(s);
  }
  if (!s.loaded && !s.loading) {
    s.loading = true;
    s.loaded = load(s);
    s.loading = false;
  }
  return s.loaded;
}

// Leaves the link in this process: ports first, then the mutexes, then the shared areas. The last
// process to leave closes every channel it finds; an earlier one clears only ports that have no
// channel in use.
void detachProcess() {
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  if (!s.loaded || s.pid != vel::iostack::currentProcessId()) {
    return;
  }
  for (HANDLE& h : s.portHandle) {
    h = nullptr;  // forgotten without closing: the port layer ends with the process
  }
  Record global(s.global);
  take(s.mgdMutex, INFINITE);
  uint32_t attach = global.u32(gd::kAttachCount);
  global.set32(gd::kAttachCount, attach > 0 ? attach - 1 : 0);
  // An attach count of 1 or less means that no other process is registered. The count is changed
  // under the global mutex, so two processes leaving together cannot both miss being last.
  bool last = attach <= 1;
  ReleaseMutex(s.mgdMutex);
  for (int port = 0; port < kPorts; ++port) {
    if (s.portArea[port] == 0) {
      continue;
    }
    // The last process takes the port lock too: a process that loads the
    // library meanwhile must not see the port half torn down.
    Record p = last ? obtainPPI(port) : checkPPI(port);
    if (!p) {
      continue;
    }
    if (last || p.u8(ppi::kUsed) == 0) {
      closeSlots(port, p, true);
      // Closing channels may have opened the port again through getPortHandle, after the handles
      // were forgotten above.
      closePortHandle(port);
      freePortBlocks(port, p);
      s.channelCount = 0;
      p.set8(ppi::kLastCommand, kNoCommand);
    }
    releasePPI(port);
  }
  if (last) {
    CHXCleanup();
  }
  for (int port = 0; port < kPorts; ++port) {
    CloseHandle(s.ppiMutex[port]);
    CloseHandle(s.readMutex[port]);
    s.ppiMutex[port] = s.readMutex[port] = nullptr;
    if (s.portArea[port] != 0) {
      memReleaseSharedArea(s.portArea[port]);
      s.portArea[port] = 0;
    }
  }
  CloseHandle(s.mgdMutex);
  s.mgdMutex = nullptr;
  CloseHandle(s.marker);
  s.marker = nullptr;
  memUnlockBlock(s.globalArea, s.globalBlock);
  memFreeNamedBlock(s.globalArea, "GLOBAL");
  memUnlockBlock(s.globalArea, s.portsBlock);
  memFreeNamedBlock(s.globalArea, "PORTS");
  memReleaseSharedArea(s.globalArea);
  s.globalArea = 0;
  s.global = s.ports = nullptr;
  // Cleared last: the calls above go through ensureLoaded, which would start a new load in the
  // middle of the teardown if this were already false.
  s.loaded = false;
}

const Settings& settings() { return ps().settings; }
const char* portName(int port) { return kPortNames[port]; }
int& processChannelCount() { return ps().channelCount; }
HINSTANCE moduleInstance() {
  static char anchor;
  // The address of a static variable serves as the instance handle, as it is unique within the
  // process.
  return reinterpret_cast<HINSTANCE>(&anchor);
}

// Neither checks the port nor takes a lock. The library must be loaded and port in range, and the
// caller should hold the port lock.
Record portRecord(int port) { return Record(ps().ports + port * ppi::kSize); }

// Takes the port lock, however long that lasts, and returns the port's record. An empty Record
// means that the lock is not held and releasePPI must not be called. The area is mapped here when
// the record names blocks, so a vanished area is noticed before the caller uses an old handle.
Record obtainPPI(int port) {
  if (!ensureLoaded() || port < 0 || port >= kPorts) {
    return Record();
  }
  ProcessState& s = ps();
  if (!take(s.ppiMutex[port], INFINITE)) {
    return Record();
  }
  Record p = portRecord(port);
  if (s.portArea[port] == 0 && portInUse(p)) {
    mapPortArea(port);
  }
  return p;
}

// Like obtainPPI, but gives up after the configured timeout, for callers that would rather skip a
// busy port than wait.
Record checkPPI(int port) {
  if (!ensureLoaded() || port < 0 || port >= kPorts) {
    return Record();
  }
  ProcessState& s = ps();
  if (!take(s.ppiMutex[port], s.settings.ppiMutexTimeout)) {
    return Record();
  }
  Record p = portRecord(port);
  if (s.portArea[port] == 0 && portInUse(p)) {
    mapPortArea(port);
  }
  return p;
}

void releasePPI(int port) { ReleaseMutex(ps().ppiMutex[port]); }

// Guards the channel total, the attach count and the companion's window. Where the code here holds
// both locks, the port lock was taken first; taking them the other way round could deadlock.
Record obtainMGD() {
  if (!ensureLoaded() || !take(ps().mgdMutex, INFINITE)) {
    return Record();
  }
  return Record(ps().global);
}

void releaseMGD() { ReleaseMutex(ps().mgdMutex); }

HANDLE readMutexOf(int port) { return ps().readMutex[port]; }

MemBlockHandle allocBlock(int port, uint32_t size) {
  if (!mapPortArea(port)) {
    return 0;
  }
  return memAllocBlock(ps().portArea[port], size);
}

// A handle of 0 allocates a new block, so an array can grow from nothing through the same call. On
// failure the caller keeps its old handle, which is why the result is checked before it is stored.
MemBlockHandle reallocBlock(int port, MemBlockHandle block, uint32_t size) {
  if (!mapPortArea(port)) {
    return 0;
  }
  return block == 0 ? memAllocBlock(ps().portArea[port], size) : memReAllocBlock(ps().portArea[port], block, size);
}

void freeBlock(int port, MemBlockHandle block) {
  if (block != 0 && mapPortArea(port)) {
    memFreeBlock(ps().portArea[port], block);
  }
}

// Returns null for handle 0 as well as on failure, so an empty slot can be passed in without a
// check. Each successful lock needs its own unlockBlock.
uint8_t* lockBlock(int port, MemBlockHandle block) {
  if (block == 0 || !mapPortArea(port)) {
    return nullptr;
  }
  return static_cast<uint8_t*>(memLockBlock(ps().portArea[port], block));
}

void unlockBlock(int port, MemBlockHandle block) {
  if (block != 0 && mapPortArea(port)) {
    memUnlockBlock(ps().portArea[port], block);
  }
}

void unlockAllBlock(int port, MemBlockHandle block) {
  if (block != 0 && mapPortArea(port)) {
    memUnlockAllBlock(ps().portArea[port], block);
  }
}

// Returns the handle of a slot's channel record, or 0 when the slot is free or out of range.
// Handles take 4 bytes each, so slot 3 is at offset 12. The caller holds the port lock, as the
// array may be replaced when it grows.
MemBlockHandle slotBlock(int port, int slot) {
  Record p = portRecord(port);
  if (slot < 0 || slot >= p.u8(ppi::kAllocated)) {
    return 0;
  }
  MemBlockHandle array = p.u32(ppi::kChanArray);
  uint8_t* a = lockBlock(port, array);
  if (a == nullptr) {
    return 0;
  }
  MemBlockHandle h = Record(a).u32(4 * static_cast<size_t>(slot));
  unlockBlock(port, array);
  return h;
}

void setSlotBlock(int port, int slot, MemBlockHandle h) {
  MemBlockHandle array = portRecord(port).u32(ppi::kChanArray);
  uint8_t* a = lockBlock(port, array);
  if (a != nullptr) {
    Record(a).set32(4 * static_cast<size_t>(slot), h);
    unlockBlock(port, array);
  }
}

// The port lock covers just the lookup, while the record's block stays locked after the return. A
// non-empty result therefore needs one unlockChannel; an empty one needs none.
Record lockChannel(int port, int slot) {
  PortLock lock(port);
  if (!lock.rec()) {
    return Record();
  }
  return Record(lockBlock(port, slotBlock(port, slot)));
}

void unlockChannel(int port, int slot) {
  PortLock lock(port);
  unlockBlock(port, slotBlock(port, slot));
}

// Returns 0 for a free slot or an unreadable record, which processChxPacket uses to detect that an
// awaited channel is gone.
BYTE channelType(int port, int slot) {
  PortLock lock(port);
  MemBlockHandle h = slotBlock(port, slot);
  uint8_t* r = lockBlock(port, h);
  if (r == nullptr) {
    return 0;
  }
  BYTE type = r[ch::kType];
  unlockBlock(port, h);
  return type;
}

// Drops every lock on a channel's record, buffers and queued messages, so that it can be closed
// whoever still held them. The record comes last, because the other handles are read from it.
void unlockEverything(int port, int slot) {
  PortLock lock(port);
  MemBlockHandle h = slotBlock(port, slot);
  uint8_t* r = lockBlock(port, h);
  if (r == nullptr) {
    return;
  }
  Record c(r);
  if (c.u8(ch::kType) == CHX_STREAM_CHANNEL) {
    unlockAllBlock(port, c.u32(sc::kBuffer));
  } else {
    unlockAllBlock(port, c.u32(mc::kBuffer0));
    unlockAllBlock(port, c.u32(mc::kBuffer0 + 4));
    for (MemBlockHandle q = c.u32(mc::kQueueFirst); q != 0;) {
      uint8_t* m = lockBlock(port, q);
      // The link to the next message is read while this one is still locked. A message that cannot
      // be locked ends the walk.
      MemBlockHandle next = m == nullptr ? 0 : Record(m).u32(4);
      unlockAllBlock(port, q);
      q = next;
    }
  }
  unlockAllBlock(port, h);
}

// Locks the whole socket array and returns a view of one entry, which is why unlockSocket takes no
// index.
Record lockSocket(int port, int index) {
  PortLock lock(port);
  Record p = lock.rec();
  if (!p || index < 0 || index >= p.u8(ppi::kSocketCount)) {
    return Record();
  }
  uint8_t* a = lockBlock(port, p.u32(ppi::kSocketArray));
  return a == nullptr ? Record() : Record(a + kSocketInfoSize * static_cast<size_t>(index));
}

void unlockSocket(int port) {
  PortLock lock(port);
  unlockBlock(port, lock.rec().u32(ppi::kSocketArray));
}

// True when the link is initialised and the socket has a channel. Socket 130 is slot 2 and needs
// at least 3 allocated slots. Since a reset clears kInitDone, this is also how callers notice
// after a poll that the link went away.
bool checkPortAndHsid(int port, int hostSocket) {
  if (port < 0 || port >= kPorts || (hostSocket & 0x80) == 0) {
    return false;
  }
  PortLock lock(port);
  Record p = lock.rec();
  if (!p || p.u32(ppi::kInitDone) != 1) {
    return false;
  }
  int slot = hostSocket - 128;
  return slot < p.u8(ppi::kAllocated) && p.u32(ppi::kChanArray) != 0 && slotBlock(port, slot) != 0;
}

// Finds or adds a slot, gives it a channel record, notes the owning process and raises the three
// channel counts. It returns the slot or a negative-path error code from the CHX_ constants, with
// the counts unchanged on failure.
int allocateSpaceForChannel(int port, const Record& p, BYTE type) {
  int allocated = p.u8(ppi::kAllocated);
  // Freed slots are taken again before the array grows, so it only grows
  // while every slot is in use.
  int slot = -1;
  for (int i = 0; i < allocated; ++i) {
    if (slotBlock(port, i) == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    if (allocated >= kMaxSlots) {
      return CHX_NO_CHANNEL;
    }
    MemBlockHandle array = reallocBlock(port, p.u32(ppi::kChanArray), 4 * static_cast<uint32_t>(allocated + 1));
    if (array == 0) {
      DBGMSG(DBG_ERROR, "AllocateSpaceForChannel: the slot array of %s cannot grow\r\n", portName(port));
      return CHX_NO_MEMORY;
    }
    p.set32(ppi::kChanArray, array);
    p.set8(ppi::kAllocated, static_cast<uint8_t>(allocated + 1));
    // The new entry is cleared at once, so the slot reads as free if allocating the record fails
    // below; the next call then takes it without growing the array.
    setSlotBlock(port, allocated, 0);
    slot = allocated;
  }
  MemBlockHandle record = allocBlock(port, type == CHX_STREAM_CHANNEL ? sc::kSize : mc::kSize);
  if (record == 0) {
    DBGMSG(DBG_ERROR, "AllocateSpaceForChannel: no channel record on %s\r\n", portName(port));
    return CHX_NO_MEMORY;
  }
  setSlotBlock(port, slot, record);
  // The owner array is resized to match the slot array. A failure is tolerated: the channel works,
  // but reclaimDeadChannels has no fresh entry to go by.
  MemBlockHandle owners = reallocBlock(port, p.u32(kSlotOwners), 4 * static_cast<uint32_t>(p.u8(ppi::kAllocated)));
  if (owners != 0) {
    p.set32(kSlotOwners, owners);
    if (uint8_t* o = lockBlock(port, owners); o != nullptr) {
      Record(o).set32(4 * static_cast<size_t>(slot), vel::iostack::currentProcessId());
      unlockBlock(port, owners);
    }
  }
  p.set8(ppi::kUsed, static_cast<uint8_t>(p.u8(ppi::kUsed) + 1));
  ++processChannelCount();
  GlobalLock g;
  Record global = g.rec();
  uint16_t total = static_cast<uint16_t>(global.u16(gd::kTotalChannels) + 1);
  global.set16(gd::kTotalChannels, total);
  HWND companion = static_cast<HWND>(global.u32(gd::kCompanionWnd));
  // The first channel across all ports and processes starts the companion's slow polling; later
  // ones find it running.
  if (total == 1 && companion != 0 && IsWindow(companion)) {
    PostMessageA(companion, WM_CHX_POLLTIMER, CHX_POLL_SLOW, static_cast<LPARAM>(settings().maxPollInterval));
    global.set16(gd::kPollTimerState, CHX_POLL_SLOW);
  }
  return slot;
}

// Takes a channel out of the counts and ends the link with the last one. It neither frees the
// record nor empties the slot; clearSlot does the latter. The kBusyFreeing bit stops a nested call
// while the EXIT reply is awaited.
void freeChannel(int port, int slot) {
  PortLock lock(port);
  Record p = lock.rec();
  if (!p || p.u32(ppi::kInitDone) != 1 || (p.u32(ppi::kBusyBits) & kBusyFreeing) != 0) {
    return;
  }
  p.set32(ppi::kBusyBits, p.u32(ppi::kBusyBits) | kBusyFreeing);
  if (p.u8(ppi::kUsed) == 1 && slotBlock(port, slot) != 0) {
    // EXIT is sent for the last channel unless an error was exchanged. Noting it as the last
    // command keeps pollForData from starting a reset if the printer fails to answer properly. The
    // link is taken down whatever the outcome.
    if (p.u8(ppi::kLastCommand) != kErrorExchanged) {
      const uint8_t exitPacket[] = {0, 0, 0, 7, 0, 0, CHX_EXIT};
      if (sendPacket(port, exitPacket) == 1) {
        p.set8(ppi::kLastCommand, CHX_EXIT);
        receivePacket(port, 0, 0x88, false, settings().notBusyTimeout);
      }
    }
    p.set8(ppi::kUsed, 0);
    processChannelCount() = 0;
    closePortHandle(port);
    freeBlock(port, p.u32(ppi::kSocketArray));
    p.set32(ppi::kSocketArray, 0);
    p.set8(ppi::kSocketCount, 0);
    p.set32(ppi::kInitDone, 0);
  } else {
    if (p.u8(ppi::kUsed) > 0) {
      p.set8(ppi::kUsed, static_cast<uint8_t>(p.u8(ppi::kUsed) - 1));
    }
    // Other channels remain on the port, but when this process has none left it closes its own
    // port handle.
    if (processChannelCount() > 0 && --processChannelCount() == 0) {
      closePortHandle(port);
    }
  }
  {
    GlobalLock g;
    Record global = g.rec();
    uint16_t total = global.u16(gd::kTotalChannels);
    total = total > 0 ? static_cast<uint16_t>(total - 1) : 0;
    global.set16(gd::kTotalChannels, total);
    HWND companion = static_cast<HWND>(global.u32(gd::kCompanionWnd));
    // The state check avoids posting a stop to a companion whose timer was already stopped.
    if (total == 0 && global.u16(gd::kPollTimerState) != 0 && companion != 0 && IsWindow(companion)) {
      PostMessageA(companion, WM_CHX_POLLTIMER, CHX_POLL_STOP, 0);
      global.set16(gd::kPollTimerState, 0);
    }
  }
  p.set32(ppi::kBusyBits, p.u32(ppi::kBusyBits) & ~kBusyFreeing);
}

void clearSlot(int port, int slot) { setSlotBlock(port, slot, 0); }

HANDLE currentPortHandle(int port) { return ps().portHandle[port]; }

// Opens the port on first use and keeps the handle for this process. A failed open leaves it null,
// so the next call tries again.
HANDLE getPortHandle(int port) {
  ProcessState& s = ps();
  if (s.portHandle[port] == nullptr) {
    s.portHandle[port] = VCOMM_OpenCommA(kPortNames[port], 1);
    if (s.portHandle[port] == nullptr) {
      portRecord(port).seti32(ppi::kLastPortError, 0);
    }
  }
  return s.portHandle[port];
}

void setPortHandle(int port, HANDLE h) { ps().portHandle[port] = h; }

void closePortHandle(int port) {
  ProcessState& s = ps();
  if (s.portHandle[port] != nullptr) {
    VCOMM_CloseComm(s.portHandle[port]);
    s.portHandle[port] = nullptr;
  }
}

// Maps a callback to a small number, its position in this process's table plus one; 0 stands for
// none. Registering the same function again returns the same id. Entries are not removed one by
// one, since that would shift the ids handed out.
uint32_t callbackId(ChxCallback fn) {
  if (fn == nullptr) {
    return 0;
  }
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  for (size_t i = 0; i < s.callbacks.size(); ++i) {
    if (s.callbacks[i] == fn) {
      return static_cast<uint32_t>(i + 1);
    }
  }
  s.callbacks.push_back(fn);
  return static_cast<uint32_t>(s.callbacks.size());
}

ChxCallback callbackById(uint32_t id) {
  ProcessState& s = ps();
  std::lock_guard guard(s.lock);
  return id == 0 || id > s.callbacks.size() ? nullptr : s.callbacks[id - 1];
}

void freeSlotOwners(int port, const Record& p) {
  freeBlock(port, p.u32(kSlotOwners));
  p.set32(kSlotOwners, 0);
}

// Closes channels whose owner ended without closing them, and returns whether any were closed.
// Each process scans a port at most once a second, as every slot in use may cost an attempt to
// open an event.
bool reclaimDeadChannels(int port) {
  ProcessState& s = ps();
  const DWORD now = GetTickCount();
  if (s.lastReclaim[port] != 0 && elapsedSince(s.lastReclaim[port], now) < 1000) {
    return false;
  }
  // 0 means that no scan has been made, so a tick count of 0 is stored as 1.
  s.lastReclaim[port] = now == 0 ? 1 : now;
  PortLock lock(port);
  Record p = lock.rec();
  if (!p || p.u32(ppi::kInitDone) != 1 || p.u32(kSlotOwners) == 0) {
    return false;
  }
  bool closed = false;
  const int n = p.u8(ppi::kAllocated);
  for (int slot = 0; slot < n; ++slot) {
    DWORD owner = 0;
    if (uint8_t* o = lockBlock(port, p.u32(kSlotOwners)); o != nullptr) {
      owner = Record(o).u32(4 * static_cast<size_t>(slot));
      unlockBlock(port, p.u32(kSlotOwners));
    }
    if (slotBlock(port, slot) != 0 && !processAlive(owner)) {
      DBGMSG(DBG_ERROR, "velchannel: closing channel %d of %s, whose process %lu ended\r\n", 128 + slot,
             portName(port), static_cast<unsigned long>(owner));
      unlockEverything(port, slot);
      closeChannel(static_cast<ChxChannelHandle>(port << 8 | (128 + slot)), true, false);
      closed = true;
      if (p.u32(ppi::kInitDone) != 1) {
        break;  // the last channel went, and the link with it
      }
    }
  }
  return closed;
}

HWND companionWindow() {
  GlobalLock g;
  return g.rec() ? static_cast<HWND>(g.rec().u32(gd::kCompanionWnd)) : 0;
}

// Copies the state under the port lock, so the fields belong together. When it returns false, out
// is left untouched.
bool linkStateOf(BYTE port, LinkState& out) {
  if (port >= kPorts) {
    return false;
  }
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return false;
  }
  out.started = p.u32(ppi::kInitDone) == 1;
  out.ownRevision = p.u8(ppi::kOwnRevision);
  out.peerRevision = p.u8(ppi::kPeerRevision);
  out.lastCommand = p.u8(ppi::kLastCommand);
  out.channelsAllocated = p.u8(ppi::kAllocated);
  out.channelsUsed = p.u8(ppi::kUsed);
  out.socketCount = p.u8(ppi::kSocketCount);
  out.lastPortError = p.i32(ppi::kLastPortError);
  return true;
}

} // namespace vel::chx

using namespace vel::chx;

BOOL CHXEscapeCommFunction(ChxChannelHandle handle, DWORD code, void* in, DWORD, void* out, DWORD, DWORD) {
  // The port is in the handle's high byte: 386 is port 1, host socket 130. The socket part is not
  // used, so the call acts on the whole port.
  int port = handle >> 8;
  if (port >= kPorts) {
    return 0;
  }
  PortLock lock(port);
  if (!lock.rec()) {
    return 0;
  }
  HANDLE h = getPortHandle(port);
  return h != nullptr && VCOMM_EscapeCommFunction(h, code, in, out) ? 1 : 0;
}

int WEP(int) { return 1; }
