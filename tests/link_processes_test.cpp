// The link shared by processes: two processes use channels on one port at
// once through the companion program (velshadow, started by the link), and
// a process killed while it holds a lock of the link does not stop the
// others (its mutex is taken over as abandoned). The printer is the
// simulator program serving LPT1 on its socket.
#include "velchannel/velchannel.h"

#include "child_process_test_util.h"

#include "platform/folders.h"
#include "platform/kernel_objects.h"
#include "platform/profile.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <numeric>
#include <spawn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

// velprinter-sim serving LPT1 until its input ends.
class SimulatorProgram {
public:
  SimulatorProgram() {
    std::string program = (vel::platform::packageBinFolder() / "velprinter-sim").string();
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const char* argv[] = {program.c_str(), "--port", "LPT1", "--until-eof", nullptr};
    posix_spawn(&m_pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    m_input = in[1];
    char line[256] = {};
    m_ready = ::read(out[0], line, sizeof line - 1) > 0 && std::string(line).rfind("ready", 0) == 0;
    ::close(out[0]);
  }
  ~SimulatorProgram() {
    ::close(m_input);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  bool ready() const { return m_ready; }

private:
  pid_t m_pid = -1;
  int m_input = -1;
  bool m_ready = false;
};

// Sends `bytes` through the loop-back socket and reads them back; 0 when
// every byte came back as sent.
int roundTrip(size_t bytes, uint8_t seed) {
  ChxChannelHandle h = 0;
  DWORD size = 8192;
  BYTE level = 0;
  int r = CHXOpenChannel(0, 6, CHX_STREAM_CHANNEL, &size, &h, 0, 0, 0, nullptr, &level);
  if (r != 1) {
    return 10 - r;
  }
  std::vector<uint8_t> data(bytes);
  std::iota(data.begin(), data.end(), seed);
  std::vector<uint8_t> back;
  size_t sent = 0;
  for (int round = 0; round < 20000 && back.size() < bytes; ++round) {
    if (sent < bytes) {
      int n = CHXWrite(h, data.data() + sent, static_cast<int>(std::min<size_t>(2048, bytes - sent)), 0, 0);
      if (n < 0) {
        return 40 - n;
      }
      sent += static_cast<size_t>(n);
    }
    // A blocking read of bytes already on their way: the companion's polls
    // (or the wait's own) bring them. A blocking read that times out loses
    // what it took, so it never asks for more.
    uint8_t buf[2048];
    const size_t inFlight = std::min<size_t>(sent - back.size(), sizeof buf);
    if (inFlight == 0) {
      continue;
    }
    int got = CHXRead(h, buf, static_cast<int>(inFlight), 1, 10000);
    if (got < 0) {
      return 70 - got;
    }
    back.insert(back.end(), buf, buf + got);
  }
  CHXCloseChannel(h);
  return back == data ? 0 : 99;
}

// Tells the companion to close and waits until its window is gone: channels
// of killed processes would keep it running (and holding the test's output).
int closeCompanion() {
  HWND w = vel::chx::companionWindow();
  if (w == 0) {
    return 0;
  }
  PostMessageA(w, WM_CLOSE, 0, 0);
  for (int i = 0; i < 5000 && IsWindow(w); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return IsWindow(w) ? 1 : 0;
}

TEST(LinkProcesses, TwoProcessesShareOnePortThroughTheCompanion) {
  SimulatorProgram sim;
  ASSERT_TRUE(sim.ready());
  Pipe go;
  Child a([&] {
    go.receive();
    return roundTrip(30000, 1);
  });
  Child b([&] {
    go.receive();
    return roundTrip(30000, 77);
  });
  go.send('g');
  go.send('g');
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  Child closer(closeCompanion);
  EXPECT_EQ(closer.wait(), 0);
}

TEST(LinkProcesses, AProcessKilledHoldingALinkMutexDoesNotStopTheOthers) {
  SimulatorProgram sim;
  ASSERT_TRUE(sim.ready());
  // "none": killed holding only its open channel (its port's shared area
  // may go with it).
  for (const char* name : {"none", "PPI_API_MUTEX_LPT1", "READ_API_MUTEX_LPT1", "velchannel_CHXMGDMutex_"}) {
    SCOPED_TRACE(name);
    Pipe held;
    Child holder([&] {
      ChxChannelHandle h = 0;
      DWORD size = 4096;
      BYTE level = 0;
      if (CHXOpenChannel(0, 6, CHX_STREAM_CHANNEL, &size, &h, 0, 0, 0, nullptr, &level) != 1) {
        return 1;
      }
      HANDLE m = std::string(name) == "none" ? nullptr : OpenMutexA(SYNCHRONIZE, FALSE, name);
      if (std::string(name) != "none" && (m == nullptr || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0)) {
        return 2;
      }
      held.send('h');
      ::pause();  // killed here, holding the mutex
      return 0;
    });
    ASSERT_EQ(held.receive(), 'h');
    holder.kill();
    EXPECT_EQ(holder.wait(), -SIGKILL);
    Child user([] { return roundTrip(10000, 5); });
    EXPECT_EQ(user.wait(), 0);
  }
  // The killed processes' channels are found and closed by the polls: the
  // link stops once nobody's channel is left.
  Child poller([] {
    for (int i = 0; i < 3000; ++i) {
      CHXPollChannels2(0, 0);
      vel::chx::LinkState st;
      vel::chx::linkStateOf(0, st);
      if (!st.started && st.channelsUsed == 0) {
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
  });
  EXPECT_EQ(poller.wait(), 0);
  Child closer(closeCompanion);
  EXPECT_EQ(closer.wait(), 0);
}

// The port's last channel closes (the companion program is told to go) and
// a new one opens before the companion reads that: the program stays, and
// the new channel's bytes come back through its polls alone.
TEST(LinkProcesses, AChannelOpenedAsTheLastOneClosesKeepsTheCompanionProgram) {
  // The companion waits behind the port lock this long (read at its load).
  WritePrivateProfileStringA("velchannel", "PPI_MUTEX_TIMEOUT", "5000", "velprofile.INI");
  SimulatorProgram sim;
  ASSERT_TRUE(sim.ready());
  Child user([] {
    DWORD size = 4096;
    BYTE level = 0;
    ChxChannelHandle first = 0;
    if (CHXOpenChannel(0, 6, CHX_STREAM_CHANNEL, &size, &first, 0, 0, 0, nullptr, &level) != 1) {
      return 1;
    }
    const HWND companion = vel::chx::companionWindow();
    HANDLE portLock = OpenMutexA(SYNCHRONIZE, FALSE, "PPI_API_MUTEX_LPT1");
    if (companion == 0 || portLock == nullptr || WaitForSingleObject(portLock, INFINITE) != WAIT_OBJECT_0) {
      return 2;
    }
    // The program polls behind the lock; the close waits in its queue.
    PostMessageA(companion, WM_CHX_POLLNOW, 0, 0);
    CHXCloseChannel(first);
    ChxChannelHandle second = 0;
    const int opened = CHXOpenChannel(0, 6, CHX_STREAM_CHANNEL, &size, &second, 0, 0, 0, nullptr, &level);
    ReleaseMutex(portLock);
    CloseHandle(portLock);
    if (opened != 1) {
      return 3;
    }
    std::vector<uint8_t> data(300);
    std::iota(data.begin(), data.end(), uint8_t{3});
    if (CHXWrite(second, data.data(), static_cast<int>(data.size()), 0, 0) != static_cast<int>(data.size())) {
      return 4;
    }
    std::vector<uint8_t> back(data.size());
    size_t got = 0;
    for (int i = 0; i < 3000 && got < back.size(); ++i) {
      const int r = CHXRead(second, back.data() + got, static_cast<int>(back.size() - got), 0, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const bool same = back == data;
    const bool stayed = vel::chx::companionWindow() == companion && IsWindow(companion);
    CHXCloseChannel(second);
    return same ? (stayed ? 0 : 6) : 5;
  });
  EXPECT_EQ(user.wait(), 0);
  Child closer(closeCompanion);
  EXPECT_EQ(closer.wait(), 0);
}

} // namespace
