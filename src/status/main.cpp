// velpanel: the status program of the printer package.
#include "status/panel_app.h"

#include "platform/process.h"
#include "platform/window.h"

int main() {
  STARTUPINFOW si{};
  GetStartupInfoW(&si);
  const int show = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 ? si.wShowWindow : SW_SHOWNORMAL;
  const WCHAR* line = GetCommandLineW();
  return velpanel::RunStatusProgram(velpanel::CommandLineTail(line != nullptr ? line : u""), show);
}
