// The message channel between processes (see window_channel.h).
//
// Datagrams are fixed headers followed by at most kMaxPayload UTF-16
// characters. The receiver checks each against its own length and accepts
// only datagrams whose kernel-given sender credentials carry our own user id
// (the folder is private already; this keeps a stray socket from counting).
#include "window_channel.h"

#include "platform/folders.h"
#include "platform/win_error.h"
#include "platform/window.h"
#include "window_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vel::platform::detail::channel {
namespace {

constexpr uint32_t kWireMagic = 0x4d575656;  // "VVWM"
constexpr uint16_t kWireVersion = 1;
constexpr uint32_t kFlagFailed = 1;
// Set apart from the length, so that an empty payload differs from none.
constexpr uint32_t kFlagPayload = 2;

// Copied to and from the socket byte for byte, so both ends need the same layout. The field order
// leaves no hidden padding, and the assertion below catches a change in size.
struct WireHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;
  uint32_t hwnd;
  int32_t tid;
  uint32_t msg;
  uint32_t flags;
  uint64_t wParam;
  int64_t lParam;
  uint64_t seq;
  int64_t result;
  uint64_t senderStart;
  uint32_t payloadChars;
  uint32_t reserved;
};
static_assert(sizeof(WireHeader) == 72);
constexpr size_t kMaxDatagram = sizeof(WireHeader) + kMaxPayload * sizeof(char16_t);

// startedFor is the pid that opened the sockets, or 0 before the first start. A forked child sees
// a pid that is not its own and so knows the channel is not its to use.
struct ChannelState {
  std::mutex m;
  pid_t startedFor = 0;
  int receiveFd = -1;
  int sendFd = -1;
  std::string path;
  bool exitHandler = false;
};

ChannelState* g_channel = nullptr;

ChannelState& channelState() {
  // The static initialiser allocates the first state exactly once, even with several threads.
  // Later calls follow g_channel, which resetAfterFork may have pointed elsewhere.
  static ChannelState* first = g_channel = new ChannelState;  // used by the exit handler
  (void)first;
  return *g_channel;
}

// The start value joins the pid so that a reused pid gets another name: pid 812 with start 5000
// gives "w812.5000".
std::string socketName(const ProcessKey& p) {
  return "w" + std::to_string(p.pid) + "." + std::to_string(p.start);
}

bool socketAddress(const ProcessKey& p, sockaddr_un* addr, socklen_t* length) {
  std::string path = (runtimeFolder() / socketName(p)).string();
  // A path that does not fit with its terminator is refused rather than cut, since a cut path
  // would name another socket.
  if (path.size() >= sizeof(addr->sun_path)) {
    return false;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Removes the sockets of processes that died without cleaning up.
void sweepStaleSockets() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(runtimeFolder(), ec)) {
    std::string name = entry.path().filename().string();
    // The shortest name that can parse is 'w', a digit, a dot and a digit. Names that do not match
    // the pattern completely are skipped, so other files in the folder survive.
    if (name.size() < 4 || name[0] != 'w') {
      continue;
    }
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + 1, &end, 10);
    if (end == nullptr || *end != '.') {
      continue;
    }
    char* end2 = nullptr;
    unsigned long long start = std::strtoull(end + 1, &end2, 10);
    if (end2 == nullptr || *end2 != 0) {
      continue;
    }
    if (!processAlive({static_cast<int32_t>(pid), start})) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

void atExit() {
  ChannelState& c = channelState();
  if (c.startedFor != ::getpid()) {
    return;  // a forked child: the socket is its parent's
  }
  ::unlink(c.path.c_str());
  window_table::releaseProcess();
}

// Takes the pid from the kernel's credentials and only the start value from the header. The switch
// needs no default, because receiveLoop has already checked the range of kind.
void handleDatagram(const WireHeader& h, std::u16string_view payload, const ucred& cred) {
  ProcessKey from{cred.pid, h.senderStart};
  bool hasPayload = (h.flags & kFlagPayload) != 0;
  switch (static_cast<Kind>(h.kind)) {
  case Kind::Post:
    deliverRemotePost(h.hwnd, 0, h.msg, h.wParam, h.lParam, payload, hasPayload);
    break;
  case Kind::PostThread:
    deliverRemotePost(0, h.tid, h.msg, h.wParam, h.lParam, payload, hasPayload);
    break;
  case Kind::Send:
  case Kind::Notify:
    deliverRemoteSend(from, h.seq, h.hwnd, h.msg, h.wParam, h.lParam, payload, hasPayload,
                      static_cast<Kind>(h.kind) == Kind::Notify);
    break;
  case Kind::Reply:
    deliverRemoteReply(h.seq, h.result, (h.flags & kFlagFailed) != 0);
    break;
  }
}

// Runs on its own detached thread and handles one datagram to the end before reading the next. Bad
// datagrams are dropped without a reply; a receive error other than EINTR ends the loop.
void receiveLoop(int fd) {
  alignas(WireHeader) unsigned char buffer[kMaxDatagram];
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
  const uid_t self = ::getuid();
  for (;;) {
    iovec iov{buffer, sizeof buffer};
    // Built afresh each round, because recvmsg overwrites the control length and flags with what
    // it received.
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // MSG_TRUNC means the datagram was larger than the buffer, and MSG_CTRUNC that the credentials
    // may be incomplete.
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<size_t>(n) < sizeof(WireHeader)) {
      continue;
    }
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    if (cred == nullptr || cred->uid != self) {
      continue;
    }
    WireHeader h;
    std::memcpy(&h, buffer, sizeof h);
    // The character count is bounded first, then the size must match exactly: 3 characters need 72
    // + 6 = 78 bytes. Without this the payload copy below could read past what arrived.
    if (h.magic != kWireMagic || h.version != kWireVersion || h.payloadChars > kMaxPayload ||
        static_cast<size_t>(n) != sizeof h + h.payloadChars * sizeof(char16_t) ||
        h.kind < static_cast<uint16_t>(Kind::Post) || h.kind > static_cast<uint16_t>(Kind::Reply)) {
      continue;
    }
    std::u16string payload(h.payloadChars, u'\0');
    if (h.payloadChars != 0) {
      std::memcpy(payload.data(), buffer + sizeof h, h.payloadChars * sizeof(char16_t));
    }
    handleDatagram(h, payload, *cred);
  }
}

} // namespace

// Leaves the old state untouched instead of clearing it, because its mutex may have been held at
// the fork by a thread that does not exist in the child.
void resetAfterFork() {
  g_channel = new ChannelState;
}

// Opens the sockets and the receiving thread once per process; later calls return at once.
// startedFor is set only after everything succeeded, so a failed start is tried again on the next
// call.
bool ensureStarted() {
  ChannelState& c = channelState();
  std::lock_guard lock(c.m);
  pid_t pid = ::getpid();
  if (c.startedFor == pid) {
    return true;
  }
  // First use in this process (or in a forked child, which owns nothing of
  // its parent's channel).
  sweepStaleSockets();
  sockaddr_un addr{};
  socklen_t length = 0;
  if (!socketAddress(selfProcess(), &addr, &length)) {
    return false;
  }
  int rfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::unlink(addr.sun_path);
  // The path was unlinked just before because bind fails on an existing one. SO_PASSCRED makes the
  // kernel attach the sender's credentials; without them receiveLoop would drop every datagram.
  if (rfd < 0 || sfd < 0 || ::bind(rfd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::setsockopt(rfd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    if (rfd >= 0) {
      ::close(rfd);
    }
    if (sfd >= 0) {
      ::close(sfd);
    }
    return false;
  }
  ::chmod(addr.sun_path, 0600);
  c.receiveFd = rfd;
  c.sendFd = sfd;
  c.path = addr.sun_path;
  c.startedFor = pid;
  // The thread gets its descriptor as an argument, so it never needs the channel lock held here.
  std::thread(receiveLoop, rfd).detach();
  if (!c.exitHandler) {
    c.exitHandler = true;
    std::atexit(atExit);
  }
  return true;
}

// Returns 0 or a Windows error code and leaves the last error to the caller. Success means the
// datagram was queued at the peer's socket, not that its message was handled.
DWORD sendTo(const ProcessKey& to, const Outgoing& m) {
  if (!ensureStarted()) {
    return ERROR_GEN_FAILURE;
  }
  sockaddr_un addr{};
  socklen_t length = 0;
  if (to.pid <= 0 || !socketAddress(to, &addr, &length)) {
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  // Longer payloads are cut to kMaxPayload, which keeps the datagram within the buffer and within
  // what the receiver accepts.
  size_t chars = m.hasPayload ? std::min(m.payload.size(), kMaxPayload) : 0;
  WireHeader h{};
  h.magic = kWireMagic;
  h.version = kWireVersion;
  h.kind = static_cast<uint16_t>(m.kind);
  h.hwnd = m.hwnd;
  h.tid = m.tid;
  h.msg = m.msg;
  h.flags = (m.failed ? kFlagFailed : 0) | (m.hasPayload ? kFlagPayload : 0);
  h.wParam = m.wParam;
  h.lParam = m.lParam;
  h.seq = m.seq;
  h.result = m.result;
  // Together with the pid from the credentials this gives the receiver the full key of the sender,
  // which is also what names a socket to reply to.
  h.senderStart = selfProcess().start;
  h.payloadChars = static_cast<uint32_t>(chars);
  unsigned char buffer[kMaxDatagram];
  std::memcpy(buffer, &h, sizeof h);
  if (chars != 0) {
    std::memcpy(buffer + sizeof h, m.payload.data(), chars * sizeof(char16_t));
  }
  int fd = channelState().sendFd;
  for (;;) {
    // MSG_DONTWAIT turns a full peer queue into EAGAIN instead of blocking the caller.
    ssize_t n = ::sendto(fd, buffer, sizeof h + chars * sizeof(char16_t),
                         MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
    if (n >= 0) {
      return 0;
    }
    switch (errno) {
    case EINTR:
      continue;
    case EAGAIN:
    case ENOBUFS:
      // The message is dropped here, not kept for later, so trying again is up to the caller.
      return ERROR_NOT_ENOUGH_QUOTA;
    case ENOENT:
    case ECONNREFUSED:
      // Nothing is listening at the path. The file is removed only if the process is gone; a live
      // peer's path is left alone.
      if (!processAlive(to)) {
        ::unlink(addr.sun_path);  // left behind by a crashed peer
      }
      return ERROR_INVALID_WINDOW_HANDLE;
    default:
      return ERROR_GEN_FAILURE;
    }
  }
}

} // namespace vel::platform::detail::channel
