// The texture figures tell line screens from isotropic noise.
#include "quality.h"

#include <gtest/gtest.h>

using namespace vel::halftone_quality;

namespace {

template <class Ink>
DyeOutput pattern(uint32_t n, Ink ink) {
  DyeOutput d;
  d.dye = {kDyeKHigh, 2, 600, 600};
  d.widthPixels = n;
  d.widthBytes = n / 8;
  d.rows = n;
  d.planes.assign(1, std::vector<uint8_t>(size_t{n} * n / 8, 0));
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      if (ink(x, y)) {
        d.planes[0][size_t{y} * d.widthBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return d;
}

} // namespace

TEST(Texture, AnisotropyAtThePrincipalFrequencySeesLineScreens) {
  constexpr uint32_t n = 128;
  // Diagonal lines two pixels wide at half coverage, and white noise of the
  // same coverage.
  const DyeOutput lines = pattern(n, [](uint32_t x, uint32_t y) { return (x + y) / 2 % 2 == 0; });
  uint32_t state = 1;
  const DyeOutput noise = pattern(n, [&state](uint32_t, uint32_t) {
    state = state * 214013u + 2531011u;
    return ((state >> 16) & 1u) != 0;
  });
  const Spectrum l = powerSpectrum(lines, 0, 0, n, coverage(lines, 0, 0, n, n));
  const Spectrum w = powerSpectrum(noise, 0, 0, n, coverage(noise, 0, 0, n, n));
  EXPECT_GT(l.ringAnisotropy, 8.0);
  EXPECT_LT(w.ringAnisotropy, 2.0);
  EXPECT_GT(w.ringAnisotropy, 1.0);
}
