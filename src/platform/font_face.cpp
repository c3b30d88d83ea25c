// Installed font faces: fontconfig matching and FreeType rendering under a
// transform, for the engine's font objects and the GDI's fixed text face.
#include "platform/font_face.h"

#include "platform/strings.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace vel::platform {

namespace {

// The tests run from heavy to light, so the first match decides: 700 gives bold, 550 medium. Zero
// or less means no preference and falls through to regular, as do 301 to 499.
int fcWeightOf(int weight) {
  if (weight >= 800) return FC_WEIGHT_EXTRABOLD;
  if (weight >= 600) return FC_WEIGHT_BOLD;
  if (weight >= 500) return FC_WEIGHT_MEDIUM;
  if (weight > 0 && weight <= 300) return FC_WEIGHT_LIGHT;
  return FC_WEIGHT_REGULAR;
}

// Shared by both fontconfig users below, so only one of them loads a configuration at a time. As a
// local static it is ready even if called during static initialization.
std::mutex& matchLock() {
  static std::mutex m;
  return m;
}

} // namespace

// Fontconfig returns the closest font, not necessarily the one asked for, so family, bold and
// italic are read back from the match. If nothing can be loaded or matched, result keeps its
// defaults and its empty file makes FontFace::open return null.
FaceMatch matchFontFace(std::u16string_view family, int weight, bool italic) {
  FaceMatch result;
  std::lock_guard g(matchLock());
  // A private configuration, dropped once the file is known, so nothing of
  // fontconfig stays allocated.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) {
    return result;
  }
  FcPattern* pattern = FcPatternCreate();
  const std::string name = narrowUtf8(family);
  if (!name.empty()) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  }
  FcPatternAddInteger(pattern, FC_WEIGHT, fcWeightOf(weight));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // Both substitutions must run before FcFontMatch: they apply the configured aliases and fill in
  // the properties left unset.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult fr = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &fr);
  if (match != nullptr) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      // Strings read from match belong to it, so they are copied into result before the pattern is
      // destroyed.
      result.file = reinterpret_cast<const char*>(file);
    }
    int index = 0;
    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) {
      result.index = index;
    }
    FcChar8* fam = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch && fam != nullptr) {
      result.family = widenUtf8(reinterpret_cast<const char*>(fam));
    }
    FcChar8* format = nullptr;
    if (FcPatternGetString(match, FC_FONTFORMAT, 0, &format) == FcResultMatch && format) {
      result.trueType = std::strcmp(reinterpret_cast<const char*>(format), "TrueType") == 0;
    }
    int w = 0;
    if (FcPatternGetInteger(match, FC_WEIGHT, 0, &w) == FcResultMatch) {
      result.bold = w >= FC_WEIGHT_BOLD;
    }
    int slant = 0;
    if (FcPatternGetInteger(match, FC_SLANT, 0, &slant) == FcResultMatch) {
      // Oblique faces count as italic too.
      result.italic = slant != FC_SLANT_ROMAN;
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return result;
}

// Built once per process, so fonts installed later do not appear. A failed load is remembered as
// an empty list.
const std::vector<std::u16string>& installedFamilies() {
  static const std::vector<std::u16string> families = [] {
    std::vector<std::u16string> out;
    std::lock_guard g(matchLock());
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) {
      return out;
    }
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    if (FcFontSet* set = FcFontList(config, pattern, fields)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* fam = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch && fam != nullptr) {
          out.push_back(widenUtf8(reinterpret_cast<const char*>(fam)));
        }
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(fields);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return families;
}

// Loading a glyph changes the face's transform and slot, so the lock covers the face as well as
// the cache. Images are keyed by glyph index and the four matrix entries.
struct FontFace::State {
  std::mutex lock;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::map<std::pair<unsigned, std::array<int32_t, 4>>, std::shared_ptr<const GlyphImage>> glyphs;
};

// Returns null if any step fails. The half-built object is then destroyed, and its destructor
// frees whatever was opened, which is why failed handles are reset to null.
std::shared_ptr<FontFace> FontFace::open(const FaceMatch& match) {
  if (match.file.empty()) {
    return nullptr;
  }
  std::shared_ptr<FontFace> f(new FontFace);
  f->m_match = match;
  f->m_state = std::make_unique<State>();
  State& s = *f->m_state;
  if (FT_Init_FreeType(&s.library) != 0) {
    s.library = nullptr;
    return nullptr;
  }
  if (FT_New_Face(s.library, match.file.c_str(), match.index, &s.face) != 0) {
    s.face = nullptr;
    return nullptr;
  }
  if (!FT_IS_SCALABLE(s.face)) {
    return nullptr;
  }
  // Scaling depends on this value, so zero is replaced by 2048.
  f->m_unitsPerEm = s.face->units_per_EM > 0 ? s.face->units_per_EM : 2048;
  f->m_ascender = s.face->ascender;
  // FreeType gives depths below the baseline as negative; here -400 becomes 400.
  f->m_descender = -s.face->descender;
  if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(s.face, FT_SFNT_OS2))) {
    f->m_embedding = os2->fsType;
  }
  return f;
}

// The face goes first, because closing the library also frees the faces it still owns.
FontFace::~FontFace() {
  if (m_state) {
    if (m_state->face) {
      FT_Done_Face(m_state->face);
    }
    if (m_state->library) {
      FT_Done_FreeType(m_state->library);
    }
  }
}

// Takes one UTF-16 unit, so characters outside the basic plane cannot be looked up. Glyph 0 means
// the font has no such character.
unsigned FontFace::glyphIndex(char16_t ch) const {
  std::lock_guard g(m_state->lock);
  return FT_Get_Char_Index(m_state->face, ch);
}

// Loads without scaling, so the result is in font units: 1024 in a 2048-unit font is half an em. A
// glyph that fails to load counts as 0.
int FontFace::advanceUnits(unsigned glyph) const {
  std::lock_guard g(m_state->lock);
  FT_Set_Transform(m_state->face, nullptr, nullptr);
  if (FT_Load_Glyph(m_state->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) {
    return 0;
  }
  return static_cast<int>(m_state->face->glyph->advance.x);
}

std::shared_ptr<const GlyphImage> FontFace::render(unsigned glyph, const float t[4]) const {
  // The transform in 16.16 keyed exactly as FreeType sees it.
  std::array<int32_t, 4> key{};
  for (int i = 0; i < 4; ++i) {
    // For 16 pixels per em and 2048 units, t is 16/2048, giving 16 * 65536 / 64 = 16384. That is
    // 0.25 in 16.16, which shrinks the 64-pixel outline to 16. Rounding lets nearly equal
    // transforms share an image.
    key[i] = static_cast<int32_t>(std::lround(double{t[i]} * m_unitsPerEm * 65536.0 / 64.0));
  }
  std::lock_guard g(m_state->lock);
  if (auto it = m_state->glyphs.find({glyph, key}); it != m_state->glyphs.end()) {
    return it->second;
  }
  // Transforms come from documents: the cache starts afresh when it holds
  // many images instead of growing with every size and angle asked for.
  constexpr size_t kMostGlyphs = 4096;
  if (m_state->glyphs.size() >= kMostGlyphs) {
    // Images already handed out stay valid, since callers hold shared pointers.
    m_state->glyphs.clear();
  }
  FT_Face face = m_state->face;
  // Outlines are loaded at 64 pixels per em and the transform carries the
  // rest (font units to pixels times upem / 64). FreeType's y axis points
  // up, ours down: conjugate by the flip.
  if (FT_Set_Pixel_Sizes(face, 0, 64) != 0) {
    return nullptr;
  }
  FT_Matrix m;
  m.xx = key[0];
  // Flipping y before and after the transform changes the sign of the mixed terms only.
  m.xy = -key[2];
  m.yx = -key[1];
  m.yy = key[3];
  FT_Set_Transform(face, &m, nullptr);
  const FT_Error err = FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_RENDER);
  // Reset before the error check, so a failed load does not leave its matrix on the face.
  FT_Set_Transform(face, nullptr, nullptr);
  // Failures are not cached, so the next request tries again.
  if (err != 0) {
    return nullptr;
  }
  auto img = std::make_shared<GlyphImage>();
  const FT_GlyphSlot slot = face->glyph;
  img->left = slot->bitmap_left;
  // FreeType counts up from the baseline: a top row 20 pixels above it becomes -20.
  img->top = -slot->bitmap_top;
  // Advances are in 64ths of a pixel after the transform, so 640 means 10 pixels.
  img->advanceX = static_cast<int>(slot->advance.x);
  img->advanceY = static_cast<int>(-slot->advance.y);
  if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
    img->width = static_cast<int>(slot->bitmap.width);
    img->rows = static_cast<int>(slot->bitmap.rows);
    img->coverage.resize(static_cast<size_t>(img->width) * img->rows);
    for (int y = 0; y < img->rows; ++y) {
      // The pitch can exceed the width, so rows are copied singly to leave the padding out.
      const uint8_t* src = slot->bitmap.buffer + static_cast<ptrdiff_t>(y) * slot->bitmap.pitch;
      std::memcpy(img->coverage.data() + static_cast<size_t>(y) * img->width, src, img->width);
    }
  }
  m_state->glyphs.emplace(std::make_pair(glyph, key), img);
  return img;
}

} // namespace vel::platform
