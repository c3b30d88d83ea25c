// A 4 MB print job through the link to the simulated printer's loop-back
// socket and back: every byte goes out in data packets under credit, comes
// back through the receive path into the ring and is read by the client.
// Goal: at least 100 MB/s, so the link never limits printing.
#include "velchannel/velchannel.h"

#include "chx_peripheral.h"
#include "printer_sim.h"

#include "platform/port_device.h"
#include "platform/profile.h"
#include "platform/window.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

LRESULT quiet(HWND, UINT, WPARAM, LPARAM) { return 0; }

constexpr size_t kJob = 4u << 20;

// A private state folder for the settings file.
void privateState() {
  static std::string root;
  if (root.empty()) {
    std::string tmpl = "/tmp/vel-link-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    setenv("VEL_ROOT", root.c_str(), 1);
  }
}

void loopBack(benchmark::State& state) {
  privateState();
  const int packet = static_cast<int>(state.range(0));
  WritePrivateProfileStringA("velchannel", "TO_HOST_PACKET_SIZE", std::to_string(packet).c_str(), "velprofile.INI");
  WritePrivateProfileStringA("velchannel", "TO_PERI_PACKET_SIZE", std::to_string(packet).c_str(), "velprofile.INI");
  vel::chx::detachProcess();  // the next call loads with these settings
  auto printer = std::make_shared<vel::sim::PrinterSimulator>();
  printer->setRecordLimits(16, 0);
  auto link = vel::sim::ChxPeripheral::install(*printer, {3, 0, 0, 32, 32});
  vel::platform::setInProcessPortDevice("LPT1", printer);
  WNDCLASSA wc{};
  wc.lpfnWndProc = quiet;
  wc.lpszClassName = "LinkBenchCompanion";
  RegisterClassA(&wc);
  HWND companion = CreateWindowExA(0, "LinkBenchCompanion", "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  CHXSetup(companion);
  DWORD ring = std::min<DWORD>(32u * static_cast<DWORD>(packet), 256u << 10);
  BYTE level = 0;
  ChxChannelHandle h = 0;
  if (CHXOpenChannel(0, 6, 1, &ring, &h, 0, 0, 0, nullptr, &level) != 1) {
    state.SkipWithError("the channel does not open");
    return;
  }
  std::vector<uint8_t> job(kJob);
  std::iota(job.begin(), job.end(), 0);
  std::vector<uint8_t> back(kJob);
  for (auto _ : state) {
    size_t sent = 0;
    size_t got = 0;
    while (got < kJob) {
      if (sent < kJob) {
        int n = CHXWrite(h, job.data() + sent, static_cast<int>(std::min<size_t>(65535, kJob - sent)), 0, 0);
        if (n < 0) {
          state.SkipWithError("write failed");
          return;
        }
        sent += static_cast<size_t>(n);
      }
      CHXPollChannels2(0, 0);
      int r = CHXRead64(h, back.data() + got, static_cast<int>(kJob - got), 0, 0);
      if (r < 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += static_cast<size_t>(r);
    }
    benchmark::DoNotOptimize(back.data());
  }
  if (back != job) {
    state.SkipWithError("the bytes came back changed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kJob));
  CHXCloseChannel(h);
  CHXCleanup();
  DestroyWindow(companion);
  vel::platform::setInProcessPortDevice("LPT1", nullptr);
  printer->setProtocol(nullptr);
}
BENCHMARK(loopBack)->Arg(1024)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);

} // namespace

