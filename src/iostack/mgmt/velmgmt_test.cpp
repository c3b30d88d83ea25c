// The management manager against the simulator's agent: requests and
// replies, traps to window and callback clients, the trap cache, the client
// table, and faults (lost replies, stale replies, a lost link).
#include "velmgmt/velmgmt.h"

#include "mgmt_fixture.h"

#include "platform/kernel_objects.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace vel::dsq::testing {
namespace {

using namespace vel::sim;

// The buffer starts at zero, so a get that writes nothing yields 0, the same as a real zero.
// Callers that must tell the two apart pass `rc`, which takes the manager's result: 4, the value's
// length, on success or a negative code.
int32_t getNumber(WORD client, const char* dotted, int* rc = nullptr) {
  const auto id = oid(dotted);
  BYTE buffer[4] = {};
  BYTE type = 0;
  int length = 0;
  const int r = DSQGetObjectValue(client, id.data(), static_cast<int>(id.size()), buffer, 4, &type, &length);
  if (rc != nullptr) {
    *rc = r;
  }
  int32_t v = 0;
  std::memcpy(&v, buffer, 4);
  return v;
}

// Sends the four bytes of `value` as they lie in memory and returns the manager's result
// unchanged. `echo` takes the reply buffer even after a failure, so it means something only when
// the result is 1.
int setNumber(WORD client, const char* dotted, int32_t value, BYTE type, int32_t* echo = nullptr) {
  const auto id = oid(dotted);
  BYTE reply[4] = {};
  int length = 0;
  const int r = DSQSetObjectValue(client, id.data(), static_cast<int>(id.size()), reinterpret_cast<BYTE*>(&value), type,
                                  4, reply, 4, &length);
  if (echo != nullptr) {
    std::memcpy(echo, reply, 4);
  }
  return r;
}

TEST_F(Manager, GetAndSetObjectsOfThePrinter) {
  const WORD c = registerClient();
  ASSERT_NE(c, 0);
  struct Row {
    const char* id;
    int32_t value;
  } gets[] = {{objects::kBusy, 0}, {objects::kPower, 1}, {objects::kPenState, 3}, {objects::kBlackLevel, 80},
              {objects::kColourLevel, 65}};
  // Each value is checked together with its length, since kBusy is 0 and a failed get would look
  // the same by value alone.
  for (const Row& r : gets) {
    SCOPED_TRACE(r.id);
    int rc = 0;
    EXPECT_EQ(getNumber(c, r.id, &rc), r.value);
    EXPECT_EQ(rc, 4);
  }
  // A text with its symbol set.
  const auto model = oid(objects::kModelText);
  BYTE text[64] = {};
  BYTE type = 0;
  int length = 0;
  // The length counts the two symbol set bytes in front of the text: 2 + 11 characters = 13. The
  // comparison below therefore starts at offset 2.
  ASSERT_EQ(DSQGetObjectValue(c, model.data(), static_cast<int>(model.size()), text, 64, &type, &length), 13);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text) + 2, 11), "v11.1-RV310");

  struct SetRow {
    const char* what;
    const char* id;
    int32_t value;
    BYTE type;
    int result;
  } sets[] = {
      {"maintenance level", objects::kMaintenance, 200, 1, 1},
      {"alignment value, signed", objects::kAlignA, -3, 2, 1},
      {"read-only object: status 0x84", objects::kBusy, 1, 8, DSQ_STATUS_84},
      {"no such object: status 0x80", "1.9.9", 1, 1, DSQ_STATUS_80},
      {"integer of type 7 is refused", objects::kMaintenance, 1, 7, DSQ_BAD_ARGUMENT},
  };
  // One loop covers accepted and refused sets. The echo is compared for accepted ones only,
  // because a refused set need not return a value.
  for (const SetRow& r : sets) {
    SCOPED_TRACE(r.what);
    int32_t echo = 0;
    EXPECT_EQ(setNumber(c, r.id, r.value, r.type, &echo), r.result);
    if (r.result == 1) {
      EXPECT_EQ(echo, r.value);
    }
  }
  // Asks the agent itself rather than the manager, so the check does not rest on the echoed reply.
  // It also shows that the sign of -3 survived the trip.
  int32_t now = 0;
  agent([&](MgmtAgent& a) { now = static_cast<int32_t>(a.number(objects::kAlignA)); });
  EXPECT_EQ(now, -3);
}

// Each identifier returned becomes the next question, starting from {1}, until the manager answers
// with a negative code.
TEST_F(Manager, GetNextWalksEveryObject) {
  const WORD c = registerClient();
  size_t objectsOnPrinter = 0;
  std::vector<BYTE> id = {1};
  size_t walked = 0;
  while (true) {
    // Twelve bytes hold the longest identifier the manager allows (kDsqMaxIdentifier).
    BYTE next[12];
    int nextLength = 0;
    BYTE value[64];
    BYTE type = 0;
    const int rc = getNextObject(c, id.data(), static_cast<int>(id.size()), next, &nextLength, value, 64, &type);
    if (rc < 0) {
      EXPECT_EQ(rc, DSQ_STATUS_80);  // past the last object
      break;
    }
    ASSERT_GT(nextLength, 0);
    id.assign(next, next + nextLength);
    ++walked;
    // Ends the walk if the identifiers ever stopped advancing, which would otherwise loop for
    // ever.
    ASSERT_LT(walked, 100u);
  }
  // Counts the GET_NEXT requests the agent received, not its objects. The last request finds
  // nothing, so 34 objects take 35 requests, hence `walked + 1` below.
  agent([&](MgmtAgent& a) { objectsOnPrinter = a.requestsSeen(0x01); });
  EXPECT_EQ(objectsOnPrinter, walked + 1);
  EXPECT_EQ(walked, 34u);  // every object of the tables
}

TEST_F(Manager, TrapsReachAWindowClientOncePerBatch) {
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(window, 0);
  const WORD c = registerClient(window, 1500);
  const auto status = oid(objects::kStatus);
  ASSERT_EQ(DSQEnableNotification(c, status.data(), static_cast<int>(status.size()), 0x1234), 1);
  bool enabled = false;
  // The agent's own flag shows that the enable went through to the printer and was not merely
  // noted in the manager.
  agent([&](MgmtAgent& a) { enabled = a.trapEnabled(objects::kStatus); });
  EXPECT_TRUE(enabled);
  // Two changes before the client reads: one message, the latest value.
  agent([](MgmtAgent& a) {
    a.setNumber(objects::kStatus, kStatusDoorOpen);
    a.setNumber(objects::kStatus, kStatusDoorOpen | kStatusPaperOut);
  });
  int messages = 0;
  // Takes only message 1500 of this window and keeps a running total, so it can be called again
  // later to pick up stragglers. It returns true once at least one message has come.
  auto count = [&] {
    MSG msg{};
    while (PeekMessageA(&msg, window, 1500, 1500, PM_REMOVE)) {
      ++messages;
      EXPECT_EQ(msg.lParam & 0xFFFF, DSQ_EVENT_TRAP);
    }
    return messages > 0;
  };
  // Only this window's message is taken here (pumpUntil would dispatch it).
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(waitFor(count));
  uint32_t replies = 0;
  // Two trap replies mean that both changes have been answered. Only then, after a short grace
  // time, can a total of one message show that the second change was not announced separately.
  ASSERT_TRUE(waitFor([&] {
    agent([&](MgmtAgent& a) { replies = a.trapRepliesSeen(); });
    return replies >= 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  count();
  EXPECT_EQ(messages, 1);
  WORD value = 0;
  BYTE buffer[4] = {};
  int length = 0;
  BYTE type = 0;
  // The first read returns 1 and hands back the client's own value 0x1234 from the enable, with
  // the newer status. The second read returns 0: two changes of one object left a single entry to
  // read.
  ASSERT_EQ(DSQReadTrap(c, &value, buffer, 4, &length, &type), 1);
  EXPECT_EQ(value, 0x1234);
  uint32_t v = 0;
  std::memcpy(&v, buffer, 4);
  EXPECT_EQ(v, kStatusDoorOpen | kStatusPaperOut);
  EXPECT_EQ(DSQReadTrap(c, &value, buffer, 4, &length, &type), 0);
  // A watched object is answered from the cache, without traffic.
  uint32_t getsBefore = 0, getsAfter = 0;
  // The agent's count of get requests before and after the read tells a cached answer from one
  // fetched over the link.
  agent([&](MgmtAgent& a) { getsBefore = a.requestsSeen(0x00); });
  EXPECT_EQ(static_cast<uint32_t>(getNumber(c, objects::kStatus)), kStatusDoorOpen | kStatusPaperOut);
  agent([&](MgmtAgent& a) { getsAfter = a.requestsSeen(0x00); });
  EXPECT_EQ(getsAfter, getsBefore);
  DestroyWindow(window);
}

// A DsqCallback gets no context pointer, so the callback leaves its findings in globals. The test
// resets the counter before it registers.
int g_callbacks = 0;
DWORD g_callbackLParam = 0;
void onTrap(WORD, DWORD lParam) {
  ++g_callbacks;
  g_callbackLParam = lParam;
}

TEST_F(Manager, CallbackClientsAreCalledInTheirOwnThread) {
  g_callbacks = 0;
  const WORD c = registerClient(0, 0, &onTrap);
  const auto pages = oid(objects::kPagesPrinted);
  ASSERT_EQ(DSQEnableNotification(c, pages.data(), static_cast<int>(pages.size()), 7), 1);
  agent([](MgmtAgent& a) { a.endPage(); });
  // The callback is reached through a window message of this thread, so the thread has to pump
  // while it waits; a plain sleep would never see the call.
  ASSERT_TRUE(pumpUntil([] { return g_callbacks > 0; }));
  // The high word names the client and the low word the event: client 1 with a trap gives
  // 0x00010000.
  EXPECT_EQ(g_callbackLParam, static_cast<DWORD>(c) << 16 | DSQ_EVENT_TRAP);
  // A message naming another record is not this relay window's: ignored.
  HWND relay = 0;
  // Looks for the relay window by class, process and thread, since companion threads of the same
  // process can own windows too. The lambda captures nothing, so the result travels through the
  // LPARAM; FALSE stops the search at the first match.
  EnumWindows(
      [](HWND w, LPARAM out) {
        char name[64] = {};
        GetClassNameA(w, name, 64);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (std::string(name) == "velmgmt_WndClass" && pid == GetCurrentProcessId() &&
            GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) {
          *reinterpret_cast<HWND*>(out) = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&relay));
  ASSERT_NE(relay, 0);
  const int before = g_callbacks;
  // The high word names record 3, while this test registered a single client. The pump below has a
  // condition that is never met, so it runs its full 20 rounds and gives the message time to be
  // dispatched.
  PostMessageA(relay, WM_DSQ_CALLBACK, 0, static_cast<LPARAM>(3u << 16));
  pumpUntil([] { return false; }, 20);
  EXPECT_EQ(g_callbacks, before);
}

// Two clients watch one object, and the agent's request counts show which calls reach the printer:
// the first enable and the last disable.
TEST_F(Manager, TheLastDisableAsksThePrinterToStop) {
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  const WORD a = registerClient(window, 1500);
  const WORD b = registerClient(window, 1501);
  const auto id = oid(objects::kPensEmpty);
  const int n = static_cast<int>(id.size());
  ASSERT_EQ(DSQEnableNotification(a, id.data(), n, 1), 1);
  ASSERT_EQ(DSQEnableNotification(b, id.data(), n, 2), 1);
  uint32_t enables = 0, disables = 0;
  agent([&](MgmtAgent& ag) { enables = ag.requestsSeen(0x05); });
  EXPECT_EQ(enables, 1u);  // the second rides on the first
  // The result is 1 while the other client still watches the object. The last disable below
  // returns 0 and sends the request.
  EXPECT_EQ(DSQDisableNotification(a, id.data(), n), 1);
  agent([&](MgmtAgent& ag) { disables = ag.requestsSeen(0x06); });
  EXPECT_EQ(disables, 0u);
  EXPECT_EQ(DSQDisableNotification(b, id.data(), n), 0);
  agent([&](MgmtAgent& ag) { disables = ag.requestsSeen(0x06); });
  EXPECT_EQ(disables, 1u);
  // A client without a window cannot be told.
  const WORD silent = registerClient();
  EXPECT_EQ(DSQEnableNotification(silent, id.data(), n, 3), DSQ_NO_NOTIFICATIONS);
  DestroyWindow(window);
}

TEST_F(Manager, ArgumentsAndTheClientTable) {
  WORD handles[7] = {};
  for (WORD& h : handles) {
    h = registerClient();
  }
  // Handles count up from 1 in order of registration, so the seventh is 7.
  EXPECT_EQ(handles[6], 7);  // the table grew by one
  const auto id = oid(objects::kBusy);
  BYTE buffer[4];
  BYTE type = 0;
  int length = 0;
  // One byte more than kDsqMaxIdentifier allows.
  const BYTE longId[13] = {1};
  EXPECT_EQ(DSQGetObjectValue(99, id.data(), 4, buffer, 4, &type, &length), DSQ_BAD_ARGUMENT);
  EXPECT_EQ(DSQGetObjectValue(handles[0], longId, 13, buffer, 4, &type, &length), DSQ_BAD_ARGUMENT);
  EXPECT_EQ(DSQGetObjectValue(handles[0], id.data(), 4, buffer, 0, &type, &length), DSQ_BAD_ARGUMENT);
  // Starts at 1 so that the zero checked below proves the failed registration cleared it.
  WORD out = 1;
  EXPECT_EQ(DSQRegister(3, 0, 0, nullptr, &out), DSQ_BAD_ARGUMENT);
  EXPECT_EQ(out, 0);
  // Also drops the handle from the fixture's list. The number is given out again below, and the
  // tear-down should release it once.
  unregisterClient(handles[2]);
  EXPECT_EQ(DSQGetObjectValue(handles[2], id.data(), 4, buffer, 4, &type, &length), DSQ_BAD_ARGUMENT);
  EXPECT_EQ(registerClient(), handles[2]);  // a free record is reused
}

TEST_F(Manager, ALostReplyTimesOutAndAStaleOneAnswersNothing) {
  // Shortens the reply wait from the fixture's 5000 ms before the request is made, so the lost
  // reply costs only 200 ms.
  Timing t = timing();
  t.replyWaitMs = 200;
  setTiming(t);
  const WORD c = registerClient();
  agent([](MgmtAgent& a) { a.dropReplies(1); });
  int rc = 0;
  getNumber(c, objects::kBlackLevel, &rc);
  EXPECT_EQ(rc, DSQ_TIME_OUT);
  // A reply nobody asked for (another object's, as a late one would be)
  // arrives just before the next request: the request gets its own.
  std::vector<uint8_t> stale = {0x80, 0x00, 0x00, 0x05, 1, 1, 2, 2, 1, 0x20, 0x01, 0x63};
  agent([&](MgmtAgent&) {
    const auto ch = link->channels();
    for (const auto& [hs, chan] : ch) {
      // Peripheral socket 1 is the management channel that all clients of the port share, so the
      // stale packet arrives where real replies do.
      if (chan.periSocket == 1) {
        link->sendData(hs, 1, stale, 1);
      }
    }
  });
  // Lets the stale packet arrive before the next request goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(getNumber(c, objects::kColourLevel, &rc), 65);
  EXPECT_EQ(rc, 4);
}

TEST_F(Manager, PrinterSwitchedOffMidRequest) {
  const WORD c = registerClient();
  agent([](MgmtAgent& a) { a.dropReplies(1); });
  int rc = 0;
  // The get blocks until it has a result, so it runs on its own thread while this one pulls the
  // cable. `rc` is read only after the join.
  std::thread asker([&] { getNumber(c, objects::kBlackLevel, &rc); });
  uint32_t seen = 0;
  // The cable may be pulled only once the agent has seen the request; earlier, the test would meet
  // a link lost before the request instead of during it.
  for (int i = 0; i < 3000 && seen == 0; ++i) {
    agent([&](MgmtAgent& a) { seen = a.requestsSeen(0x00); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(seen, 1u);
  printer->setCablePulled(true);
  asker.join();
  // The waiting request ends with the lost link, without waiting out its
  // time limit; the client is detached.
  EXPECT_EQ(rc, DSQ_LINK_LOST);
  printer->setCablePulled(false);
}

// The port's last client leaves (its channel closes and the companion is
// told to go) and a new client registers before the companion reads that:
// the manager stays and answers the new client.
TEST_F(Manager, AClientRegisteredAsTheLastOneLeavesIsServed) {
  WritePrivateProfileStringA("velchannel", "PPI_MUTEX_TIMEOUT", "5000", "velprofile.INI");
  const WORD first = registerClient();
  int rc = 0;
  EXPECT_EQ(getNumber(first, objects::kBlackLevel, &rc), 80);
  // Kept for the last check: the same window at the end means that the companion stayed and was
  // not replaced by a new one.
  const HWND companion = vel::shadow::companionWindow();
  ASSERT_NE(companion, 0);
  WORD second = 0;
  {
    // The companion waits behind the link's lock of LPT1 in a poll, so the
    // close waits in its queue.
    HANDLE portLock = OpenMutexA(SYNCHRONIZE, FALSE, "PPI_API_MUTEX_LPT1");
    ASSERT_NE(portLock, nullptr);
    ASSERT_EQ(WaitForSingleObject(portLock, INFINITE), WAIT_OBJECT_0);
    // The order matters: the poll is posted while the lock is held, then the first client leaves,
    // then the second registers. Releasing the lock earlier would let the companion read its close
    // before the new client exists.
    PostMessageA(companion, WM_CHX_POLLNOW, 0, 0);
    unregisterClient(first);
    second = registerClient();
    ReleaseMutex(portLock);
    CloseHandle(portLock);
  }
  ASSERT_NE(second, 0);
  EXPECT_EQ(getNumber(second, objects::kColourLevel, &rc), 65);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(vel::shadow::companionWindow(), companion);
}

} // namespace
} // namespace vel::dsq::testing
