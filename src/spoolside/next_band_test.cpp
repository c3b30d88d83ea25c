// The record-pass set-up's choices: list kinds, bit depths and render types
// from the print mode's depth codes, and the page colour metric from the
// colours the scan collected.
#include "page_object.h"

#include "core/capability_records.h"
#include "driver_block.h"
#include "page_test_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel::spool {
namespace {

// Feeds hand-built print modes and colour counts to the page's set-up calls and compares what they
// leave behind. A test row goes into the page data or the driver block, one call on the page runs,
// and the results are read back from both. The fixture shares one page and one block between rows,
// so a row has to set the inputs it depends on.
class RecordSetUp : public ::testing::Test, protected PageTestContext {
protected:
  // A print mode with these depth codes; withColourDye: a cyan dye in use.
  void mode(WORD blackDepth, WORD colourDepth, bool withColourDye) {
    PrintMode m{};
    m.SetSeparateBlackBand(blackDepth);
    m.setU16(14, colourDepth);
    m.SetDyeCount(withColourDye ? 2 : 1);
    m.SetDye(0, 0, 600, 600, 1);
    if (withColourDye) {
      m.SetDye(1, 2, 300, 300, 1);
    }
    // The mode lives inside the page data, so this has to run after a page is replaced; assigning
    // a new page afterwards would discard it.
    std::memcpy(page.pageData.PrintMode, m.bytes, sizeof page.pageData.PrintMode);
  }
  LONG err = 0;
  DDIPage page{nullptr, 0, nullptr, &err};
};

TEST_F(RecordSetUp, DepthCodesChooseTheLists) {
  struct Row {
    const char* name;
    WORD black, colour;
    bool colourDye;
    WORD greyScale;
    LONG result;
    SHORT blackKind, colourKind;
    DWORD colourRender;
    WORD colourBits, colourPlanes;
    IMAGINGMODETYPE colourMode;
  } rows[] = {
      {"three 1-bit planes", 1, 1, true, 0, 0, kListBlack, kListPlanes, 4, 1, 3, kImagingPlanes},
      {"palette indices", 1, 2, true, 0, 0, kListBlack, kListPalette, 10, 8, 1, kImagingPalette},
      {"24-bit colour goes to the render plug-in", 0, 64, true, 0, 0, kListNone, kListRgb, kRenderPluginCode, 8, 3,
       kImagingRgb},
      {"a mode without colour dyes prints black alone", 1, 64, false, 0, 0, kListBlack, kListNone, 0, 0, 0,
       kImagingNone},
      {"but a grey-scale page keeps its colour band", 1, 64, false, 1, 0, kListBlack, kListRgb, kRenderPluginCode, 8,
       3, kImagingRgb},
      {"unknown colour depth", 1, 16, true, 0, kErrBadDepth, kListBlack, kListNone, 0, 0, 0, kImagingNone},
      {"unknown black depth", 2, 1, true, 0, kErrBadDepth, kListNone, kListPlanes, 4, 1, 3, kImagingPlanes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh page keeps the kinds of the previous row from passing as results. The block is not
    // renewed, so a row expecting kImagingNone after an RGB row also shows that the mode is
    // written back.
    page = DDIPage(nullptr, 0, nullptr, &err);
    mode(row.black, row.colour, row.colourDye);
    page.pageData.GrayScale = row.greyScale;
    EXPECT_EQ(page.NBResBitDepthRenderCalc(&dc), row.result);
    // An error result leaves the black kind unchecked, so the value in those rows has no effect.
    if (row.result == 0) {
      EXPECT_EQ(page.blackKind, row.blackKind);
    }
    EXPECT_EQ(page.colourKind, row.colourKind);
    if (row.colourKind != kListNone) {
      EXPECT_EQ(page.colourRenderType, row.colourRender);
      EXPECT_EQ(page.colourBitsPerPixel, row.colourBits);
      EXPECT_EQ(page.colourPlanes, row.colourPlanes);
    }
    EXPECT_EQ(block.colourImagingMode, row.colourMode);
    if (row.result == 0 && row.blackKind == kListBlack) {
      EXPECT_EQ(block.blackImagingMode, kImagingBlack);
      EXPECT_EQ(page.blackBitsPerPixel, 1);
    }
  }
}

TEST_F(RecordSetUp, ThePageColourMetricFollowsTheCollectedColours) {
  // The rows sit on both sides of the limits: 9 pairs give 10, 10 and 59 give 11, 60 gives 12.
  // Without colour or grey even 70 pairs stay at 10, while full colour gives 12 with just 2.
  struct Row {
    WORD pairs;
    bool colourOrGrey;
    DWORD fullColour;
    WORD metric;
  } rows[] = {
      {70, false, 0, 10}, {9, true, 0, 10}, {10, true, 0, 11}, {59, true, 0, 11}, {60, true, 0, 12}, {2, false, 1, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pairs);
    block.colourPairs = row.pairs;
    block.fullColour = row.fullColour;
    page.NBDeterminePageNumColors(&dc, row.colourOrGrey);
    EXPECT_EQ(page.pageColourMetric, row.metric);
  }
}

} // namespace
} // namespace vel::spool
