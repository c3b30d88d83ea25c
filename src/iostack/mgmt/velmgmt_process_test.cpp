// The management manager shared by client processes: two processes asking
// at once, and a client killed in the middle of its request. The printer is
// served on LPT1's simulator socket so that every process reaches it; the
// manager window and the link's poll run on a companion thread of this
// process.
#include "velmgmt/velmgmt.h"

#include "link_fixture.h"
#include "mgmt_fixture.h"
#include "sim_server.h"

#include "platform/port_device.h"
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::dsq::testing {
namespace {

using namespace vel::sim;

class ManagerProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    WritePrivateProfileStringA("velchannel", "MIN_POLL_INTERVAL", "2", "velprofile.INI");
    WritePrivateProfileStringA("velchannel", "MAX_POLL_INTERVAL", "5", "velprofile.INI");
    printer = std::make_shared<PrinterSimulator>();
    link = ChxPeripheral::install(*printer);
    std::string error;
    server = SimulatorServer::start(printer, vel::platform::simulatorSocketPath("LPT1"), error);
    ASSERT_NE(server, nullptr) << error;
    vel::chx::setCompanionStarter(&vel::chx::testing::CompanionThreads::start);
    setCompanionStarter(&vel::chx::testing::CompanionThreads::start);
    Timing t;
    t.pollStepMs = 1;
    t.replyWaitMs = 3000;
    t.portWaitMs = 3000;
    setTiming(t);
    ASSERT_EQ(DSQRegister(0, 0, 0, nullptr, &client), 1);
  }
  void TearDown() override {
    DSQUnRegister(client);
    vel::chx::testing::CompanionThreads::stopAll();
    detachProcess();
    vel::chx::detachProcess();
    server.reset();
    setCompanionStarter(nullptr);
    vel::chx::setCompanionStarter(nullptr);
    setTiming(Timing{});
  }
  static int32_t get(WORD c, const char* dotted, int& rc) {
    const auto id = oid(dotted);
    BYTE buffer[4] = {};
    BYTE type = 0;
    int length = 0;
    rc = DSQGetObjectValue(c, id.data(), static_cast<int>(id.size()), buffer, 4, &type, &length);
    int32_t v = 0;
    std::memcpy(&v, buffer, 4);
    return v;
  }

  std::shared_ptr<PrinterSimulator> printer;
  std::shared_ptr<ChxPeripheral> link;
  std::unique_ptr<SimulatorServer> server;
  WORD client = 0;
};

TEST_F(ManagerProcesses, TwoProcessesAskAtOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: a client of its own, twenty gets of one object.
    WORD mine = 0;
    if (DSQRegister(0, 0, 0, nullptr, &mine) != 1) {
      ::_exit(2);
    }
    for (int i = 0; i < 20; ++i) {
      int rc = 0;
      if (get(mine, objects::kBlackLevel, rc) != 80 || rc != 4) {
        ::_exit(3);
      }
    }
    DSQUnRegister(mine);
    ::_exit(0);
  }
  // Meanwhile this process asks for another object: each gets its own answer.
  for (int i = 0; i < 20; ++i) {
    int rc = 0;
    EXPECT_EQ(get(client, objects::kColourLevel, rc), 65);
    EXPECT_EQ(rc, 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ManagerProcesses, AClientKilledMidRequestLeavesThePortUsable) {
  link->withAgent([](MgmtAgent& a) { a.dropReplies(1); });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WORD mine = 0;
    if (DSQRegister(0, 0, 0, nullptr, &mine) != 1) {
      ::_exit(2);
    }
    int rc = 0;
    get(mine, objects::kBlackLevel, rc);  // never answered: killed while it waits
    ::_exit(0);
  }
  // The child's request reached the printer (and holds the port's mutex).
  uint32_t seen = 0;
  for (int i = 0; i < 3000 && seen == 0; ++i) {
    link->withAgent([&](MgmtAgent& a) { seen = a.requestsSeen(0x00); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(seen, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The dead client's port mutex is abandoned, not held for ever.
  int rc = 0;
  EXPECT_EQ(get(client, objects::kColourLevel, rc), 65);
  EXPECT_EQ(rc, 4);
}

} // namespace
} // namespace vel::dsq::testing
