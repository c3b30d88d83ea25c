// Drawing shared by the status program's windows, and the percentage bar.
#include "panel_drawing.h"

#include "platform/window.h"

#include <cstdio>
#include <string>

namespace velpanel {

// Paints with GDI what the program's windows have in common and implements the QMVStatusMeter
// window class. The drawing functions work on the caller's device context, put back the objects
// they select and delete those they create; PaintMeter, however, leaves its text colours and
// alignment set. The GiveNormalFont functions instead hand a new font over to the caller. Meter
// messages arrive in meterProc, which keeps range and position in two process-wide variables and
// paints through PaintMeter.
void DrawEtchedFrame(HDC dc, const RECT& r) {
  HPEN grey = CreatePen(PS_SOLID, 1, RGB(0x80, 0x80, 0x80));
  HPEN white = CreatePen(PS_SOLID, 1, RGB(0xFF, 0xFF, 0xFF));
  HGDIOBJ old = SelectObject(dc, grey);
  MoveToEx(dc, r.left, r.bottom - 2, nullptr);
  LineTo(dc, r.left, r.top);
  LineTo(dc, r.right - 1, r.top);
  MoveToEx(dc, r.left + 1, r.bottom - 2, nullptr);
  LineTo(dc, r.right - 2, r.bottom - 2);
  LineTo(dc, r.right - 2, r.top);
  SelectObject(dc, white);
  MoveToEx(dc, r.left, r.bottom - 1, nullptr);
  LineTo(dc, r.right - 1, r.bottom - 1);
  // LineTo leaves out its end point, so aiming at top - 1 makes the white column reach the top row
  // itself.
  LineTo(dc, r.right - 1, r.top - 1);
  MoveToEx(dc, r.left + 1, r.bottom - 3, nullptr);
  LineTo(dc, r.left + 1, r.top + 1);
  LineTo(dc, r.right - 2, r.top + 1);
  // The pens have to be out of the device context before they are deleted.
  SelectObject(dc, old);
  DeleteObject(grey);
  DeleteObject(white);
}

void DrawEtchedLine(HWND dialog, HDC dc) {
  RECT c{};
  GetClientRect(dialog, &c);
  // Multiplying before dividing keeps the integer result exact to the pixel: a client height of
  // 200 gives y = 170, with the white line at 171.
  const int y = c.top + (c.bottom - c.top) * 85 / 100;
  HPEN grey = CreatePen(PS_SOLID, 1, RGB(0x80, 0x80, 0x80));
  HPEN white = CreatePen(PS_SOLID, 1, RGB(0xFF, 0xFF, 0xFF));
  HGDIOBJ old = SelectObject(dc, grey);
  MoveToEx(dc, c.left + 5, y, nullptr);
  LineTo(dc, c.right - 5, y);
  SelectObject(dc, white);
  MoveToEx(dc, c.left + 5, y + 1, nullptr);
  LineTo(dc, c.right - 5, y + 1);
  SelectObject(dc, old);
  DeleteObject(grey);
  DeleteObject(white);
}

void DrawCentredBitmap(HDC dc, const RECT& r, HBITMAP bitmap) {
  BITMAP info{};
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) {
    return;
  }
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // A 40-pixel bitmap in a 100-pixel rectangle starts 30 pixels in. A larger one is not clipped:
  // 60 pixels in 40 start at -10 and overhang both sides equally.
  const int x = r.left + (r.right - r.left - info.bmWidth) / 2;
  const int y = r.top + (r.bottom - r.top - info.bmHeight) / 2;
  BitBlt(dc, x, y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
  // A bitmap can be selected into only one device context at a time, so the caller's bitmap is
  // released before the memory context goes.
  SelectObject(memory, old);
  DeleteDC(memory);
}

void DrawImageButton(const DRAWITEMSTRUCT& item, HICON icon, HBITMAP bitmap) {
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(COLOR_BTNFACE));
  // The bitmap wins when both are given; with neither, the button stays an empty face.
  if (bitmap != nullptr) {
    DrawCentredBitmap(item.hDC, item.rcItem, bitmap);
  } else if (icon != nullptr) {
    const int cx = (item.rcItem.left + item.rcItem.right) / 2;
    const int cy = (item.rcItem.top + item.rcItem.bottom) / 2;
    DrawIcon(item.hDC, cx - 16, cy - 16, icon);
  }
}

namespace {

HFONT normalCopyOf(HWND window) {
  auto* font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
  LOGFONTW lf{};
  if (font == nullptr || GetObjectW(font, sizeof lf, &lf) == 0) {
    return nullptr;
  }
  // Only the weight changes; face, height and the other attributes are those of the window's font.
  lf.lfWeight = 400;
  return CreateFontIndirectW(&lf);
}

} // namespace

HFONT GiveNormalFont(HWND window) {
  HFONT normal = normalCopyOf(window);
  // Walks the direct children only, not windows nested inside them. WM_SETFONT does not pass
  // ownership, so the returned font must outlive its use by the controls. FALSE means no redraw is
  // requested.
  for (HWND c = GetWindow(window, GW_CHILD); normal != nullptr && c != 0; c = GetWindow(c, GW_HWNDNEXT)) {
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(normal), FALSE);
  }
  return normal;
}

HFONT GiveNormalFont(HWND window, std::initializer_list<int> controls) {
  // The font is created even when the list is empty, so the caller has one to delete in that case
  // too.
  HFONT normal = normalCopyOf(window);
  for (int id : controls) {
    if (normal != nullptr) {
      SendDlgItemMessageW(window, id, WM_SETFONT, reinterpret_cast<WPARAM>(normal), FALSE);
    }
  }
  return normal;
}

void CentreOnDesktop(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  // A 400 x 300 window on a 1024 x 768 screen goes to (312, 234). SWP_NOSIZE makes the two zeros
  // for the size count for nothing.
  SetWindowPos(window, 0, (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - (r.bottom - r.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

bool LowColourDisplay() {
  // The static initialiser runs once, so a later change of display mode goes unnoticed. A nearest
  // red of 239 is off by 16 and still passes; 238 is off by 17 and makes the display low-colour.
  static const bool low = [] {
    HDC dc = GetDC(0);
    const COLORREF near = GetNearestColor(dc, RGB(255, 0, 0));
    ReleaseDC(0, dc);
    auto off = [](int a, int b) { return (a > b ? a - b : b - a) > 16; };
    return off(GetRValue(near), 255) || off(GetGValue(near), 0) || off(GetBValue(near), 0);
  }();
  return low;
}

namespace {

// One range and one position for every meter of the process.
int16_t g_meterRange = 0;
int16_t g_meterPosition = 0;

LRESULT CALLBACK meterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case kMeterSetRange:
    // Only 16 signed bits are kept: 40000 would become -25536, so ranges and positions have to
    // stay within 32767.
    g_meterRange = static_cast<int16_t>(wParam);
    InvalidateRect(window, nullptr, FALSE);
    // Paints before the message returns, so the bar moves even while its thread is busy. Only this
    // window is repainted; another meter shows the shared values at its next paint.
    UpdateWindow(window);
    return 0;
  case kMeterGetRange:
    return g_meterRange;
  case kMeterSetPosition:
    g_meterPosition = static_cast<int16_t>(wParam);
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
    return 0;
  case kMeterGetPosition:
    return g_meterPosition;
  case WM_GETDLGCODE:
    return DLGC_STATIC;
  case WM_ERASEBKGND:
    // Claims the background as erased. PaintMeter covers the whole client area with its two opaque
    // rectangles, so erasing first would only flicker.
    return 1;
  case WM_PAINT: {
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(window, &ps);
    RECT c{};
    GetClientRect(window, &c);
    // The replacement is stored, not just painted: after the first paint with range 0,
    // kMeterGetRange answers 1.
    if (g_meterRange == 0) {
      g_meterRange = 1;
      g_meterPosition = 0;
    }
    PaintMeter(dc, c, g_meterRange, g_meterPosition);
    EndPaint(window, &ps);
    return 0;
  }
  default:
    return DefWindowProcW(window, message, wParam, lParam);
  }
}

} // namespace

BOOL InitUIMeter(HINSTANCE instance) {
  WNDCLASSW existing{};
  if (GetClassInfoW(nullptr, u"QMVStatusMeter", &existing)) {
    return TRUE;
  }
  WNDCLASSW wc{};
  // CS_GLOBALCLASS lets other modules of the process create the control. The redraw styles repaint
  // it fully on resizing, as both the label and the split depend on the size.
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = meterProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = u"QMVStatusMeter";
  return RegisterClassW(&wc) != 0 ? TRUE : FALSE;
}

void PaintMeter(HDC dc, const RECT& client, int16_t range, int16_t position) {
  if (range == 0) {
    range = 1;
    position = 0;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", position * 100 / range);
  std::u16string label(text, text + std::char_traits<char>::length(text));
  const int width = client.right - client.left;
  // With range 200, position 50 and a width of 120, the label is "25%" and the filled part 30
  // pixels wide. The position is not limited here, so callers keep it within 0..range.
  const int filled = client.left + position * width / range;
  SIZE x{};
  GetTextExtentPoint32W(dc, u"X", 1, &x);
  const int ty = client.top + (client.bottom - client.top - x.cy) / 2;
  const int tx = client.left + width / 2;
  SetTextAlign(dc, TA_CENTER | TA_TOP);
  RECT done{client.left, client.top, filled, client.bottom};
  RECT rest{filled, client.top, client.right, client.bottom};
  SetTextColor(dc, GetSysColor(COLOR_WINDOW));
  SetBkColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  // The same label is drawn twice at the same place, each time clipped to one part and with the
  // colours swapped. A digit on the boundary therefore changes colour in its middle.
  ExtTextOutW(dc, tx, ty, ETO_CLIPPED | ETO_OPAQUE, &done, label.c_str(), static_cast<UINT>(label.size()), nullptr);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  ExtTextOutW(dc, tx, ty, ETO_CLIPPED | ETO_OPAQUE, &rest, label.c_str(), static_cast<UINT>(label.size()), nullptr);
}

namespace {

void FillWith(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  // Happens in normal use: at 0 percent the done part has no width, at 100 the rest has none.
  if (right <= left || bottom <= top) {
    return;
  }
  HBRUSH brush = CreateSolidBrush(colour);
  const RECT r{left, top, right, bottom};
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

} // namespace

void PaintMinimizedIcon(HDC dc, HICON icon, int percent) {
  if (icon != nullptr) {
    DrawIcon(dc, 0, 0, icon);
  }
  if (percent < 0) {
    return;
  }
  percent = percent > 100 ? 100 : percent;
  constexpr int top = kIconSize - kIconStripHeight, bottom = kIconSize, right = kIconSize;
  // The order settles the corners: white comes after grey, so the bottom-left and top-right pixels
  // end up white.
  FillWith(dc, 0, top, right, top + 1, RGB(0x60, 0x60, 0x60));       // top
  FillWith(dc, 0, top, 1, bottom, RGB(0x60, 0x60, 0x60));             // left
  FillWith(dc, 0, bottom - 1, right, bottom, RGB(0xFF, 0xFF, 0xFF));  // bottom
  FillWith(dc, right - 1, top, right, bottom, RGB(0xFF, 0xFF, 0xFF)); // right
  FillWith(dc, 1, top + 1, right - 1, bottom - 1, RGB(0xC0, 0xC0, 0xC0));
  // Inside the grey line: the done part black, the rest light grey.
  constexpr int inLeft = 2, inRight = right - 2;
  // The inside spans x from 2 to 30, 28 pixels. At 50 percent done is 2 + 14 = 16: black covers
  // columns 2 to 15, light grey 16 to 29.
  const int done = inLeft + (inRight - inLeft) * percent / 100;
  FillWith(dc, inLeft, top + 2, done, bottom - 2, RGB(0, 0, 0));
  FillWith(dc, done, top + 2, inRight, bottom - 2, RGB(0xD8, 0xD8, 0xD8));
}

} // namespace velpanel
