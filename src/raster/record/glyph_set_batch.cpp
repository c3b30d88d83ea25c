// The glyph-set batch: glyphs of a page gathered and spooled as RplGlyphSet
// records through the page's spool writer.
#include "record/glyph_set_batch.h"

#include <cstring>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "record/recording_page.h"

namespace {

// A set of one glyph must still have 16-bit sizes.
constexpr DWORD kMaxGlyphBitBytes =
    raster::kObjMaxSize - kRplGlyphSetHeaderSize - 2 - kRplGlyphHeaderSize;

}  // namespace

GlyphSetBatch::GlyphSetBatch(RBPage* page) : m_page(page), m_limit(page->ChunkLimit()) { Reset(); }

// Reset frees through the page's callbacks, so the page has to outlive the batch.
GlyphSetBatch::~GlyphSetBatch() { Reset(); }

void GlyphSetBatch::Reset() {
  const RBPACallbackTable& cb = m_page->callbacks();
  void* host = m_page->HostContext();
  for (WORD i = m_count; i-- > 0;) {
    Entry& e = m_entries[i];
    if (e.memory != 0) {
      cb.RBPAGlobalUnLock(host, e.memory);
      cb.RBPAGlobalFree(host, e.memory, nullptr);
    }
  }
  // The id is taken with the first glyph, so an empty set uses none.
  m_id = 0;
  m_size = kRplGlyphSetHeaderSize;
  m_count = 0;
  std::memset(m_offsets, 0, sizeof m_offsets);
  std::memset(m_entries, 0, sizeof m_entries);
}

void GlyphSetBatch::Close() {
  if (m_count != 0 && m_page->status() == 0) Write();
  Reset();
}

BYTE GlyphSetBatch::AddGlyph(RBPAHandle memory, BYTE* bits, RBGlyphSize size) {
  // Tested before the byte count is formed: with 16-bit sizes the product is at most 65535 * 8192,
  // which fits 32 bits, and the entry can hold both sizes as words.
  if (size.width > 0xFFFF || size.height > 0xFFFF) return 0;
  const DWORD b = RBGlyphBitBytes(size.width, size.height);
  if (b > kMaxGlyphBitBytes) return 0;
  // With a limit of 100, a glyph of 64 bit bytes brings m_size to 14 + 4 + 64 = 82. Another 8
  // bytes still fit (90); another 64 (146) cause the set to be written first.
  if (m_count == kGlyphSetMaxGlyphs || (m_count != 0 && m_size + b > m_limit)) {
    Write();
    Reset();
  }
  // Comes after the restart above, so a glyph that opens a new set also gives it a new id.
  if (m_count == 0) m_id = m_page->NextObjectId();
  // Offsets count bit bytes only; a reader adds 4 for each glyph header up to its glyph. The slot
  // after the last glyph holds where the next one will start.
  m_offsets[m_count + 1] = static_cast<WORD>(m_offsets[m_count] + b);
  m_entries[m_count] = Entry{static_cast<WORD>(size.height), static_cast<WORD>(size.width), memory, bits};
  m_size += b + kRplGlyphHeaderSize;
  return static_cast<BYTE>(++m_count);
}

void GlyphSetBatch::Write() {
  if (m_count == 0) return;
  BYTE header[kRplGlyphSetHeaderSize];
  vel::storeLE32(header + raster::kObjIdOffset, m_id);
  vel::storeLE16(header + raster::kObjTypeOffset, kRplGlyphSet);
  vel::storeLE16(header + raster::kObjBandOffset, m_page->BandCount());
  // m_size leaves out the offset table, so 2 bytes per glyph are added: one glyph of 200 bit bytes
  // gives 218 + 2 = 220.
  vel::storeLE32(header + raster::kObjSizeOffset, m_size + 2u * m_count);
  vel::storeLE16(header + kRplGlyphSetCountOffset, m_count);
  // Only the header is passed with true; the offset table, glyph headers and rows follow with
  // false as further pieces of the same object.
  if (m_page->WriteObject(true, header, sizeof header) == 0) return;
  BYTE offsets[2 * kGlyphSetMaxGlyphs];
  for (WORD i = 0; i < m_count; ++i) vel::storeLE16(offsets + 2 * i, m_offsets[i]);
  if (m_page->WriteObject(false, offsets, static_cast<WORD>(2 * m_count)) == 0) return;
  for (WORD i = 0; i < m_count; ++i) {
    const Entry& e = m_entries[i];
    BYTE glyphHeader[kRplGlyphHeaderSize];
    vel::storeLE16(glyphHeader, e.height);
    vel::storeLE16(glyphHeader + 2, e.width);
    if (m_page->WriteObject(false, glyphHeader, sizeof glyphHeader) == 0) return;
    const DWORD bytes = RBGlyphBitBytes(e.width, e.height);
    if (m_page->WriteObject(false, e.bits, static_cast<WORD>(bytes)) == 0) return;
  }
}

BYTE* GlyphSetBatch::GlyphBits(BYTE glyph) const {
  if (glyph == 0 || glyph > m_count) return nullptr;
  return m_entries[glyph - 1].bits;
}
