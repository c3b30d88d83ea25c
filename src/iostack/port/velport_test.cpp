// Tests of the port layer against the printer simulator: port types, the
// shared table, the first opener's set-up, escapes, device IDs, reads and
// writes, serial settings, two processes on one port and a dead holder.
#include "filter_sequence.h"
#include "port_table.h"
#include "velport_testing.h"

#include "velport/velport.h"

#include "printer_sim.h"
#include "sim_server.h"

#include "platform/folders.h"
#include "platform/kernel_objects.h"
#include "platform/port_device.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::port {
namespace {

using vel::sim::Fault;
using vel::sim::FaultKind;
using vel::sim::HostEvent;
using vel::sim::PrinterSimulator;

// The entries of a port's table, read through its mapping.
std::vector<PortTableEntry> tableOf(const std::string& port) {
  std::vector<PortTableEntry> out;
  // The mapping exists only while some process holds the port's table, so a null handle means no
  // holder and comes back as an empty list. The tests use that to show that the last close let go
  // of everything. The name is built from the port exactly as given, so its case matters.
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, ("MapFile_" + port).c_str());
  if (mapping == nullptr) {
    return out;
  }
  auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kPortTableBytes));
  // Commits the pages before the first read, since a view of a mapping that was only reserved
  // would fault when touched. Pages already committed by an opener keep their contents.
  VirtualAlloc(view, kPortTableBytes, MEM_COMMIT, PAGE_READWRITE);
  PortTable table({view, kPortTableBytes});
  for (size_t i = 0; i < table.count().value_or(0); ++i) {
    PortTableEntry e{};
    table.read(i, e);
    out.push_back(e);
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return out;
}

// Keeps the two mode-setting requests in the order they reached the device, each with its first
// data byte as the mode. The tests compare the whole list, so an extra, missing or swapped request
// fails them.
std::vector<std::pair<DWORD, int>> modeRequests(const PrinterSimulator& p) {
  std::vector<std::pair<DWORD, int>> out;
  for (const HostEvent& e : p.events()) {
    if (e.kind == HostEvent::Kind::Control &&
        (e.code == IOCTL_QMX_SET_IMODE || e.code == IOCTL_QMX_SET_OMODE) && !e.data.empty()) {
      out.emplace_back(e.code, e.data[0]);
    }
  }
  return out;
}

class Port : public ::testing::Test {
protected:
  void SetUp() override {
    printer = std::make_shared<PrinterSimulator>();
    for (const char* p : {"LPT1", "COM2", "FILE"}) {
      vel::platform::setInProcessPortDevice(p, printer);
    }
    setFilterSequenceForTesting(std::vector<uint8_t>{});  // off unless a test asks for it
    setDigitalFilterEnableForTesting(1);
  }
  void TearDown() override {
    for (const char* p : {"LPT1", "COM2", "FILE"}) {
      vel::platform::setInProcessPortDevice(p, nullptr);
    }
    setFilterSequenceForTesting(std::nullopt);
  }
  std::shared_ptr<PrinterSimulator> printer;
};

// Case does not matter and nothing after the third character is looked at, so LPTX counts as
// parallel here although it cannot be opened. Names shorter than three characters, the empty name
// and other devices fall to 4, while a null name is taken as 1. No port is opened, hence no
// fixture.
TEST(PortType, DecidedOnTheFirstThreeCharacters) {
  struct Row {
    const char* name;
    DWORD type;
  } rows[] = {{"LPT1", 1}, {"lpt9:", 1}, {"LPTX", 1}, {"COM2", 2}, {"com", 2},   {"FILE:", 4},
              {"LP", 4},   {"", 4},      {"CO", 4},   {"NUL", 4},  {"LPT1", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(VCOMM_GetPortTypeA(r.name), r.type);
  }
  EXPECT_EQ(VCOMM_GetPortTypeA(nullptr), 1u);
}

// Follows one table through two opens and two closes. The first open passes -1 and so fixes input
// mode 4 and output mode 2 for both; the table entry is where a later opener finds them.
TEST_F(Port, OpenersShareTheDeviceAndTheFirstOpenersModes) {
  HANDLE first = VCOMM_OpenCommA("LPT1", -1);
  ASSERT_NE(first, nullptr);
  auto table = tableOf("LPT1");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].processId, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(table[0].portIndex, 0u);
  EXPECT_EQ(table[0].inputMode, 4u);
  EXPECT_EQ(table[0].outputMode, 2u);
  // A second open asks for bidirectional modes but keeps the first's, and
  // sets them on its own connection (a device whose modes belong to each
  // connection would otherwise run it in compatibility mode).
  printer->clearRecord();
  HANDLE second = VCOMM_OpenCommA("LPT1:", 1);
  EXPECT_EQ(modeRequests(*printer),
            (std::vector<std::pair<DWORD, int>>{{IOCTL_QMX_SET_IMODE, 4}, {IOCTL_QMX_SET_OMODE, 2}}));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  table = tableOf("LPT1");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].inputMode, 4u);
  EXPECT_EQ(table[1].outputMode, 2u);
  EXPECT_EQ(table[1].device, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(second)));
  EXPECT_EQ(printer->outputMode(), 2);
  EXPECT_EQ(printer->connections(), 2);
  // Closing the first leaves the second's entry at the start.
  EXPECT_TRUE(VCOMM_CloseComm(first));
  table = tableOf("LPT1");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].device, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(second)));
  // The survivor's offset has to fit its new place at index 0: 36 is also what the two-process
  // test expects of a lone entry left by a removal.
  EXPECT_EQ(table[0].nextOffset, 36u);
  DWORD n = 0;
  EXPECT_TRUE(VCOMM_WriteComm(second, "still usable", 12, &n));
  EXPECT_TRUE(VCOMM_CloseComm(second));
  EXPECT_TRUE(tableOf("LPT1").empty());
  EXPECT_EQ(printer->connections(), 0);
}

TEST_F(Port, NamesReachTheirObjects) {
  HANDLE upper = VCOMM_OpenCommA("LPT1", -1);
  HANDLE lower = VCOMM_OpenCommA("lpt1", -1);
  ASSERT_NE(upper, nullptr);
  ASSERT_NE(lower, nullptr);
  // Object names keep the caller's case: two tables, one device.
  EXPECT_EQ(tableOf("LPT1").size(), 1u);
  EXPECT_EQ(tableOf("lpt1").size(), 1u);
  EXPECT_EQ(printer->connections(), 2);
  VCOMM_CloseComm(upper);
  VCOMM_CloseComm(lower);
  struct Row {
    const char* name;
    bool opens;
  } rows[] = {{"LPT5", false}, {"LPT0", false}, {"LPT12", false}, {"LPT", false}, {"LPTX", false},
              {"LPT3", false /* nothing serves it */}};
  // A number outside the accepted range, a missing one or a letter stops the open, even though the
  // port type goes by the first three characters and calls all of these parallel. LPT3 is well
  // formed and fails only because no device answers.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HANDLE h = VCOMM_OpenCommA(r.name, -1);
    EXPECT_EQ(h != nullptr, r.opens);
  }
  EXPECT_TRUE(tableOf("LPT3").empty());
  EXPECT_EQ(VCOMM_OpenCommW(nullptr, 1), nullptr);
}

TEST_F(Port, TheFirstOpenerSetsTheDeviceUp) {
  std::string error;
  std::ifstream f(vel::platform::packageDataFolder() / "port_filter.txt");
  std::stringstream text;
  text << f.rdbuf();
  std::vector<uint8_t> sequence = buildFilterSequence(text.str(), error);
  ASSERT_EQ(sequence.size(), kFilterSequenceSize) << error;
  // The filter step runs in output mode 2, so a bidirectional open first sets 2 and only then 8,
  // even with no sequence to send. With the filter at 0 the step drops out: the output mode goes
  // straight to 8 and no bytes are sent although a sequence is set. The one-shot open wants 2 in
  // any case and asks for it once.
  struct Row {
    const char* what;
    DWORD filter;
    bool withSequence;
    int mode;
    std::vector<std::pair<DWORD, int>> requests;
    size_t bytes;
  } rows[] = {
      {"one-shot", 1, false, -1, {{IOCTL_QMX_SET_IMODE, 4}, {IOCTL_QMX_SET_OMODE, 2}}, 0},
      {"bidirectional", 1, false, 1, {{IOCTL_QMX_SET_IMODE, 4}, {IOCTL_QMX_SET_OMODE, 2}, {IOCTL_QMX_SET_OMODE, 8}}, 0},
      {"with the filter sequence", 1, true, 1,
       {{IOCTL_QMX_SET_IMODE, 4}, {IOCTL_QMX_SET_OMODE, 2}, {IOCTL_QMX_SET_OMODE, 8}}, kFilterSequenceSize},
      {"filter switched off", 0, true, 1, {{IOCTL_QMX_SET_IMODE, 4}, {IOCTL_QMX_SET_OMODE, 8}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    printer->clearRecord();
    setDigitalFilterEnableForTesting(r.filter);
    setFilterSequenceForTesting(r.withSequence ? sequence : std::vector<uint8_t>{});
    HANDLE h = VCOMM_OpenCommA("LPT1", r.mode);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(modeRequests(*printer), r.requests);
    EXPECT_EQ(printer->hostBytes().size(), r.bytes);
    if (r.bytes != 0) {
      EXPECT_EQ(printer->hostBytes(), sequence);
    }
    VCOMM_CloseComm(h);
  }
  EXPECT_EQ(std::string(sequence.begin(), sequence.begin() + 5), "\x1b&i5W");
  // Rules of the description.
  for (const char* bad : {"opening_block = 01 02 03 04\nclosing_block = 01 02 03 04 00\nmemory_address = 0000000001",
                          "opening_block = 01 02 03 04 05\nclosing_block = 01 02 03 04 05\nmemory_address = 0000000001",
                          "opening_block = 01 02 03 04 05\nclosing_block = 01 02 03 04 00\nmemory_address = 12345",
                          "opening_block = 01 02 03 04 05\nclosing_block = 09 02 03 04 00\nmemory_address = 0000000001",
                          "colour = red"}) {
    // The texts fail in turn for an opening block of four bytes instead of five, a closing block
    // that ends in 05 instead of 00, an address of five digits instead of ten, a closing block
    // whose first byte differs from the opening block's, and a key that is none of the three.
    SCOPED_TRACE(bad);
    EXPECT_TRUE(buildFilterSequence(bad, error).empty());
  }
}

TEST_F(Port, ModeSettingsAreRetried) {
  // The output mode fails twice: once in the filter step, once in the
  // set-up; the third attempt takes.
  printer->injectFault(Fault(FaultKind::FailControl, 2, ERROR_GEN_FAILURE, 0, IOCTL_QMX_SET_OMODE));
  HANDLE h = VCOMM_OpenCommA("LPT1", 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(printer->outputMode(), 8);
  VCOMM_CloseComm(h);
  // A set-up that never succeeds is logged and the open goes on.
  printer->injectFault(Fault(FaultKind::FailControl, 0, ERROR_GEN_FAILURE, 0, IOCTL_QMX_SET_IMODE));
  // A count of 0 makes the fault last, unlike the 2 above, so no number of retries can get the
  // input mode set; the caller still gets a handle.
  h = VCOMM_OpenCommA("LPT1", 1);
  EXPECT_NE(h, nullptr);
  VCOMM_CloseComm(h);
}

TEST_F(Port, Escapes) {
  HANDLE h = VCOMM_OpenCommA("LPT1", -1);
  ASSERT_NE(h, nullptr);
  for (DWORD code = 1; code <= 13; ++code) {
    EXPECT_TRUE(VCOMM_EscapeCommFunction(h, code, nullptr, nullptr)) << code;
  }
  for (DWORD code : {0u, 14u, 24u, 25u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(VCOMM_EscapeCommFunction(h, code, nullptr, nullptr)) << code;
  }
  EXPECT_FALSE(VCOMM_EscapeCommFunction(nullptr, 1, nullptr, nullptr));
  BYTE mode = 8;
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_SET_IMODE, &mode, nullptr));
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_SET_OMODE, &mode, nullptr));
  EXPECT_FALSE(VCOMM_EscapeCommFunction(h, ECF_SET_OMODE, nullptr, nullptr));
  BYTE address = 5;
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_SET_ECP_ADDRESS, &address, nullptr));
  EXPECT_EQ(printer->ecpAddress(), 5);
  uint8_t modes[4] = {};
  // The reply has four bytes; bytes 0 and 2 repeat the modes of 8 set just above, so the query
  // tells the present modes and not the 4 and 2 this open began with.
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_GET_CURRENT_MODES, nullptr, modes));
  EXPECT_EQ(modes[0], 8);
  EXPECT_EQ(modes[2], 8);
  uint8_t caps[2] = {};
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_GET_DEVICE_CAPABILITIES, nullptr, caps));
  EXPECT_NE(caps[0] | caps[1], 0);
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_GET_DEFAULT_MODES, nullptr, modes));
  DWORD type = 0;
  char name[] = "COM3";
  // The type is worked out from the name passed in, not from the open port: the handle is on LPT1,
  // yet COM3 gives 2.
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_GET_PORT_TYPE, name, &type));
  EXPECT_EQ(type, 2u);
  EXPECT_TRUE(VCOMM_EscapeCommFunction(h, ECF_PING_DEVICE, nullptr, nullptr));
  EXPECT_EQ(printer->controlCodes().back(), IOCTL_QMX_PING_DEVICE);
  VCOMM_CloseComm(h);
}

TEST_F(Port, TheDeviceIdIsTerminatedInsideTheBuffer) {
  const std::string text = vel::sim::DeviceIdentity{}.text();
  // The ID starts with a two-byte length that counts itself, so a text of 100 characters makes an
  // ID of 102 bytes.
  const DWORD full = static_cast<DWORD>(text.size() + 2);
  HANDLE h = VCOMM_OpenCommA("LPT1", -1);
  ASSERT_NE(h, nullptr);
  // One byte of room beyond the ID is needed to keep it whole. With an ID of 102 bytes, a buffer
  // of 103 gets its zero at index 102, a buffer of 102 at index 101 over the last character, and a
  // buffer of 10 holds nine ID bytes and the zero. The returned count still includes the
  // overwritten byte.
  struct Row {
    DWORD size;
    bool ok;
    DWORD returned;
    size_t terminatorAt;
  } rows[] = {
      {512, true, full, full},
      {full + 1, true, full, full},
      {full, true, full, full - 1},  // a full buffer loses its last byte to the terminator
      {10, true, 10, 9},
      {0, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<uint8_t> buffer(std::max<DWORD>(r.size, 1), 0xCC);
    DWORD size = r.size;
    EXPECT_EQ(VCOMM_EscapeCommFunction(h, ECF_GET_DEVICE_ID, &size, buffer.data()) != 0, r.ok);
    if (!r.ok) {
      continue;
    }
    EXPECT_EQ(size, r.returned);
    EXPECT_EQ(buffer[r.terminatorAt], 0);
    // The length comes high byte first and stays that of the whole ID even when the reply was cut
    // to 10 bytes, so a caller can learn from it how much room to offer.
    EXPECT_EQ((buffer[0] << 8) | buffer[1], static_cast<int>(full));
  }
  VCOMM_CloseComm(h);

  char id[300];
  DWORD returned = 0;
  EXPECT_TRUE(VCOMM_GetDeviceIdA("LPT1", id, sizeof id, &returned));
  EXPECT_EQ(returned, full);
  EXPECT_EQ(std::string(id + 2), text);
  // A failed query is reported as such, with the buffer all zeros.
  printer->injectFault(Fault(FaultKind::FailControl, 1, ERROR_NOT_READY, 0, IOCTL_PAR_QUERY_DEVICE_ID));
  std::memset(id, 0x55, sizeof id);
  EXPECT_FALSE(VCOMM_GetDeviceIdA("LPT1", id, sizeof id, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(std::string(id, 8), std::string(8, '\0'));
  EXPECT_FALSE(VCOMM_GetDeviceIdA("LPT3", id, sizeof id, &returned));  // does not open
}

TEST_F(Port, ReadsWritesAndTheirErrors) {
  HANDLE h = VCOMM_OpenCommA("LPT1", 1);
  ASSERT_NE(h, nullptr);
  DWORD n = 0;
  printer->clearRecord();
  ASSERT_TRUE(VCOMM_WriteComm(h, "\x1b" "E", 2, &n));
  EXPECT_EQ(n, 2u);
  // The fault lets one byte through before the write times out. The count must say so even though
  // the call fails: of abc only the a was taken, and a caller that resends needs to know where to
  // go on.
  printer->injectFault(Fault(FaultKind::WriteTimeout, 1, 0, 1));
  EXPECT_FALSE(VCOMM_WriteComm(h, "abc", 3, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(VCOMM_GetLastError(h), static_cast<DWORD>(CE_PTO));
  DWORD errors = 0;
  EXPECT_EQ(VCOMM_ClearCommError(h, nullptr, &errors), 0);
  EXPECT_EQ(errors, static_cast<DWORD>(CE_PTO));
  char buffer[16];
  ASSERT_TRUE(VCOMM_ReadComm(h, buffer, sizeof buffer, &n));
  EXPECT_EQ(n, 0u);  // nothing queued: a short read
  const uint8_t answer[] = {'o', 'k'};
  printer->queueToHost(answer);
  ASSERT_TRUE(VCOMM_ReadComm(h, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "ok");
  printer->injectFault(Fault(FaultKind::FailRead, 1, ERROR_READ_FAULT));
  EXPECT_FALSE(VCOMM_ReadComm(h, buffer, sizeof buffer, &n));
  EXPECT_EQ(VCOMM_GetLastError(h), static_cast<DWORD>(ERROR_READ_FAULT));
  EXPECT_EQ(VCOMM_GetLastError(reinterpret_cast<HANDLE>(0x7777)), 0u);

  char out[8];
  std::memset(out, 0x55, sizeof out);
  // A request code of 0 is refused, and the output buffer is cleared all the same, so a caller
  // that overlooks the failure reads zeros and not its old data.
  EXPECT_FALSE(VCOMM_GetPrinterDataFromPortW(h, 0, nullptr, 0, out, sizeof out, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(std::string(out, 8), std::string(8, '\0'));
  EXPECT_TRUE(VCOMM_GetPrinterDataFromPortW(h, IOCTL_QMX_GET_CURRENT_MODES, nullptr, 0, out, 4, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(VCOMM_CloseComm(h));
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(VCOMM_CloseComm(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The one-shot helpers open, work and close.
  printer->clearRecord();
  EXPECT_TRUE(VCOMM_WriteCommandCommA("LPT1", "cmd", 3, &n));
  EXPECT_EQ(printer->hostBytes(), (std::vector<uint8_t>{'c', 'm', 'd'}));
  printer->queueToHost(answer);
  std::memset(buffer, 0x55, sizeof buffer);
  EXPECT_TRUE(VCOMM_ReadCommandA("LPT1", buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, 3), std::string("ok\0", 3));
  EXPECT_TRUE(VCOMM_GetPrinterDataA("LPT1", IOCTL_QMX_GET_DEFAULT_MODES, nullptr, 0, out, 4, &n));
  EXPECT_FALSE(VCOMM_WriteCommandCommA("LPT3", "x", 1, &n));
  EXPECT_TRUE(tableOf("LPT1").empty());
}

TEST_F(Port, OtherPortsOpenNonSpooledWithTheirSettings) {
  // The settings are looked up under the name with its colon, although the port is opened as COM2.
  // They are read at open time, so the changed value at the end of this test already applies to
  // the open that follows it.
  WriteProfileStringA("ports", "COM2:", "9600,n,8,1");
  HANDLE com = VCOMM_OpenCommA("COM2", -1);
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(printer->lineSettings(), "9600,n,8,1");
  EXPECT_TRUE(tableOf("COM2").empty());  // not a shared parallel port
  VCOMM_CloseComm(com);
  printer->clearRecord();
  HANDLE file = VCOMM_OpenCommA("FILE:", -1);
  ASSERT_NE(file, nullptr);
  for (const HostEvent& e : printer->events()) {
    EXPECT_NE(e.kind, HostEvent::Kind::Configure);
  }
  VCOMM_CloseComm(file);
  // Settings that are not line settings are refused, and so is the open.
  WriteProfileStringA("ports", "COM2:", "9600;rm -rf");
  EXPECT_EQ(VCOMM_OpenCommA("COM2", -1), nullptr);
}

TEST_F(Port, TheByteTraceFollowsItsSwitches) {
  WritePrivateProfileStringA("DebugMsg", "LogDataLevel", "4+8", "velprofile.INI");
  WritePrivateProfileStringA("DebugMsg", "LogDataFile", "C:\\trace\\bytes.log", "velprofile.INI");
  std::filesystem::create_directories(vel::platform::stateFolder() / "trace");
  reloadDebugSettingsForTesting();
  HANDLE h = VCOMM_OpenCommA("LPT1", -1);
  DWORD n = 0;
  std::vector<uint8_t> data(100, 0xAB);
  VCOMM_WriteComm(h, data.data(), 100, &n);
  VCOMM_CloseComm(h);
  std::ifstream f(vel::platform::stateFolder() / "trace" / "bytes.log");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(">OPEN"), std::string::npos);
  EXPECT_NE(all.find(">CLOSE"), std::string::npos);
  auto write = all.find(">WRITE");
  ASSERT_NE(write, std::string::npos);
  // Cuts out the one WRITE record, up to its line end, so that only its bytes are counted. Each
  // 0xAB is shown as a space and two hex digits; of the 100 bytes written, 32 may appear.
  std::string line = all.substr(write, all.find("\r\n", write) - write);
  size_t shown = 0;
  for (size_t at = line.find(" AB"); at != std::string::npos; at = line.find(" AB", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 32u);  // the first 32 bytes only
  // Off again: nothing more is written.
  WritePrivateProfileStringA("DebugMsg", "LogDataLevel", nullptr, "velprofile.INI");
  // The null value above removed the key, and a missing level means no trace. The process goes by
  // the settings it has loaded, so the change takes hold with this reload.
  reloadDebugSettingsForTesting();
  h = VCOMM_OpenCommA("LPT1", -1);
  VCOMM_CloseComm(h);
  std::ifstream again(vel::platform::stateFolder() / "trace" / "bytes.log");
  std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, all);
}

TEST_F(Port, RegistryValuesAreReadOrCreated) {
  SetLastError(0);
  EXPECT_FALSE(VCOMM_InitializeRegistryValues(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(VCOMM_InitializeRegistryValues(u""));
  const char16_t* path = u"Software\\Vel\\velport-test";
  ASSERT_TRUE(VCOMM_InitializeRegistryValues(reinterpret_cast<LPCWSTR>(path)));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path), 0, KEY_READ | KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  auto value = [&](const char16_t* name) {
    DWORD v = 99;
    DWORD size = sizeof v;
    RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(name), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    return v;
  };
  EXPECT_EQ(value(u"DigitalFilterEnable"), 1u);
  EXPECT_EQ(value(u"CurrentBidiMode"), 1u);
  // A stored 0 switches the filter step off; the open writes the mode back.
  DWORD zero = 0;
  RegSetValueExW(key, reinterpret_cast<LPCWSTR>(u"DigitalFilterEnable"), 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  // On this call both values exist, so they are read and not created; a reset to the default of 1
  // would undo the stored 0.
  ASSERT_TRUE(VCOMM_InitializeRegistryValues(reinterpret_cast<LPCWSTR>(path)));
  printer->clearRecord();
  HANDLE h = VCOMM_OpenCommA("LPT1", -1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(modeRequests(*printer),
            (std::vector<std::pair<DWORD, int>>{{IOCTL_QMX_SET_IMODE, 4}, {IOCTL_QMX_SET_OMODE, 2}}));
  EXPECT_EQ(value(u"CurrentBidiMode"), 0u);
  VCOMM_CloseComm(h);
  RegCloseKey(key);
}

// Two processes: a simulator served on LPT2's socket, so both reach it.
class PortProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    setFilterSequenceForTesting(std::vector<uint8_t>{});
    printer = std::make_shared<PrinterSimulator>();
    std::string error;
    // A simulator registered inside the process would not do here: fork copies memory, so the
    // child would write to a copy and the parent's record would miss its bytes. Over the socket
    // both processes reach the one simulator in the parent.
    server = vel::sim::SimulatorServer::start(printer, vel::platform::simulatorSocketPath("LPT2"), error);
    ASSERT_NE(server, nullptr) << error;
  }
  void TearDown() override { server.reset(); }
  std::shared_ptr<PrinterSimulator> printer;
  std::unique_ptr<vel::sim::SimulatorServer> server;
};

TEST_F(PortProcesses, TwoProcessesHoldOnePort) {
  // The child opens first and closes first; the parent takes the second
  // entry. (The parent opens nothing before the fork that it closes while
  // the child lives: a forked child shares the parent's open files.)
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t pid = ::fork();
  // The child reports through the pipe and its exit status instead of test macros, whose results
  // would stay in its own copy of memory. It leaves with _exit so that it neither goes on with the
  // remaining tests nor runs the exit handlers it got from the parent.
  if (pid == 0) {
    HANDLE h = VCOMM_OpenCommA("LPT2", -1);
    char c = h != nullptr ? 'o' : 'f';
    (void)!::write(fromChild[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);  // the parent holds the port too
    DWORD n = 0;
    bool ok = VCOMM_WriteComm(h, "child", 5, &n) && VCOMM_CloseComm(h);
    c = ok ? 'c' : 'f';
    (void)!::write(fromChild[1], &c, 1);
    ::_exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  HANDLE mine = VCOMM_OpenCommA("LPT2", 1);
  ASSERT_NE(mine, nullptr);
  auto table = tableOf("LPT2");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].processId, static_cast<uint32_t>(pid));
  EXPECT_EQ(table[1].processId, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(table[1].outputMode, 2u);  // the first opener's modes, not 8
  (void)!::write(toChild[1], "g", 1);
  // The child sends this only after its close returned, so the table read next cannot catch the
  // removal half done. The parent's entry, moved to index 0 by another process, must still work
  // for the write below.
  ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'c');
  table = tableOf("LPT2");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].processId, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(table[0].nextOffset, 36u);
  DWORD n = 0;
  EXPECT_TRUE(VCOMM_WriteComm(mine, "parent", 6, &n));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint8_t> bytes = printer->hostBytes();
  // The last 11 bytes are the 5 of child and the 6 of parent. Their order is certain because the
  // parent writes only after the child's c has arrived.
  EXPECT_EQ(std::string(bytes.end() - 11, bytes.end()), "childparent");
  EXPECT_TRUE(VCOMM_CloseComm(mine));
  EXPECT_TRUE(tableOf("LPT2").empty());
}

TEST_F(PortProcesses, AnEndedHoldersEntryDoesNotBlockLaterOpens) {
  HANDLE first = VCOMM_OpenCommA("LPT2", -1);
  ASSERT_NE(first, nullptr);
  // Another holder of the table keeps it alive throughout.
  HANDLE keep = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "MapFile_LPT2");
  ASSERT_NE(keep, nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    HANDLE h = VCOMM_OpenCommA("LPT2", 1);
    ::_exit(h != nullptr ? 0 : 1);  // ends without closing
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id stays taken, so the later open could
  // find the holder still there.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(tableOf("LPT2").size(), 2u);
  VCOMM_CloseComm(first);
  auto table = tableOf("LPT2");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].processId, static_cast<uint32_t>(pid));  // the ended process's entry is last
  printer->clearRecord();
  // The only entry now names a process that is gone. The open has to drop it and start over at
  // index 0; appending behind it would give two entries and modes taken from a dead holder.
  HANDLE h = VCOMM_OpenCommA("LPT2", -1);
  ASSERT_NE(h, nullptr);
  table = tableOf("LPT2");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].processId, static_cast<uint32_t>(::getpid()));
  // This process is the first opener now: it set the device up again.
  EXPECT_FALSE(modeRequests(*printer).empty());
  VCOMM_CloseComm(h);
  CloseHandle(keep);
}

} // namespace
} // namespace vel::port
