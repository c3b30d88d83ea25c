// The network printer's socket server.
#include "net_printer.h"

#include "net_wire.h"
#include "sim_server.h"

#include "platform/byte_order.h"
#include "platform/port_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::sim {

namespace wire = vel::platform::sim_wire;

// The acceptor starts only once the object is fully built on the heap, so the raw pointer it
// captures stays valid until the destructor joins the thread.
std::unique_ptr<NetworkPrinter> NetworkPrinter::start(const std::filesystem::path& socketPath, uint8_t statusLevel,
                                                      std::string& error) {
  const int fd = listenOnSocket(socketPath, error);
  if (fd < 0) {
    return nullptr;
  }
  std::unique_ptr<NetworkPrinter> printer(new NetworkPrinter(socketPath, fd, statusLevel));
  printer->m_acceptor = std::thread([p = printer.get()] { p->acceptLoop(); });
  return printer;
}

NetworkPrinter::NetworkPrinter(std::filesystem::path path, int listenFd, uint8_t level)
    : m_path(std::move(path)), m_listen(listenFd), m_level(level) {}

// The order matters. With the acceptor joined first, m_clients and m_threads gain no new entries;
// shutting the client sockets then wakes threads blocked on them, and each is joined. m_lock must
// not be held during the joins, because serve() takes it on its way out.
NetworkPrinter::~NetworkPrinter() {
  m_stopping = true;
  ::shutdown(m_listen, SHUT_RDWR);
  m_acceptor.join();
  dropConnections();
  for (std::thread& t : m_threads) {
    t.join();
  }
  ::close(m_listen);
  ::unlink(m_path.c_str());
}

// Only shuts the sockets down. serve() closes its own descriptor under the same lock that takes it
// off the list, so a reused descriptor number is not hit here.
void NetworkPrinter::dropConnections() {
  std::lock_guard lock(m_lock);
  for (int fd : m_clients) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void NetworkPrinter::acceptLoop() {
  while (!m_stopping) {
    pollfd p{m_listen, POLLIN, 0};
    // The 20 ms limit lets the loop notice m_stopping when nobody connects.
    if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
      continue;
    }
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard lock(m_lock);
    m_clients.push_back(client);
    m_threads.emplace_back([this, client] { serve(client); });
  }
}

// A 3-byte packet goes out as 00 03 and then its bytes.
bool NetworkPrinter::sendFrame(int fd, const std::vector<uint8_t>& packet) {
  uint8_t head[2];
  vel::storeBE16(head, static_cast<uint16_t>(packet.size()));
  return wire::sendAll(fd, head, 2) && wire::sendAll(fd, packet.data(), packet.size());
}

void NetworkPrinter::serve(int fd) {
  bool open = true;
  bool client = false;  // a status query's connection takes no traps
  while (open && !m_stopping) {
    // Traps go out as the agent has them; a request is answered at once.
    std::vector<std::vector<uint8_t>> traps;
    if (client) {
      withAgent([&](MgmtAgent& a) { traps = a.takeOutgoing(); });
    }
    for (const auto& t : traps) {
      open = open && sendFrame(fd, t);
    }
    pollfd p{fd, POLLIN, 0};
    // Waits at most 5 ms, so an idle connection soon returns to look for traps.
    if (!open || ::poll(&p, 1, 5) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    uint8_t head[2];
    if (!wire::receiveAll(fd, head, 2)) {
      break;
    }
    const size_t n = vel::loadBE16(head);
    std::vector<uint8_t> packet(n);
    if (n == 0 || n > vel::net_wire::kMaxFrame || !wire::receiveAll(fd, packet.data(), n)) {
      break;  // a frame the printer cannot take ends the connection
    }
    // Answered without the agent, and `client` stays as it was.
    if (n == 1 && packet[0] == vel::net_wire::kStatusQuery) {
      open = sendFrame(fd, {m_level});
      continue;
    }
    client = true;
    std::vector<std::vector<uint8_t>> replies;
    // The agent's lock is released before sending, so a slow reader does not hold up the agent.
    withAgent([&](MgmtAgent& a) { replies = a.handle(packet); });
    for (const auto& r : replies) {
      open = open && sendFrame(fd, r);
    }
  }
  std::lock_guard lock(m_lock);
  std::erase(m_clients, fd);
  ::close(fd);
}

} // namespace vel::sim
