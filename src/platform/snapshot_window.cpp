// Snapshots of windows: a top-level window and its children painted afresh
// into its backing surface, framed with a caption bar, as an image or PNG.
#include "dialog_internal.h"
#include "gdi_window.h"

#include <vector>

namespace vel::platform {

namespace {

DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)); }

// Paints a window and then its children, parent first, each through its own DC. captureWindow
// passes the map that it has lent with lendPaintDcs.
void paintTree(HWND hwnd, bool isTop, std::unordered_map<HWND, HDC>& dcs) {
  // A hidden child ends the walk for its whole subtree, while the top window is painted even when
  // hidden.
  if (!isTop && !(styleOf(hwnd) & WS_VISIBLE)) {
    return;
  }
  HDC dc = gdi::dcForWindow(hwnd);
  if (dc == nullptr) {
    return;
  }
  dcs[hwnd] = dc;
  SendMessageW(hwnd, WM_PAINT, 0, 0);
  // The entry stands in the lent map while the window handles WM_PAINT, and goes before the DC is
  // deleted so that the map holds no dead DC.
  dcs.erase(hwnd);
  DeleteDC(dc);
  if (isTop && IsIconic(hwnd)) {
    return; // a minimized window shows only what it paints itself
  }
  // The children are listed first because a paint handler may create, destroy or reorder windows,
  // which would upset a walk along the sibling chain. IsWindow then skips those that have gone.
  std::vector<HWND> children;
  for (HWND c = GetWindow(hwnd, GW_CHILD); c != 0; c = GetWindow(c, GW_HWNDNEXT)) {
    children.push_back(c);
  }
  for (HWND c : children) {
    if (IsWindow(c)) {
      paintTree(c, false, dcs);
    }
  }
}

} // namespace

Image captureWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) {
    return {};
  }
  const gdi::Placement p = gdi::placementOf(hwnd);
  // A child's handle leads to a picture of its whole top-level window.
  const HWND top = p.top;
  std::unordered_map<HWND, HDC> dcs;
  gdi::lendPaintDcs(&dcs);
  paintTree(top, true, dcs);
  // The map is a local of this function, so the loan must end before any return.
  gdi::lendPaintDcs(nullptr);
  HBITMAP surface = surfaceBitmap(top);
  if (surface == nullptr) {
    return {};
  }
  const DWORD style = styleOf(top);
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a plain border
  // alone is no caption.
  const bool caption = (style & WS_CAPTION) == WS_CAPTION;
  const int border = caption || (style & (WS_DLGFRAME | WS_THICKFRAME)) ? 3 : (style & WS_BORDER) ? 1 : 0;
  const int bar = caption ? GetSystemMetrics(SM_CYCAPTION) : 0;
  // With a caption, a bar of 20 and a surface of 200 x 100, the image is 206 wide and 100 + 6 + 20
  // = 126 high.
  const int w = p.topSize.cx + 2 * border, h = p.topSize.cy + 2 * border + bar;

  HDC out = CreateCompatibleDC(nullptr);
  HBITMAP image = CreateBitmap(std::max(1, w), std::max(1, h), 1, 32, nullptr);
  HGDIOBJ oldImage = SelectObject(out, image);
  RECT all{0, 0, w, h};
  FillRect(out, &all, GetSysColorBrush(COLOR_BTNFACE));
  if (border >= 3) {
    DrawEdge(out, &all, EDGE_RAISED, BF_RECT);
  } else if (border == 1) {
    FrameRect(out, &all, GetSysColorBrush(COLOR_WINDOWFRAME));
  }
  if (caption) {
    // The bottom edge is exclusive and one short: with border 3 and bar 20 it fills rows 3 to 21,
    // row 22 keeps the face colour, and the contents start at row 23.
    RECT barRect{border, border, w - border, border + bar - 1};
    FillRect(out, &barRect, GetSysColorBrush(COLOR_ACTIVECAPTION));
    LOGFONTW lf{};
    lf.lfHeight = -11;
    lf.lfWeight = FW_BOLD;
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ oldFont = SelectObject(out, font);
    SetTextColor(out, GetSysColor(COLOR_CAPTIONTEXT));
    SetBkMode(out, TRANSPARENT);
    RECT text{barRect.left + 4, barRect.top, barRect.right - 20, barRect.bottom};
    const std::u16string title = dialogs::windowText(top);
    DrawTextW(out, title.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    if (style & WS_SYSMENU) {
      RECT close{barRect.right - 16, barRect.top + 2, barRect.right - 2, barRect.bottom - 2};
      FillRect(out, &close, GetSysColorBrush(COLOR_BTNFACE));
      DrawEdge(out, &close, EDGE_RAISED, BF_RECT);
      SetTextColor(out, GetSysColor(COLOR_BTNTEXT));
      DrawTextW(out, u"x", 1, &close, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    // The font must be out of the DC before it is deleted; the bitmaps below follow the same
    // order.
    SelectObject(out, oldFont);
    DeleteObject(font);
  }
  HDC src = CreateCompatibleDC(nullptr);
  HGDIOBJ oldSrc = SelectObject(src, surface);
  BitBlt(out, border, border + bar, p.topSize.cx, p.topSize.cy, src, 0, 0, SRCCOPY);
  SelectObject(src, oldSrc);
  DeleteDC(src);
  SelectObject(out, oldImage);
  DeleteDC(out);
  Image result = imageOfBitmap(image);
  DeleteObject(image);
  return result;
}

bool snapshotWindow(HWND hwnd, const std::filesystem::path& path) {
  const Image img = captureWindow(hwnd);
  // A failed capture is an empty image, and then no file is touched.
  return img.width > 0 && writePng(img, path);
}

} // namespace vel::platform
