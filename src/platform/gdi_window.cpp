// Window DCs and painting: GetDC and BeginPaint give DCs over the backing
// surface of the top-level window, placed and clipped to the window; the
// snapshot lends its own DCs to BeginPaint while it repaints a window.
#include "dialog_internal.h"
#include "gdi_window.h"

#include <unordered_map>

namespace vel::platform::gdi {

namespace {

// Borrowed, not owned: the map must stay alive until lendPaintDcs(nullptr) ends the loan. Being
// thread-local, a loan is seen only by BeginPaint on the thread that made it.
thread_local std::unordered_map<HWND, HDC>* t_paintDcs = nullptr;

DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)); }

// Rectangles that do not meet give an empty result, never a negative size: {0,0,10,10} with
// {20,0,30,10} has left 20 and right 10, so right is raised to 20.
RECT intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

} // namespace

// Climbs from the window to its top-level ancestor, adding up each child's offset in its parent. A
// child at (10,20) in a parent that lies at (5,5) on the top-level window gets origin (15,25). A
// top-level window skips the loop and keeps origin (0,0).
Placement placementOf(HWND hwnd) {
  Placement p;
  RECT r{};
  GetWindowRect(hwnd, &r);
  p.clip = RECT{0, 0, r.right - r.left, r.bottom - r.top};
  HWND cur = hwnd;
  int guard = 0;
  // A child style without a parent ends the climb, and the guard ends it after 1000 levels should
  // the parent links form a loop.
  while ((styleOf(cur) & WS_CHILD) && GetParent(cur) != 0 && guard++ < 1000) {
    RECT cr{};
    GetWindowRect(cur, &cr);
    p.origin.x += cr.left;
    p.origin.y += cr.top;
    // The clip must move into the parent's coordinates before it is cut to the parent's size. A
    // 50x30 child at (90,10) in a 100x100 parent becomes {90,10,140,40}, then {90,10,100,40}.
    OffsetRect(&p.clip, cr.left, cr.top);
    cur = GetParent(cur);
    RECT pr{};
    GetWindowRect(cur, &pr);
    p.clip = intersect(p.clip, RECT{0, 0, pr.right - pr.left, pr.bottom - pr.top});
  }
  p.top = cur;
  RECT tr{};
  GetWindowRect(cur, &tr);
  p.topSize = SIZE{tr.right - tr.left, tr.bottom - tr.top};
  return p;
}

HDC dcForWindow(HWND hwnd) {
  const Placement p = placementOf(hwnd);
  return createSurfaceDC(p.top, p.topSize, p.origin, p.clip);
}

void lendPaintDcs(std::unordered_map<HWND, HDC>* dcs) { t_paintDcs = dcs; }

} // namespace vel::platform::gdi

using namespace vel::platform::gdi;

HDC GetDC(HWND hwnd) {
  if (hwnd == 0) {
    // The screen: a memory DC with a colour bitmap.
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, CreateBitmap(1, 1, 1, 32, nullptr));
    return dc;
  }
  if (!IsWindow(hwnd)) {
    return nullptr;
  }
  return dcForWindow(hwnd);
}

// Placement uses the window's own corner as its client origin, so both calls draw from the same
// point.
HDC GetWindowDC(HWND hwnd) { return GetDC(hwnd); }

int ReleaseDC(HWND, HDC dc) {
  // A memory DC is taken to be GetDC's screen DC, so its bitmap goes too. The bitmap must be
  // fetched while the DC still exists, and is deleted once no DC has it selected.
  if (GetObjectType(dc) == OBJ_MEMDC) {
    HGDIOBJ bitmap = GetCurrentObject(dc, OBJ_BITMAP);
    DeleteDC(dc);
    DeleteObject(bitmap);
    return 1;
  }
  return DeleteDC(dc) ? 1 : 0;
}

// fRestore serves as the ownership mark between this call and EndPaint, so the caller must hand
// the structure back unchanged.
HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
  if (paint == nullptr || !IsWindow(hwnd)) {
    return nullptr;
  }
  *paint = PAINTSTRUCT{};
  HDC dc = nullptr;
  if (t_paintDcs != nullptr) {
    auto it = t_paintDcs->find(hwnd);
    if (it != t_paintDcs->end()) {
      dc = it->second;
      paint->fRestore = TRUE; // lent: EndPaint leaves it alone
    }
  }
  if (dc == nullptr) {
    dc = dcForWindow(hwnd);
  }
  paint->hdc = dc;
  // No invalid region is kept, so the area to paint is the whole client area.
  GetClientRect(hwnd, &paint->rcPaint);
  // The window procedure runs here, before the caller gets the DC, so the background lies beneath
  // whatever is drawn next. A nonzero answer means it was erased.
  paint->fErase = SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
  if (paint == nullptr || paint->hdc == nullptr) {
    return FALSE;
  }
  if (!paint->fRestore) {
    DeleteDC(paint->hdc);
  }
  return TRUE;
}

// Pixels only exist in snapshots, which repaint everything; invalidation
// has nothing to keep.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) { return hwnd == 0 || IsWindow(hwnd); }
BOOL ValidateRect(HWND hwnd, const RECT*) { return hwnd == 0 || IsWindow(hwnd); }
BOOL UpdateWindow(HWND hwnd) { return IsWindow(hwnd); }
BOOL RedrawWindow(HWND hwnd, const RECT*, HRGN, UINT) { return hwnd == 0 || IsWindow(hwnd); }

// Draws up to two one-pixel rings inside a copy of the rectangle. EDGE_RAISED on {0,0,10,10} puts
// the outer ring on that border and the inner one on {1,1,9,9}.
BOOL DrawEdge(HDC dc, LPRECT rect, UINT edge, UINT flags) {
  if (rect == nullptr) {
    return FALSE;
  }
  // Outer then inner ring: raised rings are light on the top-left, sunken
  // ones dark.
  struct Ring {
    UINT raised, sunken;
    int light, dark;
  };
  const Ring rings[2] = {{BDR_RAISEDOUTER, BDR_SUNKENOUTER, COLOR_3DLIGHT, COLOR_3DDKSHADOW},
                         {BDR_RAISEDINNER, BDR_SUNKENINNER, COLOR_BTNHIGHLIGHT, COLOR_BTNSHADOW}};
  RECT r = *rect;
  for (int i = 0; i < 2; ++i) {
    const bool raised = edge & rings[i].raised;
    const bool sunken = edge & rings[i].sunken;
    if (!raised && !sunken) {
      // A ring that was not asked for does not shrink the rectangle, so an inner ring alone lies
      // on the outermost pixels.
      continue;
    }
    int topLeft = raised ? rings[i].light : rings[i].dark;
    int bottomRight = raised ? rings[i].dark : rings[i].light;
    // Sunken rings replace the colours picked above; if a ring has both its bits set, sunken wins.
    if (i == 0 && sunken) {
      topLeft = COLOR_BTNSHADOW;
      bottomRight = COLOR_BTNHIGHLIGHT;
    } else if (i == 1 && sunken) {
      topLeft = COLOR_3DDKSHADOW;
      bottomRight = COLOR_3DLIGHT;
    }
    HBRUSH tl = GetSysColorBrush(topLeft), br = GetSysColorBrush(bottomRight);
    if (flags & BF_TOP) {
      const RECT e{r.left, r.top, r.right, r.top + 1};
      FillRect(dc, &e, tl);
    }
    if (flags & BF_LEFT) {
      const RECT e{r.left, r.top, r.left + 1, r.bottom};
      FillRect(dc, &e, tl);
    }
    // Bottom and right come after top and left, so they take the two shared corners.
    if (flags & BF_BOTTOM) {
      const RECT e{r.left, r.bottom - 1, r.right, r.bottom};
      FillRect(dc, &e, br);
    }
    if (flags & BF_RIGHT) {
      const RECT e{r.right - 1, r.top, r.right, r.bottom};
      FillRect(dc, &e, br);
    }
    InflateRect(&r, -1, -1);
  }
  return TRUE;
}

// Adds the window's place on the top-level surface to that surface's place on the screen: with
// origin (15,25) and the top-level window at (100,50), client (0,0) becomes (115,75).
BOOL ClientToScreen(HWND hwnd, LPPOINT point) {
  if (point == nullptr || !IsWindow(hwnd)) {
    return FALSE;
  }
  const Placement p = placementOf(hwnd);
  RECT tr{};
  GetWindowRect(p.top, &tr);
  point->x += p.origin.x + tr.left;
  point->y += p.origin.y + tr.top;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, LPPOINT point) {
  if (point == nullptr || !IsWindow(hwnd)) {
    return FALSE;
  }
  const Placement p = placementOf(hwnd);
  RECT tr{};
  GetWindowRect(p.top, &tr);
  point->x -= p.origin.x + tr.left;
  point->y -= p.origin.y + tr.top;
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
  if (points == nullptr) {
    return 0;
  }
  // A null window stands for the screen and keeps offset (0,0); so does an invalid one, because
  // ClientToScreen then leaves the point alone.
  POINT a{0, 0}, b{0, 0};
  if (from != 0) {
    ClientToScreen(from, &a);
  }
  if (to != 0) {
    ClientToScreen(to, &b);
  }
  for (UINT i = 0; i < count; ++i) {
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
  // The shift is packed with x in the low word and y in the high one; a negative shift keeps its
  // 16-bit two's complement form, so -3 is stored as 0xFFFD.
  return MAKELONG(static_cast<WORD>(a.x - b.x), static_cast<WORD>(a.y - b.y));
}
