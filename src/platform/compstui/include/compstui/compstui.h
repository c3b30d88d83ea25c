// The common property-sheet UI of the stand-in ("compstui.DLL").
//
// CommonPropertySheetUIW runs a driver's sheet callback: INIT (the driver
// adds its pages through pfnComPropSheet), GET_INFO_HEADER (title, icon),
// then shows the sheet as a modal dialog whose caption is the title, with
// the pages as child dialogs (each made from its template, with the
// PROPSHEETPAGEW and a PSPINFO behind it as the WM_INITDIALOG parameter)
// and OK and Cancel buttons. Nobody sits in front of it: a dialog script
// for the caption (platform/dialogs.h) changes the pages' controls and
// answers; without one the sheet is cancelled. OK sends PSN_APPLY to every
// page, then SET_RESULT with CPSUI_OK to the callback; Cancel sends
// PSN_RESET and SET_RESULT with CPSUI_CANCEL. DESTROY ends it.
#pragma once

#include "platform/printer_ui.h"

#include <string_view>
#include <vector>

extern "C" VEL_EXPORT LONG CommonPropertySheetUIW(HWND parent, PFNPROPSHEETUI callback, LPARAM parameter,
                                                  DWORD* result);

namespace vel::compstui {

// The page windows of a sheet dialog, in the order they were added (for
// scripts and snapshots).
VEL_EXPORT std::vector<HWND> sheetPages(HWND sheet);
// Shows one page (the others hidden), as choosing its tab does: the page
// gets PSN_SETACTIVE.
VEL_EXPORT void showPage(HWND sheet, size_t index);

// A program's main window made of pages: a modeless sheet dialog with the
// caption `title` and window style `style`, its pages created from their
// records as in CommonPropertySheetUIW (page 0 shown) but without OK and
// Cancel. `hook` sees every message of the sheet first (WM_INITDIALOG after
// the pages exist, WM_NCDESTROY last); when it answers true, *result is the
// message's result. NULL when a page record is refused or the window cannot
// be made (the hook may refuse WM_INITDIALOG by destroying the window).
using SheetHook = bool (*)(void* data, HWND sheet, UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result);
VEL_EXPORT HWND createModelessSheet(HWND parent, std::u16string_view title, DWORD style,
                                    const std::vector<PROPSHEETPAGEW>& pages, SheetHook hook, void* hookData);
// The index of the page shown, SIZE_MAX for none or no sheet.
VEL_EXPORT size_t activePage(HWND sheet);

} // namespace vel::compstui
