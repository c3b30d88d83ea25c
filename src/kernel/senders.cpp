// Sub-block senders: clip, path, surface and line-attribute sub-blocks, the
// brush field pair, the joining test of a path and the installed-font query.
#include "pdev.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vel::kernel {

using namespace vel::packet;

namespace {

// A zero-filled block of the driver's pool, freed on scope exit.
struct PoolBlock {
  // A size of 0 allocates nothing and leaves data null, the same value a failed allocation gives,
  // so a caller tests data only when it asked for memory. The zero fill matters: the path trailer
  // and the font name's terminator are never written explicitly.
  explicit PoolBlock(size_t bytes)
      : data(bytes ? static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(bytes), ulRVMemoryTag))
                     : nullptr) {}
  ~PoolBlock() { EngFreeMem(data); }
  // A copy would free the same block twice.
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  BYTE* data;
};

// The result of the report is dropped, so the caller gets the original code even if the report
// could not be sent.
LONG fail(PDEV* pdev, LONG code) {
  SendKernelError(pdev, code);
  return code;
}

} // namespace

// Sends the clip as one or more complete blocks, each with its own header and count. A rectangular
// clip is sent as its bounds; any other clip that is not complex sends nothing and returns 0,
// which agrees with clipSent for a trivial one.
LONG SendClipObj(PDEV* pdev, CLIPOBJ* clip, DWORD remaining) {
  if (!clip) {
    return fail(pdev, kErrorBadArgument);
  }
  BYTE block[sizeof(ClipHeader) + kClipRectsPerBlock * sizeof(RECTL)];
  auto send = [&](const RECTL* rects, DWORD count, DWORD rem) {
    const ClipHeader h{kClip, clip->iUniq, clip->fjOptions, static_cast<DWORD>(clipBlockSize(count)), count};
    std::memcpy(block, &h, sizeof h);
    std::memcpy(block + sizeof h, rects, count * sizeof(RECTL));
    return SendPacketToUserMode(pdev, block, h.length, rem, TRUE);
  };
  if (clip->iDComplexity == DC_RECT) {
    return send(&clip->rclBounds, 1, remaining);
  }
  if (clip->iDComplexity != DC_COMPLEX) {
    return 0;
  }
  CLIPOBJ_cEnumStart(clip, TRUE, CT_RECTANGLES, CD_ANY, 0x0FFFFFFF);
  // The count and 20 rectangles: 324 bytes.
  struct {
    ULONG c;
    RECTL arcl[kClipRectsPerBlock];
  } batch;
  // 4 bytes of count plus 20 rectangles of 16 bytes. With full batches, a clip of 45 rectangles
  // goes out as blocks of 20, 20 and 5.
  static_assert(sizeof batch == 324);
  BOOL more;
  do {
    batch.c = 0;
    more = CLIPOBJ_bEnum(clip, sizeof batch, &batch.c);
    // The cap keeps the copy in send within both arcl and the block on the stack, whatever count
    // comes back.
    const DWORD n = std::min<DWORD>(batch.c, kClipRectsPerBlock);
    // Batches with more to follow pass 1; only the last passes on the caller's own remaining
    // value.
    if (LONG r = send(batch.arcl, n, more ? 1 : remaining); r != 0) {
      return r;
    }
  } while (more);
  return 0;
}

// Collects the path's clipped lines as records behind one header and sends the block when the
// space runs out or the enumeration ends. Returns 1, with no path block sent, when the call was
// aborted because of curves.
LONG SendPathObj(PDEV* pdev, PATHOBJ* path, CLIPOBJ* clip, SURFOBJ* surface, LINEATTRS* la,
                 DWORD remaining) {
  if (!path) {
    return fail(pdev, kErrorBadArgument);
  }
  // This is an equality test: a path whose fl carries further flags beside PO_BEZIERS goes on to
  // the enumeration.
  if (path->fl == PO_BEZIERS) {
    // Curves only: the engine is to flatten the path and call again.
    if (SendAbortCurrentAPI(pdev) != 0) {
      return fail(pdev, kErrorBadArgument);
    }
    return 1;
  }
  PATHOBJ_vEnumStartClipLines(path, clip, surface, la);
  // Room for 32 bytes per curve, so 5 curves give 160; the minimum of one keeps a path without
  // curves from getting an empty area.
  const size_t area = 32 * std::max<size_t>(path->cCurves, 1);
  PoolBlock buffer(sizeof(PathHeader) + area + kPathTrailerBytes);
  if (!buffer.data) {
    return fail(pdev, kErrorNoMemory);
  }
  BYTE* records = buffer.data + sizeof(PathHeader);
  // The length counts the trailer from the start, so adding each record's size keeps it correct at
  // every send.
  PathHeader h{kPath, 0, static_cast<DWORD>(sizeof(PathHeader) + kPathTrailerBytes)};
  size_t used = 0;
  auto send = [&](DWORD rem) {
    std::memcpy(buffer.data, &h, sizeof h);
    return SendPacketToUserMode(pdev, buffer.data, h.length, rem, TRUE);
  };
  BOOL more;
  do {
    if (area - used < 32) {
      if (LONG r = send(1); r != 0) {
        return r;
      }
      // The next batch may be shorter than the last. Without clearing, old record bytes would
      // stand where its zero trailer belongs.
      std::memset(records, 0, area + kPathTrailerBytes);
      used = 0;
      h.records = 0;
      h.length = static_cast<DWORD>(sizeof(PathHeader) + kPathTrailerBytes);
    }
    auto* line = reinterpret_cast<CLIPLINE*>(records + used);
    more = PATHOBJ_bEnumClipLines(path, static_cast<ULONG>(area - used), line);
    // The size follows from the number of runs the engine stored in this record, so the next one
    // starts directly behind it.
    const size_t size = kClipLineRecordBytes + kRunBytes * line->c;
    ++h.records;
    h.length += static_cast<DWORD>(size);
    used += size;
  } while (more);
  return send(remaining);
}

// Sends a header with the palette, then the bitmap bits in chunks. The palette comes from the
// translation's source palette if indexed, otherwise from its table; in text mode it is the
// device's two text colours.
LONG SendSurfObj(PDEV* pdev, SURFOBJ* surface, XLATEOBJ* xlate, DWORD remaining, BOOL invert) {
  if (!surface) {
    return fail(pdev, kErrorBadArgument);
  }
  const bool indexed = xlate && (xlate->iSrcType & PAL_INDEXED);
  ULONG p = 0;
  if (indexed) {
    p = XLATEOBJ_cGetPalette(xlate, XO_SRCPALETTE, 0, nullptr);
  } else if (xlate) {
    p = xlate->cEntries;
  }
  const bool textMode = pdev->textMode != 0;
  if (textMode) {
    p = 2;
  }
  // The header stores the palette count in a WORD, so a larger count would be cut off.
  if (p > 0xFFFF) {
    return fail(pdev, kErrorBadArgument);
  }
  const size_t headerSize = surfaceHeaderSize(p);
  // Palettes of up to two entries, text mode included, fit on the stack and need no pool memory.
  BYTE small[surfaceHeaderSize(2)] = {};
  PoolBlock big(p > 2 ? headerSize : 0);
  BYTE* header = small;
  if (p > 2) {
    if (!big.data) {
      return fail(pdev, kErrorNoMemory);
    }
    header = big.data;
  }
  SurfaceHeader h{};
  h.id = kSurface;
  h.width = static_cast<DWORD>(surface->sizlBitmap.cx);
  h.height = static_cast<DWORD>(surface->sizlBitmap.cy);
  h.byteCount = surface->cjBits;
  // The stride is sent without its sign. Widening before the negation keeps a value of -2147483648
  // from overflowing.
  h.stride = static_cast<DWORD>(surface->lDelta < 0 ? -int64_t{surface->lDelta} : surface->lDelta);
  h.unique = surface->iUniq;
  h.format = surface->iBitmapFormat;
  h.flags = surface->fjBitmap;
  h.paletteCount = static_cast<WORD>(p);
  // Rounds up without an addition that could overflow: two full chunks and one byte count as 3.
  h.chunks = textMode ? 1 : surface->cjBits / kSurfaceChunkSize + (surface->cjBits % kSurfaceChunkSize ? 1 : 0);
  std::vector<ULONG> palette(p);
  if (textMode) {
    palette = {pdev->textColors[0], pdev->textColors[1]};
    h.swapRedBlue = 1;
  } else {
    if (p > 0) {
      ULONG got = 0;
      if (indexed) {
        got = XLATEOBJ_cGetPalette(xlate, XO_SRCPALETTE, p, palette.data());
      } else if (xlate->pulXlate) {
        got = p;
        std::copy_n(xlate->pulXlate, p, palette.begin());
      }
      // Also catches a translation that announces entries but has no table, since got is then
      // still 0.
      if (got != p) {
        return fail(pdev, kErrorBadArgument);
      }
      // The first entry whose red and blue differ tells whether the
      // translation keeps the palette's byte order.
      for (ULONG i = 0; i < p; ++i) {
        const ULONG e = palette[i];
        if (((e >> 16) & 0xFF) != (e & 0xFF)) {
          // For an entry 0x00FF0000, a translation that returns it unchanged gives 1 and one that
          // returns 0x000000FF gives 0. Entries with equal red and blue cannot show a swap, and if
          // all are like that the flag stays 0.
          h.swapRedBlue = XLATEOBJ_iXlate(xlate, i) == e ? 1 : 0;
          break;
        }
      }
    } else {
      h.swapRedBlue = xlate && XLATEOBJ_iXlate(xlate, 0xFF) == 0xFF ? 1 : 0;
    }
    if (invert) {
      h.swapRedBlue ^= 1;
    }
  }
  std::memcpy(header, &h, sizeof h);
  if (!palette.empty()) {
    std::memcpy(header + sizeof h, palette.data(), 4 * palette.size());
  }
  if (LONG r = SendPacketToUserMode(pdev, header, static_cast<DWORD>(headerSize), remaining, FALSE); r != 0) {
    return r;
  }
  if (surface->cjBits == 0) {
    return 0;
  }
  // The text bitmap goes out whole, matching the single chunk announced in the header.
  if (textMode) {
    return SendPacketToUserMode(pdev, surface->pvBits, surface->cjBits, 1, FALSE);
  }
  // cjBits is not 0 here, so chunk is not either and the loop advances; the last piece may be
  // shorter.
  const DWORD chunk = std::min<DWORD>(surface->cjBits, kSurfaceChunkSize);
  PoolBlock staging(chunk);
  if (!staging.data) {
    return fail(pdev, kErrorNoMemory);
  }
  const BYTE* bits = static_cast<const BYTE*>(surface->pvBits);
  for (DWORD at = 0; at < surface->cjBits; at += chunk) {
    const DWORD n = std::min(chunk, surface->cjBits - at);
    std::memcpy(staging.data, bits + at, n);
    if (LONG r = SendPacketToUserMode(pdev, staging.data, n, 1, FALSE); r != 0) {
      return r;
    }
  }
  return 0;
}

LONG SendLineAttr(PDEV* pdev, LINEATTRS* la, DWORD remaining) {
  if (!la) {
    return fail(pdev, kErrorBadArgument);
  }
  // Without a style array the count is taken as 0, whatever cstyle says.
  const DWORD s = la->pstyle ? la->cstyle : 0;
  const size_t size = lineAttributesSize(s);
  PoolBlock block(size);
  if (!block.data) {
    return fail(pdev, kErrorNoMemory);
  }
  const LineAttributesHeader h{kLineAttributes, la->fl, s, static_cast<DWORD>(la->elStyleState.l)};
  std::memcpy(block.data, &h, sizeof h);
  for (DWORD i = 0; i < s; ++i) {
    // Entries are copied as raw 4 bytes, which preserves them whether they hold integers or
    // floats.
    std::memcpy(block.data + sizeof h + 4 * i, &la->pstyle[i], 4);
  }
  return SendPacketToUserMode(pdev, block.data, static_cast<DWORD>(size), remaining, TRUE);
}

LONG SetBrushParms(BRUSHOBJ* brush, DWORD* kind, DWORD* value) {
  *kind = kBrushNone;
  *value = 0;
  if (!brush) {
    return 0;
  }
  // 0xFFFFFFFF marks a brush that has no solid colour and needs a realization.
  if (brush->iSolidColor != 0xFFFFFFFFu) {
    *kind = kBrushSolid;
    *value = brush->iSolidColor;
    return 0;
  }
  void* realization = brush->pvRbrush;
  if (!realization) {
    realization = BRUSHOBJ_pvGetRbrush(brush);
    // The realization must also be the one now stored in the brush. On failure the outputs stay at
    // no brush and 0, and no error block is sent from here.
    if (!realization || realization != brush->pvRbrush) {
      return kErrorBadArgument;
    }
  }
  *kind = kBrushRealized;
  // The value sent for a realized brush is the first 4 bytes of its realization.
  std::memcpy(value, realization, 4);
  return 0;
}

// Looks for a segment that does not start where the previous one ended: after (0,0)-(5,0), a
// segment from (9,9) gives TRUE. It restarts the path's line enumeration, so it must not run in
// the middle of another one; SendPathObj starts its own afresh.
BOOL IsPathDisconnected(PATHOBJ* path, CLIPOBJ* clip, SURFOBJ* surface, LINEATTRS* la) {
  if (!path || path->fl == PO_BEZIERS) {
    return FALSE;
  }
  PATHOBJ_vEnumStartClipLines(path, clip, surface, la);
  // Room for one segment with a single run, so a segment broken into several runs is returned
  // repeatedly.
  alignas(CLIPLINE) BYTE record[32];
  POINTFIX prevA{}, prevB{};
  bool first = true;
  BOOL more;
  do {
    CLIPLINE line{};
    more = PATHOBJ_bEnumClipLines(path, sizeof record, reinterpret_cast<CLIPLINE*>(record));
    std::memcpy(&line, record, kClipLineHead);
    // A segment with more runs than a record holds comes again with the
    // same end points: that is a continuation, not a gap.
    const bool continuation = !first && line.ptfxA.x == prevA.x && line.ptfxA.y == prevA.y &&
                              line.ptfxB.x == prevB.x && line.ptfxB.y == prevB.y;
    if (!first && !continuation && (line.ptfxA.x != prevB.x || line.ptfxA.y != prevB.y)) {
      return TRUE;
    }
    prevA = line.ptfxA;
    prevB = line.ptfxB;
    first = false;
  } while (more);
  return FALSE;
}

BOOL IsInstalledFont(PDEV* pdev, IFIMETRICS* ifi) {
  if (!ifi) {
    return FALSE;
  }
  const WCHAR* name = ifiFamilyName(ifi);
  size_t n = 0;
  while (name[n] != 0) {
    // A name of 31 characters fills 62 of the 64 bytes, and the zero-filled rest terminates it.
    if (++n >= kFontQueryNameBytes / 2) {
      return FALSE; // 32 characters or more: never asked
    }
  }
  PoolBlock block(sizeof(FontQueryBlock));
  if (!block.data) {
    return FALSE;
  }
  const DWORD id = kFontQuery;
  std::memcpy(block.data, &id, 4);
  std::memcpy(block.data + 4, name, 2 * n);
  // The transport buffer is empty between calls: the query is a write of
  // its own, and its Boolean result is the answer (a FALSE is "not
  // installed", never a failure of the job).
  DWORD written = 0;
  return EngWritePrinter(pdev->spooler, block.data, sizeof(FontQueryBlock), &written) ? TRUE : FALSE;
}

} // namespace vel::kernel
