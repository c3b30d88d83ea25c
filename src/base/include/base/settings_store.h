// CrossInstanceStore: the settings store every deliverable uses, so that
// driver instances in different processes see the same values.
//
// A store object names one INI file (by CISType), one section and an optional
// object id; keys are written with the id as a prefix (lowercase hex without
// leading zeros: 0 -> "0", 10 -> "a", 26 -> "1a"), values are strings, and
// numbers and byte strings are stored as lowercase hexadecimal text in memory
// order (the word 0x1234 is stored as 3412). The store holds no open file and
// no cache: every call reads or writes the file afresh and sees other
// processes' writes at once. An empty value reads as missing.
//
// Beside every key the store keeps a record of the file it lives in, in the
// side file "velsettings.INI" (section "DefMap;" + section).
//
// Results are CISErr codes: 0 or -700 to -705. Every operation checks the
// store's signature and the pointers it is given first (-701). Lengths and
// sizes are in characters unless said otherwise. Not thread-safe: a store
// object is used by one thread, typically for a few calls on the stack.
#pragma once

#include "platform/win_types.h"

using CISErr = int32_t;

enum : CISErr {
  CISOk = 0,
  CISErrFailed = -700,     // construction failed, key empty or too long, write or delete failed
  CISErrInvalid = -701,    // invalid store or unusable pointer argument
  CISErrMissing = -702,    // value missing or empty (buffer emptied)
  CISErrTruncated = -703,  // value cut to the buffer, or a key list longer than its buffer
  CISErrDeleteSection = -704,
  CISErrNoMemory = -705,
};

// The file a store works on.
enum CISType : int32_t {
  CISTypePanel = 0,   // "velpanel.INI", the status program's settings file
  CISTypeProfile = 1, // "velprofile.INI", the driver configuration file
  CISTypeWinIni = 2,  // "WIN.INI", through the profile functions
  CISTypeFile = 3,    // the caller's file name or path (cut to 256 characters)
};

class CrossInstanceStore {
public:
  static constexpr DWORD kSignature = 918;
  static constexpr int kFileChars = 257;    // 256 characters and the terminator
  static constexpr int kSectionChars = 193; // 192 characters and the terminator
  static constexpr int kMaxKeyChars = 256;
  static constexpr int kMaxPartChars = 129; // first part of a composite section name

  // A store on one section with the id's prefix. A missing or empty section
  // selects "Common" and reports -700; so does an unusable file.
  CrossInstanceStore(CISErr* err, const WCHAR* section, BYTE objectId, CISType type, const WCHAR* file);
  // A store on the composite section of a and b (see CompositeSectionName).
  CrossInstanceStore(CISErr* err, const WCHAR* a, const WCHAR* b, BYTE objectId, CISType type,
                     const WCHAR* file);
  // A store on one section without prefix.
  CrossInstanceStore(CISErr* err, const WCHAR* section, CISType type, const WCHAR* file);
  ~CrossInstanceStore();
  CrossInstanceStore(const CrossInstanceStore&) = delete;
  CrossInstanceStore& operator=(const CrossInstanceStore&) = delete;

  // One section name from two parts: a (at most 129 characters) without one
  // trailing ':'; then, when b is given, not empty and not exactly " ",
  // "," + b; when b is given and not empty, every '\' becomes ','. At most
  // 192 characters. \\SERVER\Printer: and LPT1: give ,,SERVER,Printer,LPT1:
  static void CompositeSectionName(const WCHAR* a, const WCHAR* b, WCHAR out[kSectionChars]);

  // 1, or 0 for an invalid store or pointer (an empty section is ignored).
  int32_t SelectSection(const WCHAR* section);
  // 1, or 0 when a is empty or a pointer or the store is invalid.
  int32_t SelectSection(const WCHAR* a, const WCHAR* b);

  CISErr StoreStr(const WCHAR* key, const WCHAR* value);
  // 0 and the value (cut to size - 1); -702 with the buffer emptied when
  // missing or empty, the key is too long, or size is 0 (nothing written).
  CISErr RetrieveStr(const WCHAR* key, WCHAR* buffer, WORD size);
  // As RetrieveStr; when missing and a default is given, stores the whole
  // default, places it in the buffer and answers the store's result, or -703
  // when the copy had to be cut.
  CISErr RetrieveOrStoreStr(const WCHAR* key, WCHAR* buffer, WORD size, const WCHAR* defaultValue);
  // Length of the stored value; 0 when missing, empty or the store is invalid.
  WORD RetrieveSizeStr(const WCHAR* key);
  // The current section's key names as a NUL-separated list ending with an
  // empty string; -702 (buffer emptied) when the section has no keys.
  CISErr RetrieveSection(WCHAR* buffer, WORD size);
  // Number of keys in the current section; 0 on any failure.
  WORD QuerySection();
  // Counts the names of a list as RetrieveSection delivers it; -703 with the
  // count so far when a name runs past size characters.
  CISErr NumSectionEntries(const WCHAR* list, WORD size, WORD* count);
  CISErr Delete(const WCHAR* key);
  // Deletes that whole section (not the current one). -704 when the name is
  // longer than 256 characters or the delete failed.
  CISErr DeleteSection(const WCHAR* section);
  CISErr DeleteSection(const WCHAR* a, const WCHAR* b);
  // Copies every key of (from, suffix) into (to, suffix) in the same file and
  // deletes the source only when every key was copied. 0 without action when
  // both names are equal ignoring case; -700 (source kept) when a copy failed.
  CISErr MoveSection(const WCHAR* from, const WCHAR* to, const WCHAR* suffix);
  // RetrieveStr of base + n in decimal ("Port" and 3 give "Port3").
  CISErr FindStringEnum(const WCHAR* base, WORD n, WCHAR* buffer, WORD size);

  CISErr StoreOneByte(const WCHAR* key, BYTE& value);
  CISErr StoreWord(const WCHAR* key, WORD& value);
  CISErr StoreDWord(const WCHAR* key, DWORD& value);
  // n >= 1 bytes as 2n lowercase hexadecimal digits.
  CISErr StoreGenericBytes(const WCHAR* key, const void* data, WORD n);
  // The value, 0 when missing; bytes the text does not supply are 0.
  BYTE RetrieveOneByte(const WCHAR* key);
  WORD RetrieveWord(const WCHAR* key);
  DWORD RetrieveDWord(const WCHAR* key);
  // The value; when missing the default is stored and returned.
  BYTE RetrieveOrStoreOneByte(const WCHAR* key, BYTE& defaultValue);
  WORD RetrieveOrStoreWord(const WCHAR* key, WORD& defaultValue);
  DWORD RetrieveOrStoreDWord(const WCHAR* key, DWORD& defaultValue);
  // Reads up to n bytes from the hexadecimal text (pairs of digits, letters in
  // either case, other characters skipped, ';' ends it); *count = complete
  // bytes. -703 when the text holds more than n bytes. When missing: with a
  // default (n bytes) it is stored and copied, *count = n; without, -702.
  CISErr RetrieveGenericBytes(const WCHAR* key, void* buffer, WORD n, WORD* count, const void* defaultValue);
  CISErr RetrieveOrStoreBytesObsolete(const WCHAR* key, void* buffer, WORD n, WORD* count,
                                      const void* defaultValue, WORD defaultLength);
  // Bytes the stored text holds (an odd length counts one more); 0 when missing.
  WORD RetrieveSizeBytes(const WCHAR* key);

  const WCHAR* FileName() const { return m_file; }
  const WCHAR* Section() const { return m_section; }
  const WCHAR* Prefix() const { return m_prefix; }

private:
  void Construct(CISErr* err, const WCHAR* section, int prefixId, CISType type, const WCHAR* file);
  bool IsValid() const { return m_signature == kSignature; }
  // prefix + key into out (kMaxKeyChars + 2 characters); false when too long.
  bool PrefixedKey(const WCHAR* key, WCHAR* out) const;
  DWORD ReadRaw(const WCHAR* section, const WCHAR* key, WCHAR* buffer, DWORD size) const;
  bool WriteRaw(const WCHAR* section, const WCHAR* key, const WCHAR* value) const;
  // Reads a whole value (grown buffer); empty when missing or out of memory.
  bool ReadWhole(const WCHAR* section, const WCHAR* key, WCHAR** out) const;
  void NoteDefMap(const WCHAR* section, const WCHAR* key) const;
  void ForgetDefMap(const WCHAR* section, const WCHAR* key) const;
  CISErr DeleteNamedSection(const WCHAR* section);
  void CheckObsoleteFile() const;
  void RegisterIniMapping() const;

  DWORD m_reserved = 0;
  DWORD m_signature = 0;
  CISType m_type = CISTypeProfile;
  WCHAR m_file[kFileChars] = {};
  WCHAR m_section[kSectionChars] = {};
  WCHAR m_prefix[3] = {};
};

// Profile-style functions over a store without object id: the first four on
// WIN.INI, the Private ones on the given file.
// The buffer's string length; 0 without a buffer or when the store cannot be
// opened. On failure the buffer gets the default (cut) or an empty string.
VEL_EXPORT DWORD CISGetProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                                     WCHAR* buffer, DWORD size);
// The 4 bytes of the stored hex text over the default's bytes; the default
// when missing.
VEL_EXPORT int32_t CISGetProfileInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue);
// StoreStr, or Delete when value is NULL; TRUE on success.
VEL_EXPORT BOOL CISWriteProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* value);
VEL_EXPORT BOOL CISWriteProfileInt(const WCHAR* section, const WCHAR* key, int32_t value);
VEL_EXPORT DWORD CISGetPrivateProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                                            WCHAR* buffer, DWORD size, const WCHAR* file);
VEL_EXPORT int32_t CISGetPrivateProfileInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue,
                                           const WCHAR* file);
VEL_EXPORT BOOL CISWritePrivateProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                             const WCHAR* file);
VEL_EXPORT BOOL CISWritePrivateProfileInt(const WCHAR* section, const WCHAR* key, int32_t value,
                                          const WCHAR* file);
