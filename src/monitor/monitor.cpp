// velwatch: records, velmsgs loading, error dialogs and the link program.
#include "monitor/velwatch.h"

#include "base/cs_strings.h"
#include "base/os_services.h"

#include <cstring>

namespace {

// Keeps one process-wide list that holds both reference-counted client records and a record for
// each open error dialog, along with the handle of the loaded message library. MonUseMonitor has
// to come first, because texts, templates and bitmaps are read through the module handle it
// stores. MonDoError packs its arguments into an ErrorDialogData and passes it through window
// creation to ErrorDlgProc, where ErrOnInitDialog turns it into a dialog record. Later messages
// find that record by window handle, and WM_DESTROY releases its drawing objects and the record.
struct MonitorState {
  MonitorRecord* head = nullptr;
  DWORD messages = 0; // velmsgs while any record exists
  // Set after the first attempt to read the text, whether or not it succeeded, so the string is
  // looked up once per process.
  bool memoryTextLoaded = false;
  WCHAR memoryText[256] = u"Not Enough Memory To Print";
};

MonitorState& state() {
  static MonitorState s;
  return s;
}

HMODULE messagesModule() {
  return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(state().messages));
}

// Looks the module up by the address of one of its own functions, so dialogs are created with the
// instance that contains ErrorDlgProc, even when that is not the host program.
HINSTANCE selfInstance() {
  return vel::platform::moduleForAddress(reinterpret_cast<const void*>(&MonUseMonitor));
}

// Uses only text already held in memory, so it also works when velmsgs could not be loaded.
void memoryErrorBox() {
  MessageBoxW(0, state().memoryText, nullptr, MB_OK | MB_ICONHAND | MB_SYSTEMMODAL);
}

// Compares addresses only and never reads through the argument, so it can be asked about a pointer
// whose record may already have been deleted.
bool inList(const MonitorRecord* record) {
  for (MonitorRecord* r = state().head; r; r = r->next) {
    if (r == record) {
      return true;
    }
  }
  return false;
}

// Builds "velwatch:" + client into out (256 characters with the terminator).
void atomName(const WCHAR* client, WCHAR (&out)[256]) {
  CSwStrcpyS(out, 256, u"velwatch:");
  // A null or unreadable client name leaves the bare prefix, so all such clients end up sharing
  // one record.
  if (client && !IsBadStringPtrW(client, 256)) {
    CSwStrcatS(out, 256, client);
  }
}

void unlinkAndFree(MonitorRecord* record) {
  MonitorState& s = state();
  // Walks the links rather than the records, so removing the head needs no special case.
  for (MonitorRecord** p = &s.head; *p; p = &(*p)->next) {
    if (*p == record) {
      *p = record->next;
      break;
    }
  }
  // Each record took its own reference with AddAtomW, so this drops only that one; other records
  // with the same name keep the atom alive.
  if (record->atom) {
    DeleteAtom(record->atom);
  }
  delete record;
}

// Call this after unlinking a record: a dialog's record in the list keeps velmsgs loaded just as a
// client's does.
void freeMessagesWhenUnused() {
  MonitorState& s = state();
  if (!s.head && s.messages) {
    CSFreeLibrary(s.messages);
    s.messages = 0;
  }
}

MonitorRecord* dialogRecordOf(HWND dialog) {
  if (!dialog) {
    return nullptr;
  }
  for (MonitorRecord* r = state().head; r; r = r->next) {
    if (r->window == dialog && r->isDialog) {
      return r;
    }
  }
  return nullptr;
}

// The buffer is emptied first, so callers may use it as an empty string even when the load fails.
int loadText(UINT id, WCHAR* buffer, int size) {
  buffer[0] = 0;
  return MonLoadString(nullptr, id, buffer, size);
}

void drawLine(HDC dc, int x0, int y0, int x1, int y1) {
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
}

void frame(HDC dc, const RECT& r, COLORREF colour) {
  HBRUSH b = CreateSolidBrush(colour);
  FrameRect(dc, &r, b);
  DeleteObject(b);
}

} // namespace

extern "C" {

MonitorRecord* MonUseMonitor(const WCHAR* client) {
  MonitorState& s = state();
  if (!s.messages) {
    DWORD module = 0;
    if (CSLoadLibrary(u"velmsgs.DLL", &module) != 0 || !module) {
      memoryErrorBox();
      return nullptr;
    }
    s.messages = module;
    if (!s.memoryTextLoaded) {
      WCHAR text[256];
      // Loaded into a local buffer so that a failed load leaves the built-in English text in
      // place. Fetching it now means the message is at hand later, when velmsgs may no longer be
      // loadable.
      if (LoadStringW(messagesModule(), IDS_MON_MEMORY_ERROR, text, 256) > 0) {
        CSwStrcpyS(s.memoryText, 256, text);
      }
      s.memoryTextLoaded = true;
    }
  }
  WCHAR name[256];
  atomName(client, name);
  if (ATOM atom = FindAtomW(name)) {
    for (MonitorRecord* r = s.head; r; r = r->next) {
      // Dialog records use the same atom naming, for example "velwatch:A" for model 0. Without the
      // isDialog test a client named "A" could be handed a dialog's record.
      if (r->atom == atom && !r->isDialog) {
        ++r->refCount;
        return r;
      }
    }
  }
  auto* record = new (std::nothrow) MonitorRecord{};
  if (!record) {
    freeMessagesWhenUnused();
    memoryErrorBox();
    return nullptr;
  }
  record->atom = AddAtomW(name);
  record->refCount = 1;
  record->next = s.head;
  s.head = record;
  return record;
}

int32_t MonFreeMonitor(MonitorRecord* record) {
  if (!record || !inList(record)) {
    return 0;
  }
  // Only a dialog's record has a window. DestroyWindow runs WM_DESTROY before it returns, so the
  // record is normally gone afterwards and must be looked up again before it is touched.
  if (record->refCount == 1 && record->window && IsWindow(record->window)) {
    // The window's WM_DESTROY releases a dialog's record; it must not be
    // counted down a second time here.
    DestroyWindow(record->window);
    if (!inList(record)) {
      freeMessagesWhenUnused();
      return 0;
    }
  }
  const int32_t left = --record->refCount;
  if (left <= 0) {
    unlinkAndFree(record);
  }
  freeMessagesWhenUnused();
  return left < 0 ? 0 : left;
}

int32_t MonDoError(MonitorRecord* record, MonitorErrorCode code, int line, int model, HWND owner,
                   const WCHAR* file, int flag) {
  if (!record || !inList(record)) {
    return 0;
  }
  // Bits 30 and 31 are dropped before the tests below, so 0xC0000000 closes the dialog just as 0
  // does.
  MonitorErrorCode c = code & ~0xC0000000u;
  if (c == 0) {
    if (record->showing) {
      if (record->modeless && IsWindow(record->modeless)) {
        DestroyWindow(record->modeless);
      }
      record->modeless = 0;
      record->showing = 0;
    }
    return 1;
  }
  if (c == kMonIgnored) {
    return kMonAlreadyShowing;
  }
  // Only the low 16 bits count, so a flag of 0 or -1 asks for the new Cancel label, and only for
  // templates other than 0. For example, code 0x01020304 with flag 0 becomes 0x41020304: message
  // 4, link number 3, bitmap 770 and template 110.
  const unsigned flag16 = static_cast<unsigned>(flag) & 0xFFFFu;
  if ((flag16 == 0 || flag16 == 0xFFFF) && MonTemplateIndex(c) != 0) {
    c |= kMonRelabelCancel;
  }
  // This can live on the stack because WM_INITDIALOG is handled before either creation call
  // returns, and ErrOnInitDialog copies what it needs.
  ErrorDialogData data;
  data.model = static_cast<int16_t>(model);
  data.code = c;
  data.line = static_cast<uint16_t>(line);
  if (file && !IsBadStringPtrW(file, kMonSourceChars)) {
    CSwStrcpyS(data.file, kMonSourceChars, file);
  }
  const UINT templateId = IDD_MON_TEMPLATE_BASE + MonTemplateIndex(c);

  // DestroyWindow already clears the handle through WM_DESTROY; the assignment also covers a
  // handle whose window no longer exists.
  auto closeModeless = [&] {
    if (record->modeless && IsWindow(record->modeless)) {
      DestroyWindow(record->modeless);
    }
    record->modeless = 0;
  };

  if (c & kMonModal) {
    if (record->showing == c) {
      return kMonAlreadyShowing;
    }
    closeModeless();
    const DLGTEMPLATE* t = MonLoadTemplate(record, templateId);
    if (!t) {
      return 0;
    }
    // Set before the dialog runs, because its message loop can re-enter MonDoError; a nested call
    // with the same code then returns 255 instead of stacking a second dialog.
    record->showing = c;
    HWND parent = record->window && IsWindow(record->window) ? record->window
                  : owner && IsWindow(owner)                 ? owner
                                                             : 0;
    const INT_PTR result = DialogBoxIndirectParamW(selfInstance(), t, parent, ErrorDlgProc,
                                                   reinterpret_cast<LPARAM>(&data));
    // The modal loop dispatches other messages, and a handler may have freed this client
    // meanwhile, so the record is checked before it is written.
    if (inList(record)) {
      record->showing = 0;
    }
    return static_cast<int32_t>(result);
  }

  // The caller's owner takes precedence here, whereas the modal branch prefers the record's
  // window. This window later receives UM_MON_ANSWER.
  data.owner = owner && IsWindow(owner)                     ? owner
               : record->window && IsWindow(record->window) ? record->window
                                                            : 0;
  if (record->showing == c) {
    return kMonAlreadyShowing;
  }
  closeModeless();
  if (const DLGTEMPLATE* t = MonLoadTemplate(record, templateId)) {
    HWND dlg = CreateDialogIndirectParamW(selfInstance(), t, data.owner, ErrorDlgProc,
                                          reinterpret_cast<LPARAM>(&data));
    if (dlg && inList(record)) {
      record->modeless = dlg;
      record->showing = c;
      // Only an owner passed by the caller is told the handle, not the fallback window. The
      // message is sent, so the owner knows the dialog before MonDoError returns.
      if (owner && IsWindow(owner)) {
        SendMessageW(owner, UM_MON_DIALOG, static_cast<WPARAM>(dlg), 0);
      }
    }
  }
  return record->modeless ? kMonAlreadyShowing : 0;
}

int32_t MonDoMessage(MonitorRecord* record, const WCHAR* caption, const WCHAR* text, UINT flags) {
  // A null pointer is not an id and goes to MessageBoxW unchanged; values 1 to 0xFFFF are looked
  // up in velmsgs.
  auto isId = [](const WCHAR* p) { return p && reinterpret_cast<uintptr_t>(p) <= 0xFFFF; };
  WCHAR captionText[256];
  WCHAR bodyText[1024];
  if (isId(caption)) {
    if (loadText(static_cast<UINT>(reinterpret_cast<uintptr_t>(caption)), captionText, 256) <= 0) {
      memoryErrorBox();
      return 0;
    }
    caption = captionText;
  }
  if (isId(text)) {
    if (loadText(static_cast<UINT>(reinterpret_cast<uintptr_t>(text)), bodyText, 1024) <= 0) {
      memoryErrorBox();
      return 0;
    }
    text = bodyText;
  }
  HWND owner =
      record && inList(record) && record->window && IsWindow(record->window) ? record->window : 0;
  return MessageBoxW(owner, text, caption, flags);
}

int32_t MonLoadString(MonitorRecord*, UINT id, WCHAR* buffer, int size) {
  // A size of 0 must be refused: LoadStringW would then store a pointer in the buffer instead of
  // copying characters.
  if (!buffer || size <= 0 || IsBadWritePtr(buffer, static_cast<size_t>(size) * sizeof(WCHAR))) {
    return 0;
  }
  buffer[0] = 0;
  if (!state().messages) {
    return 0;
  }
  const int n = LoadStringW(messagesModule(), id, buffer, size);
  return n > 0 ? n : 0;
}

// The pointer refers to memory inside velmsgs, so it needs no freeing but is valid only while the
// library stays loaded.
const DLGTEMPLATE* MonLoadTemplate(MonitorRecord*, UINT id) {
  if (!state().messages) {
    return nullptr;
  }
  HMODULE m = messagesModule();
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), RT_DIALOG);
  if (!r) {
    return nullptr;
  }
  HGLOBAL g = LoadResource(m, r);
  return g ? static_cast<const DLGTEMPLATE*>(LockResource(g)) : nullptr;
}

HBITMAP MonLoadErrorBitmap(void*, MonitorErrorCode code) {
  if (!state().messages) {
    return nullptr;
  }
  return LoadBitmapW(messagesModule(),
                     MAKEINTRESOURCEW(IDB_MON_BITMAP_BASE + MonBitmapIndex(code)));
}

int32_t MonDoFerritLink(WCHAR letter, int number, int16_t model) {
  WCHAR command[128];
  const WCHAR letterText[2] = {letter, 0};
  // Letter H, number 3 and model 2 give "velbridge.EXE H3 2".
  CSwSprintfS(command, 128, u"%s %s%d %d", u"velbridge.EXE", letterText, number,
              static_cast<int>(model));
  return CSCreateProcess(command, 1);
}

BOOL ErrOnInitDialog(HWND dialog, HWND, ErrorDialogData* data) {
  if (!data || IsBadReadPtr(data, sizeof *data)) {
    return 0;
  }
  // The flag is read before the top bits are cleared. The dialog's record therefore holds the code
  // without bit 30, while the client's showing field keeps it.
  const bool relabel = (data->code & kMonRelabelCancel) != 0;
  data->code &= ~0xC0000000u;
  // Every dialog has a record of its own: two dialogs of one model never
  // share one.
  auto* record = new (std::nothrow) MonitorRecord{};
  if (!record) {
    return 0;
  }
  // Model 0 gives "A" and model 2 gives "C"; model -1 gives "@", the character before "A".
  WCHAR client[2] = {static_cast<WCHAR>(u'A' + data->model), 0};
  WCHAR name[256];
  atomName(client, name);
  record->atom = AddAtomW(name);
  record->refCount = 1;
  record->window = dialog;
  record->model = data->model;
  record->code = data->code;
  record->line = data->line;
  CSwStrcpyS(record->file, kMonSourceChars, data->file);
  record->owner = data->owner;
  // Linked before the texts are loaded, so that the MonFreeMonitor call below never finds the list
  // empty and cannot unload velmsgs under the new dialog.
  record->next = state().head;
  state().head = record;
  record->isDialog = true;

  record->brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));

  if (MonitorRecord* mon = MonUseMonitor(u"MON")) {
    WCHAR text[1024];
    record->bitmap = MonLoadErrorBitmap(nullptr, record->code);
    // WM_SETFONT does not hand over ownership, so the font stays in the record and must outlive
    // the headline control; WM_DESTROY deletes it.
    record->font = CreateFontW(24, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, FF_SWISS, u"MS Sans Serif");
    if (HWND headline = GetDlgItem(dialog, IDC_MON_HEADLINE)) {
      SendMessageW(headline, WM_SETFONT, reinterpret_cast<WPARAM>(record->font), 0);
    }
    const unsigned n = MonMessageNumber(record->code);
    loadText(IDS_MON_HEADLINE_BASE + n, text, 1024);
    SetDlgItemTextW(dialog, IDC_MON_HEADLINE, text);
    loadText(IDS_MON_TEXT_BASE + n, text, 1024);
    SetDlgItemTextW(dialog, IDC_MON_TEXT, text);
    // Model 2 takes its title from string 530. With model -1, or when the string is missing, the
    // template's own title stays.
    if (record->model != -1 && loadText(IDS_MON_MODEL_BASE + record->model, text, 1024) > 0) {
      SetWindowTextW(dialog, text);
    }
    if (relabel && loadText(IDS_MON_CANCEL_LABEL, text, 1024) > 0) {
      SetDlgItemTextW(dialog, IDCANCEL, text);
    }
    MonFreeMonitor(mon);
  }

  RECT self{}, desk{};
  GetWindowRect(dialog, &self);
  GetWindowRect(GetDesktopWindow(), &desk);
  const int w = self.right - self.left;
  const int h = self.bottom - self.top;
  // Centres the dialog on the desktop: 400 pixels wide on a 1920 desktop puts the left edge at
  // 760. SWP_NOSIZE makes the two zero sizes ignored.
  SetWindowPos(dialog, 0, (desk.right - desk.left - w) / 2, (desk.bottom - desk.top - h) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER);
  // The default is 1, so the beep sounds unless the profile sets another value.
  if (GetPrivateProfileIntW(u"velpanel", u"audio", 1, u"velprofile.INI") == 1) {
    MessageBeep(0);
  }
  return TRUE;
}

void ErrOnCommand(HWND dialog, int id, LPARAM, UINT) {
  MonitorRecord* record = dialogRecordOf(dialog);
  if (!record) {
    return;
  }
  // These values are copied out first so that no case has to read the record after closing the
  // dialog.
  const bool modal = (record->code & kMonModal) != 0;
  const unsigned link = MonLinkNumber(record->code);
  const int16_t model = record->model;
  switch (id) {
  case IDOK:
  case IDCANCEL:
  case IDRETRY:
    // EndDialog makes the id the result of DialogBoxIndirectParamW and so of MonDoError. A
    // modeless dialog has no such result, so its answer is posted to the owner, and this must
    // happen before DestroyWindow deletes the record holding that owner.
    if (modal) {
      EndDialog(dialog, id);
    } else {
      if (record->owner && IsWindow(record->owner)) {
        PostMessageW(record->owner, UM_MON_ANSWER, static_cast<WPARAM>(id), 0);
      }
      DestroyWindow(dialog); // releases the record
    }
    break;
  case IDC_MON_LINK_H:
    MonDoFerritLink(u'H', static_cast<int>(link), model);
    break;
  case IDC_MON_LINK_T:
    MonDoFerritLink(u'T', static_cast<int>(link), model);
    break;
  case IDC_MON_LINK_P:
    // A modal dialog closes with result 56 before the link program is started; a modeless one
    // stays open, as both kinds do for the H and T buttons.
    if (modal) {
      EndDialog(dialog, IDC_MON_LINK_P);
    }
    MonDoFerritLink(u'P', static_cast<int>(link), model);
    break;
  default:
    break;
  }
}

// The returned brush still belongs to the dialog's record, so the caller must not delete it. Null
// leaves the control with its default colours.
HBRUSH ErrOnCtlColor(HWND dialog, HDC dc, HWND, int type) {
  if (type == 1 || type == 2) { // edit and list box keep their own colours
    return nullptr;
  }
  SetBkMode(dc, TRANSPARENT);
  MonitorRecord* record = dialogRecordOf(dialog);
  return record ? record->brush : nullptr;
}

void ErrOnDrawItem(HWND dialog, const DRAWITEMSTRUCT* item) {
  if (!item || item->CtlID != IDC_MON_BITMAP ||
      !(item->itemAction & (ODA_DRAWENTIRE | ODA_SELECT | ODA_FOCUS))) {
    return;
  }
  HDC dc = item->hDC;
  RECT r = item->rcItem;
  frame(dc, r, RGB(192, 192, 192));
  InflateRect(&r, -1, -1);
  frame(dc, r, RGB(192, 192, 192));
  InflateRect(&r, -1, -1);
  HPEN white = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
  HPEN grey = CreatePen(PS_SOLID, 1, RGB(128, 128, 128));
  // White on the bottom and right with grey on the top and left gives a sunken edge. LineTo leaves
  // out its end point, so each line starts where the last one stopped and the four together cover
  // every corner.
  HGDIOBJ old = SelectObject(dc, white);
  drawLine(dc, r.left, r.bottom - 1, r.right - 1, r.bottom - 1);
  drawLine(dc, r.right - 1, r.bottom - 1, r.right - 1, r.top);
  SelectObject(dc, grey);
  drawLine(dc, r.right - 1, r.top, r.left, r.top);
  drawLine(dc, r.left, r.top, r.left, r.bottom - 1);
  // A pen must not be deleted while it is selected into a device context, so the old one goes back
  // first.
  SelectObject(dc, old);
  DeleteObject(white);
  DeleteObject(grey);
  InflateRect(&r, -1, -1);
  frame(dc, r, RGB(128, 128, 128));

  MonitorRecord* record = dialogRecordOf(dialog);
  if (record && record->bitmap) {
    BITMAP bm{};
    if (GetObjectW(record->bitmap, sizeof bm, &bm)) {
      HDC mem = CreateCompatibleDC(dc);
      HGDIOBJ prev = SelectObject(mem, record->bitmap);
      const RECT& box = item->rcItem;
      // Centred in the full item rectangle, not the shrunken one: a 32-pixel bitmap in a 40-pixel
      // box starts 4 pixels in.
      BitBlt(dc, box.left + (box.right - box.left - bm.bmWidth) / 2,
             box.top + (box.bottom - box.top - bm.bmHeight) / 2, bm.bmWidth, bm.bmHeight, mem, 0, 0,
             SRCCOPY);
      SelectObject(mem, prev);
      DeleteDC(mem);
    }
  }
}

INT_PTR ErrorDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // These messages are handled before the record lookup because they can arrive when there is
  // none: WM_SETFONT comes before WM_INITDIALOG creates it, and WM_NCDESTROY comes after
  // WM_DESTROY has released it.
  switch (message) {
  case WM_INITDIALOG:
    return ErrOnInitDialog(dialog, static_cast<HWND>(wParam),
                           reinterpret_cast<ErrorDialogData*>(lParam));
  case WM_SETFONT:
  case WM_GETDLGCODE:
  case WM_NCDESTROY:
    return FALSE;
  default:
    break;
  }
  MonitorRecord* record = dialogRecordOf(dialog);
  if (!record) {
    return TRUE;
  }
  // The colour messages are consecutive, so the subtraction gives types 0 to 6. For them a dialog
  // procedure returns the brush itself rather than TRUE.
  if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
    return reinterpret_cast<INT_PTR>(ErrOnCtlColor(dialog, reinterpret_cast<HDC>(wParam),
                                                   static_cast<HWND>(lParam),
                                                   static_cast<int>(message - WM_CTLCOLORMSGBOX)));
  }
  switch (message) {
  case WM_COMMAND:
    ErrOnCommand(dialog, LOWORD(wParam), lParam, HIWORD(wParam));
    return TRUE;
  case WM_DRAWITEM:
    ErrOnDrawItem(dialog, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    return TRUE;
  case WM_LBUTTONDOWN:
  case WM_LBUTTONUP:
    // Clicking the dialog with Ctrl held shows the source position given to MonDoError and the
    // code without its top two bits.
    if (wParam & MK_CONTROL) {
      WCHAR text[256];
      CSwSprintfS(text, 256, u"File: %s, line: %d, error code 0x%lx", record->file,
                  static_cast<int>(record->line), static_cast<unsigned long>(record->code));
      MessageBoxW(dialog, text, u"", MB_OK);
      return TRUE;
    }
    return FALSE;
  case WM_SHOWWINDOW:
    return TRUE;
  case WM_DESTROY: {
    // The record owns these three objects, and this is the only place that deletes them.
    if (record->bitmap) {
      DeleteObject(record->bitmap);
    }
    if (record->font) {
      DeleteObject(record->font);
    }
    if (record->brush) {
      DeleteObject(record->brush);
    }
    record->bitmap = nullptr;
    record->font = nullptr;
    record->brush = nullptr;
    for (MonitorRecord* r = state().head; r; r = r->next) {
      if (r->modeless == dialog) {
        r->modeless = 0;
      }
    }
    // The record may be deleted here, so it must not be used after this point. MonFreeMonitor
    // relies on this when it destroys a dialog's window.
    if (--record->refCount <= 0) {
      unlinkAndFree(record);
    }
    return FALSE;
  }
  default:
    return FALSE;
  }
}

} // extern "C"

namespace velwatch {

// Counts client and dialog records alike, so a client with one open dialog gives 2.
int recordCount() {
  int n = 0;
  for (MonitorRecord* r = state().head; r; r = r->next) {
    ++n;
  }
  return n;
}

MonitorRecord* recordOfWindow(HWND dialog) {
  return dialogRecordOf(dialog);
}

} // namespace velwatch
