// The string list, registry keys and CISReg.
#include "base/registry_keys.h"

#include "base/cs_strings.h"
#include "base/mem_object.h"
#include "platform/process_memory.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/win_error.h"

#include <cstring>
#include <new>

namespace {

// Keeps an ordered list of strings and uses it as a path below a registry root, to store, read,
// list and delete. CISReg keeps a pointer to the caller's list, not a copy, so the list must
// outlive its use there. Parse takes the last element as the key name, and Adapt checks before
// each key access whether the list has changed. OpenKey joins the other elements to a parent path
// and hands out a RegKey, which the calling method deletes to close the handle. Storing creates a
// missing key, while retrieving needs an existing one.
bool ReadableString(const WCHAR* s) {
  return s != nullptr && !IsBadStringPtrW(s, 0x10000);
}

// Registry key names have at most 255 characters, so this leaves ample room.
constexpr DWORD kEnumNameChars = 512;
constexpr REGSAM kOpenAccess = KEY_READ | KEY_WRITE;
constexpr REGSAM kCreateAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

struct RootName {
  const WCHAR* name;
  HKEY key;
};

// Knows just the full names in the table. Null for another name becomes CISRegErrRoot in
// SelectSection.
HKEY RootFromName(const WCHAR* name) {
  const RootName roots[] = {
      {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {u"HKEY_USERS", HKEY_USERS},
      {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
  };
  for (const RootName& root : roots) {
    if (CSiStrcmp(name, root.name) == 0) {
      return root.key;
    }
  }
  return nullptr;
}

// REG_BINARY also for an unknown name (known = false).
DWORD TypeFromName(const WCHAR* name, bool* known) {
  *known = true;
  // A null or unreadable name is handled like an unknown one.
  if (ReadableString(name)) {
    if (CSiStrcmp(name, u"REG_BINARY") == 0) {
      return REG_BINARY;
    }
    if (CSiStrcmp(name, u"REG_DWORD") == 0) {
      return REG_DWORD;
    }
    if (CSiStrcmp(name, u"REG_MULTI_SZ") == 0) {
      return REG_MULTI_SZ;
    }
  }
  *known = false;
  return REG_BINARY;
}

// Drops one leading backslash, so "\App" becomes "App". OpenKey puts in its own separators and
// would otherwise double them.
const WCHAR* SkipBackslash(const WCHAR* element) {
  return element[0] == u'\\' ? element + 1 : element;
}

} // namespace

// --- CISStringList -------------------------------------------------------------------

CISStringList::CISStringList() = default;

CISStringList::~CISStringList() {
  while (m_first != nullptr) {
    DeleteFirstEntry();
  }
  m_signature = 0;
}

// The text goes first, because its pointer is stored in the entry.
void CISStringList::FreeEntry(Entry* entry) {
  m_collection.DeleteBlockPtr(entry->text);
  m_collection.DeleteBlockPtr(entry);
}

void CISStringList::DeleteFirstEntry() {
  Entry* entry = m_first;
  if (entry == nullptr) {
    return;
  }
  m_first = entry->next;
  if (m_first == nullptr) {
    m_last = nullptr;
  }
  --m_count;
  FreeEntry(entry);
  // The cursor may have pointed at the freed entry, so it goes back to the start. For a list now
  // empty this gives null and 1, as IsListInvariant demands.
  m_cursor = m_first;
  m_cursorIndex = 1;
}

void CISStringList::DeleteLastEntry() {
  Entry* entry = m_last;
  if (entry == nullptr) {
    return;
  }
  if (m_first == entry) {
    m_first = m_last = nullptr;
  } else {
    // Entries are linked forwards only, so the one before the last is found by walking from the
    // start.
    Entry* before = m_first;
    while (before->next != entry) {
      before = before->next;
    }
    before->next = nullptr;
    m_last = before;
  }
  --m_count;
  FreeEntry(entry);
  m_cursor = m_first;
  m_cursorIndex = 1;
}

CISStrErr CISStringList::Add(const WCHAR* text) {
  if (!IsListInvariant()) {
    return CISStrErrInvalid;
  }
  if (!ReadableString(text)) {
    return CISStrErrUnreadable;
  }
  if (m_count >= kMaxEntries) {
    return CISStrErrFull;
  }
  void* entryData = nullptr;
  void* textData = nullptr;
  // Counts the terminator: "abc" takes 4 characters, 8 bytes.
  DWORD chars = static_cast<DWORD>(CSiStrlen(text)) + 1;
  if (m_collection.NewBlockPtrA(sizeof(Entry), CSMemOptAlign8, &entryData, __FILE__, __LINE__) != CSBlockOk) {
    return CISStrErrFull;
  }
  // Both blocks are obtained before the list is touched. If this one fails, the first is given
  // back and the list is unchanged.
  if (m_collection.NewBlockPtrA(chars * sizeof(WCHAR), CSMemOptAlign2, &textData, __FILE__, __LINE__) !=
      CSBlockOk) {
    m_collection.DeleteBlockPtr(entryData);
    return CISStrErrFull;
  }
  // Built in place in a block of the collection, so FreeEntry gives it back with DeleteBlockPtr
  // and not with delete.
  auto* entry = new (entryData) Entry{sizeof(Entry), nullptr, static_cast<WCHAR*>(textData)};
  // The list holds its own copy, so the caller may change or free the text afterwards.
  std::memcpy(entry->text, text, chars * sizeof(WCHAR));
  if (m_last == nullptr) {
    m_first = m_last = m_cursor = entry;
    m_cursorIndex = 1;
  } else {
    m_last->next = entry;
    m_last = entry;
  }
  ++m_count;
  return 0;
}

// Positions count from 1, and 0 means the last entry. The returned pointer leads into the list and
// dies with its entry.
WCHAR* CISStringList::Find(int32_t n) {
  if (!IsListInvariant() || n < 0 || n > m_count || m_count == 0) {
    return nullptr;
  }
  if (n == 0) {
    return m_last->text;
  }
  Entry* found = nullptr;
  // Asking for the entry after the cursor takes one step: with the cursor at 3, Find(4) follows a
  // single link. Other positions are walked to from the start, so loops should ask in rising
  // order.
  if (m_cursor != nullptr && n == m_cursorIndex + 1) {
    found = m_cursor->next;
  } else {
    found = m_first;
    for (int32_t i = 1; i < n && found != nullptr; ++i) {
      found = found->next;
    }
  }
  // The cursor does not rest on the last entry but returns to the first, ready for the next walk.
  // In a list of three, Find(3) leaves it at 1.
  if (found == nullptr || found == m_last) {
    m_cursor = m_first;
    m_cursorIndex = 1;
  } else {
    m_cursor = found;
    // The index is narrowed to a BYTE, so kMaxEntries must stay small enough for such positions to
    // fit.
    m_cursorIndex = static_cast<BYTE>(n);
  }
  return found == nullptr ? nullptr : found->text;
}

int32_t CISStringList::Count() const {
  return IsListInvariant() ? m_count : 0;
}

// Adds up the texts without terminators or separators; CISReg adds one character per element
// itself.
int32_t CISStringList::Length() const {
  if (!IsListInvariant()) {
    return 0;
  }
  int32_t total = 0;
  for (const Entry* e = m_first; e != nullptr; e = e->next) {
    total += CSiStrlen(e->text);
  }
  return total;
}

// Replaces the last entry, and null just removes it. The old entry is freed before Add copies the
// new text, so text must not be the pointer that Find(0) returned.
CISStrErr CISStringList::Replace(const WCHAR* text) {
  if (!IsListInvariant() || (text != nullptr && !ReadableString(text))) {
    return CISStrErrInvalid;
  }
  DeleteLastEntry();
  return text == nullptr ? 0 : Add(text);
}

// Compares the count with the ends of the list and the cursor index, without walking the links.
// The other methods rely on it to refuse a damaged list.
BOOL CISStringList::IsListInvariant() const {
  if (m_signature != kSignature) {
    return FALSE;
  }
  if (m_count == 0) {
    return m_first == nullptr && m_cursor == nullptr && m_cursorIndex == 1 ? TRUE : FALSE;
  }
  if (m_last == nullptr || m_last->next != nullptr) {
    return FALSE;
  }
  if (m_count == 1) {
    return m_first == m_last && m_cursorIndex == 1 ? TRUE : FALSE;
  }
  return m_first != m_last && m_cursorIndex >= 1 && m_cursorIndex <= m_count ? TRUE : FALSE;
}

// --- RegKey ----------------------------------------------------------------------------

RegKey::RegKey(CISRegErr* err, HKEY root, const WCHAR* path, CISsam /*mode*/, REGattrib attrib,
               const WCHAR* name) {
  // A path alone opens that key, a name alone works directly below the root, and both together
  // open the path as the parent of the name. Creation applies to the name; the path must exist
  // already.
  CISRegErr result = CISRegOk;
  bool creating = attrib == REGattribCreate;
  if (!CSIsValidWritePtr(err, sizeof *err) || (path != nullptr && !ReadableString(path)) ||
      (path == nullptr && name == nullptr) || (name != nullptr && !ReadableString(name))) {
    result = CISRegErrArgument;
  } else {
    m_root = root;
    HKEY parent = root;
    HKEY opened = nullptr;
    if (path != nullptr) {
      if (RegOpenKeyExW(root, path, 0, kOpenAccess, &opened) != ERROR_SUCCESS) {
        // A missing parent is a failure when creating but plain absence when opening, and
        // CISReg::Delete depends on telling the two apart.
        result = creating ? CISRegErrFailed : CISRegErrMissing;
        opened = nullptr;
      } else if (name == nullptr) {
        // The handle passes to m_key. Clearing opened keeps the cleanup below from closing it.
        m_key = opened;
        opened = nullptr;
      } else {
        parent = opened;
      }
    }
    if (result == CISRegOk && name != nullptr) {
      HKEY key = nullptr;
      if (creating) {
        DWORD disposition = 0;
        if (RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, kCreateAccess, nullptr, &key,
                            &disposition) != ERROR_SUCCESS) {
          result = CISRegErrFailed;
          key = nullptr;
        }
      } else if (RegOpenKeyExW(parent, name, 0, kOpenAccess, &key) != ERROR_SUCCESS) {
        result = CISRegErrMissing;
        key = nullptr;
      }
      m_key = key;
    }
    if (opened != nullptr) {
      RegCloseKey(opened); // the parent is closed before returning
    }
  }
  m_closeKey = m_key;
  // Checked again, because an unwritable err is one of the cases that lead here.
  if (CSIsValidWritePtr(err, sizeof *err)) {
    *err = result;
  }
}

RegKey::~RegKey() {
  if (m_closeKey != nullptr) {
    RegCloseKey(m_closeKey);
  }
  m_key = m_closeKey = nullptr;
}

// --- CISReg ----------------------------------------------------------------------------

CISReg::CISReg(CISRegErr* err, const WCHAR* root, CISStringList* path) {
  CISRegErr result = SelectSection(root, path);
  if (CSIsValidWritePtr(err, sizeof *err)) {
    *err = result;
  }
}

CISReg::~CISReg() {
  m_signature = 0;
}

CISRegErr CISReg::SelectSection(const WCHAR* root, CISStringList* path) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  // The old section is dropped before the arguments are checked, so after a failed selection Adapt
  // refuses to work on the former key.
  m_rootFound = FALSE;
  m_root = nullptr;
  m_path = nullptr;
  m_keyName = nullptr;
  if (!ReadableString(root) || path == nullptr || !CSIsValidReadPtr(path, sizeof *path)) {
    return CISRegErrArgument;
  }
  m_path = path;
  // The path is parsed before the root is looked up, so a bad path is reported even if the root is
  // unknown too.
  CISRegErr parsed = Parse();
  if (parsed != CISRegOk) {
    return parsed;
  }
  m_root = RootFromName(root);
  m_rootFound = m_root != nullptr ? TRUE : FALSE;
  return m_rootFound ? CISRegOk : CISRegErrRoot;
}

CISRegErr CISReg::Parse() {
  m_keyName = nullptr;
  m_elementCount = 0;
  m_pathLength = 0;
  if (m_path == nullptr || !m_path->IsListInvariant() || m_path->Count() == 0) {
    return CISRegErrPath;
  }
  WCHAR* last = m_path->Find(0);
  int32_t length = CSiStrlen(last);
  if (length == 0 || last[length - 1] == u'\\' || SkipBackslash(last)[0] == 0) {
    return CISRegErrPath;
  }
  // Points into the list's last entry and is valid only as long as that entry.
  m_keyName = const_cast<WCHAR*>(SkipBackslash(last));
  m_elementCount = static_cast<DWORD>(m_path->Count());
  // One extra character per element leaves room for the separators. The elements "Software" and
  // "\App" give 8 + 4 + 2 = 14.
  m_pathLength = static_cast<DWORD>(m_path->Length()) + m_elementCount;
  return CISRegOk;
}

CISRegErr CISReg::Adapt() {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if (!m_rootFound) {
    return CISRegErrRoot;
  }
  if (m_path == nullptr || !m_path->IsListInvariant()) {
    return CISRegErrPath;
  }
  // The caller may have changed the list since (Add, Replace): parse again.
  WCHAR* last = m_path->Find(0);
  DWORD count = static_cast<DWORD>(m_path->Count());
  DWORD length = static_cast<DWORD>(m_path->Length()) + count;
  // The key name is compared by address and not read, since its entry may have been freed. Count
  // and total length catch other changes.
  if (m_keyName == nullptr || last == nullptr || m_keyName != SkipBackslash(last) || count != m_elementCount ||
      length != m_pathLength) {
    return Parse();
  }
  return CISRegOk;
}

// On success the caller owns *key and must delete it; on failure it is null. With parentOnly and a
// single element the result is CISRegOk with a null key, which stands for the root.
CISRegErr CISReg::OpenKey(REGattrib attrib, bool parentOnly, RegKey** key) {
  *key = nullptr;
  if (CISRegErr adapted = Adapt(); adapted != CISRegOk) {
    return adapted;
  }
  CISRegErr err = CISRegOk;
  if (m_elementCount == 1) {
    if (parentOnly) {
      return CISRegOk; // the root itself
    }
    *key = new (std::nothrow) RegKey(&err, m_root, nullptr, CISsamDefault, attrib, m_keyName);
  } else {
    // The parent path: elements 1 to count - 1 joined with '\'.
    DWORD chars = m_pathLength + 1;
    auto* parent = new (std::nothrow) WCHAR[chars];
    if (parent == nullptr) {
      return CISRegErrNoMemory;
    }
    parent[0] = 0;
    for (DWORD i = 1; i < m_elementCount; ++i) {
      WCHAR* element = m_path->Find(static_cast<int32_t>(i));
      if (element == nullptr) {
        delete[] parent;
        return CISRegErrPath;
      }
      // Separators go only between elements: "Software", "\Tools" and "App" give the parent
      // "Software\Tools".
      if (i > 1) {
        CSiStrcatS(parent, static_cast<int32_t>(chars), u"\\");
      }
      CSiStrcatS(parent, static_cast<int32_t>(chars), SkipBackslash(element));
    }
    *key = new (std::nothrow) RegKey(&err, m_root, parent, CISsamDefault, attrib, parentOnly ? nullptr : m_keyName);
    // The RegKey constructor has already used the path, so the buffer can go.
    delete[] parent;
  }
  if (*key == nullptr) {
    return CISRegErrNoMemory;
  }
  // The constructor reports through err, so an object exists even when its key could not be
  // opened.
  if (err != CISRegOk) {
    delete *key;
    *key = nullptr;
  }
  return err;
}

BOOL CISReg::KeyExists(const WCHAR* root, CISStringList* path) {
  CISRegErr err = CISRegOk;
  CISReg reg(&err, root, path);
  if (err != CISRegOk) {
    return FALSE;
  }
  RegKey* key = nullptr;
  if (reg.OpenKey(REGattribOpen, false, &key) != CISRegOk) {
    return FALSE;
  }
  WCHAR name[kEnumNameChars];
  DWORD chars = kEnumNameChars;
  // Asks for the first subkey as a probe. A key without subkeys answers ERROR_NO_MORE_ITEMS and
  // still exists.
  LONG r = RegEnumKeyExW(key->Key(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
  delete key;
  return r == ERROR_SUCCESS || r == ERROR_NO_MORE_ITEMS ? TRUE : FALSE;
}

// Without a value name the string becomes the key's default value.
CISRegErr CISReg::Store(const WCHAR* string, CISsam mode) {
  return Store(static_cast<const WCHAR*>(nullptr), string, mode);
}

CISRegErr CISReg::Store(const WCHAR* valueName, const WCHAR* string, CISsam /*mode*/) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if ((valueName != nullptr && !ReadableString(valueName)) || (string != nullptr && !ReadableString(string))) {
    return CISRegErrArgument;
  }
  RegKey* key = nullptr;
  if (CISRegErr opened = OpenKey(REGattribCreate, false, &key); opened != CISRegOk) {
    return opened;
  }
  CISRegErr result = CISRegOk;
  // A null string creates the key without writing a value.
  if (string != nullptr) {
    // The size is in bytes and includes the terminator, so "abc" gives 8.
    DWORD bytes = (static_cast<DWORD>(CSiStrlen(string)) + 1) * sizeof(WCHAR);
    if (RegSetValueExW(key->Key(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(string), bytes) !=
        ERROR_SUCCESS) {
      result = CISRegErrFailed;
    }
  }
  delete key;
  // An INI-file mapping written into a key named like the file takes effect
  // at once.
  if (result == CISRegOk && string != nullptr &&
      (CSiStrncmp(string, u"USR:", 4) == 0 || CSiStrncmp(string, u"SYS:", 4) == 0)) {
    // OpenKey has run Adapt, so m_keyName matches the current list here.
    Sync(m_keyName);
  }
  return result;
}

CISRegErr CISReg::Store(const WCHAR* valueName, const void* data, WORD size, const WCHAR* typeName,
                        CISsam /*mode*/) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if ((valueName != nullptr && !ReadableString(valueName)) || (size > 0 && !CSIsValidReadPtr(data, size))) {
    return CISRegErrArgument;
  }
  bool known = false;
  // An unknown type name does not stop the store: the data is written as REG_BINARY and the caller
  // gets CISRegErrType at the end. "REG_SZ" is not among the known names.
  DWORD type = TypeFromName(typeName, &known);
  RegKey* key = nullptr;
  if (CISRegErr opened = OpenKey(REGattribCreate, false, &key); opened != CISRegOk) {
    return opened;
  }
  LONG r = RegSetValueExW(key->Key(), valueName, 0, type, static_cast<const BYTE*>(data), size);
  delete key;
  if (r != ERROR_SUCCESS) {
    return CISRegErrFailed;
  }
  return known ? CISRegOk : CISRegErrType;
}

// Appends the names of the subkeys to what the list already holds.
CISRegErr CISReg::Retrieve(CISStringList* subkeys) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if (subkeys == nullptr || !CSIsValidWritePtr(subkeys, sizeof *subkeys)) {
    return CISRegErrArgument;
  }
  if (!subkeys->IsListInvariant()) {
    return CISRegErrPath;
  }
  RegKey* key = nullptr;
  if (CISRegErr opened = OpenKey(REGattribOpen, false, &key); opened != CISRegOk) {
    return opened;
  }
  CISRegErr result = CISRegOk;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kEnumNameChars];
    // Set anew for each round, because the call overwrites it with the length of the name.
    DWORD chars = kEnumNameChars;
    if (RegEnumKeyExW(key->Key(), index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    CISStrErr added = subkeys->Add(name);
    if (added != 0) {
      // A full list also yields CISRegErrMissing, but with the names added so far still in it.
      // Delete uses the count to tell this from a key that does not exist.
      result = added == CISStrErrInvalid ? CISRegErrFailed : CISRegErrMissing;
      break;
    }
  }
  delete key;
  return result;
}

CISRegErr CISReg::Retrieve(const WCHAR* valueName, WCHAR* buffer, WORD size, int32_t /*unused*/) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if ((valueName != nullptr && !ReadableString(valueName)) || size == 0 ||
      !CSIsValidWritePtr(buffer, static_cast<DWORD>(size) * sizeof(WCHAR))) {
    return CISRegErrArgument;
  }
  RegKey* key = nullptr;
  if (CISRegErr opened = OpenKey(REGattribOpen, false, &key); opened != CISRegOk) {
    // For a reader, a key that could not be opened is the same as a missing one.
    return opened == CISRegErrFailed ? CISRegErrMissing : opened;
  }
  DWORD type = 0;
  // The parameter counts characters, while the registry call wants bytes.
  DWORD bytes = static_cast<DWORD>(size) * sizeof(WCHAR);
  LONG r = RegQueryValueExW(key->Key(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  delete key;
  if (r != ERROR_SUCCESS) {
    // The buffer is emptied on each failure after the query, so the caller does not read a partial
    // or foreign value as text.
    buffer[0] = 0;
    return CISRegErrMissing;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    buffer[0] = 0;
    return CISRegErrType;
  }
  // Stored with or without its terminator: it must fit with one.
  DWORD chars = bytes / sizeof(WCHAR);
  // Testing chars first keeps an empty value from being indexed at -1.
  if (chars > 0 && buffer[chars - 1] == 0) {
    return CISRegOk;
  }
  // With size 4, "abc" stored without terminator has 3 characters and gets one at index 3. "abcd"
  // fills all 4, leaves no room and is refused.
  if (chars >= size) {
    buffer[0] = 0;
    return CISRegErrMissing;
  }
  buffer[chars] = 0;
  return CISRegOk;
}

CISRegErr CISReg::Retrieve(const WCHAR* valueName, void* buffer, WORD size, WORD* outSize, const WCHAR* typeName,
                           const void* /*defaultValue*/, WORD /*defaultSize*/) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if ((valueName != nullptr && !ReadableString(valueName)) || (size > 0 && !CSIsValidWritePtr(buffer, size))) {
    return CISRegErrArgument;
  }
  bool known = false;
  DWORD wanted = TypeFromName(typeName, &known);
  RegKey* key = nullptr;
  if (CISRegErr opened = OpenKey(REGattribOpen, false, &key); opened != CISRegOk) {
    return opened == CISRegErrFailed ? CISRegErrMissing : opened;
  }
  DWORD type = 0;
  // Goes in as the capacity of the buffer and comes back as the length of the value.
  DWORD bytes = size;
  LONG r = RegQueryValueExW(key->Key(), valueName, nullptr, &type, static_cast<BYTE*>(buffer), &bytes);
  delete key;
  if (r != ERROR_SUCCESS) {
    return CISRegErrMissing;
  }
  if (CSIsValidWritePtr(outSize, sizeof *outSize)) {
    *outSize = static_cast<WORD>(bytes);
  }
  // Tested after the copy, so on CISRegErrType the buffer already holds the data and outSize its
  // length.
  if (!known || type != wanted) {
    return CISRegErrType;
  }
  return CISRegOk;
}

CISRegErr CISReg::Delete(const WCHAR* valueName, int32_t /*unused*/) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  if (valueName != nullptr && !ReadableString(valueName)) {
    return CISRegErrArgument;
  }
  RegKey* key = nullptr;
  if (OpenKey(REGattribCreate, false, &key) != CISRegOk) {
    return CISRegErrFailed;
  }
  // A null name removes the key's default value.
  LONG r = RegDeleteValueW(key->Key(), valueName);
  delete key;
  return r == ERROR_SUCCESS ? CISRegOk : CISRegErrFailed;
}

// Removes a key only if it has no subkeys. It works through a separate CISReg, so the section
// selected in this object stays as it is.
CISRegErr CISReg::Delete(const WCHAR* root, CISStringList* path) {
  if (!IsValid()) {
    return CISRegErrFailed;
  }
  CISRegErr err = CISRegOk;
  CISReg target(&err, root, path);
  if (err != CISRegOk) {
    return err;
  }
  CISStringList scratch;
  CISRegErr listed = target.Retrieve(&scratch);
  // An absent key counts as deleted. The empty list matters, since an overfull one gives the same
  // code with entries in it.
  if (listed == CISRegErrMissing && scratch.Count() == 0) {
    return CISRegOk; // no such key
  }
  if (listed != CISRegOk || scratch.Count() > 0) {
    return CISRegErrFailed;
  }
  RegKey* parent = nullptr;
  if (target.OpenKey(REGattribOpen, true, &parent) != CISRegOk) {
    return CISRegErrFailed;
  }
  // No parent key means that the path has a single element, so the key lies directly below the
  // root.
  HKEY from = parent != nullptr ? parent->Key() : target.m_root;
  LONG r = RegDeleteKeyW(from, target.m_keyName);
  delete parent;
  return r == ERROR_SUCCESS ? CISRegOk : CISRegErrFailed;
}

CISRegErr CISReg::Sync(const WCHAR* fileName) {
  if (!ReadableString(fileName)) {
    return CISRegErrArgument;
  }
  // Null for section, key and value writes nothing; it is the Win32 form for flushing what is
  // cached for the file.
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, fileName);
  return CISRegOk;
}
