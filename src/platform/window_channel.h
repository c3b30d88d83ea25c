// The message channel between processes: one datagram socket per process in
// the runtime folder (mode 0700), named after the process id and start time,
// so a crashed process leaves at most a stale file that nobody can mistake for
// a live peer. A receiving thread per process hands what arrives to the
// queues of its threads.
#pragma once

#include "window_table.h"

#include <string_view>

namespace vel::platform::detail::channel {

enum class Kind : uint16_t {
  Post = 1,        // to a window
  PostThread = 2,  // to a thread
  Send = 3,        // to a window, answered by a Reply
  Notify = 4,      // sent, no answer
  Reply = 5,
};

struct Outgoing {
  Kind kind = Kind::Post;
  HWND hwnd = 0;
  int32_t tid = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  uint64_t seq = 0;
  LRESULT result = 0;
  bool failed = false;
  std::u16string_view payload;  // text carried for lParam
  bool hasPayload = false;
};

// Longest text carried with a message, in characters.
inline constexpr size_t kMaxPayload = 1024;

// In a forked child: forgets the parent's channel.
void resetAfterFork();

// Opens this process's socket and starts its receiving thread (once).
bool ensureStarted();
// Sends one datagram; 0 or a Win32 error: ERROR_INVALID_WINDOW_HANDLE when the
// peer has gone, ERROR_NOT_ENOUGH_QUOTA when its socket is full.
DWORD sendTo(const ProcessKey& to, const Outgoing& m);

} // namespace vel::platform::detail::channel
