// Creation and destruction of render contexts: the own output types' slots
// and brush cache, or a bound render plug-in.
#include "render/render_context.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/win_error.h"
#include "platform/byte_order.h"
#include "render/playback_page.h"
#include "render/rop3.h"
#include "platform/module.h"


namespace {

// The functions that differ between the four own output types. createOwn copies them from here
// into the context and sets the slots common to all four types directly.
struct TypeSlots {
  RLBlitSlot blit;
  RLFillSlot fill;
  RLBrushRealizerSlot realizer;
  RLGlyphMaskSlot glyphMask;
};

// Indexed by the type index; the plug-in's members are set on binding.
const TypeSlots kTypeSlots[4] = {
    {RLBltBitmapMono, RLFillRectMono, RLRealizeBrushMono, RLGlyphMaskMono},
    {RLBltBitmapPlanar1, RLFillRectPlanar1, RLRealizeBrushPlanar1, RLGlyphMaskPlanar1},
    {RLBltBitmapIndexed8, RLFillRectIndexed8, RLRealizeBrushIndexed8, RLGlyphMaskIndexed8},
    {RLBltBitmapPlanar8, RLFillRectPlanar8, RLRealizeBrushPlanar8, RLGlyphMaskPlanar8},
};

// Pattern tile bytes per 1-bit tile byte, by type index.
constexpr DWORD kTileFactor[4] = {1, 3, 8, 24};

// A scale of 0 in the page description counts as 1, so the tile width and height, 8 times a scale,
// are never 0.
BYTE atLeastOne(BYTE v) { return v == 0 ? 1 : v; }

// Dither origin and scales of a page description, turned for rotated pages.
struct PageGeometry {
  SHORT originX, originY;
  BYTE patternX, patternY;  // as the context keeps them (exchanged when rotated)
  BYTE lineX, lineY;
  BYTE tileX, tileY;        // the brush tile's scales (never exchanged)
};

// A rotated page exchanges the origin's axes and measures x back from the printable height: height
// 100 with origin (5, 30) gives (70, 5). The pattern and line scales are exchanged too.
PageGeometry readGeometry(const PAGESTUFFtag* pageStuff) {
  const BYTE* ps = pageStuff->bytes;
  PageGeometry g{};
  g.tileX = g.patternX = atLeastOne(ps[raster::kPsXPatternFactor]);
  g.tileY = g.patternY = atLeastOne(ps[raster::kPsYPatternFactor]);
  g.lineX = atLeastOne(ps[raster::kPsXLineStyleScale]);
  g.lineY = atLeastOne(ps[raster::kPsYLineStyleScale]);
  if (ps[raster::kPsRotated] == 0) {
    g.originX = raster::loadS16(ps + raster::kPsXOrigin);
    g.originY = raster::loadS16(ps + raster::kPsYOrigin);
  } else {
    g.originX = static_cast<SHORT>(vel::loadLE16(ps + raster::kPsPrintableHeight) -
                                   raster::loadS16(ps + raster::kPsYOrigin));
    g.originY = raster::loadS16(ps + raster::kPsXOrigin);
    std::swap(g.patternX, g.patternY);
    std::swap(g.lineX, g.lineY);
  }
  return g;
}

void applyGeometry(RenderContext* c, const PageGeometry& g) {
  c->ditherOriginX = g.originX;
  c->ditherOriginY = g.originY;
  c->patternScaleX = g.patternX;
  c->patternScaleY = g.patternY;
  c->lineStyleScaleX = g.lineX;
  c->lineStyleScaleY = g.lineY;
}

// Allocates and locks the context block and fills what every kind shares:
// its bookkeeping, the page geometry, the brush block (cache or plug-in
// buffer, which the context owns from here on, also when this fails) and the
// drawing state a band starts with.
RenderContext* newContext(void* owner, RenderContext** ownerSlot, RenderType type, void* host,
                          const RBPACallbackTable* callbacks, const PageGeometry& geometry,
                          RBPAHandle brushHandle, BYTE* brushBlock) {
  RBPAHandle handle = 0;
  BYTE* block = RLLockedBlock(owner, host, callbacks, sizeof(RenderContext), &handle);
  if (block == nullptr) {
    callbacks->RBPAGlobalUnLock(host, brushHandle);
    callbacks->RBPAGlobalFree(host, brushHandle, owner);
    return nullptr;
  }
  // Value-initialising in place gives the fields not assigned below a defined start, such as no
  // dash and no plug-in. The block is host memory, so RLDestroyRenderContext has to run the
  // destructor by hand.
  RenderContext* c = new (block) RenderContext{};
  c->ownHandle = handle;
  c->ownerSlot = ownerSlot;
  c->host = host;
  c->owner = owner;
  c->renderType = type;
  // Only the pointer is kept, so the table must outlive the context, which still frees its blocks
  // through it at destruction.
  c->callbacks = callbacks;
  applyGeometry(c, geometry);
  c->brushCacheHandle = brushHandle;
  c->brushCache = brushBlock;
  c->stretchSlot = RLStretchBitmap;
  c->rop3 = 0xCC;
  c->backgroundMode = kRLBackgroundTransparent;
  c->background = 0xFFFFFF;
  return c;
}

}  // namespace

// On failure of either step the result is null and the handle 0, so the caller has nothing to
// release. On success the caller owns a locked block, to be unlocked and then freed.
BYTE* RLLockedBlock(void* owner, void* host, const RBPACallbackTable* callbacks, DWORD bytes, RBPAHandle* handle) {
  *handle = callbacks->RBPAGlobalAlloc(host, owner, kRBPAAllocFlags, bytes);
  if (*handle == 0) return nullptr;
  auto* block = static_cast<BYTE*>(callbacks->RBPAGlobalLock(host, *handle));
  if (block == nullptr) {
    // The lock failed, so the block is freed without an unlock.
    callbacks->RBPAGlobalFree(host, *handle, owner);
    *handle = 0;
  }
  return block;
}

// Indices 0 to 3 address kTypeSlots and kTileFactor. 4 stands for a plug-in and lies past the end
// of both tables, so RLCreateRenderContext branches on it, and on -1 for an unknown type, before
// any table is read.
int RLTypeIndex(RenderType type) {
  switch (type) {
    case kRenderMono: return 0;
    case kRenderPlanar1: return 1;
    case kRenderIndexed8: return 2;
    case kRenderPlanar8: return 3;
    default: return type >= kRenderFirstPlugin ? 4 : -1;
  }
}

// Whole slots of header, pattern and mask that fit the cache. A 32 x 32 tile of kRenderPlanar8 has
// a mask of 1024 / 8 = 128 bytes and a pattern of 24 * 128 = 3072, which gives 20 slots. A tile
// larger than the cache gives 0, which the caller has to refuse.
WORD RLBrushSlotCount(DWORD patternBytes, DWORD maskBytes) {
  const ULONGLONG perSlot = static_cast<ULONGLONG>(patternBytes) + maskBytes + kRLBrushSlotHeaderBytes;
  const ULONGLONG n = kRLBrushCacheBytes / perSlot;
  return static_cast<WORD>(n > kRLMaxBrushSlots ? kRLMaxBrushSlots : n);
}

RBPAHandle RLAlloc(RenderContext* c, DWORD bytes) {
  return c->callbacks->RBPAGlobalAlloc(c->host, c->owner, kRBPAAllocFlags, bytes);
}
void* RLLock(RenderContext* c, RBPAHandle handle) { return c->callbacks->RBPAGlobalLock(c->host, handle); }
// Expects a locked block. It is freed under the owner the context has at this moment, so code that
// exchanges c->owner for a while has to put it back first.
void RLFree(RenderContext* c, RBPAHandle handle) {
  c->callbacks->RBPAGlobalUnLock(c->host, handle);
  c->callbacks->RBPAGlobalFree(c->host, handle, c->owner);
}

// Without an object source the owner must be an RLPageContext, because it is cast to one. A
// context with any other owner needs both source entries set, since lookup and release are tested
// separately. A successful lookup is paired with RLContextRelease for the same id.
RLObject RLContextLookup(RenderContext* c, DWORD id) {
  if (c->objects.lookup != nullptr) return c->objects.lookup(c->owner, id);
  return RLLookupObject(static_cast<RLPageContext*>(c->owner), id);
}

void RLContextRelease(RenderContext* c, DWORD id) {
  if (c->objects.release != nullptr) {
    c->objects.release(c->owner, id);
  } else {
    RLReleaseObject(static_cast<RLPageContext*>(c->owner), id);
  }
}

// Keeps pointers into the record rather than a copy, so the object must stay held while it is the
// current bitmap. The bits start after the palette, whose entry count is read from the record.
void RLSetCurrentBitmap(RenderContext* c, DWORD id, const RLObject& object) {
  const DWORD bits = raster::bitmapBitsOffset(vel::loadLE16(object.record + raster::kBitmapPaletteCountOffset));
  c->bitmapId = id;
  c->bitmap = object.record;
  c->bitmapSize = object.size;
  c->bitmapBits = object.record + bits;
  c->bitmapBitsSize = object.size - bits;  // the record was checked to hold its rows
}

// Can be called with no dash set, and repeatedly, because the handle is zeroed after the free.
void RLClearDash(RenderContext* c) {
  if (c->dashHandle != 0) RLFree(c, c->dashHandle);
  c->dashHandle = 0;
  c->dash = nullptr;
  c->dashPeriod = 0;
}

// Builds a solid brush record inside the context, so an inline colour can be selected like a
// stored brush. The whole reference serves as id and its low 24 bits as colour: 0xFF123456 gives
// colour 0x123456. The next call overwrites the record.
void RLSetInlineBrush(RenderContext* c, DWORD ref) {
  std::memset(c->inlineBrush, 0, sizeof c->inlineBrush);
  vel::storeLE32(c->inlineBrush + raster::kObjIdOffset, ref);
  vel::storeLE16(c->inlineBrush + raster::kObjTypeOffset, kRplBrush);
  vel::storeLE32(c->inlineBrush + raster::kObjSizeOffset, raster::kBrushRecordSize);
  vel::storeLE16(c->inlineBrush + raster::kBrushStyleOffset, raster::kBrushSolid);
  vel::storeLE32(c->inlineBrush + raster::kBrushColourOffset, ref & 0xFFFFFF);
  c->brushId = ref;
  c->brushRecord = c->inlineBrush;
}

// The derived values are stored, so this must run again after a change of foreground, background
// or palette. Without a palette the low byte of the colour is itself the index: 0x000005 gives 5.
// The planar types leave both values as they are.
void RLDeriveColours(RenderContext* c) {
  if (c->renderType == kRenderMono) {
    c->foregroundValue = RLGray(c->foreground);
    c->backgroundValue = RLGray(c->background);
  } else if (c->renderType == kRenderIndexed8) {
    if (c->palette != nullptr) {
      c->foregroundValue = RLPaletteIndex(c->palette, c->foreground, c->paletteMatch);
      c->backgroundValue = RLPaletteIndex(c->palette, c->background, c->paletteMatch);
    } else {
      c->foregroundValue = static_cast<BYTE>(c->foreground & 0xFF);
      c->backgroundValue = static_cast<BYTE>(c->background & 0xFF);
    }
  }
}

namespace {

SHORT createOwn(void* owner, RenderContext** ownerSlot, RenderType type, int typeIndex, const DWORD* palette,
                void* host, const RBPACallbackTable* callbacks, const PAGESTUFFtag* pageStuff) {
  const BYTE* ps = pageStuff->bytes;
  const PageGeometry g = readGeometry(pageStuff);
  const DWORD width = 8u * g.tileX, height = 8u * g.tileY;
  // The mask has one bit per tile pixel. Scales of 2 give a 16 x 16 tile with 32 mask bytes, and
  // 24 * 32 = 768 pattern bytes for kRenderPlanar8.
  const DWORD maskBytes = width * height / 8;
  const DWORD patternBytes = kTileFactor[typeIndex] * maskBytes;
  const WORD slots = RLBrushSlotCount(patternBytes, maskBytes);
  // Tested before anything is allocated, so there is nothing to undo.
  if (slots < kRLMinBrushSlots) return -1;

  RBPAHandle cacheHandle = 0;
  BYTE* cache = RLLockedBlock(owner, host, callbacks, kRLBrushCacheBytes, &cacheHandle);
  if (cache == nullptr) return -2;
  RenderContext* c = newContext(owner, ownerSlot, type, host, callbacks, g, cacheHandle, cache);
  // newContext has already released the cache block when it fails; freeing it here would free it
  // twice.
  if (c == nullptr) return -2;
  c->palette = type == kRenderIndexed8 ? palette : nullptr;
  c->paletteMatch = type == kRenderIndexed8 ? ps[raster::kPsPaletteMatch] : 0;
  // The page's own threshold matrices would be 32-bit pointer fields of the
  // page description; this system always leaves them 0 and uses the
  // built-in matrix.
  c->matrixWidth = kRLDitherSize;
  c->matrixHeight = kRLDitherSize;
  for (auto& t : c->threshold) t = &kRLBuiltinThreshold[0][0];
  c->brushSlots = slots;
  c->patternWidth = static_cast<WORD>(width);
  c->patternHeight = static_cast<WORD>(height);
  c->patternBits1 = maskBytes;
  c->patternTileBytes = patternBytes;
  // Gets nothing but the context, so the slot count and tile sizes are stored before this call.
  RLInitBrushCache(c);
  const TypeSlots& s = kTypeSlots[typeIndex];
  c->blitSlot = s.blit;
  c->fillSlot = s.fill;
  c->glyphsSlot = RLDrawGlyphs;
  c->lineSlot = RLDrawLine;
  c->brushSelectSlot = RLSelectBrush;
  c->brushRealizerSlot = s.realizer;
  // The table holds one run function per type index from kRLRop3LineRunBase on, under a common
  // pointer type that is cast back here.
  c->pixelRunSlot = reinterpret_cast<RLPixelRunSlot>(RLRop3Table[kRLRop3LineRunBase + typeIndex]);
  c->glyphMaskSlot = s.glyphMask;
  // Comes after the palette and its match mode are set, since an indexed context looks its colours
  // up through them.
  RLDeriveColours(c);
  *ownerSlot = c;
  return 0;
}

// Returns -5 for a library that is not found, -2 for lack of memory, -6 for other load errors and
// -1 when a required entry is missing. Every failure after loading unloads the library again, and
// the owner's slot is written only on success.
SHORT createPlugin(void* owner, RenderContext** ownerSlot, RenderType type, void* host,
                   const RBPACallbackTable* callbacks, const PAGESTUFFtag* pageStuff) {
  // For a plug-in the type value is the address of the library's name.
  const auto* name = reinterpret_cast<LPCWSTR>(type);
  HMODULE module = LoadLibraryW(name);
  if (module == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_MOD_NOT_FOUND) return -5;
    if (error == ERROR_NOT_ENOUGH_MEMORY) return -2;
    return -6;
  }
  auto getCapabilities = reinterpret_cast<RPGetCapabilitiesProc>(GetProcAddress(module, "RPGetCapabilities"));
  if (getCapabilities == nullptr) {
    FreeLibrary(module);
    return -1;
  }
  // Zeroed first, so an entry the plug-in does not fill in reads as null. Only the brush entry is
  // required here.
  RPCapabilities caps{};
  getCapabilities(&caps);
  if (caps.brush == nullptr) {
    FreeLibrary(module);
    return -1;
  }
  // With both brush pointers null the call only asks how many bytes a realized brush needs.
  const WORD brushSize = caps.brush(host, nullptr, nullptr, 0, 0, 0, 0, 0);
  RBPAHandle brushHandle = 0;
  // A plug-in that needs 0 bytes still gets a block of 1, while pluginBrushSize keeps the reported
  // 0.
  BYTE* brushBuffer = RLLockedBlock(owner, host, callbacks, brushSize == 0 ? 1 : brushSize, &brushHandle);
  RenderContext* c = brushBuffer != nullptr ? newContext(owner, ownerSlot, type, host, callbacks,
                                                         readGeometry(pageStuff), brushHandle, brushBuffer)
                                            : nullptr;
  // Covers both a failed buffer and a failed context. The buffer is already released in either
  // case, leaving only the library.
  if (c == nullptr) {
    FreeLibrary(module);
    return -2;
  }
  c->brushSlots = 1;
  c->pluginBrushSize = brushSize;
  c->blitSlot = RPBltBitmap;
  c->fillSlot = RPFillRect;
  c->glyphsSlot = RPDrawGlyphs;
  c->lineSlot = RPDrawLine;
  c->brushSelectSlot = RPSelectBrush;
  c->plugin = module;
  c->capabilities = caps;
  *ownerSlot = c;
  return 0;
}

}  // namespace

SHORT RLCreateRenderContext(void* owner, RenderContext** ownerSlot, RenderType type, const DWORD* palette,
                            void* host, const RBPACallbackTable* callbacks, const PAGESTUFFtag* pageStuff) {
  const int typeIndex = RLTypeIndex(type);
  if (typeIndex < 0) return -1;
  if (typeIndex == 4) return createPlugin(owner, ownerSlot, type, host, callbacks, pageStuff);
  return createOwn(owner, ownerSlot, type, typeIndex, palette, host, callbacks, pageStuff);
}

SHORT RLDestroyRenderContext(RenderContext* c) {
  if (c == nullptr) return 0;
  // The plug-in releases its brush while its library is still loaded; after FreeLibrary the
  // capability pointers lead nowhere. A brush with a null buffer marks the call as a release.
  if (c->pluginBrush != nullptr && c->capabilities.brush != nullptr) {
    c->brushRecord = nullptr;
    c->capabilities.brush(c->host, c->pluginBrush, nullptr, 0, 0, 0, 0, 0);
    c->pluginBrush = nullptr;
  }
  if (c->plugin != nullptr) {
    FreeLibrary(c->plugin);
    c->plugin = nullptr;
  }
  if (c->synthesis != nullptr && c->synthesisEnd != nullptr) c->synthesisEnd(c->synthesis);
  c->synthesis = nullptr;
  RLClearDash(c);
  // Copied to locals because the context's own block is freed below, and these are needed for that
  // and afterwards.
  const RBPACallbackTable* callbacks = c->callbacks;
  void* host = c->host;
  void* owner = c->owner;
  if (c->brushCacheHandle != 0) {
    callbacks->RBPAGlobalUnLock(host, c->brushCacheHandle);
    callbacks->RBPAGlobalFree(host, c->brushCacheHandle, owner);
  }
  RenderContext** ownerSlot = c->ownerSlot;
  const RBPAHandle own = c->ownHandle;
  c->~RenderContext();
  callbacks->RBPAGlobalUnLock(host, own);
  callbacks->RBPAGlobalFree(host, own, owner);
  // Clears the owner's pointer so that it does not keep the address of the freed context. The slot
  // itself must therefore still exist at this point.
  if (ownerSlot != nullptr) *ownerSlot = nullptr;
  return 0;
}
