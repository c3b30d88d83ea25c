// Real printer devices on Linux: /dev/parportN through ppdev (device ID by
// IEEE 1284 negotiation, mode changes, ECP channel addresses) and
// /dev/usb/lpN (the printer class's device-ID request). Each connection opens
// the device node itself; a parallel port is claimed only for the length of
// one operation so that several handles can share it.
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
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vel::platform {
namespace {

// The USB printer class's device-ID request (linux/usb/g_printer.h keeps it
// out of the installed headers): _IOC(_IOC_READ, 'P', 1, len).
constexpr unsigned long usbDeviceIdRequest(unsigned len) { return _IOC(_IOC_READ, 'P', 1, len); }
constexpr size_t kDeviceIdMax = 1024;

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

int openNode(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Waits up to timeoutMs for the descriptor; true when it is ready.
bool waitFor(int fd, short events, DWORD timeoutMs) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, timeoutMs > 0x7FFFFFFF ? -1 : static_cast<int>(timeoutMs));
  return r > 0;
}

// A fixed answer of a device control, when it fits the caller's buffer.
DWORD answer(std::span<uint8_t> out, DWORD& returned, std::initializer_list<uint8_t> bytes) {
  if (out.size() < bytes.size()) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  returned = static_cast<DWORD>(bytes.size());
  return 0;
}

class DeviceNode : public PortBackend {
public:
  explicit DeviceNode(std::string path) : m_path(std::move(path)) {}
  ~DeviceNode() override { disconnect(); }

  DWORD connect() override {
    std::lock_guard lock(m_lock);
    m_fd = openNode(m_path);
    return m_fd < 0 ? errnoToError(errno) : 0;
  }
  void disconnect() override {
    std::lock_guard lock(m_lock);
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

protected:
  DWORD transfer(bool out, uint8_t* p, size_t n, DWORD& done, DWORD timeoutMs) {
    done = 0;
    while (done < n) {
      if (!waitFor(m_fd, out ? POLLOUT : POLLIN, timeoutMs)) {
        return out ? CE_PTO : 0;
      }
      ssize_t r = out ? ::write(m_fd, p + done, n - done) : ::read(m_fd, p + done, n - done);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        return errnoToError(errno);
      }
      done += static_cast<DWORD>(r);
      if (!out) {
        return 0;  // reads are short
      }
    }
    return 0;
  }

  std::string m_path;
  std::mutex m_lock;
  int m_fd = -1;
  BYTE m_inputMode = kModeNibble;
  BYTE m_outputMode = kModeCompatibility;
};

class UsbPrinter final : public DeviceNode {
public:
  using DeviceNode::DeviceNode;

  DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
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
      if (::ioctl(m_fd, usbDeviceIdRequest(sizeof id), id) < 0) {
        return errnoToError(errno);
      }
      // The answer carries its own big-endian length; it is trusted only
      // within the buffer.
      size_t len = std::min<size_t>(loadBE16(id), sizeof id);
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
      (code == IOCTL_QMX_SET_IMODE ? m_inputMode : m_outputMode) = in[0];
      return 0;
    case IOCTL_QMX_SET_ECP_ADDRESS:
    case IOCTL_QMX_PING_DEVICE:
      return in.size() <= 1 ? 0 : ERROR_INVALID_PARAMETER;
    case IOCTL_QMX_GET_CAPABILITIES:
      return answer(out, returned, {static_cast<uint8_t>((1 << kModeCompatibility) | (1 << kModeNibble)), 0});
    case IOCTL_QMX_GET_DEFAULT_MODES:
      return answer(out, returned, {kModeNibble, 0, kModeCompatibility, 0});
    case IOCTL_QMX_GET_CURRENT_MODES:
      return answer(out, returned, {m_inputMode, 0, m_outputMode, 0});
    default:
      return ERROR_INVALID_FUNCTION;
    }
  }

};

class ParallelPort final : public DeviceNode {
public:
  using DeviceNode::DeviceNode;

  DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
    Claim claim(m_fd);
    if (!claim.ok()) {
      written = 0;
      return errnoToError(errno);
    }
    negotiate(m_outputMode == kModeEcp ? IEEE1284_MODE_ECP : IEEE1284_MODE_COMPAT);
    return transfer(true, const_cast<uint8_t*>(data.data()), data.size(), written, timeoutMs);
  }
  DWORD read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) override {
    std::lock_guard lock(m_lock);
    Claim claim(m_fd);
    if (!claim.ok()) {
      got = 0;
      return errnoToError(errno);
    }
    negotiate(inputMode());
    return transfer(false, out.data(), out.size(), got, timeoutMs);
  }
  DWORD control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned) override {
    std::lock_guard lock(m_lock);
    returned = 0;
    Claim claim(m_fd);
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
      DWORD error = transfer(false, id, 2, got, 1000);
      if (error != 0 || got < 2) {
        negotiate(IEEE1284_MODE_COMPAT);
        return error != 0 ? error : ERROR_READ_FAULT;
      }
      size_t len = std::clamp<size_t>(loadBE16(id), 2, sizeof id);
      size_t have = 2;
      while (have < len) {
        DWORD more = 0;
        if (transfer(false, id + have, len - have, more, 1000) != 0 || more == 0) {
          break;
        }
        have += more;
      }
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
      if (mode != kModeCompatibility && mode != kModeNibble && mode != kModeByte && mode != kModeEcp) {
        return ERROR_INVALID_PARAMETER;
      }
      (code == IOCTL_QMX_SET_IMODE ? m_inputMode : m_outputMode) = mode;
      return 0;
    }
    case IOCTL_QMX_SET_ECP_ADDRESS: {
      if (in.size() != 1 || !negotiate(IEEE1284_MODE_ECP)) {
        return ERROR_INVALID_PARAMETER;
      }
      int mode = IEEE1284_MODE_ECP | IEEE1284_ADDR;
      if (::ioctl(m_fd, PPSETMODE, &mode) < 0) {
        return errnoToError(errno);
      }
      DWORD done = 0;
      uint8_t address = in[0];
      DWORD error = transfer(true, &address, 1, done, 1000);
      mode = IEEE1284_MODE_ECP;
      ::ioctl(m_fd, PPSETMODE, &mode);
      return error;
    }
    case IOCTL_QMX_PING_DEVICE: {
      unsigned char status = 0;
      return ::ioctl(m_fd, PPRSTATUS, &status) < 0 ? errnoToError(errno) : 0;
    }
    case IOCTL_QMX_GET_CAPABILITIES: {
      unsigned modes = 0;
      ::ioctl(m_fd, PPGETMODES, &modes);
      uint16_t caps = (1 << kModeCompatibility) | (1 << kModeNibble);
      if ((modes & PARPORT_MODE_ECP) != 0) {
        caps |= 1 << kModeEcp;
      }
      if ((modes & PARPORT_MODE_TRISTATE) != 0) {
        caps |= 1 << kModeByte;
      }
      return answer(out, returned, {static_cast<uint8_t>(caps), static_cast<uint8_t>(caps >> 8)});
    }
    case IOCTL_QMX_GET_DEFAULT_MODES:
      return answer(out, returned, {kModeNibble, 0, kModeCompatibility, 0});
    case IOCTL_QMX_GET_CURRENT_MODES:
      return answer(out, returned, {m_inputMode, 0, m_outputMode, 0});
    default:
      return ERROR_INVALID_FUNCTION;
    }
  }

private:
  class Claim {
  public:
    explicit Claim(int fd) : m_fd(fd), m_ok(fd >= 0 && ::ioctl(fd, PPCLAIM) == 0) {}
    ~Claim() {
      if (m_ok) {
        ::ioctl(m_fd, PPRELEASE);
      }
    }
    bool ok() const { return m_ok; }

  private:
    int m_fd;
    bool m_ok;
  };

  int inputMode() const {
    switch (m_inputMode) {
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
    if (::ioctl(m_fd, PPNEGOT, &m) != 0) {
      return false;
    }
    int plain = mode & ~IEEE1284_DEVICEID;
    ::ioctl(m_fd, PPSETMODE, &plain);
    return true;
  }
};

bool digitsTail(std::string_view s) {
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
  if (path.substr(0, parport.size()) == parport) {
    return digitsTail(path.substr(parport.size()));
  }
  if (path.substr(0, usblp.size()) == usblp) {
    return digitsTail(path.substr(usblp.size()));
  }
  return false;
}

std::shared_ptr<PortBackend> makeRealPortBackend(const std::string& path) {
  if (!isRealPortDevicePath(path)) {
    return nullptr;
  }
  if (path.rfind("/dev/parport", 0) == 0) {
    return std::make_shared<ParallelPort>(path);
  }
  return std::make_shared<UsbPrinter>(path);
}

} // namespace vel::platform
