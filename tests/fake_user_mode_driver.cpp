// A user-mode driver for the spooler tests: each write is copied to the
// job's printer handle while the driver holds the "WritePrinter" mutex, and
// the driver notes how many bytes had reached the port by then.
#include "base/named_objects.h"
#include "platform/folders.h"
#include "platform/spooler.h"

#include <filesystem>
#include <string>

namespace {

struct FakeJob {
  HANDLE printer;
};

uint64_t g_portBytesSeen = 0;

// Bytes in the port's output temporaries ("held.prn.part-...").
uint64_t portBytes() {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vel::platform::stateFolder() / "ports", ec)) {
    if (e.path().filename().string().rfind("held.prn.part-", 0) == 0) {
      n += e.file_size(ec);
    }
  }
  return n;
}

} // namespace

VEL_EXPORT HANDLE DrvSplStartDoc(HANDLE printer, DWORD) { return new FakeJob{printer}; }

VEL_EXPORT BOOL DrvSplWritePrinter(HANDLE job, LPVOID data, DWORD length, LPDWORD written) {
  CSMutex mutex(u"WritePrinter");
  if (mutex.Aquire() != 0) {
    return FALSE;
  }
  DWORD n = 0;
  const BOOL ok = WritePrinter(static_cast<FakeJob*>(job)->printer, data, length, &n);
  g_portBytesSeen = portBytes();
  mutex.Release();
  *written = ok ? length : 0;
  return ok;
}

VEL_EXPORT void DrvSplClose(HANDLE job) { delete static_cast<FakeJob*>(job); }

VEL_EXPORT uint64_t FakePortBytesSeen() { return g_portBytesSeen; }
