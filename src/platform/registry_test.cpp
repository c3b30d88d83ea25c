/*
 * Exercises the registry calls end to end against the store on disk: creating and opening keys,
 * typed values, enumeration and deletion, in both the UTF-16 and the 8-bit forms. The tests share
 * the state folder but work below separate keys, so they don't depend on each other's order. They
 * do need a store that lacks those keys at the start, since they check that a key is new and at
 * which index a value stands. Handles are held in a small closing struct, so an ASSERT that leaves
 * a test early still closes them.
 */
#include "platform/registry.h"

#include "platform/folders.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes the length from the caller, so NULs inside the data and at its end take part in each
// comparison.
std::string bytesOf(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// A key handle closed at scope end.
struct Key {
  HKEY h = nullptr;
  // Runs at an early return from an ASSERT too. A copy would close the same handle twice, so pass
  // these by reference.
  ~Key() {
    if (h != nullptr) {
      RegCloseKey(h);
    }
  }
};

} // namespace

TEST(Registry, InstalledParentsExistAndKeysAreCreatedBelowThem) {
  Key mapping;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping", 0,
                          KEY_READ, &mapping.h),
            ERROR_SUCCESS);
  Key file;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(mapping.h, u"velprofile.INI", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &file.h, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const char16_t value[] = u"USR:Printers\\velprofile.INI";
  // sizeof counts the terminating NUL: 28 units, so 56 bytes go in and must come out below.
  ASSERT_EQ(RegSetValueExW(file.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
            ERROR_SUCCESS);

  Key again;
  // The same key by its full path, in other letter case and through the 8-bit form, while the
  // first handle is still open. Being opened, not created, shows that all of these name one key.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "software\\MICROSOFT\\windows nt\\currentversion\\inifilemapping\\VELPROFILE.ini",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again.h, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  BYTE buffer[128];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  // The empty name and the null name used for setting mean the same default value.
  ASSERT_EQ(RegQueryValueExW(again.h, u"", nullptr, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(bytesOf(buffer, size), bytesOf(value, sizeof value));

  // Creating makes the missing keys above; opening a missing one fails.
  Key deep;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Printers\\velprofile.INI\\Common", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &deep.h, nullptr),
            ERROR_SUCCESS);
  Key parent;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"printers", 0, KEY_READ, &parent.h), ERROR_SUCCESS);
  Key missing;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Printers\\Nope", 0, KEY_READ, &missing.h),
            ERROR_FILE_NOT_FOUND);
  // Each root has keys of its own: the Printers made under HKEY_CURRENT_USER must not show up
  // here.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Printers", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(vel::platform::stateFolder() / "registry" / "HKEY_CURRENT_USER.reg"));
}

TEST(Registry, ValuesKeepTheirTypesAndBytes) {
  Key k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vel\\Values", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k.h, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  // Line feed, equals sign, brackets and percent would break a text file that stored them raw; 0
  // and 0xff test the ends of the byte range.
  const BYTE binary[] = {0, '\n', '=', '[', ']', '%', 0xff};
  // Sizes are in bytes and include the terminator only where the case wants one: "text" is 10 with
  // its NUL and 8 without, and the multi-string is a, NUL, b, c, NUL, NUL, so 12.
  struct Case {
    const char16_t* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {u"String", REG_SZ, bytesOf(u"text", 10)},
      {u"Unterminated", REG_SZ, bytesOf(u"text", 8)},
      {u"Expand", REG_EXPAND_SZ, bytesOf(u"%TEMP%\\x", 18)},
      {u"Multi", REG_MULTI_SZ, bytesOf(u"a\0bc\0", 12)},
      {u"Number", REG_DWORD, bytesOf(&one, 4)},
      {u"Binary", REG_BINARY, bytesOf(binary, sizeof binary)},
      {u"Empty", REG_BINARY, std::string()},
      {u"odd=name [with] %25 \\ and\nline feed", REG_SZ, bytesOf(u"x", 4)},
      {u"\u00c9t\u00e9", REG_SZ, bytesOf(u"y", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    ASSERT_EQ(RegSetValueExW(k.h, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  }
  // A second loop, so that each value is read after all were written and damage done by a later
  // write shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(k.h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.data.size());
    // One byte spare: the empty value still gets a real buffer, and the returned size has to be
    // the data's, not the buffer's.
    std::vector<BYTE> buffer(size + 1);
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(RegQueryValueExW(k.h, c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytesOf(buffer.data(), size), c.data);
  }
  // Names ignore case (Latin-1 letters included) and keep their first spelling.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k.h, u"\u00e9T\u00c9", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k.h, u"NUMBER", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  char16_t name[32];
  DWORD nameSize = 32;
  // Index 4 is the fifth case, so writing NUMBER kept that value's place as well as its spelling.
  ASSERT_EQ(RegEnumValueW(k.h, 4, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, nameSize), u"Number");

  // Too small: ERROR_MORE_DATA and the size needed. Missing: not found.
  BYTE small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(k.h, u"String", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(RegQueryValueExW(k.h, u"Nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  // The 8-bit forms store strings as UTF-16 and read them back as bytes.
  ASSERT_EQ(RegSetValueExA(k.h, "Narrow", 0, REG_SZ, reinterpret_cast<const BYTE*>("caf\xe9"), 5),
            ERROR_SUCCESS);
  char16_t wide[8];
  size = sizeof wide;
  ASSERT_EQ(RegQueryValueExW(k.h, u"narrow", nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size),
            ERROR_SUCCESS);
  // Five units with the NUL: the 5 bytes given became 10, and 0xe9 became U+00E9.
  EXPECT_EQ(std::u16string(wide, size / 2), std::u16string(u"caf\u00e9", 5));
  char narrow[8];
  size = sizeof narrow;
  ASSERT_EQ(RegQueryValueExA(k.h, "String", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(narrow, size), std::string("text", 5));

  EXPECT_EQ(RegDeleteValueW(k.h, u"number"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.h, u"number"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k.h, u"Number", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, EnumeratesSubkeysInOrderAndValuesAsSet) {
  Key k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Enum", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h,
                            nullptr),
            ERROR_SUCCESS);
  // ALPHA opens the existing Alpha, and gamma\deeper makes gamma on the way, so four calls leave
  // three direct subkeys.
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma\\deeper", u"ALPHA"}) {
    Key s;
    ASSERT_EQ(RegCreateKeyExW(k.h, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s.h, nullptr), ERROR_SUCCESS);
  }
  std::vector<std::u16string> names;
  char16_t name[16];
  for (DWORD i = 0;; ++i) {
    // Room on entry, length without the NUL on return, so it is set again each turn.
    DWORD size = 16;
    LONG r = RegEnumKeyExW(k.h, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) {
      break;
    }
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.emplace_back(name, size);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
  DWORD size = 3;
  EXPECT_EQ(RegEnumKeyExW(k.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  char narrow[16];
  size = 16;
  ASSERT_EQ(RegEnumKeyExA(k.h, 2, narrow, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(narrow, size), "gamma");

  // Not in numeric order, so v3 at index 0 tells the order of setting from a sorted one.
  const DWORD values[] = {3, 1, 2};
  for (DWORD v : values) {
    std::u16string n = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + v));
    ASSERT_EQ(RegSetValueExW(k.h, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_SUCCESS);
  }
  DWORD type = 0;
  DWORD data = 0;
  DWORD dataSize = 4;
  size = 16;
  ASSERT_EQ(RegEnumValueW(k.h, 0, name, &size, nullptr, &type, reinterpret_cast<BYTE*>(&data), &dataSize),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, size), u"v3");
  EXPECT_EQ(data, 3u);
  size = 16;
  EXPECT_EQ(RegEnumValueW(k.h, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(Registry, DeletesOnlyKeysWithoutSubkeys) {
  Key top;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Top\\Middle\\Leaf", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &top.h, nullptr),
            ERROR_SUCCESS);
  Key root;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Top", 0, KEY_ALL_ACCESS, &root.h), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(root.h, u"Middle"), ERROR_ACCESS_DENIED);
  Key still;
  EXPECT_EQ(RegOpenKeyExW(root.h, u"Middle\\Leaf", 0, KEY_READ, &still.h), ERROR_SUCCESS);
  // Goes through although top and still hold open handles to the leaf.
  EXPECT_EQ(RegDeleteKeyW(root.h, u"middle\\LEAF"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(root.h, u"Middle\\Leaf"), ERROR_FILE_NOT_FOUND);
  // A handle whose key is gone says so.
  const DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(top.h, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyA(root.h, "Middle"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Top"), ERROR_SUCCESS);
  // An empty path names the root itself, which can't be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegFlushKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  // Closing a predefined root counts as success, while a made-up handle value is refused.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}
