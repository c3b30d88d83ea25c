// Whole-subtree reads and grouped changes of the registry (private to the
// stand-in): the spooler reads all its printers from one read of the file
// and adds or removes a printer with all its data in one replace, so other
// processes see it complete or not at all, also when the writer is killed.
#pragma once

#include "platform/registry.h"

#include <string>
#include <string_view>
#include <vector>

namespace vel::platform::detail {

struct RegistryValue {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

struct RegistryKeyContents {
  std::vector<std::u16string> path;  // elements below the key read from; none for that key
  std::vector<RegistryValue> values;
};

// The key `subKey` below `key` and every key below it (values in file order)
// from one read of the root's file. ERROR_FILE_NOT_FOUND for a missing key.
LONG readRegistryTree(HKEY key, std::u16string_view subKey, std::vector<RegistryKeyContents>& out);

struct RegistryChange {
  enum class Kind {
    CreateNewKey,  // the key and its parents; ERROR_ALREADY_EXISTS when it exists
    CreateKey,     // the key and its parents
    SetValue,      // a value of an existing (or earlier created) key
    DeleteTree,    // the key with every key below it; nothing when missing
  };
  Kind kind = Kind::CreateKey;
  std::u16string path;  // below the key the changes are made to
  std::u16string name;  // SetValue
  DWORD type = 0;
  std::string data;
};

// Makes every change below `key` in one locked replace of the root's file:
// all of them or, with the first that fails, none.
LONG changeRegistry(HKEY key, const std::vector<RegistryChange>& changes);

} // namespace vel::platform::detail
