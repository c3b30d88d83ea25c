// The link against a printer that misbehaves: every injected fault, what
// the host answers (the ERROR packet), and the recovery (the link reset and
// a later open that works again). Time-outs run on the virtual clock.
#include "link_fixture.h"

#include "channel_internal.h"

#include "platform/byte_order.h"
#include "platform/clock.h"

namespace vel::chx::testing {
namespace {

using vel::sim::LinkFault;
using Bytes = std::vector<uint8_t>;

// A window of this thread that collects what is posted to it.
struct Mailbox {
  static constexpr UINT kNotify = WM_USER + 7;
  HWND hwnd = 0;
  Mailbox() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "LinkTestMailbox";
    RegisterClassA(&wc);
    hwnd = CreateWindowExA(0, "LinkTestMailbox", "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  }
  ~Mailbox() { DestroyWindow(hwnd); }
  // The events (low words) of the notifications waiting.
  std::vector<WORD> events() {
    std::vector<WORD> out;
    MSG m{};
    while (PeekMessageA(&m, hwnd, 0, 0, PM_REMOVE)) {
      if (m.message == kNotify) {
        out.push_back(static_cast<WORD>(m.lParam & 0xFFFF));
      }
    }
    return out;
  }
};

// A companion that never polls: the test polls itself, and nothing else
// reads the port while the rows run.
struct QuietCompanion {
  HWND hwnd = 0;
  static LRESULT proc(HWND, UINT, WPARAM, LPARAM) { return 0; }
  QuietCompanion() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = "LinkTestQuietCompanion";
    RegisterClassA(&wc);
    hwnd = CreateWindowExA(0, "LinkTestQuietCompanion", "", WS_OVERLAPPED, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    EXPECT_TRUE(CHXSetup(hwnd));
  }
  ~QuietCompanion() {
    CHXCleanup();
    DestroyWindow(hwnd);
  }
};

TEST_F(Link, InjectedFaultsAtTheStartAndTheirRecovery) {
  vel::platform::ScopedVirtualClock clock;
  QuietCompanion companion;
  struct Case {
    const char* name;
    LinkFault fault;
    uint32_t count;
    uint64_t delayMs;
    int result;
    uint8_t errorSent;  // 0xFF: none
  } cases[] = {
      {"no INIT reply", LinkFault::NoReply, 2, 0, CHX_LINK_NOT_STARTED, 0xFF},
      {"late INIT reply within the time-out", LinkFault::LateReply, 1, 500, 1, 0xFF},
      {"a reply split by a short gap", LinkFault::SplitReply, 1, 50, 1, 0xFF},
      {"a reply split by more than the inter-packet time-out", LinkFault::SplitReply, 2, 400, CHX_LINK_NOT_STARTED, 6},
      {"an INIT reply one byte too long", LinkFault::BadLength, 2, 0, CHX_LINK_NOT_STARTED, 0},
      {"a header length under 6", LinkFault::ShortHeader, 2, 0, CHX_LINK_NOT_STARTED, 0},
      {"INIT refused", LinkFault::Refuse, 2, 0, CHX_LINK_NOT_STARTED, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link->clearFaults();
    link->injectFault(c.fault, c.count, c.delayMs);
    ChxChannelHandle h = 0;
    const size_t before = link->commandsFromHost().size();
    EXPECT_EQ(open(6, CHX_STREAM_CHANNEL, 1024, h), c.result);
    EXPECT_EQ(state().started, c.result == 1);
    Bytes error;  // the first ERROR the host sent
    for (const auto& cmd : commands(before)) {
      if (error.empty() && cmd.size() == 8 && cmd[6] == 0x7F) {
        error = cmd;
      }
    }
    if (c.errorSent == 0xFF) {
      EXPECT_TRUE(error.empty()) << "ERROR " << (error.empty() ? -1 : error[7]);
    } else {
      EXPECT_EQ(error, (Bytes{0, 0, 0, 8, 0, 0, 0x7F, c.errorSent}));
    }
    // Recovery: once the late bytes are gone, the next open starts the link
    // afresh.
    clock->advanceMs(1000);
    printer->discardToHost();
    link->clearFaults();
    if (c.result != 1) {
      ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 1024, h), 1);
    }
    ASSERT_EQ(CHXCloseChannel(h), 1);
    forget(h);
    EXPECT_FALSE(state().started);
  }
}

TEST_F(Link, RefusalsOfASocketAndAChannel) {
  vel::platform::ScopedVirtualClock clock;
  QuietCompanion companion;
  ChxChannelHandle h = 0;
  EXPECT_EQ(open(9, CHX_STREAM_CHANNEL, 1024, h), CHX_SOCKET_NOT_CONFIGURED);  // no such socket
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 1024, h), 1);
  link->injectFault(LinkFault::Refuse);
  ChxChannelHandle refused = 0;
  EXPECT_EQ(open(6, CHX_PACKET_CHANNEL, 0, refused), CHX_NO_CHANNEL);  // COMMAND_CHANNEL_MAXXED_OUT
  EXPECT_EQ(state().channelsUsed, 1);
  link->injectFault(LinkFault::NoReply);
  EXPECT_EQ(open(6, CHX_PACKET_CHANNEL, 0, refused), CHX_OPEN_FAILED);  // no OPEN reply: the link is reset
  EXPECT_FALSE(state().started);
  EXPECT_EQ(CHXRead(h, nullptr, 0, 0, 0), CHX_INVALID_HANDLE);
  forget(h);
}

TEST_F(Link, BrokenPacketsFromThePrinterResetTheLink) {
  vel::platform::ScopedVirtualClock clock;
  QuietCompanion companion;
  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t error;
  } cases[] = {
      {"a command body of 65 bytes", [] {
         Bytes b(6 + 65, 0);
         vel::storeBE16(b.data() + 2, 71);
         b[6] = 0x03;
         return b;
       }(),
       0},
      {"a header length of 4", Bytes{0x80, 6, 0, 4, 0, 0}, 0},
      {"data for a host socket without a channel", Bytes{0x90, 6, 0, 8, 0, 0, 1, 2}, 7},
      {"data from another peripheral socket", Bytes{0x80, 1, 0, 8, 0, 0, 1, 2}, 7},
      {"a header cut short", Bytes{0x80, 6, 0}, 6},
      {"a reply that answers nothing", Bytes{0, 0, 0, 8, 0, 0, 0x82, 0}, 2},
      {"a CREDIT of the wrong length", Bytes{0, 0, 0, 10, 0, 0, 0x03, 0x80, 6, 0}, 0},
      {"a credit past 65,535", Bytes{0, 0, 0, 11, 0, 0, 0x03, 0x80, 6, 0xFF, 0xFF}, 3},
  };
  Mailbox mail;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChxChannelHandle h = 0;
    ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h, mail.hwnd, Mailbox::kNotify), 1);
    mail.events();
    size_t before = link->commandsFromHost().size();
    link->sendRaw(c.bytes);
    pollUntil([&] { return !state().started; }, 400);
    EXPECT_FALSE(state().started);
    auto sent = commands(before);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Bytes{0, 0, 0, 8, 0, 0, 0x7F, c.error}));
    // The client hears of it; its handle is gone.
    auto events = mail.events();
    EXPECT_NE(std::find(events.begin(), events.end(), CHX_DISCONNECT), events.end());
    EXPECT_EQ(CHXWrite(h, nullptr, 0, 0, 0), CHX_INVALID_HANDLE);
    forget(h);
    printer->discardToHost();  // what the host did not read
    clock->advanceMs(1000);
  }
}

TEST_F(Link, RequestsFromThePrinterAreAnswered) {
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h), 1);
  const int credit = CHXWrite(h, nullptr, 0, 0, 0) / 1026;
  size_t before = link->commandsFromHost().size();
  link->sendCreditRequest(0x80, 6, 5);
  link->sendDebit(0x80, 6, 3);
  link->sendDebit(0x80, 1, 3);  // another socket: no channel matches
  const uint8_t emptyWithCredit[] = {0x80, 6, 0, 6, 4, 0};
  link->sendRaw(emptyWithCredit);
  const uint8_t unknown[] = {0, 0, 0, 7, 0, 0, 0x06};
  link->sendRaw(unknown);
  ASSERT_TRUE(pollUntil([&] { return commands(before).size() >= 4; }));
  auto answers = commands(before);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (Bytes{0, 0, 0, 10, 0, 0, 0x84, 0, 0, 0}));  // nothing granted
  EXPECT_EQ(answers[1], (Bytes{0, 0, 0, 10, 0, 0, 0x86, 0, 0, 3}));  // the printer speaks 0x86 for DEBIT
  EXPECT_EQ(answers[2], (Bytes{0, 0, 0, 10, 0, 0, 0x86, 3, 0, 0}));
  EXPECT_EQ(answers[3], (Bytes{0, 0, 0, 8, 0, 0, 0x86, 0xFF}));  // unsupported
  // The empty packet's credit was kept: 8 - 3 + 4.
  EXPECT_EQ(CHXWrite(h, nullptr, 0, 0, 0), (credit - 3 + 4) * 1026);
  EXPECT_TRUE(state().started);
}

TEST_F(Link, APrinterErrorAndAPulledCable) {
  vel::platform::ScopedVirtualClock clock;
  QuietCompanion companion;
  Mailbox mail;
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h, mail.hwnd, Mailbox::kNotify), 1);
  link->sendError(9);
  ASSERT_TRUE(pollUntil([&] { return !state().started; }));
  auto events = mail.events();
  EXPECT_NE(std::find(events.begin(), events.end(), CHX_DISCONNECT), events.end());
  // No ERROR answers an ERROR.
  for (const auto& cmd : link->commandsFromHost()) {
    EXPECT_FALSE(cmd.size() > 6 && cmd[6] == 0x7F);
  }
  forget(h);
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h, mail.hwnd, Mailbox::kNotify), 1);
  printer->setCablePulled(true);
  const uint8_t data[100] = {};
  EXPECT_EQ(CHXWrite(h, data, sizeof data, 0, 0), CHX_WRITE_FAILURE);
  EXPECT_FALSE(state().started);
  EXPECT_EQ(CHXGetLastLinkError(0, 0), 21);  // ERROR_NOT_READY from the port
  forget(h);
  EXPECT_LT(open(6, CHX_STREAM_CHANNEL, 8192, h), 0);  // still pulled
  printer->setCablePulled(false);
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h), 1);
  EXPECT_EQ(CHXWrite(h, data, sizeof data, 0, 0), 100);
}

TEST_F(Link, NotificationsBlockingReadsAndCallbacks) {
  Mailbox mail;
  ChxChannelHandle h = 0;
  ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 8192, h, mail.hwnd, Mailbox::kNotify), 1);
  uint8_t buf[4096];
  EXPECT_EQ(CHXRead(h, buf, sizeof buf, 0, 0), 0);  // arms the next arrival's notice
  Bytes data(3000, 0x42);
  ASSERT_EQ(CHXWrite(h, data.data(), 3000, 0, 0), 3000);
  ASSERT_TRUE(pollUntil([&] { return printer->pendingToHost() == 0; }));
  EXPECT_EQ(CHXRead(h, nullptr, 0, 0, 0), 3000);
  auto events = mail.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), CHX_READ_STREAM), 1);  // once until the next read
  EXPECT_EQ(CHXRead(h, buf, sizeof buf, 0, 0), 3000);
  // A blocking read waits for the bytes.
  ASSERT_EQ(CHXWrite(h, data.data(), 2500, 0, 0), 2500);
  EXPECT_EQ(CHXRead(h, buf, 2500, 1, 5000), 2500);
  {
    vel::platform::ScopedVirtualClock clock;
    EXPECT_EQ(CHXRead(h, buf, 10, 1, 300), CHX_TIME_OUT);
  }
  // A client close is not told CHX_DISCONNECT.
  ASSERT_EQ(CHXCloseChannel(h), 1);
  forget(h);
  events = mail.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), CHX_DISCONNECT), 0);
}

// Every reset gives back what the port's channels held in shared memory:
// the link opens as often as it is reset.
TEST_F(Link, ResetsGiveBackTheChannelsMemory) {
  vel::platform::ScopedVirtualClock clock;
  QuietCompanion companion;
  for (int i = 0; i < 100; ++i) {
    ChxChannelHandle stream = 0;
    ChxChannelHandle packet = 0;
    ASSERT_EQ(open(6, CHX_STREAM_CHANNEL, 16384, stream), 1) << "cycle " << i;
    ASSERT_EQ(open(1, CHX_PACKET_CHANNEL, 1024, packet), 1) << "cycle " << i;
    const uint8_t queued[100] = {};
    CHXWrite(packet, queued, sizeof queued, 0, 0);
    link->sendError(1);
    ASSERT_TRUE(pollUntil([&] { return !state().started; }));
    forget(stream);
    forget(packet);
  }
}

std::vector<std::pair<WORD, WORD>> g_calls;
void recordCall(BYTE port, WORD event, DWORD param, WORD length) {
  EXPECT_EQ(port, 0);
  EXPECT_EQ(param, 7u);
  g_calls.emplace_back(event, length);
}

TEST_F(Link, CallbacksRunOnTheOpenersThread) {
  ChxChannelHandle h = 0;
  DWORD size = 1024;
  BYTE level = 0;
  ASSERT_EQ(CHXOpenChannel(0, 1, CHX_PACKET_CHANNEL, &size, &h, 0, 0, 7, recordCall, &level), 1);
  const uint8_t request[] = {0x01};
  ASSERT_EQ(CHXWrite(h, request, 1, 0, 0), 1);
  auto pump = [] {
    MSG m{};
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&m);
    }
  };
  ASSERT_TRUE(pollUntil([&] {
    pump();
    return !g_calls.empty();
  }));
  EXPECT_EQ(g_calls[0], (std::pair<WORD, WORD>{CHX_READ_PACKET, 2}));
  // A link reset tells the callback CHX_DISCONNECT.
  link->sendError(1);
  ASSERT_TRUE(pollUntil([&] { return !state().started; }));
  pump();
  EXPECT_EQ(g_calls.back(), (std::pair<WORD, WORD>{CHX_DISCONNECT, 0}));
}

} // namespace
} // namespace vel::chx::testing
