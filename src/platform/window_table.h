// The session's shared window table: window ids with their owner (process id
// and start time, thread), class, title, parent and style; the processes that
// have become idle for input; and the global atom table. One file in the
// runtime folder, mapped shared by every process of the session.
//
// The file is guarded by flock (released by the kernel when a process dies)
// plus a process-local mutex (flock does not exclude threads of one process).
// An entry whose owner has died is treated as free by every reader, so a
// crashed process never leaves state that blocks later ones.
#pragma once

#include "platform/win_types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform::detail {

struct ProcessKey {
  int32_t pid = 0;
  uint64_t start = 0;  // start time in clock ticks since boot (/proc/<pid>/stat)
  bool operator==(const ProcessKey&) const = default;
};

ProcessKey selfProcess();
// 0 when there is no such process or it has ended (a zombie counts as ended).
uint64_t processStartTime(int32_t pid);
bool processAlive(const ProcessKey& p);
// The process of a thread id anywhere in the session, 0 when none.
int32_t processOfThread(int32_t tid);
int32_t currentThreadId();

inline constexpr size_t kMaxClassName = 127;
inline constexpr size_t kMaxTitle = 255;

struct SharedWindowInfo {
  HWND id = 0;
  ProcessKey owner;
  int32_t tid = 0;
  HWND parent = 0;
  HWND owner_window = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::u16string className;
  std::u16string title;  // at most kMaxTitle characters
};

// All functions return failure (0, false, nullopt) when the table cannot be
// opened; they never throw.
namespace window_table {

// A new session-unique id for a window of this process, 0 when the table is
// full or unavailable. Ids of a slot are reused only after 2^19 windows came
// and went in that slot, and slots are handed out round-robin.
HWND allocate(const SharedWindowInfo& info);
void release(HWND id);
// The live entry of an id; an entry of a dead process is freed and gives nullopt.
std::optional<SharedWindowInfo> lookup(HWND id);
void setTitle(HWND id, std::u16string_view title);
void setStyle(HWND id, DWORD style, DWORD exStyle);
void setParent(HWND id, HWND parent);
// Live top-level windows of the session, in slot order.
std::vector<SharedWindowInfo> topLevelWindows();
// Frees every entry of this process (at exit).
void releaseProcess();
// In a forked child: drops the parent's mapping and lock state.
void resetAfterFork();

// Input-idle flags (WaitForInputIdle).
void markProcessIdle();
bool isProcessIdle(const ProcessKey& p);

// Global atoms (0xC000..). `pinned` atoms (registered window messages) are
// never deleted. Names are compared without regard to case.
ATOM addAtom(std::u16string_view name, bool pinned);
ATOM findAtom(std::u16string_view name);
// Returns 0 on success, the atom when it was not found (as GlobalDeleteAtom).
ATOM deleteAtom(ATOM atom);
std::optional<std::u16string> atomName(ATOM atom);

} // namespace window_table

// Case-insensitive comparison of class names, titles and atom names (ASCII
// and Latin-1 letters fold; other characters compare as they are).
bool equalNoCase(std::u16string_view a, std::u16string_view b);

} // namespace vel::platform::detail
