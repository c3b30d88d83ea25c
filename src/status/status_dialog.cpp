// A printer's status dialog: traps, device state, page notices, job end.
#include "status_dialog.h"

#include "procedure_dialogs.h"

#include "core/data_path.h"
#include "core/status_window.h"
#include "core/virtual_printer.h"

#include "base/settings_store.h"
#include "platform/window.h"

#include "platform/module.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace velpanel {
namespace {

std::mutex g_answerLock;
std::vector<BYTE*> g_answers;

bool isExpectedAnswer(LPARAM lParam) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  return std::find(g_answers.begin(), g_answers.end(), reinterpret_cast<BYTE*>(lParam)) != g_answers.end();
}

BYTE duplexDialog(HWND owner, DWORD duplex) {
  HMODULE velassist = LoadLibraryW(u"velassist.DLL");
  if (velassist == nullptr) {
    return 3;
  }
  BYTE answer = 3;
  using Entry = BYTE (*)(HWND, DWORD);
  if (auto entry = reinterpret_cast<Entry>(GetProcAddress(velassist, "DisplayDuplexDlg"))) {
    answer = entry(owner, duplex);
  }
  FreeLibrary(velassist);
  return answer;
}

void recordHandle(const PrinterContext& c, HWND window) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kStatusHandlesSection, CISTypeFile, kStatusHandlesFile);
  if (err != CISOk) {
    return;
  }
  const std::u16string key = StatusHandlesKey(c.modelName, c.port);
  DWORD id = window;
  store.StoreDWord(key.c_str(), id);
}

DWORD readDword(const _devstate& s, size_t offset) {
  DWORD v = 0;
  std::memcpy(&v, s.record + offset, sizeof v);
  return v;
}

WORD readWord(const _devstate& s, size_t offset) {
  WORD v = 0;
  std::memcpy(&v, s.record + offset, sizeof v);
  return v;
}

void resetProgress(PrinterContext& c, StatusProgramState& program) {
  program.procedureBusy = false;
  c.bitmapFrame = 0;
  c.progressValue = c.progressStart;
}

class Dialog {
public:
  Dialog(PrinterContext& c, HWND sheet, StatusProgramState& program, MonitorRecord* monitor)
      : m_c(c), m_sheet(sheet), m_p(program), m_monitor(monitor) {}

  LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
  void Activate(bool on);
  void FailurePath();
  void Trap(UINT query);
  void PageBegin();
  void Close(WPARAM wParam, LPARAM lParam);
  void EndProcedureIfDone();
  void PostDeferred();

  PrinterContext& m_c;
  HWND m_sheet;
  StatusProgramState& m_p;
  MonitorRecord* m_monitor;
  CableTestRun m_cableTest;
};

void Dialog::PostDeferred() {
  if (m_c.deferredClose) {
    m_c.deferredClose = false;
    PostMessageW(m_c.dialog, UM_DSM_CLOSE, 0, 0);
  }
  if (m_c.deferredActivate) {
    m_c.deferredActivate = false;
    PostMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
  }
  if (m_c.deferredDeactivate) {
    m_c.deferredDeactivate = false;
    PostMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 0, 0);
  }
}

void Dialog::FailurePath() {
  m_c.statusCode = kProcedureFailureCode;
  m_c.pollingAllowed = false;
  PostMessageW(m_c.dialog, UM_DSM_CLOSE, 0, 0);
  m_c.inTimer = false;
}

void Dialog::Activate(bool on) {
  if (m_c.busy) {
    (on ? m_c.deferredActivate : m_c.deferredDeactivate) = true;
    return;
  }
  m_c.busy = true;
  if (on) {
    m_c.statusCode = 0;
    if (m_c.access == nullptr || !m_c.access->IsValid() ||
        m_c.access->EnableTraps(m_c.dialog, UM_DSM_TRAP) != 0) {
      m_c.statusCode = kTrapFailureCode;
      m_c.pollingAllowed = false;
    } else if (m_c.access->FindState(&m_c.deviceState, 2) != 0) {
      FailurePath();
    } else {
      m_c.statusCode = readDword(m_c.deviceState, _devstate::kStatusCode);
      m_c.jobOpen = readDword(m_c.deviceState, _devstate::kJobOpen) != 0;
      m_c.pollingAllowed = true;
    }
  } else if (!m_c.jobOpen) {
    m_c.pollingAllowed = false;
    if (m_c.access != nullptr) {
      m_c.access->DisableTraps(m_c.dialog);
    }
  }
  PostDeferred();
  m_c.busy = false;
}

void Dialog::EndProcedureIfDone() {
  if (m_c.serverPages > 0) {
    return;
  }
  m_c.procedureState = kProcIdle;
  if (m_p.devicesChangePending) {
    PostMessageW(m_sheet, WM_WININICHANGE, 0, 0);
  }
}

void Dialog::Trap(UINT query) {
  if (!m_c.pollingAllowed || m_c.access == nullptr) {
    return;
  }
  if (m_c.access->FindState(&m_c.deviceState, query) != 0) {
    FailurePath();
    return;
  }
  m_c.statusCode = readDword(m_c.deviceState, _devstate::kStatusCode);
  m_c.jobOpen = readDword(m_c.deviceState, _devstate::kJobOpen) != 0;
  const DWORD number = m_c.statusCode & 0xFFu;
  if (number == 0x21 || number == 0x22 || number == 0x23) {
    SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 0, 0);
    return;
  }
  if ((m_c.statusCode & kPageDoneBits) != kPageDoneBits) {
    m_c.progressValue = readWord(m_c.deviceState, _devstate::kProgress);
    return;
  }
  m_c.progressValue = m_c.progressMaximum;
  m_c.bitmapFrame = m_c.progressValue / 300 > 13 ? 13 : m_c.progressValue / 300;
  if (m_c.procedureState >= kProcCleaning && m_c.serverPages > 0) {
    --m_c.serverPages;
  }
  if (m_c.pendingPages > 0) {
    m_c.procedureState = kProcIdle;
    PageBegin();
    return;
  }
  if (m_c.procedureState == kProcTestPage) {
    m_c.jobOpen = false;
  }
  EndProcedureIfDone();
  resetProgress(m_c, m_p);
}

void Dialog::PageBegin() {
  if (m_c.pageNumber == 0 && m_c.procedureState == kProcIdle && m_p.showStatus == 0) {
    Activate(true);
  }
  if (m_c.procedureState == kProcPrinting) {
    if (m_c.pendingPages < 0xFF) {
      ++m_c.pendingPages;
    }
    return;
  }
  ++m_c.pageNumber;
  m_c.progressMaximum = 3000;
  m_c.progressValue = 0;
  m_c.progressStart = 0;
  if (m_c.pendingPages > 0) {
    --m_c.pendingPages;
  }
  m_c.procedureState = kProcPrinting;
}

void Dialog::Close(WPARAM wParam, LPARAM lParam) {
  if (m_c.busy) {
    m_c.deferredClose = true;
    return;
  }
  m_c.busy = true;
  m_c.procedureState = kProcIdle;
  m_c.serverPages = 0;
  m_c.pendingPages = 0;
  if (m_p.devicesChangePending) {
    PostMessageW(m_sheet, WM_WININICHANGE, 0, 0);
  }
  resetProgress(m_c, m_p);
  SendMessageW(m_sheet, UM_DSM_CLOSE, wParam, lParam);
  PostDeferred();
  m_c.busy = false;
}

LRESULT Dialog::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case UM_DSM_TRAP:
    Trap(static_cast<UINT>(wParam));
    return 0;
  case UM_DSM_CLOSE:
    Close(wParam, lParam);
    return 0;
  case UM_DSM_ACTIVATEPRINTER:
    Activate(wParam != 0);
    return 0;
  case UM_DSM_PAGEBEGIN:
    PageBegin();
    return 0;
  case UM_DSM_IODONE:
    PostMessageW(m_sheet, UM_DSM_IODONE, wParam, lParam);
    return 0;
  case UM_CABLE_DONE:
    m_cableTest.Join();
    FinishCableTest(m_c, m_p, m_monitor, static_cast<int32_t>(static_cast<uint32_t>(wParam)));
    if (m_p.devicesChangePending) {
      PostMessageW(m_sheet, WM_WININICHANGE, 0, 0);
    }
    return 0;
  case UM_DSM_DUPDLG: {
    const BYTE answer = duplexDialog(window, static_cast<DWORD>(wParam));
    if (isExpectedAnswer(lParam)) {
      *reinterpret_cast<BYTE*>(lParam) = answer;
    }
    return answer;
  }
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case 1200:
    case 1201:
    case 1311:
      RunProcedureCommand(m_c, m_p, m_monitor, LOWORD(wParam));
      return 0;
    case 1203:
      StartCableTest(m_c, m_p, m_monitor, m_cableTest);
      return 0;
    default:
      return 0;
    }
  case UM_TBOX_QUERY:
    switch (wParam) {
    case kQueryProcedureState:
      return m_c.procedureState;
    case kQueryPageNumber:
      return m_c.pageNumber;
    case kQueryStatusCode:
      return static_cast<LRESULT>(m_c.statusCode);
    case kQueryPollingAllowed:
      return m_c.pollingAllowed ? 1 : 0;
    case kQueryPendingPages:
      return m_c.pendingPages;
    default:
      return -1;
    }
  default:
    return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return 0;
  }
  auto* d = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (d == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete d;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return d->Handle(window, message, wParam, lParam);
}

} // namespace

void ExpectDuplexAnswer(BYTE* answer) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  g_answers.push_back(answer);
}

void ForgetDuplexAnswer(BYTE* answer) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  g_answers.erase(std::remove(g_answers.begin(), g_answers.end(), answer), g_answers.end());
}

PrinterAccess::PrinterAccess(const std::u16string& port, const std::u16string& printer,
                             const std::u16string& model, bool trapFailOk)
    : m_trapFailOk(trapFailOk), m_model(model), m_port(port) {
  const PORTTYPE type = GetPortType(port.c_str());
  m_network = type == PORTTYPE_NETWORK;
  if (type == PORTTYPE_LPT || type == PORTTYPE_OTHER3 || type == PORTTYPE_NETWORK) {
    int32_t tag = 0;
    if (VPGetPointer(port.c_str(), port.c_str(), model.c_str(), printer.c_str(), &m_printer, &tag) != 0) {
      m_printer = nullptr;
    }
  }
}

PrinterAccess::~PrinterAccess() {
  if (m_printer != nullptr) {
    VPDestroy(m_printer);
  }
}

int32_t PrinterAccess::EnableTraps(HWND window, UINT message) {
  if (m_trapsEnabled) {
    return 0;
  }
  if (m_printer == nullptr) {
    return -2;
  }
  int32_t rc = m_printer->EnableTraps(window, message);
  // With "trapfailok" a refusal of the printer (not a missing printer or
  // port) still lets the dialog poll.
  if (rc != 0 && rc != -1101 && rc != -2 && m_trapFailOk) {
    rc = 0;
  }
  if (rc == 0) {
    m_trapsEnabled = true;
  }
  return rc;
}

void PrinterAccess::DisableTraps(HWND window) {
  if (m_trapsEnabled && m_printer != nullptr && m_printer->EnableTraps(window, 0) == 0) {
    m_trapsEnabled = false;
  }
}

int32_t PrinterAccess::FindState(_devstate* state, UINT query) {
  if (!IsValid()) {
    return -2;
  }
  int32_t rc = m_printer->FindState(state, 0, static_cast<UINT>(static_cast<uint16_t>(query)));
  DWORD network = m_network ? 1 : 0;
  std::memcpy(state->record + _devstate::kNetwork, &network, sizeof network);
  return rc;
}

int32_t PrinterAccess::ControlPrinter(DWORD command, DWORD value) {
  return IsValid() ? m_printer->ControlPrinter(command, value) : -2;
}

int32_t PrinterAccess::SetAlignState(DWORD state) {
  return VPSetAlignState(m_port.c_str(), m_model.c_str(), state);
}

int32_t PrinterAccess::IsPortBusy() const {
  return IsVPPortBusy(m_port.c_str());
}

bool StatusDialogs::Create(PrinterContext& context, HWND sheet, StatusProgramState& state, MonitorRecord* monitor) {
  WNDCLASSW existing{};
  if (!GetClassInfoW(nullptr, kStatusDialogClass, &existing)) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = dialogProc;
    wc.lpszClassName = kStatusDialogClass;
    if (RegisterClassW(&wc) == 0) {
      return false;
    }
  }
  context.access = new PrinterAccess(context.port, context.name, context.modelName, state.trapFailOk != 0);
  auto* d = new Dialog(context, sheet, state, monitor);
  context.dialog = CreateWindowExW(0, kStatusDialogClass, context.name.c_str(), WS_POPUP, 0, 0, 360, 200,
                                   sheet, 0, nullptr, d);
  if (context.dialog == 0) {
    delete d;
    delete context.access;
    context.access = nullptr;
    return false;
  }
  recordHandle(context, context.dialog);
  return true;
}

void StatusDialogs::Destroy(PrinterContext& context) {
  if (context.dialog != 0) {
    if (context.access != nullptr) {
      context.access->DisableTraps(context.dialog);
    }
    DestroyWindow(context.dialog);
    recordHandle(context, 0);
    context.dialog = 0;
  }
  delete context.access;
  context.access = nullptr;
}

UINT StatusDialogs::StatusTextId(const PrinterContext& c) {
  return StatusTextIdFor(c.statusCode, c.procedureState, c.access != nullptr && c.access->IsNetwork());
}

UINT StatusTextIdFor(DWORD statusCode, int32_t procedureState, bool network) {
  if (statusCode == kStatusNoAnswer) {
    return 1332;
  }
  if ((statusCode & 0x0FFFFFFFu) != 0) {
    return 0x500u | (statusCode & 0xFFu);
  }
  switch (procedureState) {
  case kProcPrinting:
    return network ? 1830 : 1825;
  case kProcCleaning:
    return 1826;
  case kProcTestPage:
    return 1827;
  case kProcCableTest:
    return 1828;
  case kProcAlignment:
    return 1829;
  default:
    return network ? 1831 : 1824;
  }
}

} // namespace velpanel
