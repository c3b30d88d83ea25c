// The measurements.
#include "quality.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vel::halftone_quality {

// Reduces halftoned dye planes to figures and turns them back into a viewable picture. This
// function sets the common ink scale, with level 2 of a four-level dye counting as 2/3 and codes
// above the top level held at 1. Coverage averages that scale, the spectrum transforms it after
// subtracting the mean, and the print rendering uses it to dim light. Dot distances and plane
// overlap ask only whether a pixel is inked, so a light level counts there as much as a full one.
// The functions keep no state between calls and only read the planes.
double inkAt(const DyeOutput& dye, uint32_t x, uint32_t y) {
  const uint32_t level = dye.level(x, y);
  if (dye.dye.levels <= 2) {
    return level != 0 ? 1.0 : 0.0;
  }
  const double top = dye.dye.levels == 8 ? 7.0 : dye.dye.levels - 1.0;
  return std::min(1.0, level / top);
}

// The rectangle is half-open and clipped to the plane, and the mean is taken over the pixels
// actually visited. A rectangle wholly outside gives 0.
double coverage(const DyeOutput& dye, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  double sum = 0;
  uint64_t n = 0;
  for (uint32_t y = y0; y < y1 && y < dye.rows; ++y) {
    for (uint32_t x = x0; x < x1 && x < dye.widthPixels; ++x) {
      sum += inkAt(dye, x, y);
      ++n;
    }
  }
  return n == 0 ? 0 : sum / double(n);
}

namespace {

// In-place radix-2 forward transform without scaling; the caller divides. The size must be a power
// of 2, because both the index reversal and the doubling of len depend on it.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Reorders the input by bit-reversed index. j follows i by adding one from the top bit down: for
  // n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j moves each pair once; without
  // that test the second visit would undo the first.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / double(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        // Both values are read before either slot is written, as the two results replace them in
        // place.
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

} // namespace

// Transforms the region in two dimensions, then sorts the power of every frequency but zero into
// rings, directions and wedges in one pass. The region must lie inside the plane, since the pixels
// are read without clipping.
Spectrum powerSpectrum(const DyeOutput& dye, uint32_t x0, uint32_t y0, uint32_t n, double coverageValue) {
  std::vector<std::vector<std::complex<double>>> grid(n, std::vector<std::complex<double>>(n));
  const double mean = coverage(dye, x0, y0, x0 + n, y0 + n);
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      grid[y][x] = inkAt(dye, x0 + x, y0 + y) - mean;
    }
  }
  // A two-dimensional transform is the one-dimensional one along the rows and then along the
  // columns of that result. Columns are copied out and back because fft works on one contiguous
  // vector.
  for (auto& row : grid) {
    fft(row);
  }
  std::vector<std::complex<double>> column(n);
  for (uint32_t x = 0; x < n; ++x) {
    for (uint32_t y = 0; y < n; ++y) {
      column[y] = grid[y][x];
    }
    fft(column);
    for (uint32_t y = 0; y < n; ++y) {
      grid[y][x] = column[y];
    }
  }
  Spectrum s;
  const uint32_t bins = n / 2;
  std::vector<double> sum(bins, 0), peak(bins, 0);
  std::vector<uint32_t> count(bins, 0);
  double total = 0, low = 0, axes = 0, diagonals = 0;
  constexpr uint32_t kDirections = 16;
  double direction[kDirections] = {};
  // Principal frequency of a blue-noise pattern of this coverage, cycles a pixel.
  const double g = std::clamp(coverageValue, 0.01, 0.99);
  // Above half coverage the unprinted pixels are the sparse ones, so 0.25 and 0.75 both give 0.5.
  // The clamp on g keeps the result at 0.1 or more for a blank or solid region.
  const double principal = std::sqrt(g <= 0.5 ? g : 1 - g);
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t u = 0; u < n; ++u) {
      if (u == 0 && v == 0) {
        continue;
      }
      // Indices from n / 2 up stand for negative frequencies: with n = 256, u = 255 is -1/256.
      // Without the fold they would land in the wrong rings.
      const double fu = (u < n / 2 ? double(u) : double(u) - n) / n;
      const double fv = (v < n / 2 ? double(v) : double(v) - n) / n;
      const double radius = std::sqrt(fu * fu + fv * fv);
      // Dividing by the pixel count makes the mean power of uncorrelated pixels equal their
      // variance, whatever n is.
      const double power = std::norm(grid[v][u]) / (double(n) * n);
      // With n = 256 a radius of 0.1 falls in bin 25. The corners of the square reach a radius of
      // about 0.707, past the last ring, and are gathered into it.
      const uint32_t bin = std::min<uint32_t>(bins - 1, static_cast<uint32_t>(radius * 2 * bins));
      sum[bin] += power;
      peak[bin] = std::max(peak[bin], power);
      ++count[bin];
      total += power;
      if (radius < principal / 2) {
        low += power;
      }
      if (radius >= principal / 2 && radius <= principal * 1.5) {
        // Real input: (u, v) and (-u, -v) carry the same power, so the
        // directions span half a turn.
        double angle = std::atan2(fv, fu);
        if (angle < 0) {
          angle += std::numbers::pi;
        }
        // An angle of -45 degrees becomes 135 above and falls in sector 12. The remainder brings
        // an angle of exactly half a turn back to sector 0.
        const auto sector = static_cast<uint32_t>(angle / std::numbers::pi * kDirections) % kDirections;
        direction[sector] += power;
      }
      if (radius < 0.25) {
        const double angle = std::atan2(std::abs(fv), std::abs(fu));
        // The angle is folded into one quadrant, so this is the distance to the nearer axis, at
        // most 45 degrees. Less than 11.25 counts as near an axis.
        const double fromAxis = std::min(angle, std::numbers::pi / 2 - angle);
        (fromAxis < std::numbers::pi / 16 ? axes : diagonals) += power;
      }
    }
  }
  s.radial.resize(bins);
  // Bin index is radius times 2 * bins, so half the principal frequency falls at principal * bins,
  // bin 64 for 0.5 and 128 bins. A ring's peak can be at most its entry count times its mean, so
  // very small rings would tell little and are passed over.
  double worstPeak = 0;
  for (uint32_t i = 0; i < bins; ++i) {
    s.radial[i] = count[i] == 0 ? 0 : sum[i] / count[i];
    // Rings below half the principal frequency hold little power in any
    // dispersed pattern; a peak there against a near-empty ring says nothing.
    if (count[i] > 8 && s.radial[i] > 0 && i >= static_cast<uint32_t>(principal * bins)) {
      worstPeak = std::max(worstPeak, peak[i] / s.radial[i]);
    }
  }
  s.lowFrequencyShare = total > 0 ? low / total : 0;
  s.peakRatio = worstPeak;
  // The axis wedges cover a quarter of the angles: 1 means no preference.
  s.anisotropy = diagonals > 0 ? (axes / 0.25) / (diagonals / 0.75) : 0;
  double ringTotal = 0, ringMost = 0;
  for (double d : direction) {
    ringTotal += d;
    ringMost = std::max(ringMost, d);
  }
  // Runs from 1, power spread evenly over the sectors, to 16, all of it in one; 0 means there was
  // no power to judge.
  s.ringAnisotropy = ringTotal > 0 ? ringMost / (ringTotal / kDirections) : 0;
  return s;
}

// Searches a square window around each dot for its nearest neighbour, so the cost grows with the
// number of dots times 33 * 33. Neighbours outside the rectangle are ignored, which can lengthen
// the distance for dots at its border.
Spread dotDistances(const DyeOutput& dye, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  std::vector<std::pair<int, int>> dots;
  for (uint32_t y = y0; y < y1 && y < dye.rows; ++y) {
    for (uint32_t x = x0; x < x1 && x < dye.widthPixels; ++x) {
      if (dye.level(x, y) != 0) {
        dots.emplace_back(static_cast<int>(x), static_cast<int>(y));
      }
    }
  }
  Spread s;
  s.dots = static_cast<uint32_t>(dots.size());
  // A lone dot has no neighbour: the count is set, while mean and spread stay 0.
  if (dots.size() < 2) {
    return s;
  }
  constexpr int kWindow = 16;
  double sum = 0, squares = 0;
  uint32_t n = 0;
  for (auto [x, y] : dots) {
    // Starts just beyond the window as a mark for no neighbour. Dots whose nearest neighbour is
    // more than 16 pixels away drop out of the mean, so very sparse patterns are described by
    // their closer dots.
    double best = kWindow + 1;
    for (int dy = -kWindow; dy <= kWindow; ++dy) {
      for (int dx = -kWindow; dx <= kWindow; ++dx) {
        const int px = x + dx, py = y + dy;
        if ((dx == 0 && dy == 0) || px < static_cast<int>(x0) || py < static_cast<int>(y0) ||
            px >= static_cast<int>(std::min(x1, dye.widthPixels)) || py >= static_cast<int>(std::min(y1, dye.rows))) {
          continue;
        }
        const double d = std::sqrt(double(dx * dx + dy * dy));
        if (d < best && dye.level(static_cast<uint32_t>(px), static_cast<uint32_t>(py)) != 0) {
          best = d;
        }
      }
    }
    if (best <= kWindow) {
      sum += best;
      squares += best * best;
      ++n;
    }
  }
  if (n == 0) {
    return s;
  }
  s.mean = sum / n;
  // Distances 1 and 3 give mean 2, mean square 5, variance 1 and a spread of 0.5. The max stops
  // rounding from putting a tiny negative number under the root; the mean is at least 1 here.
  s.cv = std::sqrt(std::max(0.0, squares / n - s.mean * s.mean)) / s.mean;
  return s;
}

// Coverages of 0.2 and 0.3 would overlap on 0.06 of the pixels by chance; 0.03 found gives 0.5.
// The planes are compared pixel by pixel, so they need the same resolution. An empty plane also
// gives 0, so read the ratio beside the coverages.
double overlapRatio(const DyeOutput& a, const DyeOutput& b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  uint64_t both = 0, inA = 0, inB = 0, n = 0;
  for (uint32_t y = y0; y < y1 && y < a.rows && y < b.rows; ++y) {
    for (uint32_t x = x0; x < x1 && x < a.widthPixels && x < b.widthPixels; ++x) {
      const bool pa = a.level(x, y) != 0, pb = b.level(x, y) != 0;
      both += pa && pb;
      inA += pa;
      inB += pb;
      ++n;
    }
  }
  if (n == 0 || inA == 0 || inB == 0) {
    return 0;
  }
  const double expected = (double(inA) / n) * (double(inB) / n);
  return (double(both) / n) / expected;
}

platform::Image renderPrint(const std::vector<DyeOutput>& dyes, uint16_t resolution) {
  platform::Image image;
  if (dyes.empty()) {
    return image;
  }
  // The first dye sets the picture's size: 320 pixels at 300 dpi become 640 at 600. The other
  // planes are sampled on that grid.
  const double scaleX = double(dyes[0].dye.xResolution) / resolution;
  image.width = static_cast<int>(dyes[0].widthPixels / scaleX);
  image.height = static_cast<int>(dyes[0].rows * double(resolution) / dyes[0].dye.yResolution);
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0xFFFFFF);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      double light[3] = {1, 1, 1};
      for (const DyeOutput& d : dyes) {
        // Takes the dye pixel under the output pixel, without smoothing, so a 300 dpi pixel shows
        // as a 2 x 2 block at 600 and the dots stay sharp.
        const uint32_t dx = static_cast<uint32_t>(x * double(d.dye.xResolution) / resolution);
        const uint32_t dy = static_cast<uint32_t>(y * double(d.dye.yResolution) / resolution);
        if (dx >= d.widthPixels || dy >= d.rows) {
          continue;
        }
        const double ink = inkAt(d, dx, dy);
        const bool light_ink = d.dye.dyeType == kDyeCLow || d.dye.dyeType == kDyeMLow ||
                               d.dye.dyeType == kDyeKLow || d.dye.dyeType == kDyeYLow;
        // Even full ink lets some light through: solid K leaves 0.08 of it, a grey value of 20.
        // The dyes multiply the remaining light, so their order does not affect the colour.
        const double a = ink * (light_ink ? 0.4 : 0.92);
        switch (d.dye.dyeType) {
        case kDyeKHigh:
        case kDyeKLow:
          for (double& l : light) {
            l *= 1 - a;
          }
          break;
        case kDyeCHigh:
        case kDyeCLow: light[0] *= 1 - a; light[1] *= 1 - 0.15 * a; break;
        case kDyeMHigh:
        case kDyeMLow: light[1] *= 1 - a; light[2] *= 1 - 0.1 * a; break;
        default: light[2] *= 1 - a; break;
        }
      }
      auto byte = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
      // Packs red in the high byte, then green, then blue, matching the white the picture was
      // filled with.
      image.pixels[static_cast<size_t>(y) * image.width + x] = byte(light[0]) << 16 | byte(light[1]) << 8 | byte(light[2]);
    }
  }
  return image;
}

} // namespace vel::halftone_quality
