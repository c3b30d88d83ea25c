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
// A backend for such a path; each connection opens the device itself.
std::shared_ptr<PortBackend> makeRealPortBackend(const std::string& path);

} // namespace vel::platform
