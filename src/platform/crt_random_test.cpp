#include "platform/crt_random.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<int32_t> draws(uint32_t seed, int n) {
  vel::platform::crtSrand(seed);
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(vel::platform::crtRand());
  return out;
}

// The run-time library's published sequence, and one state per thread: a
// thread drawing beside another does not move the other's sequence.
TEST(CrtRandom, PublishedSequencePerThread) {
  EXPECT_EQ(draws(1, 3), (std::vector<int32_t>{41, 18467, 6334}));
  const std::vector<int32_t> alone = draws(7, 2000);
  std::vector<int32_t> first, second;
  std::thread a([&] { first = draws(7, 2000); });
  std::thread b([&] { second = draws(12345, 2000); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, draws(12345, 2000));
  std::thread fresh([&] { first = {vel::platform::crtRand()}; });
  fresh.join();
  EXPECT_EQ(first, std::vector<int32_t>{41}) << "a new thread starts from seed 1";
}

} // namespace
