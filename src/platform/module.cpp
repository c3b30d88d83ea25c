// Modules on dlopen.
#include "platform/module.h"

#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vel::platform {
namespace {

// Ids of the image bases of the original: the program at 0x00400000, modules
// from 0x10000000 in steps of 0x10000; all fit in 32 bits.
constexpr uintptr_t kProgramModule = 0x00400000;
constexpr uintptr_t kFirstModule = 0x10000000;
constexpr uintptr_t kModuleStep = 0x10000;
// Ids are handed out upwards and not reused, which allows (0xFFFF0000 - 0x10000000) / 0x10000 + 1
// = 61440 registrations per process. A library that is unloaded and loaded again uses up a new
// one.
constexpr uintptr_t kLastModule = 0xFFFF0000;

// One registered library. The entry owns one dlopen reference through native, given back by
// dlclose only when the module is really unloaded.
struct Module {
  fs::path path;
  void* native = nullptr;
  // Entries made by GetModuleHandleA or moduleForAddress start at 0, and FreeLibrary refuses them
  // until LoadLibrary has counted one.
  int references = 0;   // LoadLibrary references
  bool pinned = false;  // linked in or found by address: never unloaded by us
};

// Both maps describe the same modules and must change together with the lock held. The keys of
// byPath are canonical paths, so a lookup with any other spelling of a file can miss.
struct Modules {
  std::recursive_mutex lock;  // VelDllMain may load further modules
  std::map<uintptr_t, Module> byId;
  std::map<fs::path, uintptr_t> byPath;
  // Only moves forward, so a stale handle cannot come to mean a module loaded later.
  uintptr_t next = kFirstModule;
};

Modules& modules() {
  static Modules* m = new Modules;  // never destroyed: libraries may unload at exit
  return *m;
}

// Gives an empty path when the link cannot be read; moduleFileName then reports
// ERROR_INVALID_HANDLE.
fs::path programPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

HMODULE toHandle(uintptr_t id) { return reinterpret_cast<HMODULE>(id); }

// With the lock held.
uintptr_t registerModule(Modules& m, const fs::path& path, void* native, bool pinned) {
  if (m.next > kLastModule) {
    return 0;
  }
  // Both maps get the same id. The reference count starts at 0; load sets it to 1 itself. When the
  // ids have run out, 0 is returned, nothing is stored and native still belongs to the caller.
  uintptr_t id = m.next;
  m.next += kModuleStep;
  m.byId.emplace(id, Module{path, native, 0, pinned});
  m.byPath.emplace(path, id);
  return id;
}

// Maps the name to a file in the package folder, then either counts up an existing entry or opens
// the file, registers it and calls its entry point. The lock is held throughout, so other threads
// cannot see a half-attached module.
HMODULE load(std::string_view name) {
  std::optional<fs::path> path = libraryPathFor(name);
  if (!path) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Keyed by the real file, so two names of one file are one copy.
  std::error_code ec;
  fs::path real = fs::canonical(*path, ec);
  if (ec) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  path = real;
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  // A repeated load only counts. The entry point is not called again, so the library sees one
  // attach however many references there are.
  if (auto it = m.byPath.find(*path); it != m.byPath.end()) {
    ++m.byId[it->second].references;
    return toHandle(it->second);
  }
  // Already in the process (linked in)? Then it is that copy, pinned.
  void* native = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  // RTLD_NOLOAD opens nothing new, so a handle here means the library was already in the process.
  // Its entry point is then not called from here.
  bool linkedIn = native != nullptr;
  if (native == nullptr) {
    // RTLD_NOW resolves all symbols at once, so a library with an unresolved function fails here
    // with ERROR_BAD_FORMAT and not at some later call.
    native = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (native == nullptr) {
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  uintptr_t id = registerModule(m, *path, native, linkedIn);
  if (id == 0) {
    dlclose(native);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The entry and its reference are complete before the entry point runs, so code called from
  // there can already look up its own handle.
  m.byId[id].references = 1;
  if (!linkedIn) {
    auto entry = reinterpret_cast<VelDllMainFunction>(dlsym(native, VEL_DLL_MAIN_NAME));
    // A library that refuses to attach is removed from both maps before dlclose. No detach call
    // follows, and a later load starts from nothing.
    if (entry != nullptr && !entry(toHandle(id), DLL_PROCESS_ATTACH, nullptr)) {
      m.byPath.erase(*path);
      m.byId.erase(id);
      dlclose(native);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  return toHandle(id);
}

// Upper case is missing because libraryPathFor has already lowered the name. Without path
// separators in the set, a name cannot lead out of the package folder.
bool validNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

template <class Ch>
DWORD copyFileName(const std::string& path, Ch* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::basic_string<Ch> text;
  if constexpr (std::is_same_v<Ch, WCHAR>) {
    text = widenUtf8(path);
  } else {
    text = path;
  }
  // A text of exactly size units is cut too, because the terminator needs a place. With size 5 the
  // buffer gets 4 units and a zero, and 5 is returned; on success the result is the length without
  // the terminator, so it is always below size.
  if (text.size() >= size) {
    std::memcpy(buffer, text.data(), (size - 1) * sizeof(Ch));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  // The + 1 copies the terminating zero as well.
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Ch));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

// The host path of a module, or empty.
std::string pathOf(HMODULE module) {
  auto id = reinterpret_cast<uintptr_t>(module);
  // A null handle means the program itself, which has no entry in byId.
  if (id == 0 || id == kProgramModule) {
    return programPath().string();
  }
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  auto it = m.byId.find(id);
  // The path is copied while the lock is held, since FreeLibrary on another thread could erase the
  // entry afterwards.
  return it == m.byId.end() ? std::string() : it->second.path.string();
}

template <class Ch>
DWORD moduleFileName(HMODULE module, Ch* buffer, DWORD size) {
  std::string p = pathOf(module);
  if (p.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return copyFileName(p, buffer, size);
}

} // namespace

// Turns a Windows-style module name into the file it stands for, without checking that the file
// exists: "C:\WINNT\system32\velpix.dll" becomes libvelpix.so in the package folder. Names that
// cannot be mapped give nullopt.
std::optional<fs::path> libraryPathFor(std::string_view moduleName) {
  // Only the last component counts: the library always comes from the
  // package's own folder.
  size_t cut = moduleName.find_last_of("/\\:");
  std::string_view base = cut == std::string_view::npos ? moduleName : moduleName.substr(cut + 1);
  std::string name;
  for (char c : base) {
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // At most one extension is taken off, so "a.dll.so" keeps its ".dll". The length check leaves a
  // bare ".dll" as it is, and the test for a leading dot then refuses it.
  for (const char* ext : {".dll", ".drv", ".so"}) {
    size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      name.erase(name.size() - n);
      break;
    }
  }
  // The prefix goes only when the given name has ".so" in it, because the return line adds "lib"
  // again. "libfoo.dll" therefore stands for liblibfoo.so.
  if (name.rfind("lib", 0) == 0 && name.size() > 3 && moduleName.find(".so") != std::string_view::npos) {
    name.erase(0, 3);  // "libvelcore.so" names the same file
  }
  if (name.empty() || name == "." || name == ".." || name.front() == '.') {
    return std::nullopt;
  }
  for (char c : name) {
    if (!validNameChar(c)) {
      return std::nullopt;
    }
  }
  return packageLibFolder() / ("lib" + name + ".so");
}

// Finds the library that holds a code or data address, registering it if the table does not know
// it yet. Null comes back when the address lies in no loaded file or the ids have run out.
HMODULE moduleForAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  std::error_code ec;
  // dladdr may report a relative or linked path; the canonical form is what byPath uses as its
  // key.
  fs::path path = fs::canonical(info.dli_fname, ec);
  if (ec) {
    return nullptr;
  }
  if (path == fs::canonical(programPath(), ec)) {
    return toHandle(kProgramModule);
  }
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  if (auto it = m.byPath.find(path); it != m.byPath.end()) {
    return toHandle(it->second);
  }
  // The reference taken here is kept: the entry is pinned, so nothing in this table closes it
  // again.
  void* native = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (native == nullptr) {
    return nullptr;
  }
  return toHandle(registerModule(m, path, native, true));
}

void* nativeModuleHandle(HMODULE module) {
  auto id = reinterpret_cast<uintptr_t>(module);
  if (id == kProgramModule) {
    // dlopen with a null name gives a handle for the program and the libraries loaded with it. The
    // static keeps it to one call.
    static void* self = dlopen(nullptr, RTLD_NOW);
    return self;
  }
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  // A null handle is not found here, so GetProcAddress reports it as invalid, while pathOf takes
  // null as the program.
  auto it = m.byId.find(id);
  return it == m.byId.end() ? nullptr : it->second.native;
}

HMODULE programModule() { return toHandle(kProgramModule); }

} // namespace vel::platform

namespace vp = vel::platform;

HMODULE LoadLibraryA(LPCSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return vp::load(name);
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return vp::load(vp::narrowUtf8(std::u16string_view(name, vp::wideLength(name))));
}

BOOL FreeLibrary(HMODULE module) {
  auto id = reinterpret_cast<uintptr_t>(module);
  vp::Modules& m = vp::modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  auto it = m.byId.find(id);
  // A module that was only found by name or address has no LoadLibrary reference to give back.
  if (it == m.byId.end() || it->second.references == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A pinned module stays registered with its count at 0, so its handle remains valid and it is
  // neither detached nor closed.
  if (--it->second.references > 0 || it->second.pinned) {
    return TRUE;
  }
  // Copied because erasing ends the entry, while its path and native handle are still needed
  // below.
  vp::Module gone = it->second;
  m.byPath.erase(gone.path);
  m.byId.erase(it);
  // The detach call has to come before dlclose, which may unmap the code it runs in.
  auto entry = reinterpret_cast<VelDllMainFunction>(dlsym(gone.native, VEL_DLL_MAIN_NAME));
  if (entry != nullptr) {
    entry(module, DLL_PROCESS_DETACH, nullptr);
  }
  dlclose(gone.native);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // By Win32 convention a value below 0x10000 is an ordinal and not a pointer, so it must be
  // turned away before anything reads it as text. It also catches null.
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* native = vp::nativeModuleHandle(module);
  if (native == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(native, name);
  // The plain name is tried first, so an export that really begins with an underscore wins over
  // the decorated reading.
  if (symbol == nullptr && name[0] == '_') {
    // "_Name@N": the calling-convention decoration of the original.
    std::string_view n(name + 1);
    // For "_VelTestModAdd@8" n is "VelTestModAdd@8" and at is 13, so "VelTestModAdd" is looked up.
    // The conditions below ask for a name before the @ and nothing but digits, at least one, after
    // it.
    size_t at = n.rfind('@');
    if (at != std::string_view::npos && at > 0 && at + 1 < n.size() &&
        n.find_first_not_of("0123456789", at + 1) == std::string_view::npos) {
      symbol = dlsym(native, std::string(n.substr(0, at)).c_str());
    }
  }
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) { return vp::moduleFileName(module, buffer, size); }

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) { return vp::moduleFileName(module, buffer, size); }

// Finds a module without loading it and without adding a reference, so the result needs no
// FreeLibrary.
HMODULE GetModuleHandleA(LPCSTR name) {
  if (name == nullptr) {
    return vp::programModule();
  }
  std::optional<std::filesystem::path> path = vp::libraryPathFor(name);
  if (path) {
    vp::Modules& m = vp::modules();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (auto it = m.byPath.find(*path); it != m.byPath.end()) {
      return vp::toHandle(it->second);
    }
    // The path from the name may run through a symbolic link, whereas the table is keyed by the
    // real file; hence the second lookup.
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(*path, ec);
    if (!ec) {
      if (auto it = m.byPath.find(real); it != m.byPath.end()) {
        return vp::toHandle(it->second);
      }
      // Linked in: register it, pinned, keeping the reference NOLOAD took.
      if (void* native = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); native != nullptr) {
        return vp::toHandle(vp::registerModule(m, real, native, true));
      }
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) {
    return vp::programModule();
  }
  return GetModuleHandleA(vp::narrowUtf8(std::u16string_view(name, vp::wideLength(name))).c_str());
}
