// velremote: the network management library through which the core reaches
// the management objects of a printer on a network port. This stand-in
// speaks to a network printer on the port's socket (net_wire.h): requests
// and replies in the management protocol's own format, traps sent unasked.
// Objects are named by the core's object ids: the object's index in the
// core's object table in the low 12 bits (the binder's id above them).
//
// Each registration is one connection with a reader thread. Replies go to
// the waiting request; traps of watched objects are kept (the latest value
// per object) and the client is told once per batch through a relay window
// of the registering thread, so its callback runs there (high word of
// lParam: the handle; low word: 0 changes waiting, 1 link lost).
#include "net_wire.h"

#include "core/dsq_binder.h"
#include "dsq_message.h"

#include "platform/byte_order.h"
#include "platform/port_device.h"
#include "platform/window.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace wire = vel::platform::sim_wire;
using Bytes = std::vector<uint8_t>;

constexpr UINT kRelayMessage = 0x8000 + 77;
constexpr auto kReplyWait = std::chrono::milliseconds(5000);
const char kRelayClass[] = "velremote_Relay";

struct Trap {
  BYTE type = 0;
  Bytes value;
};

struct Client {
  int fd = -1;
  WORD handle = 0;
  DsqTrapCallback callback = nullptr;
  HWND relay = 0;
  std::thread reader;
  std::mutex requestLock;  // one request and its reply at a time
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<Bytes> replies;
  std::map<WORD, Trap> traps;       // by object id
  std::map<WORD, WORD> watched;     // table index -> the object id it was enabled with
  bool told = false;
  bool lost = false;
};

std::mutex g_lock;
std::map<WORD, std::shared_ptr<Client>> g_clients;

std::shared_ptr<Client> clientOf(WORD handle) {
  std::lock_guard guard(g_lock);
  auto it = g_clients.find(handle);
  return it == g_clients.end() ? nullptr : it->second;
}

constexpr WORD kIndexBits = 0x0FFF;
constexpr WORD kEntries = 38;

// The identifier of an object of the core's table (without its item head).
std::span<const BYTE> identifierOf(WORD objectId) {
  const WORD index = objectId & kIndexBits;
  for (DWORD table : {1u, 2u, 4u, 16u, 32u, 64u, 128u}) {
    const DSQObjectTableEntry* t = DSQObjectTable(table);
    if (t != nullptr && index < kEntries && t[index].identifier != nullptr && t[index].length > 2) {
      return {t[index].identifier + 2, static_cast<size_t>(t[index].length - 2)};
    }
  }
  return {};
}

int objectOf(std::span<const BYTE> id) {
  for (WORD i = 0; i < kEntries; ++i) {
    std::span<const BYTE> known = identifierOf(i);
    if (!known.empty() && known.size() == id.size() && std::memcmp(known.data(), id.data(), id.size()) == 0) {
      return i;
    }
  }
  return -1;
}

int connectTo(const WCHAR* port) {
  if (port == nullptr) {
    return -1;
  }
  const std::string path = vel::net_wire::printerSocket(port).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendFrame(int fd, std::span<const BYTE> packet) {
  uint8_t head[2];
  vel::storeBE16(head, static_cast<uint16_t>(packet.size()));
  return wire::sendAll(fd, head, 2) && wire::sendAll(fd, packet.data(), packet.size());
}

bool receiveFrame(int fd, Bytes& packet) {
  uint8_t head[2];
  if (!wire::receiveAll(fd, head, 2)) {
    return false;
  }
  const size_t n = vel::loadBE16(head);
  packet.resize(n);
  return n > 0 && n <= vel::net_wire::kMaxFrame && wire::receiveAll(fd, packet.data(), n);
}

void tell(Client& c, WORD event) {
  if (c.relay != 0 && IsWindow(c.relay)) {
    PostMessageA(c.relay, kRelayMessage, 0, static_cast<LPARAM>(static_cast<DWORD>(c.handle) << 16 | event));
  }
}

// A trap from the printer: the watched objects' latest values are kept and
// the client is told once until it has read them all.
void takeTrap(Client& c, std::span<const BYTE> packet) {
  bool kept = false;
  {
    std::lock_guard guard(c.lock);
    vel::dsq::forEachGroup(packet, 1, [&](std::span<const BYTE> id, const vel::dsq::Item& value) {
      const int index = objectOf(id);
      auto w = index < 0 ? c.watched.end() : c.watched.find(static_cast<WORD>(index));
      if (w != c.watched.end()) {
        c.traps[w->second] = Trap{value.type, Bytes(packet.begin() + value.at, packet.begin() + value.end())};
        kept = true;
      }
    });
    kept = kept && !c.told;
    if (kept) {
      c.told = true;
    }
  }
  const BYTE answer[] = {TRAP_REPLY, 0x00};
  sendFrame(c.fd, answer);
  if (kept) {
    tell(c, DSQ_EVENT_TRAP);
  }
}

void readLoop(std::shared_ptr<Client> c) {
  Bytes packet;
  while (receiveFrame(c->fd, packet)) {
    if (packet[0] == TRAP_REQUEST) {
      takeTrap(*c, packet);
      continue;
    }
    std::lock_guard guard(c->lock);
    c->replies.push_back(packet);
    c->arrived.notify_all();
  }
  {
    std::lock_guard guard(c->lock);
    c->lost = true;
    c->arrived.notify_all();
  }
  tell(*c, DSQ_EVENT_LINK_LOST);
}

// One request and its reply. With `parts` the reply is examined as the
// manager examines a get's (parseReply's result); without, only its status
// byte counts.
int exchange(Client& c, Bytes request, Bytes& reply, vel::dsq::ReplyParts* parts) {
  std::lock_guard one(c.requestLock);
  {
    std::lock_guard guard(c.lock);
    c.replies.clear();  // a late reply answers nothing
    if (c.lost) {
      return DSQ_LINK_LOST;
    }
  }
  if (!sendFrame(c.fd, request)) {
    return DSQ_LINK_LOST;
  }
  std::unique_lock guard(c.lock);
  if (!c.arrived.wait_for(guard, kReplyWait, [&] { return !c.replies.empty() || c.lost; })) {
    return DSQ_TIME_OUT;
  }
  if (c.replies.empty()) {
    return DSQ_LINK_LOST;
  }
  reply = std::move(c.replies.front());
  c.replies.pop_front();
  if (reply[0] != (request[0] | 0x80) || reply.size() < 2) {
    return DSQ_BAD_REPLY;
  }
  if (parts != nullptr) {
    return vel::dsq::parseReply(reply, *parts);
  }
  return reply[1] >= 0x80 ? vel::dsq::statusCode(reply[1]) : DSQ_SUCCESS;
}

// A request of `code` for an object of the client `handle`.
int request(WORD handle, BYTE code, WORD objectId, Bytes& reply, vel::dsq::ReplyParts* parts) {
  std::shared_ptr<Client> c = clientOf(handle);
  std::span<const BYTE> id = identifierOf(objectId);
  if (c == nullptr || id.empty()) {
    return DSQ_BAD_ARGUMENT;
  }
  BYTE buffer[64];
  const int n = vel::dsq::buildRequest(code, id, buffer, sizeof buffer);
  if (n < 0) {
    return n;
  }
  return exchange(*c, Bytes(buffer, buffer + n), reply, parts);
}

int simpleRequest(WORD handle, BYTE code, WORD objectId) {
  Bytes reply;
  return request(handle, code, objectId, reply, nullptr);
}

LRESULT relayProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != kRelayMessage) {
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  std::shared_ptr<Client> c = clientOf(static_cast<WORD>(static_cast<DWORD>(lParam) >> 16));
  if (c != nullptr && c->relay == hwnd && c->callback != nullptr) {
    c->callback(static_cast<WORD>(wParam), static_cast<DWORD>(lParam));
  }
  return 0;
}

} // namespace

VEL_EXPORT int32_t NetRegister(DsqTrapCallback callback, WORD* handle, const WCHAR* port) {
  if (handle == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  *handle = 0;
  auto c = std::make_shared<Client>();
  c->fd = connectTo(port);
  if (c->fd < 0) {
    return DSQ_CHANNEL_FAILED;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = relayProc;
  wc.lpszClassName = kRelayClass;
  RegisterClassA(&wc);  // already there after the first registration
  c->relay = CreateWindowExA(0, kRelayClass, "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  c->callback = callback;
  {
    std::lock_guard guard(g_lock);
    for (WORD h = 1; h != 0; ++h) {
      if (g_clients.count(h) == 0) {
        c->handle = h;
        break;
      }
    }
    g_clients[c->handle] = c;
  }
  c->reader = std::thread(readLoop, c);
  *handle = c->handle;
  return DSQ_SUCCESS;
}

VEL_EXPORT void NetUnRegister(WORD handle) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard guard(g_lock);
    auto it = g_clients.find(handle);
    if (it == g_clients.end()) {
      return;
    }
    c = it->second;
    g_clients.erase(it);
  }
  ::shutdown(c->fd, SHUT_RDWR);
  c->reader.join();
  ::close(c->fd);
  if (c->relay != 0 && IsWindow(c->relay)) {
    DestroyWindow(c->relay);
  }
}

VEL_EXPORT int32_t NetReadTrap(WORD handle, WORD* clientValue, void* buffer, int32_t size, int32_t* length,
                               BYTE* type) {
  std::shared_ptr<Client> c = clientOf(handle);
  if (c == nullptr || length == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  std::lock_guard guard(c->lock);
  if (c->traps.empty()) {
    c->told = false;  // the next change is told again
    return 0;
  }
  auto first = c->traps.begin();
  const int n = vel::dsq::decodeValue(first->second.type, first->second.value, static_cast<BYTE*>(buffer), size);
  if (clientValue != nullptr) {
    *clientValue = first->first;
  }
  if (type != nullptr) {
    *type = first->second.type;
  }
  c->traps.erase(first);
  if (n < 0) {
    return n;
  }
  *length = n;
  return 1;
}

VEL_EXPORT int32_t NetGetObjectValue(WORD handle, WORD objectId, BYTE* buffer, int32_t size, BYTE* type,
                                     int32_t* length) {
  if (length == nullptr) {
    return DSQ_BAD_ARGUMENT;
  }
  Bytes reply;
  vel::dsq::ReplyParts parts;
  const int rc = request(handle, DSQ_GET_REQUEST, objectId, reply, &parts);
  if (rc < 0) {
    return rc;
  }
  const int got = vel::dsq::decodeValue(parts.value.type, std::span<const BYTE>(reply).subspan(parts.value.at, parts.value.length),
                                        buffer, size);
  if (got < 0) {
    return got;
  }
  if (type != nullptr) {
    *type = parts.value.type;
  }
  *length = got;
  return got;
}

VEL_EXPORT int32_t NetEnableNotification(WORD handle, WORD objectId) {
  const int rc = simpleRequest(handle, DSQ_ENABLE_TRAP_REQUEST, objectId);
  if (std::shared_ptr<Client> c = clientOf(handle); c != nullptr && rc >= 0) {
    std::lock_guard guard(c->lock);
    c->watched[objectId & kIndexBits] = objectId;
  }
  return rc < 0 ? rc : DSQ_SUCCESS;
}

VEL_EXPORT int32_t NetDisableNotification(WORD handle, WORD objectId) {
  if (std::shared_ptr<Client> c = clientOf(handle); c != nullptr) {
    std::lock_guard guard(c->lock);
    c->watched.erase(objectId & kIndexBits);
    c->traps.erase(objectId);
  }
  const int rc = simpleRequest(handle, DSQ_DISABLE_TRAP_REQUEST, objectId);
  return rc < 0 ? rc : DSQ_SUCCESS;
}

VEL_EXPORT WORD NetStatus(const WCHAR* port) {
  const int fd = connectTo(port);
  if (fd < 0) {
    return 0;
  }
  const BYTE query[] = {vel::net_wire::kStatusQuery};
  Bytes answer;
  const bool ok = sendFrame(fd, query) && receiveFrame(fd, answer) && answer.size() == 1;
  ::close(fd);
  return ok && answer[0] <= 2 ? answer[0] : 0;
}
