// Dot-count logging of the encapsulator.
#include "pcl/dot_count_log.h"

#include "base/os_services.h"
#include "base/settings_store.h"
#include "core/virtual_printer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vel::pcl {

namespace {

// Counts the printed dots of a page, plane by plane, and finds the outside function that can take
// the counts. startPage clears the totals and sets whether countPlane does anything. For
// multi-level ink, countPlane works on pairs: the first plane of a pair is copied into a pool
// block, and the second is ANDed with it to count shared dots, so planes must arrive in order.
// TestHookLibrary separately loads its module on first request and remembers the result, failure
// included, until release.
uint32_t setBits(const uint8_t* bytes, size_t length) {
  uint32_t n = 0;
  for (size_t i = 0; i < length; ++i)
    n += static_cast<uint32_t>(std::popcount(bytes[i]));
  return n;
}

// The counts are 32-bit and wrap as the hook's counters do.
void add(int32_t& count, uint32_t n) { count = static_cast<int32_t>(static_cast<uint32_t>(count) + n); }

} // namespace

bool dotCountLoggingWanted() {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  return err >= 0 && store.RetrieveWord(u"Log") != 0;
}

// Dropping the buffer keeps a plane of the new page from being compared with bits of the last one.
void DotCounter::startPage(bool logging) {
  m_logging = logging;
  m_dots = {};
  m_overlaps = {};
  releaseBuffer();
}

void DotCounter::releaseBuffer() {
  if (m_overlap != nullptr)
    m_pool.DeleteBlock(m_overlap);
  m_overlap = nullptr;
  m_overlapLength = 0;
}

bool DotCounter::keepForOverlap(const uint8_t* bytes, size_t length) {
  if (length > 0xFFFF)
    return false;
  // An empty plane still asks for one byte, so the block never has size zero.
  const DWORD size = static_cast<DWORD>(std::max<size_t>(length, 1));
  if (m_overlap == nullptr) {
    if (m_pool.NewBlockA(size, CSMemOptZeroFill, &m_overlap, __FILE__, __LINE__) < 0)
      m_overlap = nullptr;
  } else if (m_overlap->GetSize() < size && m_overlap->ReAllocate(size, CSMemOptZeroFill) < 0) {
    releaseBuffer();
  }
  if (m_overlap == nullptr)
    return false;
  BYTE* buffer = m_overlap->Lock();
  if (buffer == nullptr)
    return false;
  std::memset(buffer, 0, m_overlap->GetSize());
  std::memcpy(buffer, bytes, length);
  m_overlap->Unlock();
  m_overlapLength = length;
  return true;
}

void DotCounter::countPlane(const uint8_t* bytes, size_t length, size_t plane, size_t blackPlanes,
                            bool blackMultiLevel, bool colourMultiLevel) {
  if (!m_logging || plane >= kDotCountPlanes)
    return;
  add(m_dots[plane], setBits(bytes, length));
  const bool black = plane < blackPlanes;
  if (!(black ? blackMultiLevel : colourMultiLevel))
    return;
  // Pairs are numbered within their own ink group: with blackPlanes 2, plane 3 has position 1 and
  // is compared with plane 2.
  const size_t position = black ? plane : plane - blackPlanes;
  if (position % 2 == 0) {
    if (!keepForOverlap(bytes, length)) {
      // A failed copy stops counting until the next startPage; totals so far stay.
      m_logging = false;
      releaseBuffer();
    }
    return;
  }
  if (m_overlap == nullptr)
    return;
  const BYTE* kept = m_overlap->Lock();
  if (kept == nullptr)
    return;
  uint32_t shared = 0;
  // Only bytes present in both planes can overlap: 0xF0 against 0x3C shares 0x30, adding 2.
  for (size_t i = 0; i < std::min(length, m_overlapLength); ++i)
    shared += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(bytes[i] & kept[i])));
  m_overlap->Unlock();
  add(m_overlaps[plane], shared);
}

THDRPrintDotCountMetricsFunction TestHookLibrary::dotCountEntry() {
  if (m_tried)
    return m_entry;
  m_tried = true;
  if (CSLoadLibrary(vel::core::neighbourName(vel::core::Neighbour::TestHooks), &m_module) < 0) {
    m_module = 0;
    return nullptr;
  }
  void* entry = nullptr;
  if (CSGetProcAddress(m_module, kDotCountEntryName, &entry) < 0 || entry == nullptr) {
    release();
    // release has just cleared the flag; setting it again keeps later calls from repeating the
    // failed lookup.
    m_tried = true;
    return nullptr;
  }
  m_entry = reinterpret_cast<THDRPrintDotCountMetricsFunction>(entry);
  return m_entry;
}

void TestHookLibrary::release() {
  if (m_module != 0)
    CSFreeLibrary(m_module);
  m_module = 0;
  m_entry = nullptr;
  m_tried = false;
}

} // namespace vel::pcl
