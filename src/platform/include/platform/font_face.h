// Installed font faces for printing: the face fontconfig picks for a
// family, weight and slant, its design metrics and its glyphs rendered by
// FreeType under any 2 x 2 transform. Used by the graphics engine's font
// objects and by the software GDI's own text.
//
// A FontFace is thread-safe (one lock per face); glyph images are cached
// per transform.
#pragma once

#include "platform/win_types.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform {

struct FaceMatch {
  std::string file; // empty when no face could be found
  int index = 0;    // face index inside the file
  std::u16string family;
  bool trueType = false; // a TrueType (glyf) outline font
  bool bold = false;     // the face itself is bold (no simulation needed)
  bool italic = false;
};

// The face fontconfig picks for `family` (any installed family stands in
// for an unknown one) at `weight` (FW_ values) and slant.
FaceMatch matchFontFace(std::u16string_view family, int weight, bool italic);

// The scalable families fontconfig knows, each once, in alphabetical order
// (read once per process).
const std::vector<std::u16string>& installedFamilies();

// A glyph rendered at one transform: coverage 0..255, rows top down;
// (left, top) is the image's top-left corner relative to the glyph origin
// on the baseline, y growing downwards; advance in 1/64 device pixels.
struct GlyphImage {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  int advanceX = 0; // 26.6
  int advanceY = 0; // 26.6, y down
  std::vector<uint8_t> coverage;
};

class FontFace {
public:
  // Null when the file cannot be opened as a font.
  static std::shared_ptr<FontFace> open(const FaceMatch& match);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  const FaceMatch& match() const { return m_match; }
  int unitsPerEm() const { return m_unitsPerEm; }
  int ascender() const { return m_ascender; }   // font units, positive
  int descender() const { return m_descender; } // font units, positive
  // The OS/2 embedding bits (fsType); 0 when the table is absent.
  unsigned embedding() const { return m_embedding; }
  unsigned glyphIndex(char16_t ch) const;
  // The glyph's horizontal advance in font units (0 on a FreeType failure).
  int advanceUnits(unsigned glyph) const;
  // The glyph under the transform from font units to device pixels
  // (m11 m12 / m21 m22, y down in both spaces). Null on a FreeType failure.
  std::shared_ptr<const GlyphImage> render(unsigned glyph, const float transform[4]) const;

private:
  FontFace() = default;
  struct State;
  FaceMatch m_match;
  int m_unitsPerEm = 2048;
  int m_ascender = 0;
  int m_descender = 0;
  unsigned m_embedding = 0;
  std::unique_ptr<State> m_state;
};

} // namespace vel::platform
