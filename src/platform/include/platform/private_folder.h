// A private folder of one job for its temporary files (the page spool file),
// inside the per-user temporary folder (tempFolder(), mode 0700).
//
// The folder is made with mode 0700 under a name of its own (mkdir fails on
// an existing name, so it is never one that someone else placed), and files
// in it are created exclusively (O_EXCL) without following a symbolic link.
// The folder is removed with everything in it when its object goes. While
// it lives its process holds a lock on it; the kernel drops the lock when the
// process dies, so sweepAbandonedFolders, run by the next job, finds and
// removes what a killed job left.
#pragma once

#include "platform/win_types.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vel::platform {

class PrivateFolder {
public:
  // A new folder named prefix + "-" + a unique part. prefix: letters,
  // digits, '_' and '-' only. Null and *error set (a Win32 error) when it
  // cannot be made.
  static std::unique_ptr<PrivateFolder> create(std::string_view prefix, DWORD* error);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Creates the file name (a plain name, no separators) in the folder for
  // reading and writing, exclusively; a file of that name left over from
  // before is removed first. The descriptor as an HFILE (the 16-bit-style
  // file functions take it), or HFILE_ERROR with the last error set.
  HFILE createFile(std::string_view name);

private:
  PrivateFolder(std::filesystem::path path, int lock) : m_path(std::move(path)), m_lock(lock) {}
  std::filesystem::path m_path;
  int m_lock = -1;
};

// Removes the folders of prefix in the temporary folder whose job ended
// without removing them (no living process holds their lock). Returns how
// many it removed.
int sweepAbandonedFolders(std::string_view prefix);

} // namespace vel::platform
