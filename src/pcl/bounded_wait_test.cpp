// The encapsulator's waits end on the answer, on cancel and on their limit,
// all on the virtual clock.
#include "pcl/bounded_wait.h"

#include "platform/clock.h"
#include "platform/windows.h"

#include <gtest/gtest.h>

namespace vel::pcl {
namespace {

TEST(BoundedWait, EndsOnTheAnswerOnCancelAndOnItsLimit) {
  vel::platform::ScopedVirtualClock clock;
  struct Case {
    const char* name;
    int answerAfterYields; // -1: never
    int cancelAtYield;     // -1: never
    WaitEnd expected;
    DWORD minimumMs, maximumMs; // clock time the wait took
  };
  const Case cases[] = {
      {"answered before any step", 0, -1, WaitEnd::Answered, 0, 0},
      {"answered after three yields", 3, -1, WaitEnd::Answered, 40, 40},
      {"cancelled by the fifth yield", -1, 5, WaitEnd::Cancelled, 80, 80},
      // A missing status window used to cost 30 x 2000 ms, an unanswered
      // response forever: now the limit ends it.
      {"never answered", -1, -1, WaitEnd::TimedOut, kStatusResponseLimitMs,
       kStatusResponseLimitMs + kWaitStepMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int yields = 0;
    const DWORD start = GetTickCount();
    const WaitEnd end = waitBounded(
        [&] { return c.answerAfterYields >= 0 && yields >= c.answerAfterYields; },
        [&] { return ++yields == c.cancelAtYield ? -6 : 0; }, kStatusResponseLimitMs);
    EXPECT_EQ(end, c.expected);
    const DWORD took = GetTickCount() - start;
    EXPECT_GE(took, c.minimumMs);
    EXPECT_LE(took, c.maximumMs);
  }
}

} // namespace
} // namespace vel::pcl
