// The printer's side of the CHX link.
#include "chx_peripheral.h"

#include "platform/byte_order.h"

#include <algorithm>

namespace vel::sim {
namespace {

// Bytes in front of each packet: host socket, printer socket, big-endian length (header included),
// credit, and one byte left 0 here.
constexpr size_t kHeader = 6;
constexpr uint8_t kSocketManagement = 1;
constexpr uint8_t kSocketPrint = 2;
constexpr uint8_t kSocketLoopBack = 6;

// Both socket bytes stay 0, which marks a command. The length counts the header: a three-byte body
// gives 9. The spare 8 bytes reserved are for fields the callers append.
std::vector<uint8_t> commandPacket(std::initializer_list<uint8_t> body) {
  std::vector<uint8_t> p;
  p.reserve(kHeader + body.size() + 8);
  p.resize(kHeader, 0);
  for (uint8_t b : body) {
    p.push_back(b);
  }
  vel::storeBE16(p.data() + 2, static_cast<uint16_t>(p.size()));
  return p;
}

// Appends `v` high byte first and rewrites the length, so calls can be nested to add several
// fields: an 8-byte packet becomes 10, then 12.
std::vector<uint8_t> withU16(std::vector<uint8_t> p, uint16_t v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
  vel::storeBE16(p.data() + 2, static_cast<uint16_t>(p.size()));
  return p;
}

} // namespace

ChxPeripheral::ChxPeripheral(PrinterSimulator& printer, Options options) : m_printer(printer), m_options(options) {}

std::shared_ptr<ChxPeripheral> ChxPeripheral::install(PrinterSimulator& printer, Options options) {
  auto p = std::make_shared<ChxPeripheral>(printer, options);
  printer.setProtocol(p);
  return p;
}

// Uses up one turn of the first matching fault in the order injected. An entry with count 0
// matches neither branch below and so stays until cleared. `delayMs` is left as it was when
// nothing matches.
bool ChxPeripheral::takeFault(LinkFault f, uint64_t& delayMs) {
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->fault == f) {
      delayMs = it->delayMs;
      if (it->count == 1) {
        m_faults.erase(it);
      } else if (it->count > 1) {
        --it->count;
      }
      return true;
    }
  }
  return false;
}

void ChxPeripheral::toHost(std::vector<uint8_t> packet, uint64_t delayMs) {
  uint64_t ignored = 0;
  // The length field is made smaller than the header itself while the bytes sent stay the same.
  if (packet.size() >= kHeader && takeFault(LinkFault::ShortHeader, ignored)) {
    vel::storeBE16(packet.data() + 2, 4);
  }
  m_printer.queueToHostAfter(packet, delayMs);
}

// Sends a command's reply through the injected faults, tried in a fixed order. A dropped reply
// returns first, so it uses up none of the other faults.
void ChxPeripheral::reply(std::vector<uint8_t> packet) {
  uint64_t delay = 0;
  if (takeFault(LinkFault::NoReply, delay)) {
    return;
  }
  // Byte 7 is the result, right after the command code at byte 6; 0 there means success.
  if (packet.size() > 7 && takeFault(LinkFault::Refuse, delay)) {
    packet[7] = 1;
  }
  // The length still agrees with the bytes sent; the packet is just one byte longer than this
  // reply should be.
  if (takeFault(LinkFault::BadLength, delay)) {
    packet.push_back(0);
    vel::storeBE16(packet.data() + 2, static_cast<uint16_t>(packet.size()));
  }
  // The cut after byte 3 falls inside the length field, so the host has to join the pieces before
  // it knows the size. This path skips toHost, leaving late-reply and short-header faults for a
  // later packet.
  if (takeFault(LinkFault::SplitReply, delay)) {
    std::vector<uint8_t> head(packet.begin(), packet.begin() + 3);
    std::vector<uint8_t> rest(packet.begin() + 3, packet.end());
    m_printer.queueToHost(head);
    m_printer.queueToHostAfter(rest, delay);
    return;
  }
  uint64_t late = 0;
  takeFault(LinkFault::LateReply, late);
  toHost(std::move(packet), late);
}

// Outside ECP mode the bytes are plain print data and are only counted. In ECP mode they are
// collected in m_in, since a packet may arrive over several calls, and each complete packet is
// handled in turn.
void ChxPeripheral::onHostData(PrinterSimulator& printer, std::span<const uint8_t> data) {
  if (printer.outputMode() != vel::platform::kModeEcp) {
    m_printed += data.size();
    return;
  }
  m_in.insert(m_in.end(), data.begin(), data.end());
  size_t at = 0;
  while (m_in.size() - at >= kHeader) {
    uint16_t length = vel::loadBE16(m_in.data() + at + 2);
    if (length < kHeader) {
      // A packet shorter than its header: the printer drops what it holds.
      at = m_in.size();
      break;
    }
    // The rest of this packet has yet to arrive; what is here stays in m_in for the next call.
    if (m_in.size() - at < length) {
      break;
    }
    handlePacket({m_in.data() + at, length});
    at += length;
  }
  // Erased only after the loop because the packets handled are views into m_in. With a 9-byte
  // packet and 4 bytes of the next, `at` is 9 and the 4 remain.
  m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(at));
}

void ChxPeripheral::onReset(PrinterSimulator&) {
  m_in.clear();
  resetLink();
}

// Forgets sockets, channels and waiting management packets. The byte counts, recorded commands and
// faults are kept, so they run on across links; m_in is kept too, so packets behind an INIT in the
// same data are still read.
void ChxPeripheral::resetLink() {
  m_linkUp = false;
  m_sockets.clear();
  m_channels.clear();
  m_mgmtOut.clear();
}

void ChxPeripheral::handlePacket(std::span<const uint8_t> packet) {
  const uint8_t hostSocket = packet[0];
  const uint8_t periSocket = packet[1];
  if (hostSocket == 0 && periSocket == 0) {
    handleCommand(packet);
  } else {
    handleData(hostSocket, periSocket, packet[4], packet.subspan(kHeader));
  }
}

// The agreed size includes the header, so 64 leaves 58 bytes of payload. 0 means nothing can be
// sent: the socket is not configured or its size has no room beyond the header.
uint16_t ChxPeripheral::ptoHPayload(uint8_t periSocket) const {
  auto it = m_sockets.find(periSocket);
  return it == m_sockets.end() || it->second.second <= kHeader ? 0 : static_cast<uint16_t>(it->second.second - kHeader);
}

void ChxPeripheral::handleCommand(std::span<const uint8_t> packet) {
  // Recorded before any check, so commands that are empty or get refused are listed too.
  m_commands.emplace_back(packet.begin(), packet.end());
  if (packet.size() <= kHeader) {
    return;
  }
  auto body = packet.subspan(kHeader);
  const uint8_t code = body[0];
  // A field that runs past the end of the body reads as 0, so a short command cannot read outside
  // the packet.
  auto u16at = [&](size_t i) -> uint16_t { return i + 1 < body.size() ? vel::loadBE16(body.data() + i) : 0; };
  switch (code) {
  case 0x00:  // INIT
    // An INIT on a live link drops its channels first; the host must configure and open everything
    // again.
    resetLink();
    m_linkUp = true;
    reply(commandPacket({0x80, 0x00, m_options.revision}));
    break;
  case 0x07: {  // CONFIG_SOCKET
    const uint8_t socket = body.size() > 1 ? body[1] : 0;
    uint16_t htop = u16at(2);
    uint16_t ptoh = u16at(4);
    const uint8_t level = body.size() > 6 ? body[6] : 0;
    const bool known = socket == kSocketManagement || socket == kSocketPrint || socket == kSocketLoopBack;
    // The body must be exactly code, socket, two 16-bit sizes and level. A refusal has the same
    // layout as an acceptance, with both sizes 0.
    if (!m_linkUp || !known || body.size() != 7) {
      std::vector<uint8_t> refused = withU16(withU16(commandPacket({0x87, 0x01}), 0), 0);
      refused.push_back(level);
      vel::storeBE16(refused.data() + 2, static_cast<uint16_t>(refused.size()));
      reply(refused);
      break;
    }
    // A limit of 0 takes the host's size as it is; otherwise the smaller wins, so 1024 asked
    // against a limit of 512 gives 512.
    if (m_options.maxHtoPPacket != 0) {
      htop = std::min(htop, m_options.maxHtoPPacket);
    }
    if (m_options.maxPtoHPacket != 0) {
      ptoh = std::min(ptoh, m_options.maxPtoHPacket);
    }
    m_sockets[socket] = {htop, ptoh};
    std::vector<uint8_t> r = withU16(withU16(commandPacket({0x87, 0x00}), htop), ptoh);
    r.push_back(level);
    vel::storeBE16(r.data() + 2, static_cast<uint16_t>(r.size()));
    reply(r);
    break;
  }
  case 0x01: {  // OPEN_CHANNEL
    const uint8_t hsid = body.size() > 1 ? body[1] : 0;
    const uint8_t psid = body.size() > 2 ? body[2] : 0;
    // The printer's socket must have been configured on this link, and a host socket carries one
    // channel at a time, so a second open of it is refused.
    if (!m_linkUp || m_sockets.count(psid) == 0 || m_channels.count(hsid) != 0) {
      reply(withU16(commandPacket({0x81, 0x01}), 0));
      break;
    }
    Channel c;
    c.hostSocket = hsid;
    c.periSocket = psid;
    // Credit runs both ways: this is what the host lets the printer send, while the reply below
    // carries what the printer lets the host send.
    c.creditToHost = u16at(3);
    m_channels[hsid] = c;
    reply(withU16(commandPacket({0x81, 0x00}), m_grant ? m_options.openCredit : 0));
    break;
  }
  case 0x02: {  // CLOSE_CHANNEL
    const uint8_t hsid = body.size() > 1 ? body[1] : 0;
    m_channels.erase(hsid);
    reply(commandPacket({0x82, 0x00}));
    break;
  }
  case 0x03: {  // CREDIT (0: a ping)
    const uint8_t hsid = body.size() > 1 ? body[1] : 0;
    auto it = m_channels.find(hsid);
    if (it != m_channels.end()) {
      it->second.creditToHost += u16at(3);
    }
    // The reply is queued before the packets the new credit releases. Result 3 tells the host that
    // the channel is not open.
    reply(commandPacket({0x83, static_cast<uint8_t>(it == m_channels.end() ? 3 : 0)}));
    if (it != m_channels.end()) {
      flushEcho(it->second);
      flushManagement();
    }
    break;
  }
  case 0x04:  // CREDIT_REQUEST
    reply(withU16(commandPacket({0x84, 0x00}), m_grant ? m_options.requestGrant : 0));
    break;
  case 0x08:  // EXIT
    reply(commandPacket({0x88, 0x00}));
    resetLink();
    break;
  case 0x7F:  // ERROR: the link starts over
    m_lastError = body.size() > 1 ? body[1] : 0;
    resetLink();
    break;
  case 0x83:
  case 0x84:
  case 0x86:
    break;  // the host's answers to the printer's own requests
  default:
    // An unknown request is answered with its code plus the top bit and result 0xFF, so 0x09 gives
    // 0x89. Codes from 0x80 up are replies themselves and get no answer.
    if (code < 0x80) {
      reply(commandPacket({static_cast<uint8_t>(code | 0x80), 0xFF}));
    }
    break;
  }
}

// `index` counts looped-back bytes from 0 over all channels and links, as m_loopBackBytes does.
void ChxPeripheral::corruptLoopBackByte(uint64_t index) {
  auto lock = m_printer.hold();
  m_corruptLoopBackAt = index;
}

// Data counts only when both sockets match an open channel; otherwise it is dropped without an
// answer. Each packet taken on a known socket adds one to creditOwed, to be returned later.
void ChxPeripheral::handleData(uint8_t hostSocket, uint8_t periSocket, uint8_t credit,
                               std::span<const uint8_t> payload) {
  auto it = m_channels.find(hostSocket);
  if (it == m_channels.end() || it->second.periSocket != periSocket) {
    return;
  }
  Channel& c = it->second;
  // Added before the flushes below, so credit that comes with the data can already pay for its
  // answer.
  c.creditToHost += credit;
  c.bytesIn += payload.size();
  m_socketBytes[periSocket] += payload.size();
  if (periSocket == kSocketLoopBack) {
    const size_t from = c.echo.size();
    c.echo.append(payload);
    // A broken line: one echoed byte comes back with a bit changed.
    for (size_t i = 0; i < payload.size(); ++i) {
      // With 100 bytes echoed before and index 105, the sixth byte of this payload is the one
      // changed.
      if (m_loopBackBytes + i == m_corruptLoopBackAt) {
        c.echo[from + i] ^= 0x10;
      }
    }
    m_loopBackBytes += payload.size();
    ++c.creditOwed;
    flushEcho(c);
  } else if (periSocket == kSocketManagement) {
    ++c.creditOwed;
    for (auto& answer : m_agent.handle(payload)) {
      m_mgmtOut.emplace_back(hostSocket, std::move(answer));
    }
    flushManagement();
  } else if (periSocket == kSocketPrint) {
    ++c.creditOwed;
    // Print data has no answer to carry credit back, so it goes in a command once half the opening
    // credit is owed: with 8, after every fourth packet. The minimum of 1 covers an opening credit
    // of 0 or 1. While granting is off the debt keeps growing.
    if (m_grant && c.creditOwed >= std::max<uint32_t>(1, m_options.openCredit / 2)) {
      sendCredit(hostSocket, periSocket, static_cast<uint16_t>(c.creditOwed));
      c.creditOwed = 0;
    }
  }
}

// Sends waiting management packets in order, one credit each. Without credit it stops and keeps
// the rest for the next credit or data from the host.
void ChxPeripheral::flushManagement() {
  for (auto& trap : m_agent.takeOutgoing()) {
    // Socket 0 means no particular channel: the trap goes to whichever management channel is found
    // first when it is sent.
    m_mgmtOut.emplace_back(0, std::move(trap));
  }
  while (!m_mgmtOut.empty()) {
    auto& [socket, payload] = m_mgmtOut.front();
    auto it = socket != 0 ? m_channels.find(socket)
                          : std::find_if(m_channels.begin(), m_channels.end(),
                                         [](const auto& e) { return e.second.periSocket == kSocketManagement; });
    if (it == m_channels.end() || it->second.periSocket != kSocketManagement) {
      m_mgmtOut.erase(m_mgmtOut.begin());  // nobody listens there: the printer drops it
      continue;
    }
    Channel& c = it->second;
    if (c.creditToHost == 0) {
      return;
    }
    std::vector<uint8_t> packet;
    packet.reserve(kHeader + payload.size());
    packet.resize(kHeader, 0);
    packet[0] = c.hostSocket;
    packet[1] = c.periSocket;
    // The credit field is one byte, so at most 255 goes back at once; of 300 owed, 45 wait for the
    // next packet.
    const uint32_t back = m_grant ? std::min<uint32_t>(c.creditOwed, 255) : 0;
    packet[4] = static_cast<uint8_t>(back);
    c.creditOwed -= back;
    packet.insert(packet.end(), payload.begin(), payload.end());
    vel::storeBE16(packet.data() + 2, static_cast<uint16_t>(packet.size()));
    --c.creditToHost;
    // `payload` refers into this entry, so it can be removed only after its bytes have been copied
    // into the packet.
    m_mgmtOut.erase(m_mgmtOut.begin());
    toHost(std::move(packet));
  }
}

// Cuts the waiting echo into packets of the agreed size: 100 bytes at 58 go as 58 and 42 and cost
// two credits. What the credit does not cover waits in c.echo. A size of 0 must end the loop, as
// it would otherwise send empty packets.
void ChxPeripheral::flushEcho(Channel& c) {
  const uint16_t size = ptoHPayload(c.periSocket);
  while (!c.echo.empty() && c.creditToHost > 0 && size > 0) {
    const size_t n = std::min<size_t>(size, c.echo.size());
    std::vector<uint8_t> packet;
    packet.reserve(kHeader + n);
    packet.resize(kHeader, 0);
    packet[0] = c.hostSocket;
    packet[1] = c.periSocket;
    // The credit of the packets the host spent goes back with the echo.
    const uint32_t back = m_grant ? std::min<uint32_t>(c.creditOwed, 255) : 0;
    packet[4] = static_cast<uint8_t>(back);
    c.creditOwed -= back;
    packet.insert(packet.end(), c.echo.begin(), c.echo.begin() + static_cast<long>(n));
    vel::storeBE16(packet.data() + 2, static_cast<uint16_t>(packet.size()));
    c.echo.pop_front(n);
    --c.creditToHost;
    toHost(std::move(packet));
  }
}

// Faults are added at the end, so entries of the same kind are used in the order given. A count of
// 0 lasts until clearFaults.
void ChxPeripheral::injectFault(LinkFault fault, uint32_t count, uint64_t delayMs) {
  auto lock = m_printer.hold();
  m_faults.push_back({fault, count, delayMs});
}

void ChxPeripheral::clearFaults() {
  auto lock = m_printer.hold();
  m_faults.clear();
}

// While off, replies still go out but carry 0 credit, and the credit owed is kept rather than
// lost.
void ChxPeripheral::setGrantCredit(bool grant) {
  auto lock = m_printer.hold();
  m_grant = grant;
}

void ChxPeripheral::sendCredit(uint8_t hostSocket, uint8_t periSocket, uint16_t credit) {
  auto lock = m_printer.hold();
  toHost(withU16(commandPacket({0x03, hostSocket, periSocket}), credit));
}

void ChxPeripheral::sendCreditRequest(uint8_t hostSocket, uint8_t periSocket, uint16_t credit) {
  auto lock = m_printer.hold();
  toHost(withU16(commandPacket({0x04, hostSocket, periSocket}), credit));
}

void ChxPeripheral::sendDebit(uint8_t hostSocket, uint8_t periSocket, uint16_t debit) {
  auto lock = m_printer.hold();
  toHost(withU16(commandPacket({0x05, hostSocket, periSocket}), debit));
}

// The link is reset at once, without waiting for the host to answer.
void ChxPeripheral::sendError(uint8_t code) {
  auto lock = m_printer.hold();
  toHost(commandPacket({0x7F, code}));
  resetLink();
}

// Sends exactly what the caller gives: the channel need not be open, and no credit is checked or
// spent.
void ChxPeripheral::sendData(uint8_t hostSocket, uint8_t periSocket, std::span<const uint8_t> payload,
                             uint8_t credit) {
  auto lock = m_printer.hold();
  std::vector<uint8_t> packet;
  packet.reserve(kHeader + payload.size());
  packet.resize(kHeader, 0);
  packet[0] = hostSocket;
  packet[1] = periSocket;
  packet[4] = credit;
  packet.insert(packet.end(), payload.begin(), payload.end());
  vel::storeBE16(packet.data() + 2, static_cast<uint16_t>(packet.size()));
  toHost(std::move(packet));
}

// Goes around toHost, so the bytes are sent unchanged and use up no short-header fault.
void ChxPeripheral::sendRaw(std::span<const uint8_t> bytes, uint64_t delayMs) {
  auto lock = m_printer.hold();
  m_printer.queueToHostAfter(bytes, delayMs);
}

bool ChxPeripheral::linkUp() const {
  auto lock = m_printer.hold();
  return m_linkUp;
}

uint8_t ChxPeripheral::lastErrorFromHost() const {
  auto lock = m_printer.hold();
  return m_lastError;
}

// Returns a copy made under the printer's lock, so the caller can read it while the simulation
// goes on.
std::vector<std::vector<uint8_t>> ChxPeripheral::commandsFromHost() const {
  auto lock = m_printer.hold();
  return m_commands;
}

std::map<uint8_t, ChxPeripheral::Channel> ChxPeripheral::channels() const {
  auto lock = m_printer.hold();
  return m_channels;
}

uint64_t ChxPeripheral::printedBytes() const {
  auto lock = m_printer.hold();
  return m_printed;
}

uint64_t ChxPeripheral::bytesOnSocket(uint8_t periSocket) const {
  auto lock = m_printer.hold();
  auto it = m_socketBytes.find(periSocket);
  return it == m_socketBytes.end() ? 0 : it->second;
}

} // namespace vel::sim
