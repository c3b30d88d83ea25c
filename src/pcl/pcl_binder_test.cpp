// The encapsulator at status level 2 through the core's binder, against the
// simulator's management agent: the pen check command, the first page's pen
// check and page-done events from the printer's traps. (A colour pen, 21,
// never comes from the binder - it answers the pairs 20 and 23 only - so the
// colour-upgrade check at level 2 is tested with the binder's test answers.)
// At status level 1, a network printer through the network management
// library: page-done events from its traps.
#include "pcl/pcl_encapsulator.h"

#include "mgmt_fixture.h"
#include "net_printer.h"
#include "net_wire.h"
#include "recording_spooler.h"

#include "base/settings_store.h"
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vel::pcl {
namespace {

using namespace vel::sim;

int g_told = 0;
LRESULT statusProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == 1030) {
    ++g_told;
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// A status window of a class of its own; nothing told yet.
HWND makeStatusWindow(const char* className) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = statusProc;
  wc.lpszClassName = className;
  RegisterClassA(&wc);
  g_told = 0;
  return CreateWindowExA(0, className, "", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
}

// Pen queries on, the recording spooler, and the encapsulator of the port.
void loadEncapsulator(const WCHAR* port, VPCapabilities*& capabilities, VPDataEncapsulator*& encapsulator) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  ASSERT_EQ(err, 0);
  WORD on = 1;
  ASSERT_EQ(store.StoreWord(u"PenQuery", on), 0);
  vel::core::setDataPathSpooler(recordingSpooler());
  int32_t rc = 0;
  capabilities = new VPCapabilities(port, u"RV", u"velrv310.qmc", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(LoadEncapsulator(&encapsulator, capabilities, port, u"RV"), 0);
}

// The head event as FindState's query 11 reads it.
DWORD headEvent(VPDataEncapsulator* encapsulator) {
  _devstate state{};
  EXPECT_EQ(encapsulator->FindState(&state, 0, 11), 0);
  DWORD head = 0;
  std::memcpy(&head, state.record + _devstate::kLastEvent, 4);
  return head;
}

class EncapsulatorAtLevel2 : public vel::dsq::testing::Manager {
protected:
  void SetUp() override {
    Manager::SetUp();
    WritePrivateProfileStringW(u"Bidirectional", u"LPT1", u"1", u"velprofile.INI");
    loadEncapsulator(u"LPT1:", m_capabilities, m_encapsulator);
    ASSERT_NE(m_encapsulator, nullptr);
    ASSERT_EQ(m_encapsulator->StatusLevel(), 2);
  }
  void TearDown() override {
    delete m_encapsulator;
    delete m_capabilities;
    vel::core::setDataPathSpooler(nullptr);
    Manager::TearDown();
  }
  VPDataEncapsulator* m_encapsulator = nullptr;
  VPCapabilities* m_capabilities = nullptr;
};

TEST_F(EncapsulatorAtLevel2, PenCheckAsksThePrinter) {
  ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
  // Both installed pens are known: the pen pair 20.
  EXPECT_EQ(m_encapsulator->ControlPrinter(113, 20, u"LPT1:"), 0);
  // A pen the model does not know: not the expected pair.
  agent([](MgmtAgent& a) { a.setText(objects::kPenIds, "\x14\x63"); });
  EXPECT_EQ(m_encapsulator->ControlPrinter(113, 20, u"LPT1:"), kErrWrongPen);
  EXPECT_EQ(m_encapsulator->CloseJob(1), 0);
}

// The first page's pen check at status level 2 asks the printer through the
// binder's trap interface (the status window is registered): the page's
// pen pair installed lets the page start after one question; an unknown pen
// is asked about again until the user has put the right one in.
TEST_F(EncapsulatorAtLevel2, FirstPagePenCheckAsksThePrinterUntilThePenFits) {
  HWND window = makeStatusWindow("EncapPenCheckTest");
  ASSERT_EQ(m_encapsulator->EnableTraps(54, window, 1030), 0);
  auto gets = [&] {
    uint32_t n = 0;
    agent([&](MgmtAgent& a) { n = a.requestsSeen(0x00); });
    return n;
  };
  PUBLICPAGEDATA page{};
  page.PaperSize = 1;
  page.Orientation = 1;
  page.Pens = 20;
  page.Resolution1[0] = page.Resolution1[1] = 300;
  struct Case {
    const char* name;
    const char* penIds;  // at the page's start
    uint32_t fitsAfter;  // questions before the pair 20 is in (0: at once)
  } const cases[] = {
      {"an unknown pen, then the right one", "\x14\x63", 1},
      {"the page's pair is in", "\x14\x15", 0},
      {"an unknown pen, then the right one", "\x14\x63", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent([&](MgmtAgent& a) { a.setText(objects::kPenIds, c.penIds); });
    ASSERT_EQ(m_encapsulator->OpenJob(nullptr, 0, u"", u"RV", 0, u"LPT1:", 0), 0);
    const uint32_t before = gets();
    // The user changes the cartridge once the printer was asked fitsAfter
    // times: the printer changes between those questions and the next.
    agent([&](MgmtAgent& a) {
      if (c.fitsAfter == 0) {
        a.setText(objects::kPenIds, "\x14\x15");
        return;
      }
      a.setRequestHook([&c, before](MgmtAgent& self, uint8_t code, uint32_t seen) {
        if (code == 0x00 && seen == before + c.fitsAfter) {
          self.setText(objects::kPenIds, "\x14\x15");
        }
      });
    });
    EXPECT_EQ(m_encapsulator->StartPage(&page, 0, nullptr), 0);
    agent([](MgmtAgent& a) { a.setRequestHook(nullptr); });
    EXPECT_EQ(gets() - before, c.fitsAfter + 1);
    EXPECT_EQ(m_encapsulator->CloseJob(1), 0);
    headEvent(m_encapsulator);  // the aborted page reported done
  }
  EXPECT_EQ(m_encapsulator->DisableTraps(54, window), 0);
  DestroyWindow(window);
}

TEST_F(EncapsulatorAtLevel2, PrinterTrapsReachTheStatusWindow) {
  HWND window = makeStatusWindow("EncapStatusTest");
  ASSERT_EQ(m_encapsulator->EnableTraps(54, window, 1030), 0);
  bool watched = false;
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kPagesPrinted); });
  ASSERT_TRUE(watched);
  // A page of the job is pending; the printer prints it: the trap becomes a
  // page-done event heading the list, and the status window is told.
  ASSERT_EQ(m_encapsulator->ControlPrinter(109, 0, u"LPT1:"), 0);
  agent([](MgmtAgent& a) {
    a.startPage();
    a.endPage();
  });
  ASSERT_TRUE(pumpUntil([] { return g_told > 0; }));
  EXPECT_EQ(headEvent(m_encapsulator), 5u);
  EXPECT_EQ(m_encapsulator->DisableTraps(54, window), 0);
  DestroyWindow(window);
}

// Status level 1: a network printer that offers level 1. Page-done events
// come from the printer's traps through the binder; the pen check does not
// ask the printer (only level 2 does), and the path cannot tell the pen.
class EncapsulatorOnNetwork : public ::testing::Test {
protected:
  static constexpr const WCHAR* kPort = u"\\\\office\\rv";
  void SetUp() override {
    std::string error;
    m_net = NetworkPrinter::start(vel::net_wire::printerSocket(kPort), 1, error);
    ASSERT_NE(m_net, nullptr) << error;
    loadEncapsulator(kPort, m_capabilities, m_encapsulator);
    ASSERT_NE(m_encapsulator, nullptr);
    ASSERT_EQ(m_encapsulator->StatusLevel(), 1);
  }
  void TearDown() override {
    delete m_encapsulator;
    delete m_capabilities;
    vel::core::setDataPathSpooler(nullptr);
    m_net.reset();
  }
  uint32_t gets() {
    uint32_t n = 0;
    m_net->withAgent([&](MgmtAgent& a) { n = a.requestsSeen(0x00); });
    return n;
  }
  std::unique_ptr<NetworkPrinter> m_net;
  VPDataEncapsulator* m_encapsulator = nullptr;
  VPCapabilities* m_capabilities = nullptr;
};

TEST_F(EncapsulatorOnNetwork, PageDoneComesFromTheTrapsAndThePrinterIsNotAskedForPens) {
  HWND window = makeStatusWindow("EncapNetworkTest");
  ASSERT_EQ(m_encapsulator->EnableTraps(54, window, 1030), 0);
  bool watched = false;
  m_net->withAgent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kPagesPrinted); });
  ASSERT_TRUE(watched);
  ASSERT_EQ(m_encapsulator->ControlPrinter(109, 0, kPort), 0);
  m_net->withAgent([](MgmtAgent& a) {
    a.startPage();
    a.endPage();
  });
  for (int i = 0; i < 2000 && g_told == 0; ++i) {
    MSG msg{};
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(g_told, 0);
  EXPECT_EQ(headEvent(m_encapsulator), 5u);
  // The pen check: the path cannot tell (pen 23), and nothing is asked.
  const uint32_t before = gets();
  EXPECT_EQ(m_encapsulator->ControlPrinter(113, 23, kPort), 0);
  EXPECT_EQ(m_encapsulator->ControlPrinter(113, 20, kPort), kErrWrongPen);
  EXPECT_EQ(gets(), before);
  EXPECT_EQ(m_encapsulator->DisableTraps(54, window), 0);
  DestroyWindow(window);
}

} // namespace
} // namespace vel::pcl
