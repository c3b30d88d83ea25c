// velsynth1, the resolution-synthesis engine: doubles a planar 24-bit image
// by edge-directed interpolation.
//
// Geometry. The input carries a two-pixel border; the output is (2w - 8) x
// (2h - 8) and covers the input without its border, each inner input pixel
// becoming 2 x 2 output pixels. Output pixel X lies at input position
// X / 2 + 1.75 (pixel centres at integers), a quarter pixel from the nearest
// input column, so each input cell (the square between four pixels) holds
// 2 x 2 output pixels at the fractions 0.25 and 0.75.
//
// Method. Every output pixel first gets a separable Catmull-Rom cubic,
// clamped to the range of its cell's four pixels: as sharp as a cubic,
// without its overshoot. Cells on a strong, straight edge are then done
// again along the edge: the edge's slope comes from the structure tensor of
// the luminance gradients around the cell; the line through the output
// position along the edge crosses the four neighbouring columns (or rows, for
// steep edges), each crossing gets a cubic across the edge, and a cubic along
// the edge joins the four, clamped to the range of the pixels nearest the
// line. So an edge loses the staircase that replication and axis-aligned
// filters leave along it. A sampled step rises over about one input pixel,
// and so does the cubic across it; at twice the resolution the step rises
// over half that, so edge pixels (not ramps) are steepened about the middle
// of the edge's two levels and kept between them: sharper, never ringing.
#include "ressyn/res_syn_image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// The whole-image loops are built twice, for AVX2 and for any x86-64, and
// the loader picks one for the processor.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VEL_VECTOR_CLONES
#endif

namespace {

constexpr int32_t kBadArguments = 1;
constexpr int kFixedShiftH = 7; // horizontal weights sum to 128
constexpr int kFixedShiftV = 7; // vertical weights sum to 128
// A cell is an edge cell when its gradient energy exceeds this (luminance
// R + 2G + B, central differences, summed over the cell's four pixels: about
// a step of 12 levels) and the gradients agree in direction.
constexpr float kEdgeEnergy = 4.0f * 48.0f * 48.0f;
constexpr float kCoherence = 0.36f; // (l1 - l2)^2 / (l1 + l2)^2 of the tensor
// An edge sampled at input resolution rises over about one input pixel, the
// cubic across it keeps that rise; at twice the resolution it rises over half
// as much. Edge pixels are steepened by this factor about the middle of the
// edge's two levels, and kept between them.
// Ramps (a pixel step takes about a third of the rise) are left to the
// cubic; steps (half the rise or more) get the full factor.
constexpr float kEdgeGain = 2.0f;
constexpr float kRampShare = 0.42f;
constexpr float kStepShare = 0.5f;

// Catmull-Rom weights at fractions 0.25 and 0.75, times 128.
constexpr int kWeightQuarter[4] = {-9, 111, 29, -3};
constexpr int kWeightThreeQuarter[4] = {-3, 29, 111, -9};

void catmullRom(float t, float w[4]) {
  const float t2 = t * t, t3 = t2 * t;
  w[0] = 0.5f * (-t3 + 2.0f * t2 - t);
  w[1] = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
  w[2] = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
  w[3] = 0.5f * (t3 - t2);
}

struct Image {
  int width;
  int height;
  BYTE* const* rows;
  BYTE at(int x, int y) const { return rows[y][x]; }
};

struct EdgeCell {
  int cx, cy;
  float slope;     // across-axis offset per unit along the main axis
  bool horizontal; // true: the edge runs closer to the x axis
};

// The cells on straight edges, from the luminance of the three planes.
VEL_VECTOR_CLONES std::vector<EdgeCell> findEdgeCells(const Image planes[3]) {
  const int w = planes[0].width, h = planes[0].height;
  std::vector<int16_t> luma(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const BYTE* r = planes[0].rows[y];
    const BYTE* g = planes[1].rows[y];
    const BYTE* b = planes[2].rows[y];
    int16_t* l = luma.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      l[x] = static_cast<int16_t>(r[x] + 2 * g[x] + b[x]);
    }
  }
  // Gradient products of two pixel rows at a time (central differences,
  // edge pixels one-sided): the tensor of a cell sums its four pixels.
  std::vector<int32_t> products(static_cast<size_t>(6) * w);
  auto rowProducts = [&](int y, int32_t* xx) {
    int32_t* xy = xx + w;
    int32_t* yy = xy + w;
    const int16_t* up = luma.data() + static_cast<size_t>(std::max(y - 1, 0)) * w;
    const int16_t* mid = luma.data() + static_cast<size_t>(y) * w;
    const int16_t* down = luma.data() + static_cast<size_t>(std::min(y + 1, h - 1)) * w;
    for (int x = 0; x < w; ++x) {
      const int gx = mid[std::min(x + 1, w - 1)] - mid[std::max(x - 1, 0)];
      const int gy = down[x] - up[x];
      xx[x] = gx * gx;
      xy[x] = gx * gy;
      yy[x] = gy * gy;
    }
  };
  std::vector<EdgeCell> cells;
  int32_t* upper = products.data();
  int32_t* lower = upper + 3 * w;
  rowProducts(1, lower);
  for (int cy = 1; cy <= h - 3; ++cy) {
    std::swap(upper, lower);
    rowProducts(cy + 1, lower);
    const int32_t *xxA = upper, *xyA = upper + w, *yyA = upper + 2 * w;
    const int32_t *xxB = lower, *xyB = lower + w, *yyB = lower + 2 * w;
    for (int cx = 1; cx <= w - 3; ++cx) {
      const int32_t ixx = xxA[cx] + xxA[cx + 1] + xxB[cx] + xxB[cx + 1];
      const int32_t iyy = yyA[cx] + yyA[cx + 1] + yyB[cx] + yyB[cx + 1];
      if (static_cast<float>(ixx) + static_cast<float>(iyy) < kEdgeEnergy) {
        continue;
      }
      const float jxx = static_cast<float>(ixx), jyy = static_cast<float>(iyy);
      const float energy = jxx + jyy;
      const float jxy = static_cast<float>(xyA[cx] + xyA[cx + 1] + xyB[cx] + xyB[cx + 1]);
      const float d = jxx - jyy;
      if (d * d + 4.0f * jxy * jxy < kCoherence * energy * energy) {
        continue;
      }
      // The edge runs across the stronger gradient component: its slope
      // against the main axis is -jxy / j(main across).
      const bool horizontal = jyy >= jxx;
      const float slope = horizontal ? -jxy / jyy : -jxy / jxx;
      cells.push_back({cx, cy, std::clamp(slope, -1.0f, 1.0f), horizontal});
    }
  }
  return cells;
}

// Work rows of the separable pass, kept across planes: a ring of the
// horizontal cubic of four input rows, and of the cell ranges of two.
struct CubicBuffers {
  std::vector<int16_t> across;      // 4 rows of output columns
  std::vector<BYTE> pairLo, pairHi; // 4 rows: range of each output column's two pixels
  std::vector<int16_t> quarter, threeQuarter;
  std::vector<BYTE> lo, hi;
};

// The clamped separable cubic for every output pixel of one plane. Output
// columns 2k and 2k + 1 lie in cells k + 1 (at 0.75) and k + 2 (at 0.25).
VEL_VECTOR_CLONES void cubicPlane(const Image& in, BYTE* const* outRows, int outWidth, int outHeight, CubicBuffers& b) {
  const int w = in.width;
  const size_t ring = static_cast<size_t>(4) * outWidth;
  b.across.resize(ring);
  b.pairLo.resize(ring);
  b.pairHi.resize(ring);
  b.quarter.resize(static_cast<size_t>(w));
  b.threeQuarter.resize(static_cast<size_t>(w));
  b.lo.resize(static_cast<size_t>(w));
  b.hi.resize(static_cast<size_t>(w));
  int16_t* q = b.quarter.data();
  int16_t* t = b.threeQuarter.data();
  BYTE* lo = b.lo.data();
  BYTE* hi = b.hi.data();
  const int pairs = outWidth / 2;
  auto slot = [&](int y) { return static_cast<size_t>(y & 3) * outWidth; };
  auto horizontal = [&](int y) {
    const BYTE* s = in.rows[y];
    for (int cx = 1; cx <= w - 3; ++cx) {
      const int p0 = s[cx - 1], p1 = s[cx], p2 = s[cx + 1], p3 = s[cx + 2];
      // Kept at half precision so the sums fit 16 bits.
      q[cx] = static_cast<int16_t>((kWeightQuarter[0] * p0 + kWeightQuarter[1] * p1 + kWeightQuarter[2] * p2 +
                                    kWeightQuarter[3] * p3) >> 1);
      t[cx] = static_cast<int16_t>((kWeightThreeQuarter[0] * p0 + kWeightThreeQuarter[1] * p1 +
                                    kWeightThreeQuarter[2] * p2 + kWeightThreeQuarter[3] * p3) >> 1);
      lo[cx] = static_cast<BYTE>(p1 < p2 ? p1 : p2);
      hi[cx] = static_cast<BYTE>(p1 < p2 ? p2 : p1);
    }
    int16_t* a = b.across.data() + slot(y);
    BYTE* rowLo = b.pairLo.data() + slot(y);
    BYTE* rowHi = b.pairHi.data() + slot(y);
    for (int k = 0; k < pairs; ++k) {
      a[2 * k] = t[k + 1];
      a[2 * k + 1] = q[k + 2];
      rowLo[2 * k] = lo[k + 1];
      rowLo[2 * k + 1] = lo[k + 2];
      rowHi[2 * k] = hi[k + 1];
      rowHi[2 * k + 1] = hi[k + 2];
    }
  };
  constexpr int shift = kFixedShiftH - 1 + kFixedShiftV;
  constexpr int round = 1 << (shift - 1);
  int ready = -1; // the last input row in the ring
  for (int oy = 0; oy < outHeight; ++oy) {
    const int cy = (oy + 3) / 2;
    while (ready < cy + 2) {
      horizontal(++ready);
    }
    const int* wt = (oy & 1) != 0 ? kWeightQuarter : kWeightThreeQuarter;
    const int16_t* r0 = b.across.data() + slot(cy - 1);
    const int16_t* r1 = b.across.data() + slot(cy);
    const int16_t* r2 = b.across.data() + slot(cy + 1);
    const int16_t* r3 = b.across.data() + slot(cy + 2);
    const BYTE* loA = b.pairLo.data() + slot(cy);
    const BYTE* loB = b.pairLo.data() + slot(cy + 1);
    const BYTE* hiA = b.pairHi.data() + slot(cy);
    const BYTE* hiB = b.pairHi.data() + slot(cy + 1);
    BYTE* o = outRows[oy];
    const int w0 = wt[0], w1 = wt[1], w2 = wt[2], w3 = wt[3];
    for (int ox = 0; ox < outWidth; ++ox) {
      int v = (w0 * r0[ox] + w1 * r1[ox] + w2 * r2[ox] + w3 * r3[ox] + round) >> shift;
      const int cellLo = loA[ox] < loB[ox] ? loA[ox] : loB[ox];
      const int cellHi = hiA[ox] < hiB[ox] ? hiB[ox] : hiA[ox];
      v = v < cellLo ? cellLo : v;
      v = v > cellHi ? cellHi : v;
      o[ox] = static_cast<BYTE>(v);
    }
  }
}

// One output pixel of an edge cell in the three planes, interpolated along
// the edge. (u, v) are the main-axis and across-axis positions; `sample`
// reads plane p at (u, v), swapping the axes for steep edges.
template <class Sample>
void alongEdge(const Sample& sample, int acrossLimit, int cu, int cv, float fu, float fv, float slope, BYTE out[3]) {
  float along[4];
  catmullRom(fu, along);
  float weight[4][4]; // column k, tap t: across weight x along weight
  int tap[4][4];      // column k, tap t: across position
  int nearLo[2], nearHi[2];
  for (int k = 0; k < 4; ++k) {
    const float pos = static_cast<float>(cv) + fv + (static_cast<float>(k - 1) - fu) * slope;
    const int base = static_cast<int>(std::floor(pos));
    float wt[4];
    catmullRom(pos - static_cast<float>(base), wt);
    for (int t = 0; t < 4; ++t) {
      weight[k][t] = wt[t] * along[k];
      tap[k][t] = std::clamp(base - 1 + t, 0, acrossLimit);
    }
    if (k == 1 || k == 2) {
      nearLo[k - 1] = tap[k][1];
      nearHi[k - 1] = tap[k][2];
    }
  }
  for (int p = 0; p < kResSynPlanes; ++p) {
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
      for (int t = 0; t < 4; ++t) {
        sum += weight[k][t] * static_cast<float>(sample(p, cu + k - 1, tap[k][t]));
      }
    }
    // Clamped to the pixels nearest the line through the output position,
    // then steepened between the two levels the edge separates.
    const int a = sample(p, cu, nearLo[0]), b = sample(p, cu, nearHi[0]);
    const int c = sample(p, cu + 1, nearLo[1]), d = sample(p, cu + 1, nearHi[1]);
    const float lo = static_cast<float>(std::min(std::min(a, b), std::min(c, d)));
    const float hi = static_cast<float>(std::max(std::max(a, b), std::max(c, d)));
    // The edge's levels and how much of the rise between them one pixel step
    // takes: about 1/3 on a straight ramp, 1/2 to 1 on a sampled step.
    int levelLo = 255, levelHi = 0, step = 0;
    for (int k = 1; k <= 2; ++k) {
      int previous = sample(p, cu + k - 1, tap[k][0]);
      for (int t = 0; t < 4; ++t) {
        const int v = sample(p, cu + k - 1, tap[k][t]);
        levelLo = std::min(levelLo, v);
        levelHi = std::max(levelHi, v);
        step = std::max(step, std::abs(v - previous));
        previous = v;
      }
    }
    const int range = levelHi - levelLo;
    const float share = range > 0 ? static_cast<float>(step) / static_cast<float>(range) : 0.0f;
    const float gain = 1.0f + (kEdgeGain - 1.0f) * std::clamp((share - kRampShare) / (kStepShare - kRampShare), 0.0f, 1.0f);
    const float middle = 0.5f * static_cast<float>(levelLo + levelHi);
    const float v = middle + gain * (std::clamp(sum, lo, hi) - middle);
    out[p] = static_cast<BYTE>(std::clamp(static_cast<int>(std::floor(v + 0.5f)), levelLo, levelHi));
  }
}

void edgeCells(const Image planes[3], ResSynImage* out, const std::vector<EdgeCell>& cells) {
  const int w = planes[0].width, h = planes[0].height;
  auto byRow = [&](int p, int x, int y) { return static_cast<int>(planes[p].rows[y][x]); };
  auto byColumn = [&](int p, int y, int x) { return static_cast<int>(planes[p].rows[y][x]); };
  for (const EdgeCell& cell : cells) {
    for (int j = 0; j < 2; ++j) {
      const int oy = 2 * cell.cy - 3 + j;
      if (oy < 0 || oy >= out->rows) continue;
      const float fy = j == 0 ? 0.25f : 0.75f;
      for (int i = 0; i < 2; ++i) {
        const int ox = 2 * cell.cx - 3 + i;
        if (ox < 0 || ox >= out->columns) continue;
        const float fx = i == 0 ? 0.25f : 0.75f;
        BYTE value[3];
        if (cell.horizontal) {
          alongEdge(byRow, h - 1, cell.cx, cell.cy, fx, fy, cell.slope, value);
        } else {
          alongEdge(byColumn, w - 1, cell.cy, cell.cx, fy, fx, cell.slope, value);
        }
        for (int p = 0; p < kResSynPlanes; ++p) {
          out->planes[p][oy][ox] = value[p];
        }
      }
    }
  }
}

bool describesPlanes(const ResSynImage* image) {
  if (image == nullptr || image->tagC != kResSynTagC || image->tagU != kResSynTagU || image->planes == nullptr) {
    return false;
  }
  for (int p = 0; p < kResSynPlanes; ++p) {
    if (image->planes[p] == nullptr) return false;
    for (int y = 0; y < image->rows; ++y) {
      if (image->planes[p][y] == nullptr) return false;
    }
  }
  return true;
}

} // namespace

// Fills out's planes with the doubled image of in's planes. 0 on success; 1
// when a description is missing, untagged or of the wrong size (in at least
// 5 x 5, out exactly (2w - 8) x (2h - 8)). The path is not used.
VEL_EXPORT int32_t DoResSyn(const ResSynImage* in, ResSynImage* out, const char* /*path*/) {
  if (!describesPlanes(in) || !describesPlanes(out)) {
    return kBadArguments;
  }
  const int w = in->columns, h = in->rows;
  if (w < 5 || h < 5 || out->columns != 2 * w - 8 || out->rows != 2 * h - 8) {
    return kBadArguments;
  }
  Image planes[kResSynPlanes];
  for (int p = 0; p < kResSynPlanes; ++p) {
    planes[p] = Image{w, h, in->planes[p]};
  }
  const std::vector<EdgeCell> cells = findEdgeCells(planes);
  CubicBuffers buffers;
  for (int p = 0; p < kResSynPlanes; ++p) {
    cubicPlane(planes[p], out->planes[p], out->columns, out->rows, buffers);
  }
  edgeCells(planes, out, cells);
  return 0;
}
