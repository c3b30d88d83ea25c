// Printer port devices of the stand-in: what "\\.\LPT1", "\\.\QMX1" and
// "\\.\NONSPOOLED_COM2" open on this machine.
//
// A device name is looked up in a fixed table of port names (LPT1-LPT4,
// COM1-COM4, FILE; the QMX names are the LPT ports through the maker's ECP
// driver); a port name never becomes a file path. Behind a port is, in this
// order:
//   1. a device installed in this process for tests (setInProcessPortDevice);
//   2. a real device the user configured in the state folder's file
//      "port_devices.ini", one line per port: "LPT1=/dev/parport0" (IEEE 1284
//      through ppdev) or "LPT1=/dev/usb/lp0" (USB printer class); other
//      values are ignored;
//   3. the printer simulator serving the port on the Unix socket
//      <runtime folder>/printer-sim/<PORT>.sock (tools/printer_sim).
// Each open is one connection to the device; the device's state (modes, the
// data it holds) belongs to the device, so several handles, in several
// processes, drive the same printer.
//
// Handles are File handles (CloseHandle closes them; ReadFile and WriteFile
// work on them like ReadPortDevice and WritePortDevice). Reads are short:
// they give what the device has, possibly nothing, within the read time-out.
// A write that the device does not take within the write time-out fails with
// CE_PTO (512) and reports the bytes it took.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Device controls. The device-ID query is the system's parallel-port query;
// the others are the maker's ECP driver's (FILE_DEVICE_PARALLEL_PORT,
// buffered, functions 50 to 56).
#define IOCTL_PAR_QUERY_DEVICE_ID 0x0016000Cu
#define IOCTL_QMX_SET_IMODE 0x001600C8u            // in: 1 byte mode
#define IOCTL_QMX_SET_OMODE 0x001600CCu            // in: 1 byte mode
#define IOCTL_QMX_SET_ECP_ADDRESS 0x001600D0u      // in: 1 byte channel address
#define IOCTL_QMX_GET_CAPABILITIES 0x001600D4u     // out: u16 LE, bit n = mode n supported
#define IOCTL_QMX_GET_DEFAULT_MODES 0x001600D8u    // out: u16 LE input mode, u16 LE output mode
#define IOCTL_QMX_GET_CURRENT_MODES 0x001600DCu    // out: as the default modes
#define IOCTL_QMX_PING_DEVICE 0x001600E0u          // no data

// Communication error flags (ClearCommError); CE_PTO is also the last error
// of a timed-out write.
#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define CE_TXFULL 0x0100u
#define CE_PTO 0x0200u
#define CE_IOE 0x0400u
#define CE_DNS 0x0800u
#define CE_OOP 0x1000u

namespace vel::platform {

// IEEE 1284 modes as the maker's driver numbers them.
inline constexpr BYTE kModeCompatibility = 2;
inline constexpr BYTE kModeNibble = 4;
inline constexpr BYTE kModeByte = 6;
inline constexpr BYTE kModeEcp = 8;

// One device behind a port. Implementations are thread-safe. Every function
// returns 0 or a Win32 error code.
class PortBackend {
public:
  virtual ~PortBackend();
  // Called for each handle opened on the device; a device may refuse.
  virtual DWORD connect() { return 0; }
  virtual void disconnect() {}
  // Hands host bytes to the device; `written` is what it took (also on error).
  virtual DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) = 0;
  // Bytes from the device, at most out.size(); none within the time-out is a
  // short read of 0 bytes, not an error.
  virtual DWORD read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) = 0;
  // Line settings of a serial port ("9600,n,8,1"); other devices ignore them.
  virtual DWORD configure(std::string_view /*settings*/) { return 0; }
  // A device control; `returned` is the number of output bytes.
  virtual DWORD control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                        DWORD& returned) = 0;
};

// The fixed table of port names ("LPT1", "lpt1:", "QMX1" -> "LPT1").
// Empty when the name is not a port of the table.
std::string canonicalPortName(std::string_view name);

// Installs (or, with null, removes) the device a port of this process uses
// in place of the configured one. For tests.
void setInProcessPortDevice(std::string_view port, std::shared_ptr<PortBackend> device);

// The socket the printer simulator serves a port on.
std::filesystem::path simulatorSocketPath(std::string_view port);

// The real device configured for a port in port_devices.ini ("" when none or
// when the value is not a parallel or USB printer device).
std::string configuredPortDevice(std::string_view port);

// Wire format between a socket device and the simulator. The simulator
// first answers the connection with u32 error (0: the device took it; else
// the open fails with that error). Each request is then answered by exactly
// one response; all numbers are little endian.
//   request:  u8 op, u32 arg (time-out in ms or control code), u32 input
//             length, u32 output capacity, input bytes
//   response: u32 error, u32 count, u32 output length, output bytes
// The host waits for a response at most the call's time-out plus a margin
// (5 s); after that the connection is closed and the call fails with
// ERROR_SEM_TIMEOUT.
namespace sim_wire {
inline constexpr uint8_t kWrite = 1;
inline constexpr uint8_t kRead = 2;
inline constexpr uint8_t kControl = 3;
inline constexpr uint8_t kConfigure = 4;
inline constexpr size_t kRequestHeader = 13;
inline constexpr size_t kResponseHeader = 12;
inline constexpr size_t kConnectAnswer = 4;
// No single transfer is larger than this; longer writes go in pieces.
inline constexpr uint32_t kMaxTransfer = 1u << 20;
// Sends or receives exactly `length` bytes on a stream socket; false when
// the peer has gone.
bool sendAll(int socket, const uint8_t* data, size_t length);
bool receiveAll(int socket, uint8_t* data, size_t length);
// As receiveAll, giving up at `deadlineMs` (steady clock, ms).
bool receiveAllBy(int socket, uint8_t* data, size_t length, uint64_t deadlineMs);
uint64_t replyDeadline(uint32_t callTimeoutMs);
// The margin over a call's time-out (tests shorten it).
void setReplyMarginMs(uint32_t ms);
} // namespace sim_wire

} // namespace vel::platform

// Opens a port device by the name the system uses ("\\.\LPT1", "\\.\QMX2",
// "\\.\NONSPOOLED_COM2", "\\.\NONSPOOLED_FILE"); any other name fails with
// ERROR_FILE_NOT_FOUND. INVALID_HANDLE_VALUE on failure, with the last error.
HANDLE OpenPortDeviceW(LPCWSTR deviceName);
HANDLE OpenPortDeviceA(LPCSTR deviceName);
// The port name a device handle was opened on ("LPT1"), "" for others.
std::string PortDeviceName(HANDLE device);

BOOL ReadPortDevice(HANDLE device, LPVOID buffer, DWORD toRead, LPDWORD read);
BOOL WritePortDevice(HANDLE device, LPCVOID data, DWORD toWrite, LPDWORD written);
// Time-outs in ms of one read and one write call (defaults: read 0, write
// 45,000).
BOOL SetPortDeviceTimeouts(HANDLE device, DWORD readTotalMs, DWORD writeTotalMs);
// The error flags gathered since the last call (CE_PTO after a timed-out
// write), then cleared.
BOOL ClearPortDeviceError(HANDLE device, LPDWORD errors);
// Line settings of a serial port, as WIN.INI [ports] gives them (at most 19
// characters: digits, letters, ',', '.', ':', '=' and spaces).
BOOL SetPortDeviceSettings(HANDLE device, LPCSTR settings);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPVOID overlapped);
