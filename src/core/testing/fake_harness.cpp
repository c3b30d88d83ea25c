// A recording test-hook library: THDRImageHeader logs its arguments and
// answers the configured result for the configured number of calls.
#include "core/device_context.h"
#include "testing/fake_log.h"
#include "testing/fake_neighbours.h"

#include <mutex>
#include <string>

namespace {
using fakes::g_lock;
int32_t g_result = 0;
// Calls that still get g_result; at zero the hook answers 0.
int32_t g_times = 0;
} // namespace

extern "C" __attribute__((visibility("default"))) int32_t THDRImageHeader(
    DeviceContext*, BITMAP_OBJ*, WORD xres, WORD yres, WORD firstRow, int32_t draw, int32_t log,
    int32_t firstPage) {
  // Held for the whole call, so the log is appended to directly: record would lock the same
  // non-recursive mutex again.
  std::lock_guard<std::mutex> lock(g_lock);
  fakes::g_log += "THDRImageHeader " + std::to_string(xres) + "x" + std::to_string(yres) + " row " +
           std::to_string(firstRow) + " draw " + std::to_string(draw) + " log " +
           std::to_string(log) + " first " + std::to_string(firstPage) + "\n";
  // With times 2 and result -2400, two calls answer -2400 and the third answers 0.
  if (g_times > 0) {
    --g_times;
    return g_result;
  }
  return 0;
}

// FakeReset calls this with g_lock held, so it must not lock.
void fakes::onReset() {
  g_result = 0;
  g_times = 0;
}

extern "C" __attribute__((visibility("default"))) void FakeSet(const char* slot, int32_t value) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Every other slot name sets the result, which has no effect until times is above zero.
  if (std::string(slot) == "THDRImageHeader.times") {
    g_times = value;
  } else {
    g_result = value;
  }
}
