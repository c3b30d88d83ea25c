// The printer simulator: a printer on a port, as the port device layer sees
// it. It answers the IEEE 1284 device ID (with its big-endian length prefix),
// takes the mode and ECP address requests, carries byte streams both ways
// (reads are short: they give what the printer has queued, in chunks of a
// chosen size), injects faults, and records everything the host did.
//
// Protocols on top of the byte streams (the multi-channel link, device
// management) plug in as a DeviceProtocol: it sees the host's bytes and
// queues the printer's answers.
//
// Used in-process (install it with vel::platform::setInProcessPortDevice) or
// served on the port's simulator socket by SimulatorServer / the program
// velprinter-sim. Thread-safe.
#pragma once

#include "platform/port_device.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vel::sim {

struct DeviceIdentity {
  std::string manufacturer = "QUILLON-MARSTEN";
  std::string model = "v11.1-RV310/320/330 Series";
  std::string commandSet = "PCL,CHX";
  std::string deviceClass = "PRINTER";

  // "MFG:...;MDL:...;CMD:...;CLS:...;"
  std::string text() const;
};

// The device ID as the port returns it: u16 big-endian length including the
// two length bytes, then the text (no terminator). Text longer than 65,533
// bytes is cut.
std::vector<uint8_t> frameDeviceId(std::string_view text);

class PrinterSimulator;

class DeviceProtocol {
public:
  virtual ~DeviceProtocol();
  // Bytes the printer took from the host (after fault handling).
  virtual void onHostData(PrinterSimulator& printer, std::span<const uint8_t> data) = 0;
  // A device control the printer accepted (mode, ECP address, ping).
  virtual void onControl(PrinterSimulator& /*printer*/, DWORD /*code*/, std::span<const uint8_t> /*in*/) {}
};

enum class FaultKind {
  Stall,              // writes take nothing and wait for releaseStall() or their time-out (CE_PTO)
  WriteTimeout,       // a write takes `bytes` bytes, then fails at once with CE_PTO (512)
  PartialWrite,       // a write takes at most `bytes` bytes and succeeds
  WrongDeviceId,      // the device-ID query answers `data` (default: another maker's printer)
  BadDeviceIdLength,  // the device ID's length prefix does not match its bytes
  FailWrite,          // the operation fails with `error`
  FailRead,
  FailControl,        // `code` 0: every control, else that one
  FailConnect,
};

struct Fault {
  explicit Fault(FaultKind k = FaultKind::FailWrite, uint32_t n = 1, DWORD e = 31, uint32_t b = 0, DWORD c = 0,
                 std::vector<uint8_t> d = {})
      : kind(k), count(n), error(e), bytes(b), code(c), data(std::move(d)) {}
  FaultKind kind;
  uint32_t count = 1;  // operations it affects; 0 = until cleared
  DWORD error = 31;    // ERROR_GEN_FAILURE
  uint32_t bytes = 0;
  DWORD code = 0;
  std::vector<uint8_t> data;
};

struct HostEvent {
  enum class Kind { Connect, Disconnect, Write, Read, Control, Configure };
  Kind kind;
  DWORD code = 0;              // control code
  std::vector<uint8_t> data;   // bytes written / control input / bytes read
  DWORD result = 0;            // the Win32 error answered (0 = success)
  DWORD count = 0;             // bytes taken, read or returned
};

class PrinterSimulator final : public vel::platform::PortBackend {
public:
  explicit PrinterSimulator(DeviceIdentity identity = {});
  ~PrinterSimulator() override;

  // PortBackend
  DWORD connect() override;
  void disconnect() override;
  DWORD write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) override;
  DWORD read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) override;
  DWORD control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned) override;
  DWORD configure(std::string_view settings) override;

  // The printer's side.
  void setIdentity(DeviceIdentity identity);
  void queueToHost(std::span<const uint8_t> bytes);
  // Reads give at most this many bytes each (0: as many as asked for).
  void setReadChunk(size_t bytes);
  void setProtocol(std::shared_ptr<DeviceProtocol> protocol);
  void injectFault(Fault fault);
  void clearFaults();
  void releaseStall();

  // What the host did.
  std::vector<HostEvent> events() const;
  std::vector<uint8_t> hostBytes() const;  // every byte the printer took, in order
  std::vector<DWORD> controlCodes() const;
  std::string lineSettings() const;  // the last serial settings given
  void clearRecord();
  BYTE inputMode() const;
  BYTE outputMode() const;
  int ecpAddress() const;  // -1 until set
  int connections() const;
  size_t pendingToHost() const;
  int stalledWrites() const;  // writes waiting in a stall now

private:
  // Takes the first fault of the kind that applies, counting it down.
  bool takeFault(FaultKind kind, Fault& out, DWORD code = 0);
  void record(HostEvent event);

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  DeviceIdentity m_identity;
  std::deque<uint8_t> m_toHost;
  size_t m_readChunk = 0;
  std::shared_ptr<DeviceProtocol> m_protocol;
  std::vector<Fault> m_faults;
  uint64_t m_stallGeneration = 0;
  std::vector<HostEvent> m_events;
  std::vector<uint8_t> m_hostBytes;
  BYTE m_inputMode = vel::platform::kModeNibble;
  BYTE m_outputMode = vel::platform::kModeCompatibility;
  int m_ecpAddress = -1;
  int m_connections = 0;
  int m_stalled = 0;
  std::string m_lineSettings;
};

} // namespace vel::sim
