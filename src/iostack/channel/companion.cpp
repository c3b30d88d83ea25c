// velchannel's side of the companion program: starting and closing it, its
// set-up and clean-up, the two window procedures that drive blocking calls
// and callbacks, and the exports for the companion and diagnostic clients
// (socket information, device ID, pings, poll statistics, port handles, a
// raw packet read).
#include "blocking_op.h"
#include "channel_internal.h"

#include "velport/velport.h"

#include "iostack/cm_debug.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"
#include "platform/process.h"
#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <optional>

namespace vel::chx {
namespace {

// Upper limit, in milliseconds, on how long launchHiddenExe waits for a companion to finish its
// set-up, on either of its two paths.
constexpr DWORD kCompanionWaitMs = 10000;
constexpr DWORD kCompanionIdlePollMs = 10;
const char kShadowClass[] = "velshadow_WndClass";
const char kCallbackClass[] = "QMXCallBack_WndClass";
// Extra bytes in each blocking window. The BlockingOp pointer sits at offset 0, so this must not
// drop below the size of a pointer.
constexpr int kBlockingWindowBytes = 16;

// Guards the two class flags and g_classPid. g_starter is atomic instead, because it is set and
// read without this lock.
std::mutex g_classLock;
std::atomic<CompanionStarter> g_starter{nullptr};
bool g_shadowClass = false;
bool g_callbackClass = false;
DWORD g_classPid = 0;

// A forked child inherits the flags as plain memory, although they describe its parent's
// registrations. A changed process ID clears them, so the child registers again. The first call
// also lands here, since g_classPid starts at 0. Call it with g_classLock held.
void forgetClassesAfterFork() {
  if (g_classPid != GetCurrentProcessId()) {
    g_shadowClass = g_callbackClass = false;
    g_classPid = GetCurrentProcessId();
  }
}

// Registers a class at most once per process. A failed registration leaves the flag false, so the
// next call tries again.
bool registerClass(const char* name, WNDPROC proc, int extra, bool& registered) {
  std::lock_guard guard(g_classLock);
  forgetClassesAfterFork();
  if (registered) {
    return true;
  }
  WNDCLASSA wc{};
  wc.style = 0x4000;  // CS_GLOBALCLASS
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = extra;
  wc.hInstance = moduleInstance();
  wc.lpszClassName = name;
  registered = RegisterClassA(&wc) != 0;
  return registered;
}

void unregisterClasses() {
  std::lock_guard guard(g_classLock);
  forgetClassesAfterFork();
  if (g_shadowClass) {
    UnregisterClassA(kShadowClass, moduleInstance());
    g_shadowClass = false;
  }
  if (g_callbackClass) {
    UnregisterClassA(kCallbackClass, moduleInstance());
    g_callbackClass = false;
  }
}

// Null before runBlocking stores its operation and again after it clears it, so callers must test
// the result. Use it on shadow-class windows only: callback windows have no extra bytes.
BlockingOp* opOf(HWND hwnd) { return reinterpret_cast<BlockingOp*>(GetWindowLongPtrA(hwnd, 0)); }

// Records in the channel which window its blocking call waits on; 0 detaches it. A handle holds
// the port in its upper part and the slot plus 128 in its low byte: 0x0182 is port 1, slot 2. A
// channel that cannot be locked is skipped silently.
void setBlockingWindow(ChxChannelHandle handle, HWND hwnd) {
  const int port = handle >> 8;
  const int slot = (handle & 0xFF) - 128;
  PortLock lock(port);
  Record c = lockChannel(port, slot);
  if (!c) {
    return;
  }
  // Stream and packet channels keep the window at different offsets, so the type has to be read
  // first.
  c.set32(c.u8(ch::kType) == CHX_STREAM_CHANNEL ? sc::kChxWnd : mc::kChxWnd, static_cast<uint32_t>(hwnd));
  unlockChannel(port, slot);
}

// One step of a blocking stream read: take what is waiting.
void stepRead(BlockingOp& op) {
  // With no buffer the call serves as a query for how much is waiting; a negative answer ends the
  // operation.
  int waiting = CHXRead(op.handle, nullptr, 0, 0, 0);
  if (waiting < 0) {
    op.done = true;
    return;
  }
  // Neither more than is waiting nor more than is still wanted: with 300 waiting and 5000 wanted
  // it reads 300 and leaves 4700.
  const int n = static_cast<int>(std::min<int64_t>(waiting, op.count));
  if (n == 0) {
    return;
  }
  int got = CHXRead(op.handle, op.address, n, 0, 0);
  if (got < 0) {
    op.done = true;
  } else {
    op.address += got;
    op.count -= got;
  }
}

// One step of a blocking stream write: send what the credit allows.
void stepWrite(HWND hwnd, BlockingOp& op, bool repost) {
  if ((op.handle >> 8) >= kPorts) {
    op.done = true;
    return;
  }
  // The first call has no data and asks how much may be sent now; the second one below sends it.
  int writable = CHXWrite(op.handle, nullptr, 0, 1, 0);
  const int n = static_cast<int>(std::min<int64_t>(writable, op.count));
  // When the credit covers just part of the data, another step is queued: with 1000 left and
  // credit for 400, it posts, sends 400 and leaves 600. Without credit nothing is posted, or the
  // window would keep messaging itself to no effect.
  if (repost && n < op.count && n > 0) {
    PostMessageA(hwnd, WM_CHX_IO, 0, CHX_WRITE_CREDIT);
  }
  if (writable < 0) {
    op.done = true;
    return;
  }
  if (n <= 0) {
    return;
  }
  // At least one byte was offered here, so a result of 0 ends the operation just as an error does.
  int sent = CHXWrite(op.handle, op.address, n, 0, 0);
  if (sent > 0) {
    op.address += sent;
    op.count -= sent;
  } else {
    op.done = true;
  }
}

// A packet read is complete once a packet was announced or is found waiting; the packet itself is
// left for the caller to fetch. Stream operations are complete when no bytes remain.
bool complete(const BlockingOp& op) {
  if (op.kind == BlockingOp::Kind::PacketRead) {
    return op.packetArrived || CHXRead(op.handle, nullptr, 0, 0, 0) > 0;
  }
  return op.count <= 0;
}

} // namespace

bool registerShadowClass() { return registerClass(kShadowClass, P1284WndProc, kBlockingWindowBytes, g_shadowClass); }

HWND createCallbackWindow() {
  if (!registerClass(kCallbackClass, CallBackWndProc, 0, g_callbackClass)) {
    return 0;
  }
  return CreateWindowExA(0, kCallbackClass, "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, moduleInstance(), nullptr);
}

// Runs one blocking operation on a temporary window, through its messages and by polling in
// between. The result is 0 when complete, CHX_PHYSICAL_LINK_FAILURE when the operation ended
// early, otherwise CHX_TIME_OUT. A timeout of 0xFFFFFFFF waits without limit; with 0 the loop
// makes no pass, but the step asked for by sendFirst has already run and may have completed the
// read.
int runBlocking(BlockingOp& op, DWORD timeoutMs, bool sendFirst) {
  // Every process that blocks registers the class for itself: only the
  // companion's set-up would otherwise, and a client's blocking call could
  // never wait.
  if (!registerShadowClass()) {
    return CHX_COMPANION_UNAVAILABLE;
  }
  HWND hwnd =
      CreateWindowExA(0, kShadowClass, "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, moduleInstance(), nullptr);
  if (hwnd == 0) {
    return CHX_COMPANION_UNAVAILABLE;
  }
  // The pointer goes in before the channel learns of the window; the other way round, an early
  // message would find no operation and be dropped.
  SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(&op));
  setBlockingWindow(op.handle, hwnd);
  if (sendFirst) {
    // A send to a window of the same thread runs the procedure at once, so data already waiting is
    // taken before the loop starts. The write below is posted instead and is handled inside the
    // loop.
    SendMessageA(hwnd, WM_CHX_IO, 0, CHX_READ_STREAM);
  }
  if (op.kind == BlockingOp::Kind::StreamWrite) {
    PostMessageA(hwnd, WM_CHX_IO, 0, CHX_WRITE_CREDIT);
  }
  const DWORD start = GetTickCount();
  while (!complete(op) && !op.done) {
    // Tested on each turn, before any message is taken, so a steady stream of messages cannot
    // outlast the timeout.
    if (timeoutMs != 0xFFFFFFFF && elapsedSince(start, GetTickCount()) >= timeoutMs) {
      break;
    }
    MSG msg{};
    if (PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
      continue;
    }
    // The companion may be slow or absent: this thread polls too, so data
    // and credit reach it without waiting for the companion's timer.
    const int64_t before = op.count;
    pollPass(false, 1);
    if (op.kind == BlockingOp::Kind::StreamRead) {
      stepRead(op);
    } else if (op.kind == BlockingOp::Kind::StreamWrite) {
      // No repost is needed from here, as this loop comes back by itself.
      stepWrite(hwnd, op, false);
    }
    // Sleeps only after a pass that moved nothing, so a transfer in progress runs at full speed.
    if (op.count == before && !complete(op)) {
      Sleep(1);
    }
  }
  // Taken down in reverse order: the channel forgets the window, the window forgets the operation,
  // then it is destroyed. The operation belongs to the caller, so no pointer to it may outlive
  // this call.
  setBlockingWindow(op.handle, 0);
  SetWindowLongPtrA(hwnd, 0, 0);
  DestroyWindow(hwnd);
  // Completion is tested before the done flag: a disconnect that arrives after the last byte still
  // counts as success.
  if (complete(op)) {
    return 0;
  }
  return op.done ? CHX_PHYSICAL_LINK_FAILURE : CHX_TIME_OUT;
}

// Makes sure a companion has finished its set-up, starting one if needed. Gives 1 when it is ready
// and CHX_COMPANION_UNAVAILABLE otherwise. A registered starter takes the place of the program.
int launchHiddenExe() {
  {
    // Held for the look at the flag alone. CHXSetup needs the same lock to raise the flag, so
    // waiting with it held would keep the companion from ever getting ready.
    GlobalLock g;
    if (!g.rec()) {
      return CHX_COMPANION_UNAVAILABLE;
    }
    if (g.rec().u32(gd::kSetupDone) == 1) {
      return 1;
    }
  }
  if (CompanionStarter starter = g_starter.load(); starter != nullptr) {
    if (!starter()) {
      return CHX_COMPANION_UNAVAILABLE;
    }
    // A starter's companion runs on a thread of this process: its set-up is
    // waited for in real time, whatever clock the caller runs on.
    for (DWORD waited = 0; waited < kCompanionWaitMs; ++waited) {
      {
        GlobalLock g;
        if (g.rec() && g.rec().u32(gd::kSetupDone) == 1) {
          return 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CHX_COMPANION_UNAVAILABLE;
  }
  // Started by its name in the package's own program folder (the process
  // layer never searches a path).
  char commandLine[] = "velshadow.EXE";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                      &info)) {
    DBGMSG(DBG_ERROR, "LaunchHiddenExe: velshadow cannot be started, error %u\r\n", static_cast<unsigned>(GetLastError()));
    return CHX_COMPANION_UNAVAILABLE;
  }
  // Another process may have started a companion at the same time: the
  // one that sets up first serves both, so the flag is what is waited for,
  // also when this process's companion ended without setting up.
  const DWORD start = GetTickCount();
  int result = CHX_COMPANION_UNAVAILABLE;
  bool running = true;
  while (elapsedSince(start, GetTickCount()) < kCompanionWaitMs) {
    {
      GlobalLock g;
      if (g.rec() && g.rec().u32(gd::kSetupDone) == 1) {
        result = 1;
        break;
      }
    }
    if (running) {
      // The wait is capped at kCompanionIdlePollMs so that the flag is looked at again soon.
      // Should time run out between the two clock readings, the subtraction wraps to a large value
      // and the cap still holds.
      const DWORD left = kCompanionWaitMs - static_cast<DWORD>(elapsedSince(start, GetTickCount()));
      DWORD exitCode = 0;
      if (WaitForInputIdle(info.hProcess, std::min<DWORD>(left, kCompanionIdlePollMs)) == WAIT_FAILED ||
          (GetExitCodeProcess(info.hProcess, &exitCode) && exitCode != STILL_ACTIVE)) {
        running = false;
      }
    } else {
      Sleep(kCompanionIdlePollMs);
    }
  }
  // Closing these handles does not end the companion; it just gives up this process's references
  // to it.
  CloseHandle(info.hProcess);
  if (info.hThread != nullptr) {
    CloseHandle(info.hThread);
  }
  return result;
}

// Asks the companion to close and does not wait for it. The message is posted because a send would
// wait on the companion's thread while the global lock is held here.
void killHiddenExe() {
  GlobalLock g;
  Record global = g.rec();
  if (!global) {
    return;
  }
  HWND companion = static_cast<HWND>(global.u32(gd::kCompanionWnd));
  if (companion != 0 && IsWindow(companion)) {
    PostMessageA(companion, WM_CLOSE, CHX_CLOSE_WHEN_IDLE, 0);
  }
  global.set16(gd::kPollTimerState, 0);
}

bool companionSetUp() {
  GlobalLock g;
  return g.rec() && g.rec().u32(gd::kSetupDone) == 1;
}

// Decides whether this companion may go. True means it may, and the global record no longer names
// it; false means channels are in use and it must stay.
bool retireCompanion(HWND companion) {
  // Port locks first, then the global lock (the link's order); an open
  // holds its port lock from its look at the companion until its channel
  // counts as in use.
  std::optional<PortLock> ports[kPorts];
  bool inUse = false;
  for (int port = 0; port < kPorts; ++port) {
    // Each lock stays in the array until the function returns, so no port can come into use
    // between this check and the clearing below.
    ports[port].emplace(port);
    if (ports[port]->rec() && ports[port]->rec().u8(ppi::kUsed) != 0) {
      inUse = true;
    }
  }
  GlobalLock g;
  Record global = g.rec();
  if (!global) {
    return true;
  }
  if (static_cast<HWND>(global.u32(gd::kCompanionWnd)) != companion) {
    return true;  // not the link's companion (any more)
  }
  if (inUse || global.u16(gd::kTotalChannels) != 0) {
    return false;
  }
  // With window and flag cleared together, the next launchHiddenExe starts a new companion instead
  // of relying on this one.
  global.set32(gd::kCompanionWnd, 0);
  global.set32(gd::kSetupDone, 0);
  global.set16(gd::kPollTimerState, 0);
  return true;
}

void setCompanionStarter(CompanionStarter starter) { g_starter = starter; }

void closeCompanionIfIdle() {
  if (allChannelsClosed()) {
    killHiddenExe();
  }
}

void pingVcomm(int port) {
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return;
  }
  HANDLE h = getPortHandle(port);
  if (h == nullptr) {
    return;
  }
  // The error code is stored before the link restarts, and CHXGetLastLinkError reads it from
  // there.
  if (!VCOMM_EscapeCommFunction(h, ECF_PING_DEVICE, nullptr, nullptr)) {
    p.seti32(ppi::kLastPortError, static_cast<int32_t>(VCOMM_GetLastError(h)));
    startAllOverAgain(port, true);
  }
  p.set32(ppi::kEmptyPolls, 0);
}

} // namespace vel::chx

using namespace vel::chx;

// Called for the companion with its window. The result is 0 when another companion is already set
// up, and that one's window is then left in place.
BOOL CHXSetup(HWND companionWindow) {
  GlobalLock g;
  Record global = g.rec();
  if (!global || global.u32(gd::kSetupDone) == 1) {
    return 0;
  }
  global.set32(gd::kCompanionWnd, static_cast<uint32_t>(companionWindow));
  if (!registerShadowClass()) {
    return 0;
  }
  // Opens the ports ahead of use. One that cannot be opened is logged and does not fail the
  // set-up.
  for (int port = 0; port < kPorts; ++port) {
    if (getPortHandle(port) == nullptr) {
      DBGMSG(DBG_INFO, "CHXSetup: %s cannot be opened now\r\n", portName(port));
    }
  }
  // Raised last, because launchHiddenExe takes this flag as the sign that the companion is ready.
  global.set32(gd::kSetupDone, 1);
  return 1;
}

void CHXCleanup() {
  // This process's port handles, each under its port lock and only while
  // no channel is in use on the port: a companion on a thread of a client
  // process shares the handles with the client's channels.
  for (int port = 0; port < kPorts; ++port) {
    PortLock lock(port);
    if (!lock.rec() || lock.rec().u8(ppi::kUsed) == 0) {
      closePortHandle(port);
    }
  }
  GlobalLock g;
  Record global = g.rec();
  if (!global) {
    return;
  }
  // A companion that was retired finds a newer one's window here (or none):
  // that one's set-up stays.
  const HWND companion = static_cast<HWND>(global.u32(gd::kCompanionWnd));
  // Goes on only if the recorded window is none, no longer exists or belongs to the calling
  // thread.
  if (companion != 0 && IsWindow(companion) && GetWindowThreadProcessId(companion, nullptr) != GetCurrentThreadId()) {
    return;
  }
  if (global.u32(gd::kSetupDone) == 1) {
    unregisterClasses();
  }
  global.set32(gd::kCompanionWnd, 0);
  global.set32(gd::kSetupDone, 0);
}

// Window procedure of runBlocking's windows. The low 16 bits of lParam name the event; read and
// write events move data at once, the others set a flag that the loop tests.
LRESULT P1284WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg != WM_CHX_IO) {
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  BlockingOp* op = opOf(hwnd);
  if (op == nullptr) {
    return 0;
  }
  switch (lParam & 0xFFFF) {
  case CHX_READ_STREAM:
    stepRead(*op);
    break;
  case CHX_WRITE_CREDIT:
    stepWrite(hwnd, *op, true);
    break;
  case CHX_READ_PACKET:
    op->packetArrived = true;
    break;
  case CHX_DISCONNECT:
    op->done = true;
    break;
  default:
    break;
  }
  return 0;
}

// Delivers notifications to client callbacks on the thread that owns the window. Disconnects carry
// the callback's ID in the message itself; other events carry a channel handle, and the callback
// is looked up in that channel.
LRESULT CallBackWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  // One message number per port: HIDDEN_DISCONNECT_LPT1 + 2 reports port 2. No channel record is
  // read, so this works after the channel is gone.
  if (msg >= HIDDEN_DISCONNECT_LPT1 && msg < HIDDEN_DISCONNECT_LPT1 + kPorts) {
    if (ChxCallback fn = callbackById(static_cast<uint32_t>(lParam)); fn != nullptr) {
      fn(static_cast<BYTE>(msg - HIDDEN_DISCONNECT_LPT1), CHX_DISCONNECT, static_cast<DWORD>(wParam), 0);
    }
    return 0;
  }
  if (msg != WM_CHX_CALLBACK) {
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  const auto handle = static_cast<ChxChannelHandle>(lParam);
  const int port = handle >> 8;
  {
    GlobalLock g;
    // A message can still be queued when the last channel closes; it is dropped here.
    if (!g.rec() || g.rec().u16(gd::kTotalChannels) == 0) {
      return 0;
    }
  }
  if (!checkPortAndHsid(port, handle & 0xFF)) {
    return 0;
  }
  ChxCallback fn = nullptr;
  DWORD param = 0;
  WORD length = 0;
  {
    PortLock lock(port);
    if (!lock.rec() || lock.rec().u8(ppi::kAllocated) == 0) {
      return 0;
    }
    const int slot = (handle & 0xFF) - 128;
    Record c = lockChannel(port, slot);
    if (!c) {
      return 0;
    }
    if (c.u8(ch::kType) == CHX_STREAM_CHANNEL) {
      fn = callbackById(c.u32(sc::kCallback));
      // A next buffer of -1 leaves the callback unset, so nothing is called. Otherwise the lowest
      // bit picks one of two adjacent 16-bit lengths: 3 selects the second, at kLength0 + 2.
      param = c.u32(sc::kNotifyParam);
    } else if (c.i32(mc::kNextBuffer) != -1) {
      fn = callbackById(c.u32(mc::kCallback));
      param = c.u32(mc::kNotifyParam);
      length = c.u16(mc::kLength0 + 2 * static_cast<size_t>(c.i32(mc::kNextBuffer) & 1));
    }
    unlockChannel(port, slot);
  }
  // Called after the port lock is let go: a callback may use the link.
  if (fn != nullptr) {
    fn(static_cast<BYTE>(port), static_cast<WORD>(wParam), param, length);
  }
  return 0;
}

// Starts the companion and, if necessary, the link, then looks up the socket and copies its fields
// out. A null out still performs the lookup and reports its result.
int CHXGetSocketInfo(BYTE port, BYTE peripheralSocket, ChxSocketInfo* out, int size) {
  if (port >= kPorts) {
    return CHX_BAD_PORT;
  }
  if (int r = launchHiddenExe(); r < 0) {
    return r;
  }
  int result = 1;
  {
    PortLock lock(port);
    Record p = lock.rec();
    if (!p) {
      return CHX_LINK_NOT_STARTED;
    }
    // The flag is read again after chxInit: the link counts as started only if both the result and
    // the flag say so.
    if (p.u32(ppi::kInitDone) != 1 && (chxInit(port) <= 0 || p.u32(ppi::kInitDone) != 1)) {
      result = CHX_LINK_NOT_STARTED;
    } else {
      int index = getSocketInfo(port, peripheralSocket, 255);
      if (index < 0) {
        result = index;
      } else if (out != nullptr) {
        Record s = lockSocket(port, index);
        if (s) {
          auto* o = reinterpret_cast<uint8_t*>(out);
          static constexpr struct {
            size_t at;
            size_t width;
          } kFields[] = {{0, 1}, {1, 1}, {2, 1}, {4, 2}, {6, 2}, {8, 1}};
          for (const auto& f : kFields) {
            // Copies just the fields that fit whole, so callers with a shorter structure are not
            // overrun. A size of 5 gets the three single bytes, since the field at 4 needs 6; all
            // six need 9. A negative size counts as 0.
            if (static_cast<size_t>(std::max(size, 0)) >= f.at + f.width) {
              std::memcpy(o + f.at, s.data() + f.at, f.width);
            }
          }
          unlockSocket(port);
        }
      }
    }
  }
  // Runs after the port lock is released. A companion started for this failed call is not left
  // running when no channel is open.
  if (result < 0) {
    closeCompanionIfIdle();
  }
  return result;
}

// With the port open the text comes from the copy kept in the port's memory; otherwise the device
// is asked and the copy is renewed. Success is 1 for a kept copy and the text length for a fresh
// read.
int CHXGetDeviceId(BYTE port, char* buffer, int size) {
  // Emptied before any check, so that the early error returns leave an empty string.
  if (buffer != nullptr && size > 0) {
    buffer[0] = 0;
  }
  if (port >= kPorts) {
    return CHX_BAD_PORT;
  }
  if (buffer == nullptr || size <= 0) {
    return CHX_BUFFER_TOO_SMALL;
  }
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  if (getPortHandle(port) != nullptr) {
    MemBlockHandle id = p.u32(ppi::kDeviceId);
    const char* text = reinterpret_cast<const char*>(lockBlock(port, id));
    if (text == nullptr) {
      return 1;  // no kept copy: the empty text
    }
    // The search stops inside the block even if no terminator is found. The text must be shorter
    // than the buffer: 20 characters need a size of 21.
    const size_t n = strnlen(text, kDeviceIdBlock - 1);
    int result = CHX_BUFFER_TOO_SMALL;
    if (n < static_cast<size_t>(size)) {
      std::memcpy(buffer, text, n);
      buffer[n] = 0;
      result = 1;
    }
    unlockBlock(port, id);
    return result;
  }
  // Allocated once and reused by later calls.
  if (p.u32(ppi::kDeviceId) == 0) {
    MemBlockHandle id = allocBlock(port, kDeviceIdBlock);
    if (id == 0) {
      return CHX_COMPANION_UNAVAILABLE;
    }
    p.set32(ppi::kDeviceId, id);
  }
  uint8_t raw[kDeviceIdBlock] = {};
  DWORD count = 0;
  if (!VCOMM_GetDeviceIdA(portName(port), raw, kDeviceIdBlock - 1, &count)) {
    return CHX_PHYSICAL_LINK_FAILURE;
  }
  if (count < 3) {
    return CHX_DEVICE_ID_TOO_SHORT;
  }
  // The first two bytes give the total length, themselves included. With 60 bytes received and a
  // prefix of 50, the text is 48 bytes. A prefix below 2 is raised to 2, giving 0 instead of a
  // wrapped subtraction.
  const size_t prefix = vel::loadBE16(raw);
  const size_t n = std::min<size_t>(std::min<size_t>(count, kDeviceIdBlock - 1), std::max<size_t>(prefix, 2)) - 2;
  const char* text = reinterpret_cast<const char*>(raw) + 2;
  // The block keeps the text alone, as the link start does.
  if (uint8_t* copy = lockBlock(port, p.u32(ppi::kDeviceId)); copy != nullptr) {
    std::memcpy(copy, text, n);
    copy[n] = 0;
    unlockBlock(port, p.u32(ppi::kDeviceId));
  }
  if (n < static_cast<size_t>(size)) {
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  // Cut to fit with its terminator; a buffer of 1 or 2 bytes gets the
  // terminator alone.
  const size_t fit = static_cast<size_t>(size) - 1;
  std::memcpy(buffer, text, fit);
  buffer[fit] = 0;
  return CHX_BUFFER_TOO_SMALL;
}

// The result tells only that the handle was valid; a failed ping shows up in CHXGetLastLinkError.
int CHXPingVcomm(ChxChannelHandle handle) {
  if (!checkPortAndHsid(handle >> 8, handle & 0xFF)) {
    return CHX_INVALID_HANDLE;
  }
  pingVcomm(handle >> 8);
  return 1;
}

// Pings the peripheral with a credit packet that grants nothing. The result is 0 when no ping was
// sent, for instance while the port still has a command recorded.
int CHXPingChx(ChxChannelHandle handle) {
  const int port = handle >> 8;
  if (port >= kPorts) {
    return CHX_INVALID_HANDLE;
  }
  BYTE hsid = 0;
  BYTE psid = 0;
  {
    PortLock lock(port);
    if (!checkPortAndHsid(port, handle & 0xFF)) {
      return CHX_INVALID_HANDLE;
    }
    if (lock.rec().u8(ppi::kLastCommand) != kNoCommand) {
      return 0;
    }
    Record c = lockChannel(port, (handle & 0xFF) - 128);
    if (!c) {
      return 0;
    }
    const BYTE type = c.u8(ch::kType);
    hsid = c.u8(ch::kHsid);
    psid = c.u8(ch::kPsid);
    unlockChannel(port, (handle & 0xFF) - 128);
    if (type != CHX_STREAM_CHANNEL && type != CHX_PACKET_CHANNEL) {
      return 0;
    }
  }
  // Sent after the port lock's scope has ended, using the socket IDs copied out under it.
  issueCredit(port, hsid, psid, 0);
  return 1;
}

// A nonzero handle decides the port and the port argument is then ignored.
int CHXGetLastLinkError(BYTE port, ChxChannelHandle handle) {
  int p = port;
  if (handle != 0) {
    p = handle >> 8;
    if (!checkPortAndHsid(p, handle & 0xFF)) {
      return CHX_INVALID_HANDLE;
    }
  }
  if (p >= kPorts) {
    return 0;
  }
  PortLock lock(p);
  return lock.rec() ? lock.rec().i32(ppi::kLastPortError) : 0;
}

int CHXResetPollStats(BYTE port) {
  if (port >= kPorts) {
    return CHX_BAD_PORT;
  }
  PortLock lock(port);
  if (lock.rec()) {
    // The 24 bytes are the three pairs of 32-bit counters that CHXRetrievePollStats reads.
    std::memset(lock.rec().data() + ppi::kStats, 0, 24);
  }
  return 1;
}

int CHXRetrievePollStats(BYTE port, DWORD* slot0, DWORD* slot1, DWORD* slot2) {
  if (port >= kPorts) {
    return CHX_BAD_PORT;
  }
  if (slot0 == nullptr || slot1 == nullptr || slot2 == nullptr) {
    return CHX_BAD_ARGUMENT;
  }
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_BAD_PORT;
  }
  // Each pointer must have room for two DWORDs; the pairs start at offsets 0, 8 and 16 of the
  // statistics.
  DWORD* outs[3] = {slot0, slot1, slot2};
  for (size_t i = 0; i < 3; ++i) {
    outs[i][0] = p.u32(ppi::kStats + 8 * i);
    outs[i][1] = p.u32(ppi::kStats + 8 * i + 4);
  }
  return 1;
}

// Opens a separate handle that the caller must give back with CHXReleasePortHandle. GetHportVal,
// in contrast, hands out the link's own handle, which stays the link's to close.
HANDLE CHXGetPortHandle(BYTE port) {
  if (port >= kPorts || !ensureLoaded()) {
    return nullptr;
  }
  return VCOMM_OpenCommA(portName(port), 1);
}

BOOL CHXReleasePortHandle(HANDLE portHandle) { return portHandle == nullptr ? 0 : VCOMM_CloseComm(portHandle); }

HANDLE GetHportVal(BYTE port) {
  if (port >= kPorts) {
    return nullptr;
  }
  PortLock lock(port);
  return lock.rec() ? getPortHandle(port) : nullptr;
}

// Reads one packet straight from the port. Link packets are processed here, while the payload of
// others goes to the caller's buffer. On entry length holds the buffer's size, on return the bytes
// stored; it is zeroed early so that failures report none.
int RetrieveData(BYTE port, void* buffer, DWORD* length) {
  if (port >= kPorts || length == nullptr) {
    return CHX_UNRECOVERABLE_ERROR;
  }
  const DWORD room = *length;
  *length = 0;
  PortLock lock(port);
  Record p = lock.rec();
  if (!p) {
    return CHX_UNRECOVERABLE_ERROR;
  }
  // Data goes to the channel in slot 0; a port without one has nowhere to
  // put it and reads nothing.
  Record c = lockChannel(port, 0);
  if (!c) {
    return CHX_NOTHING_READ;
  }
  HANDLE readMutex = readMutexOf(port);
  WaitForSingleObject(readMutex, INFINITE);
  int status = CHX_PACKET_SUCCESSFUL;
  uint8_t header[kHeader];
  DWORD got = 0;
  status = singleRead(port, header, kHeader, got);
  // Nothing came and the peripheral has no credit left, so it may be unable to send. It is granted
  // 0xFFFF credits and the read is tried once more.
  if (status != CHX_UNRECOVERABLE_ERROR && got == 0 && c.i32(sc::kPtoHCredits) == 0) {
    c.seti32(sc::kPtoHCredits, 0xFFFF);
    // Bytes 2 and 3 hold the packet's whole length, 11, high byte first; the last two carry the
    // 0xFFFF credits.
    uint8_t credit[11] = {0, 0, 0, 11, 0, 0, CHX_CREDIT, c.u8(ch::kHsid), c.u8(ch::kPsid), 0xFF, 0xFF};
    if (sendPacket(port, credit) != 1) {
      status = CHX_UNRECOVERABLE_ERROR;
    } else {
      p.set8(ppi::kLastCommand, CHX_CREDIT);
      status = singleRead(port, header, kHeader, got);
    }
  }
  if (status != CHX_UNRECOVERABLE_ERROR && got == 0) {
    p.set32(ppi::kEmptyPolls, p.u32(ppi::kEmptyPolls) + 1);
    status = CHX_NOTHING_READ;
  } else if (status != CHX_UNRECOVERABLE_ERROR) {
    // A header may arrive in pieces; the rest gets one timed read, and a header still short after
    // that restarts the link.
    if (got < kHeader) {
      DWORD more = 0;
      status = multiRead(port, header + got, static_cast<DWORD>(kHeader - got), more, settings().interPacketTimeout);
      got += more;
      if (status != CHX_UNRECOVERABLE_ERROR && got < kHeader) {
        sendErrorPacket(port, 6, true);
        status = CHX_UNRECOVERABLE_ERROR;
      }
    }
    const WORD total = vel::loadBE16(header + 2);
    // The length includes the header, so a smaller value would wrap in the subtraction below and
    // ask for a huge payload.
    if (status != CHX_UNRECOVERABLE_ERROR && total < kHeader) {
      sendErrorPacket(port, 0, true);
      status = CHX_UNRECOVERABLE_ERROR;
    }
    if (status != CHX_UNRECOVERABLE_ERROR) {
      const WORD n = static_cast<WORD>(total - kHeader);
      // A first byte of 0 marks a packet for the link itself.
      if (header[0] == 0) {
        BYTE code = 0;
        status = processChxPacket(port, 0, n, code);
      } else if (n > 0) {
        const DWORD take = std::min<DWORD>(n, room);
        DWORD read = 0;
        status = multiRead(port, static_cast<uint8_t*>(buffer), take, read, settings().interPacketTimeout);
        *length = read;
        // Each data packet uses up one of the peripheral's credits.
        c.seti32(sc::kPtoHCredits, c.i32(sc::kPtoHCredits) - 1);
      }
    }
  }
  unlockChannel(port, 0);
  // The channel is unlocked before the restart, while the port lock and the read mutex are still
  // held.
  if (status == CHX_UNRECOVERABLE_ERROR) {
    startAllOverAgain(port, true);
  } else {
    p.set32(ppi::kEmptyPolls, 0);
  }
  ReleaseMutex(readMutex);
  return status;
}

void CHXRedirect(DWORD, DWORD) {}
