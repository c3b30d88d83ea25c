// Binding the halftoning library by name.
#include "core/halftone_module.h"

#include "halftone/qm_platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

// A client whose row and raster callbacks return 0 without touching their arguments, so the tests
// can make job calls with no real image behind them. Only IndexColor gives back data that a test
// checks.
struct PaletteClient final : HalftoneClient {
  int32_t InputChunkyRow(THTChunkyRow*) override { return 0; }
  int32_t InputIndex8Row(THTInputRow*) override { return 0; }
  int32_t LendRaster(THTRaster**) override { return 0; }
  int32_t SendRaster(THTRaster*) override { return 0; }
  // The mask keeps any index inside the four entries, and the shift moves the colour up one byte:
  // index 1 holds 0x00332211 and returns 0x33221100.
  int32_t IndexColor(uint32_t index) override { return int32_t(palette[index & 3] << 8); }
  uint32_t palette[4] = {0, 0x00332211, 0, 0};
};

struct ModuleTest : ::testing::Test {
  // Both overrides outlive a single module, so they are put back after each test, even when an
  // ASSERT has left the test body early.
  void TearDown() override {
    vel::core::setHalftoneOSKindForTesting(kOSOther);
    vel::core::setHalftoneLibraryNameForTesting(nullptr);
  }
};

TEST_F(ModuleTest, NTLoadsThePackageEngineAndRunsAJob) {
  vel::core::setHalftoneOSKindForTesting(kOSWindowsNT);
  HalftoneModule m;
  m.Load();
  // Stops here on failure, since the job calls below need a usable module, and prints the load
  // error.
  ASSERT_EQ(m.state(), HalftoneModule::kUsable) << m.loadError();
  PaletteClient client;
  EXPECT_EQ(m.StartJob(&client), 0);
  EXPECT_EQ(m.StartPage(&client), 0);
  EXPECT_EQ(m.EndPage(&client), 0);
  EXPECT_EQ(m.EndJob(&client), 0);
  m.Unload();
  EXPECT_EQ(m.state(), HalftoneModule::kNone);
  EXPECT_EQ(m.StartJob(&client), kHMErrUnusable);
}

// A spooler process prints job after job: the engine is loaded and unloaded
// with each, and a later load must find its tables again.
TEST_F(ModuleTest, LoadedAgainAfterAnUnloadTheEngineStillFindsItsTables) {
  vel::core::setHalftoneOSKindForTesting(kOSWindowsNT);
  // Each round builds, loads and unloads its own module, so the second round meets whatever the
  // first unload left in the process.
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    HalftoneModule m;
    m.Load();
    ASSERT_EQ(m.state(), HalftoneModule::kUsable) << m.loadError();
    PaletteClient client;
    ASSERT_EQ(m.StartJob(&client), 0);
    THTDye dyes[4] = {{kDyeKHigh, 2, 300, 300}, {kDyeCHigh, 2, 300, 300}, {kDyeMHigh, 2, 300, 300},
                      {kDyeYHigh, 2, 300, 300}};
    THTConfiguration c{};
    c.dyes = dyes;
    c.dyeCount = 4;
    c.inputFormat = kInputRGBChunkyRow;
    c.xInputResolution = 300;
    c.yInputResolution = 300;
    c.maxInputRasterWidth = 64;
    c.algorithm = kAlgorithmErrorDiffusion;
    c.media = kMediaPlain;
    c.product = kProductDunmar;
    c.printQuality = kQualityNormal;
    c.slider = kSliderMiddle;
    EXPECT_EQ(m.SetConfiguration(&c, &client), 0) << "the colour tables are resources of the engine";
    EXPECT_EQ(m.EndJob(&client), 0);
    m.Unload();
  }
}

// Covers two ways to fail: the library is not found, or it loads but lacks the entries. In both
// cases calls must return kHMErrUnusable.
TEST_F(ModuleTest, MissingLibraryOrEntryLeavesItUnusable) {
  PaletteClient client;
  // Another system kind asks for the outside library, not in the package.
  vel::core::setHalftoneOSKindForTesting(kOSWindows95);
  HalftoneModule outside;
  outside.Load();
  EXPECT_EQ(outside.state(), HalftoneModule::kFailed);
  EXPECT_EQ(outside.StartJob(&client), kHMErrUnusable);

  // A library without the HT entries (the stand-in itself).
  vel::core::setHalftoneOSKindForTesting(kOSWindowsNT);
  vel::core::setHalftoneLibraryNameForTesting(u"velbase.DLL");
  HalftoneModule unbound;
  unbound.Load();
  EXPECT_EQ(unbound.state(), HalftoneModule::kFailed);
  EXPECT_EQ(unbound.loadError(), kHMErrEntry);
  EXPECT_EQ(unbound.SkipWhiteSpace(4, &client), kHMErrUnusable);
}

TEST_F(ModuleTest, CallbacksReachTheClient) {
  PaletteClient client;
  // The client travels as the last argument, and the result is palette entry 1 shifted up by one
  // byte.
  EXPECT_EQ(HTCBGetIndexColor(1, &client), 0x33221100);
  EXPECT_EQ(HTCBSendRasterMayYield(&client), 0);
  EXPECT_EQ(HTCBGetInputRaster32(nullptr, &client), kHTCBUnsupported);
  EXPECT_EQ(HTCBSaveData(nullptr, 4, &client), kHTCBUnsupported);
  EXPECT_EQ(HTCBRestoreData(nullptr, 4, &client), kHTCBUnsupported);
}

} // namespace

TEST(CorePlatformLayer, TheCoreCarriesAndExportsItsOwnPlaneHelpersAndQueries) {
  // The encapsulator takes QMPlaneMirror from velcore, and the core's binding
  // asks velcore's QMGetOSVersion: the functions live in velcore itself.
  for (const char* name : {"QMPlaneMirror", "QMPlaneSetDirty", "QMIsError", "QMGetOSVersion",
                           "QMSystemArchitecture", "QMHasFloatingPoint"}) {
    // RTLD_DEFAULT takes the first definition in the global search order, so dladdr must then tell
    // which library it came from.
    void* symbol = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(symbol, nullptr) << name;
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0) << name;
    EXPECT_NE(std::string(info.dli_fname).find("libvelcore.so"), std::string::npos) << name << " in " << info.dli_fname;
  }
  // 0x01 and 0x80 are bit reversals of each other, so this row mirrors onto itself. The expected
  // dirty offset, 2, is the index of its last non-zero byte.
  BYTE row[3] = {0x01, 0x00, 0x80};
  THTPlane plane{row, 3, 0, 1, 0};
  EXPECT_EQ(QMPlaneMirror(&plane), 0);
  EXPECT_EQ(plane.dirtyOffset, 2);
  EXPECT_EQ(row[0], 0x01);
  EXPECT_EQ(row[2], 0x80);
}
