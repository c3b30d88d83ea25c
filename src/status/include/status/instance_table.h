// The instance table "TboxInst": one slot per printer model that has a
// running status program, shared by every instance through a named block.
//
// Layout of the block (5281 bytes, the data of a CSSharedMemBlock, which
// starts one byte into its view, so nothing in it is aligned):
//   0..5279  20 slots of 264 bytes: window id (u32), model index (i32),
//            port (WCHAR[128], NUL-terminated, empty when no hand-off waits)
//   5280     number of used slots (one byte)
// Fields are read and written through memcpy accessors only.
//
// A table object holds the block's named mutex for its whole life and is
// made for one use. The mutex counts per thread, so a second table object
// on the same thread (a window procedure reached while the first is open)
// locks again instead of waiting for itself. A mutex left by an instance
// that was killed while holding it is taken over by the next one.
#pragma once

#include "base/named_objects.h"
#include "platform/win_types.h"

#include <cstddef>

namespace velpanel {

inline constexpr int kInstanceSlots = 20;
inline constexpr int kInstancePortChars = 128;
inline constexpr size_t kSlotWindowOffset = 0;
inline constexpr size_t kSlotModelOffset = 4;
inline constexpr size_t kSlotPortOffset = 8;
inline constexpr size_t kSlotSize = kSlotPortOffset + kInstancePortChars * sizeof(WCHAR);
inline constexpr size_t kCountOffset = kSlotSize * kInstanceSlots;
inline constexpr DWORD kInstanceTableSize = static_cast<DWORD>(kCountOffset + 1);
static_assert(kSlotSize == 264);
static_assert(kCountOffset == 5280);
static_assert(kInstanceTableSize == 5281);

inline constexpr const WCHAR* kInstanceTableName = u"TboxInst";

enum : int32_t {
  kTableOk = 0,
  kTableInvalid = -1,
  kTableFull = -2,
  kTableNoSlot = -3,
};

class InstanceTable {
public:
  // Maps the block (zero-filled when new), locks it and clears every slot
  // whose window is gone.
  InstanceTable();
  // Unlocks and unmaps.
  ~InstanceTable();
  InstanceTable(const InstanceTable&) = delete;
  InstanceTable& operator=(const InstanceTable&) = delete;

  bool IsValid() const { return m_data != nullptr; }

  // 0; -2 when 20 slots are used; -1 for an invalid table or window 0.
  // A model already registered keeps its one slot (the window is replaced).
  int32_t Register(HWND window, int32_t model);
  // Frees the model's slot; nothing when it has none.
  void Unregister(int32_t model);
  bool IsRegistered(int32_t model) const { return FindSlot(model) >= 0; }
  HWND WindowOf(int32_t model) const;
  // -3 without a slot; a non-empty port is written into the slot first
  // (at most 127 characters), then the message is posted with lParam 0.
  int32_t Post(int32_t model, UINT message, const WCHAR* port, WPARAM wParam);
  // 1 and the slot's port (emptied in the slot) when one waits, else 0.
  // out holds outChars characters (the copy is cut and terminated).
  int32_t TakePort(int32_t model, WCHAR* out, int outChars);
  // The windows of the used slots in slot order; 0 at the end.
  HWND FirstWindow();
  HWND NextWindow();
  int Count() const;

private:
  DWORD SlotWindow(int slot) const;
  int32_t SlotModel(int slot) const;
  void SetSlot(int slot, DWORD window, int32_t model);
  void SetSlotPort(int slot, const WCHAR* port);
  int FindSlot(int32_t model) const;
  void SetCount(int count);

  CSSharedMemBlock m_block;
  BYTE* m_data = nullptr;
  int m_walk = 0;
};

} // namespace velpanel
