// One image printed as one page: the printer and its options, the job through
// the core's device context and document, and the page that hands the image
// to the virtual printer band by band (the spooler side's part).
#include "print_raster.h"

#include "core/capability_file.h"
#include "core/capability_records.h"
#include "core/document.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "platform/profile.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/win_error.h"
#include "printer_settings/bitmap_obj.h"
#include "printer_settings/ntdevmode.h"
#include "printer_settings/per_printer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vel::printraster {

namespace {

std::u16string widen(std::string_view s) { return vel::platform::widenUtf8(s); }

std::string narrowW(const WCHAR* s) {
  return vel::platform::narrowUtf8(s != nullptr ? std::u16string_view(s) : std::u16string_view());
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return s;
}

// Paper names and their devmode paper codes. Custom paper needs a size and is
// not offered here.
struct NamedValue {
  const char* name;
  int value;
};
constexpr NamedValue kPapers[] = {
    {"letter", 1},       {"a4", 9},           {"legal", 5},          {"executive", 7},
    {"a5", 11},          {"b5", 13},          {"env10", 20},         {"envdl", 27},
    {"envc6", 31},       {"envb5", 263},      {"envmonarch", 272},   {"env634", 273},
    {"hagaki", 266},     {"index4x6", 267},   {"index5x8", 268},     {"a6", 269},
    {"bannerletter", 270}, {"bannera4", 271},
};
// Devmode qualities: 0 best, 1 normal, 2 draft.
constexpr NamedValue kQualities[] = {{"draft", 2}, {"normal", 1}, {"best", 0}};
// Devmode media ids, named after the media type each maps onto; the second
// id of a pair is the special-paper form the printer asks to be loaded.
constexpr NamedValue kMedia[] = {
    {"plain", 0},  {"lomar", 1},  {"nessek", 2}, {"nessek-special", 3}, {"mirrit", 4},
    {"mirrit-special", 5}, {"ovlin", 6}, {"varel", 7}, {"glossy", 8},
};

const char* nameOf(std::span<const NamedValue> table, int value) {
  for (const NamedValue& n : table) {
    if (n.value == value) {
      return n.name;
    }
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    s += (s.empty() ? "" : ", ") + n;
  }
  return s;
}

// Looks `want` up among `accepted` (value per name); empty error on success.
std::string choose(const char* what, const std::string& want,
                   const std::vector<std::pair<std::string, int>>& accepted, int& value) {
  const std::string w = lowerAscii(want);
  std::vector<std::string> names;
  for (const auto& [name, v] : accepted) {
    if (name == w) {
      value = v;
      return {};
    }
    names.push_back(name);
  }
  return "unknown " + std::string(what) + " '" + want + "' (accepted: " + joined(names) + ")";
}

struct PrinterEntry {
  std::string name;
  std::string port;
};

// The installed printers; false with the spooler's error when they cannot
// be listed.
bool installedPrinters(std::vector<PrinterEntry>& out, std::string& error) {
  out.clear();
  std::vector<BYTE> buf;
  DWORD count = 0;
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buf, count)) {
    error = "cannot list the printers: " + spoolerErrorText(GetLastError());
    return false;
  }
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    out.push_back({narrowW(pi[i].pPrinterName), narrowW(pi[i].pPortName)});
  }
  return true;
}

// Closes what it holds when the print ends, whichever way.
struct CapabilitiesHandle {
  VPCapabilities* caps = nullptr;
  ~CapabilitiesHandle() {
    if (caps != nullptr) {
      VPCapFreePtr(caps);
    }
  }
};

// The devmode choices of the job, checked against the model.
struct JobChoices {
  int paper = 1;
  int quality = 1;
  int media = 0;
};

// The choices start from the printer's default devmode (what its property
// sheets stored) where the model offers them; the options override them.
std::string resolveChoices(VPCapabilities* caps, const PrintSettings& s, const NTDEVMODE* defaults,
                           JobChoices& c) {
  PapersSupported papers{};
  caps->GetPapersSupported(&papers);
  std::vector<std::pair<std::string, int>> paperNames;
  for (const NamedValue& p : kPapers) {
    DWORD bits[2] = {0, 0};
    if (PaperSizeIndextoBitfield(SHORT(p.value), bits) == 0 &&
        ((bits[0] & papers.low) != 0 || (bits[1] & papers.high) != 0)) {
      paperNames.emplace_back(p.name, p.value);
    }
  }
  if (paperNames.empty()) {
    return "the printer's model offers none of the known papers";
  }
  c.paper = paperNames.front().second;
  PapersSupported standard{};
  SHORT code = 0;
  if (caps->GetDefaultPaperInfo(&standard) == 0 && PaperSizeBitfieldtoIndex(&code, standard) == 0) {
    const int normalised = code == 275 ? 20 : code == 276 ? 27 : code == 277 ? 31 : code;
    if (nameOf(kPapers, normalised) != nullptr) {
      c.paper = normalised;
    }
  }
  if (defaults != nullptr) {
    const int stored = defaults->dmPublic.dmPaperSize;
    for (const auto& p : paperNames) {
      if (p.second == stored) {
        c.paper = stored;
      }
    }
  }
  std::string e;
  if (!s.paper.empty() && !(e = choose("paper", s.paper, paperNames, c.paper)).empty()) {
    return e;
  }
  std::vector<std::pair<std::string, int>> qualities;
  for (const NamedValue& q : kQualities) {
    qualities.emplace_back(q.name, q.value);
  }
  c.quality = defaults != nullptr && defaults->Quality <= 2 ? defaults->Quality : 1;
  if (!s.quality.empty() && !(e = choose("quality", s.quality, qualities, c.quality)).empty()) {
    return e;
  }
  SupportedMedia media{};
  std::vector<std::pair<std::string, int>> mediaNames;
  if (caps->GetSupportedMedia(&media) == 0) {
    const size_t count = std::min<size_t>(media.bytes[0] | (media.bytes[1] << 8),
                                          (kSupportedMediaMaxBytes - 2) / 2);
    for (size_t i = 0; i < count; ++i) {
      const int id = media.bytes[2 + 2 * i] | (media.bytes[3 + 2 * i] << 8);
      if (const char* name = nameOf(kMedia, id)) {
        mediaNames.emplace_back(name, id);
      }
    }
  }
  if (mediaNames.empty()) {
    mediaNames.emplace_back("plain", 0);
  }
  c.media = mediaNames.front().second;
  if (defaults != nullptr) {
    for (const auto& m : mediaNames) {
      if (m.second == defaults->MediaType) {
        c.media = m.second;
      }
    }
  }
  if (!s.media.empty() && !(e = choose("media", s.media, mediaNames, c.media)).empty()) {
    return e;
  }
  return {};
}

// The page prints in `mode`: the resolutions and the black and colour paper
// formats follow it.
int32_t usePrintMode(VPCapabilities* caps, PUBLICPAGEDATA& page, const PrintMode& mode) {
  std::memcpy(page.PrintMode, mode.bytes, sizeof page.PrintMode);
  page.PrintModeWord = mode.u16(124);
  const Res_2d r1 = mode.Resolution1();
  const Res_2d r2 = mode.Resolution2();
  page.Resolution1[0] = r1.x == 0 || r1.y == 0 ? page.Resolution3[0] : r1.x;
  page.Resolution1[1] = r1.x == 0 || r1.y == 0 ? page.Resolution3[1] : r1.y;
  const bool baseColour = r2.x == 0 || r2.y == 0 || (r2.x == 300 && r2.y == 300);
  page.Resolution2[0] = baseColour ? page.Resolution3[0] : r2.x;
  page.Resolution2[1] = baseColour ? page.Resolution3[1] : r2.y;
  PAPERFORMAT* formats[2] = {&page.Format1, &page.Format2};
  const WORD* resolutions[2] = {page.Resolution1, page.Resolution2};
  for (int i = 0; i < 2; ++i) {
    const int32_t rc = caps->GetPaperFormat(formats[i], page.PaperBits[0], page.PaperBits[1], resolutions[i][0],
                              resolutions[i][1], page.Orientation, page.CustomWidth,
                              page.CustomLength);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

// A grey page takes the model's grey print mode, chosen as the spooler side
// chooses a page's mode once it knows the page has no colour.
int32_t selectGreyPrintMode(VPCapabilities* caps, PUBLICPAGEDATA& page) {
  GetPrintModeParams params;
  params.setAvailablePens(PrintModeTypeMapper::pensType(page.Pens));
  params.setMediaType(PrintModeTypeMapper::mediaType(page.PaperType));
  params.setOutputQuality(PrintModeTypeMapper::qualityType(page.PrintQuality));
  params.setPageColorMetric(PrintModeTypeMapper::pageType(1, 0, 0));
  params.setGreyScale(1);
  PrintMode mode{};
  const int32_t rc = caps->GetPrintMode(&mode, params);
  return rc != 0 ? rc : usePrintMode(caps, page, mode);
}

// The model keeps the three-colour set of a colour cartridge alone under a
// pens class of its own, which page selection never asks for (a page's pens
// are the black and colour cartridges or the photo pen): the command reads
// that cell of the print-mode table for the page's media and quality.
constexpr int32_t kTricolourPensClass = 3;

// -804 when the printer names no capability file, the file's error, or -4
// when the model has no such cell.
int32_t selectTricolourPrintMode(VPCapabilities* caps, const WCHAR* port, const WCHAR* name,
                                 PUBLICPAGEDATA& page) {
  WCHAR file[260] = {};
  PerPrinterErr err = 0;
  PerPrinter printer(&err, port, name);
  if (printer.GetStr(PerPrinterQMCFileName, file, 260) != PerPrinterOk || file[0] == 0) {
    return kCapErrNoFileName;
  }
  CapabilityFile capabilities(file);
  if (!capabilities.IsValid()) {
    return capabilities.Error() != 0 ? capabilities.Error() : vel::core::kCapErrBadFile;
  }
  const int32_t key[4] = {MediaClassOf(PrintModeTypeMapper::mediaType(page.PaperType)), 2,
                          PrintModeTypeMapper::qualityType(page.PrintQuality), kTricolourPensClass};
  PrintMode mode{};
  bool found = false;
  const int32_t rc = ReadCapTableCell(capabilities, kCapRecordPrintModes, key, mode.bytes, kPrintModeSize, &found);
  if (rc != 0 || !found) {
    return rc != 0 ? rc : vel::core::kCapErrOutOfRange;
  }
  return usePrintMode(caps, page, mode);
}

int32_t printableWidthOf(const PAPERFORMAT& f) { return int32_t(f.width) - f.left - f.right; }
int32_t printableHeightOf(const PAPERFORMAT& f) { return int32_t(f.length) - f.top - f.bottom; }

// Where the image lands on the colour band grid: scaled to fit the printable
// area keeping its aspect ratio, centred.
struct Placement {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

Placement place(int32_t width, int32_t height, int32_t areaWidth, int32_t areaHeight) {
  const double scale = std::min(double(areaWidth) / width, double(areaHeight) / height);
  Placement p;
  p.width = std::clamp(int32_t(std::lround(width * scale)), 1, areaWidth);
  p.height = std::clamp(int32_t(std::lround(height * scale)), 1, areaHeight);
  p.left = (areaWidth - p.width) / 2;
  p.top = (areaHeight - p.height) / 2;
  return p;
}

// Bilinear sampling positions of one axis: source index and weight (0..256)
// of the next sample, per destination pixel.
struct Taps {
  std::vector<int32_t> index;
  std::vector<uint16_t> weight;
};

Taps tapsFor(int32_t sourceLength, int32_t destinationLength) {
  Taps t;
  t.index.resize(size_t(destinationLength));
  t.weight.resize(size_t(destinationLength));
  const double step = double(sourceLength) / destinationLength;
  for (int32_t d = 0; d < destinationLength; ++d) {
    const double s = std::clamp((d + 0.5) * step - 0.5, 0.0, double(sourceLength - 1));
    const int32_t i = std::min(int32_t(s), sourceLength - 1);
    t.index[size_t(d)] = i;
    t.weight[size_t(d)] = i + 1 < sourceLength ? uint16_t(std::lround((s - i) * 256)) : 0;
  }
  return t;
}

// Render's result when the image cannot be read (its source says why).
constexpr int32_t kImageReadFailed = -4;

// The spooler side's page: renders the image band by band, reading the
// image's rows as the bands reach them.
class ImagePage final : public Page {
public:
  ImagePage(ImageSource& image, PUBLICPAGEDATA* data, const ProgressFunction& progress)
      : m_image(image), m_data(data), m_progress(progress) {}
  int32_t InitPage(DeviceContext*, WORD, void*) override { return 0; }
  int32_t Render(DeviceContext* dc, WORD number, int32_t) override;
  int32_t DestroyPage(DeviceContext*, int32_t) override { return 0; }

private:
  bool fillRow(BYTE* const planes[3], int32_t pageRow);
  const uint32_t* sourceRow(int32_t index);

  ImageSource& m_image;
  PUBLICPAGEDATA* m_data;
  const ProgressFunction& m_progress;
  Placement m_place;
  Taps m_x;
  Taps m_y;
  std::vector<uint16_t> m_blend;  // one source row per channel, blended vertically
  // The last two source rows read (row r in slot r % 2) and the next to read.
  std::vector<uint32_t> m_rows;
  int32_t m_nextRow = 0;
};

constexpr WORD kColourBandRows = 64;  // a multiple of 8, like the spooler side's bands

// An 8 x 8 ordered dither: 8-bit samples of a page row into 1-bit planes
// (a bit stays 1, white, where the sample is above the cell's threshold).
void ditherRow(const BYTE* const values[3], BYTE* const planes[3], int32_t width, int32_t pageRow) {
  static constexpr BYTE kBayer[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
      {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
      {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  const BYTE* thresholds = kBayer[pageRow % 8];
  for (int p = 0; p < 3; ++p) {
    for (int32_t x = 0; x < width; ++x) {
      if (values[p][x] <= thresholds[x % 8] * 4 + 2) {
        planes[p][x / 8] = BYTE(planes[p][x / 8] & ~(0x80 >> (x % 8)));
      }
    }
  }
}

// Source row `index`, read when first wanted; page rows want source rows in
// order, and at most the last two read again. Null when it cannot be read.
const uint32_t* ImagePage::sourceRow(int32_t index) {
  const size_t w = size_t(m_image.width());
  while (m_nextRow <= index) {
    if (!m_image.nextRow(&m_rows[size_t(m_nextRow % 2) * w])) {
      return nullptr;
    }
    ++m_nextRow;
  }
  return index >= m_nextRow - 2 ? &m_rows[size_t(index % 2) * w] : nullptr;
}

bool ImagePage::fillRow(BYTE* const planes[3], int32_t pageRow) {
  const int32_t y = pageRow - m_place.top;
  if (y < 0 || y >= m_place.height) {
    return true;
  }
  // The two source rows blended vertically, per channel, in 1/256 steps.
  const size_t w = size_t(m_image.width());
  const uint32_t wy = m_y.weight[size_t(y)];
  const uint32_t* row0 = sourceRow(m_y.index[size_t(y)]);
  const uint32_t* row1 = wy != 0 ? sourceRow(m_y.index[size_t(y)] + 1) : row0;
  if (row0 == nullptr || row1 == nullptr) {
    return false;
  }
  for (int ch = 0; ch < 3; ++ch) {
    const int shift = 16 - 8 * ch;
    uint16_t* v = &m_blend[size_t(ch) * w];
    for (size_t x = 0; x < w; ++x) {
      v[x] = uint16_t(((row0[x] >> shift) & 0xFF) * (256 - wy) + ((row1[x] >> shift) & 0xFF) * wy);
    }
  }
  // Then horizontally into the band's planes.
  for (int ch = 0; ch < 3; ++ch) {
    const uint16_t* v = &m_blend[size_t(ch) * w];
    BYTE* out = planes[ch] + m_place.left;
    for (int32_t x = 0; x < m_place.width; ++x) {
      const int32_t i = m_x.index[size_t(x)];
      const uint32_t wx = m_x.weight[size_t(x)];
      const uint32_t next = wx != 0 ? v[i + 1] : 0;
      out[x] = BYTE((v[i] * (256 - wx) + next * wx + 32768) >> 16);
    }
  }
  return true;
}

int32_t ImagePage::Render(DeviceContext* dc, WORD number, int32_t) {
  PUBLICPAGEDATA* page = m_data;
  VirtualPrinter* vp = dc->Printer;
  dc->CurrentPageData = page;
  const WORD cx = page->Resolution2[0], cy = page->Resolution2[1];
  const WORD kx = page->Resolution1[0], ky = page->Resolution1[1];
  const int32_t colourWidth = printableWidthOf(page->Format2);
  const int32_t colourHeight = printableHeightOf(page->Format2);
  const int32_t blackWidth = printableWidthOf(page->Format1);
  if (cx == 0 || cy == 0 || kx == 0 || ky == 0 || colourWidth <= 0 || colourHeight <= 0 ||
      blackWidth <= 0 || colourWidth > 0xFFFF || blackWidth > 0xFFFF) {
    return -4;
  }
  if (!m_image.restart()) {
    return kImageReadFailed;
  }
  m_place = place(m_image.width(), m_image.height(), colourWidth, colourHeight);
  m_x = tapsFor(m_image.width(), m_place.width);
  m_y = tapsFor(m_image.height(), m_place.height);
  m_blend.assign(size_t(m_image.width()) * 3, 0);
  m_rows.assign(size_t(m_image.width()) * 2, 0);
  m_nextRow = 0;
  const WORD blackRows = WORD(std::max<uint32_t>(1, uint32_t(kColourBandRows) * ky / cy));
  // A mode of three-plane colour bands (the three-pen set) takes the colour
  // as three 1-bit planes (white = 1), dithered here, and no black band.
  PrintMode mode{};
  std::memcpy(mode.bytes, page->PrintMode, std::min(sizeof mode.bytes, sizeof page->PrintMode));
  const bool threePlanes = mode.ColorBandFormat() == 1;
  std::vector<BYTE> rgb(threePlanes ? 3 * size_t(colourWidth) : 0);
  long made = 0;
  long madeBlack = 0;
  BITMAP_OBJ colour(dc, WORD(colourWidth), kColourBandRows, 3, threePlanes ? 1 : 8, 0, &made, 0xFF,
                    1);
  BITMAP_OBJ black(dc, WORD(blackWidth), blackRows, 1, 1, 0, &madeBlack, 0xFF, 1);
  if (made != 0 || madeBlack != 0) {
    return made != 0 ? int32_t(made) : int32_t(madeBlack);
  }
  BITMAP_OBJ* blackBand = mode.SeparateBlackBand() != 0 || !threePlanes ? &black : nullptr;
  int32_t rc = VPStartPage(vp, dc, page, number, 1, cy, page->Resolution3[0], page->Resolution3[1]);
  if (rc >= 0) {
    rc = VPTopOfPage(vp, dc, page);
  }
  if (rc >= 0) {
    rc = VPSetGraphicsMode(vp, dc, page, &colour, cx, cy, blackBand, kx, ky);
  }
  const int bands = int((colourHeight + kColourBandRows - 1) / kColourBandRows);
  for (int band = 0; rc >= 0 && band < bands; ++band) {
    const int32_t top = band * kColourBandRows;
    const WORD rows = WORD(std::min<int32_t>(kColourBandRows, colourHeight - top));
    const bool drawn = top < m_place.top + m_place.height && top + rows > m_place.top;
    if (band == 0 || drawn) {
      colour.FillBitmap(0xFF);
      black.FillBitmap(0xFF);
      for (WORD r = 0; r < rows; ++r) {
        colour.GotoScan(r);
        BYTE* const planes[3] = {colour.GetScanlinePtr(0), colour.GetScanlinePtr(1),
                                 colour.GetScanlinePtr(2)};
        if (threePlanes) {
          std::fill(rgb.begin(), rgb.end(), BYTE(0xFF));
          BYTE* const values[3] = {rgb.data(), rgb.data() + colourWidth, rgb.data() + 2 * colourWidth};
          if (!fillRow(values, top + r)) {
            return kImageReadFailed;
          }
          ditherRow(values, planes, colourWidth, top + r);
        } else if (!fillRow(planes, top + r)) {
          return kImageReadFailed;
        }
      }
      QMBITMAP* ch = colour.Bitmap();
      QMBITMAP* kh = black.Bitmap();
      const WORD blackLast = WORD(std::max<uint32_t>(1, uint32_t(rows) * ky / cy));
      ch->bmHeight = rows;
      kh->bmHeight = std::min(blackLast, blackRows);
      SHORT nextA = 0, nextB = 0;
      rc = VPReceiveBitmaps(vp, dc, page, 0, SHORT(top), &colour, cx, cy, 0,
                            SHORT(int32_t(top) * ky / cy), blackBand, kx, ky, &nextA, &nextB);
      ch->bmHeight = kColourBandRows;
      kh->bmHeight = blackRows;
    } else {
      rc = VPReceiveBlankBand(vp, dc, int32_t(rows) * 2400 / cy);
    }
    if (rc >= 0 && m_progress) {
      m_progress(int(number), band + 1, bands);
    }
  }
  if (rc < 0) {
    return rc;
  }
  int32_t saved = 0;
  DWORD value = 0;
  return VPEndPage(vp, dc, &saved, &value);
}

} // namespace

std::string spoolerErrorText(DWORD e) {
  switch (e) {
  case ERROR_FILE_TOO_LARGE:
  case ERROR_REGISTRY_CORRUPT:
    if (std::string problem = vel::platform::settingsFileProblem(); !problem.empty()) {
      return vel::platform::quotableText(problem);
    }
    return "a settings file of the spooler cannot be read";
  case ERROR_PATH_NOT_FOUND:
    return "the output file's folder does not exist";
  case ERROR_DISK_FULL:
    return "the output device or disk is full";
  case ERROR_WRITE_FAULT:
    return "the output cannot be written";
  case ERROR_INVALID_PRINTER_NAME:
    return "invalid or unknown printer name";
  case ERROR_PRINTER_ALREADY_EXISTS:
    return "a printer of that name exists already";
  case ERROR_UNKNOWN_PORT:
    return "unknown port, or a port list longer than 127 characters (use FILE:, LPT1: to LPT3:, "
           "NUL: or a file name)";
  case ERROR_ACCESS_DENIED:
    return "access denied";
  case ERROR_UNKNOWN_PRINTER_DRIVER:
    return "the driver's user interface (velsheets) could not set the printer up";
  case ERROR_INVALID_NAME:
    return "invalid output file name";
  case ERROR_OPEN_FAILED:
    return "the output file cannot be created";
  default:
    return "spooler error";
  }
}

namespace {

// Installs the printer with its model's printer data in one step.
DWORD addPrinter(const std::string& name, const std::string& port, const PrinterModel& model) {
  std::u16string wname = widen(name);
  std::u16string wport = widen(port);
  std::u16string driver = widen(model.name);
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = wname.data();
  pi.pPortName = wport.data();
  pi.pDriverName = driver.data();
  auto text = [](const std::string& s) {
    const std::u16string w = widen(s);
    const auto* bytes = reinterpret_cast<const BYTE*>(w.data());
    return std::vector<BYTE>(bytes, bytes + w.size() * 2);
  };
  // The model's data comes with the printer; the driver's user interface
  // then prepares the rest of its printer data and its default devmode.
  HANDLE h = vel::platform::AddPrinterWithData(
      pi, {{u"Printer Model Name", REG_SZ, text(model.name)}, {u"QMCFileName", REG_SZ, text(model.file)}},
      u"velsheets.DLL");
  if (h == nullptr) {
    return GetLastError();
  }
  ClosePrinter(h);
  return 0;
}

} // namespace

std::string installPrinter(const std::string& name, const std::string& port,
                           const PrinterModel& model) {
  const DWORD e = addPrinter(name, port, model);
  return e == 0 ? std::string() : spoolerErrorText(e);
}

ChosenPrinter choosePrinter(const PrintSettings& settings) {
  ChosenPrinter chosen;
  std::vector<PrinterEntry> printers;
  if (!installedPrinters(printers, chosen.error)) {
    return chosen;
  }
  if (!settings.printer.empty()) {
    const std::string want = lowerAscii(settings.printer);
    for (const PrinterEntry& p : printers) {
      if (lowerAscii(p.name) == want) {
        chosen.name = p.name;
        chosen.port = p.port;
      }
    }
    if (chosen.name.empty()) {
      chosen.error = "no printer named '" + vel::platform::quotableText(settings.printer) +
                     "' (see vel printer list)";
    }
    return chosen;
  }
  if (!printers.empty()) {
    chosen.name = printers.front().name;
    chosen.port = printers.front().port;
    return chosen;
  }
  const std::vector<PrinterModel> models = knownPrinterModels();
  if (models.empty()) {
    chosen.error = "no printer installed and no model capability files in the package";
    return chosen;
  }
  // Jobs that start together on an empty state all install the same
  // printer: one adds it, the others print on it.
  chosen.name = models.front().name;
  chosen.port = "FILE:";
  const DWORD e = addPrinter(chosen.name, chosen.port, models.front());
  if (e != 0 && e != ERROR_PRINTER_ALREADY_EXISTS) {
    chosen.error = "cannot install a default printer: " + spoolerErrorText(e);
    return chosen;
  }
  chosen.installed = e == 0;
  return chosen;
}

PrintResult printImage(const Image& image, const PrintSettings& settings,
                       const ProgressFunction& progress) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height)) {
    PrintResult result;
    result.error = "empty image";
    return result;
  }
  const std::unique_ptr<ImageSource> source = memoryImageSource(image);
  return printImage(*source, settings, progress);
}

PrintResult printImage(ImageSource& image, const PrintSettings& settings,
                       const ProgressFunction& progress) {
  PrintResult result;
  if (image.width() <= 0 || image.height() <= 0) {
    result.error = "empty image";
    return result;
  }
  const ChosenPrinter chosen = choosePrinter(settings);
  if (!chosen.error.empty()) {
    result.error = chosen.error;
    return result;
  }
  result.installedPrinter = chosen.installed;
  result.printer = chosen.name;
  const std::u16string wname = widen(chosen.name);
  const std::u16string wport = widen(chosen.port);

  CapabilitiesHandle caps;
  if (int32_t rc = VPCapGetPtr(&caps.caps, wport.c_str(), wname.c_str()); rc < 0 || !caps.caps) {
    result.error = "the printer's model capabilities cannot be read (" + std::to_string(rc) + ")";
    return result;
  }
  JobChoices choices;
  NTDEVMODE stored{};
  bool haveStored = false;
  {
    PerPrinterErr perr = 0;
    PerPrinter perPrinter(&perr, wport.c_str(), wname.c_str());
    WORD got = 0;
    haveStored = perr == 0 && perPrinter.GetBytes(PerPrinterDevMode, &stored, WORD(sizeof stored), &got) == 0 &&
                 ValidDevMode(&stored);
  }
  if (std::string e = resolveChoices(caps.caps, settings, haveStored ? &stored : nullptr, choices); !e.empty()) {
    result.error = e;
    return result;
  }
  // The model may raise the quality for the media (draft is not printed on
  // special papers), as the spooler side lets it.
  WORD quality = WORD(choices.quality);
  caps.caps->OverridePQ(&quality, WORD(choices.media));
  if (quality != choices.quality) {
    result.notes.push_back(std::string("the model prints ") +
                           nameOf(kQualities, choices.quality) + " quality on this media as " +
                           (nameOf(kQualities, quality) ? nameOf(kQualities, quality) : "?"));
    choices.quality = quality;
  }
  // The devmode's resolution: the model's drawing resolution for media and quality.
  Res_2d base{300, 300};
  GDIRESPARAMS gdi{DWORD(ConvertMediaTypeToQMRVType(choices.media)),
                   DWORD(ConvertQualityTypeToQMRVType(choices.quality))};
  if (caps.caps->GetGDIRes(&base, &gdi) != 0 || base.x == 0 || base.y == 0) {
    base = {300, 300};
  }

  HANDLE printer = nullptr;
  if (!OpenPrinterW(wname.c_str(), &printer, nullptr)) {
    result.error = std::string("cannot open the printer: ") + spoolerErrorText(GetLastError());
    return result;
  }
  std::u16string output;
  if (!settings.output.empty()) {
    std::error_code ec;
    output = std::filesystem::absolute(settings.output, ec).u16string();
  }
  std::u16string docName = u"print-raster";
  std::u16string raw = u"RAW";
  DOC_INFO_1W doc{docName.data(), output.empty() ? nullptr : output.data(), raw.data()};
  if (StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&doc)) == 0) {
    result.error = std::string("cannot start the job: ") + spoolerErrorText(GetLastError());
    ClosePrinter(printer);
    return result;
  }
  UMJobStateHead state{printer};
  DCCreateInfo info{};
  info.quality = WORD(choices.quality);
  info.paperSize = WORD(choices.paper);
  info.orientation = 1;
  info.paperType = WORD(choices.media);
  info.pens = settings.tricolour ? 22 : 20;  // a tricolour cartridge alone, or black and tricolour
  info.duplex = 1;
  info.copies = 1;
  info.resolution[0] = base.x;
  info.resolution[1] = base.y;
  info.halftoning = 2;   // automatic colour: halftoning 2, intensity 2, colour control 1
  info.intensity = 2;
  info.colorControl = 1;
  info.grayScale = settings.mono ? 3 : 0;
  auto page = std::make_unique<PUBLICPAGEDATA>();
  DeviceContext dc{};
  int32_t rc = DCCreate(0x09, 1, &dc, wname.c_str(), wport.c_str(), nullptr, &info, page.get(), 1, 0);
  if (rc == 0) {
    rc = DCGetVP(&dc);
  }
  if (rc == 0 && settings.mono) {
    rc = selectGreyPrintMode(dc.Capabilities, *page);
  } else if (rc == 0 && settings.tricolour) {
    rc = selectTricolourPrintMode(dc.Capabilities, wport.c_str(), wname.c_str(), *page);
  }
  dc.JobState = &state;
  Document* document = nullptr;
  if (rc == 0) {
    rc = DocCreate(&document, &dc, 0, 0);
  }
  if (rc >= 0) {
    rc = DocRegisterPage(document, &dc, new ImagePage(image, page.get(), progress));
  }
  if (rc >= 0) {
    rc = DocDocumentComplete(document, &dc);
  }
  if (rc < 0) {
    if (document != nullptr) {
      DocAbortDocument(document, &dc, 1, 1);
    }
    AbortPrinter(printer);
  }
  if (document != nullptr) {
    DocDestroy(document);
  }
  bool ended = false;
  if (rc >= 0) {
    ended = EndDocPrinter(printer) != 0;
    if (!ended) {
      const std::string problem = vel::platform::lastJobProblem(printer);
      result.error = std::string("the job's output could not be finished: ") +
                     (problem.empty() ? spoolerErrorText(GetLastError()) : vel::platform::quotableText(problem));
    }
  } else if (!image.error().empty()) {
    result.error = "the image could not be read: " + image.error();
  } else if (const std::string problem = vel::platform::lastJobProblem(printer); !problem.empty()) {
    result.error = "cannot write the output: " + vel::platform::quotableText(problem);
  } else {
    result.error = "the print failed (code " + std::to_string(rc) + ")";
  }
  if (dc.Size == kDeviceContextSize) {
    DCDestroy(&dc, 1);
  }
  if (ended) {
    result.output = vel::platform::lastJobOutput(printer);
    result.bytes = vel::platform::lastJobBytes(printer);
    result.toFile = !result.output.empty();
    if (!result.toFile) {
      result.output = chosen.port;  // a device port: the stream went to the device
    }
    result.pages = 1;
    result.ok = true;
  }
  ClosePrinter(printer);
  return result;
}

namespace {

// Papers a devmode of the job can be made for without the model: sizes in
// 0.1 mm (width, length).
struct PaperSize {
  int code;
  int width, length;
  bool metric;
};
constexpr PaperSize kPaperSizes[] = {
    {1, 2159, 2794, false}, {9, 2099, 2969, true},  {5, 2159, 3556, false},
    {7, 1842, 2667, false}, {11, 1480, 2100, true}, {13, 1820, 2570, true},
};

} // namespace

JobDevmode jobDevmode(const PrintSettings& s) {
  JobDevmode j;
  std::vector<PrinterEntry> printers;
  std::string error;
  const bool listed = installedPrinters(printers, error);
  if (!s.printer.empty()) {
    if (!listed) {
      j.error = error;
      return j;
    }
    for (const PrinterEntry& p : printers) {
      if (lowerAscii(p.name) == lowerAscii(s.printer)) {
        j.printerName = p.name;
      }
    }
    if (j.printerName.empty()) {
      j.error = "no printer named '" + vel::platform::quotableText(s.printer) + "' (see vel printer list)";
      return j;
    }
  } else {
    j.printerName = listed && !printers.empty() ? printers.front().name : "vel";
  }
  const std::u16string name = widen(j.printerName);
  // An installed printer's stored devmode, else the default one.
  bool stored = false;
  if (listed && name != u"vel") {
    PerPrinterErr perr = 0;
    PerPrinter printer(&perr, u"", name.c_str());
    WORD size = 0;
    stored = perr == 0 && printer.GetBytes(3, &j.devmode, sizeof j.devmode, &size) == 0 &&
             size == sizeof j.devmode && ValidDevMode(&j.devmode);
  }
  if (!stored) {
    SetDefaultDevMode(&j.devmode, name.c_str(), 0, DevModeBuilder::UserMode);
  }
  NTDEVMODE& dm = j.devmode;
  std::string e;
  if (!s.paper.empty()) {
    std::vector<std::pair<std::string, int>> accepted;
    for (const PaperSize& p : kPaperSizes) {
      accepted.emplace_back(nameOf(kPapers, p.code), p.code);
    }
    int code = 0;
    if (!(e = choose("paper", s.paper, accepted, code)).empty()) {
      j.error = e;
      return j;
    }
    for (const PaperSize& p : kPaperSizes) {
      if (p.code != code) {
        continue;
      }
      // The default's margins for the paper's kind; the rest is printable.
      dm.dmPublic.dmPaperSize = static_cast<SHORT>(code);
      dm.dmPublic.dmPaperWidth = static_cast<SHORT>(p.width);
      dm.dmPublic.dmPaperLength = static_cast<SHORT>(p.length);
      dm.Units = p.metric ? 0 : 1;
      dm.PaperWidth = static_cast<WORD>(std::lround(p.width * 300 / 254.0));
      dm.PaperLength = static_cast<WORD>(std::lround(p.length * 300 / 254.0));
      dm.MarginLeft = p.metric ? 39 : 75;
      dm.MarginTop = 12;
      dm.PrintableWidth = static_cast<WORD>(dm.PaperWidth - 2 * dm.MarginLeft);
      dm.PrintableHeight = static_cast<WORD>(dm.PaperLength - dm.MarginTop - (p.metric ? 174 : 150));
      dm.PrintableWidthMM = static_cast<WORD>(dm.PrintableWidth * 254u / 3000u);
      dm.PrintableHeightMM = static_cast<WORD>(dm.PrintableHeight * 254u / 3000u);
    }
  }
  if (!s.quality.empty()) {
    std::vector<std::pair<std::string, int>> accepted;
    for (const NamedValue& q : kQualities) {
      accepted.emplace_back(q.name, q.value);
    }
    int q = 1;
    if (!(e = choose("quality", s.quality, accepted, q)).empty()) {
      j.error = e;
      return j;
    }
    dm.Quality = static_cast<WORD>(q);
  }
  if (!s.media.empty()) {
    std::vector<std::pair<std::string, int>> accepted;
    for (const NamedValue& m : kMedia) {
      accepted.emplace_back(m.name, m.value);
    }
    int m = 0;
    if (!(e = choose("media", s.media, accepted, m)).empty()) {
      j.error = e;
      return j;
    }
    dm.MediaType = static_cast<WORD>(m);
  }
  if (s.mono) {
    dm.dmPublic.dmColor = 1;
    dm.GrayScale = 1;
  }
  return j;
}

} // namespace vel::printraster
