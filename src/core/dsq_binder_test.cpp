// The device-management binder and its objects: the object tables and event
// rules, in-band set requests in the print stream, and the binder at status
// level 2 against the simulator's agent (traps to printer events, state
// queries, pen queries, maintenance commands, the scenarios).
#include "core/dsq_binder.h"

#include "core/data_path.h"
#include "core/event_list.h"
#include "mgmt_fixture.h"
#include "net_printer.h"
#include "net_wire.h"
#include "vp_test_support.h"

#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

using vel::dsq::testing::Manager;
using namespace vel::sim;

TEST(DSQObjectTable, TablesHoldTheirEntries) {
  EXPECT_EQ(DSQObjectTable(8), nullptr);
  const DSQObjectTableEntry* t1 = DSQObjectTable(1);
  const DSQObjectTableEntry* t4 = DSQObjectTable(4);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t4, nullptr);
  for (int empty : {8, 25, 26, 34}) {
    EXPECT_EQ(t1[empty].identifier, nullptr);
  }
  // 1.4.1.5.1.4 with its item head.
  ASSERT_NE(t1[21].identifier, nullptr);
  EXPECT_EQ(std::vector<BYTE>(t1[21].identifier, t1[21].identifier + t1[21].length),
            (std::vector<BYTE>{0x00, 0x06, 1, 4, 1, 5, 1, 4}));
  EXPECT_EQ(t1[21].flags, 0x7);
  EXPECT_EQ(DSQObjectTable(2)[21].flags, 0x3);
  EXPECT_EQ(t4[21].identifier, nullptr);
  EXPECT_EQ(t4[30].type, 2);
  EXPECT_EQ(t1[10].ruleCount, 4);
  EXPECT_EQ(DSQObjectTable(16)[10].ruleCount, 5);
}

// A binder whose rules can be run by hand.
class RuleBinder : public DSQBinder {
public:
  using DSQBinder::DSQBinder;
  using DSQBinder::EvaluateTrap;
};

class BinderRules : public ::testing::Test {
protected:
  void SetUp() override {
    int32_t rc = 0;
    caps = std::make_unique<VPCapabilities>(u"LPT1:", u"RV", u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    events = std::make_unique<EventList>(caps.get());
  }
  bool present(EVENT_TYPE e) {
    BOOL p = 0;
    events->IsEventPresent(e, &p);
    return p != 0;
  }
  std::unique_ptr<VPCapabilities> caps;
  std::unique_ptr<EventList> events;
};

TEST_F(BinderRules, StatusBitsAddAndDeleteTheirEvents) {
  int32_t rc = 1;
  RuleBinder binder(caps.get(), u"LPT1:", events.get(), &rc, u"RV");
  ASSERT_EQ(rc, 0);
  events->AddEvent(18);
  events->AddEvent(17);
  binder.EvaluateTrap(10, 0x4001, 1);
  EXPECT_TRUE(present(9));
  EXPECT_TRUE(present(1));
  EXPECT_FALSE(present(18));
  EXPECT_FALSE(present(17));
  // Any trap of the page count adds "page done"; the same rule at
  // registration (no trap) takes it away.
  binder.EvaluateTrap(11, 4, 1);
  EXPECT_TRUE(present(5));
  binder.EvaluateTrap(11, 4, 0);
  EXPECT_FALSE(present(5));
}

TEST_F(BinderRules, SetsWithoutAnInterfaceGoInBand) {
  vptest::FakeSpooler::reset();
  vel::core::setDataPathSpooler(vptest::FakeSpooler::table());
  int32_t rc = 1;
  RuleBinder binder(caps.get(), u"LPT1:", events.get(), &rc, u"RV");
  ASSERT_EQ(rc, 0);
  // Status level 0: the maintenance level goes through the print stream.
  EXPECT_EQ(binder.ControlPrinter(101, 0), 0);
  std::string all;
  for (const std::string& w : vptest::FakeSpooler::writes) {
    all += w;
  }
  EXPECT_EQ(all, std::string("\033&b16WDSQ \x04\x00\x06\x01\x04\x01\x05\x01\x01\x04\x01\x64", 22));
  // The pen object set to 3: ESC &b16WDSQ, then the 12 request bytes.
  vptest::FakeSpooler::reset();
  DSQObject* pens = binder.Object(21);
  ASSERT_NE(pens, nullptr);
  DWORD kept = 0;
  EXPECT_EQ(pens->SetValue(nullptr, 3, &kept), 0);
  EXPECT_EQ(kept, 3u);
  all.clear();
  for (const std::string& w : vptest::FakeSpooler::writes) {
    all += w;
  }
  EXPECT_EQ(all, std::string("\033&b16WDSQ \x04\x00\x06\x01\x04\x01\x05\x01\x04\x20\x01\x03", 22));
  // A text object read without an interface is empty.
  char text[8] = {'x'};
  BYTE type = 0;
  EXPECT_EQ(binder.Object(4)->GetStringValue(nullptr, text, 8, &type), 0);
  EXPECT_EQ(text[0], 0);
  vel::core::setDataPathSpooler(nullptr);
}

// The binder at status level 2 on LPT1 against the simulator's agent.
class BinderOnPrinter : public Manager {
protected:
  void SetUp() override {
    Manager::SetUp();
    WritePrivateProfileStringW(u"Bidirectional", u"LPT1", u"1", u"velprofile.INI");
    int32_t rc = 0;
    caps = std::make_unique<VPCapabilities>(u"LPT1:", u"RV", u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    events = std::make_unique<EventList>(caps.get());
    binder = std::make_unique<DSQBinder>(caps.get(), u"LPT1:", events.get(), &rc, u"RV");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(binder->StatusLevel(), 2);
    ASSERT_NE(binder->BinderId(), 0);
  }
  void TearDown() override {
    binder.reset();
    events.reset();
    caps.reset();
    Manager::TearDown();
  }
  bool present(EVENT_TYPE e) {
    BOOL p = 0;
    events->IsEventPresent(e, &p);
    return p != 0;
  }
  // Pumps this thread's messages (the relay window's callbacks) until the
  // event's presence is as wanted.
  bool eventBecomes(EVENT_TYPE e, bool want) {
    return pumpUntil([&] { return present(e) == want; });
  }
  std::unique_ptr<VPCapabilities> caps;
  std::unique_ptr<EventList> events;
  std::unique_ptr<DSQBinder> binder;
};

TEST_F(BinderOnPrinter, ScenariosBecomePrinterEvents) {
  ASSERT_EQ(binder->RegisterEventMessage(0, 0, 0), 0);
  bool watched = false;
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kStatus) && a.trapEnabled(objects::kPensEmpty); });
  ASSERT_TRUE(watched);
  struct Row {
    const char* what;
    Scenario scenario;
    EVENT_TYPE event;
  } rows[] = {
      {"paper jam, then cleared", Scenario::PaperJamThenCleared, 17},
      {"door opens during page 2", Scenario::DoorOpensDuringPage2, 9},
      {"black pen runs out", Scenario::BlackPenRunsOut, 15},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    agent([&](MgmtAgent& a) { a.run(r.scenario); });
    if (r.scenario == Scenario::DoorOpensDuringPage2) {
      agent([](MgmtAgent& a) {
        a.startPage();
        a.endPage();
      });
      EXPECT_TRUE(eventBecomes(5, true));  // page done
      EXPECT_FALSE(present(9));
      agent([](MgmtAgent& a) { a.startPage(); });
    } else if (r.scenario == Scenario::BlackPenRunsOut) {
      agent([](MgmtAgent& a) { a.step(); });
    }
    EXPECT_TRUE(eventBecomes(r.event, true));
    if (r.scenario != Scenario::BlackPenRunsOut) {
      agent([](MgmtAgent& a) { a.step(); });
      EXPECT_TRUE(eventBecomes(r.event, false));
    }
  }
  // The state queries read the printer.
  _devstate state{};
  EXPECT_EQ(binder->FindState(&state, 0, 4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(state.record + _devstate::kText1)), "v11.1-RV310");
  EXPECT_EQ(binder->FindState(&state, 0, 3), 0);
  DWORD pages = 0;
  std::memcpy(&pages, state.record + _devstate::kValue28, 4);
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(binder->UnregisterEventMessage(0, 0), 0);
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kStatus); });
  EXPECT_FALSE(watched);
}

// "Printer switched off and on": the management link goes with the printer,
// the binder's trap interface reports it (event 31), the next FindState
// clears the job flag and lets the interfaces go, and a registration after
// the printer came back watches its objects again.
TEST_F(BinderOnPrinter, SwitchedOffAndOnTheBinderLosesTheLinkAndRegistersAgain) {
  agent([&](MgmtAgent& a) { a.setPowerHook([p = printer](bool on) { p->setCablePulled(!on); }); });
  ASSERT_EQ(binder->RegisterEventMessage(0, 0, 0), 0);
  agent([](MgmtAgent& a) { a.run(Scenario::PowerOffAndOn); });
  EXPECT_TRUE(eventBecomes(31, true));
  _devstate state{};
  DWORD jobOpen = 1;
  std::memcpy(state.record + _devstate::kJobOpen, &jobOpen, 4);
  EXPECT_EQ(binder->FindState(&state, 0, 0), 0);
  std::memcpy(&jobOpen, state.record + _devstate::kJobOpen, 4);
  EXPECT_EQ(jobOpen, 0u);
  // Switched on again: the printer forgot every registration.
  agent([](MgmtAgent& a) { a.step(); });
  bool watched = true;
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kStatus); });
  EXPECT_FALSE(watched);
  ASSERT_EQ(binder->RegisterEventMessage(0, 0, 0), 0);
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kStatus); });
  EXPECT_TRUE(watched);
  agent([](MgmtAgent& a) { a.run(Scenario::PaperJamThenCleared); });
  EXPECT_TRUE(eventBecomes(17, true));
  EXPECT_EQ(binder->UnregisterEventMessage(0, 0), 0);
  agent([](MgmtAgent& a) { a.setPowerHook(nullptr); });
}

TEST_F(BinderOnPrinter, PenQueriesAndMaintenance) {
  ASSERT_EQ(binder->RegisterEventMessage(0, 0, 0), 0);
  WORD pen = 0;
  EXPECT_EQ(binder->QueryCCMPen(0, &pen), 0);
  EXPECT_EQ(pen, 20);  // both installed pens are known to the model
  agent([](MgmtAgent& a) { a.setText(objects::kPenIds, "\x14\x63"); });
  EXPECT_EQ(binder->QueryCCMPen(0, &pen), 0);
  EXPECT_EQ(pen, 23);
  // Alignment: pen state 1 lacks bit 0x2.
  ASSERT_EQ(binder->UnregisterEventMessage(0, 0), 0);
  agent([](MgmtAgent& a) { a.setNumber(objects::kPenState, 1); });
  int32_t needed = 0;
  EXPECT_EQ(binder->QueryPenAlign(u"LPT1:", &needed), 0);
  EXPECT_EQ(needed, 1);
  agent([](MgmtAgent& a) { a.setNumber(objects::kPenState, 3); });
  EXPECT_EQ(binder->QueryPenAlign(u"LPT1:", &needed), 0);
  EXPECT_EQ(needed, 0);
  // An alignment value goes through the channel.
  ASSERT_EQ(binder->RegisterEventMessage(0, 0, 0), 0);
  vptest::FakeSpooler::reset();
  vel::core::setDataPathSpooler(vptest::FakeSpooler::table());
  EXPECT_EQ(binder->ControlPrinter(103, 5), 0);
  uint32_t align = 0;
  agent([&](MgmtAgent& a) { align = a.number(objects::kAlignA); });
  EXPECT_EQ(align, 5u);
  vel::core::setDataPathSpooler(nullptr);
}

// The binder on a network port: NetDSQ through the network management
// library (velremote) to a network printer, the simulator's agent on the
// port's socket. The printer's status level is the binder's.
class BinderOnNetwork : public ::testing::TestWithParam<uint8_t> {
protected:
  static constexpr const WCHAR* kPort = u"\\\\office\\rv";
  void SetUp() override {
    std::string error;
    net = NetworkPrinter::start(vel::net_wire::printerSocket(kPort), GetParam(), error);
    ASSERT_NE(net, nullptr) << error;
    int32_t rc = 0;
    caps = std::make_unique<VPCapabilities>(kPort, u"RV", u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    events = std::make_unique<EventList>(caps.get());
    binder = std::make_unique<DSQBinder>(caps.get(), kPort, events.get(), &rc, u"RV");
    ASSERT_EQ(rc, 0);
  }
  void TearDown() override {
    binder.reset();
    events.reset();
    caps.reset();
    net.reset();
  }
  // Pumps this thread's messages (the library's relay window) until the
  // event's presence is as wanted.
  bool eventBecomes(EVENT_TYPE e, bool want) {
    for (int i = 0; i < 2000; ++i) {
      MSG msg{};
      while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
      }
      BOOL present = 0;
      events->IsEventPresent(e, &present);
      if ((present != 0) == want) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  template <class Fn>
  void agent(Fn fn) {
    net->withAgent(fn);
  }
  std::unique_ptr<NetworkPrinter> net;
  std::unique_ptr<VPCapabilities> caps;
  std::unique_ptr<EventList> events;
  std::unique_ptr<DSQBinder> binder;
};

TEST_P(BinderOnNetwork, TrapsStateAndALostPrinter) {
  EXPECT_EQ(binder->StatusLevel(), GetParam());
  ASSERT_NE(binder->BinderId(), 0);
  ASSERT_EQ(binder->RegisterEventMessage(0, 0, 0), 0);
  bool watched = false;
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kStatus) && a.trapEnabled(objects::kPagesPrinted); });
  ASSERT_TRUE(watched);
  // The printer's traps become printer events.
  agent([](MgmtAgent& a) { a.run(Scenario::PaperJamThenCleared); });
  EXPECT_TRUE(eventBecomes(17, true));
  agent([](MgmtAgent& a) { a.step(); });
  EXPECT_TRUE(eventBecomes(17, false));
  agent([](MgmtAgent& a) {
    a.startPage();
    a.endPage();
  });
  EXPECT_TRUE(eventBecomes(5, true));  // page done
  // State queries read the printer's objects by their ids.
  _devstate state{};
  EXPECT_EQ(binder->FindState(&state, 0, 4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(state.record + _devstate::kText1)), "v11.1-RV310");
  // Objects are not set over the network: no request reaches the printer.
  uint32_t sets = 0;
  agent([&](MgmtAgent& a) { sets = a.requestsSeen(DSQ_SET_REQUEST); });
  binder->ControlPrinter(107, 0);
  uint32_t after = 0;
  agent([&](MgmtAgent& a) { after = a.requestsSeen(DSQ_SET_REQUEST); });
  EXPECT_EQ(after, sets);
  // The printer leaves the network: the link is lost (event 31) and the
  // next FindState lets the interfaces go.
  net->dropConnections();
  EXPECT_TRUE(eventBecomes(31, true));
  EXPECT_EQ(binder->FindState(&state, 0, 0), 0);
  EXPECT_EQ(binder->UnregisterEventMessage(0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, BinderOnNetwork, ::testing::Values(uint8_t{1}, uint8_t{2}));

} // namespace
