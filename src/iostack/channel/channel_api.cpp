// The channel API: open a channel to a peripheral socket, read, write,
// close, and the poll pass the companion program runs on its timer.
#include "channel_internal.h"
#include "blocking_op.h"

#include "iostack/cm_debug.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/port_device.h"
#include "platform/window.h"

#include <algorithm>
#include <vector>

namespace vel::chx {
namespace {

// Carries channel traffic between client handles and the link, where the peer's credits decide
// when data may go out. A handle names a port and a slot; calls take the port lock, then lock the
// slot's shared record, and release both before waiting in a window. Opening reserves a slot,
// fills its record and exchanges OPEN_CHANNEL with the peer; closing undoes this and posts the
// notices. Reads empty a stream ring or a packet buffer that polling has filled, while writes
// spend credits or, for packets, join a queue. The poll pass visits the ports in turn, grants
// stream credits, takes incoming data and adjusts the companion's timer.
constexpr int kMaxResends = 3;

// A handle is port * 256 + 128 + slot. Port 1, slot 2 gives 0x182, which splits back into port 1,
// host socket 0x82 (130) and slot 2.
int portOf(ChxChannelHandle h) { return h >> 8; }
int hostSocketOf(ChxChannelHandle h) { return h & 0xFF; }
int slotOf(ChxChannelHandle h) { return (h & 0xFF) - 128; }

// Posting does not wait for the companion, so this can be called while the port lock is held, as
// streamRead does.
void postPollNow() {
  GlobalLock g;
  HWND companion = static_cast<HWND>(g.rec().u32(gd::kCompanionWnd));
  if (companion != 0 && IsWindow(companion)) {
    PostMessageA(companion, WM_CHX_POLLNOW, 0, 0);
  }
}

// Closes a channel whose open failed: no CLOSE_CHANNEL, nobody told.
int failOpen(ChxChannelHandle handle, int result) {
  closeChannel(handle, false, false);
  return result;
}

// The socket's packet sizes: {host-to-peripheral, peripheral-to-host}.
std::pair<uint16_t, uint16_t> socketSizes(int port, int index) {
  // The pair is copied while the socket record is locked. An unavailable socket yields zeros,
  // which streamWrite takes as no room to write.
  Record s = lockSocket(port, index);
  if (!s) {
    return {0, 0};
  }
  std::pair<uint16_t, uint16_t> sizes{s.u16(4), s.u16(6)};
  unlockSocket(port);
  return sizes;
}

// One chunk of a stream write or one packet: header and payload go out in
// one write, so nothing of another writer comes between them.
int sendData(int port, BYTE hostSocket, BYTE periSocket, const uint8_t* data, size_t n, BYTE credit) {
  // The buffer is kept per thread, so repeated sends reuse its storage and two threads never build
  // a packet in the same bytes.
  thread_local std::vector<uint8_t> packet;
  packet.resize(kHeader + n);
  packet[0] = hostSocket;
  packet[1] = periSocket;
  // The length on the wire counts the header too, high byte first: 10 payload bytes are announced
  // as 16, stored as 0, 16.
  vel::storeBE16(packet.data() + 2, static_cast<uint16_t>(n + kHeader));
  packet[4] = credit;
  packet[5] = 0;
  if (n != 0) {
    std::memcpy(packet.data() + kHeader, data, n);
  }
  return sendPacket(port, packet);
}

// The channel of a handle, locked, when the handle's slot holds it; else
// nothing is left locked.
Record lockOwnChannel(ChxChannelHandle handle) {
  const int port = portOf(handle);
  const int slot = slotOf(handle);
  Record c = lockChannel(port, slot);
  // A record whose host socket differs from the handle's is not this handle's channel. It is
  // unlocked here because callers unlock only when they receive a record.
  if (c && c.u8(ch::kHsid) != hostSocketOf(handle)) {
    unlockChannel(port, slot);
    return Record();
  }
  return c;
}

// Serves a read from the ring when it can, under the port lock; otherwise it leaves the lock and
// waits in a window. A non-blocking read may return fewer bytes than asked, even 0.
int streamRead(ChxChannelHandle handle, uint8_t* buffer, int64_t length, WORD block, DWORD timeoutMs) {
  const int port = portOf(handle);
  const int slot = slotOf(handle);
  int64_t result = 0;
  {
    PortLock lock(port);
    Record c = lockOwnChannel(handle);
    if (!c) {
      return CHX_INVALID_HANDLE;
    }
    // Bit 0 is set by CHXOpenChannel only after the ring has been allocated, so a stream opened
    // without a buffer size stops here.
    if ((c.u8(sc::kBufferFlags) & 1) == 0) {
      unlockChannel(port, slot);
      return CHX_NO_RING;
    }
    c.set32(sc::kNotifyRead, 1);
    const int32_t waiting = c.i32(sc::kLength);
    // A null buffer only asks how many bytes are waiting; nothing is consumed. An empty ring also
    // prompts an early poll.
    if (buffer == nullptr) {
      unlockChannel(port, slot);
      if (waiting == 0) {
        postPollNow();
      }
      return waiting;
    }
    if (block == 0 || waiting >= (length & 0xFFFF) || waiting >= length) {
      // When doMemCopy is not 1 the ring is not mapped: the positions and counts still advance,
      // but no bytes are copied to the buffer.
      const bool copy = settings().doMemCopy == 1;
      uint8_t* ring = copy ? lockBlock(port, c.u32(sc::kBuffer)) : nullptr;
      while (result < length && c.i32(sc::kLength) > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(length - result, c.i32(sc::kLength)));
        const int32_t readPos = c.i32(sc::kReadPos);
        const int32_t lastPos = c.i32(sc::kLastPos);
        // readPos may equal lastPos, since a read that ends exactly at the ring's end leaves it
        // there. Anything beyond that, or negative, would index outside the ring.
        if (readPos < 0 || readPos > lastPos) {
          break;
        }
        // The wanted bytes run past the ring's end and are taken in two pieces. With lastPos 100,
        // readPos 90 and n 30, 10 bytes come from the tail and 20 from the start, and readPos
        // becomes 20. If readPos is already 100, the first piece is empty.
        if (lastPos - readPos < n) {
          const int32_t first = lastPos - readPos;
          if (ring != nullptr) {
            std::memcpy(buffer + result, ring + readPos, static_cast<size_t>(first));
            std::memcpy(buffer + result + first, ring, static_cast<size_t>(n - first));
          }
          c.seti32(sc::kReadPos, n - first);
        } else {
          if (ring != nullptr) {
            std::memcpy(buffer + result, ring + readPos, static_cast<size_t>(n));
          }
          c.seti32(sc::kReadPos, readPos + n);
        }
        c.seti32(sc::kLength, c.i32(sc::kLength) - n);
        // What leaves the ring becomes free space, so kLength falls and kAvailBytes rises by the
        // same n.
        c.seti32(sc::kAvailBytes, c.i32(sc::kAvailBytes) + n);
        result += n;
      }
      if (ring != nullptr) {
        unlockBlock(port, c.u32(sc::kBuffer));
      }
      int grant = 0;
      // Credits are granted straight away only on sockets with large incoming packets, by default
      // above 32767 bytes. Other streams get theirs from the next pollPass, which saves a credit
      // exchange on each small read.
      if (packetSizeOfChannel(port, c) > settings().grantCreditFastSize) {
        grant = grantAnyCredits(port, c);
      }
      // Read before unlocking, because the record must not be touched once the channel is
      // unlocked.
      const bool empty = c.i32(sc::kLength) == 0;
      unlockChannel(port, slot);
      if (grant == CHX_UNRECOVERABLE_ERROR) {
        return CHX_COMPANION_UNAVAILABLE;
      }
      if (empty) {
        postPollNow();
      }
      return static_cast<int>(result);
    }
    unlockChannel(port, slot);
  }
  // Blocking and not enough waiting: a window of our own collects the data
  // as polls announce it.
  BlockingOp op{handle, buffer, length, BlockingOp::Kind::StreamRead};
  // The port lock ended with the block above, so the port can be polled by others during the wait.
  // A negative result is passed on without telling how many bytes had already arrived.
  int r = runBlocking(op, timeoutMs, /*sendFirst=*/true);
  if (r < 0) {
    return r;
  }
  postPollNow();
  return static_cast<int>(length);
}

// Hands over one whole packet per call. It finds the waiting buffer, waits for an arrival if asked
// to, then takes the port lock again to copy the packet and free its buffer.
int packetRead(ChxChannelHandle handle, uint8_t* buffer, int64_t length, WORD block, DWORD timeoutMs) {
  const int port = portOf(handle);
  const int slot = slotOf(handle);
  // Takes and drops the port lock by itself, so no lock is held when runBlocking starts. Returns
  // the waiting length, 0 for none or a negative error, and sets which to the buffer it looked at.
  auto waitingLength = [&](int& which) -> int {
    PortLock lock(port);
    Record c = lockOwnChannel(handle);
    if (!c) {
      return CHX_INVALID_HANDLE;
    }
    // kNextBuffer is -1 when no packet waits. Clamping and masking turn that into 0 and keep the
    // index to the two buffers: -1 gives 0, 1 gives 1.
    which = std::max<int32_t>(c.i32(mc::kNextBuffer), 0) & 1;
    int n = c.u16(mc::kLength0 + 2 * static_cast<size_t>(which));
    unlockChannel(port, slot);
    return n;
  };
  int which = 0;
  int n = waitingLength(which);
  // A null buffer asks for the length only; here an absent packet is reported as 0, not as
  // CHX_NO_PACKET.
  if (n < 0 || buffer == nullptr) {
    return n;
  }
  if (block != 0 && n == 0) {
    // The operation has no buffer and no count: it waits for an arrival only, and the copy is made
    // below.
    BlockingOp op{handle, nullptr, 0, BlockingOp::Kind::PacketRead};
    int r = runBlocking(op, timeoutMs, /*sendFirst=*/false);
    if (r < 0) {
      return r;
    }
    // Looked up again because the lock was free during the wait, and the packet may have landed in
    // either buffer.
    n = waitingLength(which);
    if (n <= 0) {
      return n < 0 ? n : CHX_PHYSICAL_LINK_FAILURE;
    }
  }
  if (n == 0) {
    return CHX_NO_PACKET;
  }
  PortLock lock(port);
  Record c = lockChannel(port, slot);
  if (!c) {
    return CHX_INVALID_HANDLE;
  }
  // The packet stays in its buffer when the caller's is too small, so the read can be repeated
  // with more room.
  if (length < n) {
    unlockChannel(port, slot);
    return CHX_BUFFER_TOO_SMALL;
  }
  MemBlockHandle b = c.u32(mc::kBuffer0 + 4 * static_cast<size_t>(which));
  if (uint8_t* data = lockBlock(port, b); data != nullptr) {
    std::memcpy(buffer, data, static_cast<size_t>(n));
    unlockBlock(port, b);
  }
  // A length of 0 is what marks a buffer as free, so it is cleared only after the bytes have been
  // copied.
  c.set16(mc::kLength0 + 2 * static_cast<size_t>(which), 0);
  const int other = which ^ 1;
  // The other buffer is next only if the channel has two and that one holds a packet. After
  // reading buffer 0 with 40 bytes in buffer 1, this stores 1; with buffer 1 empty, it stores -1.
  c.seti32(mc::kNextBuffer, c.u8(mc::kBufferCount) == 2 && c.u16(mc::kLength0 + 2 * static_cast<size_t>(other)) != 0
                                ? other
                                : -1);
  // Each packet read also gives the outgoing queue a chance to move by one message, if there is
  // credit for it.
  int sent = sendNextQueuedMessage(port, c);
  unlockChannel(port, slot);
  return sent == CHX_WRITE_FAILURE ? CHX_WRITE_FAILURE : n;
}

// Picks the reader by channel type. The handle check here is early only; both readers look the
// channel up again under the port lock, as it may have closed in between.
int read(ChxChannelHandle handle, void* buffer, int64_t length, WORD block, DWORD timeoutMs) {
  const int port = portOf(handle);
  if (!checkPortAndHsid(port, hostSocketOf(handle))) {
    return CHX_INVALID_HANDLE;
  }
  BYTE type = channelType(port, slotOf(handle));
  if (type == CHX_STREAM_CHANNEL) {
    return streamRead(handle, static_cast<uint8_t*>(buffer), length, block, timeoutMs);
  }
  if (type == CHX_PACKET_CHANNEL) {
    return packetRead(handle, static_cast<uint8_t*>(buffer), length, block, timeoutMs);
  }
  return CHX_INVALID_HANDLE;
}

// One credit pays for one packet of at most the socket's host-to-peripheral size. Null data asks
// how much could be written now. Otherwise the data goes out here, or a blocking write that lacks
// credit is handed over whole to a waiting window.
int streamWrite(ChxChannelHandle handle, const uint8_t* data, int length, WORD block, DWORD timeoutMs) {
  const int port = portOf(handle);
  const int slot = slotOf(handle);
  int64_t writable = 0;
  {
    PortLock lock(port);
    Record c = lockOwnChannel(handle);
    if (!c) {
      return CHX_INVALID_HANDLE;
    }
    const bool outstanding = c.u32(sc::kRequestedCredits) != 0;
    const bool noCredit = c.i32(sc::kHostCredits) <= 0;
    unlockChannel(port, slot);
    // Without credit a request goes out, except when a blocking write finds one still outstanding,
    // since it can wait for that answer.
    if (noCredit && !(block != 0 && outstanding)) {
      if (requestStreamCredits(port, slot) < 0) {
        return CHX_PHYSICAL_LINK_FAILURE;
      }
    }
    // The channel was unlocked for the credit request, so its record is locked and read afresh;
    // the credits may have changed and the channel may be gone.
    if (!(c = lockChannel(port, slot))) {
      return CHX_PHYSICAL_LINK_FAILURE;
    }
    const auto sizes = socketSizes(port, c.u16(sc::kSocketIndex));
    // A packet size of 512 and 3 credits allow 1536 bytes. A negative credit count is taken as 0,
    // and the 64-bit product cannot overflow.
    writable = int64_t{sizes.first} * std::max<int32_t>(c.i32(sc::kHostCredits), 0);
    if (data == nullptr) {
      unlockChannel(port, slot);
      // The answer to a size query is capped: 40 credits of 1024 bytes make 40960, but 32767 is
      // returned.
      return static_cast<int>(std::min<int64_t>(writable, 32767));
    }
    // A non-blocking write sends what the credits cover and returns that count, possibly 0. A
    // blocking write comes in here only if all of it fits, so nothing has been sent yet when it
    // goes on to wait.
    if (block == 0 || writable >= length) {
      int64_t sent = 0;
      int resends = 0;
      // With a packet size of 0 each pass would spend a credit without moving a byte, hence the
      // last test. Writing 1200 bytes at size 512 takes three passes: 512, 512 and 176.
      while (sent < length && c.i32(sc::kHostCredits) > 0 && sizes.first > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(sizes.first, length - sent));
        if (sendData(port, c.u8(ch::kHsid), c.u8(ch::kPsid), data + sent, n, 0) != 1) {
          unlockChannel(port, slot);
          return CHX_WRITE_FAILURE;
        }
        // sendPacket can report success and still leave a port time-out in the record. If the
        // setting allows it, the same chunk is sent again, up to three times, with sent and the
        // credits unchanged.
        Record p = portRecord(port);
        if (settings().resendStreamPacket == 1 && p.i32(ppi::kLastPortError) == static_cast<int32_t>(CE_PTO) &&
            resends < kMaxResends) {
          // Cleared before the retry, so that an old time-out is not mistaken for a new one.
          p.seti32(ppi::kLastPortError, 0);
          ++resends;
          continue;
        }
        resends = 0;
        c.seti32(sc::kHostCredits, c.i32(sc::kHostCredits) - 1);
        sent += static_cast<int64_t>(n);
      }
      unlockChannel(port, slot);
      return static_cast<int>(sent);
    }
    unlockChannel(port, slot);
  }
  // BlockingOp has one non-const pointer for both directions, which is why the const is cast away.
  BlockingOp op{handle, const_cast<uint8_t*>(data), length, BlockingOp::Kind::StreamWrite};
  int r = runBlocking(op, timeoutMs, /*sendFirst=*/false);
  return r < 0 ? r : length;
}

// Sends one packet whole, or queues it when it cannot go now, and returns the length in both
// cases. It does not wait: with block set, CHX_CANNOT_SEND_NOW is returned where the message would
// otherwise be queued.
int packetWrite(ChxChannelHandle handle, const uint8_t* data, int length, WORD block) {
  const int port = portOf(handle);
  const int slot = slotOf(handle);
  PortLock lock(port);
  Record c = lockOwnChannel(handle);
  if (!c) {
    return CHX_INVALID_HANDLE;
  }
  const auto sizes = socketSizes(port, c.u16(mc::kSocketIndex));
  // Packets are not split, so the length must fit a single one; 0 is allowed.
  if (length < 0 || length > sizes.first) {
    unlockChannel(port, slot);
    return CHX_BAD_LENGTH;
  }
  if (c.u16(mc::kHtoPCredits) == 0) {
    // Both sockets are copied first, because the record may not be read after the unlock that
    // precedes the credit request.
    const BYTE hsid = c.u8(ch::kHsid);
    const BYTE psid = c.u8(ch::kPsid);
    unlockChannel(port, slot);
    int asked = creditRequest(port, hsid, psid, 0xFFFF);
    if (!(c = lockChannel(port, slot))) {
      return CHX_PHYSICAL_LINK_FAILURE;
    }
    // A failed request does not matter if credit has arrived in the meantime.
    if (asked != 1 && c.u16(mc::kHtoPCredits) == 0) {
      unlockChannel(port, slot);
      return CHX_PHYSICAL_LINK_FAILURE;
    }
  }
  const bool credit = c.u16(mc::kHtoPCredits) > 0;
  // Earlier messages still in the queue hold back a new one even when there is credit, otherwise
  // it would overtake them.
  const bool queued = c.u8(mc::kQueuedCount) > 0;
  int result = length;
  if (block != 0 && (!credit || queued)) {
    result = CHX_CANNOT_SEND_NOW;
  } else if (!credit || queued) {
    MemBlockHandle m = allocBlock(port, static_cast<uint32_t>(length) + kQueuedHeader);
    uint8_t* q = m == 0 ? nullptr : lockBlock(port, m);
    // The queue count is a single byte, so 255 messages are the limit; one more would wrap it to
    // 0.
    if (q == nullptr || c.u8(mc::kQueuedCount) == 255) {
      freeBlock(port, m);
      result = CHX_NO_MEMORY;
    } else {
      Record(q).set16(0, static_cast<uint16_t>(length));
      // A next handle of 0 marks the end of the queue.
      Record(q).set32(4, 0);
      if (length > 0) {
        std::memcpy(q + kQueuedHeader, data, static_cast<size_t>(length));
      }
      unlockBlock(port, m);
      // The new block is linked behind the last one, or becomes the first when the queue is empty.
      // The links are block handles, because other processes walk the same list.
      MemBlockHandle last = c.u32(mc::kQueueLast);
      if (uint8_t* l = last == 0 ? nullptr : lockBlock(port, last); l != nullptr) {
        Record(l).set32(4, m);
        unlockBlock(port, last);
      } else {
        c.set32(mc::kQueueFirst, m);
      }
      c.set32(mc::kQueueLast, m);
      c.set8(mc::kQueuedCount, static_cast<uint8_t>(c.u8(mc::kQueuedCount) + 1));
    }
  } else {
    c.set16(mc::kHtoPCredits, static_cast<uint16_t>(c.u16(mc::kHtoPCredits) - 1));
    if (sendData(port, c.u8(ch::kHsid), c.u8(ch::kPsid), data, static_cast<size_t>(length), 1) != 1) {
      result = CHX_WRITE_FAILURE;
    }
  }
  unlockChannel(port, slot);
  return result;
}

} // namespace

// The socket index lies at a different offset in each record type, so the type is read first.
// Yields 0 when the socket cannot be locked.
uint16_t packetSizeOfChannel(int port, const Record& c) {
  const bool stream = c.u8(ch::kType) == CHX_STREAM_CHANNEL;
  return socketSizes(port, stream ? c.u16(sc::kSocketIndex) : c.u16(mc::kSocketIndex)).second;
}

int writeChannel(ChxChannelHandle handle, const void* data, int length, WORD block, DWORD timeoutMs) {
  return CHXWrite(handle, data, length, block, timeoutMs);
}

// Makes the file-local read available to the library's other parts. It does not check the length;
// CHXRead and CHXRead64 do that before calling.
int readChannel(ChxChannelHandle handle, void* buffer, int64_t length, WORD block, DWORD timeoutMs) {
  return read(handle, buffer, length, block, timeoutMs);
}

// Sends the oldest queued message if there is credit. Returns 1 when sent and 0 when there was
// nothing to do. The caller must hold the channel's record locked throughout.
int sendNextQueuedMessage(int port, const Record& c) {
  MemBlockHandle m = c.u32(mc::kQueueFirst);
  if (c.u16(mc::kHtoPCredits) == 0 || m == 0) {
    return 0;
  }
  uint8_t* q = lockBlock(port, m);
  if (q == nullptr) {
    return 0;
  }
  const uint16_t length = Record(q).u16(0);
  const MemBlockHandle next = Record(q).u32(4);
  int sent = sendData(port, c.u8(ch::kHsid), c.u8(ch::kPsid), q + kQueuedHeader, length, 1);
  unlockBlock(port, m);
  // On failure the message stays at the head and its credit is not spent, so a later call sends it
  // again.
  if (sent != 1) {
    return CHX_WRITE_FAILURE;
  }
  c.set16(mc::kHtoPCredits, static_cast<uint16_t>(c.u16(mc::kHtoPCredits) - 1));
  c.set8(mc::kQueuedCount, static_cast<uint8_t>(c.u8(mc::kQueuedCount) - 1));
  c.set32(mc::kQueueFirst, next);
  // Once the queue is empty the tail must be cleared too, or packetWrite would link its next
  // message to the block freed below.
  if (next == 0) {
    c.set32(mc::kQueueLast, 0);
  }
  freeBlock(port, m);
  return 1;
}

// Optionally exchanges CLOSE_CHANNEL with the peer, then frees the slot and its blocks and posts
// the notices. If the exchange itself fails, the function returns early and the channel keeps its
// slot and memory.
int closeChannel(ChxChannelHandle handle, bool sendClose, bool notify) {
  const int port = portOf(handle);
  const int slot = slotOf(handle);
  if (port >= kPorts) {
    return CHX_INVALID_HANDLE;
  }
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_INVALID_HANDLE;
  }
  // A close begun while another is in progress on this port returns 1 and does nothing, which
  // keeps a record from being freed twice. The bit belongs to the port, not to one channel.
  if ((p.u32(ppi::kBusyBits) & kBusyClosing) != 0) {
    return 1;
  }
  if (!checkPortAndHsid(port, hostSocketOf(handle))) {
    return CHX_INVALID_HANDLE;
  }
  p.set32(ppi::kBusyBits, p.u32(ppi::kBusyBits) | kBusyClosing);
  // Every return after the busy bit is set has to pass through this, or later closes on the port
  // would be ignored.
  auto done = [&](int r) {
    p.set32(ppi::kBusyBits, p.u32(ppi::kBusyBits) & ~kBusyClosing);
    return r;
  };
  const MemBlockHandle recordBlock = slotBlock(port, slot);
  Record c(lockBlock(port, recordBlock));
  if (!c) {
    return done(CHX_INVALID_HANDLE);
  }
  const bool stream = c.u8(ch::kType) == CHX_STREAM_CHANNEL;
  if (stream) {
    c.seti32(sc::kAvailBytes, 0);
  }
  // With no exchange there is no reply to mark the peer's side as closed, so it is done here.
  if (!sendClose) {
    c.set32(ch::kPeerOpen, 0);
  }
  int result = 1;
  if (sendClose) {
    // Nine bytes: the six-byte header with both sockets 0, then the command and the channel's two
    // sockets.
    const uint8_t packet[] = {0, 0, 0, 9, 0, 0, CHX_CLOSE_CHANNEL, c.u8(ch::kHsid), c.u8(ch::kPsid)};
    if (p.u8(ppi::kLastCommand) == kErrorExchanged || sendPacket(port, packet) != 1) {
      unlockBlock(port, recordBlock);
      return done(CHX_CLOSE_FAILED);
    }
    p.set8(ppi::kLastCommand, CHX_CLOSE_CHANNEL);
    p.set8(kAwaitedHostSocket, c.u8(ch::kHsid));
    // The awaited reply code is the command with its top bit set: 0x02 becomes 0x82, just as
    // opening waits for 0x81.
    if (receivePacket(port, c.u8(ch::kHsid), 0x82, false, settings().notBusyTimeout) < 0) {
      unlockBlock(port, recordBlock);
      return done(CHX_CLOSE_FAILED);
    }
    // A reply that leaves the peer side open makes the result a failure, but the local side is
    // still taken down.
    if (c.u32(ch::kPeerOpen) == 1) {
      result = CHX_CLOSE_FAILED;
    }
  }
  // The slot is released first, yet the record's own block stays locked until the end, so its
  // fields can still be read below.
  freeChannel(port, slot);
  const HWND chxWnd = static_cast<HWND>(c.u32(stream ? sc::kChxWnd : mc::kChxWnd));
  const HWND notifyWnd = static_cast<HWND>(c.u32(stream ? sc::kNotifyWnd : mc::kNotifyWnd));
  const HWND callbackWnd = static_cast<HWND>(c.u32(stream ? sc::kCallBackWnd : mc::kCallBackWnd));
  const uint32_t callback = c.u32(stream ? sc::kCallback : mc::kCallback);
  const WPARAM param = c.u32(stream ? sc::kNotifyParam : mc::kNotifyParam);
  const UINT msg = c.u16(stream ? sc::kNotifyMsg : mc::kNotifyMsg);
  if (stream) {
    freeBlock(port, c.u32(sc::kBuffer));
  } else {
    for (MemBlockHandle q = c.u32(mc::kQueueFirst); q != 0;) {
      uint8_t* m = lockBlock(port, q);
      // The link is read before its block is freed. If a block cannot be locked, the walk ends
      // there.
      MemBlockHandle next = m == nullptr ? 0 : Record(m).u32(4);
      if (m != nullptr) {
        unlockBlock(port, q);
      }
      freeBlock(port, q);
      q = next;
    }
    freeBlock(port, c.u32(mc::kBuffer0));
    freeBlock(port, c.u32(mc::kBuffer0 + 4));
  }
  // This window is told of the disconnect whatever notify says; only the client's own notice
  // depends on that.
  if (chxWnd != 0 && IsWindow(chxWnd)) {
    PostMessageA(chxWnd, WM_CHX_IO, param, CHX_DISCONNECT);
  }
  // kClientOpen is 1 from a completed open until CHXCloseChannel clears it, so neither a failed
  // open nor a client closing its own channel gets a notice.
  if (notify && c.u32(ch::kClientOpen) == 1) {
    if (notifyWnd != 0 && IsWindow(notifyWnd)) {
      PostMessageA(notifyWnd, msg, param, CHX_DISCONNECT);
    } else if (callback != 0 && callbackWnd != 0 && IsWindow(callbackWnd)) {
      // Posted, not sent: the callback never runs while this thread holds
      // the port lock. It still comes ahead of the window's WM_CLOSE.
      PostMessageA(callbackWnd, HIDDEN_DISCONNECT_LPT1 + static_cast<UINT>(port), param, callback);
    }
  }
  if (callbackWnd != 0 && IsWindow(callbackWnd)) {
    PostMessageA(callbackWnd, WM_CLOSE, 0, 0);
  }
  // From here on the record must not be used. Its block goes first and the slot's entry is cleared
  // after it.
  unlockAllBlock(port, recordBlock);
  freeBlock(port, recordBlock);
  clearSlot(port, slot);
  return done(result);
}

// The ports are locked one after another, not together, so a channel may open on a port already
// looked at before this returns.
bool allChannelsClosed() {
  for (int port = 0; port < kPorts; ++port) {
    PortLock lock(port);
    if (lock.rec() && lock.rec().u8(ppi::kUsed) != 0) {
      return false;
    }
  }
  return true;
}

// Makes one round over the ports and returns 0 when some port had nothing to read, otherwise 1.
// The slot, 0 to 2, selects the statistics counters to update; any other value returns 0 without
// polling.
int pollPass(bool autoPing, int slot) {
  if (!ensureLoaded() || slot < 0 || slot > 2) {
    return 0;
  }
  bool activity = false;
  bool someEmpty = false;
  bool reclaimed = false;
  int last = 0;
  for (int port = 0; port < kPorts; ++port) {
    // A port that cannot be locked is passed over in this round. The lock is not scoped here, so
    // each way out of the loop body must call releasePPI.
    Record p = checkPPI(port);
    if (!p) {
      continue;
    }
    if (p.u32(ppi::kInitDone) != 1 || p.u32(ppi::kChanArray) == 0 || p.u8(ppi::kUsed) == 0) {
      releasePPI(port);
      continue;
    }
    // The call stands before the ||; the other way round, one reclaimed channel would keep the
    // remaining ports from being examined.
    reclaimed = reclaimDeadChannels(port) || reclaimed;
    // Checked again because reclaiming may have closed the port's last channel.
    if (p.u32(ppi::kInitDone) != 1 || p.u8(ppi::kUsed) == 0) {
      releasePPI(port);
      continue;
    }
    const int n = p.u8(ppi::kAllocated);
    for (int s = 0; s < n; ++s) {
      Record c(lockBlock(port, slotBlock(port, s)));
      if (c && c.u8(ch::kType) == CHX_STREAM_CHANNEL) {
        last = grantAnyCredits(port, c);
      }
      if (c) {
        unlockBlock(port, slotBlock(port, s));
      }
    }
    if (last != CHX_UNRECOVERABLE_ERROR) {
      BYTE hostSocket = 0;
      BYTE periSocket = 0;
      BYTE code = 0;
      WORD payload = 0;
      last = pollForData(port, hostSocket, periSocket, code, payload, 0);
      // Each slot has two 32-bit counters, packets and then empty polls: slot 2 uses offsets 72
      // and 76, the last eight bytes of the port record.
      const size_t stats = ppi::kStats + 8 * static_cast<size_t>(slot);
      if (last == CHX_PACKET_SUCCESSFUL) {
        p.set32(stats, p.u32(stats) + 1);
        activity = true;
      } else if (last == CHX_PACKET_REFUSED) {
        activity = true;
      } else if (last == CHX_NOTHING_READ) {
        p.set32(stats + 4, p.u32(stats + 4) + 1);
        activity = true;
        if (!autoPing) {
          p.set32(ppi::kEmptyPolls, 0);
          someEmpty = true;
        } else if (p.u32(ppi::kEmptyPolls) > settings().pingInterval) {
          pingVcomm(port);
          // The ping may end with the port's handle closed; such a port no longer counts as one
          // with nothing to read.
          someEmpty = getPortHandle(port) != nullptr || someEmpty;
        } else {
          someEmpty = true;
        }
      }
    }
    releasePPI(port);
  }
  // Done after the loop, when this pass has released its port locks, because the idle check
  // concerns all ports.
  if (reclaimed) {
    closeCompanionIfIdle();
  }
  if (activity) {
    GlobalLock g;
    Record global = g.rec();
    HWND companion = static_cast<HWND>(global.u32(gd::kCompanionWnd));
    const uint16_t state = global.u16(gd::kPollTimerState);
    // The interval is changed only when it differs from the recorded state, so the companion gets
    // one message per change and not one per pass. The global lock keeps the test and the update
    // together.
    if (someEmpty && state == CHX_POLL_SLOW && companion != 0) {
      PostMessageA(companion, WM_CHX_POLLTIMER, CHX_POLL_FAST, static_cast<LPARAM>(settings().minPollInterval));
      global.set16(gd::kPollTimerState, CHX_POLL_FAST);
    } else if (!someEmpty && state == CHX_POLL_FAST && companion != 0) {
      PostMessageA(companion, WM_CHX_POLLTIMER, CHX_POLL_SLOW, static_cast<LPARAM>(settings().maxPollInterval));
      global.set16(gd::kPollTimerState, CHX_POLL_SLOW);
    }
  }
  return someEmpty ? 0 : 1;
}

} // namespace vel::chx

using namespace vel::chx;

// Checks the arguments, starts the companion, brings up the link if needed, then reserves a slot,
// fills its record and asks the peer to open. Returns 1 or a negative error. The inner lambda lets
// every failure leave early while the port lock is still released before the companion is checked.
int CHXOpenChannel(BYTE port, BYTE peripheralSocket, BYTE type, DWORD* bufferSize, ChxChannelHandle* handle,
                   HWND notifyWindow, WORD notifyMessage, WORD notifyParam, ChxCallback callback, BYTE* statusLevel) {
  if (port >= kPorts) {
    return CHX_BAD_PORT;
  }
  if ((type != CHX_STREAM_CHANNEL && type != CHX_PACKET_CHANNEL) || handle == nullptr) {
    return CHX_BAD_ARGUMENT;
  }
  if (notifyWindow != 0 && !IsWindow(notifyWindow)) {
    return CHX_NOT_A_WINDOW;
  }
  // The companion is started before the port lock is taken: nobody waits
  // for the port while it sets up.
  if (int r = launchHiddenExe(); r < 0) {
    return r;
  }
  int result = 0;
  {
    PortLock lock(port);
    Record p = lock.rec();
    if (!p) {
      return CHX_LINK_NOT_STARTED;
    }
    auto finish = [&](int r) {
      result = r;
      return r;
    };
    [&]() -> int {
      // The port is full only when all 128 slots exist and all are in use; a free slot among them
      // can be taken again.
      if (p.u8(ppi::kAllocated) >= kMaxSlots && p.u8(ppi::kUsed) >= kMaxSlots) {
        return finish(CHX_NO_CHANNEL);
      }
      // The companion may have been retired since it was looked at (the
      // port's last channel closed meanwhile): a new one is started. From
      // here until the channel counts as in use the port lock keeps it.
      if (!companionSetUp()) {
        if (int r = launchHiddenExe(); r < 0) {
          return finish(r);
        }
      }
      if (p.u32(ppi::kInitDone) != 1) {
        // Initialisation gets two attempts with a reset between them. Only the reset after the
        // second failure may also close the companion.
        if (chxInit(port) <= 0) {
          startAllOverAgain(port, false);
          if (chxInit(port) <= 0) {
            startAllOverAgain(port, true);
            return finish(CHX_LINK_NOT_STARTED);
          }
        }
        if (p.u32(ppi::kInitDone) != 1) {
          return finish(CHX_LINK_NOT_STARTED);
        }
      }
      const BYTE offered = statusLevel != nullptr ? *statusLevel : 0;
      int index = getSocketInfo(port, peripheralSocket, offered);
      if (index < 0) {
        // A failed socket lookup restarts the link and is tried once more; a second failure
        // returns the lookup's own error.
        startAllOverAgain(port, false);
        if (chxInit(port) <= 0) {
          return finish(CHX_LINK_NOT_STARTED);
        }
        index = getSocketInfo(port, peripheralSocket, offered);
        if (index < 0) {
          return finish(index);
        }
      }
      Record info = lockSocket(port, index);
      if (!info) {
        return finish(CHX_SOCKET_NOT_CONFIGURED);
      }
      const uint16_t ptoh = info.u16(6);
      if (statusLevel != nullptr) {
        *statusLevel = info.u8(8);
      }
      unlockSocket(port);
      // Once the slot is reserved, every later failure has to go through failOpen to give it back.
      int slot = allocateSpaceForChannel(port, p, type);
      if (slot < 0) {
        return finish(slot);
      }
      const ChxChannelHandle h = static_cast<ChxChannelHandle>(port << 8 | (128 + slot));
      *handle = h;
      // The shared record stores an id, since a function address means nothing in another process.
      // A notify window takes precedence, and the callback is then ignored.
      const uint32_t callbackRef = notifyWindow == 0 ? callbackId(callback) : 0;
      HWND callbackWnd = 0;
      if (notifyWindow == 0 && callback != nullptr) {
        callbackWnd = createCallbackWindow();
        if (callbackWnd == 0) {
          // The record is still empty: the slot is given back without a close.
          return finish(failOpen(h, CHX_COMPANION_UNAVAILABLE));
        }
      }
      const MemBlockHandle recordBlock = slotBlock(port, slot);
      Record c(lockBlock(port, recordBlock));
      if (!c) {
        DBGMSG(DBG_ERROR, "CHXOpenChannel: no memory (1)\r\n");
        return finish(failOpen(h, CHX_NO_MEMORY));
      }
      const size_t size = type == CHX_STREAM_CHANNEL ? sc::kSize : mc::kSize;
      // Fields not set below must start at 0: credits, queue links, the open flags and the block
      // handles that closeChannel frees if the open fails midway.
      std::memset(c.data(), 0, size);
      c.set8(ch::kType, type);
      c.set8(ch::kPsid, peripheralSocket);
      c.set8(ch::kHsid, static_cast<uint8_t>(128 + slot));
      c.set8(ch::kPort, port);
      WORD credits = 0;
      if (type == CHX_STREAM_CHANNEL) {
        c.set32(sc::kNotifyWnd, static_cast<uint32_t>(notifyWindow));
        c.set16(sc::kNotifyMsg, notifyMessage);
        c.set32(sc::kNotifyParam, notifyParam);
        c.set32(sc::kCallback, callbackRef);
        c.set32(sc::kCallBackWnd, static_cast<uint32_t>(callbackWnd));
        c.set16(sc::kSocketIndex, static_cast<uint16_t>(index));
        if (bufferSize != nullptr && *bufferSize != 0) {
          // The ring holds at least one full packet: asking for 1000 bytes with 1024-byte packets
          // gives 1024. The size chosen is written back to the caller.
          const DWORD ring = std::max<DWORD>(*bufferSize, ptoh);
          *bufferSize = ring;
          // One credit for each whole packet the ring can hold: 10000 bytes at 1024 give 9. The
          // cap is there because the open packet carries the count in 16 bits.
          credits = static_cast<WORD>(ptoh == 0 ? 0 : std::min<DWORD>(ring / ptoh, 0xFFFF));
          MemBlockHandle buffer = allocBlock(port, ring);
          if (buffer == 0) {
            unlockBlock(port, recordBlock);
            DBGMSG(DBG_ERROR, "CHXOpenChannel: no memory (2)\r\n");
            return finish(failOpen(h, CHX_NO_MEMORY));
          }
          c.set32(sc::kBuffer, buffer);
          c.seti32(sc::kLastPos, static_cast<int32_t>(ring));
          c.seti32(sc::kAllocated, static_cast<int32_t>(ring));
          c.seti32(sc::kPtoHCredits, credits);
          // The mark is three quarters of the credits, rounded down: 9 credits give 6.
          c.seti32(sc::kPtoHMark, credits * 3 / 4);
          c.set8(sc::kBufferFlags, 1);
        }
      } else {
        c.set32(mc::kNotifyWnd, static_cast<uint32_t>(notifyWindow));
        c.set16(mc::kNotifyMsg, notifyMessage);
        c.set32(mc::kNotifyParam, notifyParam);
        c.set32(mc::kCallback, callbackRef);
        c.set32(mc::kCallBackWnd, static_cast<uint32_t>(callbackWnd));
        c.set16(mc::kSocketIndex, static_cast<uint16_t>(index));
        c.seti32(mc::kNextBuffer, -1);
        c.set8(mc::kBufferCount, 1);
        MemBlockHandle b0 = allocBlock(port, std::max<uint32_t>(ptoh, 1));
        // Stored at once, so that if the second buffer cannot be allocated, closeChannel finds
        // this one in the record and frees it.
        c.set32(mc::kBuffer0, b0);
        if (b0 == 0) {
          unlockBlock(port, recordBlock);
          DBGMSG(DBG_ERROR, "CHXOpenChannel: no memory (3)\r\n");
          return finish(failOpen(h, CHX_NO_MEMORY));
        }
        // For a packet channel a nonzero size asks for a second buffer, not for that many bytes;
        // the caller gets back the size of one packet. Only with two buffers does the open request
        // carry a credit.
        if (bufferSize != nullptr && *bufferSize != 0) {
          *bufferSize = ptoh;
          MemBlockHandle b1 = allocBlock(port, std::max<uint32_t>(ptoh, 1));
          c.set32(mc::kBuffer0 + 4, b1);
          if (b1 == 0) {
            unlockBlock(port, recordBlock);
            DBGMSG(DBG_ERROR, "CHXOpenChannel: no memory (4)\r\n");
            return finish(failOpen(h, CHX_NO_MEMORY));
          }
          c.set8(mc::kBufferCount, 2);
          credits = 1;
        }
      }
      unlockBlock(port, recordBlock);
      // Eleven bytes: the six-byte header, the command, both sockets and the 16-bit credit count,
      // high byte first.
      uint8_t packet[11] = {0, 0, 0, 11, 0, 0, CHX_OPEN_CHANNEL, static_cast<uint8_t>(128 + slot), peripheralSocket, 0, 0};
      vel::storeBE16(packet + 9, credits);
      if (sendPacket(port, packet) != 1) {
        return finish(failOpen(h, CHX_OPEN_FAILED));
      }
      p.set8(ppi::kLastCommand, CHX_OPEN_CHANNEL);
      p.set8(kAwaitedHostSocket, static_cast<uint8_t>(128 + slot));
      int reply = receivePacket(port, static_cast<BYTE>(128 + slot), 0x81, false, settings().notBusyTimeout);
      if (reply == 1) {
        return finish(failOpen(h, CHX_NO_CHANNEL));
      }
      if (reply < 0) {
        failOpen(h, 0);
        return finish(CHX_OPEN_FAILED);
      }
      c = Record(lockBlock(port, recordBlock));
      // A good reply is not enough: the record, locked again after the exchange, must also show
      // the peer side as open.
      if (!c || c.u32(ch::kPeerOpen) != 1) {
        if (c) {
          unlockBlock(port, recordBlock);
        }
        return finish(failOpen(h, CHX_OPEN_FAILED));
      }
      // Set last, so a disconnect during the open is not announced to a client that has no open
      // channel yet.
      c.set32(ch::kClientOpen, 1);
      unlockBlock(port, recordBlock);
      unlockEverything(port, slot);
      return finish(1);
    }();
  }
  // Runs after the port lock is gone. A companion started just for this open is closed again if no
  // channel uses it.
  if (result < 0) {
    closeCompanionIfIdle();
  }
  return result;
}

int CHXRead(ChxChannelHandle handle, void* buffer, int length, WORD block, DWORD timeoutMs) {
  if (length < 0 || length > 0xFFFF) {
    return CHX_BAD_LENGTH;
  }
  return readChannel(handle, buffer, length, block, timeoutMs);
}

// Takes any non-negative length, where CHXRead stops at 65535.
int CHXRead64(ChxChannelHandle handle, void* buffer, int length, WORD block, DWORD timeoutMs) {
  if (length < 0) {
    return CHX_BAD_LENGTH;
  }
  return readChannel(handle, buffer, length, block, timeoutMs);
}

int CHXWrite(ChxChannelHandle handle, const void* data, int length, WORD block, DWORD timeoutMs) {
  if (length < 0 || length > 0xFFFF) {
    return CHX_BAD_LENGTH;
  }
  const int port = handle >> 8;
  if (!checkPortAndHsid(port, handle & 0xFF)) {
    return CHX_INVALID_HANDLE;
  }
  // The forced poll brings in waiting credits and data before the write, without pinging, and
  // counts in statistics slot 1.
  if (settings().forcePoll == 1) {
    pollPass(false, 1);
  }
  BYTE type = 0;
  {
    // This lock covers only the type lookup. It must end before the write starts, because a
    // blocking write waits for others to use the port.
    PortLock lock(port);
    if (!lock.rec() || lock.rec().u8(ppi::kUsed) == 0) {
      return CHX_INVALID_HANDLE;
    }
    type = channelType(port, (handle & 0xFF) - 128);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (type == CHX_STREAM_CHANNEL) {
    return streamWrite(handle, bytes, length, block, timeoutMs);
  }
  if (type == CHX_PACKET_CHANNEL) {
    // A null pointer is accepted for an empty packet only; on a stream it is the query for
    // writable space.
    if (bytes == nullptr && length != 0) {
      return CHX_BAD_ARGUMENT;
    }
    return packetWrite(handle, bytes, length, block);
  }
  return CHX_INVALID_HANDLE;
}

int CHXCloseChannel(ChxChannelHandle handle) {
  const int port = handle >> 8;
  if (!checkPortAndHsid(port, handle & 0xFF)) {
    return CHX_INVALID_HANDLE;
  }
  {
    PortLock lock(port);
    Record c = lockChannel(port, (handle & 0xFF) - 128);
    if (c) {
      // Cleared before closing, so closeChannel does not post a disconnect to the client that
      // asked for the close, even though notify is true.
      c.set32(ch::kClientOpen, 0);
      unlockChannel(port, (handle & 0xFF) - 128);
    }
  }
  int result = closeChannel(handle, true, true);
  closeCompanionIfIdle();
  return result;
}

int CHXPollChannels(WORD autoPing) { return pollPass(autoPing != 0, 2); }
// The caller chooses the statistics slot; pollPass rejects values above 2 by returning 0.
int CHXPollChannels2(WORD autoPing, WORD statisticsSlot) { return pollPass(autoPing != 0, statisticsSlot); }
