// Named shared areas: create or open, release, and the pool exports.
#include "shared_area.h"

#include "mapped_debug.h"

#include "iostack/secuhlpr.h"

#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/win_error.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace vel::mapped {
namespace {

// Opens and releases shared areas that several processes reach by name, and runs the pool
// operations exported on them. Opening maps the section, builds the pool if the section is new,
// and files the area in a per-process slot table; the slot number plus one, shifted into the high
// word, becomes the handle. A pool call turns that handle back into the area, takes the area
// mutex, finds the pool named by the low word and works on offsets from the start of the view.
// Create and release take the universal mutex first and the table lock inside it.
constexpr size_t kSlotGrowth = 16;

struct Library {
  std::mutex tableLock;  // the process's critical section
  std::vector<std::shared_ptr<OpenArea>> slots;
  size_t highWater = 0;
  HANDLE universal = nullptr;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  bool attributesOk = false;
  DWORD processId = 0;
};

Library& library() {
  // Set up on first use (the library's load); never torn down, as areas
  // still open are not unmapped at unload either.
  static Library* lib = [] {
    auto* l = new Library;
    l->attributesOk = SetSecurityAttributes(&l->attributes, &l->descriptor) != 0;
    l->universal = CreateMutexA(l->attributesOk ? &l->attributes : nullptr, FALSE, "UniversalMMMCriticalMutex");
    // A failure here is logged and tolerated: the handle stays null and UniversalLock then takes
    // nothing, so areas still open but without that serialisation between processes.
    if (l->universal == nullptr) {
      memDebug(kDebugErrors, "InitMemoryManager:CreateUniversalMutex failure , Err = %ld\n",
               static_cast<long>(GetLastError()));
    }
    initMemDebug();
    l->processId = GetCurrentProcessId();
    return l;
  }();
  // A forked child inherits the slot table, but those handles share their
  // open files with the parent's: it forgets them (without closing) and
  // opens its own.
  if (lib->processId != GetCurrentProcessId()) {
    std::lock_guard lock(lib->tableLock);
    for (auto& slot : lib->slots) {
      if (slot != nullptr) {
        // Moving the pointer into a heap copy that is not freed keeps its count above zero, so
        // ~OpenArea does not run in the child and nothing is unmapped or closed there.
        new std::shared_ptr<OpenArea>(std::move(slot));  // kept alive, never closed here
      }
    }
    lib->slots.clear();
    // Must be reset together with the table, because the slot search in memCreateSharedArea
    // indexes every position below this mark without checking the table's size.
    lib->highWater = 0;
    lib->universal = CreateMutexA(lib->attributesOk ? &lib->attributes : nullptr, FALSE, "UniversalMMMCriticalMutex");
    lib->processId = GetCurrentProcessId();
  }
  return *lib;
}

class UniversalLock {
public:
  UniversalLock() : m_mutex(library().universal) {
    if (m_mutex != nullptr) {
      WaitForSingleObject(m_mutex, INFINITE);
    }
  }
  ~UniversalLock() {
    if (m_mutex != nullptr) {
      ReleaseMutex(m_mutex);
    }
  }

private:
  HANDLE m_mutex;
};

// Rounds up in 64 bits so that a size near 4 GB cannot wrap before it is checked. With 64 KB
// blocks, 0x18000 becomes 0x20000, and 0xFFFFFFFF becomes 0x100000000.
uint64_t roundToBlock(uint64_t v) { return (v + kBlockSize - 1) / kBlockSize * kBlockSize; }

// The pool an area handle names: the main pool, or a named inner pool found
// by index in the list at header field 64.
bool resolvePool(const OpenArea& area, uint16_t index, uint32_t& header) {
  if (index == 0) {
    header = 0;
    return true;
  }
  Pool main(*area.memory, 0);
  uint32_t cur = main.field(hdr::kNamedPools);
  // The list lives in shared memory, so the step limit ends a walk over links that form a loop;
  // otherwise the caller would spin while holding the area mutex.
  for (int guard = 0; cur != 0 && guard < 65536; ++guard) {
    Pool p(*area.memory, cur);
    if (p.field16(hdr::kIndex) == index) {
      header = cur;
      return true;
    }
    cur = p.field(hdr::kNextPool);
  }
  return false;
}

// The area offset of a pointer into this process's view, or 0.
uint32_t offsetOf(const OpenArea& area, const void* pointer) {
  auto p = static_cast<const uint8_t*>(pointer);
  const uint8_t* base = area.memory->base();
  // The first byte of the view is refused together with foreign pointers, since its offset is 0
  // and 0 means failure. That loses no allocation, because the main pool's header sits there.
  if (p <= base || p >= base + area.memory->reserved()) {
    return 0;
  }
  return static_cast<uint32_t>(p - base);
}

} // namespace

bool ViewMemory::commit(uint32_t offset, uint32_t length) {
  return VirtualAlloc(base() + offset, length, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

bool ViewMemory::decommit(uint32_t offset, uint32_t length) {
  return VirtualFree(base() + offset, length, MEM_DECOMMIT) != 0;
}

SECURITY_ATTRIBUTES* objectAttributes() {
  Library& lib = library();
  return lib.attributesOk ? &lib.attributes : nullptr;
}

std::shared_ptr<OpenArea> findArea(MemAreaHandle handle) {
  Library& lib = library();
  uint32_t slot = handle >> 16;
  // The copy of the shared pointer is made under the table lock, so the area outlives a release on
  // another thread until the caller lets go. For handle 0x30002 the slot number is 3, found at
  // position 2, and the pool index is 2.
  std::lock_guard lock(lib.tableLock);
  if (slot == 0 || slot > lib.slots.size()) {
    return nullptr;
  }
  return lib.slots[slot - 1];
}

OpenArea::~OpenArea() {
  if (memory != nullptr) {
    // The lock lives in this inner block so that the mutex is given back before its handle is
    // closed below. A set memory pointer implies that mapping and mutex are set too, as creation
    // fills them in together.
    AreaLock lock(*this);
    if (!UnmapViewOfFile(memory->base())) {
      memDebug(kDebugErrors, "RMMA: UnmapViewOfFile failed gle = %ld\n", static_cast<long>(GetLastError()));
    }
    if (!CloseHandle(mapping)) {
      memDebug(kDebugErrors, "RMMA: CloseHandle on hMapFile 0x%lX failed gle = %ld\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mapping)), static_cast<long>(GetLastError()));
    }
  }
  if (mutex != nullptr) {
    CloseHandle(mutex);
  }
}

AreaLock::AreaLock(const OpenArea& area) : m_mutex(area.mutex) { take(); }
AreaLock::~AreaLock() { release(); }

void AreaLock::take() {
  // The flag makes take() and release() harmless to repeat: a wait can give the mutex up and
  // regain it, and the destructor releases it only if it is still held.
  if (!m_held) {
    DWORD r = WaitForSingleObject(m_mutex, INFINITE);
    // An abandoned wait still grants ownership, so the lock counts as held and must be released
    // like any other.
    if (r == WAIT_ABANDONED) {
      memDebug(kDebugErrors, "AMM: area mutex abandoned by a dead holder\n");
    }
    m_held = true;
  }
}

void AreaLock::release() {
  if (m_held) {
    ReleaseMutex(m_mutex);
    m_held = false;
  }
}

} // namespace vel::mapped

using namespace vel::mapped;

MemAreaHandle memCreateSharedArea(DWORD maximumSize, LPCSTR name, DWORD flags, BOOL* created) {
  if (created != nullptr) {
    *created = 0;
  }
  if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxAreaName || maximumSize < kBlockSize) {
    return 0;
  }
  Library& lib = library();
  UniversalLock universal;
  // The mapping covers whole 64 KB blocks: the pool's last block is one.
  uint64_t size = roundToBlock(maximumSize);
  // The largest whole-block size that fits a DWORD. A request of 0xFFFF0001 rounds up to
  // 0x100000000 and is refused here, before the cast below would turn it into 0.
  if (size > 0xFFFF0000u) {
    return 0;
  }
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, objectAttributes(), PAGE_READWRITE | SEC_RESERVE, 0,
                                      static_cast<DWORD>(size), name);
  if (mapping == nullptr) {
    memDebug(kDebugErrors, "AMM: CreateFileMapping failed; gle = %ld\n", static_cast<long>(GetLastError()));
    return 0;
  }
  // Read straight after the successful create, because any later call may overwrite the last
  // error. An existing section is returned as a success with ERROR_ALREADY_EXISTS.
  bool isNew = GetLastError() != ERROR_ALREADY_EXISTS;
  if (created != nullptr) {
    *created = isNew ? 1 : 0;
  }
  // The whole section is mapped: an opener asking for less than the creator
  // made still sees every block of the pool, and every pointer handed out
  // lies inside its view.
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    memDebug(kDebugErrors, "AMM: MapViewOfFile failed; gle = %ld\n", static_cast<long>(GetLastError()));
    CloseHandle(mapping);
    return 0;
  }
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize < kBlockSize || info.RegionSize > 0xFFFF0000u) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
  }
  size = info.RegionSize / kBlockSize * kBlockSize;
  // Windows keeps mappings and mutexes in one namespace, so the mutex needs a name different from
  // the mapping's. Every opener builds the same name and thereby shares one mutex.
  std::string mutexName = std::string("MAPMEM_") + name;
  HANDLE mutex = CreateMutexA(objectAttributes(), FALSE, mutexName.c_str());
  if (mutex == nullptr) {
    memDebug(kDebugErrors, "AllocAreaMutex:CreateMutex failure , Err = %ld\n", static_cast<long>(GetLastError()));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
  }
  auto area = std::make_shared<OpenArea>();
  area->memory = std::make_unique<ViewMemory>(static_cast<uint8_t*>(view), static_cast<uint32_t>(size));
  area->mapping = mapping;
  area->mutex = mutex;
  area->name = name;

  if (isNew) {
    bool ok = false;
    {
      // The scope ends the lock before a failed set-up drops the area, whose destructor takes and
      // then closes the same mutex.
      AreaLock lock(*area);
      ok = Pool::createMain(*area->memory, maximumSize, name, flags);
    }
    if (!ok) {
      return 0;  // a failed set-up gives back the view, mapping and mutex
    }
  }

  size_t slot = 0;
  {
    std::lock_guard lock(lib.tableLock);
    // The lowest free slot below the mark is reused, so a released handle value can come back for
    // another area. When none is free the mark rises, and the table grows by 16 entries once it is
    // full.
    while (slot < lib.highWater && lib.slots[slot] != nullptr) {
      ++slot;
    }
    if (slot == lib.highWater) {
      if (lib.slots.size() == lib.highWater) {
        lib.slots.resize(lib.slots.size() + kSlotGrowth);
      }
      ++lib.highWater;
    }
    // Slot 0xFFFE gives the last handle, 0xFFFF0000; one slot further, the shift would overflow 32
    // bits to 0, the failure value.
    if (slot >= 0xFFFF) {
      return 0;
    }
    lib.slots[slot] = area;
  }
  memDebug(kDebugArea, "AAM: MMI 0x%lX; hMapMem 0x%lX; hMutex 0x%lX; MAPMEM_%s\n",
           static_cast<unsigned long>((slot + 1) << 16), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mapping)),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mutex)), name);
  return static_cast<MemAreaHandle>((slot + 1) << 16);
}

BOOL memReleaseSharedArea(MemAreaHandle handle) {
  Library& lib = library();
  UniversalLock universal;
  memDebug(kDebugEntry, "-->memReleaseSharedArea\n");
  uint32_t slot = handle >> 16;
  // The area is moved out under the table lock but dropped after it, since its destructor may wait
  // for the area mutex and lookups of other areas must not wait with it. An unknown or empty slot
  // is not an error.
  std::shared_ptr<OpenArea> area;
  {
    std::lock_guard lock(lib.tableLock);
    if (slot != 0 && slot <= lib.slots.size()) {
      area = std::move(lib.slots[slot - 1]);
      lib.slots[slot - 1] = nullptr;
    }
  }
  if (area != nullptr) {
    memDebug(kDebugArea, "FAM: MMI 0x%lX; hMapMem 0x%lX; hMutex 0x%lX\n", static_cast<unsigned long>(handle),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(area->mapping)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(area->mutex)));
    area.reset();  // unmaps unless another thread is inside an operation on it
  }
  memDebug(kDebugExit, "<--memReleaseSharedArea\n");
  return 1;
}

namespace {

// Runs `op` on the pool an area handle names, under the area mutex.
template <class Fn>
auto withPool(MemAreaHandle handle, Fn op) -> decltype(op(std::declval<OpenArea&>(), std::declval<Pool&>())) {
  using Result = decltype(op(std::declval<OpenArea&>(), std::declval<Pool&>()));
  auto area = findArea(handle);
  if (area == nullptr) {
    return Result{};
  }
  // Declared after the shared pointer, so it is destroyed first: the mutex is released before the
  // last reference to the area can close it. A bad handle or pool index yields a null or zero
  // result.
  AreaLock lock(*area);
  uint32_t header = 0;
  if (!resolvePool(*area, poolIndexOf(handle), header)) {
    return Result{};
  }
  Pool pool(*area->memory, header);
  return op(*area, pool);
}

} // namespace

LPVOID memAlloc(MemAreaHandle handle, DWORD size) {
  return withPool(handle, [&](OpenArea& area, Pool& pool) -> LPVOID {
    uint32_t at = pool.allocate(size);
    return at == 0 ? nullptr : area.memory->at(at);
  });
}

BOOL memFree(MemAreaHandle handle, LPVOID pointer) {
  if (pointer == nullptr) {
    return 1;
  }
  return withPool(handle, [&](OpenArea& area, Pool& pool) -> BOOL {
    uint32_t at = offsetOf(area, pointer);
    // A pointer that is not an allocation of this pool is refused.
    return at != 0 && pool.free(at) ? 1 : 0;
  });
}

LPVOID memReAllocate(MemAreaHandle handle, LPVOID pointer, DWORD size) {
  return withPool(handle, [&](OpenArea& area, Pool& pool) -> LPVOID {
    uint32_t old = 0;
    // A null pointer leaves the old offset at 0 and goes on to reallocate(); a pointer outside the
    // view also maps to 0 but is refused here, so the two cases stay apart.
    if (pointer != nullptr && (old = offsetOf(area, pointer)) == 0) {
      return nullptr;
    }
    uint32_t at = pool.reallocate(old, size);
    return at == 0 ? nullptr : area.memory->at(at);
  });
}

LPVOID memConvertHandle(MemAreaHandle handle) {
  return withPool(handle, [&](OpenArea& area, Pool& pool) -> LPVOID { return area.memory->at(pool.headerOffset()); });
}

DWORD memCopyBlockMap(MemAreaHandle handle, LONG* buffer, DWORD bytes) {
  return withPool(handle, [&](OpenArea&, Pool& pool) -> DWORD {
    if ((pool.field(hdr::kFlags) & pool_flags::kBlockMap) == 0) {
      return 0;
    }
    uint32_t blocks = pool.field(hdr::kBlockCount);
    if (buffer != nullptr) {
      // Copies only entries that fit whole, yet the result is the full block count, so a caller
      // can ask for the size with a null buffer. With two blocks and 4 bytes of room, one entry is
      // written and 2 is returned.
      for (uint32_t b = 0; b < blocks && (b + 1) * 4 <= bytes; ++b) {
        buffer[b] = pool.blockMapEntry(b);
      }
    }
    return blocks;
  });
}
