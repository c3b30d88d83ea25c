// Text on the spooler side: the kernel's text packets (checked against their
// own lengths before anything reads them), registered on the scan pass and
// drawn by the recorder into the list or lists that must show them on the
// record pass, and the answer to the kernel's installed-font query.
#pragma once

#include "core/device_context.h"
#include "handlers.h"
#include "kernel/packet_blocks.h"
#include "platform/gdi.h"
#include "platform/win_types.h"
#include "raster/qm_geometry.h"

#include <vector>

struct PSObject;

namespace vel::spool {

struct OURCLIPOBJ;

// Why a text packet was refused (0: it is sound).
inline constexpr LONG kTextPacketShort = -1;          // shorter than its header or its total size
inline constexpr LONG kTextBadTotalSize = -2;         // total size disagrees with the face name and glyph count
inline constexpr LONG kTextBadFaceName = -3;          // face-name offset or terminator wrong
inline constexpr LONG kTextBadString = -4;            // character-string offset or terminator wrong
inline constexpr LONG kTextBadPositions = -5;         // glyph-position offset wrong
// The job error of a text call the record pass could not draw.
inline constexpr LONG kErrTextNotDrawn = -16;

// A text packet checked against its own lengths: the packet's bytes (header
// first) in a block of its own, so the passes may change its colours.
struct TextPacket {
  std::vector<BYTE> bytes;
  packet::TextOutHeader* header() { return reinterpret_cast<packet::TextOutHeader*>(bytes.data()); }
  const packet::TextOutHeader* header() const {
    return reinterpret_cast<const packet::TextOutHeader*>(bytes.data());
  }
};

// Checks the packet at `bytes` (of which `available` arrived): its total
// size fits the bytes, the face name, character string and positions lie
// where its offsets say, in the layout the face-name length and the glyph
// count give, and the face name and the string end with their NULs. 0 and
// the copy in *out, or one of the kText codes above.
LONG CheckTextPacket(const BYTE* bytes, DWORD available, TextPacket* out);

// The passes of a text call on a page with both lists, in the order they run.
inline constexpr unsigned kTextPassBlack = 1;   // into the black list
inline constexpr unsigned kTextPassKnockOut = 2; // white into the black list
inline constexpr unsigned kTextPassColour = 4;  // into the colour list
// Which lists a text call goes to: the lists the page has, the kinds the
// scan found under the text, the page's print-mode flag, and whether the
// text is transparent black.
unsigned ChooseTextPasses(bool blackList, bool colourList, const PSObject& area, DWORD printModeFlag,
                          bool transparentBlack);

// A text packet with its clip (may be null): registered on the scan pass,
// recorded on the record pass. 1 done; 0 failed (the job error then says
// why; a negative job error stops all text at once).
int NTTextOut(DeviceContext* dc, TextPacket* packet, const OURCLIPOBJ* clip);

// The job's installed-font table, made once per job from the printer's
// information DC (none when the printer has no faces or no DC).
void SaveInstalledFontFaceNames(DeviceContext* dc);
// Frees the job's installed-font table.
void FreeInstalledFontFaceNames(DeviceContext* dc);

// ENUM_FONTS_DATA_tag: a DWORD count, then count face names of 32 WCHARs
// (NUL-terminated), in one block.
inline constexpr size_t kFaceNameChars = 32;
// Counts the faces of the DC and makes the table (GlobalAlloc, zero-filled)
// in *table; the count (0: no table).
int GetAllFontFaceNames(HDC dc, void** table);
int MyCountFaceNamesProc(const LOGFONTW* font, const TEXTMETRICW* metrics, DWORD type, LPARAM count);
int MyEnumFaceNamesProc(const LOGFONTW* font, const TEXTMETRICW* metrics, DWORD type, LPARAM slots);

} // namespace vel::spool
