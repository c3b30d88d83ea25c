// Page-file backed file mappings, their views, and VirtualAlloc/VirtualFree.
//
// A mapping's data lives in its object file after the header, so every view
// of every process maps the same pages (MAP_SHARED) and a fresh object reads
// as zero. Views start on kAllocationGranularity boundaries, as callers that
// keep offsets in shared memory expect of them. Committing (VirtualAlloc
// MEM_COMMIT on a view) checks the range; the pages are there as soon as
// they are touched, and touching them in one process makes them present in
// all. Decommitting gives the pages back (a hole in the file), and they read
// as zero when committed again.
#include "named_object.h"
#include "object_names.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace vd = vel::platform::detail;
namespace vp = vel::platform;

namespace {

// The low byte of a protect value is the access kind. createMapping stores the bits above it
// separately as attributes.
constexpr DWORD kProtectionMask = 0xff;

class MappingObject final : public vp::KernelObject {
public:
  MappingObject(std::shared_ptr<vd::ObjectFile> file)
      : KernelObject(vp::HandleKind::Mapping), m_file(std::move(file)) {}

  // Views copy this pointer, so the object file stays open after the mapping's handle is closed.
  const std::shared_ptr<vd::ObjectFile>& file() const { return m_file; }
  uint64_t size() const { return state().size; }
  DWORD protect() const { return state().protect; }

  // Kept in the object file's state area rather than in this object, so it must stay plain data
  // without pointers. Changing the layout changes what other processes read from the same object.
  struct State {
    uint64_t size;
    uint32_t protect;
    uint32_t attributes;
  };
  static_assert(sizeof(State) <= vd::kStateSize);

private:
  const State& state() const { return *static_cast<const State*>(m_file->state()); }
  std::shared_ptr<vd::ObjectFile> m_file;
};

// Stored under the view's start address. The length is in whole pages, so it can exceed what the
// caller asked for.
struct View {
  size_t length;
  std::shared_ptr<vd::ObjectFile> file;  // keeps the mapping alive
  uint64_t dataOffset;                   // of the view's start, in the mapping's data
  // Also true for copy views, whose writes stay within the process.
  bool writable;
};

// Address space that VirtualAlloc reserved outside any view.
struct Region {
  // In whole pages. The start address is the key in Tables::regions.
  size_t length;
};

// The lock guards both maps. Entries within a map cover separate address ranges, and
// findContaining relies on that when it looks at a single candidate.
struct Tables {
  std::mutex lock;
  std::map<uintptr_t, View> views;
  std::map<uintptr_t, Region> regions;
};

Tables& tables() {
  static auto* t = new Tables;  // never destroyed: views may be unmapped during exit
  return *t;
}

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Finds the entry of `table` whose range holds [address, address + size).
template <class Map>
typename Map::iterator findContaining(Map& table, uintptr_t address, size_t size) {
  // upper_bound yields the first entry that starts beyond address, so the one before it is the
  // only entry that can hold it.
  auto it = table.upper_bound(address);
  if (it == table.begin()) {
    return table.end();
  }
  --it;
  // Compares by subtraction so that no address sum can overflow. With an entry at 0x10000 of
  // length 0x3000, address 0x12000 and size 0x1000 fit exactly, while size 0x2000 is rejected.
  if (address - it->first >= it->second.length || size > it->second.length - (address - it->first)) {
    return table.end();
  }
  return it;
}

// Reserves `length` bytes of address space on an allocation-granularity
// boundary, inaccessible; nullptr when there is no room.
void* reserveAligned(size_t length) {
  const size_t granule = vp::kAllocationGranularity;
  // mmap aligns only to pages, so one extra granule guarantees that an aligned start with length
  // bytes behind it fits somewhere inside.
  size_t padded = length + granule;
  void* p = ::mmap(nullptr, padded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
  auto base = reinterpret_cast<uintptr_t>(p);
  // Rounds up, which needs a power-of-two granule. With a granule of 0x10000, a length of 0x3000
  // and base 0x7001000, aligned is 0x7010000: 0xF000 bytes are unmapped in front and 0x1000
  // behind. Callers pass whole pages, as munmap needs a page-aligned address for the tail.
  uintptr_t aligned = (base + granule - 1) & ~(uintptr_t{granule} - 1);
  if (aligned > base) {
    ::munmap(p, aligned - base);
  }
  size_t tail = (base + padded) - (aligned + length);
  if (tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  return reinterpret_cast<void*>(aligned);
}

// Returns -1 for an access value it does not know, including 0, and VirtualAlloc turns that into
// an invalid parameter. Modifier bits above the low byte are ignored.
int protectionBits(DWORD protect) {
  switch (protect & kProtectionMask) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
  }
}

HANDLE createMapping(HANDLE file, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                     const std::u16string* name) {
  if (file != INVALID_HANDLE_VALUE) {
    // Only page-file backed mappings are part of this stand-in.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const DWORD access = protect & kProtectionMask;
  // Joins the halves into 64 bits: high 1 and low 0 ask for 4 GiB. Zero is refused below, as there
  // is no file whose size could be used instead.
  const uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0 || (access != PAGE_READONLY && access != PAGE_READWRITE && access != PAGE_WRITECOPY &&
                    access != PAGE_EXECUTE_READ && access != PAGE_EXECUTE_READWRITE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Captures locals by reference, so it may only run during the open call below and must not be
  // stored.
  auto init = [&](void* state) {
    auto* s = static_cast<MappingObject::State*>(state);
    s->size = size;
    s->protect = access;
    s->attributes = protect & ~kProtectionMask;
  };
  // CreateOrOpen means that a name already in use yields the existing object instead of an error.
  return vd::handOut<MappingObject>(vd::ObjectFile::open(vd::ObjectKind::Mapping,
                                                        name ? *name : std::u16string(),
                                                        vd::Disposition::CreateOrOpen, size, init),
                                   true);
}

// Gives pages of a view back: afterwards they read as zero.
bool decommitViewRange(const View& view, uintptr_t viewBase, uintptr_t start, size_t length) {
  // Tries the ways that really free memory first. MADV_REMOVE needs a writable shared mapping, so
  // a read-only view falls through to punching the hole via the descriptor. Clearing by hand comes
  // last: it gives the zeroes but frees nothing.
  void* p = reinterpret_cast<void*>(start);
  if (::madvise(p, length, MADV_REMOVE) == 0) {
    return true;
  }
  // Turns an address into a file position: in a view mapped at data offset 0x10000, an address
  // 0x2000 past its start lies at kHeaderSize + 0x12000. KEEP_SIZE leaves the file's length alone,
  // so pages at its end stay reachable.
  off_t fileOffset = static_cast<off_t>(vd::kHeaderSize + view.dataOffset + (start - viewBase));
  if (::fallocate(view.file->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, fileOffset,
                  static_cast<off_t>(length)) == 0) {
    return true;
  }
  if (view.writable) {
    std::memset(p, 0, length);
    return true;
  }
  return false;
}

} // namespace

// The W and A forms differ only in how ObjectName reads the name. n must outlive the call, because
// createMapping works on the pointer from n.get(). Security attributes are ignored.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  vd::ObjectName n(name);
  return createMapping(file, protect, maximumSizeHigh, maximumSizeLow, n.get());
}
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
  vd::ObjectName n(name);
  return createMapping(file, protect, maximumSizeHigh, maximumSizeLow, n.get());
}
// The requested access is ignored here; MapViewOfFile checks write access against the mapping's
// own protection.
HANDLE OpenFileMappingW(DWORD, BOOL, LPCWSTR name) {
  vd::ObjectName n(name);
  return vd::openExisting<MappingObject>(vd::ObjectKind::Mapping, n.get());
}
HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
  vd::ObjectName n(name);
  return vd::openExisting<MappingObject>(vd::ObjectKind::Mapping, n.get());
}

// Checks the request, reserves an aligned range, maps the file over it and then records the view.
// A failure at any step leaves no address space behind and returns nullptr with the last error
// set.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  auto m = vp::findHandleOf<MappingObject>(mapping, vp::HandleKind::Mapping);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  const uint64_t size = m->size();
  // The test offset >= size comes before size - offset, so the subtraction cannot wrap.
  if (offset % vp::kAllocationGranularity != 0 || offset >= size ||
      (bytes != 0 && bytes > size - offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Zero bytes means the rest of the mapping: size 0x25000 at offset 0x10000 gives 0x15000. The
  // length is then rounded up to whole pages, so 0x1234 becomes 0x2000 with 4 KiB pages.
  const size_t asked = bytes != 0 ? bytes : static_cast<size_t>(size - offset);
  const size_t length = (asked + pageSize() - 1) & ~(pageSize() - 1);
  // Copy applies only without FILE_MAP_WRITE; with both bits set the view is an ordinary shared
  // writable one.
  const bool copy = (access & FILE_MAP_COPY) != 0 && (access & FILE_MAP_WRITE) == 0;
  const bool write = (access & FILE_MAP_WRITE) != 0 || copy;
  // A copy view is let through on a read-only mapping because its writes never reach the shared
  // pages.
  if (write && !copy && m->protect() != PAGE_READWRITE && m->protect() != PAGE_EXECUTE_READWRITE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void* base = reserveAligned(length);
  if (base == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // MAP_FIXED replaces the reservation in one step, so no other thread can take the range in
  // between. mmap wants a page-aligned file offset, so kHeaderSize has to be a multiple of the
  // page size.
  void* view = ::mmap(base, length, write ? PROT_READ | PROT_WRITE : PROT_READ,
                      (copy ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED, m->file()->fd(),
                      static_cast<off_t>(vd::kHeaderSize + offset));
  if (view == MAP_FAILED) {
    // Saved first, because munmap may change errno.
    DWORD error = vd::errorFromErrno(errno);
    ::munmap(base, length);
    SetLastError(error);
    return nullptr;
  }
  Tables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  t.views[reinterpret_cast<uintptr_t>(view)] = View{length, m->file(), offset, write};
  return view;
}

// Takes only the exact start address of a view. The entry is erased before the unmapping, so a new
// view that lands on the same address cannot lose its own entry.
BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  View view;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.views.find(reinterpret_cast<uintptr_t>(baseAddress));
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    t.views.erase(it);
  }
  ::munmap(const_cast<void*>(baseAddress), view.length);
  return TRUE;  // the view's reference to the mapping goes here
}

BOOL FlushViewOfFile(LPCVOID, SIZE_T) {
  return TRUE;  // page-file backed: nothing to write out
}

// Without an address this creates a new region. With one it works only inside a view or region
// that already exists; it does not reserve at an address chosen by the caller.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  const int prot = protectionBits(protect);
  if (size == 0 || prot < 0 || (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uintptr_t page = pageSize();
  Tables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  if (address != nullptr) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    const uintptr_t start = a & ~(page - 1);
    // Covers every page the range touches: with 4 KiB pages, address 0x11800 and size 0x1000 give
    // start 0x11000 and length 0x2000.
    const size_t length = ((a + size + page - 1) & ~(page - 1)) - start;
    if (auto v = findContaining(t.views, start, length); v != t.views.end()) {
      // Committing pages of a view: they are shared and there already.
      if ((allocationType & MEM_RESERVE) != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
      }
      return reinterpret_cast<void*>(start);
    }
    // Committing inside a region just opens up its pages, and contents of pages already committed
    // survive. A plain reserve inside a region succeeds and changes nothing.
    if (auto r = findContaining(t.regions, start, length); r != t.regions.end()) {
      if ((allocationType & MEM_COMMIT) != 0 &&
          ::mprotect(reinterpret_cast<void*>(start), length, prot) != 0) {
        SetLastError(vd::errorFromErrno(errno));
        return nullptr;
      }
      return reinterpret_cast<void*>(start);
    }
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  const size_t length = (size + page - 1) & ~(page - 1);
  void* base = reserveAligned(length);
  if (base == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Without MEM_COMMIT the pages stay inaccessible, and touching them faults until a later call
  // commits them.
  if ((allocationType & MEM_COMMIT) != 0) {
    // Fresh anonymous pages: zero, backed by memory only when touched.
    void* p = ::mmap(base, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
      ::munmap(base, length);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  // Recorded for a bare MEM_COMMIT as well, so MEM_RELEASE can free it.
  t.regions[reinterpret_cast<uintptr_t>(base)] = Region{length};
  return base;
}

SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T length) {
  if (info == nullptr || length < sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uintptr_t page = pageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  Tables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  // The reported size runs from the queried page to the end of the block: for a block at 0x10000
  // of length 0x5000, a query at 0x12345 gives base 0x12000 and size 0x3000.
  auto fill = [&](uintptr_t base, size_t bytes, DWORD type, DWORD protect) -> SIZE_T {
    *info = MEMORY_BASIC_INFORMATION{reinterpret_cast<PVOID>(start), reinterpret_cast<PVOID>(base), protect,
                                     base + bytes - start, MEM_COMMIT, protect, type};
    return sizeof *info;
  };
  if (auto v = findContaining(t.views, start, 1); v != t.views.end()) {
    return fill(v->first, v->second.length, MEM_MAPPED, v->second.writable ? PAGE_READWRITE : PAGE_READONLY);
  }
  if (auto r = findContaining(t.regions, start, 1); r != t.regions.end()) {
    return fill(r->first, r->second.length, MEM_PRIVATE, PAGE_READWRITE);
  }
  SetLastError(ERROR_INVALID_ADDRESS);
  return 0;
}

// Exactly one of the two operations must be given; combining them is refused.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if (address == nullptr || (freeType != MEM_DECOMMIT && freeType != MEM_RELEASE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uintptr_t page = pageSize();
  const auto a = reinterpret_cast<uintptr_t>(address);
  Tables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  if (freeType == MEM_RELEASE) {
    // Release needs the region's exact start and a size of 0. Views are not searched here, as they
    // end through UnmapViewOfFile.
    auto r = t.regions.find(a);
    if (size != 0 || r == t.regions.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    ::munmap(address, r->second.length);
    t.regions.erase(r);
    return TRUE;
  }
  const uintptr_t start = a & ~(page - 1);
  // Looks up only the first page, so a range that starts inside a view but runs past its end is
  // reported as a bad parameter rather than an unknown address.
  if (auto v = findContaining(t.views, start, 1); v != t.views.end()) {
    const uintptr_t viewEnd = v->first + v->second.length;
    // Size 0 means everything from start to the end of the view.
    const uintptr_t end = size == 0 ? viewEnd : ((a + size + page - 1) & ~(page - 1));
    if (end > ((viewEnd + page - 1) & ~(page - 1))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!decommitViewRange(v->second, v->first, start, end - start)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return TRUE;
  }
  if (auto r = findContaining(t.regions, start, 1); r != t.regions.end()) {
    const uintptr_t regionEnd = r->first + r->second.length;
    const uintptr_t end = size == 0 ? regionEnd : ((a + size + page - 1) & ~(page - 1));
    if (end > regionEnd) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Mapping fresh inaccessible pages over the range drops the old contents but keeps the
    // addresses reserved. The region's entry stays, so the range can be committed again and then
    // reads as zero.
    void* p = reinterpret_cast<void*>(start);
    ::mmap(p, end - start, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_ADDRESS);
  return FALSE;
}
