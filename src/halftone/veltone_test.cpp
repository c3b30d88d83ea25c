// Tests of the halftoning engine's interface, configuration, colour maps,
// pixel generators, diagnostics and platform layer.
#include "halftone/veltone.h"

#include "diagnostics.h"
#include "halftone/color_probe.h"
#include "engine.h"
#include "qm_internal.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

using namespace vel::halftone;
namespace fs = std::filesystem;
namespace ht = vel::halftone::testing;

namespace {

struct Dyes {
  std::vector<THTDye> dyes;
};

// The configuration only points at the caller's vector. The vector must outlive it and must not be
// resized, while changes to its elements show up in the next HTSetConfiguration call. Input is 300
// dpi both ways, so a 600 dpi dye has factor 2.
THTConfiguration makeConfiguration(std::vector<THTDye>& dyes, uint32_t product, uint32_t algorithm,
                                   uint32_t format = kInputRGBChunkyRow, uint16_t width = 64) {
  THTConfiguration c{};
  c.dyes = dyes.data();
  c.dyeCount = static_cast<uint16_t>(dyes.size());
  c.inputFormat = format;
  c.xInputResolution = 300;
  c.yInputResolution = 300;
  c.maxInputRasterWidth = width;
  c.algorithm = algorithm;
  c.media = kMediaPlain;
  c.product = product;
  c.printQuality = kQualityNormal;
  c.slider = kSliderMiddle;
  return c;
}

// The order K, C, M, Y matters: the tests read dye rows and probe results by these positions, 0 to
// 3.
std::vector<THTDye> fourDyes(uint16_t levels = 2, uint16_t res = 300) {
  return {{kDyeKHigh, levels, res, res}, {kDyeCHigh, levels, res, res}, {kDyeMHigh, levels, res, res},
          {kDyeYHigh, levels, res, res}};
}

// A world with a job started; released at the end of the test.
class World {
public:
  // Registers whatever the static callbacks member holds at this moment, so a test that needs a
  // callback must fill that member before it constructs a World. The checks are EXPECT because the
  // ASSERT macros cannot be used in a constructor.
  World() {
    EXPECT_EQ(HTInitWorld(&m_memory, &m_world, nullptr), 0);
    EXPECT_EQ(HTSetHTCB(m_world, &callbacks, nullptr), 0);
    EXPECT_EQ(HTStartJob(m_world, nullptr), 0);
  }
  // Table overrides and an armed allocation failure are process-wide, so they are undone here for
  // the next test. Overrides made before a World therefore end with it, and a second World needs
  // them set again.
  ~World() {
    HTEndJob(m_world, nullptr);
    HTDeinitWorld(&m_memory, nullptr);
    ht::restoreTables();
    ht::failAllocation(-1, 0);
  }
  THTWorld* operator->() const { return m_world; }
  THTWorld* get() const { return m_world; }
  static inline THTCallbacks callbacks{};

private:
  CSMemObject* m_memory = nullptr;
  THTWorld* m_world = nullptr;
};

// Copies the bytes, so the result can be edited and given to overrideTable after the handle is
// released. It reads through loadTable and therefore sees an override that is in force.
std::vector<BYTE> table(uint32_t id) {
  HGLOBAL h = nullptr;
  std::span<const BYTE> bytes;
  EXPECT_EQ(loadTable(id, &h, &bytes), 0) << id;
  std::vector<BYTE> out(bytes.begin(), bytes.end());
  releaseTable(&h);
  return out;
}

// Answers a copy, so the map is locked only during the call and two configurations can be compared
// after the engine has replaced its own map.
std::vector<BYTE> workingMap(THTWorld* w) {
  void* data = nullptr;
  EXPECT_EQ(QMLockMemory(w->block.colorMap, &data), 0);
  std::vector<BYTE> out(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + kColorMapBytes);
  QMUnlockMemory(w->block.colorMap);
  return out;
}

// One chunky input row and its band-area set-up.
struct ChunkyInput {
  std::vector<BYTE> r, g, b;
  THTChunkyRow row{};
  // All channels start at 255, so a test sets only the pixels that are to print.
  explicit ChunkyInput(size_t n) : r(n, 255), g(n, 255), b(n, 255) {}
  // The band receives a pointer to this object's row, and the row points into its vectors, so the
  // input must stay alive until the generator has run. A channel holds one byte per pixel, which
  // is why byte offset and first pixel are the same number.
  void publish(THTWorld* w, uint32_t first, uint32_t count) {
    row.red = {r.data(), static_cast<uint16_t>(r.size()), 0, static_cast<uint16_t>(r.size()), 1};
    row.green = {g.data(), static_cast<uint16_t>(g.size()), 0, static_cast<uint16_t>(g.size()), 1};
    row.blue = {b.data(), static_cast<uint16_t>(b.size()), 0, static_cast<uint16_t>(b.size()), 1};
    w->band.chunky = &row;
    w->band.byteOffset = static_cast<int32_t>(first);
    w->band.firstPixel = static_cast<int32_t>(first);
    w->band.spanLength = static_cast<uint16_t>(count);
  }
};

// Clears the band area first so that nothing from an earlier band, such as previousValid, is
// carried over. A failing ASSERT leaves only this helper; the calling test goes on.
void lockTables(THTWorld* w) {
  std::memset(&w->band, 0, sizeof w->band);
  const BYTE* matrix = nullptr;
  ASSERT_EQ(LockBandTables(w, &matrix), 0);
}

} // namespace

// ---- Interface, world and states -------------------------------------------

TEST(HalftoneWorld, StatesRefuseTheWrongOrder) {
  // Calls the interface directly instead of using World, whose constructor would already have
  // started the job.
  CSMemObject* memory = nullptr;
  THTWorld* w = nullptr;
  ASSERT_EQ(HTInitWorld(&memory, &w, nullptr), 0);
  EXPECT_EQ(w->context16, 0u);
  EXPECT_NE(w->diagnostics, nullptr);
  // A refused call must leave the state as it was: the job still starts after this refusal, and
  // the page still starts after the refused HTEndPage and HTSaveState below.
  EXPECT_EQ(HTStartPage(w, nullptr), kHTError) << "page before job";
  EXPECT_EQ(HTStartJob(w, nullptr), 0);
  EXPECT_EQ(HTStartJob(w, nullptr), kHTError) << "job twice";
  EXPECT_EQ(HTEndPage(w, nullptr), kHTError) << "no active page";
  EXPECT_EQ(HTSaveState(w, nullptr), kHTError);
  EXPECT_EQ(HTStartPage(w, nullptr), 0);
  EXPECT_EQ(w->firstBandOfPage, 1u);
  EXPECT_EQ(HTSkipWhiteSpace(w, 0, nullptr), 0);
  EXPECT_EQ(HTEndPage(w, nullptr), 0);
  EXPECT_EQ(HTEndJob(w, nullptr), 0);
  // The diagnostics go away with the job, while the world itself stays readable until
  // HTDeinitWorld.
  EXPECT_EQ(w->diagnostics, nullptr);
  EXPECT_EQ(HTEndJob(w, nullptr), kHTError) << "job not active";
  EXPECT_EQ(HTDeinitWorld(&memory, nullptr), 0);
  EXPECT_EQ(HTStdCallFlushRasters(nullptr, nullptr), 0);
}

TEST(HalftoneWorld, CallbacksAreCopiedAndExceptionsBecomeAnError) {
  World w;
  // The callbacks are plain function pointers, so the lambdas cannot capture. The size comes back
  // through this static variable, and the caller's context arrives as an argument.
  static int saved = 0;
  THTCallbacks table{};
  table.SaveData = [](THTWorld*, uint32_t size, void* context) -> int32_t {
    saved = static_cast<int>(size);
    return context == nullptr ? 0 : 7;
  };
  table.RestoreData = [](THTWorld*, uint32_t, void*) -> int32_t { throw std::runtime_error("callback fault"); };
  ASSERT_EQ(HTSetHTCB(w.get(), &table, nullptr), 0);
  table.SaveData = nullptr; // the engine keeps its copy
  // A page has to be active here, since HTSaveState outside a page is refused before it would
  // reach the callback.
  ASSERT_EQ(HTStartPage(w.get(), nullptr), 0);
  int context = 0;
  EXPECT_EQ(HTSaveState(w.get(), &context), 7) << "callback results pass through";
  EXPECT_EQ(saved, static_cast<int>(sizeof(THTWorld)));
  // The exception must not leave the engine: both entry points turn it into kHTError.
  EXPECT_EQ(HTRestoreState(w.get(), nullptr), kHTError);
  EXPECT_EQ(HTStdCallRestoreState(w.get(), nullptr), kHTError);
}

TEST(HalftoneWorld, BridgeHooksAreStubs) {
  int x = 0;
  EXPECT_EQ(Convert1616Rasterto032RasterPtr(&x), &x);
  EXPECT_EQ(TKHTCBSendRasterMayYield(0, nullptr), 0);
  // This stub answers an error while its neighbours answer 0, so a caller cannot take the data as
  // saved.
  EXPECT_EQ(TKHTCBSaveData(0, nullptr, 0, nullptr), kHTError);
  EXPECT_EQ(TKHTCBGetIndexColor(0, 0, nullptr), 0);
}

// ---- Configuration ----------------------------------------------------------

TEST(HalftoneConfiguration, WriteBacks) {
  // HTSetConfiguration changes the caller's structure: the product, the grayscale flag and the
  // algorithm can all come back different. Each block therefore builds a new configuration instead
  // of using the last one again.
  World w;
  {
    auto dyes = fourDyes();
    auto c = makeConfiguration(dyes, kProductIstrel, kAlgorithmErrorDiffusion);
    ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
    EXPECT_EQ(c.product, kProductGorvik) << "Istrel with four dyes runs as Gorvik";
    EXPECT_EQ(w->colorMapId, 350) << "with header 450";
  }
  {
    std::vector<THTDye> dyes = {{kDyeKHigh, 2, 600, 600}};
    auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmBayer);
    ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
    EXPECT_EQ(c.grayscaleFlag, 1);
  }
  struct Case {
    const char* name;
    std::vector<THTDye> dyes;
    uint32_t algorithm;
  };
  const Case cases[] = {
      {"C High 300 x 300 with 2 levels", {{0, 4, 600, 600}, {2, 2, 300, 300}, {4, 4, 600, 600}, {6, 4, 600, 600}},
       kAlgorithmErrorDiffusion},
      {"fourth dye 300 x 300 with 3 levels", {{0, 4, 600, 600}, {2, 4, 600, 600}, {4, 4, 600, 600}, {6, 3, 300, 300}},
       kAlgorithmErrorDiffusion},
      {"no 300 x 300 dye", {{0, 4, 600, 600}, {2, 4, 600, 600}, {4, 4, 600, 600}, {6, 4, 600, 600}},
       kAlgorithmPlaneDependentFED},
  };
  // Each row asks for the plane dependent algorithm. The first two hold one 300 x 300 dye among
  // 600 x 600 ones and come back as error diffusion; the third has no such dye and keeps its
  // algorithm. Only the written-back field is compared, not the call's result.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto dyes = row.dyes;
    auto c = makeConfiguration(dyes, kProductJaskorPlus, kAlgorithmPlaneDependentFED);
    c.xInputResolution = c.yInputResolution = 300;
    HTSetConfiguration(w.get(), &c, nullptr);
    EXPECT_EQ(c.algorithm, row.algorithm);
  }
}

TEST(HalftoneConfiguration, SameConfigurationCostsOneComparison) {
  World w;
  auto dyes = fourDyes();
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmErrorDiffusion);
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  CSMemObject* map = w->block.colorMap;
  // The first draw after seeding serves as a fingerprint. If the generator runs on, the next draw
  // differs; if it was seeded again with the same value, the same number comes back.
  int32_t afterSeed = drawRandom();
  // Unchanged, and changed only in a dye type: the tables stay and the
  // generator is not reseeded.
  dyes[1].dyeType = kDyeCLow;
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  EXPECT_EQ(w->block.colorMap, map);
  EXPECT_NE(drawRandom(), afterSeed);
  // The caller refills its dye array between bands: a change in levels is a
  // new configuration even though the array is the same.
  dyes[1].dyeType = kDyeCHigh;
  // The dye type is back at its first value, so the levels are the only difference from the
  // configuration set at the start. K stays at 2 levels while the three colour dyes move to 4
  // together, and colorLevels follows the colour dyes.
  dyes[1].levels = 4;
  dyes[2].levels = 4;
  dyes[3].levels = 4;
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  EXPECT_EQ(w->colorLevels, 4);
  EXPECT_EQ(drawRandom(), afterSeed) << "reseeded with 1";
}

TEST(HalftoneConfiguration, Refusals) {
  World w;
  struct Case {
    const char* name;
    std::vector<THTDye> dyes;
    uint32_t product, algorithm, media, quality;
  };
  const Case cases[] = {
      {"three dyes", {{2, 2, 300, 300}, {4, 2, 300, 300}, {6, 2, 300, 300}}, kProductDunmar, 0, 0, 1},
      {"Draft on Transparency", fourDyes(), kProductDunmar, 0, kMediaTransparency, kQualityDraft},
      {"K factors below the colour factors", {{0, 2, 300, 300}, {2, 2, 600, 600}, {4, 2, 600, 600}, {6, 2, 600, 600}},
       kProductDunmar, 0, 0, 1},
      {"algorithm 1", fourDyes(), kProductDunmar, kAlgorithmCluster, 0, 1},
      {"algorithm 5", fourDyes(), kProductDunmar, kAlgorithmSprings, 0, 1},
      {"algorithm 7 with one dye", {{0, 2, 300, 300}}, kProductDunmar, kAlgorithmPlaneDependentFED, 0, 1},
      {"product 14", fourDyes(), 14, 0, 0, 1},
      {"header 450 on media 1", fourDyes(), kProductGorvik, 0, kMediaOldSpecial, 1},
      {"resolution 300 x 600", {{0, 2, 300, 600}}, kProductDunmar, 0, 0, 1},
  };
  // All rows share one World, so each refusal must also leave it fit for the next call. In the K
  // factors row, K at 300 dpi has factor 1 against 2 for the colours at 600 dpi.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto dyes = row.dyes;
    auto c = makeConfiguration(dyes, row.product, row.algorithm);
    c.media = row.media;
    c.printQuality = row.quality;
    EXPECT_EQ(HTSetConfiguration(w.get(), &c, nullptr), kHTError);
    // A refusal leaves nothing half installed: the flag is off and no map is held.
    EXPECT_EQ(w->configured, 0u);
    EXPECT_EQ(w->block.colorMap, nullptr);
  }
}

TEST(HalftoneConfiguration, EveryProductGetsAMapOrAClearRefusal) {
  World w;
  // Kellup's maps exist; products without tables of their own get the rule
  // map of header 450.
  for (uint32_t product : {0u, 3u, 4u, 18u}) {
    SCOPED_TRACE(product);
    auto dyes = fourDyes();
    auto c = makeConfiguration(dyes, product, kAlgorithmBayer);
    ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
    EXPECT_NE(w->block.colorMap, nullptr);
  }
  // A header naming a map that is not there is refused when the job is set up.
  std::vector<BYTE> header = table(452);
  header[161] = 12; // map 362
  // The store looks at overrides before its loaded tables, so this header takes effect although
  // table(452) has just loaded the module's own one.
  ht::overrideTable(452, header);
  auto dyes = fourDyes();
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmBayer);
  EXPECT_EQ(HTSetConfiguration(w.get(), &c, nullptr), kHTError);
  // The loop above ended with an accepted configuration, so this also shows that a refusal takes
  // the earlier one out of force.
  EXPECT_EQ(w->configured, 0u);
  // One dye with a header whose grey-allowed byte is 0.
  header = table(452);
  header[160] = 0;
  ht::overrideTable(452, header);
  std::vector<THTDye> one = {{kDyeKHigh, 2, 300, 300}};
  c = makeConfiguration(one, kProductDunmar, kAlgorithmBayer);
  EXPECT_EQ(HTSetConfiguration(w.get(), &c, nullptr), kHTError);
}

TEST(HalftoneConfiguration, MemoryRequirement) {
  // Error diffusion, K 600 dpi and colour 300 dpi from 300 dpi input, 2550
  // pixels: 12750 dye rows + 17924 tables + 10204 K and 15312 colour error rows.
  std::vector<THTDye> dyes = {{0, 2, 600, 600}, {2, 2, 300, 300}, {4, 2, 300, 300}, {6, 2, 300, 300}};
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmErrorDiffusion, kInputRGBChunkyRow, 2550);
  uint32_t bytes = 0;
  EXPECT_EQ(HTMemoryReq(&bytes, &c, nullptr), 0);
  // The parts add up as 12750 + 17924 + 10204 + 15312 = 56190. The dye rows are 5100 bytes for K
  // at factor 2 and 3 x 2550 for the colours. The error rows are 2 x (5100 + 2) for K and 3 x 2 x
  // (2550 + 2) for the colours.
  EXPECT_EQ(bytes, 56190u);
  c.inputFormat = kInputRGBIndex8;
  EXPECT_EQ(HTStdCallMemoryReq(&bytes, &c, nullptr), 0);
  // Index 8 input adds 1024 bytes, which is 256 entries of four bytes.
  EXPECT_EQ(bytes, 56190u + 1024);
  std::vector<THTDye> three = {{2, 2, 300, 300}, {4, 2, 300, 300}, {6, 2, 300, 300}};
  c = makeConfiguration(three, kProductDunmar, kAlgorithmBayer);
  // HTSetConfiguration refuses three dyes, but the sizing call still answers 0, with 65536 bytes.
  EXPECT_EQ(HTMemoryReq(&bytes, &c, nullptr), 0);
  EXPECT_EQ(bytes, 65536u);
  EXPECT_EQ(ht::liveMemoryObjects(), 0) << "the sizing pass allocates nothing";
}

TEST(HalftoneConfiguration, AllocationFailuresAreReportedAndReleaseEverything) {
  CSMemObject* m = nullptr;
  // With 0 allocations to pass, the very next one fails. The hook then disarms itself, so it has
  // to be set again for the second code.
  ht::failAllocation(0, -2907);
  EXPECT_EQ(QMAllocMemory(16, &m), kHTOutOfMemory);
  EXPECT_EQ(m, nullptr);
  ht::failAllocation(0, -2905);
  // Only the no-memory code maps to kHTOutOfMemory; other failures come out as kHTPlatformError.
  // In both cases the pointer is null, so the caller has nothing to dispose.
  EXPECT_EQ(QMAllocMemory(16, &m), kHTPlatformError) << "any failure is a failure";
  EXPECT_EQ(m, nullptr);
  World w;
  // Counted after the World exists, so that objects held by the world itself do not look like
  // leaks.
  int32_t before = ht::liveMemoryObjects();
  // The number of passed allocations grows by one each round, so the failure falls on the first
  // allocation, then the second, and so on. Once it lies beyond what the set-up needs, the
  // configuration is accepted and the checks on failure are skipped.
  for (int32_t pass = 0; pass < 12; ++pass) {
    SCOPED_TRACE(pass);
    auto dyes = fourDyes();
    auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmSpringsFED);
    c.printQuality = pass % 2 == 0 ? kQualityNormal : kQualityBest; // never the same configuration
    ht::failAllocation(pass, -2907);
    int32_t result = HTSetConfiguration(w.get(), &c, nullptr);
    // Disarms a failure that was not reached, which would otherwise hit some later allocation.
    ht::failAllocation(-1, 0);
    if (result != 0) {
      EXPECT_EQ(result, kHTError);
      // The count must return to the starting level even when an earlier round had installed
      // tables, so a failed set-up releases old and new ones alike.
      EXPECT_EQ(ht::liveMemoryObjects(), before);
    }
  }
}

TEST(HalftoneConfiguration, AnyConfigurationIsInstalledOrRefusedCleanly) {
  // A sweep over products, algorithms, media, qualities, sliders, formats
  // and dye sets, valid and not: every call answers 0 with a map to convert
  // through, or a negative code with nothing installed; nothing leaks.
  World w;
  int32_t before = ht::liveMemoryObjects();
  // A fixed seed makes the sweep repeat, and the traced index i then names the failing set.
  uint32_t state = 7;
  auto draw = [&](uint32_t n) {
    state = state * 1103515245u + 12345u;
    // Takes the upper bits because the low bits of such a generator repeat after a few draws.
    return (state >> 16) % n;
  };
  const uint16_t resolutions[][2] = {{300, 300}, {600, 300}, {600, 600}, {1200, 600}, {1200, 1200}, {300, 600}};
  const uint16_t counts[] = {1, 3, 4, 6, 0, 7};
  const uint16_t levels[] = {2, 3, 4, 8};
  int installed = 0;
  for (int i = 0; i < 8000; ++i) {
    std::vector<THTDye> dyes(counts[draw(6)]);
    const uint32_t six[] = {kDyeKHigh, kDyeCHigh, kDyeCLow, kDyeMHigh, kDyeMLow, kDyeYHigh};
    // Holds seven types because the largest dye count drawn is 7; a shorter list would be read
    // past its end.
    const uint32_t four[] = {kDyeKHigh, kDyeCHigh, kDyeMHigh, kDyeYHigh, kDyeKLow, kDyeYLow, kDyeCLow};
    // Draws among the first five pairs only. 300 x 600 comes in solely through the per-dye draw
    // below, which replaces the common resolution for about one dye in four.
    auto r = resolutions[draw(5)];
    for (size_t d = 0; d < dyes.size(); ++d) {
      auto rd = draw(4) == 0 ? resolutions[draw(6)] : r;
      dyes[d] = {dyes.size() == 6 ? six[d] : four[d], levels[draw(4)], rd[0], rd[1]};
    }
    // The ranges reach past the accepted values on purpose: product 14 and algorithms 1 and 5, for
    // example, are refused elsewhere in these tests. The width runs from 8 to 207.
    auto c = makeConfiguration(dyes, draw(21), draw(9), draw(4), static_cast<uint16_t>(8 + draw(200)));
    c.media = draw(11);
    c.printQuality = draw(4);
    c.slider = draw(6);
    c.xInputResolution = draw(3) == 0 ? 600 : 300;
    c.yInputResolution = draw(3) == 0 ? 600 : 300;
    // data() of an empty vector may or may not be null, so the pointer is set to make the case
    // definite.
    if (dyes.empty()) {
      c.dyes = nullptr;
    }
    SCOPED_TRACE(i);
    int32_t result = HTSetConfiguration(w.get(), &c, nullptr);
    if (result == 0) {
      ++installed;
      ASSERT_EQ(w->configured, 1u);
      // Six-dye sets convert through their own pair of maps and leave colorMap null, so either
      // kind counts as installed.
      ASSERT_TRUE(w->block.colorMap != nullptr || w->block.sixDyeMaps[0] != nullptr);
      BYTE out[6];
      ASSERT_EQ(probeColour(w.get(), 10, 200, 30, out), 0);
    } else {
      ASSERT_LT(result, 0);
      ASSERT_EQ(w->configured, 0u);
      ASSERT_EQ(ht::liveMemoryObjects(), before);
    }
  }
  // Without a lower bound the sweep would also pass if every set were refused.
  EXPECT_GT(installed, 120); // a fair share of the random sets is installable
  // The last accepted configuration may still hold its tables; they must go before the count is
  // compared.
  releaseTables(w.get(), nullptr);
  EXPECT_EQ(ht::liveMemoryObjects(), before);
}

// ---- Colour maps ------------------------------------------------------------

TEST(ColourMap, InterpolationExamples) {
  std::vector<BYTE> map(kColorMapBytes);
  for (uint32_t i = 0; i < kColorMapNodes; ++i) {
    // Each node gets a different word, so a wrong node index shows in the result. The last one,
    // node (16, 16, 16), has index 16 x 289 + 16 x 17 + 16 = 4912.
    vel::storeLE32(map.data() + 4 * i, 0x10203040u + i);
  }
  vel::storeLE32(map.data(), 0xF0F0F0F0u);
  // Index 307 is node (1, 1, 1). With 0xF0 in node 0 and 0x08 here, each byte of black is (7 x 240
  // + 8) / 8 = 211, or 0xD3. Equal bytes in a word keep the expected value easy to read.
  vel::storeLE32(map.data() + 4 * (289 + 17 + 1), 0x08080808u);
  std::vector<BYTE> offsets = table(kNodeOffsetTable);
  // White: eight times node (16, 16, 16).
  EXPECT_EQ(interpolateNode(map.data(), offsets.data(), 255, 255, 255), 0x10203040u + kColorMapNodes - 1);
  // Black: seven eighths of node (0, 0, 0), one eighth of node (1, 1, 1).
  EXPECT_EQ(interpolateNode(map.data(), offsets.data(), 0, 0, 0), 0xD3D3D3D3u);
  // Bit 0 of each channel is never read.
  EXPECT_EQ(interpolateNode(map.data(), offsets.data(), 37, 91, 200),
            interpolateNode(map.data(), offsets.data(), 36, 90, 201));
}

TEST(ColourMap, MixingKeepsPrimariesAndNeverWraps) {
  // The delivered "all 255" block of header 450 wraps and turns cyan into
  // every ink; header 450 as authored leaves every colour as it is.
  std::vector<BYTE> header = table(450);
  // The header starts with five blocks of 32 bytes, and block 4, at byte 128, is the darkest one.
  for (int block = 0; block < 5; ++block) {
    const BYTE* w = header.data() + 32 * block;
    // A node holds K in its lowest byte, then C, M and Y. The list covers solid C, solid M, M with
    // Y, all three colours, a mixed tone and solid K.
    for (uint32_t node : {0x0000FF00u, 0x00FF0000u, 0xFFFF0000u, 0xFFFFFF00u, 0x808080C0u, 0x000000FFu}) {
      EXPECT_EQ(mixNode(w, node), node);
    }
  }
  BYTE allFF[32];
  std::memset(allFF, 255, sizeof allFF);
  EXPECT_NE(mixNode(allFF, 0x0000FF00u), 0x0000FF00u);
  // Header 453's darkest block raises single inks by 160/128, never wraps.
  std::vector<BYTE> h453 = table(453);
  EXPECT_EQ(mixNode(h453.data() + 128, 0x00006400u), 0x00007D00u); // C 100 -> 125
  // 255 x 160 / 128 would be 318, which does not fit a byte; the result has to stay at 255 instead
  // of wrapping to a small value.
  EXPECT_EQ(mixNode(h453.data() + 128, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(ColourMap, MiddleSliderKeepsTheMapAndGreyModeUsesBlackOnly) {
  World w;
  auto dyes = fourDyes();
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmBayer);
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  // At the middle slider the working map equals table 352 byte for byte, so the mixing step must
  // change nothing there.
  EXPECT_EQ(workingMap(w.get()), table(352));
  std::vector<THTDye> one = {{kDyeKHigh, 2, 300, 300}};
  c = makeConfiguration(one, kProductDunmar, kAlgorithmBayer);
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  std::vector<BYTE> map = workingMap(w.get());
  std::vector<BYTE> grey = table(w->greyCurveId);
  // Node 0 is black, and its K byte comes from the last entry of the grey curve.
  EXPECT_EQ(map[0], grey[255]) << "black node";
  for (size_t i = 0; i < map.size(); i += 4) {
    ASSERT_EQ(map[i + 1] | map[i + 2] | map[i + 3], 0) << "only K";
  }
  // Lighter sliders print less ink, in the colour path and in the grey path.
  c = makeConfiguration(dyes, kProductDunmar, kAlgorithmBayer);
  // Starts above every possible sum, which is 3 nodes x 4 bytes x 255 = 3060, so the first slider
  // passes the comparison.
  int previousInk = 1 << 30;
  for (uint32_t slider : {kSliderDarkest, kSliderDark, kSliderMiddle, kSliderLight, kSliderLightest}) {
    c.slider = slider;
    ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
    std::vector<BYTE> colourMap = workingMap(w.get());
    int ink = 0;
    // Three nodes away from the corners: the middle grey and two tinted ones. Solid or blank nodes
    // could stay the same from one slider to the next and would hide the change.
    for (size_t node : {8u * 289 + 8 * 17 + 8, 4u * 289 + 12 * 17 + 8, 12u * 289 + 4 * 17 + 10}) {
      for (size_t b = 0; b < 4; ++b) {
        ink += colourMap[4 * node + b];
      }
    }
    EXPECT_LT(ink, previousInk) << "slider " << slider;
    previousInk = ink;
  }
  c = makeConfiguration(one, kProductDunmar, kAlgorithmBayer);
  // One more than a byte can hold, so the first comparison passes.
  int previous = 256;
  for (uint32_t slider : {kSliderDarkest, kSliderDark, kSliderMiddle, kSliderLight, kSliderLightest}) {
    c.slider = slider;
    ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
    // The K byte of the middle node (8, 8, 8): its index is 2456, so the byte offset is 9824.
    int mid = workingMap(w.get())[4 * (8 * 289 + 8 * 17 + 8)];
    EXPECT_LT(mid, previous) << "slider " << slider;
    previous = mid;
  }
}

TEST(ColourMap, TheFamilysPrimariesAndBlackConvertToFullInk) {
  // The products of the model family (9, 17; 10 for a photo pen with four
  // dyes) at normal and best quality on plain paper: solid C, M, Y and black
  // reach full ink through the engine's conversion, a secondary both inks.
  for (uint32_t product : {kProductElsk, kProductJaskorPlus, kProductGorvik}) {
    for (uint32_t quality : {kQualityNormal, kQualityBest}) {
      SCOPED_TRACE(::testing::Message() << "product " << product << " quality " << quality);
      World w;
      auto dyes = fourDyes();
      auto c = makeConfiguration(dyes, product, kAlgorithmErrorDiffusion);
      c.printQuality = quality;
      ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
      const struct {
        BYTE r, g, b;
        int k, c, m, y;
      } colours[] = {{0, 255, 255, 0, 255, 0, 0}, {255, 0, 255, 0, 0, 255, 0}, {255, 255, 0, 0, 0, 0, 255},
                     {0, 0, 255, 0, 255, 255, 0}, {0, 0, 0, 255, -1, -1, -1}};
      for (const auto& colour : colours) {
        BYTE out[6] = {};
        ASSERT_EQ(probeColour(w.get(), colour.r, colour.g, colour.b, out), 0);
        const int want[4] = {colour.k, colour.c, colour.m, colour.y};
        for (int d = 0; d < 4; ++d) {
          // A wanted value of -1 means the dye is not checked. It is used for black, where only K
          // has to be full and the colour dyes may hold any amount.
          if (want[d] >= 0) {
            EXPECT_EQ(out[d], want[d]) << int(colour.r) << "," << int(colour.g) << "," << int(colour.b) << " dye " << d;
          }
        }
      }
    }
  }
}

TEST(ColourMap, SixDyeConversionHoldsTheMediaInkLimit) {
  // Product 12's six dyes through the engine's lookup, over a grid of
  // colours: the drops of all six dyes (a light drop counts as one) stay
  // within the media's ink limit.
  const struct {
    uint32_t media;
    double limit;
  } media[] = {{kMediaPlain, 2.40}, {kMediaLomar, 2.60}, {kMediaTransparency, 1.90}, {kMediaGlossy, 2.90},
               {kMediaOvlin, 2.50}, {kMediaVarel, 2.80}};
  for (const auto& m : media) {
    SCOPED_TRACE(m.media);
    World w;
    std::vector<THTDye> dyes = {{kDyeKHigh, 2, 600, 600}, {kDyeCHigh, 2, 600, 600}, {kDyeCLow, 2, 600, 600},
                                {kDyeMHigh, 2, 600, 600}, {kDyeMLow, 2, 600, 600}, {kDyeYHigh, 2, 600, 600}};
    auto c = makeConfiguration(dyes, kProductIstrel, kAlgorithmErrorDiffusion);
    c.media = m.media;
    ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
    int most = 0;
    // A step of 15 meets both 0 and 255, so the corners of the colour cube are included; 18 values
    // a channel give 5832 colours for each medium.
    for (int r = 0; r < 256; r += 15) {
      for (int g = 0; g < 256; g += 15) {
        for (int b = 0; b < 256; b += 15) {
          BYTE out[6] = {};
          ASSERT_EQ(probeColour(w.get(), static_cast<BYTE>(r), static_cast<BYTE>(g), static_cast<BYTE>(b), out), 0);
          most = std::max(most, out[0] + out[1] + out[2] + out[3] + out[4] + out[5]);
        }
      }
    }
    // The limit is a number of full dyes, so 2.40 allows a sum of 612 over the six bytes.
    EXPECT_LE(most, 255 * m.limit);
  }
}

TEST(ColourMap, SixDyeLookup) {
  BYTE out[3];
  // Without a map the lookup fills all three outputs with 255; three bytes can reach 765 in no
  // other way.
  sixDyeLookup(nullptr, 1, 2, 3, out);
  EXPECT_EQ(out[0] + out[1] + out[2], 3 * 255);
  std::vector<BYTE> flat(kColorMap9Bytes);
  for (size_t i = 0; i < flat.size(); i += 4) {
    // A node packs three values at bits 20, 10 and 0, and they come out in that order as out[0],
    // out[1] and out[2].
    vel::storeLE32(flat.data() + i, (200u << 20) | (100u << 10) | 50u);
  }
  // Every node of this map carries ink, so zeros here show that white does not take its result
  // from the map.
  sixDyeLookup(flat.data(), 255, 255, 255, out);
  EXPECT_EQ(out[0] + out[1] + out[2], 0) << "white";
  // In a flat map every mixture of neighbours equals the nodes themselves, so any other result
  // would mean wrong weights or values running from one packed field into another.
  for (uint32_t v : {0u, 17u, 128u, 254u}) {
    sixDyeLookup(flat.data(), v, 255 - v, v / 2, out);
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[2], 50);
  }
  // A ramp along red samples at r + 1.
  std::vector<BYTE> ramp(kColorMap9Bytes);
  // Each step along red spans 9 x 9 = 81 nodes and adds 32, with the last node held at 255 because
  // 8 x 32 is one too many. Red 63 is sampled at 64, exactly node 2, which holds 64.
  for (uint32_t i = 0; i < 9; ++i) {
    for (uint32_t j = 0; j < 81; ++j) {
      vel::storeLE32(ramp.data() + 4 * (i * 81 + j), std::min(255u, i * 32));
    }
  }
  sixDyeLookup(ramp.data(), 63, 0, 0, out);
  EXPECT_EQ(out[2], 64);
}

// ---- Pixel generators -------------------------------------------------------

TEST(PixelGenerators, PackedGeneratorIsBitEqualToThePlainOneOverEveryInput) {
  World w;
  auto dyes = fourDyes();
  // Configured for RGB 32 so the plain generator has its cache whatever the
  // processor; both chunky generators then run on the same rows.
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmBayer, kInputRGB32, 4096);
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  lockTables(w.get());
  ASSERT_NE(w->band.colorCache, nullptr);
  ChunkyInput input(4096);
  std::vector<BYTE> plain[4];
  // Every colour with bit 0 clear (bit 0 is never read), 4096 at a time.
  for (uint32_t base = 0; base < (1u << 21); base += 4096) {
    for (uint32_t i = 0; i < 4096; ++i) {
      uint32_t v = base + i;
      input.r[i] = static_cast<BYTE>((v & 0x7F) << 1);
      input.g[i] = static_cast<BYTE>(((v >> 7) & 0x7F) << 1 | (i & 1));
      input.b[i] = static_cast<BYTE>(((v >> 14) & 0x7F) << 1);
    }
    input.publish(w.get(), 0, 4096);
    // Marks the previous row as not usable, so that each generator converts the whole row instead
    // of keeping groups that repeat. It is set again before the second generator, which reads the
    // same input.
    w->band.previousValid = 0;
    generateChunky(w.get(), nullptr);
    for (int d = 0; d < 4; ++d) {
      plain[d].assign(w->dyeRows[d].data, w->dyeRows[d].data + 4096);
      // Wipes the first generator's output, so the packed one cannot pass on values left in the
      // rows.
      std::memset(w->dyeRows[d].data, 0, 4096);
    }
    w->band.previousValid = 0;
    generateChunkyPacked(w.get(), nullptr);
    for (int d = 0; d < 4; ++d) {
      ASSERT_TRUE(std::equal(plain[d].begin(), plain[d].end(), w->dyeRows[d].data)) << "base " << base;
    }
  }
  UnlockBandTables(w.get());
}

TEST(PixelGenerators, EveryInputFormatGivesTheSameDyeValues) {
  // Chunky, RGB 32 and Index 8 input of the same colours, with factors 1
  // and 2, and spans whose length is not a multiple of 4: every pixel converts.
  static std::vector<uint32_t> palette;
  THTCallbacks cb{};
  // Palette entries hold red in the low byte. The shift by 8 gives the same layout that the RGB 32
  // pixels have below.
  cb.GetIndexColor = [](uint32_t index, void*) -> int32_t { return static_cast<int32_t>(palette[index] << 8); };
  World::callbacks = cb;
  World w;
  // The world has registered its callbacks by now, so the shared member is emptied again for the
  // worlds of other tests.
  World::callbacks = {};
  for (uint16_t res : {300, 600}) {
    SCOPED_TRACE(res);
    std::vector<BYTE> results[3][4];
    for (uint32_t format : {kInputRGBChunkyRow, kInputRGB32, kInputRGBIndex8}) {
      auto dyes = fourDyes(2, res);
      auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmErrorDiffusion, format, 64);
      ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
      lockTables(w.get());
      palette.assign(256, 0);
      for (uint32_t i = 0; i < 256; ++i) {
        // The odd multiplier gives 256 different colours, with entry 0 black.
        palette[i] = (i * 40503u) & 0xFFFFFF;
      }
      // The span is 10 groups of four and three pixels more, so the last ones need handling
      // outside whole groups.
      const uint32_t first = 8, count = 43;
      ChunkyInput chunky(64);
      std::vector<BYTE> rgb32(64 * 4, 255), index8(64, 0);
      for (uint32_t p = first; p < first + count; ++p) {
        uint32_t colour = palette[p];
        chunky.r[p] = static_cast<BYTE>(colour);
        chunky.g[p] = static_cast<BYTE>(colour >> 8);
        chunky.b[p] = static_cast<BYTE>(colour >> 16);
        vel::storeLE32(rgb32.data() + 4 * p, colour << 8);
        index8[p] = static_cast<BYTE>(p);
      }
      THTInputRow row{};
      if (format == kInputRGBChunkyRow) {
        chunky.publish(w.get(), first, count);
      } else {
        bool is32 = format == kInputRGB32;
        row = {is32 ? rgb32.data() : index8.data(), 64, 0, 64, is32 ? 4u : 1u};
        w->band.row = &row;
        // The byte offset depends on the pixel size: pixel 8 starts at byte 32 in RGB 32 input and
        // at byte 8 in Index 8 input.
        w->band.byteOffset = static_cast<int32_t>(first * row.step);
        w->band.firstPixel = static_cast<int32_t>(first);
        w->band.spanLength = static_cast<uint16_t>(count);
        if (!is32) {
          // Only Index 8 input needs the palette, which is filled through GetIndexColor and so
          // must come after the test's palette is set and before the generator runs.
          ASSERT_EQ(buildPalette(w.get(), nullptr), 0);
        }
      }
      w->pixelGenerator(w.get(), nullptr);
      uint32_t factor = res / 300;
      for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(w->dyeRows[d].firstPixel, first * factor);
        // The row's count is rounded up to a multiple of 8: 43 pixels give 48 at factor 1, and 86
        // give 88 at factor 2.
        EXPECT_EQ(w->dyeRows[d].pixelCount, (count * factor + 7) & ~7u);
        // Keeps the converted pixels only and leaves out those added by the rounding. The format
        // number serves as the index: 0 for chunky, 1 for RGB 32 and 2 for Index 8.
        results[format][d].assign(w->dyeRows[d].data + first * factor, w->dyeRows[d].data + (first + count) * factor);
      }
      UnlockBandTables(w.get());
    }
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(results[1][d], results[0][d]) << "RGB 32, dye " << d;
      EXPECT_EQ(results[2][d], results[0][d]) << "Index 8, dye " << d;
    }
    // The last pixel of the 43 (not a multiple of 4) is converted.
    bool inked = false;
    for (int d = 0; d < 4; ++d) {
      inked = inked || results[0][d].back() != 0;
    }
    EXPECT_TRUE(inked);
  }
}

TEST(PixelGenerators, CacheRowRepeatAndGrowingSpans) {
  World w;
  // K has 600 dpi across and 300 down, so input pixel p fills output bytes 2p and 2p + 1; pixel 16
  // is seen at 32 and 33.
  std::vector<THTDye> dyes = {{kDyeKHigh, 2, 600, 300}};
  // RGB 32 gives the cache whatever the processor; the chunky generator runs.
  auto c = makeConfiguration(dyes, kProductMonoArvel, kAlgorithmErrorDiffusion, kInputRGB32, 32);
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  lockTables(w.get());
  ASSERT_NE(w->band.kLevelTables[0], nullptr) << "the pair 151, 150";
  // A map whose K is 1 everywhere but white shows the level-table pair.
  std::memset(w->band.colorMap, 0, kColorMapBytes);
  // The loop stops before the last node, which is white and keeps the 0 from the memset.
  for (uint32_t i = 0; i + 1 < kColorMapNodes; ++i) {
    w->band.colorMap[4 * i] = 1;
  }
  ChunkyInput a(32), b(32);
  for (size_t p = 16; p < 24; ++p) {
    a.r[p] = a.g[p] = a.b[p] = 0;
  }
  a.publish(w.get(), 16, 8);
  generateChunky(w.get(), nullptr);
  const BYTE* k = w->dyeRows[0].data;
  // The two output bytes of a pixel go through different level tables: level 1 becomes 255 in the
  // left byte and stays 1 in the right one.
  EXPECT_EQ(k[32], 255);
  EXPECT_EQ(k[33], 1);
  EXPECT_EQ(k[31], 0);
  EXPECT_EQ(w->band.colorCache[0], 0u) << "black's entry holds its key";
  // Pixels differing only in bit 0 share one cache entry and one result.
  w->band.colorCache[1] = 0x77;
  ChunkyInput odd(32);
  for (size_t p = 16; p < 24; ++p) {
    odd.r[p] = odd.g[p] = odd.b[p] = 1;
  }
  odd.publish(w.get(), 16, 8);
  w->band.previousValid = 0;
  generateChunky(w.get(), nullptr);
  EXPECT_EQ(k[32], 255) << "first[0x77]";
  EXPECT_EQ(k[33], 0x77) << "second[0x77]";
  std::memset(w->dyeRows[0].data, 0, 48);
  // Puts the true level back, then converts row a once more so that it is the previous row for the
  // step below.
  w->band.colorCache[1] = 1;
  a.publish(w.get(), 16, 8);
  w->band.previousValid = 0;
  generateChunky(w.get(), nullptr);
  // The next row repeats the inked part and grows to the left over white:
  // the grown part is cleared before converting, the repeated group kept.
  std::memset(w->dyeRows[0].data, 0xAA, 64);
  for (size_t p = 8; p < 24; ++p) {
    b.r[p] = b.g[p] = b.b[p] = p < 16 ? 255 : 0;
  }
  b.publish(w.get(), 8, 16);
  generateChunky(w.get(), nullptr);
  for (size_t i = 16; i < 32; ++i) {
    EXPECT_EQ(k[i], 0) << "white pixel " << i / 2;
  }
  EXPECT_EQ(k[32], 0xAA) << "a repeated group keeps its values";
  UnlockBandTables(w.get());
}

TEST(PixelGenerators, SkipWhiteSpaceClearsTheDiffusionRows) {
  World w;
  auto dyes = fourDyes();
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmSpringsFED);
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  ASSERT_EQ(HTStartPage(w.get(), nullptr), 0);
  void* data = nullptr;
  ASSERT_EQ(QMLockMemory(w->block.errorRows[1], &data), 0);
  // Fills two bytes for each of the 64 pixels of the row, so that the check of the last of these
  // bytes shows the clearing reaches the end.
  std::memset(data, 0x55, 2 * 64);
  QMUnlockMemory(w->block.errorRows[1]);
  EXPECT_EQ(HTSkipWhiteSpace(w.get(), 3, nullptr), 0);
  EXPECT_EQ(w->block.outputRowCounter, 3u);
  ASSERT_EQ(QMLockMemory(w->block.errorRows[1], &data), 0);
  EXPECT_EQ(static_cast<BYTE*>(data)[2 * 64 - 1], 0);
  QMUnlockMemory(w->block.errorRows[1]);
  ASSERT_EQ(QMLockMemory(w->block.spacingRows[0], &data), 0);
  // The spacing rows do not go to 0 as the error rows do: their first byte reads 72 after the
  // skip.
  EXPECT_EQ(static_cast<BYTE*>(data)[0], 72);
  QMUnlockMemory(w->block.spacingRows[0]);
  EXPECT_EQ(HTHalfToneBand(w.get(), 0, nullptr), 0) << "no rows: locks taken and released";
}

TEST(PixelGenerators, SixDyeIstrelUsesTheMapPairOfItsMedia) {
  World w;
  std::vector<THTDye> dyes = {{kDyeKHigh, 2, 600, 600}, {kDyeCHigh, 2, 600, 600}, {kDyeCLow, 2, 600, 600},
                              {kDyeMHigh, 2, 600, 600}, {kDyeMLow, 2, 600, 600}, {kDyeYHigh, 2, 600, 600}};
  auto c = makeConfiguration(dyes, kProductIstrel, kAlgorithmErrorDiffusion, kInputRGBChunkyRow, 32);
  c.media = kMediaGlossy;
  ASSERT_EQ(HTSetConfiguration(w.get(), &c, nullptr), 0);
  // With six dyes the product stays Istrel, whereas four dyes turn it into Gorvik.
  EXPECT_EQ(c.product, kProductIstrel);
  EXPECT_EQ(w->colorMode, 3u);
  EXPECT_EQ(w->block.colorMap, nullptr) << "no 17-cube map";
  for (uint32_t i = 0; i < 2; ++i) {
    std::span<const BYTE> map = resourceBytes(w->block.sixDyeMaps[i]);
    EXPECT_EQ(std::vector<BYTE>(map.begin(), map.end()), table(170 + i)) << "glossy pair";
  }
  lockTables(w.get());
  ChunkyInput input(32);
  // White, a light cyan tint, then full cyan and black.
  for (size_t p = 8; p < 12; ++p) {
    input.r[p] = 200;
  }
  input.r[12] = input.r[13] = 0;
  input.r[14] = input.g[14] = input.b[14] = 0;
  input.publish(w.get(), 0, 16);
  w->pixelGenerator(w.get(), nullptr);
  // The dyes have factor 2, so this reads the left one of a pixel's two output bytes. Dye 0 is K,
  // 1 is dark cyan and 2 is light cyan.
  auto at = [&](int dye, int pixel) { return w->dyeRows[dye].data[2 * pixel]; };
  EXPECT_EQ(at(1, 0) + at(2, 0) + at(0, 0), 0) << "white";
  EXPECT_GT(at(2, 9), at(1, 9)) << "a light tint prints mostly light cyan";
  EXPECT_GT(at(1, 12), 150) << "full cyan is dark cyan";
  EXPECT_EQ(at(2, 12), 0);
  EXPECT_GT(at(0, 14), 200) << "black";
  EXPECT_EQ(w->dyeRows[1].firstPixel, 0);
  EXPECT_EQ(w->dyeRows[1].pixelCount, 32);
  UnlockBandTables(w.get());
  // Media without a pair: refused.
  c.media = kMediaOldSpecial;
  EXPECT_EQ(HTSetConfiguration(w.get(), &c, nullptr), kHTError);
  // The loader alone, on an unconfigured world, loads only the maps.
  c.media = kMediaPlain;
  EXPECT_EQ(HTSetConfigurationIstrel(w.get(), &c, nullptr), 0);
  EXPECT_NE(w->block.sixDyeMaps[0], nullptr);
  EXPECT_EQ(w->block.kLevelTables[0], nullptr);
  // The maps came from a direct call to the loader, so the test releases them itself.
  releaseTables(w.get(), nullptr);
}

// ---- Diagnostics ------------------------------------------------------------

namespace {
// Must run before the world is created, because HTInitWorld sets up the diagnostics. The flags
// table is two bytes, low byte first. The path table starts with a count that includes the closing
// zero, then holds the characters and that zero.
void switchDiagnostics(uint16_t flags, const std::string& path) {
  ht::overrideTable(kDiagnosticFlagsTable, std::vector<BYTE>{static_cast<BYTE>(flags), 0});
  std::vector<BYTE> p{static_cast<BYTE>(path.size() + 1)};
  p.insert(p.end(), path.begin(), path.end());
  p.push_back(0);
  ht::overrideTable(kDiagnosticPathTable, p);
}
// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

// Creating and ending a world without overrides must leave no file behind.
TEST(HalftoneDiagnostics, OffAsDelivered) {
  { World w; }
  EXPECT_TRUE(fs::is_empty(diagnosticFolder()));
}

TEST(HalftoneDiagnostics, DumpAndTimingFilesArePrivateAndAppend) {
  switchDiagnostics(kDiagnosticTiming | kDiagnosticDump, "c:\\fellspardbg");
  {
    // The virtual clock moves only when told to, so the timing report can be compared exactly.
    vel::platform::ScopedVirtualClock clock;
    World w;
    std::vector<THTDye> three = {{2, 2, 300, 300}, {4, 2, 300, 300}, {6, 2, 300, 300}};
    auto c = makeConfiguration(three, kProductDunmar, kAlgorithmBayer);
    EXPECT_EQ(HTSetConfiguration(w.get(), &c, nullptr), kHTError);
    // An accepted configuration dumps once; the same one again, and
    // algorithms 4 and 5, write nothing.
    auto dyes = fourDyes();
    auto good = makeConfiguration(dyes, kProductDunmar, kAlgorithmBayer);
    EXPECT_EQ(HTSetConfiguration(w.get(), &good, nullptr), 0);
    EXPECT_EQ(HTSetConfiguration(w.get(), &good, nullptr), 0);
    good.algorithm = kAlgorithmFDAC;
    EXPECT_EQ(HTSetConfiguration(w.get(), &good, nullptr), kHTError);
    THTStopwatch* s = w->diagnostics->pixelStopwatch;
    stopwatchStart(s);
    clock->advanceMs(1000);
    stopwatchStop(s);
    // 1000 ms read as 10000, so the stopwatch counts tenths of a millisecond.
    EXPECT_EQ(stopwatchElapsed(s), 10000u);
  }
  // The files are read after the block, when the world has ended its job and the timing report has
  // been written.
  fs::path folder = diagnosticFolder();
  std::string dump = readFile(folder / "fellspardbg.cfg");
  EXPECT_NE(dump.find("Fellspar Configuration: \n"), std::string::npos) << "dumped although refused";
  EXPECT_NE(dump.find(" Number of Dyes:                  3\n"), std::string::npos);
  EXPECT_NE(dump.find(" Product Type:                Dunmar \n"), std::string::npos);
  size_t dumps = 0;
  for (size_t at = dump.find("Fellspar Configuration"); at != std::string::npos;
       at = dump.find("Fellspar Configuration", at + 1)) {
    ++dumps;
  }
  // One dump comes from the refused set of three dyes and one from the first accepted call; the
  // repeated call and the refused FDAC one add none.
  EXPECT_EQ(dumps, 2u);
  EXPECT_EQ(readFile(folder / "fellspardbg.tmg"), "Pixel Gen Elapsed Time: 10000\n   Dither Elapsed Time: 0\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "fellspardbg.tmg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  switchDiagnostics(kDiagnosticTiming, "c:\\fellspardbg"); // each World restores the tables
  { World again; }
  std::string grown = readFile(folder / "fellspardbg.tmg");
  EXPECT_EQ(grown.rfind("Pixel Gen Elapsed Time: 10000\n", 0), 0u) << "the report grows";
  // The first line is 30 characters long with its line break, so a search from there finds only a
  // report appended later.
  EXPECT_NE(grown.find("Pixel Gen Elapsed Time: ", 30), std::string::npos);
}

TEST(HalftoneDiagnostics, FilesNeverFollowLinksOrLeaveTheFolder) {
  fs::path folder = diagnosticFolder();
  fs::path outside = folder.parent_path() / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  fs::create_symlink(outside, folder / "linked.cfg");
  // Both modes answer 0, the failed handle, for a name that is a link, and the file it points to
  // keeps its text.
  EXPECT_EQ(QMFOpen("linked.cfg", 2, 0), 0);
  EXPECT_EQ(QMFOpen("linked.cfg", 2, 1), 0);
  EXPECT_EQ(readFile(outside), "keep");
  // Drive, folders and upward steps are dropped from the name; only escape.cfg is left, and it is
  // created inside the diagnostic folder.
  HFILE f = QMFOpen("c:\\..\\..\\escape.cfg", 2, 1);
  ASSERT_NE(f, 0);
  EXPECT_EQ(QMFWrite(f, "x", 1), 1);
  EXPECT_EQ(QMFClose(f), 0);
  EXPECT_TRUE(fs::exists(folder / "escape.cfg"));
  EXPECT_EQ(QMFWrite(0, "x", 1), 0xFFFF) << "writes to a failed handle are ignored";
  // Exactly large enough for the 11 characters of the version and the closing zero.
  char version[12];
  QMQuarryVersion(version, nullptr);
  EXPECT_STREQ(version, "A.03.20.001");
}

TEST(HalftoneDiagnostics, EndJobWithoutAJobStillClosesTheFiles) {
  switchDiagnostics(kDiagnosticTiming, "c:\\nojob");
  CSMemObject* memory = nullptr;
  THTWorld* w = nullptr;
  ASSERT_EQ(HTInitWorld(&memory, &w, nullptr), 0);
  ASSERT_NE(w->diagnostics, nullptr);
  EXPECT_EQ(w->diagnostics->timingOn, 1u);
  // The call is refused because no job was started, but it still writes the timing report and
  // gives up the diagnostics.
  EXPECT_EQ(HTEndJob(w, nullptr), kHTError);
  EXPECT_EQ(w->diagnostics, nullptr);
  EXPECT_EQ(readFile(diagnosticFolder() / "nojob.tmg"), "Pixel Gen Elapsed Time: 0\n   Dither Elapsed Time: 0\n");
  EXPECT_EQ(HTDeinitWorld(&memory, nullptr), 0);
  // No World object is used here, so the test has to remove its overrides itself.
  ht::restoreTables();
}

TEST(HalftoneDiagnostics, CaptureSkipsLeadingBlankRowsAndRecordsThePalette) {
  switchDiagnostics(kDiagnosticCapture, "c:\\capture");
  {
    World w;
    THTDiagnostics* d = w->diagnostics;
    ASSERT_EQ(d->captureOn, 1u);
    std::vector<THTDye> one = {{kDyeKHigh, 2, 300, 300}};
    auto c = makeConfiguration(one, kProductDunmar, kAlgorithmBayer, kInputRGBIndex8, 4);
    capturePaletteEntry(d, 0x30201000u, 1);
    BYTE row[4] = {1, 2, 3, 4};
    // Index 8 input has a single plane, so only the first of the three row pointers is set.
    const BYTE* rows[3] = {row, nullptr, nullptr};
    captureRow(d, c, 4, true, rows);  // leading blank row: skipped
    captureRow(d, c, 4, false, rows);
    captureRow(d, c, 4, true, rows);  // blank after the first: written
    EXPECT_EQ(d->rowsCaptured, 2);
  }
  std::string file = readFile(diagnosticFolder() / "capture.inp");
  // 20 bytes of headers, 256 palette records of 8 bytes and two rows of 4 make 2076 bytes.
  ASSERT_EQ(file.size(), 11u + 9 + 256 * 8 + 2 * 4);
  EXPECT_EQ(file.substr(0, 5), std::string("\x01\x02\x00\x03\x02", 5));
  // Palette records start at byte 20. Each holds the index in two bytes, high byte first, then
  // three colour values with their byte doubled: 0x10 is written as 10 10. The lowest byte of
  // 0x30201000 is not recorded.
  EXPECT_EQ(file.substr(20 + 8, 8), std::string("\x00\x01\x10\x10\x20\x20\x30\x30", 8)) << "palette entry 1";
  EXPECT_EQ(file.substr(file.size() - 4), std::string("\x01\x02\x03\x04", 4));
}

TEST(HalftoneDiagnostics, LongBasePathIsCut) {
  switchDiagnostics(kDiagnosticDump, std::string(300, 'p'));
  World w;
  EXPECT_EQ(w->diagnostics->pathLength, kMaxBasePath);
}

// ---- Platform layer ---------------------------------------------------------

TEST(PlatformLayer, PlaneHelpers) {
  BYTE zeros[16] = {};
  // Bytes 4 to 11 are two whole words of zeros, so the start reaches the end and both fields
  // become 0.
  THTPlane p{zeros, 16, 4, 8, 0};
  QMPlaneSetDirty(&p);
  EXPECT_EQ(p.dirtyOffset, 0);
  EXPECT_EQ(p.dirtyLength, 0);
  BYTE row[16] = {};
  row[13] = 1;
  p = {row, 16, 8, 8, 0};
  QMPlaneSetDirty(&p);
  EXPECT_EQ(p.dirtyOffset, 8);
  EXPECT_EQ(p.dirtyLength, 6);
  // Shows the odd width: the outer bytes change places with their bits reversed, and the middle
  // one is reversed where it stands. This pattern is its own mirror image, so it must come back
  // unchanged.
  BYTE three[3] = {0x01, 0x00, 0x80};
  p = {three, 3, 0, 1, 0};
  QMPlaneMirror(&p);
  EXPECT_EQ(std::vector<BYTE>(three, three + 3), (std::vector<BYTE>{0x01, 0x00, 0x80}));
  BYTE two[2] = {0x01, 0x02};
  p = {two, 2, 0, 1, 0};
  QMPlaneMirror(&p);
  // 0x02 becomes 0x40 and moves to the front, 0x01 becomes 0x80 and moves to the back.
  EXPECT_EQ(std::vector<BYTE>(two, two + 2), (std::vector<BYTE>{0x40, 0x80}));
  BYTE ten[10] = {};
  p = {ten, 10, 0, 1, 0};
  QMPlaneMirror(&p);
  EXPECT_EQ(p.dirtyOffset, 9);
}

TEST(PlatformLayer, TheCoreBindsTheEngineAsVelpix) {
  HMODULE module = LoadLibraryA("velpix.DLL");
  ASSERT_NE(module, nullptr);
  using MemoryReq = int32_t (*)(uint32_t*, THTConfiguration*, void*);
  // The exported name carries the 32-bit stdcall form, in which @12 is the size of three four-byte
  // arguments.
  auto memoryReq = reinterpret_cast<MemoryReq>(GetProcAddress(module, "_HTMemoryReq@12"));
  ASSERT_NE(memoryReq, nullptr);
  EXPECT_NE(GetProcAddress(module, "HTSetHTCB"), nullptr);
  std::vector<THTDye> dyes = {{0, 2, 600, 600}, {2, 2, 300, 300}, {4, 2, 300, 300}, {6, 2, 300, 300}};
  auto c = makeConfiguration(dyes, kProductDunmar, kAlgorithmErrorDiffusion, kInputRGBChunkyRow, 2550);
  uint32_t bytes = 0;
  EXPECT_EQ(memoryReq(&bytes, &c, nullptr), 0);
  EXPECT_EQ(bytes, 56190u);
  // The tables travel in the module itself.
  HGLOBAL h = nullptr;
  EXPECT_EQ(QMLoadResource(300, kMatrix8, &h, nullptr), 0);
  EXPECT_EQ(resourceBytes(h).size(), kMatrix8Bytes);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(PlatformLayer, ResourcesAndQueries) {
  EXPECT_NE(engineModule(), nullptr);
  // Starts as a value that is not null, so the check below proves that a failed load clears the
  // handle.
  HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
  EXPECT_EQ(QMLoadResource(300, 12345, &h, nullptr), kHTPlatformError);
  EXPECT_EQ(h, nullptr);
  const void* data = nullptr;
  EXPECT_EQ(QMLockResource(nullptr, &data, nullptr), kHTPlatformError);
  ASSERT_EQ(QMLoadResource(300, kMatrix128, &h, nullptr), 0);
  ASSERT_EQ(QMLockResource(h, &data, nullptr), 0);
  EXPECT_EQ(static_cast<const BYTE*>(data)[0], 127);
  EXPECT_EQ(QMIsError(-1, nullptr), 1);
  EXPECT_EQ(QMIsError(5, nullptr), 0);
  EXPECT_EQ(QMGetOSVersion(), kOSWindowsNT);
  EXPECT_EQ(QMHasFloatingPoint(), QMSystemArchitecture() == kArchInvalid ? 0 : 1);
  CSMemObject* m = nullptr;
  ASSERT_EQ(QMAllocMemory(8, &m), 0);
  EXPECT_EQ(QMValidateMemory(m, nullptr), 1);
  // The object was never locked, so the unlock is refused; it must still be disposable afterwards.
  EXPECT_EQ(QMUnlockMemory(m), kHTPlatformError);
  EXPECT_EQ(QMDisposeMemory(m), 0);
}
