// Sharpness against ringing of the 2x engine on slanted edges, beside pixel
// replication and bilinear enlargement of the same input.
//
// The input is an edge between two grey levels, area-sampled at input
// resolution with its two-pixel border. Each enlargement is measured by the
// slanted-edge method: every output pixel is placed by its distance to the
// true edge, the distances are binned at 1/8 output pixel, and the binned
// mean is the edge profile. Its 10 %-90 % rise is the edge width (output
// pixels; a staircase widens it, blur widens it), its excursion past the two
// levels the overshoot (% of the step).
#include "ressyn/synthesis.h"

#include "base/os_services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kSide = 68;      // input, with its border
constexpr int kOut = 2 * kSide - 8;
constexpr double kDark = 40.0, kLight = 215.0;

struct Edge {
  double angle; // degrees from the x axis
  double nx, ny, c;
  explicit Edge(double degrees) : angle(degrees) {
    const double a = degrees * M_PI / 180.0;
    nx = -std::sin(a);
    ny = std::cos(a);
    c = nx * (kSide / 2.0 + 0.3) + ny * (kSide / 2.0 + 0.17); // through the middle, off the grid
  }
  // Signed distance in input pixels of a point in input coordinates (pixel
  // (i, j) covers [i, i + 1) x [j, j + 1)).
  double distance(double x, double y) const { return nx * x + ny * y - c; }
};

// The input planes (one grey plane; the engine sees it three times).
std::vector<double> areaSampled(const Edge& e) {
  std::vector<double> v(kSide * kSide);
  constexpr int kSub = 16;
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i) {
      int light = 0;
      for (int b = 0; b < kSub; ++b)
        for (int a = 0; a < kSub; ++a)
          light += e.distance(i + (a + 0.5) / kSub, j + (b + 0.5) / kSub) > 0 ? 1 : 0;
      v[j * kSide + i] = kDark + (kLight - kDark) * light / (kSub * kSub);
    }
  return v;
}

using Enlarged = std::vector<int>; // kOut x kOut, top row first

Enlarged replicate(const std::vector<BYTE>& in) {
  Enlarged out(kOut * kOut);
  for (int y = 0; y < kOut; ++y)
    for (int x = 0; x < kOut; ++x) out[y * kOut + x] = in[(2 + y / 2) * kSide + 2 + x / 2];
  return out;
}

Enlarged bilinear(const std::vector<BYTE>& in) {
  Enlarged out(kOut * kOut);
  for (int y = 0; y < kOut; ++y)
    for (int x = 0; x < kOut; ++x) {
      const double u = x / 2.0 + 1.75, v = y / 2.0 + 1.75;
      const int i = static_cast<int>(u), j = static_cast<int>(v);
      const double fu = u - i, fv = v - j;
      auto at = [&](int a, int b) { return static_cast<double>(in[b * kSide + a]); };
      const double value = (1 - fv) * ((1 - fu) * at(i, j) + fu * at(i + 1, j)) +
                           fv * ((1 - fu) * at(i, j + 1) + fu * at(i + 1, j + 1));
      out[y * kOut + x] = static_cast<int>(std::lround(value));
    }
  return out;
}

Enlarged synthesize(const std::vector<BYTE>& in) {
  ResSynEngine* engine = nullptr;
  EXPECT_EQ(ResSynInitRE(&engine), 0);
  std::vector<BYTE> bits(3 * kSide * kSide), doubled(3 * kOut * kOut);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (int p = 0; p < 3; ++p) bits[((kSide - 1 - y) * kSide + x) * 3 + p] = in[y * kSide + x];
  const RECT rect{0, 0, kSide, kSide};
  RECT placed{};
  BYTE* destination = doubled.data();
  EXPECT_EQ(DoResSynRE(engine, &rect, bits.data(), &placed, &destination), 0);
  ResSynDeInitRE(engine);
  Enlarged out(kOut * kOut);
  for (int y = 0; y < kOut; ++y)
    for (int x = 0; x < kOut; ++x) out[y * kOut + x] = doubled[((kOut - 1 - y) * kOut + x) * 3 + 1];
  return out;
}

struct Figures {
  double width;     // 10-90 % rise in output pixels
  double overshoot; // % of the step past either level
  double error;     // RMS difference from the edge area-sampled at output resolution
};

// The output pixel's share of the light side, area-sampled: output pixel
// (x, y) covers input [2 + x / 2, 2 + (x + 1) / 2).
template <class Field> double truth(const Field& field, int x, int y) {
  constexpr int kSub = 8;
  double sum = 0;
  for (int b = 0; b < kSub; ++b)
    for (int a = 0; a < kSub; ++a) sum += field(2.0 + (x + (a + 0.5) / kSub) / 2.0, 2.0 + (y + (b + 0.5) / kSub) / 2.0);
  return sum / (kSub * kSub);
}

Figures measure(const Enlarged& out, const Edge& e) {
  constexpr double kBin = 0.125, kReach = 8.0; // output pixels
  const int bins = static_cast<int>(2 * kReach / kBin);
  std::vector<double> sum(bins, 0.0);
  std::vector<int> count(bins, 0);
  // Away from the image's border, where the border's repeated pixels would
  // bend the edge.
  for (int y = 12; y < kOut - 12; ++y)
    for (int x = 12; x < kOut - 12; ++x) {
      // Output pixel centre in input coordinates.
      const double d = 2.0 * e.distance(2.0 + (x + 0.5) / 2.0, 2.0 + (y + 0.5) / 2.0);
      const int b = static_cast<int>(std::floor((d + kReach) / kBin));
      if (b < 0 || b >= bins) continue;
      sum[b] += out[y * kOut + x];
      ++count[b];
    }
  std::vector<double> profile;
  std::vector<double> at;
  for (int b = 0; b < bins; ++b) {
    if (count[b] == 0) continue;
    profile.push_back((sum[b] / count[b] - kDark) / (kLight - kDark));
    at.push_back(-kReach + (b + 0.5) * kBin);
  }
  // The first rise through 10 % and the last rise through 90 %: the steps
  // of a staircase count into the width.
  auto rise = [&](size_t i, double level) {
    return at[i - 1] + (level - profile[i - 1]) / (profile[i] - profile[i - 1]) * (at[i] - at[i - 1]);
  };
  double low = 0, high = 0;
  for (size_t i = 1; i < profile.size(); ++i) {
    if (profile[i - 1] < 0.1 && profile[i] >= 0.1) {
      low = rise(i, 0.1);
      break;
    }
  }
  for (size_t i = profile.size() - 1; i > 0; --i) {
    if (profile[i - 1] < 0.9 && profile[i] >= 0.9) {
      high = rise(i, 0.9);
      break;
    }
  }
  double excess = 0;
  for (double p : profile) excess = std::max({excess, p - 1.0, -p});
  double squares = 0;
  int pixels = 0;
  for (int y = 12; y < kOut - 12; ++y)
    for (int x = 12; x < kOut - 12; ++x) {
      const double expected =
          kDark + (kLight - kDark) * truth([&](double u, double v) { return e.distance(u, v) > 0 ? 1.0 : 0.0; }, x, y);
      squares += (out[y * kOut + x] - expected) * (out[y * kOut + x] - expected);
      ++pixels;
    }
  return {high - low, 100.0 * excess, std::sqrt(squares / pixels)};
}

} // namespace

TEST(EdgeQuality, SharperThanReplicationAndBilinearWithoutRinging) {
  vel::ressyn::setOSCodeForTesting(CSOSWinNT);
  for (double angle : {5.0, 20.0, 35.0, 50.0, 70.0, 84.0}) {
    SCOPED_TRACE(angle);
    const Edge edge(angle);
    const std::vector<double> sampled = areaSampled(edge);
    std::vector<BYTE> in(sampled.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<BYTE>(std::lround(sampled[i]));
    const Figures rep = measure(replicate(in), edge);
    const Figures bil = measure(bilinear(in), edge);
    const Figures syn = measure(synthesize(in), edge);
    std::printf("edge at %4.1f deg: width (output px) / overshoot (%%) / RMS error: replication %.2f / %.1f / %.1f, "
                "bilinear %.2f / %.1f / %.1f, engine %.2f / %.1f / %.1f\n",
                angle, rep.width, rep.overshoot, rep.error, bil.width, bil.overshoot, bil.error, syn.width,
                syn.overshoot, syn.error);
    EXPECT_LT(syn.width, rep.width);
    EXPECT_LT(syn.width, bil.width);
    EXPECT_LE(syn.overshoot, 1.0);
    EXPECT_LT(syn.error, rep.error);
    EXPECT_LT(syn.error, bil.error);
  }
  vel::ressyn::setOSCodeForTesting(0);
}

TEST(EdgeQuality, ASteepRampStaysARamp) {
  // 12 levels per input pixel at 30 degrees: strong, straight gradients that
  // are not an edge. The steepening must leave them (no steps or bands).
  vel::ressyn::setOSCodeForTesting(CSOSWinNT);
  const Edge edge(30.0);
  auto ramp = [&](double u, double v) { return 128.0 + 12.0 * edge.distance(u, v); };
  std::vector<BYTE> in(kSide * kSide);
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i) in[j * kSide + i] = static_cast<BYTE>(std::clamp(std::lround(ramp(i + 0.5, j + 0.5)), 0L, 255L));
  auto worst = [&](const Enlarged& out) {
    double largest = 0;
    for (int y = 12; y < kOut - 12; ++y)
      for (int x = 12; x < kOut - 12; ++x) {
        const double expected = truth(ramp, x, y);
        if (expected < 10 || expected > 245) continue;
        largest = std::max(largest, std::fabs(out[y * kOut + x] - expected));
      }
    return largest;
  };
  const double engine = worst(synthesize(in)), reference = worst(bilinear(in));
  std::printf("steep ramp: largest difference from the ramp: bilinear %.2f, engine %.2f levels\n", reference, engine);
  EXPECT_LE(engine, reference + 1.0);
  vel::ressyn::setOSCodeForTesting(0);
}
