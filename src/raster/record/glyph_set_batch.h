// The glyph-set batch of a recording page: glyph bitmaps gathered into one
// RplGlyphSet spool object (up to 255 glyphs, within the page's chunk
// limit), written when it is full and when the page ends. The display list
// references a glyph by the set's object id and its number.
#pragma once

#include "platform/win_types.h"
#include "raster/host_callbacks.h"

class RBPage;

// RplGlyphSet: object header, glyph count, the bit offset of each glyph,
// then per glyph {WORD height, WORD width} and its rows (1 bit per pixel,
// most significant first, rows padded to 4 bytes).
inline constexpr DWORD kRplGlyphSetCountOffset = 12;
inline constexpr DWORD kRplGlyphSetOffsetsOffset = 14;
inline constexpr DWORD kRplGlyphSetHeaderSize = 14;
inline constexpr DWORD kRplGlyphHeaderSize = 4;
inline constexpr WORD kGlyphSetMaxGlyphs = 255;

// Bytes of a glyph's rows.
inline constexpr DWORD RBGlyphRowBytes(DWORD width) { return ((width + 31) / 32) * 4; }
inline constexpr DWORD RBGlyphBitBytes(DWORD width, DWORD height) { return height * RBGlyphRowBytes(width); }

struct RBGlyphSize {
  DWORD width;
  DWORD height;
};

class GlyphSetBatch {
 public:
  explicit GlyphSetBatch(RBPage* page);
  // Frees the glyph memory held; writes nothing (Close writes).
  ~GlyphSetBatch();
  GlyphSetBatch(const GlyphSetBatch&) = delete;
  GlyphSetBatch& operator=(const GlyphSetBatch&) = delete;

  // Frees every glyph held (last first) and starts a new, empty set.
  void Reset();
  // At the end of the page: writes the glyphs held when the page has no
  // failure, then resets.
  void Close();
  // Takes the glyph's host block (the batch frees it from now on) and
  // returns its number in the set (1-based). A full batch, or one that the
  // glyph's bits would take past the chunk limit, is written and restarted
  // first; an empty batch always takes the glyph. 0 when the glyph alone
  // cannot be a set (its record would pass 16-bit sizes): the block then
  // stays the caller's.
  BYTE AddGlyph(RBPAHandle memory, BYTE* bits, RBGlyphSize size);
  // Writes the set through the page's spool writer; the first failed piece
  // ends the writing (the page's status says why).
  void Write();
  // The object id of the set being built; taken from the page when its
  // first glyph comes, 0 before.
  DWORD Id() const { return m_id; }
  WORD Count() const { return m_count; }
  // The rows of a glyph still in the batch; null for another number.
  BYTE* GlyphBits(BYTE glyph) const;

 private:
  struct Entry {
    WORD height;
    WORD width;
    RBPAHandle memory;
    BYTE* bits;
  };

  RBPage* m_page;
  // 14 plus 4 + bit bytes per glyph held; the offset table is not counted.
  DWORD m_size = kRplGlyphSetHeaderSize;
  DWORD m_id = 0;
  WORD m_count = 0;
  WORD m_offsets[256] = {};
  Entry m_entries[256] = {};
  WORD m_limit;
};
