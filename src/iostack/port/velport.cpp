// velport: opening, sharing and closing printer ports, reads, writes, device
// controls and escapes, and the byte trace of all port traffic.
#include "velport/velport.h"

#include "filter_sequence.h"
#include "port_table.h"
#include "velport_testing.h"

#include "iostack/cm_debug.h"
#include "iostack/current_ids.h"
#include "iostack/secuhlpr.h"

#include "platform/kernel_objects.h"
#include "platform/port_device.h"
#include "platform/win_error.h"

#include "platform/profile.h"
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace vel::port {
namespace {

using vel::platform::kModeCompatibility;
using vel::platform::kModeEcp;
using vel::platform::kModeNibble;

// Opens printer ports and lets several processes hold one parallel port. An LPT open runs under a
// named mutex, enters the handle in the port's shared table page and then in this process's open
// list; other ports are opened directly and appear in neither. Closing uses the open list to tell
// the two kinds apart and undo the right steps. Reads and writes store their failures in that list
// for VCOMM_GetLastError, and the calls that take a port name open, run one operation and close.
// state() builds the shared set-up on first use.
constexpr int kModeAttempts = 3;
constexpr DWORD kDefaultRetryTimeoutSeconds = 45;
constexpr size_t kMaxSerialSettings = 19;

// One record per LPT open of this process, found by device and process ID together. It owns the
// device and portMutex handles until removeTableEntry() closes them.
struct OpenPort {
  HANDLE device = nullptr;
  std::string port;
  DWORD processId = 0;
  DWORD lastError = 0;
  HANDLE portMutex = nullptr;
};

// uses counts this process's opens of the port; the handle is closed when it falls to 0.
struct PortMapping {
  HANDLE handle = nullptr;
  int uses = 0;
};

// One per process and never freed. The table pages are guarded by velportMutex across processes,
// not by lock. Where both are needed the named mutex comes first, and lock is never held while
// waiting for it; keep that order to avoid a deadlock.
struct State {
  std::mutex lock;  // the process-local lists below
  std::list<OpenPort> open;
  std::map<std::string, PortMapping> mappings;  // per port name as given (case kept)
  HANDLE velportMutex = nullptr;
  HANDLE marker = nullptr;
  DWORD markerProcess = 0;
  bool ecpDriver = false;
  DWORD digitalFilterEnable = 1;
  DWORD currentBidiMode = 1;
  std::u16string registryPath;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  bool ready = false;
  DWORD processId = 0;
};

void errorToLog(const char* caption, const char* text) { DBGMSG(DBG_ERROR, "%s:%s\r\n", caption, text); }

// Only the presence of the value counts; its type and content are not looked at. The result picks
// the device name in obtainSharedDevice().
bool readEcpDriverFlag() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors\\QM Language Monitor\\", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  BYTE value[20];
  DWORD size = sizeof value;
  bool present = RegQueryValueExA(key, "vellangmon", nullptr, nullptr, value, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return present;
}

// The static initialiser runs once even when threads race for the first call. If the security
// attributes or the mutex cannot be made, ready stays false and LPT opens are refused, while other
// ports still work.
State& state() {
  static State* s = [] {
    auto* st = new State;
    DBMSG_INIT("QMVCOM00");
    vel::iostack::setErrorSink(errorToLog);
    st->ecpDriver = readEcpDriverFlag();
    if (SetSecurityAttributes(&st->attributes, &st->descriptor)) {
      st->velportMutex = CreateMutexA(&st->attributes, FALSE, "Mutex_velport");
    }
    st->ready = st->velportMutex != nullptr;
    st->processId = vel::iostack::currentProcessId();
    return st;
  }();
  // A forked child inherits this state, but its handles share their open
  // files with the parent's: it forgets them and opens its own.
  if (s->processId != vel::iostack::currentProcessId()) {
    std::lock_guard lock(s->lock);
    // Only handles are forgotten; the driver flag, registry path and mode settings stay valid in
    // the child.
    s->open.clear();
    s->mappings.clear();
    s->marker = nullptr;
    s->velportMutex = CreateMutexA(&s->attributes, FALSE, "Mutex_velport");
    s->ready = s->velportMutex != nullptr;
    s->processId = vel::iostack::currentProcessId();
  }
  return *s;
}

// Holds the named mutex for a scope, so the early returns of obtainSharedDevice() release it too.
// The mutex must exist, which VCOMM_OpenCommW checks through ready.
class VelportLock {
public:
  explicit VelportLock(State& s) : m_mutex(s.velportMutex) { WaitForSingleObject(m_mutex, INFINITE); }
  ~VelportLock() { ReleaseMutex(m_mutex); }

private:
  HANDLE m_mutex;
};

// Null gives an empty string. Units below 0x100 keep their value as one byte and higher ones
// become '?', so U+20AC turns into '?'.
std::string narrow(LPCWSTR text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    out += *text < 0x100 ? static_cast<char>(*text) : '?';
  }
  return out;
}

std::u16string widen(LPCSTR text) {
  std::u16string out;
  for (; text != nullptr && *text != 0; ++text) {
    // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9, and
    // narrow() gives the same byte back.
    out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  }
  return out;
}

// Opens the port for one call of body(handle) and closes it again; the
// call's last error survives the close.
template <typename Body>
BOOL onOpenedPort(LPCWSTR port, Body body) {
  // Mode -1 is not 1, so a first open of an LPT port made here asks for compatibility output, not
  // ECP.
  HANDLE h = VCOMM_OpenCommW(port, -1);
  if (h == nullptr) {
    return 0;
  }
  const BOOL ok = body(h);
  const DWORD error = GetLastError();
  VCOMM_CloseComm(h);
  SetLastError(error);
  return ok;
}

// "LPT1:" and "LPT1" must end up as one name, because it becomes part of the mapping, mutex and
// device names.
std::string withoutColon(std::string name) {
  if (!name.empty() && name.back() == ':') {
    name.pop_back();
  }
  return name;
}

// Only the name is upper-cased, so the prefix must be given in capitals. A name shorter than three
// characters fails instead of being read past its end.
bool prefixIs(const std::string& name, const char* prefix) {
  for (size_t i = 0; i < 3; ++i) {
    if (i >= name.size() || std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// LPT1..LPT4 give 0..3; anything else has no index.
int portIndex(const std::string& name) {
  // The length test comes first, so name[3] exists when it is read; it also refuses "LPT10" and a
  // name that still has its colon.
  if (name.size() != 4 || !prefixIs(name, "LPT") || name[3] < '1' || name[3] > '4') {
    return -1;
  }
  return name[3] - '1';
}

// Table fields have 32 bits, so only the low half of a 64-bit handle is stored. Storing and
// searching must both go through this function to compare equal.
uint32_t handleValue(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

// For requests, logged before the device is called, hence the status 0 that callers pass.
void traceOut(const char* tag, DWORD status, const void* data, DWORD count) {
  if ((vel::iostack::byteTraceMask() & DBG_DATA_OUT) != 0) {
    LogByteData(tag, status, data, count);
  }
}
// For results, logged afterwards with the error code; a write reports its accepted byte count this
// way too.
void traceIn(const char* tag, DWORD status, const void* data, DWORD count) {
  if ((vel::iostack::byteTraceMask() & DBG_DATA_IN) != 0) {
    LogByteData(tag, status, data, count);
  }
}

std::string markerName(DWORD pid) {
  char name[40];
  // The ID is in hexadecimal: process 4660 gives "velport_process_1234". The 16-character prefix,
  // at most 8 digits and the NUL need 25 of the 40 bytes.
  std::snprintf(name, sizeof name, "velport_process_%lX", static_cast<unsigned long>(pid));
  return name;
}

// Each process holding ports keeps a named object of its own open; the
// object goes away with the process, so a table entry whose process has
// ended is recognised and dropped.
void ensureProcessMarker(State& s) {
  DWORD pid = vel::iostack::currentProcessId();
  // The process ID is compared as well, so a marker made under another ID is not taken for this
  // process's own.
  if (s.marker != nullptr && s.markerProcess == pid) {
    return;
  }
  s.marker = CreateEventA(&s.attributes, TRUE, FALSE, markerName(pid).c_str());
  s.markerProcess = pid;
}

// The event is never signalled; being able to open it by name is the whole answer. Any failure to
// open it counts as an ended process.
bool processAlive(DWORD pid) {
  if (pid == vel::iostack::currentProcessId()) {
    return true;
  }
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, markerName(pid).c_str());
  if (h == nullptr) {
    return false;
  }
  CloseHandle(h);
  return true;
}

DWORD transmissionRetryTimeoutMs() {
  // The profile holds seconds and the device wants milliseconds: the default of 45 becomes 45,000.
  return GetProfileIntA("windows", "TransmissionRetryTimeout", kDefaultRetryTimeoutSeconds) * 1000u;
}

bool setMode(HANDLE device, DWORD code, BYTE mode) {
  DWORD returned = 0;
  return DeviceIoControl(device, code, &mode, 1, nullptr, 0, &returned, nullptr) != 0;
}

// Tries up to three times with no pause and logs each failure. Used for the modes the opener asked
// for; the filter step in setPort() tries only once.
bool setModeWithRetries(HANDLE device, DWORD code, BYTE mode) {
  for (int attempt = 0; attempt < kModeAttempts; ++attempt) {
    if (setMode(device, code, mode)) {
      return true;
    }
    DBGMSG(DBG_ERROR, code == IOCTL_QMX_SET_IMODE ? "!SetPort():   SetIn1284 mode to bMode = %d fail\r\n"
                                                   : "!SetPort():   SetOut1284 mode to bMode = %d fail\r\n",
           mode);
  }
  return false;
}

// Set-up by the first opener: the filter sequence, then the asked-for modes.
bool setPort(State& s, HANDLE device, BYTE inputMode, BYTE outputMode) {
  bool askedInput = false;
  bool askedOutput = false;
  if (s.digitalFilterEnable != 0) {
    askedInput = true;
    // The filter sequence goes out only after nibble input and compatibility output were both
    // accepted. If either is refused it is skipped, and set-up goes on with the asked-for modes.
    if (setMode(device, IOCTL_QMX_SET_IMODE, kModeNibble)) {
      askedOutput = true;
      if (setMode(device, IOCTL_QMX_SET_OMODE, kModeCompatibility)) {
        std::vector<uint8_t> sequence = filterSequence();
        DWORD written = 0;
        if (!sequence.empty() &&
            !WritePortDevice(device, sequence.data(), static_cast<DWORD>(sequence.size()), &written)) {
          DBGMSG(DBG_ERROR, "!SetPort():   Write Esc EnableFilter fails\r\n");
        }
      }
    }
  }
  bool ok = true;
  // Avoids repeating a request already made above. For an open with mode 1 and the filter enabled,
  // nibble input was requested there, so only the ECP output mode is set below.
  if (!(askedInput && inputMode == kModeNibble)) {
    ok = setModeWithRetries(device, IOCTL_QMX_SET_IMODE, inputMode);
  }
  if (!(askedOutput && outputMode == kModeCompatibility)) {
    ok = setModeWithRetries(device, IOCTL_QMX_SET_OMODE, outputMode);
  }
  return ok;
}

// Turns INVALID_HANDLE_VALUE into null, the one failure value that callers test for.
HANDLE openDevice(const std::string& deviceName) {
  HANDLE h = OpenPortDeviceA(deviceName.c_str());
  if (h == INVALID_HANDLE_VALUE) {
    DBGMSG(DBG_ERROR, "!IOFileHandleManipulation():   Err:AfterCreateFile:FileName=%s ErrorCode = %u\r\n",
           deviceName.c_str(), static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  SetPortDeviceTimeouts(h, 0, transmissionRetryTimeoutMs());
  return h;
}

// The port's mapping, kept while this process holds the port.
HANDLE acquireMapping(State& s, const std::string& port) {
  std::lock_guard lock(s.lock);
  // operator[] adds an empty record for a new name, so a failed creation must erase it again or a
  // null handle would stay in the map.
  PortMapping& m = s.mappings[port];
  if (m.handle == nullptr) {
    // The object is found by name, so processes opening the same port get the same page.
    // SEC_RESERVE leaves it uncommitted until TableView commits it.
    m.handle = CreateFileMappingA(INVALID_HANDLE_VALUE, &s.attributes, PAGE_READWRITE | SEC_RESERVE, 0,
                                  static_cast<DWORD>(kPortTableBytes), ("MapFile_" + port).c_str());
    if (m.handle == nullptr) {
      s.mappings.erase(port);
      return nullptr;
    }
  }
  // Every successful call needs one releaseMapping(), on the failure paths of an open as well as
  // on close.
  ++m.uses;
  return m.handle;
}

void releaseMapping(State& s, const std::string& port) {
  std::lock_guard lock(s.lock);
  auto it = s.mappings.find(port);
  if (it != s.mappings.end() && --it->second.uses <= 0) {
    CloseHandle(it->second.handle);
    s.mappings.erase(it);
  }
}

// Maps the table page for one scope. Call table() only when ok() is true, and do not keep the
// result longer than the view, since it points into the mapped memory.
class TableView {
public:
  explicit TableView(HANDLE mapping) {
    m_view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kPortTableBytes));
    // The page is committed before the table is read: a fresh page reads as
    // an empty table, and nothing reads uncommitted memory.
    if (m_view != nullptr && VirtualAlloc(m_view, kPortTableBytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      UnmapViewOfFile(m_view);
      // Makes ok() false and keeps the destructor from unmapping the view a second time.
      m_view = nullptr;
    }
  }
  ~TableView() {
    if (m_view != nullptr) {
      UnmapViewOfFile(m_view);
    }
  }
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;
  bool ok() const { return m_view != nullptr; }
  PortTable table() { return PortTable({m_view, kPortTableBytes}); }

private:
  uint8_t* m_view = nullptr;
};

// Under "Mutex_velport": the device of a parallel port, shared with the
// processes that already hold it.
HANDLE obtainSharedDevice(State& s, const std::string& port, int mode, HANDLE& portMutex) {
  // Names such as "LPT5" pass the prefix test of VCOMM_OpenCommW and are refused here, before a
  // mapping is made for them.
  int index = portIndex(port);
  if (index < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  HANDLE mapping = acquireMapping(s, port);
  if (mapping == nullptr) {
    return nullptr;
  }
  // Gives back only the mapping; once the device is open, each failure path must close it itself.
  // The mapping handle may be closed while view is still mapped, because a mapped view keeps the
  // object alive.
  auto fail = [&]() -> HANDLE {
    releaseMapping(s, port);
    return nullptr;
  };
  TableView view(mapping);
  if (!view.ok()) {
    return fail();
  }
  PortTable table = view.table();
  BYTE inputMode = kModeNibble;
  // Any mode other than 1 means compatibility output. These values hold for a first opener; a
  // later one replaces them with the recorded modes.
  BYTE outputMode = mode == 1 ? kModeEcp : kModeCompatibility;
  s.currentBidiMode = mode == 1 ? 1 : 0;

  auto count = table.count();
  if (!count) {
    DBGMSG(DBG_ERROR, "!IOFileHandleManipulation():   Err:damaged port table for %s\r\n", port.c_str());
    return fail();
  }
  // Entries of processes that ended without closing would otherwise make
  // every later open fail or share a device nobody holds.
  for (size_t i = *count; i-- > 0;) {
    PortTableEntry e{};
    if (table.read(i, e) && !processAlive(e.processId)) {
      DBGMSG(DBG_INFO, "!IOFileHandleManipulation():   dropping the entry of ended process %lu\r\n",
             static_cast<unsigned long>(e.processId));
      table.remove(i);
    }
  }
  // Counted again after the clean-up: if only ended processes were listed, this is now 0 and the
  // caller sets the port up as its first opener.
  count = table.count();
  // substr(3) is the port's digit, so "LPT2" opens "\\.\QMX2" with the ECP driver and "\\.\LPT2"
  // without it.
  std::string deviceName = s.ecpDriver ? "\\\\.\\QMX" + port.substr(3) : "\\\\.\\" + port;
  HANDLE device = nullptr;
  if (*count > 0) {
    // A further opener takes its own handle on the device the first opener
    // set up, and the modes recorded for it.
    PortTableEntry owner{};
    // Each later opener copies these modes into its own entry, so the last entry passes on those
    // of the first.
    table.read(*count - 1, owner);
    device = openDevice(deviceName);
    if (device == nullptr) {
      return fail();
    }
    inputMode = static_cast<BYTE>(owner.inputMode);
    outputMode = static_cast<BYTE>(owner.outputMode);
    // The modes are set on this connection too: a device whose modes belong
    // to each connection (ppdev) would otherwise run it in compatibility mode.
    setMode(device, IOCTL_QMX_SET_IMODE, inputMode);
    setMode(device, IOCTL_QMX_SET_OMODE, outputMode);
  } else {
    device = openDevice(deviceName);
    if (device == nullptr) {
      return fail();
    }
    // A failed set-up is only logged: the port stays open, and the requested modes are what the
    // table records.
    if (!setPort(s, device, inputMode, outputMode)) {
      DBGMSG(DBG_ERROR, "!IOFileHandleManipulation():   Err:SetPort err\r\n");
    }
  }
  // CreateTableEntry: the entry is written under the port mutex.
  portMutex = CreateMutexA(&s.attributes, FALSE, ("Mutex_" + port).c_str());
  if (portMutex == nullptr) {
    CloseHandle(device);
    return fail();
  }
  WaitForSingleObject(portMutex, INFINITE);
  // Size, flag and next offset stay zero here because append() fills them in.
  PortTableEntry entry{};
  entry.device = handleValue(device);
  entry.portMutex = handleValue(portMutex);
  entry.processId = vel::iostack::currentProcessId();
  entry.portIndex = static_cast<uint32_t>(index);
  entry.inputMode = inputMode;
  entry.outputMode = outputMode;
  bool written = table.append(entry);
  ReleaseMutex(portMutex);
  if (!written) {
    DBGMSG(DBG_ERROR, "!IOFileHandleManipulation():   Err:port table of %s is full\r\n", port.c_str());
    CloseHandle(portMutex);
    // portMutex belongs to the caller, who must not be left with a closed handle.
    portMutex = nullptr;
    CloseHandle(device);
    return fail();
  }
  // The path is empty until VCOMM_InitializeRegistryValues has been given one. Storing the mode is
  // a best effort and does not change the result of the open.
  if (!s.registryPath.empty()) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(s.registryPath.c_str()), 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
      RegSetValueExW(key, u"CurrentBidiMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&s.currentBidiMode),
                     sizeof(DWORD));
      RegCloseKey(key);
    }
  }
  return device;
}

// The caller holds "Mutex_velport" and has already taken the record off the open list. The device,
// the port mutex and one use of the mapping are released whether or not the table still has the
// entry.
void removeTableEntry(State& s, const OpenPort& p) {
  HANDLE mapping = nullptr;
  {
    std::lock_guard lock(s.lock);
    auto it = s.mappings.find(p.port);
    // The handle stays usable after the lock is dropped, because this open still counts as one of
    // the mapping's uses.
    mapping = it == s.mappings.end() ? nullptr : it->second.handle;
  }
  std::optional<size_t> found;
  if (mapping != nullptr) {
    TableView view(mapping);
    if (view.ok()) {
      PortTable table = view.table();
      found = table.find(p.processId, handleValue(p.device));
      if (found) {
        // The device is closed and its entry removed under the port mutex, the same one under
        // which the entry was written.
        WaitForSingleObject(p.portMutex, INFINITE);
        CloseHandle(p.device);
        table.remove(*found);
        ReleaseMutex(p.portMutex);
      }
    }
  }
  if (!found) {
    DBGMSG(DBG_ERROR, "DeleteTableEntryWithProcessID():Err: Failed to match the ProcessID or Port Handle\r\n");
    // Reached only when the branch above did not close the device, so it is closed exactly once.
    CloseHandle(p.device);
  }
  if (p.portMutex != nullptr) {
    CloseHandle(p.portMutex);
  }
  if (mapping != nullptr) {
    releaseMapping(s, p.port);
  }
}

// Call with s.lock held and use the pointer only while it is held, since another thread may erase
// the record. Handles of ports other than LPT are never in the list.
OpenPort* findOpen(State& s, HANDLE handle) {
  DWORD pid = vel::iostack::currentProcessId();
  for (OpenPort& p : s.open) {
    if (p.device == handle && p.processId == pid) {
      return &p;
    }
  }
  return nullptr;
}

// Does nothing for a handle outside the open list; such a failure shows only in the thread's last
// error.
void keepError(State& s, HANDLE handle, DWORD error) {
  std::lock_guard lock(s.lock);
  if (OpenPort* p = findOpen(s, handle)) {
    p->lastError = error;
  }
}

bool validHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The device ID as escape 18 gives it: NUL-terminated inside the buffer.
BOOL queryDeviceId(HANDLE handle, DWORD* size, uint8_t* buffer) {
  // A size of 0 must be refused, because the terminator below is stored at *size - 1 at the
  // latest.
  if (size == nullptr || buffer == nullptr || *size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(handle, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, buffer, *size, &returned, nullptr);
  if (!ok) {
    returned = 0;
  }
  // With a 100-byte buffer, 40 returned bytes put the NUL at index 40, while a full 100 put it at
  // 99 over the last byte. After a failure it goes to index 0, giving an empty string.
  buffer[returned < *size ? returned : *size - 1] = 0;
  traceIn(">DEVICE ID", ok ? 0 : GetLastError(), buffer, returned);
  *size = returned;
  return ok;
}

} // namespace
} // namespace vel::port

using namespace vel::port;

HANDLE VCOMM_OpenCommW(LPCWSTR portName, int mode) {
  State& s = state();
  if (portName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string port = withoutColon(narrow(portName));
  DBGMSG(DBG_EXPORT, "    VCOMM_OpenCommW():Entry : %s, %d\r\n", port.c_str(), mode);
  HANDLE device = nullptr;
  if (prefixIs(port, "LPT")) {
    // Without the named mutex the shared table cannot be guarded, so no LPT port is opened.
    if (!s.ready) {
      return nullptr;
    }
    // The marker has to exist before the table entry does, or another process opening the port
    // would drop the entry as that of an ended process.
    ensureProcessMarker(s);
    HANDLE portMutex = nullptr;
    {
      VelportLock lock(s);
      device = obtainSharedDevice(s, port, mode, portMutex);
    }
    if (device == nullptr) {
      DBGMSG(DBG_EXPORT, "    VCOMM_OpenCommW():Exit : Ret = %d\r\n", 0);
      return nullptr;
    }
    {
      std::lock_guard lock(s.lock);
      // Makes the handle known to VCOMM_CloseComm, which otherwise would close the device and
      // leave the table entry behind.
      s.open.push_back(OpenPort{device, port, vel::iostack::currentProcessId(), 0, portMutex});
    }
    traceOut(">OPEN", 0, nullptr, 0);
  } else {
    // These ports are not shared through a table and mode is not used for them; closing needs only
    // CloseHandle.
    device = OpenPortDeviceA(("\\\\.\\NONSPOOLED_" + port).c_str());
    if (device == INVALID_HANDLE_VALUE) {
      return nullptr;
    }
    SetPortDeviceTimeouts(device, 0, transmissionRetryTimeoutMs());
    if (prefixIs(port, "COM")) {
      char settings[kMaxSerialSettings + 1] = "";
      // The colon stripped earlier is put back, since the key looked up is of the form "COM1:". At
      // most 19 characters of settings fit before the NUL.
      GetProfileStringA("ports", (port + ":").c_str(), "", settings, sizeof settings);
      if (!SetPortDeviceSettings(device, settings)) {
        CloseHandle(device);
        return nullptr;
      }
    }
  }
  DBGMSG(DBG_EXPORT, "    VCOMM_OpenCommW():Exit : Ret = %d\r\n", 1);
  return device;
}

HANDLE VCOMM_OpenCommA(LPCSTR port, int mode) {
  // Checked here because widen() turns null into an empty string, which the wide version would
  // accept as a name.
  if (port == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string wide = widen(port);
  return VCOMM_OpenCommW(reinterpret_cast<LPCWSTR>(wide.c_str()), mode);
}

BOOL VCOMM_CloseComm(HANDLE handle) {
  if (!validHandle(handle)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  std::optional<OpenPort> shared;
  {
    std::lock_guard lock(s.lock);
    DWORD pid = vel::iostack::currentProcessId();
    for (auto it = s.open.begin(); it != s.open.end(); ++it) {
      if (it->device == handle && it->processId == pid) {
        // The record is copied and erased under the lock, which is then released before the wait
        // for the named mutex.
        shared = *it;
        s.open.erase(it);
        break;
      }
    }
  }
  if (shared) {
    VelportLock lock(s);
    removeTableEntry(s, *shared);
  } else {
    // Taken for ports opened without a table, and for handles a forked child inherited, as its
    // list was cleared.
    CloseHandle(handle);
  }
  traceOut(">CLOSE", 0, nullptr, 0);
  return 1;
}

BOOL VCOMM_ReadComm(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read) {
  State& s = state();
  traceOut(">READ", 0, nullptr, toRead);
  DWORD got = 0;
  BOOL ok = ReadPortDevice(handle, buffer, toRead, &got);
  DWORD error = ok ? 0 : GetLastError();
  if (!ok) {
    keepError(s, handle, error);
  }
  if (read != nullptr) {
    *read = got;
  }
  traceIn("<READ", error, buffer, got);
  // Set last, since the tracing and locking above may change the thread's error. A successful read
  // therefore leaves it at 0.
  SetLastError(error);
  return ok;
}

BOOL VCOMM_WriteComm(HANDLE handle, LPCVOID data, DWORD toWrite, LPDWORD written) {
  State& s = state();
  traceOut(">WRITE", 0, data, toWrite);
  DWORD took = 0;
  BOOL ok = WritePortDevice(handle, data, toWrite, &took);
  DWORD error = ok ? 0 : GetLastError();
  if (!ok) {
    keepError(s, handle, error);
  }
  if (written != nullptr) {
    *written = took;
  }
  // No data is passed this time: the bytes were logged on the way out, and this line adds the
  // result and the accepted count.
  traceIn("<WRITE", error, nullptr, took);
  SetLastError(error);
  return ok;
}

// Gives the error of the last failed read or write on the handle; a later success does not clear
// it. A handle outside the open list gives 0.
DWORD VCOMM_GetLastError(HANDLE handle) {
  State& s = state();
  std::lock_guard lock(s.lock);
  OpenPort* p = findOpen(s, handle);
  return p == nullptr ? 0 : p->lastError;
}

BOOL VCOMM_EscapeCommFunction(HANDLE handle, DWORD code, LPVOID in, LPVOID out) {
  if (handle == nullptr) {
    return FALSE;
  }
  // Called for its set-up alone, so that logging is initialised before anything is traced.
  state();
  // Codes 1 to 13 report success without touching the device.
  if (code >= 1 && code <= 13) {
    return TRUE;
  }
  DWORD returned = 0;
  switch (code) {
  case ECF_SET_IMODE:
  case ECF_SET_OMODE: {
    if (in == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    BYTE mode = *static_cast<BYTE*>(in);
    BOOL ok = setMode(handle, code == ECF_SET_IMODE ? IOCTL_QMX_SET_IMODE : IOCTL_QMX_SET_OMODE, mode);
    traceIn("SET IMODE/OMODE", ok ? 0 : GetLastError(), &mode, 1);
    return ok;
  }
  case ECF_SET_ECP_ADDRESS: {
    if (in == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    BYTE address = *static_cast<BYTE*>(in);
    traceOut(">ECP ADDR", 0, &address, 1);
    return DeviceIoControl(handle, IOCTL_QMX_SET_ECP_ADDRESS, &address, 1, nullptr, 0, &returned, nullptr);
  }
  case ECF_GET_DEVICE_ID:
    // For this code, in carries the buffer size and receives the length of the ID.
    return queryDeviceId(handle, static_cast<DWORD*>(in), static_cast<uint8_t*>(out));
  case ECF_GET_DEVICE_CAPABILITIES:
  case ECF_GET_DEFAULT_MODES:
  case ECF_GET_CURRENT_MODES: {
    if (out == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // No buffer size comes from the caller, so out must have room for 2 bytes of capabilities or 4
    // bytes of modes.
    DWORD size = code == ECF_GET_DEVICE_CAPABILITIES ? 2 : 4;
    DWORD control = code == ECF_GET_DEVICE_CAPABILITIES ? IOCTL_QMX_GET_CAPABILITIES
                    : code == ECF_GET_DEFAULT_MODES     ? IOCTL_QMX_GET_DEFAULT_MODES
                                                        : IOCTL_QMX_GET_CURRENT_MODES;
    return DeviceIoControl(handle, control, nullptr, 0, out, size, &returned, nullptr);
  }
  // Here in is a port name, and the handle plays no part beyond the null test at the top.
  case ECF_GET_PORT_TYPE:
    if (in == nullptr || out == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *static_cast<DWORD*>(out) = VCOMM_GetPortTypeA(static_cast<LPCSTR>(in));
    return TRUE;
  case ECF_PING_DEVICE:
    traceOut(">PINGDEV", 0, nullptr, 0);
    return DeviceIoControl(handle, IOCTL_QMX_PING_DEVICE, nullptr, 0, nullptr, 0, &returned, nullptr);
  default:
    return FALSE;
  }
}

BOOL VCOMM_GetPrinterDataFromPortW(HANDLE handle, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out,
                                   DWORD outSize, LPDWORD returned) {
  // Cleared before the arguments are checked, so a rejected call leaves zeros too instead of old
  // content.
  if (out != nullptr && outSize != 0) {
    std::memset(out, 0, outSize);
  }
  if (controlCode == 0 || !validHandle(handle)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DeviceIoControl(handle, controlCode, in, inSize, out, outSize, returned, nullptr);
}

BOOL VCOMM_GetPrinterDataFromPortA(HANDLE handle, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out,
                                   DWORD outSize, LPDWORD returned) {
  // No argument holds text, so nothing has to be converted.
  return VCOMM_GetPrinterDataFromPortW(handle, controlCode, in, inSize, out, outSize, returned);
}

BOOL VCOMM_GetPrinterDataW(LPCWSTR port, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                           LPDWORD returned) {
  // The inner call does the clearing, so out keeps its old content when the port cannot be opened.
  return onOpenedPort(port, [&](HANDLE h) {
    return VCOMM_GetPrinterDataFromPortW(h, controlCode, in, inSize, out, outSize, returned);
  });
}

BOOL VCOMM_GetPrinterDataA(LPCSTR port, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                           LPDWORD returned) {
  if (port == nullptr) {
    return 0;
  }
  std::u16string wide = widen(port);
  return VCOMM_GetPrinterDataW(reinterpret_cast<LPCWSTR>(wide.c_str()), controlCode, in, inSize, out, outSize,
                               returned);
}

BOOL VCOMM_ReadCommandCommW(LPCWSTR port, LPVOID buffer, DWORD size, LPDWORD read) {
  return onOpenedPort(port, [&](HANDLE h) {
    // Bytes the read does not fill are then zero, even if it fails.
    if (buffer != nullptr && size != 0) {
      std::memset(buffer, 0, size);
    }
    return VCOMM_ReadComm(h, buffer, size, read);
  });
}

BOOL VCOMM_ReadCommandA(LPCSTR port, LPVOID buffer, DWORD size, LPDWORD read) {
  if (port == nullptr) {
    return 0;
  }
  std::u16string wide = widen(port);
  return VCOMM_ReadCommandCommW(reinterpret_cast<LPCWSTR>(wide.c_str()), buffer, size, read);
}

BOOL VCOMM_WriteCommandCommW(LPCWSTR port, LPCVOID data, DWORD size, LPDWORD written) {
  // When no process holds the LPT port, each call is a first open, so the whole mode set-up runs
  // again before the data goes out.
  return onOpenedPort(port, [&](HANDLE h) { return VCOMM_WriteComm(h, data, size, written); });
}

BOOL VCOMM_WriteCommandCommA(LPCSTR port, LPCVOID data, DWORD size, LPDWORD written) {
  if (port == nullptr) {
    return 0;
  }
  std::u16string wide = widen(port);
  return VCOMM_WriteCommandCommW(reinterpret_cast<LPCWSTR>(wide.c_str()), data, size, written);
}

BOOL VCOMM_GetDeviceIdW(LPCWSTR port, LPVOID buffer, DWORD size, LPDWORD returned) {
  return onOpenedPort(port, [&](HANDLE h) -> BOOL {
    if (buffer != nullptr && size != 0) {
      std::memset(buffer, 0, size);
    }
    // Goes in as the buffer's capacity and comes back as the length of the ID. If the port does
    // not open, returned is left untouched.
    DWORD count = size;
    // The answer says whether the device ID was read, not only whether the
    // port opened: callers treat 1 as a valid ID.
    const BOOL ok = queryDeviceId(h, &count, static_cast<uint8_t*>(buffer));
    if (returned != nullptr) {
      *returned = ok ? count : 0;
    }
    return ok ? 1 : 0;
  });
}

BOOL VCOMM_GetDeviceIdA(LPCSTR port, LPVOID buffer, DWORD size, LPDWORD returned) {
  if (port == nullptr) {
    return 0;
  }
  std::u16string wide = widen(port);
  return VCOMM_GetDeviceIdW(reinterpret_cast<LPCWSTR>(wide.c_str()), buffer, size, returned);
}

// The return value is 0 in every case, so the outcome has to be read from errors. That gets 0 if
// the device call stores no flags.
BOOL VCOMM_ClearCommError(HANDLE handle, LPVOID /*unused*/, LPDWORD errors) {
  DWORD flags = 0;
  ClearPortDeviceError(handle, &flags);
  if (errors != nullptr) {
    *errors = flags;
  }
  return 0;
}

// Only the first three letters decide, in either case, so "lpt1:" and "LPT9" both count as LPT
// even though the latter cannot be opened. A null name narrows to an empty one and gives
// VCOMM_PORT_OTHER.
DWORD VCOMM_GetPortTypeW(LPCWSTR port) {
  std::string name = narrow(port);
  if (prefixIs(name, "LPT")) {
    return VCOMM_PORT_LPT;
  }
  if (prefixIs(name, "COM")) {
    return VCOMM_PORT_COM;
  }
  return VCOMM_PORT_OTHER;
}

DWORD VCOMM_GetPortTypeA(LPCSTR port) {
  if (port == nullptr) {
    return VCOMM_PORT_LPT;  // as when the wide copy cannot be made
  }
  std::u16string wide = widen(port);
  return VCOMM_GetPortTypeW(reinterpret_cast<LPCWSTR>(wide.c_str()));
}

BOOL VCOMM_InitializeRegistryValues(LPCWSTR keyPath) {
  if (keyPath == nullptr || *keyPath == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  std::u16string path(reinterpret_cast<const char16_t*>(keyPath));
  // 259 characters and the terminator make 260.
  if (path.size() > 259) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Remembered before the key is opened, so later LPT opens try to store their mode there even if
  // this call fails.
  s.registryPath = path;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 0;
  }
  for (auto [name, value] : {std::pair{u"DigitalFilterEnable", &s.digitalFilterEnable},
                             std::pair{u"CurrentBidiMode", &s.currentBidiMode}}) {
    DWORD data = 0;
    DWORD size = sizeof data;
    DWORD type = 0;
    // A value is taken only if it is a four-byte REG_DWORD. A missing or different one is replaced
    // by 1 in the registry and in memory, while a stored DigitalFilterEnable of 0 is kept and
    // makes setPort() skip the filter sequence.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data) {
      *value = data;
    } else {
      DWORD one = 1;
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
      *value = 1;
    }
  }
  RegCloseKey(key);
  return 1;
}

namespace vel::port {

// Takes effect at the next first open of an LPT port, where setPort() reads it.
void setDigitalFilterEnableForTesting(DWORD value) { state().digitalFilterEnable = value; }

void reloadDebugSettingsForTesting() {
  // Makes sure the one-time set-up, which initialises the log itself, is over before the log is
  // initialised again.
  state();
  DBMSG_INIT("QMVCOM00");
}

} // namespace vel::port
