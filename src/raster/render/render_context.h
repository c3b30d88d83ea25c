// The render context: the renderer's state for one playback page (or one
// memory-bitmap page of the direct band device): where it draws, the output
// type's slots, the drawing state the display list sets and the brush cache.
// It lives in host memory and is used by one thread at a time.
#pragma once

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/line_record.h"
#include "raster/qm_bitmap.h"
#include "raster/render_api.h"
#include "raster/render_plugin.h"
#include "raster/spool_format.h"

struct RenderContext;
struct RLRowCursor;
struct DashState;

using RLStretchSlot = SHORT (*)(RenderContext*);
using RLBlitSlot = SHORT (*)(RenderContext*);
using RLFillSlot = SHORT (*)(RenderContext*, WORD width, WORD height);
using RLGlyphsSlot = SHORT (*)(RenderContext*, WORD opcode);
using RLLineSlot = void (*)(RenderContext*);
using RLBrushSelectSlot = void (*)(RenderContext*);
using RLBrushRealizerSlot = SHORT (*)(RenderContext*);
using RLPixelRunSlot = void (*)(RenderContext*, RLRowCursor*, DashState*, DWORD count, DWORD scale);
using RLGlyphMaskSlot = void (*)(RenderContext*, RLRowCursor*, const BYTE* source, SHORT bitOffset,
                                 DWORD sourceRowBytes, WORD width, WORD height);

// Where a display-list operand stream stands: the next byte and the end.
struct RLStreamCursor {
  const BYTE* next = nullptr;
  const BYTE* end = nullptr;
  size_t left() const { return static_cast<size_t>(end - next); }
};

// A spool record held for the context and its size. Records are host memory
// of their holder; a stretch slot rewrites the header of the one it draws.
struct RLObject {
  BYTE* record = nullptr;
  DWORD size = 0;
  explicit operator bool() const { return record != nullptr; }
};

// Where the context's objects come from by id: the playback page's cache,
// or, for a direct page, its band device. Every lookup that found an object
// is matched by one release; the records found hold together
// (RLRecordIsSound).
struct RLObjectSource {
  RLObject (*lookup)(void* owner, DWORD id);
  void (*release)(void* owner, DWORD id);
};

inline constexpr DWORD kRLBrushCacheBytes = 65528;
inline constexpr DWORD kRLBrushSlotHeaderBytes = 24;
inline constexpr WORD kRLMaxBrushSlots = 255;
inline constexpr BYTE kRLSlotEnd = 0xFF;
inline constexpr BYTE kRLDitherSize = 8;
inline constexpr WORD kRLBackgroundTransparent = 1;
inline constexpr WORD kRLBackgroundOpaque = 2;
inline constexpr BYTE kRLPenNull = 5;
// The cache needs two slots at least, or one key would evict itself.
inline constexpr WORD kRLMinBrushSlots = 2;

struct RenderContext {
  RBPAHandle ownHandle;
  RenderContext** ownerSlot;  // the creator's pointer; cleared at destruction
  void* host;
  void* owner;                // RLPageContext, or the direct band device
  RenderType renderType;
  const DWORD* palette;       // type 10 only: 256 entries 0x00RRGGBB
  const RBPACallbackTable* callbacks;
  DWORD flags;                // bit 0: direct mode
  RLObjectSource objects;     // null entries: the owner is an RLPageContext
  BYTE paletteMatch;          // 0 exact, other nearest
  SHORT ditherOriginX, ditherOriginY;
  BYTE patternScaleX, patternScaleY;
  BYTE lineStyleScaleX, lineStyleScaleY;
  BYTE matrixWidth, matrixHeight;
  const BYTE* threshold[3];   // rows of matrixWidth bytes
  RBPAHandle brushCacheHandle;
  BYTE* brushCache;
  WORD brushSlots, brushHead, brushFirstUnused;
  WORD patternWidth, patternHeight;
  WORD pluginBrushSize;
  DWORD patternBits1;         // bytes of one 1-bit tile (width x height / 8)
  DWORD patternTileBytes;     // bytes of the output type's pattern tile
  RLStreamCursor dwords, words, bytes;
  QMBITMAP* band;
  SHORT clipLeft, clipTop, clipRight, clipBottom;  // right and bottom exclusive
  BYTE bandClip;              // 1 when only part of the band is drawn
  DWORD brushId;
  const BYTE* brushRecord;    // RplBrush layout, at least 28 bytes
  BYTE inlineBrush[raster::kBrushRecordSize];
  BYTE* realizedPattern;      // plug-in: the plug-in's brush buffer
  BYTE* realizedMask;
  DWORD bitmapId;
  const BYTE* bitmap;         // an RplBitmap header (a record, or a stretch's embedded one)
  DWORD bitmapSize;           // bytes from bitmap on
  const BYTE* bitmapBits;     // its rows (never an address read from a record)
  DWORD bitmapBitsSize;       // bytes from bitmapBits on
  DWORD stretchId;
  BYTE* stretch;              // the stretch record, rewritten by the stretch slot
  DWORD stretchSize;
  DWORD glyphSetId;
  const BYTE* glyphSet;
  DWORD glyphSetSize;
  DWORD chunkId;
  const BYTE* chunk;
  BYTE chunkPinned;           // the current chunk was looked up by the interpreter
  SHORT y, x, x2;
  BYTE rop3;
  BYTE penStyle;
  RBPAHandle dashHandle;
  BYTE* dash;                 // WORD period, WORD count, count DWORD entries
  ULONGLONG dashPeriod;       // sum of the dash entries
  WORD stylePosition;
  COLORREF foreground, background;
  BYTE foregroundValue, backgroundValue;
  DWORD backgroundMode;
  LineDDARecord* line;        // set only while the line slot runs
  void* synthesis;            // resolution synthesis, made by the stretch slot
  int (*synthesisEnd)(void*); // how to end it
  BYTE synthesisFailed;       // binding failed once: not tried again
  RLStretchSlot stretchSlot;
  RLBlitSlot blitSlot;
  RLFillSlot fillSlot;
  RLGlyphsSlot glyphsSlot;
  RLLineSlot lineSlot;
  RLBrushSelectSlot brushSelectSlot;
  RLBrushRealizerSlot brushRealizerSlot;
  RLPixelRunSlot pixelRunSlot;
  RLGlyphMaskSlot glyphMaskSlot;
  HMODULE plugin;
  RPCapabilities capabilities;
  void* pluginBrush;          // the realized plug-in brush; null until the first select
};

// Creates a context for output type 0, 4, 10 or 15, or binds a plug-in (type
// 18 or more). 0: the context is stored through ownerSlot; -1 no renderer for
// the type, plug-in without RPGetCapabilities or brush entry, or a tile size
// that leaves the brush cache fewer than two slots; -2 host memory exhausted;
// -5 or -6 plug-in DLL not loaded.
SHORT RLCreateRenderContext(void* owner, RenderContext** ownerSlot, RenderType type,
                            const DWORD* palette, void* host, const RBPACallbackTable* callbacks,
                            const PAGESTUFFtag* pageStuff);
// Always 0; clears the owner's pointer.
SHORT RLDestroyRenderContext(RenderContext* context);

// The type index (0 to 3) of an own output type, 4 for a plug-in, -1 for none.
int RLTypeIndex(RenderType type);
// Slot count of a brush cache for p pattern and m mask bytes per tile.
WORD RLBrushSlotCount(DWORD patternBytes, DWORD maskBytes);

// Allocates (flags 0x42) and locks a host block of the owner; null, and
// nothing kept, on failure.
BYTE* RLLockedBlock(void* owner, void* host, const RBPACallbackTable* callbacks, DWORD bytes, RBPAHandle* handle);
// Host memory through the context's callbacks, the context's owner as owner.
RBPAHandle RLAlloc(RenderContext* context, DWORD bytes);
void* RLLock(RenderContext* context, RBPAHandle handle);
void RLFree(RenderContext* context, RBPAHandle handle);

// Objects by id through the context's object source.
RLObject RLContextLookup(RenderContext* context, DWORD id);
void RLContextRelease(RenderContext* context, DWORD id);
// Makes a bitmap record (type 3) current, its bits computed from its palette.
void RLSetCurrentBitmap(RenderContext* context, DWORD id, const RLObject& object);

// Drops the dash record (unlock and free).
void RLClearDash(RenderContext* context);
// Recomputes the derived colour values (gray or palette index) from the
// foreground and background colours.
void RLDeriveColours(RenderContext* context);
// Gray level of a colour: (30 red + 59 green + 11 blue) / 100.
BYTE RLGray(COLORREF colour);
// Makes the solid brush of an inline reference (0xFF000000 | colour) the
// context's brush record (the caller has released the previous brush).
void RLSetInlineBrush(RenderContext* context, DWORD ref);

// Brushes (brush_cache.cpp).
void RLSelectBrush(RenderContext* context);
BYTE RLPaletteIndex(const DWORD* palette, COLORREF colour, BYTE matchMode);
SHORT RLRealizeBrushMono(RenderContext* context);
SHORT RLRealizeBrushPlanar1(RenderContext* context);
SHORT RLRealizeBrushIndexed8(RenderContext* context);
SHORT RLRealizeBrushPlanar8(RenderContext* context);
// Lays out the brush cache's slot list.
void RLInitBrushCache(RenderContext* context);
extern const BYTE kRLBuiltinThreshold[8][8];

// Fills (fills.cpp) and lines (lines.cpp).
SHORT RLFillRectMono(RenderContext* context, WORD width, WORD height);
SHORT RLFillRectPlanar1(RenderContext* context, WORD width, WORD height);
SHORT RLFillRectIndexed8(RenderContext* context, WORD width, WORD height);
SHORT RLFillRectPlanar8(RenderContext* context, WORD width, WORD height);
// Reads n and n triples (Y, X, X2) from the WORD stream and fills each span.
// Returns the OR of the fills, or 0xFFFF when the stream runs out.
WORD RLFillSpanList(RenderContext* context);
void RLDrawLine(RenderContext* context);

// Bitmaps of the own output types (bitmap_slots.cpp). The blits draw the
// current bitmap at (X, Y), cut to the band clip: 0, also when nothing lies
// in the band; -1 without a current bitmap, for a kind other than 1x1, 1x4
// (with palette), 1x8 and 3x8, or a 3x8 source on type 10 without a palette.
// The stretch slot scales (and, when marked, synthesizes) the current stretch
// bitmap's piece into its destination rectangle, the part in the band only,
// and draws it through the blit slot: its result, -2 when a buffer cannot be
// had, -1 without a current stretch bitmap or for one that does not hold
// together.
SHORT RLStretchBitmap(RenderContext* context);
SHORT RLBltBitmapMono(RenderContext* context);
SHORT RLBltBitmapPlanar1(RenderContext* context);
SHORT RLBltBitmapIndexed8(RenderContext* context);
SHORT RLBltBitmapPlanar8(RenderContext* context);

// Glyphs of the own output types (glyphs.cpp): the glyphs slot reads the
// opcode's operands and draws each glyph of the current glyph set, cut to
// the band, through the glyph-mask slot (set pixels in the foreground).
// Returns 0, or the error value when the operands run out.
SHORT RLDrawGlyphs(RenderContext* context, WORD opcode);
void RLGlyphMaskMono(RenderContext*, RLRowCursor*, const BYTE* source, SHORT bitOffset, DWORD rowBytes, WORD width,
                     WORD height);
void RLGlyphMaskPlanar1(RenderContext*, RLRowCursor*, const BYTE* source, SHORT bitOffset, DWORD rowBytes,
                        WORD width, WORD height);
void RLGlyphMaskIndexed8(RenderContext*, RLRowCursor*, const BYTE* source, SHORT bitOffset, DWORD rowBytes,
                         WORD width, WORD height);
void RLGlyphMaskPlanar8(RenderContext*, RLRowCursor*, const BYTE* source, SHORT bitOffset, DWORD rowBytes,
                        WORD width, WORD height);

// Plug-in adapter slots (plugin_adapter.cpp).
void RPSelectBrush(RenderContext* context);
SHORT RPBltBitmap(RenderContext* context);
SHORT RPFillRect(RenderContext* context, WORD width, WORD height);
SHORT RPDrawGlyphs(RenderContext* context, WORD opcode);
void RPDrawLine(RenderContext* context);
// Cuts the record to rows [top, bottom); 1 when the line leaves the band.
int RPClipLineToBand(SHORT top, SHORT bottom, LineDDARecord* record);
void RPDrawLineByPixels(RenderContext* context);

// The interpreter (interpreter.cpp).
SHORT RLBeginBand(RenderContext* context, QMBITMAP* band, const SHORT clip[4], const BYTE* chunk);
WORD RLPlayRPL(RenderContext* context, const BYTE* chunk);
inline constexpr WORD kRLListError = 0xFFFF;

// Line pixel-run routines (entries 512 to 515 of RLRop3Table).
void RLLineRunMono(RenderContext*, RLRowCursor*, DashState*, DWORD count, DWORD scale);
void RLLineRunPlanar1(RenderContext*, RLRowCursor*, DashState*, DWORD count, DWORD scale);
void RLLineRunIndexed8(RenderContext*, RLRowCursor*, DashState*, DWORD count, DWORD scale);
void RLLineRunPlanar8(RenderContext*, RLRowCursor*, DashState*, DWORD count, DWORD scale);
