// The three glyph caches: how a character code finds its entry.
#include "record/glyph_cache.h"

#include "platform/strings.h"

namespace {

constexpr DWORD kDirectCodes = 256;
// Has to equal the entry and key array sizes of WideGlyphCache, since Add wraps m_next at this
// number.
constexpr DWORD kWidePlaces = 128;

// The code page of a double-byte character set.
UINT codePageOf(BYTE charSet) {
  switch (charSet) {
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    default: return 0;
  }
}

}  // namespace

WORD RBDoubleByteBlank(BYTE charSet) {
  switch (charSet) {
    case 128: return 0x8140;
    case 129:
    case 134: return 0xA1A1;
    case 136: return 0xA140;
    default: return 0;
  }
}

int SbcsGlyphCache::Find(DWORD code, DWORD* index) {
  *index = code & 0xFF;
  return 1;
}

int SbcsGlyphCache::IsBlank(DWORD code, BYTE) const { return code == 10 || code == 32; }

int DbcsGlyphCache::Find(DWORD code, DWORD* index) {
  if (code < kDirectCodes) {
    *index = code;
    return 1;
  }
  // Extra codes lie in the order they were added, after the direct ones: the third one added, at i
  // = 2, has index 258.
  for (DWORD i = 0; i < m_extraCount; ++i) {
    if (m_extraCodes[i] == code) {
      *index = kDirectCodes + i;
      return 1;
    }
  }
  return 0;
}

int DbcsGlyphCache::Add(DWORD code, DWORD* index) {
  if (code < kDirectCodes) {
    *index = code;
    return 1;
  }
  // Places are not given up again, so the 257th extra code is refused. Add does not look for the
  // code first.
  if (m_extraCount == 256) return 0;
  m_extraCodes[m_extraCount] = static_cast<WORD>(code);
  *index = kDirectCodes + m_extraCount++;
  return 1;
}

int DbcsGlyphCache::IsBlank(DWORD code, BYTE charSet) const {
  if (code == 10 || code == 32) return 1;
  const WORD blank = RBDoubleByteBlank(charSet);
  return code > 255 && blank != 0 && code == blank;
}

int DbcsGlyphCache::IsLeadByte(BYTE byte) const {
  // The lead bytes of the font's own code page: the system's code page
  // (1252 here) has none.
  return IsDBCSLeadByteEx(codePageOf(m_charSet), byte) ? 1 : 0;
}

int WideGlyphCache::Find(DWORD code, DWORD* index) {
  // Only the first m_used places hold keys; without this bound, code 0 would match the zeroed key
  // of an unused place.
  for (DWORD i = 0; i < m_used; ++i) {
    if (m_keys[i] == code) {
      *index = i;
      return 1;
    }
  }
  return 0;
}

int WideGlyphCache::Add(DWORD code, DWORD* index) {
  // Round robin: with all 128 places in use, the next code takes the oldest place, and the code
  // held there is no longer found.
  const DWORD place = m_next;
  m_next = (m_next + 1) % kWidePlaces;
  if (m_used < kWidePlaces) ++m_used;
  m_keys[place] = code;
  // Clears the glyph of a replaced code: number 0 makes ValidFor fail until the new glyph is
  // stored.
  m_entries[place] = RBGlyphCacheEntry{};
  *index = place;
  return 1;
}
