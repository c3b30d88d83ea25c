// Capability-file reader: container, directory, streams, tables, indexes.
#include "core/capability_file.h"

#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

#include <cstring>
#include <filesystem>
#include <new>

using namespace vel::core;

// ---- CapStream ----

CapStream::~CapStream() = default;

// A stream that cannot expose its bytes in memory keeps this default, so callers must accept null
// and fall back to Read. No error is set here.
const uint8_t* CapStream::PointerAt(uint32_t) {
  return nullptr;
}

int CapStream::Open() {
  return 1;
}

int CapStream::Close() {
  return 1;
}

// Taking the error also clears it, so a second call returns 0. A caller that needs the code later
// must keep its own copy, as CapDirectory and CapTable do in their m_error.
int32_t CapStream::Error() {
  int32_t e = m_error;
  m_error = 0;
  return e;
}

// Alignment is the smaller of the value's size and m_maxAlignment, counted from the start of the
// stream and not from a memory address. With the cursor at 6 and a 4-byte value, a maximum of 4
// moves the cursor to 8, while a maximum of 2 leaves it at 6.
void CapStream::Align(uint32_t size) {
  uint32_t a = size < m_maxAlignment ? size : m_maxAlignment;
  if (a > 1 && m_cursor % a != 0) {
    m_cursor += a - m_cursor % a;
  }
}

bool CapStream::ReadU8(uint8_t& value) {
  Align(1);
  if (Read(m_cursor, &value, 1) == 0) {
    return false;
  }
  m_cursor += 1;
  return true;
}

// The bytes go through a local array, so neither the host's byte order nor the alignment of the
// source matters. On failure the value is untouched and the cursor does not pass the field, though
// padding added by Align stays skipped.
bool CapStream::ReadU16(uint16_t& value) {
  Align(2);
  uint8_t b[2];
  if (Read(m_cursor, b, 2) == 0) {
    return false;
  }
  value = vel::loadLE16(b);
  m_cursor += 2;
  return true;
}

bool CapStream::ReadU32(uint32_t& value) {
  Align(4);
  uint8_t b[4];
  if (Read(m_cursor, b, 4) == 0) {
    return false;
  }
  value = vel::loadLE32(b);
  m_cursor += 4;
  return true;
}

// No alignment is applied, so the block must start exactly at the cursor. The callers here use it
// directly after a ReadU32, which leaves the cursor at the end of that field.
bool CapStream::ReadBytes(void* destination, uint32_t count) {
  if (Read(m_cursor, destination, count) == 0) {
    return false;
  }
  m_cursor += count;
  return true;
}

// ---- CapMemoryStream ----

CapMemoryStream::CapMemoryStream(const uint8_t* base, size_t readable)
    : m_base(base), m_readable(base != nullptr ? readable : 0) {}

bool CapMemoryStream::IsValid() const {
  return m_base != nullptr;
}

// Just the first byte is checked: the offset must name a readable byte, so an offset equal to
// m_readable is refused. The caller has to bound whatever length it reads from the pointer.
const uint8_t* CapMemoryStream::PointerAt(uint32_t offset) {
  if (m_base == nullptr || offset >= m_readable) {
    m_error = kCapErrOutOfRange;
    return nullptr;
  }
  return m_base + offset;
}

int CapMemoryStream::Read(uint32_t offset, void* destination, uint32_t count) {
  // The sum is taken in 64 bits because offset 0xFFFFFFFF plus count 2 would wrap to 1 in 32 bits
  // and pass the check. A read is all or nothing, and it may end exactly at m_readable.
  if (m_base == nullptr || destination == nullptr ||
      static_cast<uint64_t>(offset) + count > m_readable) {
    m_error = kCapErrOutOfRange;
    return 0;
  }
  std::memcpy(destination, m_base + offset, count);
  m_error = 0;
  return 1;
}

// The new stream borrows the same bytes and must not outlive them. Its offsets restart at 0 and
// its limit is the end of the parent, not the end of a record. An offset equal to m_readable is
// accepted and gives an empty stream.
std::unique_ptr<CapStream> CapMemoryStream::SubStream(uint32_t offset) {
  if (m_base == nullptr || offset > m_readable) {
    m_error = kCapErrOutOfRange;
    return nullptr;
  }
  return std::unique_ptr<CapStream>(new (std::nothrow)
                                        CapMemoryStream(m_base + offset, m_readable - offset));
}

// ---- CapDirectory ----

CapDirectory::CapDirectory(CapStream* stream) : m_stream(stream) {
  if (m_stream == nullptr) {
    m_error = kCapErrOutOfRange;
    return;
  }
  uint32_t count = 0;
  if (m_stream->Read(0, &count, 4) == 0) {
    m_error = m_stream->Error();
    return;
  }
  count = vel::loadLE32(&count);
  // The entries are used where they stand when the stream can point into
  // memory; they are decoded once here so no later lookup reads the file
  // at an unaligned address.
  const uint64_t bytes = static_cast<uint64_t>(count) * kCapDirectoryEntrySize;
  // A memory stream can tell how much it holds, so a count too large for it is refused before any
  // allocation. Other stream types get UINT64_MAX, which lets the count through and leaves the
  // refusal to Read.
  auto* memory = dynamic_cast<CapMemoryStream*>(m_stream);
  const uint64_t readable = memory != nullptr ? memory->Readable() : UINT64_MAX;
  if (4 + bytes > readable) {
    m_error = kCapErrOutOfRange;
    return;
  }
  std::vector<uint8_t> raw;
  try {
    raw.resize(static_cast<size_t>(bytes));
    m_entries.resize(count);
  } catch (const std::bad_alloc&) {
    m_error = kCapErrNoMemory;
    m_entries.clear();
    return;
  }
  // An empty directory skips the read and still becomes valid. The entries start at offset 4,
  // directly after the count.
  if (count != 0 && m_stream->Read(4, raw.data(), static_cast<uint32_t>(bytes)) == 0) {
    m_error = m_stream->Error();
    m_entries.clear();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = raw.data() + static_cast<size_t>(i) * kCapDirectoryEntrySize;
    m_entries[i] = {vel::loadLE32(e), vel::loadLE32(e + 4), vel::loadLE32(e + 8)};
  }
  // Set last, after every entry is decoded, so that the early returns above leave the directory
  // invalid.
  m_valid = true;
}

CapDirectory::~CapDirectory() = default;

bool CapDirectory::IsValid() const {
  return m_valid;
}

// The result points into m_entries and stays good as long as that vector is not changed. The
// search is linear and does not look at m_valid; the callers do.
const CapDirectoryEntry* CapDirectory::Find(uint32_t key) const {
  for (const CapDirectoryEntry& e : m_entries) {
    if (e.key == key) {
      return &e;  // the first entry in file order wins
    }
  }
  return nullptr;
}

bool CapDirectory::Exists(uint32_t key) const {
  return m_valid && Find(key) != nullptr;
}

// A valid directory with no entries gives 0, which differs from the -1 of one that failed to load.
int32_t CapDirectory::EntryCount() const {
  return m_valid ? static_cast<int32_t>(m_entries.size()) : -1;
}

std::vector<uint32_t> CapDirectory::AllKeys() const {
  std::vector<uint32_t> keys;
  for (const CapDirectoryEntry& e : m_entries) {
    keys.push_back(e.key);
  }
  return keys;
}

// Three outcomes share the return value: -1 for an invalid directory, 0 for an absent key and
// otherwise the stored size. A stored size of 0 looks like an absent key, so use Exists to tell
// them apart.
int64_t CapDirectory::Size(uint32_t key) const {
  if (!m_valid) {
    return -1;
  }
  const CapDirectoryEntry* e = Find(key);
  return e != nullptr ? e->size : 0;
}

// Entry offsets count from the start of the directory's stream. A failed read records the stream's
// error, and a later successful read does not reset it.
int CapDirectory::Read(uint32_t key, uint32_t offsetInRecord, void* destination, uint32_t count) {
  const CapDirectoryEntry* e = m_valid ? Find(key) : nullptr;
  if (e == nullptr) {
    return 0;  // absent: no error
  }
  const uint64_t at = static_cast<uint64_t>(e->offset) + offsetInRecord;
  // The stream takes 32-bit offsets, so a larger sum would be cut down and read the wrong place:
  // 0xFFFFFFF0 + 0x20 would become 0x10.
  if (at > UINT32_MAX) {
    m_error = kCapErrOutOfRange;
    return 0;
  }
  if (m_stream->Read(static_cast<uint32_t>(at), destination, count) == 0) {
    m_error = m_stream->Error();
    return 0;
  }
  return 1;
}

// An absent key or a sum beyond 32 bits gives null without recording an error; m_error changes
// when the stream itself refuses the offset.
const uint8_t* CapDirectory::Pointer(uint32_t key, uint32_t offsetInRecord) {
  const CapDirectoryEntry* e = m_valid ? Find(key) : nullptr;
  const uint64_t at = e != nullptr ? static_cast<uint64_t>(e->offset) + offsetInRecord : 0;
  if (e == nullptr || at > UINT32_MAX) {
    return nullptr;
  }
  const uint8_t* p = m_stream->PointerAt(static_cast<uint32_t>(at));
  if (p == nullptr) {
    m_error = m_stream->Error();
  }
  return p;
}

// The caller owns the returned stream but not the bytes behind it. Null without a new error means
// the key is absent or the sum exceeds 32 bits.
std::unique_ptr<CapStream> CapDirectory::SubStream(uint32_t key, uint32_t offsetInRecord) {
  const CapDirectoryEntry* e = m_valid ? Find(key) : nullptr;
  const uint64_t at = e != nullptr ? static_cast<uint64_t>(e->offset) + offsetInRecord : 0;
  if (e == nullptr || at > UINT32_MAX) {
    return nullptr;
  }
  std::unique_ptr<CapStream> s = m_stream->SubStream(static_cast<uint32_t>(at));
  if (s == nullptr) {
    m_error = m_stream->Error();
  }
  return s;
}

int32_t CapDirectory::Error() const {
  return m_error;
}

// ---- Cell indexes ----

CapCellIndex::~CapCellIndex() = default;

bool CapCellIndex::IsValid() const {
  return m_loaded;
}

int32_t CapCellIndex::Error() {
  int32_t e = m_error;
  m_error = 0;
  return e;
}

// Shared by the three index layouts: a 32-bit entry count, then that many entries made of 16-bit
// fields. The entry size is in bytes, so 10 entries of size 6 take 60 bytes and fill 30 elements
// of m_fields. A count of 0 loads as an empty index.
bool CapCellIndex::Load(CapStream& stream, uint32_t entrySize) {
  uint32_t count = 0;
  if (!stream.ReadU32(count)) {
    m_error = stream.Error();
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * entrySize;
  auto* memory = dynamic_cast<CapMemoryStream*>(&stream);
  if (memory != nullptr && stream.Cursor() + bytes > memory->Readable()) {
    m_error = kCapErrOutOfRange;  // more entries than the record can hold
    return false;
  }
  std::vector<uint8_t> raw;
  try {
    raw.resize(static_cast<size_t>(bytes));
    m_fields.resize(static_cast<size_t>(bytes / 2));
  } catch (const std::bad_alloc&) {
    m_error = kCapErrNoMemory;
    return false;
  }
  if (bytes != 0 && !stream.ReadBytes(raw.data(), static_cast<uint32_t>(bytes))) {
    m_error = stream.Error();
    return false;
  }
  // Fields are signed, so cell numbers, sizes and offsets reach 32767 at most. A stored offset
  // with the top bit set comes out negative, and CapTable::Read rejects it.
  for (size_t i = 0; i < m_fields.size(); ++i) {
    m_fields[i] = static_cast<int16_t>(vel::loadLE16(raw.data() + 2 * i));
  }
  // Set together at the end, so after a failed load the lookups answer -1 instead of using partly
  // filled fields.
  m_entryCount = count;
  m_loaded = true;
  return true;
}

CapDenseIndex::CapDenseIndex(CapStream& stream) {
  Load(stream, 4);
}

// The cell number is itself the entry's position, and each entry holds size then offset: cell 3
// has its size in field 6 and its offset in field 7. The result is -1 when the index is not loaded
// and 0 for a cell outside it.
int32_t CapDenseIndex::CellOffset(int64_t cell) const {
  if (!m_loaded) {
    return -1;
  }
  if (cell < 0 || cell >= m_entryCount) {
    return 0;
  }
  return m_fields[static_cast<size_t>(cell) * 2 + 1];
}

int32_t CapDenseIndex::CellSize(int64_t cell) const {
  if (!m_loaded) {
    return -1;
  }
  if (cell < 0 || cell >= m_entryCount) {
    return 0;
  }
  return m_fields[static_cast<size_t>(cell) * 2];
}

CapKeyedIndex::CapKeyedIndex(CapStream& stream) {
  Load(stream, 6);
}

// Entries are cell, size, offset, so entry 2 starts at field 6. The search is linear and the first
// match wins, which means the entries need no particular order.
int CapKeyedIndex::Find(int64_t cell) const {
  for (uint32_t i = 0; i < m_entryCount; ++i) {
    if (m_fields[i * 3] == cell) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int32_t CapKeyedIndex::CellOffset(int64_t cell) const {
  if (!m_loaded) {
    return -1;
  }
  int i = Find(cell);
  return i < 0 ? 0 : m_fields[static_cast<size_t>(i) * 3 + 2];
}

int32_t CapKeyedIndex::CellSize(int64_t cell) const {
  if (!m_loaded) {
    return -1;
  }
  int i = Find(cell);
  return i < 0 ? 0 : m_fields[static_cast<size_t>(i) * 3 + 1];
}

CapRangeIndex::CapRangeIndex(CapStream& stream) {
  Load(stream, 8);
}

// Each entry is lowest cell, highest cell, size and offset, with both ends included. With ranges 0
// to 4 and 10 to 12, cell 7 fails the first and stops at the second because 10 is above 7.
// Unsorted entries would make this early stop miss cells.
int CapRangeIndex::Find(int64_t cell) const {
  for (uint32_t i = 0; i < m_entryCount; ++i) {
    const int16_t low = m_fields[i * 4];
    const int16_t high = m_fields[i * 4 + 1];
    if (low > cell) {
      break;  // entries are in ascending order of their lowest cell
    }
    if (cell <= high) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// All cells of one range share the same offset, and so the same stored value.
int32_t CapRangeIndex::CellOffset(int64_t cell) const {
  if (!m_loaded) {
    return -1;
  }
  int i = Find(cell);
  return i < 0 ? 0 : m_fields[static_cast<size_t>(i) * 4 + 3];
}

int32_t CapRangeIndex::CellSize(int64_t cell) const {
  if (!m_loaded) {
    return -1;
  }
  int i = Find(cell);
  return i < 0 ? 0 : m_fields[static_cast<size_t>(i) * 4 + 2];
}

// ---- CapTable ----

CapTable::CapTable(CapStream* stream) : m_stream(stream) {
  if (m_stream == nullptr) {
    m_error = kCapErrOutOfRange;
    return;
  }
  // The record is read strictly in order: dimension count, sizes, index kind, index. Each read
  // depends on where the previous one left the cursor. The stream is borrowed and must outlive the
  // table, because Read goes back to it.
  m_stream->Open();
  uint32_t d = 0;
  if (!m_stream->ReadU32(d)) {
    m_error = m_stream->Error();
    m_stream->Close();
    return;
  }
  auto* memory = dynamic_cast<CapMemoryStream*>(m_stream);
  if (memory != nullptr && static_cast<uint64_t>(d) * 4 + m_stream->Cursor() > memory->Readable()) {
    m_error = kCapErrOutOfRange;  // more dimensions than the record holds
    m_stream->Close();
    return;
  }
  try {
    m_sizes.resize(d);
    m_strides.resize(d);
  } catch (const std::bad_alloc&) {
    m_error = kCapErrNoMemory;
    m_stream->Close();
    return;
  }
  std::vector<uint8_t> raw(static_cast<size_t>(d) * 4);
  if (d != 0 && !m_stream->ReadBytes(raw.data(), d * 4)) {
    m_error = m_stream->Error();
    m_stream->Close();
    return;
  }
  for (uint32_t i = 0; i < d; ++i) {
    m_sizes[i] = vel::loadLE32(raw.data() + 4 * i);
  }
  // Row-major strides, last dimension fastest; kept in 64 bits so large
  // dimension sizes cannot wrap the cell number.
  for (uint32_t i = 0; i < d; ++i) {
    // A stride is the product of the sizes after its own dimension: sizes 3, 4, 5 give strides 20,
    // 5, 1. The last dimension has nothing after it and keeps 1.
    uint64_t s = 1;
    for (uint32_t j = i + 1; j < d; ++j) {
      s *= m_sizes[j];
      if (s > (uint64_t{1} << 40)) {
        s = uint64_t{1} << 40;  // beyond every i16 cell number
      }
    }
    m_strides[i] = s;
  }
  m_dimensionCount = d;
  m_dimensionsRead = true;

  uint32_t kind = 0;
  if (!m_stream->ReadU32(kind)) {
    m_error = m_stream->Error();
    m_stream->Close();
    return;
  }
  // The index constructors continue from the cursor, which now stands directly after the kind. Any
  // other kind leaves m_index null, so the table is not valid.
  switch (kind) {
  case 0:
    m_index.reset(new (std::nothrow) CapDenseIndex(*m_stream));
    break;
  case 1:
    m_index.reset(new (std::nothrow) CapKeyedIndex(*m_stream));
    break;
  case 2:
    m_index.reset(new (std::nothrow) CapRangeIndex(*m_stream));
    break;
  default:
    break;
  }
  if (m_index == nullptr) {
    m_error = kCapErrNoMemory;
  } else if (!m_index->IsValid()) {
    m_error = m_index->Error();
  }
  m_stream->Close();
}

CapTable::~CapTable() = default;

bool CapTable::IsValid() const {
  return m_dimensionsRead && m_index != nullptr && m_index->IsValid();
}

// With strides 20, 5, 1 the key (1, 2, 3) gives 20 + 10 + 3 = 33. A key shorter than the dimension
// count acts as if the missing last indexes were 0, and surplus values are ignored.
int64_t CapTable::CellNumber(std::span<const int32_t> key) const {
  int64_t cell = 0;
  const size_t n = key.size() < m_dimensionCount ? key.size() : m_dimensionCount;
  for (size_t i = 0; i < n; ++i) {
    cell += static_cast<int64_t>(key[i]) * static_cast<int64_t>(m_strides[i]);
  }
  return cell;
}

int32_t CapTable::CellSize(std::span<const int32_t> key) const {
  return m_index != nullptr ? m_index->CellSize(CellNumber(key)) : -1;
}

// Returning 0 covers both a cell without a value and a failure; Error tells them apart.
int CapTable::Read(std::span<const int32_t> key, void* destination, uint32_t count) {
  if (m_index == nullptr) {
    return 0;
  }
  const int32_t offset = m_index->CellOffset(CellNumber(key));
  if (offset == 0) {
    return 0;  // no value; the error stays as it was
  }
  if (offset < 0) {
    m_error = offset == -1 ? m_index->Error() : kCapErrOutOfRange;
    // The constructor may already have taken the index's error, which clears it, and a stored
    // offset of -1 comes from an index with no error at all. The fallback keeps such a failure
    // from looking like a cell without a value.
    if (m_error == 0) {
      m_error = kCapErrOutOfRange;
    }
    return 0;
  }
  const int ok = m_stream->Read(static_cast<uint32_t>(offset), destination, count);
  // The stream's error replaces the old one, so after a read attempt m_error describes that read
  // alone.
  m_error = m_stream->Error();
  return ok;
}

int32_t CapTable::Error() const {
  return m_error;
}

// ---- CapabilityFile ----

namespace {

// Finds the file in the package's models folder, then in the state folder.
std::filesystem::path locate(const std::string& name) {
  namespace vp = vel::platform;
  // The order matters: a file in the models folder hides one of the same name in the state folder.
  for (const std::filesystem::path& base :
       {vp::packageDataFolder() / "models", vp::stateFolder()}) {
    auto p = vp::resolveInside(name, base);
    // The error_code overload does not throw on a file system failure; the candidate just counts
    // as absent and the next folder is tried.
    std::error_code ec;
    if (p && std::filesystem::is_regular_file(*p, ec)) {
      return *p;
    }
  }
  return {};
}

} // namespace

CapabilityFile::CapabilityFile(const WCHAR* fileName) {
  try {
    m_fileName = vel::platform::narrowLatin1(fileName != nullptr ? std::u16string_view(fileName) : std::u16string_view());
  } catch (const std::bad_alloc&) {
    m_error = kCapErrNoMemory;
    return;
  }
  const std::filesystem::path path = locate(m_fileName);
  OFSTRUCT of{};
  // An empty path means no folder had the file, and it is turned into HFILE_ERROR without calling
  // OpenFile.
  HFILE file = path.empty() ? HFILE_ERROR : OpenFile(path.c_str(), &of, OF_READ);
  if (file == HFILE_ERROR) {
    m_error = kCapErrCannotOpen;
    return;
  }
  // Seeking to the end returns the file size. A failed seek returns -1, which falls below the
  // minimum and is rejected here too. The upper limit bounds the allocation that follows.
  const LONG size = _llseek(file, 0, 2 /* FILE_END */);
  if (size < static_cast<LONG>(kCapMinFileSize) || size > static_cast<LONG>(kCapMaxFileSize)) {
    m_error = kCapErrBadFile;
    _lclose(file);
    return;
  }
  // The seek for the size left the position at the end, so without this rewind the read would
  // return no bytes.
  _llseek(file, 0, 0 /* FILE_BEGIN */);
  try {
    m_buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    m_error = kCapErrNoMemory;
    _lclose(file);
    return;
  }
  const UINT got = _lread(file, m_buffer.data(), static_cast<UINT>(size));
  _lclose(file);
  if (got == static_cast<UINT>(HFILE_ERROR) || got != static_cast<UINT>(size)) {
    m_error = kCapErrShortRead;
    m_buffer.clear();
    return;
  }
  LoadBytes();
}

// The same size limits apply as for a file on disk, because LoadBytes does no size check before
// reading the magic and subtracting the record area's offset.
CapabilityFile::CapabilityFile(std::vector<uint8_t> bytes) : m_buffer(std::move(bytes)) {
  if (m_buffer.size() < kCapMinFileSize || m_buffer.size() > kCapMaxFileSize) {
    m_error = kCapErrBadFile;
    m_buffer.clear();
    return;
  }
  LoadBytes();
}

CapabilityFile::~CapabilityFile() = default;

void CapabilityFile::LoadBytes() {
  if (vel::loadLE32(m_buffer.data()) != kCapMagic) {
    m_error = kCapErrBadFile;
    return;
  }
  // The stream points into m_buffer and the directory points to the stream, so the buffer must not
  // be resized or replaced from here on. Directory offsets are therefore relative to the record
  // area, not to the start of the file.
  m_stream.reset(new (std::nothrow) CapMemoryStream(m_buffer.data() + kCapRecordAreaOffset,
                                                    m_buffer.size() - kCapRecordAreaOffset));
  if (m_stream == nullptr) {
    m_error = kCapErrNoMemory;
    return;
  }
  // A directory that fails to decode is kept, so that its own error can be reported through Error.
  m_directory.reset(new (std::nothrow) CapDirectory(m_stream.get()));
  if (m_directory == nullptr) {
    m_error = kCapErrNoMemory;
  }
}

bool CapabilityFile::IsValid() const {
  return m_error == 0 && m_directory != nullptr && m_directory->IsValid();
}

// Failures before the directory exists are in m_error; once it exists, its error is the one
// reported.
int32_t CapabilityFile::Error() const {
  return m_directory != nullptr ? m_directory->Error() : m_error;
}

// An error from opening or loading is not cleared, since without a directory the object stays
// unusable.
void CapabilityFile::ClearError() {
  if (m_directory != nullptr) {
    m_directory->ClearError();
  }
}

int CapabilityFile::Read(uint32_t key, uint32_t offset, void* destination, uint32_t count) {
  return m_directory != nullptr ? m_directory->Read(key, offset, destination, count) : 0;
}

bool CapabilityFile::Exists(uint32_t key) const {
  return m_directory != nullptr && m_directory->Exists(key);
}

int64_t CapabilityFile::Size(uint32_t key) const {
  return m_directory != nullptr ? m_directory->Size(key) : -1;
}

std::unique_ptr<CapStream> CapabilityFile::SubStream(uint32_t key, uint32_t offset) {
  return m_directory != nullptr ? m_directory->SubStream(key, offset) : nullptr;
}

// The table is decoded anew on each call. A cell without a value returns 0 with found set to
// false, so callers must check both results.
int32_t ReadCapTableCell(CapabilityFile& file, uint32_t record, std::span<const int32_t> key, void* out,
                         uint32_t count, bool* found) {
  *found = false;
  std::unique_ptr<CapStream> stream = file.SubStream(record, 0);
  if (stream == nullptr) {
    return kCapErrNoMemory;
  }
  // Declared after the stream so that it is destroyed first; the table holds a plain pointer to
  // the stream.
  std::unique_ptr<CapTable> table(new (std::nothrow) CapTable(stream.get()));
  if (table == nullptr) {
    return kCapErrNoMemory;
  }
  if (!stream->IsValid() || !table->IsValid()) {
    // The fallback code ensures that an unusable table is not reported as 0, which would read as a
    // cell without a value.
    return table->Error() != 0 ? table->Error() : kCapErrOutOfRange;
  }
  *found = table->Read(key, out, count) == 1;
  return table->Error();
}
