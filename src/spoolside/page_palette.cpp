// The page palette in complementary pairs and the colour classes.
#include "page_palette.h"

#include "driver_block.h"

#include <cstring>

namespace vel::spool {

namespace {

constexpr DWORD kWhite = 0xFFFFFF;
constexpr DWORD kRgbMask = 0xFFFFFF;
constexpr WORD kTopIndex = 255;

struct PaletteState {
  DriverBlock* d;
  DWORD* entries; // the page data's 256 entries
};

bool stateOf(DeviceContext* dc, PaletteState* s) {
  DriverBlock* d = driverOf(dc);
  if (!d || !dc->CurrentPageData) {
    return false;
  }
  *s = PaletteState{d, dc->CurrentPageData->Palette};
  return true;
}

WORD indexOf(DWORD mark) { return static_cast<WORD>(mark & 0xFF); }

void remember(DriverBlock* d, DWORD mark) {
  d->recentColours[2] = d->recentColours[1];
  d->recentColours[1] = d->recentColours[0];
  d->recentColours[0] = mark;
}

// The recent answers first: each names the colour it was given for, and its
// pair partner the inverse. Then the index that follows the most recent one
// in its own half (colours entered one after the other, such as an image's
// palette, get neighbouring indices: k + 1 below, 254 - k above).
bool recentHit(const PaletteState& s, DWORD colour, DWORD* out) {
  for (DWORD mark : s.d->recentColours) {
    const WORD i = indexOf(mark);
    if (s.entries[i] == colour) {
      *out = kPaletteMark | i;
      return true;
    }
    if (s.entries[kTopIndex - i] == colour) {
      *out = kPaletteMark | (kTopIndex - i);
      return true;
    }
  }
  const WORD last = indexOf(s.d->recentColours[0]);
  const int next = last < kPalettePairs ? last + 1 : last - 1;
  if (next > 0 && next < kTopIndex && s.entries[next] == colour) {
    *out = kPaletteMark | static_cast<DWORD>(next);
    remember(s.d, *out);
    return true;
  }
  return false;
}

// The answers that need no search: black, white (also without a job) and
// the recent answers. Otherwise false with the palette state in *s.
bool quickAnswer(DeviceContext* dc, DWORD c, PaletteState* s, DWORD* answer) {
  if (c == 0) {
    *answer = 0;
    return true;
  }
  if (c == kWhite || !stateOf(dc, s)) {
    *answer = kWhite;
    return true;
  }
  return recentHit(*s, c, answer);
}

} // namespace

void AnalyzeColor(COLORREF colour, BYTE* blackOrWhite, BYTE* grey, BYTE* chromatic) {
  const DWORD r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  if (r == g && g == b) {
    if (r == 0 || r == 0xFF) {
      *blackOrWhite = 1;
    } else {
      *grey = 1;
    }
  } else {
    *chromatic = 1;
  }
}

LONG GetPaletteIndex(DeviceContext* dc, COLORREF colour) {
  DWORD c = colour & kRgbMask;
  PaletteState s{};
  DWORD answer = 0;
  if (quickAnswer(dc, c, &s, &answer)) {
    return static_cast<LONG>(answer);
  }
  // Only the smaller of a colour and its inverse is kept in the lower half.
  const bool inverted = c > (~c & kRgbMask);
  if (inverted) {
    c = ~c & kRgbMask;
  }
  DriverBlock* d = s.d;
  const WORD n = d->highestLowerIndex <= kPalettePairs ? d->highestLowerIndex : kPalettePairs;
  // The sorted index list holds n indices in ascending order of their colours.
  WORD lo = 0, hi = n;
  while (lo < hi) {
    const WORD mid = static_cast<WORD>(lo + (hi - lo) / 2);
    if (s.entries[d->sortedIndex[mid] & 0xFF] < c) {
      lo = static_cast<WORD>(mid + 1);
    } else {
      hi = mid;
    }
  }
  WORD index = 0;
  if (lo < n && s.entries[d->sortedIndex[lo] & 0xFF] == c) {
    index = d->sortedIndex[lo] & 0xFF;
  } else {
    if (d->colourPairs >= kPalettePairs) {
      d->paletteCollection = 0;
      return -1;
    }
    ++d->colourPairs;
    if (d->highestLowerIndex >= kPalettePairs) {
      return 0;
    }
    index = ++d->highestLowerIndex;
    std::memmove(&d->sortedIndex[lo + 1], &d->sortedIndex[lo], sizeof(WORD) * (n - lo));
    d->sortedIndex[lo] = index;
    s.entries[index] = c;
    s.entries[kTopIndex - index] = ~c & kRgbMask;
  }
  answer = kPaletteMark | (inverted ? kTopIndex - index : index);
  remember(d, answer);
  return static_cast<LONG>(answer);
}

LONG GetUsedPaletteIndex(DeviceContext* dc, COLORREF colour) {
  const DWORD c = colour & kRgbMask;
  PaletteState s{};
  DWORD answer = 0;
  if (quickAnswer(dc, c, &s, &answer)) {
    return static_cast<LONG>(answer);
  }
  for (WORD i = 0; i < kPalettePairs; ++i) {
    for (WORD at : {i, static_cast<WORD>(kTopIndex - i)}) {
      if (s.entries[at] == c) {
        answer = kPaletteMark | at;
        remember(s.d, answer);
        return static_cast<LONG>(answer);
      }
    }
  }
  return 0;
}

} // namespace vel::spool
