// The list controls ListBox and ComboBox (drop list and drop-down): items
// with texts and data, the selection, and the notifications a user's choice
// sends.
#include "dialog_internal.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vel::platform::dialogs {

namespace {

// Implements the list box and the combo box on one shared item store. Both window procedures call
// listFrame first, which deals with common control messages, creates and erases the per-window
// state, and passes item messages to listMessage through a table of that control's own message
// codes. What is left, such as painting, keys, focus and text, is handled in each procedure. A
// choice by the user goes through userSelects, which notifies the parent; item messages sent by
// the program change the same state without a notification.
DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)); }

struct Item {
  std::u16string text;
  LPARAM data = 0;
};

struct ListState {
  std::vector<Item> items;
  // Index into items, or -1 for none. Inserting and removing items must adjust it, so that it
  // stays on the same item.
  int selection = -1;
  // Combo box only: the drop state as last reported to the parent. paintCombo doesn't read it.
  bool dropped = false;
  // Set by the combo box on focus changes; paintCombo highlights a drop list's text from it.
  bool focused = false;
};

// Lists hold at most this many items (LB_ERRSPACE / CB_ERRSPACE beyond).
constexpr size_t kMaxItems = 32767;

// Folds the letters a to z and leaves other characters alone, so accented letters of different
// case compare as different.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Returns -1, 0 or 1, comparing folded character codes without regard to language. When one text
// is the start of the other, the shorter sorts first: "abc" comes before "ABCD".
int compareNoCase(const std::u16string& a, const std::u16string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return fold(a[i]) < fold(b[i]) ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool startsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  // The length test comes first so that a text shorter than the prefix can't match. An empty
  // prefix matches every item.
  return s.size() >= prefix.size() && compareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

// Finds from the item after `start` (-1: from the first), wrapping around.
int findItem(const ListState& st, int start, const std::u16string& text, bool exact) {
  const int n = static_cast<int>(st.items.size());
  for (int k = 1; k <= n; ++k) {
    // With 5 items and start 2 the order is 3, 4, 0, 1, 2, so the start item itself is tried last.
    // An empty list never enters the loop, which keeps the remainder from dividing by zero.
    const int i = ((start < 0 ? -1 : start) + k) % n;
    const auto& s = st.items[static_cast<size_t>(i)].text;
    if (exact ? compareNoCase(s, text) == 0 : startsWithNoCase(s, text)) {
      return i;
    }
  }
  return -1;
}

std::u16string textArg(LPARAM lParam) {
  return lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
}

// The messages ListBox and ComboBox share; `base` maps each to its family.
struct Codes {
  // The two tables below fill these fields by position, so a new or moved field has to change in
  // both tables at the same place.
  UINT add, insert, remove, reset, setSel, getSel, getText, getTextLen, count, find, findExact,
      select, getData, setData;
  LRESULT err, errSpace;
};
constexpr Codes kListCodes{LB_ADDSTRING,   LB_INSERTSTRING, LB_DELETESTRING, LB_RESETCONTENT,
                           LB_SETCURSEL,   LB_GETCURSEL,    LB_GETTEXT,      LB_GETTEXTLEN,
                           LB_GETCOUNT,    LB_FINDSTRING,   LB_FINDSTRINGEXACT, LB_SELECTSTRING,
                           LB_GETITEMDATA, LB_SETITEMDATA,  LB_ERR,          LB_ERRSPACE};
constexpr Codes kComboCodes{CB_ADDSTRING,   CB_INSERTSTRING, CB_DELETESTRING, CB_RESETCONTENT,
                            CB_SETCURSEL,   CB_GETCURSEL,    CB_GETLBTEXT,    CB_GETLBTEXTLEN,
                            CB_GETCOUNT,    CB_FINDSTRING,   CB_FINDSTRINGEXACT, CB_SELECTSTRING,
                            CB_GETITEMDATA, CB_SETITEMDATA,  CB_ERR,          CB_ERRSPACE};

// Handles a list message; `handled` says whether it was one.
LRESULT listMessage(HWND h, ListState& st, const Codes& c, bool sorted, UINT msg, WPARAM wParam,
                    LPARAM lParam, bool& handled) {
  handled = true;
  const int n = static_cast<int>(st.items.size());
  const int index = static_cast<int>(static_cast<intptr_t>(wParam));
  // The codes come from a table at run time and can't be case labels, hence the chain of
  // comparisons.
  if (msg == c.add || msg == c.insert) {
    if (st.items.size() >= kMaxItems) {
      return c.errSpace;
    }
    Item item{textArg(lParam), 0};
    int at = n;
    if (msg == c.add && sorted) {
      at = 0;
      // Walks past items that sort before the new one or equal to it, so equal texts keep their
      // order of arrival: adding "apple" to "Apple", "Pear" gives index 1. This relies on the
      // items already being in order.
      while (at < n && compareNoCase(st.items[static_cast<size_t>(at)].text, item.text) <= 0) {
        ++at;
      }
    } else if (msg == c.insert && index >= 0) {
      if (index > n) {
        return c.err;
      }
      at = index;
    }
    st.items.insert(st.items.begin() + at, std::move(item));
    // An item put at or before the selected one pushes it down by one. With no selection, -1 is
    // below every possible index and stays.
    if (st.selection >= at) {
      ++st.selection;
    }
    InvalidateRect(h, nullptr, TRUE);
    return at;
  }
  if (msg == c.remove) {
    if (index < 0 || index >= n) {
      return c.err;
    }
    st.items.erase(st.items.begin() + index);
    if (st.selection == index) {
      st.selection = -1;
    } else if (st.selection > index) {
      --st.selection;
    }
    InvalidateRect(h, nullptr, TRUE);
    // The answer is the number of items left, taken from the count before the removal.
    return n - 1;
  }
  if (msg == c.reset) {
    st.items.clear();
    st.selection = -1;
    InvalidateRect(h, nullptr, TRUE);
    return 0;
  }
  if (msg == c.setSel) {
    InvalidateRect(h, nullptr, TRUE);
    if (index < 0 || index >= n) {
      st.selection = -1;
      return c.err; // -1 clears the selection and answers the error value
    }
    st.selection = index;
    return index;
  }
  if (msg == c.getSel) {
    // The error value doubles as "nothing selected".
    return st.selection < 0 ? c.err : st.selection;
  }
  if (msg == c.getText) {
    if (index < 0 || index >= n || lParam == 0) {
      return c.err;
    }
    const auto& s = st.items[static_cast<size_t>(index)].text;
    auto* out = reinterpret_cast<LPWSTR>(lParam);
    // No buffer size comes with this message, so the caller must provide room for the text and its
    // terminator, normally by asking for the length first. That length leaves the terminator out.
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return static_cast<LRESULT>(s.size());
  }
  if (msg == c.getTextLen) {
    if (index < 0 || index >= n) {
      return c.err;
    }
    return static_cast<LRESULT>(st.items[static_cast<size_t>(index)].text.size());
  }
  if (msg == c.count) {
    return n;
  }
  if (msg == c.find || msg == c.findExact || msg == c.select) {
    if (n == 0) {
      return c.err;
    }
    // wParam is the item to start after. Exact search compares whole texts, while find and select
    // accept a prefix; all of them ignore the case of a to z.
    const int found = findItem(st, index, textArg(lParam), msg == c.findExact);
    if (found < 0) {
      // A failed select leaves the current selection alone.
      return c.err;
    }
    if (msg == c.select) {
      st.selection = found;
      InvalidateRect(h, nullptr, TRUE);
    }
    return found;
  }
  if (msg == c.getData) {
    if (index < 0 || index >= n) {
      return c.err;
    }
    return st.items[static_cast<size_t>(index)].data;
  }
  if (msg == c.setData) {
    if (index < 0 || index >= n) {
      return c.err;
    }
    st.items[static_cast<size_t>(index)].data = lParam;
    return TRUE;
  }
  // Tells listFrame to leave the message to the control's own procedure; the 0 returned with it
  // has no meaning.
  handled = false;
  return 0;
}

int itemHeight(HWND h) {
  // Measures in a memory device context of its own, so it also works outside painting, as when a
  // click is turned into a row.
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, controlFont(h));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  // The previous font goes back in before the context is deleted, so that the control's font isn't
  // still selected at that point.
  SelectObject(dc, old);
  DeleteDC(dc);
  return tm.tmHeight + 1;
}

void drawItemText(HDC dc, const RECT& r, const std::u16string& text, bool selected, bool enabled) {
  if (selected) {
    FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
  } else {
    SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
  }
  SetBkMode(dc, TRANSPARENT);
  RECT t{r.left + 2, r.top, r.right - 1, r.bottom};
  // DT_NOPREFIX draws an ampersand in an item as it is, instead of underlining the next letter.
  DrawTextW(dc, text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void paintList(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  FillRect(dc, &r, controlColors(h, dc, WM_CTLCOLORLISTBOX));
  if (styleOf(h) & WS_BORDER) {
    drawSunkenBorder(dc, r);
    InflateRect(&r, -2, -2);
  }
  if (ListState* st = states<ListState>().get(h)) {
    const int ih = itemHeight(h);
    const bool enabled = enabledChain(h);
    // The clip set next keeps a partly visible last row off the border. Saving and restoring the
    // context ends that clip with the rows.
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
    for (size_t i = 0; i < st->items.size(); ++i) {
      const RECT row{r.left, r.top + static_cast<LONG>(i) * ih, r.right, r.top + static_cast<LONG>(i + 1) * ih};
      // Rows run downwards from item 0, so the first one below the client area ends the drawing.
      if (row.top >= r.bottom) {
        break;
      }
      drawItemText(dc, row, st->items[i].text, static_cast<int>(i) == st->selection, enabled);
    }
    RestoreDC(dc, saved);
  }
}

// The combo type is a number in the two lowest style bits, not a set of flags. CBS_DROPDOWNLIST
// has both bits set, so the masked value must be compared as a whole.
bool isDropList(HWND h) { return (styleOf(h) & 3) == CBS_DROPDOWNLIST; }

void paintCombo(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  const int ih = itemHeight(h) + 5;
  // The field is one text row high at the top of the control, however tall the window is, and is
  // cut down if the window is shorter.
  RECT field{r.left, r.top, r.right, std::min<LONG>(r.bottom, r.top + ih)};
  const bool enabled = enabledChain(h);
  HBRUSH b = controlColors(h, dc, WM_CTLCOLOREDIT);
  FillRect(dc, &field, enabled ? b : GetSysColorBrush(COLOR_BTNFACE));
  drawSunkenBorder(dc, field);
  const int arrow = 16;
  RECT button{field.right - 2 - arrow, field.top + 2, field.right - 2, field.bottom - 2};
  FillRect(dc, &button, GetSysColorBrush(COLOR_BTNFACE));
  drawRaisedBorder(dc, button, false);
  // The arrow: a small triangle.
  const int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
  HBRUSH ink = GetSysColorBrush(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  for (int i = 0; i < 4; ++i) {
    // The lines are 7, 5, 3 and 1 pixels wide from top to bottom, so the triangle points down.
    const RECT line{cx - 3 + i, cy - 1 + i, cx + 4 - i, cy + i};
    FillRect(dc, &line, ink);
  }
  std::u16string text;
  ListState* st = states<ListState>().get(h);
  // A drop list shows its selected item, or nothing without one. An editable combo shows its
  // window text, which may differ from every item.
  if (isDropList(h)) {
    if (st && st->selection >= 0 && st->selection < static_cast<int>(st->items.size())) {
      text = st->items[static_cast<size_t>(st->selection)].text;
    }
  } else {
    text = windowText(h);
  }
  RECT t{field.left + 2, field.top + 2, button.left - 1, field.bottom - 2};
  const bool focusedSelection = st && st->focused && isDropList(h);
  drawItemText(dc, t, text, focusedSelection, enabled);
}

// The common end of clicks, arrow keys and VEL_LIST_USER_SELECT. It ignores a disabled control and
// an index outside the list, so callers may pass a computed index unchecked. Choosing the item
// already selected still notifies.
void userSelects(HWND h, ListState& st, int index, bool combo) {
  if (!enabledChain(h)) {
    return;
  }
  if (index < 0 || index >= static_cast<int>(st.items.size())) {
    return;
  }
  st.selection = index;
  InvalidateRect(h, nullptr, TRUE);
  if (combo) {
    if (!isDropList(h)) {
      // Calls the default handler directly to store the field's text, without sending this control
      // a WM_SETTEXT. It comes before the notifications so that a parent reading the text in its
      // handler gets the new item.
      DefWindowProcW(h, WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(st.items[static_cast<size_t>(index)].text.c_str()));
    }
    notifyParent(h, CBN_SELCHANGE);
    notifyParent(h, CBN_SELENDOK);
  } else if (styleOf(h) & LBS_NOTIFY) {
    notifyParent(h, LBN_SELCHANGE);
  }
}

// What both list controls do first: the common control messages, their
// state's life and the item messages. Sets `st` to the control's state.
std::optional<LRESULT> listFrame(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, const Codes& codes,
                                 DWORD sortStyle, ListState*& st) {
  // An answer from here on means the message is finished. When it comes before the lookup below,
  // st is still null, so callers must test st even then.
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return common;
  }
  if (msg == WM_CREATE) {
    states<ListState>().make(h);
    return 0;
  }
  if (msg == WM_NCDESTROY) {
    states<ListState>().erase(h);
    return DefWindowProcW(h, msg, wParam, lParam);
  }
  st = states<ListState>().get(h);
  if (st != nullptr) {
    bool handled = false;
    // The sort style is read for each message, so a style change affects later additions but
    // doesn't reorder existing items.
    const LRESULT r = listMessage(h, *st, codes, (styleOf(h) & sortStyle) != 0, msg, wParam, lParam, handled);
    if (handled) {
      return r;
    }
  }
  return std::nullopt;
}

} // namespace

LRESULT CALLBACK listBoxProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  ListState* st = nullptr;
  if (auto r = listFrame(h, msg, wParam, lParam, kListCodes, LBS_SORT, st)) {
    return *r;
  }
  switch (msg) {
  case VEL_LIST_USER_SELECT:
    if (st) {
      userSelects(h, *st, static_cast<int>(wParam), false);
    }
    return 0;
  case WM_LBUTTONDOWN:
    if (st) {
      // Focus moves even when the click hits no item.
      SetFocus(h);
      RECT r{};
      GetClientRect(h, &r);
      // The same 2 pixels that paintList leaves for the border are taken off, so the row hit is
      // the row drawn. With a border, rows of 17 pixels and a click at 40, 38 / 17 gives item 2.
      const int y = static_cast<int16_t>(HIWORD(lParam)) - ((styleOf(h) & WS_BORDER) ? 2 : 0);
      userSelects(h, *st, y / itemHeight(h), false);
    }
    return 0;
  case WM_KEYDOWN:
    if (st && (wParam == VK_DOWN || wParam == VK_UP)) {
      // From no selection, Down picks item 0 and Up gives -2, which userSelects refuses. At either
      // end of the list the key does nothing; it doesn't wrap.
      userSelects(h, *st, st->selection + (wParam == VK_DOWN ? 1 : -1), false);
      return 0;
    }
    break;
  case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
  case WM_PAINT: paintList(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

LRESULT CALLBACK comboBoxProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  ListState* st = nullptr;
  if (auto r = listFrame(h, msg, wParam, lParam, kComboCodes, CBS_SORT, st)) {
    // An editable combo shows the chosen item's text in its field.
    if ((msg == CB_SETCURSEL || msg == CB_SELECTSTRING) && st && !isDropList(h) && st->selection >= 0) {
      DefWindowProcW(h, WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(st->items[static_cast<size_t>(st->selection)].text.c_str()));
    }
    return *r;
  }
  switch (msg) {
  case VEL_LIST_USER_SELECT:
    if (st) {
      userSelects(h, *st, static_cast<int>(wParam), true);
    }
    return 0;
  case WM_GETTEXT:
  case WM_GETTEXTLENGTH:
    // A drop list's text is its selected item.
    if (st && isDropList(h)) {
      const std::u16string text = st->selection >= 0 ? st->items[static_cast<size_t>(st->selection)].text
                                                      : std::u16string();
      if (msg == WM_GETTEXTLENGTH) {
        return static_cast<LRESULT>(text.size());
      }
      // A zero size must return here, because the subtraction below is unsigned and would wrap to
      // a huge count.
      if (wParam == 0 || lParam == 0) {
        return 0;
      }
      // The size in wParam includes the terminator: with 4 and the text "Apple", "App" and a zero
      // are written and 3 is returned. An editable combo leaves this case for the default handler
      // instead.
      const size_t n = std::min(text.size(), static_cast<size_t>(wParam) - 1);
      auto* out = reinterpret_cast<LPWSTR>(lParam);
      std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), out);
      out[n] = 0;
      return static_cast<LRESULT>(n);
    }
    break;
  case CB_SHOWDROPDOWN:
    // The parent is told about real changes; asking for the state the combo is already in sends
    // nothing.
    if (st && st->dropped != (wParam != 0)) {
      st->dropped = wParam != 0;
      notifyParent(h, st->dropped ? CBN_DROPDOWN : CBN_CLOSEUP);
    }
    return TRUE;
  case CB_GETDROPPEDSTATE: return st && st->dropped;
  case CB_LIMITTEXT:
  case CB_SETEDITSEL: return TRUE;
  case CB_GETEDITSEL: return 0;
  case WM_KEYDOWN:
    if (st && (wParam == VK_DOWN || wParam == VK_UP)) {
      // Works on a closed combo as well, moving one item per key press and notifying the parent
      // each time.
      userSelects(h, *st, st->selection + (wParam == VK_DOWN ? 1 : -1), true);
      return 0;
    }
    break;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    if (st) {
      st->focused = msg == WM_SETFOCUS;
      // The repaint switches the highlight of a drop list's text on or off, since that depends on
      // the focus.
      InvalidateRect(h, nullptr, TRUE);
    }
    notifyParent(h, msg == WM_SETFOCUS ? CBN_SETFOCUS : CBN_KILLFOCUS);
    return 0;
  case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
  case WM_PAINT: paintCombo(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

} // namespace vel::platform::dialogs
