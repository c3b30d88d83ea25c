// vel demo: runs the furthest stage of the package built so far on an
// embedded default, and says which stage that is.
#include "command.h"
#include "printer_models.h"

#include "core/vp_capabilities.h"

#include "platform/windows.h"

#include <cstdio>
#include <string>

namespace {

// Prints what the platform layer reports about system, processor and folders, then opens the
// capability file of each known printer model and asks it for one print mode and the Letter
// format. Nothing is printed on a printer and no arguments are read. The models are independent of
// each other: one that fails is reported or passed over and the loop goes on, so the command
// returns 0 in any case.
int runDemo(const std::vector<std::string_view>&) {
  namespace vp = vel::platform;
  std::printf("vel demo: the stand-in's answers and what the model capability files offer "
              "(vel print-raster prints an image through the package).\n");
  OSVERSIONINFOW version{};
  // GetVersionExW tells the structure's version by this field, so it must be set before the call.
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
  // wsprintfW gets no buffer size; the short word and two numbers stay well below the 128
  // characters of line.
  wsprintfW(line, u"%s %lu, tick %lu", u"process", GetCurrentProcessId(), GetTickCount());
  std::printf("  wsprintf           %s\n", vp::narrowUtf8(line).c_str());

  for (const PrinterModel& m : knownPrinterModels()) {
    // Widens the name one char at a time without decoding, which is right for plain ASCII file
    // names only.
    const std::u16string file(m.file.begin(), m.file.end());
    int32_t rc = 0;
    VPCapabilities caps(u"FILE:", u"demo", file.c_str(), &rc);
    // The constructor reports through rc, and a negative value means the object must not be
    // queried.
    if (rc < 0) {
      std::printf("  model %-18s capability file %s unreadable (%d)\n", m.name.c_str(),
                  m.file.c_str(), rc);
      continue;
    }
    GetPrintModeParams params;
    params.setMediaType(QM_MEDIA_PLAIN);
    params.setPageColorMetric(5);
    params.setAvailablePens(0);
    params.setOutputQuality(QM_QUALITY_NORMAL);
    PrintMode mode{};
    PAPERFORMAT letter{};
    // Both calls return 0 on success. The format is only asked for once a mode was found, and if
    // either call fails the model gets no line at all.
    if (caps.GetPrintMode(&mode, params) == 0 &&
        caps.GetPaperFormat(&letter, 0x80000000, 0, 300, 300, 1, 0, 0) == 0) {
      // The printable size is the sheet less its margins: a width of 2550 dots with 75 on the left
      // and 75 on the right would show as 2400.
      std::printf("  model %-18s %s: normal colour mode with %u dyes, black %ux%u, colour %ux%u dpi; "
                  "Letter printable %ux%u dots at 300 dpi\n",
                  m.name.c_str(), m.file.c_str(), mode.DyeCount(), mode.Resolution1().x,
                  mode.Resolution1().y, mode.Resolution2().x, mode.Resolution2().y,
                  letter.width - letter.minLeft - letter.minRight,
                  letter.length - letter.minTop - letter.minBottom);
    }
  }
  return 0;
}

VelCommandRegistration g_demo({"demo", "", "run the furthest stage built so far on a built-in sample",
                               runDemo});

} // namespace
