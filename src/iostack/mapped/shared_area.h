// Areas open in this process: the slot table, the view memory and the area
// mutex. Private to velmapped.
#pragma once

#include "pool.h"

#include "velmapped/velmapped.h"

#include "platform/win_types.h"

#include <memory>
#include <string>

namespace vel::mapped {

// Memory of a mapped view of a SEC_RESERVE mapping: blocks are committed and
// decommitted on the view; committed pages are shared by every view.
class ViewMemory final : public AreaMemory {
public:
  using AreaMemory::AreaMemory;
  bool commit(uint32_t offset, uint32_t length) override;
  bool decommit(uint32_t offset, uint32_t length) override;
};

// An area open in this process. The view is unmapped (under the area mutex)
// when the last user lets go, so a release racing an operation on another
// thread never pulls the memory from under it.
struct OpenArea {
  OpenArea() = default;
  ~OpenArea();
  OpenArea(const OpenArea&) = delete;
  OpenArea& operator=(const OpenArea&) = delete;

  std::unique_ptr<ViewMemory> memory;
  HANDLE mapping = nullptr;
  HANDLE mutex = nullptr;
  std::string name;
};

// The open area behind a handle's slot (high word), or null.
std::shared_ptr<OpenArea> findArea(MemAreaHandle handle);
inline uint16_t poolIndexOf(MemAreaHandle handle) { return static_cast<uint16_t>(handle & 0xFFFF); }

// Holds the area mutex; release() and take() let a wait give it up.
class AreaLock {
public:
  explicit AreaLock(const OpenArea& area);
  ~AreaLock();
  AreaLock(const AreaLock&) = delete;
  AreaLock& operator=(const AreaLock&) = delete;
  void release();
  void take();

private:
  HANDLE m_mutex;
  bool m_held = false;
};

// Security attributes for every named object of the library.
SECURITY_ATTRIBUTES* objectAttributes();

} // namespace vel::mapped
