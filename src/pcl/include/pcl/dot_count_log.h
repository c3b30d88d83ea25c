// Dot-count logging of the encapsulator: with the "Log" setting on, the set
// bits of every raster plane of a page are counted (and, for planes of
// multi-level dyes, the bits two planes of a pair share), and at the end of
// the page the counts go to the test-hook library's THDRPrintDotCountMetrics.
// The library is loaded at the first logged page of a job and kept until the
// job closes; when it cannot be loaded the counts go nowhere.
#pragma once

#include "base/mem_block.h"
#include "platform/win_types.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vel::pcl {

inline constexpr size_t kDotCountPlanes = 18;
// Lengths passed with the two count arrays (the hook does not read them).
inline constexpr int32_t kDotCountEntries = 18;
inline constexpr int32_t kOverlapCountEntries = 6;

extern "C" {
// The test-hook library's entry: the per-plane dot counts, their length, the
// per-plane overlap counts (the count of a pair sits at its odd plane), their
// length, then whether black is multi-level, whether colour is multi-level,
// whether the colour rows are coarser than the black rows, and the raster
// mode's component count.
using THDRPrintDotCountMetricsFunction = void (*)(int32_t* dotCounts, int32_t dotEntries,
                                                  int32_t* overlapCounts, int32_t overlapEntries,
                                                  int32_t blackMultiLevel, int32_t colourMultiLevel,
                                                  int32_t colourCoarser, uint32_t components);
}
inline constexpr const char* kDotCountEntryName = "THDRPrintDotCountMetrics";

// True when "Log" of section "Common" in the settings store is not 0 (false
// when the store cannot be opened).
bool dotCountLoggingWanted();

// The counts of one page. The overlap buffer is a block of the given pool;
// when it cannot be grown to a plane's length, logging stops for the page.
class DotCounter {
public:
  explicit DotCounter(CSMemCollection& pool) : m_pool(pool) {}
  ~DotCounter() { releaseBuffer(); }
  DotCounter(const DotCounter&) = delete;
  DotCounter& operator=(const DotCounter&) = delete;

  // A page starts: counts cleared, overlap buffer freed, logging as given.
  void startPage(bool logging);
  bool logging() const { return m_logging; }

  // Counts the set bits of `length` bytes of `plane`. Planes below
  // blackPlanes are black, the others colour; a multi-level dye's planes
  // pair up from the first plane of their group (even position kept, odd
  // position ANDed with it).
  void countPlane(const uint8_t* bytes, size_t length, size_t plane, size_t blackPlanes,
                  bool blackMultiLevel, bool colourMultiLevel);

  void releaseBuffer();

  std::array<int32_t, kDotCountPlanes>& dotCounts() { return m_dots; }
  std::array<int32_t, kDotCountPlanes>& overlapCounts() { return m_overlaps; }

private:
  bool keepForOverlap(const uint8_t* bytes, size_t length);

  CSMemCollection& m_pool;
  bool m_logging = false;
  std::array<int32_t, kDotCountPlanes> m_dots{};
  std::array<int32_t, kDotCountPlanes> m_overlaps{};
  CSMemBlock* m_overlap = nullptr;
  size_t m_overlapLength = 0;  // bytes of the plane kept in the buffer
};

// The job's test-hook library, loaded once at the first request.
class TestHookLibrary {
public:
  TestHookLibrary() = default;
  ~TestHookLibrary() { release(); }
  TestHookLibrary(const TestHookLibrary&) = delete;
  TestHookLibrary& operator=(const TestHookLibrary&) = delete;

  // The dot-count entry; null when the library or the entry is missing (not
  // looked for again until release).
  THDRPrintDotCountMetricsFunction dotCountEntry();
  // Frees the library (the job closes).
  void release();

private:
  DWORD m_module = 0;
  bool m_tried = false;
  THDRPrintDotCountMetricsFunction m_entry = nullptr;
};

} // namespace vel::pcl
