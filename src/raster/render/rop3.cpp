// The 512 raster-operation routines, one straight-line function per code and
// kind, generated from the code's truth table at compile time.
#include "render/rop3.h"

#include <array>
#include <utility>

#include "render/render_context.h"

namespace {

// The byte function of code N, as a sum of the minterms the code selects. The
// compiler folds the constant tests, leaving a fixed sequence of whole-byte
// AND, OR and NOT operations per code.
template <unsigned N>
constexpr BYTE ropValue(BYTE d, BYTE s, BYTE p) {
  if constexpr (N == 0x00) return 0x00;
  if constexpr (N == 0xFF) return 0xFF;
  unsigned r = 0;
  // The operands widen to unsigned, so each complement also sets the bits above the low byte. The
  // cast at the return drops them.
  const unsigned D = d, S = s, P = p, nD = ~D, nS = ~S, nP = ~P;
  // Bit 4P + 2S + D of the code switches on the minterm for those operand values. Code 0xCC has
  // bits 2, 3, 6 and 7 set, the four minterms with S, so their OR is S itself.
  if constexpr (N & 0x01) r |= nP & nS & nD;
  if constexpr (N & 0x02) r |= nP & nS & D;
  if constexpr (N & 0x04) r |= nP & S & nD;
  if constexpr (N & 0x08) r |= nP & S & D;
  if constexpr (N & 0x10) r |= P & nS & nD;
  if constexpr (N & 0x20) r |= P & nS & D;
  if constexpr (N & 0x40) r |= P & S & nD;
  if constexpr (N & 0x80) r |= P & S & D;
  return static_cast<BYTE>(r);
}

template <unsigned N>
BYTE byteOp(BYTE d, BYTE s, BYTE p) {
  return ropValue<N>(d, s, p);
}

template <unsigned N>
void spanOp(BYTE* dst, const BYTE* src, const BYTE* pat, WORD count, WORD patternLeft,
            WORD patternLength) {
  constexpr BYTE code = static_cast<BYTE>(N);
  (void)src;
  (void)pat;
  (void)patternLeft;
  (void)patternLength;
  // 0xAA yields the destination unchanged, so the span returns without touching any pointer.
  if constexpr (N == 0xAA) {
    return;
  } else if constexpr (N == 0x00 || N == 0xFF) {
    for (WORD i = 0; i < count; ++i) dst[i] = code;
  } else {
    constexpr bool usesS = RLRop3UsesSource(code);
    constexpr bool usesP = RLRop3UsesPattern(code);
    constexpr bool usesD = RLRop3UsesDest(code);
    for (WORD i = 0; i < count; ++i) {
      BYTE p = 0;
      if constexpr (usesP) {
        // The wrap comes before the read, so pat may rest one past the row's end between bytes.
        // With a 3-byte row entered at byte 1 and patternLeft 2, the bytes read are 1, 2, 0, 1, 2.
        // A zero patternLength would make the decrement below wrap to 65535.
        if (patternLeft == 0) {
          patternLeft = patternLength;
          pat -= patternLength;
        }
        --patternLeft;
        p = *pat++;
      }
      BYTE s = 0;
      if constexpr (usesS) s = *src++;
      const BYTE d = usesD ? *dst : 0;
      *dst++ = ropValue<N>(d, s, p);
    }
  }
}

template <size_t... I>
constexpr std::array<RLRop3Routine, kRLRop3TableSize> makeTable(std::index_sequence<I...>) {
  // The signatures are erased to share one array, so an entry must be cast back to its own type
  // before it is called. Byte operations come first so that kRLRop3SpanBase + code finds the span
  // operation; buildTable fills the four null entries.
  return {reinterpret_cast<RLRop3Routine>(&byteOp<I>)...,
          reinterpret_cast<RLRop3Routine>(&spanOp<I>)...,
          nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

namespace {
std::array<RLRop3Routine, kRLRop3TableSize> buildTable() {
  auto table = makeTable(std::make_index_sequence<256>{});
  table[kRLRop3LineRunBase + 0] = reinterpret_cast<RLRop3Routine>(&RLLineRunMono);
  table[kRLRop3LineRunBase + 1] = reinterpret_cast<RLRop3Routine>(&RLLineRunPlanar1);
  table[kRLRop3LineRunBase + 2] = reinterpret_cast<RLRop3Routine>(&RLLineRunIndexed8);
  table[kRLRop3LineRunBase + 3] = reinterpret_cast<RLRop3Routine>(&RLLineRunPlanar8);
  return table;
}
}  // namespace

const std::array<RLRop3Routine, kRLRop3TableSize> RLRop3Table = buildTable();

RLRop3ByteOp RLRop3ByteOpFor(BYTE code) {
  return reinterpret_cast<RLRop3ByteOp>(RLRop3Table[code]);
}

RLRop3SpanOp RLRop3SpanOpFor(BYTE code) {
  return reinterpret_cast<RLRop3SpanOp>(RLRop3Table[kRLRop3SpanBase + code]);
}

// The first byte touched is always reported as the left byte, even when it is whole: x 0, width 16
// gives 8 left and 8 middle pixels. For x 5, width 20 the result is left 0x07 (3 pixels), 16
// middle, right 0x80 (1 pixel).
WORD RLEdgeMasks(DWORD x, DWORD width, BYTE* leftMask, BYTE* rightMask, WORD* leftCount) {
  const DWORD r = x % 8;
  const DWORD e = (x + width) % 8;
  BYTE left = static_cast<BYTE>(0xFF >> r);
  DWORD count = 8 - r;
  BYTE right = e == 0 ? 0 : static_cast<BYTE>(0xFF << (8 - e));
  DWORD rightCount = e;
  // The run ends inside its first byte, so both edges fold into the left mask. For x 3, width 2
  // that is 0x1F & 0xF8 = 0x18, and the count becomes 5 + 5 - 8 = 2. A zero width ends with an
  // empty mask and count 0.
  if (count > width) {
    left = static_cast<BYTE>(left & right);
    count = count + e - 8;
    right = 0;
    rightCount = 0;
  }
  *leftMask = left;
  *rightMask = right;
  if (leftCount != nullptr) *leftCount = static_cast<WORD>(count);
  if (count + rightCount >= width) return 0;
  return static_cast<WORD>(width - count - rightCount);
}
