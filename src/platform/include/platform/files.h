// Files: the 16-bit-style functions (OpenFile, _lopen, _lcreat, _lread,
// _lwrite, _llseek, _lclose) on POSIX descriptors, GetTempFileNameA, and
// CreateFile/ReadFile/WriteFile/CloseHandle for plain files.
//
// Paths: a POSIX absolute path ("/...") is used as it stands; any other path
// (a drive letter, backslashes, a relative name) is resolved inside the
// per-user state folder (see resolveInStateFolder), never against the
// working directory. A file opened for writing never follows a symbolic link
// in its last component (ERROR_ACCESS_DENIED); files are created mode 0600.
#pragma once

#include "platform/handle_table.h"
#include "platform/win_types.h"

#include <filesystem>
#include <optional>
#include <string_view>

#define OF_READ 0x0000u
#define OF_WRITE 0x0001u
#define OF_READWRITE 0x0002u
#define OF_SHARE_COMPAT 0x0000u
#define OF_SHARE_EXCLUSIVE 0x0010u
#define OF_SHARE_DENY_WRITE 0x0020u
#define OF_SHARE_DENY_READ 0x0030u
#define OF_SHARE_DENY_NONE 0x0040u
#define OF_PARSE 0x0100u
#define OF_DELETE 0x0200u
#define OF_CANCEL 0x0800u
#define OF_CREATE 0x1000u
#define OF_PROMPT 0x2000u
#define OF_EXIST 0x4000u
#define OF_REOPEN 0x8000u
#define OFS_MAXPATHNAME 128

struct OFSTRUCT {
  BYTE cBytes;
  BYTE fFixedDisk;
  WORD nErrCode;
  WORD Reserved1;
  WORD Reserved2;
  CHAR szPathName[OFS_MAXPATHNAME];
};
using LPOFSTRUCT = OFSTRUCT*;
static_assert(sizeof(OFSTRUCT) == 136);

#define READ 0
#define WRITE 1
#define READ_WRITE 2
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

namespace vel::platform {

// The Win32 error for an errno value.
DWORD errorFromErrno(int err);

// Where a path of the system lives on this host (see the top of this file);
// empty for a path that cannot be placed (empty, or ".." leaving the folder).
std::optional<std::filesystem::path> hostPath(std::string_view systemPath);

// The private per-user folder of GetTempFileNameA (mode 0700).
std::filesystem::path tempFolder();

// A handle of kind File: an open descriptor. Areas with other file-like
// handles (devices, ports) derive from it and override the three functions;
// ReadFile, WriteFile and SetFilePointer call them for every File handle.
class FileObject : public KernelObject {
public:
  explicit FileObject(int fd) : KernelObject(HandleKind::File), m_fd(fd) {}
  ~FileObject() override;
  int fd() const { return m_fd; }

  // Each returns TRUE, or FALSE with the last error set.
  virtual BOOL read(void* buffer, DWORD bytes, DWORD* done);
  virtual BOOL write(const void* buffer, DWORD bytes, DWORD* done);
  // origin FILE_BEGIN/FILE_CURRENT/FILE_END; the new position in *position.
  virtual BOOL seek(int64_t offset, DWORD origin, int64_t* position);

  // Set by FILE_FLAG_DELETE_ON_CLOSE.
  void deleteOnClose(std::filesystem::path path) { m_deleteOnClose = std::move(path); }

private:
  int m_fd;
  std::filesystem::path m_deleteOnClose;
};

} // namespace vel::platform

// HFILE_ERROR on failure with OFSTRUCT.nErrCode and the last error set. With
// OF_DELETE or OF_EXIST a positive value says it was done. The full host
// path goes to szPathName (cut to fit).
HFILE OpenFile(LPCSTR fileName, LPOFSTRUCT info, UINT style);
// mode: OF_READ, OF_WRITE or OF_READWRITE.
HFILE _lopen(LPCSTR path, int mode);
// Creates or truncates, for reading and writing. attribute 1 (read-only) is
// honoured with mode 0400.
HFILE _lcreat(LPCSTR path, int attribute);
// Bytes read or written, or HFILE_ERROR as a UINT.
UINT _lread(HFILE file, LPVOID buffer, UINT bytes);
UINT _lwrite(HFILE file, LPCSTR buffer, UINT bytes);
// The new position, or HFILE_ERROR.
LONG _llseek(HFILE file, LONG offset, int origin);
HFILE _lclose(HFILE file);

// Creates the file "<folder>/<prefix up to 3><hex>.TMP" with O_EXCL in the
// private per-user temporary folder (the pathName argument names a Windows
// folder and is not used: the file always lands in the private folder). With
// unique 0 the file is created and its number returned; otherwise only the
// name is made. 0 on failure. out must hold MAX_PATH characters.
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR out);
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR out);

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
// Overlapped I/O is not supported (must be null).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD origin);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileA(LPCSTR name);
BOOL DeleteFileW(LPCWSTR name);
DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
