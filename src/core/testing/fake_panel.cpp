// A status program that records how it was started: its arguments (one a
// line) and the show value, in "fake_panel.txt" of the state folder.
#include "platform/folders.h"
#include "platform/process.h"

#include <fstream>

int main(int argc, char** argv) {
  STARTUPINFOW info{};
  info.cb = sizeof info;
  GetStartupInfoW(&info);
  std::ofstream out(vel::platform::stateFolder() / "fake_panel.txt.tmp");
  for (int i = 1; i < argc; ++i) {
    out << argv[i] << '\n';
  }
  out << "show " << ((info.dwFlags & STARTF_USESHOWWINDOW) != 0 ? int(info.wShowWindow) : -1) << '\n';
  out.close();
  std::error_code ec;
  std::filesystem::rename(vel::platform::stateFolder() / "fake_panel.txt.tmp",
                          vel::platform::stateFolder() / "fake_panel.txt", ec);
  return 0;
}
