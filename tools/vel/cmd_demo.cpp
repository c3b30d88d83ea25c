// vel demo: runs the furthest stage of the package built so far on an
// embedded default, and says which stage that is.
#include "command.h"

#include "platform/windows.h"

#include <cstdio>
#include <string>

namespace {

int runDemo(const std::vector<std::string_view>&) {
  namespace vp = vel::platform;
  std::printf("vel demo: printing is not built yet; the furthest stage is the operating-system "
              "stand-in. Its answers:\n");
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(&version)) {
    std::printf("  operating system   Windows NT %u.%u build %u, %s\n", version.dwMajorVersion,
                version.dwMinorVersion, version.dwBuildNumber,
                vp::narrowUtf8(version.szCSDVersion).c_str());
  }
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  std::printf("  processor          x86 type %u, MMX %s, floating point %s\n", si.dwProcessorType,
              IsProcessorFeaturePresent(PF_MMX_INSTRUCTIONS_AVAILABLE) ? "yes" : "no",
              (vp::cpuid(1).edx & vp::kCpuidFeatureFpu) != 0 ? "yes" : "no");
  std::printf("  library folder     %s\n", vp::packageLibFolder().c_str());
  std::printf("  program folder     %s\n", vp::packageBinFolder().c_str());
  std::printf("  data folder        %s\n", vp::packageDataFolder().c_str());
  std::printf("  state folder       %s\n", vp::stateFolder().c_str());
  std::printf("  windows folder     %s\n", vp::windowsFolder().c_str());
  std::printf("  runtime folder     %s\n", vp::runtimeFolder().c_str());
  WCHAR line[128];
  wsprintfW(line, u"%s %lu, tick %lu", u"process", GetCurrentProcessId(), GetTickCount());
  std::printf("  wsprintf           %s\n", vp::narrowUtf8(line).c_str());
  return 0;
}

VelCommandRegistration g_demo({"demo", "", "run the furthest stage built so far on a built-in sample",
                               runDemo});

} // namespace
