// The maintenance procedures in the program: the steps' dialogs come from
// velaux templates, their commands go through the printer core.
#include "procedure_dialogs.h"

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

constexpr int kEndButtons[] = {1, 2, 1400, 1401, 1402, 1409, 1433};

struct ChoiceState {
  AlignmentChoice* choice;
  int templateId;
};

// Radio groups of the choice dialogs: first id, value field.
int32_t radioValue(int id, int first, bool oneGroup) {
  const int k = id - first;
  if (oneGroup && k == 0) {
    return (1 - 5) * 12; // the first button gives the second's value
  }
  return (k - 5) * 12;
}

bool allChosen(const ChoiceState& s) {
  return s.choice->a != kUnchosenA && s.choice->b != kUnchosenB && s.choice->c != kUnchosenC;
}

INT_PTR CALLBACK templateProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
    return TRUE;
  }
  if (message != WM_COMMAND) {
    return FALSE;
  }
  const int id = LOWORD(wParam);
  auto* s = reinterpret_cast<ChoiceState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
  if (s != nullptr) {
    if (id >= 1410 && id <= 1420) {
      s->choice->a = radioValue(id, 1410, s->templateId == 175);
      CheckRadioButton(dialog, 1410, 1420, id);
      return TRUE;
    }
    if (id >= 1421 && id <= 1431) {
      s->choice->b = radioValue(id, 1421, false);
      CheckRadioButton(dialog, 1421, 1431, id);
      return TRUE;
    }
    if (id >= 1446 && id <= 1456) {
      s->choice->c = radioValue(id, 1446, false);
      CheckRadioButton(dialog, 1446, 1456, id);
      return TRUE;
    }
    if (id == 955 || (id == 1 && s->templateId == 175)) {
      if (allChosen(*s)) {
        EndDialog(dialog, id);
      }
      return TRUE;
    }
  }
  for (int end : kEndButtons) {
    if (id == end) {
      EndDialog(dialog, id);
      return TRUE;
    }
  }
  return FALSE;
}

class ProgramDialogs : public MaintenanceDialogs {
public:
  ProgramDialogs(HWND owner, MonitorRecord* monitor) : m_owner(owner), m_monitor(monitor) {
    m_velaux = LoadLibraryW(u"velaux.DLL");
  }
  ~ProgramDialogs() override {
    if (m_velaux != nullptr) {
      FreeLibrary(m_velaux);
    }
  }
  int Run(int templateId, int) override { return Show(templateId, nullptr); }
  int Choose(int templateId, AlignmentChoice& choice) override {
    ChoiceState s{&choice, templateId};
    return Show(templateId, &s);
  }
  int Confirm(UINT caption, UINT text) override { return Box(caption, text, MB_OKCANCEL | MB_ICONEXCLAMATION); }
  int WrongPen() override {
    return MonDoError(m_monitor, 0x1203005Bu, 826, -1, m_owner, u"velpanel", 0);
  }

  int Box(UINT caption, UINT text, UINT flags) {
    WCHAR c[256] = {};
    WCHAR t[1024] = {};
    MonLoadString(m_monitor, caption, c, 256);
    MonLoadString(m_monitor, text, t, 1024);
    return MessageBoxW(m_owner, t, c, flags);
  }

private:
  int Show(int templateId, ChoiceState* s) {
    if (m_velaux == nullptr || FindResourceW(m_velaux, MAKEINTRESOURCEW(templateId), RT_DIALOG) == nullptr) {
      return -2;
    }
    return static_cast<int>(DialogBoxParamW(m_velaux, MAKEINTRESOURCEW(templateId), m_owner, templateProc,
                                            reinterpret_cast<LPARAM>(s)));
  }

  HWND m_owner;
  MonitorRecord* m_monitor;
  HMODULE m_velaux = nullptr;
};

class ProgramTarget : public MaintenanceTarget {
public:
  ProgramTarget(PrinterContext& c, StatusProgramState& p, MonitorRecord* monitor)
      : m_c(c), m_p(p), m_monitor(monitor) {}
  int32_t Command(DWORD command, DWORD value) override {
    if (m_c.access == nullptr || !m_c.access->IsValid()) {
      return -1;
    }
    if (!m_c.access->TrapsEnabled()) {
      SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
    }
    return m_c.access->ControlPrinter(command, value);
  }
  void BeginPage(int32_t state, bool counts) override {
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
    MonDoError(m_monitor, code, line, m_p.model, m_c.dialog, u"velpanel", 0);
  }
  void RestartAlignment() override { PostMessageW(m_c.dialog, WM_COMMAND, 1311, 0); }

private:
  PrinterContext& m_c;
  StatusProgramState& m_p;
  MonitorRecord* m_monitor;
};

bool isFilePort(const std::u16string& port) {
  const std::u16string p(PortWithoutColon(port));
  return lstrcmpiW(p.c_str(), u"FILE") == 0 || lstrcmpiW(p.c_str(), u"GENI") == 0;
}

} // namespace

bool RunProcedureCommand(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int command) {
  const ModelRecord* m = FindModelRecord(program.model);
  ProgramDialogs dialogs(c.dialog, monitor);
  UINT caption = 0;
  UINT busyText = 0;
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
  if (m == nullptr) {
    return false;
  }
  if (isFilePort(c.port)) {
    dialogs.Box(caption, 1868, MB_TASKMODAL | MB_ICONEXCLAMATION);
    return false;
  }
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
      c.access->SetAlignState(1);
    }
    started = RunAlignment(*m, dialogs, target);
    if (c.access != nullptr) {
      c.access->SetAlignState(2);
    }
  }
  if (started) {
    program.procedureStarted = true;
  }
  return started;
}

bool StartCableTest(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, CableTestRun& run) {
  const ModelRecord* m = FindModelRecord(program.model);
  ProgramDialogs dialogs(c.dialog, monitor);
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
  if (dialogs.Run(179, 731) != 1) {
    return false;
  }
  c.procedureState = kProcCableTest;
  c.jobOpen = true;
  program.procedureStarted = true;
  if (!run.Start(c.dialog, c.port, c.name)) {
    c.procedureState = kProcIdle;
    c.jobOpen = false;
    return false;
  }
  return true;
}

void FinishCableTest(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int32_t result) {
  ProgramDialogs dialogs(c.dialog, monitor);
  WORD value = 0;
  if (result != 0) {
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
    if (err == CISOk) {
      store.StoreWord(u"CableTest", value);
    }
  }
  c.procedureState = kProcIdle;
  c.jobOpen = false;
  program.procedureBusy = false;
}

} // namespace velpanel
