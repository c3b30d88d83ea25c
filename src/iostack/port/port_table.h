// The shared table of one parallel port: which processes hold the port's
// device, with the modes in force. 36-byte entries packed from the start of
// a 4,096-byte page. Every read is checked against the page; a damaged table
// makes the operation fail. Private to velport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vel::port {

struct PortTableEntry {
  uint32_t device;      // device handle, valid in the owning process
  uint32_t portMutex;   // handle of the port mutex, valid in the owning process
  uint32_t hasNext;     // non-zero when another entry follows
  uint32_t processId;   // 0 = none
  uint32_t portIndex;   // 0..3
  uint32_t nextOffset;  // offset of the following entry from the page start
  uint32_t size;        // 36
  uint32_t inputMode;
  uint32_t outputMode;
};
static_assert(sizeof(PortTableEntry) == 36);
static_assert(offsetof(PortTableEntry, processId) == 12);
static_assert(offsetof(PortTableEntry, nextOffset) == 20);
static_assert(offsetof(PortTableEntry, size) == 24);
static_assert(offsetof(PortTableEntry, outputMode) == 32);

inline constexpr size_t kPortTableBytes = 4096;
inline constexpr size_t kPortEntrySize = sizeof(PortTableEntry);
inline constexpr size_t kMaxPortEntries = kPortTableBytes / kPortEntrySize;  // 113

class PortTable {
public:
  explicit PortTable(std::span<uint8_t> page) : m_page(page) {}

  // Number of entries; nothing when the table is damaged.
  std::optional<size_t> count() const;
  bool read(size_t index, PortTableEntry& out) const;
  // Appends after the last entry (filling size, offsets and flags); false
  // when the table is full or damaged.
  bool append(PortTableEntry entry);
  // Removes an entry and moves the later ones down.
  bool remove(size_t index);
  // Index of the entry of that process and device, or nothing.
  std::optional<size_t> find(uint32_t processId, uint32_t device) const;

private:
  void write(size_t index, const PortTableEntry& entry);
  std::span<uint8_t> m_page;
};

} // namespace vel::port
