// Fuzz target: any bytes as an INI file of the system: every section, key
// and value read through the profile functions (wide and 8-bit), then one
// value written and one key deleted, which rewrites the file.
#include "platform/folders.h"
#include "platform/profile.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) {
    return 0;
  }
  const auto path = vel::platform::windowsFolder() / "fuzz.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  const WCHAR* file = u"fuzz.ini";
  std::vector<WCHAR> sections(4096);
  GetPrivateProfileSectionNamesW(sections.data(), 4096, file);
  int visited = 0;
  for (const WCHAR* s = sections.data(); *s != 0 && visited < 16; s += std::char_traits<char16_t>::length(s) + 1, ++visited) {
    std::vector<WCHAR> keys(4096);
    GetPrivateProfileStringW(s, nullptr, u"", keys.data(), 4096, file);
    std::vector<WCHAR> lines(4096);
    GetPrivateProfileSectionW(s, lines.data(), 4096, file);
    int k = 0;
    for (const WCHAR* key = keys.data(); *key != 0 && k < 16; key += std::char_traits<char16_t>::length(key) + 1, ++k) {
      WCHAR value[64];
      GetPrivateProfileStringW(s, key, u"none", value, 64, file);
      (void)GetPrivateProfileIntW(s, key, 7, file);
    }
  }
  char narrow[256];
  GetPrivateProfileStringA("devices", nullptr, "", narrow, sizeof narrow, "fuzz.ini");
  WritePrivateProfileStringW(u"Fuzz", u"Key", u"value", file);
  WritePrivateProfileStringW(sections[0] != 0 ? sections.data() : u"Fuzz", u"Key", nullptr, file);
  return 0;
}
