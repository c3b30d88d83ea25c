// Checks every generated table against the rule or the print goal it was
// made for.
#include "halftone_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

using namespace vel::halftone_tables;

namespace {

// Reads the model at the first call and keeps it for the whole run. If readModel throws, the
// static stays unset and the next call reads again, so each test that needs the model reports the
// bad line.
const Model& model() {
  static const Model m = readModel(VEL_HALFTONE_MODEL);
  return m;
}

// Builds the whole set once and shares it. Building is slow, since blueNoiseMatrix scans all 16384
// cells for each rank it gives. Tests get a const reference, so none can alter what another sees.
const TableSet& tables() {
  static const TableSet t = allTables(model());
  return t;
}

// The index counts 16-bit entries, not bytes, and the low byte comes first, as the put helper in
// diffusionTables writes them.
uint32_t u16(const Bytes& b, size_t i) { return b[2 * i] | (b[2 * i + 1] << 8); }
int s16(const Bytes& b, size_t i) { return static_cast<int16_t>(u16(b, i)); }

// Node (i, j, k) of a 17-cube map: K, C, M, Y.
std::array<int, 4> node(const Bytes& map, int i, int j, int k) {
  // The red axis varies slowest: 289 is 17 * 17 nodes per red step, and each node takes 4 bytes.
  // Node (16, 16, 16) starts at 4 * 4912 = 19648, the last four bytes of a 19652-byte map.
  size_t at = 4 * static_cast<size_t>(i * 289 + j * 17 + k);
  return {map[at], map[at + 1], map[at + 2], map[at + 3]};
}

// What the engine prints for (r, g, b) through a 17-cube map: the mean of
// the eight corners the node-offset table names, truncated (K, C, M, Y).
std::array<int, 4> printed(const Bytes& map, int r, int g, int b) {
  static const Bytes offsets = nodeOffsetTable();
  // The upper four bits of a channel pick one of 16 cells and the next three the fraction within
  // it; the lowest bit has no effect. 255 gives cell 15 with fraction 7, and 0 gives cell 0 with
  // fraction 0.
  const size_t base = 4 * static_cast<size_t>((r >> 4) * 289 + (g >> 4) * 17 + (b >> 4));
  const size_t entry = static_cast<size_t>(((r >> 1) & 7) * 64 + ((g >> 1) & 7) * 8 + ((b >> 1) & 7));
  std::array<int, 4> sum{};
  for (size_t s = 0; s < 8; ++s) {
    for (size_t ink = 0; ink < 4; ++ink) {
      // The offsets are already in bytes (1156 = 4 * 289, 68 = 4 * 17, 4 for one blue step), so
      // they add straight to the base and the ink picks the byte within the node.
      sum[ink] += map[base + u16(offsets, 8 * entry + s) + ink];
    }
  }
  for (int& v : sum) {
    v /= 8;
  }
  return sum;
}

} // namespace

TEST(RuleTables, NodeOffsetsFollowTheCornerRule) {
  Bytes t = nodeOffsetTable();
  ASSERT_EQ(t.size(), 8192u);
  // Samples cross to the far node in this order as a fraction grows. Sample 0 is not listed
  // because it sits on the far corner at all times, so fraction f puts f + 1 of the eight samples
  // on the far side: 3 takes samples 4, 2 and 6 besides 0, half the weight.
  const int order[7] = {4, 2, 6, 1, 5, 3, 7};
  for (uint32_t e = 0; e < 512; ++e) {
    // Three 3-bit fractions make up the entry number, red highest: entry 83 = 1 * 64 + 2 * 8 + 3
    // is {1, 2, 3}.
    uint32_t f[3] = {e >> 6, (e >> 3) & 7, e & 7};
    EXPECT_EQ(u16(t, 8 * e), 1228u);
    for (int s = 1; s < 8; ++s) {
      uint32_t rank = static_cast<uint32_t>(std::find(order, order + 7, s) - order);
      uint32_t want = (rank < f[0] ? 1156 : 0) + (rank < f[1] ? 68 : 0) + (rank < f[2] ? 4 : 0);
      ASSERT_EQ(u16(t, 8 * e + static_cast<size_t>(s)), want) << "entry " << e << " sample " << s;
    }
  }
  // A full fraction on every axis puts all eight corners on the far node.
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(u16(t, 8 * 511 + static_cast<size_t>(s)), 1228u);
  }
}

// The rules for 750, 751 and 752 share out 3 * v between three tables: v = 100 gives 0 + 45 + 255
// = 300, and v = 200 gives 90 + 255 + 255 = 600. A change to one of them breaks that sum unless
// the others follow.
TEST(RuleTables, LevelTablesFollowTheirFormulas) {
  struct Row {
    std::vector<uint32_t> ids;
    // A plain function pointer is enough because the lambdas below capture nothing.
    int (*rule)(int);
  };
  const Row rows[] = {
      {{150}, [](int v) { return v; }},
      {{151}, [](int v) { return v == 0 ? 0 : 255; }},
      {{152, 250, 753, 758}, [](int v) { return v < 128 ? 0 : 2 * v - 255; }},
      {{153, 251, 754, 759}, [](int v) { return v == 0 ? 0 : std::min(255, 2 * v - 1); }},
      {{750, 755}, [](int v) { return v <= 170 ? 0 : 3 * v - 510; }},
      {{751, 756}, [](int v) { return v <= 85 ? 0 : std::min(255, 3 * v - 255); }},
      {{752, 757}, [](int v) { return std::min(255, 3 * v); }},
  };
  for (const Row& row : rows) {
    for (uint32_t id : row.ids) {
      SCOPED_TRACE(id);
      const Bytes& t = tables().at(id);
      // ASSERT leaves the test on failure, so a table of the wrong size is not indexed out of
      // range below.
      ASSERT_EQ(t.size(), 256u);
      for (int v = 0; v < 256; ++v) {
        ASSERT_EQ(t[static_cast<size_t>(v)], row.rule(v)) << "value " << v;
      }
    }
  }
}

TEST(RuleTables, BayerMatrixIsTheGivenOrderedDither) {
  const Bytes& m = tables().at(100);
  ASSERT_EQ(m.size(), 68u);
  // The extra parentheses keep the preprocessor from splitting the brace lists at their commas
  // into more macro arguments.
  EXPECT_EQ((std::vector<int>{m[0], m[1], m[2], m[3]}), (std::vector<int>{7, 3, 0, 0}));
  const int rows[8][8] = {{2, 130, 34, 162, 10, 138, 42, 170},   {194, 66, 226, 98, 202, 74, 234, 106},
                          {50, 178, 18, 146, 58, 186, 26, 154},  {242, 114, 210, 82, 250, 122, 218, 90},
                          {14, 142, 46, 174, 6, 134, 38, 166},   {206, 78, 238, 110, 198, 70, 230, 102},
                          {62, 190, 30, 158, 54, 182, 22, 150},  {254, 126, 222, 94, 246, 118, 214, 86}};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(m[4 + static_cast<size_t>(y * 8 + x)], rows[y][x]);
    }
  }
}

// A slider gamma of 1 passes exactly, since 255 * (v / 255) rounds back to v.
TEST(RuleTables, IdentityCurves) {
  for (uint32_t id : {602u, 650u}) {
    const Bytes& c = tables().at(id);
    for (int v = 0; v < 256; ++v) {
      ASSERT_EQ(c[static_cast<size_t>(v)], v);
    }
  }
}

// The counts follow from 1 + rank * 255 / 16384: rank 0 gives 1 and rank 16383 gives 255, so 0
// cannot occur. As 16384 = 255 * 64 + 64, exactly 64 of the values appear 65 times. Placing the
// given thresholds only swaps cells, which leaves the counts alone.
TEST(BlueNoiseMatrix, HistogramHeaderAndGivenValues) {
  const Bytes& m = tables().at(105);
  ASSERT_EQ(m.size(), 16388u);
  EXPECT_EQ((std::vector<int>{m[0], m[1], m[2], m[3]}), (std::vector<int>{127, 7, 64, 1}));
  std::vector<int> count(256, 0);
  for (size_t i = 4; i < m.size(); ++i) {
    ++count[m[i]];
  }
  EXPECT_EQ(count[0], 0);
  int with65 = 0;
  for (int v = 1; v < 256; ++v) {
    ASSERT_TRUE(count[static_cast<size_t>(v)] == 64 || count[static_cast<size_t>(v)] == 65) << v;
    with65 += count[static_cast<size_t>(v)] == 65;
  }
  EXPECT_EQ(with65, 16384 - 255 * 64);
  const int row0[] = {235, 119, 205, 74, 226, 125, 197, 68, 232, 116, 206, 72};
  const int row1[] = {47, 179, 11, 129, 33, 189, 8, 138, 46, 178, 10, 132};
  for (size_t x = 0; x < 12; ++x) {
    EXPECT_EQ(m[4 + x], row0[x]);
    // Rows are 128 bytes long and follow the four-byte header, so row 1 starts at byte 132.
    EXPECT_EQ(m[4 + 128 + x], row1[x]);
  }
}

TEST(BlueNoiseMatrix, IsDispersed) {
  // Blue noise: the lightest 1/16 of the thresholds never sit in adjacent
  // cells, which a white-noise matrix would do about 1000 times.
  const Bytes& m = tables().at(105);
  // Coordinates wrap at the edges because the matrix is tiled and its ranks were made on a torus;
  // without the wrap, x + 1 at column 127 would read the next row.
  auto at = [&](int x, int y) { return m[4 + static_cast<size_t>(((y + 128) % 128) * 128 + (x + 128) % 128)]; };
  int adjacent = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      // Values up to 16 belong to ranks 0 to 1028. Looking only right and down meets each
      // neighbouring pair once.
      if (at(x, y) <= 16 && (at(x + 1, y) <= 16 || at(x, y + 1) <= 16)) {
        ++adjacent;
      }
    }
  }
  // The bound is above zero because swapping the given thresholds into rows 0 and 1 can disturb
  // the spacing around the cells involved.
  EXPECT_LT(adjacent, 20);
}

TEST(DiffusionTables, KeepEveryGivenValue) {
  for (uint32_t id : {130u, 131u}) {
    const Bytes& t = tables().at(id);
    // Three runs of 256 16-bit entries: the cycle T from entry 0, the partner limit P from 256 and
    // the spacing target S from 512.
    ASSERT_EQ(t.size(), 1536u);
    const int start[] = {48, 41, 22, 55, 43, 18, 40, 66, 27, 12, 32, 53, 20, 51, 32, 42};
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(s16(t, i), start[i]);
    }
    int lo = 1000, hi = -1000, sum = 0;
    for (size_t i = 0; i < 256; ++i) {
      lo = std::min(lo, s16(t, i));
      hi = std::max(hi, s16(t, i));
      sum += s16(t, i);
    }
    // Both extremes are certain whatever the seed draws, because diffusionTables writes 5 and 68
    // into entries 200 and 201 after the draws. Draws themselves stay within 5 + 0..63.
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 68);
    EXPECT_NEAR(sum / 256.0, 35, 3);
    // Partner limit: non-decreasing from 16 to 160 at 51.
    EXPECT_EQ(s16(t, 256), 16);
    for (size_t v = 1; v < 256; ++v) {
      ASSERT_GE(s16(t, 256 + v), s16(t, 256 + v - 1));
      if (v >= 51) {
        ASSERT_EQ(s16(t, 256 + v), 160);
      }
    }
    // Value 50 gives 16 + round(144 * (50 / 51)^1.5) = 156, so the plateau must not begin a step
    // early.
    EXPECT_LT(s16(t, 256 + 50), 160);
    // Spacing target: the given distances, non-increasing; the gain.
    const std::pair<int, int> distances[] = {{0, 128}, {1, 128}, {2, 91},  {3, 74},  {8, 45},
                                             {16, 32}, {32, 23}, {64, 16}, {128, 11}, {240, 8}, {255, 8}};
    for (auto [v, d] : distances) {
      // Each entry packs the distance in its low byte and the gain in its high byte. The distance
      // is 128 / sqrt(v), rounded: v = 2 gives 91 and v = 255 gives 8. Value 0 is treated as 1,
      // which avoids a division by zero.
      EXPECT_EQ(u16(t, 512 + static_cast<size_t>(v)) & 0xFF, static_cast<uint32_t>(d)) << v;
    }
    EXPECT_EQ(u16(t, 512) >> 8, 28u);
    for (size_t v = 1; v < 256; ++v) {
      ASSERT_LE(u16(t, 512 + v) & 0xFF, u16(t, 512 + v - 1) & 0xFF);
      ASSERT_LE(u16(t, 512 + v) >> 8, u16(t, 512 + v - 1) >> 8);
      if (v >= 85) {
        ASSERT_EQ(u16(t, 512 + v) >> 8, 0u);
      }
    }
  }
}

TEST(ColourMaps, Map350HasItsTellingValues) {
  const Bytes& m = tables().at(350);
  EXPECT_EQ(node(m, 0, 0, 0), (std::array<int, 4>{255, 0, 0, 0}));
  EXPECT_EQ(node(m, 16, 16, 16), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(node(m, 0, 16, 16), (std::array<int, 4>{0, 255, 0, 0}));
  EXPECT_EQ(node(m, 16, 0, 0), (std::array<int, 4>{0, 0, 255, 255}));
  // Node 8 stands for the channel value 8 * 255 >> 4 = 127, and with full grey replacement that
  // leaves 255 - 127 = 128 of black and no colour ink.
  EXPECT_EQ(node(m, 8, 8, 8), (std::array<int, 4>{128, 0, 0, 0}));
}

TEST(ColourMaps, PrintGoalsHoldForEveryMap) {
  for (const MapSpec& spec : model().maps) {
    SCOPED_TRACE(spec.id);
    const Bytes& m = tables().at(spec.id);
    ASSERT_EQ(m.size(), 19652u);
    EXPECT_EQ(node(m, 16, 16, 16), (std::array<int, 4>{0, 0, 0, 0})) << "white takes no ink";
    // Single-ink ramps from white: only that ink, smooth and rising.
    const struct {
      int axis;  // the channel that falls to 0
      int ink;   // node byte: 1 C, 2 M, 3 Y
    } ramps[] = {{0, 1}, {1, 2}, {2, 3}};
    for (auto ramp : ramps) {
      int previous = -1;
      // Stepping down from node 16 lowers the channel from 255 to 0, so the ink should grow from
      // nothing to full.
      for (int s = 16; s >= 0; --s) {
        int idx[3] = {16, 16, 16};
        idx[ramp.axis] = s;
        auto n = node(m, idx[0], idx[1], idx[2]);
        for (int b = 0; b < 4; ++b) {
          if (b != ramp.ink) {
            ASSERT_EQ(n[static_cast<size_t>(b)], 0) << "ramp of ink " << ramp.ink << " step " << s;
          }
        }
        int v = n[static_cast<size_t>(ramp.ink)];
        // Equal neighbours are allowed: colourMap copies the inks of a corner to the node one step
        // in, so the last two steps of each ramp are the same.
        ASSERT_GE(v, previous);
        previous = v;
      }
      EXPECT_GT(previous, 150);
      // The printed ramp, input level by input level: rising and smooth.
      int printedPrevious = 0;
      for (int level = 255; level >= 0; --level) {
        int rgb[3] = {255, 255, 255};
        rgb[ramp.axis] = level;
        const int v = printed(m, rgb[0], rgb[1], rgb[2])[static_cast<size_t>(ramp.ink)];
        ASSERT_GE(v, printedPrevious) << "level " << level;
        // One step of the fraction moves one sample of eight to the next node, so the print
        // changes by about an eighth of the gap between nodes. A jump above 8 therefore means
        // neighbouring nodes some 64 or more apart.
        ASSERT_LE(v - printedPrevious, 8) << "level " << level;
        printedPrevious = v;
      }
    }
    // Greys: neutral (C, M, Y in their balance, no hue), black rises.
    const Media* media = spec.family == "rule" ? nullptr : &model().media.at(spec.media);
    int previousK = -1;
    for (int s = 16; s >= 0; --s) {
      auto n = node(m, s, s, s);
      ASSERT_GE(n[0], previousK) << "black rises along the greys";
      previousK = n[0];
      if (spec.family != "rule") {
        const Family& f = model().families.at(spec.family);
        // Balanced: each colour ink's share follows the family's balance.
        double c = n[1] / f.balance[0], mm = n[2] / f.balance[1], y = n[3] / f.balance[2];
        // On the grey axis chroma is 0, so the balance acts in full and dividing by it should
        // bring the three inks back to one value. The ink limit scales them alike and keeps the
        // ratio. The tolerance takes up byte rounding, which the division enlarges.
        ASSERT_NEAR(c, mm, 6) << "grey " << s;
        ASSERT_NEAR(c, y, 6) << "grey " << s;
      } else {
        ASSERT_EQ(n[1] + n[2] + n[3], 0);
      }
    }
    EXPECT_GT(previousK, 200) << "black prints black";
    // Ink limit on every node.
    if (media != nullptr) {
      double limit = media->inkLimit * model().quality.at(spec.quality).limitScale;
      for (size_t i = 0; i < m.size(); i += 4) {
        double total = (m[i] + m[i + 1] + m[i + 2] + m[i + 3]) / 255.0;
        // Each of the four bytes may round up by as much as half a step, so the sum can pass the
        // limit slightly without the model breaking it.
        ASSERT_LE(total, limit + 4.0 / 255) << "node " << i / 4;
      }
    }
  }
}

TEST(ColourMaps, PrimariesSecondariesAndBlackPrintAtFullStrength) {
  // Through the engine's interpolation each corner of the colour cube prints
  // exactly its corner node; at normal and best quality (draft prints
  // lighter by its density) the single inks and black are full, and the two
  // inks of a secondary are full wherever the media's limit allows 200 %.
  for (const MapSpec& spec : model().maps) {
    SCOPED_TRACE(spec.id);
    const Bytes& m = tables().at(spec.id);
    // Bits 4, 2 and 1 stand for red, green and blue, so corner 3 is cyan. Corner 7, white, is left
    // out.
    for (int corner = 0; corner < 7; ++corner) {
      const int r = corner & 4 ? 255 : 0, g = corner & 2 ? 255 : 0, b = corner & 1 ? 255 : 0;
      SCOPED_TRACE(::testing::Message() << "colour " << r << "," << g << "," << b);
      const std::array<int, 4> want = node(m, r / 255 * 16, g / 255 * 16, b / 255 * 16);
      // This depends on the copied nodes in colourMap. A channel at 0 still takes one sample of
      // eight from node 1, so a cyan corner of 255 beside a node of 240 would print (7 * 255 +
      // 240) / 8 = 253.
      EXPECT_EQ(printed(m, r, g, b), want);
      if (spec.family == "rule") {
        continue;
      }
      const Quality& quality = model().quality.at(spec.quality);
      const double limit = model().media.at(spec.media).inkLimit * quality.limitScale;
      // Density scales the finished coverage, so full strength is 255 times it: a density of 0.8
      // makes 204 the expected byte.
      const int full = static_cast<int>(std::lround(255 * quality.density));
      // Inks of the corner: C where red is 0, M where green is, Y where blue is.
      const int inks = (r == 0) + (g == 0) + (b == 0);
      if (inks == 3) {
        EXPECT_EQ(want[0], full) << "black";
      } else if (inks == 1 || limit >= 2.0 * quality.density) {
        for (int ink = 1; ink <= 3; ++ink) {
          const bool used = (ink == 1 && r == 0) || (ink == 2 && g == 0) || (ink == 3 && b == 0);
          EXPECT_EQ(want[static_cast<size_t>(ink)], used ? full : 0) << "ink " << ink;
        }
        EXPECT_EQ(want[0], 0);
      } else {
        // A secondary has no grey component, hence no black, and the scaling hands the whole limit
        // to its colour inks. The 3 allows for rounding in the bytes.
        EXPECT_GE(want[1] + want[2] + want[3], static_cast<int>(255 * limit) - 3) << "a secondary at the limit";
      }
    }
  }
}

TEST(ColourHeaders, NameExistingTablesAndNeverWrapTheMixer) {
  // These headers must still exist and keep the layout and gain rules; only the tables they name
  // are not looked up.
  std::set<uint32_t> unused = {462, 463, 474, 475, 476, 488, 489, 500, 501, 502};
  for (uint32_t id = 450; id <= 524; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(tables().count(id), 1u);
    const Bytes& h = tables().at(id);
    ASSERT_EQ(h.size(), 168u);
    // The header stores the map and curve as single bytes counted from 350 and 650.
    uint32_t map = 350 + h[161], curve = 650 + h[162];
    if (unused.count(id) == 0) {
      EXPECT_EQ(tables().count(map), 1u) << "map " << map;
      EXPECT_EQ(tables().count(curve), 1u) << "curve " << curve;
    }
    for (size_t i = 163; i < 168; ++i) {
      EXPECT_EQ(h[i], 0);
    }
    for (int block = 0; block < 5; ++block) {
      const uint8_t* w = h.data() + 32 * block;
      for (int o = 0; o < 4; ++o) {
        // After the split into primaries at most one single ink, one
        // secondary and the grey share one ink's 255; black comes on top.
        int most = 0;
        for (int p = 0; p < 7; ++p) {
          most = std::max(most, static_cast<int>(w[4 * p + o]));
        }
        // The weighted sum has to fit 16 bits: 255 * 257 = 65535, so the largest colour
        // coefficient and the black one may total at most 257 for an output.
        ASSERT_LE(255 * (most + w[4 * 7 + o]), 65535) << "block " << block << " output " << o;
      }
      // Primaries, secondaries, grey and black keep their own inks.
      const int inks[8][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
                              {1, 0, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {0, 0, 0, 1}};
      for (int p = 0; p < 8; ++p) {
        for (int o = 0; o < 4; ++o) {
          ASSERT_EQ(w[4 * p + o] != 0, inks[p][o] != 0) << "block " << block << " primary " << p;
        }
      }
    }
  }
  EXPECT_EQ(tables().at(450)[161], 0);
  EXPECT_EQ(tables().at(450)[162], 0);
  EXPECT_EQ(tables().at(453)[161], 3);
  EXPECT_EQ(tables().at(453)[162], 3);
  const int diagonal[5] = {96, 112, 128, 144, 160};
  for (int block = 0; block < 5; ++block) {
    for (int p = 0; p < 3; ++p) {
      // Index 5 * p is 4 * p + p, the coefficient of single ink p into its own output. 128 stands
      // for a gain of 1.0, so the middle block leaves the inks unchanged.
      EXPECT_EQ(tables().at(453)[static_cast<size_t>(32 * block + 5 * p)], diagonal[block]);
    }
  }
}

TEST(ToneCurves, SliderAndGreyCurvesAreOrderedAndMonotone) {
  for (int v = 0; v < 256; ++v) {
    size_t i = static_cast<size_t>(v);
    // Lightest to Darkest: a lighter curve lifts the input towards white.
    ASSERT_GE(tables().at(600)[i], tables().at(601)[i]);
    ASSERT_GE(tables().at(601)[i], tables().at(602)[i]);
    ASSERT_GE(tables().at(602)[i], tables().at(603)[i]);
    ASSERT_GE(tables().at(603)[i], tables().at(604)[i]);
  }
  // Walks the slider curves 600 to 604, then jumps to the grey curves 650 to 661. The top entry is
  // not checked, as a quality's density may hold a grey curve below 255.
  for (uint32_t id = 600; id <= 661; id = id == 604 ? 650 : id + 1) {
    SCOPED_TRACE(id);
    const Bytes& c = tables().at(id);
    EXPECT_EQ(c[0], 0);
    for (size_t v = 1; v < 256; ++v) {
      ASSERT_GE(c[v], c[v - 1]);
    }
  }
}

TEST(SixDyeMaps, LightInksHandOverToDarkInks) {
  for (uint32_t first = 170; first <= 180; first += 2) {
    SCOPED_TRACE(first);
    const Bytes& hi = tables().at(first);
    const Bytes& lo = tables().at(first + 1);
    ASSERT_EQ(hi.size(), 2916u);
    ASSERT_EQ(lo.size(), 2916u);
    // Rebuilds a node's 32-bit word, low byte first, and takes one 10-bit lane at shift 20, 10 or
    // 0. The check inside is an EXPECT because ASSERT returns without a value, which a lambda
    // returning int cannot do.
    auto lane = [](const Bytes& m, int i, int j, int k, int shift) {
      size_t at = 4 * static_cast<size_t>(i * 81 + j * 9 + k);
      uint32_t v = m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
      EXPECT_EQ(v & 0xC00C0300u, 0u) << "top bits of each lane are zero";
      return static_cast<int>((v >> shift) & 0x3FF);
    };
    // Cyan ramp from white: light cyan first, then dark cyan takes over.
    int lightPeak = 0, darkPrevious = 0;
    for (int s = 8; s >= 0; --s) {
      // Shift 20 holds dark cyan in the first map and light cyan in the second.
      int dark = lane(hi, s, 8, 8, 20), light = lane(lo, s, 8, 8, 20);
      lightPeak = std::max(lightPeak, light);
      ASSERT_GE(dark, darkPrevious);
      darkPrevious = dark;
    }
    EXPECT_GT(lightPeak, 150);
    EXPECT_EQ(lane(lo, 0, 8, 8, 20), 0) << "full cyan is dark ink only";
    EXPECT_GT(lane(hi, 0, 8, 8, 20), 150);
    // Node 6 is channel value 192, a wanted cyan of at most about 0.25. Up to a quarter the light
    // ink does all the work at three times the coverage, which leaves nothing for the dark ink.
    EXPECT_GT(lane(lo, 6, 8, 8, 20), lane(hi, 6, 8, 8, 20)) << "a light tint is mostly light ink";
    EXPECT_EQ(lane(hi, 8, 8, 8, 0) + lane(lo, 8, 8, 8, 0), 0) << "white takes no ink";
    EXPECT_GT(lane(lo, 0, 0, 0, 0), 200) << "black prints black";
  }
}

TEST(SixDyeMaps, HoldTheMediaLimitCountingDropsAndKeepLightInkOutOfTheShadows) {
  for (const SixDyeSpec& spec : model().sixDye) {
    SCOPED_TRACE(spec.media);
    const Bytes& hi = tables().at(spec.first);
    const Bytes& lo = tables().at(spec.first + 1);
    // Uses the same "normal" quality as sixDyeMaps. The sum below is held to the limit with no
    // tolerance because sixDyeMaps takes away single drops until the bytes fit the limit rounded
    // down.
    const double limit = model().media.at(spec.media).inkLimit * model().quality.at("normal").limitScale;
    int lightInLightTints = 0;
    for (size_t n = 0; n < 729; ++n) {
      auto word = [n](const Bytes& m) {
        // The top byte is widened before its shift; as a promoted int, a value of 128 or more
        // shifted by 24 would reach the sign bit.
        return static_cast<uint32_t>(m[4 * n] | (m[4 * n + 1] << 8) | (m[4 * n + 2] << 16)) |
               static_cast<uint32_t>(m[4 * n + 3]) << 24;
      };
      const uint32_t a = word(hi), b = word(lo);
      const int cDark = (a >> 20) & 0x3FF, mDark = (a >> 10) & 0x3FF, y = a & 0x3FF;
      const int cLight = (b >> 20) & 0x3FF, mLight = (b >> 10) & 0x3FF, k = b & 0x3FF;
      // Every drop counts, light or dark.
      ASSERT_LE(cDark + mDark + y + cLight + mLight + k, 255 * limit) << "node " << n;
      // With a lightInkShadow of 0.15 the threshold is 38.25, so the rule applies from a black
      // byte of 39.
      if (k >= 255 * model().lightInkShadow) {
        ASSERT_EQ(cLight + mLight, 0) << "node " << n << ": light ink in a shadow";
      }
      // Counts nodes that do use light ink, since maps with none at all would pass both checks
      // above.
      lightInLightTints += k == 0 && cLight + mLight > 0 ? 1 : 0;
    }
    EXPECT_GT(lightInLightTints, 50) << "light inks still serve the light tints";
  }
}

TEST(TableScript, NamesEveryTableOnce) {
  TableSet small{{100, Bytes{1, 2, 3}}, {995, Bytes{0, 0}}};
  std::string script = resourceScript(small);
  // The leading line break requires the first entry to start a line of its own, and the single
  // search string also fixes the order by id.
  EXPECT_NE(script.find("\n100 300 \"table_100.bin\"\n995 300 \"table_995.bin\"\n"), std::string::npos);
  EXPECT_EQ(tables().at(995), (Bytes{0, 0}));
  const Bytes& path = tables().at(996);
  // Equals the number of bytes after it: the 14 characters of the path and one closing byte, which
  // the next check leaves out.
  EXPECT_EQ(path[0], 15);
  EXPECT_EQ(std::string(path.begin() + 1, path.end() - 1), "c:\\fellspardbg");
}
