// Files on POSIX descriptors.
#include "platform/files.h"

#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vel::platform {
namespace {

// Read and write for the owner only.
constexpr mode_t kCreateMode = 0600;

// Opens a host path; writing never follows a symbolic link.
int openHost(const fs::path& p, int flags, mode_t mode = kCreateMode) {
  // Creating counts as writing even with O_RDONLY. O_NOFOLLOW concerns only the last part of the
  // path; a link there fails with ELOOP, which errorFromErrno reports as access denied.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0) {
    flags |= O_NOFOLLOW;
  }
  int fd = -1;
  do {
    // A signal can interrupt open, so EINTR is retried. O_CLOEXEC keeps the descriptor from
    // leaking into programs started with exec.
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Must run before any other call that could change errno. The code is returned as well, so that
// OpenFile can put it into the OFSTRUCT.
DWORD failWithErrno() {
  DWORD code = errorFromErrno(errno);
  SetLastError(code);
  return code;
}

// Needs a non-null name; the W functions check that before they call it.
std::string narrowPath(LPCWSTR name) { return narrowUtf8(std::u16string_view(name, wideLength(name))); }

// Only the two lowest bits select the access, and share or action bits above them are ignored. The
// unused combination 3 falls back to read-only.
int accessFlags(UINT mode) {
  switch (mode & 3u) {
  case OF_WRITE:
    return O_WRONLY;
  case OF_READWRITE:
    return O_RDWR;
  default:
    return O_RDONLY;
  }
}

// A null info is accepted and skipped. lstrcpynA cuts a path that is too long and still terminates
// it.
void fillOfstruct(LPOFSTRUCT info, const std::string& path, DWORD error) {
  if (info == nullptr) {
    return;
  }
  info->cBytes = sizeof(OFSTRUCT);
  info->fFixedDisk = 1;
  info->nErrCode = static_cast<WORD>(error);
  lstrcpynA(info->szPathName, path.c_str(), OFS_MAXPATHNAME);
}

// A short read does not end the loop; only 0, the end of the file, does. Asking for 100 bytes with
// 30 left returns TRUE with done = 30, so callers detect the end by the count. On an error, done
// holds what arrived before it.
BOOL readAll(int fd, void* buffer, DWORD bytes, DWORD* done) {
  size_t total = 0;
  auto* p = static_cast<char*>(buffer);
  while (total < bytes) {
    ssize_t n = ::read(fd, p + total, bytes - total);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      *done = static_cast<DWORD>(total);
      failWithErrno();
      return FALSE;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<size_t>(n);
  }
  *done = static_cast<DWORD>(total);
  return TRUE;
}

// Repeats after partial writes until everything is out. On failure, done tells how many bytes were
// already written.
BOOL writeAll(int fd, const void* buffer, DWORD bytes, DWORD* done) {
  size_t total = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (total < bytes) {
    ssize_t n = ::write(fd, p + total, bytes - total);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      *done = static_cast<DWORD>(total);
      failWithErrno();
      return FALSE;
    }
    total += static_cast<size_t>(n);
  }
  *done = static_cast<DWORD>(total);
  return TRUE;
}

// An origin that is neither FILE_CURRENT nor FILE_END counts from the start.
int whence(DWORD origin) {
  return origin == FILE_CURRENT ? SEEK_CUR : origin == FILE_END ? SEEK_END : SEEK_SET;
}

// Sets the last error itself, so callers only need to return their own failure value when they get
// null.
std::shared_ptr<FileObject> fileOf(HANDLE h) {
  auto f = findHandleOf<FileObject>(h, HandleKind::File);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return f;
}

} // namespace

// Several errno values share one code, so the mapping cannot be reversed. Values not listed become
// ERROR_GEN_FAILURE.
DWORD errorFromErrno(int err) {
  switch (err) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
  case ENAMETOOLONG:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case ELOOP:
  case EISDIR:
  case EROFS:
    return ERROR_ACCESS_DENIED;
  case EEXIST:
    return ERROR_FILE_EXISTS;
  case EMFILE:
  case ENFILE:
    return ERROR_TOO_MANY_OPEN_FILES;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case ENOSPC:
  case EDQUOT:
    return ERROR_DISK_FULL;
  case EBUSY:
    return ERROR_BUSY;
  case EPIPE:
    return ERROR_BROKEN_PIPE;
  case ETIMEDOUT:
    return ERROR_SEM_TIMEOUT;
  case EAGAIN:
    return ERROR_BUSY;
  case EIO:
    return ERROR_GEN_FAILURE;
  case ENXIO:
  case ENODEV:
    return ERROR_DEVICE_NOT_CONNECTED;
  default:
    return ERROR_GEN_FAILURE;
  }
}

std::optional<fs::path> hostPath(std::string_view systemPath) {
  // An embedded NUL is refused because the system calls take C strings and would act on the
  // shortened path.
  if (systemPath.empty() || systemPath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Absolute paths are used as they are; all others are resolved within the state folder.
  if (systemPath.front() == '/') {
    return fs::path(systemPath);
  }
  return resolveInStateFolder(systemPath);
}

fs::path tempFolder() {
  fs::path p = stateFolder() / "tmp";
  std::error_code ec;
  // Errors are not reported here; they show up when a file is opened in the folder. The chmod
  // after it also tightens a folder that existed already.
  fs::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
  return p;
}

// Closes before deleting. The delete goes by the stored path, and an empty path means the file is
// kept.
FileObject::~FileObject() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  if (!m_deleteOnClose.empty()) {
    ::unlink(m_deleteOnClose.c_str());
  }
}

BOOL FileObject::read(void* buffer, DWORD bytes, DWORD* done) { return readAll(m_fd, buffer, bytes, done); }

BOOL FileObject::write(const void* buffer, DWORD bytes, DWORD* done) {
  return writeAll(m_fd, buffer, bytes, done);
}

// Writes position only on success. EINVAL from lseek is reported as ERROR_NEGATIVE_SEEK, the usual
// result of moving to before the start of the file.
BOOL FileObject::seek(int64_t offset, DWORD origin, int64_t* position) {
  off_t r = ::lseek(m_fd, static_cast<off_t>(offset), whence(origin));
  if (r < 0) {
    if (errno == EINVAL) {
      SetLastError(ERROR_NEGATIVE_SEEK);
    } else {
      failWithErrno();
    }
    return FALSE;
  }
  *position = r;
  return TRUE;
}

} // namespace vel::platform

namespace vp = vel::platform;

// Returns an open descriptor, except for OF_DELETE and OF_EXIST, where 1 merely signals success
// and must not be used or closed as a file. The info block is filled on success and on failure.
HFILE OpenFile(LPCSTR fileName, LPOFSTRUCT info, UINT style) {
  auto p = fileName != nullptr ? vp::hostPath(fileName) : std::nullopt;
  if (!p) {
    vp::fillOfstruct(info, "", ERROR_PATH_NOT_FOUND);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return HFILE_ERROR;
  }
  // Tested first, so with OF_DELETE the access and create bits have no effect.
  if ((style & OF_DELETE) != 0) {
    if (::unlink(p->c_str()) != 0) {
      vp::fillOfstruct(info, p->string(), vp::failWithErrno());
      return HFILE_ERROR;
    }
    vp::fillOfstruct(info, p->string(), 0);
    return 1;
  }
  // A file created with read access is opened for reading and writing, so that the creator can
  // fill it. The other modes keep the access they asked for.
  int flags = (style & OF_CREATE) != 0 ? (O_CREAT | O_TRUNC | (vp::accessFlags(style) == O_RDONLY ? O_RDWR : vp::accessFlags(style)))
                                       : vp::accessFlags(style);
  int fd = vp::openHost(*p, flags);
  if (fd < 0) {
    vp::fillOfstruct(info, p->string(), vp::failWithErrno());
    return HFILE_ERROR;
  }
  vp::fillOfstruct(info, p->string(), 0);
  // Existence is tested by really opening the file, so a file that may not be opened counts as a
  // failure. Combined with OF_CREATE, the file has been created or emptied by this point.
  if ((style & OF_EXIST) != 0) {
    ::close(fd);
    return 1;
  }
  return fd;
}

// The HFILE is the bare POSIX descriptor and has no entry in the handle table. It therefore
// belongs with _lread, _lwrite, _llseek and _lclose, not with ReadFile or CloseHandle.
HFILE _lopen(LPCSTR path, int mode) {
  auto p = path != nullptr ? vp::hostPath(path) : std::nullopt;
  if (!p) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return HFILE_ERROR;
  }
  int fd = vp::openHost(*p, vp::accessFlags(static_cast<UINT>(mode)));
  if (fd < 0) {
    vp::failWithErrno();
    return HFILE_ERROR;
  }
  return fd;
}

HFILE _lcreat(LPCSTR path, int attribute) {
  auto p = path != nullptr ? vp::hostPath(path) : std::nullopt;
  if (!p) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return HFILE_ERROR;
  }
  // Attribute bit 0 asks for a read-only file. The mode counts only when the file is created and
  // limits later opens; the descriptor returned here can still write.
  mode_t mode = (attribute & 1) != 0 ? 0400 : vp::kCreateMode;
  int fd = vp::openHost(*p, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    vp::failWithErrno();
    return HFILE_ERROR;
  }
  return fd;
}

namespace vel::platform {
namespace {

// Shared checks for _lread and _lwrite. Failure comes back as HFILE_ERROR cast to UINT, so callers
// must compare with that value and not test for a negative number. A null buffer is fine when
// bytes is 0.
template <class Buffer, class Transfer>
UINT transfer16(HFILE file, Buffer buffer, UINT bytes, Transfer move) {
  DWORD done = 0;
  if (file < 0 || (buffer == nullptr && bytes > 0)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<UINT>(HFILE_ERROR);
  }
  return move(file, buffer, bytes, &done) ? done : static_cast<UINT>(HFILE_ERROR);
}

} // namespace
} // namespace vel::platform

UINT _lread(HFILE file, LPVOID buffer, UINT bytes) { return vp::transfer16(file, buffer, bytes, vp::readAll); }

UINT _lwrite(HFILE file, LPCSTR buffer, UINT bytes) {
  return vp::transfer16(file, static_cast<const void*>(buffer), bytes, vp::writeAll);
}

LONG _llseek(HFILE file, LONG offset, int origin) {
  off_t r = ::lseek(file, offset, vp::whence(static_cast<DWORD>(origin)));
  // The result is a 32-bit signed value, so a position beyond INT32_MAX cannot be returned and is
  // reported as an error.
  if (r < 0 || r > INT32_MAX) {
    if (r < 0) {
      vp::failWithErrno();
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
    }
    return HFILE_ERROR;
  }
  return static_cast<LONG>(r);
}

HFILE _lclose(HFILE file) {
  if (file < 0 || ::close(file) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return HFILE_ERROR;
  }
  return 0;
}

// The folder argument is ignored, and names lie in tempFolder(). With a non-zero unique the name
// is only composed and no file is made. With 0, a free number is searched for and the file is
// created. out must have room for MAX_PATH characters.
UINT GetTempFileNameA(LPCSTR, LPCSTR prefix, UINT unique, LPSTR out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string pre;
  // Takes up to three accepted characters and skips the others, so "a/b.cd" becomes "abc".
  for (const char* c = prefix; c != nullptr && *c != 0 && pre.size() < 3; ++c) {
    // Only plain name characters: the prefix may not steer the path.
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
        *c == '_' || *c == '-') {
      pre.push_back(*c);
    }
  }
  fs::path folder = vp::tempFolder();
  auto makeName = [&](UINT n) {
    char hex[16];
    // Upper-case hex without padding: prefix "abc" and number 0x2a give abc2A.TMP.
    std::snprintf(hex, sizeof hex, "%X", n & 0xffffu);
    return (folder / (pre + hex + ".TMP")).string();
  };
  auto emit = [&](const std::string& name, UINT n) -> UINT {
    // Uses >= because the terminator needs a place too.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);
    return n;
  };
  if (unique != 0) {
    return emit(makeName(unique), unique & 0xffffu);
  }
  // Start somewhere different in each process so parallel jobs rarely collide;
  // O_EXCL settles any collision that still happens.
  UINT start = (static_cast<UINT>(::getpid()) * 2654435761u) & 0xffffu;
  // Wrapping at 16 bits visits each number once, whatever the start. 0 is skipped because
  // returning it would mean failure.
  for (UINT i = 0; i < 0x10000; ++i) {
    UINT n = ((start + i) & 0xffffu);
    if (n == 0) {
      continue;
    }
    std::string name = makeName(n);
    // The empty file is left in place after closing, which is what holds the name for the caller.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, vp::kCreateMode);
    if (fd >= 0) {
      ::close(fd);
      return emit(name, n);
    }
    // Only a taken name is worth another try; a missing folder or a full disk would fail for every
    // number.
    if (errno != EEXIST) {
      vp::failWithErrno();
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR out) {
  char narrow[MAX_PATH];
  std::string pre = prefix != nullptr ? vp::narrowLatin1(std::u16string_view(prefix, vp::wideLength(prefix))) : "";
  (void)pathName;
  UINT r = GetTempFileNameA(nullptr, pre.c_str(), unique, narrow);
  // narrow is filled only when r is non-zero. UTF-16 needs no more units than UTF-8 needs bytes,
  // so the result fits a MAX_PATH buffer as well.
  if (r != 0 && out != nullptr) {
    std::u16string w = vp::widenUtf8(narrow);
    std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  }
  return r;
}

// Share mode, security attributes and template are ignored. Failure is INVALID_HANDLE_VALUE, not
// null, so callers must compare with that.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  auto p = name != nullptr ? vp::hostPath(name) : std::nullopt;
  if (!p) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool reading = (access & GENERIC_READ) != 0;
  bool writing = (access & GENERIC_WRITE) != 0;
  // With neither generic bit set the file is opened read-only.
  int o = writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY;
  // Asked before opening, because open with O_CREAT does not tell whether the file was already
  // there. It affects only the last error set at the end.
  bool existed = ::access(p->c_str(), F_OK) == 0;
  switch (disposition) {
  case CREATE_NEW:
    // O_EXCL makes the open fail when the name exists, which ends as ERROR_FILE_EXISTS.
    o |= O_CREAT | O_EXCL;
    break;
  case CREATE_ALWAYS:
    o |= O_CREAT | O_TRUNC;
    break;
  case OPEN_EXISTING:
    break;
  case OPEN_ALWAYS:
    o |= O_CREAT;
    break;
  case TRUNCATE_EXISTING:
    // Emptying a file changes it, so it is refused without write access.
    if (!writing) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    o |= O_TRUNC;
    break;
  default:
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : vp::kCreateMode;
  int fd = vp::openHost(*p, o, mode);
  if (fd < 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      vp::failWithErrno();
    }
    return INVALID_HANDLE_VALUE;
  }
  // From here the FileObject owns the descriptor and closes it in its destructor.
  auto file = std::make_shared<vp::FileObject>(fd);
  if ((flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
    file->deleteOnClose(*p);
  }
  HANDLE h = vp::addHandle(std::move(file));
  // The last error carries news on success too: CREATE_ALWAYS on an existing file returns a valid
  // handle along with ERROR_ALREADY_EXISTS. It has to be set last, so that no earlier call
  // overwrites it.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string n = vp::narrowPath(name);
  return CreateFileA(n.c_str(), access, share, security, disposition, flags, templateFile);
}

namespace vel::platform {
namespace {

// Common front of ReadFile and WriteFile. The count is zeroed before any check, so a refused call
// reports 0 bytes. Overlapped transfers are not supported.
template <class Buffer, class Transfer>
BOOL transferHandle(HANDLE file, Buffer buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped, Transfer move) {
  DWORD local = 0;
  DWORD* count = done != nullptr ? done : &local;
  *count = 0;
  if (overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The shared pointer keeps the file open until the transfer is done, even if its handle is
  // closed meanwhile.
  auto f = fileOf(file);
  return f != nullptr ? move(*f, buffer, bytes, count) : FALSE;
}

} // namespace
} // namespace vel::platform

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped) {
  return vp::transferHandle(file, buffer, bytes, done, overlapped,
                            [](vp::FileObject& f, void* b, DWORD n, DWORD* d) { return f.read(b, n, d); });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped) {
  return vp::transferHandle(file, buffer, bytes, done, overlapped,
                            [](vp::FileObject& f, const void* b, DWORD n, DWORD* d) { return f.write(b, n, d); });
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD origin) {
  auto f = vp::fileOf(file);
  if (f == nullptr) {
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part, the low part must be taken as unsigned, or its sign would spill into the
  // upper half: high 1 and distance -1 mean 0x1FFFFFFFF. Without one, distance is signed, so -10
  // moves back ten bytes.
  int64_t offset = distanceHigh != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : distance;
  int64_t position = 0;
  if (!f->seek(offset, origin, &position)) {
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<LONG>(position >> 32);
  } else if (position > UINT32_MAX - 1) {
    // Without a high part, position 0xFFFFFFFF could not be told from INVALID_SET_FILE_POINTER,
    // and larger ones would be cut off.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Cleared because 0xFFFFFFFF can be a valid low half when a high part is returned; callers tell
  // the cases apart by the last error. GetFileSize does the same.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(position & 0xffffffff);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  auto f = vp::fileOf(file);
  struct stat st {};
  if (f == nullptr || ::fstat(f->fd(), &st) != 0) {
    // For an unknown handle fileOf has already set the error, and errno would say nothing about
    // it.
    if (f != nullptr) {
      vp::failWithErrno();
    }
    return INVALID_FILE_SIZE;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh != nullptr) {
    *sizeHigh = static_cast<DWORD>(size >> 32);
  }
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size & 0xffffffffu);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = vp::fileOf(file);
  if (f == nullptr) {
    return FALSE;
  }
  // EINVAL means that the descriptor does not support syncing, as with a pipe, and counts as
  // success.
  if (::fsync(f->fd()) != 0 && errno != EINVAL) {
    vp::failWithErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
  auto p = name != nullptr ? vp::hostPath(name) : std::nullopt;
  if (!p) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // unlink removes the name, and for a symbolic link that is the link itself. A file still open
  // elsewhere keeps its data until it is closed.
  if (::unlink(p->c_str()) != 0) {
    vp::failWithErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The temporary string lives until the call returns, so the pointer stays valid throughout.
  return DeleteFileA(vp::narrowPath(name).c_str());
}

DWORD GetFileAttributesA(LPCSTR name) {
  auto p = name != nullptr ? vp::hostPath(name) : std::nullopt;
  struct stat st {};
  // stat follows links, so the attributes are those of the target.
  if (!p || ::stat(p->c_str(), &st) != 0) {
    if (p) {
      vp::failWithErrno();
    } else {
      SetLastError(ERROR_PATH_NOT_FOUND);
    }
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  // Read-only mirrors the owner's write bit, so a file created with mode 0400 is reported as
  // read-only.
  if ((st.st_mode & S_IWUSR) == 0) {
    a |= FILE_ATTRIBUTE_READONLY;
  }
  // FILE_ATTRIBUTE_NORMAL is reported only on its own, when no other attribute applies.
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesA(vp::narrowPath(name).c_str());
}
