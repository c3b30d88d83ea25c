// Real printer devices behind a port: IEEE 1284 parallel ports through ppdev
// and USB printer-class devices. Private to the port device layer.
#pragma once

#include "platform/port_device.h"

#include <memory>
#include <string>
#include <string_view>

namespace vel::platform {

// True for "/dev/parportN" and "/dev/usb/lpN" (N: one to three digits).
bool isRealPortDevicePath(std::string_view path);
// A backend for such a path; each connection opens the device itself. The
// IEEE 1284 modes belong to the device: every backend of one path in this
// process shares them, and each connection runs its transfers in them.
std::shared_ptr<PortBackend> makeRealPortBackend(const std::string& path);

// The system calls the real backends make, so that tests can answer them as
// ppdev and usblp do. Each returns what the system call returns, with errno.
class DeviceCalls {
public:
  virtual ~DeviceCalls();
  virtual int open(const std::string& path, bool nonBlocking) = 0;
  virtual void close(int fd) = 0;
  virtual long read(int fd, void* buffer, size_t count) = 0;
  virtual long write(int fd, const void* data, size_t count) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  // poll(2) on one descriptor; > 0 when one of `events` is ready.
  virtual int poll(int fd, short events, int timeoutMs) = 0;
};
// Replaces the system calls (null: the system's again). For tests.
void setDeviceCallsForTesting(std::shared_ptr<DeviceCalls> calls);

} // namespace vel::platform
