// Font, string and transform objects over installed faces (FreeType through
// the platform's FontFace), the glyph bits a driver asks for, and
// EngTextOut on one-bit bitmaps.
#include "engine_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vel::engine {

namespace {

// A one-bit value for a device colour (0x00BBGGRR): light colours are 1.
int bitOf(ULONG color) {
  // Red sits in the low byte, so 0x000000FF is pure red. The weights add up to 100, which keeps
  // the sum within 0..255: pure red gives 255*30/100 = 76 and becomes 0, pure green gives 150 and
  // becomes 1.
  const int r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
  return (r * 30 + g * 59 + b * 11) / 100 >= 128 ? 1 : 0;
}

// Does no bounds check, so callers must clip x and y to the bitmap first. The leftmost pixel is
// the top bit of its byte: x = 10 selects byte 1 and mask 0x20. The row offset is computed in
// ptrdiff_t, so a negative lDelta (rows stored bottom-up) works too.
void putBit(SURFOBJ* so, LONG x, LONG y, int bit) {
  BYTE* row = static_cast<BYTE*>(so->pvScan0) + ptrdiff_t{y} * so->lDelta;
  const BYTE mask = static_cast<BYTE>(0x80 >> (x & 7));
  if (bit) {
    row[x >> 3] |= mask;
  } else {
    row[x >> 3] &= static_cast<BYTE>(~mask);
  }
}

} // namespace

Font::~Font() = default;

// Returns nullptr when the face cannot be opened or the height is not positive. Everything a
// driver may later ask for is filled in here, except glyph bitmaps, which glyphBitsOf makes on
// demand.
std::shared_ptr<Font> Font::make(const Spec& spec) {
  const platform::FaceMatch match = platform::matchFontFace(spec.family, spec.weight, spec.italic);
  auto face = platform::FontFace::open(match);
  if (!face || spec.height <= 0) {
    return nullptr;
  }
  std::shared_ptr<Font> f(new Font);
  f->m_record = std::make_unique<Record>();
  Record& r = *f->m_record;
  // Assigns through the base reference so that only the FONTOBJ part is cleared and the other
  // members of Record are left alone.
  static_cast<FONTOBJ&>(r) = FONTOBJ{};
  r.spec = spec;
  r.face = face;
  r.iUniq = nextUnique();
  r.iFace = 1;
  r.flFontType = match.trueType ? FO_TYPE_TRUETYPE : 0;
  // A style is simulated only when it was asked for and the matched face lacks it: weight 700 on a
  // regular face sets the flag, weight 700 on a bold face does not.
  r.simulateBold = spec.weight >= 600 && !match.bold;
  r.simulateItalic = spec.italic && !match.italic;
  if (r.simulateBold) {
    r.flFontType |= FO_SIM_BOLD;
  }
  if (r.simulateItalic) {
    r.flFontType |= FO_SIM_ITALIC;
  }
  r.sizLogResPpi = SIZE{300, 300};
  r.ulStyleSize = 0;

  // s is pixels per design unit: a height of 20 on a 1000-unit em gives 0.02. Escapement counts
  // tenths of a degree, so 1800 is half a turn and 900 is pi/2. Stretch goes into sx alone and so
  // widens glyphs without making them taller.
  const double s = double(spec.height) / face->unitsPerEm();
  const double a = spec.escapement * std::numbers::pi / 1800.0;
  const double sx = s * spec.stretch;
  // Device y grows downwards, hence the minus on eM12: at escapement 900 the baseline direction is
  // about (0, -sx), which runs up the surface.
  r.xform = XFORML{static_cast<FLOATL>(sx * std::cos(a)), static_cast<FLOATL>(-sx * std::sin(a)),
                   static_cast<FLOATL>(s * std::sin(a)), static_cast<FLOATL>(s * std::cos(a)), 0, 0};
  // The back pointer lets the XFORMOBJ functions find this record from the xo they are handed. It
  // stays valid because the record lives on the heap and does not move with the Font.
  r.xo.font = &r;
  r.cxMax = static_cast<ULONG>(std::ceil(spec.height * spec.stretch * 2));

  const std::u16string& family = match.family;
  // Rounds the struct size up to a multiple of 4, and the family name starts there. The zero fill
  // of the buffer also supplies the name's terminator, so the memcpy below copies only the
  // characters.
  const size_t head = (sizeof(IFIMETRICS) + 3) & ~size_t{3};
  r.ifi.assign(head + 2 * (family.size() + 1), 0);
  IFIMETRICS ifi{};
  ifi.cjThis = static_cast<ULONG>(r.ifi.size());
  ifi.ulVersion = 0x20000;
  // Both names are byte offsets from the start of the block and share one string.
  ifi.dpwszFamilyName = static_cast<LONG>(head);
  ifi.dpwszFaceName = static_cast<LONG>(head);
  ifi.flInfo = match.trueType ? FM_INFO_TECH_TRUETYPE : 0;
  // Describes the requested style, not the matched face. The 0x40 bit is set only when neither of
  // the others is: 700 italic gives 0x21, 400 upright gives 0x40.
  ifi.fsSelection = static_cast<USHORT>((spec.italic ? 0x01 : 0) | (spec.weight >= 600 ? 0x20 : 0) |
                                        (!spec.italic && spec.weight < 600 ? 0x40 : 0));
  ifi.fsType = static_cast<USHORT>(face->embedding());
  // The clamp keeps values above 0x7FFF from turning negative in the cast to SHORT.
  ifi.fwdUnitsPerEm = static_cast<SHORT>(std::min(face->unitsPerEm(), 0x7FFF));
  ifi.fwdWinAscender = static_cast<SHORT>(std::min(face->ascender(), 0x7FFF));
  ifi.fwdWinDescender = static_cast<SHORT>(std::min(face->descender(), 0x7FFF));
  ifi.jWinCharSet = 0;             // ANSI
  ifi.jWinPitchAndFamily = 0x22;   // variable pitch, Swiss
  ifi.usWinWeight = static_cast<USHORT>(spec.weight);
  std::memcpy(r.ifi.data(), &ifi, sizeof ifi);
  std::memcpy(r.ifi.data() + head, family.data(), 2 * family.size());
  return f;
}

FONTOBJ* Font::obj() { return m_record.get(); }
const platform::FontFace& Font::face() const { return *m_record->face; }
XFORML Font::transform() const { return m_record->xform; }

// Scales design units to pixels and rounds to nearest: height 20, ascender 900 and a 1000-unit em
// give 18. Stretch and escapement play no part, as Text::make turns the box itself.
LONG Font::ascent() const {
  return static_cast<LONG>(std::lround(double(m_record->spec.height) * face().ascender() / face().unitsPerEm()));
}
LONG Font::descent() const {
  return static_cast<LONG>(std::lround(double(m_record->spec.height) * face().descender() / face().unitsPerEm()));
}

// Returns the step in 1/64 pixel, already turned and stretched because the glyph is rendered
// through the font's transform. A glyph that cannot be rendered advances by zero.
POINTL Font::advance(char16_t ch) const {
  const XFORML& x = m_record->xform;
  const float t[4] = {x.eM11, x.eM12, x.eM21, x.eM22};
  auto img = m_record->face->render(face().glyphIndex(ch), t);
  return img ? POINTL{img->advanceX, img->advanceY} : POINTL{0, 0};
}

// Renders a glyph on first use and serves it from glyphBits afterwards. The pointer leads into the
// cached block, so it belongs to the font and must not be freed by the caller.
GLYPHBITS* Font::Record::glyphBitsOf(HGLYPH glyph) {
  auto it = glyphBits.find(glyph);
  if (it == glyphBits.end()) {
    const float t[4] = {xform.eM11, xform.eM12, xform.eM21, xform.eM22};
    auto img = face->render(glyph, t);
    const int extra = simulateBold ? 1 : 0;
    // Without an image the glyph becomes 0 by 0 and is cached as such. The pixel loops then do not
    // run, which is what keeps them from dereferencing the null img.
    const LONG w = img ? img->width + extra : 0, h = img ? img->rows : 0;
    const size_t stride = (static_cast<size_t>(w) + 7) / 8;
    // The bitmap follows the header directly, with rows packed to whole bytes (a width of 9 takes
    // 2). An empty glyph still gets one byte.
    std::vector<BYTE> block(offsetof(GLYPHBITS, aj) + std::max<size_t>(stride * h, 1), 0);
    GLYPHBITS gb{};
    gb.ptlOrigin = img ? POINTL{img->left, img->top} : POINTL{0, 0};
    gb.sizlBitmap = SIZEL{w, h};
    // Copies only the fields before aj, because a small block can be shorter than
    // sizeof(GLYPHBITS) with its tail padding.
    std::memcpy(block.data(), &gb, offsetof(GLYPHBITS, aj));
    BYTE* bits = block.data() + offsetof(GLYPHBITS, aj);
    for (LONG y = 0; y < h; ++y) {
      for (LONG x = 0; x < img->width; ++x) {
        if (img->coverage[static_cast<size_t>(y) * img->width + x] >= 128) {
          // Simulated bold also sets the pixel to the right. Ink at x = 7 sets the last bit of
          // byte 0 and the first of byte 1, which is why w was widened by extra.
          for (int k = 0; k <= extra; ++k) {
            bits[y * stride + ((x + k) >> 3)] |= static_cast<BYTE>(0x80 >> ((x + k) & 7));
          }
        }
      }
    }
    it = glyphBits.emplace(glyph, std::move(block)).first;
  }
  return reinterpret_cast<GLYPHBITS*>(it->second.data());
}

Text::~Text() = default;

std::shared_ptr<Text> Text::make(const std::shared_ptr<Font>& font, std::u16string text, POINTL origin,
                                 const std::vector<LONG>& dx) {
  if (!font) {
    return nullptr;
  }
  std::shared_ptr<Text> t(new Text);
  t->m_record = std::make_unique<Record>();
  Record& r = *t->m_record;
  static_cast<STROBJ&>(r) = STROBJ{};
  // The string shares ownership of the font, so the face and the glyph cache last as long as the
  // string does.
  r.font = font;
  r.chars = std::move(text);
  const XFORML x = font->transform();
  // (ux, uy) is the unit vector along the baseline, falling back to horizontal when the transform
  // has no width.
  const double len = std::hypot(x.eM11, x.eM12);
  const double ux = len > 0 ? x.eM11 / len : 1, uy = len > 0 ? x.eM12 / len : 0;
  // The pen is kept in 1/64 pixel and rounded only for each glyph's position, so errors do not add
  // up: advances of 346 (5.4 pixels) land at 5, 11 and 16, not at 5, 10 and 15.
  double penX = origin.x * 64.0, penY = origin.y * 64.0;
  const LONG asc = font->ascent(), desc = font->descent();
  for (size_t i = 0; i < r.chars.size(); ++i) {
    GLYPHPOS gp{};
    gp.hg = font->face().glyphIndex(r.chars[i]);
    gp.ptl = POINTL{static_cast<LONG>(std::lround(penX / 64)), static_cast<LONG>(std::lround(penY / 64))};
    r.positions.push_back(gp);
    // Caller spacing is in whole pixels along the baseline. If dx is shorter than the text, the
    // remaining glyphs use the font's own advance.
    if (i < dx.size()) {
      penX += dx[i] * 64.0 * ux;
      penY += dx[i] * 64.0 * uy;
    } else {
      const POINTL a = font->advance(r.chars[i]);
      penX += a.x;
      penY += a.y;
    }
  }
  // The background box of the line: from the origin to the pen's end,
  // ascent above and descent below the baseline, turned with the font.
  const double ex = penX / 64 - origin.x, ey = penY / 64 - origin.y;
  const double nx = -uy, ny = ux; // towards the descent
  // The four corners relative to the origin. For horizontal text with origin (10, 50), ascent 16,
  // descent 4 and length 30, they give the box 10, 34, 40, 54. For turned text the result is the
  // upright box around the turned one.
  const double cx[4] = {0 - nx * asc, ex - nx * asc, ex + nx * desc, 0 + nx * desc};
  const double cy[4] = {0 - ny * asc, ey - ny * asc, ey + ny * desc, 0 + ny * desc};
  r.rclBkGround = RECTL{static_cast<LONG>(std::floor(origin.x + *std::min_element(cx, cx + 4))),
                        static_cast<LONG>(std::floor(origin.y + *std::min_element(cy, cy + 4))),
                        static_cast<LONG>(std::ceil(origin.x + *std::max_element(cx, cx + 4))),
                        static_cast<LONG>(std::ceil(origin.y + *std::max_element(cy, cy + 4)))};
  r.cGlyphs = static_cast<ULONG>(r.positions.size());
  // The exact comparison holds for escapement 0, where the sine is exactly zero.
  r.flAccel = (uy == 0 ? SO_HORIZONTAL : 0) | (dx.empty() ? SO_FLAG_DEFAULT_PLACEMENT : 0);
  // Taken after the loop, because push_back may move the array while it grows.
  r.pgp = r.positions.data();
  r.pwszOrg = r.chars.data();
  return t;
}

STROBJ* Text::obj() { return m_record.get(); }

} // namespace vel::engine

using namespace vel::engine;

// The downcast here and in the functions below requires an object that came from Font::obj(). The
// result points into the font's own buffer.
IFIMETRICS* FONTOBJ_pifi(FONTOBJ* font) {
  if (!font) {
    return nullptr;
  }
  return reinterpret_cast<IFIMETRICS*>(static_cast<Font::Record*>(font)->ifi.data());
}

XFORMOBJ* FONTOBJ_pxoGetXform(FONTOBJ* font) {
  return font ? &static_cast<Font::Record*>(font)->xo : nullptr;
}

// Serves one glyph per call whatever count says, so a caller must go by the return value and loop
// for more.
ULONG FONTOBJ_cGetGlyphs(FONTOBJ* font, ULONG mode, ULONG count, HGLYPH* glyphs, PVOID* out) {
  if (!font || mode != FO_GLYPHBITS || count == 0 || !glyphs || !out) {
    return 0;
  }
  *out = static_cast<Font::Record*>(font)->glyphBitsOf(glyphs[0]);
  return 1;
}

ULONG XFORMOBJ_iGetXform(XFORMOBJ* xform, XFORML* out) {
  if (!xform || !out) {
    return DDI_ERROR;
  }
  const auto* x = static_cast<Font::Record::Xform*>(xform);
  *out = x->font->xform;
  // Exact tests: a font of height 20 on a 1000-unit em is GX_SCALE, and GX_IDENTITY needs both
  // scales to be exactly 1.
  if (out->eM12 == 0 && out->eM21 == 0) {
    return out->eM11 == 1 && out->eM22 == 1 ? GX_IDENTITY : GX_SCALE;
  }
  return GX_GENERAL;
}

BOOL XFORMOBJ_bApplyXform(XFORMOBJ* xform, ULONG mode, ULONG count, PVOID in, PVOID out) {
  if (!xform || !in || !out || mode != XF_LTOL) {
    return FALSE;
  }
  const XFORML& m = static_cast<Font::Record::Xform*>(xform)->font->xform;
  const auto* src = static_cast<const POINTL*>(in);
  auto* dst = static_cast<POINTL*>(out);
  for (ULONG i = 0; i < count; ++i) {
    // Both coordinates are read before dst[i] is written, so in and out may be the same array.
    const double x = src[i].x, y = src[i].y;
    dst[i] = POINTL{static_cast<LONG>(std::lround(m.eM11 * x + m.eM21 * y + m.eDx)),
                    static_cast<LONG>(std::lround(m.eM12 * x + m.eM22 * y + m.eDy))};
  }
  return TRUE;
}

void STROBJ_vEnumStart(STROBJ* string) {
  if (string) {
    static_cast<Text::Record*>(string)->enumPos = 0;
  }
}

// FALSE means that no further batch follows, not failure, so callers must look at count. A second
// call without STROBJ_vEnumStart yields count 0 and a null pointer.
BOOL STROBJ_bEnum(STROBJ* string, ULONG* count, GLYPHPOS** glyphs) {
  if (!string || !count || !glyphs) {
    return FALSE;
  }
  auto* r = static_cast<Text::Record*>(string);
  auto* font = static_cast<Font::Record*>(r->font->obj());
  // All glyphs in one batch, each with its bits.
  for (GLYPHPOS& gp : r->positions) {
    // Equal glyphs in a string share one GLYPHDEF and one cached bitmap.
    GLYPHDEF& def = font->glyphDefs[gp.hg];
    def.pgb = font->glyphBitsOf(gp.hg);
    gp.pgdf = &def;
  }
  const size_t n = r->enumPos < r->positions.size() ? r->positions.size() - r->enumPos : 0;
  *count = static_cast<ULONG>(n);
  *glyphs = n ? r->positions.data() + r->enumPos : nullptr;
  r->enumPos = r->positions.size();
  return FALSE;
}

// Paints the opaque rectangle first and the glyphs over it. The font argument is only checked for
// null, since the bits come from the string's own font.
BOOL EngTextOut(SURFOBJ* surface, STROBJ* string, FONTOBJ* font, CLIPOBJ* clip, RECTL* /*extra*/,
                RECTL* opaque, BRUSHOBJ* foreground, BRUSHOBJ* opaqueBrush, POINTL*, MIX) {
  if (!surface || !string || !font || !foreground || surface->iBitmapFormat != BMF_1BPP) {
    EngSetLastError(87);
    return FALSE;
  }
  std::vector<RECTL> area;
  const RECTL whole{0, 0, surface->sizlBitmap.cx, surface->sizlBitmap.cy};
  if (!clip || clip->iDComplexity == DC_TRIVIAL) {
    area.push_back(whole);
  } else {
    for (RECTL c : static_cast<Clip::Record*>(clip)->rects) {
      // Cutting each clip rectangle to the surface is what keeps putBit inside the bitmap.
      // Rectangles left empty are dropped.
      c.left = std::max<LONG>(c.left, 0);
      c.top = std::max<LONG>(c.top, 0);
      c.right = std::min(c.right, whole.right);
      c.bottom = std::min(c.bottom, whole.bottom);
      if (c.right > c.left && c.bottom > c.top) {
        area.push_back(c);
      }
    }
  }
  // Tested per pixel, so a glyph that starts at x = -3 loses its first three columns and the rest
  // is still drawn.
  auto inside = [&](LONG x, LONG y) {
    for (const RECTL& c : area) {
      if (x >= c.left && x < c.right && y >= c.top && y < c.bottom) {
        return true;
      }
    }
    return false;
  };
  if (opaque && opaqueBrush) {
    const int bit = bitOf(opaqueBrush->iSolidColor);
    for (const RECTL& c : area) {
      for (LONG y = std::max(c.top, opaque->top); y < std::min(c.bottom, opaque->bottom); ++y) {
        for (LONG x = std::max(c.left, opaque->left); x < std::min(c.right, opaque->right); ++x) {
          putBit(surface, x, y, bit);
        }
      }
    }
  }
  const int ink = bitOf(foreground->iSolidColor);
  ULONG count = 0;
  GLYPHPOS* glyphs = nullptr;
  // Rewinds first, so a string that was already enumerated is still drawn in full.
  STROBJ_vEnumStart(string);
  STROBJ_bEnum(string, &count, &glyphs);
  for (ULONG i = 0; i < count; ++i) {
    const GLYPHBITS* gb = glyphs[i].pgdf->pgb;
    const LONG w = gb->sizlBitmap.cx, h = gb->sizlBitmap.cy;
    const size_t stride = (static_cast<size_t>(w) + 7) / 8;
    const LONG ox = glyphs[i].ptl.x + gb->ptlOrigin.x, oy = glyphs[i].ptl.y + gb->ptlOrigin.y;
    for (LONG y = 0; y < h; ++y) {
      for (LONG x = 0; x < w; ++x) {
        // Clear glyph bits are skipped, not written, and so the background shows through.
        if ((gb->aj[y * stride + (x >> 3)] & (0x80 >> (x & 7))) && inside(ox + x, oy + y)) {
          putBit(surface, ox + x, oy + y, ink);
        }
      }
    }
  }
  return TRUE;
}
