// The cable test of the status program, run off the user-interface thread:
// its 250 transfers with reads of up to 6 s each would otherwise stop the
// window answering. Progress and the end are posted to a window:
//   UM_CABLE_PROGRESS  wParam = step, lParam = total
//   UM_CABLE_DONE      wParam = the test's result (int32), -16 when the
//                      cable-test module or its entry is missing
#pragma once

#include "platform/win_types.h"

#include <string>
#include <thread>

namespace velpanel {

inline constexpr UINT UM_CABLE_PROGRESS = 0x8000 + 35;
inline constexpr UINT UM_CABLE_DONE = 0x8000 + 36;

using CableTestProgress = void (*)(unsigned step, unsigned total);
using CableTestEntry = int32_t (*)(const WCHAR* port, const WCHAR* printer, DWORD reserved,
                                   CableTestProgress progress, DWORD reserved2);

class CableTestRun {
public:
  ~CableTestRun();
  // False when a test runs already. entry NULL: "CableTest" of velwiring.DLL.
  bool Start(HWND window, const std::u16string& port, const std::u16string& printer,
             CableTestEntry entry = nullptr);
  // Waits for the worker (after UM_CABLE_DONE arrived, at once).
  void Join();
  bool Running() const { return m_worker.joinable(); }

private:
  std::thread m_worker;
};

} // namespace velpanel
