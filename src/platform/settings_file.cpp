// Locked read-modify-write of settings files, replaced atomically.
#include "settings_file.h"

#include "named_object.h"
#include "platform/profile.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef ERROR_FILE_TOO_LARGE
// Loads settings files whole and replaces them whole, with a size limit on both sides.
// updateSettingsFile holds one lock from reading the current bytes, through the caller's edit, to
// swapping in the new file, so that no other updater's change falls in between and gets lost.
// Errors come back as Win32 codes, while a readable reason for some of them stays in a per-thread
// string that settingsFileProblem returns. The remaining helpers compare names and step through
// lines of text.
#define ERROR_FILE_TOO_LARGE 223L
#endif

namespace fs = std::filesystem;

namespace vel::platform::detail {
namespace {

// readSettingsFile clears this at its start, so a message lasts until the thread's next read. In
// between, readAll leaves only a size here, which its caller builds into the full sentence.
thread_local std::string t_problem;

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1u << 20));
  return text;
}

// Removes the temporaries of `name` in `folder` whose writers are gone.
void removeDeadTemporaries(const fs::path& folder, const std::string& name) {
  const std::string prefix = "." + name + ".tmp.";
  std::error_code ec;
  // With the error_code forms a folder that cannot be listed ends the loop instead of throwing;
  // the cleanup is optional for the update that follows.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    char* rest = nullptr;
    const long pid = std::strtol(file.c_str() + prefix.size(), &rest, 10);
    // Digits followed by a dot are required: ".a.ini.tmp.812.815" gives process 812. Files of
    // running processes stay, including those of other threads in this one.
    if (rest != file.c_str() + prefix.size() && *rest == '.' && !processAlive(pid)) {
      ::unlink(it->path().c_str());
    }
  }
}

// Closes the descriptor on every way out of a function. A negative value is allowed, so the result
// of open can be passed in directly and tested afterwards. Copying is off because two owners would
// close the same number twice.
class Descriptor {
public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

private:
  int m_fd;
};

DWORD readAll(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errorFromErrno(errno);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    t_problem = megabytes(static_cast<uint64_t>(st.st_size));
    return ERROR_FILE_TOO_LARGE;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errorFromErrno(errno);
    }
    if (n == 0) {
      return 0;
    }
    out.append(buffer, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after fstat or report a size that is
    // too small.
    if (out.size() > kMaxSettingsFileBytes) {
      t_problem = "over " + megabytes(kMaxSettingsFileBytes);
      return ERROR_FILE_TOO_LARGE;
    }
  }
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // write may take only part of the data, so the next round continues after the bytes already
    // accepted.
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace

bool processAlive(long pid) {
  // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
  // belongs to someone else. Ids of 0 and below are excluded because kill treats them as process
  // groups.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool equalNoCaseUtf8(std::string_view a, std::string_view b) {
  const char* pa = a.data();
  const char* pb = b.data();
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(pa[i]);
    unsigned char cb = static_cast<unsigned char>(pb[i]);
    // Everything before this point was ASCII in both strings, so index i starts a character in
    // each and the rest can be widened from there.
    if ((ca | cb) >= 0x80) {
      break;
    }
    if (ca != cb) {
      unsigned char la = ca | 0x20;
      // Setting bit 0x20 lowers letters but also makes '[' equal to '{', so the result must lie
      // between a and z as well.
      if (la != (cb | 0x20) || la < 'a' || la > 'z') {
        return false;
      }
    }
  }
  if (i == n) {
    return a.size() == b.size();
  }
  std::u16string wa = widenUtf8(a.substr(i));
  std::u16string wb = widenUtf8(b.substr(i));
  if (wa.size() != wb.size()) {
    return false;
  }
  for (size_t k = 0; k < wa.size(); ++k) {
    if (lowerLatin1(wa[k]) != lowerLatin1(wb[k])) {
      return false;
    }
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    // Bytes from 0x80 up are left alone, which keeps UTF-8 sequences intact.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

const char* nextLine(const char* p, const char* end) {
  const void* eol = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return eol == nullptr ? end : static_cast<const char*>(eol) + 1;
}

void noteSettingsFileProblem(std::string text) {
  t_problem = std::move(text);
}

SettingsFileContents readSettingsFile(const fs::path& path) {
  SettingsFileContents result;
  t_problem.clear();
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is not an error: the result stays empty with exists false, and an update can
    // then create it.
    if (errno != ENOENT && errno != ENOTDIR) {
      result.error = errorFromErrno(errno);
      t_problem = path.string() + ": cannot be read (" + std::strerror(errno) + ")";
    }
    return result;
  }
  result.error = readAll(fd.get(), result.bytes);
  if (result.error == ERROR_FILE_TOO_LARGE) {
    // The size was noted by readAll.
    t_problem = path.string() + " is " + t_problem + ", more than the " +
                megabytes(kMaxSettingsFileBytes) +
                " a settings file may hold: it is refused and left as it is (move it aside to "
                "start it afresh)";
  } else if (result.error != 0) {
    t_problem = path.string() + ": cannot be read (" + std::strerror(errno) + ")";
  }
  result.exists = result.error == 0;
  return result;
}

DWORD updateSettingsFile(const fs::path& path,
                         const std::function<bool(std::string& bytes, bool exists)>& change) {
  const fs::path folder = path.parent_path();
  const std::string name = path.filename().string();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return ERROR_PATH_NOT_FOUND;
  }
  // The lock is a separate file because each write replaces the settings file, and a lock on the
  // old one would not stop a process that opens the new one. Lowering the name makes "Stress.ini"
  // and "STRESS.INI" share a lock.
  Descriptor lock(::open((folder / ("." + lowerAscii(name) + ".lock")).c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    return errorFromErrno(errno);
  }
  // Each call opens the lock file itself, so flock also keeps threads of one process apart.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errorFromErrno(errno);
    }
  }
  removeDeadTemporaries(folder, name);
  SettingsFileContents current = readSettingsFile(path);
  if (current.error != 0) {
    return current.error;
  }
  std::string bytes = std::move(current.bytes);
  // Returning false counts as success and leaves the file untouched.
  if (!change(bytes, current.exists)) {
    return 0;
  }
  if (bytes.size() > kMaxSettingsFileBytes) {
    t_problem = path.string() + ": the change would make it " + megabytes(bytes.size()) +
                ", more than the " + megabytes(kMaxSettingsFileBytes) +
                " a settings file may hold; it was not made";
    return ERROR_FILE_TOO_LARGE;
  }
  // Process and thread id together keep concurrent writers apart. The temporary sits in the same
  // folder because a rename cannot cross file systems.
  const fs::path temporary =
      folder / ("." + name + ".tmp." + std::to_string(::getpid()) + "." +
                std::to_string(static_cast<long>(::syscall(SYS_gettid))));
  DWORD error = 0;
  {
    Descriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      return errorFromErrno(errno);
    }
    if (!writeAll(out.get(), bytes)) {
      error = errorFromErrno(errno);
    }
  }
  // The exchange fails when there is no file yet or the file system does not support it; the plain
  // rename then does the job. After a failed write both are skipped, and the unlink below removes
  // the incomplete temporary.
  if (error == 0) {
    // Swapping the files is as atomic as renaming over the old one, and some
    // file systems (ext4) flush a file renamed over another one at once,
    // which would make every write wait for the disk.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0 &&
        ::rename(temporary.c_str(), path.c_str()) != 0) {
      error = errorFromErrno(errno);
    }
  }
  ::unlink(temporary.c_str());  // the old contents after a swap
  return error;  // the lock goes with its descriptor
}

} // namespace vel::platform::detail

std::string vel::platform::settingsFileProblem() {
  return detail::t_problem;
}
