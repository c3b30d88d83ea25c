// Tests of the printer simulator and of the port device layer that reaches
// it: in process, over its socket, and in the velprinter-sim program.
#include "printer_sim.h"
#include "sim_server.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/handle_table.h"
#include "platform/port_device.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Drives the simulated printer through the same port device calls a host program makes, such as
// OpenPortDeviceA, WritePortDevice and DeviceIoControl, and then checks what the simulator
// recorded. The tests go outward in steps: plain name and ID framing first, then a simulator
// registered in this process, then one behind a Unix socket, and last a separate program started
// with pipes. Registered ports, configuration files, socket paths and the reply margin outlive a
// single test, so a test that changes one puts it back or removes it before it ends. Faults are
// injected into the simulator ahead of the call that is to meet them.
extern char** environ;

namespace vel::sim {
namespace {

using namespace vel::platform;

// Turns the bytes from index `from` onward into a string; callers pass 2 to skip the length word
// of a device ID. `from` must not exceed the size of `v`, since the iterator is moved without a
// check.
std::string text(const std::vector<uint8_t>& v, size_t from = 0) {
  return std::string(v.begin() + static_cast<long>(from), v.end());
}

// The length word counts its own two bytes, so an empty text gives 2 and "MFG:QM;" with 7
// characters gives 9. The 70000-character row is cut to 65533 characters of text, which with the
// two bytes makes 0xFFFF.
TEST(DeviceId, FramingCarriesTheLengthIncludingItself) {
  struct Row {
    std::string text;
    uint16_t length;
  } rows[] = {
      {"", 2},
      {"MFG:QM;", 9},
      {std::string(300, 'x'), 302},
      {std::string(70000, 'y'), 0xFFFF},  // cut to what the length word can say
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::vector<uint8_t> id = frameDeviceId(r.text);
    // Fatal on purpose: the lines below index id[0] and id[1], which needs the size to be right
    // first.
    ASSERT_EQ(id.size(), r.length);
    // The high byte comes first. For 302 the bytes are 0x01 and 0x2E, and 256 + 46 gives 302
    // again.
    EXPECT_EQ((id[0] << 8) | id[1], r.length);
    EXPECT_EQ(text(id, 2), r.text.substr(0, r.length - 2u));
  }
  EXPECT_EQ(DeviceIdentity{}.text(),
            "MFG:QUILLON-MARSTEN;MDL:v11.1-RV310/320/330 Series;CMD:PCL,CHX;CLS:PRINTER;");
}

// The rows fix the naming rules: case does not matter, one trailing colon is dropped but two are
// not, and QMXn stands for LPTn. Anything outside the table, including names with path parts,
// gives an empty string rather than a guess.
TEST(PortTable, NamesGoThroughTheFixedTable) {
  struct Row {
    const char* name;
    const char* port;
  } rows[] = {
      {"LPT1", "LPT1"}, {"lpt2:", "LPT2"}, {"LPT4", "LPT4"}, {"LPT5", ""},   {"LPT", ""},
      {"QMX3", "LPT3"}, {"qmx1", "LPT1"},  {"QMX5", ""},     {"COM2", "COM2"}, {"FILE:", "FILE"},
      {"FILE::", ""},   {"../LPT1", ""},   {"LPT1/..", ""},  {"", ""},        {"/dev/parport0", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(canonicalPortName(r.name), r.port);
  }
  struct Device {
    const char* name;
    bool opens;
  } devices[] = {
      {"\\\\.\\LPT1", true},           {"\\\\.\\QMX1", true},       {"\\\\.\\NONSPOOLED_COM2", true},
      {"\\\\.\\NONSPOOLED_FILE", true}, {"\\\\.\\LPT9", false},      {"LPT1", false},
      {"\\\\.\\..\\LPT1", false},       {"\\\\.\\NONSPOOLED_", false}, {"\\\\.\\/tmp/x", false},
  };
  // One simulator stands behind all three ports, because only the outcome of the open matters
  // here. Without a registration even the good names would have nothing to open.
  auto printer = std::make_shared<PrinterSimulator>();
  for (const char* port : {"LPT1", "COM2", "FILE"}) {
    setInProcessPortDevice(port, printer);
  }
  for (const Device& d : devices) {
    SCOPED_TRACE(d.name);
    HANDLE h = OpenPortDeviceA(d.name);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, d.opens);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
  }
  // The registration belongs to the process and not to this test. Passing null takes the printer
  // off the port, so that later tests start without it.
  for (const char* port : {"LPT1", "COM2", "FILE"}) {
    setInProcessPortDevice(port, nullptr);
  }
}

TEST(PortTable, OnlyParallelAndUsbPrinterDevicesCanBeConfigured) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the first lookup reads it. The text mixes line endings, and one key is in lower case
  // with a colon, to show that both are accepted.
  std::ofstream(stateFolder() / "port_devices.ini")
      << "LPT1=/dev/parport0\r\nlpt2:=/dev/usb/lp1\nLPT3=/etc/passwd\nLPT4=/dev/parport0/../sda\n"
         "COM1=/dev/usb/lp\nCOM2=/dev/parport1234\n";
  // LPT3 names a file that is no printer device, LPT4 climbs out through "..", COM1 lacks the
  // number after lp and COM2 has four digits; each must come back empty. COM3 and NUL have no
  // entry at all.
  struct Row {
    const char* port;
    const char* device;
  } rows[] = {{"LPT1", "/dev/parport0"}, {"LPT2", "/dev/usb/lp1"}, {"LPT3", ""},
              {"LPT4", ""},              {"COM1", ""},             {"COM2", ""},
              {"COM3", ""},              {"NUL", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.port);
    EXPECT_EQ(configuredPortDevice(r.port), r.device);
  }
  // Left in place, the file would go on configuring ports for the tests that run after this one.
  std::filesystem::remove(stateFolder() / "port_devices.ini");
}

// Gives each test a new simulator on LPT1 and one open handle to it, so faults and records of one
// test cannot reach the next.
class SimulatedPort : public ::testing::Test {
protected:
  void SetUp() override {
    printer = std::make_shared<PrinterSimulator>();
    // Must come before the open, which finds the printer by its port name.
    setInProcessPortDevice("LPT1", printer);
    handle = OpenPortDeviceA("\\\\.\\LPT1");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no handle to close.
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
    setInProcessPortDevice("LPT1", nullptr);
  }
  std::shared_ptr<PrinterSimulator> printer;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(SimulatedPort, ByteStreamsBothWaysWithShortReads) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x1bE" would be
  // read as one escape. The array holds 7 bytes and a closing zero, and the calls pass 7 to leave
  // the zero out.
  const char data[] = "\x1b" "E" "hello";
  DWORD n = 0;
  ASSERT_TRUE(WritePortDevice(handle, data, 7, &n));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(text(printer->hostBytes()), std::string(data, 7));

  uint8_t buf[16];
  // A read with nothing queued succeeds with a count of 0. The loop below relies on this to find
  // its end.
  ASSERT_TRUE(ReadPortDevice(handle, buf, sizeof buf, &n));  // nothing queued: a short read
  EXPECT_EQ(n, 0u);
  const uint8_t answer[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  printer->queueToHost(answer);
  // With a chunk of 4, the ten queued bytes arrive as 4, 4 and 2, and a fourth read returns 0 and
  // ends the loop, although the buffer has room for 16.
  printer->setReadChunk(4);
  std::vector<uint8_t> got;
  while (ReadPortDevice(handle, buf, sizeof buf, &n) && n != 0) {
    EXPECT_LE(n, 4u);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, std::vector<uint8_t>(answer, answer + 10));
  // The handle is a file handle too.
  ASSERT_TRUE(WriteFile(handle, "xy", 2, &n, nullptr));
  EXPECT_EQ(text(printer->hostBytes()), std::string(data, 7) + "xy");
  printer->queueToHost(answer);
  // Asks for less than the chunk of 4, which is still set, so here the caller's size of 3 is the
  // limit.
  ASSERT_TRUE(ReadFile(handle, buf, 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
}

// Sets modes and address through control codes, then checks them twice: as the host reads them
// back, and in the simulator's own state.
TEST_F(SimulatedPort, ModesAddressAndPingAreRecorded) {
  BYTE mode = kModeEcp;
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(handle, IOCTL_QMX_SET_IMODE, &mode, 1, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(handle, IOCTL_QMX_SET_OMODE, &mode, 1, nullptr, 0, &n, nullptr));
  BYTE address = 0x21;
  EXPECT_TRUE(DeviceIoControl(handle, IOCTL_QMX_SET_ECP_ADDRESS, &address, 1, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(handle, IOCTL_QMX_PING_DEVICE, nullptr, 0, nullptr, 0, &n, nullptr));
  // An output mode the device does not take must fail and leave the earlier one standing; modes[2]
  // below still shows ECP.
  BYTE bad = 3;
  EXPECT_FALSE(DeviceIoControl(handle, IOCTL_QMX_SET_OMODE, &bad, 1, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  uint8_t modes[4] = {};
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QMX_GET_CURRENT_MODES, nullptr, 0, modes, 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  // Byte 0 of the answer is the input mode and byte 2 the output mode. The defaults read further
  // down stay as they were, whatever has been set since.
  EXPECT_EQ(modes[0], kModeEcp);
  EXPECT_EQ(modes[2], kModeEcp);
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QMX_GET_DEFAULT_MODES, nullptr, 0, modes, 4, &n, nullptr));
  EXPECT_EQ(modes[0], kModeNibble);
  EXPECT_EQ(modes[2], kModeCompatibility);
  uint8_t caps[2] = {};
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QMX_GET_CAPABILITIES, nullptr, 0, caps, 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  // An unknown code fails, yet it is expected at the end of the recorded list.
  EXPECT_FALSE(DeviceIoControl(handle, 0x160100, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(printer->inputMode(), kModeEcp);
  EXPECT_EQ(printer->ecpAddress(), 0x21);
  // The record holds every code in call order whether it succeeded or not, which is why SET_OMODE
  // appears twice: once accepted, once refused.
  EXPECT_EQ(printer->controlCodes(),
            (std::vector<DWORD>{IOCTL_QMX_SET_IMODE, IOCTL_QMX_SET_OMODE, IOCTL_QMX_SET_ECP_ADDRESS,
                                IOCTL_QMX_PING_DEVICE, IOCTL_QMX_SET_OMODE, IOCTL_QMX_GET_CURRENT_MODES,
                                IOCTL_QMX_GET_DEFAULT_MODES, IOCTL_QMX_GET_CAPABILITIES, 0x160100}));
}

TEST_F(SimulatedPort, DeviceIdAnswersAndItsFaults) {
  const std::string good = DeviceIdentity{}.text();
  struct Row {
    const char* what;
    // The initialisers are positional: kind, count, error code, number of bytes, control code. In
    // this table a count of 0 marks a row that injects no fault.
    Fault fault;
    DWORD buffer;
    bool ok;
    std::string text;
    // The length word states the full size even when the buffer cuts the text. A 20-byte buffer
    // holds the word and 18 characters, but the word still says good.size() + 2. The bad-length
    // row expects ten more than that.
    int prefix;  // the length word, -1: not checked
  } rows[] = {
      {"plain", Fault{FaultKind::FailRead, 0}, 512, true, good, static_cast<int>(good.size() + 2)},
      {"cut to the buffer", Fault{FaultKind::FailRead, 0}, 20, true, good.substr(0, 18), static_cast<int>(good.size() + 2)},
      {"wrong device", Fault{FaultKind::WrongDeviceId}, 512, true, "MFG:OTHER MAKER;MDL:Line Printer 9;CMD:ESCP;CLS:PRINTER;", -1},
      {"bad length", Fault{FaultKind::BadDeviceIdLength}, 512, true, good, static_cast<int>(good.size() + 12)},
      {"query fails", Fault{FaultKind::FailControl, 1, ERROR_NOT_READY, 0, IOCTL_PAR_QUERY_DEVICE_ID}, 512, false, "", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Faults of the previous row must not leak into this one, as a row may inject none at all.
    printer->clearFaults();
    if (r.fault.count != 0) {
      printer->injectFault(r.fault);
    }
    std::vector<uint8_t> id(r.buffer);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id.data(), r.buffer, &n, nullptr);
    ASSERT_EQ(ok != 0, r.ok);
    if (!ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
      continue;
    }
    // Only the first n bytes are the answer; without the cut, the zeros that fill the rest of the
    // buffer would take part in the comparison.
    id.resize(n);
    EXPECT_EQ(text(id, 2), r.text);
    if (r.prefix >= 0) {
      EXPECT_EQ((id[0] << 8) | id[1], r.prefix);
    }
  }
}

// Each row has one write meet its fault and a second one go through whole. A partial write counts
// as success with a smaller count, while a time-out fails but still reports the 10 bytes that
// reached the printer.
TEST_F(SimulatedPort, WriteFaults) {
  const std::vector<uint8_t> data(100, 0x55);
  struct Row {
    const char* what;
    Fault fault;
    bool ok;
    DWORD written;
    DWORD error;
  } rows[] = {
      {"partial write", Fault{FaultKind::PartialWrite, 1, 0, 30}, true, 30, 0},
      {"time-out 512", Fault{FaultKind::WriteTimeout, 1, 0, 10}, false, 10, CE_PTO},
      {"failure", Fault{FaultKind::FailWrite, 1, ERROR_GEN_FAILURE}, false, 0, ERROR_GEN_FAILURE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // hostBytes() gathers over all writes, so it is emptied to let its size be compared with this
    // row's count alone.
    printer->clearRecord();
    printer->injectFault(r.fault);
    // Starts at a value that no row expects, so a call that leaves the count untouched is noticed.
    DWORD n = 99;
    EXPECT_EQ(WritePortDevice(handle, data.data(), 100, &n) != 0, r.ok);
    EXPECT_EQ(n, r.written);
    if (!r.ok) {
      EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(printer->hostBytes().size(), r.written);
    // The fault was for one write only.
    ASSERT_TRUE(WritePortDevice(handle, data.data(), 100, &n));
    EXPECT_EQ(n, 100u);
  }
  // The time-out of the second row is still flagged here, although later writes succeeded and the
  // third row failed in another way. Asking for the flags also clears them, so the second call
  // returns 0.
  DWORD errors = 0;
  ASSERT_TRUE(ClearPortDeviceError(handle, &errors));
  EXPECT_EQ(errors, CE_PTO);
  ASSERT_TRUE(ClearPortDeviceError(handle, &errors));
  EXPECT_EQ(errors, 0u);
}

TEST_F(SimulatedPort, AStalledPrinterTimesOutOrIsReleased) {
  // Here the count of 0 keeps the stall in force: the first write below times out in it, and the
  // second is caught by it again.
  printer->injectFault(Fault{FaultKind::Stall, 0});
  // The last argument is the write time-out. 20 ms lets the first write fail quickly; the 60000
  // set later is long enough that only the release can end the second write.
  ASSERT_TRUE(SetPortDeviceTimeouts(handle, 0, 20));
  DWORD n = 1;
  EXPECT_FALSE(WritePortDevice(handle, "abc", 3, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CE_PTO));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(SetPortDeviceTimeouts(handle, 0, 60000));
  // The release needs a thread of its own, since the main thread is blocked in the write. The wait
  // is bounded to 5000 rounds, so if no write ever stalls the expectation fails instead of looping
  // for good.
  std::thread release([&] {
    // Wait until the write is inside the stall, then let it through.
    for (int i = 0; i < 5000 && printer->stalledWrites() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(printer->stalledWrites(), 1);
    printer->releaseStall();
  });
  EXPECT_TRUE(WritePortDevice(handle, "abc", 3, &n));
  release.join();
  EXPECT_EQ(n, 3u);
}

TEST_F(SimulatedPort, FailuresOfOpenAndRead) {
  // The fixture's handle is already open, so this fault meets the second open below and leaves the
  // first handle working for the read that follows.
  printer->injectFault(Fault{FaultKind::FailConnect, 1, ERROR_BUSY});
  EXPECT_EQ(OpenPortDeviceA("\\\\.\\LPT1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  printer->injectFault(Fault{FaultKind::FailRead, 1, ERROR_READ_FAULT});
  uint8_t b[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadPortDevice(handle, b, 4, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
  // A handle value that was never given out must be refused by the port layer itself, with its own
  // error code.
  EXPECT_FALSE(ReadPortDevice(reinterpret_cast<HANDLE>(12345), b, 4, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A protocol layer sees the host's bytes and answers through the queue.
TEST_F(SimulatedPort, AProtocolAnswersTheHost) {
  // Answers from inside the callback, so queueToHost has to be callable while the simulator is
  // still handling the write. The answer is ready by the time the write returns, and the read
  // needs no waiting.
  struct Echo : DeviceProtocol {
    void onHostData(PrinterSimulator& p, std::span<const uint8_t> data) override { p.queueToHost(data); }
  };
  printer->setProtocol(std::make_shared<Echo>());
  DWORD n = 0;
  ASSERT_TRUE(WritePortDevice(handle, "ping", 4, &n));
  char b[8] = {};
  ASSERT_TRUE(ReadPortDevice(handle, b, sizeof b, &n));
  EXPECT_EQ(std::string(b, n), "ping");
}

// Nothing is registered in this process for LPT2, so both opens go through the socket. QMX2 and
// LPT2 are two names for one port and must end at the same printer.
TEST(SimulatorSocket, TwoHandlesReachOnePrinter) {
  auto printer = std::make_shared<PrinterSimulator>();
  std::string error;
  auto server = SimulatorServer::start(printer, simulatorSocketPath("LPT2"), error);
  ASSERT_NE(server, nullptr) << error;
  HANDLE a = OpenPortDeviceA("\\\\.\\QMX2");
  HANDLE b = OpenPortDeviceA("\\\\.\\LPT2");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PortDeviceName(a), "LPT2");
  DWORD n = 0;
  ASSERT_TRUE(WritePortDevice(a, "one", 3, &n));
  ASSERT_TRUE(WritePortDevice(b, "two", 3, &n));
  BYTE mode = kModeEcp;
  ASSERT_TRUE(DeviceIoControl(a, IOCTL_QMX_SET_OMODE, &mode, 1, nullptr, 0, &n, nullptr));
  // The mode was set through `a` and is read through `b`: it belongs to the printer, not to the
  // handle.
  uint8_t modes[4] = {};
  ASSERT_TRUE(DeviceIoControl(b, IOCTL_QMX_GET_CURRENT_MODES, nullptr, 0, modes, 4, &n, nullptr));
  EXPECT_EQ(modes[2], kModeEcp);
  uint8_t id[300] = {};
  ASSERT_TRUE(DeviceIoControl(b, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id, &n, nullptr));
  EXPECT_EQ(n, DeviceIdentity{}.text().size() + 2);
  // The fault lets 2 of the 3 bytes through. The error and the count both have to cross the
  // socket, and the printer ends up with "one", "two" and "xy".
  printer->injectFault(Fault{FaultKind::WriteTimeout, 1, 0, 2});
  EXPECT_FALSE(WritePortDevice(b, "xyz", 3, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CE_PTO));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(text(printer->hostBytes()), "onetwoxy");
  EXPECT_EQ(printer->connections(), 2);
  CloseHandle(a);
  CloseHandle(b);
  // No simulator on a port: the open fails.
  EXPECT_EQ(OpenPortDeviceA("\\\\.\\LPT3"), INVALID_HANDLE_VALUE);
}

TEST_F(SimulatedPort, RecordsAreBoundedAndEmptyPollsLeaveNoTrace) {
  uint8_t b[8];
  DWORD n = 0;
  // The open may have left events of its own, so the polls are measured against this number and
  // not against zero.
  size_t before = printer->events().size();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(ReadPortDevice(handle, b, sizeof b, &n));
  }
  EXPECT_EQ(printer->events().size(), before);
  // Keeps at most 10 events and 16 bytes. Forty writes of 4 bytes leave four of them, "abcd" four
  // times, while hostByteCount() goes on counting to 160.
  printer->setRecordLimits(10, 16);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(WritePortDevice(handle, "abcd", 4, &n));
  }
  EXPECT_EQ(printer->events().size(), 10u);
  EXPECT_EQ(text(printer->hostBytes()), "abcdabcdabcdabcd");
  EXPECT_EQ(printer->hostByteCount(), 160u);
}

TEST_F(SimulatedPort, DeliveryTimesModesResetAndTheCable) {
  // Time moves here when advanceMs is called, so the 100 ms delay is tested without sleeping and
  // without depending on the machine's speed.
  ScopedVirtualClock clock;
  const uint8_t late[] = {1, 2, 3};
  const uint8_t later[] = {4};
  printer->queueToHostAfter(late, 100);
  printer->queueToHost(later);  // never overtakes what waits
  uint8_t b[8];
  DWORD n = 0;
  // Byte 4 has no delay of its own but waits behind the delayed bytes, so this read is empty.
  // After the clock moves, one read returns both batches in queue order.
  ASSERT_TRUE(ReadPortDevice(handle, b, sizeof b, &n));
  EXPECT_EQ(n, 0u);
  clock->advanceMs(100);
  ASSERT_TRUE(ReadPortDevice(handle, b, sizeof b, &n));
  EXPECT_EQ(std::vector<uint8_t>(b, b + n), (std::vector<uint8_t>{1, 2, 3, 4}));
  // No reverse channel in compatibility mode.
  BYTE compat = kModeCompatibility;
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_QMX_SET_IMODE, &compat, 1, nullptr, 0, &n, nullptr));
  printer->queueToHost(later);
  ASSERT_TRUE(ReadPortDevice(handle, b, sizeof b, &n));
  EXPECT_EQ(n, 0u);
  // A reset brings the input mode back to nibble and drops what was queued for the host.
  printer->resetDevice();
  EXPECT_EQ(printer->inputMode(), kModeNibble);
  EXPECT_EQ(printer->pendingToHost(), 0u);
  // A pulled cable fails both writes and new opens with the handle left open; once it is back, the
  // same handle works again.
  printer->setCablePulled(true);
  EXPECT_FALSE(WritePortDevice(handle, "x", 1, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(OpenPortDeviceA("\\\\.\\LPT1"), INVALID_HANDLE_VALUE);
  printer->setCablePulled(false);
  EXPECT_TRUE(WritePortDevice(handle, "x", 1, &n));
}

// The protocol runs under the simulator's lock: a second writer waits until
// the first one's bytes are handled, so the protocol sees them in order.
TEST_F(SimulatedPort, ProtocolCallbacksRunUnderTheLock) {
  // Holds the first callback until the test opens the gate. `seen` is a plain string without a
  // lock of its own: it relies on the simulator to keep the callbacks apart.
  struct Gate : DeviceProtocol {
    std::atomic<int> calls{0};
    std::atomic<bool> open{false};
    std::string seen;
    void onHostData(PrinterSimulator&, std::span<const uint8_t> data) override {
      seen.append(data.begin(), data.end());
      // Counted after the append, so once the test sees a call, "1" is already in `seen`. Only the
      // first call waits; the second passes straight through.
      if (++calls == 1) {
        while (!open) {
          std::this_thread::yield();
        }
      }
    }
  };
  auto gate = std::make_shared<Gate>();
  printer->setProtocol(gate);
  std::thread first([&] {
    DWORD n = 0;
    WritePortDevice(handle, "1", 1, &n);
  });
  // The second writer may start only when the first is inside the callback, otherwise the order
  // "12" would be left to chance.
  while (gate->calls == 0) {
    std::this_thread::yield();
  }
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    DWORD n = 0;
    WritePortDevice(handle, "2", 1, &n);
    secondDone = true;
  });
  // Gives the second write time to finish if nothing held it back. A slow machine cannot make the
  // check fail wrongly, since the gate is still shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(secondDone);  // waits for the first write's protocol step
  // Has to come before the joins: with the gate shut, neither writer can return.
  gate->open = true;
  first.join();
  second.join();
  EXPECT_EQ(gate->seen, "12");
}

TEST(SimulatorSocket, ARefusedConnectionOpensNothingAndWorkersAreJoined) {
  auto printer = std::make_shared<PrinterSimulator>();
  std::string error;
  auto server = SimulatorServer::start(printer, simulatorSocketPath("LPT2"), error);
  ASSERT_NE(server, nullptr) << error;
  // The count of 1 is used up by the refused open, so the fifty opens after it succeed.
  printer->injectFault(Fault{FaultKind::FailConnect, 1, ERROR_BUSY});
  EXPECT_EQ(OpenPortDeviceA("\\\\.\\LPT2"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  for (int i = 0; i < 50; ++i) {
    HANDLE h = OpenPortDeviceA("\\\\.\\LPT2");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WritePortDevice(h, "z", 1, &n));
    CloseHandle(h);
  }
  // CloseHandle does not wait for the server's thread to finish, so the count is polled for about
  // a second before it is checked.
  for (int i = 0; i < 1000 && server->liveWorkers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server->liveWorkers(), 0u);
  // Events name their connection.
  std::set<int> connections;
  for (const HostEvent& e : printer->events()) {
    connections.insert(e.connection);
  }
  // At least 50 and not exactly 50, because the refused connection has a number too and may have
  // left an event under it.
  EXPECT_GE(connections.size(), 50u);
}

TEST(SimulatorSocket, AWedgedSimulatorCannotHangTheHost) {
  std::filesystem::path path = simulatorSocketPath("LPT3");
  std::filesystem::create_directories(path.parent_path());
  // bind fails when the path already exists, so a leftover socket is removed first.
  std::filesystem::remove(path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread wedged([&] {
    int c = ::accept(listener, nullptr, nullptr);
    // Four zero bytes are the connection verdict "no error" that a real server sends first, so the
    // open succeeds and the silence starts with the first request.
    const uint8_t ok[4] = {0, 0, 0, 0};
    (void)!::write(c, ok, 4);
    char sink[256];
    while (::read(c, sink, sizeof sink) > 0) {  // takes requests, never answers
    }
    ::close(c);
  });
  // Shortens how long the host waits for a reply beyond the call's own time, so the read gives up
  // soon. The setting is shared by the process and is made long again below.
  sim_wire::setReplyMarginMs(50);
  HANDLE h = OpenPortDeviceA("\\\\.\\LPT3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t b[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadPortDevice(h, b, sizeof b, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_FALSE(WritePortDevice(h, "x", 1, &n));  // the connection is gone
  CloseHandle(h);
  sim_wire::setReplyMarginMs(5000);
  // The thread leaves its read loop when the host's end is closed, so the join has to follow
  // CloseHandle.
  wedged.join();
  ::close(listener);
  std::filesystem::remove(path);
}

TEST(SimulatorProgram, ServesAPortToThisProcess) {
  std::string program = (packageBinFolder() / "velprinter-sim").string();
  std::string record = (stateFolder() / "record.bin").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child must not keep the parent's pipe ends. If it held in[1], its standard input would
  // never reach its end, and closing ours could not stop it.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const char* argv[] = {program.c_str(), "--port", "COM3", "--model", "Test Model", "--record",
                        record.c_str(), "--until-eof", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  char line[512] = {};
  // Blocks until the program reports that it is ready, so the open below does not race with its
  // start. One byte of `line` is left out to keep a closing zero.
  ssize_t got = ::read(out[0], line, sizeof line - 1);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(line).substr(0, 5), "ready");

  HANDLE h = OpenPortDeviceA("\\\\.\\NONSPOOLED_COM3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t id[300] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id, &n, nullptr));
  // Skips the two length bytes; the model given on the command line must show up in the ID.
  EXPECT_NE(std::string(reinterpret_cast<char*>(id) + 2, n - 2).find("MDL:Test Model;"), std::string::npos);
  ASSERT_TRUE(WritePortDevice(h, "data", 4, &n));
  CloseHandle(h);

  ::close(in[1]);  // end of input: the program stops
  int status = 0;
  // Waiting for the exit comes before reading the record, so the file is complete by then.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
  std::ifstream f(record, std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded, "data");
}

} // namespace
} // namespace vel::sim
