// Dropped files and shell verbs of the stand-in.
#include "platform/shell.h"

#include "platform/window.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace {

// The object behind an HDROP: makeDrop hands out its address as the handle and keeps it in drops()
// until DragFinish.
struct Drop {
  std::vector<std::u16string> files;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
// Live drops: a handle is looked up, never trusted.
std::set<Drop*>& drops() {
  static std::set<Drop*> d;
  return d;
}
vel::platform::ShellVerbHandler& handler() {
  static vel::platform::ShellVerbHandler h;
  return h;
}

} // namespace

void DragAcceptFiles(HWND hwnd, BOOL accept) {
  const LONG style = GetWindowLongW(hwnd, GWL_EXSTYLE);
  SetWindowLongW(hwnd, GWL_EXSTYLE, accept ? (style | WS_EX_ACCEPTFILES) : (style & ~LONG(WS_EX_ACCEPTFILES)));
}

UINT DragQueryFileW(HDROP handle, UINT index, LPWSTR buffer, UINT size) {
  std::lock_guard guard(lock());
  auto* drop = reinterpret_cast<Drop*>(handle);
  // The pointer is looked up before it is dereferenced, so a handle that is not in the set reads
  // no memory and gives 0.
  if (drops().count(drop) == 0) {
    return 0;
  }
  // This index asks for the number of files. It has to be tested before the range check, which
  // would answer 0.
  if (index == 0xFFFFFFFFu) {
    return static_cast<UINT>(drop->files.size());
  }
  if (index >= drop->files.size()) {
    return 0;
  }
  const std::u16string& f = drop->files[index];
  if (buffer == nullptr) {
    return static_cast<UINT>(f.size());
  }
  if (size == 0) {
    return 0;
  }
  // One unit is kept for the terminator: a 10-unit name and a size of 5 copy min(10, 4) = 4 units,
  // and buffer[4] becomes 0.
  const size_t n = std::min<size_t>(f.size(), size - 1);
  std::copy_n(f.data(), n, buffer);
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

void DragFinish(HDROP handle) {
  std::lock_guard guard(lock());
  auto* drop = reinterpret_cast<Drop*>(handle);
  if (drops().erase(drop) != 0) {
    delete drop;
  }
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, INT) {
  vel::platform::ShellVerbHandler h;
  {
    // The handler is copied under the lock and called after it is released, so a handler may call
    // back into functions that take this non-recursive mutex.
    std::lock_guard guard(lock());
    h = handler();
  }
  int result = SE_ERR_NOASSOC;
  if (file == nullptr) {
    result = SE_ERR_FNF;
  } else if (h) {
    result = h(verb != nullptr ? std::u16string_view(verb) : std::u16string_view(u"open"), file);
  }
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(result));
}

namespace vel::platform {

HDROP makeDrop(const std::vector<std::u16string>& files) {
  auto drop = std::make_unique<Drop>();
  drop->files = files;
  std::lock_guard guard(lock());
  Drop* d = drop.release();
  drops().insert(d);
  return reinterpret_cast<HDROP>(d);
}

void setShellVerbHandler(ShellVerbHandler h) {
  std::lock_guard guard(lock());
  // An empty handler is allowed: ShellExecuteW then keeps SE_ERR_NOASSOC.
  handler() = std::move(h);
}

} // namespace vel::platform
