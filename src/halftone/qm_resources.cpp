// The engine's own type-300 tables (QMLoadResource and the rest).
//
// The module carries them as resources (compiled from the resource script
// that tools/halftone_tables makes); they are found with FindResourceW on the
// engine's own module. A handle is the address of a Table the store keeps for
// the process, so the bytes and their size travel together. The engine's
// tests replace single tables through the testing hooks.
#include "halftone/veltone.h"
#include "qm_internal.h"

#include "platform/resources.h"

#include <map>
#include <memory>
#include <mutex>

namespace vel::halftone {
namespace {

struct Table {
  uint32_t id = 0;
  std::vector<BYTE> owned;     // a test's replacement
  std::span<const BYTE> bytes; // the module's data, or `owned`
};

using TableMap = std::map<uint32_t, std::shared_ptr<Table>>;

// The module's table `id`, or null when the module does not carry it.
std::shared_ptr<Table> moduleTable(uint32_t id) {
  HMODULE module = engineModule();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(kTableResourceType));
  if (found == nullptr) {
    return nullptr;
  }
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) {
    return nullptr;
  }
  auto table = std::make_shared<Table>();
  table->id = id;
  table->bytes = std::span<const BYTE>(static_cast<const BYTE*>(data), SizeofResource(module, found));
  return table;
}

struct TableStore {
  std::mutex mutex;
  TableMap loaded;
  TableMap overrides;
  std::map<uint32_t, bool> absent;
};

TableStore& tableStore() {
  static TableStore store;
  return store;
}

// Handles are the address of a Table kept alive by the store; tables that an
// override replaced stay alive for the process so old handles never dangle.
std::vector<std::shared_ptr<Table>>& retired() {
  static std::vector<std::shared_ptr<Table>> tables;
  return tables;
}

Table* findTable(uint32_t id) {
  TableStore& store = tableStore();
  std::lock_guard lock(store.mutex);
  if (store.absent.count(id) != 0) {
    return nullptr;
  }
  if (auto it = store.overrides.find(id); it != store.overrides.end()) {
    return it->second.get();
  }
  if (auto it = store.loaded.find(id); it != store.loaded.end()) {
    return it->second.get();
  }
  std::shared_ptr<Table> table = moduleTable(id);
  if (table == nullptr) {
    return nullptr;
  }
  store.loaded[id] = table;
  return table.get();
}

} // namespace

std::span<const BYTE> resourceBytes(HGLOBAL handle) {
  if (handle == nullptr) {
    return {};
  }
  return static_cast<const Table*>(handle)->bytes;
}

int32_t loadTable(uint32_t id, HGLOBAL* handle, std::span<const BYTE>* out) {
  *out = {};
  int32_t result = QMLoadResource(kTableResourceType, id, handle, nullptr);
  if (result != 0) {
    return result;
  }
  const void* data = nullptr;
  result = QMLockResource(*handle, &data, nullptr);
  if (result != 0) {
    releaseTable(handle);
    return result;
  }
  *out = resourceBytes(*handle);
  return 0;
}

void releaseTable(HGLOBAL* handle) {
  if (*handle != nullptr) {
    QMUnlockResource(*handle, nullptr);
    QMDisposeResource(*handle, nullptr);
    *handle = nullptr;
  }
}

namespace testing {

void overrideTable(uint32_t id, std::optional<std::vector<BYTE>> bytes) {
  TableStore& store = tableStore();
  std::lock_guard lock(store.mutex);
  if (auto it = store.overrides.find(id); it != store.overrides.end()) {
    retired().push_back(it->second);
    store.overrides.erase(it);
  }
  store.absent.erase(id);
  if (!bytes) {
    store.absent[id] = true;
    return;
  }
  auto table = std::make_shared<Table>();
  table->id = id;
  table->owned = std::move(*bytes);
  table->bytes = std::span<const BYTE>(table->owned);
  store.overrides[id] = std::move(table);
}

void restoreTables() {
  TableStore& store = tableStore();
  std::lock_guard lock(store.mutex);
  for (auto& [id, table] : store.overrides) {
    retired().push_back(table);
  }
  store.overrides.clear();
  store.absent.clear();
}

} // namespace testing

} // namespace vel::halftone

int32_t QMLoadResource(uint32_t /*type*/, uint32_t id, HGLOBAL* out, void* /*context*/) {
  *out = nullptr;
  vel::halftone::Table* table = vel::halftone::findTable(id & 0xFFFF);
  if (table == nullptr) {
    return kHTPlatformError;
  }
  *out = table;
  return 0;
}

int32_t QMDisposeResource(HGLOBAL /*handle*/, void* /*context*/) { return 0; }

int32_t QMLockResource(HGLOBAL handle, const void** out, void* /*context*/) {
  *out = nullptr;
  if (handle == nullptr) {
    return kHTPlatformError;
  }
  std::span<const BYTE> bytes = vel::halftone::resourceBytes(handle);
  *out = bytes.data();
  return *out == nullptr ? kHTPlatformError : 0;
}

int32_t QMUnlockResource(HGLOBAL /*handle*/, void* /*context*/) { return 0; }

int32_t QMValidateResource(void* /*a*/, void* /*b*/) { return 0; }
