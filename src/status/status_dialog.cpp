// A printer's status dialog: traps, device state, page notices, job end.
#include "status_dialog.h"

#include "procedure_dialogs.h"
#include "panel_drawing.h"
#include "small_dialogs.h"
#include "status/instance_table.h"

#include "core/data_path.h"
#include "core/status_window.h"
#include "core/virtual_printer.h"

#include "base/settings_store.h"
#include "platform/window.h"

#include "platform/module.h"
#include "platform/dialogs.h"
#include "platform/resources.h"
#include "monitor/velwatch.h"
#include "compstui/classlib.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace velpanel {
namespace {

// Guards g_answers, the addresses to which the UM_DSM_DUPDLG handler may write its answer.
// ExpectDuplexAnswer adds an address and ForgetDuplexAnswer takes it out, so a sender has to
// register before its message is handled.
std::mutex g_answerLock;
std::vector<BYTE*> g_answers;

bool isExpectedAnswer(LPARAM lParam) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  return std::find(g_answers.begin(), g_answers.end(), reinterpret_cast<BYTE*>(lParam)) != g_answers.end();
}

// Gives 3 when the library or its entry point cannot be found, otherwise whatever the entry
// returns.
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

// Stores the window under a key made from the model name and port; Destroy calls it with 0 to
// clear the entry. A store that does not open is passed over silently, so the dialog works without
// the record.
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

// The record is a plain byte array, so memcpy is used to avoid an unaligned read. The offset plus
// four bytes has to lie inside the record.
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

// One row per model with pictures; FindModelPictures returns null for other models, and the
// callers then draw no icon or picture.
constexpr ModelPictures kPictures[] = {
    {13, 202, 203, true, 11, 10, 102}, {14, 202, 203, true, 11, 10, 102}, {15, 202, 203, true, 14, 13, 115},
    {16, 208, 209, true, 17, 16, 142}, {17, 208, 209, true, 20, 19, 128}, {19, 208, 209, true, 20, 19, 128},
    {20, 202, 203, true, 14, 13, 115}, {21, 208, 209, true, 31, 30, 926}, {22, 208, 209, true, 38, 37, 941},
    {25, 208, 209, true, 20, 19, 128},
};

constexpr UINT_PTR kPollTimer = 2;
constexpr UINT_PTR kRetryTimer = 3;
constexpr UINT kPollMs = 2000;
constexpr UINT kPollNetworkMs = 12000;
constexpr UINT kRetryMs = 5000;
constexpr int kCancelButton = 919;
constexpr int kProgressArea = 920;
constexpr int kStatusBitmap = 922;
constexpr int kPortsCombo = 924;
constexpr int kEtchedFrame = 951;
constexpr int kPrinterName = 954;
constexpr const WCHAR* kSource = u"r:\\platf\\src\\toolbox\\stsdproc";

// Program-wide objects of the status dialogs: one polling and one retry
// timer (only one dialog polls at a time), the shared fonts and brush.
struct SharedObjects {
  // The window that holds the polling timer, or 0. It is also the lock that keeps a second dialog
  // from starting one.
  HWND pollOwner = 0;
  HWND retryOwner = 0;
  HFONT normal = nullptr;
  HFONT bold = nullptr;
  HBRUSH face = nullptr;
  HBRUSH white = nullptr;
  int dialogs = 0;
};
SharedObjects g_shared;

// Puts the progress back to its start, which ProgressPercent reports as 0, or as -1 when start and
// maximum are equal. The window is repainted at once if the status is on show.
void resetProgress(PrinterContext& c, StatusProgramState& program) {
  program.procedureBusy = false;
  c.bitmapFrame = 0;
  c.progressValue = c.progressStart;
  if (program.showStatus != 0 && c.dialog != 0) {
    InvalidateRect(GetDlgItem(c.dialog, kProgressArea), nullptr, TRUE);
    InvalidateRect(GetDlgItem(c.dialog, kStatusBitmap), nullptr, TRUE);
    UpdateWindow(c.dialog);
  }
}

// A dialog can stop the timer it owns itself and leaves another dialog's timer running. The test
// for 0 matters because an idle slot is 0 as well and would match a dialog without a window.
void stopTimer(HWND& owner, UINT_PTR id, HWND dialog) {
  if (owner == dialog && dialog != 0) {
    KillTimer(dialog, id);
    owner = 0;
  }
}

// One object per status window. Create hands it to the window, statusDlgProc routes messages to
// Handle, and WM_NCDESTROY deletes it. The context and program state are held by reference, so
// they have to outlive the window.
class Dialog {
public:
  Dialog(PrinterContext& c, HWND sheet, StatusProgramState& program, MonitorRecord* monitor)
      : m_c(c), m_sheet(sheet), m_p(program), m_mainMonitor(monitor) {}
  ~Dialog();

  // True and the result when the message was handled.
  bool Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result);

private:
  void Init(HWND window);
  void Activate(bool on);
  void FailurePath();
  void Trap(UINT query);
  void PageBegin();
  void Close(WPARAM wParam, LPARAM lParam);
  void EndProcedureIfDone();
  void PostDeferred();
  void Timer(UINT_PTR id);
  void StartPolling();
  void StartRetry();
  void Report(int line, int flag);
  void Repaint(bool bitmapToo);
  void MinimizedCaption();
  void PaintMinimizedWindow();
  HICON ModelIcon();
  void Command(int id, int code);
  bool TrapsWorking() const;
  void DrawProgress(const DRAWITEMSTRUCT& item);
  void DrawStatusBitmap(const DRAWITEMSTRUCT& item);
  INT_PTR ControlColour(HDC dc, HWND control);

  PrinterContext& m_c;
  HWND m_sheet;
  StatusProgramState& m_p;
  MonitorRecord* m_mainMonitor;
  const ModelRecord* m_model = nullptr;
  const ModelPictures* m_pictures = nullptr;
  CableTestRun m_cableTest;
  HWND m_testTool = 0;
  HWND m_errorDialog = 0;
  HICON m_icons[2] = {nullptr, nullptr}; // normal, error: loaded once, freed with the dialog
};

Dialog::~Dialog() {
  for (HICON icon : m_icons) {
    if (icon != nullptr) {
      DestroyIcon(icon);
    }
  }
  if (--g_shared.dialogs == 0) {
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(g_shared.normal), static_cast<HGDIOBJ>(g_shared.bold),
                      static_cast<HGDIOBJ>(g_shared.face), static_cast<HGDIOBJ>(g_shared.white)}) {
      if (o != nullptr) {
        DeleteObject(o);
      }
    }
    g_shared = SharedObjects{};
  }
}

void Dialog::Init(HWND window) {
  ++g_shared.dialogs;
  m_c.dialog = window;
  std::u16string client = m_c.name + u" - " + m_c.port;
  m_c.monitor = MonUseMonitor(client.c_str());
  m_model = FindModelRecord(m_p.model);
  m_pictures = FindModelPictures(m_p.model);
  if (g_shared.normal == nullptr) {
    auto* font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    if (font != nullptr && GetObjectW(font, sizeof lf, &lf) != 0) {
      // The normal font keeps the dialog font's height at weight 400. The bold one is 12 points at
      // weight 700: at 96 dots per inch MulDiv(12, 96, 72) is 16, and the minus sign asks for
      // character height rather than cell height.
      lf.lfWeight = 400;
      g_shared.normal = CreateFontIndirectW(&lf);
      HDC dc = GetDC(window);
      lf.lfWeight = 700;
      lf.lfHeight = -MulDiv(12, GetDeviceCaps(dc, LOGPIXELSY), 72);
      ReleaseDC(window, dc);
      g_shared.bold = CreateFontIndirectW(&lf);
    }
    g_shared.face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    g_shared.white = CreateSolidBrush(RGB(255, 255, 255));
  }
  if (m_model == nullptr) {
    return; // a model without a record gets no working dialog
  }
  SendDlgItemMessageW(window, kPrinterName, WM_SETFONT, reinterpret_cast<WPARAM>(g_shared.bold), FALSE);
  SetDlgItemTextW(window, kPrinterName, m_c.name.c_str());
  ShowWindow(GetDlgItem(window, kPortsCombo), SW_HIDE);
  m_c.procedureState = kProcIdle;
  resetProgress(m_c, m_p);
}

// The callers still have busy set, so the requests are posted: a sent one would run at once and be
// deferred again. Each flag is cleared before its post. If both an activation and a deactivation
// were held back, the deactivation is handled last.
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

// One dialog polls at a time. The owner is recorded after SetTimer has succeeded, so a failed
// start can be tried again later.
void Dialog::StartPolling() {
  if (m_p.showStatus != 0 && g_shared.pollOwner == 0) {
    const bool network = m_c.access != nullptr && m_c.access->IsNetwork();
    if (SetTimer(m_c.dialog, kPollTimer, network ? kPollNetworkMs : kPollMs, nullptr) != 0) {
      g_shared.pollOwner = m_c.dialog;
    }
  }
}

void Dialog::StartRetry() {
  if (m_p.bidiRetry != 0 && m_p.statusPageActive != 0 && g_shared.retryOwner == 0) {
    if (SetTimer(m_c.dialog, kRetryTimer, kRetryMs, nullptr) != 0) {
      g_shared.retryOwner = m_c.dialog;
    }
  }
}

void Dialog::Report(int line, int flag) {
  const DWORD code = m_c.statusCode;
  if (code == 0 && m_errorDialog == 0) {
    return; // nothing shows, nothing to close
  }
  MonDoError(m_c.monitor, code, line, m_p.model, m_c.dialog, kSource, flag);
}

// Common end of a state query that failed: it puts in the model's failure code, stops polling and
// starts the retry timer if the settings allow it. The close is posted because Activate gets here
// with busy set, and so that callers such as Trap can report and repaint first.
void Dialog::FailurePath() {
  m_c.statusCode = m_model != nullptr ? m_model->procedureFailureCode : kProcedureFailureCode;
  m_c.pollingAllowed = false;
  PostMessageW(m_c.dialog, UM_DSM_CLOSE, 0, 0);
  stopTimer(g_shared.pollOwner, kPollTimer, m_c.dialog);
  StartRetry();
  m_c.inTimer = false;
}

void Dialog::Activate(bool on) {
  // The work below can bring further messages to this window. A request that arrives meanwhile is
  // noted and posted again by PostDeferred instead of nesting.
  if (m_c.busy) {
    (on ? m_c.deferredActivate : m_c.deferredDeactivate) = true;
    return;
  }
  m_c.busy = true;
  if (on) {
    m_c.statusCode = 0;
    // The tests stop at the first failure, so EnableTraps is not called on a missing or invalid
    // access. This branch forbids polling, starts the retry timer if the settings allow it, and
    // reports.
    if (m_c.access == nullptr || !m_c.access->IsValid() ||
        m_c.access->EnableTraps(m_c.dialog, UM_DSM_TRAP) != 0) {
      m_c.statusCode = m_model != nullptr ? m_model->trapFailureCode : kTrapFailureCode;
      m_c.pollingAllowed = false;
      StartRetry();
      Report(1456, 0);
    } else {
      // Wiped so that no progress or text from an earlier activation is left if the query does not
      // fill these fields.
      std::memset(m_c.deviceState.record + _devstate::kProgress, 0, 2);
      std::memset(m_c.deviceState.record + _devstate::kText1, 0, 64);
      std::memset(m_c.deviceState.record + _devstate::kText2, 0, 64);
      std::memset(m_c.deviceState.record + _devstate::kValue28, 0, 4);
      const bool found = m_c.access->FindState(&m_c.deviceState, 2) == 0;
      if (!found) {
        FailurePath();
      } else {
        m_c.statusCode = readDword(m_c.deviceState, _devstate::kStatusCode);
        m_c.jobOpen = readDword(m_c.deviceState, _devstate::kJobOpen) != 0;
      }
      Report(1496, m_c.jobOpen ? 1 : 0);
      if (found) {
        m_c.pollingAllowed = true;
        stopTimer(g_shared.retryOwner, kRetryTimer, m_c.dialog);
        StartPolling();
      }
    }
  } else if (!m_c.jobOpen) {
    // Reached without an open job. While one is open a deactivation leaves traps and polling
    // running, so the end of the job can still be seen.
    m_c.pollingAllowed = false;
    stopTimer(g_shared.pollOwner, kPollTimer, m_c.dialog);
    stopTimer(g_shared.retryOwner, kRetryTimer, m_c.dialog);
    if (m_c.access != nullptr) {
      m_c.access->DisableTraps(m_c.dialog);
    }
  }
  Repaint(true);
  PostDeferred();
  m_c.busy = false;
}

// Trap lowers serverPages before it calls this, so the procedure goes back to idle with its last
// page. The deactivation is posted and so runs after Trap has reset the progress.
void Dialog::EndProcedureIfDone() {
  if (m_c.serverPages > 0) {
    return;
  }
  m_c.procedureState = kProcIdle;
  if (m_p.devicesChangePending) {
    PostMessageW(m_sheet, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
  }
  if (m_c.minimized || m_p.statusPageActive == 0) {
    PostMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 0, 0);
  }
}

void Dialog::Repaint(bool bitmapToo) {
  if (m_c.dialog == 0) {
    return;
  }
  if (m_p.minimized != 0 && m_c.shown && m_p.showStatus != 0) {
    MinimizedCaption();
    PaintMinimizedWindow();
    return;
  }
  InvalidateRect(GetDlgItem(m_c.dialog, kProgressArea), nullptr, TRUE);
  if (bitmapToo) {
    InvalidateRect(GetDlgItem(m_c.dialog, kStatusBitmap), nullptr, TRUE);
  }
  UpdateWindow(m_c.dialog);
}

// Handles a printer notice: fetches the state with the given query, reports the code, repaints,
// then does the page accounting if the page is done. Notices that come while polling is not
// allowed are dropped.
void Dialog::Trap(UINT query) {
  if (!m_c.pollingAllowed || m_c.access == nullptr) {
    return;
  }
  const bool found = m_c.access->FindState(&m_c.deviceState, query) == 0;
  if (!found) {
    FailurePath();
  } else {
    m_c.statusCode = readDword(m_c.deviceState, _devstate::kStatusCode);
    m_c.jobOpen = readDword(m_c.deviceState, _devstate::kJobOpen) != 0;
  }
  Report(1602, m_c.procedureState == kProcPrinting ? 1 : 0);
  if (!found) {
    Repaint(true);
    return;
  }
  // The low byte is the status number. With 0x21 to 0x23 the dialog deactivates and skips the page
  // accounting; TrapsWorking treats the same three as traps that do not work.
  const DWORD number = m_c.statusCode & 0xFFu;
  if (number == 0x21 || number == 0x22 || number == 0x23) {
    SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 0, 0);
    return;
  }
  const bool pageDone = (m_c.statusCode & kPageDoneBits) == kPageDoneBits;
  if (pageDone) {
    m_c.progressValue = m_c.progressMaximum;
    // One frame per 300 units, at most 13: the maximum of 3000 set by PageBegin gives frame 10,
    // while 4500 would give 15 and is cut to 13.
    m_c.bitmapFrame = m_c.progressValue / 300 > 13 ? 13 : m_c.progressValue / 300;
  }
  Repaint(!(query == 10 && m_pictures != nullptr && !m_pictures->animated));
  if (!pageDone) {
    return;
  }
  if (m_testTool != 0) {
    PostMessageW(m_testTool, WM_USER, 0, 0);
  }
  // Relies on the order of the kProc values: states from kProcCleaning up count their pages in
  // serverPages.
  if (m_c.procedureState >= kProcCleaning && m_c.serverPages > 0) {
    --m_c.serverPages;
  }
  if (m_c.pendingPages > 0) {
    // PageBegin would take kProcPrinting as a page still under way and queue the new one, so the
    // state goes to idle first. With two pages pending it starts one and leaves one.
    m_c.procedureState = kProcIdle;
    PageBegin();
    return;
  }
  if (m_c.procedureState == kProcTestPage) {
    // Activate(false) leaves the traps on while jobOpen is set, so the flag has to fall for the
    // deactivation that EndProcedureIfDone may post. The test must come before that call, which
    // sets the state to idle.
    m_c.jobOpen = false;
  }
  EndProcedureIfDone();
  resetProgress(m_c, m_p);
}

void Dialog::PageBegin() {
  // Without a status display the first page activates the dialog itself, since Trap ignores
  // notices until an activation has allowed polling.
  if (m_c.pageNumber == 0 && m_c.procedureState == kProcIdle && m_p.showStatus == 0) {
    Activate(true);
  }
  if (m_c.procedureState == kProcPrinting) {
    // A page that begins while another prints is counted for later; the count stops at 255.
    if (m_c.pendingPages < 0xFF) {
      ++m_c.pendingPages;
    }
    return;
  }
  ++m_c.pageNumber;
  // A new page runs from 0 to 3000, so a value of 1500 is 50 percent and bitmap frame 5.
  m_c.progressMaximum = 3000;
  m_c.progressValue = 0;
  m_c.progressStart = 0;
  if (m_c.pendingPages > 0) {
    --m_c.pendingPages;
  }
  m_c.procedureState = kProcPrinting;
  EnableWindow(GetDlgItem(m_c.dialog, kCancelButton), TRUE);
  Repaint(true);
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
    PostMessageW(m_sheet, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
  }
  resetProgress(m_c, m_p);
  if (m_testTool != 0) {
    PostMessageW(m_testTool, WM_USER + 1, 0, 0);
  }
  Repaint(false);
  // Sent, so the sheet acts on the close before this returns. busy is still set: an activation the
  // sheet asks for meanwhile is deferred and goes out through PostDeferred.
  SendMessageW(m_sheet, UM_DSM_CLOSE, wParam, lParam);
  PostDeferred();
  m_c.busy = false;
}

// The minimized main window shows this printer's icon (the error icon while
// the status code has an error) with the job's progress strip over it.
void Dialog::PaintMinimizedWindow() {
  if (m_sheet == 0 || m_pictures == nullptr) {
    return;
  }
  HDC dc = GetDC(m_sheet);
  if (dc == nullptr) {
    return;
  }
  RECT client{};
  GetClientRect(m_sheet, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BACKGROUND));
  HICON icon = ModelIcon();
  // No strip without a job; a job without a progress range shows an empty one.
  const int percent = m_c.jobOpen ? std::max(0, StatusDialogs::ProgressPercent(m_c)) : -1;
  PaintMinimizedIcon(dc, icon, percent);
  ReleaseDC(m_sheet, dc);
}

// The model's normal icon, or its error icon while the status code has an
// error; the dialog keeps both (the drag icon is handed out, not given away).
HICON Dialog::ModelIcon() {
  if (m_pictures == nullptr) {
    return nullptr;
  }
  // The top four bits do not count as an error: 0x10000000 gives the normal icon, 0x10000021 the
  // error icon.
  const bool error = (m_c.statusCode & 0x0FFFFFFFu) != 0;
  HICON& icon = m_icons[error ? 1 : 0];
  if (icon == nullptr) {
    const UINT id = error ? m_pictures->errorIcon : m_pictures->normalIcon;
    icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id));
  }
  return icon;
}

void Dialog::MinimizedCaption() {
  // The minimized main window's title follows its current printer: the
  // status text, or the model caption while idle.
  if (m_p.showStatus == 0 || m_sheet == 0) {
    return;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 0, CISTypeProfile, u"");
  // A non-zero "dsmicontext" setting keeps the title as it is; a store that does not open counts
  // as no such setting.
  if (err == CISOk && store.RetrieveWord(u"dsmicontext") != 0) {
    return;
  }
  std::u16string title;
  if (m_c.procedureState == kProcIdle && (m_c.statusCode & 0x0FFFFFFFu) == 0) {
    WCHAR caption[64] = {};
    MonLoadString(m_c.monitor, 2048 + static_cast<UINT>(m_p.model), caption, 64);
    title = caption;
  } else {
    title = StatusDialogs::StatusText(m_c);
  }
  if (!title.empty()) {
    SetWindowTextW(m_sheet, title.c_str());
  }
}

bool Dialog::TrapsWorking() const {
  const DWORD number = m_c.statusCode & 0xFFu;
  return !(number == 0x21 || number == 0x22 || number == 0x23) && m_c.access != nullptr &&
         m_c.access->IsValid() && m_c.access->TrapsEnabled();
}

void Dialog::Timer(UINT_PTR id) {
  // inTimer keeps a second tick from starting while this one is still sending messages or waiting
  // for the printer.
  if (m_c.access == nullptr || !m_c.access->IsValid() || m_c.inTimer) {
    return;
  }
  m_c.inTimer = true;
  if (id == kRetryTimer) {
    if (!TrapsWorking()) {
      // Off first, then on: PrinterAccess::EnableTraps returns at once while it counts the traps
      // as enabled, so a plain activation would not reach the printer again.
      SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 0, 0);
      SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
    }
  } else if (id == kPollTimer && m_c.pollingAllowed) {
    if (m_c.access->FindState(&m_c.deviceState, 1) != 0) {
      FailurePath();
    } else if (m_p.showStatus != 0 && (m_c.jobOpen || m_c.access->IsNetwork())) {
      const int32_t value = readWord(m_c.deviceState, _devstate::kProgress);
      // On a local port the value does not go back: with 1200 on show a reading of 900 is ignored.
      // A network printer's reading is taken as it comes, even if it is lower.
      if (m_c.access->IsNetwork() || value > m_c.progressValue) {
        m_c.progressValue = value;
      }
      if (m_p.minimized != 0 && m_c.shown) {
        MinimizedCaption();
        PaintMinimizedWindow();
      } else {
        InvalidateRect(GetDlgItem(m_c.dialog, kProgressArea), nullptr, TRUE);
      }
      if (m_pictures != nullptr && m_pictures->animated) {
        m_c.bitmapFrame = m_c.progressValue / 300 > 13 ? 13 : m_c.progressValue / 300;
        InvalidateRect(GetDlgItem(m_c.dialog, kStatusBitmap), nullptr, TRUE);
      }
      UpdateWindow(m_c.dialog);
    }
  }
  m_c.inTimer = false;
}

void Dialog::Command(int id, int code) {
  switch (id) {
  case 1200:
  case 1201:
  case 1203:
  case 1311: {
    // A port that can never take a procedure is refused before the printer
    // is asked (a FILE port has no printer to answer, so the refusal would
    // otherwise be that the printer cannot report).
    if (m_model == nullptr || RefusedForThePort(m_c, m_mainMonitor, id)) {
      return;
    }
    // The dialog activates itself for the command unless the status page
    // keeps it active already, and gives that back when it is done.
    const bool selfActivated = !(m_p.statusPageActive != 0 && m_p.activateOnPage != 0);
    // Sent rather than posted, because TrapsWorking is asked right after it.
    if (selfActivated) {
      SendMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 1, 0);
    }
    if (!TrapsWorking()) {
      if (m_p.statusPageActive != 0) {
        WCHAR caption[256] = {};
        WCHAR text[512] = {};
        MonLoadString(m_mainMonitor, 1314, caption, 256);
        MonLoadString(m_mainMonitor, 1870, text, 512);
        MessageBoxW(m_c.dialog, text, caption, MB_TASKMODAL | MB_ICONEXCLAMATION);
      }
    } else if (id == 1203) {
      StartCableTest(m_c, m_p, m_mainMonitor, m_cableTest);
    } else {
      RunProcedureCommand(m_c, m_p, m_mainMonitor, id);
    }
    // The cable test runs on after StartCableTest returns and ends with UM_CABLE_DONE, so the
    // dialog is not deactivated here for it.
    if (selfActivated && id != 1203) {
      PostMessageW(m_c.dialog, UM_DSM_ACTIVATEPRINTER, 0, 0);
    }
    return;
  }
  case 1312:
    RunConfigDialog(m_c.dialog);
    return;
  case kCancelButton: {
    HWND button = GetDlgItem(m_c.dialog, kCancelButton);
    // A disabled window that keeps the focus swallows the keyboard, so the focus goes to the
    // parent first.
    if (GetFocus() == button && GetActiveWindow() == GetParent(m_c.dialog)) {
      SetFocus(GetParent(m_c.dialog));
    }
    // PageBegin turns the button on again for the next page.
    EnableWindow(button, FALSE);
    if (m_c.pollingAllowed && m_c.access != nullptr && m_c.access->FindState(&m_c.deviceState, 7) != 0) {
      FailurePath();
    }
    return;
  }
  case kPortsCombo:
    if (code == CBN_SELENDOK) {
      HWND combo = GetDlgItem(m_c.dialog, kPortsCombo);
      const LRESULT sel = SendMessageW(combo, CB_GETCURSEL, 0, 0);
      WCHAR port[kInstancePortChars] = {};
      if (sel >= 0 && SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(port)) > 0 &&
          m_c.port != port) {
        // The sheet is asked to switch printers. This dialog stays with its own port, so the combo
        // box is then set back to it.
        SendMessageW(m_sheet, UM_TBOX_SELECTPRINTER, 0, reinterpret_cast<LPARAM>(port));
        SendMessageW(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(m_c.port.c_str()));
      }
    }
    return;
  default:
    return;
  }
}

// Draws in layers: white ground, sunken frame, black bar, then the text. The order matters because
// the text is combined with the pixels already there.
void Dialog::DrawProgress(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  FillRect(dc, &r, g_shared.white != nullptr ? g_shared.white : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  // The sunken frame: shadow top and left, highlight bottom and right.
  HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
  HPEN light = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
  HGDIOBJ old = SelectObject(dc, shadow);
  MoveToEx(dc, r.left, r.bottom - 1, nullptr);
  LineTo(dc, r.left, r.top);
  LineTo(dc, r.right, r.top);
  SelectObject(dc, light);
  MoveToEx(dc, r.left, r.bottom - 1, nullptr);
  LineTo(dc, r.right - 1, r.bottom - 1);
  LineTo(dc, r.right - 1, r.top);
  SelectObject(dc, old);
  DeleteObject(shadow);
  DeleteObject(light);
  RECT bar{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
  const int percent = StatusDialogs::ProgressPercent(m_c);
  if (percent > 0) {
    RECT filled = bar;
    filled.right = bar.left + (bar.right - bar.left) * percent / 100;
    FillRect(dc, &filled, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  }
  // The text inverts over the bar: drawn black on white into a monochrome
  // bitmap, then combined so that it is white where the bar is black.
  const std::u16string text = StatusDialogs::StatusText(m_c);
  const int w = bar.right - bar.left;
  const int h = bar.bottom - bar.top;
  if (w <= 0 || h <= 0) {
    return;
  }
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP mono = CreateBitmap(w, h, 1, 1, nullptr);
  HGDIOBJ oldBitmap = SelectObject(memory, mono);
  HGDIOBJ oldFont = SelectObject(memory, GetStockObject(SYSTEM_FONT));
  RECT all{0, 0, w, h};
  PatBlt(memory, 0, 0, w, h, WHITENESS);
  SetBkMode(memory, TRANSPARENT);
  SetTextColor(memory, RGB(0, 0, 0));
  DrawTextW(memory, text.c_str(), static_cast<int>(text.size()), &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // A white bitmap pixel leaves the ground as it is and a black one inverts it: the text is black
  // on the white ground and white on the black bar.
  BitBlt(dc, bar.left, bar.top, w, h, memory, 0, 0, 0x990066u);
  SelectObject(memory, oldFont);
  SelectObject(memory, oldBitmap);
  DeleteObject(mono);
  DeleteDC(memory);
}

void Dialog::DrawStatusBitmap(const DRAWITEMSTRUCT& item) {
  FillRect(item.hDC, &item.rcItem, g_shared.face != nullptr ? g_shared.face : GetSysColorBrush(COLOR_BTNFACE));
  if (m_p.showStatus == 0 || m_pictures == nullptr) {
    return;
  }
  HBITMAP bitmap = nullptr;
  auto fromMonitor = [](BYTE index) { return MonLoadErrorBitmap(nullptr, static_cast<DWORD>(index) << 16); };
  if (!m_pictures->animated) {
    bitmap = fromMonitor(m_pictures->idleBitmap);
  } else if ((m_c.statusCode & kStatusNoAnswer) != 0 || (m_c.statusCode & 0x0FFFFFFFu) != 0) {
    bitmap = fromMonitor(m_pictures->errorBitmap);
  } else if (m_c.bitmapFrame > 0) {
    // Frames are numbered from 1: frame 1 is the resource frameBase, frame 13 is frameBase + 12.
    // Frame 0 shows the idle bitmap.
    bitmap = LoadBitmapW(AfxGetResourceHandle(),
                         MAKEINTRESOURCEW(m_pictures->frameBase + static_cast<UINT>(m_c.bitmapFrame) - 1));
  } else {
    bitmap = fromMonitor(m_pictures->idleBitmap);
  }
  DrawCentredBitmap(item.hDC, item.rcItem, bitmap);
  if (bitmap != nullptr) {
    DeleteObject(bitmap);
  }
}

INT_PTR Dialog::ControlColour(HDC dc, HWND control) {
  SetBkMode(dc, TRANSPARENT);
  // The dialog itself is passed as 0 and so gets the face brush, or white on a low-colour display.
  const int id = control != 0 ? GetDlgCtrlID(control) : 0;
  if (id == kEtchedFrame) {
    return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
  }
  if ((id == kProgressArea && m_p.showStatus != 0) || LowColourDisplay()) {
    return reinterpret_cast<INT_PTR>(g_shared.white);
  }
  return reinterpret_cast<INT_PTR>(g_shared.face);
}

// False lets the dialog manager do its default work, so WM_SHOWWINDOW, WM_SIZE and WM_DESTROY are
// noted here and still passed on. True makes statusDlgProc give *result to the sender.
bool Dialog::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  *result = 0;
  switch (message) {
  case WM_INITDIALOG:
    Init(window);
    *result = FALSE;
    return true;
  case UM_DSM_TRAP:
    Trap(static_cast<UINT>(wParam));
    return true;
  case UM_DSM_CLOSE:
    Close(wParam, lParam);
    return true;
  case UM_DSM_ACTIVATEPRINTER:
    Activate(wParam != 0);
    return true;
  case UM_DSM_PAGEBEGIN:
    PageBegin();
    return true;
  case UM_DSM_PAINT:
    Repaint(true);
    return true;
  case UM_DSM_IODONE:
    PostMessageW(m_sheet, UM_DSM_IODONE, wParam, lParam);
    return true;
  case UM_DSM_TESTHOOK:
    m_testTool = FindWindowW(kTestToolClass, kTestToolTitle);
    return true;
  case UM_MON_DIALOG:
    m_errorDialog = static_cast<HWND>(wParam);
    SetModelessErrorDialog(m_errorDialog);
    return true;
  case UM_MON_ANSWER:
    // Cleared before Trap, whose Report would otherwise pass on a zero code for a dialog that has
    // already been answered.
    m_errorDialog = 0;
    SetModelessErrorDialog(0);
    // Trap drops out while polling is not allowed, so the permission is worked out again first.
    // Answer 4 leads to query 9, others to query 8.
    m_c.pollingAllowed = m_c.access != nullptr && m_c.access->IsValid() && m_c.access->TrapsEnabled();
    Trap(wParam == 4 ? 9 : 8);
    return true;
  case UM_CABLE_PROGRESS:
    StatusMeterUpdate(static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
    return true;
  case UM_CABLE_DONE:
    // The run is joined before its result is used. The code travels as 32 bits: 0xFFFFFFFE in
    // wParam arrives as -2.
    m_cableTest.Join();
    FinishCableTest(m_c, m_p, m_mainMonitor, static_cast<int32_t>(static_cast<uint32_t>(wParam)));
    Repaint(false);
    if (m_p.devicesChangePending) {
      PostMessageW(m_sheet, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
    }
    return true;
  case UM_DSM_DUPDLG: {
    // The dialog can stay open for a while, so the address is looked up after it closes; one that
    // ForgetDuplexAnswer has removed by then is not found.
    const BYTE answer = duplexDialog(window, static_cast<DWORD>(wParam));
    if (isExpectedAnswer(lParam)) {
      *reinterpret_cast<BYTE*>(lParam) = answer;
    }
    *result = answer;
    return true;
  }
  case WM_TIMER:
    Timer(wParam);
    return true;
  case WM_COMMAND:
    Command(LOWORD(wParam), HIWORD(wParam));
    return true;
  case WM_SHOWWINDOW:
    m_c.shown = wParam != 0;
    return false;
  case WM_SIZE:
    m_c.minimized = wParam == SIZE_MINIMIZED;
    return false;
  case WM_SETFOCUS:
    if (IsWindowEnabled(GetDlgItem(window, kCancelButton))) {
      SetFocus(GetDlgItem(window, kCancelButton));
    }
    return true;
  case WM_QUERYDRAGICON:
    if (m_pictures == nullptr) {
      return false;
    }
    *result = reinterpret_cast<INT_PTR>(ModelIcon());
    return true;
  case WM_DRAWITEM: {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    if (item->CtlID == kProgressArea) {
      DrawProgress(*item);
    } else if (item->CtlID == kStatusBitmap) {
      DrawStatusBitmap(*item);
    } else if (item->CtlID == kEtchedFrame) {
      DrawEtchedFrame(item->hDC, item->rcItem);
    } else {
      return false;
    }
    *result = TRUE;
    return true;
  }
  case WM_CTLCOLORSTATIC:
  case WM_CTLCOLORBTN:
  case WM_CTLCOLORDLG:
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORLISTBOX:
    if (g_shared.face == nullptr) {
      return false;
    }
    *result = ControlColour(reinterpret_cast<HDC>(wParam), message == WM_CTLCOLORDLG ? 0 : static_cast<HWND>(lParam));
    return true;
  case WM_DESTROY:
    // The timers, traps and monitor are given up while the window handle is still valid; the
    // object itself lasts until WM_NCDESTROY.
    stopTimer(g_shared.pollOwner, kPollTimer, window);
    stopTimer(g_shared.retryOwner, kRetryTimer, window);
    if (m_c.access != nullptr) {
      m_c.access->DisableTraps(window);
    }
    MonFreeMonitor(m_c.monitor);
    m_c.monitor = nullptr;
    return false;
  case UM_TBOX_QUERY:
    switch (wParam) {
    case kQueryProcedureState:
      *result = m_c.procedureState;
      break;
    case kQueryPageNumber:
      *result = m_c.pageNumber;
      break;
    case kQueryStatusCode:
      *result = static_cast<INT_PTR>(m_c.statusCode);
      break;
    case kQueryPollingAllowed:
      *result = m_c.pollingAllowed ? 1 : 0;
      break;
    case kQueryPendingPages:
      *result = m_c.pendingPages;
      break;
    case kQueryBitmapFrame:
      *result = m_c.bitmapFrame;
      break;
    case kQueryProgressPercent:
      *result = StatusDialogs::ProgressPercent(m_c);
      break;
    case kQueryCancelEnabled:
      *result = IsWindowEnabled(GetDlgItem(window, kCancelButton)) ? 1 : 0;
      break;
    case kQueryServerPages:
      *result = m_c.serverPages;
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

INT_PTR CALLBACK statusDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
  }
  auto* d = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages that come before WM_INITDIALOG find no object yet and take the default handling.
  if (d == nullptr) {
    return FALSE;
  }
  if (message == WM_NCDESTROY) {
    // The pointer is cleared before the object is deleted, so a later message finds null.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete d;
    return FALSE;
  }
  INT_PTR result = 0;
  if (!d->Handle(window, message, wParam, lParam, &result)) {
    return FALSE;
  }
  // The dialog manager reads these answers from the return value itself. Other messages need
  // DWLP_MSGRESULT, which is skipped if handling the message destroyed the window.
  switch (message) {
  case WM_INITDIALOG:
  case WM_CTLCOLORSTATIC:
  case WM_CTLCOLORBTN:
  case WM_CTLCOLORDLG:
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORLISTBOX:
  case WM_QUERYDRAGICON:
    return result;
  default:
    if (IsWindow(window)) {
      SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
    }
    return TRUE;
  }
}

} // namespace

void ExpectDuplexAnswer(BYTE* answer) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  g_answers.push_back(answer);
}

void ForgetDuplexAnswer(BYTE* answer) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  // Removes every copy of the address, even if it was registered twice; an unknown one changes
  // nothing.
  g_answers.erase(std::remove(g_answers.begin(), g_answers.end(), answer), g_answers.end());
}

// Other port types leave m_printer null, and EnableTraps then answers -2.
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
    // For example -5 becomes 0 and the traps count as enabled, while -1101 and -2 are returned as
    // they are.
    rc = 0;
  }
  if (rc == 0) {
    m_trapsEnabled = true;
  }
  return rc;
}

void PrinterAccess::DisableTraps(HWND window) {
  // Message 0 turns the traps off. If the printer refuses, the flag stays set and a later call
  // tries again.
  if (m_trapsEnabled && m_printer != nullptr && m_printer->EnableTraps(window, 0) == 0) {
    m_trapsEnabled = false;
  }
}

int32_t PrinterAccess::FindState(_devstate* state, UINT query) {
  if (!IsValid()) {
    return -2;
  }
  // The query is cut to 16 bits. The network flag is written into the record afterwards, even if
  // the query failed.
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

// On success the window owns the Dialog, and the context owns the PrinterAccess until Destroy. A
// failure after the PrinterAccess was made frees it and sets context.access to null.
bool StatusDialogs::Create(PrinterContext& context, HWND sheet, HWND parent, StatusProgramState& state,
                           MonitorRecord* monitor) {
  WNDCLASSW existing{};
  if (!GetClassInfoW(nullptr, kStatusDialogClass, &existing)) {
    // The templates name this class: a dialog window of the program's own
    // class, so the encapsulator can tell a status dialog from any window.
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefDlgProcW;
    // DefDlgProcW keeps its own data in these extra bytes, so a class that uses it must reserve
    // them.
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.lpszClassName = kStatusDialogClass;
    if (RegisterClassW(&wc) == 0) {
      return false;
    }
  }
  HINSTANCE resources = AfxGetResourceHandle();
  if (resources == nullptr) {
    resources = GetModuleHandleW(u"velaux.DLL");
  }
  if (resources == nullptr) {
    return false;
  }
  context.access = new PrinterAccess(context.port, context.name, context.modelName, state.trapFailOk != 0);
  auto* d = new Dialog(context, sheet, state, monitor);
  const UINT templateId = state.showStatus != 0 ? 163 : 185;
  HRSRC found = FindResourceW(resources, MAKEINTRESOURCEW(templateId), RT_DIALOG);
  HGLOBAL loaded = found != nullptr ? LoadResource(resources, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = found != nullptr ? SizeofResource(resources, found) : 0;
  if (bytes == nullptr || size < sizeof(DLGTEMPLATE)) {
    delete d;
    delete context.access;
    context.access = nullptr;
    return false;
  }
  // The templates are pages' children; a dialog with no page to sit on
  // (the program's tools, tests) is a window of its own.
  std::vector<BYTE> copy(static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + size);
  // The change is made in a copy, as resource memory is read-only. The style is the first field of
  // DLGTEMPLATE, and a window with WS_CHILD cannot be created without a parent.
  if (parent == 0) {
    DWORD style = 0;
    std::memcpy(&style, copy.data(), sizeof style);
    style = (style & ~DWORD(WS_CHILD)) | WS_POPUP;
    std::memcpy(copy.data(), &style, sizeof style);
  }
  context.dialog = CreateDialogIndirectParamW(resources, reinterpret_cast<const DLGTEMPLATE*>(copy.data()), parent,
                                              statusDlgProc, reinterpret_cast<LPARAM>(d));
  if (context.dialog == 0) {
    delete d; // never reached its WM_INITDIALOG, or the window went with it
    delete context.access;
    context.access = nullptr;
    return false;
  }
  recordHandle(context, context.dialog);
  return true;
}

// The order counts: traps go off while the window exists, then DestroyWindow runs the WM_DESTROY
// handler, which still uses context.access. The PrinterAccess can go after that.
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

// An error wins over the procedure state. The low byte picks the text: status 0x21 gives 0x521,
// which is 1313. A code with nothing but its top four bits set, other than kStatusNoAnswer, falls
// through to the procedure's text.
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


const ModelPictures* FindModelPictures(int32_t model) {
  for (const ModelPictures& p : kPictures) {
    if (p.model == model) {
      return &p;
    }
  }
  return nullptr;
}

std::u16string StatusDialogs::StatusText(const PrinterContext& c) {
  const UINT id = StatusTextId(c);
  WCHAR text[256] = {};
  if (MonLoadString(c.monitor, id, text, 256) <= 0) {
    return {};
  }
  std::u16string s(text);
  const size_t at = s.find(u"%d");
  // The page number is put in by search and replace, so other percent signs in the text stay as
  // they are: page 3 turns "Page %d" into "Page 3". A second %d would remain.
  if (at != std::u16string::npos) {
    std::u16string number;
    for (char ch : std::to_string(c.pageNumber)) {
      number += static_cast<char16_t>(ch);
    }
    s.replace(at, 2, number);
  }
  return s;
}

// -1 means there is no range. The range may run either way: from 0 to 3000 a value of 1500 is 50,
// and from 100 down to 0 a value of 25 is 75. Results outside 0 to 100 are cut, so 3600 of 3000
// gives 100.
int StatusDialogs::ProgressPercent(const PrinterContext& c) {
  if (c.progressStart == c.progressMaximum) {
    return -1;
  }
  int64_t percent = 0;
  if (c.progressStart > c.progressMaximum) {
    percent = int64_t{c.progressStart - c.progressValue} * 100 / (c.progressStart - c.progressMaximum);
  } else {
    percent = int64_t{c.progressValue - c.progressStart} * 100 / (c.progressMaximum - c.progressStart);
  }
  return static_cast<int>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

} // namespace velpanel
