// The switchable debug log of the I/O stack.
#include "iostack/cm_debug.h"

#include "iostack/current_ids.h"

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/folders.h"
#include "platform/profile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace vel::iostack {
namespace {

struct DebugState {
  char moduleKey[kMaxModuleKey + 1] = "";
  uint16_t mask = 0;
  uint16_t dataMask = 0;
  bool logToFile = false;  // a log file was named, whether or not it can be placed
  std::optional<fs::path> logFile;
  std::optional<fs::path> dataFile;
};

DebugState g_state;

constexpr const char* kProfile = "velprofile.INI";
constexpr const char* kSection = "DebugMsg";

// A path from the profile, inside the state folder; nothing when it is empty
// or cannot be placed there.
std::optional<fs::path> placeInside(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return vel::platform::resolveInStateFolder(value);
}

// Appends to a file inside the state folder, creating it mode 0600. No
// component below the state folder may be a symbolic link.
void appendInside(const fs::path& path, const char* bytes, size_t length) {
  std::error_code ec;
  fs::path base = vel::platform::stateFolder();
  fs::path walk = base;
  for (const auto& part : path.lexically_relative(base)) {
    walk /= part;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) {
      return;
    }
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    return;
  }
  std::fwrite(bytes, 1, length, f);
  std::fclose(f);
}

} // namespace

uint16_t debugMask() { return g_state.mask; }
uint16_t byteTraceMask() { return g_state.dataMask; }

uint16_t sumNumberList(const char* text) {
  uint32_t sum = 0;
  if (text == nullptr) {
    return 0;
  }
  const char* p = text;
  while (*p != '\0') {
    const char* end = p + std::strcspn(p, " +,");
    if (end > p) {
      std::string piece(p, end);
      sum += fstrtou(piece.c_str());
    }
    p = *end == '\0' ? end : end + 1;
  }
  return static_cast<uint16_t>(sum);
}

std::string byteTraceLine(DWORD pid, DWORD tid, DWORD tick, const char* tag, DWORD status, const void* data,
                          DWORD count) {
  char line[256];
  int n = std::snprintf(line, sizeof line, "%08lX/%08lX  %5lu.%03lu %-10s %8lX %5lu:", static_cast<unsigned long>(pid),
                        static_cast<unsigned long>(tid), static_cast<unsigned long>(tick / 1000),
                        static_cast<unsigned long>(tick % 1000), tag == nullptr ? "" : tag,
                        static_cast<unsigned long>(status), static_cast<unsigned long>(count));
  std::string out(line, static_cast<size_t>(std::max(n, 0)));
  // The length limit counts from the time field on, after the ids.
  const size_t idsLength = 19;
  if (data != nullptr && count != 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (DWORD i = 0; i < count && i < 32 && out.size() - idsLength <= 146; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %.2X", bytes[i]);
      out += hex;
    }
  }
  return out;
}

} // namespace vel::iostack

using vel::iostack::g_state;

WORD fstrtou(LPCSTR text) {
  uint32_t v = 0;
  for (const char* p = text; p != nullptr && *p >= '0' && *p <= '9'; ++p) {
    v = (v * 10 + static_cast<uint32_t>(*p - '0')) & 0xFFFF;
  }
  return static_cast<WORD>(v);
}

void DBMSG_INIT(LPCSTR moduleKey) {
  g_state = {};
  if (moduleKey != nullptr) {
    std::strncpy(g_state.moduleKey, moduleKey, kMaxModuleKey);
  }
  char value[256] = "";
  GetPrivateProfileStringA(vel::iostack::kSection, g_state.moduleKey, "", value, sizeof value, vel::iostack::kProfile);
  g_state.mask = vel::iostack::sumNumberList(value);
  GetPrivateProfileStringA(vel::iostack::kSection, "LogDataLevel", "", value, sizeof value, vel::iostack::kProfile);
  g_state.dataMask = vel::iostack::sumNumberList(value);
  char path[kMaxLogPath + 1] = "";
  GetPrivateProfileStringA(vel::iostack::kSection, "LogFile", "", path, sizeof path, vel::iostack::kProfile);
  g_state.logToFile = path[0] != '\0';
  g_state.logFile = vel::iostack::placeInside(path);
  GetPrivateProfileStringA(vel::iostack::kSection, "LogDataFile", "", path, sizeof path, vel::iostack::kProfile);
  g_state.dataFile = vel::iostack::placeInside(path);
  // The byte trace is off unless both a mask and a file are given.
  if (!g_state.dataFile) {
    g_state.dataMask = 0;
  }
}

void WriteLogFile(LPCSTR text) {
  if (g_state.logFile && text != nullptr) {
    vel::iostack::appendInside(*g_state.logFile, text, std::strlen(text));
  }
}

void DebugMsg(LPCSTR format, ...) {
  char line[kDebugLineSize];
  size_t used = 0;
  if ((g_state.mask & DBG_PREFIX_IDS) != 0) {
    DWORD tick = GetTickCount();
    used += static_cast<size_t>(std::snprintf(line, sizeof line, "%08lX/%08lX  %5lu.%03lu  ",
                                              static_cast<unsigned long>(vel::iostack::currentProcessId()),
                                              static_cast<unsigned long>(vel::iostack::currentThreadId()),
                                              static_cast<unsigned long>(tick / 1000),
                                              static_cast<unsigned long>(tick % 1000)));
  }
  if ((g_state.mask & DBG_NO_MODULE) == 0 && used < sizeof line) {
    used += static_cast<size_t>(std::snprintf(line + used, sizeof line - used, "%s: ", g_state.moduleKey));
  }
  if (used < sizeof line) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, sizeof line - used, format, args);
    va_end(args);
  }
  line[sizeof line - 1] = '\0';
  // A log file that was named takes every line, also when it cannot be
  // written; only without one do lines go to the debugger output.
  if (g_state.logToFile) {
    WriteLogFile(line);
  } else {
    OutputDebugStringA(line);
  }
}

void LogByteData(LPCSTR tag, DWORD status, const void* data, DWORD count) {
  if (!g_state.dataFile) {
    return;
  }
  std::string line = vel::iostack::byteTraceLine(vel::iostack::currentProcessId(), vel::iostack::currentThreadId(),
                                                 GetTickCount(), tag, status, data, count);
  line += "\r\n";
  vel::iostack::appendInside(*g_state.dataFile, line.data(), line.size());
}
