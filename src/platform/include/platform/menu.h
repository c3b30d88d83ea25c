// Menus and the help viewer of the stand-in.
//
// Menus: only the system menu of a window exists. GetSystemMenu gives the
// window's list of items (a standard list - restore, move, minimize,
// maximize, separator, close - made on first use); AppendMenuW, InsertMenuW,
// EnableMenuItem and the queries work on it. There is no menu on the screen:
// chooseSystemMenuItem stands for a person picking an item and sends the
// window WM_SYSCOMMAND with its id, but only for an item that is in the
// list and enabled. The list goes with its window.
//
// Help: WinHelpW opens no viewer; each request (window, file, command,
// data) is kept in a process-wide journal and written to the debug output.
//
// Thread-safety: every call may be made on any thread.
#pragma once

#include "platform/dialogs.h" // SC_*
#include "platform/win_types.h"

#include <string>
#include <vector>

#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u

#define HELP_CONTEXT 0x0001u
#define HELP_QUIT 0x0002u
#define HELP_INDEX 0x0003u
#define HELP_CONTENTS 0x0003u
#define HELP_FINDER 0x000Bu

// revert TRUE puts the standard list back and returns NULL.
HMENU GetSystemMenu(HWND hwnd, BOOL revert);
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// Before the item `position` (an id, or with MF_BYPOSITION an index; past
// the end appends).
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR text);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
// MF_ENABLED / MF_GRAYED / MF_DISABLED; the previous state, or -1 (as UINT)
// when there is no such item.
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags);
int GetMenuItemCount(HMENU menu);
// The id at a position; 0 for a separator, -1 (as UINT) when out of range.
UINT GetMenuItemID(HMENU menu, int position);
// The item's flags (MF_GRAYED, MF_SEPARATOR, ...), -1 (as UINT) when absent.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// The text copied (NUL-terminated, cut to size - 1), or its length when
// buffer is NULL; 0 when absent.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags);

BOOL WinHelpW(HWND hwnd, LPCWSTR helpFile, UINT command, ULONG_PTR data);

namespace vel::platform {

// A person picks the system-menu item `id` of the window: TRUE when the item
// is there and enabled and WM_SYSCOMMAND was sent.
BOOL chooseSystemMenuItem(HWND hwnd, UINT id);
// Drops the window's system menu (the window system calls this when it
// frees the window).
void forgetSystemMenu(HWND hwnd);

struct HelpRequest {
  HWND window;
  std::u16string file;
  UINT command;
  ULONG_PTR data;
};
std::vector<HelpRequest> helpRequests();
void clearHelpRequests();

} // namespace vel::platform
