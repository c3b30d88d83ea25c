// The instance table "TboxInst".
#include "status/instance_table.h"

#include "platform/window.h"

#include <cstring>
#include <mutex>
#include <new>

namespace velpanel {
namespace {

int32_t zeroFill(CSSharedMemBlock*, BYTE* data) {
  std::memset(data, 0, kInstanceTableSize);
  return 0;
}

// The mapping lives as long as some process holds a handle to it. Table
// objects are made for one use, so while the table has used slots this
// process keeps one handle of its own (never locked through it); the last
// close that leaves the table empty lets it go.
std::mutex g_keeperLock;
CSSharedMemBlock* g_keeper = nullptr;

void keepMapped(bool keep) {
  std::lock_guard<std::mutex> guard(g_keeperLock);
  if (keep && g_keeper == nullptr) {
    g_keeper = new CSSharedMemBlock(kInstanceTableName, kInstanceTableSize, zeroFill, 0, nullptr);
  } else if (!keep && g_keeper != nullptr) {
    delete g_keeper;
    g_keeper = nullptr;
  }
}

} // namespace

InstanceTable::InstanceTable() {
  DWORD created = 0;
  if (m_block.Allocate(kInstanceTableName, kInstanceTableSize, zeroFill, 0, &created) != 0) {
    return;
  }
  BYTE* data = m_block.Lock();
  if (data == nullptr) {
    // A mutex abandoned by a killed instance is handed back by the first
    // wait, which then fails; the second wait takes it.
    data = m_block.Lock();
  }
  m_data = data;
  if (m_data == nullptr) {
    return;
  }
  // Clear the slots of windows that are gone (an instance that ended without
  // closing, or was killed), and count what is left: a count left behind by
  // a killed instance, half-way through a change, is mended here.
  int used = 0;
  for (int slot = 0; slot < kInstanceSlots; ++slot) {
    DWORD window = SlotWindow(slot);
    if (window == 0) {
      continue;
    }
    if (!IsWindow(static_cast<HWND>(window))) {
      SetSlot(slot, 0, 0);
      SetSlotPort(slot, u"");
      continue;
    }
    ++used;
  }
  SetCount(used);
}

InstanceTable::~InstanceTable() {
  if (m_data != nullptr) {
    keepMapped(Count() > 0);
    m_block.Unlock();
  }
  m_block.Free();
}

DWORD InstanceTable::SlotWindow(int slot) const {
  DWORD v = 0;
  std::memcpy(&v, m_data + slot * kSlotSize + kSlotWindowOffset, sizeof v);
  return v;
}

int32_t InstanceTable::SlotModel(int slot) const {
  int32_t v = 0;
  std::memcpy(&v, m_data + slot * kSlotSize + kSlotModelOffset, sizeof v);
  return v;
}

void InstanceTable::SetSlot(int slot, DWORD window, int32_t model) {
  std::memcpy(m_data + slot * kSlotSize + kSlotWindowOffset, &window, sizeof window);
  std::memcpy(m_data + slot * kSlotSize + kSlotModelOffset, &model, sizeof model);
}

void InstanceTable::SetSlotPort(int slot, const WCHAR* port) {
  WCHAR buffer[kInstancePortChars] = {};
  for (int i = 0; port != nullptr && i < kInstancePortChars - 1 && port[i] != 0; ++i) {
    buffer[i] = port[i];
  }
  std::memcpy(m_data + slot * kSlotSize + kSlotPortOffset, buffer, sizeof buffer);
}

int InstanceTable::FindSlot(int32_t model) const {
  if (m_data == nullptr) {
    return -1;
  }
  for (int slot = 0; slot < kInstanceSlots; ++slot) {
    if (SlotWindow(slot) != 0 && SlotModel(slot) == model) {
      return slot;
    }
  }
  return -1;
}

int InstanceTable::Count() const {
  return m_data == nullptr ? 0 : m_data[kCountOffset];
}

void InstanceTable::SetCount(int count) {
  m_data[kCountOffset] = static_cast<BYTE>(count < 0 ? 0 : (count > kInstanceSlots ? kInstanceSlots : count));
}

int32_t InstanceTable::Register(HWND window, int32_t model) {
  if (m_data == nullptr || window == 0) {
    return kTableInvalid;
  }
  if (int slot = FindSlot(model); slot >= 0) {
    SetSlot(slot, static_cast<DWORD>(window), model);
    SetSlotPort(slot, u"");
    return kTableOk;
  }
  if (Count() >= kInstanceSlots) {
    return kTableFull;
  }
  for (int slot = 0; slot < kInstanceSlots; ++slot) {
    if (SlotWindow(slot) == 0) {
      SetSlot(slot, static_cast<DWORD>(window), model);
      SetSlotPort(slot, u"");
      SetCount(Count() + 1);
      return kTableOk;
    }
  }
  return kTableFull;
}

void InstanceTable::Unregister(int32_t model) {
  int slot = FindSlot(model);
  if (slot < 0) {
    return;
  }
  SetSlot(slot, 0, 0);
  SetSlotPort(slot, u"");
  SetCount(Count() - 1);
}

HWND InstanceTable::WindowOf(int32_t model) const {
  int slot = FindSlot(model);
  return slot < 0 ? 0 : static_cast<HWND>(SlotWindow(slot));
}

int32_t InstanceTable::Post(int32_t model, UINT message, const WCHAR* port, WPARAM wParam) {
  int slot = FindSlot(model);
  if (slot < 0) {
    return kTableNoSlot;
  }
  if (port != nullptr && port[0] != 0) {
    SetSlotPort(slot, port);
  }
  PostMessageW(static_cast<HWND>(SlotWindow(slot)), message, wParam, 0);
  return kTableOk;
}

int32_t InstanceTable::TakePort(int32_t model, WCHAR* out, int outChars) {
  int slot = FindSlot(model);
  if (slot < 0 || out == nullptr || outChars <= 0) {
    return 0;
  }
  WCHAR port[kInstancePortChars];
  std::memcpy(port, m_data + slot * kSlotSize + kSlotPortOffset, sizeof port);
  port[kInstancePortChars - 1] = 0;
  if (port[0] == 0) {
    return 0;
  }
  int i = 0;
  for (; i < outChars - 1 && port[i] != 0; ++i) {
    out[i] = port[i];
  }
  out[i] = 0;
  SetSlotPort(slot, u"");
  return 1;
}

HWND InstanceTable::FirstWindow() {
  m_walk = 0;
  return NextWindow();
}

HWND InstanceTable::NextWindow() {
  while (m_data != nullptr && m_walk < kInstanceSlots) {
    DWORD window = SlotWindow(m_walk++);
    if (window != 0) {
      return static_cast<HWND>(window);
    }
  }
  return 0;
}

} // namespace velpanel
