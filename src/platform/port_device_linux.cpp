// Real printer devices on Linux: /dev/parportN through ppdev (device ID by
// IEEE 1284 negotiation, mode changes, ECP channel addresses) and
// /dev/usb/lpN (the printer class's device-ID request). Each connection opens
// the device node itself; a parallel port is claimed only for the length of
// one operation so that several handles can share it.
//
// ppdev reports readiness through poll only after an interrupt, so its
// transfers are never polled for: they block in read and write for at most
// the time-out given with PPSETTIME, and a write that took less than asked
// has timed out (CE_PTO). usblp polls as any character device does.
#include "port_device_real.h"

#include "platform/byte_order.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace vel::platform {

DeviceCalls::~DeviceCalls() = default;

namespace {

// Forwards to the kernel and leaves errno as the system call set it, which errnoToError relies on.
class SystemCalls final : public DeviceCalls {
public:
  int open(const std::string& path, bool nonBlocking) override {
    // A node whose last path component is a symbolic link fails to open because of O_NOFOLLOW; its
    // ELOOP ends up as ERROR_GEN_FAILURE.
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (nonBlocking ? O_NONBLOCK : 0));
  }
  void close(int fd) override { ::close(fd); }
  long read(int fd, void* buffer, size_t count) override { return ::read(fd, buffer, count); }
  long write(int fd, const void* data, size_t count) override { return ::write(fd, data, count); }
  int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  int poll(int fd, short events, int timeoutMs) override {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs);
  }
};

std::mutex g_callsLock;
// Callers hold g_callsLock, since the reference returned is to the shared pointer itself.
std::shared_ptr<DeviceCalls>& installedCalls() {
  static std::shared_ptr<DeviceCalls> calls = std::make_shared<SystemCalls>();
  return calls;
}
// Hands out a copy, so calls already taken by a backend stay alive after a test installs others.
std::shared_ptr<DeviceCalls> calls() {
  std::lock_guard lock(g_callsLock);
  return installedCalls();
}

// The modes of one device, shared by every connection to it in this process.
struct DeviceModes {
  std::mutex lock;
  BYTE input = kModeNibble;
  BYTE output = kModeCompatibility;
};
// The table holds weak pointers, so modes last only while some backend of the path exists. After
// the last one goes, the next starts again at nibble input and compatibility output.
std::shared_ptr<DeviceModes> modesOf(const std::string& path) {
  static std::mutex tableLock;
  static std::map<std::string, std::weak_ptr<DeviceModes>> table;
  std::lock_guard lock(tableLock);
  std::shared_ptr<DeviceModes> m = table[path].lock();
  if (m == nullptr) {
    m = std::make_shared<DeviceModes>();
    table[path] = m;
  }
  return m;
}

// The USB printer class's device-ID request (linux/usb/g_printer.h keeps it
// out of the installed headers): _IOC(_IOC_READ, 'P', 1, len).
constexpr unsigned long usbDeviceIdRequest(unsigned len) { return _IOC(_IOC_READ, 'P', 1, len); }
constexpr size_t kDeviceIdMax = 1024;

// Maps errno to the error callers see. EAGAIN counts as a time-out, so transfers that treat an
// empty read as success must catch it before coming here.
DWORD errnoToError(int e) {
  switch (e) {
  case ETIMEDOUT:
  case EAGAIN:
    return CE_PTO;
  case ENOENT:
  case ENODEV:
  case ENXIO:
    return ERROR_DEVICE_NOT_CONNECTED;
  case EACCES:
  case EPERM:
    return ERROR_ACCESS_DENIED;
  case EBUSY:
    return ERROR_BUSY;
  default:
    return ERROR_GEN_FAILURE;
  }
}

// Waits up to timeoutMs for the descriptor; true when it is ready.
bool waitFor(DeviceCalls& sys, int fd, short events, DWORD timeoutMs) {
  // Values above the int range become -1, which poll takes as no limit. Zero (time-out) and -1
  // (failure) both count as not ready.
  return sys.poll(fd, events, timeoutMs > 0x7FFFFFFF ? -1 : static_cast<int>(timeoutMs)) > 0;
}

// A fixed answer of a device control, when it fits the caller's buffer.
DWORD answer(std::span<uint8_t> out, DWORD& returned, std::initializer_list<uint8_t> bytes) {
  // On failure returned is left alone, so callers set it to 0 beforehand.
  if (out.size() < bytes.size()) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  returned = static_cast<DWORD>(bytes.size());
  return 0;
}

// Holds what both kinds of device share: the descriptor, its lock, the system calls and the
// per-path modes. Constructing one opens nothing; connect does.
class DeviceNode : public PortBackend {
public:
  DeviceNode(std::string path, bool nonBlocking)
      : m_path(std::move(path)), m_nonBlocking(nonBlocking), m_modes(modesOf(m_path)), m_sys(calls()) {}
  // In a destructor this call resolves to the class's own disconnect, and neither derived class
  // overrides it.
  ~DeviceNode() override { disconnect(); }

  DWORD connect() override {
    std::lock_guard lock(m_lock);
    m_fd = m_sys->open(m_path, m_nonBlocking);
    return m_fd < 0 ? errnoToError(errno) : 0;
  }
  void disconnect() override {
    std::lock_guard lock(m_lock);
    if (m_fd >= 0) {
      m_sys->close(m_fd);
      // Resetting to -1 makes a second disconnect, or the destructor after one, do nothing.
      m_fd = -1;
    }
  }

protected:
  BYTE inputMode() const {
    std::lock_guard lock(m_modes->lock);
    return m_modes->input;
  }
  BYTE outputMode() const {
    std::lock_guard lock(m_modes->lock);
    return m_modes->output;
  }
  // A change reaches other connections to the path at their next operation, because modes are read
  // afresh each time.
  void setMode(bool input, BYTE mode) {
    std::lock_guard lock(m_modes->lock);
    (input ? m_modes->input : m_modes->output) = mode;
  }

  // Must stay declared before m_modes: the constructor moves the path in here, and modesOf then
  // reads it from this member.
  std::string m_path;
  bool m_nonBlocking;
  std::shared_ptr<DeviceModes> m_modes;
  // Taken once at construction, so replacing the calls later affects only backends made
  // afterwards.
  std::shared_ptr<DeviceCalls> m_sys;
  // Guards m_fd and is held through a whole transfer, so disconnect waits for a running one to
  // finish. The modes' lock is taken inside it, and only briefly.
  std::mutex m_lock;
  int m_fd = -1;
};

// Opens its node non-blocking and bounds each wait with poll instead.
class UsbPrinter final : public DeviceNode {
public:
  explicit UsbPrinter(std::string path) : DeviceNode(std::move(path), true) {}

  DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
    // The cast is only to share one pointer type; with out set to true, transfer hands the data to
    // write alone.
    return transfer(true, const_cast<uint8_t*>(data.data()), data.size(), written, timeoutMs);
  }
  DWORD read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
    return transfer(false, out.data(), out.size(), got, timeoutMs);
  }
  DWORD control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned) override {
    std::lock_guard lock(m_lock);
    returned = 0;
    switch (code) {
    case IOCTL_PAR_QUERY_DEVICE_ID: {
      uint8_t id[kDeviceIdMax] = {};
      if (m_sys->ioctl(m_fd, usbDeviceIdRequest(sizeof id), id) < 0) {
        return errnoToError(errno);
      }
      // The answer carries its own big-endian length; it is trusted only
      // within the buffer.
      size_t len = std::min<size_t>(loadBE16(id), sizeof id);
      // A claimed length of 0xFFFF is first cut to 1024, and a 64-byte caller buffer then gets 64
      // bytes. The two length bytes are part of what is copied.
      returned = static_cast<DWORD>(std::min(len, out.size()));
      std::memcpy(out.data(), id, returned);
      return 0;
    }
    case IOCTL_QMX_SET_IMODE:
    case IOCTL_QMX_SET_OMODE:
      // A USB printer has no IEEE 1284 modes; the setting is remembered.
      if (in.empty()) {
        return ERROR_INVALID_PARAMETER;
      }
      setMode(code == IOCTL_QMX_SET_IMODE, in[0]);
      return 0;
    case IOCTL_QMX_SET_ECP_ADDRESS:
    case IOCTL_QMX_PING_DEVICE:
      // Accepted without reaching the device; only an input longer than one byte is refused.
      return in.size() <= 1 ? 0 : ERROR_INVALID_PARAMETER;
    case IOCTL_QMX_GET_CAPABILITIES:
      return answer(out, returned, {static_cast<uint8_t>((1 << kModeCompatibility) | (1 << kModeNibble)), 0});
    case IOCTL_QMX_GET_DEFAULT_MODES:
      return answer(out, returned, {kModeNibble, 0, kModeCompatibility, 0});
    case IOCTL_QMX_GET_CURRENT_MODES:
      return answer(out, returned, {inputMode(), 0, outputMode(), 0});
    default:
      return ERROR_INVALID_FUNCTION;
    }
  }

private:
  // usblp answers poll: a transfer waits for readiness first.
  DWORD transfer(bool out, uint8_t* p, size_t n, DWORD& done, DWORD timeoutMs) {
    done = 0;
    // The time-out applies to each wait, not to the whole call, so a write that keeps progressing
    // can last longer than timeoutMs. An empty buffer succeeds without waiting.
    while (done < n) {
      if (!waitFor(*m_sys, m_fd, out ? POLLOUT : POLLIN, timeoutMs)) {
        // Nothing to read in time is a success with no bytes; for a write, done still tells how
        // much went out.
        return out ? CE_PTO : 0;
      }
      long r = out ? m_sys->write(m_fd, p + done, n - done) : m_sys->read(m_fd, p + done, n - done);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        // The descriptor is non-blocking, so a read can still find nothing after poll reported it
        // ready; that also counts as an empty read.
        return errno == EAGAIN && !out ? 0 : errnoToError(errno);
      }
      done += static_cast<DWORD>(r);
      if (!out) {
        return 0;  // reads are short
      }
    }
    return 0;
  }
};

// Each operation claims the port, negotiates the mode it needs and then transfers, since another
// handle may have used the port in between.
class ParallelPort final : public DeviceNode {
public:
  // ppdev transfers block for their PPSETTIME time-out.
  explicit ParallelPort(std::string path) : DeviceNode(std::move(path), false) {}

  DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
    // Declared after the lock, so the port is released before m_lock is.
    Claim claim(*m_sys, m_fd);
    if (!claim.ok()) {
      written = 0;
      return errnoToError(errno);
    }
    // Only ECP is a distinct output mode here; nibble or byte set as the output mode also goes out
    // in compatibility mode.
    negotiate(outputMode() == kModeEcp ? IEEE1284_MODE_ECP : IEEE1284_MODE_COMPAT);
    return transfer(true, const_cast<uint8_t*>(data.data()), data.size(), written, timeoutMs);
  }
  DWORD read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
    Claim claim(*m_sys, m_fd);
    if (!claim.ok()) {
      got = 0;
      return errnoToError(errno);
    }
    negotiate(reverseMode());
    return transfer(false, out.data(), out.size(), got, timeoutMs);
  }
  DWORD control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned) override {
    std::lock_guard lock(m_lock);
    returned = 0;
    // Claimed before the code is examined, so even requests answered from memory fail while the
    // port cannot be claimed.
    Claim claim(*m_sys, m_fd);
    if (!claim.ok()) {
      return errnoToError(errno);
    }
    switch (code) {
    case IOCTL_PAR_QUERY_DEVICE_ID: {
      if (!negotiate(IEEE1284_MODE_NIBBLE | IEEE1284_DEVICEID)) {
        return ERROR_NOT_SUPPORTED;
      }
      uint8_t id[kDeviceIdMax] = {};
      DWORD got = 0;
      // Reads just the two-byte big-endian length, which decides how much more to ask for.
      DWORD error = transfer(false, id, 2, got, 1000);
      if (error != 0 || got < 2) {
        negotiate(IEEE1284_MODE_COMPAT);
        return error != 0 ? error : ERROR_READ_FAULT;
      }
      // The length counts its own two bytes. The lower bound turns 0 or 1 into 2, so len - have
      // cannot wrap below; the upper one keeps reads inside id.
      size_t len = std::clamp<size_t>(loadBE16(id), 2, sizeof id);
      size_t have = 2;
      while (have < len) {
        DWORD more = 0;
        // An ID that breaks off is still returned: with a length of 300 and 200 bytes after the
        // first two before the printer falls silent, have ends at 202.
        if (transfer(false, id + have, len - have, more, 1000) != 0 || more == 0) {
          break;
        }
        have += more;
      }
      // Ends the ID phase, as the early exit above does, so the printer is not left in nibble
      // mode.
      negotiate(IEEE1284_MODE_COMPAT);
      returned = static_cast<DWORD>(std::min(have, out.size()));
      std::memcpy(out.data(), id, returned);
      return 0;
    }
    case IOCTL_QMX_SET_IMODE:
    case IOCTL_QMX_SET_OMODE: {
      if (in.empty()) {
        return ERROR_INVALID_PARAMETER;
      }
      BYTE mode = in[0];
      // Checked here because the stored mode later selects what read and write negotiate.
      if (mode != kModeCompatibility && mode != kModeNibble && mode != kModeByte && mode != kModeEcp) {
        return ERROR_INVALID_PARAMETER;
      }
      setMode(code == IOCTL_QMX_SET_IMODE, mode);
      return 0;
    }
    case IOCTL_QMX_SET_ECP_ADDRESS: {
      // The size test comes first, so a malformed request changes nothing on the port and in[0]
      // exists below.
      if (in.size() != 1 || !negotiate(IEEE1284_MODE_ECP)) {
        return ERROR_INVALID_PARAMETER;
      }
      // With the address flag set, the next byte written goes out as an ECP channel address, not
      // as data.
      int mode = IEEE1284_MODE_ECP | IEEE1284_ADDR;
      if (m_sys->ioctl(m_fd, PPSETMODE, &mode) < 0) {
        return errnoToError(errno);
      }
      DWORD done = 0;
      uint8_t address = in[0];
      DWORD error = transfer(true, &address, 1, done, 1000);
      // Back to ECP data, whether or not the address was taken; the transfer's own result is
      // already kept in error.
      mode = IEEE1284_MODE_ECP;
      m_sys->ioctl(m_fd, PPSETMODE, &mode);
      return error;
    }
    case IOCTL_QMX_PING_DEVICE: {
      unsigned char status = 0;
      return m_sys->ioctl(m_fd, PPRSTATUS, &status) < 0 ? errnoToError(errno) : 0;
    }
    case IOCTL_QMX_GET_CAPABILITIES: {
      // Stays 0 if the query fails, leaving just compatibility and nibble in the answer.
      unsigned modes = 0;
      m_sys->ioctl(m_fd, PPGETMODES, &modes);
      uint16_t caps = (1 << kModeCompatibility) | (1 << kModeNibble);
      if ((modes & PARPORT_MODE_ECP) != 0) {
        caps |= 1 << kModeEcp;
      }
      if ((modes & PARPORT_MODE_TRISTATE) != 0) {
        caps |= 1 << kModeByte;
      }
      // The 16-bit mask goes out low byte first, one bit per mode number.
      return answer(out, returned, {static_cast<uint8_t>(caps), static_cast<uint8_t>(caps >> 8)});
    }
    case IOCTL_QMX_GET_DEFAULT_MODES:
      return answer(out, returned, {kModeNibble, 0, kModeCompatibility, 0});
    case IOCTL_QMX_GET_CURRENT_MODES:
      return answer(out, returned, {inputMode(), 0, outputMode(), 0});
    default:
      return ERROR_INVALID_FUNCTION;
    }
  }

private:
  // Holds the port for one scope. A descriptor of -1 is never passed to the driver, and only a
  // successful claim is released.
  class Claim {
  public:
    Claim(DeviceCalls& sys, int fd) : m_sys(sys), m_fd(fd), m_ok(fd >= 0 && sys.ioctl(fd, PPCLAIM, nullptr) == 0) {}
    ~Claim() {
      if (m_ok) {
        m_sys.ioctl(m_fd, PPRELEASE, nullptr);
      }
    }
    bool ok() const { return m_ok; }

  private:
    DeviceCalls& m_sys;
    int m_fd;
    bool m_ok;
  };

  // No poll: ppdev's read and write wait for the time-out set here.
  DWORD transfer(bool out, uint8_t* p, size_t n, DWORD& done, DWORD timeoutMs) {
    done = 0;
    timeval limit{};
    // A zero time-out becomes 1 ms. For example, 2500 is split into 2 s and 500000 µs.
    const DWORD ms = std::max<DWORD>(timeoutMs, 1);
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (m_sys->ioctl(m_fd, PPSETTIME, &limit) < 0) {
      return errnoToError(errno);
    }
    while (done < n) {
      long r = out ? m_sys->write(m_fd, p + done, n - done) : m_sys->read(m_fd, p + done, n - done);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        // A transfer that ran out of time is a time-out for a write and a
        // short read of nothing for a read.
        if (errno == EAGAIN || errno == ETIMEDOUT) {
          return out ? CE_PTO : 0;
        }
        return errnoToError(errno);
      }
      done += static_cast<DWORD>(r);
      if (!out) {
        return 0;  // reads are short
      }
      // The driver has already waited out the time-out by now, so trying again would double the
      // wait. If 3 of 10 bytes were taken, done is 3 and the result is CE_PTO.
      if (r == 0 || done < n) {
        return CE_PTO;  // the printer took less within the time-out
      }
    }
    return 0;
  }

  // Compatibility has no reverse channel of its own, so as an input mode it falls to nibble.
  int reverseMode() const {
    switch (inputMode()) {
    case kModeEcp:
      return IEEE1284_MODE_ECP;
    case kModeByte:
      return IEEE1284_MODE_BYTE;
    default:
      return IEEE1284_MODE_NIBBLE;
    }
  }
  bool negotiate(int mode) {
    int m = mode;
    if (m_sys->ioctl(m_fd, PPNEGOT, &m) != 0) {
      return false;
    }
    // The device-ID flag matters only to the negotiation; the bytes that follow are read as a
    // plain nibble transfer.
    int plain = mode & ~IEEE1284_DEVICEID;
    m_sys->ioctl(m_fd, PPSETMODE, &plain);
    return true;
  }
};

bool digitsTail(std::string_view s) {
  // Refuses a bare prefix such as /dev/parport and anything over three digits.
  if (s.empty() || s.size() > 3) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

} // namespace

bool isRealPortDevicePath(std::string_view path) {
  constexpr std::string_view parport = "/dev/parport";
  constexpr std::string_view usblp = "/dev/usb/lp";
  // substr shortens itself on a path shorter than the prefix, so the comparison just fails. As the
  // rest must be digits, no further path component can follow.
  if (path.substr(0, parport.size()) == parport) {
    return digitsTail(path.substr(parport.size()));
  }
  if (path.substr(0, usblp.size()) == usblp) {
    return digitsTail(path.substr(usblp.size()));
  }
  return false;
}

void setDeviceCallsForTesting(std::shared_ptr<DeviceCalls> replacement) {
  std::lock_guard lock(g_callsLock);
  // Backends already made keep the calls they were built with, so tests install theirs before
  // opening a port.
  installedCalls() = replacement != nullptr ? std::move(replacement) : std::make_shared<SystemCalls>();
}

std::shared_ptr<PortBackend> makeRealPortBackend(const std::string& path) {
  if (!isRealPortDevicePath(path)) {
    return nullptr;
  }
  // The check above leaves two forms, so whatever is not a parallel port is a USB printer.
  if (path.rfind("/dev/parport", 0) == 0) {
    return std::make_shared<ParallelPort>(path);
  }
  return std::make_shared<UsbPrinter>(path);
}

} // namespace vel::platform
