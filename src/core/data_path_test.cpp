#include "core/data_path.h"

#include "core/virtual_printer.h"
#include "platform/folders.h"
#include "core/vp_capabilities.h"
#include "platform/win_error.h"

#include "vp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vptest::FakeSpooler;

class DataPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    FakeSpooler::reset();
    vel::core::setDataPathSpooler(FakeSpooler::table());
    state.printer = reinterpret_cast<HANDLE>(uintptr_t(0x42));
    dc.JobState = &state;
  }
  void TearDown() override { vel::core::setDataPathSpooler(nullptr); }

  UMJobStateHead state{};
  DeviceContext dc{};
};

} // namespace

TEST_F(DataPathTest, SmallWritesAreBufferedLargeOnesGoStraightToTheDevice) {
  int32_t rc = 0;
  BufferedCommPath path(state.printer, nullptr, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(path.OpenPath(&dc), 0);
  std::string small(100, 'a');
  WORD written = 0;
  ASSERT_EQ(path.WritePath(&dc, small.data(), 100, &written), 0);
  EXPECT_EQ(written, 100);
  EXPECT_TRUE(FakeSpooler::writes.empty());
  EXPECT_EQ(path.Pending(), 100);

  // 20,000 bytes do not fit: the 100 pending go first, then the block itself.
  std::string large(20000, 'b');
  ASSERT_EQ(path.WritePath(&dc, large.data(), 20000, &written), 0);
  EXPECT_EQ(written, 20000);
  ASSERT_EQ(FakeSpooler::writes.size(), 2u);
  EXPECT_EQ(FakeSpooler::writes[0], small);
  EXPECT_EQ(FakeSpooler::writes[1], large);

  ASSERT_EQ(path.WritePath(&dc, "xyz", 3, nullptr), 0);
  ASSERT_EQ(path.ClosePath(&dc), 0);
  ASSERT_EQ(FakeSpooler::writes.size(), 3u);
  EXPECT_EQ(FakeSpooler::writes[2], "xyz");
  EXPECT_EQ(path.WritePath(&dc, "late", 4, nullptr), kPathErrNotOpen);
}

TEST_F(DataPathTest, BufferFillsToSixteenKilobytesBeforeItFlushes) {
  int32_t rc = 0;
  BufferedCommPath path(state.printer, nullptr, &rc);
  ASSERT_EQ(path.OpenPath(&dc), 0);
  std::string chunk(4096, 'c');
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(path.WritePath(&dc, chunk.data(), 4096, nullptr), 0);
  }
  EXPECT_TRUE(FakeSpooler::writes.empty());
  ASSERT_EQ(path.WritePath(&dc, "d", 1, nullptr), 0);
  ASSERT_EQ(FakeSpooler::writes.size(), 1u);
  EXPECT_EQ(FakeSpooler::writes[0].size(), kPathBufferSize);
  EXPECT_EQ(path.Pending(), 1);
}

TEST_F(DataPathTest, AShortDeviceWriteKeepsTheRestPendingInOrder) {
  int32_t rc = 0;
  BufferedCommPath path(state.printer, nullptr, &rc);
  ASSERT_EQ(path.OpenPath(&dc), 0);
  ASSERT_EQ(path.WritePath(&dc, "0123456789", 10, nullptr), 0);
  FakeSpooler::shortBy = 4;
  ASSERT_EQ(path.FlushPath(&dc), 0);
  FakeSpooler::shortBy = 0;
  ASSERT_EQ(path.WritePath(&dc, "AB", 2, nullptr), 0);
  ASSERT_EQ(path.FlushPath(&dc), 0);
  std::string all;
  for (const auto& w : FakeSpooler::writes) {
    all += w;
  }
  EXPECT_EQ(all, "0123456789AB");
}

TEST_F(DataPathTest, ADeviceThatTakesLessThanItIsGivenStillGetsTheStreamInOrder) {
  struct Row {
    const char* name;
    std::string pending;  // buffered before the large write
  };
  // The port takes all but 4 bytes of each write. Guards two faults: the
  // large write went around the 4 bytes a flush left pending, and the 4
  // bytes a direct write left over were dropped.
  const Row rows[] = {{"bytes pending", "0123456789"}, {"nothing pending", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSpooler::reset();
    int32_t rc = 0;
    BufferedCommPath path(state.printer, nullptr, &rc);
    ASSERT_EQ(path.OpenPath(&dc), 0);
    ASSERT_EQ(path.WritePath(&dc, row.pending.data(), WORD(row.pending.size()), nullptr), 0);
    FakeSpooler::shortBy = 4;
    const std::string large(20000, 'b');
    WORD written = 0;
    ASSERT_EQ(path.WritePath(&dc, large.data(), 20000, &written), 0);
    EXPECT_EQ(written, 20000);
    FakeSpooler::shortBy = 0;
    ASSERT_EQ(path.ClosePath(&dc), 0);
    std::string all;
    for (const auto& w : FakeSpooler::writes) {
      all += w;
    }
    EXPECT_EQ(all.size(), row.pending.size() + large.size());
    EXPECT_TRUE(all == row.pending + large) << all.substr(0, 12) << " ... " << all.substr(all.size() - 8);
  }
}

TEST_F(DataPathTest, ADeviceThatTakesNothingIsAFailedWrite) {
  int32_t rc = 0;
  VPCapabilities caps(u"LPT1:", u"RV", u"velrv310.qmc", &rc);
  ASSERT_EQ(rc, 0);
  EventList events(&caps);
  BufferedCommPath path(state.printer, nullptr, &rc);
  path.SetEvents(&events);
  ASSERT_EQ(path.OpenPath(&dc), 0);
  ASSERT_EQ(path.WritePath(&dc, "0123456789", 10, nullptr), 0);
  FakeSpooler::shortBy = 0xFFFF;
  const std::string large(20000, 'b');
  EXPECT_EQ(path.WritePath(&dc, large.data(), 20000, nullptr), kPathErrWrite);
  EXPECT_EQ(path.PostedEvent(), kEventWriteFailed);
  EXPECT_EQ(path.Pending(), 10);  // still first in line
  EXPECT_EQ(path.ClosePath(&dc), kPathErrWrite);
}

TEST_F(DataPathTest, WriteFailures) {
  struct Row {
    DWORD error;
    int32_t result;
    EVENT_TYPE event;
  };
  // A cancelled job (995, 1223) reaches the caller as -6 and aborts the
  // path; any other failure is -1107 with a printer event.
  const Row rows[] = {{ERROR_OPERATION_ABORTED, kPathCancelled, 0},
                      {ERROR_CANCELLED, kPathCancelled, 0},
                      {ERROR_ACCESS_DENIED, kPathErrWrite, kEventWriteFailed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    int32_t rc = 0;
    VPCapabilities caps(u"LPT1:", u"RV", u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    EventList events(&caps);
    BufferedCommPath path(state.printer, nullptr, &rc);
    path.SetEvents(&events);
    ASSERT_EQ(path.OpenPath(&dc), 0);
    ASSERT_EQ(path.WritePath(&dc, "abc", 3, nullptr), 0);
    FakeSpooler::failWith = row.error;
    EXPECT_EQ(path.FlushPath(&dc), row.result);
    EXPECT_EQ(path.IsAborted() != 0, row.result == kPathCancelled);
    EXPECT_EQ(path.PostedEvent(), row.event);
    EXPECT_EQ(events.Count(), row.event != 0 ? 1 : 0);
    FakeSpooler::failWith = 0;
    if (row.result == kPathCancelled) {
      EXPECT_EQ(path.Pending(), 0);
      EXPECT_EQ(path.WritePath(&dc, "x", 1, nullptr), kPathCancelled);
    }
  }
}

TEST_F(DataPathTest, WithoutAJobHandleThePathStartsItsOwnDocument) {
  {
    int32_t rc = 0;
    BufferedCommPath path(nullptr, u"Printer", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(FakeSpooler::opened, 1);
    EXPECT_EQ(FakeSpooler::documents, 1);
  }
  EXPECT_EQ(FakeSpooler::ended, 1);
  FakeSpooler::openFails = true;
  int32_t rc = 0;
  BufferedCommPath path(nullptr, u"Printer", &rc);
  EXPECT_EQ(rc, kPathErrSpooler);
  EXPECT_EQ(path.OpenPath(&dc), kPathErrSpooler);
}

TEST_F(DataPathTest, FramedPathDeviceAndMessageHeader) {
  int32_t rc = 0;
  FramedCommPath path(state.printer, nullptr, 2, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(path.QueryMode2());
  EXPECT_FALSE(path.QueryMode3());
  WORD read = 0;
  EXPECT_EQ(path.ReadPath(&dc, nullptr, 0, &read), kPathErrUnsupported);
  EXPECT_EQ(path.WriteMessage(&dc, "x", 1, nullptr, 0), kPathErrNotOpen);
  ASSERT_EQ(path.OpenDevice(&dc), 0);
  EXPECT_EQ(path.OpenDevice(&dc), kPathErrOpenTwice);
  std::string payload(300, 'p');
  ASSERT_EQ(path.WriteMessage(&dc, payload.data(), 300, nullptr, 1), 0);
  ASSERT_EQ(path.WriteMessage(&dc, "hi", 2, nullptr, 0), 0);
  ASSERT_EQ(path.FlushPath(&dc), 0);
  ASSERT_EQ(FakeSpooler::writes.size(), 1u);
  std::string expected = std::string("\x24\x01\x01\x2C", 4) + payload + std::string("\x24\x00\x00\x02", 4) + "hi";
  EXPECT_EQ(FakeSpooler::writes[0], expected);
  EXPECT_EQ(path.CloseDevice(&dc), 0);
  EXPECT_EQ(path.CloseDevice(&dc), kPathErrClosedTwice);
}

TEST(DataPathPorts, PortTypes) {
  struct Row {
    const WCHAR* port;
    PORTTYPE type;
    BOOL network;
    BOOL file;
  };
  const Row rows[] = {
      {u"LPT1:", PORTTYPE_LPT, 0, 0},    {u"lpt2", PORTTYPE_LPT, 0, 0},
      {u"COM1:", PORTTYPE_COM, 0, 0},    {u"FILE:", PORTTYPE_FILE, 0, 1},
      {u"c:", PORTTYPE_FILE, 0, 1},      {u"D:\\out.prn", PORTTYPE_FILE, 0, 1},
      {u"\\\\server\\q", PORTTYPE_NETWORK, 1, 0}, {u"IP_10.0.0.1", PORTTYPE_NETWORK, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.port, row.port + std::char_traits<char16_t>::length(row.port)));
    EXPECT_EQ(GetPortType(row.port), row.type);
    BOOL spooler = 7, network = 7, file = 7;
    EXPECT_EQ(GetPathAttributes(row.port, &spooler, &network, &file), 0);
    EXPECT_EQ(spooler, 0);  // only an old spooler before NT 4
    EXPECT_EQ(network, row.network);
    EXPECT_EQ(file, row.file);
  }
}

TEST(DataPathPorts, ParseLptPort) {
  struct Row {
    const WCHAR* port;
    int32_t result;
    BYTE index;
  };
  const Row rows[] = {{u"LPT2:", 0, 1}, {u"lpt2", 0, 1}, {u"LPT2.DOS", 0, 1}, {u"lpt1.dos", 0, 0},
                      {u"COM1", kPathErrBadPort, 0xEE}, {u"LPT", kPathErrBadPort, 0xEE},
                      {u"LPT12", kPathErrBadPort, 0xEE}, {u"LPT2.TXT", kPathErrBadPort, 0xEE}};
  for (const Row& row : rows) {
    BYTE index = 0xEE;
    EXPECT_EQ(ParseLptPort(row.port, &index), row.result);
    EXPECT_EQ(index, row.index);
  }
}

namespace {

// The model's capability file with the framed-path bit set, in the state
// folder.
std::u16string framedModelFile() {
  std::ifstream in(vel::platform::packageDataFolder() / "models" / "velrv310.qmc", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char guard[4] = {0x21, 0x43, 0x65, static_cast<char>(0x87)};
  auto at = std::search(bytes.begin(), bytes.end(), guard, guard + 4);
  EXPECT_NE(at, bytes.end());
  bytes[size_t(at - bytes.begin()) + 164 + 4] |= 0x02;
  std::ofstream(vel::platform::stateFolder() / "framed.qmc", std::ios::binary)
      .write(bytes.data(), std::streamsize(bytes.size()));
  return u"framed.qmc";
}

} // namespace

TEST_F(DataPathTest, AFramedPathOnAFileOrNetworkPortCarriesTheJob) {
  std::u16string file = framedModelFile();
  for (const WCHAR* port : {u"FILE:", u"\\\\server\\queue", u"LPT1:"}) {
    int32_t rc = 0;
    VPCapabilities caps(port, u"RV", file.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    DataCommPath* path = nullptr;
    ASSERT_EQ(CreateAndOpenStreamPath(&dc, &path, port, &caps, nullptr, nullptr), 0);
    auto* framed = dynamic_cast<FramedCommPath*>(path);
    ASSERT_NE(framed, nullptr);
    EXPECT_EQ(framed->Mode(), GetPortType(port) == PORTTYPE_LPT ? 2 : 3);
    EXPECT_EQ(path->WritePath(&dc, "job", 3, nullptr), 0);
    EXPECT_EQ(path->ClosePath(&dc), 0);
    delete path;
  }
  ASSERT_EQ(FakeSpooler::writes.size(), 3u);
  EXPECT_EQ(FakeSpooler::writes[0], "job");
}
