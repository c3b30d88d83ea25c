// The dialog manager: templates, dialog units, creation of dialogs and their
// controls, the dialog procedure's defaults, the modal loop, keyboard
// navigation and the Get/Set helpers.
#include "dialog_internal.h"

#include "platform/byte_order.h"
#include "platform/message_box.h"
#include "platform/win_error.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vel::platform::dialogs {

namespace {

// A parsed template. Templates come from modules (trusted) or from callers
// in memory; every read stays inside `limit` bytes.
struct ItemTemplate {
  // Positions and sizes stay in dialog units here. They become pixels at creation, when the font's
  // base units are known.
  DWORD style = 0;
  DWORD exStyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  WORD id = 0;
  std::u16string className;
  std::u16string text;
};

// pointSize and face keep their empty defaults unless the style has DS_SETFONT, because the
// template stores them just in that case.
struct ParsedTemplate {
  DWORD style = 0;
  DWORD exStyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::u16string className;
  std::u16string caption;
  int pointSize = 0;
  std::u16string face;
  std::vector<ItemTemplate> items;
};

// Templates in memory carry no length; this bounds the walk.
constexpr size_t kMaxTemplateBytes = 1 << 20;

// A bounded little-endian cursor. A read past the limit returns 0 and clears m_ok, which is not
// set again, so a caller can read many fields and test ok() once at the end.
class Reader {
public:
  Reader(const uint8_t* p, size_t limit) : m_p(p), m_limit(limit) {}
  bool ok() const { return m_ok; }
  uint16_t u16() {
    if (m_at + 2 > m_limit) {
      m_ok = false;
      return 0;
    }
    const uint16_t v = vel::loadLE16(m_p + m_at);
    m_at += 2;
    return v;
  }
  // The low word comes first: the words 0x0001, 0x8000 give 0x80000001.
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  std::u16string string() {
    std::u16string s;
    for (;;) {
      const char16_t c = u16();
      // The overrun test ends the loop when the terminator is missing. The terminating zero itself
      // is consumed but not stored.
      if (!m_ok || c == 0) {
        return s;
      }
      s.push_back(c);
    }
  }
  // A name or ordinal: ordinals come back as "#n".
  std::u16string nameOrOrdinal() {
    const uint16_t first = u16();
    if (first == 0) {
      return {};
    }
    // 0xFFFF announces an ordinal in the next word: 0xFFFF, 0x0080 gives "#128", which atomClass
    // turns into Button.
    if (first == 0xFFFF) {
      const uint16_t ord = u16();
      return u"#" + asWide(std::to_string(ord));
    }
    // The first character was already consumed by the test above, so it is put in front of the
    // rest.
    std::u16string s(1, first);
    s += string();
    return s;
  }
  // Rounds the offset from the template's start, not the memory address: 38 becomes 40, and 40
  // stays. It may step past the limit, which the next read detects.
  void align4() { m_at = (m_at + 3) & ~size_t{3}; }
  void skip(size_t n) {
    if (m_at + n > m_limit) {
      m_ok = false;
      return;
    }
    m_at += n;
  }

  static std::u16string asWide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

private:
  const uint8_t* m_p;
  size_t m_limit;
  size_t m_at = 0;
  bool m_ok = true;
};

// An ordinal outside the list, or an ordinary class name, passes through unchanged.
std::u16string atomClass(const std::u16string& ordinal) {
  // Class ordinals of the standard controls.
  if (ordinal == u"#128") return u"Button";
  if (ordinal == u"#129") return u"Edit";
  if (ordinal == u"#130") return u"Static";
  if (ordinal == u"#131") return u"ListBox";
  if (ordinal == u"#132") return u"ScrollBar";
  if (ordinal == u"#133") return u"ComboBox";
  return ordinal;
}

// Reads the fields strictly in their stored order, since the variable-length names make each later
// offset depend on the earlier ones. Null data, the extended form and any overrun all give
// nullopt, so the caller gets a complete template or none.
std::optional<ParsedTemplate> parseTemplate(const void* data, size_t limit) {
  if (data == nullptr) {
    return std::nullopt;
  }
  Reader r(static_cast<const uint8_t*>(data), limit);
  ParsedTemplate t;
  t.style = r.u32();
  // The extended form starts with the words 1 and 0xFFFF. Read as one little-endian value that is
  // 0xFFFF0001, so the high half identifies it.
  if ((t.style & 0xFFFF0000u) == 0xFFFF0000u) {
    return std::nullopt; // the extended form is not used by the package
  }
  t.exStyle = r.u32();
  const uint16_t count = r.u16();
  t.x = static_cast<short>(r.u16());
  t.y = static_cast<short>(r.u16());
  t.cx = static_cast<short>(r.u16());
  t.cy = static_cast<short>(r.u16());
  r.nameOrOrdinal(); // menu: dialogs of the package have none
  t.className = r.nameOrOrdinal();
  t.caption = r.string();
  if (t.style & DS_SETFONT) {
    t.pointSize = r.u16();
    t.face = r.string();
  }
  // The count comes from the template itself. Testing ok() on each pass stops a count larger than
  // the data from adding thousands of empty items.
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    // Each item header starts on a 4-byte boundary, while the strings before it can end on any
    // 2-byte one.
    r.align4();
    ItemTemplate it;
    it.style = r.u32();
    it.exStyle = r.u32();
    it.x = static_cast<short>(r.u16());
    it.y = static_cast<short>(r.u16());
    it.cx = static_cast<short>(r.u16());
    it.cy = static_cast<short>(r.u16());
    it.id = r.u16();
    it.className = atomClass(r.nameOrOrdinal());
    it.text = r.nameOrOrdinal();
    // The item's creation data is stepped over, not kept; controls are created with a null
    // parameter.
    const uint16_t extra = r.u16();
    r.skip(extra);
    t.items.push_back(std::move(it));
  }
  if (!r.ok()) {
    return std::nullopt;
  }
  return t;
}

// The average character width the system uses for dialog units: the
// extent of the 52 letters / 52, rounded.
void baseUnitsOf(HFONT font, int& x, int& y) { dialogBaseUnits(font, x, y); }

} // namespace

void dialogBaseUnits(HFONT font, int& x, int& y) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE s{};
  GetTextExtentPoint32W(dc, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &s);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  // Rounds to the nearest pixel without floating point: an extent of 400 gives 400 / 26 = 15, then
  // (15 + 1) / 2 = 8, where 400 / 52 is about 7.7.
  x = (s.cx / 26 + 1) / 2;
  y = tm.tmHeight;
  // The old font goes back first, because a font must not stay selected in a device context when
  // its owner deletes it.
  SelectObject(dc, old);
  DeleteDC(dc);
}

namespace {

// A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
// height. MulDiv rounds: 50 units at base width 7 are 87.5, so 88 pixels.
int toPixelsX(const DialogInfo& d, int units) { return MulDiv(units, d.baseX, 4); }
int toPixelsY(const DialogInfo& d, int units) { return MulDiv(units, d.baseY, 8); }

LRESULT CALLBACK dialogClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefDlgProcW(hwnd, msg, wParam, lParam);
}

HWND createFromTemplate(HINSTANCE instance, const void* data, size_t limit, HWND parent,
                        DLGPROC proc, LPARAM param, bool modal, std::optional<int> templateId) {
  // The window classes must exist before the CreateWindowExW calls below. A failure at a later
  // step returns 0 with what was created so far released.
  registerClasses();
  installResponder();
  auto t = parseTemplate(data, limit);
  if (!t) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  HFONT font = nullptr;
  bool ownsFont = false;
  if (t->style & DS_SETFONT) {
    LOGFONTW lf{};
    // A negative height asks for the character height without internal leading. At 96 pixels per
    // inch, 8 points would give -11.
    lf.lfHeight = -MulDiv(t->pointSize, kVelLogPixels, 72);
    lf.lfWeight = FW_NORMAL;
    // Longer names are cut so that the last element keeps its zero from the initializer and ends
    // the string.
    for (size_t i = 0; i < t->face.size() && i < LF_FACESIZE - 1; ++i) {
      lf.lfFaceName[i] = t->face[i];
    }
    font = CreateFontIndirectW(&lf);
    ownsFont = true;
  } else {
    // The stock font is shared, so ownsFont stays false and the dialog's end does not delete it.
    font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
  }
  // The scale is needed for the window's own size, before there is a window to attach state to.
  // The probe holds it and is copied into the real state afterwards.
  DialogInfo probe;
  baseUnitsOf(font, probe.baseX, probe.baseY);

  int x = toPixelsX(probe, t->x), y = toPixelsY(probe, t->y);
  const int cx = toPixelsX(probe, t->cx), cy = toPixelsY(probe, t->cy);
  const bool child = (t->style & WS_CHILD) != 0;
  // Centring replaces the template's position: on a screen 1024 wide, a dialog 400 wide gets x =
  // 312.
  if (t->style & DS_CENTER) {
    x = (GetSystemMetrics(SM_CXSCREEN) - cx) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - cy) / 2;
  } else if (parent != 0 && !child && !(t->style & DS_ABSALIGN)) {
    // The position of a top-level dialog counts from its owner's window rectangle. Child dialogs
    // and DS_ABSALIGN keep the template's values.
    RECT pr{};
    GetWindowRect(parent, &pr);
    x += pr.left;
    y += pr.top;
  }
  const std::u16string cls = t->className.empty() ? u"#32770" : t->className;
  // WS_VISIBLE is held back so that the dialog does not appear before its controls exist and
  // WM_INITDIALOG has run. It is applied at the end.
  HWND dlg = CreateWindowExW(t->exStyle, cls.c_str(), t->caption.c_str(), t->style & ~WS_VISIBLE, x,
                             y, cx, cy, parent, nullptr, instance, nullptr);
  if (dlg == 0) {
    // No DialogInfo exists yet, so WM_NCDESTROY handling cannot release the font and it is deleted
    // here.
    if (ownsFont) {
      DeleteObject(font);
    }
    return 0;
  }
  // The state is attached after the window is created, so messages sent during creation find no
  // procedure in DefDlgProcW and get default handling.
  DialogInfo& d = states<DialogInfo>().make(dlg);
  d = probe;
  d.proc = proc;
  d.font = font;
  d.ownsFont = ownsFont;
  d.modal = modal;
  d.templateId = templateId;
  SetWindowLongPtrW(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));

  for (const ItemTemplate& it : t->items) {
    std::u16string text = it.text;
    // For a child window the menu argument carries the control id, which GetDlgItem later searches
    // for.
    HWND c = CreateWindowExW(it.exStyle | WS_EX_NOPARENTNOTIFY, it.className.c_str(), text.c_str(),
                             it.style | WS_CHILD, toPixelsX(d, it.x), toPixelsY(d, it.y),
                             toPixelsX(d, it.cx), toPixelsY(d, it.cy), dlg,
                             reinterpret_cast<HMENU>(static_cast<uintptr_t>(it.id)), instance,
                             nullptr);
    if (c == 0) {
      // One control that cannot be created, such as one of an unknown class, fails the whole
      // dialog unless DS_NOFAILCREATE allows gaps. Destroying the dialog also frees its state and
      // font through WM_NCDESTROY.
      if (!(t->style & DS_NOFAILCREATE)) {
        DestroyWindow(dlg);
        return 0;
      }
      continue;
    }
    // Sent before WM_INITDIALOG so that the procedure already finds the controls with the dialog's
    // font.
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }

  // The first tab stop gets the focus unless the procedure sets it itself.
  HWND first = GetNextDlgTabItem(dlg, 0, FALSE);
  LRESULT init = SendMessageW(dlg, WM_INITDIALOG, static_cast<WPARAM>(first), param);
  // The procedure may destroy the dialog while initializing it, and then there is no handle to
  // return.
  if (!IsWindow(dlg)) {
    return 0;
  }
  if (init && first != 0) {
    SetFocus(first);
    // The state is looked up again because the focus messages run control and dialog code, which
    // may have destroyed the dialog.
    if (auto* info = dialogInfo(dlg)) {
      info->focus = first;
    }
  }
  if (t->style & WS_VISIBLE) {
    ShowWindow(dlg, SW_SHOWNORMAL);
  }
  return dlg;
}

bool isButtonOfType(HWND h, DWORD type) {
  WCHAR cls[16] = {};
  GetClassNameW(h, cls, 16);
  std::u16string name(cls);
  for (auto& c : name) {
    // Window class names ignore case, so the ASCII letters are raised before comparing.
    c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  }
  if (name != u"BUTTON") {
    return false;
  }
  // Button types are numbers within the mask, not separate flags: BS_AUTORADIOBUTTON is 9 and
  // shares bit 0 with BS_DEFPUSHBUTTON, which is 1. The whole field must be compared.
  return (static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)) & BS_TYPEMASK) == type;
}

// A snapshot of the direct children in sibling order, which the tab and arrow navigation use as
// their order. Controls nested deeper are not included.
std::vector<HWND> childrenOf(HWND dlg) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(dlg, GW_CHILD); c != 0; c = GetWindow(c, GW_HWNDNEXT)) {
    out.push_back(c);
  }
  return out;
}

DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)); }

// Looks at the window's own style bits; a hidden or disabled ancestor is not considered, unlike in
// enabledChain.
bool usable(HWND h) {
  const DWORD s = styleOf(h);
  return (s & WS_VISIBLE) && !(s & WS_DISABLED);
}

// May name a window destroyed since; GetFocus clears it when it notices.
thread_local HWND t_focus = 0;

// Runs the modal loop of `dlg` until EndDialog; the responder acts when the
// loop is idle.
INT_PTR runModal(HWND dlg, HWND owner) {
  // Records that this loop disabled the owner. An owner that was already disabled, for instance by
  // an outer modal dialog, must not be enabled when this one closes.
  bool ownerDisabled = false;
  if (owner != 0 && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    ownerDisabled = true;
  }
  ShowWindow(dlg, SW_SHOWNORMAL);
  noteDialogShown(dlg);
  MSG msg{};
  bool quit = false;
  int quitCode = 0;
  for (;;) {
    // Looked up on every pass, since any message dispatched below can end or destroy the dialog
    // and remove its state.
    DialogInfo* d = dialogInfo(dlg);
    if (d == nullptr || d->ended || !IsWindow(dlg)) {
      break;
    }
    if (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      // The quit message is taken off the queue here, so its code is kept and posted again after
      // cleanup. Without that the caller's own loop would not learn that the thread should stop.
      if (msg.message == WM_QUIT) {
        quit = true;
        quitCode = static_cast<int>(msg.wParam);
        break;
      }
      if (!IsDialogMessageW(dlg, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      continue;
    }
    // Asked when the queue is empty, so pending messages are handled first. After a response the
    // loop tests the dialog and queue again before it blocks.
    if (respondToIdleDialog(dlg)) {
      continue;
    }
    // Blocks until a message arrives. This is why EndDialog posts WM_NULL: the ended flag alone
    // would not wake the loop.
    WaitMessage();
  }
  DialogInfo* d = dialogInfo(dlg);
  // The result must be read before DestroyWindow, which erases the state. A dialog destroyed
  // without EndDialog has no state left and gives -1.
  const INT_PTR result = d ? d->result : -1;
  noteDialogEnded(dlg, result);
  // The owner is enabled before the dialog goes away, so that it can take activation back.
  if (ownerDisabled && IsWindow(owner)) {
    EnableWindow(owner, TRUE);
  }
  if (IsWindow(dlg)) {
    DestroyWindow(dlg);
  }
  if (quit) {
    PostQuitMessage(quitCode);
  }
  return result;
}

std::u16string widen(LPCSTR s) {
  std::u16string w;
  for (; s && *s; ++s) {
    // The unsigned cast keeps byte e9 as U+00E9; a signed char would be extended to U+FFE9. A null
    // string gives an empty result.
    w.push_back(static_cast<unsigned char>(*s));
  }
  return w;
}

// A null data pointer means not found. The memory belongs to the module's resources and is not
// freed here; id is set for numeric names.
struct FoundTemplate {
  const void* data = nullptr;
  size_t size = 0;
  std::optional<int> id;
};

FoundTemplate findTemplate(HINSTANCE instance, LPCWSTR name) {
  FoundTemplate f;
  HRSRC r = FindResourceW(instance, name, RT_DIALOG);
  if (r == nullptr) {
    return f;
  }
  f.data = LockResource(LoadResource(instance, r));
  f.size = SizeofResource(instance, r);
  // A numeric resource name is the number itself stored in the pointer, so it must not be read as
  // a string.
  if (IS_INTRESOURCE(name)) {
    f.id = static_cast<int>(reinterpret_cast<ULONG_PTR>(name));
  }
  return f;
}

} // namespace

DialogInfo* dialogInfo(HWND hwnd) { return hwnd == 0 ? nullptr : states<DialogInfo>().get(hwnd); }

// Climbs from a control to its first window without WS_CHILD and fails on a disabled one. It stops
// there because GetParent on a top-level window gives its owner, which a modal dialog has disabled
// on purpose. The step limit ends a cyclic chain.
bool enabledChain(HWND hwnd) {
  int guard = 0;
  while (hwnd != 0 && guard++ < 1000) {
    if (!IsWindowEnabled(hwnd)) {
      return false;
    }
    if (!(styleOf(hwnd) & WS_CHILD)) {
      return true;
    }
    hwnd = GetParent(hwnd);
  }
  return true;
}

// The id goes in the low word and the code in the high word. The message is sent, not posted, so
// the parent's handler has finished, and may have destroyed the control, when this returns.
void notifyParent(HWND control, UINT code) {
  HWND parent = GetParent(control);
  if (parent != 0) {
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code),
                 static_cast<LPARAM>(control));
  }
}

} // namespace vel::platform::dialogs

using namespace vel::platform::dialogs;

// For these messages the procedure's return value is itself the answer, such as a brush from
// WM_CTLCOLORSTATIC. For the others it says just "handled", and DefDlgProcW takes the answer from
// DWLP_MSGRESULT.
bool vel::platform::DialogAnswersDirectly(UINT msg) {
  switch (msg) {
  case WM_CTLCOLORMSGBOX:
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORLISTBOX:
  case WM_CTLCOLORBTN:
  case WM_CTLCOLORDLG:
  case WM_CTLCOLORSCROLLBAR:
  case WM_CTLCOLORSTATIC:
  case WM_COMPAREITEM:
  case WM_VKEYTOITEM:
  case WM_CHARTOITEM:
  case WM_QUERYDRAGICON:
  case WM_INITDIALOG:
    return true;
  default:
    return false;
  }
}

// The dialog procedure is asked first, and a zero return lets the default handling below run.
// Without attached state the message goes straight to the defaults.
LRESULT DefDlgProcW(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  DialogInfo* d = dialogInfo(dlg);
  DLGPROC proc = d ? d->proc : nullptr;
  if (proc != nullptr) {
    // Cleared before each call so that a procedure which handles a message without setting a
    // result answers 0, not the value left by an earlier message.
    SetWindowLongPtrW(dlg, DWLP_MSGRESULT, 0);
    const INT_PTR handled = proc(dlg, msg, wParam, lParam);
    if (handled) {
      if (vel::platform::DialogAnswersDirectly(msg)) {
        return handled;
      }
      // The procedure may have destroyed the dialog, and then its window data can no longer be
      // read.
      return IsWindow(dlg) ? GetWindowLongPtrW(dlg, DWLP_MSGRESULT) : 0;
    }
    d = dialogInfo(dlg); // the procedure may have destroyed the dialog
  }
  switch (msg) {
  case WM_INITDIALOG:
    return TRUE;
  case WM_CLOSE: {
    // Closing a dialog is its Cancel button.
    HWND cancel = GetDlgItem(dlg, IDCANCEL);
    // Without a Cancel button the command is still posted with a null handle, so the procedure can
    // react to it. A disabled Cancel button blocks closing.
    if (cancel == 0 || enabledChain(cancel)) {
      PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(cancel));
    }
    return 0;
  }
  case WM_SYSCOMMAND:
    // The system uses the low four bits of wParam, so they are masked off: 0xF063 still compares
    // equal to SC_CLOSE, 0xF060.
    if ((wParam & 0xFFF0) == SC_CLOSE) {
      SendMessageW(dlg, WM_CLOSE, 0, 0);
      return 0;
    }
    break;
  case WM_ERASEBKGND: {
    RECT r{};
    GetClientRect(dlg, &r);
    // The procedure can choose the background through WM_CTLCOLORDLG; a null answer falls back to
    // the button face colour. Returning 1 reports the background as erased.
    HBRUSH b = reinterpret_cast<HBRUSH>(SendMessageW(dlg, WM_CTLCOLORDLG, wParam, static_cast<LPARAM>(dlg)));
    FillRect(reinterpret_cast<HDC>(wParam), &r, b ? b : GetSysColorBrush(COLOR_BTNFACE));
    return 1;
  }
  case WM_GETFONT:
    return d ? reinterpret_cast<LRESULT>(d->font) : 0;
  case WM_SETFONT:
    if (d) {
      d->font = reinterpret_cast<HFONT>(wParam);
    }
    return 0;
  case WM_NEXTDLGCTL: {
    // With lParam set, wParam is the control to focus. Otherwise wParam is a direction: zero for
    // the next tab stop, nonzero for the previous one.
    HWND target = lParam ? static_cast<HWND>(wParam)
                         : GetNextDlgTabItem(dlg, GetFocus(), wParam != 0 ? TRUE : FALSE);
    if (target != 0) {
      SetFocus(target);
      if (d) {
        d->focus = target;
      }
    }
    return 0;
  }
  // The default button is found by its style; no id is stored. The high word DC_HASDEFID separates
  // a found id from the 0 returned when there is none.
  case DM_GETDEFID:
    for (HWND c = GetWindow(dlg, GW_CHILD); c != 0; c = GetWindow(c, GW_HWNDNEXT)) {
      if (isButtonOfType(c, BS_DEFPUSHBUTTON)) {
        return MAKELONG(GetDlgCtrlID(c), DC_HASDEFID);
      }
    }
    return 0;
  case DM_SETDEFID:
    for (HWND c = GetWindow(dlg, GW_CHILD); c != 0; c = GetWindow(c, GW_HWNDNEXT)) {
      // Other button types are left alone, since BM_SETSTYLE would turn a check box or radio
      // button into a push button. An id that matches no push button leaves the dialog without a
      // default.
      if (isButtonOfType(c, BS_DEFPUSHBUTTON) || isButtonOfType(c, BS_PUSHBUTTON)) {
        const bool def = GetDlgCtrlID(c) == static_cast<int>(wParam);
        SendMessageW(c, BM_SETSTYLE, def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
      }
    }
    return TRUE;
  case WM_NCDESTROY:
    if (d) {
      // A modeless dialog may go without EndDialog: its script session ends too.
      noteDialogEnded(dlg, d->result);
      // Child windows are already destroyed when WM_NCDESTROY arrives, so no control still draws
      // with the font.
      if (d->ownsFont) {
        DeleteObject(d->font);
      }
      // The pointer d is invalid after this, so the state must be erased last.
      states<DialogInfo>().erase(dlg);
    }
    break;
  default:
    break;
  }
  return DefWindowProcW(dlg, msg, wParam, lParam);
}

namespace vel::platform::dialogs {

void registerDialogClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_SAVEBITS;
  wc.lpfnWndProc = dialogClassProc;
  // Room for the three pointer-sized slots of a dialog: DWLP_MSGRESULT, DWLP_DLGPROC and
  // DWLP_USER.
  wc.cbWndExtra = 3 * sizeof(LONG_PTR);
  wc.lpszClassName = u"#32770";
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  registerSystemClass(wc);
}

} // namespace vel::platform::dialogs

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND parent,
                                DLGPROC proc, LPARAM param) {
  // The caller gives no length, so the fixed bound limits the parser. The resource variants pass
  // the resource's real size instead.
  HWND dlg = createFromTemplate(instance, dialogTemplate, kMaxTemplateBytes, parent, proc, param,
                                true, vel::platform::templateIdOf(dialogTemplate));
  if (dlg == 0) {
    return -1;
  }
  return runModal(dlg, parent);
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const FoundTemplate f = findTemplate(instance, name);
  if (f.data == nullptr) {
    return -1;
  }
  HWND dlg = createFromTemplate(instance, f.data, f.size, parent, proc, param, true, f.id);
  if (dlg == 0) {
    return -1;
  }
  return runModal(dlg, parent);
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  // A numeric name must pass through unchanged; widen would read from the small number as if it
  // were an address.
  if (IS_INTRESOURCE(name)) {
    return DialogBoxParamW(instance, reinterpret_cast<LPCWSTR>(name), parent, proc, param);
  }
  // The temporary wide string lives until the call returns, which covers the whole modal loop.
  return DialogBoxParamW(instance, widen(name).c_str(), parent, proc, param);
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND parent,
                                DLGPROC proc, LPARAM param) {
  HWND dlg = createFromTemplate(instance, dialogTemplate, kMaxTemplateBytes, parent, proc, param,
                                false, vel::platform::templateIdOf(dialogTemplate));
  if (dlg != 0) {
    // A modal dialog is reported by runModal; a modeless one has no loop of its own, so it is
    // reported here.
    noteDialogShown(dlg);
  }
  return dlg;
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const FoundTemplate f = findTemplate(instance, name);
  if (f.data == nullptr) {
    return 0;
  }
  HWND dlg = createFromTemplate(instance, f.data, f.size, parent, proc, param, false, f.id);
  if (dlg != 0) {
    noteDialogShown(dlg);
  }
  return dlg;
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  if (IS_INTRESOURCE(name)) {
    return CreateDialogParamW(instance, reinterpret_cast<LPCWSTR>(name), parent, proc, param);
  }
  return CreateDialogParamW(instance, widen(name).c_str(), parent, proc, param);
}

// Marks the dialog as ended and hides it, but does not destroy it, so a procedure can call this
// and keep using its handle. runModal destroys a modal dialog; a modeless one remains until its
// creator destroys it.
BOOL EndDialog(HWND dlg, INT_PTR result) {
  DialogInfo* d = dialogInfo(dlg);
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  d->ended = true;
  d->result = result;
  ShowWindow(dlg, SW_HIDE);
  // For a modal dialog runModal reports the end once its loop has stopped.
  if (!d->modal) {
    noteDialogEnded(dlg, result);
  }
  // Wakes the modal loop.
  PostMessageW(dlg, WM_NULL, 0, 0);
  return TRUE;
}

// TRUE means that the message was fully dealt with, by navigation or by dispatch, and the caller
// must not dispatch it again. FALSE leaves it to the caller.
BOOL IsDialogMessageW(HWND dlg, LPMSG msg) {
  if (msg == nullptr || dlg == 0 || !IsWindow(dlg)) {
    return FALSE;
  }
  if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) {
    return FALSE;
  }
  if (msg->message == WM_KEYDOWN) {
    const HWND target = msg->hwnd;
    // The control that received the key says which keys it wants for itself, for example arrows in
    // an edit field. The cases below test that answer before navigating.
    const LRESULT code = SendMessageW(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    // A disabled dialog swallows the key, so the keyboard cannot operate it behind a modal child.
    if (!enabledChain(dlg)) {
      return TRUE;
    }
    switch (msg->wParam) {
    case VK_RETURN: {
      if (code & DLGC_WANTALLKEYS) {
        break;
      }
      // A push button with the focus is pressed itself, ahead of the dialog's default button.
      if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
        SendMessageW(target, BM_CLICK, 0, 0);
        return TRUE;
      }
      const LRESULT def = SendMessageW(dlg, DM_GETDEFID, 0, 0);
      // Without a default button Enter means IDOK, and the command is sent even when no such
      // control exists. If the button is disabled, Enter is swallowed without a command.
      const int id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
      HWND button = GetDlgItem(dlg, id);
      if (button == 0 || enabledChain(button)) {
        SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), static_cast<LPARAM>(button));
      }
      return TRUE;
    }
    case VK_ESCAPE: {
      HWND cancel = GetDlgItem(dlg, IDCANCEL);
      if (cancel == 0 || enabledChain(cancel)) {
        SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(cancel));
      }
      return TRUE;
    }
    case VK_TAB:
      if (!(code & (DLGC_WANTTAB | DLGC_WANTALLKEYS))) {
        SendMessageW(dlg, WM_NEXTDLGCTL, (GetKeyState(VK_SHIFT) & 0x8000) ? 1 : 0, 0);
        return TRUE;
      }
      break;
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
      if (!(code & DLGC_WANTARROWS)) {
        const BOOL back = msg->wParam == VK_LEFT || msg->wParam == VK_UP;
        HWND next = GetNextDlgGroupItem(dlg, target, back);
        if (next != 0 && next != target) {
          SetFocus(next);
          // Arrow keys select radio buttons as they move, so the newly focused one is also
          // clicked. Other controls just take the focus.
          if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) {
            SendMessageW(next, BM_CLICK, 0, 0);
          }
        }
        return TRUE;
      }
      break;
    default:
      break;
    }
  }
  // Keys that a control claimed and all other messages for the dialog are delivered here, which is
  // why this path also returns TRUE.
  TranslateMessage(msg);
  DispatchMessageW(msg);
  return TRUE;
}

BOOL IsDialogMessageA(HWND dlg, LPMSG msg) { return IsDialogMessageW(dlg, msg); }

BOOL SetDlgItemTextW(HWND dlg, int id, LPCWSTR text) {
  HWND c = GetDlgItem(dlg, id);
  return c != 0 && SetWindowTextW(c, text ? text : u"");
}

BOOL SetDlgItemTextA(HWND dlg, int id, LPCSTR text) {
  return SetDlgItemTextW(dlg, id, widen(text).c_str());
}

UINT GetDlgItemTextW(HWND dlg, int id, LPWSTR buffer, int size) {
  HWND c = GetDlgItem(dlg, id);
  if (c == 0) {
    // A missing control leaves an empty string, so the caller does not read an uninitialized
    // buffer.
    if (buffer && size > 0) {
      buffer[0] = 0;
    }
    return 0;
  }
  return static_cast<UINT>(GetWindowTextW(c, buffer, size));
}

UINT GetDlgItemTextA(HWND dlg, int id, LPSTR buffer, int size) {
  HWND c = GetDlgItem(dlg, id);
  if (c == 0) {
    if (buffer && size > 0) {
      buffer[0] = 0;
    }
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(c, buffer, size));
}

BOOL SetDlgItemInt(HWND dlg, int id, UINT value, BOOL isSigned) {
  // The same bits print differently: 0xFFFFFFFF gives "-1" when signed and "4294967295" otherwise.
  const std::string s = isSigned ? std::to_string(static_cast<int32_t>(value)) : std::to_string(value);
  return SetDlgItemTextW(dlg, id, std::u16string(s.begin(), s.end()).c_str());
}

UINT GetDlgItemInt(HWND dlg, int id, BOOL* translated, BOOL isSigned) {
  // Set to FALSE first so that every early return reports failure. The returned 0 alone cannot
  // tell a failure from a field that holds "0".
  if (translated) {
    *translated = FALSE;
  }
  WCHAR buf[64] = {};
  if (GetDlgItemTextW(dlg, id, buf, 64) == 0) {
    return 0;
  }
  // Leading and trailing blanks are allowed; anything else fails, as does a
  // value out of range.
  const char16_t* p = buf;
  while (*p == u' ') {
    ++p;
  }
  bool negative = false;
  // In unsigned mode the minus sign is not consumed, so "-5" fails the digit test below.
  if (isSigned && *p == u'-') {
    negative = true;
    ++p;
  }
  if (*p < u'0' || *p > u'9') {
    return 0;
  }
  uint64_t v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - u'0');
    // Testing after each digit keeps v below 2^32 before the next step, so the 64-bit product
    // cannot overflow however long the digits run.
    if (v > 0xFFFFFFFFull) {
      return 0;
    }
  }
  while (*p == u' ') {
    ++p;
  }
  if (*p != 0) {
    return 0;
  }
  // The negative range reaches one further: "-2147483648" is accepted and "2147483648" is not.
  if (isSigned && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) {
    return 0;
  }
  if (translated) {
    *translated = TRUE;
  }
  // Negated in 64 bits, because 2147483648 does not fit a positive 32-bit int. "-5" comes back as
  // 4294967291, which the caller casts to int.
  return negative ? static_cast<UINT>(-static_cast<int64_t>(v)) : static_cast<UINT>(v);
}

BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (c == 0) {
    return FALSE;
  }
  SendMessageW(c, BM_SETCHECK, check, 0);
  return TRUE;
}

// Sends every existing control from first to last its new state, so the others are cleared along
// with the one checked. Gaps in the ids are skipped, and a check outside the range clears them
// all.
BOOL CheckRadioButton(HWND dlg, int first, int last, int check) {
  bool found = false;
  for (int id = first; id <= last; ++id) {
    HWND c = GetDlgItem(dlg, id);
    if (c != 0) {
      SendMessageW(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
      found = true;
    }
  }
  return found ? TRUE : FALSE;
}

UINT IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  return c == 0 ? 0 : static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0));
}

LRESULT SendDlgItemMessageW(HWND dlg, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A missing control gives 0, which looks the same as a control that answers 0.
  HWND c = GetDlgItem(dlg, id);
  return c == 0 ? 0 : SendMessageW(c, msg, wParam, lParam);
}

LRESULT SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDlgItem(dlg, id);
  return c == 0 ? 0 : SendMessageA(c, msg, wParam, lParam);
}

HWND GetNextDlgGroupItem(HWND dlg, HWND control, BOOL previous) {
  const auto kids = childrenOf(dlg);
  if (kids.empty()) {
    return 0;
  }
  auto it = std::find(kids.begin(), kids.end(), control);
  if (it == kids.end()) {
    return kids.front();
  }
  // The group of `control`: from the last WS_GROUP at or before it to the
  // control before the next WS_GROUP.
  size_t at = static_cast<size_t>(it - kids.begin());
  size_t start = at;
  while (start > 0 && !(styleOf(kids[start]) & WS_GROUP)) {
    --start;
  }
  size_t end = at + 1;
  while (end < kids.size() && !(styleOf(kids[end]) & WS_GROUP)) {
    ++end;
  }
  const size_t n = end - start;
  for (size_t step = 1; step <= n; ++step) {
    // Wraps inside the group. With start 2, end 5 and the control at 4, one step forward gives 2 +
    // (2 + 1) % 3 = 2; one step back from 2 gives 2 + (0 + 3 - 1) % 3 = 4. Adding n first keeps
    // the unsigned value from going below zero.
    const size_t i = previous ? start + (at - start + n - step) % n : start + (at - start + step) % n;
    if (usable(kids[i])) {
      return kids[i];
    }
  }
  // The last step tests the control itself, so this is reached when nothing in the group is
  // visible and enabled.
  return control;
}

HWND GetNextDlgTabItem(HWND dlg, HWND control, BOOL previous) {
  const auto kids = childrenOf(dlg);
  const size_t n = kids.size();
  if (n == 0) {
    return 0;
  }
  auto it = std::find(kids.begin(), kids.end(), control);
  // For a null or unknown control the start is chosen so that the first step lands on an end: n -
  // 1 forward wraps to 0, and 0 backward wraps to n - 1. createFromTemplate relies on this to find
  // the first tab stop.
  const size_t at = it == kids.end() ? (previous ? 0 : n - 1) : static_cast<size_t>(it - kids.begin());
  // The nth step returns to the start, so a dialog with a single usable tab stop yields that same
  // control. Zero means that there is none.
  for (size_t step = 1; step <= n; ++step) {
    const size_t i = previous ? (at + n - step) % n : (at + step) % n;
    if ((styleOf(kids[i]) & WS_TABSTOP) && usable(kids[i])) {
      return kids[i];
    }
  }
  return 0;
}

// Converts in place with this dialog's own base units, so it fails for a window without dialog
// state. GetDialogBaseUnits uses the system font and may differ.
BOOL MapDialogRect(HWND dlg, LPRECT rect) {
  DialogInfo* d = dialogInfo(dlg);
  if (d == nullptr || rect == nullptr) {
    return FALSE;
  }
  rect->left = MulDiv(rect->left, d->baseX, 4);
  rect->right = MulDiv(rect->right, d->baseX, 4);
  rect->top = MulDiv(rect->top, d->baseY, 8);
  rect->bottom = MulDiv(rect->bottom, d->baseY, 8);
  return TRUE;
}

LONG GetDialogBaseUnits() {
  int x = 0, y = 0;
  baseUnitsOf(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)), x, y);
  return MAKELONG(x, y);
}

void InitCommonControls() { registerClasses(); }

HWND SetFocus(HWND hwnd) {
  const HWND old = t_focus;
  if (hwnd == old) {
    return old;
  }
  if (hwnd != 0 && !IsWindow(hwnd)) {
    return 0;
  }
  // Changed before the messages go out, so a handler that calls GetFocus sees the new window. The
  // old window hears of its loss before the new one hears of its gain.
  t_focus = hwnd;
  if (old != 0 && IsWindow(old)) {
    SendMessageW(old, WM_KILLFOCUS, static_cast<WPARAM>(hwnd), 0);
  }
  if (hwnd != 0) {
    SendMessageW(hwnd, WM_SETFOCUS, static_cast<WPARAM>(old), 0);
  }
  return old;
}

HWND GetFocus() {
  // A destroyed window is forgotten here, so callers get 0 rather than a dead handle.
  if (t_focus != 0 && !IsWindow(t_focus)) {
    t_focus = 0;
  }
  return t_focus;
}

namespace {
thread_local HWND t_active = 0;
}

HWND GetActiveWindow() { return IsWindow(t_active) ? t_active : 0; }

// Records the handle and returns the previous one; no activation messages are sent.
HWND SetActiveWindow(HWND hwnd) { return std::exchange(t_active, hwnd); }

SHORT GetKeyState(int) { return 0; }

// A fixed 1024 by 768 screen, which DS_CENTER placement uses. The full-screen height is less by
// the caption: 768 - 18 = 750. Unlisted metrics give 0.
int GetSystemMetrics(int index) {
  switch (index) {
  case SM_CXSCREEN:
  case SM_CXFULLSCREEN: return 1024;
  case SM_CYSCREEN: return 768;
  case SM_CYFULLSCREEN: return 768 - 18;
  case SM_CXVSCROLL:
  case SM_CYHSCROLL: return 16;
  case SM_CYCAPTION: return 18;
  case SM_CXBORDER:
  case SM_CYBORDER: return 1;
  case SM_CXDLGFRAME:
  case SM_CYDLGFRAME: return 3;
  case SM_CXICON:
  case SM_CYICON: return 32;
  default: return 0;
  }
}

std::u16string vel::platform::dialogs::windowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  // One extra element makes room for the terminator that GetWindowTextW writes. The string is then
  // cut to the count it reports, which drops the terminator.
  std::u16string s(static_cast<size_t>(std::max(0, n)) + 1, u'\0');
  const int got = GetWindowTextW(hwnd, s.data(), static_cast<int>(s.size()));
  s.resize(static_cast<size_t>(std::max(0, got)));
  return s;
}
