// Package and per-user folders of the stand-in.
#include "platform/folders.h"

#include "platform/win_error.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vel::platform {
namespace {

// Asks the dynamic loader which file holds this function, resolves links, and goes up two levels:
// /opt/v/lib/libvelos.so gives /opt/v. The answer is computed once. On failure the root is a path
// meant not to exist, so lookups fail there instead of reaching an unrelated folder.
fs::path packageRoot() {
  static const fs::path root = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&packageRoot), &info) != 0 && info.dli_fname != nullptr) {
      std::error_code ec;
      fs::path lib = fs::canonical(info.dli_fname, ec);
      if (!ec) {
        return lib.parent_path().parent_path();
      }
    }
    return fs::path("/nonexistent-vel-package");
  }();
  return root;
}

// Errors are not reported: p comes back even if it could not be created, and the caller finds out
// on first use. The mode is set on existing folders too, but parents created on the way keep the
// default mode.
fs::path ensureFolder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
  return p;
}

// The first usable setting wins: VEL_ROOT, then the XDG variable, then a per-user folder in /tmp
// for runtime data or HOME for state. Relative XDG and HOME values are ignored. With only
// HOME=/home/u set, state goes to /home/u/.local/state/vel.
fs::path userRoot(const char* xdgVar, const char* homeSuffix, bool runtime) {
  if (const char* root = std::getenv("VEL_ROOT"); root != nullptr && *root != '\0') {
    return fs::path(root) / (runtime ? "run" : "state");
  }
  if (const char* xdg = std::getenv(xdgVar); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "vel";
  }
  if (runtime) {
    return fs::path("/tmp") / ("vel-" + std::to_string(::getuid()));
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home == '/' ? home : "/tmp") / homeSuffix / "vel";
}

// The size counts the terminating zero. Ten characters with size 10 return 11 and leave the buffer
// untouched; with size 11 they are copied and 10 is returned. A result below size therefore means
// success.
UINT copyOut(const std::string& s, LPSTR buffer, UINT size) {
  if (buffer == nullptr || size <= s.size()) {
    return static_cast<UINT>(s.size() + 1);
  }
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return static_cast<UINT>(s.size());
}

UINT copyOut(const std::string& s, LPWSTR buffer, UINT size) {
  // Paths are bytes; the wide form widens each byte (the system's code page
  // maps 0-255 one to one).
  if (buffer == nullptr || size <= s.size()) {
    return static_cast<UINT>(s.size() + 1);
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast a byte such as 0xE9 could be sign-extended to 0xFFE9.
    buffer[i] = static_cast<unsigned char>(s[i]);
  }
  buffer[s.size()] = 0;
  return static_cast<UINT>(s.size());
}

} // namespace

fs::path packageLibFolder() { return packageRoot() / "lib"; }
fs::path packageBinFolder() { return packageRoot() / "bin"; }
fs::path packageDataFolder() { return packageRoot() / "share" / "vel"; }

// The environment is read and the folder ensured on each call, so a changed variable takes effect
// at once.
fs::path stateFolder() { return ensureFolder(userRoot("XDG_STATE_HOME", ".local/state", false)); }
fs::path runtimeFolder() { return ensureFolder(userRoot("XDG_RUNTIME_DIR", "", true)); }
fs::path windowsFolder() { return ensureFolder(stateFolder() / "windows"); }

// Works on the text alone and never touches the disk. Absolute paths are taken as relative to
// base, and nothing is returned if the path climbs above base or names base itself.
std::optional<fs::path> resolveInside(std::string_view systemPath, const fs::path& base) {
  std::string s(systemPath);
  for (char& c : s) {
    if (c == '\\') {
      c = '/';
    }
  }
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    s.erase(0, 2);
  }
  fs::path rel;
  size_t start = 0;
  // The bound includes s.size() so that an empty last part is handled like the others; start then
  // becomes size + 1 and the loop ends.
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) {
      end = s.size();
    }
    std::string part = s.substr(start, end - start);
    if (part == "..") {
      // In "a/../../x" the first ".." removes a, and the second finds nothing left to remove.
      if (rel.empty() || !rel.has_filename()) {
        return std::nullopt;
      }
      rel = rel.parent_path();
    } else if (!part.empty() && part != ".") {
      // System calls stop at a zero byte, so they would open a different name from the one checked
      // here.
      if (part.find('\0') != std::string::npos) {
        return std::nullopt;
      }
      rel /= part;
    }
    start = end + 1;
  }
  if (rel.empty()) {
    return std::nullopt;
  }
  return base / rel;
}

std::optional<fs::path> resolveInStateFolder(std::string_view systemPath) {
  return resolveInside(systemPath, stateFolder());
}

// Checks each component on disk and refuses the path if one is a symbolic link. Components that do
// not exist yet pass, so the result can name a new file.
std::optional<fs::path> resolveInsideWithoutLinks(std::string_view systemPath, const fs::path& base) {
  std::optional<fs::path> path = resolveInside(systemPath, base);
  if (!path) {
    return std::nullopt;
  }
  const fs::path state = stateFolder();
  const fs::path below = path->lexically_relative(state);
  const bool inState = !below.empty() && *below.begin() != "..";
  // Inside the state folder the walk starts there, not at base, so links leading to base count
  // too. For state /s, base /s/a and path "b", it checks /s/a and then /s/a/b.
  fs::path walk = inState ? state : base;
  for (const fs::path& part : inState ? below : path->lexically_relative(base)) {
    walk /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) {
      return std::nullopt;
    }
  }
  return path;
}

} // namespace vel::platform

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return vel::platform::copyOut(vel::platform::windowsFolder().string(), buffer, size);
}
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  return vel::platform::copyOut(vel::platform::windowsFolder().string(), buffer, size);
}
UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  return vel::platform::copyOut(vel::platform::packageLibFolder().string(), buffer, size);
}
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return vel::platform::copyOut(vel::platform::packageLibFolder().string(), buffer, size);
}
DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  std::string p = (vel::platform::stateFolder() / "tmp").string();
  std::error_code ec;
  fs::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
  // Added before copying, so the separator counts towards the size and callers can append a file
  // name directly.
  p += '/';
  return vel::platform::copyOut(p, buffer, size);
}
