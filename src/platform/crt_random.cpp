/*
 * Steps a per-thread linear congruential state and returns its bits 16 to 30, so seed 1 first
 * gives 41.
 */
#include "platform/crt_random.h"

namespace vel::platform {
namespace {

thread_local uint32_t t_state = 1;

} // namespace

void crtSrand(uint32_t seed) { t_state = seed; }

int32_t crtRand() {
  t_state = t_state * 214013u + 2531011u;
  return static_cast<int32_t>((t_state >> 16) & 0x7FFF);
}

} // namespace vel::platform
