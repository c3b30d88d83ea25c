// velwatch, the message monitor: shows the system's error and status
// messages as dialogs built from the message library velmsgs (texts,
// templates and bitmaps), reports the user's answer and starts the link
// program velbridge from a dialog's link buttons.
//
// A client opens a monitor under its name (MonUseMonitor), shows errors by
// a 32-bit MonitorErrorCode (MonDoError) and closes it (MonFreeMonitor).
// velmsgs is loaded with the first open record of a process and freed with
// the last. The monitor has no thread of its own: modeless dialogs run in
// the caller's message loop (route their messages with IsDialogMessage).
//
// MonitorErrorCode bits: 0-7 message number n (headline string 0x500 + n,
// text 0x400 + n); 8-15 number for the link program; 16-23 bitmap index i
// (bitmap 768 + i); 24-27 template index t (template 109 + t); 28 modal;
// 30 and 31 cleared on entry (30 is then set by MonDoError to relabel
// Cancel). Code 0 closes the client's dialog, 0x30000000 is ignored.
//
// Thread-safety: none; all records of a process are used from the thread
// that runs the dialogs.
#pragma once

#include "platform/windows.h"

#include <cstdint>

// Window messages.
#define UM_MON_ANSWER (WM_USER + 50) // posted to the owner: wParam = button id
#define UM_MON_DIALOG (WM_USER + 51) // sent to the owner: wParam = modeless dialog

// Dialog items of the error templates.
#define IDC_MON_BITMAP 520
#define IDC_MON_TEXT 521
#define IDC_MON_HEADLINE 522
#define IDC_MON_LINK_H 54
#define IDC_MON_LINK_T 55
#define IDC_MON_LINK_P 56

// Resource numbers of velmsgs.
#define IDS_MON_MEMORY_ERROR 1024
#define IDS_MON_MODEL_BASE 528
#define IDS_MON_CANCEL_LABEL 1616
#define IDS_MON_TEXT_BASE 0x400
#define IDS_MON_HEADLINE_BASE 0x500
#define IDD_MON_TEMPLATE_BASE 109
#define IDB_MON_BITMAP_BASE 768

using MonitorErrorCode = uint32_t;

inline constexpr MonitorErrorCode kMonModal = 0x10000000u;
inline constexpr MonitorErrorCode kMonRelabelCancel = 0x40000000u;
inline constexpr MonitorErrorCode kMonIgnored = 0x30000000u;
inline constexpr int kMonAlreadyShowing = 255;
inline constexpr int kMonSourceChars = 132;

inline constexpr unsigned MonMessageNumber(MonitorErrorCode c) {
  return c & 0xFFu;
}
inline constexpr unsigned MonLinkNumber(MonitorErrorCode c) {
  return (c >> 8) & 0xFFu;
}
inline constexpr unsigned MonBitmapIndex(MonitorErrorCode c) {
  return (c >> 16) & 0xFFu;
}
inline constexpr unsigned MonTemplateIndex(MonitorErrorCode c) {
  return (c >> 24) & 0xFu;
}

// One per open client name and one per open error dialog.
struct MonitorRecord {
  MonitorRecord* next = nullptr;
  ATOM atom = 0; // "velwatch:" + client name
  int32_t refCount = 0;
  HWND window = 0;              // the dialog of a dialog's record; 0 for a client
  MonitorErrorCode showing = 0; // code this client shows, 0 for none
  HWND modeless = 0;            // this client's modeless dialog
  // A dialog's record only:
  int16_t model = -1;
  MonitorErrorCode code = 0;
  uint16_t line = 0;
  WCHAR file[kMonSourceChars] = {};
  HWND owner = 0; // receives UM_MON_ANSWER (modeless)
  HBITMAP bitmap = nullptr;
  HFONT font = nullptr;
  HBRUSH brush = nullptr; // one per dialog, so closing one never deletes another's
  bool isDialog = false;
};

// Creation parameter of an error dialog.
struct ErrorDialogData {
  int16_t model = -1;
  MonitorErrorCode code = 0;
  uint16_t line = 0;
  WCHAR file[kMonSourceChars] = {}; // cut to 131 characters
  HWND owner = 0;                   // 0 for a modal dialog
};

extern "C" {
// The record of that client (count + 1) or a new one (count 1); NULL when
// velmsgs cannot be loaded (after the memory-error box).
VEL_EXPORT MonitorRecord* MonUseMonitor(const WCHAR* client);
// Remaining count; 0 for NULL (or for a record that went with its window).
VEL_EXPORT int32_t MonFreeMonitor(MonitorRecord* record);
// Modal: the id of the button that ended the dialog, 255 when that code is
// already showing, 0 when the template cannot be loaded. Modeless: 255 when
// the record holds a dialog afterwards, else 0. Code 0: 1 (dialog closed).
VEL_EXPORT int32_t MonDoError(MonitorRecord* record, MonitorErrorCode code, int line, int model,
                              HWND owner, const WCHAR* file, int flag);
// Caption and text up to 0xFFFF are string ids of velmsgs. The message-box
// result, 0 when a string cannot be loaded.
VEL_EXPORT int32_t MonDoMessage(MonitorRecord* record, const WCHAR* caption, const WCHAR* text,
                                UINT flags);
// Characters loaded from velmsgs (0 when missing or no library).
VEL_EXPORT int32_t MonLoadString(MonitorRecord* record, UINT id, WCHAR* buffer, int size);
// Locked template 109.. of velmsgs, or NULL.
VEL_EXPORT const DLGTEMPLATE* MonLoadTemplate(MonitorRecord* record, UINT id);
// Bitmap 768 + bits 16-23 of the code, or NULL. The caller deletes it.
VEL_EXPORT HBITMAP MonLoadErrorBitmap(void* unused, MonitorErrorCode code);
// Starts "velbridge.EXE <letter><number> <model>"; 0, or -2803.
VEL_EXPORT int32_t MonDoFerritLink(WCHAR letter, int number, int16_t model);

VEL_EXPORT INT_PTR ErrorDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
VEL_EXPORT BOOL ErrOnInitDialog(HWND dialog, HWND unused, ErrorDialogData* data);
VEL_EXPORT void ErrOnCommand(HWND dialog, int id, LPARAM unused1, UINT unused2);
// `type` is the control type (WM_CTLCOLORMSGBOX + type is the message).
VEL_EXPORT HBRUSH ErrOnCtlColor(HWND dialog, HDC dc, HWND control, int type);
VEL_EXPORT void ErrOnDrawItem(HWND dialog, const DRAWITEMSTRUCT* item);
}

namespace velwatch {
// Records of this process, for tests (newest first).
int recordCount();
// The dialog record of a window, or NULL.
MonitorRecord* recordOfWindow(HWND dialog);
} // namespace velwatch
