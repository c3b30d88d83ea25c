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

} // namespace vel::compstui
