// The C run-time library's pseudo-random generator (srand and rand), with its
// published arithmetic: state' = state * 214013 + 2531011 (modulo 2^32), each
// draw answering (state' >> 16) & 0x7FFF. Each thread has its own state,
// seeded with 1 until it seeds it. The state lives in this library, which is
// never unloaded, as the run-time library's does: modules that are loaded and
// unloaded by name keep no thread-local state of their own.
#pragma once

#include <cstdint>

namespace vel::platform {

void crtSrand(uint32_t seed);
int32_t crtRand();

} // namespace vel::platform
