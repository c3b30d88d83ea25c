// A network printer for the network management library's stand-in
// (velremote): the simulator's management agent served on a Unix socket in
// the frames of net_wire.h. Each connection is one client of the library;
// the agent's traps go to every connection.
#pragma once

#include "mgmt_agent.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::sim {

class NetworkPrinter {
public:
  // Serves on `socketPath` (folder mode 0700, socket 0600; a stale socket
  // is replaced), offering `statusLevel` to status queries. Null with
  // `error` set when the socket cannot be made.
  static std::unique_ptr<NetworkPrinter> start(const std::filesystem::path& socketPath, uint8_t statusLevel,
                                               std::string& error);
  ~NetworkPrinter();  // stops serving and ends every connection
  NetworkPrinter(const NetworkPrinter&) = delete;
  NetworkPrinter& operator=(const NetworkPrinter&) = delete;

  template <class Fn>
  void withAgent(Fn fn) {
    std::lock_guard guard(m_agentLock);
    fn(m_agent);
  }
  // The printer leaves the network: every connection ends (new ones are
  // still taken).
  void dropConnections();

private:
  NetworkPrinter(std::filesystem::path path, int listenFd, uint8_t level);
  void acceptLoop();
  void serve(int fd);
  bool sendFrame(int fd, const std::vector<uint8_t>& packet);

  std::filesystem::path m_path;
  int m_listen;
  uint8_t m_level;
  std::atomic<bool> m_stopping{false};
  std::mutex m_agentLock;
  MgmtAgent m_agent;
  std::mutex m_lock;
  std::vector<int> m_clients;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

} // namespace vel::sim
