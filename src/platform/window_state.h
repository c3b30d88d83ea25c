// Process-local state of the window system: classes, windows, per-thread
// queues and the sent messages in flight. Private to src/platform; the other
// areas of the stand-in that build on windows (dialogs, controls) may use it.
//
// One mutex guards all of it. Window procedures, hooks and timer procedures
// are never called with it held; code that calls them looks a window up again
// by its id afterwards, since the procedure may have destroyed it.
#pragma once

#include "platform/window.h"
#include "window_table.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vel::platform::detail {

struct ThreadQueue;

struct WindowClass {
  std::u16string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HICON iconSmall = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::u16string menuName;
  int wndExtra = 0;
  std::vector<BYTE> classExtra;
  bool unicode = true;
  bool system = false;  // registered by the stand-in; never unregistered
  int windows = 0;
};

struct Window {
  HWND id = 0;
  std::shared_ptr<WindowClass> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::u16string text;
  HWND parent = 0;  // child windows only
  HWND owner = 0;   // top-level windows only
  LONG_PTR ctrlId = 0;
  HINSTANCE instance = nullptr;
  RECT rect{};
  std::vector<BYTE> extra;
  LONG_PTR userData = 0;
  int32_t tid = 0;
  ThreadQueue* queue = nullptr;
  bool unicode = true;
  bool destroying = false;
  std::vector<HWND> children;  // in creation order
  std::vector<std::pair<std::u16string, HANDLE>> props;
};

enum class SendOrigin { SameProcess, OtherProcess, Notify };

struct SentMessage {
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::u16string payload;  // carried text; lParam points at it while handled
  bool hasPayload = false;
  SendOrigin origin = SendOrigin::SameProcess;
  ThreadQueue* sender = nullptr;  // SameProcess
  ProcessKey remote;              // OtherProcess
  uint64_t seq = 0;               // OtherProcess
  bool started = false;
  bool replied = false;
  bool failed = false;     // the target window or thread went away
  bool abandoned = false;  // the sender stopped waiting
  LRESULT result = 0;
};

struct Timer {
  HWND hwnd = 0;
  UINT_PTR id = 0;
  UINT elapse = 0;
  uint64_t due = 0;  // on the stand-in's clock, ms
  TIMERPROC proc = nullptr;
  uint64_t order = 0;
};

struct ThreadQueue {
  int32_t tid = 0;
  bool mainThread = false;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<std::shared_ptr<SentMessage>> handling;  // innermost last
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  uint64_t changes = 0;      // bumped by every message that arrives
  uint64_t seenChanges = 0;  // `changes` when Get/PeekMessage last looked
  DWORD lastMessageTime = 0;
};

// A cross-process SendMessage waiting for its answer.
struct PendingReply {
  ThreadQueue* waiter = nullptr;
  bool done = false;
  bool failed = false;
  LRESULT result = 0;
};

struct State {
  std::mutex m;
  std::unordered_map<HWND, std::unique_ptr<Window>> windows;
  std::vector<std::shared_ptr<WindowClass>> classes;
  std::unordered_map<int32_t, ThreadQueue*> queues;
  std::unordered_map<uint64_t, PendingReply*> pendingReplies;
  uint64_t nextSeq = 1;
  uint64_t nextTimerOrder = 1;
  ATOM nextClassAtom = 0xC000;
  std::unordered_map<UINT, WNDPROC> defaultHandlers;
  std::vector<std::pair<int, IdleHook>> idleHooks;
  int nextIdleHook = 1;
  bool idleMarked = false;
  std::deque<std::u16string> internedTexts;  // section names of posted WM_WININICHANGE
};

State& state();
// After a fork, in the child: the forking thread has no queue yet.
void forgetQueueAfterFork();

// All of the following need state().m held unless they say otherwise.
Window* findWindow(HWND hwnd);
// The calling thread's queue, made on first use (which also opens this
// process's message channel).
ThreadQueue& currentQueue();
ThreadQueue* queueOfThread(int32_t tid);
void wake(ThreadQueue& q);
std::shared_ptr<WindowClass> findClass(std::u16string_view name);
std::shared_ptr<WindowClass> findClassByAtom(ATOM atom);
void syncStyle(const Window& w);
// True when `hwnd` is a child, grandchild, ... of `ancestor` (local windows).
bool isDescendant(HWND ancestor, HWND hwnd);

// Without the lock: calls the window's procedure on this thread (the window
// must belong to it; otherwise 0).
LRESULT callProcedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Without the lock: SendMessage inside this process (no timeout).
LRESULT sendInProcess(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Timers (timer.cpp), lock held.
// The due timer to report (and reset when `remove`), matching the filter.
bool takeDueTimer(ThreadQueue& q, HWND filter, bool remove, MSG* out);
// The next due time of the queue's timers, 0 when none.
uint64_t nextTimerDue(const ThreadQueue& q);
void killWindowTimers(ThreadQueue& q, HWND hwnd);
bool timerRegistered(const ThreadQueue& q, HWND hwnd, UINT_PTR id, TIMERPROC proc);

// The channel's receiving side calls these (lock not held).
void deliverRemotePost(HWND hwnd, int32_t tid, UINT msg, WPARAM wParam, LPARAM lParam,
                       std::u16string_view payload, bool hasPayload);
void deliverRemoteSend(const ProcessKey& from, uint64_t seq, HWND hwnd, UINT msg, WPARAM wParam,
                       LPARAM lParam, std::u16string_view payload, bool hasPayload, bool notify);
void deliverRemoteReply(uint64_t seq, LRESULT result, bool failed);

// Text helpers: the system's code page maps bytes 0-255 one to one.
std::u16string widen(LPCSTR s);
std::u16string widen(std::string_view s);
std::string narrow(std::u16string_view s);
std::u16string textOf(LPCWSTR s);

// Messages whose lParam (or wParam) points at data of the sender.
bool carriesPointer(UINT msg);

} // namespace vel::platform::detail
