// Locked read-modify-write of settings files, replaced atomically.
#include "settings_file.h"

#include "named_object.h"
#include "platform/win_error.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223L
#endif

namespace fs = std::filesystem;

namespace vel::platform::detail {
namespace {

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

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

DWORD readAll(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errorFromErrno(errno);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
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
    if (out.size() > kMaxSettingsFileBytes) {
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
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace

SettingsFileContents readSettingsFile(const fs::path& path) {
  SettingsFileContents result;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      result.error = errorFromErrno(errno);
    }
    return result;
  }
  result.error = readAll(fd.get(), result.bytes);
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
  Descriptor lock(::open((folder / ("." + lowerAscii(name) + ".lock")).c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    return errorFromErrno(errno);
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errorFromErrno(errno);
    }
  }
  SettingsFileContents current = readSettingsFile(path);
  if (current.error != 0) {
    return current.error;
  }
  std::string bytes = std::move(current.bytes);
  if (!change(bytes, current.exists)) {
    return 0;
  }
  if (bytes.size() > kMaxSettingsFileBytes) {
    return ERROR_FILE_TOO_LARGE;
  }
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
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errorFromErrno(errno);
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
  }
  return error;  // the lock goes with its descriptor
}

} // namespace vel::platform::detail
