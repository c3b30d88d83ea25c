// Private job folders in the temporary folder, locked while their process
// lives (flock on the folder itself, dropped by the kernel when it dies).
#include "platform/private_folder.h"

#include "platform/files.h"
#include "platform/win_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vel::platform {
namespace {

// A folder being made carries this between its prefix and its owner's
// process id until it is locked and takes its final name.
constexpr std::string_view kMaking = "-new-";

bool plainName(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return s != "." && s != "..";
}

DWORD lastErrno() {
  const DWORD e = errorFromErrno(errno);
  SetLastError(e);
  return e;
}

int openFolder(const fs::path& p) {
  int fd = -1;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Everything in the folder, then the folder. Symbolic links inside are
// removed, never followed.
void removeFolder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

} // namespace

std::unique_ptr<PrivateFolder> PrivateFolder::create(std::string_view prefix, DWORD* error) {
  DWORD dummy = 0;
  DWORD& err = error ? *error : dummy;
  err = 0;
  for (char c : prefix) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      err = ERROR_INVALID_PARAMETER;
      SetLastError(err);
      return nullptr;
    }
  }
  static std::atomic<unsigned> counter{0};
  const fs::path temp = tempFolder();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char unique[64];
    std::snprintf(unique, sizeof unique, "%x-%x-%08x", unsigned(::getpid()), counter.fetch_add(1) + 1,
                  unsigned(random()));
    const fs::path making = temp / (std::string(prefix) + std::string(kMaking) + unique);
    const fs::path final = temp / (std::string(prefix) + "-" + unique);
    if (::mkdir(making.c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      err = lastErrno();
      return nullptr;
    }
    const int fd = openFolder(making);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      err = lastErrno();
      if (fd >= 0) {
        ::close(fd);
      }
      ::rmdir(making.c_str());
      return nullptr;
    }
    // RENAME_NOREPLACE semantics: the final name must not exist yet.
    struct stat st{};
    if (::lstat(final.c_str(), &st) == 0 || ::rename(making.c_str(), final.c_str()) != 0) {
      ::close(fd);
      ::rmdir(making.c_str());
      continue;
    }
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(final, fd));
  }
  err = ERROR_ALREADY_EXISTS;
  SetLastError(err);
  return nullptr;
}

PrivateFolder::~PrivateFolder() {
  removeFolder(m_path);
  if (m_lock >= 0) {
    ::close(m_lock);
  }
}

HFILE PrivateFolder::createFile(std::string_view name) {
  if (!plainName(name) || m_lock < 0) {
    SetLastError(ERROR_INVALID_NAME);
    return HFILE_ERROR;
  }
  const std::string n(name);
  ::unlinkat(m_lock, n.c_str(), 0);
  int fd = -1;
  do {
    fd = ::openat(m_lock, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    lastErrno();
    return HFILE_ERROR;
  }
  return static_cast<HFILE>(fd);
}

int sweepAbandonedFolders(std::string_view prefix) {
  const fs::path temp = tempFolder();
  const std::string mine = std::string(prefix) + "-";
  const std::string making = std::string(prefix) + std::string(kMaking);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, mine.size(), mine) != 0) {
      continue;
    }
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    const int fd = openFolder(it->path());
    if (fd < 0) {
      continue;
    }
    bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned && name.compare(0, making.size(), making) == 0) {
      // Not locked yet: abandoned only when its maker is gone (it may be
      // between making and locking it).
      const unsigned long pid = std::strtoul(name.c_str() + making.size(), nullptr, 16);
      abandoned = pid != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (abandoned) {
      removeFolder(it->path());
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

} // namespace vel::platform
