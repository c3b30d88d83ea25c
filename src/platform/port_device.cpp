// Printer port devices: the port table, device handles and the socket
// connection to the printer simulator.
#include "platform/port_device.h"

#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/handle_table.h"
#include "platform/win_error.h"

#include "port_device_real.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace vel::platform {

PortBackend::~PortBackend() = default;

namespace {

// In force on a new handle until SetPortDeviceTimeouts changes it.
constexpr DWORD kDefaultWriteTimeoutMs = 45000;

// ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Guards the map returned by inProcessDevices; hold it for as long as the map or an iterator into
// it is used.
std::mutex g_inProcessLock;
// Never destroyed: a library's exit handler (the link's detach) can still
// open a port after this file's statics would be gone.
std::map<std::string, std::shared_ptr<PortBackend>>& inProcessDevices() {
  static auto* devices = new std::map<std::string, std::shared_ptr<PortBackend>>;
  return *devices;
}

// A connection to the simulator's socket. One per handle: the simulator keeps
// the device's state, so every connection sees the same printer.
class SocketBackend final : public PortBackend {
public:
  explicit SocketBackend(fs::path path) : m_path(std::move(path)) {}
  ~SocketBackend() override { disconnect(); }

  // Success means both that the socket was reached and that the simulator's verdict was zero. A
  // non-zero verdict is passed on as the error code.
  DWORD connect() override {
    std::lock_guard lock(m_lock);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = m_path.string();
    // The path must fit together with its terminating zero; a longer one is reported as a missing
    // device rather than cut short, which would name another socket.
    if (p.size() >= sizeof addr.sun_path) {
      return ERROR_FILE_NOT_FOUND;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
      return ERROR_TOO_MANY_OPEN_FILES;
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(m_fd);
      m_fd = -1;
      return ERROR_FILE_NOT_FOUND;
    }
    // The simulator answers every connection with the device's verdict; a
    // refused connection is no open handle.
    uint8_t verdict[sim_wire::kConnectAnswer];
    // Waits for the reply margin alone, since opening has no time-out of its own. The failure
    // paths use closeConnection because disconnect would take m_lock again and deadlock.
    if (!sim_wire::receiveAllBy(m_fd, verdict, sizeof verdict, sim_wire::replyDeadline(0))) {
      closeConnection();
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (DWORD error = loadLE32(verdict); error != 0) {
      closeConnection();
      return error;
    }
    return 0;
  }

  void disconnect() override {
    std::lock_guard lock(m_lock);
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  // Sends the data in pieces of at most kMaxTransfer and stops at the first error or partly taken
  // piece, with written covering what was accepted up to then. The time-out applies to each piece,
  // not to the whole. The loop body runs once even for empty data, so an empty write still makes a
  // request.
  DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) override {
    written = 0;
    while (true) {
      auto piece = data.subspan(written, std::min<size_t>(data.size() - written, sim_wire::kMaxTransfer));
      DWORD count = 0;
      std::vector<uint8_t> none;
      DWORD error = call(sim_wire::kWrite, timeoutMs, piece, 0, count, none);
      // Capped at the piece's size, so a larger count in the reply cannot move the next subspan
      // past the end of the data.
      written += std::min<DWORD>(count, static_cast<DWORD>(piece.size()));
      if (error != 0 || count < piece.size() || written == data.size()) {
        return error;
      }
    }
  }

  // One request per call, so a buffer larger than kMaxTransfer may be filled only in part. The
  // number of bytes got comes from the answer's length; the count in the reply is not used.
  DWORD read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) override {
    got = 0;
    std::vector<uint8_t> answer;
    DWORD count = 0;
    auto capacity = static_cast<uint32_t>(std::min<size_t>(out.size(), sim_wire::kMaxTransfer));
    DWORD error = call(sim_wire::kRead, timeoutMs, {}, capacity, count, answer);
    size_t n = std::min(answer.size(), out.size());
    std::copy_n(answer.begin(), n, out.begin());
    got = static_cast<DWORD>(n);
    return error;
  }

  DWORD configure(std::string_view settings) override {
    DWORD count = 0;
    std::vector<uint8_t> none;
    return call(sim_wire::kConfigure, 0, {reinterpret_cast<const uint8_t*>(settings.data()), settings.size()}, 0,
                count, none);
  }

  // The control code travels in the request field that holds the time-out for reads and writes.
  DWORD control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned) override {
    returned = 0;
    std::vector<uint8_t> answer;
    DWORD count = 0;
    auto capacity = static_cast<uint32_t>(std::min<size_t>(out.size(), sim_wire::kMaxTransfer));
    DWORD error = call(sim_wire::kControl, code, in, capacity, count, answer);
    size_t n = std::min(answer.size(), out.size());
    std::copy_n(answer.begin(), n, out.begin());
    returned = static_cast<DWORD>(n);
    return error;
  }

private:
  bool sendAll(const uint8_t* p, size_t n) { return sim_wire::sendAll(m_fd, p, n); }
  bool recvAll(uint8_t* p, size_t n, uint64_t deadline) { return sim_wire::receiveAllBy(m_fd, p, n, deadline); }
  // Expects m_lock to be held, unlike disconnect.
  void closeConnection() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  // One exchange with the simulator: request header, input bytes, reply header, answer bytes. The
  // lock is held throughout, so two threads on one handle cannot mix their bytes on the stream or
  // take each other's replies. Once the connection has been closed, later calls return
  // ERROR_DEVICE_NOT_CONNECTED, as nothing here reconnects.
  DWORD call(uint8_t op, uint32_t arg, std::span<const uint8_t> in, uint32_t capacity, DWORD& count,
             std::vector<uint8_t>& out) {
    std::lock_guard lock(m_lock);
    if (m_fd < 0) {
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    uint8_t head[sim_wire::kRequestHeader];
    // Little-endian fields without padding: operation at byte 0, argument at 1, input length at 5,
    // answer capacity at 9.
    head[0] = op;
    storeLE32(head + 1, arg);
    storeLE32(head + 5, static_cast<uint32_t>(in.size()));
    storeLE32(head + 9, capacity);
    uint8_t reply[sim_wire::kResponseHeader];
    // A simulator that does not answer within the call's own time-out and a
    // margin ends the connection: a wedged printer never hangs a job.
    const uint64_t deadline = sim_wire::replyDeadline(op == sim_wire::kControl ? 0 : arg);
    if (!sendAll(head, sizeof head) || !sendAll(in.data(), in.size())) {
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (!recvAll(reply, sizeof reply, deadline)) {
      // The connection cannot be kept after a time-out: a late reply would be read as the answer
      // to the next request.
      closeConnection();
      return ERROR_SEM_TIMEOUT;
    }
    DWORD error = loadLE32(reply);
    count = loadLE32(reply + 4);
    uint32_t length = loadLE32(reply + 8);
    // The answer is checked against what was asked for before it is taken.
    if (length > capacity) {
      ::close(m_fd);
      m_fd = -1;
      return ERROR_INVALID_DATA;
    }
    // The length is within the capacity by now, which bounds this allocation by what the caller
    // asked for.
    out.resize(length);
    if (!recvAll(out.data(), length, deadline)) {
      closeConnection();
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    return error;
  }

  fs::path m_path;
  std::mutex m_lock;
  int m_fd = -1;
};

// A device handle is a File handle, so ReadFile and WriteFile reach the
// device as well as the port functions below.
class PortDeviceObject final : public FileObject {
public:
  // The base gets -1 as there is no file descriptor behind this handle; reads, writes and seeks
  // are overridden.
  PortDeviceObject(std::string port, std::shared_ptr<PortBackend> backend)
      : FileObject(-1), m_port(std::move(port)), m_backend(std::move(backend)) {}
  // Runs when the last reference goes, which may be a call still in progress after the handle was
  // closed. An in-process backend can outlive this object through the device map, so it has to be
  // told here.
  ~PortDeviceObject() override { m_backend->disconnect(); }

  const std::string& port() const { return m_port; }
  PortBackend& backend() { return *m_backend; }

  BOOL read(void* buffer, DWORD bytes, DWORD* done) override;
  BOOL write(const void* buffer, DWORD bytes, DWORD* done) override;
  BOOL seek(int64_t, DWORD, int64_t*) override {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }

  // Guards the two time-outs and the error flags below. It is not held during a transfer, so
  // time-outs can be set and errors cleared while a slow write runs.
  std::mutex lock;
  DWORD readTimeoutMs = 0;
  DWORD writeTimeoutMs = kDefaultWriteTimeoutMs;
  DWORD errors = 0;

private:
  std::string m_port;
  std::shared_ptr<PortBackend> m_backend;
};

// Null for an unknown handle, one of another kind, or a File handle that is not a port. The
// returned reference keeps the device alive for the length of the caller's operation.
std::shared_ptr<PortDeviceObject> device(HANDLE h) {
  auto object = findHandle(h);
  if (object == nullptr || object->kind() != HandleKind::File) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<PortDeviceObject>(object);
}

// "\\.\LPT1" -> "LPT1"; "\\.\QMX1" -> "LPT1"; "\\.\NONSPOOLED_COM2" -> "COM2".
std::string portOfDeviceName(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\";
  if (name.substr(0, prefix.size()) != prefix) {
    return "";
  }
  name.remove_prefix(prefix.size());
  constexpr std::string_view nonSpooled = "NONSPOOLED_";
  if (upper(name.substr(0, nonSpooled.size())) == nonSpooled) {
    name.remove_prefix(nonSpooled.size());
  }
  return canonicalPortName(name);
}

// The order decides which device wins: one registered in the process, then a real one from the
// configuration, then the simulator. An in-process device is shared by the handles opened on it,
// while a socket backend is new for each open. Nothing is connected yet.
std::shared_ptr<PortBackend> backendFor(const std::string& port) {
  {
    std::lock_guard lock(g_inProcessLock);
    auto it = inProcessDevices().find(port);
    if (it != inProcessDevices().end()) {
      return it->second;
    }
  }
  std::string real = configuredPortDevice(port);
  if (!real.empty()) {
    return makeRealPortBackend(real);
  }
  return std::make_shared<SocketBackend>(simulatorSocketPath(port));
}

} // namespace

bool sim_wire::sendAll(int socket, const uint8_t* p, size_t n) {
  while (n > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would by default end the process.
    ssize_t w = ::send(socket, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {
// Extra time allowed for a reply beyond the call's own time-out. Atomic because it may be changed
// while other threads compute deadlines.
std::atomic<uint32_t> g_replyMarginMs{5000};
// Steady clock, so setting the system time neither shortens nor prolongs a wait.
uint64_t steadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
} // namespace

void sim_wire::setReplyMarginMs(uint32_t ms) { g_replyMarginMs = ms; }

// With the default margin, a write with a 45000 ms time-out gets a deadline 50000 ms from now. The
// sum is done in 64 bits, so even the largest DWORD time-out does not wrap.
uint64_t sim_wire::replyDeadline(uint32_t callTimeoutMs) {
  return steadyMs() + callTimeoutMs + g_replyMarginMs.load();
}

// The deadline is a point in time, not a limit per chunk, so a peer that trickles bytes cannot
// extend it. False covers time-out, error and a closed peer alike, and part of the buffer may have
// been filled by then. Zero bytes succeed at once, even past the deadline.
bool sim_wire::receiveAllBy(int socket, uint8_t* p, size_t n, uint64_t deadlineMs) {
  while (n > 0) {
    const uint64_t now = steadyMs();
    if (now >= deadlineMs) {
      return false;
    }
    pollfd fd{socket, POLLIN, 0};
    // UINT64_MAX: no deadline.
    int ready = ::poll(&fd, 1, deadlineMs == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(deadlineMs - now, 1u << 30)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    ssize_t r = ::recv(socket, p, n, 0);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sim_wire::receiveAll(int socket, uint8_t* p, size_t n) {
  return receiveAllBy(socket, p, n, UINT64_MAX);
}

// The single spelling used as key for the device map, the socket name and the configuration:
// "lpt1:" gives "LPT1" and "qmx3" gives "LPT3". Anything else, such as "QMX5", gives an empty
// string, which callers take as no such port.
std::string canonicalPortName(std::string_view name) {
  if (!name.empty() && name.back() == ':') {
    name.remove_suffix(1);
  }
  std::string u = upper(name);
  static constexpr std::string_view kPorts[] = {"LPT1", "LPT2", "LPT3", "LPT4", "COM1",
                                                 "COM2", "COM3", "COM4", "FILE"};
  for (std::string_view p : kPorts) {
    if (u == p) {
      return u;
    }
  }
  if (u.size() == 4 && u.substr(0, 3) == "QMX" && u[3] >= '1' && u[3] <= '4') {
    return std::string("LPT") + u[3];
  }
  return "";
}

// A null device removes the entry; an unknown port name is ignored. Handles already open keep the
// backend they were given, so a change affects later opens only.
void setInProcessPortDevice(std::string_view port, std::shared_ptr<PortBackend> dev) {
  std::string key = canonicalPortName(port);
  if (key.empty()) {
    return;
  }
  std::lock_guard lock(g_inProcessLock);
  if (dev == nullptr) {
    inProcessDevices().erase(key);
  } else {
    inProcessDevices()[key] = std::move(dev);
  }
}

fs::path simulatorSocketPath(std::string_view port) {
  std::string key = canonicalPortName(port);
  return runtimeFolder() / "printer-sim" / ((key.empty() ? std::string("NONE") : key) + ".sock");
}

// Reads lines of the form port=path afresh on each call, so an edit counts from the next open. The
// first line for the port decides, even when its value is refused; an empty result, also given
// when the file is missing, makes backendFor use the simulator.
std::string configuredPortDevice(std::string_view port) {
  std::string key = canonicalPortName(port);
  if (key.empty()) {
    return "";
  }
  std::ifstream in(stateFolder() / "port_devices.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    auto eq = line.find('=');
    if (eq == std::string::npos || canonicalPortName(line.substr(0, eq)) != key) {
      continue;
    }
    // Taken as written: spaces around the path are not trimmed.
    std::string value = line.substr(eq + 1);
    return isRealPortDevicePath(value) ? value : "";
  }
  return "";
}

} // namespace vel::platform

using vel::platform::PortDeviceObject;

namespace {

// A unit outside ASCII becomes '?', which occurs in no port name, so such a device name ends as
// not found instead of matching by accident.
std::string narrow(LPCWSTR name) {
  std::string out;
  for (; name != nullptr && *name != 0; ++name) {
    out += *name < 0x80 ? static_cast<char>(*name) : '?';
  }
  return out;
}

} // namespace

// The handle is made only after connect succeeds, so a refused device leaves nothing to close.
// These failures return INVALID_HANDLE_VALUE, not null, with the reason as the last error.
HANDLE OpenPortDeviceA(LPCSTR deviceName) {
  std::string port = deviceName == nullptr ? "" : vel::platform::portOfDeviceName(deviceName);
  if (port.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto backend = vel::platform::backendFor(port);
  if (backend == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (DWORD error = backend->connect(); error != 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return vel::platform::addHandle(std::make_shared<PortDeviceObject>(port, std::move(backend)));
}

HANDLE OpenPortDeviceW(LPCWSTR deviceName) {
  if (deviceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return OpenPortDeviceA(narrow(deviceName).c_str());
}

std::string PortDeviceName(HANDLE h) {
  auto dev = vel::platform::device(h);
  return dev == nullptr ? std::string() : dev->port();
}

// The count is cleared before any check, so a failed call does not leave an old value. A bad
// handle is reported ahead of a bad buffer, and a null buffer is accepted when nothing is to be
// read.
BOOL ReadPortDevice(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read) {
  if (read != nullptr) {
    *read = 0;
  }
  auto dev = vel::platform::device(h);
  if (dev == nullptr || (buffer == nullptr && toRead != 0)) {
    SetLastError(dev == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return dev->read(buffer, toRead, read);
}

BOOL WritePortDevice(HANDLE h, LPCVOID data, DWORD toWrite, LPDWORD written) {
  if (written != nullptr) {
    *written = 0;
  }
  auto dev = vel::platform::device(h);
  if (dev == nullptr || (data == nullptr && toWrite != 0)) {
    SetLastError(dev == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return dev->write(data, toWrite, written);
}

// A transfer copies its time-out when it starts, so new values apply from the next one.
BOOL SetPortDeviceTimeouts(HANDLE h, DWORD readTotalMs, DWORD writeTotalMs) {
  auto dev = vel::platform::device(h);
  if (dev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(dev->lock);
  dev->readTimeoutMs = readTotalMs;
  dev->writeTimeoutMs = writeTotalMs;
  return TRUE;
}

BOOL SetPortDeviceSettings(HANDLE h, LPCSTR settings) {
  auto dev = vel::platform::device(h);
  if (dev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string_view text = settings == nullptr ? std::string_view() : std::string_view(settings);
  // At most 19 characters from a small set, so line breaks and other control characters never
  // reach the backend. "9600,n,8,1" passes; null settings count as empty text, which also passes
  // and is sent on.
  bool valid = text.size() <= 19;
  for (char c : text) {
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',' ||
                      c == '.' || c == ':' || c == '=' || c == ' ');
  }
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD error = dev->backend().configure(text); error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL ClearPortDeviceError(HANDLE h, LPDWORD errors) {
  auto dev = vel::platform::device(h);
  if (dev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Reading and clearing happen under one lock, so an error recorded by a concurrent write is
  // either returned here or kept for the next call.
  std::lock_guard lock(dev->lock);
  if (errors != nullptr) {
    *errors = dev->errors;
  }
  dev->errors = 0;
  return TRUE;
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPVOID /*overlapped*/) {
  if (returned != nullptr) {
    *returned = 0;
  }
  auto dev = vel::platform::device(h);
  if (dev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD count = 0;
  DWORD error = dev->backend().control(code, {static_cast<const uint8_t*>(in), inSize},
                                       {static_cast<uint8_t*>(out), outSize}, count);
  // Set on failure too, and never above the caller's buffer size, whatever the backend reports.
  if (returned != nullptr) {
    *returned = std::min(count, outSize);
  }
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

namespace vel::platform {

BOOL PortDeviceObject::read(void* buffer, DWORD bytes, DWORD* done) {
  DWORD timeout = 0;
  {
    // Held only to copy the time-out; keeping it over the transfer would block the other functions
    // that use this lock.
    std::lock_guard guard(lock);
    timeout = readTimeoutMs;
  }
  DWORD got = 0;
  DWORD error = m_backend->read({static_cast<uint8_t*>(buffer), bytes}, got, timeout);
  if (done != nullptr) {
    *done = std::min(got, bytes);
  }
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL PortDeviceObject::write(const void* buffer, DWORD bytes, DWORD* done) {
  DWORD timeout = 0;
  {
    std::lock_guard guard(lock);
    timeout = writeTimeoutMs;
  }
  DWORD took = 0;
  DWORD error = m_backend->write({static_cast<const uint8_t*>(buffer), bytes}, took, timeout);
  // Reported even when the write fails, so the caller can tell how much was accepted before the
  // error.
  if (done != nullptr) {
    *done = std::min(took, bytes);
  }
  if (error != 0) {
    // A printer time-out is also remembered in the flags, where it stays through later successful
    // writes until ClearPortDeviceError collects it. Other errors show only as the last error.
    if (error == CE_PTO) {
      std::lock_guard guard(lock);
      errors |= CE_PTO;
    }
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

} // namespace vel::platform
