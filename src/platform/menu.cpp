// System menus and help requests of the stand-in.
#include "platform/menu.h"

#include "platform/debug_output.h"
#include "platform/window.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct Item {
  UINT id;
  UINT flags; // MF_GRAYED / MF_DISABLED / MF_SEPARATOR
  std::u16string text;
};

// The address of a Menu doubles as its HMENU. The map therefore holds it through a unique_ptr, and
// changes to the item list never alter the handle.
struct Menu {
  std::vector<Item> items;
};

// One mutex guards both the menus and the help journal. It is not recursive, so a function that
// holds it must not call another one here that locks.
std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::map<HWND, std::unique_ptr<Menu>>& menus() {
  static std::map<HWND, std::unique_ptr<Menu>> m;
  return m;
}
std::vector<vel::platform::HelpRequest>& journal() {
  static std::vector<vel::platform::HelpRequest> j;
  return j;
}

std::vector<Item> standardItems() {
  return {{SC_RESTORE, 0, u"&Restore"}, {SC_MOVE, 0, u"&Move"},          {SC_SIZE, 0, u"&Size"},
          {SC_MINIMIZE, 0, u"Mi&nimize"}, {SC_MAXIMIZE, 0, u"Ma&ximize"}, {0, MF_SEPARATOR, u""},
          {SC_CLOSE, 0, u"&Close"}};
}

// A handle is looked up among the live menus, never trusted. Called locked.
Menu* find(HMENU handle) {
  for (auto& [window, menu] : menus()) {
    if (reinterpret_cast<HMENU>(menu.get()) == handle) {
      return menu.get();
    }
  }
  return nullptr;
}

// The index of an item by id or (MF_BYPOSITION) position; -1 when absent.
int indexOf(const Menu& menu, UINT item, UINT flags) {
  // By id is the default, because MF_BYCOMMAND is zero and leaves no bit to test.
  if ((flags & MF_BYPOSITION) != 0) {
    return item < menu.items.size() ? static_cast<int>(item) : -1;
  }
  for (size_t i = 0; i < menu.items.size(); ++i) {
    // Separators carry id 0 and are passed over, so asking for id 0 cannot hit one. Among
    // duplicate ids the first wins.
    if ((menu.items[i].flags & MF_SEPARATOR) == 0 && menu.items[i].id == item) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The menu and the index of an item in it; at is -1 when either is absent.
// Called locked.
struct Found {
  Menu* menu;
  int at;
  // Valid only when at is not negative. The reference points into the vector, so it must not
  // outlive the lock or an insertion or deletion.
  Item& item() const { return menu->items[static_cast<size_t>(at)]; }
};
Found locate(HMENU handle, UINT item, UINT flags) {
  Menu* menu = find(handle);
  return {menu, menu == nullptr ? -1 : indexOf(*menu, item, flags)};
}

// Keeps only the three state bits; lookup bits such as MF_BYPOSITION are dropped and never show up
// in GetMenuState. A separator gets id 0 and no text, whatever the caller passed.
Item makeItem(UINT flags, UINT_PTR id, LPCWSTR text) {
  Item item{static_cast<UINT>(id), flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR), {}};
  if ((flags & MF_SEPARATOR) != 0) {
    item.id = 0;
  } else if (text != nullptr) {
    item.text = text;
  }
  return item;
}

} // namespace

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  if (!IsWindow(hwnd)) {
    return nullptr;
  }
  std::lock_guard guard(lock());
  // Indexing creates an empty slot on a window's first request, and it is filled at once, so the
  // other functions never meet a null menu.
  auto& slot = menus()[hwnd];
  if (slot == nullptr) {
    slot = std::make_unique<Menu>();
    slot->items = standardItems();
  }
  // Reverting replaces the items inside the same Menu, so handles given out earlier stay usable.
  // The null result is the normal one here, not a failure.
  if (revert) {
    slot->items = standardItems();
    return nullptr;
  }
  return reinterpret_cast<HMENU>(slot.get());
}

BOOL AppendMenuW(HMENU handle, UINT flags, UINT_PTR id, LPCWSTR text) {
  std::lock_guard guard(lock());
  Menu* menu = find(handle);
  if (menu == nullptr) {
    return FALSE;
  }
  menu->items.push_back(makeItem(flags, id, text));
  return TRUE;
}

BOOL InsertMenuW(HMENU handle, UINT position, UINT flags, UINT_PTR id, LPCWSTR text) {
  std::lock_guard guard(lock());
  Menu* menu = find(handle);
  if (menu == nullptr) {
    return FALSE;
  }
  int at = indexOf(*menu, position, flags);
  if (at < 0) {
    // A position past the end means append: with 7 items, position 20 gives -1 from indexOf and at
    // becomes 7. An unknown id has no such fallback.
    if ((flags & MF_BYPOSITION) == 0) {
      return FALSE; // no item with that id
    }
    at = static_cast<int>(menu->items.size());
  }
  menu->items.insert(menu->items.begin() + at, makeItem(flags, id, text));
  return TRUE;
}

BOOL DeleteMenu(HMENU handle, UINT position, UINT flags) {
  std::lock_guard guard(lock());
  const Found f = locate(handle, position, flags);
  if (f.at < 0) {
    return FALSE;
  }
  f.menu->items.erase(f.menu->items.begin() + f.at);
  return TRUE;
}

UINT EnableMenuItem(HMENU handle, UINT item, UINT flags) {
  std::lock_guard guard(lock());
  const Found f = locate(handle, item, flags);
  if (f.at < 0) {
    return static_cast<UINT>(-1);
  }
  Item& it = f.item();
  const UINT previous = it.flags & (MF_GRAYED | MF_DISABLED);
  // Replaces just the two enable bits and leaves a separator bit alone. Enabling a greyed item
  // stores 0 for them and returns MF_GRAYED.
  it.flags = (it.flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return previous;
}

int GetMenuItemCount(HMENU handle) {
  std::lock_guard guard(lock());
  Menu* menu = find(handle);
  return menu == nullptr ? -1 : static_cast<int>(menu->items.size());
}

UINT GetMenuItemID(HMENU handle, int position) {
  std::lock_guard guard(lock());
  Menu* menu = find(handle);
  if (menu == nullptr || position < 0 || static_cast<size_t>(position) >= menu->items.size()) {
    // The failure value is the largest UINT, distinct from the 0 that a separator reports.
    return static_cast<UINT>(-1);
  }
  return menu->items[static_cast<size_t>(position)].id;
}

UINT GetMenuState(HMENU handle, UINT item, UINT flags) {
  std::lock_guard guard(lock());
  const Found f = locate(handle, item, flags);
  return f.at < 0 ? static_cast<UINT>(-1) : f.item().flags;
}

int GetMenuStringW(HMENU handle, UINT item, LPWSTR buffer, int size, UINT flags) {
  std::lock_guard guard(lock());
  const Found f = locate(handle, item, flags);
  if (f.at < 0) {
    return 0;
  }
  const std::u16string& text = f.item().text;
  if (buffer == nullptr) {
    return static_cast<int>(text.size());
  }
  if (size <= 0) {
    return 0;
  }
  // One place is kept for the terminator: 9 characters into a buffer of 4 copy 3. The check above
  // keeps size - 1 from going negative and turning into a huge unsigned count.
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}

BOOL WinHelpW(HWND hwnd, LPCWSTR helpFile, UINT command, ULONG_PTR data) {
  vel::platform::HelpRequest request{hwnd, helpFile != nullptr ? helpFile : u"", command, data};
  // The log line is built before the request is moved into the journal, since it reads the file
  // name.
  std::u16string line = u"WinHelp: \"" + request.file + u"\" command ";
  // Digits and these letters are ASCII, so widening them one char at a time is exact.
  for (char c : std::to_string(command) + " data " + std::to_string(data) + "\n") {
    line += static_cast<char16_t>(c);
  }
  {
    std::lock_guard guard(lock());
    journal().push_back(std::move(request));
  }
  OutputDebugStringW(line.c_str());
  return TRUE;
}

namespace vel::platform {

BOOL chooseSystemMenuItem(HWND hwnd, UINT id) {
  {
    // The lock covers only the lookup. It must be released before SendMessageW, because the window
    // procedure may call the menu functions, which take the same mutex.
    std::lock_guard guard(lock());
    auto found = menus().find(hwnd);
    // A window that never asked for its menu has no entry and is judged by the standard list,
    // without creating one.
    const std::vector<Item> items = found != menus().end() ? found->second->items : standardItems();
    const bool usable = std::any_of(items.begin(), items.end(), [&](const Item& it) {
      return (it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) == 0 && it.id == id;
    });
    if (!usable) {
      return FALSE;
    }
  }
  if (!IsWindow(hwnd)) {
    return FALSE;
  }
  SendMessageW(hwnd, WM_SYSCOMMAND, id, 0);
  return TRUE;
}

// Destroys the window's Menu, after which find no longer matches its handle and calls using it
// report failure. A window without a menu is fine.
void forgetSystemMenu(HWND hwnd) {
  std::lock_guard guard(lock());
  menus().erase(hwnd);
}

// Returns a copy, so the caller can read it without the lock while new requests arrive.
std::vector<HelpRequest> helpRequests() {
  std::lock_guard guard(lock());
  return journal();
}

void clearHelpRequests() {
  std::lock_guard guard(lock());
  journal().clear();
}

} // namespace vel::platform
