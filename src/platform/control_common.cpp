// The common controls: up-down (with a buddy edit), trackbar and progress
// bar.
#include "dialog_internal.h"

#include <algorithm>
#include <string>

namespace vel::platform::dialogs {

namespace {

// Runs three controls: an up-down that steps a number and mirrors it in a buddy window, a trackbar
// and a progress bar. Each window procedure first offers a message to commonControlMessage and
// stops if that gives an answer. Otherwise it works on the state stored under its window handle,
// which WM_CREATE makes and WM_NCDESTROY erases, so handlers test for a missing state before using
// it. Set messages change the state silently, while user input on the up-down and trackbar also
// reports to the parent through scroll messages. The trackbar and progress bar paint from their
// stored state.
DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)); }

// ---------------------------------------------------------------------------
// Up-down

struct UpDownState {
  int lower = 100; // the system's default range runs from 100 down to 0
  // May be smaller than lower, as it is by default. Code that needs ordered limits must go through
  // clampToRange.
  int upper = 0;
  // The last accepted value. Text typed into the buddy reaches it through readBuddy and not
  // before.
  int position = 0;
  HWND buddy = 0;
};

// Sorts the two limits first, because std::clamp needs them in ascending order and an up-down
// range may run backwards. With the default 100 down to 0, a value of 120 gives 100 and -5 gives
// 0.
int clampToRange(const UpDownState& s, int v) {
  return std::clamp(v, std::min(s.lower, s.upper), std::max(s.lower, s.upper));
}

void showInBuddy(HWND h, const UpDownState& s) {
  if (s.buddy != 0 && (styleOf(h) & UDS_SETBUDDYINT)) {
    const std::string t = std::to_string(s.position);
    // The decimal text holds nothing but digits and a minus sign, so widening it character by
    // character is a correct conversion.
    SetWindowTextW(s.buddy, std::u16string(t.begin(), t.end()).c_str());
  }
}

// Reads the buddy's number back: a user may have typed into it.
bool readBuddy(HWND h, UpDownState& s) {
  // With no number to read back the stored position is the truth, so this counts as success.
  if (s.buddy == 0 || !(styleOf(h) & UDS_SETBUDDYINT)) {
    return true;
  }
  const std::u16string t = windowText(s.buddy);
  if (t.empty()) {
    // Each failure returns before position is assigned, so callers go on with the last good value.
    return false;
  }
  int64_t v = 0;
  size_t i = 0;
  const bool negative = t[0] == u'-';
  if (negative) {
    i = 1;
  }
  // A lone minus sign has no digits and is refused.
  if (i >= t.size()) {
    return false;
  }
  for (; i < t.size(); ++i) {
    // Commas are skipped wherever they stand, without checking the grouping: "1,250" and "12,50"
    // both parse, the second as 1250. With UDS_NOTHOUSANDS a comma falls through to the digit test
    // and fails.
    if (t[i] == u',' && !(styleOf(h) & UDS_NOTHOUSANDS)) {
      continue;
    }
    if (t[i] < u'0' || t[i] > u'9' || v > 1000000000) {
      return false;
    }
    v = v * 10 + (t[i] - u'0');
  }
  const int value = static_cast<int>(negative ? -v : v);
  // A typed number outside the range is refused, not pulled to the nearest limit.
  if (value != clampToRange(s, value)) {
    return false;
  }
  s.position = value;
  return true;
}

// Stores the buddy, makes room for the up-down on the side its style names, and writes the current
// position into the buddy. A null buddy just detaches.
void attachBuddy(HWND h, UpDownState& s, HWND buddy) {
  s.buddy = buddy;
  if (buddy == 0) {
    return;
  }
  const DWORD style = styleOf(h);
  if (style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
    // The up-down sits on the buddy's edge, which gives up that room.
    RECT b{}, me{};
    // Both rectangles are read before either window moves, since the up-down's new place is worked
    // out from the buddy's old edges.
    GetWindowRect(buddy, &b);
    GetWindowRect(h, &me);
    const int w = me.right - me.left;
    const int height = b.bottom - b.top;
    if (style & UDS_ALIGNRIGHT) {
      // With a buddy 100 wide and an up-down 16 wide, the buddy shrinks to 84 and the up-down
      // takes the last 16. The lower bound of 0 keeps a very narrow buddy from getting a negative
      // width.
      MoveWindow(buddy, b.left, b.top, std::max<LONG>(0, b.right - b.left - w), height, TRUE);
      MoveWindow(h, b.right - w, b.top, w, height, TRUE);
    } else {
      MoveWindow(buddy, b.left + w, b.top, std::max<LONG>(0, b.right - b.left - w), height, TRUE);
      MoveWindow(h, b.left, b.top, w, height, TRUE);
    }
  }
  showInBuddy(h, s);
}

// Moves the position one unit at a time, so that the buddy and the parent see each value on the
// way. A positive count means "up", whichever way the numbers run.
void spin(HWND h, UpDownState& s, int steps) {
  if (!enabledChain(h) || steps == 0) {
    return;
  }
  // Picks up a number the user typed, so stepping starts from what is shown. If it can't be read,
  // the result is ignored and stepping starts from the stored position.
  readBuddy(h, s);
  // With the default range the direction is -1: one step up from 40 gives 39.
  const int direction = s.upper >= s.lower ? 1 : -1; // "up" moves toward the upper end
  for (int i = 0; i < std::abs(steps); ++i) {
    int next = s.position + (steps > 0 ? direction : -direction);
    if (next != clampToRange(s, next)) {
      if (!(styleOf(h) & UDS_WRAP)) {
        break;
      }
      // Going up past the upper end continues at lower, and going down past the lower end
      // continues at upper. Without UDS_WRAP the loop stops at the limit instead.
      next = steps > 0 ? s.lower : s.upper;
    }
    s.position = next;
    showInBuddy(h, s);
    const UINT scroll = (styleOf(h) & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    // The state and the buddy are updated before this call, because SendMessageW runs the parent's
    // handler at once and it may ask for the position.
    SendMessageW(GetParent(h), scroll, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(s.position)),
                 static_cast<LPARAM>(h));
  }
  // One closing message follows the whole run, even when the first step was already stopped by a
  // limit.
  const UINT scroll = (styleOf(h) & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
  SendMessageW(GetParent(h), scroll, MAKEWPARAM(SB_ENDSCROLL, static_cast<WORD>(s.position)),
               static_cast<LPARAM>(h));
}

void paintUpDown(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  const int mid = (r.top + r.bottom) / 2;
  const RECT halves[2] = {{r.left, r.top, r.right, mid}, {r.left, mid, r.right, r.bottom}};
  HBRUSH ink = GetSysColorBrush(enabledChain(h) ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  for (int k = 0; k < 2; ++k) {
    FillRect(dc, &halves[k], GetSysColorBrush(COLOR_BTNFACE));
    drawRaisedBorder(dc, halves[k], false);
    const int cx = (r.left + r.right) / 2;
    const int cy = (halves[k].top + halves[k].bottom) / 2;
    for (int i = 0; i < 3; ++i) {
      // The three lines are 1, 3 and 5 pixels wide. The top half places them downwards from the
      // point and the bottom half upwards, which gives an up arrow and a down arrow.
      const int y = k == 0 ? cy - 1 + i : cy + 1 - i;
      const RECT line{cx - i, y, cx + i + 1, y + 1};
      FillRect(dc, &line, ink);
    }
  }
}

// ---------------------------------------------------------------------------
// Trackbar

struct TrackState {
  int min = 0;
  int max = 100;
  int position = 0;
};

void paintTrack(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  FillRect(dc, &r, controlColors(h, dc, WM_CTLCOLORSTATIC));
  TrackState* st = states<TrackState>().get(h);
  // Leaves room for the thumb, which reaches 5 pixels left and 6 right of its centre, so it stays
  // inside the control at both ends of the range.
  const int margin = 6;
  const int cy = r.top + 8;
  RECT channel{r.left + margin, cy - 2, r.right - margin, cy + 2};
  drawSunkenBorder(dc, channel);
  if (st) {
    // At least 1, because the positions below divide by it and min may equal max.
    const int span = std::max(1, st->max - st->min);
    const int width = channel.right - channel.left;
    // Ticks are drawn one per value, both ends included, so wide ranges get none. The default 0 to
    // 100 is already too wide.
    if ((styleOf(h) & TBS_AUTOTICKS) && span <= 50) {
      for (int v = st->min; v <= st->max; ++v) {
        const int x = channel.left + (v - st->min) * width / span;
        const RECT tick{x, cy + 8, x + 1, cy + 11};
        FillRect(dc, &tick, GetSysColorBrush(COLOR_BTNTEXT));
      }
    }
    // Scales the position to pixels: in a range of 0 to 10 on a channel 200 wide, position 3 lies
    // 60 pixels from the left end.
    const int x = channel.left + (st->position - st->min) * width / span;
    RECT thumb{x - 5, cy - 7, x + 6, cy + 7};
    FillRect(dc, &thumb, GetSysColorBrush(COLOR_BTNFACE));
    drawRaisedBorder(dc, thumb, false);
  }
}

// ---------------------------------------------------------------------------
// Progress bar

struct ProgressState {
  int low = 0;
  int high = 100;
  int position = 0;
  int step = 10;
};

void paintProgress(HWND h) {
  ControlPaint paint(h);
  if (!paint.ok()) {
    return;
  }
  HDC dc = paint.dc;
  RECT r = paint.rect;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  drawSunkenBorder(dc, r);
  InflateRect(&r, -2, -2);
  if (ProgressState* st = states<ProgressState>().get(h)) {
    const int span = std::max(1, st->high - st->low);
    // The range messages don't adjust the stored position, so it is clamped here before scaling.
    // With a range of 0 to 200, position 50 and 120 pixels inside the border, the bar is 30 pixels
    // long.
    const int filled = (std::clamp(st->position, st->low, st->high) - st->low) * (r.right - r.left) / span;
    const RECT bar{r.left, r.top, r.left + filled, r.bottom};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_HIGHLIGHT));
  }
}

} // namespace

LRESULT CALLBACK upDownProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return *common;
  }
  UpDownState* st = states<UpDownState>().get(h);
  switch (msg) {
  case WM_CREATE: {
    // The lookup above ran before this state existed, so this case works with the reference that
    // make returns.
    UpDownState& s = states<UpDownState>().make(h);
    if (styleOf(h) & UDS_AUTOBUDDY) {
      // Takes the sibling just before this window in the Z order, so the intended buddy has to be
      // there when the up-down is created.
      attachBuddy(h, s, GetWindow(h, GW_HWNDPREV));
    }
    return 0;
  }
  case WM_NCDESTROY: states<UpDownState>().erase(h); break;
  case UDM_SETRANGE:
    if (st) {
      // The upper limit is in the low word and the lower limit in the high word. Both are signed
      // 16-bit numbers, so the cast must come before widening or -1 would become 65535.
      st->upper = static_cast<int16_t>(LOWORD(lParam));
      st->lower = static_cast<int16_t>(HIWORD(lParam));
      st->position = clampToRange(*st, st->position);
    }
    return 0;
  case UDM_SETRANGE32:
    if (st) {
      // Here wParam carries the lower limit and lParam the upper. As with UDM_SETRANGE, the
      // position is clamped but the buddy's text isn't rewritten.
      st->lower = static_cast<int>(static_cast<intptr_t>(wParam));
      st->upper = static_cast<int>(lParam);
      st->position = clampToRange(*st, st->position);
    }
    return 0;
  case UDM_GETRANGE: return st ? MAKELONG(st->upper, st->lower) : 0;
  case UDM_GETRANGE32:
    if (st) {
      if (wParam) *reinterpret_cast<int*>(wParam) = st->lower;
      if (lParam) *reinterpret_cast<int*>(lParam) = st->upper;
    }
    return 0;
  case UDM_SETPOS:
  case UDM_SETPOS32: {
    if (!st) {
      return 0;
    }
    // The old value is the stored one; text typed into the buddy since then isn't read first.
    const int old = st->position;
    st->position = clampToRange(*st, msg == UDM_SETPOS ? static_cast<int16_t>(LOWORD(lParam))
                                                       : static_cast<int>(lParam));
    showInBuddy(h, *st);
    return old;
  }
  case UDM_GETPOS: {
    if (!st) {
      return MAKELONG(0, 1);
    }
    const bool ok = readBuddy(h, *st);
    // The position is in the low word, and a high word of 1 tells the caller that the buddy's text
    // was unusable and the number is the last good one.
    return MAKELONG(st->position, ok ? 0 : 1);
  }
  case UDM_GETPOS32: {
    if (!st) {
      return 0;
    }
    const bool ok = readBuddy(h, *st);
    if (lParam) *reinterpret_cast<BOOL*>(lParam) = ok ? FALSE : TRUE;
    return st->position;
  }
  case UDM_SETBUDDY:
    if (st) {
      const HWND old = st->buddy;
      attachBuddy(h, *st, static_cast<HWND>(wParam));
      return static_cast<LRESULT>(old);
    }
    return 0;
  case UDM_GETBUDDY: return st ? static_cast<LRESULT>(st->buddy) : 0;
  case VEL_UPDOWN_USER_SPIN:
    if (st) {
      // wParam is a signed step count, so negative values spin down.
      spin(h, *st, static_cast<int>(static_cast<intptr_t>(wParam)));
    }
    return 0;
  case WM_LBUTTONDOWN:
    if (st) {
      RECT r{};
      GetClientRect(h, &r);
      spin(h, *st, static_cast<int16_t>(HIWORD(lParam)) < r.bottom / 2 ? 1 : -1);
    }
    return 0;
  case WM_PAINT: paintUpDown(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

LRESULT CALLBACK trackBarProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return *common;
  }
  TrackState* st = states<TrackState>().get(h);
  switch (msg) {
  case WM_CREATE: states<TrackState>().make(h); return 0;
  case WM_NCDESTROY: states<TrackState>().erase(h); break;
  case TBM_GETPOS: return st ? st->position : 0;
  case TBM_GETRANGEMIN: return st ? st->min : 0;
  case TBM_GETRANGEMAX: return st ? st->max : 0;
  case TBM_SETPOS:
    if (st) {
      // std::clamp needs ordered limits, and setting one end alone can leave min above max. With
      // min 150 and max 100 the upper bound becomes 150 and the position lands there.
      st->position = std::clamp(static_cast<int>(lParam), st->min, std::max(st->min, st->max));
      InvalidateRect(h, nullptr, TRUE);
    }
    return 0;
  case TBM_SETRANGE:
  case TBM_SETRANGEMIN:
  case TBM_SETRANGEMAX:
    if (st) {
      if (msg == TBM_SETRANGE) {
        st->min = static_cast<int16_t>(LOWORD(lParam));
        st->max = static_cast<int16_t>(HIWORD(lParam));
      } else if (msg == TBM_SETRANGEMIN) {
        st->min = static_cast<int>(lParam);
      } else {
        st->max = static_cast<int>(lParam);
      }
      st->position = std::clamp(st->position, st->min, std::max(st->min, st->max));
      InvalidateRect(h, nullptr, TRUE);
    }
    return 0;
  case VEL_TRACKBAR_USER_SLIDE:
    // The path for user input: a disabled control ignores it, and unlike TBM_SETPOS it tells the
    // parent, first with the new position and then with the end of tracking.
    if (st && enabledChain(h)) {
      st->position = std::clamp(static_cast<int>(static_cast<intptr_t>(wParam)), st->min,
                                std::max(st->min, st->max));
      InvalidateRect(h, nullptr, TRUE);
      const UINT scroll = (styleOf(h) & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
      SendMessageW(GetParent(h), scroll, MAKEWPARAM(TB_THUMBPOSITION, static_cast<WORD>(st->position)),
                   static_cast<LPARAM>(h));
      SendMessageW(GetParent(h), scroll, MAKEWPARAM(TB_ENDTRACK, 0), static_cast<LPARAM>(h));
    }
    return 0;
  case WM_GETDLGCODE: return DLGC_WANTARROWS;
  case WM_PAINT: paintTrack(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

LRESULT CALLBACK progressProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto common = commonControlMessage(h, msg, wParam, lParam)) {
    return *common;
  }
  ProgressState* st = states<ProgressState>().get(h);
  // Ends the position messages: asks for a repaint and returns the position from before the
  // change.
  auto changed = [&](int old) {
    InvalidateRect(h, nullptr, TRUE);
    return static_cast<LRESULT>(old);
  };
  switch (msg) {
  case WM_CREATE: states<ProgressState>().make(h); return 0;
  case WM_NCDESTROY: states<ProgressState>().erase(h); break;
  case PBM_SETRANGE:
    if (st) {
      const LRESULT old = MAKELONG(st->low, st->high);
      st->low = static_cast<int16_t>(LOWORD(lParam));
      st->high = static_cast<int16_t>(HIWORD(lParam));
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    return 0;
  case PBM_SETRANGE32:
    if (st) {
      const LRESULT old = MAKELONG(st->low, st->high);
      st->low = static_cast<int>(static_cast<intptr_t>(wParam));
      st->high = static_cast<int>(lParam);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    return 0;
  case PBM_GETRANGE: return st ? (wParam ? st->low : st->high) : 0;
  case PBM_SETPOS:
    if (st) {
      const int old = st->position;
      st->position = std::clamp(static_cast<int>(static_cast<intptr_t>(wParam)), st->low, st->high);
      return changed(old);
    }
    return 0;
  case PBM_DELTAPOS:
    if (st) {
      const int old = st->position;
      st->position = std::clamp(st->position + static_cast<int>(static_cast<intptr_t>(wParam)), st->low, st->high);
      return changed(old);
    }
    return 0;
  case PBM_SETSTEP:
    if (st) {
      // No repaint here, because the step size isn't part of the picture.
      return std::exchange(st->step, static_cast<int>(static_cast<intptr_t>(wParam)));
    }
    return 0;
  case PBM_STEPIT:
    if (st) {
      const int old = st->position;
      st->position += st->step;
      // Passing the end wraps by the excess: with a range of 0 to 100, position 95 and step 10,
      // 105 becomes 5. Landing exactly on high stays there, so a full bar is shown.
      if (st->position > st->high) {
        st->position = st->low + (st->position - st->high);
      }
      return changed(old);
    }
    return 0;
  case PBM_GETPOS: return st ? st->position : 0;
  case WM_PAINT: paintProgress(h); return 0;
  default: break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

} // namespace vel::platform::dialogs
