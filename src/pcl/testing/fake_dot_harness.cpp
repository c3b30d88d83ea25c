// A test-hook library for the encapsulator's tests: every load, unload and
// dot-count call is appended as a line to "dot_harness.log" in the state
// folder, which outlives the library between a job's loads.
#include "pcl/dot_count_log.h"
#include "platform/folders.h"
#include "platform/module.h"

#include <fstream>
#include <string>
#include <type_traits>

namespace {

void note(const std::string& line) {
  std::ofstream(vel::platform::stateFolder() / "dot_harness.log", std::ios::app) << line << '\n';
}

} // namespace

extern "C" __attribute__((visibility("default"))) BOOL VelDllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    note("load");
  else if (reason == DLL_PROCESS_DETACH)
    note("unload");
  return 1;
}

// "dots d0 .. d17 overlaps o0 .. o17 flags a b c components n"
extern "C" __attribute__((visibility("default"))) void THDRPrintDotCountMetrics(
    int32_t* dots, int32_t dotEntries, int32_t* overlaps, int32_t, int32_t blackMultiLevel,
    int32_t colourMultiLevel, int32_t colourCoarser, uint32_t components) {
  std::string line = "dots";
  for (int32_t i = 0; i < dotEntries; ++i)
    line += " " + std::to_string(dots[i]);
  line += " overlaps";
  for (int32_t i = 0; i < dotEntries; ++i)
    line += " " + std::to_string(overlaps[i]);
  line += " flags " + std::to_string(blackMultiLevel) + " " + std::to_string(colourMultiLevel) + " " +
          std::to_string(colourCoarser) + " components " + std::to_string(components);
  note(line);
}

static_assert(std::is_same_v<decltype(&THDRPrintDotCountMetrics), vel::pcl::THDRPrintDotCountMetricsFunction>);
