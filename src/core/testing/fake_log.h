// The call log and the C entries (FakeLog, FakeReset) a test double
// library shares with the tests; included by exactly one file of each library.
#pragma once

#include <mutex>
#include <string>

namespace fakes {

// Internal to each library: the encapsulator and the harness keep logs apart.

static std::mutex g_lock;
static std::string g_log;
static std::string g_snapshot;

[[maybe_unused]] static void record(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_log += call;
  g_log += '\n';
}

// The library's own settings are cleared by its onReset.
void onReset();

} // namespace fakes

extern "C" __attribute__((visibility("default"))) const char* FakeLog() {
  std::lock_guard<std::mutex> lock(fakes::g_lock);
  fakes::g_snapshot = fakes::g_log;
  return fakes::g_snapshot.c_str();
}

extern "C" __attribute__((visibility("default"))) void FakeReset() {
  std::lock_guard<std::mutex> lock(fakes::g_lock);
  fakes::g_log.clear();
  fakes::onReset();
}
