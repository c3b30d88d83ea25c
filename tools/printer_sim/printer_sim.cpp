// The printer simulator's device level.
#include "printer_sim.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/win_error.h"

#include <algorithm>
#include <chrono>

namespace vel::sim {

using namespace vel::platform;

DeviceProtocol::~DeviceProtocol() = default;

std::string DeviceIdentity::text() const {
  return "MFG:" + manufacturer + ";MDL:" + model + ";CMD:" + commandSet + ";CLS:" + deviceClass + ";";
}

// A 10-byte text gives 12 bytes beginning 00 0C. The cap on n keeps n + 2 within the 16-bit
// prefix.
std::vector<uint8_t> frameDeviceId(std::string_view text) {
  size_t n = std::min<size_t>(text.size(), 0xFFFF - 2);
  std::vector<uint8_t> out(n + 2);
  storeBE16(out.data(), static_cast<uint16_t>(n + 2));
  std::copy_n(text.begin(), n, out.begin() + 2);
  return out;
}

namespace {
// One value per thread, so record() can stamp each event with its caller's connection without
// passing the number through every operation. Threads that never set it record 0.
thread_local int t_connection = 0;
} // namespace

void PrinterSimulator::setCurrentConnection(int id) { t_connection = id; }

PrinterSimulator::PrinterSimulator(DeviceIdentity identity) : m_identity(std::move(identity)) {}
PrinterSimulator::~PrinterSimulator() = default;

// Faults are tried in the order they were injected. One with count 3 serves three calls: 3 becomes
// 2, then 1, and the third call erases it; count 0 matches neither branch and stays until cleared.
// `out` is a copy, so it outlives the erased entry and is untouched when nothing applies. The
// caller holds m_lock.
bool PrinterSimulator::takeFault(FaultKind kind, Fault& out, DWORD code) {
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->kind != kind || (kind == FaultKind::FailControl && it->code != 0 && it->code != code)) {
      continue;
    }
    out = *it;
    if (it->count == 1) {
      m_faults.erase(it);
    } else if (it->count > 1) {
      --it->count;
    }
    return true;
  }
  return false;
}

void PrinterSimulator::record(HostEvent event) {
  event.connection = t_connection;
  m_events.push_back(std::move(event));
  // Drops the oldest events first; a limit of 0 keeps none.
  while (m_events.size() > m_maxEvents) {
    m_events.pop_front();
  }
}

// Counts unread bytes, those not yet due included. The caller holds m_lock.
size_t PrinterSimulator::pendingLocked() const {
  size_t n = 0;
  for (const Pending& p : m_toHost) {
    n += p.bytes.size() - p.pos;
  }
  return n;
}

// A pulled cable is checked before the faults, so a FailConnect fault is not used up while the
// cable is out. Refused attempts are recorded but not counted as connections.
DWORD PrinterSimulator::connect() {
  std::lock_guard lock(m_lock);
  Fault f;
  if (m_cablePulled) {
    record({HostEvent::Kind::Connect, 0, 0, {}, ERROR_NOT_READY, 0});
    return ERROR_NOT_READY;
  }
  if (takeFault(FaultKind::FailConnect, f)) {
    record({HostEvent::Kind::Connect, 0, 0, {}, f.error, 0});
    return f.error;
  }
  ++m_connections;
  record({HostEvent::Kind::Connect, 0, 0, {}, 0, 0});
  return 0;
}

void PrinterSimulator::disconnect() {
  std::lock_guard lock(m_lock);
  // Keeps the count from going below zero when a disconnect has no counted connect before it.
  if (m_connections > 0) {
    --m_connections;
  }
  record({HostEvent::Kind::Disconnect, 0, 0, {}, 0, 0});
}

// Decides first how many bytes the printer takes and with what result, then stores, records and
// hands on just those bytes. The cable comes before FailWrite, and that before Stall, so an
// earlier case leaves the later faults unspent.
DWORD PrinterSimulator::write(std::span<const uint8_t> data, DWORD& written, DWORD timeoutMs) {
  std::unique_lock lock(m_lock);
  written = 0;
  Fault f;
  DWORD error = 0;
  size_t take = data.size();
  if (m_cablePulled) {
    error = ERROR_NOT_READY;
    take = 0;
  } else if (takeFault(FaultKind::FailWrite, f)) {
    error = f.error;
    take = 0;
  } else if (std::any_of(m_faults.begin(), m_faults.end(), [](const Fault& x) { return x.kind == FaultKind::Stall; })) {
    // The wait gives up m_lock, so other threads can call releaseStall() meanwhile. Comparing
    // generations rather than looking for the fault keeps other notifications, such as queued
    // bytes, from ending the stall.
    uint64_t generation = m_stallGeneration;
    ++m_stalled;
    bool released = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return m_stallGeneration != generation; });
    --m_stalled;
    if (!released) {
      takeFault(FaultKind::Stall, f);  // counts the stalled write
      error = CE_PTO;
      take = 0;
    }
  }
  // Also reached by a write whose stall was released, which may then still be cut short. A write
  // of 10 bytes with `bytes` 4 takes 4 under either fault; only WriteTimeout reports CE_PTO as
  // well.
  if (error == 0 && takeFault(FaultKind::WriteTimeout, f)) {
    error = CE_PTO;
    take = std::min<size_t>(take, f.bytes);
  } else if (error == 0 && takeFault(FaultKind::PartialWrite, f)) {
    take = std::min<size_t>(take, f.bytes);
  }
  auto taken = data.first(take);
  m_hostBytes.insert(m_hostBytes.end(), taken.begin(), taken.end());
  m_hostByteCount += take;
  // Trims the oldest bytes; m_hostByteCount keeps the full total.
  if (m_hostBytes.size() > m_maxHostBytes) {
    m_hostBytes.erase(m_hostBytes.begin(), m_hostBytes.begin() + static_cast<long>(m_hostBytes.size() - m_maxHostBytes));
  }
  written = static_cast<DWORD>(take);
  // Large transfers are recorded by size only.
  HostEvent event{HostEvent::Kind::Write, 0, 0, {}, error, written};
  // The event holds the bytes offered, while its count holds those taken: 10 offered and 4 taken
  // gives 10 data bytes and a count of 4.
  if (data.size() <= 4096) {
    event.data.assign(data.begin(), data.end());
  }
  record(std::move(event));
  // The protocol runs under the lock: it sees the bytes in the order taken.
  if (m_protocol != nullptr && !taken.empty()) {
    // The local copy keeps the protocol alive if its callback replaces it through setProtocol().
    auto protocol = m_protocol;
    protocol->onHostData(*this, taken);
  }
  return error;
}

// Gives what is due now, up to the limit, and waits only when nothing is due. Running out of time
// is no error: the result is 0 with `got` 0.
DWORD PrinterSimulator::read(std::span<uint8_t> out, DWORD& got, DWORD timeoutMs) {
  std::unique_lock lock(m_lock);
  got = 0;
  Fault f;
  if (m_cablePulled) {
    return ERROR_NOT_READY;
  }
  if (takeFault(FaultKind::FailRead, f)) {
    record({HostEvent::Kind::Read, 0, 0, {}, f.error, 0});
    return f.error;
  }
  // No reverse channel in compatibility mode.
  if (m_inputMode == kModeCompatibility) {
    return 0;
  }
  // Looking at the front alone is enough, because queueToHostAfter() keeps the due times in rising
  // order.
  auto ready = [&] {
    uint64_t now = tickMs();
    return !m_toHost.empty() && m_toHost.front().readyTick <= now;
  };
  if (!ready() && timeoutMs != 0) {
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  size_t limit = m_readChunk != 0 ? std::min(out.size(), m_readChunk) : out.size();
  size_t n = 0;
  const uint64_t now = tickMs();
  // One read may span several entries. With 3 and 5 bytes due and a limit of 6, it takes 3 and
  // removes the first entry, then takes 3 of the second and leaves its pos at 3 for the next read.
  while (n < limit && !m_toHost.empty() && m_toHost.front().readyTick <= now) {
    Pending& p = m_toHost.front();
    size_t k = std::min(limit - n, p.bytes.size() - p.pos);
    std::copy_n(p.bytes.begin() + static_cast<long>(p.pos), k, out.begin() + static_cast<long>(n));
    p.pos += k;
    n += k;
    if (p.pos == p.bytes.size()) {
      m_toHost.pop_front();
    }
  }
  got = static_cast<DWORD>(n);
  // Empty polls leave no trace: a host polling an idle printer does not
  // grow the record.
  if (n != 0) {
    HostEvent event{HostEvent::Kind::Read, 0, 0, {}, 0, got};
    if (n <= 4096) {
      event.data.assign(out.begin(), out.begin() + static_cast<long>(n));
    }
    record(std::move(event));
  }
  return 0;
}

DWORD PrinterSimulator::control(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned) {
  std::unique_lock lock(m_lock);
  returned = 0;
  // With `cut`, a short buffer gets the leading bytes and success; without it, a short buffer
  // fails and nothing is copied.
  auto answer = [&](std::span<const uint8_t> bytes, bool cut) -> DWORD {
    if (bytes.size() > out.size() && !cut) {
      return ERROR_INSUFFICIENT_BUFFER;
    }
    returned = static_cast<DWORD>(std::min(bytes.size(), out.size()));
    std::copy_n(bytes.begin(), returned, out.begin());
    return 0;
  };
  DWORD error = 0;
  Fault f;
  bool accepted = false;
  if (m_cablePulled) {
    error = ERROR_NOT_READY;
  } else if (takeFault(FaultKind::FailControl, f, code)) {
    error = f.error;
  } else {
    switch (code) {
    case IOCTL_PAR_QUERY_DEVICE_ID: {
      std::vector<uint8_t> id = frameDeviceId(m_identity.text());
      if (takeFault(FaultKind::WrongDeviceId, f)) {
        // Fault data is sent as it stands, so it must bring its own length prefix; the default
        // text gets one from frameDeviceId().
        id = f.data.empty() ? frameDeviceId("MFG:OTHER MAKER;MDL:Line Printer 9;CMD:ESCP;CLS:PRINTER;") : f.data;
      } else if (takeFault(FaultKind::BadDeviceIdLength, f)) {
        // A 60-byte ID then announces 70 bytes, while 60 are still what is returned.
        storeBE16(id.data(), static_cast<uint16_t>(id.size() + 10));
      }
      // The parallel-port query gives as much as fits.
      error = answer(id, true);
      break;
    }
    case IOCTL_QMX_SET_IMODE:
    case IOCTL_QMX_SET_OMODE: {
      bool input = code == IOCTL_QMX_SET_IMODE;
      // An empty input reads as 0 only to avoid touching in[0]; the size check below rejects it
      // whatever the mode.
      BYTE mode = in.empty() ? 0 : in[0];
      bool valid = input ? (mode == kModeCompatibility || mode == kModeNibble || mode == kModeByte || mode == kModeEcp)
                         : (mode == kModeCompatibility || mode == kModeEcp);
      if (in.size() != 1 || !valid) {
        error = ERROR_INVALID_PARAMETER;
      } else {
        (input ? m_inputMode : m_outputMode) = mode;
        accepted = true;
      }
      break;
    }
    case IOCTL_QMX_SET_ECP_ADDRESS:
      if (in.size() != 1 || in[0] > 0x7F) {
        error = ERROR_INVALID_PARAMETER;
      } else {
        m_ecpAddress = in[0];
        accepted = true;
      }
      break;
    case IOCTL_QMX_PING_DEVICE:
      // Changes no state here; being accepted is what passes the ping on to the protocol.
      accepted = true;
      break;
    case IOCTL_QMX_GET_CAPABILITIES: {
      uint8_t caps[2];
      // One bit per mode number, low byte first: compatibility, mode 2, sets 0x0004.
      storeLE16(caps, (1 << kModeCompatibility) | (1 << kModeNibble) | (1 << kModeByte) | (1 << kModeEcp));
      error = answer(caps, false);
      break;
    }
    case IOCTL_QMX_GET_DEFAULT_MODES:
    case IOCTL_QMX_GET_CURRENT_MODES: {
      bool current = code == IOCTL_QMX_GET_CURRENT_MODES;
      // Two little-endian 16-bit values, input mode first, then output mode. The defaults match
      // what resetDevice() sets.
      uint8_t modes[4];
      storeLE16(modes, current ? m_inputMode : kModeNibble);
      storeLE16(modes + 2, current ? m_outputMode : kModeCompatibility);
      error = answer(modes, false);
      break;
    }
    default:
      error = ERROR_INVALID_FUNCTION;
      break;
    }
  }
  record({HostEvent::Kind::Control, 0, code, {in.begin(), in.end()}, error, returned});
  // Only accepted mode, address and ping requests get here; queries and failed controls are
  // recorded but not passed on. The new state is already set when the callback runs.
  if (accepted && m_protocol != nullptr) {
    auto protocol = m_protocol;
    protocol->onControl(*this, code, in);
  }
  return error;
}

DWORD PrinterSimulator::configure(std::string_view settings) {
  std::lock_guard lock(m_lock);
  m_lineSettings = settings;
  record({HostEvent::Kind::Configure, 0, 0, {settings.begin(), settings.end()}, 0, 0});
  return 0;
}

std::string PrinterSimulator::lineSettings() const {
  std::lock_guard lock(m_lock);
  return m_lineSettings;
}

void PrinterSimulator::setIdentity(DeviceIdentity identity) {
  std::lock_guard lock(m_lock);
  m_identity = std::move(identity);
}

void PrinterSimulator::queueToHost(std::span<const uint8_t> bytes) { queueToHostAfter(bytes, 0); }

// Bytes offered while the cable is pulled are dropped.
void PrinterSimulator::queueToHostAfter(std::span<const uint8_t> bytes, uint64_t delayMs) {
  std::lock_guard lock(m_lock);
  if (bytes.empty() || m_cablePulled) {
    return;
  }
  uint64_t ready = tickMs() + delayMs;
  if (!m_toHost.empty()) {
    // Never due before what is already queued: if the last entry is due at tick 500, bytes queued
    // at tick 100 without delay are also due at 500 and join that entry. Appending is fine even
    // when the entry is partly read, as pos counts from its start.
    ready = std::max(ready, m_toHost.back().readyTick);
  }
  if (!m_toHost.empty() && m_toHost.back().readyTick == ready) {
    m_toHost.back().bytes.insert(m_toHost.back().bytes.end(), bytes.begin(), bytes.end());
  } else {
    m_toHost.push_back(Pending{{bytes.begin(), bytes.end()}, 0, ready});
  }
  m_changed.notify_all();
}

void PrinterSimulator::discardToHost() {
  std::lock_guard lock(m_lock);
  m_toHost.clear();
}

// Leaves the faults, the records, the identity and the connection count alone. The queue is
// emptied before onReset(), so whatever the protocol queues there survives.
void PrinterSimulator::resetDevice() {
  std::lock_guard lock(m_lock);
  m_toHost.clear();
  m_inputMode = kModeNibble;
  m_outputMode = kModeCompatibility;
  m_ecpAddress = -1;
  if (m_protocol != nullptr) {
    auto protocol = m_protocol;
    protocol->onReset(*this);
  }
}

void PrinterSimulator::setCablePulled(bool pulled) {
  std::lock_guard lock(m_lock);
  bool wasPulled = m_cablePulled;
  // Must be updated before resetDevice(), or bytes queued from onReset() would be dropped as if
  // the cable were still out. Plugging in a cable that was not pulled resets nothing. The nested
  // call relies on the recursive lock.
  m_cablePulled = pulled;
  if (pulled) {
    m_toHost.clear();
  } else if (wasPulled) {
    resetDevice();
  }
}

// New limits trim nothing at once; they take effect with the next event or write.
void PrinterSimulator::setRecordLimits(size_t events, size_t bytes) {
  std::lock_guard lock(m_lock);
  m_maxEvents = events;
  m_maxHostBytes = bytes;
}

uint64_t PrinterSimulator::hostByteCount() const {
  std::lock_guard lock(m_lock);
  return m_hostByteCount;
}

void PrinterSimulator::setReadChunk(size_t bytes) {
  std::lock_guard lock(m_lock);
  m_readChunk = bytes;
}

// The new protocol gets no onReset() call here.
void PrinterSimulator::setProtocol(std::shared_ptr<DeviceProtocol> protocol) {
  std::lock_guard lock(m_lock);
  m_protocol = std::move(protocol);
}

void PrinterSimulator::injectFault(Fault fault) {
  std::lock_guard lock(m_lock);
  m_faults.push_back(std::move(fault));
}

void PrinterSimulator::clearFaults() {
  std::lock_guard lock(m_lock);
  m_faults.clear();
  // Moves the generation on so that writes already waiting in a stall go ahead too.
  ++m_stallGeneration;
  m_changed.notify_all();
}

// Erasing the stall faults and moving the generation on happen under one lock, so waiting writes
// continue and later ones do not stall again. Other faults stay.
void PrinterSimulator::releaseStall() {
  std::lock_guard lock(m_lock);
  m_faults.erase(std::remove_if(m_faults.begin(), m_faults.end(),
                                [](const Fault& f) { return f.kind == FaultKind::Stall; }),
                 m_faults.end());
  ++m_stallGeneration;
  m_changed.notify_all();
}

std::vector<HostEvent> PrinterSimulator::events() const {
  std::lock_guard lock(m_lock);
  return {m_events.begin(), m_events.end()};
}

std::vector<uint8_t> PrinterSimulator::hostBytes() const {
  std::lock_guard lock(m_lock);
  return {m_hostBytes.begin(), m_hostBytes.end()};
}

// Includes controls that failed, in the order made, as far back as the event limit reaches.
std::vector<DWORD> PrinterSimulator::controlCodes() const {
  std::lock_guard lock(m_lock);
  std::vector<DWORD> out;
  for (const HostEvent& e : m_events) {
    if (e.kind == HostEvent::Kind::Control) {
      out.push_back(e.code);
    }
  }
  return out;
}

// hostByteCount() is not reset.
void PrinterSimulator::clearRecord() {
  std::lock_guard lock(m_lock);
  m_events.clear();
  m_hostBytes.clear();
}

BYTE PrinterSimulator::inputMode() const {
  std::lock_guard lock(m_lock);
  return m_inputMode;
}
BYTE PrinterSimulator::outputMode() const {
  std::lock_guard lock(m_lock);
  return m_outputMode;
}
int PrinterSimulator::ecpAddress() const {
  std::lock_guard lock(m_lock);
  return m_ecpAddress;
}
int PrinterSimulator::connections() const {
  std::lock_guard lock(m_lock);
  return m_connections;
}
// Can be read while a write is stalled, since that write gives up the lock as it waits.
int PrinterSimulator::stalledWrites() const {
  std::lock_guard lock(m_lock);
  return m_stalled;
}
size_t PrinterSimulator::pendingToHost() const {
  std::lock_guard lock(m_lock);
  return pendingLocked();
}

} // namespace vel::sim
