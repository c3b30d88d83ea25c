// The window system's clock (see window_clock.h).
#include "window_clock.h"

namespace vel::platform::detail {

uint64_t clockNowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace vel::platform::detail
