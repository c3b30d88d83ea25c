// The page object's life: creation from the previous page, DestroyPage and
// the job's current page, and the band-state steps on real pages.
#include "page_object.h"

#include "base/mem_block.h"
#include "driver_block.h"
#include "job_pages.h"
#include "page_test_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel::spool {
namespace {

class PageLife : public ::testing::Test, protected PageTestContext {
protected:
  void TearDown() override {
    DeleteJobPage(&dc, static_cast<Page*>(block.currentPage));
    MakeCurrentPage(&dc, nullptr);
  }
};

TEST_F(PageLife, ANewPageInheritsThePageDataButNotTheScanInformation) {
  LONG err = 1;
  auto* first = new DDIPage(&dc, 0, nullptr, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(first->pageScan, nullptr) << "page 0 makes no scan information";
  first->pageData.PrintQuality = 2;
  first->pageData.Format3.width = 2400;
  first->pageData.Format3.length = 3000;
  MakeCurrentPage(&dc, first);

  DDIPage second(&dc, 1, first, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(second.pageData.PrintQuality, 2);
  ASSERT_NE(second.pageScan, nullptr);
  EXPECT_EQ(second.pageData.ScanInfo, second.pageScan);
  EXPECT_EQ(second.keep, 1);
  EXPECT_EQ(second.blackKind, kListNone);
  EXPECT_EQ(second.colourKind, kListNone);
  EXPECT_EQ(currentDDIPage(&dc), first) << "making a page changes nothing current";

  // The next page inherits from a page that has scan information: the
  // pointer copied with the data must not survive into the new page.
  DDIPage third(&dc, 2, &second, &err);
  EXPECT_NE(third.pageData.ScanInfo, second.pageScan);
  EXPECT_EQ(third.pageData.ScanInfo, third.pageScan);
  EXPECT_EQ(second.DestroyPage(&dc, 1), 0);
  EXPECT_EQ(third.DestroyPage(&dc, 1), 0);
  EXPECT_EQ(currentDDIPage(&dc), first);
}

// "keep current": DestroyPage keeps the job's current page when it says so.
// (Built as named: clearing it there lost the job's current page whenever a
// kept page was destroyed.)
TEST_F(PageLife, DestroyPageKeepsTheCurrentPageWhenAskedTo) {
  LONG err = 0;
  auto* current = new DDIPage(&dc, 2, nullptr, &err);
  MakeCurrentPage(&dc, current);
  struct Row {
    const char* name;
    bool destroyCurrent;
    int32_t keepCurrent;
    bool expectCurrentIsDestroyed; // else the page current before
    bool expectNone;
  } rows[] = {
      {"another page, keep", false, 1, false, false},
      {"another page, no keep: it is left current", false, 0, true, false},
      {"the current page, keep: never kept once destroyed", true, 1, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeCurrentPage(&dc, current);
    DDIPage other(&dc, 3, current, &err);
    DDIPage* victim = row.destroyCurrent ? current : &other;
    EXPECT_EQ(victim->DestroyPage(&dc, row.keepCurrent), 0);
    EXPECT_EQ(victim->pageScan, nullptr);
    if (row.expectNone) {
      EXPECT_EQ(currentDDIPage(&dc), nullptr);
      EXPECT_EQ(dc.CurrentPageData, nullptr);
    } else if (row.expectCurrentIsDestroyed) {
      EXPECT_EQ(currentDDIPage(&dc), victim);
    } else {
      EXPECT_EQ(currentDDIPage(&dc), current);
      EXPECT_EQ(dc.CurrentPageData, &current->pageData);
    }
    if (currentDDIPage(&dc) == &other) {
      MakeCurrentPage(&dc, current);
    }
    if (victim != &other) {
      EXPECT_EQ(other.DestroyPage(&dc, 1), 0);
    }
  }
  delete current;
  MakeCurrentPage(&dc, nullptr);
}

TEST_F(PageLife, RenderTypesPassUnchangedButThePluginCodeNamesThePlugin) {
  for (DWORD t : {0u, 4u, 10u, 15u, 7u}) {
    EXPECT_EQ(DDIPage::GetRendID(t), RenderType{t});
  }
  const RenderType plugin = DDIPage::GetRendID(kRenderPluginCode);
  ASSERT_GE(plugin, kRenderFirstPlugin);
  EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(plugin)), u"veldeep.DLL");
}

TEST_F(PageLife, TheStateMachineMakesTheNextPageCurrentAfterAPageWithoutDocument) {
  LONG err = 0;
  MakeCurrentPage(&dc, new DDIPage(&dc, 0, nullptr, &err));
  SHORT origin[2], band[4];
  dc.PageCounter = 1;
  block.bandState = kBandRecordPass; // the record pass of a page without lists
  DDIPage* first = currentDDIPage(&dc);
  // No document: the page cannot be registered; it is ended, the next page
  // becomes current all the same.
  EXPECT_NE(ControlNEXTBAND(&dc, JobBandPage(dc.CurrentPage), origin, band), 1);
  ASSERT_NE(currentDDIPage(&dc), nullptr);
  EXPECT_NE(currentDDIPage(&dc), first);
  EXPECT_EQ(currentDDIPage(&dc)->pageNumber, 2);
  EXPECT_EQ(block.nextPage, nullptr);
  EXPECT_EQ(block.bandState, kBandBeforeScan);
}

} // namespace
} // namespace vel::spool
