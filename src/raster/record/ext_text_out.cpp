// RBExtTextOut: characters of a realized raster font placed glyph by glyph;
// glyphs inside the clip become references into the page's glyph sets
// (remembered per font in its glyph cache), the others small images through
// RBBitBlt. Also the sine table, the bar fills and the glyph bit helpers.
#include "record/ext_text_out.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "platform/byte_order.h"
#include "platform/font_face.h"
#include "raster/qm_bitmap.h"
#include "raster/spool_format.h"
#include "record/band_device.h"
#include "record/bitmap_record.h"
#include "record/glyph_cache.h"
#include "record/glyph_set_batch.h"
#include "record/module_entry.h"
#include "record/output.h"
#include "record/realize.h"
#include "record/recording_page.h"

namespace {

// Raised by RBAllocGlyphBits and reachable through RBLargeGlyphFlag. RBExtTextOut sets it back to
// 0 on every return, so it lives no longer than the text call that raised it.
DWORD g_largeGlyph = 0;

// round(10000 x sin(d degrees)), d = 0 .. 90.
constexpr SHORT kSine[91] = {
    0,    175,  349,  523,  698,  872,  1045, 1219, 1392, 1564, 1736, 1908, 2079, 2250, 2419, 2588,
    2756, 2924, 3090, 3256, 3420, 3584, 3746, 3907, 4067, 4226, 4384, 4540, 4695, 4848, 5000, 5150,
    5299, 5446, 5592, 5736, 5878, 6018, 6157, 6293, 6428, 6561, 6691, 6820, 6947, 7071, 7193, 7314,
    7431, 7547, 7660, 7771, 7880, 7986, 8090, 8192, 8290, 8387, 8480, 8572, 8660, 8746, 8829, 8910,
    8988, 9063, 9135, 9205, 9272, 9336, 9397, 9455, 9511, 9563, 9613, 9659, 9703, 9744, 9781, 9816,
    9848, 9877, 9903, 9925, 9945, 9962, 9976, 9986, 9994, 9998, 10000};

// The same operation code in two forms: the bare byte for SetRopBrush here, and shifted into bits
// 16 to 23 for RBBitBlt below. Change both together, or referenced glyphs and image glyphs of one
// string will be drawn differently.
constexpr BYTE kTextRop3 = 0xE2;
constexpr DWORD kTextBitBltRop = 0xE20000;
constexpr int32_t kMinCoordinate = -32768, kMaxCoordinate = 32767;

// Coordinates are summed in 32 bits and tested here before they are narrowed to SHORT, where they
// would otherwise wrap to the other side of the page.
bool fits16(int32_t v) { return v >= kMinCoordinate && v <= kMaxCoordinate; }

// Each source nibble as a byte with every bit doubled.
constexpr BYTE doubledNibble(int n) {
  // Bit i becomes bits 2i and 2i + 1, so the nibble 0101 gives 00110011, or 0x33.
  BYTE b = 0;
  for (int i = 0; i < 4; ++i)
    if (n & (1 << i)) b = static_cast<BYTE>(b | (3 << (2 * i)));
  return b;
}
// A source byte (8 pixels) as 4 pixels: a pixel pair is ink when either of
// its two pixels is, so thin strokes survive the halving.
constexpr BYTE halvedByte(int v) {
  // Bit i of the result comes from source bits 2i and 2i + 1: 0x81 has ink in pairs 0 and 3 and
  // gives 1001.
  BYTE n = 0;
  for (int i = 0; i < 4; ++i)
    if ((v >> (2 * i)) & 3) n = static_cast<BYTE>(n | (1 << i));
  return n;
}

// Pixels run from the most significant bit: x = 0 is 0x80 of the first byte and x = 9 is 0x40 of
// the second.
bool bit(const BYTE* row, DWORD x) { return ((row[x / 8] >> (7 - x % 8)) & 1) != 0; }
// Ink is only added, never removed, so a buffer filled through this must start out zeroed.
void setBit(BYTE* row, DWORD x) { row[x / 8] = static_cast<BYTE>(row[x / 8] | (0x80 >> (x % 8))); }

// Bits beyond the width of every row cleared.
void clearPadding(BYTE* bits, DWORD width, DWORD height, DWORD rowBytes) {
  for (DWORD y = 0; y < height; ++y) {
    BYTE* row = bits + y * rowBytes;
    // With width 10 and 2 bytes per row this clears pixels 10 to 15 and leaves 0 to 9 alone.
    for (DWORD x = width; x < rowBytes * 8; ++x) row[x / 8] = static_cast<BYTE>(row[x / 8] & ~(0x80 >> (x % 8)));
  }
}

// Renders glyphs from a font face on demand. Metrics and Rows each ask the face for the image of
// the same code, so the box from the first describes the bits from the second.
class FaceGlyphSource final : public RBGlyphSource {
 public:
  FaceGlyphSource(std::shared_ptr<vel::platform::FontFace> face, int em) : m_face(std::move(face)) {
    // Scale from font units to pixels: 64 pixels per em over 2048 units gives 0.03125. It goes on
    // the diagonal of the matrix; the other two entries stay 0, so nothing is slanted or turned.
    const float k = static_cast<float>(double(em) / m_face->unitsPerEm());
    m_transform[0] = k;
    m_transform[3] = k;
  }
  bool Metrics(DWORD code, RBGlyphMetrics* out) override {
    auto img = image(code);
    // Sizes beyond 16 bits don't fit RBGlyphMetrics. Such a glyph is reported like a missing one,
    // and makeGlyph then leaves its block empty.
    if (!img || img->width > 0xFFFF || img->rows > 0xFFFF) return false;
    *out = RBGlyphMetrics{static_cast<WORD>(img->width), static_cast<WORD>(img->rows),
                          static_cast<SHORT>(img->left), static_cast<SHORT>(-img->top)};
    return true;
  }
  // Turns 8-bit coverage into one bit per pixel, with ink from half coverage (128) up. The buffer
  // has to be sized from Metrics for the same code, since no bounds are passed.
  void Rows(DWORD code, BYTE* bits, DWORD rowBytes) override {
    auto img = image(code);
    if (!img) return;
    for (int y = 0; y < img->rows; ++y)
      for (int x = 0; x < img->width; ++x)
        if (img->coverage[static_cast<size_t>(y) * img->width + x] >= 128) setBit(bits + y * rowBytes, x);
  }

 private:
  std::shared_ptr<const vel::platform::GlyphImage> image(DWORD code) {
    return m_face->render(m_face->glyphIndex(static_cast<char16_t>(code)), m_transform);
  }
  std::shared_ptr<vel::platform::FontFace> m_face;
  float m_transform[4] = {0, 0, 0, 0};
};

// What stays the same for every character of one RBExtTextOut call; drawChar and its helpers get
// only the code and the pen offset besides.
struct TextState {
  RBPageHandle* handle;
  void* target;
  RBPage* page;
  bool memoryTarget;
  RBRealizedFont* font;
  GlyphCache* cache;
  const DRAWMODE* drawMode;
  QMRECT clip;
  SHORT x, y;
  // The way from the text's reference point (x, y) to its baseline. Unturned text has
  // rotationOffset 0 and ascentOffset equal to the ascent; at 90 degrees the ascent moves over to
  // rotationOffset.
  SHORT rotationOffset, ascentOffset;
  int xFactor, yFactor;  // glyph scaling per page axis: 1 double, 0 keep, -1 halve
  bool rotateGlyphs;
  SHORT glyphEscapement;
};

// Drawn also covers characters that leave no mark, such as a missing glyph or one outside the
// clip. EndString stops the string but keeps the call successful, while Failed makes the whole
// call return kRBTextFailed.
enum class CharResult { Drawn, EndString, Failed };

// The glyph box for a pen offset: x along the baseline, y up the page.
bool glyphBox(const TextState& s, int32_t penX, int32_t penY, WORD width, WORD height, DWORD origin, QMRECT* box) {
  // The origin is packed with x in the low word and y in the high word, both signed: 0x0003FFFE is
  // x = -2, y = 3.
  const int32_t ox = static_cast<SHORT>(origin & 0xFFFF), oy = static_cast<SHORT>(origin >> 16);
  int32_t left, top, w = width, h = height;
  // On a turned page the glyph's width runs up the page. With the baseline at (100, 200), origin
  // (2, 20) and a 10 x 24 glyph, the upright box is 102,180 to 112,204 and the turned one 80,188
  // to 104,198.
  if (s.page->Rotated()) {
    left = s.x + penX + s.rotationOffset - oy;
    top = s.y - penY + s.ascentOffset - ox - width;
    std::swap(w, h);
  } else {
    left = s.x + penX + s.rotationOffset + ox;
    top = s.y - penY + s.ascentOffset - oy;
  }
  // The far edges are tested as well as the near ones, because all four are stored as SHORT. The
  // caller ends the string when this fails.
  if (!fits16(left) || !fits16(top) || !fits16(left + w) || !fits16(top + h)) return false;
  *box = QMRECT{static_cast<SHORT>(left), static_cast<SHORT>(top), static_cast<SHORT>(left + w),
                static_cast<SHORT>(top + h)};
  return true;
}

// A locked block of page memory with its glyph size and origin. It has no destructor and copies
// share the handle, so each path must free it once or hand it on.
struct GlyphBlock {
  RBPAHandle memory = 0;
  BYTE* bits = nullptr;
  WORD width = 0, height = 0;
  SHORT originX = 0, originY = 0;
};

void freeBlock(RBPage* page, GlyphBlock& b) {
  // An empty block is ignored, and the reset at the end makes a second call harmless. The memory
  // is unlocked before it is freed.
  if (b.memory == 0) return;
  const RBPACallbackTable& cb = page->callbacks();
  cb.RBPAGlobalUnLock(page->HostContext(), b.memory);
  cb.RBPAGlobalFree(page->HostContext(), b.memory, nullptr);
  b = GlyphBlock{};
}

bool allocBlock(TextState& s, GlyphBlock& b, WORD width, WORD height) {
  const DWORD rowBytes = RBGlyphRowBytes(width);
  // At least one byte is requested, so a glyph of zero size still gets non-null bits. Callers of
  // makeGlyph take null bits to mean that the font has no glyph.
  const DWORD size = std::max<DWORD>(1, rowBytes * height);
  // The size the bits would have with rows padded to 16 bits: a width of 17 takes 4 bytes per row.
  // It is used only to decide on the large glyph flag.
  const DWORD rows2 = ((width + 15u) / 16u) * 2u * height;
  if (RBAllocGlyphBits(s.handle, s.page->HostContext(), &b.memory, &b.bits, size, rows2) != 1) return false;
  b.width = width;
  b.height = height;
  return true;
}

// The character's glyph bitmap made from the font: turned and scaled as the
// text asks. False with the status set when memory is short; true with an
// empty block when the font has no glyph.
bool makeGlyph(TextState& s, DWORD code, GlyphBlock& out) {
  RBGlyphMetrics m{};
  // No source or no metrics is not an error: out stays empty and the character is passed over
  // while the pen still advances.
  if (s.font->source == nullptr || !s.font->source->Metrics(code, &m)) return true;
  GlyphBlock b;
  if (!allocBlock(s, b, m.width, m.height)) return false;
  s.font->source->Rows(code, b.bits, RBGlyphRowBytes(m.width));
  b.originX = m.originX;
  b.originY = m.originY;
  if (s.rotateGlyphs) {
    // A quarter turn exchanges width and height, so the target block is allocated with the two
    // swapped; a half turn keeps them.
    const bool quarter = s.glyphEscapement == 900 || s.glyphEscapement == 2700;
    GlyphBlock r;
    if (!allocBlock(s, r, quarter ? b.height : b.width, quarter ? b.width : b.height)) {
      freeBlock(s.page, b);
      return false;
    }
    const DWORD from = RBGlyphRowBytes(b.width), to = RBGlyphRowBytes(r.width);
    if (s.glyphEscapement == 900) RBRotateGlyph90(r.bits, b.bits, b.width, b.height, from, to);
    if (s.glyphEscapement == 1800) RBRotateGlyph180(r.bits, b.bits, b.width, b.height, from, to);
    if (s.glyphEscapement == 2700) RBRotateGlyph270(r.bits, b.bits, b.width, b.height, from, to);
    // The turn moves the pixels only; the origin is carried over as the font gave it.
    r.originX = b.originX;
    r.originY = b.originY;
    freeBlock(s.page, b);
    b = r;
  }
  int xf = s.xFactor, yf = s.yFactor;
  // The factors belong to the page's axes. On a turned page the glyph's own x runs along the
  // page's y, so they change places before they are applied to the bitmap.
  if (s.page->Rotated()) std::swap(xf, yf);
  if (xf != 0 || yf != 0) {
    // Halving truncates towards zero, so 15 becomes 7 and an origin of -3 becomes -1.
    auto scale = [](int v, int f) { return f > 0 ? 2 * v : f < 0 ? v / 2 : v; };
    const int w = scale(b.width, xf), h = scale(b.height, yf);
    // A doubled side may pass the WORD limit: 40000 would become 80000. No allocation has failed
    // at this point, so the status is set here by hand.
    if (w > 0xFFFF || h > 0xFFFF) {
      freeBlock(s.page, b);
      s.page->setStatus(kRBStatusNoMemory);
      return false;
    }
    GlyphBlock d;
    if (!allocBlock(s, d, static_cast<WORD>(w), static_cast<WORD>(h))) {
      freeBlock(s.page, b);
      return false;
    }
    RBScaleGlyphBits(d.bits, b.bits, b.width, b.height, RBGlyphRowBytes(d.width), RBGlyphRowBytes(b.width), xf, yf);
    d.originX = static_cast<SHORT>(scale(b.originX, xf));
    d.originY = static_cast<SHORT>(scale(b.originY, yf));
    freeBlock(s.page, b);
    b = d;
  }
  // The caller now owns the block and must free it or pass it to the glyph set batch.
  out = b;
  return true;
}

// Records glyph bits as an image: the part of box inside the clip.
bool recordBitmap(TextState& s, const QMRECT& box, const BYTE* bits, WORD width, WORD height) {
  s.page->NextSpanBatch();
  QMRECT part;
  // A box wholly outside the clip counts as success with nothing drawn, so the string goes on.
  if (RBIntersectRect(&part, &box, &s.clip) == 0) return true;
  QMBITMAP bm{};
  bm.bmType = 0;
  // The glyph's own rows: on a turned page the box has its axes exchanged
  // (its width is the glyph's rows), the bitmap does not.
  bm.bmWidth = width;
  bm.bmHeight = height;
  bm.bmWidthBytes = static_cast<SHORT>(RBGlyphRowBytes(width));
  bm.bmPlanes = 1;
  bm.bmBitsPixel = 1;
  bm.bmBits = const_cast<BYTE*>(bits);
  bm.bmDC = static_cast<DeviceContext*>(s.page->HostContext());
  // The page's text bitmap mark is set for this one call and must be taken back before any return,
  // or later images would be recorded under it.
  s.page->SetTextBitmap(true);
  // The source offset skips what the clip cuts off: with the box at left 95 and the clip at left
  // 100, copying starts at glyph column 5.
  const SHORT r = RBBitBlt(s.handle, s.target, part.left, part.top, &bm, static_cast<SHORT>(part.left - box.left),
                           static_cast<SHORT>(part.top - box.top), static_cast<SHORT>(part.right - part.left),
                           static_cast<SHORT>(part.bottom - part.top), kTextBitBltRop, nullptr, s.drawMode);
  s.page->SetTextBitmap(false);
  // The handle's status is checked too, so an error noted there counts even when the call itself
  // reports success.
  return r != 0 && s.handle->status == 0;
}

// Draws the glyph of number `number` in set `set` through the band devices.
bool recordReference(TextState& s, QMRECT box, BYTE number, DWORD set, WORD width, WORD height) {
  // The text colour brush realized here must be given back at the end with the negated object
  // kind. That is why the failures in the loop below break out instead of returning.
  RBRealizedBrush brush{};
  if (RBRealizeSolidBrush(s.handle, s.target, s.drawMode->TextColor, &brush) == 0) return false;
  const DWORD ref = s.page->RealizeBrush(&brush);
  bool ok = ref != 0 && s.page->status() == 0;
  // Bands are counted along the other axis of a turned page, so the box is turned to match. With a
  // page height of 3000, the box 100,200 to 110,220 becomes 2780,100 to 2800,110.
  if (s.page->Rotated()) {
    const SHORT h = static_cast<SHORT>(s.page->PageHeight());
    box = QMRECT{static_cast<SHORT>(h - box.bottom), box.left, static_cast<SHORT>(h - box.top), box.right};
  }
  const WORD bandHeight = s.page->BandHeight();
  if (ok && box.bottom > box.top && box.top >= 0) {
    // The glyph goes to every band it touches. With bands of 256 rows, rows 250 to 259 touch bands
    // 0 and 1. The bottom is exclusive, hence the minus 1: a box ending at 256 stays in band 0.
    for (int b = box.top / bandHeight; b <= (box.bottom - 1) / bandHeight; ++b) {
      // The cast relies on drawChar, which never comes here for a memory target; the band device
      // of a memory bitmap page is of another class.
      auto* device = static_cast<RplBandDevice*>(s.page->GetBandDevice(static_cast<WORD>(b)));
      // A missing device is an error only when the page's status says so; otherwise this band is
      // skipped and the next one tried.
      if (device == nullptr) {
        if (s.page->status() != 0) break;
        continue;
      }
      device->SetColors(static_cast<BYTE>(s.drawMode->bkMode), s.drawMode->TextColor, s.drawMode->bkColor);
      device->SetRopBrush(kTextRop3, ref);
      const QMPOINT at{box.left, box.top};
      // A glyph without extent adds no reference but still counts as drawn.
      if (height != 0 && width != 0) {
        if (width <= 127) device->GlyphRun(number, set, &at);
        else device->Glyph(number, set, &at);
      }
      if (s.page->status() != 0) break;
    }
  }
  if (s.page->status() != 0) ok = false;
  if (ok) s.page->MarkDrawn();
  RBRealizeObject(s.handle, s.target, -kRBObjectBrush, &brush, nullptr, nullptr);
  return ok;
}

// Draws one character by the cheapest way that fits: a reference to a glyph already in a set, a
// new glyph added to the current set and then referenced, or a plain image. References carry no
// clip, so they are used only for boxes wholly inside it.
CharResult drawChar(TextState& s, DWORD code, int32_t penX, int32_t penY) {
  // A memory target gets no batch, which rules out new references further down and leaves images
  // as its only way.
  GlyphSetBatch* batch = s.memoryTarget ? nullptr : s.page->GlyphSetBatch();
  DWORD index = 0;
  const bool found = s.cache->Find(code, &index) != 0;
  // Finding the code is not enough: the entry must also hold for the current page id. An entry
  // from another page falls through and the glyph is made anew.
  if (found && s.cache->ValidFor(index, s.page->PageId())) {
    const WORD w = s.cache->Width(index), h = s.cache->Height(index);
    QMRECT box;
    if (!glyphBox(s, penX, penY, w, h, s.cache->Origin(index), &box)) return CharResult::EndString;
    const BYTE number = s.cache->GlyphNumber(index);
    const DWORD set = s.cache->GlyphSetId(index);
    const bool inside = RBRectNotInside(&box, &s.clip) == 0;
    if (inside && !s.memoryTarget) {
      return recordReference(s, box, number, set, w, h) ? CharResult::Drawn : CharResult::Failed;
    }
    // The glyph is cut by the clip but its set is still the current batch, so the bits are taken
    // from there and the font need not render them again.
    if (batch != nullptr && set == batch->Id() && batch->GlyphBits(number) != nullptr) {
      return recordBitmap(s, box, batch->GlyphBits(number), w, h) ? CharResult::Drawn : CharResult::Failed;
    }
    // The set is written: the glyph is made again, the entry left as it is.
    GlyphBlock b;
    if (!makeGlyph(s, code, b)) return CharResult::Failed;
    if (b.bits == nullptr) return CharResult::Drawn;
    const bool ok = recordBitmap(s, box, b.bits, b.width, b.height);
    freeBlock(s.page, b);
    return ok ? CharResult::Drawn : CharResult::Failed;
  }

  GlyphBlock b;
  if (!makeGlyph(s, code, b)) return CharResult::Failed;
  if (b.bits == nullptr) return CharResult::Drawn;
  // Packed the way glyphBox and the cache expect. The casts through WORD keep a negative x from
  // spilling its sign bits into the y half.
  const DWORD origin = static_cast<WORD>(b.originX) | static_cast<DWORD>(static_cast<WORD>(b.originY)) << 16;
  QMRECT box;
  if (!glyphBox(s, penX, penY, b.width, b.height, origin, &box)) {
    freeBlock(s.page, b);
    return CharResult::EndString;
  }
  const DWORD bytes = RBGlyphBitBytes(b.width, b.height);
  const bool inside = RBRectNotInside(&box, &s.clip) == 0;
  bool reference = inside && bytes < kRBLargeGlyphBytes && batch != nullptr;
  // Asked last, so that glyphs which are cut, too large or without a batch take no cache entry. A
  // cache that refuses the code turns the glyph into an image.
  if (reference && s.cache->Add(code, &index) == 0) reference = false;
  if (!reference) {
    const bool ok = recordBitmap(s, box, b.bits, b.width, b.height);
    freeBlock(s.page, b);
    return ok ? CharResult::Drawn : CharResult::Failed;
  }
  // Pixels past the width are zeroed before the bits enter the set, so that equal glyphs have
  // equal bytes.
  clearPadding(b.bits, b.width, b.height, RBGlyphRowBytes(b.width));
  const BYTE number = batch->AddGlyph(b.memory, b.bits, {b.width, b.height});
  // The batch did not take the glyph, so the block is still ours: it is drawn as an image and
  // freed. On success it is not freed here, since its memory handle went to the batch.
  if (number == 0) {
    const bool ok = recordBitmap(s, box, b.bits, b.width, b.height);
    freeBlock(s.page, b);
    return ok ? CharResult::Drawn : CharResult::Failed;
  }
  // The entry is filled only once the batch has accepted the glyph, and with the page id, so later
  // characters with this code on this page take the short way at the top.
  s.cache->SetOrigin(index, origin);
  s.cache->SetHeight(index, b.height);
  s.cache->SetWidth(index, b.width);
  s.cache->SetPageId(index, s.page->PageId());
  s.cache->SetGlyphSetId(index, batch->Id());
  s.cache->SetGlyphNumber(index, number);
  return recordReference(s, box, number, batch->Id(), b.width, b.height) ? CharResult::Drawn : CharResult::Failed;
}

}  // namespace

DWORD& RBLargeGlyphFlag() { return g_largeGlyph; }

std::unique_ptr<RBGlyphSource> RBMakeFaceGlyphSource(const LOGFONTW& font, int pixelsPerEm) {
  // The face name may fill the whole array without a terminating zero, so the search is bounded by
  // LF_FACESIZE.
  size_t n = 0;
  while (n < LF_FACESIZE && font.lfFaceName[n] != 0) ++n;
  auto face = vel::platform::FontFace::open(vel::platform::matchFontFace(
      std::u16string_view(font.lfFaceName, n), font.lfWeight != 0 ? font.lfWeight : FW_NORMAL, font.lfItalic != 0));
  // Null when no face can be opened or the size is not positive; makeGlyph accepts a font without
  // a source and draws nothing for it.
  if (!face || pixelsPerEm <= 0) return nullptr;
  return std::make_unique<FaceGlyphSource>(std::move(face), pixelsPerEm);
}

void RBFreeFontCache(RBRealizedFont* font) {
  if (font == nullptr) return;
  // Clearing the pointer matters: RBExtTextOut makes a new cache when it finds null.
  delete font->cache;
  font->cache = nullptr;
}

// Angles are in tenths of a degree and may be negative or beyond a full turn. They are folded into
// the first quadrant with a sign: 2100 becomes 300 negated, so a value of 1000 gives -500.
SHORT RBScaleBySin(SHORT value, SHORT angle) {
  int a = angle % 3600;
  if (a < 0) a += 3600;
  bool negate = false;
  if (a > 900 && a <= 1800) {
    a = 1800 - a;
  } else if (a > 1800 && a <= 2700) {
    a -= 1800;
    negate = true;
  } else if (a > 2700) {
    a = 3600 - a;
    negate = true;
  }
  // Interpolates between whole degrees: for 305 the table gives 5000 and 5175 - 25, that is 5150,
  // so s is 5000 + 75 = 5075 and a value of 1000 becomes 508.
  const int d = a / 10, f = a % 10;
  // At 90 degrees there is no next entry; f is 0 there, so the stand-by 0 has no weight.
  const SHORT next = d < 90 ? kSine[d + 1] : SHORT{0};
  const int s = kSine[d] + RBMulDiv(static_cast<SHORT>(f), static_cast<SHORT>(next - kSine[d]), 10);
  // value x s / 10000 in 32 bits (s reaches 10000, past 16 bits' halves).
  const int32_t product = int32_t{value} * s;
  // Half of the divisor is added away from zero, so positive and negative products round alike.
  const int32_t r = (product >= 0 ? product + 5000 : product - 5000) / 10000;
  return static_cast<SHORT>(negate ? -r : r);
}

SHORT RBScaleByCos(SHORT value, SHORT angle) { return RBScaleBySin(value, static_cast<SHORT>((angle + 900) % 3600)); }

// The sense is inverted: 0 means that a lies wholly within b, and shared edges count as within.
int RBRectNotInside(const QMRECT* a, const QMRECT* b) {
  return a->left >= b->left && a->top >= b->top && a->right <= b->right && a->bottom <= b->bottom ? 0 : 1;
}

// On success the caller owns the brush and gives it back through RBRealizeObject with
// -kRBObjectBrush.
int RBRealizeSolidBrush(RBPageHandle* handle, void* target, COLORREF colour, RBRealizedBrush* out) {
  BYTE description[16] = {};
  vel::storeLE16(description, raster::kBrushSolid);
  vel::storeLE32(description + 2, colour);
  return RBRealizeObject(handle, target, kRBObjectBrush, description, out, nullptr) != 0 ? 1 : 0;
}

int RBFillBar(RBPageHandle* handle, void* target, const QMRECT* rect, const QMRECT* clip, RBRealizedBrush* brush) {
  DRAWMODE dm{};
  dm.Rop2 = kRop2CopyPen;
  dm.bkMode = kBkOpaque;
  dm.bkColor = 0xFFFFFF;
  QMPOINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
  return RBOutput(handle, target, kRBOutputRectangle, 2, corners, nullptr, brush, &dm, clip, nullptr, nullptr,
                  nullptr) == 0
             ? 0
             : 1;
}

int RBFillRotatedBar(RBPageHandle* handle, void* target, SHORT x, SHORT y, SHORT penX, SHORT penY, SHORT offset,
                     SHORT thickness, SHORT escapement, const QMRECT* clip, RBRealizedBrush* brush) {
  RBPage* page = RBTargetPage(handle, target);
  if (page == nullptr) return 0;
  // Sine and cosine scaled by 1000. Offset and thickness are measured across the baseline: at 90
  // degrees the sine is 1000 and the cosine 0, so an offset of 10 moves the bar 10 to the right
  // and not down.
  const SHORT c = RBScaleByCos(1000, escapement), s = RBScaleBySin(1000, escapement);
  SHORT ox = RBMulDiv(offset, s, 1000), oy = RBMulDiv(offset, c, 1000);
  SHORT tx = RBMulDiv(thickness, s, 1000), ty = RBMulDiv(thickness, c, 1000);
  const WORD resX = vel::loadLE16(&page->PageStuff()->bytes[raster::kPsXResolution]);
  const WORD resY = vel::loadLE16(&page->PageStuff()->bytes[raster::kPsYResolution]);
  // Both were measured in vertical pixels, so their x parts are converted: on a page of 600 by
  // 300, 10 becomes 20.
  if (resX != resY && resY != 0) {
    ox = RBMulDiv(ox, static_cast<SHORT>(resX), static_cast<SHORT>(resY));
    tx = RBMulDiv(tx, static_cast<SHORT>(resX), static_cast<SHORT>(resY));
  }
  QMPOINT p[5];
  // Text at (100, 500) running up by 200 with offset 10 and thickness 3 gives the corners (110,
  // 500), (110, 300), (113, 300) and (113, 500). The pen's y counts up the page and is therefore
  // subtracted, and the fifth point closes the outline.
  p[0] = QMPOINT{static_cast<SHORT>(x + ox), static_cast<SHORT>(y + oy)};
  p[1] = QMPOINT{static_cast<SHORT>(p[0].x + penX), static_cast<SHORT>(p[0].y - penY)};
  p[2] = QMPOINT{static_cast<SHORT>(p[1].x + tx), static_cast<SHORT>(p[1].y + ty)};
  p[3] = QMPOINT{static_cast<SHORT>(p[0].x + tx), static_cast<SHORT>(p[0].y + ty)};
  p[4] = p[0];
  DRAWMODE dm{};
  dm.Rop2 = kRop2CopyPen;
  dm.bkMode = kBkOpaque;
  dm.bkColor = 0xFFFFFF;
  return RBOutput(handle, target, kRBOutputWindingPolygon, 5, p, nullptr, brush, &dm, clip, nullptr, nullptr,
                  nullptr) == 0
             ? 0
             : 1;
}

DWORD RBAllocGlyphBits(RBPageHandle* handle, void* host, RBPAHandle* memory, BYTE** bits, DWORD size,
                       DWORD sizeRows2) {
  *memory = 0;
  *bits = nullptr;
  const RBPACallbackTable& cb = handle->callbacks;
  const RBPAHandle h = cb.RBPAGlobalAlloc(host, nullptr, kRBPAAllocFlags, size);
  BYTE* p = h != 0 ? static_cast<BYTE*>(cb.RBPAGlobalLock(host, h)) : nullptr;
  if (p == nullptr) {
    // Memory that was allocated but could not be locked is given back. After a failure both
    // outputs stay empty and the status is set.
    if (h != 0) cb.RBPAGlobalFree(host, h, nullptr);
    handle->status = kRBStatusNoMemory;
    return kRBTextFailed;
  }
  // Notes a block that passes 64 KB only through its row padding: sizes 80000 and 60000 raise the
  // flag, 80000 and 70000 do not.
  if (RBOldPlatform() != 0 && size > 0xFFFF && sizeRows2 <= 0xFFFF) g_largeGlyph = 1;
  *memory = h;
  *bits = p;
  return 1;
}

void RBScaleGlyphBits(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD destinationRowBytes,
                      DWORD sourceRowBytes, int xFactor, int yFactor) {
  // The table is built at compile time, so halving a row costs two lookups per output byte.
  static constexpr auto halved = [] {
    std::array<BYTE, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = halvedByte(i);
    return t;
  }();
  const DWORD n = (width + 7) / 8;
  auto scaleRow = [&](BYTE* dst, const BYTE* src) {
    if (xFactor > 0) {
      // Each source byte yields two, so 2n bytes are written whatever the exact width: a width of
      // 9 writes 4, and the target row must have room for them.
      for (DWORD i = 0; i < n; ++i) {
        dst[2 * i] = doubledNibble(src[i] >> 4);
        dst[2 * i + 1] = doubledNibble(src[i] & 0x0F);
      }
    } else if (xFactor == 0) {
      std::memcpy(dst, src, n);
    } else {
      // Two source bytes make one. When n is odd the last byte has no partner and is completed
      // with 0, so nothing is read past the row.
      for (DWORD i = 0; i < (n + 1) / 2; ++i) {
        const BYTE second = 2 * i + 1 < n ? src[2 * i + 1] : BYTE{0};
        dst[i] = static_cast<BYTE>(halved[src[2 * i]] << 4 | halved[second]);
      }
    }
  };
  if (yFactor > 0) {
    for (DWORD y = 0; y < height; ++y) {
      scaleRow(destination + 2 * y * destinationRowBytes, source + y * sourceRowBytes);
      scaleRow(destination + (2 * y + 1) * destinationRowBytes, source + y * sourceRowBytes);
    }
  } else if (yFactor == 0) {
    for (DWORD y = 0; y < height; ++y) scaleRow(destination + y * destinationRowBytes, source + y * sourceRowBytes);
  } else {
    // Every second row is kept and the others are dropped, unlike columns, where a pair is merged.
    // A height of 7 gives 3 rows, from source rows 0, 2 and 4, which matches the halved height in
    // makeGlyph.
    for (DWORD y = 0; y < height / 2; ++y)
      scaleRow(destination + y * destinationRowBytes, source + 2 * y * sourceRowBytes);
  }
}

// The target has width rows of height pixels: in a 10 x 4 glyph the top left pixel lands in row 9,
// column 0.
void RBRotateGlyph90(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD sourceRowBytes,
                     DWORD destinationRowBytes) {
  // Counter-clockwise: source (x, y) goes to (y, width - 1 - x).
  for (DWORD y = 0; y < height; ++y)
    for (DWORD x = 0; x < width; ++x)
      if (bit(source + y * sourceRowBytes, x)) setBit(destination + (width - 1 - x) * destinationRowBytes, y);
}

// The size stays the same: in a 10 x 4 glyph the pixel (0, 0) goes to (9, 3).
void RBRotateGlyph180(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD sourceRowBytes,
                      DWORD destinationRowBytes) {
  for (DWORD y = 0; y < height; ++y)
    for (DWORD x = 0; x < width; ++x)
      if (bit(source + y * sourceRowBytes, x))
        setBit(destination + (height - 1 - y) * destinationRowBytes, width - 1 - x);
}

void RBRotateGlyph270(BYTE* destination, const BYTE* source, DWORD width, DWORD height, DWORD sourceRowBytes,
                      DWORD destinationRowBytes) {
  // Source (x, y) goes to (height - 1 - y, x).
  for (DWORD y = 0; y < height; ++y)
    for (DWORD x = 0; x < width; ++x)
      if (bit(source + y * sourceRowBytes, x)) setBit(destination + x * destinationRowBytes, height - 1 - y);
}

// Fills the opaque rectangle, measures the string and fills its box if the background is opaque,
// then draws the characters and last the underline and strike-out bars, so each layer lies over
// the one before. Returns the box height in the high word and the width in the low word, 1 when
// there are no characters, or kRBTextFailed.
DWORD RBExtTextOut(RBPageHandle* handle, void* target, SHORT x, SHORT y, const QMRECT* clip, const BYTE* string,
                   SHORT count, RBRealizedFont* font, const DRAWMODE* drawMode, const RBTextTransform* transform,
                   const SHORT* widths, const QMRECT* opaque, WORD options, DWORD /*unused*/,
                   const WORD* textResolution, SHORT rotate) {
  // The destructor resets the flag however the function is left, early returns included.
  struct ClearLargeGlyph {
    ~ClearLargeGlyph() { g_largeGlyph = 0; }
  } clearLargeGlyph;
  // String and widths may be null when count is not positive; such a call can still fill the
  // opaque rectangle.
  if (handle == nullptr || font == nullptr || drawMode == nullptr || (count > 0 && (string == nullptr || widths == nullptr)))
    return kRBTextFailed;
  const int selected = RBSelectTarget(handle, target);
  if (selected < 0) return kRBTextFailed;
  if (selected == 1 && handle->status != 0) return kRBTextFailed;
  RBPage* page = selected == 1 ? handle->memoryBitmapPage : handle->page;
  if (page == nullptr) return kRBTextFailed;
  const WORD pageX = vel::loadLE16(&page->PageStuff()->bytes[raster::kPsXResolution]);
  const WORD pageY = vel::loadLE16(&page->PageStuff()->bytes[raster::kPsYResolution]);
  const bool wide = (font->type & kRBFontWideCodes) != 0;

  // Made on first use and kept with the font, so later strings find their glyphs again;
  // RBFreeFontCache ends it. Wide codes are tested first and win over the double-byte setting.
  if (font->cache == nullptr) {
    if (wide) font->cache = new (std::nothrow) WideGlyphCache;
    else if (font->doubleByte == 1) font->cache = new (std::nothrow) DbcsGlyphCache(font->charSet);
    else font->cache = new (std::nothrow) SbcsGlyphCache;
    if (font->cache == nullptr) return kRBTextFailed;
  }
  const WORD textX = textResolution != nullptr ? textResolution[0] : pageX;
  const WORD textY = textResolution != nullptr ? textResolution[1] : pageY;
  const bool axesDiffer = pageX != pageY, textXDiffers = textX != pageX, textYDiffers = textY != pageY;
  // These resolutions are divisors further down, so a zero ends the call here.
  if (textX == 0 || textY == 0 || pageX == 0 || pageY == 0) return kRBTextFailed;

  TextState s{handle, target, page, selected == 1, font, font->cache, drawMode, {}, x, y, 0, 0, 0, 0, false, 0};
  // The clip starts as the page rectangle and is only ever narrowed, so glyphs and fills stay on
  // the page even when the caller gives no clip.
  page->GetPageRect(&s.clip);
  if (clip != nullptr) RBIntersectRect(&s.clip, &s.clip, clip);
  if (opaque != nullptr && (options & kRBTextClipped) != 0) RBIntersectRect(&s.clip, &s.clip, opaque);

  bool failed = false;
  RBRealizedBrush background{};
  // Remembers whether the background brush is held: the opaque rectangle and the text box share
  // one brush, and it is released once after the characters.
  bool backgroundRealized = false;
  if (opaque != nullptr && (options & kRBTextOpaque) != 0) {
    backgroundRealized = RBRealizeSolidBrush(handle, target, drawMode->bkColor, &background) != 0;
    if (!backgroundRealized || RBFillBar(handle, target, opaque, &s.clip, &background) == 0) failed = true;
  }
  DWORD result = 1;
  int32_t advance = 0, penX = 0, penY = 0;
  SHORT cosine = 1000, sine = 0;
  const SHORT escapement = static_cast<SHORT>(font->logFont.lfEscapement);
  if (count > 0 && !failed) {
    // Geometry of the whole string.
    SHORT ascent = static_cast<SHORT>(font->ascent), height = static_cast<SHORT>(font->pixelHeight);
    // Font heights are in the text's resolution: an ascent of 40 at 300 becomes 80 on a page of
    // 600.
    if (textYDiffers) {
      ascent = RBMulDiv(ascent, static_cast<SHORT>(pageY), static_cast<SHORT>(textY));
      height = RBMulDiv(height, static_cast<SHORT>(pageY), static_cast<SHORT>(textY));
    }
    if (escapement == 0) {
      s.ascentOffset = ascent;
    } else {
      cosine = RBScaleByCos(1000, escapement);
      sine = RBScaleBySin(1000, escapement);
      s.rotationOffset = RBMulDiv(ascent, sine, 1000);
      s.ascentOffset = RBMulDiv(ascent, cosine, 1000);
      if (axesDiffer) s.rotationOffset = RBMulDiv(s.rotationOffset, static_cast<SHORT>(pageX), static_cast<SHORT>(pageY));
    }
    // For wide fonts count is in bytes, two to a code, while widths has one entry per code.
    const int characters = wide ? count / 2 : count;
    int32_t total = 0;
    for (int i = 0; i < characters; ++i) {
      if (!fits16(total + widths[i])) break;
      total += widths[i];
    }
    int32_t boxWidth = total, boxHeight = height;
    QMRECT textBox{x, y, static_cast<SHORT>(std::clamp(x + total, kMinCoordinate, kMaxCoordinate)),
                   static_cast<SHORT>(std::clamp(y + height, kMinCoordinate, kMaxCoordinate))};
    if (escapement != 0) {
      // Corners of the turned text box relative to (x, y), y downwards. A total of 100 and a
      // height of 20 at 90 degrees give x from 0 to 20 and y from -100 to 0, so the box is 20 wide
      // and 100 high.
      const int32_t ax = total * cosine / 1000, ay = -total * sine / 1000;
      const int32_t dx = height * sine / 1000, dy = height * cosine / 1000;
      const int32_t xs[4] = {0, ax, ax + dx, dx}, ys[4] = {0, ay, ay + dy, dy};
      const int32_t l = *std::min_element(xs, xs + 4), r = *std::max_element(xs, xs + 4);
      const int32_t t = *std::min_element(ys, ys + 4), b = *std::max_element(ys, ys + 4);
      boxWidth = r - l;
      boxHeight = b - t;
      textBox = QMRECT{static_cast<SHORT>(std::clamp(x + l, kMinCoordinate, kMaxCoordinate)),
                       static_cast<SHORT>(std::clamp(y + t, kMinCoordinate, kMaxCoordinate)),
                       static_cast<SHORT>(std::clamp(x + r, kMinCoordinate, kMaxCoordinate)),
                       static_cast<SHORT>(std::clamp(y + b, kMinCoordinate, kMaxCoordinate))};
    }
    result = static_cast<DWORD>(static_cast<WORD>(boxHeight)) << 16 | static_cast<WORD>(boxWidth);
    if (drawMode->bkMode == kBkOpaque) {
      if (!backgroundRealized) backgroundRealized = RBRealizeSolidBrush(handle, target, drawMode->bkColor, &background) != 0;
      if (!backgroundRealized || RBFillBar(handle, target, &textBox, &s.clip, &background) == 0) failed = true;
    }
    // Glyph bitmaps: turned here only on the old platform; scaled per axis
    // when the font's resolution is not the page's.
    s.glyphEscapement = static_cast<SHORT>(page->Rotated() ? (escapement + 2700) % 3600 : escapement);
    // The remainder of a negative angle is negative, so it is moved into 0 to 3599 to match the
    // angles makeGlyph compares with.
    if (s.glyphEscapement < 0) s.glyphEscapement = static_cast<SHORT>(s.glyphEscapement + 3600);
    s.rotateGlyphs = rotate != 0 && RBOldPlatform() != 0 && s.glyphEscapement != 0 &&
                     (font->flags & kRBFontRotateGlyphs) != 0;
    s.xFactor = !textXDiffers ? 0 : textX < pageX ? 1 : -1;
    s.yFactor = !textYDiffers ? 0 : textY < pageY ? 1 : -1;
    page->NextSpanBatch();

    // Wide fonts reuse the byte fields as halves of 16-bit values: firstChar 0x34 and lastChar
    // 0x12 make a code count of 0x1234. The break code is put together the same way.
    const WORD codeCount = static_cast<WORD>(font->firstChar | font->lastChar << 8);
    const WORD breakCode = static_cast<WORD>(font->defaultChar | font->breakChar << 8);
    for (int i = 0; i < characters && !failed; ++i) {
      DWORD code = wide ? vel::loadLE16(string + 2 * i) : string[i];
      // A code outside the font is skipped without moving the pen. The wide limit is a count and
      // so exclusive, while lastChar itself is still a valid code.
      if (wide ? code >= codeCount : (code < font->firstChar || code > font->lastChar)) continue;
      int32_t charAdvance = widths[i];
      // A lead byte takes the next byte with it if there is one: 0x81 and 0x40 become 0x8140, both
      // widths are added and the index skips the second byte.
      if (!wide && font->doubleByte == 1 && i + 1 < characters && s.cache->IsLeadByte(static_cast<BYTE>(code))) {
        code = code << 8 | string[i + 1];
        charAdvance += widths[i + 1];
        ++i;
      }
      // Blanks are not drawn but still advance the pen below.
      const bool blank = wide ? code == breakCode : s.cache->IsBlank(code, font->charSet) != 0;
      if (!blank) {
        const CharResult r = drawChar(s, code, penX, penY);
        if (r == CharResult::Failed) {
          failed = true;
          break;
        }
        if (r == CharResult::EndString) break;
      }
      // An advance beyond 16 bits ends the string quietly; what has been drawn so far stands.
      if (!fits16(advance + charAdvance)) break;
      advance += charAdvance;
      if (escapement == 0) {
        penX = advance;
        penY = 0;
      } else {
        // Worked out from the whole advance each time, so truncation does not add up: at 45
        // degrees (707) three steps of 1 reach 2, where steps truncated one by one would stay at
        // 0.
        penX = advance * cosine / 1000;
        penY = advance * sine / 1000;
        // The advance is in horizontal pixels, so its vertical part is converted when the page's
        // resolutions differ.
        if (axesDiffer) penY = penY * pageY / pageX;
      }
    }
  }
  if (backgroundRealized) RBRealizeObject(handle, target, -kRBObjectBrush, &background, nullptr, nullptr);
  // Bars run as far as the pen really got, so a string that ended early has shorter bars and one
  // that never moved has none.
  if (!failed && transform != nullptr && (transform->underline != 0 || transform->strikeOut != 0) &&
      (penX != 0 || penY != 0)) {
    RBRealizedBrush ink{};
    if (RBRealizeSolidBrush(handle, target, drawMode->TextColor, &ink) == 0) {
      failed = true;
    } else {
      const struct {
        bool on;
        SHORT offset, thickness;
      } bars[2] = {{transform->underline != 0, font->underlineOffset, font->underlineThickness},
                   {transform->strikeOut != 0, font->strikeOutOffset, font->strikeOutThickness}};
      for (const auto& bar : bars) {
        if (!bar.on) continue;
        SHORT o = bar.offset, t = bar.thickness;
        if (textYDiffers) {
          o = RBMulDiv(o, static_cast<SHORT>(pageY), static_cast<SHORT>(textY));
          t = RBMulDiv(t, static_cast<SHORT>(pageY), static_cast<SHORT>(textY));
        }
        int r;
        if (escapement == 0) {
          const QMRECT rect{x, static_cast<SHORT>(y + o), static_cast<SHORT>(x + advance), static_cast<SHORT>(y + o + t)};
          r = RBFillBar(handle, target, &rect, &s.clip, &ink);
        } else {
          r = RBFillRotatedBar(handle, target, x, y, static_cast<SHORT>(penX), static_cast<SHORT>(penY), o, t,
                               escapement, &s.clip, &ink);
        }
        // A failed bar does not leave the loop, so the ink brush is still released after it.
        if (r == 0) failed = true;
      }
      RBRealizeObject(handle, target, -kRBObjectBrush, &ink, nullptr, nullptr);
    }
  }
  // The status is read last to catch errors noted on the handle by calls whose results looked
  // fine.
  if (failed || handle->status != 0) return kRBTextFailed;
  return result;
}
