// The 128 x 128 dispersed threshold matrix (resource 105): void-and-cluster
// ranks on a torus, scaled so each threshold 1..255 appears 64 or 65 times,
// then the given first thresholds of rows 0 and 1 swapped into place from
// their nearest cells of the same value (which keeps the histogram).
#include "halftone_tables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vel::halftone_tables {
namespace {

constexpr int kSize = 128;
constexpr int kCells = kSize * kSize;
constexpr int kRadius = 7;
constexpr double kSigma = 1.5;

class Energy {
public:
  Energy() : m_energy(kCells, 0.0) {
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
      for (int dx = -kRadius; dx <= kRadius; ++dx) {
        m_kernel.push_back(std::exp(-(dx * dx + dy * dy) / (2 * kSigma * kSigma)));
      }
    }
  }
  void add(int cell, double sign) {
    int x0 = cell % kSize, y0 = cell / kSize;
    size_t k = 0;
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
      int y = (y0 + dy + kSize) % kSize;
      for (int dx = -kRadius; dx <= kRadius; ++dx, ++k) {
        int x = (x0 + dx + kSize) % kSize;
        m_energy[static_cast<size_t>(y * kSize + x)] += sign * m_kernel[k];
      }
    }
  }
  // The tightest cluster (highest energy among set cells) or the largest
  // void (lowest energy among clear cells).
  int extreme(const std::vector<uint8_t>& pattern, bool set) const {
    int best = -1;
    double bestValue = set ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (int i = 0; i < kCells; ++i) {
      if ((pattern[static_cast<size_t>(i)] != 0) != set) {
        continue;
      }
      double e = m_energy[static_cast<size_t>(i)];
      if (set ? e > bestValue : e < bestValue) {
        bestValue = e;
        best = i;
      }
    }
    return best;
  }

private:
  std::vector<double> m_energy;
  std::vector<double> m_kernel;
};

int torusDistance(int a, int b) {
  int dx = std::abs(a % kSize - b % kSize), dy = std::abs(a / kSize - b / kSize);
  dx = std::min(dx, kSize - dx);
  dy = std::min(dy, kSize - dy);
  return dx * dx + dy * dy;
}

} // namespace

Bytes blueNoiseMatrix(const Model& model) {
  std::vector<uint8_t> pattern(kCells, 0);
  Energy energy;
  uint32_t state = model.matrixSeed;
  auto draw = [&] {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  };
  // Initial pattern: a tenth of the cells, then relaxed until the tightest
  // cluster is itself the largest void.
  int ones = 0;
  while (ones < kCells / 10) {
    int cell = (draw() << 15 | draw()) % kCells;
    if (pattern[static_cast<size_t>(cell)] == 0) {
      pattern[static_cast<size_t>(cell)] = 1;
      energy.add(cell, 1);
      ++ones;
    }
  }
  for (int guard = 0; guard < kCells; ++guard) {
    int cluster = energy.extreme(pattern, true);
    pattern[static_cast<size_t>(cluster)] = 0;
    energy.add(cluster, -1);
    int hole = energy.extreme(pattern, false);
    pattern[static_cast<size_t>(hole)] = 1;
    energy.add(hole, 1);
    if (hole == cluster) {
      break;
    }
  }
  std::vector<int> rank(kCells, -1);
  {
    std::vector<uint8_t> p = pattern;
    Energy e = energy;
    for (int r = ones - 1; r >= 0; --r) {
      int cluster = e.extreme(p, true);
      p[static_cast<size_t>(cluster)] = 0;
      e.add(cluster, -1);
      rank[static_cast<size_t>(cluster)] = r;
    }
  }
  for (int r = ones; r < kCells; ++r) {
    int hole = energy.extreme(pattern, false);
    pattern[static_cast<size_t>(hole)] = 1;
    energy.add(hole, 1);
    rank[static_cast<size_t>(hole)] = r;
  }
  std::vector<uint8_t> value(kCells);
  for (int i = 0; i < kCells; ++i) {
    value[static_cast<size_t>(i)] = static_cast<uint8_t>(1 + rank[static_cast<size_t>(i)] * 255 / kCells);
  }
  // Given thresholds: swap each into place from the nearest free cell that
  // holds it.
  std::vector<uint8_t> fixed(kCells, 0);
  auto place = [&](int cell, int wanted) {
    if (wanted < 1 || wanted > 255) {
      throw std::runtime_error("given threshold out of range");
    }
    int best = -1, bestDistance = std::numeric_limits<int>::max();
    for (int i = 0; i < kCells; ++i) {
      if (fixed[static_cast<size_t>(i)] == 0 && value[static_cast<size_t>(i)] == wanted) {
        int d = torusDistance(i, cell);
        if (d < bestDistance) {
          bestDistance = d;
          best = i;
        }
      }
    }
    if (best < 0) {
      throw std::runtime_error("no free cell holds a given threshold");
    }
    std::swap(value[static_cast<size_t>(best)], value[static_cast<size_t>(cell)]);
    fixed[static_cast<size_t>(cell)] = 1;
  };
  for (size_t x = 0; x < model.matrixRow0.size(); ++x) {
    place(static_cast<int>(x), model.matrixRow0[x]);
  }
  for (size_t x = 0; x < model.matrixRow1.size(); ++x) {
    place(kSize + static_cast<int>(x), model.matrixRow1[x]);
  }
  Bytes out(4 + kCells);
  out[0] = 127;
  out[1] = 7;
  out[2] = 64;
  out[3] = 1;
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

} // namespace vel::halftone_tables
