// Processes: CreateProcessW/A, the current process and thread, waits and
// exit codes.
//
// CreateProcess starts only the package's own programs: the program named by
// the application name, or else by the first word of the command line, is
// looked up by its last path component (".exe" dropped, lower-cased) in the
// package program folder and nowhere else; no shell is involved. The command
// line is split into argv by the Windows rules (splitCommandLine). The child
// gets the caller's environment (or the given block) plus:
//   VEL_CMDLINE      the command line as given (UTF-8), for GetCommandLineW;
//   VEL_SHOW_WINDOW  the show value, when STARTF_USESHOWWINDOW is set
//                    (GetStartupInfoW in the child reads it back).
// The process handle is waitable (WaitForSingleObject) and answers
// GetExitCodeProcess; a child killed by signal N reports 128 + N. Waits on
// a process run on real time: the child runs on real time too. A process
// closed before it was waited for is reaped in the background.
#pragma once

#include "platform/handle_table.h"
#include "platform/win_types.h"

#include <string>
#include <string_view>
#include <vector>

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESIZE 0x00000002u
#define STARTF_USEPOSITION 0x00000004u
#define STARTF_USESTDHANDLES 0x00000100u

#define DEBUG_PROCESS 0x00000001u
#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u

#define STILL_ACTIVE 259u

#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

namespace vel::platform {
// The start-up record, in its wide and narrow forms.
template <class Ch>
struct StartupInfo {
  DWORD cb;
  Ch* lpReserved;
  Ch* lpDesktop;
  Ch* lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
} // namespace vel::platform

using STARTUPINFOW = vel::platform::StartupInfo<WCHAR>;
using LPSTARTUPINFOW = STARTUPINFOW*;
using STARTUPINFOA = vel::platform::StartupInfo<CHAR>;
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

namespace vel::platform {

// Splits a command line into arguments by the Windows rules: blanks and
// tabs separate; double quotes group (and a doubled quote inside quotes is a
// literal quote); 2n backslashes before a quote give n backslashes and the
// quote acts; 2n+1 give n backslashes and a literal quote; other backslashes
// are literal. The first argument (the program) ends at the first blank
// outside quotes and takes backslashes literally.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

// Quotes one argument so splitCommandLine gives it back unchanged.
std::u16string quoteArgument(std::u16string_view argument);

} // namespace vel::platform

// FALSE with ERROR_FILE_NOT_FOUND when no program of the package has the
// name, ERROR_INVALID_PARAMETER for an empty command line.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// Pseudo-handles: (HANDLE)-1 and (HANDLE)-2; closing them does nothing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// This process's command line: VEL_CMDLINE when a parent of the package set
// it, else the arguments joined with quoteArgument. The pointer stays valid.
LPWSTR GetCommandLineW();
LPSTR GetCommandLineA();
// wShowWindow and STARTF_USESHOWWINDOW from VEL_SHOW_WINDOW when present.
void GetStartupInfoW(LPSTARTUPINFOW info);
void GetStartupInfoA(LPSTARTUPINFOA info);

[[noreturn]] void ExitProcess(UINT exitCode);

// The process id behind a process handle (the current process for its
// pseudo-handle); 0 with ERROR_INVALID_HANDLE for anything else.
DWORD GetProcessId(HANDLE process);
