// velwiring: the cable test. Reads and checks the printer's IEEE 1284 device
// ID, reports its model and firmware version, and runs a loop-back test: a
// fixed pattern sent and echoed 250 times over the multi-channel link's
// loop-back socket, or over the core's data path for printers that speak
// "KBS,XPIPE". Its partners (velport, velchannel, velmgmt, velcore) are
// loaded by name for each call and freed before it returns.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>

// Results: 0, or one of these.
enum CableTestResult : int32_t {
  CT_NO_TEXT = -2500,
  CT_ECHO_DIFFERS = -2501,
  CT_ID_LENGTH = -2502,
  CT_ID_QUERY = -2504,
  CT_VERSION_CUT = -2505,
  CT_ID_FIELD = -2507,
  CT_ID_TOO_SHORT = -2509,
  CT_NO_CHANNEL = -2511,
  CT_READ_LENGTH = -2512,
  CT_SOCKET_INFO = -2513,
  CT_WRITE_LENGTH = -2514,
  CT_OTHER_MAKER = -2515,
  CT_PORT_TYPE = -2516,
  CT_PORT_OPEN = -2517,
  CT_MGMT_GET = -2518,
  CT_MGMT_REGISTER = -2519,
  CT_MGMT_TYPE = -2520,
  CT_MODEL_COPY = -2521,
  CT_LIBRARY = -2522,
  CT_NO_PRINTER = -2523,
  CT_CORE_SEND = -2524,
  CT_CORE_ECHO = -2525,
  CT_STORE = -2526,
};

using CableTestProgressProc = void (*)(unsigned current, unsigned total);

extern "C" {
VEL_EXPORT int32_t GetDeviceModel(const WCHAR* port, DWORD reserved, char* model, DWORD size);
VEL_EXPORT int32_t GetFwVersion(const WCHAR* port, const WCHAR* printerName, char* version, DWORD size);
VEL_EXPORT int32_t DeviceOnNetwork(const WCHAR* port);
VEL_EXPORT int32_t CableTest(const WCHAR* port, const WCHAR* printerName, DWORD reserved,
                             CableTestProgressProc progress, DWORD reserved2);
}

namespace vel::cabletest {

// The parsed device ID (upper case, cut to the field sizes).
struct DeviceIdFields {
  std::string manufacturer;  // 40 characters
  std::string commandSet;    // 40
  std::string model;         // 80
};
// 0, -2500 for no text, -2507 for a missing field or one not ended by ';'.
int32_t parseDeviceId(const char* text, DeviceIdFields* out);

// 1..3 for LPT1..LPT3, 4..12 for COM1..COM9, else 0.
int portIndex(const WCHAR* port);

// How long one transfer may wait for its echo (6000 ms; tests shorten it).
void setEchoWaitMs(DWORD ms);

// The first n bytes of the loop-back pattern (n at most 64).
std::string loopBackPattern(size_t n);

} // namespace vel::cabletest
