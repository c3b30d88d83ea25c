// The simulator's socket server.
#include "sim_server.h"

#include "platform/byte_order.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vel::sim {

namespace wire = vel::platform::sim_wire;

using wire::receiveAll;
using wire::sendAll;

// Prepares the folder, checks the path, clears a stale socket, then binds and listens. Each
// failure after the descriptor is made closes it again, so the caller owns a descriptor only when
// the result is not -1.
int listenOnSocket(const std::filesystem::path& socketPath, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(socketPath.parent_path(), ec);
  ::chmod(socketPath.parent_path().c_str(), 0700);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socketPath.string();
  // The closing zero needs a place too, so a path exactly as long as sun_path is already too long.
  if (p.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + p;
    return -1;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Only a socket is replaced; anything else in its place is an error.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is not taken for a socket and bind then
  // fails on it.
  if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(p.c_str());
  }
  // bind creates the socket file under the current umask, so 0077 gives it its narrow mode from
  // the first moment. The umask belongs to the whole process and is put back at once.
  mode_t old = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    error = "bind " + p + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<SimulatorServer> SimulatorServer::start(std::shared_ptr<PrinterSimulator> printer,
                                                        const std::filesystem::path& socketPath,
                                                        std::string& error) {
  const int fd = listenOnSocket(socketPath, error);
  if (fd < 0) {
    return nullptr;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // The accept thread starts only after the object is complete. Its raw pointer stays valid
  // because the destructor joins that thread.
  std::unique_ptr<SimulatorServer> server(
      new SimulatorServer(std::move(printer), socketPath, fd, pipeFds[0], pipeFds[1]));
  server->m_acceptor = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

SimulatorServer::SimulatorServer(std::shared_ptr<PrinterSimulator> printer, std::filesystem::path path,
                                 int listenFd, int wakeRead, int wakeWrite)
    : m_printer(std::move(printer)), m_path(std::move(path)), m_listen(listenFd), m_wakeRead(wakeRead),
      m_wakeWrite(wakeWrite) {}

// The order matters: the acceptor ends first, so no worker can be added, then the connections are
// shut down, and then the workers are joined.
SimulatorServer::~SimulatorServer() {
  m_stopping = true;
  // poll waits without a time limit, so the flag alone would not be noticed; a byte in the pipe
  // wakes it.
  uint8_t b = 1;
  (void)!::write(m_wakeWrite, &b, 1);
  m_acceptor.join();
  {
    // Released before the joins, because each worker takes m_lock at the end of serve() and would
    // otherwise never finish. The sockets are only shut down here; each worker closes its own.
    std::lock_guard lock(m_lock);
    for (int fd : m_clients) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // A worker may be waiting inside the printer (a stall, a read time-out).
  m_printer->releaseStall();
  for (Worker& w : m_workers) {
    w.thread.join();
  }
  ::close(m_listen);
  ::close(m_wakeRead);
  ::close(m_wakeWrite);
  ::unlink(m_path.c_str());
}

void SimulatorServer::acceptLoop() {
  while (!m_stopping) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard lock(m_lock);
    reapFinished();
    // Listed before its thread starts, so that serve() finds the descriptor to remove however soon
    // the connection ends.
    m_clients.push_back(client);
    // Shared by the thread and its Worker entry. It is set after serve() has returned and let go
    // of m_lock, so reapFinished() can join under that lock without a deadlock.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back(Worker{std::thread([this, client, done] {
                                 serve(client);
                                 *done = true;
                               }),
                               done});
  }
}

// Under m_lock: joins the workers whose connection has ended, so a long-lived
// server keeps no thread (and no stack) per past connection.
void SimulatorServer::reapFinished() {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (*it->done) {
      it->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SimulatorServer::liveWorkers() {
  std::lock_guard lock(m_lock);
  reapFinished();
  return m_workers.size();
}

// Runs one connection on its own thread: verdict first, then one reply per request, until the peer
// leaves, a request breaks the limits or the server stops.
void SimulatorServer::serve(int fd) {
  PrinterSimulator::setCurrentConnection(++m_connectionCount);
  // The device's verdict on the connection goes back first: a refused
  // connection ends here, and the host's open fails.
  const DWORD verdict = m_printer->connect();
  uint8_t answer[wire::kConnectAnswer];
  storeLE32(answer, verdict);
  // If the verdict is good but cannot be sent, the loop is skipped, yet disconnect() below still
  // matches the connect().
  const bool connected = verdict == 0 && sendAll(fd, answer, sizeof answer);
  if (verdict != 0) {
    sendAll(fd, answer, sizeof answer);
  }
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  while (connected && !m_stopping) {
    uint8_t head[wire::kRequestHeader];
    if (!receiveAll(fd, head, sizeof head)) {
      break;
    }
    // The header is one byte of operation followed by three little-endian words at offsets 1, 5
    // and 9.
    uint8_t op = head[0];
    uint32_t arg = loadLE32(head + 1);
    uint32_t inLength = loadLE32(head + 5);
    uint32_t capacity = loadLE32(head + 9);
    // Requests are checked against their own limits before anything is read.
    if (inLength > wire::kMaxTransfer || capacity > wire::kMaxTransfer) {
      break;
    }
    in.resize(inLength);
    if (!receiveAll(fd, in.data(), inLength)) {
      break;
    }
    // Cleared for each request, so bytes of an earlier answer cannot go out again.
    out.assign(capacity, 0);
    DWORD error = 0;
    DWORD count = 0;
    uint32_t outLength = 0;
    // `arg` depends on the operation: for kControl it is the control code. An unknown operation
    // gets an error reply and the connection goes on.
    if (op == wire::kWrite) {
      error = m_printer->write(in, count, arg);
    } else if (op == wire::kRead) {
      error = m_printer->read(out, count, arg);
      outLength = count;
    } else if (op == wire::kControl) {
      error = m_printer->control(arg, in, out, count);
      outLength = count;
    } else if (op == wire::kConfigure) {
      error = m_printer->configure(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    } else {
      error = ERROR_INVALID_FUNCTION;
    }
    uint8_t reply[wire::kResponseHeader];
    storeLE32(reply, error);
    storeLE32(reply + 4, count);
    // Differs from the count for a write: a write cut short at 2 bytes reports count 2 with no
    // data following.
    storeLE32(reply + 8, outLength);
    if (!sendAll(fd, reply, sizeof reply) || !sendAll(fd, out.data(), outLength)) {
      break;
    }
  }
  if (verdict == 0) {
    m_printer->disconnect();
  }
  // The descriptor leaves the list before it is closed, both under the lock, so the destructor
  // cannot shut down a number that has since been reused.
  std::lock_guard lock(m_lock);
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), fd), m_clients.end());
  ::close(fd);
}

} // namespace vel::sim
