// Fuzz target: any bytes as the registry's HKEY_LOCAL_MACHINE file: its
// keys walked and their values read (one call at a time and as one tree
// read), the spooler's printers listed and opened from it, then a value set
// and a key deleted, which rewrites the file.
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "registry_store.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void walk(HKEY key, int depth, int& budget) {
  for (DWORD i = 0; budget > 0; ++i, --budget) {
    WCHAR name[256];
    DWORD length = 256;
    BYTE data[512];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(key, i, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) {
      break;
    }
    size = sizeof data;
    RegQueryValueExW(key, name, nullptr, &type, data, &size);
  }
  for (DWORD i = 0; depth < 8 && budget > 0; ++i, --budget) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      walk(sub, depth + 1, budget);
      RegCloseKey(sub);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) {
    return 0;
  }
  const auto folder = vel::platform::stateFolder() / "registry";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "HKEY_LOCAL_MACHINE.reg", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  int budget = 64;  // every call reads the file again
  walk(HKEY_LOCAL_MACHINE, 0, budget);
  std::vector<vel::platform::detail::RegistryKeyContents> tree;
  vel::platform::detail::readRegistryTree(HKEY_LOCAL_MACHINE, u"SYSTEM", tree);
  std::vector<BYTE> buffer;
  DWORD count = 0;
  if (vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buffer, count)) {
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count && i < 8; ++i) {
      HANDLE h = nullptr;
      if (OpenPrinterW(info[i].pPrinterName, &h, nullptr)) {
        DWORD needed = 0;
        GetPrinterW(h, 2, nullptr, 0, &needed);
        ClosePrinter(h);
      }
    }
  }
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    const DWORD v = 1;
    RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz");
  }
  return 0;
}
