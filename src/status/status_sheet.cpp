// The status program's main window: its place in the instance table, the
// hand-offs and requests of other instances, showing and closing.
#include "status_sheet.h"

#include "status/instance_table.h"
#include "status_dialog.h"

#include "base/settings_store.h"
#include "core/status_window.h"
#include "platform/dialogs.h"
#include "platform/strings.h"
#include "platform/window.h"
#include "platform/system_info.h"
#include "printer_settings/per_printer.h"

#include <new>

namespace velpanel {
namespace {

WORD settingWord(const WCHAR* key, WORD defaultValue) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 0, CISTypePanel, u"");
  if (err != CISOk) {
    return defaultValue;
  }
  return store.RetrieveOrStoreWord(key, defaultValue);
}

void storeWord(const WCHAR* key, WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 0, CISTypePanel, u"");
  if (err == CISOk) {
    store.StoreWord(key, value);
  }
}

constexpr DWORD kSheetStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int kSheetWidth = 420;
constexpr int kSheetHeight = 330;

} // namespace

StatusSheet::StatusSheet(StatusProgramState& state, MonitorRecord* monitor, int32_t model)
    : m_state(state), m_monitor(monitor), m_model(model) {}

StatusSheet* StatusSheet::Create(StatusProgramState& state, MonitorRecord* monitor, int32_t model,
                                 const std::u16string& port, DWORD* report) {
  *report = 0;
  WNDCLASSW wc{};
  wc.lpfnWndProc = &StatusSheet::Proc;
  wc.lpszClassName = kSheetClass;
  WNDCLASSW existing{};
  if (!GetClassInfoW(nullptr, kSheetClass, &existing) && RegisterClassW(&wc) == 0) {
    return nullptr;
  }
  auto* sheet = new (std::nothrow) StatusSheet(state, monitor, model);
  if (sheet == nullptr) {
    return nullptr;
  }
  WORD x = settingWord(u"x", 100);
  WORD y = settingWord(u"y", 100);
  HWND window = CreateWindowExW(WS_EX_ACCEPTFILES, kSheetClass, u"velpanel", kSheetStyle,
                                static_cast<int16_t>(x), static_cast<int16_t>(y), kSheetWidth,
                                kSheetHeight, 0, 0, nullptr, sheet);
  if (window == 0) {
    delete sheet; // WM_CREATE refused: the table is full
    return nullptr;
  }
  state.activateOnPage = state.showStatus != 0 ? settingWord(u"actvonpage", 0) : 0;
  // A refused trap registration is a failure unless this is set; it is
  // not set unless asked for, so a refusal is never shown as a working one.
  state.trapFailOk = settingWord(u"trapfailok", 0);
  state.traceLevel = settingWord(u"tracelevel", 0);
  state.bidiRetry = settingWord(u"bidiretry", 0);

  sheet->m_printers = PrintersOfModel(monitor, model);
  state.printerCount = static_cast<int>(sheet->m_printers.size());
  if (sheet->m_printers.empty()) {
    *report = kErrNoPrinterOfModel;
    {
      InstanceTable table;
      table.Unregister(model);
    }
    DestroyWindow(window);
    delete sheet;
    return nullptr;
  }
  for (const PrinterEntry& p : sheet->m_printers) {
    auto c = std::make_unique<PrinterContext>();
    c->name = p.name;
    WCHAR modelName[64] = {};
    HandleNameTypes(p.name.c_str(), modelName, sizeof modelName);
    c->modelName = modelName;
    c->port = p.port;
    if (!StatusDialogs::Create(*c, window, state, monitor)) {
      sheet->DestroyDialogs();
      {
        InstanceTable table;
        table.Unregister(model);
      }
      DestroyWindow(window);
      delete sheet;
      return nullptr;
    }
    sheet->m_contexts.push_back(std::move(c));
  }
  // The current printer: the command line's port, else "curprinter", else
  // the first.
  int current = sheet->PrinterOfPort(port);
  if (current < 0) {
    CISErr err = 0;
    CrossInstanceStore store(&err, kSettingsSection, 8, CISTypePanel, u"");
    WCHAR saved[400] = {};
    if (err == CISOk && store.RetrieveStr(u"curprinter", saved, 400) == CISOk) {
      std::u16string_view s(saved);
      size_t comma = s.rfind(u',');
      if (comma != std::u16string_view::npos) {
        current = sheet->PrinterOfPort(std::u16string(s.substr(comma + 1)));
      }
    }
  }
  sheet->m_current = current < 0 ? 0 : current;
  sheet->SaveCurrentPrinter();
  return sheet;
}

StatusSheet::~StatusSheet() {
  DestroyDialogs();
}

void StatusSheet::DestroyDialogs() {
  for (auto& c : m_contexts) {
    StatusDialogs::Destroy(*c);
  }
  m_contexts.clear();
}

HWND StatusSheet::CurrentDialog() const {
  if (m_current < 0 || m_current >= static_cast<int>(m_contexts.size())) {
    return 0;
  }
  return m_contexts[static_cast<size_t>(m_current)]->dialog;
}

namespace {
// Ports compare without their trailing ':' and without regard to case.
std::u16string portKey(std::u16string_view port) {
  return std::u16string(PortWithoutColon(port));
}
} // namespace

int StatusSheet::PrinterOfPort(const std::u16string& port) const {
  if (port.empty()) {
    return -1;
  }
  const std::u16string wanted = portKey(port);
  for (size_t i = 0; i < m_printers.size(); ++i) {
    if (lstrcmpiW(portKey(m_printers[i].port).c_str(), wanted.c_str()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void StatusSheet::SelectPrinter(int index) {
  if (index >= 0 && index < static_cast<int>(m_printers.size())) {
    m_current = index;
  }
}

void StatusSheet::SaveCurrentPrinter() {
  if (m_current < 0) {
    return;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 8, CISTypePanel, u"");
  if (err == CISOk) {
    const PrinterEntry& p = m_printers[static_cast<size_t>(m_current)];
    std::u16string value = p.name + u"," + p.port;
    store.StoreStr(u"curprinter", value.c_str());
  }
}

bool StatusSheet::AnyPrinterBusy() const {
  for (const auto& c : m_contexts) {
    if (c->procedureState >= kProcPrinting && c->procedureState <= kProcAlignment) {
      return true;
    }
  }
  return false;
}

void StatusSheet::Close() {
  if (m_procedureRunning || AnyPrinterBusy()) {
    ShowWindow(m_window, SW_HIDE);
    return;
  }
  {
    InstanceTable table;
    table.Unregister(m_model);
  }
  DestroyDialogs();
  DestroyWindow(m_window);
}

void StatusSheet::JobEnded() {
  if (m_state.showStatus == 0 && m_pendingHandOffs > 0) {
    --m_pendingHandOffs;
  }
  if (!IsWindowVisible(m_window) ||
      (m_state.shownNormally == 0 && m_state.shown == 0 && !m_procedureRunning && m_pendingHandOffs == 0)) {
    // A job's end arrives from a status dialog's own handler: closing here
    // would destroy that dialog and its record under it, so the close is
    // posted and runs once the handler has returned.
    PostMessageW(m_window, WM_CLOSE, 0, 0);
  }
}

void StatusSheet::Show(int command) {
  if (!IsWindowVisible(m_window)) {
    if (command == SW_SHOWMINNOACTIVE) {
      m_state.minimized = 1;
    } else {
      m_state.shownNormally = 1;
    }
  } else if (command != SW_SHOWMINNOACTIVE) {
    m_state.shownNormally = 1;
  }
  ShowWindow(m_window, command);
  SetFocus(m_window);
}

void StatusSheet::HandOff() {
  WCHAR port[kInstancePortChars] = {};
  {
    InstanceTable table;
    if (table.TakePort(m_model, port, kInstancePortChars) == 0) {
      return;
    }
  }
  ++m_handOffs;
  int index = PrinterOfPort(port);
  if (index >= 0 && index != m_current) {
    SelectPrinter(index);
  }
  if (m_state.showStatus != 0) {
    SendMessageW(CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 1, 0);
  } else {
    ++m_pendingHandOffs;
  }
  if (index >= 0) {
    m_contexts[static_cast<size_t>(index)]->pageNumber = 0;
  }
}

void StatusSheet::RunAction(int32_t action, LPARAM from) {
  m_lastAction = action;
  if (m_printers.size() > 1 && from != 12) {
    WCHAR port[kInstancePortChars] = {};
    bool taken = false;
    {
      InstanceTable table;
      taken = table.TakePort(m_model, port, kInstancePortChars) != 0;
    }
    if (taken) {
      SelectPrinter(PrinterOfPort(port));
    }
  }
  int command = 0;
  switch (action) {
  case 1:
    command = 1201;
    break;
  case 50:
    command = 1311;
    break;
  case 51:
    command = 1200;
    break;
  case 52:
    command = 1203;
    break;
  default:
    return;
  }
  if (m_procedureRunning || m_current < 0) {
    return;
  }
  m_procedureRunning = true;
  m_state.procedureStarted = false;
  SendMessageW(CurrentDialog(), WM_COMMAND, static_cast<WPARAM>(command), 0);
  m_state.procedureStarted = false;
  // The procedure's pages come back as traps; its dialog's job end closes it.
  m_procedureRunning = false;
}

void StatusSheet::SavePosition() {
  if (m_state.minimized != 0) {
    return;
  }
  RECT r{};
  if (!GetWindowRect(m_window, &r)) {
    return;
  }
  int x = r.left;
  int y = r.top;
  if (x > GetSystemMetrics(SM_CXSCREEN) || r.bottom > GetSystemMetrics(SM_CYSCREEN) || x < 0 || y < 0) {
    x = 100;
    y = 100;
  }
  storeWord(u"x", static_cast<WORD>(x));
  storeWord(u"y", static_cast<WORD>(y));
}

LRESULT CALLBACK StatusSheet::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* sheet = static_cast<StatusSheet*>(cs->lpCreateParams);
    InstanceTable table;
    if (table.Register(window, sheet->m_model) != kTableOk) {
      return -1;
    }
    sheet->m_window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(sheet));
    return 0;
  }
  auto* sheet = reinterpret_cast<StatusSheet*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (sheet == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return sheet->Handle(message, wParam, lParam);
}

LRESULT StatusSheet::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_CLOSE:
    Close();
    return 0;
  case WM_DESTROY:
    SaveCurrentPrinter();
    SavePosition();
    DestroyDialogs();
    return 0;
  case UM_DSM_CLOSE:
    JobEnded();
    return 0;
  case UM_TBOX_SHOW:
    Show(static_cast<int>(wParam));
    return 0;
  case UM_TBOX_KILLALL:
    // Sent by a "KillAll" start that holds the instance table: the table is
    // not touched here; the next start purges the slot.
    DestroyWindow(m_window);
    return 0;
  case UM_TBOX_RUNACTION:
    RunAction(static_cast<int32_t>(wParam), lParam);
    return 0;
  case UM_TBOX_HANDOFF:
    HandOff();
    return 0;
  case UM_DSM_IODONE:
    if (m_pendingHandOffs > 0 && --m_pendingHandOffs == 0) {
      SendMessageW(m_window, UM_DSM_CLOSE, 0, 0);
    }
    return 0;
  case UM_TBOX_QUERY:
    switch (wParam) {
    case kQueryModel:
      return m_model;
    case kQueryPrinterCount:
      return static_cast<LRESULT>(m_printers.size());
    case kQueryCurrentPrinter:
      return m_current;
    case kQueryHandOffs:
      return m_handOffs;
    case kQueryLastAction:
      return m_lastAction;
    case kQueryVisible:
      return IsWindowVisible(m_window) ? 1 : 0;
    case kQueryCurrentDialog:
      return CurrentDialog();
    default:
      return -1;
    }
  default:
    return DefWindowProcW(m_window, message, wParam, lParam);
  }
}

} // namespace velpanel
