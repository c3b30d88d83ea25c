// The engine's own type-300 tables (QMLoadResource and the rest).
//
// The tables are built from data/halftone by the table generator into one
// table file in the package data folder (halftone/veltone.tables). This file
// is the only place that knows where the tables come from: when the engine's
// module carries them as resources, FindResource/LoadResource replace
// tableStore() here and nothing else changes.
//
// Table file: "VTBL", u32 count, count x {u32 type, u32 id, u32 offset,
// u32 size}, then the data; all little-endian. The file is checked against
// its own lengths; a damaged file counts as holding no tables.
#include "halftone/veltone.h"
#include "qm_internal.h"

#include "platform/byte_order.h"
#include "platform/folders.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace vel::halftone {
namespace {

constexpr uint32_t kMaxTables = 4096;
constexpr uint32_t kDirectoryEntryBytes = 16;

struct Table {
  uint32_t id = 0;
  std::vector<BYTE> bytes;
};

using TableMap = std::map<uint32_t, std::shared_ptr<Table>>;

TableMap readTableFile() {
  TableMap tables;
  std::ifstream in(platform::packageDataFolder() / "halftone" / "veltone.tables", std::ios::binary);
  if (!in) {
    return tables;
  }
  std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 8 || std::memcmp(file.data(), "VTBL", 4) != 0) {
    return tables;
  }
  uint32_t count = loadLE32(file.data() + 4);
  if (count > kMaxTables || 8 + uint64_t{count} * kDirectoryEntryBytes > file.size()) {
    return tables;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const BYTE* entry = file.data() + 8 + i * kDirectoryEntryBytes;
    uint32_t type = loadLE32(entry);
    uint32_t id = loadLE32(entry + 4);
    uint64_t offset = loadLE32(entry + 8);
    uint64_t size = loadLE32(entry + 12);
    if (offset + size > file.size()) {
      return TableMap{};
    }
    if (type != kTableResourceType) {
      continue;
    }
    auto table = std::make_shared<Table>();
    table->id = id;
    table->bytes.assign(file.begin() + static_cast<ptrdiff_t>(offset),
                        file.begin() + static_cast<ptrdiff_t>(offset + size));
    tables[id] = std::move(table);
  }
  return tables;
}

struct TableStore {
  std::mutex mutex;
  TableMap loaded;
  TableMap overrides;
  std::map<uint32_t, bool> absent;
  bool read = false;
};

TableStore& tableStore() {
  static TableStore store;
  std::lock_guard lock(store.mutex);
  if (!store.read) {
    store.loaded = readTableFile();
    store.read = true;
  }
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
  return nullptr;
}

} // namespace

std::span<const BYTE> resourceBytes(HGLOBAL handle) {
  if (handle == nullptr) {
    return {};
  }
  const auto* table = static_cast<const Table*>(handle);
  return std::span<const BYTE>(table->bytes);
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
  table->bytes = std::move(*bytes);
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
