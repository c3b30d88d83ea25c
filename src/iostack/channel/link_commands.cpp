// The CHX protocol on the port: writing packets, awaiting command replies,
// the ERROR packet, the link start, socket configuration, the two credit
// commands of the host, and the IEEE 1284 device ID.
#include "channel_internal.h"

#include "velport/velport.h"

#include "iostack/cm_debug.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/port_device.h"

#include <algorithm>
#include <vector>

namespace vel::chx {
namespace {

// The floor matters for short commands, as sendPacket otherwise allows one millisecond per byte: 8
// bytes get 50 ms, 1030 bytes get 1030 ms.
constexpr DWORD kMinWriteDeadlineMs = 50;
constexpr DWORD kDeviceIdRoom = 258;

// There is no handle to ask after a failed open, so a null one is recorded as error 0.
void recordPortError(int port, HANDLE h) {
  portRecord(port).seti32(ppi::kLastPortError, static_cast<int32_t>(h == nullptr ? 0 : VCOMM_GetLastError(h)));
}

// The device-ID text after its length bytes, by one rule for every caller:
// the text runs to the shorter of the length prefix and the bytes read; a
// prefix below 2 or a read of 2 bytes or less is no device ID.
bool deviceIdText(const uint8_t* raw, DWORD count, std::string& text) {
  if (count <= 2) {
    return false;
  }
  uint16_t prefix = vel::loadBE16(raw);
  // The prefix counts its own two bytes; a smaller one would make the subtraction of 2 below wrap
  // round to a huge unsigned length.
  if (prefix < 2) {
    return false;
  }
  // With 50 bytes read, a prefix of 20 yields 18 characters and a prefix of 64 yields 48. A prefix
  // of exactly 2 succeeds with an empty text.
  DWORD length = std::min<DWORD>(prefix, count);
  text.assign(reinterpret_cast<const char*>(raw) + 2, length - 2);
  return true;
}

} // namespace

// Returns 1 or 0. Each path to 0 with a valid record has already reset the link through
// startAllOverAgain, so a caller must not rely on link state it read before the call.
int sendPacket(int port, std::span<const uint8_t> bytes) {
  // Callers such as getSocketInfo already hold this lock when they get here, so it has to nest
  // within one thread.
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return 0;
  }
  HANDLE h = getPortHandle(port);
  if (h == nullptr) {
    startAllOverAgain(port, true);
    return 0;
  }
  const DWORD start = GetTickCount();
  const DWORD deadline = std::max<DWORD>(kMinWriteDeadlineMs, static_cast<DWORD>(bytes.size()));
  bool extension = true;
  size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD written = 0;
    BOOL ok = VCOMM_WriteComm(h, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &written);
    // A failed write may still have moved some bytes, so they are counted before ok is looked at
    // and the next attempt resumes behind them. The cap keeps sent from passing the packet's size,
    // which would wrap the remaining length.
    sent += std::min<size_t>(written, bytes.size() - sent);
    if (ok) {
      if (sent < bytes.size() && settings().resendStreamPacket == 1) {
        p.seti32(ppi::kLastPortError, CE_PTO);
        return 1;
      }
      continue;
    }
    DWORD error = VCOMM_GetLastError(h);
    // Only a time-out is worth repeating; any other port error resets the link at once.
    if (error == CE_PTO) {
      if (elapsedSince(start, GetTickCount()) < deadline) {
        continue;
      }
      // One attempt is granted past the deadline, so a thread that was held up for long does not
      // give up without trying the port again.
      if (extension) {
        extension = false;
        continue;
      }
    }
    p.seti32(ppi::kLastPortError, static_cast<int32_t>(error));
    DBGMSG(DBG_ERROR, "SendPacket: write failed, error %u\r\n", static_cast<unsigned>(error));
    startAllOverAgain(port, true);
    return 0;
  }
  p.set32(ppi::kEmptyPolls, 0);
  return 1;
}

// Sends the six header bytes alone. The length is stored as passed, high byte first: 1030 becomes
// 4, 6.
int sendHeaderPacket(int port, BYTE hostSocket, BYTE periSocket, WORD length, BYTE credit, BYTE control) {
  uint8_t header[kHeader] = {hostSocket, periSocket, 0, 0, credit, control};
  vel::storeBE16(header + 2, length);
  return sendPacket(port, header);
}

// Polls until the expected reply to a command arrives: 0 means accepted, 1 refused, -1 failed or
// timed out. Other packets that arrive meanwhile are handled by pollForData and do not end the
// wait. A refusal leaves the link up, while a time-out resets it.
int receivePacket(int port, BYTE awaitedHostSocket, BYTE expectedReply, bool errorOnTimeout, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  bool extension = true;
  int last = 0;
  while (true) {
    BYTE hostSocket = 0;
    BYTE periSocket = 0;
    BYTE code = 0;
    WORD payload = 0;
    last = pollForData(port, hostSocket, periSocket, code, payload, awaitedHostSocket);
    // Commands and their replies travel between socket 0 on both sides, so a data packet whose
    // code happens to equal the expected reply is not taken for it.
    bool command = hostSocket == 0 && periSocket == 0;
    if (last == CHX_PACKET_SUCCESSFUL) {
      if (command && code == expectedReply) {
        return 0;
      }
      extension = true;
    } else if (last == CHX_PACKET_REFUSED) {
      if (command && code == expectedReply) {
        return 1;
      }
    } else if (last == CHX_UNRECOVERABLE_ERROR) {
      return -1;
    } else {
      Sleep(1);  // nothing waiting: let the printer (and the clock) move on
    }
    // A good packet keeps the loop going even past the time-out, since more may be waiting behind
    // it.
    if (elapsedSince(start, GetTickCount()) < timeoutMs || last == CHX_PACKET_SUCCESSFUL) {
      continue;
    }
    // The last Sleep may have overrun the time-out while the reply came in, so the port is polled
    // once more before giving up. Each good packet renews this grace.
    if (extension) {
      extension = false;
      continue;
    }
    break;
  }
  if (errorOnTimeout) {
    sendErrorPacket(port, 6, true);
  }
  PortLock lock(port);
  // After an EXIT the link is already being taken down, so a missing reply must not start another
  // reset.
  if (lock.rec() && lock.rec().u8(ppi::kLastCommand) != CHX_EXIT) {
    startAllOverAgain(port, true);
  }
  return -1;
}

// Tells the printer of a protocol error, at most once: when kLastCommand already holds
// kErrorExchanged nothing is sent and the result is still 1. The optional flush happens before
// that check, so it takes place in either case.
int sendErrorPacket(int port, BYTE code, bool flushFirst) {
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return 0;
  }
  if (flushFirst && currentPortHandle(port) != nullptr) {
    flushIncomingData(port);
  }
  if (p.u8(ppi::kLastCommand) == kErrorExchanged) {
    return 1;
  }
  const uint8_t packet[] = {0, 0, 0, 8, 0, 0, CHX_ERROR, code};
  DBGMSG(DBG_ERROR, "SendErrorPacket: ERROR %u\r\n", code);
  if (sendPacket(port, packet) != 1) {
    return 0;
  }
  p.set8(ppi::kLastCommand, kErrorExchanged);
  return 1;
}

// Reads and drops 16 bytes at a time until a read comes back short or fails, and returns the
// status of that last read. With 40 bytes waiting, the reads bring 16, 16 and 8.
int flushIncomingData(int port) {
  uint8_t sink[16];
  DWORD got = 0;
  int status = singleRead(port, sink, sizeof sink, got);
  while (status == CHX_PACKET_SUCCESSFUL && got == sizeof sink) {
    status = multiRead(port, sink, sizeof sink, got, settings().interPacketTimeout);
  }
  return status;
}

// Brings the link up under one port lock: companion, port handle, device ID, ECP address, flush,
// then the INIT exchange. A link already started returns 1, a fresh start returns the status of
// the flush, and failures give negative codes.
int chxInit(int port) {
  if (port < 0 || port >= kPorts) {
    return CHX_BAD_PORT;
  }
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_LINK_NOT_STARTED;
  }
  if (p.u32(ppi::kInitDone) == 1) {
    return 1;
  }
  if (int r = launchHiddenExe(); r < 0) {
    return r;
  }
  HANDLE h = getPortHandle(port);
  if (h == nullptr) {
    h = VCOMM_OpenCommA(portName(port), 1);
    setPortHandle(port, h);
  }
  // Failures from here on go through this helper, so that no half-started link keeps the port
  // open. The handle is looked up again because it may be null by then.
  auto fail = [&](int result) {
    if (currentPortHandle(port) != nullptr) {
      closePortHandle(port);
    }
    return result;
  };
  if (h == nullptr) {
    return fail(CHX_PHYSICAL_LINK_FAILURE);
  }
  uint8_t caps[2] = {};
  if (!VCOMM_EscapeCommFunction(h, ECF_GET_DEVICE_CAPABILITIES, nullptr, caps)) {
    recordPortError(port, h);
    return fail(CHX_PHYSICAL_LINK_FAILURE);
  }
  p.set32(ppi::kEmptyPolls, 0);
  // The block is reused when a previous start left one, so repeated attempts do not use up shared
  // memory.
  if (p.u32(ppi::kDeviceId) == 0) {
    MemBlockHandle id = allocBlock(port, kDeviceIdBlock);
    if (id == 0) {
      return fail(CHX_LINK_NOT_STARTED);
    }
    p.set32(ppi::kDeviceId, id);
  }
  uint8_t raw[kDeviceIdBlock] = {};
  DWORD count = kDeviceIdRoom;
  if (!VCOMM_EscapeCommFunction(h, ECF_GET_DEVICE_ID, &count, raw)) {
    recordPortError(port, h);
    return fail(CHX_PHYSICAL_LINK_FAILURE);
  }
  std::string text;
  // The count reported back is capped at the room offered, so a larger figure cannot lead
  // deviceIdText past the bytes requested.
  if (!deviceIdText(raw, std::min<DWORD>(count, kDeviceIdRoom), text)) {
    return fail(CHX_PHYSICAL_LINK_FAILURE);
  }
  // parseIdString compares key names exactly, so a stray null character as the third one would
  // hide a leading key: C, M, null, D is turned back into CMD.
  if (text.size() > 2 && text[2] == '\0') {
    text.erase(2, 1);
  }
  if (uint8_t* copy = lockBlock(port, p.u32(ppi::kDeviceId)); copy != nullptr) {
    size_t n = std::min<size_t>(text.size(), kDeviceIdBlock - 1);
    std::memcpy(copy, text.data(), n);
    copy[n] = 0;  // the kept text is always terminated
    unlockBlock(port, p.u32(ppi::kDeviceId));
  }
  if (!parseIdString(text, "CMD", "COMMAND SET", "CHX")) {
    return fail(CHX_LINK_NOT_STARTED);
  }
  BYTE address = 0x4D;
  if (!VCOMM_EscapeCommFunction(h, ECF_SET_ECP_ADDRESS, &address, nullptr)) {
    recordPortError(port, h);
    return fail(CHX_PHYSICAL_LINK_FAILURE);
  }
  // Bytes left over from an earlier session would otherwise be read as the answer to INIT.
  int flush = flushIncomingData(port);
  if (flush == CHX_UNRECOVERABLE_ERROR) {
    return fail(CHX_PHYSICAL_LINK_FAILURE);
  }
  const uint8_t init[] = {0, 0, 0, 8, 0, 0, CHX_INIT, kOwnRevision};
  if (sendPacket(port, init) != 1) {
    return fail(CHX_LINK_NOT_STARTED);
  }
  p.set8(ppi::kLastCommand, CHX_INIT);
  p.set8(kAwaitedHostSocket, 0);
  // The reply alone is not enough: kInitDone must also have been set while it was processed. No
  // ERROR packet follows a silent printer here, though receivePacket still resets the link.
  if (receivePacket(port, 0, 0x80, false, settings().notBusyTimeout) != 0 || p.u32(ppi::kInitDone) != 1) {
    return fail(CHX_LINK_NOT_STARTED);
  }
  // Socket entries of an earlier link are void for the new one, so getSocketInfo has to configure
  // each socket again.
  freeBlock(port, p.u32(ppi::kSocketArray));
  p.set32(ppi::kSocketArray, 0);
  p.set8(ppi::kSocketCount, 0);
  return flush;
}

// Returns the index of the socket's entry, configuring the socket with the printer on first use. A
// known socket is answered from shared memory with no traffic.
int getSocketInfo(int port, BYTE periSocket, BYTE statusLevel) {
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_SOCKET_NOT_CONFIGURED;
  }
  int count = p.u8(ppi::kSocketCount);
  if (uint8_t* a = lockBlock(port, p.u32(ppi::kSocketArray)); a != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (a[kSocketInfoSize * static_cast<size_t>(i)] == periSocket) {
        unlockBlock(port, p.u32(ppi::kSocketArray));
        return i;
      }
    }
    unlockBlock(port, p.u32(ppi::kSocketArray));
  }
  // Room is made for one entry more: with two present, the block grows to three and the new one
  // gets index 2.
  MemBlockHandle array = reallocBlock(port, p.u32(ppi::kSocketArray), kSocketInfoSize * static_cast<uint32_t>(count + 1));
  if (array == 0) {
    DBGMSG(DBG_ERROR, "GetSocketInfo: the socket array of %s cannot grow\r\n", portName(port));
    return CHX_NO_MEMORY;
  }
  p.set32(ppi::kSocketArray, array);
  if (uint8_t* a = lockBlock(port, array); a != nullptr) {
    uint8_t* r = a + kSocketInfoSize * static_cast<size_t>(count);
    std::memset(r, 0, kSocketInfoSize);
    r[0] = periSocket;
    r[1] = p.u8(ppi::kOwnRevision);
    r[2] = p.u8(ppi::kPeerRevision);
    unlockBlock(port, array);
  }
  p.set8(ppi::kSocketCount, static_cast<uint8_t>(count + 1));
  uint8_t packet[13] = {0, 0, 0, 13, 0, 0, CHX_CONFIG_SOCKET, periSocket, 0, 0, 0, 0, statusLevel};
  // The sizes sent include the packet header, so a payload setting of 1024 goes out as 1030.
  vel::storeBE16(packet + 8, static_cast<uint16_t>(settings().toPeriPacketSize + kHeader));
  vel::storeBE16(packet + 10, static_cast<uint16_t>(settings().toHostPacketSize + kHeader));
  // Takes the new entry back by lowering the count; the larger block stays for the next call. A
  // failed exchange may have reset the link and cleared the record already, hence the checks that
  // keep the count from wrapping below 0.
  auto undo = [&] {
    Record q = portRecord(port);
    if (q.u8(ppi::kSocketCount) > 0 && q.u32(ppi::kSocketArray) != 0) {
      q.set8(ppi::kSocketCount, static_cast<uint8_t>(q.u8(ppi::kSocketCount) - 1));
    }
    return CHX_SOCKET_NOT_CONFIGURED;
  };
  if (sendPacket(port, packet) != 1) {
    return undo();
  }
  p.set8(ppi::kLastCommand, CHX_CONFIG_SOCKET);
  p.set8(kAwaitedHostSocket, 0);
  if (receivePacket(port, 0, 0x87, true, settings().notBusyTimeout) != 0) {
    return undo();
  }
  return p.u8(ppi::kSocketCount) - 1;
}

// Grants the printer credit and waits for its 0x83 reply. A refusal gives 0 with the link intact;
// a time-out sends ERROR 6 and resets.
int issueCredit(int port, BYTE hostSocket, BYTE periSocket, WORD credit) {
  uint8_t packet[11] = {0, 0, 0, 11, 0, 0, CHX_CREDIT, hostSocket, periSocket, 0, 0};
  vel::storeBE16(packet + 9, credit);
  // The port lock is held until the reply: no second command of another
  // thread or process can be outstanding on the port meanwhile.
  PortLock lock(port);
  if (!lock.rec() || lock.rec().u8(ppi::kLastCommand) == kErrorExchanged || sendPacket(port, packet) != 1) {
    return 0;
  }
  lock.rec().set8(ppi::kLastCommand, CHX_CREDIT);
  lock.rec().set8(kAwaitedHostSocket, hostSocket);
  return receivePacket(port, hostSocket, 0x83, true, settings().busyTimeout) == 0 ? 1 : 0;
}

int creditRequest(int port, BYTE hostSocket, BYTE periSocket, WORD credit) {
  uint8_t packet[11] = {0, 0, 0, 11, 0, 0, CHX_CREDIT_REQUEST, hostSocket, periSocket, 0, 0};
  vel::storeBE16(packet + 9, credit);
  PortLock lock(port);  // held until the reply, as for CREDIT
  Record p = lock.rec();
  // Stricter than issueCredit: a request goes out only when no command at all is recorded, whereas
  // a grant is held back only after an ERROR.
  if (!p || p.u8(ppi::kLastCommand) != kNoCommand || sendPacket(port, packet) != 1) {
    return 0;
  }
  p.set8(ppi::kLastCommand, CHX_CREDIT_REQUEST);
  p.set8(kAwaitedHostSocket, hostSocket);
  return receivePacket(port, hostSocket, 0x84, true, settings().busyTimeout) == 0 ? 1 : 0;
}

// Looks for value in the comma-separated items of the first field named key or secondKey: in
// "MFG:X;CMD:A,CHX;" the key CMD lists CHX. Comparison is exact, including case and spaces, and a
// field without its closing semicolon ends the search with false.
bool parseIdString(std::string_view text, std::string_view key, std::string_view secondKey, std::string_view value) {
  while (!text.empty()) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    std::string_view name = text.substr(0, colon);
    text.remove_prefix(colon + 1);
    size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos) {
      return false;
    }
    std::string_view items = text.substr(0, semicolon);
    text.remove_prefix(semicolon + 1);
    if (name == key || name == secondKey) {
      while (true) {
        size_t comma = items.find(',');
        if (items.substr(0, comma) == value) {
          return true;
        }
        // The first matching field decides; a later field of the same name is not consulted.
        if (comma == std::string_view::npos) {
          return false;
        }
        items.remove_prefix(comma + 1);
      }
    }
  }
  return false;
}

} // namespace vel::chx

using namespace vel::chx;

// Returns 0, not 1, when the value is listed. The ID is read from the port on each call, so this
// works without a started link.
int CHXCompareDevID(BYTE port, const char* key, const char* secondKey, const char* value) {
  if (port >= kPorts) {
    return CHX_BAD_PORT;
  }
  if (key == nullptr || secondKey == nullptr || value == nullptr) {
    return CHX_BAD_ARGUMENT;
  }
  uint8_t raw[kDeviceIdBlock + 1] = {};
  DWORD count = kDeviceIdBlock;
  {
    PortLock lock(port);
    if (!lock.rec()) {
      return CHX_PHYSICAL_LINK_FAILURE;
    }
    HANDLE own = currentPortHandle(port);
    // An open link's handle is borrowed; otherwise the port is opened just for this query and
    // closed again below.
    HANDLE h = own != nullptr ? own : VCOMM_OpenCommA(portName(port), 1);
    if (h == nullptr) {
      return CHX_PHYSICAL_LINK_FAILURE;
    }
    BOOL ok = VCOMM_EscapeCommFunction(h, ECF_GET_DEVICE_ID, &count, raw);
    if (!ok) {
      // The error has to be fetched before the temporary handle is closed.
      lock.rec().seti32(ppi::kLastPortError, static_cast<int32_t>(VCOMM_GetLastError(h)));
    }
    if (own == nullptr) {
      VCOMM_CloseComm(h);
    }
    if (!ok) {
      return CHX_PHYSICAL_LINK_FAILURE;
    }
  }
  std::string text;
  if (!deviceIdText(raw, std::min<DWORD>(count, kDeviceIdBlock), text)) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  return parseIdString(text, key, secondKey, value) ? 0 : CHX_VALUE_NOT_LISTED;
}
