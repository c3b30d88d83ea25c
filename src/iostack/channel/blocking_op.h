// Private to velchannel: blocking reads and writes wait in a hidden window
// of their own ("velshadow_WndClass") whose procedure moves the bytes as
// polls announce data or credit. The window's extra bytes hold a pointer to
// the operation (the window lives in this process only); nothing of it
// reaches shared memory.
#pragma once

#include "channel_internal.h"

#include <cstdint>

namespace vel::chx {

struct BlockingOp {
  enum class Kind { StreamRead, StreamWrite, PacketRead };
  BlockingOp(ChxChannelHandle h, uint8_t* a, int64_t n, Kind k) : handle(h), address(a), count(n), kind(k) {}
  ChxChannelHandle handle;
  uint8_t* address;  // the caller's buffer or data, advanced as bytes move
  int64_t count;     // bytes still to move
  Kind kind;
  bool done = false;  // the channel went or a transfer failed
  bool packetArrived = false;
};

// Runs the wait: creates the window, sets the channel's blocking window,
// pumps its messages (and polls the port when none are waiting) until the
// transfer is complete, the done flag is set or the time-out (0xFFFFFFFF:
// none) passes. 0 when complete; -6 when done early; -16 on time-out; -19
// when no window can be made. `sendFirst` hands the window one CHX_READ_STREAM
// at once.
int runBlocking(BlockingOp& op, DWORD timeoutMs, bool sendFirst);

HWND createCallbackWindow();
uint16_t packetSizeOfChannel(int port, const Record& channel);
int readChannel(ChxChannelHandle handle, void* buffer, int64_t length, WORD block, DWORD timeoutMs);

} // namespace vel::chx
