// A printer's status dialog against the printer simulator: the dialog
// reaches the printer through the printer core, its encapsulator and the
// management binder on LPT1, as in the program. The simulator's management
// scenarios show in the dialog's state, alert and buttons; the maintenance
// procedures send what they specify.
#include "status_dialog.h"

#include "procedure_dialogs.h"

#include "mgmt_fixture.h"
#include "recording_spooler.h"

#include "base/settings_store.h"
#include "compstui/classlib.h"
#include "core/data_path.h"
#include "core/status_window.h"
#include "monitor/velwatch.h"
#include "platform/dialogs.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "platform/spooler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velpanel {
namespace {

using namespace vel::sim;
using vel::platform::DialogScript;

constexpr const char16_t* kModel25 = u"v11.1-RV330 Series";

std::vector<BYTE> text(const std::u16string& s) {
  return std::vector<BYTE>(reinterpret_cast<const BYTE*>(s.c_str()), reinterpret_cast<const BYTE*>(s.c_str() + s.size() + 1));
}

class StatusOnPrinter : public vel::dsq::testing::Manager {
protected:
  void SetUp() override {
    Manager::SetUp();
    WritePrivateProfileStringW(u"Bidirectional", u"LPT1", u"1", u"velprofile.INI");
    ASSERT_NE(registerClient(), 0);
    vel::core::setDataPathSpooler(vel::pcl::recordingSpooler());
    std::u16string name(u"Desk"), port(u"LPT1:"), driver(kModel25);
    PRINTER_INFO_2W info{};
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    HANDLE h = vel::platform::AddPrinterWithData(
        info, {{u"Printer Model Name", REG_SZ, text(kModel25)}, {u"QMCFileName", REG_SZ, text(u"velrv330.qmc")}});
    ASSERT_NE(h, nullptr);
    ClosePrinter(h);
    m_velaux = LoadLibraryW(u"velaux.DLL");
    ASSERT_NE(m_velaux, nullptr);
    AfxSetResourceHandle(m_velaux);
    m_monitor = MonUseMonitor(u"velpanel");
    m_state.model = 25;
    m_state.showStatus = 1;
    m_state.statusPageActive = 1;
    m_c.name = u"Desk";
    m_c.modelName = kModel25;
    m_c.port = u"LPT1:";
    ASSERT_TRUE(StatusDialogs::Create(m_c, 0, 0, m_state, m_monitor));
    ASSERT_NE(m_c.access, nullptr);
    ASSERT_TRUE(m_c.access->IsValid());
    // Nobody answers the printer's messages here: the error dialogs are
    // left open (their answers are the test's to give).
    vel::platform::addDialogScript(DialogScript::forCaption(u"Printer message").always().run([](HWND) {}));
  }
  void TearDown() override {
    StatusDialogs::Destroy(m_c);
    vel::platform::clearDialogScripts();
    MonFreeMonitor(m_monitor);
    vel::core::setDataPathSpooler(nullptr);
    Manager::TearDown();
  }
  LRESULT ask(WPARAM what) { return SendMessageW(m_c.dialog, UM_TBOX_QUERY, what, 0); }
  DWORD code() { return static_cast<DWORD>(ask(kQueryStatusCode)); }

  HMODULE m_velaux = nullptr;
  MonitorRecord* m_monitor = nullptr;
  StatusProgramState m_state{};
  PrinterContext m_c;
};

TEST_F(StatusOnPrinter, ActivationRegistersForTheTrapsAndReadsTheState) {
  SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
  EXPECT_EQ(ask(kQueryPollingAllowed), 1);
  EXPECT_TRUE(m_c.access->TrapsEnabled());
  bool watched = false;
  agent([&](MgmtAgent& a) { watched = a.trapEnabled(objects::kStatus); });
  EXPECT_TRUE(watched);
  EXPECT_EQ(code(), 0u);
  EXPECT_EQ(StatusDialogs::StatusText(m_c), u"Ready");
}

std::string narrowText(const std::u16string& s) {
  std::string out;
  for (char16_t ch : s) {
    out += static_cast<char>(ch);
  }
  return out;
}

// The simulator's management scenarios as the status dialog shows them,
// step by step: the procedure state, the alert (the status text), the
// cancel button and whether the dialog polls. Each step lets the traps
// arrive before it is read.
TEST_F(StatusOnPrinter, ScenariosShowInTheDialog) {
  SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
  agent([&](MgmtAgent& a) { a.setPowerHook([this](bool on) { printer->setCablePulled(!on); }); });
  auto page = [&](WPARAM n) {
    // A job's page: the encapsulator counts it and tells the dialog.
    ASSERT_EQ(m_c.access->ControlPrinter(109, 0), 0);
    SendMessageW(m_c.dialog, UM_DSM_PAGEBEGIN, n, 0);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    int32_t state;
    const char16_t* alert;
    bool cancelEnabled;
    bool polling;
  } steps[] = {
      {"door: page 1 prints", [&] { page(1); agent([](MgmtAgent& a) { a.run(Scenario::DoorOpensDuringPage2); a.startPage(); }); },
       kProcPrinting, u"Printing page 1", true, true},
      {"door: page 1 done", [&] { agent([](MgmtAgent& a) { a.endPage(); }); }, kProcIdle, u"Ready", true, true},
      {"door: opens as page 2 starts", [&] { page(2); agent([](MgmtAgent& a) { a.startPage(); }); }, kProcPrinting,
       u"Top cover open", true, true},
      {"door: closed", [&] { agent([](MgmtAgent& a) { a.step(); }); }, kProcPrinting, u"Printing page 2", true, true},
      {"door: page 2 done", [&] { agent([](MgmtAgent& a) { a.endPage(); }); }, kProcIdle, u"Ready", true, true},
      {"black pen: running low", [&] { agent([](MgmtAgent& a) { a.run(Scenario::BlackPenRunsOut); }); }, kProcIdle,
       u"Ready", true, true},
      {"black pen: out", [&] { agent([](MgmtAgent& a) { a.step(); }); }, kProcIdle, u"Black cartridge empty", true, true},
      {"paper jam (outranks the pen)", [&] { agent([](MgmtAgent& a) { a.run(Scenario::PaperJamThenCleared); }); },
       kProcIdle, u"Paper jam", true, true},
      {"jam cleared: the pen again", [&] { agent([](MgmtAgent& a) { a.step(); }); }, kProcIdle, u"Black cartridge empty",
       true, true},
      {"switched off: traps stop", [&] { agent([](MgmtAgent& a) { a.run(Scenario::PowerOffAndOn); }); }, kProcIdle,
       u"Link to the printer lost", true, false},
      {"switched on", [&] { agent([](MgmtAgent& a) { a.step(); }); }, kProcIdle, u"Link to the printer lost", true, false},
      {"the retry timer's tick", [&] { SendMessageW(m_c.dialog, WM_TIMER, 3, 0); }, kProcIdle, u"Black cartridge empty",
       true, true},
      {"Cancel pressed during a page", [&] { page(3); SendMessageW(m_c.dialog, WM_COMMAND, 919, 0); }, kProcPrinting,
       u"Black cartridge empty", false, true},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // The traps of the step arrive through this thread's messages.
    pumpUntil([&] { return narrowText(StatusDialogs::StatusText(m_c)) == narrowText(step.alert); });
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(ask(kQueryProcedureState), step.state);
    EXPECT_EQ(narrowText(StatusDialogs::StatusText(m_c)), narrowText(step.alert));
    EXPECT_EQ(ask(kQueryCancelEnabled) != 0, step.cancelEnabled);
    EXPECT_EQ(ask(kQueryPollingAllowed) != 0, step.polling);
  }
}

// What a model's maintenance procedures send (model 25: test page kind 1,
// three-level cleaning, two-group alignment), byte for byte: the pages they
// download as velaux holds them and the management sets in the print
// stream; the alignment choices reach the printer's objects.
std::string resourceBytes(int id) {
  HMODULE velaux = GetModuleHandleW(u"velaux.DLL");
  HRSRC r = FindResourceW(velaux, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(0x113));
  if (r == nullptr) {
    return {};
  }
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(velaux, r)));
  return std::string(bytes, SizeofResource(velaux, r));
}

// A management set carried in the print stream: ESC & b <n> W, then "DSQ "
// and the set message (code 4, the identifier item and the value item,
// each with its 2-byte head of 6 type bits and 10 length bits).
std::string inBandSet(std::initializer_list<uint8_t> id, uint8_t type, std::initializer_list<uint8_t> value) {
  std::string m = "DSQ ";
  m += '\x04';
  m += '\x00';
  m += static_cast<char>(id.size());
  for (uint8_t b : id) m += static_cast<char>(b);
  const unsigned head = (unsigned{type} << 10) | static_cast<unsigned>(value.size());
  m += static_cast<char>(head >> 8);
  m += static_cast<char>(head & 0xFF);
  for (uint8_t b : value) m += static_cast<char>(b);
  return "\x1b&b" + std::to_string(m.size()) + "W" + m;
}

// What a download starts with: 600 zero bytes and the printer reset.
const std::string kReset = std::string(600, '\0') + "\x1b" "E";

TEST_F(StatusOnPrinter, MaintenanceSendsWhatTheProceduresSpecify) {
  SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
  auto restart = [&] {
    SendMessageW(m_c.dialog, UM_DSM_CLOSE, 0, 0);
    pumpUntil([] { return false; }, 50);
    vel::pcl::recordedPathBytes().clear();
    vel::platform::clearDialogHistory();
  };

  // Test page (model 25: kind 1, resource 2104).
  restart();
  vel::platform::addDialogScript(DialogScript::forTemplate(162).ok());
  EXPECT_TRUE(RunProcedureCommand(m_c, m_state, m_monitor, 1201));
  EXPECT_EQ(ask(kQueryProcedureState), kProcTestPage);
  EXPECT_EQ(ask(kQueryServerPages), 1);
  ASSERT_FALSE(resourceBytes(2104).empty());
  EXPECT_TRUE(vel::pcl::recordedPathBytes() == kReset + resourceBytes(2104)) << "the test page, byte for byte";

  // Three-level cleaning: levels 300, 100, 200, each confirmed in its dialog.
  restart();
  vel::platform::addDialogScript(DialogScript::forTemplate(164).click(1401));
  vel::platform::addDialogScript(DialogScript::forTemplate(165).click(1400));
  vel::platform::addDialogScript(DialogScript::forTemplate(166).click(1402));
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"deepest cleaning").reply(IDOK));
  vel::platform::addDialogScript(DialogScript::forTemplate(167).click(1433));
  EXPECT_TRUE(RunProcedureCommand(m_c, m_state, m_monitor, 1200));
  // The maintenance level goes to the printer in the print stream: the
  // three sets, in the order of the levels, and nothing else.
  const std::initializer_list<uint8_t> level = {1, 4, 1, 5, 1, 1};
  EXPECT_TRUE(vel::pcl::recordedPathBytes() ==
              inBandSet(level, 1, {0x01, 0x2C}) + inBandSet(level, 1, {100}) + inBandSet(level, 1, {200}));
  EXPECT_EQ(ask(kQueryProcedureState), kProcCleaning);
  EXPECT_EQ(ask(kQueryServerPages), 3);

  // Two-group alignment: page 2102, the choices into objects A and B, page 2103.
  restart();
  vel::platform::addDialogScript(DialogScript::forTemplate(171).click(1409));
  vel::platform::addDialogScript(DialogScript::forTemplate(173).click(1412).click(1424).click(955));
  vel::platform::addDialogScript(DialogScript::forTemplate(174).ok());
  EXPECT_TRUE(RunProcedureCommand(m_c, m_state, m_monitor, 1311));
  uint32_t a = 0, b = 0;
  agent([&](MgmtAgent& g) {
    a = g.number(objects::kAlignA);
    b = g.number(objects::kAlignB);
  });
  EXPECT_EQ(static_cast<int32_t>(a), (2 - 5) * 12);
  EXPECT_EQ(static_cast<int32_t>(b), (3 - 5) * 12);
  ASSERT_FALSE(resourceBytes(2102).empty());
  // Each chosen value initialises the pens (object 1.4.1.5.1.4 := 3, in
  // the print stream) after its set on the management channel.
  const std::string penInit = inBandSet({1, 4, 1, 5, 1, 4}, 8, {3});
  EXPECT_TRUE(vel::pcl::recordedPathBytes() ==
              kReset + resourceBytes(2102) + penInit + penInit + kReset + resourceBytes(2103))
      << "the two alignment pages, byte for byte";
  EXPECT_EQ(ask(kQueryServerPages), 2);
}

// The cable test from the status dialog: its first dialog, the progress
// dialog with the meter while the module runs on a worker thread, the
// result dialog, and the stored result; the dialog answers meanwhile.
TEST_F(StatusOnPrinter, CableTestRunsWithItsProgressDialog) {
  vel::platform::addDialogScript(DialogScript::forTemplate(179).ok());
  vel::platform::addDialogScript(DialogScript::forTemplate(181).ok());
  vel::platform::clearDialogHistory();
  SendMessageW(m_c.dialog, WM_COMMAND, 1203, 0);
  EXPECT_EQ(ask(kQueryProcedureState), kProcCableTest);
  ASSERT_TRUE(pumpUntil([&] { return ask(kQueryProcedureState) == kProcIdle; }, 20000));
  bool passedShown = false;
  for (const auto& r : vel::platform::dialogHistory()) {
    passedShown = passedShown || r.templateId == 181;
  }
  EXPECT_TRUE(passedShown) << "the cable passed";
  // The meter (its range and position are kept once for every meter of the
  // process) followed the module's ten progress calls.
  HWND meter = CreateWindowExW(0, u"QMVStatusMeter", u"", WS_POPUP, 0, 0, 100, 12, 0, 0, nullptr, nullptr);
  ASSERT_NE(meter, 0u);
  EXPECT_EQ(SendMessageW(meter, WM_USER + 1, 0, 0), 10);
  EXPECT_EQ(SendMessageW(meter, WM_USER + 3, 0, 0), 10);
  DestroyWindow(meter);
  CISErr err = 0;
  CrossInstanceStore store(&err, u"LPT1:", kModel25, 2, CISTypePanel, u"");
  ASSERT_EQ(err, CISOk);
  EXPECT_EQ(store.RetrieveWord(u"CableTest"), 2);
}

} // namespace
} // namespace velpanel
