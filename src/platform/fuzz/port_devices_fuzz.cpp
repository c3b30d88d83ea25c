// Fuzz target: any bytes as the state folder's port_devices.ini, read for
// every port the stand-in knows.
#include "platform/folders.h"
#include "platform/port_device.h"

#include <cstddef>
#include <cstdint>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) {
    return 0;
  }
  std::ofstream(vel::platform::stateFolder() / "port_devices.ini", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  for (const char* port : {"LPT1", "LPT2:", "LPT3", "QMX1", "lpt1:", "FILE", ""}) {
    (void)vel::platform::configuredPortDevice(port);
  }
  return 0;
}
