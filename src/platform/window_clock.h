// The clock the window system runs on: message times, timers, send and
// input-idle timeouts. One place, so it follows the stand-in's replaceable
// clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace vel::platform::detail {

// Milliseconds on the stand-in's clock.
uint64_t clockNowMs();

// The longest a wait with a deadline blocks before it looks at the clock
// again: a replaced clock may jump without waking anybody.
inline constexpr std::chrono::milliseconds kClockPollSlice{5};

} // namespace vel::platform::detail
