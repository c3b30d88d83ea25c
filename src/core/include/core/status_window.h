// What the printer side and the status program share about the status
// program's windows: the messages posted to them, the class name of the
// status dialog, and where the status program records the dialog of each
// printer (velpanel.INI, section "TboxWndHandles", key printer + "," +
// port, a 4-byte window id).
#pragma once

#include "platform/win_types.h"

#include <string>
#include <string_view>

// Posted by the core to the window registered with EnableTraps.
inline constexpr UINT UM_DSM_TRAP = 1030;
// Posted to a printer's status dialog: the job is over, the dialog may close.
inline constexpr UINT UM_DSM_CLOSE = 1031;
// Posted to a printer's status dialog when a page starts; wParam = pages of
// the job counted so far, lParam 0.
inline constexpr UINT UM_DSM_PAGEBEGIN = 1044;

// The window class the status program registers for a printer's status
// dialog. A window id read from the settings is only posted to when the
// window is alive and of this class, so a stale or foreign id gets nothing.
inline constexpr const WCHAR* kStatusDialogClass = u"VelPanelStatusDialog";

inline constexpr const WCHAR* kStatusHandlesFile = u"velpanel.INI";
inline constexpr const WCHAR* kStatusHandlesSection = u"TboxWndHandles";

// The key of a printer's status dialog in "TboxWndHandles": model name + ","
// + port, the port without its trailing ':'. The status program that writes
// it and the printer side that reads it both build it here.
inline std::u16string_view PortWithoutColon(std::u16string_view port) {
  if (!port.empty() && port.back() == u':') {
    port.remove_suffix(1);
  }
  return port;
}

inline std::u16string StatusHandlesKey(std::u16string_view model, std::u16string_view port) {
  std::u16string key(model);
  key += u',';
  key += PortWithoutColon(port);
  return key;
}
