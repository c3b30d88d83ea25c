#include "status_dialog.h"

#include "core/status_window.h"
#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/module.h"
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

} // namespace
} // namespace velpanel
