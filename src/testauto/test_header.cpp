// The test-page header: one line stating the job's settings, XOR-drawn into
// the top rows of a page's first band with the 8 x 12 header font, and the
// same facts as a record of the test log. And the per-page dot-count record.
#include "testauto/velharness.h"

#include "base/settings_store.h"
#include "core/capability_records.h"
#include "core/device_context.h"
#include "core/vp_capabilities.h"
#include "monitor/velwatch.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "printer_settings/bitmap_obj.h"
#include "raster/qm_bitmap.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by a 7-bit character code, so the 128 rows cover every index the mask in headerGlyph can
// give. In a row byte the top bit is the leftmost pixel.
constexpr BYTE kHeaderFont[128][12] = {
#include "header_font.inc"
};

constexpr const char* kDriverVersion = "v11.1-RV310/320/330 Series";
constexpr const char* kDriverBuild = "1998.0105.0634";
constexpr int kGlyphRows = 12;
// Limit of the user's own text in characters; the buffer that receives it has one more for the
// terminator.
constexpr size_t kUserStringChars = 80;

// Elements of a record: code {tag, value}, sized {tag, n, bytes}, text
// {tag, characters, one byte a character}.
class RecordWriter {
public:
  // Two bytes with no length between them, unlike the sized elements. A reader of the log has to
  // know from the tag which form follows, so moving a tag from one form to the other changes the
  // log format.
  void code(BYTE tag, BYTE value) {
    m_bytes.push_back(tag);
    m_bytes.push_back(value);
  }
  // The length is one byte, so an element holds at most 255 bytes of data. They are copied as they
  // lie in memory, and the caller's buffer can go once the call returns.
  void sized(BYTE tag, const void* data, BYTE n) {
    m_bytes.push_back(tag);
    m_bytes.push_back(n);
    const BYTE* p = static_cast<const BYTE*>(data);
    m_bytes.insert(m_bytes.end(), p, p + n);
  }
  void sizedByte(BYTE tag, BYTE value) { sized(tag, &value, 1); }
  // The text's characters as their 7-bit codes (what the header font draws);
  // at most 255 of them.
  void text(BYTE tag, const std::string& s) {
    // The length byte cannot state more than 255; without the cut it would wrap and a reader would
    // lose its place in the record.
    const size_t n = std::min<size_t>(s.size(), 255);
    m_bytes.push_back(tag);
    m_bytes.push_back(BYTE(n));
    for (size_t i = 0; i < n; ++i) {
      m_bytes.push_back(BYTE(s[i]) & 0x7F);
    }
  }
  void raw(BYTE b) { m_bytes.push_back(b); }
  std::vector<BYTE>& bytes() { return m_bytes; }

private:
  std::vector<BYTE> m_bytes;
};

// A table entry: the value of the page, its text and its code.
struct Named {
  int32_t value;
  const char* text;
  BYTE code;
};

// Takes the first entry whose value matches, otherwise `other`. The result is a copy, because the
// table lives only as long as the call. Callers use only its text and code, so the value in
// `other` does not matter.
Named lookUp(std::initializer_list<Named> table, int32_t value, Named other) {
  for (const Named& n : table) {
    if (n.value == value) {
      return n;
    }
  }
  return other;
}

// Narrow text of a wide one (7-bit; other characters become '?').
std::string narrow(const WCHAR* text, size_t max) {
  // Stops at the terminator or after `max` characters, whichever comes first, so a field filled to
  // its last character is not read past its end.
  std::string out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
  }
  return out;
}

BYTE resolutionCode(WORD dpi) {
  switch (dpi) {
  case 300:
    return 1;
  case 600:
    return 2;
  case 1200:
    return 3;
  default:
    return 0;
  }
}

struct Depth {
  const char* name;
  BYTE code;
};

Depth depthOf(WORD depthCode) {
  switch (depthCode) {
  case 0:
    return {"-", 0};
  case 1:
    return {"1", 1};
  case 2:
    return {"8i", 1};
  case 16:
    return {"H3", 4};
  case 32:
    return {"H4", 5};
  case 64:
    return {"24", 3};
  case 128:
    return {"H8", 6};
  default:
    return {"?", 0};
  }
}

// Unused arguments are harmless, since a format reads only as many as it names. A result longer
// than 95 characters would be cut, so long texts such as names are appended to the line directly.
std::string format(const char* fmt, int a, int b = 0, int c = 0, int d = 0) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, fmt, a, b, c, d);
  return buffer;
}

// One rendering or output set: x, y and depth as codes; "label[XxY,depth]".
void renderingSet(RecordWriter& w, std::string& line, BYTE firstTag, const char* label, WORD x,
                  WORD y, WORD depthCode) {
  // Takes three tags in a row from `firstTag`: 21 also uses 22 and 23, so the next set has to
  // start at 24. With x and y 600 and depth code 1, the codes are 2, 2 and 1 and the line gets
  // "[600x600,1]" after the label.
  const Depth depth = depthOf(depthCode);
  w.sizedByte(firstTag, resolutionCode(x));
  w.sizedByte(BYTE(firstTag + 1), resolutionCode(y));
  w.sizedByte(BYTE(firstTag + 2), depth.code);
  line += std::string(label) + format("[%dx%d,", x, y) + depth.name + "]";
}

// The black and first colour dye of the mode (x, y, depth code).
struct DyeSet {
  // Stays all zero when the mode has no such dye; the set then prints as "[0x0,-]" with three zero
  // codes.
  WORD x = 0, y = 0, depth = 0;
};
DyeSet blackDye(const PrintMode& m) {
  // Black counts only as dye 0 with type 0; a type 0 dye at a later index is not looked for.
  if (m.DyeCount() > 0 && m.DyeType(0) == 0) {
    return {m.DyeXRes(0), m.DyeYRes(0), m.DyeDepth(0)};
  }
  return {};
}
DyeSet colourDye(const PrintMode& m) {
  // The first dye of a type other than 0 stands for the colours. The count comes from the mode's
  // own data, so it is capped at the number of dyes a mode can hold.
  for (size_t i = 0; i < std::min<size_t>(m.DyeCount(), kPrintModeMaxDyes); ++i) {
    if (m.DyeType(i) != 0) {
      return {m.DyeXRes(i), m.DyeYRes(i), m.DyeDepth(i)};
    }
  }
  return {};
}

} // namespace

namespace vel::testauto {

const BYTE* headerGlyph(char16_t c) { return kHeaderFont[c & 0x7F]; }

BYTE doubleBits(BYTE nibble) {
  BYTE out = 0;
  for (int bit = 0; bit < 4; ++bit) {
    // Bit n becomes bits 2n and 2n+1, which keeps the left-to-right order of the pixels. The upper
    // half of the argument is ignored.
    if ((nibble & (1 << bit)) != 0) {
      out |= BYTE(3 << (2 * bit));
    }
  }
  return out;
}

int32_t buildTestHeader(DeviceContext* dc, bool marker, TestHeader* out) {
  // Checks and capability queries come before the first write to `out`, so a failing call leaves
  // the caller's header as it was.
  if (dc == nullptr || dc->CurrentPageData == nullptr || dc->Capabilities == nullptr || out == nullptr) {
    return kHeaderBadArgument;
  }
  const PUBLICPAGEDATA& page = *dc->CurrentPageData;
  VPCapabilities* caps = dc->Capabilities;
  SupportedMedia media{};
  int32_t rc = VPGetCapabilities(caps, 16, nullptr, &media);
  if (rc < 0) {
    return rc;
  }
  EncapsulatorData encap{};
  rc = VPGetCapabilities(caps, 5, nullptr, &encap);
  if (rc < 0) {
    return rc;
  }
  // One element more than the 64 characters read below, and zeroed, so the name ends even if the
  // query writes no terminator.
  std::array<WCHAR, 65> model{};
  rc = VPGetCapabilities(caps, 2, nullptr, model.data());
  if (rc < 0) {
    return rc;
  }

  RecordWriter w;
  std::string& line = out->line;
  line.clear();
  // The record opens with a bare 0, followed by 0xFF when `marker` is set; neither has a tag. The
  // marker shows only in the record, not in the line. From here on the record and the line grow
  // side by side.
  w.raw(0);
  if (marker) {
    w.raw(0xFF);
  }
  const std::string document = narrow(dc->DocumentName, 64);
  w.text(1, document);
  line = document + " (";

  const Named unknownMode{0, "PS? ", 0};
  const bool grey = page.GrayScale != 0;
  // Huewise and the grey flag together pick one of four codes: 0 gives 1 with grey and 2 without,
  // 1 gives 3 and 4.
  const Named colourMode =
      page.Huewise == 0   ? (grey ? Named{0, "ABP ", 1} : Named{0, "AUT ", 2})
      : page.Huewise == 1 ? (grey ? Named{1, "MBP ", 3} : Named{1, "MCP ", 4})
                          : unknownMode;
  w.code(3, colourMode.code);
  line += colourMode.text;

  const Named orientation = lookUp({{1, "POR ", 1}, {2, "LAN ", 2}}, page.Orientation, {0, "OR? ", 0});
  w.code(4, orientation.code);
  line += orientation.text;

  // The texts are not unique, the codes are: sizes 20 and 275 both print "E10 " but are logged as
  // 11 and 17. To tell such papers apart, use the record.
  const Named paper =
      lookUp({{1, "USL ", 1},   {5, "LGL ", 5},   {7, "EXC ", 6},   {9, "A4P ", 2},   {11, "A5P ", 3},
              {13, "B5  ", 4},  {20, "E10 ", 11}, {27, "EDL ", 12}, {28, "EC5 ", 23}, {31, "EC6 ", 14},
              {37, "MON ", 22}, {263, "EA2 ", 13}, {266, "4X6 ", 7}, {267, "5X8 ", 8}, {269, "PCD ", 9},
              {270, "USB ", 15}, {271, "A4B ", 16}, {274, "CUS ", 10}, {275, "E10 ", 17},
              {276, "EDL ", 18}, {277, "EC6 ", 19}},
             page.PaperSize, {0, "PS? ", 0});
  w.sizedByte(5, paper.code);
  line += paper.text;

  const Named intensity = lookUp({{0, "LTS ", 1}, {1, "LTR ", 2}, {2, "MED ", 3}, {3, "DKR ", 4}, {4, "DKS ", 5}},
                                  page.Intensity, {0, "IN? ", 0});
  w.code(6, intensity.code);
  line += intensity.text;

  // Values 0 and 4 share one entry, as do 1 and 5, so neither the line nor the record tells them
  // apart.
  const Named control = lookUp({{0, "MCH ", 1}, {4, "MCH ", 1}, {1, "VIV ", 2}, {5, "VIV ", 2}, {2, "C8I ", 3}},
                                page.ColorControl, {0, "CC? ", 0});
  w.sizedByte(7, control.code);
  line += control.text;

  // A local copy in the PrintMode type, so that its accessors can read the raw bytes of the page.
  PrintMode mode{};
  std::memcpy(mode.bytes, page.PrintMode, sizeof page.PrintMode);
  // The page colour metric the mode was chosen for (low, medium, high
  // colour are the metrics 3, 4 and 5 of the print-mode criteria).
  const Named metric = lookUp({{3, "ColLow ", 1}, {4, "ColMed ", 2}, {5, "ColHi ", 3}}, mode.bytes[112],
                               {0, "Col? ", 0});
  w.code(8, metric.code);
  line += metric.text;

  // Print-mode elements.
  static const char* const kMediaNames[] = {"Plain,", "Rustel,", "Lomar,", "Trans,", "Glossy,",
                                            "Mirrit,", "Nessek,", "Ovlin,", "Pelvo,", "Quorrin,"};
  // The media is named in the line only; no element of the record carries it. The value is
  // unsigned, so the single comparison with 10 keeps the index inside the name table.
  const DWORD modeMedia = mode.u32(114);
  line += "PMode=(";
  line += modeMedia < 10 ? kMediaNames[modeMedia] : "?,";
  // The same byte as the metric above, with other codes: a value of 3 is logged as 1 under tag 8
  // and as 3 under tag 13.
  const Named colourClass = lookUp({{1, ",K,", 1}, {2, ",G,", 2}, {3, ",ColL,", 3}, {4, ",ColM,", 4}, {5, ",ColH,", 5}},
                                    mode.bytes[112], {0, ",?,", 0});
  w.sizedByte(13, colourClass.code);
  line += colourClass.text;
  const Named quality = lookUp({{0, "Best,", 1}, {1, "Norm,", 2}, {2, "Econ,", 3}}, mode.bytes[110], {0, "?,", 3});
  w.sizedByte(14, quality.code);
  line += quality.text;
  const Named pens = lookUp({{0, "K", 1}, {1, "C", 2}, {2, "Both", 3}, {3, "Photo", 4}}, mode.bytes[111], {0, "?", 0});
  w.sizedByte(15, pens.code);
  line += pens.text;
  // Element 16 is written only when the byte is set, so a reader has to take its absence as "not
  // grey" and cannot rely on fixed offsets in the record.
  if (mode.bytes[113] != 0) {
    w.sizedByte(16, 1);
    line += ",Grey";
  }
  // The model's print-mode cells carry no band count (M) and no N, Q and P
  // values: they are sent as 0.
  const WORD bands = 0;
  w.sizedByte(17, BYTE(bands));
  w.sizedByte(18, 0);
  w.sizedByte(19, 0);
  w.sizedByte(20, 0);
  line += format(") pmt[M%d,N%d,Q%d,P%d] ", bands, 0, 0, 0);
  const Res_2d black = mode.Resolution1();
  const Res_2d colour = mode.Resolution2();
  // Four sets fill tags 21 to 32 without a gap: black and colour rendering, then black and colour
  // output. The colour sets have an empty label, so their brackets follow directly on the black
  // ones.
  renderingSet(w, line, 21, "rend", black.x, black.y, mode.SeparateBlackBand() != 0 ? 1 : 0);
  renderingSet(w, line, 24, "", colour.x, colour.y, mode.ColorBandFormat());
  const DyeSet k = blackDye(mode);
  const DyeSet c = colourDye(mode);
  renderingSet(w, line, 27, " out", k.x, k.y, k.depth);
  renderingSet(w, line, 30, "", c.x, c.y, c.depth);
  w.sizedByte(11, BYTE(bands));
  line += format(" RPLs=%d ", bands);

  CISErr err = 0;
  CrossInstanceStore common(&err, u"Common", 0, CISTypePanel, u"");
  // A store that does not open is no error for the header. 0xFFFF matches no entry, so the line
  // then says "S=? " with code 0.
  const WORD subSampling = err >= 0 ? common.RetrieveWord(u"SubSampling") : 0xFFFF;
  const Named sub = lookUp({{0, "S=FIRM ", 1}, {1, "S=50 ", 2}, {2, "S=33 ", 3}, {3, "S=25 ", 4}, {4, "S=SMART ", 5}},
                            subSampling, {0, "S=? ", 0});
  w.sizedByte(33, sub.code);
  line += sub.text;
  // The codes do not follow the order of the values: 0 and 1 give 5 and 6, while 2 to 5 give 1 to
  // 4.
  const Named filter = lookUp({{0, "KFNonO ", 5}, {1, "KFNonN ", 6}, {2, "KFNrmO ", 1}, {3, "KFNrmN ", 2},
                                {4, "KFAllO ", 3}, {5, "KFAllN ", 4}},
                               int32_t(mode.BlackFilterMode()), {0, "KF? ", 0});
  w.sizedByte(34, filter.code);
  line += filter.text;
  // No under-colour removal flag in the model's cells: reported as off.
  w.sizedByte(35, 1);
  line += "UCR=1 ";
  w.sizedByte(37, 0);
  line += "PCI=0) ";

  const DWORD compression = encap.word[2];
  // Several bits can be set at once, so the order of the tests decides: 0x10 wins over 0x08, then
  // 0x04, then 0x01. For example 0x0D gives "Mode3 ".
  const Named method = (compression & 0x10) != 0   ? Named{0, "Mode9 ", 4}
                       : (compression & 0x08) != 0 ? Named{0, "Mode3 ", 3}
                       : (compression & 0x04) != 0 ? Named{0, "Mode2 ", 2}
                       : (compression & 0x01) != 0 ? Named{0, "Mode0 ", 1}
                                                   : Named{0, "Mode? ", 0};
  // Tags written as characters share one number range with the plain ones: ')' is 41, and '+' to
  // '.' are 43 to 46. A new tag must avoid both kinds.
  w.code(')', method.code);
  line += method.text;
  w.text('+', kDriverVersion);
  w.text(',', kDriverBuild);
  const std::string modelName = narrow(model.data(), 64);
  w.text('-', modelName);
  line += std::string(kDriverVersion) + " " + kDriverBuild + " " + modelName + " ";
  // The user's text is optional: with no store, no value or an empty one, both the element and the
  // double brackets are left out.
  if (err >= 0) {
    std::array<WCHAR, kUserStringChars + 1> user{};
    if (common.RetrieveStr(u"THDRUserString", user.data(), WORD(user.size())) == CISOk && user[0] != 0) {
      const std::string text = narrow(user.data(), kUserStringChars);
      w.text('.', text);
      line += "[[" + text + "]] ";
    }
  }
  SYSTEMTIME now{};
  // The time is UTC and goes into the record only, as the raw 16 bytes of the structure; the line
  // does not show it.
  GetSystemTime(&now);
  static_assert(sizeof(SYSTEMTIME) == 16);
  w.sized(10, &now, sizeof now);
  line += ")";
  out->record = std::move(w.bytes());
  return 0;
}

// Builds a table of planes from the flags, then writes a 4-byte element for each. The position in
// the table is the index into `dots`, so the order of the entries matters. The table has 1 to 10
// entries, and `dots` must be readable for that many.
std::vector<BYTE> dotCountRecord(const int32_t* dots, const int32_t* overlaps, bool firstFlag,
                                 bool secondFlag, bool thirdFlag, uint32_t components) {
  struct Entry {
    BYTE tag;
    // An entry with an overlap tag must be followed by its partner, which has -1; the loop below
    // changes the partner's count through i + 1.
    int overlapTag;  // -1 none
  };
  std::vector<Entry> entries;
  if (components > 1 && thirdFlag) {
    if (firstFlag) {
      entries = {{'/', '1'}, {'0', -1}, {'2', '4'}, {'3', -1}};
    } else {
      entries = {{'/', -1}, {'0', -1}};
    }
  } else if (firstFlag) {
    entries = {{'/', '1'}, {'0', -1}};
  } else {
    entries = {{'/', -1}};
  }
  if (components > 1) {
    // With the second flag each of the three colours is a pair of planes with an overlap; without
    // it each is a single plane.
    if (secondFlag) {
      entries.insert(entries.end(), {{'5', '7'}, {'6', -1}, {'8', ':'}, {'9', -1}, {';', '='}, {'<', -1}});
    } else {
      entries.insert(entries.end(), {{'5', -1}, {'8', -1}, {';', -1}});
    }
  }
  // The counts in 32 bits; an overlap is taken out of both planes of its
  // pair (the pair's second plane comes next in the table).
  std::array<uint32_t, 19> counts{};
  for (size_t i = 0; i < entries.size() && i < counts.size(); ++i) {
    counts[i] = uint32_t(dots[i]);
  }
  RecordWriter w;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].overlapTag >= 0) {
      // The overlap is read at the position of the pair's second plane, and both counts are
      // lowered before the second is written. Counts 100 and 80 with an overlap of 30 are logged
      // as 70, 30 and 50. The arithmetic is unsigned, so an overlap larger than a count wraps
      // around.
      const uint32_t overlap = uint32_t(overlaps[i + 1]);
      counts[i] -= overlap;
      counts[i + 1] -= overlap;
      const uint32_t own = counts[i];
      // Written low byte first by shifts, so the stored order does not depend on the machine.
      BYTE bytes[4] = {BYTE(own), BYTE(own >> 8), BYTE(own >> 16), BYTE(own >> 24)};
      w.sized(entries[i].tag, bytes, 4);
      BYTE ob[4] = {BYTE(overlap), BYTE(overlap >> 8), BYTE(overlap >> 16), BYTE(overlap >> 24)};
      w.sized(BYTE(entries[i].overlapTag), ob, 4);
    } else {
      const uint32_t own = counts[i];
      BYTE bytes[4] = {BYTE(own), BYTE(own >> 8), BYTE(own >> 16), BYTE(own >> 24)};
      w.sized(entries[i].tag, bytes, 4);
    }
  }
  // bytes() returns a reference, so without the move the whole record would be copied.
  return std::move(w.bytes());
}

} // namespace vel::testauto

namespace {

// Draws the line into the band's first plane from `firstRow`: K band rows a
// font row, L device pixels a font pixel. false when the band cursor fails.
enum class DrawResult { Drawn, UnknownDepth, CursorError };

DrawResult drawLine(BITMAP_OBJ* band, const std::string& line, WORD firstRow, int l, int k) {
  const _tagQMBITMAP* bitmap = band->Bitmap();
  const int bits = bitmap->bmBitsPixel;
  if (bits != 1 && bits != 8) {
    return DrawResult::UnknownDepth;
  }
  // Characters that fit on one scan line; the rest of the text is cut. At 1 bit a glyph takes `l`
  // bytes, at 8 bits 8 * l pixels: a row of 4800 pixels at l = 2 holds 300 characters.
  const size_t fits = bits == 1 ? size_t(bitmap->bmWidthBytes) / size_t(l)
                                : size_t(bitmap->bmWidth) / size_t(8 * l);
  const size_t chars = std::min(line.size(), fits);
  for (int fontRow = 0; fontRow < kGlyphRows; ++fontRow) {
    for (int repeat = 0; repeat < k; ++repeat) {
      // With firstRow 0 and k = 2, font row 5 lands on band rows 10 and 11. The caller has checked
      // that the last of these rows is inside the band.
      const WORD row = WORD(firstRow + fontRow * k + repeat);
      // The cursor is set anew for each row before its pointer is fetched. If that fails part way,
      // the rows already drawn stay in the band.
      if (band->GotoScan(row) != 0) {
        return DrawResult::CursorError;
      }
      BYTE* dst = band->GetScanlinePtr(0);
      if (dst == nullptr) {
        return DrawResult::CursorError;
      }
      for (size_t i = 0; i < chars; ++i) {
        const BYTE glyph = vel::testauto::headerGlyph(char16_t(BYTE(line[i])))[fontRow];
        if (bits == 1) {
          if (l == 1) {
            dst[i] ^= glyph;
          } else {
            // Each half of the glyph byte is widened to a full byte, left half first: 0x5A becomes
            // 0x33 and 0xCC.
            dst[2 * i] ^= vel::testauto::doubleBits(BYTE(glyph >> 4));
            dst[2 * i + 1] ^= vel::testauto::doubleBits(BYTE(glyph & 0x0F));
          }
        } else {
          for (int px = 0; px < 8; ++px) {
            if ((glyph & (0x80 >> px)) == 0) {
              continue;
            }
            // Character 2, pixel 3 at l = 2 starts at byte (16 + 3) * 2 = 38 and inverts bytes 38
            // and 39. Inverting is XOR with 0xFF, so the text shows on dark and light ground as it
            // does at 1 bit.
            const size_t at = (i * 8 + size_t(px)) * size_t(l);
            for (int d = 0; d < l; ++d) {
              dst[at + size_t(d)] = BYTE(~dst[at + size_t(d)]);
            }
          }
        }
      }
    }
  }
  return DrawResult::Drawn;
}

void reportUnknownResolution() {
  // Never a modal box in the spooler's process: the monitor hands the text to
  // the message-box responder.
  MonitorRecord* monitor = MonUseMonitor(u"velharness");
  // Without a monitor the report is dropped; the print job goes on either way.
  if (monitor != nullptr) {
    MonDoMessage(monitor, u"QMWHDR", u"Unknow Resolution", MB_OK);
    MonFreeMonitor(monitor);
  }
}

} // namespace

extern "C" VEL_EXPORT int32_t THDRImageHeader(DeviceContext* dc, BITMAP_OBJ* band, WORD xres, WORD yres,
                                              WORD firstRow, int32_t draw, int32_t log, int32_t marker) {
  if (dc == nullptr || dc->CurrentPageData == nullptr || dc->Capabilities == nullptr ||
      band == nullptr || band->Bitmap() == nullptr) {
    return kHeaderBadArgument;
  }
  const int l = xres / 300;
  const int k = yres / 300;
  // Only 300 and 600 pass in either direction. The remainder test is needed because 450 / 300 also
  // gives 1, and the factor test rejects 0, which drawLine would divide by.
  if (xres % 300 != 0 || yres % 300 != 0 || (l != 1 && l != 2) || (k != 1 && k != 2)) {
    return kHeaderBadArgument;
  }
  // At 600 rows an inch the text needs 24 rows, so with firstRow 10 the band must have at least
  // 34. This is checked before the header is built, so a band too short logs nothing.
  if (int(band->Bitmap()->bmHeight) < int(firstRow) + kGlyphRows * k) {
    return kHeaderBandTooShort;
  }
  vel::testauto::TestHeader header;
  // Built even when neither drawing nor logging is asked for, so the error of a capability query
  // still reaches the caller.
  int32_t rc = vel::testauto::buildTestHeader(dc, marker != 0, &header);
  if (rc < 0) {
    return rc;
  }
  if (log != 0) {
    // Logged before drawing, so the record remains even if the drawing then fails. Whether the log
    // took it has no effect on the result.
    vel::testauto::appendLogRecord(header.record);
  }
  if (draw != 0) {
    switch (drawLine(band, header.line, firstRow, l, k)) {
    case DrawResult::Drawn:
      break;
    // A band of neither 1 nor 8 bits a pixel is reported and left undrawn, but the call still
    // answers 0.
    case DrawResult::UnknownDepth:
      reportUnknownResolution();
      break;
    case DrawResult::CursorError:
      return kHeaderBandTooShort;
    }
  }
  return 0;
}

extern "C" VEL_EXPORT void THDRPrintDotCountMetrics(int32_t* dotCounts, int32_t, int32_t* overlapCounts,
                                                    int32_t, int32_t firstFlag, int32_t secondFlag,
                                                    int32_t thirdFlag, uint32_t components) {
  // Both arrays are required, even when the flags select no overlap; without them no record is
  // written.
  if (dotCounts == nullptr || overlapCounts == nullptr) {
    return;
  }
  vel::testauto::appendLogRecord(vel::testauto::dotCountRecord(
      dotCounts, overlapCounts, firstFlag != 0, secondFlag != 0, thirdFlag != 0, components));
}

extern "C" VEL_EXPORT BOOL VelDllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
