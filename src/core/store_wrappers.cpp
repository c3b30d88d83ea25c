// Per-printer values in the shared settings store.
#include "core/store_wrappers.h"

#include <mutex>
#include <string>

namespace {

// Failure codes of these wrappers. Selecting a section and building a key have no store code of
// their own, so prepare answers with these two directly, without translate.
constexpr int32_t kNoMemory = -3;
constexpr int32_t kBadArgument = -4;
// Longest full key in UTF-16 units, digits and key name together: 256 units pass, 257 make
// buildKey fail.
constexpr size_t kMaxKey = 256;

// Guards g_store and g_count, and is held from SelectSection until the store call that follows.
// The selected section is state inside the shared store, so another thread selecting in between
// would redirect the read or write.
std::recursive_mutex g_lock;
CrossInstanceStore* g_store = nullptr;
// References handed out by CISGetPtr and not yet given back. The shared store is deleted when this
// falls to zero.
uint32_t g_count = 0;

// The two code sets overlap, so a result must pass through here exactly once: the store's -702
// becomes -700, and translating that again would give -701. Unlisted codes, positive ones
// included, also end as -701.
int32_t translate(CISErr e) {
  switch (e) {
  case 0:
    return 0;
  case -705:
    return kNoMemory;
  case -704:
    return -702;
  case -702:
    return -700;
  case -701:
    return kBadArgument;
  default:
    return -701;
  }
}

// digits without leading zeros (a string of zeros keeps its last one), then
// the key name.
bool buildKey(const WCHAR* digits, const WCHAR* key, std::u16string& out) {
  // With digits "007" and key "DSMEnable" the loop stops at i = 2 and the result is "7DSMEnable";
  // "000" keeps its last zero. The test i + 1 < size also copes with empty digits. A null key adds
  // nothing.
  std::u16string d(digits);
  size_t i = 0;
  while (i + 1 < d.size() && d[i] == u'0') {
    ++i;
  }
  out = d.substr(i) + (key != nullptr ? std::u16string(key) : std::u16string());
  return out.size() <= kMaxKey;
}

// Selects the section and builds the key; a negative result when either
// cannot be done.
int32_t prepare(CrossInstanceStore* store, const WCHAR* name1, const WCHAR* name2,
                const WCHAR* digits, const WCHAR* key, std::u16string& fullKey) {
  // Only the store, the first name and the digits are required. A null name2 or key is allowed and
  // handled below.
  if (store == nullptr || name1 == nullptr || digits == nullptr) {
    return kBadArgument;
  }
  // A section that cannot be selected and a key that is too long give the same code. The section
  // is selected first, so a key that is too long still leaves the store on the new section.
  if (store->SelectSection(name1, name2 != nullptr ? name2 : u"") == 0 ||
      !buildKey(digits, key, fullKey)) {
    return kNoMemory;
  }
  return 0;
}

} // namespace

// The first call creates the store and later calls share it. Each success adds one reference, to
// be returned with one CISFreePtr.
VEL_EXPORT int32_t CISGetPtr(CrossInstanceStore** out) {
  if (out == nullptr) {
    return kBadArgument;
  }
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (g_store == nullptr) {
    CISErr err = 0;
    auto* store = new CrossInstanceStore(&err, u"Common", CISTypePanel, u"");
    // The constructor reports failure through err. The half-made object is deleted and g_store
    // stays null, so the next call tries again from the start.
    if (err < 0) {
      delete store;
      g_count = 0;
      return translate(err);
    }
    g_store = store;
  }
  ++g_count;
  *out = g_store;
  return 0;
}

// The argument is tested only for null; the count and the deletion concern the shared g_store.
VEL_EXPORT int32_t CISFreePtr(CrossInstanceStore* store) {
  if (store == nullptr) {
    return kBadArgument;
  }
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  // The count is unsigned, so a surplus release must not take it below zero.
  if (g_count > 0) {
    --g_count;
  }
  if (g_count == 0 && g_store != nullptr) {
    delete g_store;
    g_store = nullptr;
  }
  return 0;
}

// Expands to plain statements so that lock and fullKey live in the calling function: the lock then
// covers the store call too and goes at return. The caller must have parameters named store,
// name1, name2, digits and key.
#define VEL_CIS_PREPARE()                                                     \
  std::lock_guard<std::recursive_mutex> lock(g_lock);                         \
  std::u16string fullKey;                                                     \
  if (int32_t rc = prepare(store, name1, name2, digits, key, fullKey); rc < 0) { \
    return rc;                                                                \
  }

VEL_EXPORT int32_t CISStoreString(CrossInstanceStore* store, const WCHAR* name1, const WCHAR* name2,
                                  const WCHAR* digits, const WCHAR* key, const WCHAR* value) {
  VEL_CIS_PREPARE();
  return translate(store->StoreStr(fullKey.c_str(), value));
}

VEL_EXPORT int32_t CISRetrieveString(CrossInstanceStore* store, const WCHAR* name1,
                                     const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                     WCHAR* out, WORD count) {
  VEL_CIS_PREPARE();
  return translate(store->RetrieveStr(fullKey.c_str(), out, count));
}

// The default stands before the buffer here but goes last in the store's own call.
VEL_EXPORT int32_t CISRetrieveOrStoreString(CrossInstanceStore* store, const WCHAR* name1,
                                            const WCHAR* name2, const WCHAR* digits,
                                            const WCHAR* key, const WCHAR* defaultValue,
                                            WCHAR* out, WORD count) {
  VEL_CIS_PREPARE();
  return translate(store->RetrieveOrStoreStr(fullKey.c_str(), out, count, defaultValue));
}

VEL_EXPORT int32_t CISRetrieveSizeString(CrossInstanceStore* store, const WCHAR* name1,
                                         const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                         WORD* size) {
  VEL_CIS_PREPARE();
  // A null size is accepted and skips the query. The store's answer is a size and not an error
  // code, so the result is 0 once prepare has succeeded.
  if (size != nullptr) {
    *size = store->RetrieveSizeStr(fullKey.c_str());
  }
  return 0;
}

VEL_EXPORT int32_t CISDeleteString(CrossInstanceStore* store, const WCHAR* name1,
                                   const WCHAR* name2, const WCHAR* digits, const WCHAR* key) {
  VEL_CIS_PREPARE();
  return translate(store->Delete(fullKey.c_str()));
}

// Strings and bytes share one key scheme, so the delete by key serves both. The lock is taken in
// CISDeleteString.
VEL_EXPORT int32_t CISDeleteBytes(CrossInstanceStore* store, const WCHAR* name1,
                                  const WCHAR* name2, const WCHAR* digits, const WCHAR* key) {
  return CISDeleteString(store, name1, name2, digits, key);
}

VEL_EXPORT int32_t CISFindStringEnum(CrossInstanceStore* store, const WCHAR* name1,
                                     const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                     WORD index, WCHAR* out, WORD count) {
  VEL_CIS_PREPARE();
  return translate(store->FindStringEnum(fullKey.c_str(), index, out, count));
}

VEL_EXPORT int32_t CISStoreBytes(CrossInstanceStore* store, const WCHAR* name1, const WCHAR* name2,
                                 const WCHAR* digits, const WCHAR* key, const void* data,
                                 WORD size) {
  VEL_CIS_PREPARE();
  return translate(store->StoreGenericBytes(fullKey.c_str(), data, size));
}

VEL_EXPORT int32_t CISRetrieveBytes(CrossInstanceStore* store, const WCHAR* name1,
                                    const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                    void* buffer, WORD* size) {
  VEL_CIS_PREPARE();
  if (size == nullptr) {
    return kBadArgument;
  }
  // *size is the buffer's capacity on the way in and the count from the store on the way out, even
  // after an error. A caller that reuses the variable must set the capacity again.
  WORD got = 0;
  const CISErr e = store->RetrieveGenericBytes(fullKey.c_str(), buffer, *size, &got, nullptr);
  *size = got;
  return translate(e);
}

VEL_EXPORT int32_t CISRetrieveOrStoreBytes(CrossInstanceStore* store, const WCHAR* name1,
                                           const WCHAR* name2, const WCHAR* digits,
                                           const WCHAR* key, const void* defaultValue,
                                           WORD defaultSize, void* buffer, WORD* size) {
  VEL_CIS_PREPARE();
  if (size == nullptr) {
    return kBadArgument;
  }
  WORD got = 0;
  // *size has the same two roles as in CISRetrieveBytes; defaultSize describes only the default
  // value.
  const CISErr e = store->RetrieveOrStoreBytesObsolete(fullKey.c_str(), buffer, *size, &got,
                                                       defaultValue, defaultSize);
  *size = got;
  return translate(e);
}

VEL_EXPORT int32_t CISRetrieveSizeBytes(CrossInstanceStore* store, const WCHAR* name1,
                                        const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                        WORD* size) {
  VEL_CIS_PREPARE();
  if (size != nullptr) {
    *size = store->RetrieveSizeBytes(fullKey.c_str());
  }
  return 0;
}

VEL_EXPORT int32_t CISDeletePort(CrossInstanceStore* store, const WCHAR* port,
                                 const WCHAR* printer) {
  if (store == nullptr || port == nullptr) {
    return kBadArgument;
  }
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (store->SelectSection(port, printer != nullptr ? printer : u"") == 0) {
    return kNoMemory;
  }
  // A null printer is replaced for the selection only; DeleteSection gets the pointer as the
  // caller gave it.
  return translate(store->DeleteSection(port, printer));
}

VEL_EXPORT int32_t CISSwitchPorts(CrossInstanceStore* store, const WCHAR* port,
                                  const WCHAR* newPort, const WCHAR* printer) {
  if (store == nullptr || port == nullptr || newPort == nullptr) {
    return kBadArgument;
  }
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  // The old port's section is selected before the move, and nothing is moved when that fails.
  if (store->SelectSection(port, printer != nullptr ? printer : u"") == 0) {
    return kNoMemory;
  }
  return translate(store->MoveSection(port, newPort, printer));
}
