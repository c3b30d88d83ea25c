// The common property-sheet UI: a driver's pages in one modal sheet dialog.
#include "compstui/compstui.h"

#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/window.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr int kMargin = 7;        // dialog units around the pages
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kSheetButtons = 22; // room below the pages
// Limits the dwSize a caller can state, and with it how much addPage copies.
constexpr DWORD kMaxPageRecord = 4096;

struct Page {
  std::vector<BYTE> block;  // the PROPSHEETPAGEW as given (dwSize bytes), then a PSPINFO
  HWND window = 0;
  // Points into block, so the block must not be resized once a page has been created from it.
  const PROPSHEETPAGEW& sheet() const { return *reinterpret_cast<const PROPSHEETPAGEW*>(block.data()); }
};

// One property sheet, modal or modeless. Its address serves as the handle given to drivers and is
// kept in the dialog's DWLP_USER, so a Sheet must not move once it is in use.
struct Sheet {
  PROPSHEETUI_INFO info{};
  PFNPROPSHEETUI callback = nullptr;
  std::vector<Page> pages;
  std::u16string title;
  HWND dialog = 0;
  size_t applied = 0;  // pages that reported CPSUI_OK through SET_RESULT
  // SIZE_MAX until the first show(), which therefore sends no PSN_KILLACTIVE.
  size_t current = SIZE_MAX;  // the page shown
  // A modeless sheet (createModelessSheet): its own style, no OK and Cancel,
  // its owner's hook sees every message first; it lives until its window goes.
  bool modeless = false;
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  vel::compstui::SheetHook hook = nullptr;
  void* hookData = nullptr;
};

// Sheets alive now: a handle from a page is looked up, never trusted.
std::mutex& liveLock() {
  static std::mutex m;
  return m;
}
std::set<Sheet*>& live() {
  static std::set<Sheet*> s;
  return s;
}
// Compares the pointer with the set without reading through it, so a handle that is not listed
// gives null. The lock is released on return and does not keep the sheet alive.
Sheet* sheetOf(HANDLE handle) {
  std::lock_guard guard(liveLock());
  auto* s = static_cast<Sheet*>(handle);
  return live().count(s) != 0 ? s : nullptr;
}

// Finds the page's dialog template: with PSP_DLGINDIRECT pszTemplate points at it in memory,
// otherwise it names a resource of hInstance. Null when the resource is missing. Used once to size
// the sheet and again to create the page.
const DLGTEMPLATE* pageTemplate(const PROPSHEETPAGEW& psp) {
  if ((psp.dwFlags & PSP_DLGINDIRECT) != 0) {
    return reinterpret_cast<const DLGTEMPLATE*>(psp.pszTemplate);
  }
  HRSRC r = FindResourceW(psp.hInstance, psp.pszTemplate, RT_DIALOG);
  HGLOBAL g = r != nullptr ? LoadResource(psp.hInstance, r) : nullptr;
  return g != nullptr ? static_cast<const DLGTEMPLATE*>(LockResource(g)) : nullptr;
}

LONG_PTR comPropSheet(HANDLE handle, WORD function, LPARAM a, LPARAM b);

// The page's record as given, with the common UI's PSPINFO behind it; the
// page's number (1..), 0 for a record that is refused.
LONG_PTR addPage(Sheet& sheet, const PROPSHEETPAGEW* psp) {
  // A record shorter than the structure would make later reads of its fields run past the copy. A
  // longer one is allowed, and its extra bytes are kept for the page.
  if (psp == nullptr || psp->dwSize < sizeof(PROPSHEETPAGEW) || psp->dwSize > kMaxPageRecord ||
      psp->pfnDlgProc == nullptr) {
    return 0;
  }
  Page page;
  page.block.resize(psp->dwSize + sizeof(PSPINFO));
  std::memcpy(page.block.data(), psp, psp->dwSize);
  PSPINFO info{};
  info.cbSize = WORD(sizeof info);
  info.hComPropSheet = &sheet;
  // Counted before the page is appended, so the first page gets 1, the same number that is
  // returned below.
  info.hCPSUIPage = reinterpret_cast<HANDLE>(sheet.pages.size() + 1);
  info.pfnComPropSheet = comPropSheet;
  // The page's dialog procedure finds this by adding dwSize to the record's address, so nothing
  // may come between the two.
  std::memcpy(page.block.data() + psp->dwSize, &info, sizeof info);
  sheet.pages.push_back(std::move(page));
  return LONG_PTR(sheet.pages.size());
}

// The function that drivers call back, given to them in PROPSHEETUI_INFO and in each page's
// PSPINFO. An unlisted handle or an unknown function gets 0.
LONG_PTR comPropSheet(HANDLE handle, WORD function, LPARAM a, LPARAM b) {
  Sheet* sheet = sheetOf(handle);
  if (sheet == nullptr) {
    return 0;
  }
  switch (function) {
  case CPSFUNC_ADD_PROPSHEETPAGEW:
    return addPage(*sheet, reinterpret_cast<const PROPSHEETPAGEW*>(a));
  case CPSFUNC_SET_RESULT:
    // a is a page number from addPage, so with three pages 1 to 3 are accepted.
    if (a > 0 && size_t(a) <= sheet->pages.size() && b == CPSUI_OK) {
      ++sheet->applied;
    }
    return 1;
  default:
    return 0;
  }
}

// Sends one notification to the pages in order, passing over those whose window was not created.
// SendMessageW returns after the page has handled it, so the header can live on the stack.
void notifyPages(Sheet& sheet, UINT code) {
  for (Page& p : sheet.pages) {
    if (p.window != 0) {
      NMHDR n{sheet.dialog, 0, code};
      SendMessageW(p.window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
    }
  }
}

void show(Sheet& sheet, size_t index) {
  // The page shown gives its controls' values back before another (or it
  // again) is shown and refreshed from its values.
  if (sheet.current < sheet.pages.size() && sheet.pages[sheet.current].window != 0) {
    NMHDR n{sheet.dialog, 0, PSN_KILLACTIVE};
    SendMessageW(sheet.pages[sheet.current].window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  }
  // Set before PSN_SETACTIVE is sent, so a page that asks for the active page while handling it
  // gets the new index.
  sheet.current = index;
  for (size_t i = 0; i < sheet.pages.size(); ++i) {
    if (sheet.pages[i].window != 0) {
      ShowWindow(sheet.pages[i].window, i == index ? SW_SHOW : SW_HIDE);
    }
  }
  // An index past the end has hidden all pages above and activates none.
  if (index < sheet.pages.size() && sheet.pages[index].window != 0) {
    NMHDR n{sheet.dialog, 0, PSN_SETACTIVE};
    SendMessageW(sheet.pages[index].window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  }
}

INT_PTR sheetProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);

// The owner's hook of a modeless sheet: true when it handled the message
// (its result is the message's).
bool hooked(Sheet* sheet, HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* answer) {
  if (sheet == nullptr || sheet->hook == nullptr) {
    return false;
  }
  INT_PTR result = 0;
  // The hook may destroy the window, and the sheet with it, so the sheet is not touched after this
  // call.
  if (!sheet->hook(sheet->hookData, dialog, msg, wParam, lParam, &result)) {
    return false;
  }
  // For some messages the dialog procedure's return value is itself the result. For the others it
  // only means "handled", and the result goes through DWLP_MSGRESULT.
  if (vel::platform::DialogAnswersDirectly(msg)) {
    *answer = result;
    return true;
  }
  if (IsWindow(dialog)) {
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
  }
  *answer = TRUE;
  return true;
}

// Wraps sheetProc for a modeless sheet: lets the owner's hook go first and frees the sheet with
// its window.
INT_PTR modelessSheetProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* sheet = reinterpret_cast<Sheet*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (msg == WM_INITDIALOG) {
    // Here the hook comes second, so that it finds the pages already created and the first one
    // shown. Its answer to this message is not used.
    sheetProc(dialog, msg, wParam, lParam);
    sheet = reinterpret_cast<Sheet*>(lParam);
    INT_PTR answer = TRUE;
    hooked(sheet, dialog, msg, wParam, lParam, &answer);
    return TRUE;
  }
  if (sheet == nullptr) {
    return FALSE;
  }
  INT_PTR answer = 0;
  // WM_NCDESTROY is kept out, so a hook that claims to have handled it cannot prevent the clean-up
  // below.
  if (msg != WM_NCDESTROY && hooked(sheet, dialog, msg, wParam, lParam, &answer)) {
    return answer;
  }
  if (msg == WM_NCDESTROY) {
    // The hook sees the last message while the sheet still exists. Then the window's pointer and
    // the entry in the live set go before the memory does, so no later lookup finds a deleted
    // sheet.
    hooked(sheet, dialog, msg, wParam, lParam, &answer);
    SetWindowLongPtrW(dialog, DWLP_USER, 0);
    {
      std::lock_guard guard(liveLock());
      live().erase(sheet);
    }
    delete sheet;
    return FALSE;
  }
  if (msg == WM_COMMAND) {
    return FALSE; // no OK or Cancel: the owner decides what ends it
  }
  return sheetProc(dialog, msg, wParam, lParam);
}

// The dialog procedure of a modal sheet, and the common part of a modeless one. It creates the
// pages as child dialogs, passes OK and Cancel on as notifications and destroys the pages with the
// sheet.
INT_PTR sheetProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* sheet = reinterpret_cast<Sheet*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (msg) {
  case WM_INITDIALOG: {
    sheet = reinterpret_cast<Sheet*>(lParam);
    // Set before the pages are created, so that sheetPages and the like already work from a page's
    // own WM_INITDIALOG.
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    sheet->dialog = dialog;
    // Turns the margin from dialog units into pixels, which SetWindowPos needs.
    RECT origin{kMargin, kMargin, 0, 0};
    MapDialogRect(dialog, &origin);
    for (Page& p : sheet->pages) {
      const PROPSHEETPAGEW& psp = p.sheet();
      const DLGTEMPLATE* t = pageTemplate(psp);
      if (t == nullptr) {
        // The page keeps its place with window 0, so the numbers of the pages after it do not
        // shift.
        continue;
      }
      // The page gets our copy of its record, with the PSPINFO behind it, as the parameter of its
      // WM_INITDIALOG.
      p.window = CreateDialogIndirectParamW(psp.hInstance, t, dialog, psp.pfnDlgProc,
                                            reinterpret_cast<LPARAM>(p.block.data()));
      if (p.window != 0) {
        SetWindowPos(p.window, 0, origin.left, origin.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      }
    }
    show(*sheet, 0);
    return TRUE;
  }
  case WM_COMMAND:
    if (sheet == nullptr) {
      return FALSE;
    }
    if (LOWORD(wParam) == IDOK) {
      // All pages give back their controls' values before the first is asked to apply, so one
      // page's apply can rely on the values of another.
      notifyPages(*sheet, PSN_KILLACTIVE);
      notifyPages(*sheet, PSN_APPLY);
      EndDialog(dialog, IDOK);
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      notifyPages(*sheet, PSN_RESET);
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  case WM_DESTROY:
    if (sheet != nullptr) {
      for (Page& p : sheet->pages) {
        if (p.window != 0) {
          DestroyWindow(p.window);
          // Cleared so that later notifications pass over the page.
          p.window = 0;
        }
      }
      sheet->dialog = 0;
    }
    return FALSE;
  default:
    return FALSE;
  }
}

// The sheet's own template: caption, room for the largest page, OK and
// Cancel at the bottom right.
std::vector<WORD> sheetTemplate(const Sheet& sheet) {
  // The smallest room for pages, in dialog units; larger templates widen it.
  int width = 200, height = 120;
  for (const Page& p : sheet.pages) {
    if (const DLGTEMPLATE* t = pageTemplate(p.sheet())) {
      width = std::max<int>(width, t->cx);
      height = std::max<int>(height, t->cy);
    }
  }
  // For a largest page of 252 by 218, cx is 266 and cy is 247, or 232 without buttons. OK then
  // starts at x 155 and Cancel at 209, 4 units apart, both at y 229, below the page's end at 225.
  const int cx = width + 2 * kMargin;
  const int cy = height + kMargin + (sheet.modeless ? kMargin : kSheetButtons);
  std::vector<WORD> w;
  // Low word first, the way a DWORD lies in little-endian memory.
  auto put32 = [&](DWORD v) {
    w.push_back(WORD(v & 0xFFFF));
    w.push_back(WORD(v >> 16));
  };
  auto putText = [&](const std::u16string& s) {
    for (char16_t c : s) w.push_back(c);
    w.push_back(0);
  };
  // Each item of a dialog template must start on a DWORD boundary, so an odd count of words gets
  // one of padding.
  auto align = [&] {
    if (w.size() % 2 != 0) w.push_back(0);
  };
  // Without WS_VISIBLE, creating the window does not by itself show it. No font data follows the
  // title, so the style must not ask for a font.
  put32(sheet.style & ~DWORD(WS_VISIBLE));
  put32(0);
  // Must match the number of buttons the loop below writes.
  w.push_back(sheet.modeless ? 0 : 2);  // items
  w.push_back(0);
  w.push_back(0);
  w.push_back(WORD(cx));
  w.push_back(WORD(cy));
  w.push_back(0);  // no menu
  w.push_back(0);  // the dialog class
  putText(sheet.title);
  const struct {
    int id;
    const char16_t* text;
    int x;
    DWORD style;
  } buttons[] = {{IDOK, u"OK", cx - kMargin - 2 * kButtonWidth - 4, BS_DEFPUSHBUTTON},
                 {IDCANCEL, u"Cancel", cx - kMargin - kButtonWidth, BS_PUSHBUTTON}};
  for (const auto& b : buttons) {
    if (sheet.modeless) {
      break;
    }
    align();
    put32(DWORD(WS_CHILD | WS_VISIBLE | WS_TABSTOP) | b.style);
    put32(0);
    w.push_back(WORD(b.x));
    w.push_back(WORD(cy - kButtonHeight - 4));
    w.push_back(WORD(kButtonWidth));
    w.push_back(WORD(kButtonHeight));
    w.push_back(WORD(b.id));
    // 0xFFFF announces a predefined class number in place of a class name.
    w.push_back(0xFFFF);
    w.push_back(0x0080);  // Button
    putText(b.text);
    w.push_back(0);  // no creation data
  }
  return w;
}

} // namespace

namespace vel::compstui {

// One entry per page in the order they were added, 0 for a page without a window. The result is
// empty when the dialog is not a live sheet.
std::vector<HWND> sheetPages(HWND dialog) {
  auto* sheet = reinterpret_cast<Sheet*>(GetWindowLongPtrW(dialog, DWLP_USER));
  std::vector<HWND> out;
  if (sheet != nullptr && sheetOf(sheet) != nullptr) {
    for (const Page& p : sheet->pages) out.push_back(p.window);
  }
  return out;
}

void showPage(HWND dialog, size_t index) {
  auto* sheet = reinterpret_cast<Sheet*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (sheet != nullptr && sheetOf(sheet) != nullptr) {
    show(*sheet, index);
  }
}

// Builds the sheet, lists it as live and creates its dialog. One refused page makes the whole call
// return 0; the sheet is not listed yet at that point, and the unique_ptr frees it.
HWND createModelessSheet(HWND parent, std::u16string_view title, DWORD style,
                          const std::vector<PROPSHEETPAGEW>& pages, SheetHook hook, void* hookData) {
  auto sheet = std::make_unique<Sheet>();
  sheet->modeless = true;
  sheet->style = style;
  sheet->hook = hook;
  sheet->hookData = hookData;
  sheet->title = std::u16string(title);
  for (const PROPSHEETPAGEW& p : pages) {
    if (addPage(*sheet, &p) == 0) {
      return 0;
    }
  }
  {
    // Listed before the window is made, because pages may call comPropSheet while they are being
    // created.
    std::lock_guard guard(liveLock());
    live().insert(sheet.get());
  }
  const std::vector<WORD> t = sheetTemplate(*sheet);
  Sheet* s = sheet.release(); // the window owns it from here
  HWND dialog = CreateDialogIndirectParamW(nullptr, reinterpret_cast<const DLGTEMPLATE*>(t.data()), parent,
                                           modelessSheetProc, reinterpret_cast<LPARAM>(s));
  if (dialog == 0) {
    // A refusal during WM_INITDIALOG destroyed the window, and the sheet
    // with it; a window that was never made leaves it here.
    std::lock_guard guard(liveLock());
    if (live().erase(s) != 0) {
      delete s;
    }
  }
  return dialog;
}

size_t activePage(HWND dialog) {
  auto* sheet = reinterpret_cast<Sheet*>(GetWindowLongPtrW(dialog, DWLP_USER));
  // SIZE_MAX stands both for a dialog that is not a live sheet and for a sheet that has shown no
  // page yet.
  return sheet != nullptr && sheetOf(sheet) != nullptr ? sheet->current : SIZE_MAX;
}

} // namespace vel::compstui

// Runs a modal sheet by calling the driver with one reason after another: INIT, where it adds its
// pages, GET_INFO_HEADER for the title, SET_RESULT after the dialog and DESTROY. Returns CPSUI_OK
// or CPSUI_CANCEL, or -1 when the callback is null or refuses INIT.
extern "C" VEL_EXPORT LONG CommonPropertySheetUIW(HWND parent, PFNPROPSHEETUI callback, LPARAM parameter,
                                                  DWORD* result) {
  if (callback == nullptr) {
    return -1;
  }
  auto sheet = std::make_unique<Sheet>();
  {
    std::lock_guard guard(liveLock());
    // Must come before INIT: the driver adds its pages through comPropSheet, which refuses a sheet
    // that is not listed.
    live().insert(sheet.get());
  }
  PROPSHEETUI_INFO& info = sheet->info;
  info.cbSize = WORD(sizeof info);
  info.Version = 0x0100;
  info.Reason = PROPSHEETUI_REASON_INIT;
  info.hComPropSheet = sheet.get();
  info.pfnComPropSheet = comPropSheet;
  info.lParamInit = parameter;
  LONG rc = -1;
  if (callback(&info, 0) > 0) {
    PROPSHEETUI_INFO_HEADER header{};
    header.cbSize = WORD(sizeof header);
    header.hWndParent = parent;
    info.Reason = PROPSHEETUI_REASON_GET_INFO_HEADER;
    // The title is copied, so the driver's string need not outlast this step. If the driver
    // declines, the caption stays empty and the sheet is shown all the same.
    if (callback(&info, reinterpret_cast<LPARAM>(&header)) > 0 && header.pTitle != nullptr) {
      sheet->title = header.pTitle;
    }
    const std::vector<WORD> t = sheetTemplate(*sheet);
    const INT_PTR answer = DialogBoxIndirectParamW(header.hInst, reinterpret_cast<const DLGTEMPLATE*>(t.data()),
                                                   parent, sheetProc, reinterpret_cast<LPARAM>(sheet.get()));
    SETRESULT_INFO set{};
    set.cbSize = WORD(sizeof set);
    set.hSetResult = sheet.get();
    // Any answer but IDOK counts as cancel, including a dialog that could not be created.
    set.Result = answer == IDOK ? CPSUI_OK : CPSUI_CANCEL;
    info.Reason = PROPSHEETUI_REASON_SET_RESULT;
    callback(&info, reinterpret_cast<LPARAM>(&set));
    if (result != nullptr) {
      *result = DWORD(info.Result);
    }
    rc = LONG(set.Result);
  }
  // Sent after a refused INIT as well, so the driver can free what it had set up. The sheet is
  // still listed, so its handle works during this last call; it is taken off the list before the
  // unique_ptr frees it.
  info.Reason = PROPSHEETUI_REASON_DESTROY;
  callback(&info, 0);
  {
    std::lock_guard guard(liveLock());
    live().erase(sheet.get());
  }
  return rc;
}
