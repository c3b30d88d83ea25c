// The cross-instance settings store over the profile functions.
#include "base/settings_store.h"

#include "base/cs_strings.h"
#include "base/mem_object.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process_memory.h"
#include "platform/profile.h"

#include <cstring>
#include <new>

namespace {

constexpr WCHAR kCommon[] = u"Common";
constexpr WCHAR kPanelFile[] = u"velpanel.INI";
constexpr WCHAR kProfileFile[] = u"velprofile.INI";
constexpr WCHAR kWinIni[] = u"WIN.INI";
constexpr WCHAR kDefMapFile[] = u"velsettings.INI";
constexpr WCHAR kDefMapPrefix[] = u"DefMap;";
constexpr WCHAR kObsoleteFile[] = u"C:\\WINNT\\velprofile.INI";
constexpr int kDefMapMaxSection = 193;
// Room for 257 characters and the terminator, so a key of the full 256 characters can still take a
// one-digit prefix.
constexpr int kKeyBufferChars = CrossInstanceStore::kMaxKeyChars + 2; // 258 with the terminator
constexpr DWORD kSizeProbeStep = 128;
constexpr DWORD kMoveListChars = 4096;
// List sizes are handed on as a WORD, so no list buffer may grow beyond this.
constexpr DWORD kMaxListChars = 0xFFFF;

// An empty string passes; callers that need text test the first character themselves.
bool ReadableString(const WCHAR* s) {
  return s != nullptr && !IsBadStringPtrW(s, 0x10000);
}

bool WritableChars(WCHAR* p, DWORD chars) {
  return CSIsValidWritePtr(p, chars * sizeof(WCHAR)) != FALSE;
}

// An err pointer that cannot be written is skipped, so construction finishes without reporting its
// result.
void SetErr(CISErr* err, CISErr value) {
  if (CSIsValidWritePtr(err, sizeof *err)) {
    *err = value;
  }
}

// Knows lower-case digits only, so the caller folds the case first. Anything else gives -1.
int HexDigit(unsigned c) {
  if (c >= '0' && c <= '9') {
    return static_cast<int>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<int>(c - 'a' + 10);
  }
  return -1;
}

// An owned buffer of wide characters that frees itself.
struct WideBuffer {
  // The allocation does not throw, so users must test data before touching it. chars must be at
  // least 1, because the first element is cleared to make an empty string.
  explicit WideBuffer(DWORD chars) : data(new (std::nothrow) WCHAR[chars]), size(chars) {
    if (data != nullptr) {
      data[0] = 0;
    }
  }
  ~WideBuffer() { delete[] data; }
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;
  WCHAR* data;
  DWORD size;
};

} // namespace

// --- Construction ------------------------------------------------------------------

void CrossInstanceStore::CompositeSectionName(const WCHAR* a, const WCHAR* b, WCHAR out[kSectionChars]) {
  // Builds "a,b" from two parts: one colon at the end of a is dropped and backslashes turn into
  // commas. "LPT1:" and "Tray\A" give "LPT1,Tray,A". An unreadable a counts as empty.
  WCHAR first[kMaxPartChars + 1] = {};
  if (ReadableString(a)) {
    CSiStrcpyS(first, kMaxPartChars + 1, a);
  }
  int length = CSiStrlen(first);
  if (length > 0 && first[length - 1] == u':') {
    first[length - 1] = 0;
  }
  CSiStrcpyS(out, kSectionChars, first);
  // Without a second part the function ends before the backslash pass, so a backslash in a stays.
  if (!ReadableString(b) || b[0] == 0) {
    return;
  }
  // A single blank adds no suffix but still goes through the backslash pass: "A\B" with " "
  // becomes "A,B".
  if (CSiStrcmp(b, u" ") != 0) {
    CSiStrcatS(out, kSectionChars, u",");
    CSiStrcatS(out, kSectionChars, b);
  }
  for (WCHAR* p = out; *p != 0; ++p) {
    if (*p == u'\\') {
      *p = u',';
    }
  }
}

CrossInstanceStore::CrossInstanceStore(CISErr* err, const WCHAR* section, BYTE objectId, CISType type,
                                       const WCHAR* file) {
  // An unreadable section is passed on as null, which Construct replaces with Common and reports
  // as a failure.
  Construct(err, ReadableString(section) ? section : nullptr, objectId, type, file);
}

CrossInstanceStore::CrossInstanceStore(CISErr* err, const WCHAR* a, const WCHAR* b, BYTE objectId,
                                       CISType type, const WCHAR* file) {
  WCHAR composite[kSectionChars];
  CompositeSectionName(a, b, composite);
  // If neither part yields any text, composite is empty and Construct falls back to Common just as
  // for a null section.
  Construct(err, composite, objectId, type, file);
}

CrossInstanceStore::CrossInstanceStore(CISErr* err, const WCHAR* section, CISType type, const WCHAR* file) {
  // -1 means no object id, so Construct leaves m_prefix alone and keys are stored under their
  // plain names.
  Construct(err, ReadableString(section) ? section : nullptr, -1, type, file);
}

CrossInstanceStore::~CrossInstanceStore() {
  // Wipes the mark that Construct sets, so the memory no longer looks like a constructed store.
  m_signature = 0;
  m_reserved = 0;
}

void CrossInstanceStore::Construct(CISErr* err, const WCHAR* section, int prefixId, CISType type,
                                   const WCHAR* file) {
  // Even a failed construction leaves a section and a file name in the object: a missing section
  // becomes Common, an unreadable file name the profile file. Every way out sets err, so the
  // caller has to look there to learn of the fallback.
  CISErr result = CISOk;
  m_signature = kSignature;
  m_type = type;
  if (prefixId >= 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The prefix is the id in hex without a leading zero: 7 gives "7", and 26 gives "1a" (26 >> 4
    // is 1, 26 & 15 is 10). PrefixedKey puts it before each key, which keeps objects with
    // different ids apart in one section.
    if (prefixId >= 16) {
      m_prefix[0] = static_cast<WCHAR>(kHex[prefixId >> 4]);
      m_prefix[1] = static_cast<WCHAR>(kHex[prefixId & 15]);
    } else {
      m_prefix[0] = static_cast<WCHAR>(kHex[prefixId]);
    }
  }
  if (section == nullptr || section[0] == 0) {
    CSiStrcpyS(m_section, kSectionChars, kCommon);
    result = CISErrFailed;
  } else {
    CSiStrcpyS(m_section, kSectionChars, section);
  }

  // The file argument must be readable for every type, even those that go on to use a fixed name.
  if (!ReadableString(file)) {
    CSiStrcpyS(m_file, kFileChars, kProfileFile);
    SetErr(err, CISErrFailed);
    return;
  }
  // WIN.INI stores leave here, before the obsolete-file check, the mapping and the write test.
  if (type == CISTypeWinIni) {
    CSiStrcpyS(m_file, kFileChars, kWinIni);
    SetErr(err, result);
    return;
  }
  CSiStrcpyS(m_file, kFileChars, type == CISTypeFile ? file : kProfileFile);
  CheckObsoleteFile();
  if (type == CISTypePanel) {
    CSiStrcpyS(m_file, kFileChars, kPanelFile);
  }
  // The test is on the name, not the type, so a CISTypeFile store that names the profile file is
  // registered as well.
  if (CSiStrcmp(m_file, kProfileFile) == 0) {
    // A null key asks for the names of the keys. Four characters are enough, since all that
    // matters is whether Common has any; if it has none, the mapping is registered.
    WCHAR keys[4] = {};
    if (GetPrivateProfileStringW(kCommon, nullptr, u"", keys, 4, m_file) == 0) {
      RegisterIniMapping();
    }
  }
  // An empty key writes nothing; it proves the file writable.
  if (!WritePrivateProfileStringW(kCommon, u"", u"", m_file)) {
    result = CISErrFailed;
  }
  SetErr(err, result);
}

void CrossInstanceStore::CheckObsoleteFile() const {
  // Finding the old file only brings up the box; the constructor goes on and err is not affected.
  if (GetFileAttributesW(kObsoleteFile) == INVALID_FILE_ATTRIBUTES) {
    return;
  }
  // The responder answers the box; it never waits for a user.
  MessageBoxW(0,
              u"Obsolete Corvane file C:\\WINNT\\velprofile.INI was detected.\nPlease remove or rename it.",
              u"CrossInstanceStore ERROR", MB_OK | MB_ICONERROR);
}

// --- Raw access ----------------------------------------------------------------------

bool CrossInstanceStore::PrefixedKey(const WCHAR* key, WCHAR* out) const {
  int keyLength = CSiStrlen(key);
  // Both limits matter: 256 characters with a one-digit prefix make 257 and fit, with a two-digit
  // prefix they make 258 and are refused. On false nothing has been written to out, which must
  // hold kKeyBufferChars.
  if (keyLength > kMaxKeyChars || keyLength + CSiStrlen(m_prefix) > kKeyBufferChars - 1) {
    return false;
  }
  CSiStrcpyS(out, kKeyBufferChars, m_prefix);
  CSiStrcatS(out, kKeyBufferChars, key);
  return true;
}

DWORD CrossInstanceStore::ReadRaw(const WCHAR* section, const WCHAR* key, WCHAR* buffer, DWORD size) const {
  // With a null key the profile functions return the section's key names, each with its terminator
  // and one more null after the last. The section-level methods rely on this.
  if (m_type == CISTypeWinIni) {
    return GetProfileStringW(section, key, u"", buffer, size);
  }
  return GetPrivateProfileStringW(section, key, u"", buffer, size, m_file);
}

bool CrossInstanceStore::WriteRaw(const WCHAR* section, const WCHAR* key, const WCHAR* value) const {
  // A null value deletes the key, and a null key deletes the whole section. Delete and
  // DeleteNamedSection work through these two cases.
  if (m_type == CISTypeWinIni) {
    return WriteProfileStringW(section, key, value) != FALSE;
  }
  return WritePrivateProfileStringW(section, key, value, m_file) != FALSE;
}

bool CrossInstanceStore::ReadWhole(const WCHAR* section, const WCHAR* key, WCHAR** out) const {
  *out = nullptr;
  // The caller must delete[] *out, also when the result is false: false with a buffer means an
  // empty or missing value, false with null means no memory.
  for (DWORD size = kSizeProbeStep;; size += kSizeProbeStep) {
    auto* buffer = new (std::nothrow) WCHAR[size];
    if (buffer == nullptr) {
      return false;
    }
    DWORD length = ReadRaw(section, key, buffer, size);
    // A value that was cut fills the buffer to size - 1, so only a shorter result is surely whole.
    // A value of 127 characters fits 128 exactly but looks the same as a cut one, so it is read
    // again with 256. Growth ends at 65408, the last step within the limit.
    if (length < size - 1 || size + kSizeProbeStep > kMaxListChars) {
      *out = buffer;
      return length > 0;
    }
    delete[] buffer;
  }
}

void CrossInstanceStore::NoteDefMap(const WCHAR* section, const WCHAR* key) const {
  // Records which file a key lives in, as an entry in velsettings.INI under "DefMap;" plus the
  // section name. Overlong section names are left out here and in ForgetDefMap alike, so the two
  // agree on what can have an entry.
  if (key == nullptr || key[0] == 0 || CSiStrlen(section) > kDefMapMaxSection) {
    return;
  }
  // Two elements hold one character and the terminator, enough to tell whether a value exists.
  WCHAR probe[2];
  if (GetPrivateProfileStringW(section, key, u"", probe, 2, kDefMapFile) > 0) {
    return;
  }
  WCHAR defMapSection[kSectionChars + 8];
  CSiStrcpyS(defMapSection, static_cast<int32_t>(std::size(defMapSection)), kDefMapPrefix);
  CSiStrcatS(defMapSection, static_cast<int32_t>(std::size(defMapSection)), section);
  // The first entry wins: once a key is recorded, a store on another file does not change it.
  if (GetPrivateProfileStringW(defMapSection, key, u"", probe, 2, kDefMapFile) > 0) {
    return;
  }
  WritePrivateProfileStringW(defMapSection, key, m_file, kDefMapFile);
}

void CrossInstanceStore::ForgetDefMap(const WCHAR* section, const WCHAR* key) const {
  // Unlike in NoteDefMap, a null key is let through: it removes the whole DefMap section, as
  // needed after a section is deleted. An empty key is still turned away.
  if ((key != nullptr && key[0] == 0) || CSiStrlen(section) > kDefMapMaxSection) {
    return;
  }
  WCHAR defMapSection[kSectionChars + 8];
  CSiStrcpyS(defMapSection, static_cast<int32_t>(std::size(defMapSection)), kDefMapPrefix);
  CSiStrcatS(defMapSection, static_cast<int32_t>(std::size(defMapSection)), section);
  WritePrivateProfileStringW(defMapSection, key, nullptr, kDefMapFile);
}

// --- Sections ----------------------------------------------------------------------------

int32_t CrossInstanceStore::SelectSection(const WCHAR* section) {
  if (!IsValid() || !ReadableString(section)) {
    return 0;
  }
  // An empty name is no error: the current section stays selected and the result is still 1.
  if (section[0] != 0) {
    CSiStrcpyS(m_section, kSectionChars, section);
  }
  return 1;
}

int32_t CrossInstanceStore::SelectSection(const WCHAR* a, const WCHAR* b) {
  if (!IsValid() || !ReadableString(a) || a[0] == 0) {
    return 0;
  }
  WCHAR composite[kSectionChars];
  CompositeSectionName(a, b, composite);
  // This can happen although a has text: ":" loses its colon and, with no second part, leaves
  // nothing. The current section is then kept.
  if (composite[0] == 0) {
    return 0;
  }
  CSiStrcpyS(m_section, kSectionChars, composite);
  return 1;
}

CISErr CrossInstanceStore::RetrieveSection(WCHAR* buffer, WORD size) {
  // Two characters are the least that can hold an empty list, which ends in two nulls.
  if (!IsValid() || size < 2 || !WritableChars(buffer, size)) {
    return CISErrInvalid;
  }
  if (ReadRaw(m_section, nullptr, buffer, size) == 0) {
    buffer[0] = 0;
    buffer[1] = 0;
    return CISErrMissing;
  }
  return CISOk;
}

WORD CrossInstanceStore::QuerySection() {
  if (!IsValid()) {
    return 0;
  }
  // The buffer doubles from 4096 up to the cap of 65535 until the whole list fits.
  for (DWORD size = kMoveListChars;; size *= 2) {
    WideBuffer list(size > kMaxListChars ? kMaxListChars : size);
    if (list.data == nullptr) {
      return 0;
    }
    DWORD length = ReadRaw(m_section, nullptr, list.data, list.size);
    // A list that was cut returns size - 2, so only a smaller length proves it complete. At the
    // cap the names that did fit are counted.
    if (length + 2 < list.size || list.size == kMaxListChars) {
      WORD count = 0;
      NumSectionEntries(list.data, static_cast<WORD>(list.size), &count);
      return count;
    }
  }
}

CISErr CrossInstanceStore::NumSectionEntries(const WCHAR* list, WORD size, WORD* count) {
  if (!IsValid() || !CSIsValidWritePtr(count, sizeof *count) || list == nullptr ||
      !CSIsValidReadPtr(list, static_cast<DWORD>(size) * sizeof(WCHAR))) {
    return CISErrInvalid;
  }
  *count = 0;
  DWORD at = 0;
  // Each pass steps over one name and its terminator; an empty name ends the list. For "a", "bc"
  // and the closing null, six characters in all, at goes 0, 2, 5 and the count is 2.
  while (at < size && list[at] != 0) {
    DWORD end = at;
    while (end < size && list[end] != 0) {
      ++end;
    }
    // The last name runs into the end of the buffer. It is not counted, and *count keeps the
    // number of complete names before it.
    if (end >= size) {
      return CISErrTruncated;
    }
    ++*count;
    at = end + 1;
  }
  return CISOk;
}

CISErr CrossInstanceStore::DeleteNamedSection(const WCHAR* section) {
  if (CSiStrlen(section) > kMaxKeyChars) {
    return CISErrDeleteSection;
  }
  if (!WriteRaw(section, nullptr, nullptr)) {
    return CISErrDeleteSection;
  }
  // Done only after the section is really gone, so a failed delete keeps its DefMap entries.
  ForgetDefMap(section, nullptr);
  return CISOk;
}

CISErr CrossInstanceStore::DeleteSection(const WCHAR* section) {
  if (!IsValid() || !ReadableString(section)) {
    return CISErrInvalid;
  }
  // The selected section does not change, even if it is the one deleted; a later store creates it
  // again.
  return DeleteNamedSection(section);
}

CISErr CrossInstanceStore::DeleteSection(const WCHAR* a, const WCHAR* b) {
  if (!IsValid() || !ReadableString(a)) {
    return CISErrInvalid;
  }
  WCHAR composite[kSectionChars];
  CompositeSectionName(a, b, composite);
  return DeleteNamedSection(composite);
}

CISErr CrossInstanceStore::MoveSection(const WCHAR* from, const WCHAR* to, const WCHAR* suffix) {
  // Copies every key to the target and deletes the source last. If a copy fails, the target may
  // hold some of the keys already, but the source still has them all.
  if (!IsValid() || !ReadableString(from) || !ReadableString(to)) {
    return CISErrInvalid;
  }
  WCHAR source[kSectionChars];
  WCHAR target[kSectionChars];
  CompositeSectionName(from, suffix, source);
  CompositeSectionName(to, suffix, target);
  // Section names that differ only in case are the same section to the profile functions, so going
  // on would end by deleting the very keys just written.
  if (CSiStrcmpi(source, target) == 0) {
    return CISOk;
  }
  // The whole key list, however long: a key left out would be lost with the
  // source section.
  WCHAR* names = nullptr;
  DWORD namesSize = kMoveListChars;
  for (;;) {
    names = new (std::nothrow) WCHAR[namesSize];
    if (names == nullptr) {
      return CISErrNoMemory;
    }
    DWORD length = ReadRaw(source, nullptr, names, namesSize);
    if (length + 2 < namesSize) {
      break;
    }
    delete[] names;
    // A list that does not fit even at the cap stops the move before anything is written.
    if (namesSize >= kMaxListChars) {
      return CISErrFailed;
    }
    namesSize = namesSize * 2 > kMaxListChars ? kMaxListChars : namesSize * 2;
  }
  if (names[0] == 0) {
    delete[] names;
    return CISErrFailed;  // no such section (or no keys in it): nothing was moved
  }
  CISErr result = CISOk;
  // The names come from the file with their prefixes already on them, so the raw functions are
  // used; StoreStr would add this object's prefix a second time.
  for (const WCHAR* name = names; *name != 0; name += CSiStrlen(name) + 1) {
    WCHAR* value = nullptr;
    bool present = ReadWhole(source, name, &value);
    // Only a failed allocation leaves value null. A key with an empty value comes back as an empty
    // buffer and is written to the target as such, so it is not dropped.
    if (value == nullptr) {
      result = CISErrNoMemory;
      break;
    }
    bool written = WriteRaw(target, name, present ? value : u"");
    delete[] value;
    if (!written) {
      result = CISErrFailed;
      break;
    }
    NoteDefMap(target, name);
  }
  delete[] names;
  if (result != CISOk) {
    return result; // the source stays whole
  }
  return DeleteNamedSection(source);
}

// --- Strings -------------------------------------------------------------------------------

namespace {
// A key of nothing but blanks: the profile functions trim it to nothing.
bool IsBlank(const WCHAR* key) {
  // An empty key counts as blank too.
  for (; *key != 0; ++key) {
    if (*key != u' ' && *key != u'\t') {
      return false;
    }
  }
  return true;
}
} // namespace

CISErr CrossInstanceStore::StoreStr(const WCHAR* key, const WCHAR* value) {
  if (!IsValid() || !ReadableString(key) || !ReadableString(value)) {
    return CISErrInvalid;
  }
  WCHAR prefixed[kKeyBufferChars];
  // The key is tested before the prefix goes on: with prefix "1" a blank key would become "1 ",
  // which is no longer blank and would be trimmed to the key "1".
  if (IsBlank(key) || !PrefixedKey(key, prefixed)) {
    return CISErrFailed;
  }
  NoteDefMap(m_section, prefixed);
  return WriteRaw(m_section, prefixed, value) ? CISOk : CISErrFailed;
}

CISErr CrossInstanceStore::RetrieveStr(const WCHAR* key, WCHAR* buffer, WORD size) {
  if (!IsValid() || !ReadableString(key) || buffer == nullptr || !WritableChars(buffer, size)) {
    return CISErrInvalid;
  }
  // Nothing may be written to a buffer of no size, not even a terminator. RetrieveOrStoreStr
  // relies on getting CISErrMissing here and then measures the value itself.
  if (size == 0) {
    return CISErrMissing;
  }
  WCHAR prefixed[kKeyBufferChars];
  if (!PrefixedKey(key, prefixed)) {
    buffer[0] = 0;
    return CISErrMissing;
  }
  NoteDefMap(m_section, prefixed);
  // A key stored with an empty value is reported as missing too. A value longer than the buffer is
  // cut and still returns CISOk.
  if (ReadRaw(m_section, prefixed, buffer, size) == 0) {
    buffer[0] = 0;
    return CISErrMissing;
  }
  return CISOk;
}

CISErr CrossInstanceStore::RetrieveOrStoreStr(const WCHAR* key, WCHAR* buffer, WORD size,
                                              const WCHAR* defaultValue) {
  CISErr result = RetrieveStr(key, buffer, size);
  // Only a missing value leads to the default; invalid arguments come back unchanged, and a null
  // default turns this into a plain read.
  if (result != CISErrMissing || defaultValue == nullptr) {
    return result;
  }
  // A buffer too small for one character reads a stored value as empty:
  // the value is there, cut to the buffer, and must not be overwritten.
  if (size <= 1 && RetrieveSizeStr(key) > 0) {
    return CISErrTruncated;
  }
  if (!ReadableString(defaultValue)) {
    return CISErrInvalid;
  }
  result = StoreStr(key, defaultValue);
  // There is no room to copy anything, so a default with text that was stored is reported as cut.
  if (size == 0) {
    return result == CISOk && defaultValue[0] != 0 ? CISErrTruncated : result;
  }
  CSiStrcpyS(buffer, size, defaultValue);
  // The store receives the whole default even if the buffer does not: with size 4, "abcd" is 4
  // characters against room for 3, so the result is CISErrTruncated.
  if (CSiStrlen(defaultValue) > size - 1) {
    return CISErrTruncated;
  }
  return result;
}

WORD CrossInstanceStore::RetrieveSizeStr(const WCHAR* key) {
  if (!IsValid() || !ReadableString(key)) {
    return 0;
  }
  WCHAR prefixed[kKeyBufferChars];
  if (!PrefixedKey(key, prefixed)) {
    return 0;
  }
  NoteDefMap(m_section, prefixed);
  WCHAR* value = nullptr;
  // The result can be ignored: an empty value measures 0 in its buffer, and a failed allocation
  // leaves value null, which also gives 0.
  ReadWhole(m_section, prefixed, &value);
  WORD length = value == nullptr ? 0 : static_cast<WORD>(CSiStrlen(value));
  delete[] value;
  return length;
}

CISErr CrossInstanceStore::Delete(const WCHAR* key) {
  if (!IsValid() || !ReadableString(key)) {
    return CISErrInvalid;
  }
  WCHAR prefixed[kKeyBufferChars];
  if (!PrefixedKey(key, prefixed)) {
    return CISErrFailed;
  }
  if (!WriteRaw(m_section, prefixed, nullptr)) {
    return CISErrFailed;
  }
  // The DefMap entry goes only once the key itself has been deleted.
  ForgetDefMap(m_section, prefixed);
  return CISOk;
}

CISErr CrossInstanceStore::FindStringEnum(const WCHAR* base, WORD n, WCHAR* buffer, WORD size) {
  if (!IsValid() || !ReadableString(base)) {
    return CISErrInvalid;
  }
  if (CSiStrlen(base) > kMaxKeyChars) {
    return CISErrNoMemory;
  }
  // A WORD has at most five decimal digits, so six extra elements hold them and the terminator.
  // "Item" with 12 looks up "Item12"; if the digits push the key past the limit, RetrieveStr
  // reports it missing.
  WCHAR key[kMaxKeyChars + 6];
  WCHAR digits[8];
  CSiStrcpyS(key, static_cast<int32_t>(std::size(key)), base);
  CSiStrcatS(key, static_cast<int32_t>(std::size(key)), CSiInttotext(n, digits));
  return RetrieveStr(key, buffer, size);
}

// --- Numbers and bytes -----------------------------------------------------------------------

CISErr CrossInstanceStore::StoreGenericBytes(const WCHAR* key, const void* data, WORD n) {
  if (!IsValid() || !ReadableString(key) || (n > 0 && !CSIsValidReadPtr(data, n))) {
    return CISErrInvalid;
  }
  // Zero bytes cannot be stored: their text would be empty, and that reads back as missing.
  if (key[0] == 0 || CSiStrlen(key) > kMaxKeyChars || n == 0) {
    return CISErrFailed;
  }
  // Two digits for each byte and the terminator. The sum is unsigned and reaches 131071 for the
  // largest n, more than a WORD could hold.
  WideBuffer text(2u * n + 1);
  if (text.data == nullptr) {
    return CISErrNoMemory;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const BYTE*>(data);
  // The high half comes first, so 0x4F is written as "4f". The key goes to StoreStr without a
  // prefix because StoreStr adds it.
  for (WORD i = 0; i < n; ++i) {
    text.data[2 * i] = static_cast<WCHAR>(kHex[bytes[i] >> 4]);
    text.data[2 * i + 1] = static_cast<WCHAR>(kHex[bytes[i] & 15]);
  }
  text.data[2u * n] = 0;
  return StoreStr(key, text.data);
}

CISErr CrossInstanceStore::RetrieveGenericBytes(const WCHAR* key, void* buffer, WORD n, WORD* count,
                                                const void* defaultValue) {
  if (!IsValid() || !ReadableString(key) || buffer == nullptr || !CSIsValidWritePtr(buffer, n) ||
      !CSIsValidWritePtr(count, sizeof *count)) {
    return CISErrInvalid;
  }
  *count = 0;
  auto* out = static_cast<BYTE*>(buffer);
  WCHAR prefixed[kKeyBufferChars];
  WCHAR* text = nullptr;
  if (PrefixedKey(key, prefixed)) {
    NoteDefMap(m_section, prefixed);
    // An empty value is treated like a missing one: its buffer is freed so that the test below
    // takes the default path.
    if (!ReadWhole(m_section, prefixed, &text)) {
      delete[] text;
      text = nullptr;
    }
  }
  if (text == nullptr) {
    if (defaultValue == nullptr) {
      return CISErrMissing;
    }
    if (!CSIsValidReadPtr(defaultValue, n)) {
      return CISErrInvalid;
    }
    // The default is stored and also handed to the caller. The buffer and *count are filled even
    // if storing fails, and that error is what is returned. memmove allows the default to overlap
    // the buffer.
    CISErr stored = StoreGenericBytes(key, defaultValue, n);
    std::memmove(out, defaultValue, n);
    *count = n;
    return stored;
  }
  // Two digits make a byte: with n = 2, "010203" has 6 characters against 4, so the first two
  // bytes are delivered along with CISErrTruncated.
  CISErr result = CSiStrlen(text) > 2 * static_cast<int32_t>(n) ? CISErrTruncated : CISOk;
  int high = -1;
  // A semicolon ends the data, and so does a full buffer.
  for (const WCHAR* p = text; *p != 0 && *p != u';' && *count < n; ++p) {
    unsigned c = static_cast<unsigned>(*p) & 0x7F;
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    }
    int digit = c < 32 ? -1 : HexDigit(c);
    // Other characters are skipped even between the two digits of one byte, so "1-2" reads as
    // 0x12.
    if (digit < 0) {
      continue;
    }
    if (high < 0) {
      high = digit;
    } else {
      out[*count] = static_cast<BYTE>((high << 4) | digit);
      ++*count;
      high = -1;
    }
  }
  // A single digit left over replaces only the high half of the next byte and is not counted. With
  // 0x05 in the buffer, the text "a" gives 0xA5 and *count stays 0, so what the buffer held before
  // the call matters.
  if (high >= 0 && *count < n) {
    out[*count] = static_cast<BYTE>((high << 4) | (out[*count] & 0x0F));
  }
  delete[] text;
  return result;
}

CISErr CrossInstanceStore::RetrieveOrStoreBytesObsolete(const WCHAR* key, void* buffer, WORD n, WORD* count,
                                                        const void* defaultValue, WORD defaultLength) {
  // With nothing stored and a default shorter than the buffer, n shrinks to the default's length
  // so that no byte past its end is read. For n = 8 and a default of 3 bytes, the last five bytes
  // are zero and *count is 3. A stored value is read with the full n.
  if (defaultValue != nullptr && defaultLength != n && defaultLength < n && RetrieveSizeBytes(key) == 0 &&
      CSIsValidWritePtr(buffer, n)) {
    std::memset(buffer, 0, n);
    n = defaultLength;
  }
  return RetrieveGenericBytes(key, buffer, n, count, defaultValue);
}

WORD CrossInstanceStore::RetrieveSizeBytes(const WCHAR* key) {
  WORD length = RetrieveSizeStr(key);
  // Rounds up, so five digits count as three bytes.
  return static_cast<WORD>((length + 1u) / 2);
}

namespace {

// The lowest byte comes first on any machine, matching ToBytes: 0x01020304 is stored as
// "04030201". A change to one of the two needs the same change in the other, or stored values read
// back wrong.
template <class T>
T FromBytes(const BYTE (&bytes)[sizeof(T)]) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | (static_cast<T>(bytes[i]) << (8 * i)));
  }
  return value;
}

template <class T>
void ToBytes(T value, BYTE (&bytes)[sizeof(T)]) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<BYTE>(value >> (8 * i));
  }
}

template <class T>
T RetrieveValue(CrossInstanceStore& store, const WCHAR* key, const T* defaultValue) {
  // The zeros are the result when the key is missing and there is no default. They also fill the
  // upper bytes of a short value: "05" read as a DWORD is 5.
  BYTE bytes[sizeof(T)] = {};
  BYTE defaults[sizeof(T)] = {};
  if (defaultValue != nullptr) {
    ToBytes(*defaultValue, defaults);
  }
  WORD count = 0;
  CISErr result = store.RetrieveGenericBytes(key, bytes, sizeof(T), &count, defaultValue != nullptr ? defaults : nullptr);
  // Other errors still leave usable bytes: zeros, the default, or the leading part of a longer
  // value.
  if (result == CISErrInvalid) {
    return 0;
  }
  return FromBytes<T>(bytes);
}

template <class T>
CISErr StoreValue(CrossInstanceStore& store, const WCHAR* key, T value) {
  BYTE bytes[sizeof(T)];
  ToBytes(value, bytes);
  return store.StoreGenericBytes(key, bytes, sizeof(T));
}

} // namespace

// These wrappers choose only the width. As the low byte comes first, a value stored as a DWORD and
// read as a WORD gives its lower half: 0x01020304 comes back as 0x0304.
CISErr CrossInstanceStore::StoreOneByte(const WCHAR* key, BYTE& value) {
  return StoreValue(*this, key, value);
}
CISErr CrossInstanceStore::StoreWord(const WCHAR* key, WORD& value) {
  return StoreValue(*this, key, value);
}
CISErr CrossInstanceStore::StoreDWord(const WCHAR* key, DWORD& value) {
  return StoreValue(*this, key, value);
}
// 0 stands for a missing key and an invalid call as well as for a stored zero.
BYTE CrossInstanceStore::RetrieveOneByte(const WCHAR* key) {
  return RetrieveValue<BYTE>(*this, key, nullptr);
}
WORD CrossInstanceStore::RetrieveWord(const WCHAR* key) {
  return RetrieveValue<WORD>(*this, key, nullptr);
}
DWORD CrossInstanceStore::RetrieveDWord(const WCHAR* key) {
  return RetrieveValue<DWORD>(*this, key, nullptr);
}
// A missing key is written with the default, so this read can change the file.
BYTE CrossInstanceStore::RetrieveOrStoreOneByte(const WCHAR* key, BYTE& defaultValue) {
  return RetrieveValue<BYTE>(*this, key, &defaultValue);
}
WORD CrossInstanceStore::RetrieveOrStoreWord(const WCHAR* key, WORD& defaultValue) {
  return RetrieveValue<WORD>(*this, key, &defaultValue);
}
DWORD CrossInstanceStore::RetrieveOrStoreDWord(const WCHAR* key, DWORD& defaultValue) {
  return RetrieveValue<DWORD>(*this, key, &defaultValue);
}

// --- Profile-style functions ------------------------------------------------------------------

namespace {

DWORD GetString(CISType type, const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue, WCHAR* buffer,
                DWORD size, const WCHAR* file) {
  if (buffer == nullptr || size == 0 || !WritableChars(buffer, size)) {
    return 0;
  }
  CISErr err = CISOk;
  // Each call builds its own store, so the constructor's checks and its test write run even for a
  // read. No object id is given, so the key is used without a prefix.
  CrossInstanceStore store(&err, section, type, file);
  // On this path the buffer is left untouched and the default is not copied.
  if (err != CISOk) {
    return 0;
  }
  WORD size16 = size > 0xFFFF ? 0xFFFF : static_cast<WORD>(size);
  // The default goes only to the buffer and is not stored, unlike in RetrieveOrStoreStr.
  if (store.RetrieveStr(key, buffer, size16) != CISOk) {
    CSiStrcpyS(buffer, size16, ReadableString(defaultValue) ? defaultValue : u"");
  }
  return static_cast<DWORD>(CSiStrlen(buffer));
}

int32_t GetInt(CISType type, const WCHAR* section, const WCHAR* key, int32_t defaultValue, const WCHAR* file) {
  CISErr err = CISOk;
  CrossInstanceStore store(&err, section, type, file);
  if (err != CISOk) {
    return defaultValue;
  }
  // The buffer starts out as the default, so a missing key leaves it standing, and the null
  // default keeps it from being stored. A short value replaces only the low bytes: "05" over a
  // default of 0x100 gives 0x105.
  BYTE bytes[4];
  ToBytes(static_cast<uint32_t>(defaultValue), bytes);
  WORD count = 0;
  store.RetrieveGenericBytes(key, bytes, 4, &count, nullptr);
  return static_cast<int32_t>(FromBytes<uint32_t>(bytes));
}

BOOL WriteString(CISType type, const WCHAR* section, const WCHAR* key, const WCHAR* value, const WCHAR* file) {
  CISErr err = CISOk;
  CrossInstanceStore store(&err, section, type, file);
  if (err != CISOk) {
    return FALSE;
  }
  // A null value deletes the key. A null key fails in either method, so a whole section cannot be
  // removed this way.
  CISErr result = value == nullptr ? store.Delete(key) : store.StoreStr(key, value);
  return result == CISOk ? TRUE : FALSE;
}

BOOL WriteInt(CISType type, const WCHAR* section, const WCHAR* key, int32_t value, const WCHAR* file) {
  CISErr err = CISOk;
  CrossInstanceStore store(&err, section, type, file);
  if (err != CISOk) {
    return FALSE;
  }
  // The number is stored as eight hex digits, low byte first, not as decimal text: 1 becomes
  // "01000000" and -1 becomes "ffffffff".
  return StoreValue(store, key, static_cast<uint32_t>(value)) == CISOk ? TRUE : FALSE;
}

} // namespace

DWORD CISGetProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue, WCHAR* buffer,
                          DWORD size) {
  // Construct ignores the file name for WIN.INI but still insists on a readable one, so null would
  // not do here.
  return GetString(CISTypeWinIni, section, key, defaultValue, buffer, size, u"");
}
int32_t CISGetProfileInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue) {
  return GetInt(CISTypeWinIni, section, key, defaultValue, u"");
}
BOOL CISWriteProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* value) {
  return WriteString(CISTypeWinIni, section, key, value, u"");
}
BOOL CISWriteProfileInt(const WCHAR* section, const WCHAR* key, int32_t value) {
  return WriteInt(CISTypeWinIni, section, key, value, u"");
}
DWORD CISGetPrivateProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                                 WCHAR* buffer, DWORD size, const WCHAR* file) {
  // CISTypeFile makes Construct use the caller's file name; a null one fails there and the call
  // returns 0.
  return GetString(CISTypeFile, section, key, defaultValue, buffer, size, file);
}
int32_t CISGetPrivateProfileInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue, const WCHAR* file) {
  return GetInt(CISTypeFile, section, key, defaultValue, file);
}
BOOL CISWritePrivateProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                  const WCHAR* file) {
  return WriteString(CISTypeFile, section, key, value, file);
}
BOOL CISWritePrivateProfileInt(const WCHAR* section, const WCHAR* key, int32_t value, const WCHAR* file) {
  return WriteInt(CISTypeFile, section, key, value, file);
}
