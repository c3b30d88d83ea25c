// Text: forwarded as a text packet when the job draws text on the spooler
// side and the call qualifies, else drawn by the engine on the one-bit
// scratch surface and forwarded as a BitBlt of the touched area.
#include "pdev.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vel::kernel {

using namespace vel::packet;

namespace {

// The font's pvConsumer slot holds a plain number here, not a pointer, so it must not be
// dereferenced. Only its low 32 bits are read.
DWORD cachedAnswer(FONTOBJ* font) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(font->pvConsumer));
}
void cacheAnswer(FONTOBJ* font, DWORD answer) {
  font->pvConsumer = reinterpret_cast<PVOID>(static_cast<uintptr_t>(answer));
}

// Asks IsInstalledFont at most once per font object: a yes or a no is stored in pvConsumer and
// answers later calls. Any other value there counts as not asked yet.
bool installedFace(PDEV* pdev, FONTOBJ* font, IFIMETRICS* ifi) {
  const DWORD cached = cachedAnswer(font);
  // All bits of the constant must match, so a value that merely shares some of them is not taken
  // for an answer.
  if ((cached & kFontNotInstalled) == kFontNotInstalled) {
    return false;
  }
  if ((cached & kFontInstalled) == kFontInstalled) {
    return true;
  }
  const bool yes = IsInstalledFont(pdev, ifi) != FALSE;
  cacheAnswer(font, yes ? kFontInstalled : kFontNotInstalled);
  return yes;
}

// Counts UTF-16 units without the terminator, so a caller needing bytes must double the result.
// The name must end in a zero.
size_t familyLength(const IFIMETRICS* ifi) {
  const WCHAR* name = ifiFamilyName(ifi);
  size_t n = 0;
  while (name[n] != 0) {
    ++n;
  }
  return n;
}

} // namespace

// Decides whether the text packet can express this call. FALSE is no error: DrvTextOut then draws
// the text in the kernel.
BOOL WillUserModeTextSucceed(SURFOBJ* surface, STROBJ* string, FONTOBJ* font, CLIPOBJ* clip, RECTL*,
                             RECTL*, BRUSHOBJ*, BRUSHOBJ*, POINTL*, MIX) {
  PDEV* pdev = pdevOf(surface);
  if (!ValidPDEV(pdev) || !string || !font) {
    return FALSE;
  }
  // The packet carries the original characters, so a string given as glyph indices, or one without
  // its characters, cannot be sent this way.
  if ((string->flAccel & (SO_GLYPHINDEX_TEXTOUT | SO_REVERSED)) || string->cGlyphs == 0 ||
      !string->pwszOrg) {
    return FALSE;
  }
  // An embedded zero would end the text early for a reader that stops at the terminator: 'a', 0,
  // 'b' is refused at i = 1.
  for (ULONG i = 0; i < string->cGlyphs; ++i) {
    if (string->pwszOrg[i] == 0) {
      return FALSE;
    }
  }
  if (!(font->flFontType & FO_TYPE_TRUETYPE) || (font->flFontType & FO_TYPE_DEVICE)) {
    return FALSE;
  }
  IFIMETRICS* ifi = FONTOBJ_pifi(font);
  if (!ifi || !(ifi->flInfo & FM_INFO_TECH_TRUETYPE)) {
    return FALSE;
  }
  // The query runs only for fonts with the read-only embedding bit; for others the && stops before
  // it.
  if ((ifi->fsType & FM_READONLY_EMBED) && !installedFace(pdev, font, ifi)) {
    return FALSE;
  }
  // Nonzero off-diagonal terms mean rotation or shear, which is left to the kernel path.
  XFORMOBJ* xo = FONTOBJ_pxoGetXform(font);
  XFORML x{};
  if (!xo || XFORMOBJ_iGetXform(xo, &x) == DDI_ERROR || x.eM12 != 0 || x.eM21 != 0) {
    return FALSE;
  }
  // Measures the vertical scale in out[0].y and the horizontal one in out[1].x. The long
  // 10000-unit vectors keep precision in integer results, and a result of zero or less (collapsed
  // or mirrored text) is refused.
  POINTL in[2] = {{0, 10000}, {10000, 0}};
  POINTL out[2] = {};
  if (!XFORMOBJ_bApplyXform(xo, XF_LTOL, 2, in, out) || out[0].y <= 0 || out[1].x <= 0) {
    return FALSE;
  }
  // Allows the two scales to differ by a twentieth of the larger. With 10000 and 10400 the gap of
  // 400 is within 520; with 10000 and 11000 the gap of 1000 exceeds 550 and the call is refused.
  const LONG larger = std::max(out[0].y, out[1].x);
  if (std::abs(out[0].y - out[1].x) > larger / 20) {
    return FALSE;
  }
  return !clip || clip->iDComplexity == DC_TRIVIAL || clip->iDComplexity == DC_RECT;
}

// The destination needs 2 * c + 2 bytes: two glyphs fill four bytes and leave a two-byte
// terminator. Without original characters the whole range stays zero.
void fill_in_original_string(STROBJ* string, BYTE* destination) {
  const size_t c = string->cGlyphs;
  std::memset(destination, 0, 2 * c + 2);
  if (string->pwszOrg) {
    std::memcpy(destination, string->pwszOrg, 2 * c);
  }
}

// Writes eight bytes per glyph, in string order. The bytes are copied rather than stored through a
// WirePoint pointer because the positions can start at an unaligned offset, such as 166.
void fill_in_glyph_positions(STROBJ* string, BYTE* destination) {
  auto put = [&](ULONG i, const POINTL& p) {
    const WirePoint w{p.x, p.y};
    std::memcpy(destination + 8 * i, &w, 8);
  };
  if (string->pgp) {
    for (ULONG i = 0; i < string->cGlyphs; ++i) {
      put(i, string->pgp[i].ptl);
    }
    return;
  }
  // Without a ready position array the glyphs come in batches, and the enumeration must be
  // restarted first. The index runs on across batches and is capped at cGlyphs, so surplus glyphs
  // cannot write past the packet.
  STROBJ_vEnumStart(string);
  ULONG at = 0;
  BOOL more;
  do {
    ULONG n = 0;
    GLYPHPOS* glyphs = nullptr;
    more = STROBJ_bEnum(string, &n, &glyphs);
    for (ULONG i = 0; i < n && at < string->cGlyphs; ++i) {
      put(at++, glyphs[i].ptl);
    }
  } while (more);
}

// Sends one block holding header, face name, characters and glyph positions, followed by a clip
// block for a rectangular clip. A failure before sending only returns FALSE; a failed send also
// marks the job.
BOOL UMDrvTextOut(SURFOBJ* surface, STROBJ* string, FONTOBJ* font, CLIPOBJ* clip, RECTL*, RECTL* opaque,
                  BRUSHOBJ* foreground, BRUSHOBJ* opaqueBrush, POINTL*, MIX mix) {
  PDEV* pdev = pdevOf(surface);
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return FALSE;
  }
  if (!string || !font || string->cGlyphs == 0) {
    return FALSE;
  }
  IFIMETRICS* ifi = FONTOBJ_pifi(font);
  XFORMOBJ* xo = FONTOBJ_pxoGetXform(font);
  XFORML x{};
  if (!ifi || !xo || XFORMOBJ_iGetXform(xo, &x) == DDI_ERROR) {
    return FALSE;
  }
  const size_t n = 2 * familyLength(ifi);
  const size_t c = string->cGlyphs;
  const size_t total = textOutSize(n, c);
  // Checked before the size is narrowed to 32 bits for the allocation and the header.
  if (total > 0x7FFFFFFF) {
    return FALSE;
  }
  // The zero fill matters: it supplies the face name's terminator and leaves any position that is
  // not enumerated at zero.
  BYTE* packet = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(total), ulRVMemoryTag));
  if (!packet) {
    return FALSE;
  }
  TextOutHeader h{};
  h.id = kTextOut;
  h.totalSize = static_cast<DWORD>(total);
  // This one decision sets the header flag, the count of remaining blocks and the clip block sent
  // below. They must agree, or the last-block bit lands on the wrong block.
  const bool sendClip = clip && clip->iDComplexity == DC_RECT;
  h.hasClip = sendClip ? 1 : 0;
  h.hasOpaque = opaque ? 1 : 0;
  h.background = WireRect{string->rclBkGround.left, string->rclBkGround.top, string->rclBkGround.right,
                          string->rclBkGround.bottom};
  if (opaque) {
    h.opaque = WireRect{opaque->left, opaque->top, opaque->right, opaque->bottom};
  }
  h.unitsPerEm = ifi->fwdUnitsPerEm;
  h.charSet = ifi->jWinCharSet;
  h.pitchAndFamily = ifi->jWinPitchAndFamily;
  h.selection = ifi->fsSelection;
  const FLOAT t[6] = {x.eM11, x.eM12, x.eM21, x.eM22, x.eDx, x.eDy};
  std::memcpy(h.transform, t, sizeof t);
  h.glyphCount = static_cast<DWORD>(c);
  h.accelerators = string->flAccel;
  h.foreground = foreground ? foreground->iSolidColor : 0;
  h.opaqueColor = opaqueBrush ? opaqueBrush->iSolidColor : 0;
  h.mix = mix;
  h.italic = font->flFontType & FO_SIM_ITALIC;
  h.bold = font->flFontType & FO_SIM_BOLD;
  h.faceNameOffset = sizeof(TextOutHeader);
  // The header takes 136 bytes, and name and string each end in a two-byte zero. An 11-letter face
  // gives n = 22; with two glyphs the string starts at 160 and the positions at 166.
  h.stringOffset = static_cast<DWORD>(138 + n);
  h.positionsOffset = static_cast<DWORD>(140 + n + 2 * c);
  std::memcpy(packet, &h, sizeof h);
  std::memcpy(packet + h.faceNameOffset, ifiFamilyName(ifi), n);
  fill_in_original_string(string, packet + h.stringOffset);
  fill_in_glyph_positions(string, packet + h.positionsOffset);
  // The data is copied to the transport buffer or written before this returns, so the packet can
  // be freed at once.
  LONG r = SendPacketToUserMode(pdev, packet, h.totalSize, sendClip ? 1 : 0, TRUE);
  EngFreeMem(packet);
  if (r == 0 && sendClip) {
    r = SendClipObj(pdev, clip, 0);
  }
  if (r != 0) {
    pdev->jobFlags |= kJobError;
  }
  return r == 0;
}

// Copies the area into a new one-bit bitmap widened to whole 32-pixel columns, and returns in
// outPoint where the area starts inside it. On success the caller owns out->pvBits and must
// release it with EngFreeMem.
LONG ModifySurfObj(PDEV* pdev, SURFOBJ* source, SURFOBJ* out, RECTL* target, POINTL* sourcePoint,
                   POINTL* outPoint) {
  const LONG x = sourcePoint->x, y = sourcePoint->y;
  const LONG width = target->right - target->left, height = target->bottom - target->top;
  if (x < 0 || y < 0 || width <= 0 || height <= 0) {
    return SendKernelError(pdev, kErrorBadArgument), kErrorBadArgument;
  }
  *outPoint = POINTL{x % 32, 0};
  // For x = 45 and width 20, first is 32 and end is 96, so the copy is 64 pixels or 8 bytes wide
  // and outPoint->x is 13.
  const LONG first = (x / 32) * 32;
  const LONG end = static_cast<LONG>(round_off(static_cast<DWORD>(x + width), 32));
  const LONG w = end - first;
  const LONG rowBytes = w / 8;
  const LONG srcStride = source->lDelta < 0 ? -source->lDelta : source->lDelta;
  // The area must lie inside the scratch surface.
  if (y + height > source->sizlBitmap.cy || first / 8 + rowBytes > srcStride) {
    return SendKernelError(pdev, kErrorBadArgument), kErrorBadArgument;
  }
  const size_t bytes = static_cast<size_t>(rowBytes) * height;
  BYTE* bits = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(bytes), ulRVMemoryTag));
  if (!bits) {
    SendKernelError(pdev, kErrorNoMemory);
    return kErrorNoMemory;
  }
  // Stepping by the signed lDelta from pvScan0 finds the picture row for either row order of the
  // source.
  for (LONG i = 0; i < height; ++i) {
    const BYTE* row = static_cast<const BYTE*>(source->pvScan0) + ptrdiff_t{y + i} * source->lDelta;
    // Bottom-up too: the copy's last row is source row y.
    std::memcpy(bits + static_cast<size_t>(height - 1 - i) * rowBytes, row + first / 8, rowBytes);
  }
  *out = *source;
  out->sizlBitmap = SIZEL{w, height};
  out->cjBits = static_cast<ULONG>(bytes);
  out->pvBits = bits;
  // A negative stride with pvScan0 at the last memory row describes a bottom-up bitmap. With three
  // rows of 8 bytes pvScan0 is bits + 16.
  out->lDelta = -rowBytes;
  out->pvScan0 = bits + static_cast<size_t>(height - 1) * rowBytes;
  out->fjBitmap = 0;
  return 0;
}

// Whitens the full width of each row the background box touches, not just the box's columns.
BOOL clear_textout_area(SURFOBJ* surface, STROBJ* string) {
  PDEV* pdev = pdevOf(surface);
  if (!ValidPDEV(pdev) || !string || surface->iBitmapFormat != BMF_1BPP) {
    EngSetLastError(kLastErrorInvalidParameter);
    return FALSE;
  }
  const RECTL& r = string->rclBkGround;
  const LONG rows = r.bottom - r.top;
  if (rows < 0) {
    return FALSE;
  }
  const LONG height = surface->sizlBitmap.cy;
  const LONG stride = surface->lDelta < 0 ? -surface->lDelta : surface->lDelta;
  // Converts picture rows to memory rows. In a bottom-up surface 100 rows high, a box from 10 to
  // 30 covers memory rows 70 to 89.
  LONG first = (surface->fjBitmap & BMF_TOPDOWN) ? r.top : height - r.bottom;
  LONG last = first + rows; // exclusive, memory rows from the bits block
  first = std::clamp<LONG>(first, 0, height);
  last = std::clamp<LONG>(last, 0, height);
  if (last > first) {
    std::memset(static_cast<BYTE*>(surface->pvBits) + static_cast<size_t>(first) * stride, 0xFF,
                static_cast<size_t>(last - first) * stride);
  }
  return TRUE;
}

// Lets the engine draw black on white on the one-bit surface, then blits the background box. The
// real colours are taken out of the brushes for the drawing and reach the blit through textColors
// or the brush.
BOOL KMDrvTextOut(SURFOBJ* surface, STROBJ* string, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra,
                  RECTL* opaque, BRUSHOBJ* foreground, BRUSHOBJ* opaqueBrush, POINTL* origin, MIX mix) {
  PDEV* pdev = pdevOf(surface);
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return FALSE;
  }
  const ULONG foreColor = foreground ? foreground->iSolidColor : 0;
  const ULONG opaqueColor = opaqueBrush ? opaqueBrush->iSolidColor : 0xFFFFFF;
  if (foreground) {
    foreground->iSolidColor = 0;
  }
  if (opaqueBrush) {
    opaqueBrush->iSolidColor = 0xFFFFFF;
  }
  const BOOL drawn = EngTextOut(surface, string, font, clip, extra, opaque, foreground, opaqueBrush, origin, mix);
  // Restored before the result is tested, so the caller's brushes keep their colours even when
  // drawing fails.
  if (foreground) {
    foreground->iSolidColor = foreColor;
  }
  if (opaqueBrush) {
    opaqueBrush->iSolidColor = opaqueColor;
  }
  if (!drawn) {
    return FALSE;
  }
  ROP4 rop;
  BRUSHOBJ* brush;
  if (!opaque) {
    // Transparent text: this raster operation paints the brush where the source is black and keeps
    // the destination where it is white.
    rop = 0xB8B8;
    pdev->textColors[0] = 0x000000;
    pdev->textColors[1] = 0xFFFFFF;
    brush = foreground;
  } else {
    // Opaque text is a plain source copy, so ink and background colours travel as the two palette
    // entries.
    rop = 0xCCCC;
    pdev->textColors[0] = foreColor;
    pdev->textColors[1] = opaqueBrush ? opaqueColor : 0xFFFFFF;
    brush = nullptr;
  }
  // The background box inside the scratch surface; right and bottom are
  // exclusive, so they may reach the surface's width and height.
  RECTL box = string->rclBkGround;
  box.left = std::max<LONG>(box.left, 0);
  box.top = std::max<LONG>(box.top, 0);
  box.right = std::min<LONG>(box.right, surface->sizlBitmap.cx);
  box.bottom = std::min<LONG>(box.bottom, surface->sizlBitmap.cy);
  pdev->textMix = mix;
  BOOL ok = TRUE;
  // A box wholly off the surface sends nothing and still counts as success.
  if (box.right > box.left && box.bottom > box.top) {
    pdev->textMode = 1;
    POINTL at{box.left, box.top};
    ok = DrvBitBlt(surface, surface, nullptr, clip, nullptr, &box, &at, nullptr, brush, nullptr, rop);
    pdev->textMode = 0;
  }
  if (!ok) {
    return FALSE;
  }
  // Must follow the blit, which reads these pixels. The clearing result does not affect the return
  // value, since the text has already been forwarded.
  try {
    clear_textout_area(surface, string);
  } catch (...) {
  }
  return TRUE;
}

} // namespace vel::kernel

using namespace vel::kernel;

// Chooses the path for each call. A job already marked with kJobError gets FALSE before anything
// is drawn.
BOOL DrvTextOut(SURFOBJ* surface, STROBJ* string, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra, RECTL* opaque,
                BRUSHOBJ* foreground, BRUSHOBJ* opaqueBrush, POINTL* origin, MIX mix) {
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    PDEV* pdev = pdevOf(surface);
    if (!surface || !string || !font || !foreground || !ValidPDEV(pdev)) {
      EngSetLastError(kLastErrorInvalidParameter);
      return FALSE;
    }
    if (pdev->jobFlags & kJobError) {
      return FALSE;
    }
    // Once the packet path is chosen its result is final; a failure there is not retried with
    // kernel drawing.
    if (pdev->devmode.UserModeText != 0 &&
        WillUserModeTextSucceed(surface, string, font, clip, extra, opaque, foreground, opaqueBrush,
                                origin, mix)) {
      return UMDrvTextOut(surface, string, font, clip, extra, opaque, foreground, opaqueBrush, origin, mix);
    }
    return KMDrvTextOut(surface, string, font, clip, extra, opaque, foreground, opaqueBrush, origin, mix);
  });
}
