// The test log: an append-only file of binary records, named by "LogFileName"
// of the general settings (always a file inside the state folder), opened
// anew for every record and kept below "LogFileSize" bytes.
#include "testauto/velharness.h"

#include "base/settings_store.h"
#include "monitor/velwatch.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr DWORD kDefaultLogLimit = 1363148;
constexpr DWORD kMinimumLogLimit = 1024;
constexpr const WCHAR* kDefaultLogName = u"C:\\QMPrint.log";
constexpr char kAsciiStart[] = "v0001\r\n";

// Tells the monitor (and so the message-box responder) why the log is not
// written; nothing here may wait for a person.
void reportRefusedLog(const std::u16string& name) {
  MonitorRecord* monitor = MonUseMonitor(u"velharness");
  if (monitor == nullptr) {
    return;
  }
  const std::u16string text =
      u"The test log \"" + name + u"\" must be a file inside the state folder; nothing is logged.";
  MonDoMessage(monitor, u"velharness", text.c_str(), MB_OK | MB_ICONWARNING);
  MonFreeMonitor(monitor);
}

// The log's host path: inside the state folder, and no part of it below the
// state folder a symbolic link.
std::optional<fs::path> logPath(const std::u16string& name) {
  return vel::platform::resolveInsideWithoutLinks(vel::platform::narrowUtf8(name), vel::platform::stateFolder());
}

} // namespace

namespace vel::testauto {

DWORD logSizeLimit(DWORD setting) {
  if (setting == 0) {
    return kDefaultLogLimit;
  }
  return setting < kMinimumLogLimit ? kMinimumLogLimit : setting;
}

bool appendLogRecord(const std::vector<BYTE>& record) {
  int32_t file = 0;
  DWORD size = 0;
  DWORD limit = 0;
  int32_t ascii = 0;
  THDROpenLoggingFile(&file, &size, &limit, &ascii);
  if (file == 0) {
    return false;
  }
  const HFILE handle = static_cast<HFILE>(file);
  bool written = false;
  if (limit != 0 && uint64_t(size) + record.size() < limit) {
    written = _lwrite(handle, reinterpret_cast<const char*>(record.data()), UINT(record.size())) ==
              record.size();
  }
  _lclose(handle);
  return written;
}

} // namespace vel::testauto

extern "C" VEL_EXPORT void THDROpenLoggingFile(int32_t* file, DWORD* size, DWORD* limit,
                                               int32_t* ascii) {
  if (file == nullptr || size == nullptr || limit == nullptr || ascii == nullptr) {
    return;
  }
  *file = 0;
  *size = 0;
  *limit = 0;
  *ascii = 0;
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  if (err < 0) {
    return;
  }
  std::array<WCHAR, 257> name{};
  if (store.RetrieveStr(u"LogFileName", name.data(), WORD(name.size())) != CISOk || name[0] == 0) {
    lstrcpynW(name.data(), kDefaultLogName, int(name.size()));
  }
  const DWORD wantedLimit = vel::testauto::logSizeLimit(store.RetrieveDWord(u"LogFileSize"));
  *ascii = store.RetrieveWord(u"LogAscii") != 0 ? 1 : 0;

  const std::optional<fs::path> path = logPath(name.data());
  if (!path) {
    reportRefusedLog(name.data());
    return;
  }
  const std::string host = path->string();
  OFSTRUCT info{};
  HFILE handle = OpenFile(host.c_str(), &info, OF_WRITE);
  if (handle == HFILE_ERROR) {
    HFILE created = OpenFile(host.c_str(), &info, OF_CREATE | OF_WRITE);
    if (created == HFILE_ERROR) {
      return;
    }
    _lclose(created);
    handle = OpenFile(host.c_str(), &info, OF_WRITE);
    if (handle == HFILE_ERROR) {
      return;
    }
  }
  const LONG end = _llseek(handle, 0, FILE_END);
  if (end == LONG(HFILE_ERROR) || end < 0) {
    _lclose(handle);
    return;
  }
  DWORD current = DWORD(end);
  if (current == 0) {
    if (*ascii != 0) {
      current += _lwrite(handle, kAsciiStart, sizeof kAsciiStart - 1) == sizeof kAsciiStart - 1
                     ? sizeof kAsciiStart - 1
                     : 0;
    } else {
      const char start[2] = {1, 0};
      current += _lwrite(handle, start, 2) == 2 ? 2 : 0;
    }
  }
  *file = static_cast<int32_t>(handle);
  *size = current;
  *limit = wantedLimit;
}
