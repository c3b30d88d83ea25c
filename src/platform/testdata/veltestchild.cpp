// veltestchild: a program for the process tests. It writes what it was
// started with to "child-<pid>.txt" in the state folder:
//   arg=<each argument, argv[0] first>
//   show=<the show value or none>
//   cmdline=<GetCommandLineW>
//   cwd=<the working directory>
// then exits with the code of an argument "exit=N" (0 otherwise), or waits
// to be killed when an argument is "hang".
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/strings.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  std::ofstream out(vel::platform::stateFolder() / ("child-" + std::to_string(::getpid()) + ".txt"));
  int code = 0;
  bool hang = false;
  for (int i = 0; i < argc; ++i) {
    out << "arg=" << argv[i] << "\n";
    std::string a = argv[i];
    if (a.rfind("exit=", 0) == 0) {
      code = std::atoi(a.c_str() + 5);
    } else if (a == "hang") {
      hang = true;
    }
  }
  STARTUPINFOW si{};
  GetStartupInfoW(&si);
  if ((si.dwFlags & STARTF_USESHOWWINDOW) != 0) {
    out << "show=" << si.wShowWindow << "\n";
  } else {
    out << "show=none\n";
  }
  const WCHAR* line = GetCommandLineW();
  out << "cmdline=" << vel::platform::narrowUtf8(std::u16string_view(line, vel::platform::wideLength(line))) << "\n";
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    out << "cwd=" << cwd << "\n";
  }
  out.close();
  while (hang) {
    ::pause();
  }
  return code;
}
