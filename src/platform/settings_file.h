// Settings files (INI files and the registry's files) that several processes
// read and write (private to the stand-in).
//
// A change is one read-modify-write under an exclusive lock on a side lock
// file ("." + lower-case file name + ".lock" beside it): the new contents
// go to a temporary file in the same folder, which is then renamed over the
// old one. Readers take no lock: they open either the old or the new file,
// never a half-written one. A temporary carries its writer's process id
// (".name.tmp.<pid>.<thread>"); a writer that finds one of a process that is
// gone (killed while it wrote) removes it.
#pragma once

#include "platform/win_types.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vel::platform::detail {

// A settings file larger than this is refused (ERROR_FILE_TOO_LARGE).
constexpr size_t kMaxSettingsFileBytes = 32u << 20;

struct [[nodiscard]] SettingsFileContents {
  DWORD error = 0;      // 0, or why the file could not be read
  bool exists = false;  // false: no such file (error stays 0)
  std::string bytes;
};

SettingsFileContents readSettingsFile(const std::filesystem::path& path);

// Records why a file read by this thread is refused (see
// vel::platform::settingsFileProblem).
void noteSettingsFileProblem(std::string text);

// Reads the file under the lock and hands its contents (empty when missing)
// to `change`; when that returns true, the contents it leaves are written
// and replace the file. Returns 0 or the Win32 error (the file unchanged).
// The parent folder must exist (ERROR_PATH_NOT_FOUND otherwise).
[[nodiscard]] DWORD updateSettingsFile(const std::filesystem::path& path,
                                       const std::function<bool(std::string& bytes, bool exists)>& change);

// Whether a process of that id runs (the owner of a temporary).
bool processAlive(long pid);

// Text helpers of both file formats, on UTF-8.
// Compares names without regard to ASCII and Latin-1 case; ASCII is compared
// in place (it runs for many lines of every write), other text widened.
bool equalNoCaseUtf8(std::string_view a, std::string_view b);
// ASCII letters lowered (file names of the system ignore case).
std::string lowerAscii(std::string s);
// The start of the line after the one at p, or end.
const char* nextLine(const char* p, const char* end);

} // namespace vel::platform::detail
