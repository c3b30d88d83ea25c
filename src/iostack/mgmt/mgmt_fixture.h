// Test fixture of the management manager: a simulated printer speaking the
// link and the management protocol on LPT1 in this process, and companions
// (the link's poll and the manager window) on threads in place of velshadow.
#pragma once

#include "velmgmt/velmgmt.h"

#include "link_fixture.h"

#include "platform/profile.h"
#include "platform/window.h"

#include <chrono>
#include <functional>
#include <thread>

namespace vel::dsq::testing {

// Identifiers of the agent's objects as bytes.
inline std::vector<BYTE> oid(const char* dotted) { return vel::sim::parseObjectId(dotted); }

class Manager : public ::testing::Test {
protected:
  void SetUp() override {
    // Quick polls (each test runs in a process of its own, so the link reads
    // them when it loads).
    WritePrivateProfileStringA("velchannel", "MIN_POLL_INTERVAL", "2", "velprofile.INI");
    WritePrivateProfileStringA("velchannel", "MAX_POLL_INTERVAL", "5", "velprofile.INI");
    printer = std::make_shared<vel::sim::PrinterSimulator>();
    link = vel::sim::ChxPeripheral::install(*printer);
    vel::platform::setInProcessPortDevice("LPT1", printer);
    vel::chx::setCompanionStarter(&vel::chx::testing::CompanionThreads::start);
    setCompanionStarter(&vel::chx::testing::CompanionThreads::start);
    Timing t;
    t.pollStepMs = 1;
    t.replyWaitMs = 5000;
    t.portWaitMs = 5000;
    setTiming(t);
  }
  void TearDown() override {
    for (WORD c : clients) {
      DSQUnRegister(c);
    }
    vel::chx::testing::CompanionThreads::stopAll();
    detachProcess();
    vel::chx::detachProcess();
    vel::platform::setInProcessPortDevice("LPT1", nullptr);
    printer->setProtocol(nullptr);
    setCompanionStarter(nullptr);
    vel::chx::setCompanionStarter(nullptr);
    setTiming(Timing{});
  }
  // A client on LPT1, unregistered at the tear-down.
  WORD registerClient(HWND window = 0, UINT message = 0, DsqCallback callback = nullptr) {
    WORD c = 0;
    EXPECT_EQ(DSQRegister(0, window, message, callback, &c), 1);
    if (c != 0) {
      clients.push_back(c);
    }
    return c;
  }
  void unregisterClient(WORD c) {
    DSQUnRegister(c);
    std::erase(clients, c);
  }
  template <class Fn>
  void agent(Fn fn) {
    link->withAgent(fn);
  }
  // Pumps this thread's messages until done() or about two seconds went by.
  static bool pumpUntil(const std::function<bool()>& done, int ms = 2000) {
    for (int i = 0; i < ms; ++i) {
      MSG msg{};
      while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
      }
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  std::shared_ptr<vel::sim::PrinterSimulator> printer;
  std::shared_ptr<vel::sim::ChxPeripheral> link;
  std::vector<WORD> clients;
};

} // namespace vel::dsq::testing
