// The cable test on a worker thread.
#include "status/cable_test_run.h"

#include "platform/module.h"
#include "platform/window.h"

#include <atomic>

namespace velpanel {
namespace {

// The progress callback carries no context: one test runs at a time, and
// this is its window.
std::atomic<HWND> g_progressWindow{0};

void postProgress(unsigned step, unsigned total) {
  PostMessageW(g_progressWindow.load(), UM_CABLE_PROGRESS, step, static_cast<LPARAM>(total));
}

} // namespace

// Destroying a std::thread that is still joinable ends the program, so wait for the worker here.
CableTestRun::~CableTestRun() {
  Join();
}

bool CableTestRun::Start(HWND window, const std::u16string& port, const std::u16string& printer,
                         CableTestEntry entry) {
  // The first test covers this object, which stays taken until Join even after its test ended; the
  // second covers a test started by another object.
  if (m_worker.joinable() || g_progressWindow.load() != 0) {
    return false;
  }
  // Set before the thread exists, because the first progress call may come at once.
  g_progressWindow = window;
  m_worker = std::thread([window, port, printer, entry] {
    int32_t result = -16;
    HMODULE module = nullptr;
    CableTestEntry run = entry;
    if (run == nullptr) {
      module = LoadLibraryW(u"velwiring.DLL");
      if (module != nullptr) {
        run = reinterpret_cast<CableTestEntry>(GetProcAddress(module, "CableTest"));
      }
    }
    if (run != nullptr) {
      result = run(port.c_str(), printer.c_str(), 0, postProgress, 0);
    }
    if (module != nullptr) {
      FreeLibrary(module);
    }
    // Cleared before the done message goes out, so a window that answers it with Join can call
    // Start again.
    g_progressWindow = 0;
    // Going through uint32_t keeps a negative result in 32 bits: -16 travels as 0xFFFFFFF0, and
    // the receiver casts back to int32_t.
    PostMessageW(window, UM_CABLE_DONE, static_cast<WPARAM>(static_cast<uint32_t>(result)), 0);
  });
  return true;
}

void CableTestRun::Join() {
  if (m_worker.joinable()) {
    m_worker.join();
  }
}

} // namespace velpanel
