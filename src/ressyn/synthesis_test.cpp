// Synthesis binding: the job's replication record, both engine paths, the
// planes handed to the engine and taken back, failures that write nothing.
#include "ressyn/synthesis.h"

#include "base/os_services.h"
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace vp = vel::platform;

// Restores the OS code and engine names after each test.
class Synthesis : public ::testing::Test {
protected:
  // Both settings outlive a single test, so whatever bind or a test body installed is put back
  // here, even after a fatal assertion ended the test early.
  void TearDown() override {
    vel::ressyn::setOSCodeForTesting(0);
    vel::ressyn::setEngineLibrariesForTesting(nullptr, nullptr);
  }
  // The OS code and engine name go in before ResSynInitRE, because they decide which library is
  // bound. EXPECT does not stop the test, so callers assert that the result is not null and end it
  // with ResSynDeInitRE.
  ResSynEngine* bind(DWORD osCode, const WCHAR* engine = nullptr) {
    vel::ressyn::setOSCodeForTesting(osCode);
    vel::ressyn::setEngineLibrariesForTesting(engine, nullptr);
    ResSynEngine* bound = nullptr;
    EXPECT_EQ(ResSynInitRE(&bound), 0);
    return bound;
  }
};

constexpr const WCHAR* kFakeEngine = u"velupscale_fake_engine.DLL";

// The unpadded bottom-up blue-green-red source whose planes the fake engine
// expects: plane p (0 red, 1 green, 2 blue) at (x, y from the top).
std::vector<BYTE> patternSource(int columns, int rows) {
  std::vector<BYTE> bits(static_cast<size_t>(3) * columns * rows);
  for (int y = 0; y < rows; ++y) {
    // y counts from the top but the block is stored bottom-up, so row 0 lands last: with 100
    // columns and 60 rows it starts at byte 59 x 300 = 17700.
    BYTE* row = bits.data() + static_cast<size_t>(rows - 1 - y) * 3 * columns;
    for (int x = 0; x < columns; ++x) {
      // Index 2 - p turns the plane order red, green, blue into the byte order blue, green, red.
      // Pixel (1, 0) gets red 7, green 47 and blue 87; larger sums wrap modulo 256 in the cast.
      for (int p = 0; p < 3; ++p) row[3 * x + (2 - p)] = static_cast<BYTE>(p * 40 + x * 7 + y * 13);
    }
  }
  return bits;
}

} // namespace

TEST_F(Synthesis, JobRecordAndProbeByOSCode) {
  struct Case {
    const char* name;
    int32_t osCode;
    const WCHAR* engine;
    const WCHAR* bridge;
    int32_t usable;
  };
  const Case cases[] = {
      {"Windows NT binds velsynth1", CSOSWinNT, nullptr, nullptr, 1},
      {"Windows 95 binds the bridge", CSOSWin95, nullptr, nullptr, 1},
      {"other systems are not probed", CSOSWin32s, u"missing.DLL", u"missing.DLL", 1},
      {"a missing engine", CSOSWinNT, u"missing.DLL", nullptr, 0},
      {"a missing bridge", CSOSWin95, nullptr, u"missing.DLL", 0},
      {"a library without DoResSyn", CSOSWinNT, u"velbase.DLL", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vel::ressyn::setEngineLibrariesForTesting(c.engine, c.bridge);
    // The non-null start value shows that a failed ResSynInit writes null itself and does not just
    // leave the pointer alone.
    ReplicationInfo* info = reinterpret_cast<ReplicationInfo*>(1);
    EXPECT_EQ(ResSynInit(&info, c.osCode), c.usable);
    if (c.usable == 0) {
      EXPECT_EQ(info, nullptr) << "an unusable job keeps no record";
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->columnRun, 1);
    EXPECT_EQ(info->period, 0);
    EXPECT_EQ(info->carriedRows, 0);
    EXPECT_EQ(info->sampleRow, nullptr);
    EXPECT_NE(info->memoryObject, nullptr);
    EXPECT_EQ(ResSynDeInit(info), 0);
  }
  // Ending nothing counts as success in both functions, so a caller may pass on the null of a
  // failed init.
  EXPECT_EQ(ResSynDeInit(nullptr), 0);
  EXPECT_EQ(ResSynDeInitRE(nullptr), 0);
}

// Binding is stricter than the probe: CSOSWin32s counts as usable in ResSynInit, yet ResSynInitRE
// answers kResSynErrNoEngine for it. On the other two systems a library that cannot be loaded
// gives CSOSErrLoadLibrary.
TEST_F(Synthesis, BindingFailuresLeaveNothingBound) {
  ResSynEngine* engine = reinterpret_cast<ResSynEngine*>(1);
  vel::ressyn::setOSCodeForTesting(CSOSWin32s);
  EXPECT_EQ(ResSynInitRE(&engine), kResSynErrNoEngine);
  EXPECT_EQ(engine, nullptr);
  vel::ressyn::setOSCodeForTesting(CSOSWinNT);
  vel::ressyn::setEngineLibrariesForTesting(u"missing.DLL", nullptr);
  EXPECT_EQ(ResSynInitRE(&engine), CSOSErrLoadLibrary);
  EXPECT_EQ(engine, nullptr);
  vel::ressyn::setOSCodeForTesting(CSOSWin95);
  vel::ressyn::setEngineLibrariesForTesting(nullptr, u"missing.DLL");
  EXPECT_EQ(ResSynInitRE(&engine), CSOSErrLoadLibrary);
  EXPECT_EQ(engine, nullptr);
}

TEST_F(Synthesis, BridgeSessions) {
  DWORD module = 0, first = 0, second = 0;
  ASSERT_EQ(ResSynThunkInit(&module, &first, &second), 0);
  EXPECT_NE(module, 0u);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, 0x00020001u);
  // A first value that names no session is the bridge's failure; the
  // library stays bound for the real end.
  EXPECT_EQ(ResSynThunkDeInit(module, first + 1000), kResSynErrBridge);
  EXPECT_EQ(ResSynThunkDeInit(module, first), 0);
  // With module 0 the call answers 0, although this session has already been ended above.
  EXPECT_EQ(ResSynThunkDeInit(0, first), 0);
}

TEST_F(Synthesis, PlanesInAndOutAreExactInLayout) {
  ResSynEngine* engine = bind(CSOSWinNT, kFakeEngine);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->osCode, static_cast<DWORD>(CSOSWinNT));
  // A 100 x 60 piece at (30, 7) gives 192 x 112 pixels at the same place.
  const RECT in{30, 7, 130, 67};
  std::vector<BYTE> bits = patternSource(100, 60);
  // The image takes 3 x 192 x 112 = 64512 bytes; the 16 marked bytes behind it make a write past
  // the end visible.
  std::vector<BYTE> out(static_cast<size_t>(3) * 192 * 112 + 16, 0xA5);
  BYTE* destination = out.data();
  RECT placed{};
  // A 0 also proves the input planes, since the fake engine answers 7 for a wrong layout and 8 for
  // any sample off patternSource's formula.
  ASSERT_EQ(DoResSynRE(engine, &in, bits.data(), &placed, &destination), 0);
  EXPECT_EQ(placed.left, 30);
  EXPECT_EQ(placed.top, 7);
  EXPECT_EQ(placed.right, 30 + 192);
  EXPECT_EQ(placed.bottom, 7 + 112);
  for (int y = 0; y < 112; ++y) {
    const BYTE* row = out.data() + static_cast<size_t>(111 - y) * 3 * 192; // bottom-up
    for (int x = 0; x < 192; ++x) {
      for (int p = 0; p < 3; ++p) {
        // The fake engine's output formula, read back blue first and bottom-up. ASSERT stops at
        // the first wrong sample, where EXPECT could report thousands.
        ASSERT_EQ(row[3 * x + (2 - p)], static_cast<BYTE>(p * 80 + x * 5 + y * 3 + 1)) << x << "," << y << " " << p;
      }
    }
  }
  EXPECT_EQ(out[3 * 192 * 112], 0xA5) << "nothing past the block";
  EXPECT_EQ(ResSynDeInitRE(engine), 0);
}

TEST_F(Synthesis, FailuresWriteNothingAndFreeTheirPlanes) {
  ResSynEngine* engine = bind(CSOSWinNT, kFakeEngine);
  ASSERT_NE(engine, nullptr);
  const RECT in{0, 0, 20, 10};
  std::vector<BYTE> bits = patternSource(20, 10);
  // A 20 x 10 piece gives 2 x 20 - 8 = 32 by 2 x 10 - 8 = 12 pixels.
  std::vector<BYTE> out(static_cast<size_t>(3) * 32 * 12, 0xA5);
  const std::vector<BYTE> untouched = out;
  BYTE* destination = out.data();
  const RECT before{1, 2, 3, 4};
  // Counted after binding, so blocks held by the bound engine do not disturb the comparison and
  // only what DoResSynRE leaves behind shows.
  const size_t liveBefore = vp::liveGlobalBlocks();
  struct Case {
    const char* name;
    int failAt; // the global allocation that fails (0: none)
    bool failingEngine;
    int32_t result;
  };
  // Each plane set takes three allocations, input before output, so failAt 2 strikes with one
  // block held, 4 with three and 6 with five.
  const Case cases[] = {
      {"the input planes' second block", 2, false, kResSynErrNoMemory},
      {"the output planes' first block: the input's three are freed", 4, false, kResSynErrNoMemory},
      {"the output planes' last block", 6, false, kResSynErrNoMemory},
      {"the engine answers a failure", 0, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> source = bits;
    // The top row is the last in the buffer, which puts this byte at 3 x 20 x 9 + 2 = 542. The
    // fake engine tests it before the pattern, hence 9 and not 8.
    if (c.failingEngine) source[3 * 20 * 9 + 2] = 0xEE; // red of the top-left pixel
    RECT placed = before;
    int32_t result;
    if (c.failAt != 0) {
      vp::ScopedAllocationFailure fail(c.failAt);
      result = DoResSynRE(engine, &in, source.data(), &placed, &destination);
    } else {
      result = DoResSynRE(engine, &in, source.data(), &placed, &destination);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(vp::liveGlobalBlocks(), liveBefore);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(placed.right, before.right);
  }
  EXPECT_EQ(ResSynDeInitRE(engine), 0);
}

TEST_F(Synthesis, PiecesTooSmallOrTooLargeAreRefused) {
  ResSynEngine* engine = bind(CSOSWinNT, kFakeEngine);
  ASSERT_NE(engine, nullptr);
  std::vector<BYTE> bits = patternSource(8, 8);
  std::vector<BYTE> out(3 * 8 * 8, 0xA5);
  BYTE* destination = out.data();
  BYTE* noBlock = nullptr;
  RECT placed{};
  // The output side is 2n - 8: 4 gives 0 and 32772 gives 65536, one more than 16 bits hold. In the
  // last case 40 columns become 72, and 2147483600 + 72 exceeds 2147483647. The source holds just
  // 8 x 8 pixels, so the refusal has to come before any pixel is read.
  const struct {
    const char* name;
    RECT in;
  } refused[] = {
      {"4 x 4: the output would be 0 x 0", {0, 0, 4, 4}},
      {"4 rows", {0, 0, 8, 4}},
      {"negative width", {8, 0, 0, 8}},
      {"wider than a 16-bit output", {0, 0, 32772, 8}},
      {"a rectangle whose width overflows", {-2147483647 - 1, 0, 2147483647, 8}},
      {"an output rectangle past 32 bits", {2147483600, 0, 2147483640, 8}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoResSynRE(engine, &c.in, bits.data(), &placed, &destination), kResSynErrArgument);
  }
  // Five is the least side that leaves any output: 2 x 5 - 8 = 2. The source is rebuilt because
  // its row length and pattern positions depend on the width.
  const RECT smallest{0, 0, 5, 5};
  bits = patternSource(5, 5);
  EXPECT_EQ(DoResSynRE(engine, &smallest, bits.data(), &placed, &destination), 0);
  EXPECT_EQ(placed.right, 2);
  EXPECT_EQ(DoResSynRE(engine, &smallest, bits.data(), &placed, &noBlock), kResSynErrArgument);
  EXPECT_EQ(DoResSynRE(engine, &smallest, nullptr, &placed, &destination), kResSynErrArgument);
  EXPECT_EQ(DoResSynRE(nullptr, &smallest, bits.data(), &placed, &destination), kResSynErrArgument);
  EXPECT_EQ(ResSynDeInitRE(engine), 0);
}

TEST_F(Synthesis, BothBindingPathsGiveTheSameImage) {
  // A photograph-like piece: smooth colour, a disc and a slanted edge.
  const int columns = 64, rows = 48;
  std::vector<BYTE> bits(static_cast<size_t>(3) * columns * rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      BYTE* px = bits.data() + (static_cast<size_t>(y) * columns + x) * 3;
      // A disc of radius just under 11 around (20, 20). The colour formulas stay within a byte: at
      // most 3 x 63 = 189, 4 x 47 = 188 and 90 + 63 + 47 = 200.
      const bool disc = (x - 20) * (x - 20) + (y - 20) * (y - 20) < 120;
      const bool edge = 3 * x + y > 150;
      px[0] = static_cast<BYTE>(disc ? 220 : 3 * x);
      px[1] = static_cast<BYTE>(edge ? 200 : 4 * y);
      px[2] = static_cast<BYTE>(disc ? 30 : 90 + x + y);
    }
  const RECT in{0, 0, columns, rows};
  std::vector<BYTE> images[2];
  const DWORD systems[2] = {CSOSWinNT, CSOSWin95};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // No engine name is given, so the default libraries do the work here and not the fake engine.
    ResSynEngine* engine = bind(systems[i]);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->bridgeModule != 0, systems[i] == CSOSWin95);
    images[i].assign(static_cast<size_t>(3) * (2 * columns - 8) * (2 * rows - 8), 0);
    BYTE* destination = images[i].data();
    RECT placed{};
    ASSERT_EQ(DoResSynRE(engine, &in, bits.data(), &placed, &destination), 0);
    EXPECT_EQ(ResSynDeInitRE(engine), 0);
  }
  EXPECT_EQ(images[0], images[1]);
  // A synthesized image, not black planes.
  size_t lit = 0;
  for (BYTE b : images[1]) lit += b != 0;
  EXPECT_GT(lit, images[1].size() / 2);
}
