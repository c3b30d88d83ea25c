// Error-diffusion kernels: the serpentine single-plane and pair kernels
// (half the error to the right, half to the next row) and the left-to-right
// Springs kernels (Floyd-Steinberg sixteenths, thresholds steered by the
// distance to the nearest dot kept in the spacing rows).
//
// Every kernel handles the span in groups of 8 pixels (one output byte per
// plane), walks the 256-step threshold cycle with one wrap test per group and
// touches the error and spacing cells of its span and one cell on each side.
#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vel::halftone {
namespace {

constexpr uint32_t kCycle = 256;
constexpr int32_t kFixedThreshold = 400; // values 0..2 of the Springs kernels
constexpr int32_t kSpacingCap = 128;
constexpr int32_t kSpacingFill = 72;

// One binary decision without a branch (the decision is what a branch
// predictor cannot learn, and the compilers turn the plain form into a jump):
// answers `sum >= threshold ? printed : kept` and sets `dot` to 1 or 0.
inline int32_t decideDot(int32_t sum, int32_t threshold, int32_t printed, int32_t kept, uint32_t* dot) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  uint8_t bit = 0;
  __asm__("cmpl %[threshold], %[sum]\n\tcmovgel %[printed], %[kept]\n\tsetge %[bit]"
          : [kept] "+r"(kept), [bit] "=q"(bit)
          : [sum] "r"(sum), [threshold] "r"(threshold), [printed] "r"(printed)
          : "cc");
  *dot = bit;
  return kept;
#else
  const int32_t mask = -static_cast<int32_t>(sum >= threshold);
  *dot = static_cast<uint32_t>(mask) & 1u;
  return kept ^ ((kept ^ printed) & mask);
#endif
}

inline uint64_t eightBytes(const BYTE* p) {
  uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// True when one of the 8 bytes of `x` is 0, 1 or 2.
inline bool anyBelowThree(uint64_t x) { return ((x - 0x0303030303030303ull) & ~x & 0x8080808080808080ull) != 0; }

// True when all 8 bytes of `x` are 0, 1 or 2 (with every byte below 128 the
// sum carries into no neighbour).
inline bool allBelowThree(uint64_t x) {
  return ((x | (x + 0x7D7D7D7D7D7D7D7Dull)) & 0x8080808080808080ull) == 0;
}

struct Decision {
  uint32_t level;
  int32_t residual;
};

// ORs one group's level bytes into up to three planes.
inline void orBytes(BYTE* const outs[3], uint32_t g, const uint32_t bytes[3]) {
  for (int p = 0; p < 3; ++p) {
    if (outs[p] != nullptr) {
      outs[p][g] |= static_cast<BYTE>(bytes[p]);
    }
  }
}

// The serpentine walk of one plane: `decide(value, carry, cycleEntry)`
// answers the level and residual of one pixel.
template <class Decide>
void serpentine(THTPlaneState* s, BYTE* const outs[3], Decide decide) {
  const int16_t* T = s->diffusionTables;
  int16_t* E = s->errorRow;
  const uint32_t count = s->pixelCount & ~7u;
  if (T == nullptr || E == nullptr || count == 0 || outs[0] == nullptr) {
    return;
  }
  const BYTE* v = s->values;
  const uint32_t groups = count / 8;
  int32_t carry = 0;
  auto flush = [outs](uint32_t g, const uint32_t bytes[3]) { orBytes(outs, g, bytes); };
  if (s->leftToRight != 0) {
    uint32_t k = s->phase & 255u;
    E[0] = 0;
    for (uint32_t g = 0; g < groups; ++g, k += 8) {
      if (k > 248) {
        k = 0;
      }
      uint32_t bytes[3] = {0, 0, 0};
      for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t x = 8 * g + j;
        Decision d = decide(v[x], carry, int32_t{T[k + j]});
        putLevel(d.level, 7 - j, bytes);
        const int32_t half = d.residual >> 1;
        E[x] = static_cast<int16_t>(half);
        carry = half + E[x + 1];
      }
      flush(g, bytes);
    }
    return;
  }
  int32_t k = static_cast<int32_t>((s->phase + count - 1) % kCycle);
  E[count - 1] = 0;
  for (uint32_t g = groups; g-- > 0; k -= 8) {
    if (k < 7) {
      k = 255;
    }
    uint32_t bytes[3] = {0, 0, 0};
    for (uint32_t j = 8; j-- > 0;) {
      const uint32_t x = 8 * g + j;
      Decision d = decide(v[x], carry, int32_t{T[k - 7 + static_cast<int32_t>(j)]});
      putLevel(d.level, 7 - j, bytes);
      const int32_t half = d.residual >> 1;
      E[x] = static_cast<int16_t>(half);
      carry = half + E[static_cast<int32_t>(x) - 1];
    }
    flush(g, bytes);
  }
}

// The pair walk: both planes follow the C state's span, phase and direction;
// each carries its own error, starting from the error stored at its first
// cell in scan order.
template <class Decide>
void pairSerpentine(THTPlaneState* cs, THTPlaneState* ms, Decide decide) {
  const int16_t* T = cs->diffusionTables;
  int16_t* EC = cs->errorRow;
  int16_t* EM = ms->errorRow;
  const uint32_t count = cs->pixelCount & ~7u;
  if (T == nullptr || EC == nullptr || EM == nullptr || count == 0 || ms->values == nullptr ||
      cs->out0 == nullptr || cs->out1 == nullptr || ms->out0 == nullptr || ms->out1 == nullptr) {
    return;
  }
  BYTE* const outC[3] = {cs->out0, cs->out1, cs->out2};
  BYTE* const outM[3] = {ms->out0, ms->out1, ms->out2};
  const BYTE* vc = cs->values;
  const BYTE* vm = ms->values;
  const uint32_t groups = count / 8;
  const bool ltr = cs->leftToRight != 0;
  const uint32_t start = ltr ? 0 : count - 1;
  int32_t carryC = EC[start];
  int32_t carryM = EM[start];
  EC[start] = 0;
  EM[start] = 0;
  int32_t k = static_cast<int32_t>(ltr ? cs->phase & 255u : (cs->phase + count - 1) % kCycle);
  auto pixel = [&](uint32_t x, uint32_t j, int32_t t, uint32_t bc[3], uint32_t bm[3], int32_t next) {
    Decision dc{}, dm{};
    decide(vc[x], vm[x], carryC, carryM, t, &dc, &dm);
    putLevel(dc.level, 7 - j, bc);
    putLevel(dm.level, 7 - j, bm);
    const int32_t hc = dc.residual >> 1;
    const int32_t hm = dm.residual >> 1;
    EC[x] = static_cast<int16_t>(hc);
    EM[x] = static_cast<int16_t>(hm);
    carryC = hc + EC[next];
    carryM = hm + EM[next];
  };
  auto flush = [&](uint32_t g, const uint32_t bc[3], const uint32_t bm[3]) {
    orBytes(outC, g, bc);
    orBytes(outM, g, bm);
  };
  if (ltr) {
    for (uint32_t g = 0; g < groups; ++g, k += 8) {
      if (k > 248) {
        k = 0;
      }
      uint32_t bc[3] = {0, 0, 0}, bm[3] = {0, 0, 0};
      for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t x = 8 * g + j;
        pixel(x, j, T[k + static_cast<int32_t>(j)], bc, bm, static_cast<int32_t>(x) + 1);
      }
      flush(g, bc, bm);
    }
    return;
  }
  for (uint32_t g = groups; g-- > 0; k -= 8) {
    if (k < 7) {
      k = 255;
    }
    uint32_t bc[3] = {0, 0, 0}, bm[3] = {0, 0, 0};
    for (uint32_t j = 8; j-- > 0;) {
      const uint32_t x = 8 * g + j;
      pixel(x, j, T[k - 7 + static_cast<int32_t>(j)], bc, bm, static_cast<int32_t>(x) - 1);
    }
    flush(g, bc, bm);
  }
}

// One rung of a multi-level ladder: from base level q with test value s,
// one level up at or above t.
inline Decision rung(uint32_t q, int32_t s, int32_t t, int32_t step) {
  return s < t ? Decision{q, s} : Decision{q + 1, s - step};
}

Decision multiLevel(uint32_t levels, BYTE v, int32_t c, int32_t t) {
  switch (levels) {
  case 3:
    if (v >= 128) {
      return rung(1, c + v - 128, t, 127);
    }
    return v <= 1 ? Decision{0, c} : rung(0, c + v, t, 127);
  case 4:
    if (v >= 170) {
      return rung(2, c + v - 170, t, 85);
    }
    if (v >= 85) {
      return rung(1, c + v - 85, t, 85);
    }
    return v <= 1 ? Decision{0, c} : rung(0, c + v, t, 85);
  default: { // 8
    const int32_t t8 = t >> 2;
    const uint32_t q = v / 36u;
    if (q >= 1) {
      return rung(q, c + v - 36 * static_cast<int32_t>(q), t8, 36);
    }
    return v <= 1 ? Decision{0, c} : rung(0, c + v, t8, 36);
  }
  }
}

BYTE* const* multiOuts(const THTPlaneState* s, BYTE* outs[3]) {
  outs[0] = s->out0;
  outs[1] = s->out1;
  outs[2] = s->levels == 8 ? s->out2 : nullptr;
  return outs;
}

} // namespace

namespace {

// One group of DiffuseBinary: the pixels x0 + j, walked j = w left to right
// and j = 7 - w right to left. It reads the eight cells its pixels carry on
// from before it writes any of its own; values 0..2 never print and add
// nothing, and a group with none of them, or only them, skips their masks.
template <bool kLeftToRight>
[[gnu::always_inline]] inline uint32_t binaryGroup(const BYTE* __restrict v, const int16_t* __restrict t,
                                                   int16_t* __restrict E, uint32_t x0, int32_t* carry) {
  constexpr int32_t kNext = kLeftToRight ? 1 : -1;
  int32_t below[8];
  for (uint32_t j = 0; j < 8; ++j) {
    below[j] = E[static_cast<int32_t>(x0 + j) + kNext];
  }
  int32_t c = *carry;
  uint32_t byte = 0;
  const uint64_t values = eightBytes(v + x0);
  if (allBelowThree(values)) {
    // Nothing prints and nothing is added: the carry only halves on.
    for (uint32_t w = 0; w < 8; ++w) {
      const uint32_t j = kLeftToRight ? w : 7 - w;
      const int32_t half = c >> 1;
      E[x0 + j] = static_cast<int16_t>(half);
      c = half + below[j];
    }
  } else if (!anyBelowThree(values)) {
    for (uint32_t w = 0; w < 8; ++w) {
      const uint32_t j = kLeftToRight ? w : 7 - w;
      const int32_t sum = c + v[x0 + j];
      uint32_t dot = 0;
      const int32_t half = decideDot(sum, t[j], (sum - 255) >> 1, sum >> 1, &dot);
      E[x0 + j] = static_cast<int16_t>(half);
      c = half + below[j];
      byte |= dot << (7 - j);
    }
  } else {
    for (uint32_t w = 0; w < 8; ++w) {
      const uint32_t j = kLeftToRight ? w : 7 - w;
      const int32_t value = v[x0 + j];
      const int32_t inked = -static_cast<int32_t>(value > 2);
      const int32_t threshold = (int32_t{t[j]} & inked) | (INT32_MAX & ~inked);
      const int32_t sum = c + (value & inked);
      uint32_t dot = 0;
      const int32_t half = decideDot(sum, threshold, (sum - 255) >> 1, sum >> 1, &dot);
      E[x0 + j] = static_cast<int16_t>(half);
      c = half + below[j];
      byte |= dot << (7 - j);
    }
  }
  *carry = c;
  return byte;
}

} // namespace

void DiffuseBinary(THTPlaneState* s, void* /*context*/) {
  // The binary case of the serpentine walk, written out without branches on
  // the pixel's decision: it runs on most of a page's dye pixels. Only the
  // carry runs from pixel to pixel.
  const int16_t* T = s->diffusionTables;
  int16_t* E = s->errorRow;
  BYTE* out = s->secondPass != 0 ? s->out1 : s->out0;
  const uint32_t count = s->pixelCount & ~7u;
  if (s->levels != 2 || T == nullptr || E == nullptr || out == nullptr || count == 0) {
    return;
  }
  const BYTE* v = s->values;
  int32_t carry = 0;
  const uint32_t groups = count / 8;
  if (s->leftToRight != 0) {
    int32_t k = s->phase & 255;
    E[0] = 0;
    for (uint32_t g = 0; g < groups; ++g, k += 8) {
      if (k > 248) {
        k = 0;
      }
      out[g] |= static_cast<BYTE>(binaryGroup<true>(v, T + k, E, 8 * g, &carry));
    }
    return;
  }
  int32_t k = static_cast<int32_t>((s->phase + count - 1) % kCycle);
  E[count - 1] = 0;
  for (uint32_t g = groups; g-- > 0; k -= 8) {
    if (k < 7) {
      k = 255;
    }
    out[g] |= static_cast<BYTE>(binaryGroup<false>(v, T + k - 7, E, 8 * g, &carry));
  }
}

void DiffuseMultiLevel(THTPlaneState* s, void* /*context*/) {
  const uint32_t levels = s->levels;
  if (levels != 3 && levels != 4 && levels != 8) {
    return;
  }
  BYTE* outs[3];
  serpentine(s, multiOuts(s, outs), [levels](BYTE v, int32_t c, int32_t t) { return multiLevel(levels, v, c, t); });
}

void DiffuseQuad600(THTPlaneState* s, void* /*context*/) {
  if (s->levels != 4) {
    return;
  }
  BYTE* outs[3];
  serpentine(s, multiOuts(s, outs), [](BYTE v, int32_t c, int32_t t) {
    const int32_t t2 = t >> 1;
    if (v >= 224) {
      return rung(2, c + v - 224, t2, 31);
    }
    if (v >= 128) {
      return rung(1, c + v - 128, t2, 96);
    }
    return v <= 1 ? Decision{0, c} : rung(0, c + v, t2, 128);
  });
}

void DiffusePlanePair(THTPlaneState* cs, THTPlaneState* ms, void* /*context*/) {
  const uint32_t levels = cs->levels;
  if (levels != 4 && levels != 8) {
    return;
  }
  const int32_t d = levels == 4 ? 85 : 36;
  const int shift = levels == 4 ? 1 : 2;
  const uint32_t top = levels == 4 ? 3 : 7; // a 4-level pixel at level 4 prints both planes
  pairSerpentine(cs, ms, [d, shift, top](BYTE vc, BYTE vm, int32_t cc, int32_t cm, int32_t t, Decision* oc, Decision* om) {
    t >>= shift;
    const int32_t valueC = vc == 1 ? 0 : vc;
    const int32_t valueM = vm == 1 ? 0 : vm;
    const uint32_t qc = static_cast<uint32_t>(valueC / d);
    const uint32_t qm = static_cast<uint32_t>(valueM / d);
    int32_t rc = valueC - d * static_cast<int32_t>(qc) + cc;
    int32_t rm = valueM - d * static_cast<int32_t>(qm) + cm;
    *oc = {qc, rc};
    *om = {qm, rm};
    if (rc + rm < d) {
      if (rc + rm >= t) {
        Decision* up = rc > rm ? oc : om; // a tie goes to M
        up->level += 1;
        up->residual -= d;
      }
    } else {
      if (rc >= t) {
        *oc = {qc + 1, rc - d};
      }
      if (rm >= t + 3) {
        *om = {qm + 1, rm - d};
      }
    }
    // Both rules can raise a full value past the top level; the residual
    // keeps what the raise took, the planes print the top level.
    oc->level = std::min(oc->level, top);
    om->level = std::min(om->level, top);
  });
}

void DiffusePlanePair600(THTPlaneState* cs, THTPlaneState* ms, void* /*context*/) {
  if (cs->levels != 4) {
    return;
  }
  pairSerpentine(cs, ms, [](BYTE vc, BYTE vm, int32_t cc, int32_t cm, int32_t t, Decision* oc, Decision* om) {
    t >>= 1;
    int32_t sc = vc + cc;
    int32_t sm = vm + cm;
    sc = sc == 1 ? 0 : sc;
    sm = sm == 1 ? 0 : sm;
    *oc = {0, sc};
    *om = {0, sm};
    if (sc < 128 && sm < 128) {
      const int32_t sum = sc + sm;
      if (sum < 128) {
        if (sum >= t) {
          Decision* up = sc > sm ? oc : om; // a tie goes to M
          *up = {1, up->residual - 128};
        }
      } else {
        if (sc >= t) {
          *oc = {1, sc - 128};
        }
        if (sm >= t + 3) {
          *om = {1, sm - 128};
        }
      }
      return;
    }
    auto ladder = [](int32_t s, int32_t u) {
      if (s < 128) {
        return s >= u ? Decision{1, s - 128} : Decision{0, s};
      }
      if (s < 224) {
        return rung(1, s - 128, u, 96);
      }
      return rung(2, s - 224, u, 31);
    };
    *oc = ladder(sc, t);
    *om = ladder(sm, t + 3);
  });
}

namespace {

// State shared by the two Springs kernels for one row.
struct SpringsRow {
  const int16_t* T;
  const int16_t* P;
  const int16_t* S;
  int16_t* E;
  BYTE* spacing;
  int32_t carry; // sixteenths
  int32_t J;     // running distance to the last dot, eighths of a cell

  static int32_t spacingThreshold(int32_t t, int16_t target, int32_t J) {
    const int32_t low = target & 0xFF;
    const int32_t gain = (target >> 8) & 0xFF;
    return t + (((low - J) * gain) >> 3);
  }
  void dot(uint32_t cell) {
    spacing[cell] = 0;
    J = 8;
  }
  void noDot(uint32_t cell) {
    if (J >= kSpacingCap) {
      spacing[cell] = kSpacingCap;
      J = kSpacingCap;
    } else {
      spacing[cell] = static_cast<BYTE>(J);
      J += 8;
    }
    if (spacing[cell + 1] < J) {
      J = spacing[cell + 1] + 8;
    }
  }
  void carryOn(uint32_t cell, int32_t e) {
    E[static_cast<int32_t>(cell) - 1] = static_cast<int16_t>(E[static_cast<int32_t>(cell) - 1] + 3 * e);
    E[cell] = static_cast<int16_t>(E[cell] + 5 * e);
    carry = E[cell + 1] + 7 * e;
    E[cell + 1] = static_cast<int16_t>(e);
  }
  // Passes over a white run of `cells` cells starting at `cell`.
  void whiteRun(uint32_t cell, uint32_t cells) {
    for (uint32_t i = 0; i < cells; ++i) {
      spacing[cell + i] = kSpacingFill;
      E[cell + i] = 0;
    }
    carry = 0;
    J = kSpacingFill;
    if (spacing[cell + cells] + 8 < J) {
      J = spacing[cell + cells] + 8;
    }
  }
  // From the last cell back: no cell lies further than one step beyond its
  // right neighbour.
  void endOfRow(uint32_t cells) {
    for (uint32_t i = cells; i-- > 0;) {
      if (spacing[i] > spacing[i + 1] + 8) {
        spacing[i] = static_cast<BYTE>(spacing[i + 1] + 8);
      }
    }
  }
};

bool startSprings(THTPlaneState* s, SpringsRow* row) {
  if (s->diffusionTables == nullptr || s->errorRow == nullptr || s->spacing == nullptr) {
    return false;
  }
  row->T = s->diffusionTables;
  row->P = s->diffusionTables + 256;
  row->S = s->diffusionTables + 512;
  row->E = s->errorRow;
  row->spacing = s->spacing;
  row->carry = row->E[0];
  row->E[0] = 0;
  row->J = row->spacing[0];
  return true;
}

// More than 16 pixels left and the next 16 values all 0.
inline bool whiteAhead(const BYTE* v, uint32_t x, uint32_t count) {
  if (count - x <= 16) {
    return false;
  }
  for (uint32_t i = 0; i < 16; ++i) {
    if (v[x + i] != 0) {
      return false;
    }
  }
  return true;
}

} // namespace

void SpringsDiffuseBinary(THTPlaneState* s, void* /*context*/) {
  const uint32_t count = s->pixelCount & ~7u;
  BYTE* out = s->secondPass != 0 ? s->out1 : s->out0;
  const BYTE* matrix = s->secondPass != 0 ? s->matrixRow2 : s->matrixRow;
  SpringsRow r{};
  if (s->levels != 2 || count == 0 || out == nullptr || !startSprings(s, &r)) {
    return;
  }
  const bool square = s->square != 0;
  if (!square && matrix == nullptr) {
    return;
  }
  const bool paired = s->paired != 0 && s->partnerValues != nullptr && s->partnerSpacing != nullptr;
  const BYTE* v = s->values;
  const uint32_t mask = s->matrixMask;
  uint32_t column = (uint32_t{s->columnPhase} + s->firstPixel) & mask;
  const uint32_t perGroup = square ? 8 : 4;
  uint32_t k = s->phase & 255u;
  for (uint32_t x0 = 0; x0 < count; x0 += 8, k += perGroup, column = (column + 4) & mask) {
    if (k > 248) {
      k = 0;
    }
    const uint32_t cell0 = square ? x0 : x0 / 2;
    if (whiteAhead(v, x0, count)) {
      r.whiteRun(cell0, perGroup);
      continue;
    }
    uint32_t byte = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t x = x0 + j;
      const BYTE value = v[x];
      if (!square && (j & 1) != 0) {
        // Odd pixels of a non-square dye are ordered-dithered.
        byte |= uint32_t{value >= matrix[(column + j / 2) & mask]} << (7 - j);
        continue;
      }
      const uint32_t cell = square ? x : x / 2;
      const int32_t t = r.T[k + (square ? j : j / 2)];
      int32_t test = 0;
      int32_t threshold = kFixedThreshold;
      if (value <= 2) {
        test = r.carry >> 4;
      } else {
        test = value + (r.carry >> 4);
        if (paired && value > 128) {
          threshold = (t * value) >> 6;
        } else {
          if (paired && value <= 47) {
            const BYTE u = s->partnerValues[x];
            if (u < value || r.P[value] >= u) {
              const int32_t partner = std::min(s->partnerSpacing[cell] + 8, kSpacingCap);
              r.J = std::min(r.J, partner);
            }
          }
          threshold = SpringsRow::spacingThreshold(t, r.S[value], r.J);
        }
      }
      int32_t e = test;
      if (test >= threshold) {
        byte |= 1u << (7 - j);
        e = test - 255;
        r.dot(cell);
      } else {
        r.noDot(cell);
      }
      r.carryOn(cell, e);
    }
    out[x0 / 8] |= static_cast<BYTE>(byte);
  }
  r.endOfRow(square ? count : count / 2);
}

void SpringsDiffuseMultiLevel(THTPlaneState* s, void* /*context*/) {
  const uint32_t count = s->pixelCount & ~7u;
  SpringsRow r{};
  if (s->square == 0 || count == 0 || !startSprings(s, &r)) {
    return;
  }
  const uint32_t levels = s->levels;
  if ((levels != 3 && levels != 4 && levels != 8) || s->out0 == nullptr || s->out1 == nullptr ||
      (levels == 8 && s->out2 == nullptr)) {
    r.endOfRow(count);
    return;
  }
  BYTE* outs[3];
  multiOuts(s, outs);
  const int32_t step = levels == 3 ? 127 : levels == 4 ? 85 : 36;
  const int32_t indexFactor = levels == 3 ? 2 : levels == 4 ? 3 : 7;
  const BYTE* v = s->values;
  uint32_t k = s->phase & 255u;
  for (uint32_t x0 = 0; x0 < count; x0 += 8, k += 8) {
    if (k > 248) {
      k = 0;
    }
    if (whiteAhead(v, x0, count)) {
      r.whiteRun(x0, 8);
      continue;
    }
    uint32_t bytes[3] = {0, 0, 0};
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t x = x0 + j;
      const int32_t value = v[x];
      const int32_t t = levels == 8 ? r.T[k + j] >> 2 : r.T[k + j];
      uint32_t q = 0;
      int32_t base = 0;
      if (levels == 3) {
        q = value >= 128 ? 1 : 0;
        base = 128 * static_cast<int32_t>(q);
      } else if (levels == 4) {
        q = value >= 170 ? 2 : value >= 85 ? 1 : 0;
        base = 85 * static_cast<int32_t>(q);
      } else {
        q = static_cast<uint32_t>(value / 36);
        base = 36 * static_cast<int32_t>(q);
      }
      Decision d{};
      if (q >= 1) {
        d = rung(q, value - base + (r.carry >> 4), t, step);
        r.dot(x);
      } else {
        int32_t test = r.carry >> 4;
        int32_t threshold = kFixedThreshold;
        if (value > 1) {
          test += value;
          threshold = SpringsRow::spacingThreshold(t, r.S[indexFactor * value], r.J);
        }
        if (test >= threshold) {
          d = {1, test - step};
          const bool dotAbove = r.spacing[x] == 0;
          r.spacing[x] = 0;
          r.J = dotAbove ? 6 : 8;
          if (r.spacing[x + 1] == 0) {
            r.J -= 4;
          }
        } else {
          d = {0, test};
          r.noDot(x);
        }
      }
      putLevel(d.level, 7 - j, bytes);
      r.carryOn(x, d.residual);
    }
    orBytes(outs, x0 / 8, bytes);
  }
  r.endOfRow(count);
}

} // namespace vel::halftone
