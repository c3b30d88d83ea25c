// Windows and messages between processes: this test process and the
// test-only peer program (test_programs/window_peer_test_program.cpp).
#include "platform/window.h"

#include "child_process_test_util.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/win_error.h"
#include "window_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Exercises the window and message functions against real second processes. Peer starts the
// program, reads its window handle from a pipe and ends it on request; ProcessTest owns the window
// `local`, whose procedure localProc appends what it gets to g_received. A typical test hands
// `local` to the peer, posts to the peer's window, lets waitFor dispatch until the answer is
// recorded, and checks it with find. Answers reach localProc only while the test thread retrieves
// messages or waits in a send.
extern char** environ;

namespace {

// A running peer program with its window.
class Peer {
public:
  explicit Peer(const char* mode = nullptr) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = VEL_WINDOW_PEER;
    // A null mode ends argv early, so the peer then starts without an argument.
    char* argv[] = {program.data(), const_cast<char*>(mode), nullptr};
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      m_pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    std::string line;
    char c = 0;
    pollfd p{m_out, POLLIN, 0};
    // Each byte may take up to 10 s. A peer that dies early ends the loop too: the parent has
    // closed its copy of the write end, so read returns 0.
    while (::poll(&p, 1, 10000) == 1 && ::read(m_out, &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    // An empty line converts to 0, which is why the tests check `window` against 0 before using
    // it.
    window = static_cast<HWND>(std::strtoul(line.c_str(), nullptr, 10));
  }
  ~Peer() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      reap();
    }
    ::close(m_in);
    ::close(m_out);
  }
  void release() const { (void)!::write(m_in, "x", 1); }
  void kill() const { ::kill(m_pid, SIGKILL); }  // left a zombie until reap()
  // Blocks until the peer has ended. Gives its exit code, or -1 when a signal ended it, as after
  // kill().
  int reap() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return m_pid; }

  HWND window = 0;

private:
  pid_t m_pid = 0;
  int m_in = -1;
  int m_out = -1;
  // Keeps the destructor from signalling a pid that was already reaped and that the system may
  // have given to another process.
  bool m_reaped = false;
};

struct Received {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
// Filled by localProc in order of arrival and emptied by SetUp. Adding an entry can move the
// others, so a pointer from find holds only until the next dispatch.
std::vector<Received> g_received;

LRESULT CALLBACK localProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Answered but not recorded, so the result proves the procedure ran: wParam 7 gives 107.
  if (msg == WM_USER + 6) {
    return static_cast<LRESULT>(wParam + 100);
  }
  if (msg >= WM_USER) {
    g_received.push_back({msg, wParam, lParam});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

struct ProcessTest : ::testing::Test {
  void SetUp() override {
    g_received.clear();
    WNDCLASSW wc{};
    wc.lpfnWndProc = localProc;
    wc.lpszClassName = u"LocalClass";
    // The result is not checked: TearDown leaves the class registered, so a later test in the same
    // process finds it there. The window creation below is the real check.
    RegisterClassW(&wc);
    local = CreateWindowExW(0, u"LocalClass", u"local", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(local, 0u);
  }
  void TearDown() override { DestroyWindow(local); }

  // Dispatches until a message `msg` has been received (at most 10 s).
  bool waitFor(UINT msg) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      MSG m;
      // Empties the queue before looking, and dispatching is what makes localProc record. A
      // message recorded by an earlier call also satisfies the search.
      while (PeekMessageW(&m, 0, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&m);
      }
      for (const Received& r : g_received) {
        if (r.msg == msg) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Gives the first match, not the latest; null when there is none.
  const Received* find(UINT msg) const {
    for (const Received& r : g_received) {
      if (r.msg == msg) {
        return &r;
      }
    }
    return nullptr;
  }

  HWND local = 0;
};

TEST_F(ProcessTest, PostedMessagesArriveAcrossProcesses) {
  Peer peer;
  ASSERT_NE(peer.window, 0u);
  EXPECT_TRUE(IsWindow(peer.window));
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(peer.window, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(peer.pid()));
  EXPECT_EQ(FindWindowW(u"PeerClass", u"peer"), peer.window);
  WCHAR title[16];
  EXPECT_EQ(GetWindowTextW(peer.window, title, 16), 4);

  // Hands over our window in wParam. It has to be posted before WM_USER + 3, whose answer comes
  // back to that window as WM_USER + 4.
  ASSERT_TRUE(PostMessageW(peer.window, WM_USER + 7, local, 0));
  // The negative lParam checks that the sign survives the trip.
  ASSERT_TRUE(PostMessageW(peer.window, WM_USER + 3, 5, -6));
  ASSERT_TRUE(waitFor(WM_USER + 4));
  EXPECT_EQ(find(WM_USER + 4)->wParam, 5u);
  EXPECT_EQ(find(WM_USER + 4)->lParam, -6);

  // The section name of WM_WININICHANGE travels with it; other pointers do not.
  EXPECT_GT(BroadcastSystemMessageW(BSF_POSTMESSAGE, nullptr, WM_WININICHANGE, 0,
                                    reinterpret_cast<LPARAM>(u"devices")),
            0);
  ASSERT_TRUE(waitFor(WM_USER + 8));
  EXPECT_EQ(find(WM_USER + 8)->wParam, 1u);
  EXPECT_FALSE(PostMessageW(peer.window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
  // Waiting for the answer does not help here: the buffer address means nothing in the peer, so
  // the send is refused before it leaves.
  EXPECT_EQ(SendMessageW(peer.window, WM_GETTEXT, 16, reinterpret_cast<LPARAM>(title)), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));

  // Thread messages reach the peer's thread; a notification is sent
  // without waiting and still comes ahead of what is posted after it.
  DWORD peerThread = GetWindowThreadProcessId(peer.window, nullptr);
  ASSERT_TRUE(PostThreadMessageW(peerThread, WM_USER + 10, 77, 0));
  ASSERT_TRUE(waitFor(WM_USER + 11));
  EXPECT_EQ(find(WM_USER + 11)->wParam, 77u);
  // Without this, waitFor and find would be content with the earlier WM_USER + 4, which carries 5
  // and not 8.
  g_received.clear();
  ASSERT_TRUE(SendNotifyMessageW(peer.window, WM_USER + 3, 8, 9));
  ASSERT_TRUE(waitFor(WM_USER + 4));
  EXPECT_EQ(find(WM_USER + 4)->wParam, 8u);

  ASSERT_TRUE(PostMessageW(peer.window, WM_CLOSE, 0, 0));
  // Reaping first makes sure the peer has ended; until then the two checks below could still find
  // its thread and window.
  EXPECT_EQ(peer.reap(), 0);
  EXPECT_FALSE(PostThreadMessageW(peerThread, WM_USER + 10, 0, 0));
  EXPECT_FALSE(IsWindow(peer.window));
}

TEST_F(ProcessTest, SendAcrossProcessesReturnsTheResultAndTimesOutOnAHang) {
  Peer peer;
  ASSERT_NE(peer.window, 0u);
  EXPECT_EQ(SendMessageW(peer.window, WM_USER + 1, 21, 0), 42);
  SendMessageW(peer.window, WM_USER + 7, local, 0);
  // The peer sends back to us while we wait for it: we answer meanwhile.
  EXPECT_EQ(SendMessageW(peer.window, WM_USER + 5, 7, 0), 108);

  DWORD_PTR result = 99;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageTimeoutW(peer.window, WM_USER + 2, 0, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // One millisecond of slack, because the deadline is kept in whole milliseconds: a wait that
  // starts at 0.9 and ends at 100.0 lasts only 99.1.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(99));

  // A send without a limit ends when the hung peer dies.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Only killed, not reaped, so the waiting send has to recognise a zombie as dead.
    peer.kill();
  });
  // Clears the ERROR_TIMEOUT of the previous call, so that the check below sees what this send
  // reports.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(peer.window, WM_USER + 1, 1, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // The lambda refers to `peer`, so the thread has to finish before `peer` is destroyed.
  killer.join();
}

TEST_F(ProcessTest, AKilledPeerLeavesNothingThatBlocksTheNext) {
  Peer first;
  ASSERT_NE(first.window, 0u);
  HWND dead = first.window;
  pid_t deadPid = first.pid();
  first.kill();
  // Still a zombie (not reaped): it counts as gone all the same.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // SIGKILL takes effect a little after kill() returns, hence the polling.
  while (IsWindow(dead) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(IsWindow(dead));
  EXPECT_FALSE(PostMessageW(dead, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // A null title matches any title, so this shows that no window of the class is left at all.
  EXPECT_EQ(FindWindowW(u"PeerClass", nullptr), 0u);
  first.reap();

  Peer second;
  ASSERT_NE(second.window, 0u);
  EXPECT_NE(second.window, dead);
  ASSERT_TRUE(PostMessageW(second.window, WM_USER + 7, local, 0));
  ASSERT_TRUE(PostMessageW(second.window, WM_USER + 3, 1, 2));
  EXPECT_TRUE(waitFor(WM_USER + 4));
  // The dead peer's socket was swept when the second one started.
  std::string prefix = "w" + std::to_string(deadPid) + ".";
  for (const auto& e : std::filesystem::directory_iterator(vel::platform::runtimeFolder())) {
    // rfind with position 0 returns 0 just when the name starts with the prefix. The dot in the
    // prefix keeps "w12." from matching "w123.456".
    EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << e.path();
  }
}

TEST_F(ProcessTest, WaitForInputIdleReturnsOnceTheLoopRuns) {
  Peer peer("wait-before-loop");
  ASSERT_NE(peer.window, 0u);
  // The window exists already, but the peer has not entered its loop, so it does not count as
  // idle.
  EXPECT_EQ(vel::platform::waitForProcessIdle(peer.pid(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.release();
  EXPECT_EQ(vel::platform::waitForProcessIdle(peer.pid(), 10000), 0u);
  peer.kill();
  peer.reap();
  // After reap() the pid names no process, so this fails at once and does not run into the
  // timeout.
  EXPECT_EQ(vel::platform::waitForProcessIdle(peer.pid(), 10), WAIT_FAILED);
  EXPECT_EQ(WaitForInputIdle(reinterpret_cast<HANDLE>(0x7777), 10), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ProcessTest, WaitForInputIdleOnAStartedProgram) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW takes a writable command line, so it is kept in a string and not passed as a
  // literal.
  std::u16string command = u"velos_window_peer_test_program.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  ASSERT_EQ(WaitForInputIdle(pi.hProcess, 10000), 0u);
  // Idle means its loop runs: its window exists and answers.
  HWND w = FindWindowW(u"PeerClass", u"peer");
  ASSERT_NE(w, 0u);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  EXPECT_EQ(pid, pi.dwProcessId);
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 4, 0), 8);
  ASSERT_TRUE(PostMessageW(w, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(ProcessTest, AForkedChildStartsAfresh) {
  // This process has windows, a queue and a channel already; another thread
  // waits in its loop (and may hold the window system's lock at the fork).
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      MSG m;
      PeekMessageW(&m, 0, 0, 0, PM_REMOVE);
    }
  });
  // Copied so that the child compares with the parent's handle and does not need the fixture.
  HWND parentWindow = local;
  vel::platform::testing::Child child([parentWindow] {
    // The class is not registered again: the registration made in SetUp has to survive the fork.
    HWND own = CreateWindowExW(0, u"LocalClass", u"child", 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr);
    if (own == 0 || own == parentWindow || !IsWindow(parentWindow)) {
      return 1;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(own, &pid);
    if (pid != static_cast<DWORD>(::getpid())) {
      return 2;
    }
    // Codes 1 to 3 tell which step failed in the child, where a gtest failure would not reach this
    // process.
    return PostMessageW(parentWindow, WM_USER + 9, 1, 2) ? 0 : 3;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(waitFor(WM_USER + 9));
  stop = true;
  busy.join();
}

TEST_F(ProcessTest, MalformedDatagramsAreIgnored) {
  namespace d = vel::platform::detail;
  d::ProcessKey self = d::selfProcess();
  std::string path = (vel::platform::runtimeFolder() /
                      ("w" + std::to_string(self.pid) + "." + std::to_string(self.start)))
                         .string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Both are only 8 bytes long. The second opens like the full header below but stops there.
  const unsigned char junk[][8] = {{0}, {'V', 'V', 'W', 'M', 1, 0, 1, 0}};
  for (const auto& j : junk) {
    EXPECT_EQ(::sendto(fd, j, sizeof j, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(sizeof j));
  }
  // A full-size header claiming more text than it carries.
  unsigned char header[72] = {'V', 'V', 'W', 'M', 1, 0, 1, 0};
  // A real window and a message above WM_USER: if the datagram were accepted, localProc would
  // record it and the count at the end would show it.
  std::memcpy(header + 8, &local, 4);
  UINT msg = WM_USER + 50;
  std::memcpy(header + 16, &msg, 4);
  // The datagram ends after these 72 bytes, so none of the 200 characters is there.
  header[64] = 200;  // payload characters
  ::sendto(fd, header, sizeof header, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);

  Peer peer;
  ASSERT_TRUE(PostMessageW(peer.window, WM_USER + 7, local, 0));
  ASSERT_TRUE(PostMessageW(peer.window, WM_USER + 3, 3, 4));
  // The answer comes through the same socket after the junk, so once it is here the junk has been
  // read as well.
  ASSERT_TRUE(waitFor(WM_USER + 4));
  EXPECT_EQ(g_received.size(), 1u);  // nothing from the junk
}

} // namespace
