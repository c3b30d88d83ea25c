// Reader of a printer model's capability file: a small container ("mdg\0"
// magic, a directory of keyed records) loaded whole into memory, with
// streams over its records, multi-dimensional tables and three kinds of
// cell index. Nothing is ever written back.
//
// The file is outside input: every count, offset and size read from it is
// checked against the bytes actually loaded (in 64-bit arithmetic) before
// it is used. Results: 0 ok, -3 out of memory, -4 a read or pointer outside
// the readable bytes, -11 the file cannot be opened, -18 short read,
// -805 wrong magic or a size outside 12..65534 bytes.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vel::core {
inline constexpr int32_t kCapErrNoMemory = -3;
inline constexpr int32_t kCapErrOutOfRange = -4;
inline constexpr int32_t kCapErrCannotOpen = -11;
inline constexpr int32_t kCapErrShortRead = -18;
inline constexpr int32_t kCapErrBadFile = -805;

inline constexpr uint32_t kCapMagic = 0x0067646D;  // "mdg\0"
inline constexpr size_t kCapMinFileSize = 12;
inline constexpr size_t kCapMaxFileSize = 65534;
inline constexpr size_t kCapRecordAreaOffset = 12;
inline constexpr size_t kCapDirectoryEntrySize = 12;
} // namespace vel::core

// A readable byte stream over a record. Typed sequential reads align the
// cursor to min(size, maximum alignment) first (alignment 1: no move).
class CapStream {
public:
  virtual ~CapStream();
  virtual bool IsValid() const = 0;
  // Direct pointer at `offset`, or null when the stream has none.
  virtual const uint8_t* PointerAt(uint32_t offset);
  virtual int Open();
  virtual int Close();
  // Copies `count` bytes from `offset`; 1 ok, 0 failed (error set).
  virtual int Read(uint32_t offset, void* destination, uint32_t count) = 0;
  // A new stream starting at `offset` (owned by the caller), or null.
  virtual std::unique_ptr<CapStream> SubStream(uint32_t offset) = 0;
  // The last error, cleared by reading it.
  virtual int32_t Error();

  bool ReadU8(uint8_t& value);
  bool ReadU16(uint16_t& value);
  bool ReadU32(uint32_t& value);
  bool ReadBytes(void* destination, uint32_t count);  // no alignment
  uint32_t Cursor() const { return m_cursor; }

protected:
  void Align(uint32_t size);

  uint32_t m_cursor = 0;
  uint32_t m_maxAlignment = 1;
  int32_t m_error = 0;
};

// A stream over memory: `readable` bytes from `base` (the file bytes from
// the base to the end of the file). Does not own the memory.
class CapMemoryStream final : public CapStream {
public:
  CapMemoryStream(const uint8_t* base, size_t readable);
  bool IsValid() const override;
  const uint8_t* PointerAt(uint32_t offset) override;
  int Read(uint32_t offset, void* destination, uint32_t count) override;
  std::unique_ptr<CapStream> SubStream(uint32_t offset) override;
  size_t Readable() const { return m_readable; }

private:
  const uint8_t* m_base;
  size_t m_readable;
};

struct CapDirectoryEntry {
  uint32_t offset;  // from the start of the record area
  uint32_t size;
  uint32_t key;
};

// The record directory: a u32 count at stream offset 0, then the entries.
class CapDirectory {
public:
  explicit CapDirectory(CapStream* stream);  // not owned
  virtual ~CapDirectory();
  virtual bool IsValid() const;
  virtual bool Exists(uint32_t key) const;
  virtual int32_t EntryCount() const;  // -1 when not valid
  virtual std::vector<uint32_t> AllKeys() const;
  virtual int64_t Size(uint32_t key) const;  // 0 absent, -1 not valid
  virtual int Read(uint32_t key, uint32_t offsetInRecord, void* destination, uint32_t count);
  virtual const uint8_t* Pointer(uint32_t key, uint32_t offsetInRecord);
  virtual std::unique_ptr<CapStream> SubStream(uint32_t key, uint32_t offsetInRecord);
  virtual int32_t Error() const;
  // Forgets the error of an earlier read, so that the next call reports its own.
  void ClearError() { m_error = 0; }

private:
  const CapDirectoryEntry* Find(uint32_t key) const;

  int32_t m_error = 0;
  std::vector<CapDirectoryEntry> m_entries;  // decoded from the file's little-endian entries
  bool m_valid = false;
  CapStream* m_stream;
};

// Cell indexes of a table. Offsets are counted from the table record's start.
class CapCellIndex {
public:
  virtual ~CapCellIndex();
  virtual bool IsValid() const;
  virtual int32_t Error();  // returned and cleared
  // Offset of a cell: 0 no value, -1 index not valid.
  virtual int32_t CellOffset(int64_t cell) const = 0;
  virtual int32_t CellSize(int64_t cell) const = 0;

protected:
  bool Load(CapStream& stream, uint32_t entrySize);

  int32_t m_error = 0;
  uint32_t m_entryCount = 0;
  std::vector<int16_t> m_fields;  // entryCount * fieldsPerEntry
  bool m_loaded = false;
};

class CapDenseIndex final : public CapCellIndex {  // {size, offset}; entry i is cell i
public:
  explicit CapDenseIndex(CapStream& stream);
  int32_t CellOffset(int64_t cell) const override;
  int32_t CellSize(int64_t cell) const override;
};

class CapKeyedIndex final : public CapCellIndex {  // {cell, size, offset}; first match
public:
  explicit CapKeyedIndex(CapStream& stream);
  int32_t CellOffset(int64_t cell) const override;
  int32_t CellSize(int64_t cell) const override;

private:
  int Find(int64_t cell) const;
};

class CapRangeIndex final : public CapCellIndex {  // {low, high, size, offset}, ascending
public:
  explicit CapRangeIndex(CapStream& stream);
  int32_t CellOffset(int64_t cell) const override;
  int32_t CellSize(int64_t cell) const override;

private:
  int Find(int64_t cell) const;
};

// A multi-dimensional table over a stream (not owned): dimension count and
// sizes, an index kind (0 dense, 1 keyed, 2 ranged) and its entries.
class CapTable {
public:
  explicit CapTable(CapStream* stream);
  virtual ~CapTable();
  virtual bool IsValid() const;
  virtual int32_t CellSize(std::span<const int32_t> key) const;
  // Copies `count` bytes of the cell; 1 ok, 0 no value or failure.
  virtual int Read(std::span<const int32_t> key, void* destination, uint32_t count);
  virtual int32_t Error() const;

  uint32_t DimensionCount() const { return m_dimensionCount; }

private:
  int64_t CellNumber(std::span<const int32_t> key) const;

  int32_t m_error = 0;
  uint32_t m_dimensionCount = 0;
  std::vector<uint32_t> m_sizes;
  std::vector<uint64_t> m_strides;
  CapStream* m_stream;
  std::unique_ptr<CapCellIndex> m_index;
  bool m_dimensionsRead = false;
};

// The whole capability file of a model.
class CapabilityFile {
public:
  // Loads the file named `fileName`. A name is looked up in the package
  // data folder's "models" folder, then in the state folder; it never
  // resolves outside them and never against the working directory.
  explicit CapabilityFile(const WCHAR* fileName);
  // Loads from bytes already in memory (tests, fuzzing, generators).
  explicit CapabilityFile(std::vector<uint8_t> bytes);
  ~CapabilityFile();
  CapabilityFile(const CapabilityFile&) = delete;
  CapabilityFile& operator=(const CapabilityFile&) = delete;

  bool IsValid() const;
  int32_t Error() const;
  // Clears the directory's error (the load's error stays).
  void ClearError();
  int Read(uint32_t key, uint32_t offset, void* destination, uint32_t count);
  bool Exists(uint32_t key) const;
  int64_t Size(uint32_t key) const;
  std::unique_ptr<CapStream> SubStream(uint32_t key, uint32_t offset);
  CapDirectory* Directory() { return m_directory.get(); }

private:
  void LoadBytes();

  std::unique_ptr<CapDirectory> m_directory;
  std::string m_fileName;
  std::vector<uint8_t> m_buffer;
  int32_t m_error = 0;
  std::unique_ptr<CapMemoryStream> m_stream;
};

// Copies `count` bytes of the cell at `key` of the table held in record
// `record`; *found tells whether the cell has a value. Returns the table's
// error (0 normally), kCapErrNoMemory when the record cannot be opened, or
// kCapErrOutOfRange for a record that is not a valid table.
int32_t ReadCapTableCell(CapabilityFile& file, uint32_t record, std::span<const int32_t> key, void* out,
                         uint32_t count, bool* found);
