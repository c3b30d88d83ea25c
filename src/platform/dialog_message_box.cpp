// Message boxes as dialogs: a box is a small modal dialog made from a
// template built in memory (icon, text, the buttons of its type), so a box
// can be scripted step by step and snapshot like any dialog.
#include "dialog_internal.h"

#include "platform/byte_order.h"
#include "platform/message_box.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vel::platform::dialogs {

namespace {

// Builds a dialog template in memory from a message box request and runs it as a modal dialog.
// boxTemplate measures the text, lays out the items in dialog units and writes them through Writer
// in the order a template is read. runMessageBoxDialog hands over the steps just before the dialog
// opens, then blocks until it ends. The request's type travels as the init parameter, so boxProc
// can still tell which buttons were asked for.
struct Button {
  int id;
  const char16_t* text;
};

// The order is left to right on screen and is what the default-button bits index. The list is
// never empty, so boxTemplate can subtract one from its size.
std::vector<Button> buttonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
  case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
  case MB_ABORTRETRYIGNORE: return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
  case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
  case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
  case MB_RETRYCANCEL: return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
  case MB_CANCELTRYCONTINUE:
    return {{IDCANCEL, u"Cancel"}, {IDTRYAGAIN, u"&Try Again"}, {IDCONTINUE, u"&Continue"}};
  default: return {{IDOK, u"OK"}};
  }
}

int iconOf(UINT type) {
  switch (type & MB_ICONMASK) {
  case MB_ICONHAND: return 32513;
  case MB_ICONQUESTION: return 32514;
  case MB_ICONEXCLAMATION: return 32515;
  case MB_ICONASTERISK: return 32516;
  default: return 0;
  }
}

struct Writer {
  std::vector<uint8_t> v;
  // Low byte first: 0x1234 gives 0x34, 0x12. Higher bits are dropped, which u32 relies on for its
  // low half.
  void u16(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  }
  void u32(uint32_t x) {
    u16(x);
    u16(x >> 16);
  }
  void text(const std::u16string& s) {
    for (char16_t c : s) {
      u16(c);
    }
    u16(0);
  }
  void item(DWORD style, int x, int y, int cx, int cy, int id, WORD atom, const std::u16string& t) {
    // Items start on a 4-byte boundary: after 62 bytes, two zeros move the next item to 64.
    while (v.size() % 4) {
      v.push_back(0);
    }
    u32(style | WS_CHILD | WS_VISIBLE);
    u32(0);
    for (int n : {x, y, cx, cy}) {
      u16(static_cast<uint32_t>(n));
    }
    u16(static_cast<uint32_t>(id));
    u16(0xFFFF);
    u16(atom);
    text(t);
    u16(0);
  }
};

constexpr int kFontPoints = 8;
// Text wider than this (dialog units) wraps.
constexpr int kMaxTextWidth = 240;

std::vector<uint8_t> boxTemplate(const MessageBoxRequest& req) {
  LOGFONTW lf{};
  lf.lfHeight = -MulDiv(kFontPoints, kVelLogPixels, 72);
  HFONT font = CreateFontIndirectW(&lf);
  int baseX = 6, baseY = 13;
  dialogBaseUnits(font, baseX, baseY);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, MulDiv(kMaxTextWidth, baseX, 4), 0};
  DrawTextW(dc, req.text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(font);
  // Pixels back to dialog units, with a little added: at a base width of 6, 90 pixels give 60 + 2
  // = 62. The minimum keeps an empty text from getting an item without width.
  const int textW = std::max(1, MulDiv(r.right, 4, baseX) + 2);
  const int textH = std::max(8, MulDiv(r.bottom, 8, baseY) + 1);

  const int icon = iconOf(req.type);
  const auto buttons = buttonsOf(req.type);
  const int textX = icon ? 37 : 10;
  const int bodyH = std::max(icon ? 22 : 0, textH);
  // Each button is 50 units wide with gaps of 6, so three take 3 * 56 - 6 = 162.
  const int buttonsW = static_cast<int>(buttons.size()) * 56 - 6;
  const int width = std::max(textX + textW + 10, buttonsW + 20);
  const int buttonY = 10 + bodyH + 10;
  const int height = buttonY + 14 + 7;
  // MB_DEFBUTTON3 on an OK/Cancel box gives 2, held to 1, so the box still has a default button.
  const size_t defIndex = std::min<size_t>((req.type & MB_DEFMASK) >> 8, buttons.size() - 1);

  Writer w;
  w.u32(DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  w.u32(0);
  // Must equal the number of items written below: Yes and No with an icon make 2 + 1 + 1 = 4.
  w.u16(static_cast<uint32_t>(buttons.size() + 1 + (icon ? 1 : 0)));
  for (int n : {0, 0, width, height}) {
    w.u16(static_cast<uint32_t>(n));
  }
  w.u16(0);
  w.u16(0);
  w.text(req.caption.empty() ? u"Error" : req.caption);
  w.u16(kFontPoints);
  w.text(u"MS Sans Serif");
  if (icon) {
    const std::string name = "#" + std::to_string(icon);
    w.item(SS_ICON, 10, 10, 21, 20, 20, 0x82, std::u16string(name.begin(), name.end()));
  }
  w.item(SS_LEFT | SS_NOPREFIX, textX, 10 + (bodyH - textH) / 2, textW, textH, 0xFFFF, 0x82, req.text);
  int x = (width - buttonsW) / 2;
  for (size_t i = 0; i < buttons.size(); ++i) {
    w.item((i == defIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP | (i == 0 ? WS_GROUP : 0), x,
           buttonY, 50, 14, buttons[i].id, 0x80, buttons[i].text);
    x += 56;
  }
  return std::move(w.v);
}

INT_PTR CALLBACK boxProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_INITDIALOG:
    SetWindowLongPtrW(dlg, DWLP_USER, lParam);
    return TRUE;
  case WM_COMMAND: {
    const int id = LOWORD(wParam);
    const UINT type = static_cast<UINT>(GetWindowLongPtrW(dlg, DWLP_USER));
    // In a Yes/No box a Cancel command matches neither branch, so the box stays open.
    if (GetDlgItem(dlg, id) != 0 && id != 0xFFFF) {
      EndDialog(dlg, id);
    } else if (id == IDCANCEL && (type & MB_TYPEMASK) == MB_OK) {
      EndDialog(dlg, IDOK); // closing a box with one button presses it
    }
    return TRUE;
  }
  default: return FALSE;
  }
}

} // namespace

int runMessageBoxDialog(const MessageBoxRequest& req, std::vector<DialogAction> steps) {
  const auto tmpl = boxTemplate(req);
  setPendingBoxSteps(std::move(steps));
  const HWND owner = IsWindow(req.owner) ? req.owner : 0;
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(tmpl.data()),
                                            owner, boxProc, static_cast<LPARAM>(req.type));
  // Drops steps that were not taken because the dialog could not be made; the next dialog on this
  // thread would run them otherwise.
  setPendingBoxSteps({});
  return static_cast<int>(r);
}

} // namespace vel::platform::dialogs
