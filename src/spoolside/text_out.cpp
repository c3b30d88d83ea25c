// Text packets on the spooler side and the installed-font query.
#include "text_out.h"

#include "coordinates.h"
#include "core/page_scan_info.h"
#include "driver_block.h"
#include "job_state.h"
#include "marking.h"
#include "page_object.h"
#include "page_palette.h"
#include "scan_pass.h"
#include "platform/gdi.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "unpack.h"

#include <cstring>

struct ReplicationInfo;

namespace vel::spool {

using namespace vel::packet;

namespace {

// Doubles as the mask for the 24 colour bits: a COLORREF is black when these bits are all 0,
// whatever its top byte holds.
constexpr DWORD kWhite = 0xFFFFFF;
constexpr size_t kRBNTTextOutEntry = 5; // in kRasterEntryNames
// The fixed part before the variable parts: header, the two NULs and
// nothing else (140 + n + 10c in all).
constexpr uint64_t kTextFixedBytes = 140;

using RBNTTextOutFn = DWORD (*)(RBPageHandle* handle, void* target, ReplicationInfo* hostValue,
                                const BYTE* packet, const DWORD* baseResolution, LPCWSTR printerName,
                                const QMRECT* clip);

bool isZeroWchar(const BYTE* p) { return p[0] == 0 && p[1] == 0; }

// The installed-font table: a DWORD count, then the face names.
constexpr size_t kFaceSlotBytes = kFaceNameChars * sizeof(WCHAR);
DWORD faceCount(const void* table) {
  DWORD n;
  std::memcpy(&n, table, sizeof n);
  return n;
}
// i must be below faceCount. A slot is 64 bytes, so slot 2 starts at byte 4 + 2 * 64 = 132.
WCHAR* faceSlot(void* table, DWORD i) {
  return reinterpret_cast<WCHAR*>(static_cast<BYTE*>(table) + sizeof(DWORD) + size_t{i} * kFaceSlotBytes);
}

// Passed through the enumeration's LPARAM; next is the index of the first slot not yet filled.
struct EnumSlots {
  void* table;
  DWORD next;
};

} // namespace

LONG CheckTextPacket(const BYTE* bytes, DWORD available, TextPacket* out) {
  TextOutHeader h;
  if (!bytes || available < sizeof h) {
    return kTextPacketShort;
  }
  std::memcpy(&h, bytes, sizeof h);
  // From here on totalSize is at least 140 and within the bytes that arrived, so an offset proved
  // to lie inside totalSize can be read.
  if (h.totalSize > available || h.totalSize < kTextFixedBytes) {
    return kTextPacketShort;
  }
  // Everything in 64 bits: a glyph count near 2^32 must not wrap.
  const uint64_t c = h.glyphCount;
  // The lower bound on stringOffset keeps the subtraction for n from going below zero, and the
  // parity test keeps the name a whole number of WCHARs.
  if (h.faceNameOffset != sizeof h || h.stringOffset < sizeof h + 2 || (h.stringOffset - sizeof h) % 2 != 0) {
    return kTextBadFaceName;
  }
  const uint64_t n = h.stringOffset - (sizeof h + 2);
  // For "Arial" with 3 glyphs, n is 10 and the total must be 140 + 10 + 30 = 180, with the
  // positions at 140 + 10 + 6 = 156. This equality also bounds n and c, so the two terminator
  // reads below must come after it.
  if (kTextFixedBytes + n + 10 * c != h.totalSize) {
    return kTextBadTotalSize;
  }
  if (h.positionsOffset != kTextFixedBytes + n + 2 * c) {
    return kTextBadPositions;
  }
  if (!isZeroWchar(bytes + sizeof h + n)) {
    return kTextBadFaceName;
  }
  if (!isZeroWchar(bytes + h.stringOffset + 2 * c)) {
    return kTextBadString;
  }
  // Reached only when every check has passed, so a refused packet leaves *out untouched. Bytes
  // beyond totalSize are not copied.
  out->bytes.assign(bytes, bytes + h.totalSize);
  return 0;
}

// A page with one list gets the text there whatever lies under it; area matters only when both
// lists exist. The result is a set of bits, and 0 makes DDINTTextOut fail.
unsigned ChooseTextPasses(bool blackList, bool colourList, const PSObject& area, DWORD printModeFlag,
                          bool transparentBlack) {
  if (!blackList && !colourList) {
    return 0;
  }
  if (!blackList) {
    return kTextPassColour;
  }
  if (!colourList) {
    return kTextPassBlack;
  }
  constexpr int kChromatic = 1, kGrey = 2, kBlackText = 4, kComplexRop = 5;
  if (!area.kind[kChromatic] && !area.kind[kGrey]) {
    return kTextPassBlack;
  }
  if (printModeFlag == 0) {
    return kTextPassColour;
  }
  // Text that is not transparent black goes to the colour list. If black text lies under it, the
  // same shape is first drawn white into the black list, so the old black does not show through.
  if (!transparentBlack) {
    return kTextPassColour | (area.kind[kBlackText] ? kTextPassKnockOut : 0u);
  }
  // Transparent black text stays in the black list even over colour, unless a complex raster
  // operation was found under it.
  return area.kind[kComplexRop] ? kTextPassColour : kTextPassBlack;
}

// Does two jobs, chosen by area. Null, on the scan pass, registers the text with its own kinds.
// Non-null, from DDINTTextOut, only asks what the scan found in the same rectangle and returns
// before anything is registered. Both ways return 1.
int DDIPage::PSNTTextOut(DeviceContext* dc, TextPacket* packet, PSObject* area, const QMRECT* clip) {
  const TextOutHeader* h = packet->header();
  PSObject own{};
  PSObject* o = area ? area : &own;
  if (clip) {
    const RECT text{h->background.left, h->background.top, h->background.right, h->background.bottom};
    const RECT limit{clip->left, clip->top, clip->right, clip->bottom};
    RECT r{};
    if (!IntersectRect(&r, &text, &limit)) {
      r = RECT{};
    }
    o->left = static_cast<SHORT>(r.left);
    o->top = static_cast<SHORT>(r.top);
    o->right = static_cast<SHORT>(r.right);
    o->bottom = static_cast<SHORT>(r.bottom);
  } else {
    o->left = Safe32to16(h->background.left);
    o->top = Safe32to16(h->background.top);
    o->right = Safe32to16(h->background.right);
    o->bottom = Safe32to16(h->background.bottom);
  }
  if (area) {
    AskScanArea(dc, &pageData, o);
    return 1;
  }
  std::memset(o->kind, 0, sizeof o->kind);
  BYTE blackOrWhite = 0, grey = 0, chromatic = 0;
  AnalyzeColor(h->foreground, &blackOrWhite, &grey, &chromatic);
  // For transparent text NTTextOut has already made opaqueColor equal to the foreground, so this
  // call brings in no second colour.
  AnalyzeColor(h->opaqueColor, &blackOrWhite, &grey, &chromatic);
  if (const DriverBlock* d = driverOf(dc); d && d->paletteCollection) {
    // The indexes are dropped: the calls are made for their effect on the page's palette, which
    // the record pass looks up with GetUsedPaletteIndex.
    static_cast<void>(GetPaletteIndex(dc, h->foreground));
    static_cast<void>(GetPaletteIndex(dc, h->opaqueColor));
  }
  if ((h->foreground & kWhite) == kWhite) {
    grey = 1; // white text shows only over something else
  }
  o->kind[kScanBlackOrWhite] = blackOrWhite;
  o->kind[kScanGrey] = grey;
  o->kind[kScanChromatic] = chromatic;
  o->kind[kScanGraphics] = 0;
  // Black text on an opaque box does not count as black text here. A later coloured text over this
  // area reads the flag to decide on a knock-out.
  o->kind[kScanBlackText] = (h->foreground & kWhite) == 0 && !h->hasOpaque ? 1 : 0;
  o->kind[kScanComplexRop] = 0;
  RegisterScanObject(dc, &pageData, o);
  return 1;
}

// The recorder reads its colours from the packet's bytes, so each pass rewrites them in place and
// puts them back after a successful draw. Returns 0 when no list takes the text or the recorder
// answers 0.
int DDIPage::DDINTTextOut(DeviceContext* dc, TextPacket* packet, const QMRECT* clip) {
  TextOutHeader* h = packet->header();
  const bool black = blackKind != kListNone, colour = colourKind != kListNone;
  PSObject area{};
  if (black && colour) {
    PSNTTextOut(dc, packet, &area, clip);
  }
  const bool transparentBlack = (h->foreground & kWhite) == 0 && !h->hasOpaque;
  const unsigned passes = ChooseTextPasses(black, colour, area, printModeFlag, transparentBlack);
  if (passes == 0) {
    return 0;
  }
  DriverBlock* d = driverOf(dc);
  auto draw = d ? reinterpret_cast<RBNTTextOutFn>(d->entries[kRBNTTextOutEntry]) : nullptr;
  if (!draw) {
    return 1; // no recorder bound: nothing draws text
  }
  // Horizontal resolution in the low word, vertical in the high: 300 by 600 gives 300 + 600 *
  // 65536 = 39321900.
  const DWORD base = static_cast<DWORD>(pageData.Resolution3[0]) | (static_cast<DWORD>(pageData.Resolution3[1]) << 16);
  // The order is fixed: the white knock-out must be in the black list before the colour pass
  // draws.
  for (unsigned pass : {kTextPassBlack, kTextPassKnockOut, kTextPassColour}) {
    if (!(passes & pass)) {
      continue;
    }
    const DWORD foreground = h->foreground, opaque = h->opaqueColor;
    if (pass == kTextPassKnockOut) {
      h->foreground = h->opaqueColor = kWhite;
    }
    const bool toColour = pass == kTextPassColour;
    // In palette mode the recorder gets palette marks in place of RGB values, the knock-out's
    // white included.
    if ((toColour ? d->colourImagingMode : d->blackImagingMode) == kImagingPalette) {
      h->foreground = static_cast<DWORD>(GetUsedPaletteIndex(dc, h->foreground));
      h->opaqueColor = static_cast<DWORD>(GetUsedPaletteIndex(dc, h->opaqueColor));
    }
    DWORD resolution = base;
    if (draw(toColour ? colourRecording : blackRecording, dc, static_cast<ReplicationInfo*>(dc->Replication),
             packet->bytes.data(), &resolution, dc->PrinterName, clip) == 0) {
      return 0; // the failed pass's colours stay as it set them
    }
    // The next pass must start from the RGB colours; otherwise it would look up a white or a
    // palette mark as if it were the text's colour.
    h->foreground = foreground;
    h->opaqueColor = opaque;
  }
  return 1;
}

int NTTextOut(DeviceContext* dc, TextPacket* packet, const OURCLIPOBJ* clip) {
  if (dc->JobError < 0) {
    return 0;
  }
  DriverBlock* d = driverOf(dc);
  DDIPage* page = currentDDIPage(dc);
  if (!d || !page) {
    return 1; // the job has no page to draw on (its device context was never set up)
  }
  // Strips of an image still in the bitmap cache are drawn before the text.
  FlushBitmapCache(dc);
  TextOutHeader* h = packet->header();
  // Must come before either pass, since the scan analyses opaqueColor and the recorder receives
  // it.
  if (!h->hasOpaque) {
    h->opaqueColor = h->foreground;
  }
  QMRECT r{};
  const QMRECT* textClip = nullptr;
  // Only the first clip rectangle is asked for. If it is missing or empty, the text is drawn
  // unclipped, not dropped.
  if (clip && GetClipRect(clip, 0, &r) && r.left < r.right && r.top < r.bottom) {
    textClip = &r;
  }
  const int result = d->scanPass ? page->PSNTTextOut(dc, packet, nullptr, textClip)
                                 : page->DDINTTextOut(dc, packet, textClip);
  // An error set during the pass is reported as it is and takes precedence over kErrTextNotDrawn.
  if (dc->JobError < 0) {
    reportJobError(dc, dc->JobError);
    return 0;
  }
  if (result == 0) {
    reportJobError(dc, kErrTextNotDrawn);
    // The negative value makes every later call return at the first test, so the failure is
    // reported once.
    dc->JobError = kErrTextNotDrawn;
    return 0;
  }
  return 1;
}

int MyCountFaceNamesProc(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM count) {
  ++*reinterpret_cast<DWORD*>(count);
  return 1;
}

int MyEnumFaceNamesProc(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM slots) {
  auto* s = reinterpret_cast<EnumSlots*>(slots);
  // If the second enumeration yields more faces than the first counted, the extra ones are dropped
  // instead of written past the block.
  if (s->next < faceCount(s->table)) {
    WCHAR* slot = faceSlot(s->table, s->next++);
    std::memcpy(slot, font->lfFaceName, kFaceSlotBytes);
    // Forces a terminator, so a stored name has at most 31 characters.
    slot[kFaceNameChars - 1] = 0;
  }
  return 1;
}

int GetAllFontFaceNames(HDC dc, void** table) {
  *table = nullptr;
  DWORD count = 0;
  EnumFontsW(dc, nullptr, MyCountFaceNamesProc, reinterpret_cast<LPARAM>(&count));
  if (count == 0) {
    return 0;
  }
  void* t = GlobalAlloc(GPTR, sizeof(DWORD) + size_t{count} * kFaceSlotBytes);
  if (!t) {
    return 0;
  }
  // The count must be in place before the second enumeration: MyEnumFaceNamesProc reads it as its
  // limit, and with the zero left by GPTR it would store nothing.
  std::memcpy(t, &count, sizeof count);
  EnumSlots slots{t, 0};
  EnumFontsW(dc, nullptr, MyEnumFaceNamesProc, reinterpret_cast<LPARAM>(&slots));
  *table = t;
  return static_cast<int>(count);
}

void SaveInstalledFontFaceNames(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  HDC info = CreateDCW(u"WINSPOOL", dc->PrinterName, nullptr, nullptr);
  if (!job || !info) {
    return;
  }
  void* table = nullptr;
  if (GetAllFontFaceNames(info, &table) > 0) {
    // The job now owns the block; FreeInstalledFontFaceNames releases it.
    job->installedFonts = table;
  }
  DeleteDC(info);
}

void FreeInstalledFontFaceNames(DeviceContext* dc) {
  if (UMJobState* job = jobOf(dc); job && job->installedFonts) {
    GlobalFree(job->installedFonts);
    job->installedFonts = nullptr;
  }
}

// The block is consumed before the answer is worked out, so the stream moves past the query
// whether the face is found or not.
BOOL UMSendToFontQuery(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  FontQueryBlock q;
  if (!peekBlock(job, &q, sizeof q) || IncBufPtr(dc, sizeof q) < 0) {
    return FALSE;
  }
  // A face is drawn here only by the recorder's text entry; without one the
  // kernel side must draw the text itself.
  const DriverBlock* d = driverOf(dc);
  if (!d || !d->entries[kRBNTTextOutEntry]) {
    return FALSE;
  }
  // Built by the first query that gets this far. While no table could be made the pointer stays
  // null, and the next query tries again.
  if (!job->installedFonts) {
    SaveInstalledFontFaceNames(dc);
  }
  void* table = job->installedFonts;
  if (!table) {
    return FALSE;
  }
  // The queried name ends at its NUL or after the field's 32 characters.
  WCHAR name[kFaceNameChars + 1] = {};
  std::memcpy(name, q.faceName, sizeof q.faceName);
  for (DWORD i = 0; i < faceCount(table); ++i) {
    // Whole names are compared without regard to case: "ARIAL" finds "Arial", but "Times" does not
    // find "Times New Roman".
    if (lstrcmpiW(name, faceSlot(table, i)) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

} // namespace vel::spool
