// Test fixture of the link: a simulated printer speaking CHX on LPT1 in
// this process, and a companion running on a thread in place of velshadow.
#pragma once

#include "velchannel/velchannel.h"

#include "chx_peripheral.h"
#include "companion_loop.h"
#include "printer_sim.h"

#include "platform/port_device.h"
#include "platform/profile.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::chx::testing {

// Companions started by the link run on threads of the test process.
class CompanionThreads {
public:
  static bool start() {
    std::lock_guard guard(lock());
    threads().emplace_back([] { vel::shadow::runCompanion(); });
    return true;
  }
  // Closes a running companion and joins every thread.
  static void stopAll() {
    for (int i = 0; i < 2000 && vel::shadow::companionWindow() != 0; ++i) {
      PostMessageA(vel::shadow::companionWindow(), WM_CLOSE, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard guard(lock());
    for (std::thread& t : threads()) {
      t.join();
    }
    threads().clear();
  }

private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::thread>& threads() {
    static std::vector<std::thread> t;
    return t;
  }
};

class Link : public ::testing::Test {
protected:
  // Settings must be in place before the library loads (each test runs in a
  // process of its own).
  static void setting(const char* key, int value) {
    WritePrivateProfileStringA("velchannel", key, std::to_string(value).c_str(), "velprofile.INI");
  }
  void SetUp() override {
    printer = std::make_shared<vel::sim::PrinterSimulator>();
    link = vel::sim::ChxPeripheral::install(*printer, options);
    vel::platform::setInProcessPortDevice("LPT1", printer);
    setCompanionStarter(&CompanionThreads::start);
  }
  void TearDown() override {
    for (ChxChannelHandle h : opened) {
      CHXCloseChannel(h);
    }
    CompanionThreads::stopAll();
    detachProcess();
    vel::platform::setInProcessPortDevice("LPT1", nullptr);
    printer->setProtocol(nullptr);
  }
  // Opens a channel on LPT1 and remembers it for the tear-down.
  int open(BYTE socket, BYTE type, DWORD size, ChxChannelHandle& h, HWND notify = 0, WORD message = 0) {
    DWORD s = size;
    BYTE level = 0;
    int r = CHXOpenChannel(0, socket, type, &s, &h, notify, message, 7, nullptr, &level);
    if (r == 1) {
      opened.push_back(h);
    }
    given = s;
    return r;
  }
  void forget(ChxChannelHandle h) { std::erase(opened, h); }
  LinkState state() {
    LinkState s;
    linkStateOf(0, s);
    return s;
  }
  // Packets on socket 0 the printer took, from the `from`-th on.
  std::vector<std::vector<uint8_t>> commands(size_t from = 0) {
    auto all = link->commandsFromHost();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }
  // Polls until `done` holds or `passes` polls went by.
  template <class Pred>
  bool pollUntil(Pred done, int passes = 200) {
    for (int i = 0; i < passes; ++i) {
      if (done()) {
        return true;
      }
      CHXPollChannels2(0, 0);
    }
    return done();
  }

  vel::sim::ChxPeripheral::Options options;
  std::shared_ptr<vel::sim::PrinterSimulator> printer;
  std::shared_ptr<vel::sim::ChxPeripheral> link;
  std::vector<ChxChannelHandle> opened;
  DWORD given = 0;
};

} // namespace vel::chx::testing
