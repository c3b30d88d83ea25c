// Window classes and windows: registration, creation and destruction, the
// default procedure, window words, text, relations and show state.
#include "platform/window.h"

#include "platform/menu.h"
#include "platform/win_error.h"
#include "window_channel.h"
#include "window_clock.h"
#include "window_state.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <pthread.h>

using namespace vel::platform::detail;

namespace vel::platform::detail {

namespace {
// The one record of this process's classes, windows and default handlers. state() creates it, and
// afterFork swaps in a new one in a child process.
State* g_state = nullptr;

// A forked child has only the forking thread: everything the parent's other
// threads owned (their queues, windows, locks they held) is dropped, never
// freed, and the child starts afresh; its first window opens its own channel.
void afterFork() {
  // The parent's mutex is not taken: a thread that does not exist in the child may have held it at
  // the fork, and waiting for it would never end.
  State* parent = g_state;
  g_state = new State;
  // Classes stay registered: their procedures are this program's code.
  for (const auto& c : parent->classes) {
    auto copy = std::make_shared<WindowClass>(*c);
    // The copied count belongs to the parent's windows. The child has none, and a count left above
    // zero would make UnregisterClassW refuse the class for good.
    copy->windows = 0;
    g_state->classes.push_back(std::move(copy));
  }
  // The copied classes keep their atoms, so numbering goes on from the parent's position instead
  // of handing the same atoms out again.
  g_state->nextClassAtom = parent->nextClassAtom;
  forgetQueueAfterFork();
  window_table::resetAfterFork();
  channel::resetAfterFork();
}
} // namespace

// The first call creates the state and installs the fork handler; the static initializer runs once
// even when several threads arrive together. The pointer is read anew on each call because a fork
// replaces it.
State& state() {
  // Never destroyed: exit handlers and other threads use it.
  static bool registered = [] {
    g_state = new State;
    ::pthread_atfork(nullptr, nullptr, afterFork);
    return true;
  }();
  (void)registered;
  return *g_state;
}

// Finds windows of this process only. It takes no lock: callers hold the state mutex, and the
// pointer is good only while they do, because freeWindow erases the entry under that mutex.
Window* findWindow(HWND hwnd) {
  auto& windows = state().windows;
  auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : it->second.get();
}

// Class names compare without case. The shared pointer keeps the class alive for its holder even
// if it is unregistered meanwhile.
std::shared_ptr<WindowClass> findClass(std::u16string_view name) {
  for (auto& c : state().classes) {
    if (equalNoCase(c->name, name)) {
      return c;
    }
  }
  return nullptr;
}

std::shared_ptr<WindowClass> findClassByAtom(ATOM atom) {
  for (auto& c : state().classes) {
    if (c->atom == atom) {
      return c;
    }
  }
  return nullptr;
}

// Publishes both style words to the shared table, where other processes read them. Call it after
// every change to a window's style or exStyle, or lookups from outside show the old bits.
void syncStyle(const Window& w) {
  window_table::setStyle(w.id, w.style, w.exStyle);
}

std::u16string widen(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast keeps bytes above 0x7F in the range 0x80 to 0xFF. With a signed char, 0xE9 would
    // otherwise become 0xFFE9 instead of 0x00E9.
    out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}

std::u16string widen(LPCSTR s) {
  return s == nullptr ? std::u16string() : widen(std::string_view(s));
}

// Gives exactly one byte per UTF-16 unit, with '?' for anything above 0xFF. Callers rely on the
// equal length when they size buffers and return counts.
std::string narrow(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::u16string textOf(LPCWSTR s) {
  return s == nullptr ? std::u16string() : std::u16string(s);
}

} // namespace vel::platform::detail

namespace {

// A window of this process, or null with ERROR_INVALID_WINDOW_HANDLE. Lock held.
Window* localWindow(HWND hwnd) {
  // A window of another process is refused here as well, even though the shared table may know it.
  Window* w = findWindow(hwnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  }
  return w;
}

// A class name argument: a string, or an atom in the low 16 bits.
std::shared_ptr<WindowClass> classOf(LPCWSTR name) {
  if (name == nullptr) {
    return nullptr;
  }
  // An atom is passed as a small integer in place of a pointer, so it must be recognized before
  // anything reads it as a string.
  if (IS_INTRESOURCE(name)) {
    return findClassByAtom(static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name)));
  }
  return findClass(name);
}

// Keeps an ANSI class-name argument (string or atom) alive as wide text.
struct WideName {
  // Atoms and null pass through as they are. For a string, ptr points into this object's own text,
  // so the object must outlive each use of ptr, and a copy of it would still point at the first
  // one's text.
  explicit WideName(LPCSTR s) {
    if (s != nullptr && !IS_INTRESOURCE(s)) {
      text = widen(s);
      ptr = text.c_str();
    } else {
      ptr = reinterpret_cast<LPCWSTR>(s);
    }
  }
  std::u16string text;
  LPCWSTR ptr = nullptr;
};

// All class registrations end here. The unicode flag later decides which form of strings the
// window procedure is given, and system protects the class from UnregisterClassW.
ATOM registerClass(const WNDCLASSEXW& wc, bool unicode, bool system) {
  // A class must be registered by a non-empty string, not by an atom, and both extra sizes must
  // lie between 0 and 40000 bytes.
  if (wc.lpszClassName == nullptr || IS_INTRESOURCE(wc.lpszClassName) ||
      wc.lpszClassName[0] == 0 || wc.cbClsExtra < 0 || wc.cbWndExtra < 0 ||
      wc.cbClsExtra > 40000 || wc.cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name = wc.lpszClassName;
  if (name.size() > kMaxClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  std::lock_guard lock(s.m);
  // The instance plays no part in the search, so a name can be registered once per process,
  // whatever its case.
  if (findClass(name) != nullptr) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->name = std::move(name);
  c->atom = s.nextClassAtom;
  // After 0xFFFF the numbering returns to 0xC000, so the 16-bit counter never reaches 0, the value
  // that means failure.
  s.nextClassAtom = static_cast<ATOM>(s.nextClassAtom == 0xFFFF ? 0xC000 : s.nextClassAtom + 1);
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  c->instance = wc.hInstance;
  c->icon = wc.hIcon;
  c->iconSmall = wc.hIconSm;
  c->cursor = wc.hCursor;
  c->background = wc.hbrBackground;
  if (wc.lpszMenuName != nullptr && !IS_INTRESOURCE(wc.lpszMenuName)) {
    c->menuName = wc.lpszMenuName;
  }
  c->wndExtra = wc.cbWndExtra;
  // Class extra memory starts zeroed and is one block shared by all windows of the class, unlike
  // the window extra memory that createWindow gives to each.
  c->classExtra.assign(static_cast<size_t>(wc.cbClsExtra), 0);
  c->unicode = unicode;
  c->system = system;
  s.classes.push_back(c);
  return c->atom;
}

WNDCLASSEXW toExW(const WNDCLASSW& wc) {
  return {sizeof(WNDCLASSEXW), wc.style, wc.lpfnWndProc, wc.cbClsExtra, wc.cbWndExtra,
          wc.hInstance, wc.hIcon, wc.hCursor, wc.hbrBackground, wc.lpszMenuName,
          wc.lpszClassName, nullptr};
}

// Frees a window after its WM_NCDESTROY.
void freeWindow(HWND hwnd) {
  vel::platform::forgetSystemMenu(hwnd);
  State& s = state();
  std::lock_guard lock(s.m);
  Window* w = findWindow(hwnd);
  // The window may already have been freed, for example by its own procedure, and then there is
  // nothing left to do.
  if (w == nullptr) {
    return;
  }
  if (Window* parent = findWindow(w->parent)) {
    auto& c = parent->children;
    // Leaving the handle in the parent's list would let GetWindow return a window that no longer
    // exists.
    c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
  }
  if (w->queue != nullptr) {
    ThreadQueue& q = *w->queue;
    // Timers and posted messages go with the window, so the queue cannot deliver them to a dead
    // handle.
    killWindowTimers(q, hwnd);
    std::erase_if(q.posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    // Messages still waiting from other senders can no longer be answered. Each is marked failed
    // and replied and its sender is woken, because it would otherwise go on waiting for a result.
    for (auto it = q.sent.begin(); it != q.sent.end();) {
      if ((*it)->hwnd == hwnd) {
        (*it)->failed = true;
        (*it)->replied = true;
        if ((*it)->sender != nullptr) {
          wake(*(*it)->sender);
        }
        it = q.sent.erase(it);
      } else {
        ++it;
      }
    }
  }
  // This must come before the erase below, which destroys the object w points to. At zero windows
  // the class can be unregistered.
  --w->cls->windows;
  window_table::release(hwnd);
  s.windows.erase(hwnd);
}

// Tears down a window and everything below it. For a parent P with child C the order is WM_DESTROY
// to P, WM_DESTROY to C, WM_NCDESTROY to C, then WM_NCDESTROY to P, so a parent sees its last
// message when its children are gone.
void destroyTree(HWND hwnd) {
  sendInProcess(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard lock(state().m);
    if (Window* w = findWindow(hwnd)) {
      // The list is read after WM_DESTROY, whose handler may have added or removed children, and
      // copied because freeWindow shortens the original while the loop below runs.
      children = w->children;
      for (HWND c : children) {
        if (Window* cw = findWindow(c)) {
          // With this mark, a DestroyWindow call on the child from some handler returns at once
          // instead of starting a second teardown.
          cw->destroying = true;
        }
      }
    }
  }
  for (HWND c : children) {
    destroyTree(c);
  }
  sendInProcess(hwnd, WM_NCDESTROY, 0, 0);
  freeWindow(hwnd);
}

// Reads `size` bytes of extra window memory at `index`.
bool extraRange(const Window& w, int index, size_t size) {
  // The sign is tested first because a negative index would turn into a huge size_t. With 8 extra
  // bytes, index 4 and size 4 fit, but index 4 and size 8 would need 12.
  return index >= 0 && static_cast<size_t>(index) + size <= w.extra.size();
}

// Serves the long, pointer and word getters; size is the width the caller asked for. A result of 0
// can be a stored value or a failure, and only a failure sets the last error here.
LONG_PTR getLong(HWND hwnd, int index, size_t size) {
  State& s = state();
  std::unique_lock lock(s.m);
  Window* w = findWindow(hwnd);
  if (w == nullptr) {
    lock.unlock();
    auto shared = window_table::lookup(hwnd);
    if (!shared) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // Styles are the only words that can be read from a window of another process; every other
    // index is denied.
    if (index == GWL_STYLE) {
      return static_cast<LONG>(shared->style);
    }
    if (index == GWL_EXSTYLE) {
      return static_cast<LONG>(shared->exStyle);
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  switch (index) {
  case GWLP_WNDPROC:
    // A procedure address does not fit a 32-bit read on a 64-bit build, so the narrower getters
    // end in the invalid-index error.
    if (size != sizeof(LONG_PTR)) {
      break;
    }
    return reinterpret_cast<LONG_PTR>(w->proc);
  case GWLP_HINSTANCE:
    return reinterpret_cast<LONG_PTR>(w->instance);
  case GWLP_HWNDPARENT:
    // One index covers two relations: the parent for a child window and the owner for any other.
    return (w->style & WS_CHILD) != 0 ? w->parent : w->owner;
  case GWLP_ID:
    return w->ctrlId;
  case GWL_STYLE:
    return static_cast<LONG>(w->style);
  case GWL_EXSTYLE:
    return static_cast<LONG>(w->exStyle);
  case GWLP_USERDATA:
    return w->userData;
  default:
    if (extraRange(*w, index, size)) {
      if (size == sizeof(LONG_PTR)) {
        LONG_PTR v;
        // Extra memory is copied bytewise because an index need not be aligned for the type.
        std::memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
      }
      // A LONG comes back sign-extended, while the WORD below comes back zero-extended.
      if (size == sizeof(LONG)) {
        LONG v;
        std::memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
      }
      WORD v;
      std::memcpy(&v, w->extra.data() + index, sizeof v);
      return v;
    }
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// Stores a window word and returns the old value. The cases that clear the last error let a caller
// tell an old value of 0 from a failure.
LONG_PTR setLong(HWND hwnd, int index, LONG_PTR value, size_t size) {
  State& s = state();
  std::unique_lock lock(s.m);
  Window* w = findWindow(hwnd);
  if (w == nullptr) {
    // Nothing can be written to a window of another process, not even the styles that getLong
    // reads.
    SetLastError(window_table::lookup(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
  case GWLP_WNDPROC:
    if (size != sizeof(LONG_PTR) || value == 0) {
      break;
    }
    old = reinterpret_cast<LONG_PTR>(w->proc);
    // Only this window changes its procedure. The class keeps its own, so other windows are not
    // affected.
    w->proc = reinterpret_cast<WNDPROC>(value);
    SetLastError(ERROR_SUCCESS);
    return old;
  case GWLP_HINSTANCE:
    old = reinterpret_cast<LONG_PTR>(w->instance);
    w->instance = reinterpret_cast<HINSTANCE>(value);
    return old;
  case GWLP_HWNDPARENT:
    if ((w->style & WS_CHILD) != 0) {
      break;  // SetParent changes a child's parent
    }
    old = w->owner;
    w->owner = static_cast<HWND>(value);
    return old;
  case GWLP_ID:
    old = w->ctrlId;
    w->ctrlId = value;
    return old;
  case GWL_STYLE:
    old = static_cast<LONG>(w->style);
    w->style = static_cast<DWORD>(value);
    // The new bits are published but no message is sent: setting WS_VISIBLE this way gives no
    // WM_SHOWWINDOW, unlike ShowWindow.
    syncStyle(*w);
    return old;
  case GWL_EXSTYLE:
    old = static_cast<LONG>(w->exStyle);
    w->exStyle = static_cast<DWORD>(value);
    syncStyle(*w);
    return old;
  case GWLP_USERDATA:
    old = w->userData;
    w->userData = value;
    SetLastError(ERROR_SUCCESS);
    return old;
  default:
    if (extraRange(*w, index, size)) {
      BYTE* p = w->extra.data() + index;
      if (size == sizeof(LONG_PTR)) {
        // The old bytes are read before they are overwritten, since they are the return value. The
        // narrower branches first cut the value to their width so that neighbouring bytes stay
        // untouched.
        std::memcpy(&old, p, size);
        std::memcpy(p, &value, size);
      } else if (size == sizeof(LONG)) {
        LONG o;
        LONG v = static_cast<LONG>(value);
        std::memcpy(&o, p, size);
        std::memcpy(p, &v, size);
        old = o;
      } else {
        WORD o;
        WORD v = static_cast<WORD>(value);
        std::memcpy(&o, p, size);
        std::memcpy(p, &v, size);
        old = o;
      }
      SetLastError(ERROR_SUCCESS);
      return old;
    }
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// Checks the arguments, builds the window and enters it in both tables under the lock, then sends
// the creation messages without it. Any of those messages may refuse or destroy the window, so its
// existence is checked again along the way.
HWND createWindow(DWORD exStyle, LPCWSTR className, const std::u16string& title, DWORD style,
                  int x, int y, int width, int height, HWND parent, HMENU menu,
                  HINSTANCE instance, LPVOID param, LPCSTR ansiClassName, LPCSTR ansiTitle) {
  State& s = state();
  std::unique_lock lock(s.m);
  std::shared_ptr<WindowClass> cls = classOf(className);
  if (cls == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return 0;
  }
  if ((style & WS_CHILD) != 0 && parent == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a child needs a parent
    return 0;
  }
  if (parent != 0 && parent != HWND_MESSAGE && findWindow(parent) == nullptr) {
    // The parent may belong to another process, which only the shared table can tell. The class
    // found above stays alive through its shared pointer while the lock is released.
    lock.unlock();
    bool foreign = window_table::lookup(parent).has_value();
    lock.lock();
    if (!foreign) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  // A message-only window is treated like a top-level window without an owner.
  if (parent == HWND_MESSAGE) {
    parent = 0;
  }
  ThreadQueue& q = currentQueue();
  auto w = std::make_unique<Window>();
  w->cls = cls;
  w->proc = cls->proc;
  w->style = style & ~static_cast<DWORD>(WS_VISIBLE);  // shown after WM_CREATE
  w->exStyle = exStyle;
  // Text is limited to 32767 characters, the same limit WM_SETTEXT applies.
  w->text = title.substr(0, 0x7fff);
  if ((style & WS_CHILD) != 0) {
    w->parent = parent;
    // For a child window the menu argument carries the control id, which GetDlgItem searches for.
    w->ctrlId = static_cast<LONG_PTR>(reinterpret_cast<UINT_PTR>(menu));
  } else {
    // For a window without WS_CHILD the parent argument names the owner. DestroyWindow follows
    // this link to take owned windows down first.
    w->owner = parent;
  }
  w->instance = instance;
  // There is no screen layout to choose defaults from, so each CW_USEDEFAULT becomes 0.
  int cx = width == CW_USEDEFAULT ? 0 : width;
  int cy = height == CW_USEDEFAULT ? 0 : height;
  int left = x == CW_USEDEFAULT ? 0 : x;
  int top = y == CW_USEDEFAULT ? 0 : y;
  w->rect = {left, top, left + cx, top + cy};
  w->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
  w->tid = q.tid;
  // The window belongs to the creating thread. SetTimer, KillTimer and DestroyWindow refuse calls
  // from any other thread.
  w->queue = &q;
  w->unicode = cls->unicode;

  SharedWindowInfo info;
  info.tid = q.tid;
  info.parent = w->parent;
  info.owner_window = w->owner;
  info.style = w->style;
  info.exStyle = exStyle;
  info.className = cls->name;
  info.title = w->text;
  // The shared table issues the handle, and 0 means that it could not. Nothing has been linked to
  // the window yet, so returning here leaves no trace of it.
  HWND id = window_table::allocate(info);
  if (id == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  w->id = id;
  if (Window* p = findWindow(w->parent)) {
    p->children.push_back(id);
  }
  ++cls->windows;
  // Read now, because the next line moves the window into the map and leaves w empty.
  bool unicode = w->unicode;
  s.windows.emplace(id, std::move(w));
  // From here on the window can be found by its handle, as its procedure needs during WM_NCCREATE.
  // The lock is released because that procedure is outside code that may call back or take long.
  lock.unlock();

  // These strings must live until WM_CREATE has returned, since the structures below only point
  // into them.
  std::string narrowTitle = narrow(title);
  std::string narrowClass = narrow(cls->name);
  CREATESTRUCTW csw{param, instance, menu, parent, cy, cx, top, left, static_cast<LONG>(style),
                    title.c_str(), className, exStyle};
  CREATESTRUCTA csa{param, instance, menu, parent, cy, cx, top, left, static_cast<LONG>(style),
                    ansiTitle != nullptr ? ansiTitle : narrowTitle.c_str(),
                    ansiClassName != nullptr ? ansiClassName : narrowClass.c_str(), exStyle};
  // The class decides between the wide and the ANSI structure, not the function that was called:
  // CreateWindowExW on an ANSI class still sends the ANSI form.
  LPARAM cs = unicode ? reinterpret_cast<LPARAM>(&csw) : reinterpret_cast<LPARAM>(&csa);

  // Zero refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, as it never received
  // WM_CREATE.
  if (callProcedure(id, WM_NCCREATE, 0, cs) == 0) {
    if (IsWindow(id)) {
      sendInProcess(id, WM_NCDESTROY, 0, 0);
      freeWindow(id);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The procedure may have destroyed its own window while still returning success.
  if (!IsWindow(id)) {
    return 0;
  }
  // After WM_CREATE a refusal goes through DestroyWindow, so the window and any children it has
  // made get the full teardown.
  if (callProcedure(id, WM_CREATE, 0, cs) == -1) {
    if (IsWindow(id)) {
      DestroyWindow(id);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!IsWindow(id)) {
    return 0;
  }
  // The width goes in the low word and the height in the high word: 100 by 50 is sent as
  // 0x00320064.
  callProcedure(id, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cx, cy));
  callProcedure(id, WM_MOVE, 0, MAKELPARAM(left, top));
  if ((style & WS_VISIBLE) != 0 && IsWindow(id)) {
    // WS_VISIBLE was held back above, so ShowWindow sees a real change and sends WM_SHOWWINDOW.
    ShowWindow(id, SW_SHOW);
  }
  return IsWindow(id) ? id : 0;
}

LRESULT defaultProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool unicode) {
  WNDPROC handler = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    // A handler set through setDefaultMessageHandler replaces the built-in answer for its message.
    // It is copied under the lock and called after the lock is released.
    auto it = s.defaultHandlers.find(msg);
    if (it != s.defaultHandlers.end()) {
      handler = it->second;
    }
  }
  if (handler != nullptr) {
    return handler(hwnd, msg, wParam, lParam);
  }
  switch (msg) {
  case WM_NCCREATE:
    // createWindow takes 0 as a refusal, so a procedure that passes this message on must get a
    // nonzero answer.
    return TRUE;
  case WM_CLOSE:
    DestroyWindow(hwnd);
    return 0;
  case WM_QUERYENDSESSION:
  case WM_QUERYOPEN:
    return TRUE;
  case WM_SETTEXT: {
    // lParam is read in the form that matches the DefWindowProc variant called. A null pointer
    // sets an empty title.
    std::u16string text = unicode ? textOf(reinterpret_cast<LPCWSTR>(lParam))
                                  : widen(reinterpret_cast<LPCSTR>(lParam));
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      return FALSE;
    }
    w->text = text.substr(0, 0x7fff);
    // FindWindowW and reads from other processes use the shared title, so it has to follow every
    // change.
    window_table::setTitle(hwnd, w->text);
    return TRUE;
  }
  case WM_GETTEXT: {
    if (wParam == 0 || lParam == 0) {
      return 0;
    }
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      return 0;
    }
    // wParam counts the terminator. For the text "peer" and wParam 4, three characters and the
    // terminator are written and 3 is returned.
    size_t n = std::min<size_t>(w->text.size(), wParam - 1);
    if (unicode) {
      auto* out = reinterpret_cast<LPWSTR>(lParam);
      std::copy_n(w->text.data(), n, out);
      out[n] = 0;
    } else {
      auto* out = reinterpret_cast<LPSTR>(lParam);
      std::string t = narrow(std::u16string_view(w->text).substr(0, n));
      std::memcpy(out, t.data(), n);
      out[n] = 0;
    }
    return static_cast<LRESULT>(n);
  }
  case WM_GETTEXTLENGTH: {
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    return w == nullptr ? 0 : static_cast<LRESULT>(w->text.size());
  }
  default:
    return 0;
  }
}

// Changes the show state; sends the messages a real window system would.
BOOL showWindow(HWND hwnd, int command) {
  // The new style is worked out and stored under the lock, and messages follow after it is
  // released. A handler that asks for the style therefore already sees the new state.
  DWORD before = 0;
  DWORD after = 0;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    before = w->style;
    after = before;
    switch (command) {
    case SW_HIDE:
      after &= ~static_cast<DWORD>(WS_VISIBLE);
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
      // Minimized and maximized exclude each other, so setting one clears the other. A minimized
      // window still counts as visible.
      after = (after | WS_VISIBLE | WS_MINIMIZE) & ~static_cast<DWORD>(WS_MAXIMIZE);
      break;
    case SW_SHOWMAXIMIZED:
      after = (after | WS_VISIBLE | WS_MAXIMIZE) & ~static_cast<DWORD>(WS_MINIMIZE);
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
      after = (after | WS_VISIBLE) & ~static_cast<DWORD>(WS_MINIMIZE | WS_MAXIMIZE);
      break;
    default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE and unknown values
      after |= WS_VISIBLE;
      break;
    }
    w->style = after;
    if (after != before) {
      syncStyle(*w);
    }
  }
  bool wasVisible = (before & WS_VISIBLE) != 0;
  bool visible = (after & WS_VISIBLE) != 0;
  // Showing a visible window or hiding a hidden one sends nothing.
  if (wasVisible != visible) {
    sendInProcess(hwnd, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
  }
  constexpr DWORD kSizeBits = WS_MINIMIZE | WS_MAXIMIZE;
  // The WM_SHOWWINDOW handler may have destroyed the window. The size sent is that of the stored
  // rectangle, which minimizing and maximizing leave as it was.
  if ((before & kSizeBits) != (after & kSizeBits) && IsWindow(hwnd)) {
    RECT r{};
    GetClientRect(hwnd, &r);
    WPARAM kind = (after & WS_MINIMIZE) != 0   ? SIZE_MINIMIZED
                  : (after & WS_MAXIMIZE) != 0 ? SIZE_MAXIMIZED
                                               : SIZE_RESTORED;
    sendInProcess(hwnd, WM_SIZE, kind, MAKELPARAM(r.right, r.bottom));
  }
  // The result is the earlier visibility, not success: showing a hidden window returns FALSE.
  return wasVisible ? TRUE : FALSE;
}

} // namespace

// Climbs from hwnd through its parents; a window is not its own descendant. The caller holds the
// state mutex, and the step limit ends the walk should the links ever form a loop.
bool vel::platform::detail::isDescendant(HWND ancestor, HWND hwnd) {
  Window* w = findWindow(hwnd);
  int guard = 0;
  while (w != nullptr && w->parent != 0 && guard++ < 10000) {
    if (w->parent == ancestor) {
      return true;
    }
    w = findWindow(w->parent);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Classes

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (wc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerClass(toExW(*wc), true, false);
}

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerClass(*wc, true, false);
}

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (wc == nullptr || wc->lpszClassName == nullptr || IS_INTRESOURCE(wc->lpszClassName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name = widen(wc->lpszClassName);
  // A null menu name counts as a resource id in this test, so it is never read as a string.
  std::u16string menu = IS_INTRESOURCE(wc->lpszMenuName) ? std::u16string() : widen(wc->lpszMenuName);
  WNDCLASSEXW w{sizeof(WNDCLASSEXW), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra,
                wc->hInstance, wc->hIcon, wc->hCursor, wc->hbrBackground,
                menu.empty() ? nullptr : menu.c_str(), name.c_str(), nullptr};
  // The class record copies both strings, so the local buffers may go away on return.
  return registerClass(w, false, false);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSA a{wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra, wc->hInstance,
              wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName};
  return RegisterClassA(&a);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  State& s = state();
  std::lock_guard lock(s.m);
  std::shared_ptr<WindowClass> c = classOf(className);
  // A system class is reported as if it did not exist, and the instance argument is ignored.
  if (c == nullptr || c->system) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // Only the list lets go of the class here; a holder of another shared pointer can still use it.
  std::erase(s.classes, c);
  return TRUE;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance) {
  WideName name(className);
  return UnregisterClassW(name.ptr, instance);
}

BOOL GetClassInfoW(HINSTANCE, LPCWSTR className, WNDCLASSW* out) {
  State& s = state();
  std::lock_guard lock(s.m);
  std::shared_ptr<WindowClass> c = classOf(className);
  if (c == nullptr || out == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *out = {c->style, c->proc, static_cast<int>(c->classExtra.size()), c->wndExtra, c->instance,
          c->icon, c->cursor, c->background, nullptr, className};
  // The atom is nonzero for every registered class and so also serves as the success value.
  return c->atom;
}

BOOL GetClassInfoA(HINSTANCE instance, LPCSTR className, WNDCLASSA* out) {
  WideName name(className);
  WNDCLASSW w{};
  BOOL ok = GetClassInfoW(instance, name.ptr, &w);
  if (ok && out != nullptr) {
    *out = {w.style, w.lpfnWndProc, w.cbClsExtra, w.cbWndExtra, w.hInstance, w.hIcon,
            w.hCursor, w.hbrBackground, nullptr, className};
  }
  return ok;
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int size) {
  std::u16string name;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (Window* w = findWindow(hwnd)) {
      name = w->cls->name;
    }
  }
  // An empty name can only mean that the window is not in this process, because registerClass
  // refuses empty names.
  if (name.empty()) {
    auto shared = window_table::lookup(hwnd);
    if (!shared) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    name = shared->className;
  }
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  // One place is kept for the terminator: "PeerClass" in a buffer of 5 gives "Peer" and returns 4.
  size_t n = std::min<size_t>(name.size(), static_cast<size_t>(size) - 1);
  std::copy_n(name.data(), n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  // The wide buffer has the caller's size, and narrowing keeps the length, so the result and its
  // terminator fit the caller's buffer. After a failed lookup n is 0 and an empty string is
  // written.
  std::u16string wide(static_cast<size_t>(size), u'\0');
  int n = GetClassNameW(hwnd, wide.data(), size);
  std::string t = narrow(std::u16string_view(wide).substr(0, static_cast<size_t>(n)));
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return n;
}

// Reads from the class record, so all windows of a class give the same answers. Windows of other
// processes are refused.
ULONG_PTR GetClassLongPtrW(HWND hwnd, int index) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr) {
    return 0;
  }
  const WindowClass& c = *w->cls;
  switch (index) {
  case GCLP_HBRBACKGROUND:
    return reinterpret_cast<ULONG_PTR>(c.background);
  case GCLP_HCURSOR:
    return reinterpret_cast<ULONG_PTR>(c.cursor);
  case GCLP_HICON:
    return reinterpret_cast<ULONG_PTR>(c.icon);
  case GCLP_HMODULE:
    return reinterpret_cast<ULONG_PTR>(c.instance);
  case GCL_CBWNDEXTRA:
    return static_cast<ULONG_PTR>(c.wndExtra);
  case GCL_CBCLSEXTRA:
    return c.classExtra.size();
  case GCLP_WNDPROC:
    return reinterpret_cast<ULONG_PTR>(c.proc);
  case GCL_STYLE:
    return c.style;
  case GCW_ATOM:
    return c.atom;
  default:
    // Class extra memory is read a whole pointer at a time: on a 64-bit build with 8 extra bytes,
    // 0 is the only valid index.
    if (index >= 0 && static_cast<size_t>(index) + sizeof(ULONG_PTR) <= c.classExtra.size()) {
      ULONG_PTR v;
      std::memcpy(&v, c.classExtra.data() + index, sizeof v);
      return v;
    }
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// A change made through one window applies to the class. For these fixed fields the last error is
// not cleared, so an old value of 0 looks like a failure to a caller that checks only the result.
ULONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr) {
    return 0;
  }
  WindowClass& c = *w->cls;
  ULONG_PTR old = 0;
  switch (index) {
  case GCLP_HBRBACKGROUND:
    old = reinterpret_cast<ULONG_PTR>(c.background);
    c.background = reinterpret_cast<HBRUSH>(value);
    return old;
  case GCLP_HCURSOR:
    old = reinterpret_cast<ULONG_PTR>(c.cursor);
    c.cursor = reinterpret_cast<HCURSOR>(value);
    return old;
  case GCLP_HICON:
    old = reinterpret_cast<ULONG_PTR>(c.icon);
    c.icon = reinterpret_cast<HICON>(value);
    return old;
  case GCLP_WNDPROC:
    old = reinterpret_cast<ULONG_PTR>(c.proc);
    // createWindow copies the procedure into each window, so this reaches only windows created
    // later.
    c.proc = reinterpret_cast<WNDPROC>(value);
    return old;
  case GCL_STYLE:
    old = c.style;
    c.style = static_cast<UINT>(value);
    return old;
  default:
    if (index >= 0 && static_cast<size_t>(index) + sizeof(ULONG_PTR) <= c.classExtra.size()) {
      std::memcpy(&old, c.classExtra.data() + index, sizeof old);
      std::memcpy(c.classExtra.data() + index, &value, sizeof value);
      return old;
    }
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

DWORD GetClassLongW(HWND hwnd, int index) {
  // Keeps the low 32 bits, which is enough for the style, the atom and the extra sizes but not for
  // pointer values on a 64-bit build.
  return static_cast<DWORD>(GetClassLongPtrW(hwnd, index));
}

// ---------------------------------------------------------------------------
// Windows

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  return createWindow(exStyle, className, textOf(windowName), style, x, y, width, height, parent,
                      menu, instance, param, nullptr, nullptr);
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  WideName name(className);
  // The caller's own strings go along so that an ANSI procedure sees them unchanged in its
  // creation structure. Only the wide copies are used for lookup and storage.
  return createWindow(exStyle, name.ptr, widen(windowName), style, x, y, width, height, parent,
                      menu, instance, param, className, windowName);
}

// Works in stages: mark the window, destroy the windows it owns, hide it, then tear down its tree.
// Only the creating thread may do this, and the lock is free whenever procedures run.
BOOL DestroyWindow(HWND hwnd) {
  std::vector<HWND> owned;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->tid != currentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (w->destroying) {
      return TRUE;  // DestroyWindow from inside its own destruction
    }
    w->destroying = true;
    for (auto& [id, other] : s.windows) {
      // The handles are collected first because destroying a window erases it from the map being
      // walked. Owned windows of other threads are left out, as this thread may not destroy them.
      if (other->owner == hwnd && !other->destroying && other->tid == w->tid) {
        owned.push_back(id);
      }
    }
  }
  for (HWND o : owned) {
    DestroyWindow(o);
  }
  {
    State& s = state();
    std::lock_guard lock(s.m);
    // The window is looked up again because procedures of the owned windows have run since. Hiding
    // here only updates the style and sends no WM_SHOWWINDOW.
    if (Window* w = findWindow(hwnd); w != nullptr && (w->style & WS_VISIBLE) != 0) {
      w->style &= ~static_cast<DWORD>(WS_VISIBLE);
      syncStyle(*w);
    }
  }
  destroyTree(hwnd);
  return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return defaultProc(hwnd, msg, wParam, lParam, true);
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return defaultProc(hwnd, msg, wParam, lParam, false);
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Calls the given procedure directly on the current thread and converts no text, so the A and W
  // variants behave the same.
  return proc == nullptr ? 0 : proc(hwnd, msg, wParam, lParam);
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CallWindowProcW(proc, hwnd, msg, wParam, lParam);
}

BOOL IsWindow(HWND hwnd) {
  if (hwnd == 0) {
    return FALSE;
  }
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (findWindow(hwnd) != nullptr) {
      return TRUE;
    }
  }
  auto shared = window_table::lookup(hwnd);
  // An entry that names this process but is missing from the local map is not a live window, so
  // only entries of other processes count.
  return shared && !(shared->owner == selfProcess()) ? TRUE : FALSE;
}

namespace {
// The style of any window of the session, nullopt when it is no window.
std::optional<DWORD> styleOf(HWND hwnd) {
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (Window* w = findWindow(hwnd)) {
      return w->style;
    }
  }
  auto shared = window_table::lookup(hwnd);
  if (!shared || shared->owner == selfProcess()) {
    return std::nullopt;
  }
  return shared->style;
}
} // namespace

BOOL IsWindowVisible(HWND hwnd) {
  // Visible only when every parent is visible too.
  int guard = 0;
  // The walk ends at the first window without WS_CHILD, so an owner's visibility has no effect.
  // The step limit guards against a loop in the parent links.
  while (hwnd != 0 && guard++ < 10000) {
    auto style = styleOf(hwnd);
    if (!style || (*style & WS_VISIBLE) == 0) {
      return FALSE;
    }
    if ((*style & WS_CHILD) == 0) {
      return TRUE;
    }
    hwnd = GetParent(hwnd);
  }
  return FALSE;
}

BOOL IsIconic(HWND hwnd) {
  auto style = styleOf(hwnd);
  return style && (*style & WS_MINIMIZE) != 0 ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hwnd) {
  auto style = styleOf(hwnd);
  return style && (*style & WS_MAXIMIZE) != 0 ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto style = styleOf(hwnd);
  // A handle that is no window gives FALSE, the same answer as a disabled window.
  return style && (*style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

BOOL IsWindowUnicode(HWND hwnd) {
  State& s = state();
  std::lock_guard lock(s.m);
  Window* w = findWindow(hwnd);
  // The answer is known only for windows of this process; any other handle gives FALSE.
  return w != nullptr && w->unicode ? TRUE : FALSE;
}

BOOL IsChild(HWND parent, HWND hwnd) {
  State& s = state();
  std::lock_guard lock(s.m);
  return isDescendant(parent, hwnd) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command) {
  return showWindow(hwnd, command);
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  bool wasDisabled = false;
  bool changed = false;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    wasDisabled = (w->style & WS_DISABLED) != 0;
    // The two values describe opposite states, so equality means work to do: a disabled window
    // (true) that is to be enabled (true) changes, while an enabled one (false) does not.
    changed = wasDisabled == (enable != FALSE);
    if (changed) {
      // Flipping the bit is enough, since it is known to be in the wrong state.
      w->style ^= WS_DISABLED;
      syncStyle(*w);
    }
  }
  if (changed) {
    sendInProcess(hwnd, WM_ENABLE, enable != FALSE ? TRUE : FALSE, 0);
  }
  // Returns whether the window was disabled before the call, not whether the call succeeded.
  return wasDisabled ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (Window* w = findWindow(hwnd)) {
      if ((w->style & WS_CHILD) != 0) {
        return w->parent;
      }
      // Only a popup reports its owner. An overlapped window gives 0 even if it has one, and
      // GetWindow with GW_OWNER still finds it.
      return (w->style & WS_POPUP) != 0 ? w->owner : 0;
    }
  }
  auto shared = window_table::lookup(hwnd);
  if (!shared) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if ((shared->style & WS_CHILD) != 0) {
    return shared->parent;
  }
  return (shared->style & WS_POPUP) != 0 ? shared->owner_window : 0;
}

HWND SetParent(HWND child, HWND newParent) {
  State& s = state();
  std::lock_guard lock(s.m);
  Window* w = findWindow(child);
  // The new parent may be 0, which detaches the window, but it cannot be a window of another
  // process.
  if (w == nullptr || (newParent != 0 && findWindow(newParent) == nullptr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Placing a window under itself or one of its descendants would close the parent chain into a
  // loop.
  if (newParent == child || isDescendant(child, newParent)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The old parent is returned, so 0 is also the result of a successful move from the top level.
  // The style is not touched: WS_CHILD has to be changed separately.
  HWND old = w->parent;
  if (Window* p = findWindow(old)) {
    std::erase(p->children, child);
  }
  w->parent = newParent;
  if (Window* p = findWindow(newParent)) {
    // The window becomes the last of its new siblings, which is the order GetWindow and
    // EnumChildWindows follow.
    p->children.push_back(child);
  }
  window_table::setParent(child, newParent);
  return old;
}

HWND GetWindow(HWND hwnd, UINT relation) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr) {
    return 0;
  }
  if (relation == GW_CHILD) {
    // Children stand in the order they were attached, so the front one is the oldest.
    return w->children.empty() ? 0 : w->children.front();
  }
  if (relation == GW_OWNER) {
    return w->owner;
  }
  Window* p = findWindow(w->parent);
  if (p == nullptr) {
    return 0;  // siblings of top-level windows are not tracked
  }
  const auto& c = p->children;
  auto it = std::find(c.begin(), c.end(), hwnd);
  switch (relation) {
  case GW_HWNDFIRST:
    return c.front();
  case GW_HWNDLAST:
    return c.back();
  case GW_HWNDNEXT:
    // Past either end of the list the result is 0, and no error is set.
    return it + 1 < c.end() ? *(it + 1) : 0;
  case GW_HWNDPREV:
    return it > c.begin() ? *(it - 1) : 0;
  default:
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
}

HWND GetDesktopWindow() {
  // No window represents the desktop. 0 is also what the creation functions take as no parent.
  return 0;
}

int GetDlgCtrlID(HWND hwnd) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr) {
    return 0;
  }
  // For other windows the id is not meaningful, so they report 0 without an error.
  return (w->style & WS_CHILD) != 0 ? static_cast<int>(w->ctrlId) : 0;
}

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(dialog);
  if (w == nullptr) {
    return 0;
  }
  // Searches direct children only, not deeper levels. If two share an id, the one attached first
  // wins.
  for (HWND c : w->children) {
    if (Window* cw = findWindow(c); cw != nullptr && static_cast<int>(cw->ctrlId) == id) {
      return c;
    }
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (Window* w = findWindow(hwnd)) {
      if (processId != nullptr) {
        *processId = static_cast<DWORD>(selfProcess().pid);
      }
      return static_cast<DWORD>(w->tid);
    }
  }
  auto shared = window_table::lookup(hwnd);
  // An entry of this process that is not in the local map counts as gone, as in IsWindow.
  if (!shared || shared->owner == selfProcess()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId != nullptr) {
    *processId = static_cast<DWORD>(shared->owner.pid);
  }
  return static_cast<DWORD>(shared->tid);
}

LONG GetWindowLongW(HWND hwnd, int index) {
  return static_cast<LONG>(getLong(hwnd, index, sizeof(LONG)));
}
LONG GetWindowLongA(HWND hwnd, int index) {
  return GetWindowLongW(hwnd, index);
}
LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
  // The value is sign-extended on the way in. For GWLP_USERDATA it replaces the whole
  // pointer-sized field, not just the lower half.
  return static_cast<LONG>(setLong(hwnd, index, value, sizeof(LONG)));
}
LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
  return SetWindowLongW(hwnd, index, value);
}
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  return getLong(hwnd, index, sizeof(LONG_PTR));
}
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  return GetWindowLongPtrW(hwnd, index);
}
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  return setLong(hwnd, index, value, sizeof(LONG_PTR));
}
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  return SetWindowLongPtrW(hwnd, index, value);
}
WORD GetWindowWord(HWND hwnd, int index) {
  // Negative indexes name the fixed fields, so words can reach only the extra window memory.
  if (index < 0) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return static_cast<WORD>(getLong(hwnd, index, sizeof(WORD)));
}
WORD SetWindowWord(HWND hwnd, int index, WORD value) {
  if (index < 0) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return static_cast<WORD>(setLong(hwnd, index, value, sizeof(WORD)));
}

namespace {

// The window's own procedure answers text requests on its thread; windows
// of other threads and processes answer from the stored text.
enum class TextAccess { OwnThread, Stored, None };
// Decides how a window's text can be read. The unicode flag is filled in only for windows of this
// process, and stored only when the result is Stored.
TextAccess textAccess(HWND hwnd, bool* unicode, std::u16string* stored) {
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (Window* w = findWindow(hwnd)) {
      *unicode = w->unicode;
      // A thread's own window is asked through its procedure, which may keep its text elsewhere or
      // compute it. The call cannot block on another thread.
      if (w->tid == currentThreadId()) {
        return TextAccess::OwnThread;
      }
      *stored = w->text;
      return TextAccess::Stored;
    }
  }
  auto shared = window_table::lookup(hwnd);
  if (!shared) {
    return TextAccess::None;
  }
  *stored = shared->title;
  return TextAccess::Stored;
}

// Gives the text in wide form whatever the window's own form is, or nullopt when there is no such
// window. All the text getters go through it.
std::optional<std::u16string> windowText(HWND hwnd) {
  bool unicode = true;
  std::u16string text;
  switch (textAccess(hwnd, &unicode, &text)) {
  case TextAccess::None:
    return std::nullopt;
  case TextAccess::Stored:
    return text;
  case TextAccess::OwnThread:
    break;
  }
  // The procedure is outside code, so its answer is forced into the range 0 to 32767 before it
  // sizes a buffer.
  auto length = static_cast<size_t>(std::max<LRESULT>(0, callProcedure(hwnd, WM_GETTEXTLENGTH, 0, 0)));
  length = std::min<size_t>(length, 0x7fff);
  if (unicode) {
    std::u16string buf(length + 1, u'\0');
    auto n = callProcedure(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
    // The returned count is limited to the length asked for. A text of 5 gets a buffer of 6 with
    // its terminator, and an answer of 50 is cut to 5.
    buf.resize(static_cast<size_t>(std::clamp<LRESULT>(n, 0, static_cast<LRESULT>(length))));
    return buf;
  }
  std::string buf(length + 1, '\0');
  auto n = callProcedure(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<size_t>(std::clamp<LRESULT>(n, 0, static_cast<LRESULT>(length))));
  return widen(std::string_view(buf));
}

BOOL setWindowText(HWND hwnd, const std::u16string& text) {
  bool unicode = true;
  std::u16string stored;
  // Only the kind of access matters here; the text read into stored is not used.
  switch (textAccess(hwnd, &unicode, &stored)) {
  case TextAccess::None:
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  case TextAccess::Stored: {
    // Another thread of this process: its procedure gets WM_SETTEXT there.
    State& s = state();
    {
      std::lock_guard lock(s.m);
      if (findWindow(hwnd) == nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);  // text does not cross processes
        return FALSE;
      }
    }
    break;
  }
  case TextAccess::OwnThread:
    break;
  }
  // The string is sent in the form the window's procedure expects, whichever setter was called.
  // The buffer lives until the send has returned.
  if (unicode) {
    return sendInProcess(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
  }
  std::string n = narrow(text);
  return sendInProcess(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(n.c_str())) != 0;
}

} // namespace

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  return setWindowText(hwnd, textOf(text));
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  return setWindowText(hwnd, widen(text));
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  auto text = windowText(hwnd);
  if (!text) {
    // The buffer is emptied on failure too, so a caller that ignores the result does not read old
    // contents.
    buffer[0] = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  size_t n = std::min<size_t>(text->size(), static_cast<size_t>(size) - 1);
  std::copy_n(text->data(), n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  auto text = windowText(hwnd);
  if (!text) {
    buffer[0] = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The text is cut before it is narrowed, which leaves room for the terminator: a size of 4 takes
  // at most 3 characters.
  std::string n = narrow(std::u16string_view(*text).substr(0, static_cast<size_t>(size) - 1));
  std::memcpy(buffer, n.c_str(), n.size() + 1);
  return static_cast<int>(n.size());
}

int GetWindowTextLengthW(HWND hwnd) {
  // The text is really fetched and counted, so the length agrees with what GetWindowTextW would
  // copy into a large enough buffer.
  auto text = windowText(hwnd);
  if (!text) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(text->size());
}

int GetWindowTextLengthA(HWND hwnd) {
  // Narrowing gives one byte per character, so both variants share the count.
  return GetWindowTextLengthW(hwnd);
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  std::u16string cls;
  // The shared table is searched by class name, so an atom is first turned into the name this
  // process registered for it.
  if (className != nullptr && IS_INTRESOURCE(className)) {
    State& s = state();
    std::lock_guard lock(s.m);
    auto c = classOf(className);
    if (c == nullptr) {
      return 0;
    }
    cls = c->name;
  } else if (className != nullptr) {
    cls = className;
  }
  for (const SharedWindowInfo& w : window_table::topLevelWindows()) {
    // A null class or title accepts every window, and with both null the first one listed is
    // returned. Comparisons ignore case.
    if (className != nullptr && !equalNoCase(w.className, cls)) {
      continue;
    }
    if (windowName != nullptr && !equalNoCase(w.title, windowName)) {
      continue;
    }
    return w.id;
  }
  return 0;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  WideName cls(className);
  std::u16string title = widen(windowName);
  // Null must stay null, because it accepts any title while an empty string matches only windows
  // without one.
  return FindWindowW(cls.ptr, windowName == nullptr ? nullptr : title.c_str());
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM param) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const SharedWindowInfo& w : window_table::topLevelWindows()) {
    // A callback that returns FALSE stops the walk, but the call as a whole still succeeds.
    if (!proc(w.id, param)) {
      break;
    }
  }
  return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM param) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Depth first, each child before its own children, as the real one does.
  std::vector<HWND> order;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    std::vector<HWND> stack;
    if (Window* p = findWindow(parent)) {
      // Children are pushed in reverse so that the first one is popped first. With children A and
      // B, and A1 under A, the order is A, A1, B.
      stack.assign(p->children.rbegin(), p->children.rend());
    }
    while (!stack.empty()) {
      HWND h = stack.back();
      stack.pop_back();
      order.push_back(h);
      if (Window* w = findWindow(h)) {
        stack.insert(stack.end(), w->children.rbegin(), w->children.rend());
      }
    }
  }
  for (HWND h : order) {
    // The handles were collected under the lock, but callbacks run without it and may destroy
    // windows that are still to come, so each is checked first.
    if (IsWindow(h) && !proc(h, param)) {
      break;
    }
  }
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr || rect == nullptr) {
    return FALSE;
  }
  *rect = w->rect;
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr || rect == nullptr) {
    return FALSE;
  }
  // Headless windows have no frame: the client area is the whole window.
  *rect = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return TRUE;
}

// Moves and sizes under the lock, then tells the window about what really changed. The
// insert-after argument is ignored, since no stacking order is kept here.
BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
  RECT before{};
  RECT after{};
  {
    State& s = state();
    std::lock_guard lock(s.m);
    Window* w = findWindow(hwnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    before = w->rect;
    after = before;
    if ((flags & SWP_NOMOVE) == 0) {
      // The right and bottom edges come from the old size, so a plain move keeps it: (10, 10, 110,
      // 60) moved to (20, 30) becomes (20, 30, 120, 80).
      after.right = x + (before.right - before.left);
      after.bottom = y + (before.bottom - before.top);
      after.left = x;
      after.top = y;
    }
    if ((flags & SWP_NOSIZE) == 0) {
      // The size is measured from the corner set above, so moving and sizing work together.
      // Negative sizes become 0.
      after.right = after.left + std::max(cx, 0);
      after.bottom = after.top + std::max(cy, 0);
    }
    w->rect = after;
  }
  // Setting the same position or size again sends nothing, so a handler that repeats the current
  // values does not cause endless messages.
  if (after.left != before.left || after.top != before.top) {
    sendInProcess(hwnd, WM_MOVE, 0, MAKELPARAM(after.left, after.top));
  }
  if (after.right - after.left != before.right - before.left ||
      after.bottom - after.top != before.bottom - before.top) {
    sendInProcess(hwnd, WM_SIZE, SIZE_RESTORED,
                  MAKELPARAM(after.right - after.left, after.bottom - after.top));
  }
  // If both flags are given, showing wins. ShowWindow itself skips the message when the visibility
  // is already right.
  if ((flags & SWP_SHOWWINDOW) != 0) {
    ShowWindow(hwnd, SW_SHOWNA);
  } else if ((flags & SWP_HIDEWINDOW) != 0) {
    ShowWindow(hwnd, SW_HIDE);
  }
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  // Neither SWP_NOMOVE nor SWP_NOSIZE is passed, so position and size both apply. The repaint
  // argument is ignored.
  return SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {
std::u16string propName(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) {
    // An atom is turned into text, so 5 becomes "#5" and names the same property as the string
    // "#5".
    return u"#" + widen(std::to_string(reinterpret_cast<ULONG_PTR>(name)));
  }
  return textOf(name);
}
} // namespace

namespace {
// The property of that name (names compare without case), or end().
auto findProp(Window& w, LPCWSTR name) {
  std::u16string key = propName(name);
  return std::find_if(w.props.begin(), w.props.end(),
                      [&](const auto& p) { return equalNoCase(p.first, key); });
}
} // namespace

BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr || name == nullptr) {
    return FALSE;
  }
  // Setting an existing name replaces its value, so each name occurs once per window.
  if (auto it = findProp(*w, name); it != w->props.end()) {
    it->second = data;
  } else {
    w->props.emplace_back(propName(name), data);
  }
  return TRUE;
}

HANDLE GetPropW(HWND hwnd, LPCWSTR name) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr || name == nullptr) {
    return nullptr;
  }
  auto it = findProp(*w, name);
  // Null means that the property is missing, but a property stored with null data gives the same
  // result.
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemovePropW(HWND hwnd, LPCWSTR name) {
  std::lock_guard lock(state().m);
  Window* w = localWindow(hwnd);
  if (w == nullptr || name == nullptr) {
    return nullptr;
  }
  auto it = findProp(*w, name);
  if (it == w->props.end()) {
    return nullptr;
  }
  // The value is read before the erase and handed back, since the window only stores the handle
  // and frees nothing behind it.
  HANDLE v = it->second;
  w->props.erase(it);
  return v;
}

// ---------------------------------------------------------------------------
// Extension points

namespace vel::platform {

ATOM registerSystemClass(const WNDCLASSEXW& wc) {
  // Registers a wide class like RegisterClassExW, but without its cbSize check and marked so that
  // programs cannot unregister it.
  return registerClass(wc, true, true);
}

// There is one handler per message for the whole process, and a later call replaces it. Null
// removes it, which brings back the built-in answer in defaultProc.
void setDefaultMessageHandler(UINT msg, WNDPROC handler) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (handler == nullptr) {
    s.defaultHandlers.erase(msg);
  } else {
    s.defaultHandlers[msg] = handler;
  }
}

} // namespace vel::platform
