// The shell's part of the stand-in: files dropped on a window and the
// "print" verb.
//
// A drop is a handle that WM_DROPFILES carries in wParam (sent in the
// process that owns the window; a handle does not cross processes). The
// stand-in has no file associations: ShellExecuteW asks the verb handler a
// program installed, and without one answers SE_ERR_NOASSOC (31).
//
// Thread-safety: drops may be made and read on any thread; the verb handler
// is called on the thread that calls ShellExecuteW.
#pragma once

#include "platform/win_types.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

VEL_DECLARE_HANDLE(HDROP);

#define SE_ERR_FNF 2
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// Sets or clears WS_EX_ACCEPTFILES.
void DragAcceptFiles(HWND hwnd, BOOL accept);
// index 0xFFFFFFFF: the number of files. Otherwise the characters of file
// `index` copied (NUL-terminated, cut to size - 1), or its length when
// buffer is NULL; 0 for a bad handle or index.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);
// Frees the drop; the handle is then invalid.
void DragFinish(HDROP drop);
// A value above 32 on success, else the error (SE_ERR_*).
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show);

namespace vel::platform {

// What a drop of these files on a window hands it (freed by DragFinish).
HDROP makeDrop(const std::vector<std::u16string>& files);
// ShellExecuteW's answer for (verb, file): above 32 for success, else an
// SE_ERR_* code. An empty handler removes it.
using ShellVerbHandler = std::function<int(std::u16string_view verb, std::u16string_view file)>;
void setShellVerbHandler(ShellVerbHandler handler);

} // namespace vel::platform
