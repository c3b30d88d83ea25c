// Registry keys and the string list.
//
// CISStringList: a small ordered list of at most 255 wide strings (copies),
// used for key paths and the names an enumeration returns; 1-based, with a
// cursor that makes sequential Find (1), Find (2), ... one step each.
// CISReg: one registry key, addressed by a root name and a path list, and the
// values and subkeys there. RegKey: the open key it works through.
//
// Results: CISRegErr (-720 to -727) and CISStrErr (-730 to -732). Objects are
// used by one thread.
#pragma once

#include "base/mem_block.h"
#include "platform/win_types.h"

using CISRegErr = int32_t;
using CISStrErr = int32_t;

enum : int32_t {
  CISRegOk = 0,
  CISRegErrFailed = -720,      // invalid CISReg, write or delete failed, key has subkeys
  CISRegErrArgument = -721,    // unreadable argument
  CISRegErrMissing = -722,     // key or value missing, enumeration list full
  CISRegErrPath = -723,        // key list inconsistent or malformed
  CISRegErrRoot = -724,        // root name not recognised
  CISRegErrNoMemory = -725,
  CISRegErrType = -726,        // value type differs or type name not recognised
  CISRegErrReserved = -727,
  CISStrErrInvalid = -730,     // invalid string list
  CISStrErrUnreadable = -731,
  CISStrErrFull = -732,        // 255 entries, or no memory
};

// Access mode: 0 is the only one.
using CISsam = int32_t;
constexpr CISsam CISsamDefault = 0;
// Whether a missing key is created.
enum REGattrib : int32_t { REGattribOpen = 0, REGattribCreate = 1 };

class CISStringList {
public:
  static constexpr DWORD kSignature = 50;
  static constexpr int kMaxEntries = 255;

  CISStringList();
  ~CISStringList();
  CISStringList(const CISStringList&) = delete;
  CISStringList& operator=(const CISStringList&) = delete;

  // Appends a copy. 0; -730 invalid list; -731 unreadable text; -732 full or no memory.
  CISStrErr Add(const WCHAR* text);
  // Entry n (1-based; 0 = the last); NULL when out of range or invalid. The
  // text stays owned by the list.
  WCHAR* Find(int32_t n);
  int32_t Count() const;
  // Characters of all entries together.
  int32_t Length() const;
  // Deletes the last entry, then appends text when it is not NULL.
  CISStrErr Replace(const WCHAR* text);
  BOOL IsListInvariant() const;

private:
  struct Entry {
    DWORD size;
    Entry* next;
    WCHAR* text;
  };
  void DeleteLastEntry();
  void DeleteFirstEntry();
  void FreeEntry(Entry* entry);

  DWORD m_reserved = 0;
  DWORD m_signature = kSignature;
  CSMemCollection m_collection;
  Entry* m_first = nullptr;
  Entry* m_last = nullptr;
  Entry* m_cursor = nullptr;
  BYTE m_count = 0;
  BYTE m_cursorIndex = 1;
};

// An open registry key, closed by the destructor.
class RegKey {
public:
  // Opens (or, with REGattribCreate, creates) name below root\path. path may
  // be NULL (name directly below the root); name may be NULL (path itself).
  // *err: 0; -721 bad arguments; -720 creating failed; -722 missing.
  RegKey(CISRegErr* err, HKEY root, const WCHAR* path, CISsam mode, REGattrib attrib, const WCHAR* name);
  ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  HKEY Key() const { return m_key; }

private:
  HKEY m_key = nullptr;
  HKEY m_closeKey = nullptr;
  HKEY m_root = nullptr;
  WCHAR* m_savedPath = nullptr;
  void* m_savedSecurity = nullptr;
};

class CISReg {
public:
  static constexpr DWORD kSignature = 32;

  // The key named by root ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",
  // "HKEY_USERS", "HKEY_CLASSES_ROOT", exact case) and the path list (owned
  // by the caller; its last element is the key's own name). *err receives
  // SelectSection's result.
  CISReg(CISRegErr* err, const WCHAR* root, CISStringList* path);
  ~CISReg();
  CISReg(const CISReg&) = delete;
  CISReg& operator=(const CISReg&) = delete;

  // 0; -720; -721; -723 path inconsistent, empty or its last element empty
  // or ending with '\'; -724 root not recognised.
  CISRegErr SelectSection(const WCHAR* root, CISStringList* path);
  // TRUE when the key can be opened and its subkeys enumerated.
  static BOOL KeyExists(const WCHAR* root, CISStringList* path);

  // Sets the key's default value (creating the key when missing).
  CISRegErr Store(const WCHAR* string, CISsam mode);
  // Writes the string as REG_SZ under valueName (NULL = the default value);
  // a NULL string only creates the key. The parent path must exist. A string
  // beginning with "USR:" or "SYS:" flushes the cached INI file named like the
  // key afterwards.
  CISRegErr Store(const WCHAR* valueName, const WCHAR* string, CISsam mode);
  // Writes size bytes with the named type ("REG_BINARY", "REG_DWORD",
  // "REG_MULTI_SZ"); an unknown name writes REG_BINARY and answers -726.
  CISRegErr Store(const WCHAR* valueName, const void* data, WORD size, const WCHAR* typeName, CISsam mode);
  // Appends the names of the key's subkeys to the list. 0; -721; -723; -722
  // key missing or list full; -720 invalid list.
  CISRegErr Retrieve(CISStringList* subkeys);
  // A string value of at most size characters with its terminator. 0; -722
  // missing or longer; -726 not a string value.
  CISRegErr Retrieve(const WCHAR* valueName, WCHAR* buffer, WORD size, int32_t unused);
  // Reads up to size bytes; *outSize = bytes delivered. 0; -722 missing (or
  // larger than the buffer); -726 type differs or unknown type name.
  CISRegErr Retrieve(const WCHAR* valueName, void* buffer, WORD size, WORD* outSize, const WCHAR* typeName,
                     const void* defaultValue, WORD defaultSize);
  // Deletes a value (the key is created when missing). 0; -720; -721.
  CISRegErr Delete(const WCHAR* valueName, int32_t unused);
  // Deletes the key when it has no subkeys; 0 also when it does not exist;
  // -720 when it has subkeys or the delete failed.
  CISRegErr Delete(const WCHAR* root, CISStringList* path);
  // Flushes the platform's cached copy of an INI file. 0; -721.
  CISRegErr Sync(const WCHAR* fileName);

private:
  bool IsValid() const { return m_signature == kSignature; }
  CISRegErr Parse();
  CISRegErr Adapt();
  // Opens the key (or its parent) into key; the result code.
  CISRegErr OpenKey(REGattrib attrib, bool parentOnly, RegKey** key);

  DWORD m_reserved = 0;
  DWORD m_signature = kSignature;
  HKEY m_root = nullptr;
  BOOL m_rootFound = FALSE;
  CISStringList* m_path = nullptr;
  WCHAR* m_keyName = nullptr;
  DWORD m_pathLength = 0;
  DWORD m_elementCount = 0;
};
