// The standard controls Button, Static and Edit, the defaults DefWindowProc
// gives painting and control colours, and the registration of every control
// class of the stand-in.
#include "dialog_internal.h"

#include "platform/win_error.h"

#include <algorithm>
#include <string>

namespace vel::platform::dialogs {

namespace {

// Implements the window procedures of buttons, check boxes, radio buttons, group boxes, statics
// and one-line edits. Each of them offers a message to commonControlMessage, then tries its own
// cases, and leaves the rest to DefWindowProcW. State per window is made at WM_CREATE and erased
// at WM_NCDESTROY, so outside that span there is none and lookups are tested for null. Input
// changes the state or text, invalidates the window and notifies the parent; WM_PAINT later draws
// from state, style bits and window text, in colours the parent may choose. Class registration
// runs once, during static initialisation at the latest.
DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)); }

HINSTANCE instanceOf(HWND h) {
  return reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(h, GWLP_HINSTANCE));
}

// ---------------------------------------------------------------------------
// Button

struct ButtonState {
  UINT check = BST_UNCHECKED;
  bool pushed = false;
  bool focused = false;
  // Belongs to whoever sent BM_SETIMAGE: the button hands the old handle back on a change and
  // never deletes it.
  HANDLE image = nullptr;
};

DWORD buttonType(HWND h) { return styleOf(h) & BS_TYPEMASK; }

bool isRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }
bool isCheck(DWORD type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}

// Draws the mark inside a box the caller has sized to 13 by 13 pixels; the offsets below rely on
// that size. The indeterminate state uses the same check mark, in grey.
void drawCheckBox(HDC dc, const RECT& box, UINT check, bool radio, bool enabled) {
  FillRect(dc, &box, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
  drawSunkenBorder(dc, box);
  if (check == BST_UNCHECKED) {
    return;
  }
  HPEN pen = CreatePen(PS_SOLID, 1, check == BST_INDETERMINATE ? GetSysColor(COLOR_GRAYTEXT)
                                                                : GetSysColor(COLOR_WINDOWTEXT));
  HGDIOBJ old = SelectObject(dc, pen);
  if (radio) {
    const RECT dot{box.left + 4, box.top + 4, box.right - 4, box.bottom - 4};
    HBRUSH b = CreateSolidBrush(GetSysColor(COLOR_WINDOWTEXT));
    FillRect(dc, &dot, b);
    DeleteObject(b);
  } else {
    // A check mark, three pixels thick.
    for (int d = 0; d < 3; ++d) {
      MoveToEx(dc, box.left + 3, box.top + 5 + d, nullptr);
      LineTo(dc, box.left + 5, box.top + 7 + d);
      LineTo(dc, box.left + 10, box.top + 2 + d);
    }
  }
  // The old pen goes back before the delete, since a GDI object must not be deleted while a DC
  // still has it selected.
  SelectObject(dc, old);
  DeleteObject(pen);
}

void paintButton(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  // No state exists before WM_CREATE or after WM_NCDESTROY, so the uses below test for null and
  // fall back to an unchecked, unpressed look.
  ButtonState* st = states<ButtonState>().get(h);
  const DWORD type = buttonType(h);
  const bool enabled = enabledChain(h);
  const std::u16string text = windowText(h);
  // The parent draws an owner-drawn button. It gets the DC, the rectangle and the state bits while
  // the paint is still open, so it must finish drawing before it returns.
  if (type == BS_OWNERDRAW) {
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_BUTTON;
    di.CtlID = static_cast<UINT>(GetDlgCtrlID(h));
    di.itemAction = ODA_DRAWENTIRE;
    di.itemState = (st && st->pushed ? ODS_SELECTED : 0) | (enabled ? 0 : ODS_DISABLED) |
                   (st && st->focused ? ODS_FOCUS : 0);
    di.hwndItem = h;
    di.hDC = dc;
    di.rcItem = r;
    SendMessageW(GetParent(h), WM_DRAWITEM, static_cast<WPARAM>(di.CtlID), reinterpret_cast<LPARAM>(&di));
  } else if (type == BS_GROUPBOX) {
    HBRUSH b = controlColors(h, dc, WM_CTLCOLORSTATIC);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const RECT frame{r.left, r.top + tm.tmHeight / 2, r.right, r.bottom};
    const RECT inner{frame.left + 1, frame.top + 1, frame.right - 1, frame.bottom - 1};
    FrameRect(dc, &frame, GetSysColorBrush(COLOR_BTNSHADOW));
    FrameRect(dc, &inner, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
    if (!text.empty()) {
      RECT t{r.left + 8, r.top, r.right - 8, r.top + tm.tmHeight};
      // DT_CALCRECT overwrites the rectangle it measures, so a copy is used and t keeps the full
      // width for drawing.
      RECT calc = t;
      DrawTextW(dc, text.c_str(), -1, &calc, DT_CALCRECT | DT_SINGLELINE);
      // Clears the frame line behind the caption, two pixels wider on both sides. A caption 40
      // pixels wide in a box at 0 gives a gap from 6 to 50; one that is too long stops at t.right.
      RECT back{t.left - 2, t.top, std::min(calc.right + 2, t.right), t.bottom};
      FillRect(dc, &back, b);
      if (!enabled) {
        SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      }
      SetBkMode(dc, TRANSPARENT);
      DrawTextW(dc, text.c_str(), -1, &t, DT_SINGLELINE | DT_LEFT);
    }
  } else if (isCheck(type) || isRadio(type)) {
    HBRUSH b = controlColors(h, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &r, b);
    const int size = 13;
    // Centres the box: in a control 20 pixels high, (20 - 13) / 2 = 3, so it spans 3 to 16.
    const int top = r.top + (r.bottom - r.top - size) / 2;
    const bool leftText = (styleOf(h) & BS_LEFTTEXT) != 0;
    const RECT box = leftText ? RECT{r.right - size, top, r.right, top + size}
                              : RECT{r.left, top, r.left + size, top + size};
    drawCheckBox(dc, box, st ? st->check : 0, isRadio(type), enabled);
    RECT t = leftText ? RECT{r.left, r.top, r.right - size - 4, r.bottom}
                      : RECT{r.left + size + 4, r.top, r.right, r.bottom};
    if (!enabled) {
      SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    }
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    if (st && st->focused) {
      // The focus frame fits the text, not the control. For a text 16 high in a rectangle from 0
      // to 20, top becomes 2 - 1 = 1 and bottom 1 + 16 + 2 = 19, one pixel outside the centred
      // text. The top is set first because the bottom is built from it.
      RECT f = t;
      DrawTextW(dc, text.c_str(), -1, &f, DT_SINGLELINE | DT_CALCRECT);
      f.top = t.top + (t.bottom - t.top - (f.bottom - f.top)) / 2 - 1;
      f.bottom = f.top + (f.bottom - t.top) + 2;
      f.left -= 1;
      f.right += 1;
      DrawFocusRect(dc, &f);
    }
  } else {
    HBRUSH b = controlColors(h, dc, WM_CTLCOLORBTN);
    FillRect(dc, &r, b);
    RECT face = r;
    if (type == BS_DEFPUSHBUTTON) {
      FrameRect(dc, &face, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      InflateRect(&face, -1, -1);
    }
    drawRaisedBorder(dc, face, st && st->pushed);
    RECT t = face;
    if (st && st->pushed) {
      OffsetRect(&t, 1, 1);
    }
    if (st && st->image && (styleOf(h) & (BS_ICON | BS_BITMAP))) {
      if (styleOf(h) & BS_ICON) {
        DrawIcon(dc, (t.left + t.right) / 2 - 16, (t.top + t.bottom) / 2 - 16,
                 static_cast<HICON>(st->image));
      }
    } else {
      SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
      SetBkMode(dc, TRANSPARENT);
      DrawTextW(dc, text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    if (st && st->focused) {
      RECT f = face;
      InflateRect(&f, -3, -3);
      DrawFocusRect(dc, &f);
    }
  }
}

// Unchecks the other auto radio buttons of the group of `h`.
void clearGroup(HWND h) {
  HWND dlg = GetParent(h);
  HWND c = h;
  // The walk wraps round to h, which ends it; the count bounds it should it never come back.
  for (int guard = 0; guard < 1000; ++guard) {
    c = GetNextDlgGroupItem(dlg, c, FALSE);
    if (c == 0 || c == h) {
      break;
    }
    if (buttonType(c) == BS_AUTORADIOBUTTON) {
      // Sent as a message, not written to the state, so that the button also drops its WS_TABSTOP
      // and repaints.
      SendMessageW(c, BM_SETCHECK, BST_UNCHECKED, 0);
    }
  }
  // Disabled or hidden members are skipped by the group walk; clear them too.
  for (HWND s = GetWindow(h, GW_HWNDPREV); s != 0; s = GetWindow(s, GW_HWNDPREV)) {
    if (buttonType(s) == BS_AUTORADIOBUTTON) {
      SendMessageW(s, BM_SETCHECK, BST_UNCHECKED, 0);
    }
    if (styleOf(s) & WS_GROUP) {
      break;
    }
  }
  for (HWND s = GetWindow(h, GW_HWNDNEXT); s != 0 && !(styleOf(s) & WS_GROUP);
       s = GetWindow(s, GW_HWNDNEXT)) {
    if (buttonType(s) == BS_AUTORADIOBUTTON) {
      SendMessageW(s, BM_SETCHECK, BST_UNCHECKED, 0);
    }
  }
}

// Runs a click from the mouse, the space key or BM_CLICK. Auto types change their own check first,
// so the parent reads the new value with BM_GETCHECK while it handles BN_CLICKED; for other types
// the check stays until somebody sends BM_SETCHECK.
void clickButton(HWND h) {
  if (!enabledChain(h)) {
    return;
  }
  ButtonState* st = states<ButtonState>().get(h);
  const DWORD type = buttonType(h);
  if (st != nullptr) {
    switch (type) {
    case BS_AUTOCHECKBOX: st->check = st->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; break;
    case BS_AUTO3STATE: st->check = (st->check + 1) % 3; break;
    case BS_AUTORADIOBUTTON:
      st->check = BST_CHECKED;
      clearGroup(h);
      break;
    default: break;
    }
  }
  InvalidateRect(h, nullptr, TRUE);
  // Comes last, as the parent may destroy the button in its handler, which erases the state behind
  // st.
  notifyParent(h, BN_CLICKED);
}

LRESULT CALLBACK buttonProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The optional's presence decides, not its value: a handled WM_SETFONT answers 0 and still ends
  // here.
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return *common;
  }
  switch (msg) {
  case WM_CREATE: states<ButtonState>().make(h); return 0;
  case WM_NCDESTROY: states<ButtonState>().erase(h); break;
  case BM_CLICK: clickButton(h); return 0;
  case WM_LBUTTONDOWN:
    if (enabledChain(h)) {
      if (auto* st = states<ButtonState>().get(h)) {
        st->pushed = true;
      }
      SetFocus(h);
    }
    return 0;
  case WM_LBUTTONUP: {
    auto* st = states<ButtonState>().get(h);
    if (st && st->pushed) {
      // Reset before clickButton, since st may no longer exist once the parent has been told. A
      // release without an earlier press does nothing.
      st->pushed = false;
      clickButton(h);
    }
    return 0;
  }
  case BM_GETCHECK: {
    auto* st = states<ButtonState>().get(h);
    return st ? st->check : 0;
  }
  case BM_SETCHECK: {
    auto* st = states<ButtonState>().get(h);
    const DWORD type = buttonType(h);
    if (st && (isCheck(type) || isRadio(type))) {
      // Three-state types take 0 to 2 and cut larger values to 2; the others take any nonzero
      // value as checked, so 2 becomes 1.
      st->check = (type == BS_3STATE || type == BS_AUTO3STATE) ? std::min<UINT>(static_cast<UINT>(wParam), 2)
                                                               : (wParam ? BST_CHECKED : BST_UNCHECKED);
      // A checked radio button becomes the group's tab stop, as on the system.
      if (isRadio(type)) {
        const DWORD s = styleOf(h);
        SetWindowLongW(h, GWL_STYLE, static_cast<LONG>(st->check ? (s | WS_TABSTOP) : (s & ~WS_TABSTOP)));
      }
      InvalidateRect(h, nullptr, TRUE);
    }
    return 0;
  }
  case BM_GETSTATE: {
    auto* st = states<ButtonState>().get(h);
    return st ? (st->check | (st->pushed ? BST_PUSHED : 0) | (st->focused ? BST_FOCUS : 0)) : 0;
  }
  case BM_SETSTATE:
    if (auto* st = states<ButtonState>().get(h)) {
      st->pushed = wParam != 0;
      InvalidateRect(h, nullptr, TRUE);
    }
    return 0;
  case BM_SETSTYLE:
    // Button types live in the low 16 bits. The window bits above stay: 0x50010000 with a wParam
    // of 1 becomes 0x50010001, a default push button.
    SetWindowLongW(h, GWL_STYLE, static_cast<LONG>((styleOf(h) & ~0xFFFFu) | (wParam & 0xFFFF)));
    InvalidateRect(h, nullptr, TRUE);
    return 0;
  case BM_SETIMAGE:
    if (auto* st = states<ButtonState>().get(h)) {
      return reinterpret_cast<LRESULT>(std::exchange(st->image, reinterpret_cast<HANDLE>(lParam)));
    }
    return 0;
  case BM_GETIMAGE: {
    auto* st = states<ButtonState>().get(h);
    return st ? reinterpret_cast<LRESULT>(st->image) : 0;
  }
  case WM_GETDLGCODE: {
    const DWORD type = buttonType(h);
    if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
    if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
    if (isRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
    if (type == BS_GROUPBOX) return DLGC_STATIC;
    return DLGC_BUTTON;
  }
  case WM_KEYDOWN:
    if (wParam == VK_SPACE) {
      clickButton(h);
      return 0;
    }
    break;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    if (auto* st = states<ButtonState>().get(h)) {
      st->focused = msg == WM_SETFOCUS;
    }
    InvalidateRect(h, nullptr, TRUE);
    return 0;
  case WM_SETTEXT: {
    const LRESULT r = DefWindowProcW(h, msg, wParam, lParam);
    InvalidateRect(h, nullptr, TRUE);
    return r;
  }
  case WM_PAINT: paintButton(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Static

struct StaticState {
  HANDLE image = nullptr;
  // True only for an image this code loaded from resources; one set by message stays with its
  // sender.
  bool ownsImage = false;
};

// Runs once, at WM_CREATE, when the window text is still the image name given at creation. A later
// WM_SETTEXT does not load another image.
void loadStaticImage(HWND h, StaticState& st) {
  const DWORD type = styleOf(h) & SS_TYPEMASK;
  if (type != SS_ICON && type != SS_BITMAP) {
    return;
  }
  const std::u16string text = windowText(h);
  if (text.empty()) {
    return;
  }
  // "#n" names resource n of the dialog's module (the template's ordinal).
  LPCWSTR name = text.c_str();
  int id = 0;
  if (text[0] == u'#') {
    for (size_t i = 1; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      id = id * 10 + (text[i] - u'0');
    }
    name = MAKEINTRESOURCEW(id);
  }
  st.image = type == SS_ICON ? static_cast<HANDLE>(LoadIconW(instanceOf(h), name))
                             : static_cast<HANDLE>(LoadBitmapW(instanceOf(h), name));
  st.ownsImage = st.image != nullptr;
}

// Deletes the image only if this control loaded it, and leaves the state empty either way. The
// style picks the delete call, so the static type must still be the one the image was loaded
// under.
void releaseStaticImage(HWND h, StaticState& st) {
  if (st.ownsImage && st.image) {
    if ((styleOf(h) & SS_TYPEMASK) == SS_ICON) {
      DestroyIcon(static_cast<HICON>(st.image));
    } else {
      DeleteObject(st.image);
    }
  }
  st.image = nullptr;
  st.ownsImage = false;
}

void paintStatic(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  const DWORD style = styleOf(h);
  const DWORD type = style & SS_TYPEMASK;
  StaticState* st = states<StaticState>().get(h);
  switch (type) {
  case SS_OWNERDRAW: {
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_STATIC;
    di.CtlID = static_cast<UINT>(GetDlgCtrlID(h));
    di.itemAction = ODA_DRAWENTIRE;
    di.itemState = enabledChain(h) ? 0 : ODS_DISABLED;
    di.hwndItem = h;
    di.hDC = dc;
    di.rcItem = r;
    SendMessageW(GetParent(h), WM_DRAWITEM, static_cast<WPARAM>(di.CtlID), reinterpret_cast<LPARAM>(&di));
    break;
  }
  case SS_BLACKRECT: FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME)); break;
  case SS_GRAYRECT: FillRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW)); break;
  case SS_WHITERECT: FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW)); break;
  case SS_BLACKFRAME: FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME)); break;
  case SS_GRAYFRAME: FrameRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW)); break;
  case SS_WHITEFRAME: FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOW)); break;
  case SS_ETCHEDHORZ:
  case SS_ETCHEDVERT:
  case SS_ETCHEDFRAME: {
    RECT e = r;
    DrawEdge(dc, &e, EDGE_ETCHED,
             type == SS_ETCHEDHORZ ? BF_TOP : type == SS_ETCHEDVERT ? BF_LEFT : BF_RECT);
    break;
  }
  case SS_ICON:
  case SS_BITMAP: {
    HBRUSH b = controlColors(h, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &r, b);
    if (st && st->image) {
      if (type == SS_ICON) {
        ICONINFO info{};
        int w = 32, hh = 32;
        // GetIconInfo makes new bitmaps for the caller, so they are deleted once the size is read;
        // if it fails, 32 by 32 stands.
        if (GetIconInfo(static_cast<HICON>(st->image), &info)) {
          BITMAP bm{};
          GetObjectW(info.hbmColor, sizeof bm, &bm);
          w = bm.bmWidth;
          hh = bm.bmHeight;
          DeleteObject(info.hbmColor);
          DeleteObject(info.hbmMask);
        }
        // The client rectangle starts at 0, so its right edge is its width: an icon of 32 in a
        // width of 100 lands at x = 34.
        const int x = (style & SS_CENTERIMAGE) ? (r.right - w) / 2 : 0;
        const int y = (style & SS_CENTERIMAGE) ? (r.bottom - hh) / 2 : 0;
        DrawIcon(dc, x, y, static_cast<HICON>(st->image));
      } else {
        BITMAP bm{};
        GetObjectW(st->image, sizeof bm, &bm);
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, st->image);
        const int x = (style & SS_CENTERIMAGE) ? (r.right - bm.bmWidth) / 2 : 0;
        const int y = (style & SS_CENTERIMAGE) ? (r.bottom - bm.bmHeight) / 2 : 0;
        BitBlt(dc, x, y, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
      }
    }
    break;
  }
  default: {
    HBRUSH b = controlColors(h, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &r, b);
    UINT format = DT_NOCLIP;
    if (type == SS_CENTER) format |= DT_CENTER;
    if (type == SS_RIGHT) format |= DT_RIGHT;
    if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) format |= DT_SINGLELINE;
    else format |= DT_WORDBREAK;
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
    // DT_VCENTER works only together with DT_SINGLELINE, so a centred static does not wrap,
    // whatever was chosen above.
    if (style & SS_CENTERIMAGE) format |= DT_VCENTER | DT_SINGLELINE;
    if (!enabledChain(h)) {
      SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    }
    const std::u16string text = windowText(h);
    DrawTextW(dc, text.c_str(), -1, &r, format);
    break;
  }
  }
}

LRESULT CALLBACK staticProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return *common;
  }
  switch (msg) {
  case WM_CREATE: {
    StaticState& st = states<StaticState>().make(h);
    loadStaticImage(h, st);
    // An image static takes the size of its image.
    if (st.image && (styleOf(h) & SS_TYPEMASK) == SS_BITMAP && !(styleOf(h) & SS_CENTERIMAGE)) {
      BITMAP bm{};
      GetObjectW(st.image, sizeof bm, &bm);
      SetWindowPos(h, 0, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER);
    } else if (st.image && (styleOf(h) & SS_TYPEMASK) == SS_ICON && !(styleOf(h) & SS_CENTERIMAGE)) {
      SetWindowPos(h, 0, 0, 0, 32, 32, SWP_NOMOVE | SWP_NOZORDER);
    }
    return 0;
  }
  case WM_NCDESTROY:
    if (auto* st = states<StaticState>().get(h)) {
      // Released while the state still holds the handle; erasing first would leak a loaded image.
      releaseStaticImage(h, *st);
    }
    states<StaticState>().erase(h);
    break;
  case STM_SETIMAGE:
  case STM_SETICON: {
    auto* st = states<StaticState>().get(h);
    if (!st) {
      return 0;
    }
    // An image the control loaded is deleted on the next line, so its handle is not returned and
    // the caller gets null. A handle set earlier by message is returned for its owner to free.
    HANDLE previous = st->ownsImage ? nullptr : st->image;
    releaseStaticImage(h, *st);
    // STM_SETICON carries the handle in wParam, STM_SETIMAGE in lParam. ownsImage is false by now,
    // so the new image is not deleted here.
    st->image = reinterpret_cast<HANDLE>(msg == STM_SETICON ? wParam : static_cast<WPARAM>(lParam));
    InvalidateRect(h, nullptr, TRUE);
    return reinterpret_cast<LRESULT>(previous);
  }
  case STM_GETIMAGE:
  case STM_GETICON: {
    auto* st = states<StaticState>().get(h);
    return st ? reinterpret_cast<LRESULT>(st->image) : 0;
  }
  case WM_LBUTTONUP:
    if ((styleOf(h) & SS_NOTIFY) && enabledChain(h)) {
      notifyParent(h, STN_CLICKED);
    }
    return 0;
  case WM_GETDLGCODE: return DLGC_STATIC;
  case WM_SETTEXT: {
    const LRESULT r = DefWindowProcW(h, msg, wParam, lParam);
    InvalidateRect(h, nullptr, TRUE);
    return r;
  }
  case WM_PAINT: paintStatic(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Edit (one line)

struct EditState {
  // Longest text that typing may reach, in UTF-16 units; WM_SETTEXT is not held to it.
  UINT limit = 30000;
  DWORD selStart = 0;
  DWORD selEnd = 0;
  bool focused = false;
};

void paintEdit(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  const DWORD style = styleOf(h);
  // Read-only and disabled edits ask for the static colours, which by default gives them the
  // button face instead of the window colour of a field.
  const bool readOnly = (style & ES_READONLY) || !enabledChain(h);
  HBRUSH b = controlColors(h, dc, readOnly ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
  FillRect(dc, &r, b);
  const bool border = (style & WS_BORDER) || (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  if (border) {
    drawSunkenBorder(dc, r);
    InflateRect(&r, -2, -2);
  }
  std::u16string text = windowText(h);
  if (style & ES_PASSWORD) {
    text.assign(text.size(), u'*');
  }
  if (!enabledChain(h)) {
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  }
  RECT t{r.left + 1, r.top, r.right - 1, r.bottom};
  UINT format = DT_SINGLELINE | DT_NOPREFIX | DT_VCENTER;
  if ((style & 3) == ES_CENTER) format |= DT_CENTER;
  if ((style & 3) == ES_RIGHT) format |= DT_RIGHT;
  DrawTextW(dc, text.c_str(), -1, &t, format);
}

LRESULT CALLBACK editProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return *common;
  }
  switch (msg) {
  case WM_CREATE: states<EditState>().make(h); return 0;
  case WM_NCDESTROY: states<EditState>().erase(h); break;
  case WM_SETTEXT: {
    const LRESULT r = DefWindowProcW(h, msg, wParam, lParam);
    InvalidateRect(h, nullptr, TRUE);
    // The text is already stored when the parent hears of it, so its handler can read the new
    // value. Text set by the program notifies as well, so a handler that sets the text again must
    // guard against running into itself.
    notifyParent(h, EN_UPDATE);
    notifyParent(h, EN_CHANGE);
    return r;
  }
  case WM_CHAR: {
    const DWORD style = styleOf(h);
    auto* st = states<EditState>().get(h);
    if ((style & ES_READONLY) || !enabledChain(h) || st == nullptr) {
      return 0;
    }
    std::u16string text = windowText(h);
    char16_t c = static_cast<char16_t>(wParam);
    // Backspace is 8, so it has to be tested before the filter for codes below 0x20. It works on a
    // full edit too, and on an empty one it still notifies the parent.
    if (c == VK_BACK) {
      if (!text.empty()) {
        text.pop_back();
      }
    } else if (c < 0x20) {
      return 0;
    } else {
      if ((style & ES_NUMBER) && (c < u'0' || c > u'9')) {
        MessageBeep(0);
        return 0;
      }
      // A text already at or over the limit, as WM_SETTEXT can make it, takes no more characters
      // but can be shortened.
      if (text.size() >= st->limit) {
        notifyParent(h, EN_MAXTEXT);
        return 0;
      }
      // Upper and lower case ASCII letters lie 32 apart, so 'a' (97) becomes 'A' (65); other
      // letters stay as typed.
      if ((style & ES_UPPERCASE) && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if ((style & ES_LOWERCASE) && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      text.push_back(c);
    }
    // Calls the default procedure directly: sending WM_SETTEXT to the edit would run the case
    // above and notify the parent twice.
    DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    InvalidateRect(h, nullptr, TRUE);
    notifyParent(h, EN_UPDATE);
    notifyParent(h, EN_CHANGE);
    return 0;
  }
  case EM_LIMITTEXT:
    if (auto* st = states<EditState>().get(h)) {
      st->limit = wParam == 0 ? 0x7FFFFFFEu : static_cast<UINT>(wParam);
    }
    return 0;
  case EM_GETLIMITTEXT: {
    auto* st = states<EditState>().get(h);
    return st ? st->limit : 0;
  }
  case EM_SETSEL:
    if (auto* st = states<EditState>().get(h)) {
      const DWORD n = static_cast<DWORD>(GetWindowTextLengthW(h));
      auto clampPos = [n](LPARAM v) { return v < 0 ? n : std::min<DWORD>(static_cast<DWORD>(v), n); };
      // The cast through int32_t turns a wParam of 0xFFFFFFFF back into -1. Negative positions
      // mean the end and larger ones are cut: with five characters, 0 and -1 select 0 to 5, and 2
      // and 99 give 2 to 5.
      st->selStart = clampPos(static_cast<LPARAM>(static_cast<int32_t>(wParam)));
      st->selEnd = clampPos(lParam);
    }
    return 0;
  case EM_GETSEL: {
    auto* st = states<EditState>().get(h);
    if (!st) {
      return 0;
    }
    if (wParam) *reinterpret_cast<DWORD*>(wParam) = st->selStart;
    if (lParam) *reinterpret_cast<DWORD*>(lParam) = st->selEnd;
    // Packs both positions in 16 bits each: 2 and 5 give 0x00050002. Positions above 65535 are
    // whole only through the pointers, which may be null.
    return MAKELONG(st->selStart, st->selEnd);
  }
  case EM_SETREADONLY:
    SetWindowLongW(h, GWL_STYLE,
                   static_cast<LONG>(wParam ? (styleOf(h) | ES_READONLY) : (styleOf(h) & ~ES_READONLY)));
    InvalidateRect(h, nullptr, TRUE);
    return TRUE;
  case EM_GETLINECOUNT: return 1;
  case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    if (auto* st = states<EditState>().get(h)) {
      st->focused = msg == WM_SETFOCUS;
    }
    notifyParent(h, msg == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
    return 0;
  case WM_PAINT: paintEdit(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Defaults of DefWindowProc that belong to painting.

LRESULT CALLBACK defaultCtlColor(HWND, UINT msg, WPARAM wParam, LPARAM) {
  HDC dc = reinterpret_cast<HDC>(wParam);
  // Edits and list boxes count as fields with the window colour; other controls take the button
  // face. The background colour set in the DC matches the returned brush, so opaque text blends in
  // with the filled face.
  const bool field = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(field ? COLOR_WINDOW : COLOR_BTNFACE));
  return reinterpret_cast<LRESULT>(GetSysColorBrush(field ? COLOR_WINDOW : COLOR_BTNFACE));
}

LRESULT CALLBACK defaultEraseBackground(HWND h, UINT, WPARAM wParam, LPARAM) {
  HBRUSH b = reinterpret_cast<HBRUSH>(GetClassLongPtrW(h, GCLP_HBRBACKGROUND));
  if (b == nullptr) {
    return 0;
  }
  RECT r{};
  GetClientRect(h, &r);
  FillRect(reinterpret_cast<HDC>(wParam), &r, b);
  return 1;
}

LRESULT CALLBACK defaultPaint(HWND h, UINT, WPARAM, LPARAM) {
  PAINTSTRUCT ps{};
  BeginPaint(h, &ps);
  return 0;
}

void registerOne(LPCWSTR name, WNDPROC proc, HBRUSH background = nullptr) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // CS_GLOBALCLASS lets modules other than the registering one create windows of the class.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  wc.hbrBackground = background;
  registerSystemClass(wc);
}

} // namespace

LRESULT CALLBACK listBoxProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK comboBoxProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK upDownProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK trackBarProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK progressProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);

void registerClasses() {
  // Both the static object below and a later caller may come here; the flag makes a second call do
  // nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    registerDialogClass();
    registerOne(u"Button", buttonProc);
    registerOne(u"Static", staticProc);
    registerOne(u"Edit", editProc);
    registerOne(u"ListBox", listBoxProc);
    registerOne(u"ComboBox", comboBoxProc);
    registerOne(UPDOWN_CLASSW, upDownProc);
    registerOne(TRACKBAR_CLASSW, trackBarProc);
    registerOne(PROGRESS_CLASSW, progressProc);
    // The WM_CTLCOLOR messages have consecutive numbers, from message box to static, seven in all.
    for (UINT m = WM_CTLCOLORMSGBOX; m <= WM_CTLCOLORSTATIC; ++m) {
      setDefaultMessageHandler(m, defaultCtlColor);
    }
    setDefaultMessageHandler(WM_ERASEBKGND, defaultEraseBackground);
    setDefaultMessageHandler(WM_PAINT, defaultPaint);
  });
}

namespace {
// The standard classes exist from the start, as on the system, so a
// program may create a "Button" without any dialog.
const struct ClassRegistration {
  ClassRegistration() { registerClasses(); }
} classRegistration;
} // namespace

// Opens the paint and selects the control's font, which the text measuring in the paint functions
// relies on. If BeginPaint gives no DC, no rectangle is read and no font selected, and the
// destructor does nothing.
ControlPaint::ControlPaint(HWND h) : hwnd(h) {
  dc = BeginPaint(h, &m_paint);
  if (dc != nullptr) {
    GetClientRect(h, &rect);
    m_oldFont = SelectObject(dc, controlFont(h));
  }
}

ControlPaint::~ControlPaint() {
  if (dc != nullptr) {
    // Has to precede EndPaint, as the DC is not to be used after it.
    SelectObject(dc, m_oldFont);
    EndPaint(hwnd, &m_paint);
  }
}

std::optional<LRESULT> commonControlMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_SETFONT: setControlFont(h, reinterpret_cast<HFONT>(wParam)); return 0;
  case WM_GETFONT: return reinterpret_cast<LRESULT>(controlFont(h));
  case WM_ENABLE: {
    const LRESULT r = DefWindowProcW(h, msg, wParam, lParam);
    InvalidateRect(h, nullptr, TRUE);
    return r;
  }
  case WM_ERASEBKGND: return 1; // every control paints its whole face
  default: return std::nullopt;
  }
}

HFONT controlFont(HWND h) {
  // The font is kept as a window property, apart from the per-class state, so one function serves
  // different control classes. None set, or WM_SETFONT with 0, gives the system font.
  HANDLE f = GetPropW(h, u"VelControlFont");
  return f ? static_cast<HFONT>(f) : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
}

void setControlFont(HWND h, HFONT font) {
  SetPropW(h, u"VelControlFont", font);
  InvalidateRect(h, nullptr, TRUE);
}

HBRUSH controlColors(HWND control, HDC dc, UINT message) {
  HWND parent = GetParent(control);
  LRESULT r = 0;
  if (parent != 0) {
    r = SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), static_cast<LPARAM>(control));
  }
  // The parent has first say, through the DC's colours and the brush it returns. A result of 0, or
  // no parent, brings the defaults, so callers get the system brush for the message.
  if (r == 0) {
    r = defaultCtlColor(control, message, reinterpret_cast<WPARAM>(dc), 0);
  }
  return reinterpret_cast<HBRUSH>(r);
}

void drawSunkenBorder(HDC dc, const RECT& r) {
  RECT e = r;
  DrawEdge(dc, &e, EDGE_SUNKEN, BF_RECT);
}

void drawRaisedBorder(HDC dc, const RECT& r, bool pushed) {
  RECT e = r;
  if (pushed) {
    // Pressed, the border is one flat line in the shadow colour instead of a raised edge.
    FrameRect(dc, &e, GetSysColorBrush(COLOR_BTNSHADOW));
  } else {
    DrawEdge(dc, &e, EDGE_RAISED, BF_RECT);
  }
}

} // namespace vel::platform::dialogs
