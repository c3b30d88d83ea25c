// The clock the window system runs on: message times, timers, send and
// input-idle timeouts all follow the stand-in's replaceable clock
// (platform/clock.h), so tests advance time instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace vel::platform::detail {

// Milliseconds on the stand-in's clock.
uint64_t clockNowMs();

// How long a wait may block before it looks at the clock again, for a
// deadline on the clock (0: none) and a wait that must also look at other
// things (`poll`, e.g. whether a peer process still lives).
std::chrono::milliseconds waitSlice(uint64_t deadline, bool poll);

// Makes every advance of a virtual clock wake the threads waiting in their
// queues, so timers fire as soon as a test moves time (once per process).
void watchClock();

} // namespace vel::platform::detail
