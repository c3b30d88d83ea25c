// What the status program's windows draw alike (private to velpanel): the
// etched frame and line, pictures centred in owner-drawn controls, the
// image buttons of the pages, fonts of normal weight, the low-colour test,
// and the percentage bar QMVStatusMeter.
#pragma once

#include "platform/dialogs.h"
#include "platform/gdi.h"

namespace velpanel {

// Grey (0x808080) lines top and left, white ones bottom and right.
void DrawEtchedFrame(HDC dc, const RECT& r);
// The procedure dialogs' line at 85% of the client height, 5 pixels in from
// each side: grey over white.
void DrawEtchedLine(HWND dialog, HDC dc);
// The bitmap centred in r, copied unchanged; nothing for NULL.
void DrawCentredBitmap(HDC dc, const RECT& r, HBITMAP bitmap);
// An owner-drawn image button: the button face, then the bitmap centred or
// the 32 x 32 icon with its top-left corner 16 pixels left of and above the
// centre.
void DrawImageButton(const DRAWITEMSTRUCT& item, HICON icon, HBITMAP bitmap);

// A normal-weight (400) copy of the window's font, given to every control;
// the caller deletes it. NULL when the window has no font.
HFONT GiveNormalFont(HWND window);
// The same font on the listed controls only.
HFONT GiveNormalFont(HWND window, std::initializer_list<int> controls);

// Moves the window to the middle of the screen.
void CentreOnDesktop(HWND window);

// A display that cannot show pure red within 16 of each channel; decided
// once per process.
bool LowColourDisplay();

// The minimized main window's picture: the icon at (0, 0) and, for a
// percentage of 0..100 (none when negative), a progress strip over the icon's
// bottom 8 pixels - a sunken frame (0x606060 top and left, white bottom and
// right), a 0xC0C0C0 line inside it, the done part black and the rest light
// grey.
void PaintMinimizedIcon(HDC dc, HICON icon, int percent);
inline constexpr int kIconSize = 32;
inline constexpr int kIconStripHeight = 8;

// Registers the window class "QMVStatusMeter" (TRUE when it exists already
// or was registered). The meter's messages: WM_USER set range = wParam,
// WM_USER + 1 get range, WM_USER + 2 set position = wParam, WM_USER + 3 get
// position; setting either repaints at once. Range and position are kept
// once per process for every meter.
BOOL InitUIMeter(HINSTANCE instance);
inline constexpr UINT kMeterSetRange = WM_USER;
inline constexpr UINT kMeterGetRange = WM_USER + 1;
inline constexpr UINT kMeterSetPosition = WM_USER + 2;
inline constexpr UINT kMeterGetPosition = WM_USER + 3;
// The meter's picture in a client area of that size (for its painting and
// its tests): "%d%%" centred, inverted over the filled part.
void PaintMeter(HDC dc, const RECT& client, int16_t range, int16_t position);

} // namespace velpanel
