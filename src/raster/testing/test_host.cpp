// The test host's callbacks and in-memory spool file.
#include "testing/test_host.h"

#include <algorithm>
#include <cstring>

namespace {

// Open spool files by handle: the reader callbacks see only the handle.
std::map<HFILE, TestHost*>& openFiles() {
  // Built on first use, so a TestHost with static storage can register itself whatever the
  // initialization order.
  static std::map<HFILE, TestHost*> files;
  return files;
}
// Only incremented, so a handle kept after its host is gone finds no entry instead of another
// host's spool.
HFILE g_nextFile = 100;

TestHost* self(void* host) { return static_cast<TestHost*>(host); }

}  // namespace

TestHost::TestHost() : m_file(g_nextFile++) {
  m_table = {alloc, lock, free, reAlloc, unlock, writeSpool, yield, compactAll};
  openFiles()[m_file] = this;
  // One reader serves all hosts, and static storage keeps it valid after this constructor returns;
  // the file handle selects the host.
  static const RLSpoolFileReader reader{seek, read};
  RLSetSpoolFileReader(&reader);
}

TestHost::~TestHost() { openFiles().erase(m_file); }

DWORD TestHost::append(const std::vector<uint8_t>& bytes) {
  const DWORD offset = static_cast<DWORD>(m_spool.size());
  m_spool.insert(m_spool.end(), bytes.begin(), bytes.end());
  return offset;
}

size_t TestHost::liveBytes() const {
  size_t total = 0;
  for (const auto& [handle, block] : m_blocks) total += block.size;
  return total;
}

// When an owner is given and the budget is 0, the hook runs first. The budget is tested again
// afterwards, so a hook that calls failAllocationsAfter lets this same request succeed.
RBPAHandle TestHost::alloc(void* host, void* owner, WORD, DWORD bytes) {
  TestHost* h = self(host);
  if (owner != nullptr && h->m_compactHook != nullptr) {
    // Only when the budget is exhausted, as the spooler side does.
    if (h->m_allocationsLeft == 0) {
      ++h->m_compactCalls;
      h->m_compactHook(host, owner, bytes);
    }
  }
  if (h->m_allocationsLeft == 0) return 0;
  // -1 matches neither test and is not decremented, hence no limit. After failAllocationsAfter(2)
  // two calls take it from 2 to 0 and the third returns handle 0.
  if (h->m_allocationsLeft > 0) --h->m_allocationsLeft;
  ++h->m_allocations;
  Block block{std::make_unique<uint8_t[]>(bytes == 0 ? 1 : bytes), bytes, 0};
  std::memset(block.bytes.get(), 0, bytes == 0 ? 1 : bytes);
  const RBPAHandle handle = h->m_nextHandle++;
  h->m_blocks.emplace(handle, std::move(block));
  return handle;
}

void* TestHost::lock(void* host, RBPAHandle handle) {
  TestHost* h = self(host);
  auto it = h->m_blocks.find(handle);
  if (h->m_failLocks || it == h->m_blocks.end()) return nullptr;
  ++it->second.locks;
  return it->second.bytes.get();
}

DWORD TestHost::free(void* host, RBPAHandle handle, void*) {
  self(host)->m_blocks.erase(handle);
  return 0;
}

// Obeys an exhausted budget but neither spends it nor counts as an allocation; on failure the old
// block stays intact. On success the handle and lock count stay, but the buffer moves, so pointers
// from an earlier lock dangle.
RBPAHandle TestHost::reAlloc(void* host, void*, RBPAHandle handle, DWORD bytes, WORD) {
  TestHost* h = self(host);
  auto it = h->m_blocks.find(handle);
  if (it == h->m_blocks.end() || h->m_allocationsLeft == 0) return 0;
  auto bigger = std::make_unique<uint8_t[]>(bytes == 0 ? 1 : bytes);
  std::memset(bigger.get(), 0, bytes == 0 ? 1 : bytes);
  std::memcpy(bigger.get(), it->second.bytes.get(), std::min(bytes, it->second.size));
  it->second.bytes = std::move(bigger);
  it->second.size = bytes;
  return handle;
}

BOOL TestHost::unlock(void* host, RBPAHandle handle) {
  TestHost* h = self(host);
  auto it = h->m_blocks.find(handle);
  if (it == h->m_blocks.end()) return TRUE;
  if (it->second.locks > 0) --it->second.locks;
  // Two locks need two unlocks: the first returns FALSE, the second TRUE.
  return it->second.locks == 0 ? TRUE : FALSE;
}

WORD TestHost::writeSpool(ULONG_PTR, void* host, const BYTE* bytes, WORD count, DWORD* offsetOut) {
  TestHost* h = self(host);
  *offsetOut = static_cast<DWORD>(h->m_spool.size());
  h->m_spool.insert(h->m_spool.end(), bytes, bytes + count);
  return 1;
}

void TestHost::yield(void* host) { ++self(host)->m_yields; }

DWORD TestHost::compactAll(void* host, void* owner, DWORD bytes) {
  TestHost* h = self(host);
  return h->m_compactHook != nullptr ? h->m_compactHook(host, owner, bytes) : 0;
}

LONG TestHost::seek(HFILE file, LONG offset, INT origin) {
  auto it = openFiles().find(file);
  if (it == openFiles().end() || origin != 0 || offset < 0) return -1;
  it->second->m_position = static_cast<size_t>(offset);
  return offset;
}

UINT TestHost::read(HFILE file, void* buffer, UINT count) {
  auto it = openFiles().find(file);
  if (it == openFiles().end()) return 0xFFFFFFFFu;
  TestHost* h = it->second;
  ++h->m_reads;
  const size_t size = h->m_spool.size();
  // seek accepts offsets past the end; without this test the unsigned subtraction would wrap to a
  // huge count.
  const size_t available = h->m_position < size ? size - h->m_position : 0;
  size_t n = std::min<size_t>(count, available);
  // Holds back one byte: of 10 available, 9 are returned and the position moves by 9, so the next
  // read starts at the withheld byte.
  if (h->m_shortReads && n > 0) --n;
  if (n > 0) std::memcpy(buffer, h->m_spool.data() + h->m_position, n);
  h->m_position += n;
  return static_cast<UINT>(n);
}
