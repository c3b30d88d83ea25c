// The switchable debug log of velport, velchannel and velmgmt.
//
// Section [DebugMsg] of velprofile.INI chooses, per library: the message
// mask (key: the module key, a list of numbers summed), the byte-trace mask
// ("LogDataLevel"), the log file ("LogFile"; messages go to the debugger
// output without one) and the byte-trace file ("LogDataFile"). Both paths
// are resolved inside the state folder and a file reached through a symbolic
// link is never written. With no byte-trace mask or file, nothing is traced.
//
// Each library has its own copy of this state (the module is compiled into
// each with hidden symbols). Written once by DBMSG_INIT, read afterwards.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>

// Message mask bits (callers test them before calling DebugMsg).
inline constexpr uint16_t DBG_ERROR = 0x0001;
inline constexpr uint16_t DBG_INFO = 0x0002;
inline constexpr uint16_t DBG_ENTRY = 0x0004;
inline constexpr uint16_t DBG_EXPORT = 0x0008;
inline constexpr uint16_t DBG_EXIT = 0x0010;
inline constexpr uint16_t DBG_POLL = 0x0020;
inline constexpr uint16_t DBG_PREFIX_IDS = 0x0040;
inline constexpr uint16_t DBG_NO_MODULE = 0x0080;
// Byte-trace mask bits.
inline constexpr uint16_t DBG_DATA_OUT = 0x0004;
inline constexpr uint16_t DBG_DATA_IN = 0x0008;

inline constexpr size_t kMaxModuleKey = 31;
inline constexpr size_t kMaxLogPath = 127;
inline constexpr size_t kDebugLineSize = 512;

void DBMSG_INIT(LPCSTR moduleKey);
void DebugMsg(LPCSTR format, ...) __attribute__((format(printf, 1, 2)));
void WriteLogFile(LPCSTR text);
// One byte-trace line: tag, status, up to 32 data bytes.
void LogByteData(LPCSTR tag, DWORD status, const void* data, DWORD count);
// The value of the leading decimal digits, modulo 65,536.
WORD fstrtou(LPCSTR text);

namespace vel::iostack {

uint16_t debugMask();
uint16_t byteTraceMask();
// The sum of a list of numbers split at ' ', '+' and ','.
uint16_t sumNumberList(const char* text);
// The line LogByteData writes, without its "\r\n" (for tests).
std::string byteTraceLine(DWORD pid, DWORD tid, DWORD tick, const char* tag, DWORD status, const void* data,
                          DWORD count);

} // namespace vel::iostack

// Tests the mask first: DBGMSG(DBG_ERROR, "text %d\n", n).
#define DBGMSG(bits, ...)                        \
  do {                                           \
    if ((vel::iostack::debugMask() & (bits)) != 0) { \
      DebugMsg(__VA_ARGS__);                     \
    }                                            \
  } while (0)
