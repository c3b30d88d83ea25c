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
// velprinter-sim. Thread-safe: every call, protocol callbacks included, runs
// under the simulator's one lock, so a protocol sees the host's bytes in the
// order the printer took them. A protocol may call the simulator back (its
// lock is recursive) but must not block.
//
// Bytes to the host may be given a delivery time on the stand-in's clock
// (platform/clock.h): reads see them only from then on, so a reply can
// arrive late or in pieces. Reverse reads need a reverse mode: with the
// input mode set to compatibility (2) reads give nothing.
#pragma once

#include "platform/port_device.h"

#include <condition_variable>
#include <functional>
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
  // The device was reset or power-cycled: the protocol starts afresh.
  virtual void onReset(PrinterSimulator& /*printer*/) {}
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
  int connection = 0;          // set by the socket server per connection; 0 in process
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
  // Bytes the host can read only `delayMs` after now (the stand-in's clock);
  // bytes queued later never overtake them.
  void queueToHostAfter(std::span<const uint8_t> bytes, uint64_t delayMs);
  // Drops what waits for the host (also what is not due yet).
  void discardToHost();
  // Drops what waits for the host, sets the default modes and tells the
  // protocol (a device reset).
  void resetDevice();
  // The cable: while pulled, every operation fails with ERROR_NOT_READY (21)
  // and nothing reaches the host; plugging it back in power-cycles the
  // printer (resetDevice).
  void setCablePulled(bool pulled);
  // The number of the connection whose calls the current thread makes (the
  // socket server sets it); recorded in each event.
  static void setCurrentConnection(int id);
  // Records keep at most this many events and host bytes; older ones go.
  void setRecordLimits(size_t events, size_t bytes);
  // Reads give at most this many bytes each (0: as many as asked for).
  void setReadChunk(size_t bytes);
  void setProtocol(std::shared_ptr<DeviceProtocol> protocol);
  void injectFault(Fault fault);
  void clearFaults();
  void releaseStall();

  // The simulator's lock, for a protocol's own calls from outside a callback.
  std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(m_lock); }

  // What the host did.
  std::vector<HostEvent> events() const;
  std::vector<uint8_t> hostBytes() const;  // every byte the printer took, in order (the latest, see setRecordLimits)
  uint64_t hostByteCount() const;          // all bytes ever taken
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

  struct Pending {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    uint64_t readyTick = 0;
  };
  size_t pendingLocked() const;

  mutable std::recursive_mutex m_lock;
  std::condition_variable_any m_changed;
  DeviceIdentity m_identity;
  std::deque<Pending> m_toHost;
  size_t m_readChunk = 0;
  std::shared_ptr<DeviceProtocol> m_protocol;
  std::vector<Fault> m_faults;
  uint64_t m_stallGeneration = 0;
  std::deque<HostEvent> m_events;
  std::deque<uint8_t> m_hostBytes;
  uint64_t m_hostByteCount = 0;
  size_t m_maxEvents = 4096;
  size_t m_maxHostBytes = 64u << 20;
  BYTE m_inputMode = vel::platform::kModeNibble;
  BYTE m_outputMode = vel::platform::kModeCompatibility;
  int m_ecpAddress = -1;
  int m_connections = 0;
  int m_stalled = 0;
  bool m_cablePulled = false;
  std::string m_lineSettings;
};

} // namespace vel::sim
