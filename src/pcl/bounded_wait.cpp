// The encapsulator's bounded wait loop.
#include "pcl/bounded_wait.h"

#include "platform/clock.h"
#include "platform/windows.h"

namespace vel::pcl {

WaitEnd waitBounded(const std::function<bool()>& answered, const std::function<int32_t()>& yield,
                    DWORD limitMs, DWORD stepMs) {
  const DWORD start = GetTickCount();
  while (!answered()) {
    if (yield && yield() < 0)
      return WaitEnd::Cancelled;
    if (answered())
      return WaitEnd::Answered;
    // Unsigned difference: correct across a wrap of the tick count.
    if (GetTickCount() - start >= limitMs)
      return WaitEnd::TimedOut;
    Sleep(stepMs);
  }
  return WaitEnd::Answered;
}

} // namespace vel::pcl
