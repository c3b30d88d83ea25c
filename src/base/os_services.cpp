// Libraries, processes and the system queries.
#include "base/os_services.h"

#include "base/cs_strings.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/system_info.h"

#include <string>

namespace {

// Puts library loading, process start and system queries of the platform layer behind CSOSErr
// codes and enums. A module travels as a 32-bit id: CSLoadLibrary refuses a handle that does not
// fit, so ModuleFromId can widen the id back to the same handle for CSFreeLibrary and
// CSGetProcAddress. CSCreateProcessArgv builds one quoted command line and passes it to
// CSCreateProcess. CSHaveFloatingPoint asks CSSystemArchitecture first and reads the x87 state
// only on Intel x86.
HMODULE ModuleFromId(DWORD module) {
  return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(module));
}

} // namespace

int32_t CSLoadLibrary(const WCHAR* fileName, DWORD* module) {
  if (fileName == nullptr || module == nullptr) {
    return CSOSErrLoadLibrary;
  }
  HMODULE loaded = LoadLibraryW(fileName);
  if (loaded == nullptr) {
    return CSOSErrLoadLibrary;
  }
  auto id = reinterpret_cast<uintptr_t>(loaded);
  // A handle above 4 GB would lose its high bits in the DWORD, and a later free would name another
  // module. The library is released again, so the failed call keeps no reference, and *module
  // stays as it was.
  if (id > 0xFFFFFFFFu) {
    FreeLibrary(loaded);
    return CSOSErrLoadLibrary;
  }
  *module = static_cast<DWORD>(id);
  return 0;
}

int32_t CSFreeLibrary(DWORD module) {
  return module != 0 && FreeLibrary(ModuleFromId(module)) ? 0 : CSOSErrFreeLibrary;
}

int32_t CSGetProcAddress(DWORD module, const char* entryName, void** function) {
  if (function == nullptr) {
    return CSOSErrProcAddress;
  }
  *function = nullptr;
  // The result is null by now, so a failure from here on cannot leave an old pointer behind.
  if (module == 0 || entryName == nullptr) {
    return CSOSErrProcAddress;
  }
  FARPROC found = GetProcAddress(ModuleFromId(module), entryName);
  if (found == nullptr) {
    return CSOSErrProcAddress;
  }
  *function = reinterpret_cast<void*>(found);
  return 0;
}

int32_t CSCreateProcess(WCHAR* commandLine, int16_t show) {
  if (commandLine == nullptr) {
    return CSOSErrCreateProcess;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(show);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE,
                      CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info)) {
    return CSOSErrCreateProcess;
  }
  // Both handles belong to this call. Closing them does not end the program, which runs on without
  // being waited for.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

int32_t CSCreateProcessArgv(const WCHAR* const* argv, int16_t show) {
  // The program name must not be empty, but later arguments may be.
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == 0) {
    return CSOSErrCreateProcess;
  }
  std::u16string commandLine;
  for (const WCHAR* const* arg = argv; *arg != nullptr; ++arg) {
    if (!commandLine.empty()) {
      commandLine += u' ';
    }
    commandLine += vel::platform::quoteArgument(*arg);
  }
  return CSCreateProcess(commandLine.data(), show);
}

CSOSVersion CSGetOSVersion() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info; // 276
  if (!GetVersionExW(&info)) {
    return CSOSNone;
  }
  switch (info.dwPlatformId) {
  case VER_PLATFORM_WIN32s: return CSOSWin32s;
  case VER_PLATFORM_WIN32_WINDOWS: return CSOSWin95;
  case VER_PLATFORM_WIN32_NT: return CSOSWinNT;
  default: return CSOSNone;
  }
}

TQMSysArch CSSystemArchitecture() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  if (info.u.s.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL) {
    return TQMSysArchNotX86;
  }
  if (info.dwProcessorType == PROCESSOR_INTEL_386) {
    return TQMSysArchI386;
  }
  if (info.dwProcessorType == PROCESSOR_INTEL_486) {
    return TQMSysArchI486;
  }
  // CPUID is asked only after the 386 and 486 are ruled out, as those may lack the instruction.
  return (vel::platform::cpuid(1).edx & vel::platform::kCpuidFeatureMmx) != 0 ? TQMSysArchPentiumMMX
                                                                                 : TQMSysArchPentium;
}

BOOL CSHaveFloatingPoint() {
  if (CSSystemArchitecture() == TQMSysArchNotX86) {
    return FALSE;
  }
  // FNINIT, then the status word (preset 0x5A5A) must read 0 in its low byte
  // and the control word must have the bits 0x103F as 0x003F.
  vel::platform::X87State state = vel::platform::x87AfterInit();
  // The usual control word after FNINIT, 0x037F, gives 0x003F under the mask and passes. An
  // untouched status of 0x5A5A leaves 0x5A and fails.
  return (state.status & 0xFF) == 0 && (state.control & 0x103F) == 0x003F ? TRUE : FALSE;
}
