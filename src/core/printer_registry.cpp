// The printer registry: ten virtual printers of a process keyed by port and
// model, guarded by a process-local lock (threads) and the named mutex "ppi"
// (recursive), taken in that order.
#include "core/virtual_printer.h"

#include "base/named_objects.h"
#include "core/data_path.h"
#include "core/internal_error.h"
#include "printer_settings/internal_error.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Owns both its key and its printer; VPDestroy frees them together with the entry.
struct RegistryEntry {
  DWORD tag;
  VirtualPrinter* printer;
  WCHAR* key;
  DWORD busy;
  DWORD cancel0;
  DWORD cancel1;
  DWORD align;
};

// Counts the terminating null, so a key holds at most 192 characters. Longer names are cut in the
// same way when stored and when looked up.
constexpr size_t kKeyChars = 128 + 1 + 64;

struct Registry {
  // Entries are packed from slot 0, and lookups stop at the first null. The extra last slot stays
  // null, which lets the removal loop read one slot ahead.
  RegistryEntry* entries[kRegistrySlots + 1] = {};
  std::recursive_mutex threads;
  CSMutex* lock = nullptr;
};

// Built on first use, with the initialisation guarded by the language, and never deleted, so it
// stays usable while other static objects are destroyed.
Registry& registry() {
  static Registry* r = [] {
    auto* created = new Registry;
    created->lock = new CSMutex(u"ppi");
    return created;
  }();
  return *r;
}

// Holds both locks for a scope and releases them in reverse order. Nesting in one thread is
// needed, as VPGetPointer calls VPCreate while holding it.
class RegistryLock {
public:
  RegistryLock() : m_registry(registry()) {
    m_registry.threads.lock();
    m_registry.lock->Aquire();
  }
  ~RegistryLock() {
    m_registry.lock->Release();
    m_registry.threads.unlock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

private:
  Registry& m_registry;
};

// Folds only a to z; other letters must match exactly.
WCHAR upper(WCHAR c) {
  return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

// The caller must hold the registry lock, and the entry is valid only as long as it does. Both
// strings have to end together, so a key that merely begins alike is no match.
RegistryEntry* find(const WCHAR* port, const WCHAR* model) {
  WCHAR key[kKeyChars];
  vel::core::registryKey(port, model, key, kKeyChars);
  for (RegistryEntry* e : registry().entries) {
    if (e == nullptr) {
      break;
    }
    size_t i = 0;
    while (key[i] != 0 && e->key[i] == key[i]) {
      ++i;
    }
    if (key[i] == 0 && e->key[i] == 0) {
      return e;
    }
  }
  return nullptr;
}

// The slot is written only on a hit.
RegistryEntry* findByPrinter(VirtualPrinter* printer, int* slot) {
  Registry& r = registry();
  for (int i = 0; i < kRegistrySlots && r.entries[i] != nullptr; ++i) {
    if (r.entries[i]->printer == printer) {
      *slot = i;
      return r.entries[i];
    }
  }
  return nullptr;
}

// Takes over the printer only on success; after an error the caller still has to delete it. Equal
// keys are not looked for, and find answers the one in the lowest slot.
int32_t addEntry(const WCHAR* port, const WCHAR* model, VirtualPrinter* printer, DWORD tag) {
  Registry& r = registry();
  int slot = 0;
  while (slot < kRegistrySlots && r.entries[slot] != nullptr) {
    ++slot;
  }
  if (slot == kRegistrySlots) {
    return kVPErrRegistry;
  }
  auto* entry = new (std::nothrow) RegistryEntry{tag, printer, nullptr, 0, 0, 0, 0};
  WCHAR* key = new (std::nothrow) WCHAR[kKeyChars];
  if (entry == nullptr || key == nullptr) {
    delete entry;
    delete[] key;
    return -3;
  }
  vel::core::registryKey(port, model, key, kKeyChars);
  entry->key = key;
  r.entries[slot] = entry;
  return 0;
}

} // namespace

// Builds the upper-case key with one trailing colon of the port removed, so file: with rv320 gives
// FILE|RV320. A null model gives just FILE|, the prefix that IsVPPortBusy searches for. Overlong
// input is cut to leave room for the null, and count must be at least 1.
void vel::core::registryKey(const WCHAR* port, const WCHAR* model, WCHAR* out, size_t count) {
  size_t n = 0;
  size_t portLength = 0;
  while (port != nullptr && port[portLength] != 0) {
    ++portLength;
  }
  if (portLength > 0 && port[portLength - 1] == u':') {
    --portLength;
  }
  for (size_t i = 0; i < portLength && n + 1 < count; ++i) {
    out[n++] = upper(port[i]);
  }
  if (n + 1 < count) {
    out[n++] = u'|';
  }
  for (size_t i = 0; model != nullptr && model[i] != 0 && n + 1 < count; ++i) {
    out[n++] = upper(model[i]);
  }
  out[n] = 0;
}

int32_t VPCreate(const WCHAR* port, const WCHAR* settingsPort, const WCHAR* model,
                 const WCHAR* printer, VirtualPrinter** out, DWORD tag) {
  if (out == nullptr) {
    return -4;
  }
  *out = nullptr;
  RegistryLock lock;
  int32_t rc = 0;
  auto* vp = new (std::nothrow) VirtualPrinter(port, settingsPort, model, printer, &rc);
  if (vp == nullptr) {
    return -3;
  }
  // The printer is registered only when its constructor reported no error. Either failure takes
  // the same path below, which deletes it and leaves the caller with null.
  if (rc >= 0) {
    rc = addEntry(port, model, vp, tag);
  }
  if (rc < 0) {
    delete vp;
    CoreLogInternalError(rc, __LINE__);
    TvnHandleError(rc, settingsPort, -1);
    return rc;
  }
  *out = vp;
  return 0;
}

int32_t VPDestroy(VirtualPrinter* printer) {
  if (printer == nullptr) {
    return kVPErrRegistry;
  }
  RegistryLock lock;
  Registry& r = registry();
  int slot = 0;
  RegistryEntry* entry = findByPrinter(printer, &slot);
  if (entry == nullptr) {
    return kVPErrRegistry;
  }
  // The caller gives back its reference here, under the lock, so that a
  // VPGetPointer of another thread either finds the printer and holds it
  // or does not find it at all. A printer still held by others stays.
  if (printer->References() > 0) {
    printer->DecrementReferenceCount();
    if (printer->References() > 0) {
      return 0;
    }
  }
  // Moves the later entries down by one, since a hole would hide them from the lookups. Removing
  // slot 2 of five moves slots 3 and 4 to 2 and 3 and leaves slot 4 null.
  for (int i = slot; i < kRegistrySlots; ++i) {
    r.entries[i] = r.entries[i + 1];
  }
  r.entries[kRegistrySlots] = nullptr;
  delete[] entry->key;
  delete entry;
  delete printer;
  return 0;
}

// Finds the printer or creates it, in one locked step, so two threads asking for the same key get
// the same object. Each success adds a reference that the caller gives back with VPDestroy.
int32_t VPGetPointer(const WCHAR* port, const WCHAR* settingsPort, const WCHAR* model,
                     const WCHAR* printer, VirtualPrinter** out, int32_t* tag) {
  if (out == nullptr) {
    return -4;
  }
  RegistryLock lock;
  RegistryEntry* entry = find(port, model);
  if (entry == nullptr) {
    VirtualPrinter* created = nullptr;
    int32_t rc = VPCreate(port, settingsPort, model, printer, &created, 0);
    if (rc < 0) {
      *out = nullptr;
      return rc;
    }
    // VPCreate hands back the printer but not its entry, which is needed for the tag.
    entry = find(port, model);
  }
  if (entry == nullptr) {
    *out = nullptr;
    return kVPErrNotRegistered;
  }
  entry->printer->IncrementReferenceCount();
  *out = entry->printer;
  if (tag != nullptr) {
    *tag = static_cast<int32_t>(entry->tag);
  }
  return 0;
}

// Never creates a printer. A found one has to be given back with VPDestroy, just as after
// VPGetPointer.
int32_t VPFindPointer(const WCHAR* port, const WCHAR* model, VirtualPrinter** out) {
  if (out == nullptr) {
    return -4;
  }
  RegistryLock lock;
  RegistryEntry* entry = find(port, model);
  *out = entry != nullptr ? entry->printer : nullptr;
  if (entry == nullptr) {
    return kVPErrNotRegistered;
  }
  // As VPGetPointer: the reference is taken under the registry lock, so
  // another thread's VPDestroy cannot delete the printer under the finder.
  entry->printer->IncrementReferenceCount();
  return 0;
}

// Answers 900 for busy and 901 for not busy, the latter also for a port with no entry. The model
// is ignored, and the first entry of the port decides.
int32_t IsVPPortBusy(const WCHAR* port) {
  if (port == nullptr) {
    return kVPErrNotRegistered;
  }
  WCHAR prefix[kKeyChars];
  vel::core::registryKey(port, nullptr, prefix, kKeyChars);
  RegistryLock lock;
  for (RegistryEntry* e : registry().entries) {
    if (e == nullptr) {
      break;
    }
    size_t i = 0;
    while (prefix[i] != 0 && e->key[i] == prefix[i]) {
      ++i;
    }
    // The prefix ends with the separator, so LPT1 does not match an entry of LPT10.
    if (prefix[i] == 0) {
      return e->busy != 0 ? 900 : 901;
    }
  }
  return 901;
}

// An unregistered port and model are passed over, and the answer is still 0.
int32_t SetPortBusyStatus(const WCHAR* port, const WCHAR* model, DWORD value) {
  RegistryLock lock;
  if (RegistryEntry* e = find(port, model)) {
    e->busy = value;
  }
  return 0;
}

int32_t SetVPPortBusy(const WCHAR* port, const WCHAR* model) {
  return SetPortBusyStatus(port, model, 1);
}

int32_t SetVPPortNotBusy(const WCHAR* port, const WCHAR* model) {
  return SetPortBusyStatus(port, model, 0);
}

int32_t VPSetAlignState(const WCHAR* port, const WCHAR* model, DWORD value) {
  RegistryLock lock;
  if (RegistryEntry* e = find(port, model)) {
    e->align = value;
  }
  return 0;
}

// Without an entry the value is left untouched and the answer is still 0, so callers should set it
// beforehand.
int32_t VPGetAlignState(const WCHAR* port, const WCHAR* model, DWORD* value) {
  RegistryLock lock;
  RegistryEntry* e = find(port, model);
  if (e != nullptr && value != nullptr) {
    *value = e->align;
  }
  return 0;
}

// Unlike the busy and align setters, this one reports a missing entry with -4. Any selector other
// than 0 means the second state.
int32_t TvnSetCancelState(const WCHAR* port, const WCHAR* model, int32_t selector, DWORD value) {
  RegistryLock lock;
  RegistryEntry* e = find(port, model);
  if (e == nullptr) {
    return -4;
  }
  (selector != 0 ? e->cancel1 : e->cancel0) = value;
  return 0;
}

// The output is cleared before the lookup, so it reads 0 when no entry is found.
int32_t TvnGetCancelState(const WCHAR* port, const WCHAR* model, int32_t selector, DWORD* out) {
  if (out == nullptr) {
    return -4;
  }
  *out = 0;
  RegistryLock lock;
  RegistryEntry* e = find(port, model);
  if (e == nullptr) {
    return -4;
  }
  *out = selector != 0 ? e->cancel1 : e->cancel0;
  return 0;
}

int32_t TvnCancel() {
  return 0;
}

int32_t TvnYield(DeviceContext*, DWORD, DWORD) {
  return 0;
}

int32_t TvnForceLoad() {
  return 0;
}

int32_t TvnForceUnload() {
  return 0;
}

// Needs no registry lock, because the answer comes from the port name and not from an entry.
int32_t VPGetPathAttributes(const WCHAR* port, BOOL* spooler, BOOL* network, BOOL* file) {
  return GetPathAttributes(port, spooler, network, file);
}

int32_t VPDevInstall() {
  return 0;
}

int32_t VPGetPortGivenPrinter() {
  return 0;
}

void VPFixOutputPort() {}
