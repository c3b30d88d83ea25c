// The operating system's, the processor's and the locale's answers.
#include "platform/system_info.h"

#include "platform/strings.h"
#include "platform/win_error.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

namespace vel::platform {
namespace {

constexpr DWORD kMajor = 4;
constexpr DWORD kMinor = 0;
constexpr DWORD kBuild = 1381;
constexpr char16_t kServicePack[] = u"Service Pack 6";
constexpr int kDefaultCountry = 1;

// Atomic because one thread may set the country while another asks for it.
std::atomic<int> g_country{kDefaultCountry};

// Countries that measure in inches.
bool usesUsMeasure(int country) { return country == 1 || country == 2; }

// Reports an unknown type through known rather than by its text. Only the country number and the
// measure follow the country that was set; the other answers are fixed.
std::u16string localeValue(DWORD type, bool* known) {
  *known = true;
  int country = localeCountryCode();
  // The flag is masked off because no user overrides exist here: both forms get the same answer.
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
  case LOCALE_ILANGUAGE:
    return u"0409";
  case LOCALE_SENGLANGUAGE:
    return u"English";
  case LOCALE_ICOUNTRY:
  case LOCALE_IDEFAULTCOUNTRY:
    return widenLatin1(std::to_string(country));
  case LOCALE_SENGCOUNTRY:
    return u"United States";
  case LOCALE_SLIST:
    return u",";
  case LOCALE_IMEASURE:
    return usesUsMeasure(country) ? u"1" : u"0";
  case LOCALE_SDECIMAL:
    return u".";
  case LOCALE_STHOUSAND:
    return u",";
  case LOCALE_IDEFAULTANSICODEPAGE:
    return u"1252";
  default:
    *known = false;
    return {};
  }
}

template <class Ch>
BOOL fillVersion(OsVersionInfo<Ch>* info) {
  // The caller must fill in the size before the call. A structure that is too small is refused
  // before anything is written, a larger one is accepted.
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OsVersionInfo<Ch>)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = kMajor;
  info->dwMinorVersion = kMinor;
  info->dwBuildNumber = kBuild;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::fill(std::begin(info->szCSDVersion), std::end(info->szCSDVersion), Ch{0});
  std::copy(std::begin(kServicePack), std::end(kServicePack), info->szCSDVersion);  // ASCII: fits both widths
  return TRUE;
}

} // namespace

CpuidResult cpuid(uint32_t leaf) {
  // The result lists EAX, EBX, ECX, EDX, so the middle part of the vendor text comes last. Bytes
  // read low end first: 0x756e6547 is G, e, n, u. The 1 in EAX is the highest leaf answered.
  if (leaf == 0) {
    // "GenuineIntel" in EBX, EDX, ECX order.
    return {1, 0x756e6547, 0x6c65746e, 0x49656e69};
  }
  if (leaf == 1) {
    // Gives 0x600 + 0x50 + 2 = 0x652; the level and revision in GetSystemInfo must agree with it.
    uint32_t signature = (6u << 8) | (5u << 4) | 2u;  // family 6, model 5, stepping 2
    // Bits 4, 8 and 15 are the time-stamp counter, CMPXCHG8B and CMOV. The first two and MMX must
    // match what IsProcessorFeaturePresent answers.
    uint32_t features = kCpuidFeatureFpu | (1u << 4) | (1u << 8) | (1u << 15) | kCpuidFeatureMmx;
    return {signature, 0, 0, features};
  }
  return {0, 0, 0, 0};
}

// 0x037F is the control word FNINIT leaves: all exceptions masked, extended precision, rounding to
// nearest.
X87State x87AfterInit() { return {0x0000, 0x037F}; }

// Code 0 restores the default country.
void setLocaleCountryCode(int code) { g_country = code == 0 ? kDefaultCountry : code; }
int localeCountryCode() { return g_country.load(); }

} // namespace vel::platform

namespace vp = vel::platform;

// Major version in the low byte, minor in the next, build in the high word: 1381 is 0x565, so the
// result is 0x05650004. The clear top bit marks the NT family.
DWORD GetVersion() { return vp::kMajor | (vp::kMinor << 8) | (vp::kBuild << 16); }

BOOL GetVersionExW(LPOSVERSIONINFOW info) { return vp::fillVersion(info); }

BOOL GetVersionExA(LPOSVERSIONINFOA info) { return vp::fillVersion(info); }

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) {
    return;
  }
  // Cleared first, so the fields not set below read as 0.
  std::memset(info, 0, sizeof *info);
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x00010000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFEFFFF});
  info->dwActiveProcessorMask = 1;
  info->dwNumberOfProcessors = 1;
  info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
  // Model 5 in the high byte, stepping 2 in the low byte.
  info->wProcessorRevision = 0x0502;
}

BOOL IsProcessorFeaturePresent(DWORD feature) {
  switch (feature) {
  case PF_COMPARE_EXCHANGE_DOUBLE:
  case PF_MMX_INSTRUCTIONS_AVAILABLE:
  case PF_RDTSC_INSTRUCTION_AVAILABLE:
    return TRUE;
  default:
    return FALSE;  // no FPU errata, FPU not emulated, no SSE, no 3DNow!
  }
}

LCID GetUserDefaultLCID() { return 0x0409; }
LCID GetSystemDefaultLCID() { return 0x0409; }
LANGID GetUserDefaultLangID() { return 0x0409; }
LANGID GetSystemDefaultLangID() { return 0x0409; }

int GetLocaleInfoW(LCID, DWORD type, LPWSTR data, int size) {
  bool known = false;
  std::u16string v = vp::localeValue(type, &known);
  // An unknown type is reported before a bad buffer, even when both are wrong.
  if (!known || size < 0 || (size > 0 && data == nullptr)) {
    SetLastError(known ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
    return 0;
  }
  // Sizes count the terminator: 1252 needs 5 characters.
  int needed = static_cast<int>(v.size()) + 1;
  if (size == 0) {
    return needed;
  }
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, v.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
  return needed;
}

int GetLocaleInfoA(LCID locale, DWORD type, LPSTR data, int size) {
  // Large enough for every value above; the longest, United States, takes 14 with its terminator.
  WCHAR wide[64];
  int n = GetLocaleInfoW(locale, type, wide, 64);
  if (n == 0) {
    return 0;
  }
  if (size == 0) {
    return n;
  }
  if (data == nullptr || size < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // n includes the terminator, so the copy below ends the text without a separate step.
  std::string narrow = vp::narrowLatin1(std::u16string_view(wide, static_cast<size_t>(n)));
  std::memcpy(data, narrow.data(), narrow.size());
  return n;
}
