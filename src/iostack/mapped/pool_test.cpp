// Tests of the pool allocator on process-local reserved memory. The
// consistency checker runs after every step.
#include "pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/mman.h>
#include <vector>

namespace vel::mapped {
namespace {

// Reserved address space whose 64 KB blocks are committed with mprotect, so a
// stray access to an uncommitted block faults the test.
class LocalArea : public AreaMemory {
public:
  explicit LocalArea(uint32_t reserved)
      : AreaMemory(static_cast<uint8_t*>(
                       ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)),
                   reserved) {}
  ~LocalArea() override { ::munmap(base(), reserved()); }
  bool commit(uint32_t offset, uint32_t length) override {
    if (m_refuseCommits) {
      return false;
    }
    ++commits;
    return ::mprotect(base() + offset, length, PROT_READ | PROT_WRITE) == 0;
  }
  bool decommit(uint32_t offset, uint32_t length) override {
    ++decommits;
    ::madvise(base() + offset, length, MADV_DONTNEED);
    return ::mprotect(base() + offset, length, PROT_NONE) == 0;
  }
  void refuseCommits(bool refuse) { m_refuseCommits = refuse; }
  int commits = 0;
  int decommits = 0;

private:
  bool m_refuseCommits = false;
};

constexpr uint32_t kMap = pool_flags::kBlockMap;
constexpr uint32_t kB = kBlockSize;

class PoolTest : public ::testing::Test {
protected:
  void make(uint32_t maxSize, uint32_t flags, const char* name = "area") {
    m_area = std::make_unique<LocalArea>(static_cast<uint32_t>((uint64_t{maxSize} + kB - 1) / kB * kB));
    ASSERT_TRUE(Pool::createMain(*m_area, maxSize, name, flags));
    m_pool = std::make_unique<Pool>(*m_area, 0);
    consistent("set-up");
  }
  void consistent(const std::string& step) {
    std::string problem = m_pool->check();
    ASSERT_EQ(problem, "") << "after " << step;
  }
  uint32_t alloc(uint32_t size) {
    uint32_t at = m_pool->allocate(size);
    consistent("allocate " + std::to_string(size));
    return at;
  }
  bool release(uint32_t at) {
    bool ok = m_pool->free(at);
    consistent("free " + std::to_string(at));
    return ok;
  }
  std::vector<int32_t> map() const {
    std::vector<int32_t> out;
    for (uint32_t b = 0; b < m_pool->field(hdr::kBlockCount); ++b) {
      out.push_back(m_pool->blockMapEntry(b));
    }
    return out;
  }
  uint32_t field(uint32_t f) const { return m_pool->field(f); }

  std::unique_ptr<LocalArea> m_area;
  std::unique_ptr<Pool> m_pool;
};

TEST_F(PoolTest, SetUpFieldsFollowTheMaximumSize) {
  struct Row {
    uint32_t maxSize;
    uint32_t flags;
    uint32_t poolSize;
    uint32_t blockCount;
    int32_t block0;  // header size counted in block 0
  } rows[] = {
      {65536, 0, 65536, 0, 0},
      {65536, kMap, 65536, 1, 72 + 4 * 2},
      {65537, kMap, 131072, 2, 72 + 4 * 2},      // rounded up to the next block
      {200000, kMap, 262144, 4, 72 + 4 * 4},
      {262144, kMap, 262144, 4, 72 + 4 * 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.maxSize);
    make(r.maxSize, r.flags, "shared-area");
    EXPECT_EQ(field(hdr::kPoolSize), r.poolSize);
    EXPECT_EQ(field(hdr::kCommitted), kB);
    EXPECT_EQ(field(hdr::kFlags), r.flags | pool_flags::kGrows);
    EXPECT_EQ(field(hdr::kBlockCount), r.blockCount);
    EXPECT_EQ(field(hdr::kSelf), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_area->at(field(hdr::kName))), "shared-area");
    uint32_t header = m_pool->headerSize();
    EXPECT_EQ(header % 8, 0u);
    EXPECT_EQ(field(hdr::kFirstFree), header);
    EXPECT_EQ(field(hdr::kLargest), header);
    EXPECT_EQ(field(hdr::kFreeBytes), kB - header);
    if (r.blockCount != 0) {
      std::vector<int32_t> expect(r.blockCount, kBlockNotCommitted);
      expect[0] = r.block0;
      EXPECT_EQ(map(), expect);
    }
  }
}

TEST_F(PoolTest, RefusesSizesThatCannotBeSetUp) {
  LocalArea area(4 * kB);
  EXPECT_FALSE(Pool::createMain(area, kB - 1, "a", 0));
  // A header that does not fit in the first block.
  LocalArea big(kB);
  EXPECT_FALSE(Pool::createMain(big, kB, std::string(65500, 'n'), 0));
}

TEST_F(PoolTest, CommitsBlocksOneAtATimeUntilTheAllocationFits) {
  make(4 * kB, 0);
  uint32_t a = alloc(100000);  // needs two more blocks
  ASSERT_NE(a, 0u);
  EXPECT_EQ(field(hdr::kCommitted), 2 * kB);
  EXPECT_EQ(field(hdr::kHighestBlock), kB);
  EXPECT_EQ(m_pool->usableSize(a), 100004u);
  // The pool size is reached: the rest commits the last block, then fails.
  EXPECT_EQ(alloc(3 * kB), 0u);
  EXPECT_EQ(field(hdr::kCommitted), 4 * kB);
  EXPECT_NE(alloc(kB), 0u);
}

TEST_F(PoolTest, SizesNearTheLimitNeverWrap) {
  make(2 * kB, 0);
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFF8u, 0xFFFFFFF0u, 0x80000000u, 2 * kB}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(alloc(size), 0u);
    EXPECT_EQ(m_pool->reallocate(0, size), 0u);
  }
  // Nothing that can never fit commits memory for it.
  EXPECT_EQ(field(hdr::kCommitted), kB);
}

TEST_F(PoolTest, ARemainderOfEightBytesIsHandedOutWhole) {
  make(kB, 0);
  uint32_t free = field(hdr::kFreeBytes);
  // need = round8(size + 4): leave 8, 16 and 0 bytes over.
  struct Row {
    uint32_t leave;
    uint32_t handedOut;
  } rows[] = {{16, free - 16}, {8, free}, {0, free}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.leave);
    make(kB, 0);
    uint32_t a = alloc(free - r.leave - 4);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(m_pool->usableSize(a) + 4, r.handedOut);
    EXPECT_EQ(field(hdr::kFreeBytes), free - r.handedOut);
  }
}

TEST_F(PoolTest, FirstFitAndBestFitChooseTheirChunks) {
  for (uint32_t flags : {0u, pool_flags::kBestFit}) {
    SCOPED_TRACE(flags);
    make(kB, flags);
    uint32_t a = alloc(1000), b = alloc(8), c = alloc(200), d = alloc(8), e = alloc(1000), f = alloc(8);
    ASSERT_TRUE(release(a));
    ASSERT_TRUE(release(c));
    ASSERT_TRUE(release(e));
    (void)b, (void)d, (void)f;
    uint32_t g = alloc(150);
    EXPECT_EQ(g, flags == 0 ? a : c);
  }
}

TEST_F(PoolTest, FreeMergesWithBothNeighbours) {
  make(kB, 0);
  uint32_t a = alloc(100), b = alloc(100), c = alloc(100), d = alloc(100);
  (void)d;
  ASSERT_TRUE(release(a));
  ASSERT_TRUE(release(c));
  ASSERT_TRUE(release(b));  // joins a and c into one chunk
  EXPECT_EQ(field(hdr::kFirstFree), a - 4);
  uint32_t merged = 0;
  std::memcpy(&merged, m_area->at(a - 4), 4);
  EXPECT_EQ(merged, 3 * 104u + 0 /*round8(104)=104*/);
}

TEST_F(PoolTest, PointersNotFromThePoolAreRefused) {
  make(2 * kB, 0);
  uint32_t a = alloc(100);
  uint32_t b = alloc(100);
  ASSERT_NE(b, 0u);
  uint32_t freed = alloc(300);
  ASSERT_TRUE(release(freed));
  struct Row {
    const char* what;
    uint32_t offset;
  } rows[] = {
      {"zero", 0},
      {"inside the header", 12},
      {"misaligned", a + 2},
      {"middle of an allocation", a + 40},
      {"a freed chunk", freed},
      {"the free chunk at the end", field(hdr::kFirstFree) + 4},
      {"beyond committed memory", kB + 4},
      {"beyond the pool", 5 * kB},
      {"near 2^32", 0xFFFFFFFCu},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(release(r.offset));
    EXPECT_EQ(m_pool->usableSize(r.offset), 0u);
    if (r.offset != 0) {  // a null pointer asks for a plain allocation
      EXPECT_EQ(m_pool->reallocate(r.offset, 10), 0u);
    }
  }
  EXPECT_TRUE(release(a));
  EXPECT_FALSE(release(a));  // twice
}

// Offsets read from shared memory are checked before use: a damaged link
// makes the operation fail instead of reaching outside the pool or into
// memory that is not committed.
TEST_F(PoolTest, DamagedOffsetsAreRefused) {
  struct Row {
    const char* what;
    uint32_t field;
    uint32_t value;
    bool freeRefused;
  } rows[] = {
      {"free list into uncommitted memory", hdr::kFirstFree, 3 * kB, true},
      {"free list beyond the pool", hdr::kFirstFree, 0xFFFFFFF0u, true},
      {"free list into the header", hdr::kFirstFree, 8, true},
      // The free list itself is sound: a free finds the largest chunk anew.
      {"largest chunk beyond the pool", hdr::kLargest, 0x7FFFFFF8u, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    make(4 * kB, kMap);
    uint32_t a = alloc(100);
    ASSERT_NE(a, 0u);
    m_pool->setField(r.field, r.value);
    EXPECT_NE(m_pool->check(), "");
    EXPECT_EQ(m_pool->allocate(50), 0u);
    EXPECT_EQ(m_pool->free(a), !r.freeRefused);
    if (!r.freeRefused) {
      consistent("repaired by the free");
    }
  }
  // A chunk whose size word claims more than the pool.
  make(2 * kB, 0);
  uint32_t a = alloc(100);
  uint32_t big = 0x40000000;
  std::memcpy(m_area->at(a - 4), &big, 4);
  EXPECT_FALSE(m_pool->free(a));
  EXPECT_EQ(m_pool->usableSize(a), 0u);
}

TEST_F(PoolTest, FillsGuardsAndFreedBytes) {
  make(kB, pool_flags::kZeroFill | pool_flags::kGuardWords | pool_flags::kFillFreed);
  uint32_t a = alloc(10);
  ASSERT_NE(a, 0u);
  uint32_t chunk = a - 36;
  uint32_t size = 0;
  std::memcpy(&size, m_area->at(chunk), 4);
  EXPECT_EQ(size, 16u + 64);
  EXPECT_EQ(m_pool->usableSize(a), size - 68);
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(*m_area->at(chunk + 4 + i), kGuardBefore);
    EXPECT_EQ(*m_area->at(chunk + size - 32 + i), kGuardAfter);
  }
  for (uint32_t i = 0; i < size - 68; ++i) {
    EXPECT_EQ(*m_area->at(a + i), 0);
  }
  uint32_t keep = alloc(10);  // so the freed chunk does not merge away
  ASSERT_NE(keep, 0u);
  ASSERT_TRUE(release(a));
  for (uint32_t i = 8; i < size; ++i) {
    EXPECT_EQ(*m_area->at(chunk + i), kFreedFill) << i;
  }
}

TEST_F(PoolTest, ReallocateCopiesTheSmallerSizeAndKeepsTheOldOnFailure) {
  make(2 * kB, 0);
  uint32_t a = alloc(64);
  std::memset(m_area->at(a), 0x5A, 64);
  uint32_t bigger = m_pool->reallocate(a, 1000);
  consistent("grow");
  ASSERT_NE(bigger, 0u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(*m_area->at(bigger + i), 0x5A);
  }
  uint32_t smaller = m_pool->reallocate(bigger, 16);
  consistent("shrink");
  ASSERT_NE(smaller, 0u);
  EXPECT_EQ(*m_area->at(smaller + 15), 0x5A);
  m_area->refuseCommits(true);
  EXPECT_EQ(m_pool->reallocate(smaller, 3 * kB / 2), 0u);
  consistent("failed grow");
  EXPECT_EQ(m_pool->usableSize(smaller), 20u);
  EXPECT_EQ(*m_area->at(smaller), 0x5A);
}

// The block map through a scripted sequence: counts, the transient states
// never left behind, decommits and the reuse of the lowest decommitted block.
TEST_F(PoolTest, BlockMapCountsSplitsAndDecommits) {
  make(4 * kB, kMap);
  const int32_t h = 72 + 4 * 5;
  const int32_t N = kBlockNotCommitted;
  uint32_t hs = m_pool->headerSize();
  // A fills block 0 to its end exactly, B spans blocks 1..3 partly.
  uint32_t a = alloc(kB - hs - 4);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(map(), (std::vector<int32_t>{h + static_cast<int32_t>(kB - hs), N, N, N}));
  uint32_t b = alloc(100);  // block 1 committed for it
  ASSERT_EQ(b, kB + 4);
  EXPECT_EQ(map(), (std::vector<int32_t>{h + static_cast<int32_t>(kB - hs), 104, N, N}));
  ASSERT_TRUE(release(b));  // block 1 empty again: decommitted
  EXPECT_EQ(map(), (std::vector<int32_t>{h + static_cast<int32_t>(kB - hs), N, N, N}));
  EXPECT_EQ(field(hdr::kCommitted), kB);
  EXPECT_EQ(m_area->decommits, 1);

  // A chunk over three blocks whose first and last stay in use.
  uint32_t c = alloc(kB / 2);        // block 1
  uint32_t d = alloc(kB + kB / 2);   // rest of block 1, all of block 2, part of block 3
  uint32_t e = alloc(100);           // block 3, after d
  ASSERT_NE(e, 0u);
  ASSERT_EQ(field(hdr::kCommitted), 4 * kB);
  EXPECT_EQ(map()[2], static_cast<int32_t>(kB));
  ASSERT_TRUE(release(d));
  EXPECT_EQ(map()[2], N);
  EXPECT_EQ(field(hdr::kCommitted), 3 * kB);
  // The two pieces: the end of block 1 and the start of block 3.
  uint32_t first = field(hdr::kFirstFree);
  EXPECT_EQ(first, c - 4 + kB / 2 + 8);
  uint32_t second = 0;
  std::memcpy(&second, m_area->at(first + 4), 4);
  EXPECT_EQ(second, 3 * kB);
  // A later commit takes the lowest decommitted block again; it merges with
  // both pieces, and first fit starts at the piece in block 1.
  uint32_t f = alloc(kB - 8);
  EXPECT_EQ(f, first + 4);
  EXPECT_EQ(field(hdr::kCommitted), 4 * kB);
  EXPECT_EQ(map()[1], static_cast<int32_t>(kB));
  EXPECT_EQ(map()[2], static_cast<int32_t>(kB - (kB / 2 - 8)));
  (void)a;
}

// The block map after each step of a script on a pool of four blocks whose
// header counts 92 bytes in block 0 (72 + 4 x 5 map entries).
TEST_F(PoolTest, BlockMapValuesStepByStep) {
  make(4 * kB, kMap);
  const int32_t N = kBlockNotCommitted;
  struct Row {
    const char* step;
    int allocate;  // bytes to allocate, or -1: free the allocation named by `slot`
    int slot;
    bool ok;
    std::vector<int32_t> map;
    uint32_t committed;
  } rows[] = {
      {"A: 1,000 bytes in block 0", 1000, 0, true, {1100, N, N, N}, kB},
      {"B: 70,000 bytes commit block 1", 70000, 1, true, {65524, 5584, N, N}, 2 * kB},
      {"free A", -1, 0, true, {64516, 5584, N, N}, 2 * kB},
      {"free B: block 1 empty, decommitted", -1, 1, true, {92, N, N, N}, kB},
      {"C: 200,000 bytes commit blocks 1 to 3", 200000, 2, true, {65524, 65536, 65536, 3504}, 4 * kB},
      {"D: 70,000 bytes do not fit any more", 70000, 3, false, {65524, 65536, 65536, 3504}, 4 * kB},
      {"free C: three blocks decommitted", -1, 2, true, {92, N, N, N}, kB},
  };
  uint32_t slots[4] = {};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    if (r.allocate >= 0) {
      slots[r.slot] = alloc(static_cast<uint32_t>(r.allocate));
      EXPECT_EQ(slots[r.slot] != 0, r.ok);
    } else {
      EXPECT_EQ(release(slots[r.slot]), r.ok);
    }
    EXPECT_EQ(map(), r.map);
    EXPECT_EQ(field(hdr::kCommitted), r.committed);
  }
}

TEST_F(PoolTest, FreeingNextToADecommittedBlockKeepsOnlyWholePieces) {
  // Chunk ends exactly at a block boundary that turns empty: the neighbour
  // above loses its part inside that block, and nothing of the block stays
  // on the list.
  make(4 * kB, kMap);
  uint32_t hs = m_pool->headerSize();
  uint32_t a = alloc(kB - hs - 4);
  uint32_t b = alloc(kB / 4);
  uint32_t c = alloc(kB / 4);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(release(b));
  ASSERT_TRUE(release(c));  // block 1 empty: decommitted with both pieces
  EXPECT_EQ(m_pool->blockMapEntry(1), kBlockNotCommitted);
  EXPECT_EQ(field(hdr::kFirstFree), 0u);
  EXPECT_EQ(field(hdr::kFreeBytes), 0u);
  ASSERT_TRUE(release(a));
}

TEST_F(PoolTest, InnerPoolsLiveInTheirParent) {
  make(2 * kB, pool_flags::kGuardWords | pool_flags::kZeroFill);
  uint32_t inner = Pool::createInner(*m_pool, 2050, "", 0x410000 | kMap | pool_flags::kGrows, 1);
  consistent("inner created");
  ASSERT_NE(inner, 0u);
  Pool pool(*m_area, inner);
  EXPECT_EQ(pool.field(hdr::kPoolSize), 2056u);  // kept a multiple of 8
  EXPECT_EQ(pool.field(hdr::kFlags), 0x410000u);
  EXPECT_EQ(pool.field16(hdr::kIndex), 1u);
  EXPECT_EQ(pool.field(hdr::kSelf), inner);
  std::vector<uint32_t> taken;
  while (uint32_t at = pool.allocate(18)) {
    ASSERT_EQ(pool.check(), "");
    taken.push_back(at);
  }
  EXPECT_EQ(taken.size(), 2056u / 24);
  for (uint32_t at : taken) {
    ASSERT_TRUE(pool.free(at));
    ASSERT_EQ(pool.check(), "");
  }
  EXPECT_EQ(pool.field(hdr::kFreeBytes), 2056u);
  EXPECT_FALSE(pool.free(inner + 100));
  EXPECT_TRUE(m_pool->free(inner));
  consistent("inner freed");
}

// A seeded random walk of allocations, reallocations and frees over every
// flag combination the system uses; the checker runs after every step.
TEST_F(PoolTest, RandomWorkloadKeepsThePoolConsistent) {
  for (uint32_t flags : {0u, pool_flags::kBestFit, kMap, 0xF10000u | kMap, 0x10000u, kMap | pool_flags::kBestFit}) {
    SCOPED_TRACE(flags);
    make(6 * kB + 1000, flags);
    std::mt19937 rng(flags + 7);
    std::vector<std::pair<uint32_t, uint32_t>> live;  // offset, size
    for (int step = 0; step < 1500; ++step) {
      int op = static_cast<int>(rng() % 10);
      if (op < 5 || live.empty()) {
        uint32_t size = (rng() % 4 == 0) ? rng() % 90000 : rng() % 600;
        uint32_t at = m_pool->allocate(size);
        if (at != 0) {
          std::memset(m_area->at(at), static_cast<int>(step), size);
          live.emplace_back(at, size);
        }
      } else if (op < 8) {
        size_t i = rng() % live.size();
        ASSERT_TRUE(m_pool->free(live[i].first));
        live.erase(live.begin() + static_cast<long>(i));
      } else {
        size_t i = rng() % live.size();
        uint32_t size = rng() % 3000;
        uint8_t mark = *m_area->at(live[i].first);
        uint32_t at = m_pool->reallocate(live[i].first, size);
        if (at != 0) {
          if (size != 0 && live[i].second != 0) {
            ASSERT_EQ(*m_area->at(at), mark);
          }
          live[i] = {at, size};
          std::memset(m_area->at(at), mark, size);
        }
      }
      ASSERT_EQ(m_pool->check(), "") << "step " << step;
    }
    for (auto& [at, size] : live) {
      ASSERT_TRUE(m_pool->free(at));
      ASSERT_EQ(m_pool->check(), "");
    }
  }
}

} // namespace
} // namespace vel::mapped
