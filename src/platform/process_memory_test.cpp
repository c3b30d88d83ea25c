// The pointer probes: what they answer for each kind of page, and that they
// never write.
#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// Four pages: read-write, read-only, no access, and one given back.
class ProbedPages : public ::testing::Test {
protected:
  void SetUp() override {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base = static_cast<BYTE*>(p);
    base[0] = 42;
    base[page] = 43;
    ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
    ASSERT_EQ(munmap(base + 3 * page, page), 0);
  }
  void TearDown() override { munmap(base, 3 * page); }

  size_t page = 0;
  BYTE* base = nullptr;
};

} // namespace

TEST_F(ProbedPages, EachKindOfPageAnswersAsAnAccessWould) {
  struct Row {
    const char* name;
    size_t offset;
    size_t size;
    bool readable;
    bool writable;
  };
  const Row rows[] = {
      {"read-write page", 0, 64, true, true},
      {"whole read-write page", 0, 0, true, true},  // size 0: the page's size
      {"read-only page", 1, 64, true, false},
      {"read-write into read-only", 0, 2, true, false},  // page - 1 .. page
      {"no-access page", 2, 16, false, false},
      {"unmapped page", 3, 16, false, false},
      {"read-only into no-access", 1, 0, false, false},  // runs one byte past
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BYTE* p = base + row.offset * page;
    size_t size = row.size;
    if (row.size == 0) {
      size = row.offset == 0 ? page : page + 1;
    }
    if (row.offset == 0 && row.size == 2) {
      p = base + page - 1;
    }
    EXPECT_EQ(IsBadReadPtr(p, size), row.readable ? FALSE : TRUE);
    EXPECT_EQ(IsBadWritePtr(p, size), row.writable ? FALSE : TRUE);
    // The mapping list, which the probes fall back on, agrees.
    EXPECT_EQ(vel::platform::MappingsAllow(p, size, FALSE), row.readable ? TRUE : FALSE);
    EXPECT_EQ(vel::platform::MappingsAllow(p, size, TRUE), row.writable ? TRUE : FALSE);
  }
  EXPECT_EQ(base[0], 42);
  EXPECT_EQ(base[page], 43);
  EXPECT_EQ(IsBadWritePtr(nullptr, 1), TRUE);
  EXPECT_EQ(IsBadWritePtr(nullptr, 0), FALSE);
  EXPECT_EQ(IsBadReadPtr(reinterpret_cast<void*>(UINTPTR_MAX - 8), 64), TRUE);  // wraps
}

TEST_F(ProbedPages, AProtectionChangedAfterAProbeIsSeenByTheNextOne) {
  EXPECT_EQ(IsBadWritePtr(base, 8), FALSE);
  ASSERT_EQ(mprotect(base, page, PROT_READ), 0);
  EXPECT_EQ(IsBadWritePtr(base, 8), TRUE);
  EXPECT_EQ(IsBadReadPtr(base, 8), FALSE);
  ASSERT_EQ(mprotect(base, page, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(IsBadWritePtr(base, 8), FALSE);
}

// Fixed fault: the write probe read each probed byte and wrote it back, so a
// write another thread made in between was undone.
TEST(PointerProbes, AWriteProbeNeverUndoesAnotherThreadsWrite) {
  constexpr uint32_t kIncrements = 1000000;
  std::atomic<uint32_t> counter{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 0; i < kIncrements; ++i) {
      counter.fetch_add(1, std::memory_order_relaxed);
    }
    done = true;
  });
  BOOL bad = FALSE;
  while (!done) {
    bad |= IsBadWritePtr(&counter, sizeof counter);
  }
  writer.join();
  EXPECT_EQ(bad, FALSE);
  EXPECT_EQ(counter.load(), kIncrements);
}
