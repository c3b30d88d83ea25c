// The maintenance procedures in the program: the steps' dialogs come from
// velaux templates, their commands go through the printer core.
#include "procedure_dialogs.h"

#include "panel_drawing.h"
#include "small_dialogs.h"

#include "core/status_window.h"
#include "base/settings_store.h"
#include "monitor/velwatch.h"
#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/strings.h"
#include "platform/window.h"

#include <string>

namespace velpanel {
namespace {

// Carries out the maintenance commands 1200, 1201 and 1311 and the cable test. RunProcedureCommand
// checks the refusals, then gives the procedure two adapters: ProgramDialogs shows its steps,
// ProgramTarget sends its commands and records its state. The cable test is split: StartCableTest
// starts the run, and FinishCableTest takes the result, stores it and returns to idle.
// procedureState and procedureBusy are the shared state that keeps a second procedure from
// starting.
constexpr const WCHAR* kProcedureSource = u"r:\\platf\\src\\toolbox\\stsfunc";

// Radio groups of the choice dialogs: a button at position k gives
// (k - 5) x 12; in the one-group choice the first gives the second's value.
int32_t radioValue(int id, int first, bool oneGroup) {
  // Eleven buttons give k from 0 to 10 and values from -60 to 60: for the group starting at 1410,
  // button 1415 gives 0 and 1420 gives 60. In the one-group choice 1410 gives -48, the same as
  // 1411.
  const int k = id - first;
  if (oneGroup && k == 0) {
    return (1 - 5) * 12;
  }
  return (k - 5) * 12;
}

constexpr int kChoiceIcon = 953;
constexpr UINT kChoiceIconId = 214;

// The alignment choices: every group needs a value before the dialog ends
// with its done button (or the close box).
class ChoiceDialog : public TemplateDialog {
public:
  // The choice is held by reference and written at each click, so it must outlive the dialog and
  // keeps its values however the dialog ends. AllChosen looks at all three fields; a group the
  // template does not show needs a value beforehand if 955 is to end the dialog.
  ChoiceDialog(int templateId, AlignmentChoice& choice, HWND owner, MonitorRecord* monitor)
      : TemplateDialog(static_cast<UINT>(templateId), 0, owner), m_choice(choice), m_monitor(monitor),
        m_oneGroup(templateId == 175) {
    m_icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(kChoiceIconId));
  }
  ~ChoiceDialog() override {
    if (m_icon != nullptr) {
      DestroyIcon(m_icon);
    }
  }
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
    const int id = LOWORD(wParam);
    if (id >= 1410 && id <= 1420) {
      m_choice.a = radioValue(id, 1410, m_oneGroup);
      // Checks the clicked button and clears the others of its group; the id range has to match
      // the group's first and last button.
      CheckRadioButton(m_hWnd, 1410, 1420, id);
      return TRUE;
    }
    if (id >= 1421 && id <= 1431) {
      m_choice.b = radioValue(id, 1421, false);
      CheckRadioButton(m_hWnd, 1421, 1431, id);
      return TRUE;
    }
    if (id >= 1446 && id <= 1456) {
      m_choice.c = radioValue(id, 1446, false);
      CheckRadioButton(m_hWnd, 1446, 1456, id);
      return TRUE;
    }
    if (id == 955) {
      // With a group still open, the user gets a message and the dialog stays. Otherwise Run
      // answers 955.
      if (AllChosen()) {
        EndDialog(m_hWnd, id);
      } else {
        WCHAR caption[256] = {};
        WCHAR text[512] = {};
        MonLoadString(m_monitor, 1859, caption, 256);
        MonLoadString(m_monitor, 1866, text, 512);
        MessageBoxW(m_hWnd, text, caption, MB_ICONEXCLAMATION);
      }
      return TRUE;
    }
    // Button 1 ends the one-group dialog and needs only the first value; without it the click is
    // swallowed silently. In the other templates button 1 goes to the base class.
    if (id == 1 && m_oneGroup) {
      if (m_choice.a != kUnchosenA) {
        EndDialog(m_hWnd, 1);
      }
      return TRUE;
    }
    return TemplateDialog::OnCommand(wParam, lParam);
  }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) override {
    // The low four bits of a WM_SYSCOMMAND are used by the system and must be masked off before
    // comparing. The dialog then ends with SC_CLOSE itself, so the caller can tell this from 955
    // and 1.
    if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) {
      if (AllChosen()) {
        EndDialog(m_hWnd, static_cast<INT_PTR>(wParam & 0xFFF0));
      }
      *result = TRUE;
      return true;
    }
    if (msg == WM_CLOSE) {
      *result = TRUE; // only the system menu's close, once every group has a value
      return true;
    }
    if (msg == WM_DRAWITEM && reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->CtlID == kChoiceIcon) {
      DrawImageButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), m_icon, nullptr);
      *result = TRUE;
      return true;
    }
    return TemplateDialog::OnMessage(msg, wParam, lParam, result);
  }

private:
  bool AllChosen() const {
    return m_choice.a != kUnchosenA && m_choice.b != kUnchosenB && m_choice.c != kUnchosenC;
  }
  AlignmentChoice& m_choice;
  MonitorRecord* m_monitor;
  bool m_oneGroup;
  HICON m_icon = nullptr;
};

class ProgramDialogs : public MaintenanceDialogs {
public:
  ProgramDialogs(HWND owner, MonitorRecord* monitor) : m_owner(owner), m_monitor(monitor) {
    // A resource handle set earlier stays in force. GetModuleHandleW does not load anything, so
    // velaux.DLL must already be in the process.
    if (AfxGetResourceHandle() == nullptr) {
      AfxSetResourceHandle(GetModuleHandleW(u"velaux.DLL"));
    }
  }
  int Run(int templateId, int bitmap) override {
    TemplateDialog dialog(static_cast<UINT>(templateId), static_cast<UINT>(bitmap), m_owner);
    const int answer = dialog.Run();
    // Two answers also open a link through MonDoFerritLink before returning. For template 167 the
    // answer 1501 is replaced by 1433, so the caller never sees 1501; for 182 the 55 is passed on.
    // The link takes the model, so SetModel has to come before Run.
    if (templateId == 167 && answer == 1501) {
      MonDoFerritLink(u'H', 50, static_cast<int16_t>(m_model));
      return 1433;
    }
    if (templateId == 182 && answer == 55) {
      MonDoFerritLink(u'T', 39, static_cast<int16_t>(m_model));
      return 55;
    }
    return answer;
  }
  int Choose(int templateId, AlignmentChoice& choice) override {
    ChoiceDialog dialog(templateId, choice, m_owner, m_monitor);
    return dialog.Run();
  }
  void SetModel(int32_t model) { m_model = model; }
  int Confirm(UINT caption, UINT text) override { return Box(caption, text, MB_OKCANCEL | MB_ICONEXCLAMATION); }
  int WrongPen() override {
    return MonDoError(m_monitor, 0x1203005Bu, 826, m_model, m_owner, kProcedureSource, 0);
  }

  int Box(UINT caption, UINT text, UINT flags) {
    WCHAR c[256] = {};
    WCHAR t[1024] = {};
    MonLoadString(m_monitor, caption, c, 256);
    MonLoadString(m_monitor, text, t, 1024);
    return MessageBoxW(m_owner, t, c, flags);
  }

private:
  HWND m_owner;
  MonitorRecord* m_monitor;
  int32_t m_model = 0;
};

class ProgramTarget : public MaintenanceTarget {
public:
  ProgramTarget(PrinterContext& c, StatusProgramState& p, MonitorRecord* monitor)
      : m_c(c), m_p(p), m_monitor(monitor) {}
  int32_t Command(DWORD command, DWORD value) override {
    // Without a usable printer access the answer is -1 and nothing is sent.
    if (m_c.access == nullptr || !m_c.access->IsValid()) {
      return -1;
    }
    if (!m_c.access->TrapsEnabled()) {
      // Sent rather than posted, so the dialog has handled the activation before the command goes
      // to the printer.
      SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
    }
    return m_c.access->ControlPrinter(command, value);
  }
  void BeginPage(int32_t state, bool counts) override {
    // Marks the printer as occupied and restarts the progress at 0 of 3000. From here
    // procedureBusy makes RunProcedureCommand and StartCableTest refuse. Only pages begun with
    // counts add to serverPages.
    m_c.procedureState = state;
    m_c.jobOpen = true;
    m_c.progressMaximum = 3000;
    m_c.progressValue = 0;
    m_c.progressStart = 0;
    m_p.procedureBusy = true;
    if (counts) {
      ++m_c.serverPages;
    }
  }
  void ClearServerPages() override { m_c.serverPages = 0; }
  void Failed(DWORD code, int line) override {
    MonDoError(m_monitor, code, line, m_p.model, m_c.dialog, kProcedureSource, 0);
  }
  // Posted, so the new command 1311 waits in the queue instead of running nested inside this call.
  void RestartAlignment() override { PostMessageW(m_c.dialog, WM_COMMAND, 1311, 0); }

private:
  PrinterContext& m_c;
  StatusProgramState& m_p;
  MonitorRecord* m_monitor;
};

bool isFilePort(const std::u16string& port) {
  // The colon is dropped first and case is ignored, so "FILE:", "file" and "FILE" all match.
  const std::u16string p(PortWithoutColon(port));
  return lstrcmpiW(p.c_str(), u"FILE") == 0 || lstrcmpiW(p.c_str(), u"GENI") == 0;
}

} // namespace

bool RefusedForThePort(const PrinterContext& c, MonitorRecord* monitor, int command) {
  UINT caption = 0;
  switch (command) {
  case 1200:
    caption = 1857;
    break;
  case 1201:
    caption = 1861;
    break;
  case 1203:
    caption = 1863;
    break;
  case 1311:
    caption = 1859;
    break;
  default:
    return false;
  }
  UINT text = 0;
  // The file port is tested first, so its text wins. A network port matters only to 1203; the
  // other commands are let through. The model is not set on the dialogs, as Box does not use it.
  if (isFilePort(c.port)) {
    text = 1868;
  } else if (command == 1203 && c.access != nullptr && c.access->IsNetwork()) {
    text = 1869;
  } else {
    return false;
  }
  ProgramDialogs dialogs(c.dialog, monitor);
  dialogs.Box(caption, text, MB_TASKMODAL | MB_ICONEXCLAMATION);
  return true;
}

bool RunProcedureCommand(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int command) {
  const ModelRecord* m = FindModelRecord(program.model);
  ProgramDialogs dialogs(c.dialog, monitor);
  dialogs.SetModel(program.model);
  UINT caption = 0;
  UINT busyText = 0;
  // 1203 is not handled here and falls to the default, which answers false without a box; the
  // cable test goes through StartCableTest.
  switch (command) {
  case 1200:
    caption = 1857;
    busyText = 1856;
    break;
  case 1201:
    caption = 1861;
    busyText = 1860;
    break;
  case 1311:
    caption = 1859;
    busyText = 1858;
    break;
  default:
    return false;
  }
  // A model without a record also ends here without a message box.
  if (m == nullptr) {
    return false;
  }
  if (isFilePort(c.port)) {
    dialogs.Box(caption, 1868, MB_TASKMODAL | MB_ICONEXCLAMATION);
    return false;
  }
  // The range test depends on the order of the kProc values: a state placed between kProcPrinting
  // and kProcAlignment counts as busy. procedureBusy is tested as well, since BeginPage sets it.
  if ((c.procedureState >= kProcPrinting && c.procedureState <= kProcAlignment) || program.procedureBusy) {
    dialogs.Box(caption, busyText, MB_TASKMODAL | MB_ICONEXCLAMATION);
    return false;
  }
  ProgramTarget target(c, program, monitor);
  bool started = false;
  if (command == 1200) {
    started = RunCleaning(*m, dialogs, target);
  } else if (command == 1201) {
    started = RunTestPage(*m, dialogs, target);
  } else {
    if (c.access != nullptr) {
      // State 1 brackets the alignment from before its first dialog, and state 2 follows whether
      // or not it started.
      c.access->SetAlignState(1);
    }
    started = RunAlignment(*m, dialogs, target);
    if (c.access != nullptr) {
      c.access->SetAlignState(2);
    }
  }
  // Only ever set here: a procedure that did not start leaves an earlier true in place.
  if (started) {
    program.procedureStarted = true;
  }
  return started;
}

bool StartCableTest(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, CableTestRun& run) {
  const ModelRecord* m = FindModelRecord(program.model);
  ProgramDialogs dialogs(c.dialog, monitor);
  dialogs.SetModel(program.model);
  // No box for a model that has no cable test. The refusals that do show one come in a fixed
  // order: file port, busy, network port.
  if (m == nullptr || !m->cableTest) {
    return false;
  }
  if (isFilePort(c.port)) {
    dialogs.Box(1863, 1868, MB_TASKMODAL | MB_ICONEXCLAMATION);
    return false;
  }
  if ((c.procedureState >= kProcPrinting && c.procedureState <= kProcAlignment) || program.procedureBusy ||
      run.Running()) {
    dialogs.Box(1863, 1862, MB_TASKMODAL | MB_ICONEXCLAMATION);
    return false;
  }
  if (c.access != nullptr && c.access->IsNetwork()) {
    dialogs.Box(1863, 1869, MB_TASKMODAL | MB_ICONEXCLAMATION);
    return false;
  }
  // Any answer but 1 leaves before the state has been touched.
  if (dialogs.Run(179, 731) != 1) {
    return false;
  }
  // The state is set before the worker starts, so it is in place when the result comes. From here
  // on each way out has to lead back to kProcIdle, through FinishCableTest or the failure branch
  // below.
  c.procedureState = kProcCableTest;
  c.jobOpen = true;
  program.procedureStarted = true;
  InvalidateRect(GetDlgItem(c.dialog, 920), nullptr, TRUE);
  if (OpenCableTestProgress(c.dialog) == 0) {
    // Without a progress window no worker is started. The nonzero result goes straight to
    // FinishCableTest, which shows the failure dialog and resets the state, and the answer is
    // still true.
    FinishCableTest(c, program, monitor, -16); // no meter class or no template
    return true;
  }
  if (!run.Start(c.dialog, c.port, c.name)) {
    // No result will arrive from a run that did not start, so the progress window and the state
    // are undone here, without a result dialog.
    CloseCableTestProgress();
    c.procedureState = kProcIdle;
    c.jobOpen = false;
    return false;
  }
  return true;
}

void FinishCableTest(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int32_t result) {
  // Closed first, so the progress window is gone when the result dialog opens.
  CloseCableTestProgress();
  ProgramDialogs dialogs(c.dialog, monitor);
  dialogs.SetModel(program.model);
  WORD value = 0;
  if (result != 0) {
    // Any nonzero result counts as failure. 1 is stored only when the dialog is answered with 1;
    // after another answer, such as 55 for the link, value stays 0 and the stored entry is left
    // alone. Success stores 2 whatever the answer.
    if (dialogs.Run(182, 733) == 1) {
      value = 1;
    }
  } else {
    dialogs.Run(181, 732);
    value = 2;
  }
  if (value != 0) {
    CISErr err = 0;
    CrossInstanceStore store(&err, c.port.c_str(), c.modelName.c_str(), 2, CISTypePanel, u"");
    // If the store does not open, the value is dropped and the state below is still reset.
    if (err == CISOk) {
      store.StoreWord(u"CableTest", value);
    }
  }
  // Reset only after the result dialogs have closed, so procedureState stays at the cable test
  // while they are open.
  c.procedureState = kProcIdle;
  c.jobOpen = false;
  program.procedureBusy = false;
  InvalidateRect(GetDlgItem(c.dialog, 920), nullptr, TRUE);
}

} // namespace velpanel
