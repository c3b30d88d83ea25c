// The status program's main window: its pages, its place in the instance
// table, the hand-offs and requests of other instances, showing, closing
// and following printer installations.
#include "status_sheet.h"

#include "status/instance_table.h"
#include "panel_drawing.h"
#include "small_dialogs.h"
#include "status_dialog.h"

#include "base/settings_store.h"
#include "core/status_window.h"
#include "monitor/velwatch.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/menu.h"
#include "platform/process.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/strings.h"
#include "platform/system_info.h"
#include "platform/window.h"
#include "printer_settings/per_printer.h"

#include <new>

namespace velpanel {
namespace {

// A store that will not open counts the same as a missing setting: the caller gets its default and
// no error.
WORD settingWord(const WCHAR* key, WORD defaultValue) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 0, CISTypePanel, u"");
  if (err != CISOk) {
    return defaultValue;
  }
  return store.RetrieveOrStoreWord(key, defaultValue);
}

// A store that will not open drops the write silently, which suits the window position it is used
// for.
void storeWord(const WCHAR* key, WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 0, CISTypePanel, u"");
  if (err == CISOk) {
    store.StoreWord(key, value);
  }
}

// Id 0, which a button layout can hold, and an id with no string both give an empty string. Create
// relies on that to notice a missing caption.
CString resourceString(UINT id) {
  WCHAR text[512] = {};
  if (id == 0 || LoadStringW(AfxGetResourceHandle(), id, text, 512) <= 0) {
    return {};
  }
  return text;
}

constexpr DWORD kSheetStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Both timers run on the sheet's window and WM_TIMER tells them apart by id, so kDropTimer and
// kJobWaitTimer must differ.
constexpr UINT_PTR kDropTimer = 1;
constexpr UINT kDropMs = 15000;
constexpr const WCHAR* kSheetSource = u"r:\\platf\\src\\toolbox\\tbsheet";
constexpr UINT_PTR kJobWaitTimer = 4;
constexpr UINT kJobWaitMs = 1000;
constexpr UINT kAboutCommand = 1302;
// Must match the order of the AddPage calls in the StatusSheet constructor: the status page is
// added third, so its index is 2.
constexpr int kStatusPageIndex = 2;
// Sent as the lParam of UM_TBOX_RUNACTION. It tells RunAction that the user is already looking at
// the wanted printer, so no choice of printer is needed.
constexpr LPARAM kFromStatusPage = 12;
// Buttons take ids 1501 to 1507 and labels 1511 to 1517. The code adds the slot number 0 to 6 to
// these bases, so the templates must keep the ids consecutive.
constexpr int kFirstButton = 1501;
constexpr int kFirstLabel = 1511;
constexpr int kExtraLinkButton = 1523;
constexpr int kPageImage = 1520;
constexpr int kBanner = 309;
constexpr UINT kBannerBitmap = 712;
constexpr UINT kSelectTemplate = 178;
constexpr int kSelectList = 924;

// The system menu: restore and minimize usable, then the About box.
void SetUpSystemMenu(HWND sheet) {
  // With FALSE, GetSystemMenu gives this window a copy of the menu that may be changed. TRUE would
  // put the standard menu back.
  HMENU menu = GetSystemMenu(sheet, FALSE);
  if (menu == nullptr) {
    return;
  }
  EnableMenuItem(menu, SC_RESTORE, MF_BYCOMMAND | MF_ENABLED);
  EnableMenuItem(menu, SC_MINIMIZE, MF_BYCOMMAND | MF_ENABLED);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kAboutCommand, resourceString(580).c_str());
}

// The program's help file: the program's own path with ".HLP" in place of
// its extension.
std::u16string HelpFilePath() {
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A return of MAX_PATH means the path was cut off, so it is dropped instead of being used in
  // part.
  std::u16string file(path, n < MAX_PATH ? n : 0);
  const size_t dot = file.find_last_of(u'.');
  const size_t slash = file.find_last_of(u"\\/");
  // The dot has to come after the last slash to be an extension. "C:\a.b\prog" keeps its folder
  // name and gives "C:\a.b\prog.HLP", while "C:\a\prog.exe" gives "C:\a\prog.HLP".
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) {
    file.resize(dot);
  }
  return file + u".HLP";
}

// Ports compare without their trailing ':' and without regard to case.
std::u16string portKey(std::u16string_view port) {
  return std::u16string(PortWithoutColon(port));
}

} // namespace

ButtonPage::ButtonPage(int kind, int32_t model, UINT templateId, UINT icon)
    : CPropertyPage(templateId), m_kind(kind), m_model(model), m_layout(ButtonLayout(kind, model)), m_iconId(icon) {
  m_headers[0] = resourceString(m_layout.headers[0]);
  m_headers[1] = resourceString(m_layout.headers[1]);
  // The texts are loaded before the page has a window; DoDataExchange later copies them into the
  // controls.
  for (int i = 0; i < 7; ++i) {
    m_labels[i] = resourceString(m_layout.buttons[i].label);
  }
}

ButtonPage::~ButtonPage() {
  if (m_font != nullptr) {
    DeleteObject(m_font);
  }
  if (m_banner != nullptr) {
    DeleteObject(m_banner);
  }
  if (m_icon != nullptr) {
    DestroyIcon(m_icon);
  }
}

void ButtonPage::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, 1521, m_headers[0]);
  DDX_Text(dx, 1522, m_headers[1]);
  for (int i = 0; i < 7; ++i) {
    // A template may have fewer than seven labels; text is exchanged just for those it has.
    if (GetDlgItem(kFirstLabel + i) != 0) {
      DDX_Text(dx, kFirstLabel + i, m_labels[i]);
    }
  }
}

BOOL ButtonPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  m_icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_iconId));
  m_banner = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(kBannerBitmap));
  // Slots from m_layout.visible upward are hidden. With visible at 4, buttons 1505 to 1507 and
  // labels 1515 to 1517 disappear.
  for (int i = m_layout.visible; i < 7; ++i) {
    if (HWND b = GetDlgItem(kFirstButton + i)) {
      ShowWindow(b, SW_HIDE);
    }
    if (HWND l = GetDlgItem(kFirstLabel + i)) {
      ShowWindow(l, SW_HIDE);
    }
  }
  m_font = GiveNormalFont(m_hWnd);
  return TRUE;
}

BOOL ButtonPage::OnCommand(WPARAM wParam, LPARAM lParam) {
  const int id = LOWORD(wParam);
  // The control id gives the slot, so 1503 is slot 2 of m_layout.buttons. The notification code in
  // the high word is not looked at.
  if (id >= kFirstButton && id < kFirstButton + 7) {
    OnButton(id - kFirstButton);
    return TRUE;
  }
  // This button has no slot in the layout table, so its link is fixed here.
  if (id == kExtraLinkButton) {
    StartLink('X', 1);
    return TRUE;
  }
  return CPropertyPage::OnCommand(wParam, lParam);
}

// Draws the two owner-drawn controls, the page image and the banner. Returning false leaves other
// messages and other controls to the framework.
bool ButtonPage::OnMessage(UINT msg, WPARAM, LPARAM lParam, INT_PTR* result) {
  if (msg != WM_DRAWITEM) {
    return false;
  }
  const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
  if (item->CtlID == kPageImage) {
    DrawImageButton(*item, m_icon, nullptr);
  } else if (item->CtlID == kBanner) {
    DrawImageButton(*item, nullptr, m_banner);
  } else {
    return false;
  }
  *result = TRUE;
  return true;
}

void ButtonPage::OnButton(int slot) {
  const ButtonAction& a = m_layout.buttons[slot];
  // A letter of 0 marks a slot without an action; pressing it does nothing.
  if (a.letter != 0) {
    StartLink(a.letter, a.number);
  }
}

void ButtonPage::StartLink(char letter, int32_t number) {
  // Just the status page (kind 2) has a port to pass on; the other pages send an empty one. A
  // result other than 0 means the start failed, and the user is told.
  if (StartBridge(letter, number, m_model, m_kind == 2 ? m_port : std::u16string()) != 0) {
    const CString text = resourceString(1042);
    MessageBoxW(0, text.c_str(), u"", MB_OK);
  }
}

StatusPage::StatusPage(int32_t model, StatusSheet& sheet)
    : ButtonPage(2, model, 184, 668), m_sheet(sheet) {}

BOOL StatusPage::OnInitDialog() {
  return ButtonPage::OnInitDialog();
}

// The first activation is only remembered, because Create opens this page once to set it up and
// then goes back to page 0. From the second activation on, the page counts as active and, with
// activateOnPage set, the current printer's dialog is activated.
BOOL StatusPage::OnSetActive() {
  ButtonPage::OnSetActive();
  StatusProgramState& s = m_sheet.State();
  if (m_activatedOnce) {
    s.statusPageActive = 1;
    if (s.activateOnPage != 0) {
      SendMessageW(m_sheet.CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 1, 0);
    }
  }
  m_activatedOnce = true;
  return TRUE;
}

// Undoes OnSetActive. Nothing is sent if the activation was not counted, as in Create's set-up
// pass. The flag is cleared after the message, so the dialog's handler still runs with the page
// marked active.
BOOL StatusPage::OnKillActive() {
  ButtonPage::OnKillActive();
  StatusProgramState& s = m_sheet.State();
  if (s.activateOnPage != 0 && s.statusPageActive != 0) {
    SendMessageW(m_sheet.CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 0, 0);
  }
  s.statusPageActive = 0;
  return TRUE;
}

void StatusPage::OnButton(int slot) {
  const ButtonAction& a = m_layout.buttons[slot];
  if (a.letter == 0) {
    return;
  }
  // While the sheet's window exists, the action runs in this process through RunAction on the
  // current printer. Without it, the page starts a link as the other pages do.
  if (m_sheet.Window() != 0 && IsWindow(m_sheet.Window())) {
    SendMessageW(m_sheet.Window(), UM_TBOX_RUNACTION, static_cast<WPARAM>(a.number), kFromStatusPage);
  } else {
    StartLink(a.letter, a.number);
  }
}

// The status page gets a reference to the sheet while the sheet is still being built, so its
// constructor may store it but not use it. The order of the AddPage calls sets the page indexes.
StatusSheet::StatusSheet(StatusProgramState& state, MonitorRecord* monitor, int32_t model, CString caption)
    : CPropertySheet(std::move(caption)), m_state(state), m_monitor(monitor), m_model(model),
      m_links(0, model, 183, 666), m_help(1, model, 183, 667), m_status(model, *this) {
  AddPage(&m_links);
  AddPage(&m_help);
  AddPage(&m_status);
}

// Returns null on failure. *report then holds kErrNoPrinterOfModel if the model has no printer and
// 0 for other failures, such as a full instance table or a dialog that could not be made.
StatusSheet* StatusSheet::Create(StatusProgramState& state, MonitorRecord* monitor, int32_t model,
                                 const std::u16string& port, DWORD* report) {
  *report = 0;
  // The resource module must be set before the caption is loaded and the sheet is built, since the
  // page constructors already load their strings from it.
  if (AfxGetResourceHandle() == nullptr) {
    AfxSetResourceHandle(GetModuleHandleW(u"velaux.DLL"));
  }
  // Caption ids start at 2048, so model 3 uses string 2051.
  CString caption = resourceString(2048 + static_cast<UINT>(model));
  if (caption.empty()) {
    caption = u"velpanel";
  }
  auto* sheet = new (std::nothrow) StatusSheet(state, monitor, model, caption);
  if (sheet == nullptr) {
    return nullptr;
  }
  sheet->m_status.SetPort(port);
  // Creating the sheet and switching its pages can move the activation. The window that was active
  // is remembered here and gets activation and focus back at the end.
  const HWND activeBefore = GetActiveWindow();
  if (!sheet->CPropertySheet::Create(0, kSheetStyle)) {
    delete sheet; // WM_INITDIALOG refused: the table is full
    return nullptr;
  }
  SetUpSystemMenu(sheet->m_hWnd);
  // These settings go into the shared state before Enumerate, because each status dialog is
  // created with that state. Without showStatus, page activation is off whatever the setting says.
  state.activateOnPage = state.showStatus != 0 ? settingWord(u"actvonpage", 0) : 0;
  // A refused trap registration is a failure unless this is set; it is
  // not set unless asked for, so a refusal is never shown as a working one.
  state.trapFailOk = settingWord(u"trapfailok", 0);
  state.traceLevel = settingWord(u"tracelevel", 0);
  state.bidiRetry = settingWord(u"bidiretry", 0);

  // The window registered itself in the instance table during WM_INITDIALOG, so a failure here
  // must take the entry out again before the sheet is deleted. The inner block ends the table
  // object before the window is destroyed.
  if (!sheet->Enumerate(true)) {
    *report = sheet->m_printers.empty() ? kErrNoPrinterOfModel : 0;
    {
      InstanceTable table;
      table.Unregister(model);
    }
    delete sheet;
    return nullptr;
  }
  // The current printer: the command line's port, else "curprinter", else
  // the first.
  int current = sheet->PrinterOfPort(port);
  if (current < 0) {
    current = sheet->SavedCurrentPrinter();
  }
  sheet->m_current = current < 0 ? 0 : current;
  // The choice is remembered for the next start just when this printer's statusCode is 0;
  // otherwise the earlier saved printer stays.
  if (sheet->m_contexts[static_cast<size_t>(sheet->m_current)]->statusCode == 0) {
    sheet->SaveCurrentPrinter();
  }
  const WORD x = settingWord(u"x", 100);
  const WORD y = settingWord(u"y", 100);
  // The position is stored as unsigned words; the cast to int16_t restores the sign, so 65535 is
  // read as -1.
  SetWindowPos(sheet->m_hWnd, 0, static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  sheet->m_status.SetPort(sheet->m_printers[static_cast<size_t>(sheet->m_current)].port);
  ShowWindow(sheet->CurrentDialog(), SW_SHOWNA);
  // The status page is made active once so that it is set up before the
  // first page shows.
  sheet->SetActivePage(kStatusPageIndex);
  sheet->SetActivePage(0);
  if (activeBefore != 0 && IsWindow(activeBefore)) {
    SetActiveWindow(activeBefore);
    SetFocus(activeBefore);
  }
  return sheet;
}

// Fills m_printers and m_contexts in step: entry i of both is the same printer, which lets
// m_current index either one. m_contexts must be empty on entry. If a dialog fails, the contexts
// are removed but m_printers stays filled, and Create uses that to tell this failure from a
// missing printer.
bool StatusSheet::Enumerate(bool atStart) {
  m_printers = PrintersOfModel(m_monitor, m_model);
  m_state.printerCount = static_cast<int>(m_printers.size());
  if (m_printers.empty()) {
    (void)atStart; // the caller reports a missing printer at start only
    return false;
  }
  HWND page = m_status.GetSafeHwnd();
  // The loop walks a copy, so a change to m_printers while a dialog is being created cannot
  // invalidate it.
  const std::vector<PrinterEntry> printers = m_printers;
  for (const PrinterEntry& p : printers) {
    auto c = std::make_unique<PrinterContext>();
    c->name = p.name;
    WCHAR modelName[64] = {};
    HandleNameTypes(p.name.c_str(), modelName, sizeof modelName);
    c->modelName = modelName;
    c->port = p.port;
    if (!StatusDialogs::Create(*c, m_hWnd, page, m_state, m_monitor)) {
      DestroyDialogs();
      return false;
    }
    // The records are held by unique_ptr, so their addresses stay the same as the vector grows.
    // m_procedurePrinter depends on that.
    m_contexts.push_back(std::move(c));
  }
  if (m_contexts.size() > 1) {
    // Every dialog carries the full list of ports with its own port selected, so the list reads
    // correctly whichever dialog is shown. The position in the list is the index in m_printers.
    for (auto& c : m_contexts) {
      HWND combo = GetDlgItem(c->dialog, 924);
      int own = 0;
      for (size_t i = 0; i < m_printers.size(); ++i) {
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_printers[i].port.c_str()));
        if (m_printers[i].port == c->port) {
          own = static_cast<int>(i);
        }
      }
      SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(own), 0);
      ShowWindow(combo, SW_SHOW);
    }
  } else if (m_state.showStatus == 0) {
    ShowWindow(GetDlgItem(m_contexts.front()->dialog, 954), SW_HIDE);
  }
  return true;
}

StatusSheet::~StatusSheet() {
  KillTimer(m_hWnd, kJobWaitTimer);
  DestroyDialogs();
  // The pages are members: the window goes before them.
  if (m_hWnd != 0 && IsWindow(m_hWnd)) {
    DestroyWindow(m_hWnd);
  }
}

// Can run more than once on the way out, from Close, WM_DESTROY and the destructor; later calls
// find an empty vector. m_procedurePrinter points into m_contexts and must be cleared with it. A
// job wait tick that finds it null ends the procedure.
void StatusSheet::DestroyDialogs() {
  for (auto& c : m_contexts) {
    StatusDialogs::Destroy(*c);
  }
  m_contexts.clear();
  m_procedurePrinter = nullptr;
}

// During a rebuild m_contexts is empty while m_current keeps its old value, hence the check
// against the vector. The result is then 0.
HWND StatusSheet::CurrentDialog() const {
  if (m_current < 0 || m_current >= static_cast<int>(m_contexts.size())) {
    return 0;
  }
  return m_contexts[static_cast<size_t>(m_current)]->dialog;
}

PrinterContext* StatusSheet::CurrentPrinterContext() const {
  if (m_current < 0 || m_current >= static_cast<int>(m_contexts.size())) {
    return nullptr;
  }
  return m_contexts[static_cast<size_t>(m_current)].get();
}

// Returns the first match, or -1 for an empty or unknown port. A request for "lpt1" finds the
// printer on "LPT1:".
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

// Ignores the printer already shown and any index out of range, including the -1 of an unknown
// port. The old dialog must be deactivated and hidden before m_current changes, because
// CurrentDialog follows m_current.
void StatusSheet::SelectPrinter(int index) {
  if (index < 0 || index >= static_cast<int>(m_contexts.size()) || index == m_current) {
    return;
  }
  if (m_state.activateOnPage != 0) {
    SendMessageW(CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 0, 0);
  }
  ShowWindow(CurrentDialog(), SW_HIDE);
  m_current = index;
  m_status.SetPort(m_printers[static_cast<size_t>(index)].port);
  if (m_state.activateOnPage != 0) {
    SendMessageW(CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 1, 0);
  }
  ShowWindow(CurrentDialog(), SW_SHOWNA);
}

int StatusSheet::SavedCurrentPrinter() const {
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 8, CISTypePanel, u"");
  WCHAR saved[400] = {};
  if (err != CISOk || store.RetrieveStr(u"curprinter", saved, 400) != CISOk) {
    return -1;
  }
  // "<printer name>,<port>": both must match.
  std::u16string_view s(saved);
  // The split is at the last comma because a printer name may contain one: "Laser, 2nd
  // floor,LPT1:" gives the name "Laser, 2nd floor" and the port "LPT1:".
  const size_t comma = s.rfind(u',');
  if (comma == std::u16string_view::npos) {
    return -1;
  }
  const int i = PrinterOfPort(std::u16string(s.substr(comma + 1)));
  // The port may differ in case or colon, but the name must match exactly.
  return i >= 0 && m_printers[static_cast<size_t>(i)].name == s.substr(0, comma) ? i : -1;
}

// Checks the index against m_printers, not m_contexts, so it still works after Close has destroyed
// the dialogs.
void StatusSheet::SaveCurrentPrinter() {
  if (m_current < 0 || m_current >= static_cast<int>(m_printers.size())) {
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
    // This is a range test on the enumeration: a state placed between kProcPrinting and
    // kProcAlignment counts as busy.
    if (c->procedureState >= kProcPrinting && c->procedureState <= kProcAlignment) {
      return true;
    }
  }
  return false;
}

// While a procedure runs or a printer is busy, closing just hides the window. When the job ends,
// JobEnded finds the window hidden and posts WM_CLOSE, which brings control back here.
void StatusSheet::Close() {
  if (m_procedureRunning || AnyPrinterBusy()) {
    ShowWindow(m_hWnd, SW_HIDE);
    return;
  }
  {
    InstanceTable table;
    table.Unregister(m_model);
  }
  DestroyDialogs();
  DestroyWindow(m_hWnd);
}

void StatusSheet::JobEnded() {
  // Hand-offs are counted as pending only without showStatus, so a job's end settles one only in
  // that mode.
  if (m_state.showStatus == 0 && m_pendingHandOffs > 0) {
    --m_pendingHandOffs;
  }
  // A hidden sheet closes now. A visible one closes only if neither shown flag is set, no
  // procedure runs and no hand-off waits. With two hand-offs pending, the first end leaves 1 and
  // the sheet stays; the second leaves 0 and it closes.
  if (!IsWindowVisible(m_hWnd) ||
      (m_state.shownNormally == 0 && m_state.shown == 0 && !m_procedureRunning && m_pendingHandOffs == 0)) {
    // A job's end arrives from a status dialog's own handler: closing here
    // would destroy that dialog and its record under it, so the close is
    // posted and runs once the handler has returned.
    PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
  }
}

// The flags are set before ShowWindow because WM_SIZE can arrive inside that call, and Sized
// decides by the minimized flag.
void StatusSheet::Show(int command) {
  if (!IsWindowVisible(m_hWnd)) {
    if (command == SW_SHOWMINNOACTIVE) {
      m_state.minimized = 1;
    } else {
      m_state.shownNormally = 1;
    }
  } else if (command != SW_SHOWMINNOACTIVE) {
    m_state.shownNormally = 1;
  }
  ShowWindow(m_hWnd, command);
  SetFocus(m_hWnd);
}

// The message is just a signal; the port itself waits in the instance table. If none is there,
// nothing is counted. The table object is gone before messages are sent to the dialogs, so it is
// not held while they work.
void StatusSheet::HandOff() {
  WCHAR port[kInstancePortChars] = {};
  {
    InstanceTable table;
    if (table.TakePort(m_model, port, kInstancePortChars) == 0) {
      return;
    }
  }
  ++m_handOffs;
  const int index = PrinterOfPort(port);
  if (index >= 0 && index != m_current) {
    // SendMessage returns after the sheet has handled the message, so a pointer to the local
    // buffer is good enough here.
    SendMessageW(m_hWnd, UM_TBOX_SELECTPRINTER, 0, reinterpret_cast<LPARAM>(port));
  }
  if (m_state.showStatus != 0) {
    SendMessageW(CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 1, 0);
  } else {
    // JobEnded or UM_DSM_IODONE counts this down again, which decides when a sheet the user did
    // not open may close.
    ++m_pendingHandOffs;
  }
  // A port that matches no printer still counts as a hand-off, but then no printer's page number
  // is reset.
  if (index >= 0) {
    PrinterContext& c = *m_contexts[static_cast<size_t>(index)];
    c.pageNumber = 0;
    CISErr err = 0;
    CrossInstanceStore common(&err, u"Common", 0, CISTypePanel, u"");
    if (err == CISOk && common.RetrieveWord(u"TestAutomation") != 0) {
      SendMessageW(c.dialog, UM_DSM_TESTHOOK, 0, 0);
    }
  }
}

int StatusSheet::ChoosePrinter(int32_t action) {
  return SelectPrinterDialog(m_hWnd, action, m_printers, m_current);
}

// Chooses the printer, then sends its dialog the menu command for the action: 1 becomes 1201, 50
// becomes 1311, 51 becomes 1200 and 52 becomes 1203. Other numbers run nothing, though they are
// still kept as the last action and the printer may already have been switched.
void StatusSheet::RunAction(int32_t action, LPARAM from) {
  m_lastAction = action;
  // While a procedure runs, a further request is dropped unless the status page is active.
  if (m_procedureRunning && m_state.statusPageActive == 0) {
    return;
  }
  if (m_printers.size() > 1 && from != kFromStatusPage) {
    WCHAR port[kInstancePortChars] = {};
    bool taken = false;
    {
      InstanceTable table;
      taken = table.TakePort(m_model, port, kInstancePortChars) != 0;
    }
    // A port left in the table takes the place of asking the user. If it matches no printer, the
    // index is -1 and the action runs on the current one.
    int index = taken ? PrinterOfPort(port) : -1;
    if (!taken) {
      // The user picks the printer; Cancel or closing the choice runs nothing.
      index = ChoosePrinter(action);
      if (index < 0) {
        return;
      }
    }
    if (index >= 0 && index != m_current) {
      SendMessageW(m_hWnd, UM_TBOX_SELECTPRINTER, 0,
                   reinterpret_cast<LPARAM>(m_printers[static_cast<size_t>(index)].port.c_str()));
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
  if (m_current < 0) {
    return;
  }
  // Set before the command is sent because the procedure runs inside SendMessage: a close in that
  // time then only hides the window.
  m_procedureRunning = true;
  // Cleared first so that the test after the send shows whether this command really started a
  // procedure, not an earlier one.
  m_state.procedureStarted = false;
  m_procedurePrinter = m_contexts[static_cast<size_t>(m_current)].get();
  SendMessageW(m_procedurePrinter->dialog, WM_COMMAND, static_cast<WPARAM>(command), 0);
  if (!m_state.procedureStarted) {
    m_procedureRunning = false;
    m_procedurePrinter = nullptr;
    return;
  }
  m_state.procedureStarted = false;
  // With no pages left in the server, or the printer idle, the procedure is already over.
  // Otherwise the timer checks once a second until serverPages drops to 0.
  if (m_procedurePrinter->serverPages <= 0 || m_procedurePrinter->procedureState == kProcIdle) {
    FinishAction();
    return;
  }
  m_jobWaitTimer = SetTimer(m_hWnd, kJobWaitTimer, kJobWaitMs, nullptr);
}

// The running flag must be cleared before JobEnded, which will not close a visible sheet while it
// is set.
void StatusSheet::FinishAction() {
  KillTimer(m_hWnd, kJobWaitTimer);
  m_jobWaitTimer = 0;
  m_procedureRunning = false;
  m_procedurePrinter = nullptr;
  JobEnded();
}

void StatusSheet::DevicesChanged() {
  // A modal box during the re-enumeration (a printer core's error report)
  // runs a message loop: a change that arrives then waits for this one.
  if (AnyPrinterBusy() || m_rebuilding) {
    m_state.devicesChangePending = true;
    return;
  }
  // Clears the flag on every way out, including the return after DestroyWindow. It writes to a
  // member of the sheet, so the sheet object has to outlive that call.
  struct Rebuilding {
    bool& flag;
    explicit Rebuilding(bool& f) : flag(f) { flag = true; }
    ~Rebuilding() { flag = false; }
  } rebuilding(m_rebuilding);
  m_state.devicesChangePending = false;
  // Indexes can shift in the new list: if printer 0 is removed, printer 2 becomes 1. The current
  // printer is therefore saved by name and port and looked up again after the rebuild.
  if (m_current >= 0 && m_current < static_cast<int>(m_contexts.size()) &&
      m_contexts[static_cast<size_t>(m_current)]->statusCode == 0) {
    SaveCurrentPrinter();
  }
  const int before = GetActiveIndex();
  const size_t oldCount = m_printers.size();
  // Leaving the status page first lets OnKillActive deactivate the current dialog while it still
  // exists.
  if (before == kStatusPageIndex) {
    SetActivePage(0);
  }
  DestroyDialogs();
  // The old record may go only after the dialogs that were created with it. Enumerate then reads
  // the printers from the new one.
  MonFreeMonitor(m_monitor);
  m_monitor = MonUseMonitor(u"velpanel");
  // The sheet goes on with the same number of printers or fewer. If there are more, or the
  // enumeration failed, the window is destroyed.
  if (!Enumerate(false) || m_printers.size() > oldCount) {
    DestroyWindow(m_hWnd);
    return;
  }
  // The status page stays; it takes the new dialogs and the current printer.
  const int current = SavedCurrentPrinter();
  m_current = current < 0 ? 0 : current;
  SaveCurrentPrinter();
  m_status.SetPort(m_printers[static_cast<size_t>(m_current)].port);
  ShowWindow(CurrentDialog(), SW_SHOWNA);
  SetActivePage(before < 0 ? 0 : before);
  // A change that came during the rebuild is requested by message, because m_rebuilding is still
  // set here and a direct call would only be put off again.
  if (m_state.devicesChangePending) {
    PostMessageW(m_hWnd, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
  }
}

void StatusSheet::Sized(WPARAM kind) {
  for (auto& c : m_contexts) {
    SendMessageW(c->dialog, WM_SIZE, kind, 0);
  }
  if (kind == SIZE_MINIMIZED) {
    m_state.minimized = 1;
    // Minimizing deactivates the printer whatever the setting; restoring activates it again only
    // if the status page is active and activateOnPage is set.
    SendMessageW(CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 0, 0);
    return;
  }
  if (kind == SIZE_RESTORED && m_state.minimized == 0) {
    return; // a restore that follows no minimize
  }
  m_state.shownNormally = 1;
  m_state.minimized = 0;
  if (m_state.statusPageActive != 0 && m_state.activateOnPage != 0) {
    SendMessageW(CurrentDialog(), UM_DSM_ACTIVATEPRINTER, 1, 0);
  }
  SetWindowTextW(m_hWnd, m_caption.c_str());
}

bool StatusSheet::Snapshot(int printer) {
  // An index out of range means the current printer.
  if (printer < 0 || printer >= static_cast<int>(m_contexts.size())) {
    printer = m_current;
  }
  if (printer < 0) {
    return false;
  }
  // The picture shows the status page with that printer's dialog; what the
  // window showed before is put back.
  const int page = GetActiveIndex();
  const int current = m_current;
  HWND shownBefore = CurrentDialog();
  ShowWindow(shownBefore, SW_HIDE);
  // m_current is changed directly, not through SelectPrinter, so the status page keeps its port.
  // shownBefore holds the old dialog because CurrentDialog now returns the other one.
  m_current = printer;
  ShowWindow(CurrentDialog(), SW_SHOWNA);
  SetActivePage(kStatusPageIndex);
  const bool written = vel::platform::snapshotWindow(m_hWnd, SnapshotPath(GetCurrentProcessId()));
  ShowWindow(CurrentDialog(), SW_HIDE);
  m_current = current;
  ShowWindow(shownBefore, SW_SHOWNA);
  SetActivePage(page < 0 ? 0 : page);
  return written;
}

// The sheet owns the drop handle from here until DragFinish, in DropStep or in WM_DESTROY. One
// drop is handled at a time.
void StatusSheet::DroppedFiles(HDROP drop) {
  if (m_drop != nullptr) {
    DragFinish(drop); // files of an earlier drop are still being printed
    return;
  }
  m_drop = drop;
  // The index 0xFFFFFFFF asks for the number of files instead of a name.
  m_dropCount = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
  m_nextDrop = 0;
  KillTimer(m_hWnd, kDropTimer);
  // The first file goes out at once and the timer brings the rest. Two files print at 0 and 15
  // seconds if the port is ready, and the tick at 30 seconds releases the drop.
  DropStep();
  if (m_drop != nullptr) {
    SetTimer(m_hWnd, kDropTimer, kDropMs, nullptr);
  }
}

void StatusSheet::DropStep() {
  if (m_drop == nullptr) {
    KillTimer(m_hWnd, kDropTimer);
    return;
  }
  PrinterContext* c = CurrentPrinterContext();
  // m_nextDrop is not advanced here, so the next tick tries the same file again. This check also
  // comes before the test for the end, so the drop is kept until the port is ready after the last
  // file.
  if (c == nullptr || c->access == nullptr || c->access->IsPortBusy() != 901) {
    // The port prints something else: this tick waits.
    MonDoError(m_monitor, 0x11060042u, 2005, m_model, m_hWnd, kSheetSource, 1);
    return;
  }
  if (m_nextDrop >= m_dropCount) {
    DragFinish(m_drop);
    m_drop = nullptr;
    KillTimer(m_hWnd, kDropTimer);
    return;
  }
  WCHAR file[1024] = {};
  DragQueryFileW(m_drop, m_nextDrop, file, 1024);
  // Advanced before the print is tried, so a file that cannot be printed is reported once and
  // passed over.
  ++m_nextDrop;
  const auto shown = reinterpret_cast<intptr_t>(ShellExecuteW(m_hWnd, u"print", file, nullptr, u"", SW_MINIMIZE));
  // ShellExecute reports failure by a value of 32 or less.
  if (shown <= 32) {
    const DWORD code = shown == SE_ERR_OOM ? 0x14002400u : shown == SE_ERR_NOASSOC ? 0x10000011u : 0x10000012u;
    MonDoError(m_monitor, code, 1973, m_model, m_hWnd, kSheetSource, 1);
  }
}

void StatusSheet::CloseComboList() {
  // An open list is a window of its own and would stay behind when the sheet is moved.
  SendDlgItemMessageW(CurrentDialog(), 924, CB_SHOWDROPDOWN, FALSE, 0);
}

void StatusSheet::SavePosition() {
  // A minimized window's rectangle is not the place to restore to, so the last saved position is
  // kept.
  if (m_state.minimized != 0) {
    return;
  }
  RECT r{};
  if (!GetWindowRect(m_hWnd, &r)) {
    return;
  }
  int x = r.left;
  int y = r.top;
  // If one test fails, both coordinates go back to 100. On a screen 1080 high, a top of 900 and a
  // height of 400 give a bottom of 1300, so 100,100 is stored. The right edge is not tested.
  if (x > GetSystemMetrics(SM_CXSCREEN) || r.bottom > GetSystemMetrics(SM_CYSCREEN) || x < 0 || y < 0) {
    x = 100;
    y = 100;
  }
  storeWord(u"x", static_cast<WORD>(x));
  storeWord(u"y", static_cast<WORD>(y));
}

// True means the message is handled and *result is its answer; false passes it on to the
// framework. Several cases do their part and still return false so that the default handling
// follows.
bool StatusSheet::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  *result = 0;
  switch (message) {
  case WM_INITDIALOG: {
    InstanceTable table;
    if (table.Register(m_hWnd, m_model) != kTableOk) {
      DestroyWindow(m_hWnd);
      return true;
    }
    DragAcceptFiles(m_hWnd, TRUE);
    return true;
  }
  case WM_DROPFILES:
    DroppedFiles(reinterpret_cast<HDROP>(wParam));
    return true;
  case WM_CLOSE:
    Close();
    return true;
  case WM_DESTROY:
    WinHelpW(m_hWnd, HelpFilePath().c_str(), HELP_QUIT, 0);
    KillTimer(m_hWnd, kJobWaitTimer);
    KillTimer(m_hWnd, kDropTimer);
    if (m_drop != nullptr) {
      DragFinish(m_drop);
      m_drop = nullptr;
    }
    // The position has to be read while the window still exists. This runs for each way the window
    // can go, including those that bypass Close.
    SaveCurrentPrinter();
    SavePosition();
    DestroyDialogs();
    return false;
  case WM_NCDESTROY:
    // The last message a window gets, so the program's message loop ends once the window is
    // completely gone.
    PostQuitMessage(0);
    return false;
  case WM_TIMER:
    if (wParam == kDropTimer) {
      DropStep();
      return true;
    }
    // A null printer means its dialog was destroyed during the wait; the procedure then ends as if
    // its pages were done.
    if (wParam == kJobWaitTimer &&
        (m_procedurePrinter == nullptr || m_procedurePrinter->serverPages <= 0 || !m_procedureRunning)) {
      FinishAction();
    }
    return true;
  case WM_WININICHANGE: {
    const auto* section = reinterpret_cast<const WCHAR*>(lParam);
    // A null section does not say what changed, so it is treated as a change of devices.
    if (section == nullptr || lstrcmpiW(section, u"devices") == 0) {
      DevicesChanged();
    }
    return true;
  }
  case WM_SYSCOMMAND:
    // The program's own item keeps its low bits; only the system's SC_*
    // commands carry flags there.
    if (wParam == kAboutCommand) {
      ShowAboutBox(m_hWnd, m_model, CurrentPrinterContext());
      return true;
    }
    // Dragging the caption sends 0xF012, which the mask reduces to SC_MOVE, 0xF010.
    if ((wParam & 0xFFF0) == SC_MOVE) {
      CloseComboList();
    }
    return false;
  case WM_NCLBUTTONDOWN:
    CloseComboList();
    return false;
  case WM_QUERYDRAGICON:
    // The drag icon is the current printer's.
    *result = SendMessageW(CurrentDialog(), WM_QUERYDRAGICON, 0, 0);
    return true;
  case WM_ERASEBKGND:
    if (m_state.minimized != 0) {
      *result = 1; // the current dialog paints the whole icon
      return true;
    }
    return false;
  case WM_PAINT:
    if (m_state.minimized != 0) {
      // BeginPaint and EndPaint mark the window as painted; without them WM_PAINT would keep
      // coming. The dialog does the drawing afterwards.
      PAINTSTRUCT paint{};
      BeginPaint(m_hWnd, &paint);
      EndPaint(m_hWnd, &paint);
      SendMessageW(CurrentDialog(), UM_DSM_PAINT, 1, 0);
      *result = 0;
      return true;
    }
    return false;
  case WM_SIZE:
    Sized(wParam);
    return false;
  case UM_DSM_CLOSE:
    JobEnded();
    return true;
  case UM_TBOX_SHOW:
    Show(static_cast<int>(wParam));
    return true;
  case UM_TBOX_KILLALL:
    // Sent by a "KillAll" start that holds the instance table: the table is
    // not touched here; the next start purges the slot.
    DestroyWindow(m_hWnd);
    return true;
  case UM_TBOX_RUNACTION:
    RunAction(static_cast<int32_t>(wParam), lParam);
    return true;
  case UM_TBOX_HANDOFF:
    HandOff();
    return true;
  case UM_TBOX_SELECTPRINTER:
    // A null port is ignored here, and an unknown one gives -1, which SelectPrinter ignores.
    if (lParam != 0) {
      SelectPrinter(PrinterOfPort(reinterpret_cast<const WCHAR*>(lParam)));
    }
    return true;
  case UM_DSM_IODONE:
    // The last pending hand-off going from 1 to 0 leads to JobEnded, which finds nothing left to
    // count and decides whether to close.
    if (m_pendingHandOffs > 0 && --m_pendingHandOffs == 0) {
      SendMessageW(m_hWnd, UM_DSM_CLOSE, 0, 0);
    }
    return true;
  case UM_TBOX_SNAPSHOT:
    *result = Snapshot(static_cast<int>(wParam)) ? 1 : 0;
    return true;
  case UM_TBOX_QUERY:
    // These queries read state and change nothing; an unknown one answers -1.
    switch (wParam) {
    case kQueryModel:
      *result = m_model;
      break;
    case kQueryPrinterCount:
      *result = static_cast<INT_PTR>(m_printers.size());
      break;
    case kQueryCurrentPrinter:
      *result = m_current;
      break;
    case kQueryHandOffs:
      *result = m_handOffs;
      break;
    case kQueryLastAction:
      *result = m_lastAction;
      break;
    case kQueryVisible:
      *result = IsWindowVisible(m_hWnd) ? 1 : 0;
      break;
    case kQueryCurrentDialog:
      *result = static_cast<INT_PTR>(CurrentDialog());
      break;
    case kQueryActivePage:
      *result = GetActiveIndex();
      break;
    default:
      *result = -1;
      break;
    }
    return true;
  default:
    return false;
  }
}

// The process id keeps instances from overwriting each other's picture: process 1234 writes
// velpanel-snapshot-1234.png.
std::filesystem::path SnapshotPath(DWORD processId) {
  return vel::platform::stateFolder() / ("velpanel-snapshot-" + std::to_string(processId) + ".png");
}

// Returns an index into printers, or -1 if the user cancels or nothing is selected. The dialog
// holds the vector by reference, which works because DoModal returns before this function does.
int SelectPrinterDialog(HWND owner, int32_t action, const std::vector<PrinterEntry>& printers, int current) {
  struct Selection : CDialog {
    Selection(HWND parent, int32_t a, const std::vector<PrinterEntry>& p, int c)
        : CDialog(kSelectTemplate, parent), action(a), printers(p), current(c) {}
    BOOL OnInitDialog() override {
      // Action 50 takes title 1859, 51 takes 1857 and the others take 1861.
      const UINT title = action == 50 ? 1859 : action == 51 ? 1857 : 1861;
      WCHAR text[256] = {};
      MonitorRecord* monitor = MonUseMonitor(u"velpanel");
      if (MonLoadString(monitor, title, text, 256) > 0) {
        SetWindowTextW(m_hWnd, text);
      }
      MonFreeMonitor(monitor);
      font = GiveNormalFont(m_hWnd, {873, 909, 1});
      banner = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(711));
      // With a single printer the list stays empty and the result would be -1; RunAction asks only
      // when there are several.
      if (printers.size() > 1) {
        for (const PrinterEntry& p : printers) {
          // Ports are added in the order of the vector and the selected position is used directly
          // as its index, so the list must not sort them.
          SendDlgItemMessageW(m_hWnd, kSelectList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p.port.c_str()));
        }
        SendDlgItemMessageW(m_hWnd, kSelectList, CB_SETCURSEL, static_cast<WPARAM>(current), 0);
      }
      CentreOnDesktop(m_hWnd);
      return TRUE;
    }
    void OnOK() override {
      // The selection is read before EndDialog, while the list still exists.
      chosen = static_cast<int>(SendDlgItemMessageW(m_hWnd, kSelectList, CB_GETCURSEL, 0, 0));
      EndDialog(m_hWnd, IDOK);
    }
    bool OnMessage(UINT msg, WPARAM, LPARAM lParam, INT_PTR* r) override {
      if (msg == WM_DRAWITEM && reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->CtlID == kBanner) {
        DrawImageButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), nullptr, banner);
        *r = TRUE;
        return true;
      }
      return false;
    }
    ~Selection() override {
      if (font != nullptr) DeleteObject(font);
      if (banner != nullptr) DeleteObject(banner);
    }
    int32_t action;
    const std::vector<PrinterEntry>& printers;
    int current;
    int chosen = -1;
    HFONT font = nullptr;
    HBITMAP banner = nullptr;
  };
  Selection dialog(owner, action, printers, current);
  if (dialog.DoModal() != IDOK) {
    return -1;
  }
  // CB_GETCURSEL gives -1 when nothing is selected, so OK without a selection counts as a cancel.
  return dialog.chosen >= 0 && dialog.chosen < static_cast<int>(printers.size()) ? dialog.chosen : -1;
}

} // namespace velpanel
