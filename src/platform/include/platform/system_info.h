// What the system asks of the machine: the operating-system version (the
// answers of Windows NT 4.0 with Service Pack 6, build 1381), the processor
// (an MMX-capable x86 with a floating-point unit: a Pentium II class
// processor, whatever the host is), and the locale (country code settable
// for tests, 1 by default).
#pragma once

#include "platform/win_types.h"

#include <cstdint>

#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_INTEL_386 386u
#define PROCESSOR_INTEL_486 486u
#define PROCESSOR_INTEL_PENTIUM 586u

#define PF_FLOATING_POINT_PRECISION_ERRATA 0u
#define PF_FLOATING_POINT_EMULATED 1u
#define PF_COMPARE_EXCHANGE_DOUBLE 2u
#define PF_MMX_INSTRUCTIONS_AVAILABLE 3u
#define PF_XMMI_INSTRUCTIONS_AVAILABLE 6u
#define PF_3DNOW_INSTRUCTIONS_AVAILABLE 7u
#define PF_RDTSC_INSTRUCTION_AVAILABLE 8u

#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_ILANGUAGE 0x00000001u
#define LOCALE_SENGLANGUAGE 0x00001001u
#define LOCALE_ICOUNTRY 0x00000005u
#define LOCALE_SENGCOUNTRY 0x00001002u
#define LOCALE_IDEFAULTCOUNTRY 0x0000000Au
#define LOCALE_SLIST 0x0000000Cu
#define LOCALE_IMEASURE 0x0000000Du
#define LOCALE_SDECIMAL 0x0000000Eu
#define LOCALE_STHOUSAND 0x0000000Fu
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004u

namespace vel::platform {
// The version record, in its wide and narrow forms.
template <class Ch>
struct OsVersionInfo {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  Ch szCSDVersion[128];
};
} // namespace vel::platform

using OSVERSIONINFOW = vel::platform::OsVersionInfo<WCHAR>;
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using OSVERSIONINFOA = vel::platform::OsVersionInfo<CHAR>;
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(sizeof(OSVERSIONINFOA) == 148);

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

namespace vel::platform {

// The processor's answers, for code that asked the processor itself.
struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};
// Leaf 0: highest leaf 1 and the vendor text; leaf 1: family 6, model 5,
// EDX with FPU (bit 0), TSC (4), CX8 (8), CMOV (15) and MMX (23). Any other
// leaf: zeros.
CpuidResult cpuid(uint32_t leaf);
constexpr uint32_t kCpuidFeatureFpu = 1u << 0;
constexpr uint32_t kCpuidFeatureMmx = 1u << 23;

// The x87 unit after FNINIT: status word 0x0000 and control word 0x037F.
struct X87State {
  WORD status;
  WORD control;
};
X87State x87AfterInit();

// The country code GetLocaleInfo answers (LOCALE_ICOUNTRY); 0 restores the
// default (1).
void setLocaleCountryCode(int code);
int localeCountryCode();

} // namespace vel::platform

// 0x05650004: major 4, minor 0, build 1381, NT (high bit clear).
DWORD GetVersion();
// FALSE with ERROR_INSUFFICIENT_BUFFER when dwOSVersionInfoSize is smaller
// than the record.
BOOL GetVersionExW(LPOSVERSIONINFOW info);
BOOL GetVersionExA(LPOSVERSIONINFOA info);
void GetSystemInfo(LPSYSTEM_INFO info);
BOOL IsProcessorFeaturePresent(DWORD feature);

LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
// Characters written including the terminator; with size 0 the characters
// needed. 0 with ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_FLAGS.
int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int size);
int GetLocaleInfoA(LCID locale, DWORD type, LPSTR data, int size);
