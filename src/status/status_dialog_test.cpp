#include "status_dialog.h"

#include "core/status_window.h"
#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "monitor/velwatch.h"
#include "compstui/classlib.h"
#include "platform/window.h"

#include <gtest/gtest.h>

namespace velpanel {
namespace {

// A dialog for a printer on FILE: (no printer core object behind it).
bool makeDialog(PrinterContext& c, StatusProgramState& state) {
  static HMODULE velaux = LoadLibraryW(u"velaux.DLL");
  AfxSetResourceHandle(velaux);
  c.name = u"Desk";
  c.modelName = u"v11.1-RV310 Series";
  c.port = u"FILE:";
  return StatusDialogs::Create(c, 0, 0, state, nullptr);
}

TEST(StatusDialog, DuplexAnswerIsWrittenOnlyIntoAnAnnouncedByte) {
  StatusProgramState state{};
  PrinterContext c;
  ASSERT_TRUE(makeDialog(c, state));
  vel::platform::addDialogScript(vel::platform::DialogScript::forMessageBox(u"Turn the printed sheets").reply(IDOK));

  BYTE announced = 0xEE;
  ExpectDuplexAnswer(&announced);
  EXPECT_EQ(SendMessageW(c.dialog, UM_DSM_DUPDLG, 1, reinterpret_cast<LPARAM>(&announced)), 1);
  EXPECT_EQ(announced, 1);
  ForgetDuplexAnswer(&announced);

  BYTE other = 0xEE;
  // Not announced (as an address sent by another process would be): the
  // answer is only the result; the default dismissal of the box cancels.
  EXPECT_EQ(SendMessageW(c.dialog, UM_DSM_DUPDLG, 1, reinterpret_cast<LPARAM>(&other)), 0);
  EXPECT_EQ(other, 0xEE);
  EXPECT_EQ(SendMessageW(c.dialog, UM_DSM_DUPDLG, 1, 0x10), 0) << "a stray address is never written";
  StatusDialogs::Destroy(c);
}

TEST(StatusDialog, CloseDuringAnActivationIsHandledAfterIt) {
  StatusProgramState state{};
  PrinterContext c;
  ASSERT_TRUE(makeDialog(c, state));
  SendMessageW(c.dialog, UM_DSM_PAGEBEGIN, 1, 0);
  EXPECT_EQ(c.procedureState, kProcPrinting);
  c.busy = true; // an activation is being handled
  SendMessageW(c.dialog, UM_DSM_CLOSE, 0, 0);
  EXPECT_EQ(c.procedureState, kProcPrinting) << "deferred";
  EXPECT_TRUE(c.deferredClose);
  c.busy = false;
  SendMessageW(c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0); // posts the deferred close
  EXPECT_EQ(c.statusCode, kTrapFailureCode) << "no printer core object on FILE";
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(c.procedureState, kProcIdle);
  EXPECT_FALSE(c.deferredClose);
  StatusDialogs::Destroy(c);
}

// Refusals that hold whatever the printer answers: a procedure on FILE or
// GENI, the cable test on a network port; nothing runs.
TEST(StatusDialog, PortsThatCannotTakeAProcedureAreRefused) {
  struct Case {
    const char16_t* port;
    WPARAM command;
    const char16_t* caption;
    const char16_t* text;
  } cases[] = {
      {u"FILE:", 1200, u"Clean the print cartridges", u"printing to a file"},
      {u"GENI:", 1311, u"Align the print cartridges", u"printing to a file"},
      {u"\\\\srv\\desk", 1203, u"Test the printer cable", u"on the network"},
  };
  MonitorRecord* monitor = MonUseMonitor(u"velpanel");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.port, k.port + std::char_traits<char16_t>::length(k.port)).c_str());
    StatusProgramState state{};
    state.model = 16;
    state.statusPageActive = 1;
    PrinterContext c;
    ASSERT_TRUE(makeDialog(c, state));
    StatusDialogs::Destroy(c);
    c.port = k.port;
    ASSERT_TRUE(StatusDialogs::Create(c, 0, 0, state, monitor));
    vel::platform::clearDialogHistory();
    SendMessageW(c.dialog, WM_COMMAND, k.command, 0);
    const auto history = vel::platform::dialogHistory();
    ASSERT_EQ(history.size(), 1u) << "one box, no procedure dialog";
    EXPECT_TRUE(history[0].messageBox);
    EXPECT_EQ(history[0].caption, k.caption);
    EXPECT_NE(history[0].text.find(k.text), std::u16string::npos);
    EXPECT_EQ(c.procedureState, kProcIdle);
    StatusDialogs::Destroy(c);
  }
  MonFreeMonitor(monitor);
}

} // namespace
} // namespace velpanel
