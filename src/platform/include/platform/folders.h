// The package's own folders and the per-user state and runtime folders.
//
// Package folders are found relative to libvelos.so itself (never the
// working directory): <root>/lib, <root>/bin, <root>/share/vel.
// Per-user folders: when VEL_ROOT is set, $VEL_ROOT/state and $VEL_ROOT/run;
// otherwise $XDG_STATE_HOME/vel (~/.local/state/vel) and $XDG_RUNTIME_DIR/vel
// (/tmp/vel-<uid>). Folders are created on first use, mode 0700.
#pragma once

#include "platform/win_types.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vel::platform {

std::filesystem::path packageLibFolder();
std::filesystem::path packageBinFolder();
std::filesystem::path packageDataFolder();

std::filesystem::path stateFolder();
std::filesystem::path runtimeFolder();
// The "Windows directory" of the system: a folder in the state folder.
std::filesystem::path windowsFolder();

// Resolves a path the system gives (a bare name, a relative path or a
// Windows-style path such as "C:\\QMPrint.log") to a path inside `base`
// (the state folder by default). Drive letters are dropped and backslashes
// become separators; ".." components that would leave `base` make the
// result empty. Never touches the file system.
std::optional<std::filesystem::path> resolveInside(std::string_view systemPath,
                                                   const std::filesystem::path& base);
std::optional<std::filesystem::path> resolveInStateFolder(std::string_view systemPath);
// resolveInside, refused (empty) also when a part of the result that exists
// below the state folder (or below `base` outside it) is a symbolic link.
std::optional<std::filesystem::path> resolveInsideWithoutLinks(std::string_view systemPath,
                                                               const std::filesystem::path& base);

} // namespace vel::platform

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
