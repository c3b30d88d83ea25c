// velprinter-sim: serves simulated printers on the ports' simulator sockets
// in the runtime folder until it is terminated (SIGTERM, SIGINT) or its
// standard input reaches its end when --until-eof is given.
//
//   velprinter-sim [--port LPT1]... [--model TEXT] [--manufacturer TEXT]
//                  [--command-set TEXT] [--record FILE] [--until-eof]
//
// Prints "ready" and the socket paths on one line once every port listens.
// --record appends every byte the host sends to FILE as it arrives. Each
// printer speaks the multi-channel link (chx_peripheral.h) in ECP mode.
#include "chx_peripheral.h"
#include "printer_sim.h"
#include "sim_server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The printer's link, with every host byte appended to a file first when
// asked.
class LinkWithRecord final : public vel::sim::DeviceProtocol {
public:
  LinkWithRecord(vel::sim::PrinterSimulator& printer, std::FILE* f) : m_link(printer), m_file(f) {}
  void onHostData(vel::sim::PrinterSimulator& printer, std::span<const uint8_t> data) override {
    if (m_file != nullptr) {
      std::fwrite(data.data(), 1, data.size(), m_file);
      std::fflush(m_file);
    }
    m_link.onHostData(printer, data);
  }
  void onReset(vel::sim::PrinterSimulator& printer) override { m_link.onReset(printer); }

private:
  vel::sim::ChxPeripheral m_link;
  std::FILE* m_file;
};

int usage() {
  std::fprintf(stderr,
               "usage: velprinter-sim [--port NAME]... [--model TEXT] [--manufacturer TEXT]\n"
               "                      [--command-set TEXT] [--record FILE] [--until-eof]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ports;
  vel::sim::DeviceIdentity identity;
  std::string recordPath;
  bool untilEof = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--until-eof") {
      untilEof = true;
    } else if ((a == "--port" || a == "--model" || a == "--manufacturer" || a == "--command-set" ||
                a == "--record") &&
               (v = value()) != nullptr) {
      if (a == "--port") {
        ports.emplace_back(v);
      } else if (a == "--model") {
        identity.model = v;
      } else if (a == "--manufacturer") {
        identity.manufacturer = v;
      } else if (a == "--command-set") {
        identity.commandSet = v;
      } else {
        recordPath = v;
      }
    } else {
      return usage();
    }
  }
  if (ports.empty()) {
    ports.emplace_back("LPT1");
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::FILE* record = nullptr;
  if (!recordPath.empty()) {
    record = std::fopen(recordPath.c_str(), "ab");
    if (record == nullptr) {
      std::fprintf(stderr, "velprinter-sim: cannot open %s\n", recordPath.c_str());
      return 1;
    }
  }
  std::vector<std::unique_ptr<vel::sim::SimulatorServer>> servers;
  std::string line = "ready";
  for (const std::string& port : ports) {
    if (vel::platform::canonicalPortName(port).empty()) {
      std::fprintf(stderr, "velprinter-sim: %s is not a port\n", port.c_str());
      return 1;
    }
    auto printer = std::make_shared<vel::sim::PrinterSimulator>(identity);
    printer->setProtocol(std::make_shared<LinkWithRecord>(*printer, record));
    std::string error;
    auto server = vel::sim::SimulatorServer::start(printer, vel::platform::simulatorSocketPath(port), error);
    if (server == nullptr) {
      std::fprintf(stderr, "velprinter-sim: %s\n", error.c_str());
      return 1;
    }
    line += " " + server->socketPath().string();
    servers.push_back(std::move(server));
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  if (untilEof) {
    std::thread([] {
      char b[256];
      while (::read(0, b, sizeof b) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop, &sig);
  servers.clear();
  if (record != nullptr) {
    std::fclose(record);
  }
  return 0;
}
