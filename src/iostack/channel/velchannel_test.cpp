// Tests of the link against the simulated printer in this process: link
// start and the exact command packets, channels opened and closed, credit
// both ways, the management and loop-back sockets, the device ID.
#include "link_fixture.h"

#include "channel_internal.h"

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/kernel_objects.h"

#include <numeric>

namespace vel::chx::testing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST_F(Link, StartOpenAndCloseSpeakTheProtocolsBytes) {
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h), 1);
  EXPECT_EQ(h, 0x0080);  // port 0, host socket 128
  EXPECT_EQ(given, 8192u);
  auto sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Bytes{0, 0, 0, 8, 0, 0, 0x00, 3}));                              // INIT revision 3
  EXPECT_EQ(sent[1], (Bytes{0, 0, 0, 13, 0, 0, 0x07, 6, 0x04, 0x08, 0x04, 0x06, 0}));  // 1026+6, 1024+6, level 0
  EXPECT_EQ(sent[2], (Bytes{0, 0, 0, 11, 0, 0, 0x01, 0x80, 6, 0, 8}));                 // 8192 / 1024 credits
  LinkState s = state();
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.peerRevision, 3);
  EXPECT_EQ(s.channelsUsed, 1);
  EXPECT_EQ(s.lastCommand, kNoCommand);
  EXPECT_EQ(printer->ecpAddress(), 0x4D);
  ASSERT_EQ(link->channels().count(0x80), 1u);

  ASSERT_EQ(CHXCloseChannel(h), 1);
  forget(h);
  sent = commands(3);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Bytes{0, 0, 0, 9, 0, 0, 0x02, 0x80, 6}));  // CLOSE_CHANNEL
  EXPECT_EQ(sent[1], (Bytes{0, 0, 0, 7, 0, 0, 0x08}));           // EXIT: the last channel went
  EXPECT_FALSE(state().started);
  EXPECT_EQ(CHXRead(h, nullptr, 0, 0, 0), CHX_INVALID_HANDLE);
  // The next open starts the link again.
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 1024, h), 1);
  EXPECT_TRUE(state().started);
}

TEST_F(Link, RingSizesCreditsAndSlots) {
  struct Case {
    const char* name;
    BYTE type;
    DWORD asked;
    DWORD given;
    uint16_t credit;  // offered in OPEN_CHANNEL
  } cases[] = {
      {"stream without ring", CHX_STREAM_CHANNEL, 0, 0, 0},
      {"stream of 100 bytes gets one packet", CHX_STREAM_CHANNEL, 100, 1024, 1},
      {"stream of 8192 bytes", CHX_STREAM_CHANNEL, 8192, 8192, 8},
      {"packet channel without size", CHX_PACKET_CHANNEL, 0, 0, 0},
      {"packet channel with size", CHX_PACKET_CHANNEL, 5000, 1024, 1},
  };
  std::vector<ChxChannelHandle> handles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChxChannelHandle h = 0;
    size_t before = commands().size();
    ASSERT_EQ(open(6, c.type, c.asked, h), 1);
    EXPECT_EQ(given, c.given);
    Bytes openPacket = commands(before).back();
    EXPECT_EQ(vel::loadBE16(openPacket.data() + 9), c.credit);
    handles.push_back(h);
  }
  // The ring-less stream reads give -11.
  uint8_t b[4];
  EXPECT_EQ(CHXRead(handles[0], b, 4, 0, 0), CHX_NO_RING);
  // A freed slot is taken again, lowest first.
  ASSERT_EQ(CHXCloseChannel(handles[1]), 1);
  forget(handles[1]);
  ChxChannelHandle again = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 1024, again), 1);
  EXPECT_EQ(again, handles[1]);
  EXPECT_EQ(state().channelsAllocated, 5);
}

TEST_F(Link, LoopBackCarriesBytesBothWaysUnderCredit) {
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h), 1);
  EXPECT_EQ(CHXWrite(h, nullptr, 0, 0, 0), 8 * 1026);  // the printer's opening credit
  Bytes data(20000);
  std::iota(data.begin(), data.end(), 0);
  Bytes back;
  size_t sent = 0;
  for (int round = 0; round < 2000 && back.size() < data.size(); ++round) {
    if (sent < data.size()) {
      int n = CHXWrite(h, data.data() + sent, static_cast<int>(std::min<size_t>(4096, data.size() - sent)), 0, 0);
      ASSERT_GE(n, 0);
      sent += static_cast<size_t>(n);
    }
    CHXPollChannels2(0, 0);
    uint8_t buf[4096];
    int got = CHXRead(h, buf, sizeof buf, 0, 0);
    ASSERT_GE(got, 0);
    back.insert(back.end(), buf, buf + got);
  }
  EXPECT_EQ(back, data);
  DWORD s0[2] = {};
  DWORD s1[2] = {};
  DWORD s2[2] = {};
  ASSERT_EQ(CHXRetrievePollStats(0, s0, s1, s2), 1);
  EXPECT_GT(s0[0], 0u);  // packets read by the polls of slot 0
}

TEST_F(Link, AWriteStopsWhereTheCreditEnds) {
  link = vel::sim::ChxPeripheral::install(*printer, {3, 0, 0, 1, 0});  // one credit at open
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(2, CHX_STREAM_CHANNEL, 1024, h), 1);
  link->setGrantCredit(false);  // a printer that stops granting credit
  Bytes data(2000, 0x5A);
  EXPECT_EQ(CHXWrite(h, data.data(), 2000, 0, 0), 1026);  // one chunk
  // No credit now: a request goes out and brings none; nothing is sent.
  EXPECT_EQ(CHXWrite(h, data.data(), 974, 0, 0), 0);
  auto last = commands().back();
  EXPECT_EQ(last, (Bytes{0, 0, 0, 11, 0, 0, 0x04, 0x80, 2, 0xFF, 0xFF}));  // CREDIT_REQUEST for 0xFFFF
  // Credit from the printer on its own: answered, and the write goes on.
  link->sendCredit(0x80, 2, 3);
  ASSERT_TRUE(pollUntil([&] { return CHXWrite(h, nullptr, 0, 0, 0) == 3 * 1026; }));
  EXPECT_EQ(CHXWrite(h, data.data(), 974, 0, 0), 974);
  EXPECT_EQ(link->bytesOnSocket(2), 2000u);
}

TEST_F(Link, TheManagementSocketAnswersPackets) {
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(1, CHX_PACKET_CHANNEL, 1024, h), 1);
  EXPECT_EQ(given, 1024u);
  // The agent's answer to a trap registration of the status object: the
  // reply code, status 0, the identifier and the object's value (0, empty).
  const uint8_t request[] = {0x05, 0x00, 0x05, 1, 4, 1, 2, 1};
  ASSERT_EQ(CHXWrite(h, request, sizeof request, 0, 0), 8);
  ASSERT_TRUE(pollUntil([&] { return CHXRead(h, nullptr, 0, 0, 0) > 0; }));
  uint8_t tiny[1];
  EXPECT_EQ(CHXRead(h, tiny, 1, 0, 0), CHX_BUFFER_TOO_SMALL);  // the packet stays
  uint8_t answer[64];
  ASSERT_EQ(CHXRead(h, answer, sizeof answer, 0, 0), 11);
  EXPECT_EQ(answer[0], 0x85);
  EXPECT_EQ(answer[1], 0);
  EXPECT_EQ(CHXRead(h, answer, sizeof answer, 0, 0), CHX_NO_PACKET);
  const uint8_t tooLong[1100] = {};
  EXPECT_EQ(CHXWrite(h, tooLong, sizeof tooLong, 0, 0), CHX_BAD_LENGTH);
}

TEST_F(Link, DeviceIdAndItsCommandSet) {
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 1024, h), 1);
  char id[300];
  ASSERT_EQ(CHXGetDeviceId(0, id, sizeof id), 1);
  EXPECT_EQ(std::string(id), vel::sim::DeviceIdentity{}.text());
  EXPECT_EQ(CHXGetDeviceId(0, id, 10), CHX_BUFFER_TOO_SMALL);
  EXPECT_EQ(CHXCompareDevID(0, "CMD", "COMMAND SET", "PCL"), 0);
  EXPECT_EQ(CHXCompareDevID(0, "CMD", "COMMAND SET", "ESCP"), CHX_VALUE_NOT_LISTED);
  EXPECT_EQ(CHXCompareDevID(0, "MDL", "MODEL", "v11.1-RV310/320/330 Series"), 0);
  EXPECT_EQ(CHXCompareDevID(3, "CMD", "CMD", "PCL"), CHX_BAD_PORT);
  ChxSocketInfo info{};
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(CHXGetSocketInfo(0, 6, &info, 5), 1);
  EXPECT_EQ(info.bSocket, 6);
  EXPECT_EQ(info.bOwnRevision, 3);
  EXPECT_EQ(info.bPeerRevision, 3);
  EXPECT_EQ(info.bUnused1, 0xEE);
  EXPECT_EQ(info.wHtoPPacketSize, 0xEEEE);  // outside the given size
  ASSERT_EQ(CHXGetSocketInfo(0, 6, &info, 10), 1);
  EXPECT_EQ(info.wHtoPPacketSize, 1026);
  EXPECT_EQ(info.wPtoHPacketSize, 1024);
  EXPECT_EQ(info.bUnused2, 0xEE);
}

TEST(ParseIdString, ItemsAreComparedExactlyAndTheFirstMatchingFieldDecides) {
  struct Case {
    const char* text;
    bool listed;
  } cases[] = {
      {"MFG:Q;CMD:PCL,CHX,PJL;", true},
      {"COMMAND SET:CHX;", true},
      {"CMD:PCL, CHX;", false},  // the item holds a space
      {"CMD:PCL;CMD:CHX;", false},  // the first CMD field decides
      {"CMD:CHX", false},           // no ';' ends the value
      {"MDL:CHX;", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIdString(c.text, "CMD", "COMMAND SET", "CHX"), c.listed);
  }
}

// Holds the link's lock of LPT1 and has the companion poll, so the
// companion waits behind the lock and a close posted to it meanwhile waits
// in its queue. Needs a long PPI_MUTEX_TIMEOUT (set before the link loads).
class CompanionHeld {
public:
  explicit CompanionHeld(HWND companion) : m_lock(OpenMutexA(SYNCHRONIZE, FALSE, "PPI_API_MUTEX_LPT1")) {
    if (m_lock != nullptr && WaitForSingleObject(m_lock, INFINITE) == WAIT_OBJECT_0) {
      held = PostMessageA(companion, WM_CHX_POLLNOW, 0, 0) != 0;
    }
  }
  ~CompanionHeld() {
    if (held) {
      ReleaseMutex(m_lock);
    }
    if (m_lock != nullptr) {
      CloseHandle(m_lock);
    }
  }
  bool held = false;

private:
  HANDLE m_lock;
};

// The port's last channel closes (the companion is told to go) and a new
// one opens before the companion reads that: the companion stays, and the
// new channel's bytes come back through its polls alone.
TEST_F(Link, AChannelOpenedAsTheLastOneClosesKeepsTheCompanion) {
  setting("PPI_MUTEX_TIMEOUT", 5000);
  ChxChannelHandle first = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 4096, first), 1);
  const HWND companion = companionWindow();
  ASSERT_NE(companion, 0);
  ChxChannelHandle second = 0;
  {
    CompanionHeld hold(companion);
    ASSERT_TRUE(hold.held);
    ASSERT_EQ(CHXCloseChannel(first), 1);
    forget(first);
    ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 4096, second), 1);
  }
  Bytes data(300);
  std::iota(data.begin(), data.end(), uint8_t{9});
  ASSERT_EQ(CHXWrite(second, data.data(), static_cast<int>(data.size()), 0, 0), static_cast<int>(data.size()));
  Bytes back(data.size());
  size_t got = 0;
  for (int i = 0; i < 3000 && got < back.size(); ++i) {
    const int r = CHXRead(second, back.data() + got, static_cast<int>(back.size() - got), 0, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(companionWindow(), companion);
  EXPECT_TRUE(IsWindow(companion));
}

} // namespace
} // namespace vel::chx::testing
