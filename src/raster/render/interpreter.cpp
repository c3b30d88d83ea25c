// The band interpreter: RLRenderRPL plays one band's display list into the
// caller's band bitmap through the render context's slots. The list is
// outside input: every operand is read through a bounded stream cursor, and a
// list that runs out, refers to a missing object or holds an invalid opcode
// ends with the error value.
#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "render/lines.h"
#include "render/playback_page.h"
#include "render/render_context.h"
#include "render/rop3.h"


namespace {

// A whole line has at most 65535 pixels (16-bit coordinates); a prepared
// line record beyond that is not one the recorder writes.
constexpr long long kMaxLinePixels = 65536;

// Takes one byte, or gives nullopt and leaves the cursor where it was. Opcodes come from this
// stream too.
std::optional<BYTE> readByte(RenderContext* c) {
  if (c->bytes.left() < 1) return std::nullopt;
  return *c->bytes.next++;
}
// Sign-extends the operand, so 0xFF is a move by -1.
std::optional<SHORT> readSByte(RenderContext* c) {
  auto b = readByte(c);
  if (!b) return std::nullopt;
  return static_cast<SHORT>(static_cast<int8_t>(*b));
}
std::optional<WORD> readWord(RenderContext* c) {
  if (c->words.left() < 2) return std::nullopt;
  const WORD v = vel::loadLE16(c->words.next);
  c->words.next += 2;
  return v;
}
std::optional<DWORD> readDword(RenderContext* c) {
  if (c->dwords.left() < 4) return std::nullopt;
  const DWORD v = vel::loadLE32(c->dwords.next);
  c->dwords.next += 4;
  return v;
}

// Points the three cursors at the streams behind the chunk header, in the order DWORDs, WORDs,
// bytes. The header counts elements, not bytes: 2 DWORDs, 3 WORDs and 5 bytes put the words at
// offset 8, the bytes at 14 and the end at 19.
void pointCursors(RenderContext* c, const BYTE* chunk) {
  const size_t d = 4u * vel::loadLE16(chunk + raster::kChunkDwordCountOffset);
  const size_t w = 2u * vel::loadLE16(chunk + raster::kChunkWordCountOffset);
  const size_t b = vel::loadLE16(chunk + raster::kChunkByteCountOffset);
  const BYTE* streams = chunk + raster::kChunkHeaderSize;
  c->dwords = {streams, streams + d};
  c->words = {streams + d, streams + d + w};
  c->bytes = {streams + d + w, streams + d + w + b};
}

void yield(RenderContext* c) { c->callbacks->RBPAYieldCallback(c->host); }

// An inline brush lives in the context itself and has no pin, so it must not be released by id.
bool brushIsCached(const RenderContext* c) { return c->brushRecord != nullptr && c->brushRecord != c->inlineBrush; }

void releaseBrush(RenderContext* c) {
  if (brushIsCached(c)) RLContextRelease(c, c->brushId);
  c->brushRecord = nullptr;
  c->brushId = 0;
}

// Drops the pin and every pointer that goes with the bitmap, so none is used after the release.
// With no bitmap current it just clears the fields, so repeated calls do no harm.
void releaseBitmap(RenderContext* c) {
  if (c->bitmap != nullptr && c->bitmapId != 0) RLContextRelease(c, c->bitmapId);
  c->bitmapId = 0;
  c->bitmap = nullptr;
  c->bitmapSize = 0;
  c->bitmapBits = nullptr;
  c->bitmapBitsSize = 0;
}

void releaseStretch(RenderContext* c) {
  if (c->stretch != nullptr) RLContextRelease(c, c->stretchId);
  c->stretchId = 0;
  c->stretch = nullptr;
  c->stretchSize = 0;
}

void releaseGlyphSet(RenderContext* c) {
  if (c->glyphSet != nullptr) RLContextRelease(c, c->glyphSetId);
  c->glyphSetId = 0;
  c->glyphSet = nullptr;
  c->glyphSetSize = 0;
}

// Makes a looked-up brush current. Its lookup pinned it once more, so the
// release of the brush it replaces (also when that is the same one) leaves
// it pinned.
void takeBrush(RenderContext* c, DWORD id, const RLObject& object) {
  // This must come before the new id is stored, because it releases by the old brushId and then
  // clears both fields.
  releaseBrush(c);
  c->brushId = id;
  c->brushRecord = object.record;
  c->brushSelectSlot(c);
}

// Handles an object reference: either an inline brush packed into the value or an object id, whose
// record type decides what it replaces. The lookup pins the object, so each path below must either
// keep that pin in the context or release it.
WORD reference(RenderContext* c, DWORD ref) {
  // The whole tag must match; a value with just some of its bits set is looked up as an id.
  if ((ref & raster::kInlineBrushTag) == raster::kInlineBrushTag) {
    releaseBrush(c);
    RLSetInlineBrush(c, ref);
    c->brushSelectSlot(c);
    return 0;
  }
  const RLObject object = RLContextLookup(c, ref);
  if (!object) return kRLListError;
  // Each object replaced is released after the lookup, so an object
  // referenced again keeps the pin of its new lookup.
  switch (vel::loadLE16(object.record + raster::kObjTypeOffset)) {
    case kRplGlyphSet:
      releaseGlyphSet(c);
      c->glyphSetId = ref;
      c->glyphSet = object.record;
      c->glyphSetSize = object.size;
      return 0;
    case kRplBrush:
      takeBrush(c, ref, object);
      return 0;
    case kRplBitmap:
      releaseBitmap(c);
      RLSetCurrentBitmap(c, ref, object);
      return 0;
    case kRplStretchBitmap:
      releaseStretch(c);
      c->stretchId = ref;
      c->stretch = object.record;
      c->stretchSize = object.size;
      return 0;
    case kRplContinuation: {
      // Continuations take their ids from the page's counter after the chunk
      // they continue, so a chain only climbs; anything else would loop.
      if (ref <= c->chunkId) {
        RLContextRelease(c, ref);
        return kRLListError;
      }
      // The band's own chunk is held by its player, continuations by the
      // interpreter.
      if (c->chunkPinned != 0) RLContextRelease(c, c->chunkId);
      c->chunkId = ref;
      c->chunk = object.record;
      c->chunkPinned = 1;
      // Reading goes on at the start of the new streams, and whatever was left in the old ones is
      // dropped. Position, brush and colours carry over.
      pointCursors(c, object.record);
      return 0;
    }
    // This also catches a reference to a band chunk, which may not be entered from a list. The
    // lookup's pin is given back first.
    default:
      RLContextRelease(c, ref);
      return kRLListError;
  }
}

// Draws from the current position to (x, y) and then moves there, so successive calls make a
// connected line. The record is on the stack, hence c->line is cleared before returning.
WORD lineTo(RenderContext* c, SHORT x, SHORT y) {
  LineDDARecord record{};
  RLLineSetup(c->x, c->y, x, y, RLLineIsStyled(c), &record);
  c->line = &record;
  c->lineSlot(c);
  c->line = nullptr;
  c->x = x;
  c->y = y;
  return 0;
}

// Maps the two-bit fields 0, 1 and 2 to steps -1, 0 and 1; the value 3 is invalid.
std::optional<SHORT> stepOf(int field) {
  if (field > 2) return std::nullopt;
  return static_cast<SHORT>(field - 1);
}

// Draws a line whose stepping values come ready-made from the list, instead of computing them as
// lineTo does. It does not itself move the current position.
WORD lineRecord(RenderContext* c) {
  auto signs = readByte(c);
  // The 18 bytes are the nine words read next, so the unchecked dereferences in the loop hold.
  if (!signs || c->words.left() < 18) return kRLListError;
  WORD w[9];
  for (WORD& v : w) v = *readWord(c);
  // For signs = 0x96 the fields are 2, 1, 1, 2, which gives run step (1, 0) and slice step (0, 1).
  const auto rx = stepOf((*signs >> 6) & 3), ry = stepOf((*signs >> 4) & 3);
  const auto sx = stepOf((*signs >> 2) & 3), sy = stepOf(*signs & 3);
  if (!rx || !ry || !sx || !sy) return kRLListError;
  LineDDARecord r{};
  r.x0 = c->x;
  r.y0 = c->y;
  r.runStepX = *rx;
  r.runStepY = *ry;
  r.sliceStepX = *sx;
  r.sliceStepY = *sy;
  r.middleRuns = static_cast<SHORT>(w[0]);
  r.error = static_cast<SHORT>(w[1]);
  r.adjustUp = static_cast<SHORT>(w[2]);
  r.adjustDown = static_cast<SHORT>(w[3]);
  r.firstRun = static_cast<SHORT>(w[4]);
  r.lastRun = static_cast<SHORT>(w[5]);
  r.baseRun = static_cast<SHORT>(w[6]);
  // The end point is stored relative to the current position.
  r.x1 = static_cast<SHORT>(c->x + static_cast<SHORT>(w[7]));
  r.y1 = static_cast<SHORT>(c->y + static_cast<SHORT>(w[8]));
  r.packedSteps = *signs;
  // Bounds the work before the line slot runs, since the run lengths come straight from the list.
  const long long pixels = RLLinePixelCount(r);
  if (pixels < 0 || pixels > kMaxLinePixels) return kRLListError;
  c->line = &r;
  c->lineSlot(c);
  c->line = nullptr;
  return 0;
}

// Fills columns x up to but not including x2 on row y. It moves down one row even when the span is
// empty, so consecutive span opcodes walk down a shape.
WORD fillSpan(RenderContext* c) {
  const int width = c->x2 - c->x;
  WORD result = 0;
  if (width > 0) result = static_cast<WORD>(c->fillSlot(c, static_cast<WORD>(width), 1));
  c->y = static_cast<SHORT>(c->y + 1);
  return result;
}

bool ropNeedsNoSource(BYTE rop) { return !RLRop3UsesSource(rop); }

// Draws the current bitmap or stretch bitmap and then ends it, so the list must refer to a bitmap
// again before each further draw.
WORD bitmapOp(RenderContext* c, BYTE op) {
  DWORD extentW = 0, extentH = 0;
  // The operands are read before deciding whether anything is drawn, so the streams stay in step.
  if (op == static_cast<BYTE>(RplOp::BitmapExtent)) {
    auto w = readDword(c), h = readDword(c);
    auto b1 = readByte(c), b2 = readByte(c);
    if (!w || !h || !b1 || !b2) return kRLListError;
    extentW = *w;
    extentH = *h;
  }
  const bool stretch = op == static_cast<BYTE>(RplOp::StretchBitmap);
  const BYTE* object = stretch ? c->stretch : c->bitmap;
  WORD result = 0;
  // A missing bitmap or code 0xAA draws nothing and is no error, but the releases below still
  // happen.
  if (object != nullptr && c->rop3 != 0xAA) {
    // A code without a source, such as 0xF0, needs just the bitmap's size and becomes a plain
    // rectangle fill.
    if (ropNeedsNoSource(c->rop3)) {
      WORD width, height;
      if (op == static_cast<BYTE>(RplOp::Bitmap)) {
        width = vel::loadLE16(object + raster::kBitmapWidthOffset);
        height = vel::loadLE16(object + raster::kBitmapHeightOffset);
      } else if (stretch) {
        width = vel::loadLE16(object + raster::kStretchWidthOffset);
        height = vel::loadLE16(object + raster::kStretchRowsOffset);
      } else {
        // Capped because the fill slot takes WORDs: a bare cast would turn 0x10000 into 0 and draw
        // nothing.
        width = static_cast<WORD>(std::min<DWORD>(extentW, 0xFFFF));
        height = static_cast<WORD>(std::min<DWORD>(extentH, 0xFFFF));
      }
      result = static_cast<WORD>(c->fillSlot(c, width, height));
    } else {
      result = static_cast<WORD>(stretch ? c->stretchSlot(c) : c->blitSlot(c));
    }
  }
  // The stretch also ends the current bitmap; it is released, not only
  // forgotten, so that it does not stay pinned.
  if (stretch) releaseStretch(c);
  releaseBitmap(c);
  yield(c);
  return result;
}

// The dash record block: WORD period, WORD n, n DWORD entries, then for each
// entry the index of the next non-zero entry after it (cyclic), so that the
// dash walk passes over runs of zero entries in one step.
WORD setDash(RenderContext* c) {
  auto period = readWord(c), n = readWord(c);
  // Checking all entries before the old dash is cleared lets a short list fail with nothing
  // changed, and makes the dereferences below valid.
  if (!period || !n || c->dwords.left() < 4u * *n) return kRLListError;
  RLClearDash(c);
  const DWORD count = *n;
  // Four header bytes, then 4 bytes and 2 bytes per entry: 22 for n = 3.
  const DWORD bytes = 4u * count + 4 + 2u * count;
  const RBPAHandle handle = RLAlloc(c, bytes);
  if (handle == 0) return kRLListError;
  BYTE* block = static_cast<BYTE*>(RLLock(c, handle));
  if (block == nullptr) {
    // The handle is not yet in the context, so it has to be freed here.
    c->callbacks->RBPAGlobalFree(c->host, handle, c->owner);
    return kRLListError;
  }
  vel::storeLE16(block, *period);
  vel::storeLE16(block + 2, *n);
  // Up to 65535 DWORD entries can add up to more than 32 bits.
  ULONGLONG sum = 0;
  DWORD* entries = reinterpret_cast<DWORD*>(block + 4);
  for (DWORD i = 0; i < count; ++i) {
    entries[i] = *readDword(c);
    sum += entries[i];
  }
  WORD* next = reinterpret_cast<WORD*>(block + 4 + 4 * count);
  // Walk backwards twice round: the second round sees the wrap.
  WORD following = 0;
  // For entries {0, 5, 0} the first round leaves next[2] = 0, as nothing non-zero has been seen
  // yet; the second corrects it to 1, giving {1, 1, 1}. If all entries are zero, every index stays
  // 0. With count 0 the loop does not run, so there is no division by zero.
  for (DWORD k = 2 * count; k-- > 0;) {
    const DWORD i = k % count;
    next[i] = following;
    if (entries[i] != 0) following = static_cast<WORD>(i);
  }
  // The context takes the block only once it is complete.
  c->dashHandle = handle;
  c->dash = block;
  c->dashPeriod = sum;
  return 0;
}

// Gives back every pin the list still holds. The band's own chunk is excluded through chunkPinned,
// because its player releases it.
void endOfList(RenderContext* c) {
  releaseGlyphSet(c);
  releaseBrush(c);
  releaseBitmap(c);
  releaseStretch(c);
  if (c->chunk != nullptr && c->chunkPinned != 0) RLContextRelease(c, c->chunkId);
  c->chunk = nullptr;
  c->chunkId = 0;
  c->chunkPinned = 0;
}

}  // namespace

// Plays opcodes until End, which gives 0, or until the first non-zero result, which is returned at
// once. Each opcode reads its operands from the stream of their size, so all operands must be
// consumed even when nothing is drawn.
WORD RLPlayRPL(RenderContext* c, const BYTE* chunk) {
  c->chunk = chunk;
  // Kept so that a continuation can be checked to have a higher id than the chunk it follows.
  c->chunkId = vel::loadLE32(chunk + raster::kObjIdOffset);
  c->chunkPinned = 0;
  pointCursors(c, chunk);
  for (;;) {
    const auto opcode = readByte(c);
    // Running out of bytes without an End opcode is an error, not a normal end.
    if (!opcode) return kRLListError;
    WORD result = 0;
    switch (static_cast<RplOp>(*opcode)) {
      case RplOp::SetY: {
        auto v = readWord(c);
        if (!v) return kRLListError;
        c->y = static_cast<SHORT>(*v);
        break;
      }
      case RplOp::MoveY: {
        auto v = readSByte(c);
        if (!v) return kRLListError;
        c->y = static_cast<SHORT>(c->y + *v);
        break;
      }
      case RplOp::SetX: {
        auto v = readWord(c);
        if (!v) return kRLListError;
        c->x = static_cast<SHORT>(*v);
        break;
      }
      case RplOp::MoveX: {
        auto v = readSByte(c);
        if (!v) return kRLListError;
        c->x = static_cast<SHORT>(c->x + *v);
        break;
      }
      case RplOp::SetX2: {
        auto v = readWord(c);
        if (!v) return kRLListError;
        c->x2 = static_cast<SHORT>(*v);
        break;
      }
      case RplOp::MoveX2: {
        auto v = readSByte(c);
        if (!v) return kRLListError;
        c->x2 = static_cast<SHORT>(c->x2 + *v);
        break;
      }
      case RplOp::Ref32: {
        auto v = readDword(c);
        if (!v) return kRLListError;
        result = reference(c, *v);
        break;
      }
      case RplOp::Ref16: {
        auto v = readWord(c);
        if (!v) return kRLListError;
        // The short forms are zero-extended, so they reach ids up to 65535 here and 255 in Ref8.
        result = reference(c, *v);
        break;
      }
      case RplOp::Ref8: {
        auto v = readByte(c);
        if (!v) return kRLListError;
        result = reference(c, *v);
        break;
      }
      case RplOp::Nop:
        break;
      case RplOp::End:
        endOfList(c);
        return 0;
      case RplOp::SetRop: {
        auto v = readByte(c);
        if (!v) return kRLListError;
        c->rop3 = *v;
        break;
      }
      case RplOp::SetPenStyle: {
        auto v = readByte(c);
        if (!v) return kRLListError;
        c->penStyle = *v;
        break;
      }
      case RplOp::SetRopBrush: {
        auto rop = readByte(c);
        auto id = readWord(c);
        if (!rop || !id) return kRLListError;
        c->rop3 = *rop;
        const RLObject object = RLContextLookup(c, *id);
        if (!object) return kRLListError;
        // Unlike a plain reference, this opcode accepts a brush and nothing else; the pin of any
        // other object is released before failing.
        if (vel::loadLE16(object.record + raster::kObjTypeOffset) != kRplBrush) {
          RLContextRelease(c, *id);
          return kRLListError;
        }
        takeBrush(c, *id, object);
        break;
      }
      case RplOp::SetStylePos: {
        auto v = readWord(c);
        if (!v) return kRLListError;
        c->stylePosition = *v;
        break;
      }
      case RplOp::SetColours: {
        auto mode = readWord(c);
        auto fg = readDword(c), bg = readDword(c);
        if (!mode || !fg || !bg) return kRLListError;
        c->backgroundMode = *mode;
        c->foreground = *fg;
        c->background = *bg;
        // Must follow the three assignments, since the values drawing uses are derived from them.
        RLDeriveColours(c);
        break;
      }
      case RplOp::SetDash:
        result = setDash(c);
        break;
      case RplOp::ClearDash:
        RLClearDash(c);
        break;
      case RplOp::LineTo: {
        // The list stores y before x. Separate declarators are evaluated in order, which arguments
        // of a single call would not guarantee.
        auto y = readWord(c), x = readWord(c);
        if (!y || !x) return kRLListError;
        result = lineTo(c, static_cast<SHORT>(*x), static_cast<SHORT>(*y));
        yield(c);
        break;
      }
      case RplOp::PolyLineTo: {
        auto n = readByte(c);
        // Four bytes per point, checked up front, so a short list draws no part of the polyline.
        if (!n || c->words.left() < 4u * *n) return kRLListError;
        for (int i = 0; i < *n; ++i) {
          const SHORT y = static_cast<SHORT>(*readWord(c));
          const SHORT x = static_cast<SHORT>(*readWord(c));
          result |= lineTo(c, x, y);
        }
        yield(c);
        break;
      }
      case RplOp::LineRel: {
        auto dy = readSByte(c), dx = readSByte(c);
        if (!dy || !dx) return kRLListError;
        result = lineTo(c, static_cast<SHORT>(c->x + *dx), static_cast<SHORT>(c->y + *dy));
        break;
      }
      case RplOp::PolyLineRel: {
        auto n = readByte(c);
        if (!n || c->bytes.left() < 2u * *n) return kRLListError;
        for (int i = 0; i < *n; ++i) {
          const SHORT dy = *readSByte(c);
          const SHORT dx = *readSByte(c);
          // Each offset counts from the end of the previous line, because lineTo has moved the
          // position.
          result |= lineTo(c, static_cast<SHORT>(c->x + dx), static_cast<SHORT>(c->y + dy));
        }
        yield(c);
        break;
      }
      case RplOp::LineRecord:
        result = lineRecord(c);
        if (result == 0) yield(c);
        break;
      case RplOp::Span:
        result = fillSpan(c);
        break;
      // Moves both edges by their own offsets and fills one row, which suits slanted shapes: from
      // x = 10 and x2 = 20, offsets -1 and 1 fill columns 9 to 20.
      case RplOp::SpanRel: {
        auto dx = readSByte(c), dx2 = readSByte(c);
        if (!dx || !dx2) return kRLListError;
        c->x = static_cast<SHORT>(c->x + *dx);
        c->x2 = static_cast<SHORT>(c->x2 + *dx2);
        result = fillSpan(c);
        yield(c);
        break;
      }
      case RplOp::SpanList:
        result = RLFillSpanList(c);
        if (result != kRLListError) yield(c);
        break;
      case RplOp::RectSmall: {
        auto h = readByte(c), w = readByte(c);
        if (!h || !w) return kRLListError;
        result = static_cast<WORD>(c->fillSlot(c, *w, *h));
        yield(c);
        break;
      }
      case RplOp::Rect: {
        auto h = readWord(c), w = readWord(c);
        if (!h || !w) return kRLListError;
        result = static_cast<WORD>(c->fillSlot(c, *w, *h));
        yield(c);
        break;
      }
      case RplOp::Bitmap:
      case RplOp::BitmapExtent:
      case RplOp::StretchBitmap:
        result = bitmapOp(c, *opcode);
        break;
      case RplOp::Glyph8:
      case RplOp::Glyph16:
      case RplOp::GlyphRel8:
      case RplOp::GlyphRel16:
      case RplOp::GlyphRun:
      case RplOp::Glyph16b:
      case RplOp::Glyph16c:
      case RplOp::Glyph16d:
        // The slot needs the opcode to know the operand sizes and whether each glyph moves first.
        // The cast back to WORD makes the comparison with kRLListError work.
        result = static_cast<WORD>(c->glyphsSlot(c, *opcode));
        if (result != kRLListError) yield(c);
        break;
      default:
        return kRLListError;
    }
    // Objects still current are not released here; RLBeginBand destroys the context after a
    // failure.
    if (result != 0) return result;
  }
}

// Checks the bitmap, resets the drawing state and plays the whole list. The clip is left, top,
// right, bottom in page coordinates, with right and bottom exclusive.
SHORT RLBeginBand(RenderContext* c, QMBITMAP* band, const SHORT clip[4], const BYTE* chunk) {
  c->clipLeft = clip[0];
  c->clipTop = clip[1];
  c->clipRight = clip[2];
  c->clipBottom = clip[3];
  const int firstLine = vel::loadLE16(chunk + raster::kChunkFirstLineOffset);
  const int lastLine = vel::loadLE16(chunk + raster::kChunkLastLineOffset);
  c->bandClip = (clip[1] == static_cast<SHORT>(firstLine) && clip[3] == static_cast<SHORT>(lastLine + 1)) ? 0 : 1;
  const int typeIndex = RLTypeIndex(c->renderType);
  // The band bitmap is checked for every band, not only the first: each
  // band may come with its own bitmap, and the fills rely on it holding the
  // whole clip.
  if (typeIndex >= 0 && typeIndex < 4) {
    static constexpr BYTE kPlanes[4] = {1, 3, 1, 3};
    static constexpr BYTE kBits[4] = {1, 1, 8, 8};
    const int clipWidth = clip[2] - clip[0];
    const int clipHeight = clip[3] - clip[1];
    // A 1-bit row of 20 pixels needs 3 bytes, and as bmWidthBytes must also be even, at least 4.
    const long long rowBytesNeeded = kBits[typeIndex] == 1 ? (band->bmWidth + 7) / 8 : band->bmWidth;
    // For a bitmap split into segments, the bmScanSegment lines of all planes must fit into
    // bmSegmentIndex times 64 KB. The product is taken in long long so that it cannot overflow.
    const bool segmentsSound = band->bmSegmentIndex == 0 ||
                               (band->bmScanSegment != 0 &&
                                static_cast<long long>(band->bmScanSegment) * band->bmPlanes * band->bmWidthBytes <=
                                    65536LL * band->bmSegmentIndex);
    if (band->bmBits == nullptr || band->bmWidth < 1 || band->bmWidth < clipWidth || band->bmHeight < 1 ||
        band->bmHeight < clipHeight || band->bmWidthBytes % 2 != 0 || band->bmPlanes != kPlanes[typeIndex] ||
        band->bmBitsPixel != kBits[typeIndex] || band->bmWidthBytes < rowBytesNeeded || !segmentsSound) {
      return -1;
    }
  }
  c->band = band;
  // Each list starts from the same defaults, so nothing set by the previous band's list shows in
  // this one.
  c->penStyle = 0;
  RLClearDash(c);
  c->rop3 = 0xCC;
  c->y = 0;
  c->x = 0;
  c->x2 = 100;
  c->backgroundMode = kRLBackgroundTransparent;
  c->foreground = 0x000000;
  c->background = 0xFFFFFF;
  c->glyphSetId = 0;
  c->glyphSet = nullptr;
  c->brushId = 0;
  c->brushRecord = nullptr;
  RLDeriveColours(c);
  const WORD result = RLPlayRPL(c, chunk);
  if (result != 0) {
    // The context is gone after a playing error, whereas a rejected bitmap returns earlier and
    // leaves it in place.
    RLDestroyRenderContext(c);
    return static_cast<SHORT>(result);
  }
  return 0;
}

// Renders rows firstRow to lastRow, both inclusive and counted from the band's first line. Bands
// count from 1, and the band number is also the object id of its chunk. It returns 0 on success,
// -3 for a bad page or band, 1 when the chunk is not found and -6 for other failures.
SHORT RLRenderRPL(RLPageContext* page, WORD band, QMBITMAP* bandBitmap, WORD firstRow, WORD lastRow) {
  if (page == nullptr || band == 0 || band > page->bandCount) return -3;
  if (page->renderContext == nullptr || bandBitmap == nullptr) return -6;
  const RLObject chunk = RLLookupObject(page, band);
  if (!chunk) return 1;
  // The band's object must be a chunk (the loader checked the size of chunk
  // records only) before its lines are read.
  if (vel::loadLE16(chunk.record + raster::kObjTypeOffset) != kRplChunk) {
    RLReleaseObject(page, band);
    return -6;
  }
  SHORT result = 0;
  const int firstLine = vel::loadLE16(chunk.record + raster::kChunkFirstLineOffset);
  const int lastLine = vel::loadLE16(chunk.record + raster::kChunkLastLineOffset);
  const int top = firstLine + firstRow;
  int bottom = std::min(lastLine, firstLine + static_cast<int>(lastRow));
  // Refuses an empty row range and keeps both limits within a SHORT for the clip.
  if (bottom < top || bottom + 1 > 0x7FFF) {
    result = -6;
  } else {
    bottom += 1;
    const SHORT clip[4] = {0, static_cast<SHORT>(top), static_cast<SHORT>(page->bandWidth > 0x7FFF ? 0x7FFF : page->bandWidth),
                           static_cast<SHORT>(bottom)};
    if (RLBeginBand(page->renderContext, bandBitmap, clip, chunk.record) != 0) result = -6;
  }
  // The pin from the lookup must last until playing ends, as the cursors point into the chunk
  // record.
  RLReleaseObject(page, band);
  return result;
}
