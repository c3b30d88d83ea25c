// Serves a PrinterSimulator on a Unix socket (the port's simulator socket),
// so that other processes reach the same printer through the port device
// layer. One thread per connection; each connection is one device handle.
#pragma once

#include "printer_sim.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::sim {

// A listening Unix socket at `socketPath` (its folder is created mode 0700,
// the socket is mode 0600; a stale socket file is replaced): its descriptor,
// or -1 with `error` set.
int listenOnSocket(const std::filesystem::path& socketPath, std::string& error);

class SimulatorServer {
public:
  // Listens on `socketPath` (its folder is created mode 0700, the socket is
  // mode 0600; a stale socket file is replaced). Null with `error` set when
  // the socket cannot be made.
  static std::unique_ptr<SimulatorServer> start(std::shared_ptr<PrinterSimulator> printer,
                                                const std::filesystem::path& socketPath,
                                                std::string& error);
  ~SimulatorServer();  // stops serving, ends every connection, removes the socket
  SimulatorServer(const SimulatorServer&) = delete;
  SimulatorServer& operator=(const SimulatorServer&) = delete;

  const std::filesystem::path& socketPath() const { return m_path; }
  // Connections being served now (finished ones are joined first).
  size_t liveWorkers();

private:
  SimulatorServer(std::shared_ptr<PrinterSimulator> printer, std::filesystem::path path, int listenFd,
                  int wakeRead, int wakeWrite);
  void acceptLoop();
  void serve(int fd);
  void reapFinished();

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<PrinterSimulator> m_printer;
  std::filesystem::path m_path;
  int m_listen;
  int m_wakeRead;
  int m_wakeWrite;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connectionCount{0};
  std::thread m_acceptor;
  std::mutex m_lock;
  std::vector<int> m_clients;
  std::vector<Worker> m_workers;
};

} // namespace vel::sim
