// vel demo: runs the furthest stage of the package built so far on an
// embedded default, and says which stage that is.
#include "command.h"

#include "platform/windows.h"

#include <cstdio>

namespace {

int runDemo(const std::vector<std::string_view>&) {
  std::printf("vel demo: printing is not built yet; the furthest stage is the operating-system "
              "stand-in.\n");
  SetLastError(ERROR_SUCCESS);
  std::printf("stand-in loaded: last error %u\n", GetLastError());
  return 0;
}

VelCommandRegistration g_demo({"demo", "", "run the furthest stage built so far on a built-in sample",
                               runDemo});

} // namespace
