// The receive side of the link: reading one packet from the port, the
// dispatch of commands and replies, delivery into stream rings and packet
// buffers, the client notifications, credit accounting both ways and the
// link reset that follows an unrecoverable error.
//
// Everything read here comes from the printer: every length is checked
// against the header, the channel's room and the socket's packet size
// before a byte is placed.
#include "channel_internal.h"

#include "velport/velport.h"

#include "iostack/cm_debug.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/port_device.h"
#include "platform/window.h"

#include <algorithm>

namespace vel::chx {
namespace {

bool g_granting = false;  // per process: a grant never runs inside another

// The port's error is kept in the port record, where linkStateOf reads it back as lastPortError.
// With no handle there is no error to ask for, so 0 is stored. Nothing is sent to the printer from
// here, unlike sendError; the returned status alone tells pollForData that the link is broken.
int readError(int port, HANDLE h) {
  portRecord(port).seti32(ppi::kLastPortError, static_cast<int32_t>(h == nullptr ? 0 : VCOMM_GetLastError(h)));
  return CHX_UNRECOVERABLE_ERROR;
}

// The result is the same whether or not the ERROR packet went out, so a caller can return this
// call directly and the status travels up to pollForData, which then resets the link.
int sendError(int port, BYTE code, bool flush) {
  sendErrorPacket(port, code, flush);
  return CHX_UNRECOVERABLE_ERROR;
}

// The channel of a host socket when it passes CheckPortAndHsid and its
// peripheral socket matches; locked (unlock with unlockChannel).
Record matchingChannel(int port, BYTE hostSocket, BYTE periSocket, int& slot) {
  // Host sockets start at 128, so socket 130 is slot 2. A socket below 128 gives a negative slot,
  // which checkPortAndHsid rejects before it is used for a lookup.
  slot = hostSocket - 128;
  if (!checkPortAndHsid(port, hostSocket)) {
    return Record();
  }
  Record c = lockChannel(port, slot);
  // On a mismatch the lock is dropped here, so an empty Record means that nothing is held and the
  // caller must not call unlockChannel.
  if (c && c.u8(ch::kPsid) != periSocket) {
    unlockChannel(port, slot);
    return Record();
  }
  return c;
}

// Largest payload the printer may send on the channel's socket, without the header, as stored by
// the 0x87 reply. With no socket entry the result is 0: a data packet with any payload then fails
// the size check, and grantAnyCredits hands out nothing.
uint16_t packetSizeOf(int port, const Record& channel) {
  size_t index = channel.u8(ch::kType) == CHX_STREAM_CHANNEL ? channel.u16(sc::kSocketIndex) : channel.u16(mc::kSocketIndex);
  Record s = lockSocket(port, static_cast<int>(index));
  if (!s) {
    return 0;
  }
  uint16_t size = s.u16(6);
  unlockSocket(port);
  return size;
}

// Takes a packet's payload from the port into the ring. The buffer flag, the free room and the
// packet size are checked first, then the credit is booked, then the bytes are read. n is not 0
// here, because deliverData handles empty packets itself. The channel stays locked by the caller.
int processStreamData(int port, const Record& c, WORD n, BYTE credit) {
  const uint16_t packetSize = packetSizeOf(port, c);
  const int32_t allocated = c.i32(sc::kAllocated);
  const int32_t length = c.i32(sc::kLength);
  if ((c.u8(sc::kBufferFlags) & 1) == 0 || allocated - length < n || n > packetSize) {
    return sendError(port, n > packetSize ? 5 : 1, true);
  }
  if (addStreamCredits(port, c, credit) == CHX_UNRECOVERABLE_ERROR) {
    return CHX_UNRECOVERABLE_ERROR;
  }
  uint8_t* ring = lockBlock(port, c.u32(sc::kBuffer));
  if (ring == nullptr) {
    return sendError(port, 1, true);
  }
  const int32_t writePos = c.i32(sc::kWritePos);
  const int32_t lastPos = c.i32(sc::kLastPos);
  const DWORD limit = settings().interPacketTimeout;
  DWORD got = 0;
  int status = 0;
  // The positions live in shared memory, so they are checked before they serve as offsets into the
  // ring. The ring is unlocked first, because sendError leaves the function.
  if (writePos < 0 || writePos > lastPos || lastPos > allocated) {
    unlockBlock(port, c.u32(sc::kBuffer));
    return sendError(port, 1, true);
  }
  if (n < lastPos - writePos) {
    status = multiRead(port, ring + writePos, n, got, limit);
    c.seti32(sc::kWritePos, writePos + n);
  } else {
    // The packet reaches or passes the end of the ring and is read in two parts. With kWritePos
    // 1000, kLastPos 1024 and n 100, 24 bytes go to the end and 76 to the start, and the new write
    // position is 76. When the packet fits exactly, second is 0, the second read returns at once
    // and writing continues at 0.
    DWORD first = static_cast<DWORD>(lastPos - writePos);
    DWORD second = n - first;
    status = multiRead(port, ring + writePos, first, got, limit);
    DWORD got2 = 0;
    // The second part is read only when the first came in whole; otherwise bytes arriving late
    // would land at the start of the ring, out of order.
    if (status != CHX_UNRECOVERABLE_ERROR && got == first) {
      status = multiRead(port, ring, second, got2, limit);
    }
    got += got2;
    c.seti32(sc::kWritePos, static_cast<int32_t>(second));
  }
  unlockBlock(port, c.u32(sc::kBuffer));
  if (status == CHX_UNRECOVERABLE_ERROR) {
    return status;
  }
  if (got < n) {
    return sendError(port, 6, true);
  }
  // A credit set aside a full packet when grantAnyCredits issued it, but only n bytes were used,
  // so the difference becomes grantable again. With a packet size of 1018 and 100 bytes received,
  // 918 bytes return to kAvailBytes.
  c.seti32(sc::kAvailBytes, c.i32(sc::kAvailBytes) + packetSize - n);
  c.seti32(sc::kLength, length + n);
  // The read notification fires once per request: the flag is cleared before the message is
  // posted, and later packets stay silent until it is set again. The length is capped at 65535
  // because it travels in the high word of lParam.
  if (c.i32(sc::kLength) != 0 && c.u32(sc::kNotifyRead) == 1) {
    c.set32(sc::kNotifyRead, 0);
    notifyClient(port, c, CHX_READ_STREAM, static_cast<WORD>(std::min<int32_t>(c.i32(sc::kLength), 0xFFFF)));
  }
  return CHX_PACKET_SUCCESSFUL;
}

// Takes one packet into a free packet buffer of a message channel. Credit saturates here, so 65530
// held plus 10 gives 65535, while addStreamCredits treats the same overflow on a stream as an
// error. The credit is booked even if no buffer turns out to be free.
int processMessagePacket(int port, const Record& c, WORD n, BYTE credit) {
  if (n > packetSizeOf(port, c)) {
    return sendError(port, 5, true);
  }
  c.set16(mc::kHtoPCredits, static_cast<uint16_t>(std::min<uint32_t>(c.u16(mc::kHtoPCredits) + credit, 0xFFFF)));
  const int buffers = c.u8(mc::kBufferCount);
  int use = -1;
  // A length of 0 marks a buffer as free. This works because deliverData keeps empty packets away
  // from here; a stored length of 0 would make a filled buffer look free.
  if (c.u16(mc::kLength0) == 0) {
    use = 0;
  } else if (buffers == 2 && c.u16(mc::kLength0 + 2) == 0) {
    use = 1;
  }
  // An unread packet is never overwritten: no free buffer is no room.
  if (use < 0) {
    return sendError(port, 1, true);
  }
  MemBlockHandle block = c.u32(mc::kBuffer0 + 4 * static_cast<size_t>(use));
  uint8_t* buffer = lockBlock(port, block);
  if (buffer == nullptr) {
    return sendError(port, 1, true);
  }
  DWORD got = 0;
  int status = multiRead(port, buffer, n, got, settings().interPacketTimeout);
  unlockBlock(port, block);
  if (status == CHX_UNRECOVERABLE_ERROR) {
    return status;
  }
  if (got < n) {
    return sendError(port, 6, true);
  }
  // -1 means that no packet is waiting to be read. When one is already waiting the index stays, so
  // the older packet keeps its place ahead of the one just received.
  if (c.i32(mc::kNextBuffer) == -1) {
    c.seti32(mc::kNextBuffer, use);
  }
  // The length is set after the whole packet has arrived, since it is what marks the buffer as
  // taken. A short read therefore leaves the buffer free.
  c.set16(mc::kLength0 + 2 * static_cast<size_t>(use), n);
  notifyClient(port, c, CHX_READ_PACKET, n);
  return CHX_PACKET_SUCCESSFUL;
}

// Routes the payload of a data packet by channel type. matchingChannel leaves the channel locked,
// so every path below has to reach the unlock at the end; the handlers return their status instead
// of unlocking themselves.
int deliverData(int port, BYTE hostSocket, BYTE periSocket, WORD n, BYTE credit) {
  int slot = 0;
  Record c = matchingChannel(port, hostSocket, periSocket, slot);
  if (!c) {
    return sendError(port, 7, true);
  }
  int status = CHX_PACKET_SUCCESSFUL;
  if (n == 0) {
    // An empty packet still carries its credit.
    if (c.u8(ch::kType) == CHX_STREAM_CHANNEL) {
      status = addStreamCredits(port, c, credit) == CHX_UNRECOVERABLE_ERROR ? CHX_UNRECOVERABLE_ERROR : status;
    } else {
      c.set16(mc::kHtoPCredits, static_cast<uint16_t>(std::min<uint32_t>(c.u16(mc::kHtoPCredits) + credit, 0xFFFF)));
    }
  } else if (c.u8(ch::kType) == CHX_STREAM_CHANNEL) {
    status = processStreamData(port, c, n, credit);
  } else {
    status = processMessagePacket(port, c, n, credit);
  }
  unlockChannel(port, slot);
  return status;
}

// Turns the result of sendPacket, where 1 is success, into the status values the packet handlers
// return. A reply that cannot be sent thus counts as a broken link.
int answer(int port, std::span<const uint8_t> bytes) {
  return sendPacket(port, bytes) == 1 ? CHX_PACKET_SUCCESSFUL : CHX_UNRECOVERABLE_ERROR;
}

// A reply to the awaited command: its channel, locked, when it has one.
int processReply(int port, const Record& p, BYTE awaited, const uint8_t* body, WORD n) {
  const BYTE code = body[0];
  const WORD total = static_cast<WORD>(n + kHeader);
  // A reply must belong to the command in flight: after command 1 only 0x81 passes. 0x85 and 0x86
  // are turned down whatever was sent; 0x86 is a code this side sends itself, in answer to a
  // debit. The bound of 0x88 also keeps the index into kLengths in range.
  if (code > 0x88 || code == 0x85 || code == 0x86 || code != static_cast<BYTE>(p.u8(ppi::kLastCommand) + 0x80)) {
    return sendError(port, 2, true);
  }
  // The wait ends before the length and the result are looked at, so a refused or malformed reply
  // does not leave the command pending.
  p.set8(ppi::kLastCommand, kNoCommand);
  p.set8(kAwaitedHostSocket, 0);
  if (code == 0x88) {
    return CHX_PACKET_SUCCESSFUL;  // any EXIT reply ends the command
  }
  // Whole packet lengths, header included, indexed by code - 0x80. For 0x81 that is 6 header
  // bytes, the code, the result and a 16-bit credit, 10 in all. The two zeros stand at 0x85 and
  // 0x86, which were turned down above. The check also guarantees that the body bytes read below
  // were really received.
  static constexpr WORD kLengths[] = {9, 10, 8, 8, 10, 0, 0, 13};
  if (total != kLengths[code - 0x80]) {
    return sendError(port, 0, true);
  }
  if (code != 0x80 && p.u32(ppi::kInitDone) != 1) {
    return sendError(port, 4, true);
  }
  // A nonzero result byte is the printer's refusal. It leaves the channel and socket records as
  // they were and does not reset the link.
  if (body[1] != 0) {
    return CHX_PACKET_REFUSED;
  }
  switch (code) {
  case 0x80:
    p.set8(ppi::kPeerRevision, body[2]);
    p.set32(ppi::kInitDone, 1);
    return CHX_PACKET_SUCCESSFUL;
  case 0x81:
  case 0x82:
  case 0x84: {
    if (awaited == 0) {
      return sendError(port, code == 0x84 ? 255 : 2, true);
    }
    int slot = awaited - 128;
    Record c = lockChannel(port, slot);
    if (!c) {
      return sendError(port, 13, true);
    }
    int status = CHX_PACKET_SUCCESSFUL;
    // Reply 0x82 has no credit field: its 8 bytes end with the result, so nothing may be read
    // after it.
    const WORD credit = code == 0x82 ? 0 : vel::loadBE16(body + 2);
    const bool stream = c.u8(ch::kType) == CHX_STREAM_CHANNEL;
    if (code == 0x82) {
      c.set32(ch::kPeerOpen, 0);
    } else if (stream) {
      if (addStreamCredits(port, c, credit) == CHX_UNRECOVERABLE_ERROR) {
        status = CHX_UNRECOVERABLE_ERROR;
      }
    } else if (code == 0x81) {
      c.set16(mc::kHtoPCredits, static_cast<uint16_t>(credit & 0xFF));
    } else if (c.u16(mc::kHtoPCredits) + uint32_t{credit} > 0xFFFF) {
      status = sendError(port, 3, false);
    } else {
      c.set16(mc::kHtoPCredits, static_cast<uint16_t>(c.u16(mc::kHtoPCredits) + credit));
    }
    // The channel counts as open at the printer only when its credit was booked as well.
    // grantAnyCredits issues nothing until this flag is 1.
    if (code == 0x81 && status == CHX_PACKET_SUCCESSFUL) {
      c.set32(ch::kPeerOpen, 1);
    }
    unlockChannel(port, slot);
    return status;
  }
  case 0x87: {
    // The reply names no socket, so it is applied to the last entry of the socket array; the entry
    // has to be appended before the command is sent. Sizes are stored without the header, so 1024
    // becomes 1018, and a size no larger than the header becomes 0.
    int index = p.u8(ppi::kSocketCount) - 1;
    Record s = lockSocket(port, index);
    if (s) {
      WORD htop = vel::loadBE16(body + 2);
      WORD ptoh = vel::loadBE16(body + 4);
      s.set16(4, static_cast<uint16_t>(htop > kHeader ? htop - kHeader : 0));
      s.set16(6, static_cast<uint16_t>(ptoh > kHeader ? ptoh - kHeader : 0));
      s.set8(8, body[6]);
      unlockSocket(port);
    }
    return CHX_PACKET_SUCCESSFUL;
  }
  default:
    return CHX_PACKET_SUCCESSFUL;
  }
}

// Answers commands the printer starts by itself. Most problems with a single channel go back as a
// result byte and leave the link up; a wrong length, or a credit or debit before initialisation,
// is fatal to the link.
int processRequest(int port, const Record& p, const uint8_t* body, WORD n) {
  const BYTE code = body[0];
  const WORD total = static_cast<WORD>(n + kHeader);
  switch (code) {
  case CHX_CREDIT: {
    if (total != 11) {
      return sendError(port, 0, true);
    }
    if (p.u32(ppi::kInitDone) != 1) {
      return sendError(port, 4, true);
    }
    const BYTE hostSocket = body[1];
    const BYTE periSocket = body[2];
    const WORD credit = vel::loadBE16(body + 3);
    // A host socket with no channel ends the link with error 7, whereas an existing channel with
    // another peripheral socket is merely answered with result 3.
    if (!checkPortAndHsid(port, hostSocket)) {
      return sendError(port, 7, true);
    }
    int slot = 0;
    Record c = matchingChannel(port, hostSocket, periSocket, slot);
    BYTE result = 3;
    if (c) {
      result = 0;
      if (c.u8(ch::kType) == CHX_STREAM_CHANNEL) {
        if (addStreamCredits(port, c, credit) == CHX_UNRECOVERABLE_ERROR) {
          unlockChannel(port, slot);
          return CHX_UNRECOVERABLE_ERROR;
        }
      } else {
        // Message channels take the low byte of the credit and saturate at 65535. New credit may
        // be what a queued message was waiting for, so the queue is tried at once, before the
        // reply goes out.
        c.set16(mc::kHtoPCredits,
                static_cast<uint16_t>(std::min<uint32_t>(c.u16(mc::kHtoPCredits) + (credit & 0xFF), 0xFFFF)));
        sendNextQueuedMessage(port, c);
      }
      unlockChannel(port, slot);
    }
    const uint8_t reply[] = {0, 0, 0, 8, 0, 0, 0x83, result};
    return answer(port, reply);
  }
  // The printer is told that it gets 0 credits in this reply. Credit for the printer is granted by
  // grantAnyCredits, which sends it with issueCredit when the ring has room.
  case CHX_CREDIT_REQUEST: {
    const uint8_t reply[] = {0, 0, 0, 10, 0, 0, 0x84, 0, 0, 0};
    return answer(port, reply);
  }
  case CHX_DEBIT: {
    if (total != 11) {
      return sendError(port, 0, true);
    }
    if (p.u32(ppi::kInitDone) != 1) {
      return sendError(port, 4, true);
    }
    const BYTE hostSocket = body[1];
    const WORD debit = vel::loadBE16(body + 3);
    BYTE result = 1;
    WORD taken = 0;
    if (checkPortAndHsid(port, hostSocket)) {
      int slot = 0;
      Record c = matchingChannel(port, hostSocket, body[2], slot);
      result = 3;
      if (c) {
        result = 0;
        const bool stream = c.u8(ch::kType) == CHX_STREAM_CHANNEL;
        const uint32_t held = stream ? static_cast<uint32_t>(std::max<int32_t>(c.i32(sc::kHostCredits), 0))
                                     : c.u16(mc::kHtoPCredits);
        // The printer can take back no more than is held: a debit of 5 against 3 credits takes 3
        // and leaves 0, and the reply reports the 3. A negative stream count is treated as 0.
        taken = static_cast<WORD>(std::min<uint32_t>(debit, held));
        if (stream) {
          c.seti32(sc::kHostCredits, static_cast<int32_t>(held - taken));
        } else {
          c.set16(mc::kHtoPCredits, static_cast<uint16_t>(held - taken));
        }
        unlockChannel(port, slot);
      }
    }
    uint8_t reply[] = {0, 0, 0, 10, 0, 0, 0x86, result, 0, 0};
    vel::storeBE16(reply + 8, taken);
    return answer(port, reply);
  }
  case CHX_ERROR:
    DBGMSG(DBG_ERROR, "ProcessCHXPacket: ERROR %u from the printer\r\n", n > 1 ? body[1] : 0);
    // This mark makes freeChannel skip the EXIT exchange, since the printer has already given up
    // the link. No packet is sent in reply.
    p.set8(ppi::kLastCommand, kErrorExchanged);
    return CHX_UNRECOVERABLE_ERROR;
  // An unknown command is answered with its code plus 0x80 and result 0xFF, so 0x20 is answered
  // with 0xA0. Codes here are below 0x80, so the sum fits a byte. The link stays up as long as the
  // answer can be sent.
  default: {
    const uint8_t reply[] = {0, 0, 0, 8, 0, 0, static_cast<uint8_t>(code + 0x80), 0xFF};
    return answer(port, reply) == CHX_PACKET_SUCCESSFUL ? CHX_PACKET_REFUSED : CHX_UNRECOVERABLE_ERROR;
  }
  }
}

} // namespace

// Makes a single read and accepts whatever is there, including nothing. A port timeout (CE_PTO) is
// not an error, so success with got at 0 means an idle line, which pollForData reports as
// CHX_NOTHING_READ.
int singleRead(int port, uint8_t* buffer, DWORD count, DWORD& got) {
  got = 0;
  HANDLE h = getPortHandle(port);
  if (h == nullptr) {
    return readError(port, h);
  }
  if (!VCOMM_ReadComm(h, buffer, count, &got)) {
    if (VCOMM_GetLastError(h) != CE_PTO) {
      return readError(port, h);
    }
  }
  got = std::min(got, count);
  return CHX_PACKET_SUCCESSFUL;
}

// Reads until count bytes are in or the line has been idle for longer than idleLimitMs. Running
// out of time still returns success, so callers must compare got with count. The limit applies to
// gaps, not to the whole read: at 150 ms, bytes arriving every 100 ms keep it going.
int multiRead(int port, uint8_t* buffer, DWORD count, DWORD& got, DWORD idleLimitMs) {
  got = 0;
  HANDLE h = getPortHandle(port);
  if (h == nullptr) {
    return readError(port, h);
  }
  bool idle = false;
  DWORD idleStart = 0;
  while (got < count) {
    DWORD n = 0;
    if (!VCOMM_ReadComm(h, buffer + got, count - got, &n) && VCOMM_GetLastError(h) != CE_PTO) {
      return readError(port, h);
    }
    n = std::min(n, count - got);
    if (n != 0) {
      got += n;
      idle = false;
      continue;
    }
    DWORD now = GetTickCount();
    if (!idle) {
      idle = true;
      idleStart = now;
    } else if (elapsedSince(idleStart, now) > idleLimitMs) {
      break;
    }
    Sleep(1);
  }
  return CHX_PACKET_SUCCESSFUL;
}

// Reads the body of a packet on socket 0 and hands it on. When the caller names no awaited socket,
// the one noted in the port record is used, so a reply picked up by an ordinary poll still finds
// its channel.
int processChxPacket(int port, BYTE awaitedHostSocket, WORD bodyLength, BYTE& code) {
  Record p = portRecord(port);
  BYTE awaited = awaitedHostSocket != 0 ? awaitedHostSocket : p.u8(kAwaitedHostSocket);
  // A command is in flight for a channel that no longer exists, so its reply could not be applied.
  if (awaited != 0 && p.u8(ppi::kLastCommand) != kNoCommand && channelType(port, awaited - 128) == 0) {
    return sendError(port, 13, true);
  }
  // Checked before the read because body is a fixed array on the stack. An empty body is rejected
  // too, as it would have no command code.
  if (bodyLength > kMaxCommandBody || bodyLength == 0) {
    return sendError(port, 0, true);
  }
  uint8_t body[kMaxCommandBody] = {};
  DWORD got = 0;
  if (multiRead(port, body, bodyLength, got, settings().interPacketTimeout) == CHX_UNRECOVERABLE_ERROR) {
    return CHX_UNRECOVERABLE_ERROR;
  }
  if (got < bodyLength) {
    return sendError(port, 6, true);
  }
  code = body[0];
  if (code >= 0x80) {
    return processReply(port, p, awaited, body, bodyLength);
  }
  return processRequest(port, p, body, bodyLength);
}

// Reads and handles at most one packet. The port lock and the read mutex are held from the first
// header byte to the end of the payload, so two readers cannot split a packet between them. The
// outputs are cleared first and are valid on every return.
int pollForData(int port, BYTE& hostSocket, BYTE& periSocket, BYTE& code, WORD& payload, BYTE awaitedHostSocket) {
  hostSocket = periSocket = 0;
  code = 0;
  payload = 0;
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_UNRECOVERABLE_ERROR;
  }
  HANDLE readMutex = readMutexOf(port);
  WaitForSingleObject(readMutex, INFINITE);  // an abandoned read mutex is ours too
  uint8_t header[kHeader];
  DWORD got = 0;
  int status = singleRead(port, header, kHeader, got);
  if (status != CHX_UNRECOVERABLE_ERROR && got == 0) {
    p.set32(ppi::kEmptyPolls, p.u32(ppi::kEmptyPolls) + 1);
    ReleaseMutex(readMutex);
    return CHX_NOTHING_READ;
  }
  // A header may arrive in pieces: after 4 of its 6 bytes the remaining 2 are awaited under the
  // inter-packet limit. Giving up silently would make the next poll take the middle of a packet
  // for a header.
  if (status != CHX_UNRECOVERABLE_ERROR && got < kHeader) {
    DWORD more = 0;
    status = multiRead(port, header + got, static_cast<DWORD>(kHeader - got), more, settings().interPacketTimeout);
    got += more;
    if (status != CHX_UNRECOVERABLE_ERROR && got < kHeader) {
      status = sendError(port, 6, true);
    }
  }
  if (status != CHX_UNRECOVERABLE_ERROR) {
    hostSocket = header[0];
    periSocket = header[1];
    const WORD length = vel::loadBE16(header + 2);
    if (length < kHeader) {
      // No packet is shorter than its header.
      status = sendError(port, 0, true);
    } else {
      payload = static_cast<WORD>(length - kHeader);
      // Socket 0 carries commands and every other host socket carries channel data. Code 255 tells
      // the caller that data was handled and not a command.
      if (hostSocket != 0) {
        code = 255;
        status = deliverData(port, hostSocket, periSocket, payload, header[4]);
      } else {
        status = processChxPacket(port, awaitedHostSocket, payload, code);
      }
    }
  }
  if (status != CHX_UNRECOVERABLE_ERROR) {
    // After EXIT the link is being taken down by freeChannel anyway, so a failure then does not
    // start a reset. Any other fatal status does, while the read mutex is still held.
    p.set32(ppi::kEmptyPolls, 0);
  } else if (p.u8(ppi::kLastCommand) != CHX_EXIT) {
    startAllOverAgain(port, true);
  }
  ReleaseMutex(readMutex);
  return status;
}

// Adds credit for sending to the printer. A sum above 65535, such as 65000 plus 600, is reported
// as error 3 and leaves the count unchanged. The client is told only when the count leaves 0;
// clearing kRequestedCredits at that point lets requestStreamCredits ask again later.
int addStreamCredits(int port, const Record& c, WORD credit) {
  const int32_t held = c.i32(sc::kHostCredits);
  if (held + int32_t{credit} > 0xFFFF) {
    return sendError(port, 3, false);
  }
  c.seti32(sc::kHostCredits, held + credit);
  if (credit != 0 && held == 0) {
    notifyClient(port, c, CHX_WRITE_CREDIT, 0);
    c.set32(sc::kRequestedCredits, 0);
  }
  return 0;
}

// Turns free ring space into whole-packet credits for the printer. With 5000 bytes available and a
// packet size of 1018, it issues 4 credits and keeps 928 bytes. Nothing goes out below the
// kPtoHMark threshold. The result is 1 when room for another packet remains, 0 when not or when
// nothing was issued.
int grantAnyCredits(int port, const Record& c) {
  if (g_granting || c.u32(ch::kPeerOpen) != 1) {
    return 0;
  }
  // From here to the reset of the flag there must be no early return, or this process would stop
  // granting credit for good.
  g_granting = true;
  int result = 0;
  const int32_t size = packetSizeOf(port, c);
  const int32_t avail = c.i32(sc::kAvailBytes);
  if (size > 0 && avail >= size) {
    const int32_t credits = std::min<int32_t>(avail / size, 0xFFFF);
    if (credits >= c.i32(sc::kPtoHMark)) {
      if (issueCredit(port, c.u8(ch::kHsid), c.u8(ch::kPsid), static_cast<WORD>(credits)) == 1) {
        c.seti32(sc::kAvailBytes, avail - credits * size);
        result = c.i32(sc::kAvailBytes) >= size ? 1 : 0;
      } else {
        result = CHX_UNRECOVERABLE_ERROR;
      }
    }
  }
  g_granting = false;
  return result;
}

// Asks the printer for credit on a stream, or waits on a request already made. A result of 0 means
// that the link is in order, not that credit has arrived; the caller has to look at the count.
int requestStreamCredits(int port, int slot) {
  const BYTE hostSocket = static_cast<BYTE>(128 + slot);
  if (!checkPortAndHsid(port, hostSocket)) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  Record c = lockChannel(port, slot);
  if (!c) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  const BYTE periSocket = c.u8(ch::kPsid);
  int result = 0;
  if (c.u32(sc::kRequestedCredits) != 0) {
    // The channel is unlocked before polling, since the poll may handle an error and close it. The
    // old record must not be used afterwards, so the socket is checked and the channel locked anew
    // after each such call.
    unlockChannel(port, slot);
    pollPass(false, 1);
    if (!checkPortAndHsid(port, hostSocket) || !(c = lockChannel(port, slot))) {
      return CHX_PHYSICAL_LINK_FAILURE;
    }
    // With the default limit of 5000 ms, a stream still without credit after that time triggers a
    // ping to see whether the printer responds. The wait then starts over, so pings are spaced by
    // the same limit.
    if (c.i32(sc::kHostCredits) == 0 && elapsedSince(c.u32(sc::kCreditWaitStart), GetTickCount()) > settings().creditTimeout) {
      unlockChannel(port, slot);
      CHXPingChx(static_cast<ChxChannelHandle>(port << 8 | hostSocket));
      if (!checkPortAndHsid(port, hostSocket) || !(c = lockChannel(port, slot))) {
        return CHX_PHYSICAL_LINK_FAILURE;
      }
      c.set32(sc::kCreditWaitStart, GetTickCount());
    }
    unlockChannel(port, slot);
    return result;
  }
  unlockChannel(port, slot);
  if (creditRequest(port, hostSocket, periSocket, 0xFFFF) != 1) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  if (!(c = lockChannel(port, slot))) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  // The reply may already have brought credit through processReply; the waiting state is entered
  // only if it did not.
  if (c.i32(sc::kHostCredits) == 0) {
    c.set32(sc::kRequestedCredits, 1);
    c.set32(sc::kCreditWaitStart, GetTickCount());
  }
  unlockChannel(port, slot);
  return result;
}

// Posts an event to the client: first choice is kChxWnd with WM_CHX_IO, then kNotifyWnd with the
// client's own message, and the callback window if neither is set. lParam carries high in its
// upper word and the event in the lower. Messages are posted, not sent, so client code does not
// run under the locks held here.
void notifyClient(int port, const Record& c, WORD event, WORD high) {
  const bool stream = c.u8(ch::kType) == CHX_STREAM_CHANNEL;
  const HWND chxWnd = static_cast<HWND>(c.u32(stream ? sc::kChxWnd : mc::kChxWnd));
  const HWND notifyWnd = static_cast<HWND>(c.u32(stream ? sc::kNotifyWnd : mc::kNotifyWnd));
  const HWND callbackWnd = static_cast<HWND>(c.u32(stream ? sc::kCallBackWnd : mc::kCallBackWnd));
  const uint32_t callback = c.u32(stream ? sc::kCallback : mc::kCallback);
  const WPARAM param = c.u32(stream ? sc::kNotifyParam : mc::kNotifyParam);
  const LPARAM lParam = static_cast<LPARAM>(static_cast<uint32_t>(high) << 16 | event);
  const auto handle = static_cast<LPARAM>(port << 8 | c.u8(ch::kHsid));
  if (chxWnd != 0 || notifyWnd != 0) {
    HWND target = chxWnd != 0 ? chxWnd : notifyWnd;
    UINT msg = chxWnd != 0 ? WM_CHX_IO : c.u16(stream ? sc::kNotifyMsg : mc::kNotifyMsg);
    if (IsWindow(target)) {
      PostMessageA(target, msg, param, lParam);
      return;
    }
    // The chosen window is gone. A credit event may still go to the callback window; other events
    // are dropped.
    if (event != CHX_WRITE_CREDIT) {
      return;
    }
  }
  if (callback != 0 && callbackWnd != 0 && IsWindow(callbackWnd)) {
    PostMessageA(callbackWnd, WM_CHX_CALLBACK, event, handle);
  }
}

// Brings the port back to its state before initialisation: channels closed, handle closed, shared
// arrays freed. The kBusyResetting bit stops a nested call, which could come from an error while
// the channels are being closed.
void startAllOverAgain(int port, bool mayCloseCompanion) {
  {
    PortLock lock(port);
    Record p = lock.rec();
    if (!p || (p.u32(ppi::kBusyBits) & kBusyResetting) != 0) {
      return;
    }
    DBGMSG(DBG_ERROR, "StartAllOverAgain: resetting the link on %s\r\n", portName(port));
    p.set32(ppi::kBusyBits, p.u32(ppi::kBusyBits) | kBusyResetting);
    if (p.u32(ppi::kChanArray) != 0) {
      // currentPortHandle does not open the port, so a port this process has not opened is not
      // opened merely to be flushed.
      if (currentPortHandle(port) != nullptr) {
        flushIncomingData(port);
      }
      // A link being reset is not told EXIT when its last channel goes.
      p.set8(ppi::kLastCommand, kErrorExchanged);
      const int n = p.u8(ppi::kAllocated);
      for (int slot = 0; slot < n; ++slot) {
        if (slotBlock(port, slot) != 0) {
          // Locks left by interrupted readers or by other processes are dropped first, so that
          // they do not hold on to the blocks closeChannel gives up.
          unlockEverything(port, slot);
          // The reset must close every channel, whatever the last command.
          p.set32(ppi::kInitDone, 1);
          closeChannel(static_cast<ChxChannelHandle>(port << 8 | (128 + slot)), false, true);
        }
      }
    }
    closePortHandle(port);
    p.set32(ppi::kInitDone, 0);
    p.set8(ppi::kOwnRevision, kOwnRevision);
    p.set8(ppi::kPeerRevision, 0);
    p.set8(ppi::kLastCommand, kNoCommand);
    p.set8(kAwaitedHostSocket, 0);
    // The slot array goes after the loop above, because slotBlock needs it to find each channel.
    // The fields are zeroed with the blocks, so that portInUse no longer sees the port as in use.
    freeBlock(port, p.u32(ppi::kChanArray));
    p.set32(ppi::kChanArray, 0);
    freeSlotOwners(port, p);
    p.set8(ppi::kAllocated, 0);
    p.set8(ppi::kUsed, 0);
    processChannelCount() = 0;
    freeBlock(port, p.u32(ppi::kSocketArray));
    p.set32(ppi::kSocketArray, 0);
    p.set8(ppi::kSocketCount, 0);
    p.set32(ppi::kBusyBits, p.u32(ppi::kBusyBits) & ~kBusyResetting);
  }
  // Runs after the block above has given up its own hold on the port lock.
  if (mayCloseCompanion) {
    closeCompanionIfIdle();
  }
}

} // namespace vel::chx
