/*
 * Drives the shared instance table through real windows, through its raw bytes and from child
 * processes. Most cases open a table, register windows under model numbers and read the result
 * back through the same object or a later one. Where an inner scope closes the first table, its
 * destructor unlocks the block and keeps the mapping alive while slots are in use, so the next
 * opener sees the same bytes. Slots left registered at the end of a case are cleared by the next
 * table's constructor once their windows are destroyed.
 */
#include "status/instance_table.h"

#include "child_process_test_util.h"

#include "base/named_objects.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velpanel {
namespace {

using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

LRESULT CALLBACK plainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}

// The window class is registered at the first call only; later calls reuse it by name.
HWND makeWindow() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plainProc;
    wc.lpszClassName = u"InstanceTableTestWindow";
    RegisterClassW(&wc);
    registered = true;
  }
  return CreateWindowExW(0, u"InstanceTableTestWindow", u"", WS_POPUP, 0, 0, 10, 10, 0, 0, nullptr, nullptr);
}

// The raw bytes of the block, as another program sees them.
std::vector<BYTE> rawTable() {
  // Passes no fill routine, so this opener never writes to the table. If the lock fails the vector
  // stays empty, which the caller catches by checking the size.
  CSSharedMemBlock block(kInstanceTableName, kInstanceTableSize, nullptr, 0, nullptr);
  std::vector<BYTE> bytes;
  if (BYTE* data = block.Lock()) {
    bytes.assign(data, data + kInstanceTableSize);
    block.Unlock();
  }
  return bytes;
}

TEST(InstanceTable, SlotsSitAtTheirDocumentedOffsets) {
  HWND a = makeWindow();
  HWND b = makeWindow();
  {
    // The scope closes the table before the bytes are read. With two slots in use, its destructor
    // leaves a handle open, and the mapping outlives the object.
    InstanceTable table;
    ASSERT_TRUE(table.IsValid());
    ASSERT_EQ(table.Register(a, 16), kTableOk);
    ASSERT_EQ(table.Register(b, 22), kTableOk);
    ASSERT_EQ(table.Post(22, WM_NULL, u"LPT2", 0), kTableOk);
  }
  std::vector<BYTE> raw = rawTable();
  ASSERT_EQ(raw.size(), kInstanceTableSize);
  DWORD w = 0;
  int32_t model = 0;
  // Model 22 went into the second slot, which starts at byte 264: 4 bytes of window, 4 of model
  // and 128 two-byte port characters make one slot. Twenty slots end at 5280, where the count byte
  // sits.
  std::memcpy(&w, &raw[264 + 0], 4);
  std::memcpy(&model, &raw[264 + 4], 4);
  EXPECT_EQ(w, b);
  EXPECT_EQ(model, 22);
  char16_t port[5] = {};
  std::memcpy(port, &raw[264 + 8], sizeof port);
  EXPECT_EQ(std::u16string(port), u"LPT2");
  EXPECT_EQ(raw[5280], 2);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(InstanceTable, RegisterUnregisterAndTheCount) {
  std::vector<HWND> windows;
  for (int i = 0; i < 21; ++i) {
    windows.push_back(makeWindow());
  }
  InstanceTable table;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(table.Register(windows[i], i + 1), kTableOk);
  }
  EXPECT_EQ(table.Count(), 20);
  EXPECT_EQ(table.Register(windows[20], 21), kTableFull) << "a 21st model is refused";
  // Model 5 already has a slot, so its window is replaced before the full check is reached and the
  // count stays at 20.
  EXPECT_EQ(table.Register(windows[20], 5), kTableOk) << "a model keeps its one slot";
  EXPECT_EQ(table.WindowOf(5), windows[20]);
  EXPECT_EQ(table.Count(), 20);

  for (int i = 1; i <= 20; ++i) {
    table.Unregister(i);
  }
  EXPECT_EQ(table.Count(), 0);
  table.Unregister(3); // not registered: the count stays at 0
  table.Unregister(99);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Register(windows[0], 3), kTableOk);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Post(4, WM_NULL, u"LPT1", 0), kTableNoSlot);
  for (HWND w : windows) {
    DestroyWindow(w);
  }
}

TEST(InstanceTable, PortsAreTakenOnceAndCut) {
  HWND w = makeWindow();
  InstanceTable table;
  ASSERT_EQ(table.Register(w, 16), kTableOk);
  WCHAR out[kInstancePortChars] = {};
  EXPECT_EQ(table.TakePort(16, out, kInstancePortChars), 0);
  // Of the 200 characters 127 fit, as the last of the 128 places is kept for the terminator.
  std::u16string longPort(200, u'Q');
  ASSERT_EQ(table.Post(16, WM_NULL, longPort.c_str(), 0), kTableOk);
  EXPECT_EQ(table.TakePort(16, out, kInstancePortChars), 1);
  EXPECT_EQ(std::u16string(out), longPort.substr(0, 127));
  EXPECT_EQ(table.TakePort(16, out, kInstancePortChars), 0) << "taken once";
  ASSERT_EQ(table.Post(16, WM_NULL, u"LPT3", 0), kTableOk);
  WCHAR small[3] = {};
  // Three places hold two characters and the terminator. The slot's port is cleared whole, so the
  // rest of "LPT3" cannot be fetched by a second call.
  EXPECT_EQ(table.TakePort(16, small, 3), 1);
  EXPECT_EQ(std::u16string(small), u"LP");
  DestroyWindow(w);
}

TEST(InstanceTable, SlotsOfWindowsThatAreGoneAreCleared) {
  HWND alive = makeWindow();
  HWND gone = makeWindow();
  {
    InstanceTable table;
    table.Register(gone, 16);
    table.Register(alive, 22);
  }
  // Destroyed after the first table is closed, so only the constructor of the next one can notice
  // it. The walk then skips the emptied first slot and finds the live window in the second.
  DestroyWindow(gone);
  InstanceTable table;
  EXPECT_FALSE(table.IsRegistered(16));
  EXPECT_TRUE(table.IsRegistered(22));
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.FirstWindow(), alive);
  EXPECT_EQ(table.NextWindow(), 0u);
  DestroyWindow(alive);
}

TEST(InstanceTable, ASecondTableOnTheSameThreadDoesNotWaitForTheFirst) {
  HWND w = makeWindow();
  InstanceTable outer;
  ASSERT_TRUE(outer.IsValid());
  {
    // The lock belongs to the thread and can be taken again by it. Both objects map the same
    // bytes, so the outer one sees model 7 at once, and it still holds the lock after the inner
    // one closes.
    InstanceTable inner;
    ASSERT_TRUE(inner.IsValid());
    inner.Register(w, 7);
  }
  EXPECT_TRUE(outer.IsRegistered(7));
  DestroyWindow(w);
}

TEST(InstanceTable, AnotherProcessWaitsWhileTheTableIsOpen) {
  Pipe toParent;
  Pipe toChild;
  Child child([&] {
    InstanceTable table;
    toParent.send(table.IsValid() ? 'L' : 'x');
    toChild.receive();
    return 0;
  });
  ASSERT_EQ(toParent.receive(), 'L');
  Pipe done;
  Child waiter([&] {
    InstanceTable table;
    done.send(table.IsValid() ? 'W' : 'x');
    return 0;
  });
  // A receive with a limit gives 0 when nothing arrives. The first child holds the table until it
  // gets 'g', then returns and unlocks it in the destructor.
  EXPECT_EQ(done.receive(300), 0) << "the second opener waits for the lock";
  toChild.send('g');
  EXPECT_EQ(done.receive(), 'W');
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(waiter.wait(), 0);
}

TEST(InstanceTable, AnInstanceKilledHoldingTheTableDoesNotStopTheNext) {
  Pipe toParent;
  Child child([&] {
    HWND w = makeWindow();
    InstanceTable table;
    table.Register(w, 16);
    toParent.send(table.IsValid() ? 'L' : 'x');
    // The child never leaves this loop, so its table's destructor does not run and the kill leaves
    // the lock taken and the slot filled.
    for (;;) {
      pause();
    }
    return 0;
  });
  ASSERT_EQ(toParent.receive(), 'L');
  child.kill();
  child.wait();
  InstanceTable table;
  ASSERT_TRUE(table.IsValid());
  EXPECT_FALSE(table.IsRegistered(16)) << "the dead instance's slot is cleared";
  EXPECT_EQ(table.Count(), 0);
  HWND w = makeWindow();
  EXPECT_EQ(table.Register(w, 16), kTableOk);
  DestroyWindow(w);
}

} // namespace
} // namespace velpanel
