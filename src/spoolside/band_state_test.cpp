// The band state machine as a table of transitions, and the geometry of a
// page's display lists.
#include "band_state.h"

#include "driver_block.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vel::spool {
namespace {

// A page that logs what the state machine asks of it and can fail a step.
class LoggingPage : public BandPage {
public:
  // Steps in call order. A failing step is logged too, since step records the name before it picks
  // the result.
  std::vector<std::string> log;
  std::string failStep;
  LONG failWith = -1;

  LONG step(const char* name) {
    log.push_back(name);
    return failStep == name ? failWith : 0;
  }
  LONG NextBand(DeviceContext*) override { return step("NextBand"); }
  void PageScanComplete(DeviceContext*) override { log.push_back("PageScanComplete"); }
  LONG FlushBitmapCache(DeviceContext*) override { return step("Flush"); }
  LONG CreateNextPage(DeviceContext*) override { return step("CreateNext"); }
  LONG CloseRecordingPages(DeviceContext*) override { return step("Close"); }
  // The log entry shows which value of spooled the state machine passed.
  LONG FinishPage(DeviceContext*, bool spooled) override { return step(spooled ? "Destroy" : "Register"); }
  void MakeNextPageCurrent(DeviceContext*) override { log.push_back("MakeCurrent"); }
};

class Band : public ::testing::Test {
protected:
  // The margins leave 2550 - 50 = 2500 by 3300 - 100 = 3200, the band size the tests expect.
  // Clearing dc also means no cancel, no job error and no spooler path.
  void SetUp() override {
    std::memset(&dc, 0, sizeof dc);
    dc.DriverBlock = &block;
    data.Format3.width = 2550;
    data.Format3.length = 3300;
    data.Format3.left = data.Format3.right = 25;
    data.Format3.top = data.Format3.bottom = 50;
    dc.CurrentPageData = &data;
  }
  SHORT step() { return ControlNEXTBAND(&dc, &page, origin, band); }
  DeviceContext dc;
  DriverBlock block;
  PUBLICPAGEDATA data{};
  LoggingPage page;
  // Starts at 9 so that the zeros written by ControlNEXTBAND can be told from values never
  // written.
  SHORT origin[2] = {9, 9}, band[4] = {9, 9, 9, 9};
};

TEST_F(Band, APageIsScanPassRecordPassAndClose) {
  using Log = std::vector<std::string>;
  struct Transition {
    BYTE before, after;
    SHORT result;
    Log steps;
    DWORD scanPass;
  } table[] = {
      {0, 1, 1, {}, 1},
      {1, 2, 1, {"NextBand", "PageScanComplete"}, 0},
      {2, 0, 1, {"Flush", "CreateNext", "Close", "Register", "MakeCurrent"}, 0},
  };
  // The second round shows that closing a page brings the machine back to a state from which the
  // same three calls work again.
  for (int pageNo = 1; pageNo <= 2; ++pageNo) {
    for (const Transition& t : table) {
      SCOPED_TRACE(int(t.before));
      page.log.clear();
      ASSERT_EQ(block.bandState, t.before);
      EXPECT_EQ(step(), t.result);
      EXPECT_EQ(block.bandState, t.after);
      EXPECT_EQ(page.log, t.steps);
      EXPECT_EQ(block.scanPass, t.scanPass);
      if (t.after == 0) {
        EXPECT_EQ(block.paletteCollection, 1u) << "the next page collects its palette afresh";
        EXPECT_EQ(data.Palette[1], 0x010000u);
        EXPECT_EQ(data.Palette[2], 0xFFFFFFFFu);
      }
      // The band is the full printable area on each of the three calls, not just on the first. The
      // extra parentheses keep the commas from splitting the macro's arguments.
      EXPECT_EQ((std::vector<SHORT>{origin[0], origin[1], band[0], band[1], band[2], band[3]}),
                (std::vector<SHORT>{0, 0, 0, 0, 2500, 3200}));
    }
    EXPECT_EQ(dc.PageCounter, pageNo) << "pages are counted at StartBanding";
  }
}

TEST_F(Band, SpooledJobsDestroyTheirPagesInsteadOfRegistering) {
  // PrivateCollate alone is enough; the spooler path stays 0 from SetUp.
  dc.PrivateCollate = 1;
  // These two calls bring the page to the record pass; their log is cleared so that only the
  // closing call is compared.
  step();
  step();
  page.log.clear();
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(page.log, (std::vector<std::string>{"Flush", "CreateNext", "Close", "Destroy", "MakeCurrent"}));
}

// Cancel, abort and job errors in each state: nothing else happens and the
// state stays.
TEST_F(Band, CancelAndErrorsInEveryState) {
  struct Case {
    DWORD cancel;
    LONG jobError;
    SHORT result;
    // CancelState 2 becomes -501 and so -3, while 1 becomes -16 and so -1. Only -3 and -2 set last
    // error 63.
    bool lastErrorCancelled;
  } cases[] = {
      {2, 0, -3, true}, {1, 0, -1, false}, {0, -500, -2, true}, {0, -10, -4, false},
      {0, -503, -5, false}, {0, -7, -1, false},
  };
  for (BYTE state = 0; state < 3; ++state) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(state) + " " + std::to_string(c.cancel) + " " + std::to_string(c.jobError));
      block.bandState = state;
      dc.CancelState = c.cancel;
      dc.JobError = c.jobError;
      // Clears what an earlier case left, or its 63 would make a later case look cancelled.
      SetLastError(0);
      page.log.clear();
      EXPECT_EQ(step(), c.result);
      EXPECT_EQ(block.bandState, state);
      EXPECT_TRUE(page.log.empty());
      EXPECT_EQ(GetLastError() == 63, c.lastErrorCancelled);
    }
  }
}

TEST_F(Band, FailedStepsEndTheCall) {
  struct Case {
    BYTE state;
    std::string fail;
    LONG code;
    SHORT result;
    BYTE after;
  } cases[] = {
      {1, "NextBand", -1600, -1, 1},
      {2, "Close", -7, -1, 2},   // a close failure without a job error is -16
      {2, "Register", -502, -4, 0}, // the next page is made current all the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Sets the state directly, so each case begins at its own step whatever the case before it
    // left behind.
    block.bandState = c.state;
    page.failStep = c.fail;
    page.failWith = c.code;
    page.log.clear();
    EXPECT_EQ(step(), c.result);
    EXPECT_EQ(block.bandState, c.after);
    if (c.fail == "Register") {
      EXPECT_EQ(page.log.back(), "MakeCurrent");
    }
  }
}

TEST(BandGeometry, ColourAndBlackListsCoverTheSameBands) {
  ListGeometry colour;
  colour.xResolution = colour.yResolution = 300;
  colour.printableWidth = 2400;
  colour.printableHeight = 3000;
  ASSERT_TRUE(computeDirectGeometry(&colour, 8));
  // 3000 / 8 = 375 is rounded up to 376, a multiple of 8, which leaves 3000 - 7 x 376 = 368 for
  // the last band.
  EXPECT_EQ(colour.bandCount, 8);
  EXPECT_EQ(colour.bandHeight, 376);
  EXPECT_EQ(colour.lastBandHeight, 368);
  EXPECT_EQ((colour.bandCount - 1) * colour.bandHeight + colour.lastBandHeight, colour.extent());
  ListGeometry black;
  black.xResolution = 300;
  black.yResolution = 600;
  black.printableHeight = 6000;
  // Twice the vertical resolution doubles both heights, and 7 x 752 + 736 = 6000 again fills the
  // black list's height exactly.
  ASSERT_TRUE(computeBlackBesideColour(&black, colour));
  EXPECT_EQ(black.bandCount, 8);
  EXPECT_EQ(black.bandHeight, 752);
  EXPECT_EQ(black.lastBandHeight, 736);
  ListGeometry none;
  none.printableHeight = 100;
  EXPECT_FALSE(computeDirectGeometry(&none, 0)) << "a print mode needs a band count of at least 1";
}

TEST(BandGeometry, PatternFactorsAndPageDescription) {
  BYTE x = 0, y = 0;
  ResToPattFac(600, 300, true, false, &x, &y);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 2);
  // The factors are computed per axis first and swapped afterwards, so rotation exchanges 4 and 2.
  ResToPattFac(600, 300, true, true, &x, &y);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 4);
  // Without hatch scaling both factors are 1 whatever the resolution.
  ResToPattFac(600, 300, false, false, &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  ListGeometry g;
  g.xResolution = 600;
  g.yResolution = 300;
  g.printableWidth = 4800;
  g.printableHeight = 3000;
  g.xPattern = 4;
  g.yPattern = 2;
  g.selector = 2;
  computeDirectGeometry(&g, 8);
  PAGESTUFFtag p;
  fillPageStuff(g, &p);
  // Puts the low byte first, which matches put16 on a little-endian machine.
  auto u16 = [&](uint32_t at) { return WORD(p.bytes[at] | p.bytes[at + 1] << 8); };
  EXPECT_EQ(u16(raster::kPsXResolution), 600);
  EXPECT_EQ(u16(raster::kPsBandAxisHeight), 3000);
  EXPECT_EQ(u16(raster::kPsBandHeight), 376);
  EXPECT_EQ(u16(raster::kPsScale), 100);
  EXPECT_EQ(p.bytes[raster::kPsXPatternFactor], 4);
  EXPECT_EQ(p.bytes[raster::kPsYLineStyleScale], 2);
  // The selector is stored as 32 bits; its low byte comes first, so one byte is enough to see the
  // 2.
  EXPECT_EQ(p.bytes[raster::kPsSpoolSelector], 2);
}

} // namespace
} // namespace vel::spool
