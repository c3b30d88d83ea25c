// The host services velraster draws on: pooled memory with compaction and
// fallback, and the page spool file's offsets.
#include "driver_block.h"

#include "base/mem_block.h"
#include "child_process_test_util.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace vel::spool {
namespace {

// Gives each test a device context wired to its own driver block and two pools of 1000 bytes,
// small enough to run over budget with a few requests.
class Host : public ::testing::Test {
protected:
  void SetUp() override {
    // Zeroes JobError, SpoolerPath and PrivateCollate, so the job starts without an error and with
    // a page spool file.
    std::memset(&dc, 0, sizeof dc);
    dc.DriverBlock = &block;
    dc.Pool1 = &record;
    dc.Pool2 = &renderList;
  }
  // Deletes the file a test left behind. After a test that closed it already, the handle is null
  // and only the delete is tried again.
  void TearDown() override { ClosePageSpoolFile(&dc); }
  DeviceContext dc;
  DriverBlock block;
  CSMemCollection record{1000};
  CSMemCollection renderList{1000};
};

// Follows the running offset through an empty write, one write for each list and the two cases
// that write nothing.
TEST_F(Host, SpoolWritesReportTheirOffsetsPerList) {
  ASSERT_EQ(OpenPageSpoolFile(&dc), 0);
  ASSERT_NE(dc.SpoolFile, nullptr);
  const BYTE data[100] = {1};
  // A value no write here would report, so the check for 0 proves that the offset was stored.
  DWORD offset = 77;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorBlack, &dc, data, 0, &offset), 1);
  EXPECT_EQ(offset, 0u) << "an empty write reports the running offset";
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorBlack, &dc, data, 100, &offset), 1);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorColour, &dc, data, 50, &offset), 1);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(block.spool.runningOffset, 150u);
  // Still 0, because the 100 black bytes began at the start of the file; the colour write does not
  // touch it.
  EXPECT_EQ(block.spool.lastBlackOffset, 0u);
  EXPECT_EQ(block.spool.lastColourOffset, 100u);
  // A job without a page spool file writes nothing and leaves the offset.
  dc.PrivateCollate = 1;
  offset = 5;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorColour, &dc, data, 50, &offset), 1);
  EXPECT_EQ(offset, 5u);
  dc.PrivateCollate = 0;
  // A negative job error is tested before all else, so the result is 0 and the running offset
  // stays at 150.
  dc.JobError = -3;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorColour, &dc, data, 50, &offset), 0);
  EXPECT_EQ(block.spool.runningOffset, 150u);
}

TEST_F(Host, ShortSpoolWriteDeletesTheFileAndFailsTheJob) {
  ASSERT_EQ(OpenPageSpoolFile(&dc), 0);
  // A handle that takes no bytes.
  _lclose(static_cast<HFILE>(reinterpret_cast<intptr_t>(dc.SpoolFile)));
  OFSTRUCT of{};
  // Reopened for reading only, so _lwrite cannot take the 10 bytes and the count differs from what
  // was asked.
  dc.SpoolFile = reinterpret_cast<HANDLE>(static_cast<intptr_t>(OpenFile(dc.SpoolFileName, &of, OF_READ)));
  const BYTE data[10] = {};
  DWORD offset = 0;
  EXPECT_EQ(RBPAWriteSpool(kRBPASelectorBlack, &dc, data, 10, &offset), 0);
  EXPECT_EQ(dc.JobError, -10);
  EXPECT_EQ(dc.SpoolFile, nullptr);
  // The name is still set after the failure, which lets the test ask whether the file is gone.
  EXPECT_EQ(OpenFile(dc.SpoolFileName, &of, OF_EXIST), HFILE_ERROR);
}

// Drives both pools to their budget and checks by GetCollectionPtr where each block came from.
TEST_F(Host, MemoryFromThePoolsFallsBackOutsideThem) {
  // Recording side: the record pool, then a block of its own.
  RBPAHandle a = RBPAGlobalAlloc(&dc, nullptr, 0x42, 600);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(reinterpret_cast<CSMemBlock*>(a)->GetCollectionPtr(), &record);
  // The first block leaves 400 of 1000 bytes, so this one cannot fit. With a null owner no
  // compaction is tried.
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
  // A refused reallocation leaves the block at its old size, so the handle c must still be freed.
  EXPECT_EQ(reinterpret_cast<CSMemBlock*>(c)->GetSize(), 800u);
  // Frees pooled blocks and the one outside the pools through the same call.
  for (RBPAHandle h : {a, b, c}) {
    EXPECT_EQ(RBPAGlobalFree(&dc, h, nullptr), 0u);
  }
  // The 800 bytes came back to the pool.
  EXPECT_EQ(renderList.GetAmountFree(), 1000u);
}

// The page spool file lives in a private folder of the job, which goes
// with the job; a job killed mid-page leaves its folder to the next job,
// which removes it (two processes).
TEST_F(Host, ThePageSpoolFileLivesInTheJobsPrivateFolder) {
  namespace fs = std::filesystem;
  using vel::platform::testing::Child;
  using vel::platform::testing::Pipe;
  // Two pipes: one carries the file's name, the other tells that the child has finished writing.
  Pipe ready;
  Pipe names;
  // The child runs a job of its own up to the middle of a page and then waits, so its folder is in
  // use until it is killed.
  Child killed([&] {
    DeviceContext job{};
    DriverBlock jobBlock;
    job.DriverBlock = &jobBlock;
    if (OpenPageSpoolFile(&job) != 0) {
      return 1;
    }
    DWORD offset = 0;
    const BYTE half[64] = {};
    RBPAWriteSpool(kRBPASelectorBlack, &job, half, sizeof half, &offset);
    for (const char* c = job.SpoolFileName; *c; ++c) {
      names.send(*c);
    }
    // The newline ends the name for the reading loop in the parent.
    names.send('\n');
    ready.send('r');
    ::pause(); // killed mid-page
    return 0;
  });
  // Waits until the child has made its file, written to it and sent the whole name.
  ASSERT_EQ(ready.receive(), 'r');
  std::string left;
  for (char c = names.receive(); c != 0 && c != '\n'; c = names.receive()) {
    left.push_back(c);
  }
  ASSERT_TRUE(fs::exists(left));
  killed.kill();
  killed.wait();
  // The killed child never ran the destructors that would let its folder go.
  ASSERT_TRUE(fs::exists(left)) << "nobody removed it yet";

  // The fixture's driver block has no folder yet, so this call sweeps before it creates one.
  ASSERT_EQ(OpenPageSpoolFile(&dc), 0);
  EXPECT_FALSE(fs::exists(fs::path(left).parent_path())) << "the next job sweeps the killed job's folder";
  const fs::path file = dc.SpoolFileName;
  const fs::path folder = file.parent_path();
  EXPECT_EQ(folder.parent_path(), vel::platform::tempFolder()) << "never the current folder";
  struct stat st{};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // Only the owner may list, enter or change the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ClosePageSpoolFile(&dc);
  EXPECT_FALSE(fs::exists(file)) << "the page's file goes when the page is done";
  ASSERT_EQ(OpenPageSpoolFile(&dc), 0) << "the next page makes it afresh";
  // The folder outlives the page, so the same path comes back.
  EXPECT_EQ(fs::path(dc.SpoolFileName), file);
  CloseJobSpoolFolder(&dc);
  EXPECT_FALSE(fs::exists(folder)) << "the folder goes with the job";
}

} // namespace
} // namespace vel::spool
