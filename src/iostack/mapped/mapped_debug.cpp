// The debug log of the shared-memory manager.
#include "mapped_debug.h"

#include "platform/windows.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace vel::mapped {
namespace {

// Atomic, so initMemDebug() can replace the mask while other threads test it in memDebug().
std::atomic<uint32_t> g_mask{kDebugErrors};

constexpr size_t kMaxMessage = 1024;

} // namespace

// A missing key reads as 0, which switches off even the error messages that the initial mask lets
// through.
void initMemDebug() {
  g_mask = static_cast<uint32_t>(GetPrivateProfileIntA("DebugMsg", "QMVMEM32", 0, "veldefaults.ini"));
}

uint32_t memDebugMask() { return g_mask.load(); }

void memDebug(uint32_t mask, const char* format, ...) {
  if ((mask & g_mask.load()) == 0) {
    return;
  }
  // One byte more than the limit leaves room for the terminator; vsnprintf() cuts longer messages.
  char message[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  auto path = vel::platform::resolveInStateFolder("C:\\mapmem.txt");
  if (!path) {
    return;
  }
  // The log is a plain file of our own; a link in its place is not followed.
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(*path, ec))) {
    return;
  }
  std::FILE* f = std::fopen(path->c_str(), "ab");
  if (f == nullptr) {
    return;
  }
  std::time_t now = std::time(nullptr);
  // The preset line break stands in when localtime_r() fails, so the message still starts on a
  // line of its own, behind the tab.
  char when[64] = "\n";
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y\n", &local);
  }
  std::fprintf(f, "0x%lX/0x%lX @ %s\t%s", static_cast<unsigned long>(GetCurrentProcessId()),
               static_cast<unsigned long>(GetCurrentThreadId()), when, message);
  std::fclose(f);
}

} // namespace vel::mapped
