// RBNTTextOut and the page's GDI text context: the packet's glyphs drawn one
// by one into the scratch bitmap and recorded as images through
// RBStretchDIBits; the scratch bitmap is white again after every glyph.
#include "record/nt_text_out.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "kernel/packet_blocks.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/byte_order.h"
#include "raster/draw_mode.h"
#include "raster/spool_format.h"
#include "record/bitmap_record.h"
#include "record/realize.h"
#include "record/recording_page.h"

namespace {

using vel::packet::TextOutHeader;

// The context lives in a raw block from the host's allocator and is freed without a destructor
// call, so it may hold only plain data.
static_assert(std::is_trivially_copyable_v<RBGdiTextContext>);

constexpr DWORD kTextRop = 0xB8074A;  // destination where the source is 1, the brush where it is 0
constexpr DWORD kFreeRecordingMemory = 0xFFFFF;
// Includes the terminator, so a face name must be shorter than this to fit LOGFONTW.
constexpr size_t kFaceNameChars = LF_FACESIZE;
// Bits of the packet's selection field. Bold and italic can also be asked for by fields of their
// own; underline and strike-out come only from here.
constexpr DWORD kSelectionItalic = 0x01;
constexpr DWORD kSelectionUnderline = 0x02;
constexpr DWORD kSelectionStrikeOut = 0x10;
constexpr DWORD kSelectionBold = 0x20;
// TrueType's largest em; transform values beyond this place nothing on a page.
constexpr LONG kMaxUnitsPerEm = 16384;
// Applied to the magnitude of all six transform values, the translation included.
constexpr FLOAT kMaxTransformValue = 1.0e6f;

// Copies the bytes out, because a field, character or position may lie at an unaligned offset.
// Nothing is checked here: the offset must already be known to lie inside the packet.
template <typename T>
T field(const BYTE* packet, size_t offset) {
  T v;
  std::memcpy(&v, packet + offset, sizeof v);
  return v;
}
// Expects a local variable named packet at the place of use.
#define TEXT_FIELD(type, name) field<type>(packet, offsetof(TextOutHeader, name))

// BITMAPINFO itself declares a single colour; a 1-bit image needs two directly after the header,
// so this layout is allocated and then passed as a BITMAPINFO.
struct BitmapInfo {
  BITMAPINFOHEADER header;
  RGBQUAD colours[2];
};

// Frees what a context holds and the context block itself.
void releaseContext(RBPage* page, RBGdiTextContext* text) {
  const RBPACallbackTable& cb = page->callbacks();
  void* host = page->HostContext();
  // A context whose set-up failed has no DC and no DIB section but may still hold its bitmap info
  // block, so each part is tested on its own.
  if (text->memoryDC != nullptr) {
    // GDI does not delete a bitmap that is selected into a DC, so the earlier bitmap goes back in
    // before the section is deleted.
    if (text->previousBitmap != nullptr) SelectObject(text->memoryDC, text->previousBitmap);
    DeleteDC(text->memoryDC);
  }
  if (text->dibSection != nullptr) DeleteObject(text->dibSection);
  if (text->bitmapInfoBlock != 0) {
    cb.RBPAGlobalUnLock(host, text->bitmapInfoBlock);
    cb.RBPAGlobalFree(host, text->bitmapInfoBlock, nullptr);
  }
  // The handle is copied out first, because text points into the very block that is unlocked and
  // freed here.
  const RBPAHandle block = text->block;
  cb.RBPAGlobalUnLock(host, block);
  cb.RBPAGlobalFree(host, block, nullptr);
}

// Makes the page's context. A context whose set-up fails after its block
// was attached stays attached without a memory DC, so later calls of the
// page fail in the drawing step.
RBGdiTextContext* makeContext(RBPage* page, DWORD hostResolution, LPCWSTR printerName) {
  const RBPACallbackTable& cb = page->callbacks();
  void* host = page->HostContext();
  const RBPAHandle block = cb.RBPAGlobalAlloc(host, nullptr, kRBPAAllocFlags, sizeof(RBGdiTextContext));
  if (block == 0) return nullptr;
  auto* text = static_cast<RBGdiTextContext*>(cb.RBPAGlobalLock(host, block));
  if (text == nullptr) {
    cb.RBPAGlobalFree(host, block, nullptr);
    return nullptr;
  }
  *text = RBGdiTextContext{};
  text->block = block;
  // Attached before the steps that can fail, so that RBNTTextClosePage finds and frees the block
  // however far the set-up got.
  page->SetTextContext(text);

  // Without a printer name there is no device to take the resolution from, and the set-up ends
  // here with an empty context.
  HDC info = printerName != nullptr ? CreateDCW(u"WINSPOOL", printerName, nullptr, nullptr) : nullptr;
  if (info == nullptr) return nullptr;
  // Pixels per metre, taken as 40 inches to the metre: 600 dpi gives 24000.
  const LONG pelsX = GetDeviceCaps(info, LOGPIXELSX) * 40, pelsY = GetDeviceCaps(info, LOGPIXELSY) * 40;
  // The memory DC takes over the printer's characteristics, so the printer DC is needed only for
  // this call and the two resolution queries.
  text->memoryDC = CreateCompatibleDC(info);
  DeleteDC(info);
  if (text->memoryDC == nullptr) return nullptr;
  text->width = page->PageWidth();
  text->height = page->PageHeight();
  auto fail = [&]() -> RBGdiTextContext* {
    // Steps after the DC: release what was made, keep the empty context.
    if (text->previousBitmap != nullptr) SelectObject(text->memoryDC, text->previousBitmap);
    if (text->dibSection != nullptr) DeleteObject(text->dibSection);
    DeleteDC(text->memoryDC);
    // The cleared fields keep releaseContext from releasing the same objects again, and the null
    // DC makes drawPacket return 0. The bitmap info block is left for releaseContext.
    text->memoryDC = nullptr;
    text->dibSection = nullptr;
    text->previousBitmap = nullptr;
    text->bits = nullptr;
    return nullptr;
  };
  text->bitmapInfoBlock = cb.RBPAGlobalAlloc(host, nullptr, kRBPAAllocFlags, sizeof(BitmapInfo));
  auto* bi = text->bitmapInfoBlock != 0 ? static_cast<BitmapInfo*>(cb.RBPAGlobalLock(host, text->bitmapInfoBlock))
                                        : nullptr;
  if (bi == nullptr) {
    // The block was allocated but not locked, so it is freed without an unlock; the zero handle
    // then keeps releaseContext away from it.
    if (text->bitmapInfoBlock != 0) cb.RBPAGlobalFree(host, text->bitmapInfoBlock, nullptr);
    text->bitmapInfoBlock = 0;
    return fail();
  }
  *bi = BitmapInfo{};
  bi->header.biSize = sizeof(BITMAPINFOHEADER);
  bi->header.biWidth = static_cast<LONG>(text->width);
  // A positive height makes the rows bottom-up, which is why clearToWhite counts rows from the
  // end.
  bi->header.biHeight = static_cast<LONG>(text->height);
  bi->header.biPlanes = 1;
  bi->header.biBitCount = 1;
  bi->header.biXPelsPerMeter = pelsX;
  bi->header.biYPelsPerMeter = pelsY;
  bi->header.biClrUsed = 2;
  // Index 0 is black and 1 is white: text drawn in the DC's default black clears bits, and
  // kTextRop puts the brush exactly where bits are clear.
  bi->colours[0] = RGBQUAD{0, 0, 0, 0};
  bi->colours[1] = RGBQUAD{255, 255, 255, 0};
  text->bitmapInfo = reinterpret_cast<BITMAPINFO*>(bi);
  void* bits = nullptr;
  text->dibSection = CreateDIBSection(text->memoryDC, text->bitmapInfo, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (text->dibSection == nullptr || bits == nullptr) return fail();
  text->bits = static_cast<BYTE*>(bits);
  // Rows are padded to 4 bytes: a width of 100 pixels gives (131 / 32) * 4 = 16 bytes.
  text->stride = ((text->width + 31) / 32) * 4;
  text->previousBitmap = SelectObject(text->memoryDC, text->dibSection);
  if (text->previousBitmap == nullptr) return fail();
  // With 0 the font mapper may also choose fonts whose aspect ratio does not match the device.
  SetMapperFlags(text->memoryDC, 0);
  text->hostResolution = hostResolution;
  // Horizontal resolution in the low word, vertical in the high word; drawPacket and RBNTTextTag
  // take it apart the same way.
  text->pageResolution = static_cast<DWORD>(vel::loadLE16(&page->PageStuff()->bytes[raster::kPsXResolution])) |
                         static_cast<DWORD>(vel::loadLE16(&page->PageStuff()->bytes[raster::kPsYResolution])) << 16;
  // White: every bit set (the bits are the DIB section's own, written
  // directly as the glyph boxes are cleared).
  GdiFlush();
  std::memset(text->bits, 0xFF, static_cast<size_t>(text->stride) * text->height);
  return text;
}

// Sets the device rectangle [left, right) x [top, bottom) of the scratch
// bitmap (bottom-up rows) to white.
void clearToWhite(const RBGdiTextContext* text, LONG left, LONG top, LONG right, LONG bottom) {
  // Callers pass boxes that may reach beyond the bitmap. They also flush GDI beforehand, since the
  // bits are written here directly.
  left = std::max<LONG>(left, 0);
  top = std::max<LONG>(top, 0);
  right = std::min<LONG>(right, static_cast<LONG>(text->width));
  bottom = std::min<LONG>(bottom, static_cast<LONG>(text->height));
  if (left >= right || top >= bottom) return;
  for (LONG y = top; y < bottom; ++y) {
    BYTE* row = text->bits + static_cast<size_t>(text->height - 1 - y) * text->stride;
    for (LONG x = left; x < right;) {
      // Whole bytes are set at once and the ends bit by bit: for 5 to 26, pixels 5 to 7 go singly,
      // bytes 1 and 2 cover 8 to 23, then 24 and 25 go singly.
      if (x % 8 == 0 && x + 8 <= right) {
        const LONG bytes = (right - x) / 8;
        std::memset(row + x / 8, 0xFF, static_cast<size_t>(bytes));
        x += 8 * bytes;
      } else {
        row[x / 8] = static_cast<BYTE>(row[x / 8] | (0x80 >> (x % 8)));
        ++x;
      }
    }
  }
}

// The product is formed in 64 bits and the quotient is cut toward zero: 7 from 600 to 300 dpi
// gives 3, and -7 gives -3. from must not be 0, which RBNTTextOut checks for the base resolution.
LONG scaled(LONG value, WORD to, WORD from) { return static_cast<LONG>(int64_t{value} * to / from); }

struct DeviceBox {
  LONG left, top, right, bottom;
  // Grows this box to the smallest one that holds both.
  void add(const DeviceBox& o) {
    left = std::min(left, o.left);
    top = std::min(top, o.top);
    right = std::max(right, o.right);
    bottom = std::max(bottom, o.bottom);
  }
};

// The device box of a logical rectangle (right and bottom exclusive).
DeviceBox deviceBoxOf(HDC dc, LONG left, LONG top, LONG right, LONG bottom) {
  // All four corners are converted, because under a rotating, shearing or mirroring transform any
  // of them can become the leftmost or topmost one.
  POINT c[4] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
  LPtoDP(dc, c, 4);
  DeviceBox b{c[0].x, c[0].y, c[0].x, c[0].y};
  for (const POINT& p : c) b.add(DeviceBox{p.x, p.y, p.x, p.y});
  return b;
}

// Records a device box of the scratch bitmap cut at its edges: the
// RBStretchDIBits result, 0 when nothing of it is on the bitmap.
SHORT recordBox(RBPageHandle* handle, void* target, RBGdiTextContext* text, const DeviceBox& box, DWORD rop,
                RBRealizedBrush* brush, const DRAWMODE* drawMode, const QMRECT* clip, ReplicationInfo* hostValue) {
  const LONG width = static_cast<LONG>(text->width), height = static_cast<LONG>(text->height);
  const LONG left = std::max<LONG>(box.left, 0), top = std::max<LONG>(box.top, 0);
  // The extent is taken from the uncut box, while left and top are already moved to 0: a box from
  // -3 to 20 is recorded from 0 with a width of 23.
  LONG w = std::max<LONG>(box.right - box.left, 0), h = std::max<LONG>(box.bottom - box.top, 0);
  if (left >= width || top >= height) return 0;
  w = std::min(w, width - left);
  h = std::min(h, height - top);
  if (w <= 0 || h <= 0) return 0;
  // Source and destination rectangles are the same, so the scratch bitmap maps onto the page pixel
  // for pixel, without scaling.
  return RBStretchDIBits(handle, target, 0, static_cast<SHORT>(left), static_cast<SHORT>(top), static_cast<SHORT>(w),
                         static_cast<SHORT>(h), static_cast<SHORT>(left), static_cast<SHORT>(top),
                         static_cast<SHORT>(w), static_cast<SHORT>(h), text->bits, &text->bitmapInfo->bmiHeader,
                         nullptr, rop, brush, drawMode, clip, kFreeRecordingMemory, 0, hostValue);
}

// Sets the DC up once from the packet, then draws, records and clears each glyph in turn. The
// packet must have passed RBCheckTextPacket, since offsets and counts are used here untested.
// Returns 1, or 0 when the context has no DC, the font cannot be made or a recording fails.
DWORD drawPacket(RBPageHandle* handle, void* target, ReplicationInfo* hostValue, RBGdiTextContext* text,
                 const BYTE* packet, WORD baseX, WORD baseY, const QMRECT* clip) {
  if (text->memoryDC == nullptr) return 0;
  HDC dc = text->memoryDC;
  const WORD pageX = static_cast<WORD>(text->pageResolution), pageY = static_cast<WORD>(text->pageResolution >> 16);

  LOGFONTW lf{};
  // A negative height asks GDI for the em height rather than the cell height. The font is made at
  // the size of its em square, 2048 units giving -4096 when the page has twice the base
  // resolution, and the packet's transform scales it from there.
  lf.lfHeight = -static_cast<LONG>(int64_t{TEXT_FIELD(LONG, unitsPerEm)} * pageY / baseY);
  const DWORD selection = TEXT_FIELD(DWORD, selection);
  lf.lfWeight = (selection & kSelectionBold) != 0 || TEXT_FIELD(DWORD, bold) != 0 ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = (selection & kSelectionItalic) != 0 || TEXT_FIELD(DWORD, italic) != 0 ? 1 : 0;
  lf.lfUnderline = (selection & kSelectionUnderline) != 0 ? 1 : 0;
  lf.lfStrikeOut = (selection & kSelectionStrikeOut) != 0 ? 1 : 0;
  lf.lfCharSet = static_cast<BYTE>(TEXT_FIELD(DWORD, charSet));
  lf.lfPitchAndFamily = static_cast<BYTE>(TEXT_FIELD(DWORD, pitchAndFamily));
  const size_t faceAt = TEXT_FIELD(DWORD, faceNameOffset);
  size_t faceChars = 0;
  while (field<WCHAR>(packet, faceAt + 2 * faceChars) != 0) ++faceChars;  // terminated: checked
  // A longer name is left out, so GDI chooses by the other attributes. A copied one has at most 31
  // characters and keeps a terminator from the zeroed structure.
  if (faceChars < kFaceNameChars) std::memcpy(lf.lfFaceName, packet + faceAt, 2 * faceChars);

  const vel::packet::WireRect opaque = TEXT_FIELD(vel::packet::WireRect, opaque);
  // An all-zero rectangle stands for text without an opaque background.
  const bool transparent = opaque.left == 0 && opaque.top == 0 && opaque.right == 0 && opaque.bottom == 0;
  SetBkMode(dc, transparent ? TRANSPARENT : OPAQUE);

  HFONT font = CreateFontIndirectW(&lf);
  if (font == nullptr) return 0;
  HGDIOBJ previousFont = SelectObject(dc, font);
  // GDI accepts a world transform only in advanced graphics mode, so this comes before
  // SetWorldTransform.
  SetGraphicsMode(dc, GM_ADVANCED);
  FLOAT t[6];
  std::memcpy(t, packet + offsetof(TextOutHeader, transform), sizeof t);
  const XFORM world{t[0], t[1], t[2], t[3], t[4], t[5]};
  SetWorldTransform(dc, &world);
  // Read with the new font selected; the values are in logical units, as are the margins made from
  // them. A cell of 2400 gives a margin of 1200 and, for an italic font, 400 more on the right.
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  const LONG cell = tm.tmAscent + tm.tmDescent;
  const LONG italicExtra = tm.tmItalic != 0 ? cell / 6 : 0;
  const LONG margin = cell / 2;
  // Positions name the baseline, so the top of a cell is found below by subtracting the ascent.
  SetTextAlign(dc, TA_BASELINE | TA_LEFT);

  const COLORREF foreground = TEXT_FIELD(DWORD, foreground), opaqueColour = TEXT_FIELD(DWORD, opaqueColor);
  DRAWMODE drawMode{};
  drawMode.Rop2 = kRop2CopyPen;
  drawMode.bkMode = kBkOpaque;
  drawMode.bkColor = 0;
  drawMode.TextColor = 1;
  drawMode.LbkColor = foreground;
  drawMode.LTextColor = opaqueColour;
  BYTE brushDescription[16] = {};
  // The description starts with the style word, and the colour follows at byte 2. This brush
  // supplies the text colour, as the bitmap itself only says where ink is.
  vel::storeLE16(brushDescription, raster::kBrushSolid);
  vel::storeLE32(brushDescription + 2, foreground);
  RBRealizedBrush brush{};
  const bool brushRealized =
      RBRealizeObject(handle, target, kRBObjectBrush, brushDescription, &brush, nullptr) != 0;
  QMRECT clipCopy{};
  const QMRECT* recordClip = nullptr;
  if (clip != nullptr) {
    // The clip comes in base resolution units. A copy is scaled, each axis only if its resolutions
    // differ: a left edge of 100 at 600 dpi becomes 200 on a 1200 dpi page.
    clipCopy = *clip;
    if (pageX != baseX) {
      clipCopy.left = static_cast<SHORT>(scaled(clip->left, pageX, baseX));
      clipCopy.right = static_cast<SHORT>(scaled(clip->right, pageX, baseX));
    }
    if (pageY != baseY) {
      clipCopy.top = static_cast<SHORT>(scaled(clip->top, pageY, baseY));
      clipCopy.bottom = static_cast<SHORT>(scaled(clip->bottom, pageY, baseY));
    }
    recordClip = &clipCopy;
  }

  const DWORD count = TEXT_FIELD(DWORD, glyphCount);
  const size_t stringAt = TEXT_FIELD(DWORD, stringOffset), positionsAt = TEXT_FIELD(DWORD, positionsOffset);
  DWORD result = 1;
  for (DWORD i = 0; i < count; ++i) {
    const auto position = field<vel::packet::WirePoint>(packet, positionsAt + sizeof(vel::packet::WirePoint) * i);
    POINT at{scaled(position.x, pageX, baseX), scaled(position.y, pageY, baseY)};
    // Positions are device pixels, but TextOutW takes logical ones and applies the world
    // transform. The inverse is applied first: under a scale of 0.5, device 100 becomes logical
    // 200. RBCheckTextPacket has refused transforms without an inverse.
    DPtoLP(dc, &at, 1);
    const WCHAR ch = field<WCHAR>(packet, stringAt + 2 * i);
    // Empties the bounds before the glyph is drawn, so that they describe this glyph alone.
    SetBoundsRect(dc, nullptr, DCB_ENABLE | DCB_RESET);
    TextOutW(dc, at.x, at.y, &ch, 1);
    SIZE extent{};
    GetTextExtentPoint32W(dc, &ch, 1, &extent);
    // What the text drew (the GDI's bounds) is recorded, and cleared with the
    // glyph's cell, so that no pixel of this glyph is left for the next one
    // (overhangs and turned transforms reach beyond the cell). Without
    // bounds the cell is recorded.
    const LONG top = at.y - tm.tmAscent;
    // Half a cell is added on both sides, and the slant of an italic font on the right. This inner
    // cell is a device box and hides the height of the same name above.
    const DeviceBox cell =
        deviceBoxOf(dc, at.x - margin, top, at.x + extent.cx + margin + italicExtra, top + extent.cy);
    DeviceBox box = cell, cleared = cell;
    RECT drawn{};
    // DCB_SET means that something was drawn. The rectangle is in logical units and is converted
    // like the cell.
    if (GetBoundsRect(dc, &drawn, DCB_RESET) == DCB_SET) {
      const DeviceBox ink = deviceBoxOf(dc, drawn.left, drawn.top, drawn.right, drawn.bottom);
      // One more pixel on each side leaves room for rounding in the conversion between logical and
      // device units.
      box = DeviceBox{ink.left - 1, ink.top - 1, ink.right + 1, ink.bottom + 1};
      cleared.add(box);
    }
    SetBoundsRect(dc, nullptr, DCB_DISABLE);
    // GDI may still hold drawing calls back; they must reach the bitmap before its bits are read
    // for recording and overwritten by the clearing.
    GdiFlush();
    // A box starting left of or above the bitmap is recorded from 0 with
    // its full extent; one reaching past the bitmap is cut at its edge.
    if (brushRealized) {
      const SHORT recorded = recordBox(handle, target, text, box, kTextRop, &brush, &drawMode, recordClip, hostValue);
      // A result of 0 only means that the box lies off the bitmap, so it does not end the run; a
      // negative result or a failure status on the handle does.
      if (recorded < 0 || handle->status != 0) result = 0;
    }
    // Done before the loop can end, so that a failed glyph leaves no ink for the next packet of
    // the page.
    clearToWhite(text, cleared.left, cleared.top, cleared.right, cleared.bottom);
    if (result == 0) break;
  }
  if (brushRealized) RBRealizeObject(handle, target, -kRBObjectBrush, &brush, nullptr, nullptr);
  // The font must be out of the DC before it can be deleted.
  SelectObject(dc, previousFont);
  DeleteObject(font);
  return result;
}

}  // namespace

// Draws one line of text with the page resolution, four reserved context values and the date, and
// records it like a glyph. It uses the page's existing context and makes none, so it needs an
// earlier RBNTTextOut on the page. Problems are reported only as debug output.
void RBNTTextTag(RBPageHandle* handle, void* target, RBGdiTextContext* text) {
  if (text == nullptr) {
    OutputDebugStringA("TEXT_TAG: pText NULL\r");
    return;
  }
  if (text->memoryDC == nullptr) {
    OutputDebugStringA("TEXT_TAG: hMemDC NULL\r");
    return;
  }
  if (handle == nullptr || handle->page == nullptr) return;
  HDC dc = text->memoryDC;
  const LONG pageX = static_cast<WORD>(text->pageResolution), pageY = static_cast<WORD>(text->pageResolution >> 16);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char line[160];
  std::snprintf(line, sizeof line, "USER MODE TEXT: %ld x %ld  %ld,%ld,%ld,%ld  %s   %d-%d-%d ", long{pageX},
                long{pageY}, long{static_cast<LONG>(text->reserved[3])}, long{static_cast<LONG>(text->reserved[0])},
                long{static_cast<LONG>(text->reserved[1])}, long{static_cast<LONG>(text->reserved[2])}, "v0409",
                now.wMonth, now.wDay, now.wYear);
  OutputDebugStringA(line);
  const int dpiX = GetDeviceCaps(dc, LOGPIXELSX), dpiY = GetDeviceCaps(dc, LOGPIXELSY);
  // The size is in tenths of a point, hence the 720 below: 72 at 600 dpi gives 60 pixels, and 36
  // at 300 dpi gives 15.
  const int size = pageY == 300 ? 36 : 72;
  LOGFONTW lf{};
  lf.lfHeight = -static_cast<LONG>(std::lround(double(size) * dpiY / 720));
  lf.lfWeight = FW_NORMAL;
  std::memcpy(lf.lfFaceName, u"arial", sizeof u"arial");
  HFONT font = CreateFontIndirectW(&lf);
  if (font == nullptr) {
    OutputDebugStringA("Create Font failed\r\n");
    return;
  }
  HGDIOBJ previousFont = SelectObject(dc, font);
  // Every way out after the font is selected runs this, as the DC goes on serving the page's text.
  auto done = [&] {
    SelectObject(dc, previousFont);
    DeleteObject(font);
  };
  if (SetGraphicsMode(dc, GM_ADVANCED) == 0) {
    OutputDebugStringA("ERROR: SetGraphicMode failed");
    return done();
  }
  // Drops the transform that the last packet left in the DC, so that the position and extent below
  // are plain device pixels.
  if (!ModifyWorldTransform(dc, nullptr, MWT_IDENTITY)) {
    OutputDebugStringA("ERROR: ModifyWT failed");
    return done();
  }
  // The position below is the top of the line; drawPacket sets its own baseline alignment again
  // for each packet.
  if (SetTextAlign(dc, TA_TOP | TA_LEFT) == GDI_ERROR) {
    OutputDebugStringA("ERROR: SetTextAlign failed");
    return done();
  }
  // Half an inch from the left and a third of an inch from the top. On a mono page this becomes 4
  // inches and a third, or at 600 dpi 8 inches and two thirds: x = 4800, y = 400.
  int x = dpiX / 2, y = dpiY / 3;
  if (handle->page->Type() == kRenderMono) {
    x = pageY == 600 ? 8 * dpiX : 4 * dpiX;
    y = pageY == 600 ? 2 * (dpiY / 3) : dpiY / 3;
  }
  std::u16string wide(line, line + std::strlen(line));
  SetBoundsRect(dc, nullptr, DCB_ENABLE | DCB_RESET);
  const bool drawn = TextOutW(dc, x, y, wide.data(), static_cast<int>(wide.size())) != FALSE;
  if (!drawn) OutputDebugStringA("TEXT_TAG: TextOut failed");
  SIZE extent{};
  if (!GetTextExtentPoint32W(dc, wide.data(), static_cast<int>(wide.size()), &extent)) {
    OutputDebugStringA("TEXTTAG: GetTextExtentPoint32 failed");
  }
  DeviceBox box = deviceBoxOf(dc, x, y, x + extent.cx, y + extent.cy);
  RECT ink{};
  // The box joins the measured extent with what was really drawn, so ink outside the extent is
  // recorded and cleared too.
  if (GetBoundsRect(dc, &ink, DCB_RESET) == DCB_SET) box.add(deviceBoxOf(dc, ink.left, ink.top, ink.right, ink.bottom));
  SetBoundsRect(dc, nullptr, DCB_DISABLE);
  GdiFlush();
  RBRealizedBrush black{};
  BYTE description[16] = {};
  if (RBRealizeObject(handle, target, kRBObjectBrush, description, &black, nullptr) == 0) {
    OutputDebugStringA("TEXTTAG: RB brush not created");
  } else {
    // These two only report; the cut to 0 is made in recordBox.
    if (box.left < 0) OutputDebugStringA("TEXTTAG: devLeft set to 0");
    if (box.top < 0) OutputDebugStringA("TEXTTAG: devTop set to 0");
    DRAWMODE drawMode{};
    drawMode.Rop2 = kRop2CopyPen;
    drawMode.bkMode = kBkOpaque;
    drawMode.LbkColor = 0xFFFFFF;
    drawMode.LTextColor = 0;
    // This is a plain source copy, so the white around the letters replaces what the page had
    // there, whereas kTextRop leaves it alone.
    const SHORT recorded = recordBox(handle, target, text, box, 0xCC0020, &black, &drawMode, nullptr, nullptr);
    if (recorded == 0) OutputDebugStringA("TEXTTAG: RBStretchDIBits skipped: Bad Extent....");
    if (recorded < 0) OutputDebugStringA("TEXTTAG: EXCEPTION in RBStetchBlt");
    RBRealizeObject(handle, target, -kRBObjectBrush, &black, nullptr, nullptr);
  }
  // Runs whether or not the line was recorded, because the next glyph expects a white bitmap.
  clearToWhite(text, box.left, box.top, box.right, box.bottom);
  done();
}

// Returns 0 or the code of the first rule broken. Sizes come first, since no other field may be
// read before the header is known to be there. After that, totalSize is the bound for every
// offset.
int RBCheckTextPacket(const BYTE* packet, size_t available) {
  if (packet == nullptr || available < sizeof(TextOutHeader)) return kRBTextPacketShort;
  const size_t total = TEXT_FIELD(DWORD, totalSize);
  if (total < sizeof(TextOutHeader) || total > available) return kRBTextPacketShort;
  // Offsets and counts are widened to 64 bits so that the sums cannot wrap: a count of 0x80000000
  // doubled would be 0 in 32 bits and pass.
  const uint64_t faceAt = TEXT_FIELD(DWORD, faceNameOffset);
  if (faceAt < sizeof(TextOutHeader) || faceAt + 2 > total) return kRBTextFaceNameOutside;
  uint64_t end = faceAt;
  while (end + 2 <= total && field<WCHAR>(packet, static_cast<size_t>(end)) != 0) end += 2;
  // The search ran to the end without a zero character. drawPacket walks the name with no bound
  // and relies on the terminator found here.
  if (end + 2 > total) return kRBTextFaceNameOutside;
  const uint64_t count = TEXT_FIELD(DWORD, glyphCount);
  const uint64_t stringAt = TEXT_FIELD(DWORD, stringOffset), positionsAt = TEXT_FIELD(DWORD, positionsOffset);
  // With a count of 0 the offset must still lie between the end of the header and the end of the
  // packet.
  if (stringAt < sizeof(TextOutHeader) || stringAt + 2 * count > total) return kRBTextStringOutside;
  if (positionsAt < sizeof(TextOutHeader) || positionsAt + sizeof(vel::packet::WirePoint) * count > total)
    return kRBTextPositionsOutside;
  const LONG unitsPerEm = TEXT_FIELD(LONG, unitsPerEm);
  // The lower bound matters as well: a font height of 0 would make GDI pick a default size.
  if (unitsPerEm < 1 || unitsPerEm > kMaxUnitsPerEm) return kRBTextBadFont;
  FLOAT t[6];
  std::memcpy(t, packet + offsetof(TextOutHeader, transform), sizeof t);
  for (FLOAT v : t)
    if (!std::isfinite(v) || std::fabs(v) > kMaxTransformValue) return kRBTextBadTransform;
  // A zero determinant flattens the plane, as with 1, 2, 2, 4 (1 * 4 - 2 * 2), and leaves DPtoLP
  // no inverse to work with. The products are formed in double to keep their precision.
  if (double{t[0]} * t[3] - double{t[1]} * t[2] == 0) return kRBTextBadTransform;
  return 0;
}

// Checks the packet, finds or makes the page's context, and hands over to drawPacket. Returns 1
// when the text went through, else 0.
DWORD RBNTTextOut(RBPageHandle* handle, void* target, ReplicationInfo* hostValue, const BYTE* packet,
                  const DWORD* baseResolution, LPCWSTR printerName, const QMRECT* clip) {
  if (handle == nullptr || target == nullptr || packet == nullptr || baseResolution == nullptr) return 0;
  // Text goes into the recording page itself, never into a memory bitmap.
  if (RBSelectTarget(handle, target) != 0 || handle->page == nullptr) return 0;
  RBPage* page = handle->page;
  // Comes before the packet is checked, so a refused packet marks the page as drawn too.
  page->MarkDrawn();
  // The packet's own totalSize serves as the available length, so the caller must pass a block
  // that is at least that long.
  if (RBCheckTextPacket(packet, field<DWORD>(packet, offsetof(TextOutHeader, totalSize))) != 0) return 0;
  WORD base[2];
  std::memcpy(base, baseResolution, sizeof base);
  // The base values are divisors in scaled and in the font height; a page value of 0 would
  // collapse every position and size to 0.
  if (base[0] == 0 || base[1] == 0 || vel::loadLE16(&page->PageStuff()->bytes[raster::kPsXResolution]) == 0 ||
      vel::loadLE16(&page->PageStuff()->bytes[raster::kPsYResolution]) == 0) {
    return 0;
  }
  auto* text = static_cast<RBGdiTextContext*>(page->TextContext());
  if (text == nullptr) {
    // Only the first call on a page gets here, so its printer name and base resolution stay with
    // the context until the page closes.
    text = makeContext(page, static_cast<DWORD>(base[0]) | static_cast<DWORD>(base[1]) << 16, printerName);
    if (text == nullptr) return 0;
  }
  return drawPacket(handle, target, hostValue, text, packet, base[0], base[1], clip);
}

void RBNTTextClosePage(RBPageHandle* handle, void* host) {
  if (handle == nullptr || host == nullptr || handle->page == nullptr) return;
  RBPage* page = handle->page;
  auto* text = static_cast<RBGdiTextContext*>(page->TextContext());
  if (text == nullptr) return;
  releaseContext(page, text);
  // Detaches the freed block, so a second call finds no context and returns.
  page->SetTextContext(nullptr);
}
