// The real parallel-port and USB printer backends against system calls that
// answer as ppdev and usblp do: ppdev transfers are never polled for (ppdev
// reports readiness only after an interrupt), they run under a PPSETTIME
// time-out, and the IEEE 1284 modes belong to the device, not to one
// connection.
#include "port_device_real.h"

#include "platform/byte_order.h"
#include "platform/folders.h"
#include "platform/handle_table.h"
#include "platform/port_device.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <mutex>
#include <sys/time.h>
#include <vector>

namespace vel::platform {
namespace {

class FakeDevice final : public DeviceCalls {
public:
  int open(const std::string& path, bool nonBlocking) override {
    std::lock_guard lock(m);
    opened.push_back(path);
    openedNonBlocking.push_back(nonBlocking);
    return 40 + static_cast<int>(opened.size());
  }
  void close(int) override {}
  long read(int, void* buffer, size_t count) override {
    std::lock_guard lock(m);
    size_t n = std::min(count, toHost.size());
    std::copy_n(toHost.begin(), n, static_cast<uint8_t*>(buffer));
    toHost.erase(toHost.begin(), toHost.begin() + static_cast<long>(n));
    return static_cast<long>(n);
  }
  long write(int, const void* data, size_t count) override {
    std::lock_guard lock(m);
    size_t n = std::min(count, accept);
    accept -= n;
    auto* p = static_cast<const uint8_t*>(data);
    taken.insert(taken.end(), p, p + n);
    return static_cast<long>(n);  // ppdev: what went out before the time-out
  }
  int ioctl(int fd, unsigned long request, void* argument) override {
    std::lock_guard lock(m);
    if (request == PPSETTIME) {
      const auto* t = static_cast<const timeval*>(argument);
      timeouts.push_back(static_cast<long>(t->tv_sec * 1000 + t->tv_usec / 1000));
    } else if (request == PPNEGOT) {
      negotiated.emplace_back(fd, *static_cast<int*>(argument));
    } else if (request == PPGETMODES) {
      *static_cast<unsigned*>(argument) = PARPORT_MODE_ECP;
    } else if ((request & 0xFFFF) == ((('P') << 8) | 1)) {  // usblp's device-ID request
      auto* id = static_cast<uint8_t*>(argument);
      storeBE16(id, 0xFFFF);  // a length far past the answer's buffer
      std::memcpy(id + 2, "MFG:Q;CMD:PCL;", 14);
    }
    return 0;
  }
  int poll(int, short, int) override {
    std::lock_guard lock(m);
    ++polls;
    return 0;  // ppdev: never ready without an interrupt
  }

  std::mutex m;
  std::vector<std::string> opened;
  std::vector<bool> openedNonBlocking;
  std::vector<uint8_t> taken;
  std::vector<uint8_t> toHost;
  std::vector<long> timeouts;
  std::vector<std::pair<int, int>> negotiated;
  size_t accept = 1u << 20;
  int polls = 0;
};

class RealBackends : public ::testing::Test {
protected:
  void SetUp() override {
    std::ofstream(stateFolder() / "port_devices.ini") << "LPT1=/dev/parport0\nLPT2=/dev/usb/lp0\n";
    setDeviceCallsForTesting(fake);
  }
  void TearDown() override {
    setDeviceCallsForTesting(nullptr);
    std::filesystem::remove(stateFolder() / "port_devices.ini");
  }
  std::shared_ptr<FakeDevice> fake = std::make_shared<FakeDevice>();
};

TEST_F(RealBackends, ParallelTransfersRunUnderTheirTimeOutWithoutPolling) {
  HANDLE h = OpenPortDeviceA("\\\\.\\LPT1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fake->opened, std::vector<std::string>{"/dev/parport0"});
  EXPECT_FALSE(fake->openedNonBlocking[0]);  // blocking transfers, bounded by PPSETTIME
  SetPortDeviceTimeouts(h, 0, 2500);
  DWORD n = 0;
  ASSERT_TRUE(WritePortDevice(h, "\x1b" "E", 2, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(fake->polls, 0);
  ASSERT_FALSE(fake->timeouts.empty());
  EXPECT_EQ(fake->timeouts.back(), 2500);
  // The printer takes 3 of 10 bytes within the time-out.
  fake->accept = 3;
  EXPECT_FALSE(WritePortDevice(h, "0123456789", 10, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CE_PTO));
  EXPECT_EQ(n, 3u);
  // Reads are short: nothing waiting is no error.
  uint8_t b[8];
  ASSERT_TRUE(ReadPortDevice(h, b, sizeof b, &n));
  EXPECT_EQ(n, 0u);
  fake->toHost = {1, 2, 3};
  ASSERT_TRUE(ReadPortDevice(h, b, sizeof b, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(fake->polls, 0);
  CloseHandle(h);
}

TEST_F(RealBackends, ModesBelongToTheDeviceNotToOneConnection) {
  HANDLE first = OpenPortDeviceA("\\\\.\\LPT1");
  HANDLE second = OpenPortDeviceA("\\\\.\\LPT1");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  BYTE ecp = kModeEcp;
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(first, IOCTL_QMX_SET_OMODE, &ecp, 1, nullptr, 0, &n, nullptr));
  fake->negotiated.clear();
  ASSERT_TRUE(WritePortDevice(second, "x", 1, &n));
  ASSERT_FALSE(fake->negotiated.empty());
  EXPECT_EQ(fake->negotiated.back().second, IEEE1284_MODE_ECP);  // the second connection runs in ECP too
  uint8_t modes[4] = {};
  ASSERT_TRUE(DeviceIoControl(second, IOCTL_QMX_GET_CURRENT_MODES, nullptr, 0, modes, 4, &n, nullptr));
  EXPECT_EQ(modes[2], kModeEcp);
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(RealBackends, UsbPrinterDeviceIdIsTrustedOnlyWithinItsBuffer) {
  HANDLE h = OpenPortDeviceA("\\\\.\\LPT2");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t id[64] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id, &n, nullptr));
  EXPECT_EQ(n, sizeof id);  // cut at the caller's buffer, never past the device's answer
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id) + 2, 14), "MFG:Q;CMD:PCL;");
  CloseHandle(h);
}

} // namespace
} // namespace vel::platform
