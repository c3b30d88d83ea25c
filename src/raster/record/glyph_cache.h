// Glyph caches of a realized font: for each character code, where on a page
// its glyph was stored (page id, glyph-set id, number) with its size and
// origin, so that a repeated character becomes a reference. Three kinds:
// single-byte codes, double-byte codes (256 direct and 256 extra codes) and
// 16-bit codes (128 places, round robin). A cache lives with its font and
// survives pages; an entry of another page is made again.
#pragma once

#include "platform/win_types.h"

struct RBGlyphCacheEntry {
  WORD height;
  WORD width;
  DWORD pageId;
  DWORD glyphSetId;
  BYTE glyphNumber;  // 1 to 255; 0 none
  DWORD origin;      // low word x offset, high word y offset
};

class GlyphCache {
 public:
  virtual ~GlyphCache() = default;
  virtual void* SpareArray() = 0;
  virtual WORD Height(DWORD index) const = 0;
  virtual void SetHeight(DWORD index, WORD height) = 0;
  virtual WORD Width(DWORD index) const = 0;
  virtual void SetWidth(DWORD index, WORD width) = 0;
  virtual DWORD PageId(DWORD index) const = 0;
  virtual void SetPageId(DWORD index, DWORD id) = 0;
  virtual DWORD GlyphSetId(DWORD index) const = 0;
  virtual void SetGlyphSetId(DWORD index, DWORD id) = 0;
  virtual BYTE GlyphNumber(DWORD index) const = 0;
  virtual void SetGlyphNumber(DWORD index, BYTE number) = 0;
  virtual DWORD Origin(DWORD index) const = 0;
  virtual void SetOrigin(DWORD index, DWORD origin) = 0;
  // 1 and the entry's index when the code has a place, else 0.
  virtual int Find(DWORD code, DWORD* index) = 0;
  // 1 and the index of the place given to the code, 0 when none is left.
  virtual int Add(DWORD code, DWORD* index) = 0;
  virtual int IsBlank(DWORD code, BYTE charSet) const = 0;
  virtual int IsLeadByte(BYTE byte) const = 0;

  // Valid for drawing on the page: its page, a glyph number and a set.
  bool ValidFor(DWORD index, DWORD pageId) const {
    return PageId(index) == pageId && GlyphNumber(index) != 0 && GlyphSetId(index) != 0;
  }
};

// Entries in an array of N; the kinds differ in how codes find places.
template <DWORD N>
class GlyphCacheEntries : public GlyphCache {
 public:
  void* SpareArray() override { return m_spare; }
  WORD Height(DWORD i) const override { return m_entries[i].height; }
  void SetHeight(DWORD i, WORD v) override { m_entries[i].height = v; }
  WORD Width(DWORD i) const override { return m_entries[i].width; }
  void SetWidth(DWORD i, WORD v) override { m_entries[i].width = v; }
  DWORD PageId(DWORD i) const override { return m_entries[i].pageId; }
  void SetPageId(DWORD i, DWORD v) override { m_entries[i].pageId = v; }
  DWORD GlyphSetId(DWORD i) const override { return m_entries[i].glyphSetId; }
  void SetGlyphSetId(DWORD i, DWORD v) override { m_entries[i].glyphSetId = v; }
  BYTE GlyphNumber(DWORD i) const override { return m_entries[i].glyphNumber; }
  void SetGlyphNumber(DWORD i, BYTE v) override { m_entries[i].glyphNumber = v; }
  DWORD Origin(DWORD i) const override { return m_entries[i].origin; }
  void SetOrigin(DWORD i, DWORD v) override { m_entries[i].origin = v; }

 protected:
  RBGlyphCacheEntry m_entries[N] = {};
  BYTE m_spare[16] = {};
};

class SbcsGlyphCache final : public GlyphCacheEntries<256> {
 public:
  int Find(DWORD code, DWORD* index) override;
  int Add(DWORD code, DWORD* index) override { return Find(code, index); }
  int IsBlank(DWORD code, BYTE charSet) const override;
  int IsLeadByte(BYTE) const override { return 0; }
};

class DbcsGlyphCache final : public GlyphCacheEntries<512> {
 public:
  // The font's character set gives the code page of the lead-byte test.
  explicit DbcsGlyphCache(BYTE charSet) : m_charSet(charSet) {}
  int Find(DWORD code, DWORD* index) override;
  int Add(DWORD code, DWORD* index) override;
  int IsBlank(DWORD code, BYTE charSet) const override;
  int IsLeadByte(BYTE byte) const override;

 private:
  BYTE m_charSet;
  WORD m_extraCodes[256] = {};
  DWORD m_extraCount = 0;
};

class WideGlyphCache final : public GlyphCacheEntries<128> {
 public:
  int Find(DWORD code, DWORD* index) override;
  int Add(DWORD code, DWORD* index) override;
  int IsBlank(DWORD, BYTE) const override { return 0; }
  int IsLeadByte(BYTE) const override { return 0; }

 private:
  DWORD m_keys[128] = {};
  DWORD m_next = 0;
  DWORD m_used = 0;
};

// The double-byte blank of a character set (0 when it has none).
WORD RBDoubleByteBlank(BYTE charSet);
