// The host services velraster draws on: pooled memory with compaction and
// fallback, and the page spool file's offsets.
#include "driver_block.h"

#include "base/mem_block.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace vel::spool {
namespace {

class Host : public ::testing::Test {
protected:
  void SetUp() override {
    std::memset(&dc, 0, sizeof dc);
    dc.DriverBlock = &block;
    dc.Pool1 = &record;
    dc.Pool2 = &renderList;
  }
  void TearDown() override { ClosePageSpoolFile(&dc); }
  DeviceContext dc;
  DriverBlock block;
  CSMemCollection record{1000};
  CSMemCollection renderList{1000};
};

TEST_F(Host, SpoolWritesReportTheirOffsetsPerList) {
  ASSERT_EQ(OpenPageSpoolFile(&dc), 0);
  ASSERT_NE(dc.SpoolFile, nullptr);
  const BYTE data[100] = {1};
  DWORD offset = 77;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorBlack, &dc, data, 0, &offset), 1);
  EXPECT_EQ(offset, 0u) << "an empty write reports the running offset";
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorBlack, &dc, data, 100, &offset), 1);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorColour, &dc, data, 50, &offset), 1);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(block.spool.runningOffset, 150u);
  EXPECT_EQ(block.spool.lastBlackOffset, 0u);
  EXPECT_EQ(block.spool.lastColourOffset, 100u);
  // A job without a page spool file writes nothing and leaves the offset.
  dc.PrivateCollate = 1;
  offset = 5;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorColour, &dc, data, 50, &offset), 1);
  EXPECT_EQ(offset, 5u);
  dc.PrivateCollate = 0;
  dc.JobError = -3;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorColour, &dc, data, 50, &offset), 0);
  EXPECT_EQ(block.spool.runningOffset, 150u);
}

TEST_F(Host, ShortSpoolWriteDeletesTheFileAndFailsTheJob) {
  ASSERT_EQ(OpenPageSpoolFile(&dc), 0);
  // A handle that takes no bytes.
  _lclose(static_cast<HFILE>(reinterpret_cast<intptr_t>(dc.SpoolFile)));
  OFSTRUCT of{};
  dc.SpoolFile = reinterpret_cast<HANDLE>(static_cast<intptr_t>(OpenFile(dc.SpoolFileName, &of, OF_READ)));
  const BYTE data[10] = {};
  DWORD offset = 0;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorBlack, &dc, data, 10, &offset), 0);
  EXPECT_EQ(dc.JobError, -10);
  EXPECT_EQ(dc.SpoolFile, nullptr);
  EXPECT_EQ(OpenFile(dc.SpoolFileName, &of, OF_EXIST), HFILE_ERROR);
}

TEST_F(Host, MemoryFromThePoolsFallsBackOutsideThem) {
  // Recording side: the record pool, then a block of its own.
  RBPAHandle a = RBPAGlobalAlloc(&dc, nullptr, 0x42, 600);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(reinterpret_cast<CSMemBlock*>(a)->GetCollectionPtr(), &record);
  RBPAHandle b = RBPAGlobalAlloc(&dc, nullptr, 0x42, 600);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(reinterpret_cast<CSMemBlock*>(b)->GetCollectionPtr(), nullptr) << "over budget: outside the pool";
  BYTE* p = static_cast<BYTE*>(RBPAGlobalLock(&dc, b));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[599], 0) << "zero-filled";
  EXPECT_TRUE(RBPAGlobalUnLock(&dc, b));
  // Playback side: the render-list pool.
  RBPAHandle c = RBPAGlobalAlloc(&dc, &dc, 0x42, 800);
  EXPECT_EQ(reinterpret_cast<CSMemBlock*>(c)->GetCollectionPtr(), &renderList);
  EXPECT_EQ(RBPAGlobalReAlloc(&dc, &dc, c, 5000, 0), 0u) << "beyond the budget: refused";
  EXPECT_EQ(reinterpret_cast<CSMemBlock*>(c)->GetSize(), 800u);
  for (RBPAHandle h : {a, b, c}) {
    EXPECT_EQ(RBPAGlobalFree(&dc, h, nullptr), 0u);
  }
  EXPECT_EQ(renderList.GetAmountFree(), 1000u);
}

} // namespace
} // namespace vel::spool
