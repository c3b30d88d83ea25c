// Text of the software GDI: one fixed font family through fontconfig and
// FreeType, glyph caching, TextOut, ExtTextOut, DrawText and the metrics.
#include "gdi_internal.h"
#include "platform/font_face.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <string>
#include <unordered_map>

namespace vel::platform::gdi {

namespace {

// The family every font draws with, so metrics are the same everywhere.
constexpr const char16_t* kFamily = u"DejaVu Sans Mono";
// Pixel sizes outside this range are clamped.
constexpr int kMinEm = 4;
constexpr int kMaxEm = 200;

// One rendered glyph. left and top lead from the pen position on the baseline to the bitmap's
// top-left corner, with top counted upwards. coverage holds width * rows bytes, one per pixel,
// with no padding between rows.
struct Glyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  int advance = 0;
  std::vector<uint8_t> coverage;
};

// Loads faces and glyphs on demand and keeps them for later calls. The methods do not lock by
// themselves: a caller takes `lock` first and holds it for as long as it uses a face or glyph
// pointer it got back.
class TextEngine {
public:
  static TextEngine& instance() {
    static TextEngine* engine = new TextEngine; // lives to the end of the process
    return *engine;
  }

  // Not recursive, so code holding it must not call metricsOf, advanceOf or drawGlyphs, which take
  // it themselves.
  std::mutex lock;

  // The path is looked up once for each weight. An empty result is not remembered as such, so the
  // next call looks again.
  std::string fontPath(bool bold) {
    auto& p = bold ? m_boldPath : m_regularPath;
    if (p.empty()) {
      p = matchFontFace(kFamily, bold ? FW_BOLD : FW_NORMAL, false).file;
    }
    return p;
  }

  // The face at `em` pixels, or null when no font can be loaded.
  FT_Face face(bool bold, int em) {
    // Bit 0 is the weight and the em starts at bit 1: 12 pixels gives 24 for regular and 25 for
    // bold.
    const int key = (bold ? 1 : 0) | (em << 1);
    if (auto it = m_faces.find(key); it != m_faces.end()) {
      return it->second;
    }
    // The library is started on first use. The pointer goes back to null on failure, so a later
    // call tries again instead of working with a half-made library.
    if (m_library == nullptr && FT_Init_FreeType(&m_library) != 0) {
      m_library = nullptr;
      return nullptr;
    }
    const std::string path = fontPath(bold);
    FT_Face f = nullptr;
    // A failure is not entered in m_faces, so each later request for this key tries to open the
    // file again.
    if (path.empty() || FT_New_Face(m_library, path.c_str(), 0, &f) != 0) {
      return nullptr;
    }
    // Every weight and size pair has its own FT_Face, so the size is set once here and a cached
    // face can be used without setting it again.
    FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(em));
    m_faces.emplace(key, f);
    return f;
  }

  // Em size in pixels for a LOGFONT height: negative is the character
  // height, positive the cell height, 0 the default.
  int emOf(const LOGFONTW& lf) {
    // The result is always within kMinEm to kMaxEm, which also bounds the number of faces and
    // glyph sizes the caches can hold.
    LONG h = lf.lfHeight;
    if (h == 0) {
      h = defaultLogFont().lfHeight;
    }
    int em;
    if (h < 0) {
      em = -h;
    } else {
      // The 12 pixels only serve to get at a face: ascender, descender and units_per_EM are in
      // font units and do not depend on the size. The weight test must match isBold, so that the
      // height is worked out from the face that will draw.
      FT_Face f = face(lf.lfWeight >= FW_SEMIBOLD, 12);
      // FreeType's descender is negative below the baseline, so the subtraction adds the two
      // extents. Without a face, cell and upem are both 1 and the em becomes the height itself.
      const int cell = f ? f->ascender - f->descender : 1;
      const int upem = f ? f->units_per_EM : 1;
      // Scales the cell height to the em, rounded to nearest. With 1000 units per em and a cell of
      // 1200, a height of 16 gives (16000 + 600) / 1200 = 13. The product is 64 bits wide so a
      // large height cannot overflow it.
      em = static_cast<int>((int64_t{h} * upem + cell / 2) / cell);
    }
    return std::clamp(em, kMinEm, kMaxEm);
  }

  // The glyph from the cache, rendered on first use, or null when there is no face. The pointer
  // stays valid as the cache grows, because an unordered_map does not move its elements on a
  // rehash and nothing here erases them.
  const Glyph* glyph(bool bold, int em, char16_t ch) {
    // The character takes the low 16 bits, the em starts at bit 16 and the weight is bit 40. An em
    // from emOf is at most 200, so the fields cannot overlap.
    const uint64_t key = (uint64_t{bold} << 40) | (uint64_t(em) << 16) | ch;
    if (auto it = m_glyphs.find(key); it != m_glyphs.end()) {
      return &it->second;
    }
    FT_Face f = face(bold, em);
    if (f == nullptr) {
      return nullptr;
    }
    Glyph g;
    // When loading fails, the glyph stays all zero and is cached like that: it draws nothing,
    // advances by nothing and is not tried again. Each UTF-16 unit is looked up alone, so the
    // halves of a surrogate pair are two separate lookups.
    if (FT_Load_Char(f, ch, FT_LOAD_RENDER) == 0) {
      const FT_GlyphSlot slot = f->glyph;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.width = static_cast<int>(slot->bitmap.width);
      g.rows = static_cast<int>(slot->bitmap.rows);
      // FreeType gives the advance in 64ths of a pixel; adding 32 rounds to the nearest pixel. 540
      // (8.44 pixels) becomes 572 >> 6 = 8.
      g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
      if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y) {
          // pitch is the distance in bytes between rows and can differ from the width, so rows are
          // copied one at a time into the packed buffer.
          const uint8_t* src = slot->bitmap.buffer + static_cast<ptrdiff_t>(y) * slot->bitmap.pitch;
          std::copy(src, src + g.width, g.coverage.begin() + static_cast<ptrdiff_t>(y) * g.width);
        }
      } else {
        // Only 8-bit coverage is kept. For another pixel mode the size is zeroed to match the
        // empty buffer, so blendCoverage reads nothing, while the advance still moves the pen.
        g.width = g.rows = 0;
      }
    }
    return &m_glyphs.emplace(key, std::move(g)).first->second;
  }

private:
  FT_Library m_library = nullptr;
  std::string m_regularPath;
  std::string m_boldPath;
  std::map<int, FT_Face> m_faces;
  std::unordered_map<uint64_t, Glyph> m_glyphs;
};

// Fonts have just two weights here: 600 and above draw with the bold face, everything below with
// the regular one.
bool isBold(const LOGFONTW& lf) { return lf.lfWeight >= FW_SEMIBOLD; }

// The left end and the baseline of a run `width` long drawn at (x, y) by
// the DC's text alignment.
template <typename T>
void alignRun(UINT align, T x, T y, T width, T ascent, T descent, T* left, T* baseline) {
  // TA_CENTER includes the bit of TA_RIGHT, so the whole field is compared, not single bits. At x
  // = 100 with a width of 40, the run starts at 80 when centred and at 60 when right aligned.
  switch (align & TA_CENTER) {
  case TA_CENTER: *left = x - width / 2; break;
  case TA_RIGHT: *left = x - width; break;
  default: *left = x; break;
  }
  // TA_BASELINE includes the bit of TA_BOTTOM, so it has to be tested first, or baseline text
  // would be taken for bottom aligned.
  if ((align & TA_BASELINE) == TA_BASELINE) {
    *baseline = y;
  } else if (align & TA_BOTTOM) {
    *baseline = y - descent;
  } else {
    *baseline = y + ascent;
  }
}

// Paints a glyph's coverage (rows top down) with its top-left corner at
// (x, y) inside `area` and the clip region of `st`: blended on 32-bit
// surfaces, set where the coverage reaches half on 1-bit ones.
void blendCoverage(Surface& s, const uint8_t* coverage, int width, int rows, int x, int y, const RECT& area,
                   uint32_t fg, const DcState& st) {
  // The colour is split as 0xRRGGBB. These parts matter only for blending; the 1-bit path writes
  // fg as it is.
  const uint32_t fr = (fg >> 16) & 0xFF, fgc = (fg >> 8) & 0xFF, fb = fg & 0xFF;
  for (int yy = 0; yy < rows; ++yy) {
    const int py = y + yy;
    if (py < area.top || py >= area.bottom) {
      continue;
    }
    for (int xx = 0; xx < width; ++xx) {
      const int px = x + xx;
      if (px < area.left || px >= area.right) {
        continue;
      }
      const uint32_t a = coverage[static_cast<size_t>(yy) * width + xx];
      // Uncovered pixels are dropped before the clip region is asked, so the region is searched
      // only for pixels that would change.
      if (a == 0 || !inClipRects(st, px, py)) {
        continue;
      }
      if (s.bitsPerPixel == 1) {
        if (a >= 128) {
          s.put(px, py, fg);
        }
        continue;
      }
      const uint32_t d = s.get(px, py);
      // Weighted mean of the old and new channel, with 127 added to round to nearest. Coverage 0
      // keeps `from` and 255 gives exactly `to`; from 0 to 255 at coverage 128 gives (32640 + 127)
      // / 255 = 128.
      auto mix = [a](uint32_t from, uint32_t to) { return (from * (255 - a) + to * a + 127) / 255; };
      s.put(px, py, (mix((d >> 16) & 0xFF, fr) << 16) | (mix((d >> 8) & 0xFF, fgc) << 8) | mix(d & 0xFF, fb));
    }
  }
}

} // namespace

// Stands in when a DC's font handle finds no font, and supplies the height for a LOGFONT whose
// height is 0. Its own height must stay nonzero, since emOf and scaleOf take it without another
// check.
const LOGFONTW& defaultLogFont() {
  static const LOGFONTW font = [] {
    LOGFONTW lf{};
    lf.lfHeight = 16;
    lf.lfWeight = FW_NORMAL;
    const char16_t name[] = u"System";
    // std::end lies past the array's terminating zero, so the zero is copied too.
    std::copy(std::begin(name), std::end(name), lf.lfFaceName);
    return lf;
  }();
  return font;
}

// Returns a copy, so callers can go on using it whatever later happens to the font object.
LOGFONTW logFontOf(const DcObject& dc) {
  auto f = find<FontObject>(dc.state.font, Kind::Font);
  return f ? f->logFont : defaultLogFont();
}

// Metrics in whole pixels for the fixed family. The em comes first, since it selects both the face
// and the 'x' whose advance serves as the average width.
FontMetrics metricsOf(const LOGFONTW& lf) {
  auto& e = TextEngine::instance();
  std::lock_guard g(e.lock);
  const int em = e.emOf(lf);
  FontMetrics m;
  FT_Face f = e.face(isBold(lf), em);
  if (f == nullptr) {
    // No font on the machine: plausible metrics so layout still works.
    m.ascent = em;
    m.descent = em / 4;
    m.height = m.ascent + m.descent;
    // Six tenths of the em, rounded: an em of 16 gives (96 + 5) / 10 = 10.
    m.averageWidth = m.maxWidth = (em * 6 + 5) / 10;
    return m;
  }
  // The sizes are in 64ths of a pixel and are rounded up, so no partly covered row falls outside
  // the cell. An ascender of 950 (14.84 pixels) gives 15.
  m.ascent = static_cast<int>((f->size->metrics.ascender + 63) >> 6);
  // FreeType's descender is negative; it is negated so that descent is a positive distance below
  // the baseline.
  m.descent = static_cast<int>((-f->size->metrics.descender + 63) >> 6);
  m.height = m.ascent + m.descent;
  // The part of the cell height beyond the em, held at 0 when rounding or the font makes the cell
  // smaller than the em.
  m.internalLeading = std::max(0, m.height - em);
  const Glyph* x = e.glyph(isBold(lf), em, u'x');
  m.averageWidth = x ? x->advance : em / 2;
  m.maxWidth = static_cast<int>((f->size->metrics.max_advance + 63) >> 6);
  return m;
}

// Takes and releases the engine's lock for each character, so it must be called without the lock
// held. Gives 0 when no face can be loaded.
int advanceOf(const LOGFONTW& lf, char16_t ch) {
  auto& e = TextEngine::instance();
  std::lock_guard g(e.lock);
  const Glyph* gl = e.glyph(isBold(lf), e.emOf(lf), ch);
  return gl ? gl->advance : 0;
}

// x, baseline and area are device pixels; the caller has already added the viewport. The engine
// stays locked for the whole run because the glyph pointers are used throughout.
void drawGlyphs(DcObject& dc, const LOGFONTW& lf, int x, int baseline, std::u16string_view text,
                const std::vector<int>& advances, const RECT& area, COLORREF color) {
  if (!dc.surface) {
    return;
  }
  Surface& s = *dc.surface;
  const uint32_t fg = pixelOf(color, s.bitsPerPixel);
  auto& e = TextEngine::instance();
  std::lock_guard g(e.lock);
  const int em = e.emOf(lf);
  const bool bold = isBold(lf);
  int pen = x;
  for (size_t i = 0; i < text.size(); ++i) {
    const Glyph* gl = e.glyph(bold, em, text[i]);
    // Null means there is no face at all, so the remaining characters would fail too and the
    // underline is left out with them. A single glyph that failed to load comes back empty instead
    // and the run goes on.
    if (gl == nullptr) {
      return;
    }
    // top counts upwards, so it is subtracted: with the baseline at 100 and a top of 9, the first
    // row lands on 91.
    blendCoverage(s, gl->coverage.data(), gl->width, gl->rows, pen + gl->left, baseline - gl->top, area, fg,
                  dc.state);
    // An advance given by the caller wins over the glyph's own, so drawing keeps to the spacing
    // that was measured. Characters past the end of `advances` use the glyph's.
    pen += i < advances.size() ? advances[i] : gl->advance;
  }
  // The line lies one pixel below the baseline and reaches from the start of the run to where the
  // pen stopped, so it also spans the gaps that wide advances leave.
  if (lf.lfUnderline) {
    const int uy = baseline + 1;
    if (uy >= area.top && uy < area.bottom) {
      for (int px = std::max<int>(x, area.left); px < std::min<int>(pen, area.right); ++px) {
        s.put(px, uy, fg);
      }
    }
  }
}

namespace {

// Faces of printer text by LOGFONT face, weight and slant (null: none).
std::shared_ptr<FontFace> faceFor(const LOGFONTW& lf) {
  // Names come from documents: any number of them stand for the few faces
  // installed. Faces are shared by the file they open, and the table of
  // names is started afresh when it holds many, so it cannot grow without
  // bound (faces in use live on with their users).
  constexpr size_t kMostNames = 256;
  // Guards both tables and stays held while a font is matched and opened, so two threads asking
  // for the same new name do not open it twice.
  static std::mutex lock;
  static std::map<std::u16string, std::shared_ptr<FontFace>> faces;
  static std::map<std::tuple<std::string, int, bool, bool>, std::shared_ptr<FontFace>> byFile;
  // A name that fills the whole array has no terminating zero, so the scan is bounded by
  // LF_FACESIZE.
  size_t length = 0;
  while (length < LF_FACESIZE && lf.lfFaceName[length] != 0) {
    ++length;
  }
  std::u16string name(lf.lfFaceName, length);
  const bool bold = isBold(lf), italic = lf.lfItalic != 0;
  std::u16string key = name;
  // ASCII letters are folded so that spellings differing in case share one entry. The match below
  // still gets the name as written.
  for (char16_t& c : key) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  // Weight and slant are part of the key: bold upright Arial becomes "arial|bu".
  key += bold ? u"|b" : u"|r";
  key += italic ? u"i" : u"u";
  std::lock_guard g(lock);
  if (auto it = faces.find(key); it != faces.end()) {
    return it->second;
  }
  const FaceMatch match = matchFontFace(name, bold ? FW_BOLD : FW_NORMAL, italic);
  std::shared_ptr<FontFace> face;
  if (!match.file.empty()) {
    // The key is what the match found, not what was asked for, so different names that lead to the
    // same file, index and style share one open face.
    auto& shared = byFile[{match.file, match.index, match.bold, match.italic}];
    if (!shared) {
      shared = FontFace::open(match);
    }
    face = shared;
  }
  // Only the names are dropped. byFile keeps the open faces, so a name that returns is matched
  // again but finds its file already open.
  if (faces.size() >= kMostNames) {
    faces.clear();
  }
  // A null face is stored as well, so a name with no font is not matched again until the table is
  // cleared.
  faces.emplace(key, face);
  return face;
}

// Logical metrics of printer text: the em, ascent and descent in logical
// units, and the scale from font units.
struct FaceScale {
  double em = 0;
  double ascent = 0;
  double descent = 0;
  double scale = 0;
};

// The largest em a printer font may have, in logical units (the world
// transform brings design-unit heights down to device pixels).
constexpr double kMaxFaceEm = 1 << 20;
// The largest em a glyph is rendered at, in device pixels.
constexpr double kMaxDeviceEm = 8192;

// The scale is derived after the clamp, so ascent and descent always fit the em in use. With 1000
// units per em, ascender 900, descender 300 and height 24, the em is 20, the scale 0.02, the
// ascent 18 and the descent 6.
FaceScale scaleOf(const FontFace& face, const LOGFONTW& lf) {
  FaceScale f;
  const double upem = face.unitsPerEm();
  // descender() is a positive distance here, unlike FreeType's field, so the two are added. The
  // lower bound of 1 keeps the division below from dividing by zero.
  const double cell = std::max(1, face.ascender() + face.descender());
  LONG h = lf.lfHeight != 0 ? lf.lfHeight : defaultLogFont().lfHeight;
  // A negative height is the em itself, a positive one the cell height. The value becomes a double
  // before it is negated, because the smallest LONG has no positive counterpart.
  f.em = h < 0 ? -static_cast<double>(h) : static_cast<double>(h) * upem / cell;
  f.em = std::clamp(f.em, 1.0, kMaxFaceEm);
  f.scale = f.em / upem;
  f.ascent = face.ascender() * f.scale;
  f.descent = face.descender() * f.scale;
  return f;
}

// The faces a printer offers: the stand-in's configuration of the printer,
// else every installed family. Empty for an unknown printer.
std::vector<std::u16string> printerFaceNames(const std::u16string& printerName) {
  HANDLE printer = nullptr;
  if (printerName.empty() || !OpenPrinterW(printerName.c_str(), &printer, nullptr)) {
    return {};
  }
  DWORD type = 0, needed = 0;
  std::vector<BYTE> value;
  // The first call passes no buffer and is expected to fail with ERROR_MORE_DATA, which gives the
  // size and type; the second call reads the value.
  if (GetPrinterDataW(printer, u"VelInstalledFaces", &type, nullptr, 0, &needed) == ERROR_MORE_DATA &&
      type == REG_MULTI_SZ) {
    value.resize(needed);
    if (GetPrinterDataW(printer, u"VelInstalledFaces", &type, value.data(), needed, &needed) != ERROR_SUCCESS) {
      value.clear();
    }
  }
  ClosePrinter(printer);
  // A missing value, one of another type and one whose read failed all end here, and the installed
  // families are offered instead.
  if (type != REG_MULTI_SZ || value.empty()) {
    return installedFamilies();
  }
  std::vector<std::u16string> faces;
  std::u16string cur;
  // The value is a run of little-endian UTF-16 strings, each ended by a zero. Bytes are joined in
  // pairs, so 41 00 is 'A', and an odd last byte is ignored.
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
    if (c == 0) {
      // The extra zero that closes the list reads as an empty string and must not become a face
      // name.
      if (!cur.empty()) {
        faces.push_back(cur);
      }
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Keeps a last name that has no terminating zero.
  if (!cur.empty()) {
    faces.push_back(cur);
  }
  return faces;
}

// A negative count means the text ends at its zero; a null pointer gives an empty view whatever
// the count. The view only points into the caller's text, which must outlive it.
std::u16string_view viewOf(LPCWSTR text, int count) {
  if (text == nullptr) {
    return {};
  }
  if (count < 0) {
    return std::u16string_view(text);
  }
  return std::u16string_view(text, static_cast<size_t>(count));
}

// The plain sum of the single advances, without kerning, so the widths of two parts add up to the
// width of the whole. DrawTextW relies on this to place the prefix underline.
int widthOf(const LOGFONTW& lf, std::u16string_view text) {
  int w = 0;
  for (char16_t c : text) {
    w += advanceOf(lf, c);
  }
  return w;
}

// Draws one run at logical (x, y) by the DC's alignment; `opaqueRect`
// (logical, may be null) is filled with the background first, `clipRect`
// (logical, may be null) limits the glyphs.
BOOL textRun(HDC hdc, int x, int y, UINT options, const RECT* rect, std::u16string_view text,
             const INT* dx) {
  auto dc = findDc(hdc);
  if (!dc || !dc->surface) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const LOGFONTW lf = logFontOf(*dc);
  const FontMetrics m = metricsOf(lf);
  std::vector<int> advances;
  int width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A caller's dx replaces the font's advances and must hold one entry for each character of
    // `text`.
    const int a = dx ? dx[i] : advanceOf(lf, text[i]);
    advances.push_back(a);
    width += a;
  }
  const UINT align = dc->state.textAlign;
  // With TA_UPDATECP the current position replaces the x and y passed in, so it has to be read
  // before the run is aligned.
  if (align & TA_UPDATECP) {
    x = dc->state.position.x;
    y = dc->state.position.y;
  }
  int left = 0, baseline = 0;
  alignRun(align, x, y, width, m.ascent, m.descent, &left, &baseline);
  // Logical coordinates become device pixels here by adding the viewport origin alone.
  const POINT v = dc->state.viewport;
  RECT area = drawableArea(*dc);
  auto deviceRect = [&](const RECT& r) {
    return RECT{r.left + v.x, r.top + v.y, r.right + v.x, r.bottom + v.y};
  };
  auto clipTo = [](RECT a, const RECT& b) {
    a.left = std::max(a.left, b.left);
    a.top = std::max(a.top, b.top);
    a.right = std::min(a.right, b.right);
    a.bottom = std::min(a.bottom, b.bottom);
    return a;
  };
  const uint32_t bk = pixelOf(dc->state.bkColor, dc->surface->bitsPerPixel);
  // Captures `area` by reference, so it clips to the area as it stands at each call: the opaque
  // rectangle is filled under the full area, the text background under the narrowed one.
  auto fill = [&](const RECT& deviceR) {
    const RECT r = clipTo(deviceR, area);
    for (int yy = r.top; yy < r.bottom; ++yy) {
      for (int xx = r.left; xx < r.right; ++xx) {
        dc->surface->put(xx, yy, bk);
      }
    }
  };
  if (rect != nullptr && (options & ETO_OPAQUE)) {
    fill(deviceRect(*rect));
  }
  if (rect != nullptr && (options & ETO_CLIPPED)) {
    area = clipTo(area, deviceRect(*rect));
  }
  if (dc->state.bkMode == OPAQUE) {
    // Covers the cell of the run from ascent to descent. It must come before the glyphs, or it
    // would paint over them.
    fill(RECT{left + v.x, baseline - m.ascent + v.y, left + width + v.x, baseline + m.descent + v.y});
  }
  drawGlyphs(*dc, lf, left + v.x, baseline + v.y, text, advances, area, dc->state.textColor);
  if (align & TA_UPDATECP) {
    // The position moves to the far end of the run: the left end for right-aligned text, the right
    // end otherwise. Only x changes.
    dc->state.position.x = (align & TA_CENTER) == TA_RIGHT ? left : left + width;
  }
  return TRUE;
}

struct Line {
  std::u16string text;
  int prefixAt = -1; // index of the character a '&' marked, -1 for none
};

// Splits `text` into lines by the DrawText format: prefix characters
// removed, line breaks honoured unless single-line, words wrapped at
// `width` with DT_WORDBREAK.
std::vector<Line> layoutLines(const LOGFONTW& lf, std::u16string_view text, UINT format, int width) {
  std::u16string clean;
  int prefixAt = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // "&&" gives a literal '&', a single '&' marks the next character, and one at the very end is
    // dropped. "Save &As" becomes "Save As" with prefixAt 5; when several are marked, the last one
    // wins.
    if (!(format & DT_NOPREFIX) && c == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') {
        clean.push_back(u'&');
        ++i;
      } else if (i + 1 < text.size()) {
        prefixAt = static_cast<int>(clean.size());
      }
      continue;
    }
    if (c == u'\t' && (format & DT_EXPANDTABS)) {
      // Pads to the next multiple of 8 characters: after 3 characters a tab adds 5 spaces, after 8
      // it adds 8.
      clean.append(8 - clean.size() % 8, u' ');
      continue;
    }
    clean.push_back(c);
  }
  std::vector<Line> lines;
  std::vector<std::u16string> paragraphs;
  if (format & DT_SINGLELINE) {
    std::u16string one;
    for (char16_t c : clean) {
      // Breaks vanish without leaving a space, so "a", a line break and "b" become "ab".
      if (c != u'\r' && c != u'\n') {
        one.push_back(c);
      }
    }
    paragraphs.push_back(one);
  } else {
    std::u16string cur;
    for (size_t i = 0; i < clean.size(); ++i) {
      // CR, LF and CR LF each count as one break.
      if (clean[i] == u'\r' || clean[i] == u'\n') {
        paragraphs.push_back(cur);
        cur.clear();
        if (clean[i] == u'\r' && i + 1 < clean.size() && clean[i + 1] == u'\n') {
          ++i;
        }
      } else {
        cur.push_back(clean[i]);
      }
    }
    // Pushed even when empty, so a text ending in a break gets an empty last line and an empty
    // text still counts as one line.
    paragraphs.push_back(cur);
  }
  for (const auto& p : paragraphs) {
    // The width is measured only when wrapping is asked for; a paragraph that fits keeps its
    // spaces as they are.
    if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE) || widthOf(lf, p) <= width) {
      lines.push_back(Line{p, -1});
      continue;
    }
    size_t start = 0;
    while (start < p.size()) {
      size_t end = start, lastBreak = std::u16string::npos;
      int w = 0;
      while (end < p.size()) {
        const int a = advanceOf(lf, p[end]);
        // The test for end > start lets at least one character onto each line, so the loop
        // advances even when the width is smaller than a character.
        if (w + a > width && end > start) {
          break;
        }
        if (p[end] == u' ') {
          lastBreak = end;
        }
        w += a;
        ++end;
      }
      // Goes back to the last space if one was passed; a word longer than the line is cut where it
      // stops fitting. With 10-pixel advances and a width of 65, "one two three" first takes "one
      // tw", then falls back to "one".
      if (end < p.size() && lastBreak != std::u16string::npos && lastBreak > start) {
        end = lastBreak;
      }
      std::u16string piece = p.substr(start, end - start);
      while (!piece.empty() && piece.back() == u' ') {
        piece.pop_back();
      }
      lines.push_back(Line{piece, -1});
      start = end;
      // The spaces at a wrap belong to neither line: they are trimmed from the end of the piece
      // above and skipped here.
      while (start < p.size() && p[start] == u' ') {
        ++start;
      }
    }
  }
  // The prefix position counts characters of the joined text; mark it in
  // the line that holds it.
  if (prefixAt >= 0) {
    int offset = 0;
    for (auto& l : lines) {
      const int n = static_cast<int>(l.text.size());
      if (prefixAt >= offset && prefixAt < offset + n) {
        l.prefixAt = prefixAt - offset;
        break;
      }
      offset += n + 1;
    }
  }
  return lines;
}

} // namespace

// The counterpart of textRun for faces chosen by name. Positions and advances stay doubles in
// logical units and are turned into device pixels only for filling and for placing each glyph, so
// fractions of an advance are not lost along the run.
BOOL faceTextRun(DcObject& dc, int x, int y, UINT options, const RECT* rect, std::u16string_view text,
                 const INT* dx) {
  if (!dc.surface) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const LOGFONTW lf = logFontOf(dc);
  auto face = faceFor(lf);
  if (!face) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const FaceScale fs = scaleOf(*face, lf);
  // The world transform counts only in GM_ADVANCED; in other modes the identity takes its place.
  const XFORM w = dc.state.graphicsMode == GM_ADVANCED ? dc.state.world : XFORM{1, 0, 0, 1, 0, 0};
  // No glyph is rendered larger than a page: a font and transform whose em
  // would pass that (a text packet's values are outside input) draw nothing.
  const double deviceEm = fs.em * std::max(std::hypot(w.eM11, w.eM12), std::hypot(w.eM21, w.eM22));
  // Written as a negated comparison so that an em that is not a number is refused too. An em of
  // 1000 under a transform scaling by 0.1 measures 100 device pixels and passes.
  if (!(deviceEm <= kMaxDeviceEm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<double> advances;
  std::vector<unsigned> glyphs;
  double width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    glyphs.push_back(face->glyphIndex(text[i]));
    // dx is taken in logical units; the font's own advance is scaled from font units and left
    // unrounded.
    const double a = dx ? static_cast<double>(dx[i]) : face->advanceUnits(glyphs.back()) * fs.scale;
    advances.push_back(a);
    width += a;
  }
  const UINT align = dc.state.textAlign;
  double ox = x, oy = y;
  if (align & TA_UPDATECP) {
    ox = dc.state.position.x;
    oy = dc.state.position.y;
  }
  double left = 0, baseline = 0;
  alignRun(align, ox, oy, width, fs.ascent, fs.descent, &left, &baseline);
  // The escapement turns the run about its reference point (ox, oy): along
  // the run (cos, -sin), towards its descent (sin, cos), y down.
  const double turn = lf.lfEscapement * M_PI / 1800.0;
  const double cs = std::cos(turn), sn = std::sin(turn);
  // Turns a logical point about the reference point. At an escapement of 900, a quarter turn, a
  // point 10 to the right of the reference ends up 10 above it, so the text runs upwards.
  auto turned = [&](double x, double y) {
    const double u = x - ox, v = y - oy;
    return std::pair<double, double>{ox + u * cs + v * sn, oy - u * sn + v * cs};
  };
  // Converts logical edges to a device rectangle. The edges are rounded outwards, so a fraction of
  // a unit widens the rectangle instead of being cut off.
  auto box = [&](double l, double t, double r, double b) {
    if (lf.lfEscapement != 0) {
      // The box of the turned corners.
      double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
      for (const auto& [cx, cy] : {turned(l, t), turned(r, t), turned(l, b), turned(r, b)}) {
        x0 = std::min(x0, cx);
        y0 = std::min(y0, cy);
        x1 = std::max(x1, cx);
        y1 = std::max(y1, cy);
      }
      l = x0, t = y0, r = x1, b = y1;
    }
    return toDeviceRect(dc, static_cast<int>(std::floor(l)), static_cast<int>(std::floor(t)),
                        static_cast<int>(std::ceil(r)), static_cast<int>(std::ceil(b)));
  };
  RECT area = drawableArea(dc);
  const uint32_t bk = pixelOf(dc.state.bkColor, dc.surface->bitsPerPixel);
  const uint32_t fg = pixelOf(dc.state.textColor, dc.surface->bitsPerPixel);
  // Reads `area` by reference: fills made after the ETO_CLIPPED step below are limited to the
  // narrowed area.
  auto fill = [&](const RECT& deviceR, uint32_t pixel) {
    const RECT r = intersect(deviceR, area);
    for (int yy = r.top; yy < r.bottom; ++yy) {
      for (int xx = r.left; xx < r.right; ++xx) {
        dc.surface->put(xx, yy, pixel);
      }
    }
  };
  if (rect != nullptr && (options & ETO_OPAQUE)) {
    fill(toDeviceRect(dc, rect->left, rect->top, rect->right, rect->bottom), bk);
  }
  if (rect != nullptr && (options & ETO_CLIPPED)) {
    area = intersect(area, toDeviceRect(dc, rect->left, rect->top, rect->right, rect->bottom));
  }
  if (dc.state.bkMode == OPAQUE) {
    fill(box(left, baseline - fs.ascent, left + width, baseline + fs.descent), bk);
  }
  // The glyphs' transform: the escapement's turn, then the world's.
  const double r11 = cs * fs.scale, r12 = -sn * fs.scale, r21 = sn * fs.scale, r22 = cs * fs.scale;
  // The turn, already multiplied by the scale, times the world's 2x2 part, so one matrix leads
  // from font units to device pixels. The translation is left out because it belongs to the
  // glyph's position, which goes through worldPoint.
  const float t[4] = {static_cast<float>(r11 * w.eM11 + r12 * w.eM21), static_cast<float>(r11 * w.eM12 + r12 * w.eM22),
                      static_cast<float>(r21 * w.eM11 + r22 * w.eM21), static_cast<float>(r21 * w.eM12 + r22 * w.eM22)};
  double pen = left;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    // A glyph with no image draws nothing, but the pen still moves on below, so the spacing holds.
    if (auto img = face->render(glyphs[i], t)) {
      const auto [px, py] = turned(pen, baseline);
      const POINT o = worldPoint(dc.state, px, py);
      // top is added here because it counts downwards in a rendered image, unlike Glyph::top,
      // which drawGlyphs subtracts.
      const int gx = o.x + dc.state.viewport.x + img->left, gy = o.y + dc.state.viewport.y + img->top;
      blendCoverage(*dc.surface, img->coverage.data(), img->width, img->rows, gx, gy, area, fg, dc.state);
      // Only the part of the glyph's box inside `area` is reported.
      addBounds(dc.state, intersect(RECT{gx, gy, gx + img->width, gy + img->rows}, area));
    }
    pen += advances[i];
  }
  // A fourteenth of the em, at least one logical unit: an em of 28 gives a stroke of 2, with the
  // underline starting 2.8 below the baseline. Going through box() lets both strokes follow the
  // escapement and the transform.
  const double stroke = std::max(1.0, fs.em / 14);
  if (lf.lfUnderline) {
    fill(box(left, baseline + fs.em / 10, left + width, baseline + fs.em / 10 + stroke), fg);
  }
  if (lf.lfStrikeOut) {
    fill(box(left, baseline - fs.ascent / 3, left + width, baseline - fs.ascent / 3 + stroke), fg);
  }
  if (align & TA_UPDATECP) {
    // Follows the rule of textRun; the fractional end is rounded because the stored position is a
    // whole number.
    dc.state.position.x = static_cast<LONG>(std::lround((align & TA_CENTER) == TA_RIGHT ? left : left + width));
  }
  return TRUE;
}

bool faceExtent(const DcObject& dc, std::u16string_view text, SIZE* size) {
  const LOGFONTW lf = logFontOf(dc);
  auto face = faceFor(lf);
  if (!face) {
    return false;
  }
  const FaceScale fs = scaleOf(*face, lf);
  double width = 0;
  for (char16_t c : text) {
    // The sum stays fractional and is rounded once at the end: three advances of 6.4 give 19,
    // where rounding each would give 18.
    width += face->advanceUnits(face->glyphIndex(c)) * fs.scale;
  }
  size->cx = static_cast<LONG>(std::lround(width));
  size->cy = static_cast<LONG>(std::lround(fs.ascent + fs.descent));
  return true;
}

// The metrics both kinds of text take from the LOGFONT and the device:
// weight, aspect, character range and the styles.
static void fillLogFontMetrics(const LOGFONTW& lf, TEXTMETRICW* out) {
  out->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
  out->tmDigitizedAspectX = kVelLogPixels;
  out->tmDigitizedAspectY = kVelLogPixels;
  out->tmFirstChar = 0x20;
  out->tmLastChar = 0xFFFC;
  out->tmDefaultChar = u'?';
  out->tmBreakChar = u' ';
  out->tmItalic = lf.lfItalic;
  out->tmUnderlined = lf.lfUnderline;
  out->tmStruckOut = lf.lfStrikeOut;
}

bool faceMetrics(const DcObject& dc, TEXTMETRICW* out) {
  const LOGFONTW lf = logFontOf(dc);
  auto face = faceFor(lf);
  if (!face) {
    return false;
  }
  const FaceScale fs = scaleOf(*face, lf);
  *out = TEXTMETRICW{};
  out->tmAscent = static_cast<LONG>(std::lround(fs.ascent));
  out->tmDescent = static_cast<LONG>(std::lround(fs.descent));
  // Added from the rounded parts, so ascent plus descent is exactly the height: 18.4 and 5.4 give
  // 18 + 5 = 23.
  out->tmHeight = out->tmAscent + out->tmDescent;
  out->tmInternalLeading = std::max<LONG>(0, out->tmHeight - static_cast<LONG>(std::lround(fs.em)));
  out->tmAveCharWidth = static_cast<LONG>(std::lround(face->advanceUnits(face->glyphIndex(u'x')) * fs.scale));
  out->tmMaxCharWidth = static_cast<LONG>(std::lround(fs.em));
  fillLogFontMetrics(lf, out);
  out->tmPitchAndFamily = lf.lfPitchAndFamily | TMPF_TRUETYPE | TMPF_VECTOR;
  out->tmCharSet = lf.lfCharSet;
  return true;
}

} // namespace vel::platform::gdi

using namespace vel::platform::gdi;

// Returns what the callback last returned, or 1 when no family matched and it was not called. A
// null `face` enumerates every family, otherwise only names equal to it without regard to case.
int EnumFontsW(HDC dc, LPCWSTR face, FONTENUMPROCW proc, LPARAM data) {
  auto d = findDc(dc);
  if (!d || proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::vector<std::u16string> faces =
      d->printer || d->printerFaces ? printerFaceNames(d->printerName) : vel::platform::installedFamilies();
  int last = 1;
  for (const std::u16string& f : faces) {
    if (face != nullptr && lstrcmpiW(face, f.c_str()) != 0) {
      continue;
    }
    LOGFONTW lf{};
    lf.lfHeight = defaultLogFont().lfHeight;
    lf.lfWeight = FW_NORMAL;
    lf.lfPitchAndFamily = VARIABLE_PITCH;
    // Longer names are cut to leave room for the terminating zero, which is already there because
    // the structure was cleared.
    const size_t n = std::min<size_t>(f.size(), LF_FACESIZE - 1);
    std::copy(f.begin(), f.begin() + static_cast<ptrdiff_t>(n), lf.lfFaceName);
    TEXTMETRICW tm{};
    tm.tmHeight = lf.lfHeight;
    tm.tmWeight = FW_NORMAL;
    tm.tmPitchAndFamily = TMPF_TRUETYPE | TMPF_VECTOR;
    last = proc(&lf, &tm, TRUETYPE_FONTTYPE, data);
    // A callback stops the enumeration by returning 0.
    if (last == 0) {
      break;
    }
  }
  return last;
}

// Routes the run by the kind of DC: printers to printer::text, DCs with printer faces to
// faceTextRun, the rest to textRun. An unknown handle also goes to textRun, which sets the error.
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
  if (count < 0) {
    return FALSE;
  }
  if (auto d = findDc(dc); d && d->printer) {
    return printer::text(*d, x, y, 0, nullptr, viewOf(text, count), nullptr);
  } else if (d && d->printerFaces) {
    return faceTextRun(*d, x, y, 0, nullptr, viewOf(text, count), nullptr);
  }
  return textRun(dc, x, y, 0, nullptr, viewOf(text, count), nullptr);
}

BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                 const INT* dx) {
  if (auto d = findDc(dc); d && d->printer) {
    // A count of 0xFFFFFFFF becomes -1 in the cast, which viewOf reads as text ended by its zero.
    return printer::text(*d, x, y, options, rect, viewOf(text, static_cast<int>(count)), dx);
  } else if (d && d->printerFaces) {
    return faceTextRun(*d, x, y, options, rect, viewOf(text, static_cast<int>(count)), dx);
  }
  return textRun(dc, x, y, options, rect, viewOf(text, static_cast<int>(count)), dx);
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size) {
  auto dc = findDc(hdc);
  if (!dc || size == nullptr || count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // DCs with printer faces must be measured by the same face and scale that faceTextRun draws
  // with, or the extent would not match the output.
  if (dc->printerFaces) {
    return faceExtent(*dc, viewOf(text, count), size) ? TRUE : FALSE;
  }
  const LOGFONTW lf = logFontOf(*dc);
  size->cx = widthOf(lf, viewOf(text, count));
  // The height is that of the font's cell, so an empty text has width 0 but a full line's height.
  size->cy = metricsOf(lf).height;
  return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW out) {
  auto dc = findDc(hdc);
  if (!dc || out == nullptr) {
    return FALSE;
  }
  // The same split as for the extent: printer faces report logical units from the named face,
  // other DCs the pixels of the fixed family.
  if (dc->printerFaces) {
    return faceMetrics(*dc, out) ? TRUE : FALSE;
  }
  const LOGFONTW lf = logFontOf(*dc);
  const FontMetrics m = metricsOf(lf);
  *out = TEXTMETRICW{};
  out->tmHeight = m.height;
  out->tmAscent = m.ascent;
  out->tmDescent = m.descent;
  out->tmInternalLeading = m.internalLeading;
  out->tmAveCharWidth = m.averageWidth;
  out->tmMaxCharWidth = m.maxWidth;
  fillLogFontMetrics(lf, out);
  out->tmPitchAndFamily = FF_MODERN; // fixed pitch: the low bit stays clear, as the system reports it
  out->tmCharSet = lf.lfCharSet;
  return TRUE;
}

int DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rect, UINT format) {
  auto dc = findDc(hdc);
  if (!dc || rect == nullptr || text == nullptr) {
    return 0;
  }
  const LOGFONTW lf = logFontOf(*dc);
  const FontMetrics m = metricsOf(lf);
  const int boxWidth = rect->right - rect->left;
  const auto lines = layoutLines(lf, viewOf(text, count), format, boxWidth);
  const int total = m.height * static_cast<int>(lines.size());
  // Measures only: right and bottom are moved to fit the text, left and top stay, and nothing is
  // drawn. The lines were already wrapped at the rectangle's original width.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const auto& l : lines) {
      widest = std::max(widest, widthOf(lf, l.text));
    }
    rect->right = rect->left + widest;
    rect->bottom = rect->top + total;
    return total;
  }
  int y = rect->top;
  // Vertical placement applies to single-line text alone. A rectangle 40 high and a cell of 16 put
  // the text 12 below the top.
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) {
      y = rect->top + (rect->bottom - rect->top - m.height) / 2;
    } else if (format & DT_BOTTOM) {
      y = rect->bottom - m.height;
    }
  }
  const UINT savedAlign = dc->state.textAlign;
  const bool savedClip = dc->state.hasClip;
  const RECT savedClipRect = dc->state.clip;
  // textRun places text by the DC's alignment, while x and y below are the top-left corner of each
  // line. This also switches off TA_UPDATECP, which would replace them with the current position.
  dc->state.textAlign = TA_LEFT | TA_TOP;
  if (!(format & DT_NOCLIP)) {
    IntersectClipRect(hdc, rect->left, rect->top, rect->right, rect->bottom);
  }
  for (const auto& l : lines) {
    const int w = widthOf(lf, l.text);
    int x = rect->left;
    if (format & DT_CENTER) {
      // A line wider than the box starts left of it: a box of 50 and a line of 70 give an offset
      // of -10, so it overhangs both sides equally.
      x = rect->left + (boxWidth - w) / 2;
    } else if (format & DT_RIGHT) {
      x = rect->right - w;
    }
    textRun(hdc, x, y, 0, nullptr, l.text, nullptr);
    if (l.prefixAt >= 0) {
      // The marked character is underlined.
      const int ux = x + widthOf(lf, std::u16string_view(l.text).substr(0, l.prefixAt));
      const int uw = advanceOf(lf, l.text[l.prefixAt]);
      const RECT u{ux, y + m.ascent + 1, ux + uw, y + m.ascent + 2};
      HBRUSH b = CreateSolidBrush(dc->state.textColor);
      FillRect(hdc, &u, b);
      // The brush is made for this one underline and has to be deleted here, or each marked line
      // would leave one behind.
      DeleteObject(b);
    }
    y += m.height;
  }
  // Alignment and clip go back to the caller's values, since the changes above were meant for this
  // call alone.
  dc->state.textAlign = savedAlign;
  dc->state.hasClip = savedClip;
  dc->state.clip = savedClipRect;
  // The height of all lines, whether or not the rectangle clipped some of them.
  return total;
}

namespace vel::platform {

// Takes the engine's lock because the lookup may fill the cached path. The result is a copy and
// needs no lock afterwards.
std::string fontFilePath(bool bold) {
  auto& e = TextEngine::instance();
  std::lock_guard g(e.lock);
  return e.fontPath(bold);
}

} // namespace vel::platform
