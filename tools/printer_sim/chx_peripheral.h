// The printer's side of the multi-channel link CHX, as a DeviceProtocol of
// the simulator. While the port runs in ECP output mode the host's bytes are
// link packets: commands on socket pair 0/0 are answered with the bytes of
// the protocol (INIT 80 00 rev, CONFIG_SOCKET 87 00 sizes level, OPEN 81
// result credit, CLOSE 82 00, CREDIT 83 00, CREDIT_REQUEST 84 00 credit,
// EXIT 88 00, ERROR resets the link, anything else code|0x80 FF); data
// packets go to the printer's sockets:
//   1  management agent (MgmtAgent): requests are answered, and its traps
//      go out as the host's credit allows;
//   2  print channel: takes the data and gives the credit back in CREDIT
//      commands;
//   6  loop-back for the cable test: every byte comes back on the channel,
//      with the credit of the packet that brought it.
// Other sockets cannot be configured. In compatibility mode bytes are print
// data and are only counted.
//
// Faults can be injected per reply: none at all, late, split with a gap,
// malformed, a header length under 6; the printer can stop granting credit,
// send unsolicited CREDIT, CREDIT_REQUEST, DEBIT, ERROR and empty packets
// with credit. A pulled cable is the simulator's (PrinterSimulator::
// setCablePulled); the link restarts with the device reset.
//
// Everything runs under the simulator's lock (see printer_sim.h).
#pragma once

#include "mgmt_agent.h"
#include "printer_sim.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace vel::sim {

enum class LinkFault {
  NoReply,      // the next reply is not sent
  LateReply,    // the next reply comes `delayMs` later
  SplitReply,   // the next reply's first 3 bytes come now, the rest `delayMs` later
  BadLength,    // the next reply carries one byte more than its command allows
  ShortHeader,  // the next packet to the host has a length field of 4
  Refuse,       // the next reply carries result 1 (OPEN_CHANNEL: maxed out)
};

// Bytes waiting to go back, taken from the front without moving the rest.
class ByteQueue {
public:
  bool empty() const { return m_pos == m_bytes.size(); }
  size_t size() const { return m_bytes.size() - m_pos; }
  std::vector<uint8_t>::const_iterator begin() const { return m_bytes.begin() + static_cast<long>(m_pos); }
  void append(std::span<const uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
  uint8_t& operator[](size_t i) { return m_bytes[m_pos + i]; }
  void pop_front(size_t n) {
    m_pos += std::min(n, size());
    if (m_pos == m_bytes.size() || m_pos > (64u << 10)) {
      m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(m_pos));
      m_pos = 0;
    }
  }

private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
};

struct ChxPeripheralOptions {
  uint8_t revision = 3;
  uint16_t maxHtoPPacket = 0;   // with header; 0: whatever the host offers
  uint16_t maxPtoHPacket = 0;
  uint16_t openCredit = 8;      // credit granted to the host at OPEN_CHANNEL
  uint16_t requestGrant = 8;    // credit granted in a CREDIT_REQUEST reply
};


class ChxPeripheral final : public DeviceProtocol {
public:
  using Options = ChxPeripheralOptions;

  struct Channel {
    uint8_t hostSocket = 0;
    uint8_t periSocket = 0;
    uint32_t creditToHost = 0;   // packets the printer may still send the host
    uint32_t creditOwed = 0;     // credit the printer still has to give back
    ByteQueue echo;              // loop-back bytes waiting for credit
    uint64_t bytesIn = 0;
  };

  // The printer it speaks for must outlive it.
  ChxPeripheral(PrinterSimulator& printer, Options options);
  explicit ChxPeripheral(PrinterSimulator& printer) : ChxPeripheral(printer, Options{}) {}
  // Installs a peripheral as the printer's protocol and returns it.
  static std::shared_ptr<ChxPeripheral> install(PrinterSimulator& printer, Options options = {});

  void onHostData(PrinterSimulator& printer, std::span<const uint8_t> data) override;
  void onReset(PrinterSimulator& printer) override;

  void injectFault(LinkFault fault, uint32_t count = 1, uint64_t delayMs = 0);
  void clearFaults();
  // 0: the printer grants no more credit (replies and returns give 0).
  void setGrantCredit(bool grant);
  // The loop-back byte of that index (counted from 0 over the link's life)
  // comes back with bit 4 changed: a broken line.
  void corruptLoopBackByte(uint64_t index);

  // The management agent: fn(agent) runs under the simulator's lock, and
  // what the agent then has to send (traps) goes out.
  template <class Fn>
  void withAgent(Fn fn) {
    auto lock = m_printer.hold();
    fn(m_agent);
    flushManagement();
  }

  // Printer-initiated packets.
  void sendCredit(uint8_t hostSocket, uint8_t periSocket, uint16_t credit);
  void sendCreditRequest(uint8_t hostSocket, uint8_t periSocket, uint16_t credit);
  void sendDebit(uint8_t hostSocket, uint8_t periSocket, uint16_t debit);
  void sendError(uint8_t code);
  void sendData(uint8_t hostSocket, uint8_t periSocket, std::span<const uint8_t> payload, uint8_t credit);
  // Any bytes, as they stand (malformed packets of a test's own making).
  void sendRaw(std::span<const uint8_t> bytes, uint64_t delayMs = 0);

  // What the printer saw.
  bool linkUp() const;
  uint8_t lastErrorFromHost() const;  // 0xFF: none
  std::vector<std::vector<uint8_t>> commandsFromHost() const;  // packets on socket 0, in order
  std::map<uint8_t, Channel> channels() const;
  uint64_t printedBytes() const;  // compatibility-mode bytes
  uint64_t bytesOnSocket(uint8_t periSocket) const;

private:
  struct PendingFault {
    LinkFault fault;
    uint32_t count;
    uint64_t delayMs;
  };
  void handlePacket(std::span<const uint8_t> packet);
  void handleCommand(std::span<const uint8_t> packet);
  void handleData(uint8_t hostSocket, uint8_t periSocket, uint8_t credit, std::span<const uint8_t> payload);
  void reply(std::vector<uint8_t> packet);
  void toHost(std::vector<uint8_t> packet, uint64_t delayMs = 0);
  void flushEcho(Channel& c);
  void resetLink();
  uint16_t ptoHPayload(uint8_t periSocket) const;
  bool takeFault(LinkFault f, uint64_t& delayMs);
  void flushManagement();

  PrinterSimulator& m_printer;
  Options m_options;
  std::vector<uint8_t> m_in;
  bool m_linkUp = false;
  bool m_grant = true;
  uint64_t m_loopBackBytes = 0;
  uint64_t m_corruptLoopBackAt = UINT64_MAX;
  uint8_t m_lastError = 0xFF;
  std::map<uint8_t, std::pair<uint16_t, uint16_t>> m_sockets;  // psid -> packet sizes with header
  std::map<uint8_t, Channel> m_channels;                      // by host socket
  std::vector<std::vector<uint8_t>> m_commands;
  std::vector<PendingFault> m_faults;
  uint64_t m_printed = 0;
  std::map<uint8_t, uint64_t> m_socketBytes;
  MgmtAgent m_agent;
  // Management packets waiting for credit: a reply goes to the channel that
  // asked (its host socket), a trap (0) to the first management channel.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> m_mgmtOut;
};

} // namespace vel::sim
