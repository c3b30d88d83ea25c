// The encapsulator's waits (a status response before special paper, pages
// still pending before the first-page pen check, the pen check itself) as
// one loop that always ends: on the answer, when a yield reports the job
// cancelled (a negative result), or when its time limit on the replaceable
// clock has passed.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <functional>

namespace vel::pcl {

enum class WaitEnd { Answered, Cancelled, TimedOut };

// Limits of the encapsulator's waits, in milliseconds of the clock.
inline constexpr DWORD kStatusResponseLimitMs = 60'000;
inline constexpr DWORD kPendingPagesLimitMs = 120'000;
inline constexpr DWORD kWaitStepMs = 20;

// Checks `answered` first and after every step; a step is `yield` (the
// core's TvnYield) followed by a Sleep of `stepMs`. Ends at the first
// negative yield result (Cancelled) or once `limitMs` have passed since the
// start (TimedOut).
WaitEnd waitBounded(const std::function<bool()>& answered, const std::function<int32_t()>& yield,
                    DWORD limitMs, DWORD stepMs = kWaitStepMs);

} // namespace vel::pcl
