/*
 * Checks the fixed machine description that the platform layer gives to programs asking Windows
 * what they run on. The tests cover the version calls, the processor data and the locale's country
 * code, through the Windows calls and the layer's own functions. The country code outlives a
 * single call, so the last test puts it back when it is done.
 */
#include "platform/system_info.h"

#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vp = vel::platform;

TEST(SystemInfo, AnswersWindowsNt4) {
  DWORD v = GetVersion();
  // The major version sits in the lowest byte, the minor version in the next one and the build in
  // the high word.
  EXPECT_EQ(LOBYTE(LOWORD(v)), 4);
  EXPECT_EQ(HIBYTE(LOWORD(v)), 0);
  EXPECT_EQ(HIWORD(v), 1381);
  EXPECT_EQ(v & 0x80000000u, 0u);  // NT

  OSVERSIONINFOW info{};
  // 276 is the full structure: five 4-byte fields plus 128 two-byte characters.
  info.dwOSVersionInfoSize = 276;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 4u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 6");
  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(SystemInfo, AnMmxCapableX86WithFloatingPoint) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  EXPECT_EQ(si.u.s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(si.dwProcessorType, PROCESSOR_INTEL_PENTIUM);  // neither 386 nor 486
  EXPECT_EQ(si.dwPageSize, 4096u);
  vp::CpuidResult leaf1 = vp::cpuid(1);
  EXPECT_NE(leaf1.edx & vp::kCpuidFeatureMmx, 0u);
  EXPECT_NE(leaf1.edx & vp::kCpuidFeatureFpu, 0u);
  vp::X87State x87 = vp::x87AfterInit();
  EXPECT_EQ(x87.status & 0xff, 0);
  EXPECT_EQ(x87.control & 0x103F, 0x003F);  // the presence probe passes
  EXPECT_TRUE(IsProcessorFeaturePresent(PF_MMX_INSTRUCTIONS_AVAILABLE));
  EXPECT_FALSE(IsProcessorFeaturePresent(PF_FLOATING_POINT_EMULATED));
  EXPECT_FALSE(IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE));
}

TEST(SystemInfo, CountryCodeIsSettable) {
  WCHAR buf[8];
  // The count includes the terminator, so "1" gives 2 and "49" gives 3.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, buf, 8), 2);
  EXPECT_EQ(std::u16string(buf), u"1");
  vp::setLocaleCountryCode(49);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, nullptr, 0), 3);  // size query
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, buf, 8), 3);
  EXPECT_EQ(std::u16string(buf), u"49");
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IMEASURE, buf, 8), 2);
  EXPECT_EQ(std::u16string(buf), u"0");  // metric
  // Room for 2 characters cannot hold "49" and its terminator.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, buf, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[8];
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, narrow, 8), 3);
  EXPECT_STREQ(narrow, "49");
  // Zero brings back the default of 1, so no later test sees 49.
  vp::setLocaleCountryCode(0);
  EXPECT_EQ(vp::localeCountryCode(), 1);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x7777, buf, 8), 0);
}
