// Capabilities of a printer model, answered from its capability file.
#include "core/vp_capabilities.h"
#include "printer_settings/per_printer.h"

#include "core/core_settings.h"
#include "core/internal_error.h"
#include "monitor/velwatch.h"
#include "platform/strings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

using namespace vel::core;

// Row order matters: paperIndexOfBit returns a row's position, and GetPaperFormat uses that
// position to pick the 24-byte paper record in the capability block. The 19 rows fill exactly the
// bytes from kOffPaperFormats to kOffCustomRange (226 + 19 * 24 = 682), so moving a row would pair
// a paper with another paper's measurements.
const PaperTableEntry kPaperTable[kPaperCount] = {
    {0x80000000, 1},   {0x10000000, 9},   {0x40000000, 5},   {0x02000000, 20},
    {0x20000000, 7},   {0x00800000, 27},  {0x08000000, 11},  {0x04000000, 13},
    {0x00400000, 31},  {0x00200000, 266}, {0x00100000, 267}, {0x00080000, 268},
    {0x00040000, 269}, {0x00000001, 274}, {0x01000000, 263}, {0x00020000, 270},
    {0x00010000, 271}, {0x00008000, 272}, {0x00004000, 273},
};

namespace {

// Offsets in the capability block.
constexpr size_t kOffVersion = 4;
constexpr size_t kOffModelName = 8;
constexpr size_t kModelNameSize = 64;
constexpr size_t kOffHelpName = 72;
constexpr size_t kHelpNameSize = 20;
constexpr size_t kOffBasicInfo = 92;
constexpr size_t kOffDefaults = 124;
constexpr size_t kOffEncType = 128;
constexpr size_t kOffEncWords01 = 132;
constexpr size_t kOffEncDsqTable = 140;
constexpr size_t kOffPrinterIndex = 144;
constexpr size_t kOffEncWords25 = 148;
constexpr size_t kOffDataCommPath = 164;
// Five rows of three 16-bit values, 30 bytes in all, which end where the supported papers begin at
// 202. OverridePQ picks the row by media and the column by quality.
constexpr size_t kOffQualityOverride = 172;
// Offsets from here on are not all multiples of four, so 32-bit fields are fetched with loadLE32
// and not through a cast pointer.
constexpr size_t kOffPapersSupported = 202;
constexpr size_t kOffDefaultPaper = 214;
constexpr size_t kOffPaperFormats = 226;
constexpr size_t kOffCustomRange = 682;
// Records of 16 bytes; the room up to kOffGcf holds 54 of them (864 / 16).
constexpr size_t kOffEvents = 690;
constexpr size_t kOffGcf = 1554;
constexpr size_t kOffGuardTail = 1558;

// In the 1/2400 inch units of the stored paper formats, so this is half an inch.
constexpr WORD kPrintRegionBottom = 1200;
constexpr WORD kCustomDefaultWidth = 2550;   // 8.5 inch at 300 dpi
constexpr WORD kCustomDefaultLength = 3300;  // 11 inch at 300 dpi

// The array reference lets the compiler supply the size, so a name that is too long is cut to fit
// and still terminated.
template <size_t N>
void copyWide(WCHAR (&dst)[N], const WCHAR* src) {
  if (src == nullptr) {
    dst[0] = 0;
  } else {
    lstrcpynW(dst, src, static_cast<int>(N));
  }
}

// Widens 8-bit text of a fixed-size block field (always terminated).
void widenField(WCHAR* out, const BYTE* field, size_t size) {
  size_t i = 0;
  // Stops one short of the field size, so a field filled to its last byte loses that byte and the
  // output needs no more than size characters. Bytes are zero-extended, so values above 127 become
  // the code points of the same number.
  for (; i + 1 < size && field[i] != 0; ++i) {
    out[i] = field[i];
  }
  out[i] = 0;
}

// Matches the whole mask and not a bit within it: a value with two bits set finds no row and gives
// -1.
int32_t paperIndexOfBit(DWORD low) {
  for (size_t i = 0; i < kPaperCount; ++i) {
    if (kPaperTable[i].bit == low) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

PAPERFORMAT readPaperFormat(const BYTE* p) {
  PAPERFORMAT pf{};
  // Fills the struct as one run of twelve 16-bit words starting at width, so the order of the
  // fields in PAPERFORMAT must follow the order in the file.
  WORD* w = &pf.width;
  for (int i = 0; i < 12; ++i) {
    w[i] = vel::loadLE16(p + 2 * i);
  }
  return pf;
}

// Any orientation other than 1 is answered with the landscape angle.
WORD angleFor(const PAPERFORMAT& pf, WORD orientation) {
  return orientation == 1 ? pf.anglePortrait : pf.angleLandscape;
}

// The product is formed in 64 bits before the division, so large values do not wrap; f must not be
// zero. For example 20400 units of 1/2400 inch on a 600 grid give 5100.
uint32_t floorScale(uint32_t v, uint32_t g, uint32_t f) {
  return static_cast<uint32_t>(static_cast<uint64_t>(v) * g / f);
}

// Adding f - 1 first rounds any remainder up: 1 unit of 1/2400 inch on a 300 grid gives 1 here,
// where floorScale gives 0.
uint32_t ceilScale(uint32_t v, uint32_t g, uint32_t f) {
  return static_cast<uint32_t>((static_cast<uint64_t>(v) * g + f - 1) / f);
}

// Caps at 65535 instead of wrapping, so an oversized measure does not turn into a small one.
WORD narrow16(uint64_t v) {
  return static_cast<WORD>(v > 0xFFFF ? 0xFFFF : v);
}

} // namespace

// ---- PrintMode getters and converters ----

WORD PrintMode::getDyeInfoKBitDepth() const {
  // Looks at the first slot alone, so a black dye stored further back reads as depth 0. The grey
  // reduction in GetPrintMode moves black to slot 0 for this reason among others.
  return DyeCount() > 0 && DyeType(0) == 0 ? DyeDepth(0) : 0;
}

namespace {
// Type 0 is black, so the first other type counts as colour. The dye count comes from file data
// and is limited to the number of slots before it is used as a bound.
int firstColourDye(const PrintMode& m) {
  const WORD n = std::min<WORD>(m.DyeCount(), kPrintModeMaxDyes);
  for (WORD i = 0; i < n; ++i) {
    if (m.DyeType(i) != 0) {
      return i;
    }
  }
  return -1;
}
} // namespace

// GetPrintMode takes 0 from here as the sign that the mode has no colour left to print.
WORD PrintMode::getDyeInfoCMYBitDepth() const {
  const int i = firstColourDye(*this);
  return i < 0 ? 0 : DyeDepth(static_cast<size_t>(i));
}

WORD PrintMode::getDyeInfoCMYXRes() const {
  const int i = firstColourDye(*this);
  return i < 0 ? 0 : DyeXRes(static_cast<size_t>(i));
}

WORD PrintMode::getDyeInfoCMYYRes() const {
  const int i = firstColourDye(*this);
  return i < 0 ? 0 : DyeYRes(static_cast<size_t>(i));
}

TQMPensInUse PrintMode::getPensInUse() const {
  // Only the counts 3, 4 and 6 have a value of their own; a mode reduced to its single black dye
  // therefore reports none.
  switch (DyeCount()) {
  case 3:
    return QM_PENS_IN_USE_3;
  case 4:
    return QM_PENS_IN_USE_4;
  case 6:
    return QM_PENS_IN_USE_6;
  default:
    return QM_PENS_IN_USE_NONE;
  }
}

int32_t PrintModeTypeMapper::inputRasterType(int32_t f) {
  return f == 64 ? QM_RGB_CHUNKY_ROW : f == 2 ? QM_RGB_INDEX_8 : QM_INPUT_NOT_DEFINED;
}

int32_t PrintModeTypeMapper::levelsPerPixel(int32_t d) {
  // A depth that is not listed counts as two levels, while 0 stays 0 for a dye that is absent.
  switch (d) {
  case 0:
    return 0;
  case 16:
    return 3;
  case 32:
    return 4;
  case 128:
    return 8;
  default:
    return 2;
  }
}

int32_t PrintModeTypeMapper::qualityType(int32_t q) {
  return q == 0 ? QM_QUALITY_BEST : q == 2 ? QM_QUALITY_DRAFT : QM_QUALITY_NORMAL;
}

int32_t PrintModeTypeMapper::mediaType(int32_t m) {
  switch (m) {
  case 1:
    return QM_MEDIA_LOMAR;
  case 2:
  case 3:
    return QM_MEDIA_NESSEK;
  case 4:
  case 5:
    return QM_MEDIA_MIRRIT;
  case 6:
    return QM_MEDIA_OVLIN;
  case 7:
    return QM_MEDIA_VAREL;
  case 8:
    return QM_MEDIA_GLOSSY;
  default:
    return QM_MEDIA_PLAIN;
  }
}

int32_t PrintModeTypeMapper::pensType(int32_t v) {
  // Values 22 and 23, and anything unknown, share the answer 2.
  return v == 20 ? 0 : v == 21 ? 1 : v == 24 ? 3 : 2;
}

int32_t PrintModeTypeMapper::pageType(int32_t grey, int32_t colour, int32_t type) {
  // The order of the tests decides: grey wins over colour, and type matters only for a colour page
  // that is not grey.
  if (grey != 0) {
    return 1;
  }
  if (colour == 0) {
    return 2;
  }
  return type == 10 ? 3 : type == 11 ? 4 : 5;
}

// Gives the media part of the key for both the print mode table and the GDI resolution table.
// Media 4 maps to class 3; values outside 0 to 9 fall back to class 0 without touching the array.
int32_t MediaClassOf(int32_t media) {
  static constexpr int32_t kClass[] = {0, 4, 4, 2, 3, 2, 1, 1, 3, 2};
  return media >= 0 && media < 10 ? kClass[media] : 0;
}

// ---- object life ----

VPCapabilities::VPCapabilities(const WCHAR* port, const WCHAR* printer, const WCHAR* capabilityFile,
                               int32_t* rc) {
  CopyNames(port, printer);
  copyWide(m_qmcFileName, capabilityFile);
  StartFromFileName(rc);
}

VPCapabilities::VPCapabilities(const WCHAR* port, const WCHAR* printer,
                               std::vector<uint8_t> fileBytes, int32_t* rc) {
  CopyNames(port, printer);
  // Set before VPCapInit, which opens a file by name only while m_file is still null.
  m_file.reset(new (std::nothrow) CapabilityFile(std::move(fileBytes)));
  VPCapInit(&m_initResult);
  if (rc != nullptr) {
    *rc = m_initResult;
  }
}

// Without a file name VPCapInit is not run, so no block is allocated. The getters read m_block and
// m_file without checking them, so an object whose start failed may only be destroyed.
void VPCapabilities::StartFromFileName(int32_t* rc) {
  if (m_qmcFileName[0] == 0) {
    m_initResult = kCapErrNoFileName;
    CoreLogInternalError(m_initResult, __LINE__);
  } else {
    VPCapInit(&m_initResult);
  }
  if (rc != nullptr) {
    *rc = m_initResult;
  }
}

VPCapabilities::VPCapabilities(PerPrinter* printer, int32_t* rc) {
  WCHAR port[128] = {}, name[64] = {};
  if (printer != nullptr) {
    printer->GetStr(PerPrinterPortName, port, 128);
    printer->GetStr(PerPrinterPrinterName, name, 64);
  }
  CopyNames(port, name);
  // If the lookup fails the buffer is emptied again, so StartFromFileName reports a missing name
  // instead of trying whatever text was left there.
  if (printer == nullptr || printer->GetStr(PerPrinterQMCFileName, m_qmcFileName, 260) != PerPrinterOk) {
    m_qmcFileName[0] = 0;
  }
  StartFromFileName(rc);
}

VPCapabilities::VPCapabilities(const WCHAR* port, const WCHAR* printer, int32_t* rc) {
  CopyNames(port, printer);
  {
    // The inner scope ends the life of the settings object before the capability file is opened.
    PerPrinterErr err = 0;
    PerPrinter p(&err, port != nullptr ? port : u"", printer != nullptr ? printer : u"");
    p.GetStr(PerPrinterQMCFileName, m_qmcFileName, 260);
  }
  StartFromFileName(rc);
}

void VPCapabilities::CopyNames(const WCHAR* port, const WCHAR* printer) {
  copyWide(m_portName, port);
  copyWide(m_printerName, printer);
  copyWide(m_printerName2, printer);
}

VPCapabilities::~VPCapabilities() {
  // The block is null when construction stopped before the allocation. It came from NewBlockPtrA
  // and so has to go back through DeleteBlockPtr, not delete.
  if (m_block != nullptr) {
    DeleteBlockPtr(m_block);
    m_block = nullptr;
  }
}

// Runs in a fixed order: allocate the block, open the file unless one was supplied, copy the block
// record, check its guards, then take the sub-sampling setting. The first failure logs, leaves its
// code in rc and skips the rest.
void VPCapabilities::VPCapInit(int32_t* rc) {
  *rc = 0;
  void* data = nullptr;
  if (NewBlockPtrA(kCapabilityBlockSize, 0, &data, __FILE__, __LINE__) < 0 || data == nullptr) {
    *rc = kCapErrNoMemory;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  m_block = static_cast<BYTE*>(data);
  // A file without the block record skips the read below, and the guard check then judges these
  // zeros instead of leftover memory.
  std::memset(m_block, 0, kCapabilityBlockSize);

  if (m_file == nullptr && m_qmcFileName[0] != 0) {
    m_file.reset(new (std::nothrow) CapabilityFile(m_qmcFileName));
  }
  if (m_file == nullptr) {
    *rc = kCapErrNoMemory;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  // The file's own error code is passed on when it has one; kCapErrBadFile covers a file that
  // reports no error but has no directory or is not valid.
  if (m_file->Error() != 0 || m_file->Directory() == nullptr || !m_file->IsValid()) {
    *rc = m_file->Error() != 0 ? m_file->Error() : kCapErrBadFile;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  if (m_file->Exists(kCapRecordBlock) &&
      m_file->Read(kCapRecordBlock, 0, m_block, kCapabilityBlockSize) == 0) {
    *rc = m_file->Error() != 0 ? m_file->Error() : kCapErrOutOfRange;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  // The guard words sit at offset 0 and at 1558, near the two ends of the block, so a record that
  // is shifted or cut short is refused before any offset in between is used.
  if (vel::loadLE32(m_block) != kCapBlockGuardHead ||
      vel::loadLE32(m_block + kOffGuardTail) != kCapBlockGuardTail) {
    *rc = kCapErrBadFile;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  m_subSampling = CoreSettings::RetrieveOrStoreWord(u"SubSampling", 0);
  // Checked once here, because GetPrintMode uses the value for each mode it builds. Zero switches
  // the resolution replacement there off, so a bad setting costs the sub-sampling but not the
  // object.
  if (m_subSampling != 0 && !HasGdiResolutions(m_subSampling)) {
    ReportUnusableSubSampling(m_subSampling);
    m_subSampling = 0;
  }
}

// Accepts a sub-sampling value only if the table has a cell for all combinations of media class
// and quality; a single gap rejects it.
bool VPCapabilities::HasGdiResolutions(WORD subSampling) {
  std::unique_ptr<CapStream> stream = m_file->SubStream(kCapRecordGdiRes, 0);
  // A missing record is an acceptable answer here, so its error must not stay behind in m_file,
  // whose error state other methods return.
  m_file->ClearError();
  if (stream == nullptr) {
    return false;
  }
  CapTable table(stream.get());
  if (!stream->IsValid() || !table.IsValid()) {
    return false;
  }
  // Every media class and quality a print-mode query can ask for.
  for (int32_t mediaClass = 0; mediaClass < kMediaClassCount; ++mediaClass) {
    for (int32_t quality = 0; quality < kQualityCount; ++quality) {
      // The key parts must stand in the same order as in GetGDIRes, which reads this table later.
      const int32_t key[3] = {subSampling, mediaClass, quality};
      BYTE cell[4];
      if (table.Read(key, cell, sizeof cell) != 1) {
        return false;
      }
    }
  }
  return true;
}

void VPCapabilities::ReportUnusableSubSampling(WORD subSampling) {
  // Told once per process and value: every job of the spooler builds its
  // capabilities anew.
  static std::atomic<int32_t> reported{-1};
  // The exchange stores and compares in one atomic step, so of two threads arriving with the same
  // value just one goes on. The start value -1 lies outside the range of a WORD, so the first
  // report is never suppressed.
  if (reported.exchange(subSampling) == subSampling) {
    return;
  }
  std::u16string text = u"velpanel.INI [Common] SubSampling=";
  // The decimal digits are plain ASCII, so casting each character is enough to widen it.
  for (char c : std::to_string(subSampling)) {
    text += static_cast<char16_t>(c);
  }
  text += u" names no GDI resolution of the capability file \"";
  text += m_qmcFileName;
  text += u"\"; pages are rendered without sub-sampling.";
  // Without a monitor the message is dropped and sub-sampling is still turned off by the caller.
  if (MonitorRecord* monitor = MonUseMonitor(u"velcore")) {
    MonDoMessage(monitor, u"velcore", text.c_str(), MB_OK | MB_ICONWARNING);
    MonFreeMonitor(monitor);
  }
}

// ---- plain copies ----

int32_t VPCapabilities::GetVersion(Version* out) {
  out->value = vel::loadLE32(m_block + kOffVersion);
  return 0;
}

// The caller's buffer must hold 64 characters, terminator included; GetHelpFileName needs 20. No
// length is passed in, so nothing here can check it.
int32_t VPCapabilities::GetModelName(WCHAR* out) {
  widenField(out, m_block + kOffModelName, kModelNameSize);
  return 0;
}

int32_t VPCapabilities::GetHelpFileName(WCHAR* out) {
  widenField(out, m_block + kOffHelpName, kHelpNameSize);
  return 0;
}

// The buffer sizes are part of the contract: 128 characters for the port, 64 for the printer name
// and 260 for the file name.
int32_t VPCapabilities::GetPortName(WCHAR* out) {
  lstrcpynW(out, m_portName, 128);
  return 0;
}

int32_t VPCapabilities::GetPrinterName(WCHAR* out) {
  lstrcpynW(out, m_printerName, 64);
  return 0;
}

int32_t VPCapabilities::GetQMCFileName(WCHAR* out) {
  lstrcpynW(out, m_qmcFileName, 260);
  return 0;
}

int32_t VPCapabilities::GetPrinterIndex(DWORD* out) {
  *out = vel::loadLE32(m_block + kOffPrinterIndex);
  return 0;
}

int32_t VPCapabilities::GetPapersSupported(PapersSupported* out) {
  // Clears the whole struct first, so anything in it beyond the three words read from the block is
  // zero too.
  std::memset(out, 0, sizeof *out);
  out->low = vel::loadLE32(m_block + kOffPapersSupported);
  out->high = vel::loadLE32(m_block + kOffPapersSupported + 4);
  out->third = vel::loadLE32(m_block + kOffPapersSupported + 8);
  return 0;
}

int32_t VPCapabilities::GetDefaultPaperInfo(PapersSupported* out) {
  std::memset(out, 0, sizeof *out);
  out->low = vel::loadLE32(m_block + kOffDefaultPaper);
  out->high = vel::loadLE32(m_block + kOffDefaultPaper + 4);
  out->third = vel::loadLE32(m_block + kOffDefaultPaper + 8);
  return 0;
}

int32_t VPCapabilities::GetDefaults(DEFAULTS* out) {
  out->value = vel::loadLE32(m_block + kOffDefaults);
  return 0;
}

int32_t VPCapabilities::GetEncapsulatorData(EncapsulatorData* out) {
  // Word 6 belongs to the caller.
  out->word[0] = vel::loadLE32(m_block + kOffEncWords01);
  out->word[1] = vel::loadLE32(m_block + kOffEncWords01 + 4);
  for (int i = 0; i < 4; ++i) {
    // Words 2 to 5 come from one run of 16 bytes starting at offset 148, apart from words 0 and 1
    // at 132.
    out->word[2 + i] = vel::loadLE32(m_block + kOffEncWords25 + 4 * i);
  }
  out->word[7] = vel::loadLE32(m_block + kOffEncType);
  out->word[8] = vel::loadLE32(m_block + kOffEncDsqTable);
  out->word[9] = vel::loadLE32(m_block + kOffPrinterIndex);
  return 0;
}

int32_t VPCapabilities::GetDataCommPathData(DataCommPathData* out) {
  out->word[0] = vel::loadLE32(m_block + kOffDataCommPath);
  out->word[1] = vel::loadLE32(m_block + kOffDataCommPath + 4);
  return 0;
}

int32_t VPCapabilities::GetBasicInfo(BASICINFO* out) {
  const BYTE* p = m_block + kOffBasicInfo;
  out->manualDuplexPrompt = vel::loadLE16(p);
  out->word1 = vel::loadLE16(p + 2);
  out->penCheck = vel::loadLE32(p + 4);
  out->word3 = vel::loadLE32(p + 8);
  out->word4 = vel::loadLE32(p + 12);
  // The pen lists are copied byte for byte with no change of byte order, unlike the numeric fields
  // above.
  std::memcpy(out->penList1, p + 16, 8);
  std::memcpy(out->penList2, p + 24, 8);
  return 0;
}

// This is the grid on which GetCustomPaperRange and AdjustPF round paper measures before they
// convert them to device dots.
int32_t VPCapabilities::GetResolutionGCF(Res_2d* out) {
  out->x = vel::loadLE16(m_block + kOffGcf);
  out->y = vel::loadLE16(m_block + kOffGcf + 2);
  return 0;
}

int32_t VPCapabilities::GetEventInfo(EVENT_TYPE type, EventInfo* out) {
  // An unknown type would index past the event records, so it is refused, and the output is zeroed
  // rather than left as it was.
  if (type >= kEventTypeCount) {
    std::memset(out, 0, sizeof *out);
    return kCapErrUnknownEvent;
  }
  // Event 2, for example, starts at 690 + 32 = 722.
  const BYTE* p = m_block + kOffEvents + 16 * type;
  out->type = vel::loadLE32(p);
  out->priority = vel::loadLE32(p + 4);
  out->persistence = vel::loadLE32(p + 8);
  out->details = vel::loadLE32(p + 12);
  return 0;
}

// ---- records of the file ----

int32_t VPCapabilities::FillEscapeTable(EscStruct* out) {
  // The record methods clear the file's error first, so that the code they return belongs to this
  // call and not to an earlier one.
  m_file->ClearError();
  if (m_file->Read(kCapRecordEscapes, 0, out->bytes, sizeof out->bytes) == 0) {
    return m_file->Error();
  }
  return 0;
}

int32_t VPCapabilities::GetSupportedMedia(SupportedMedia* out) {
  m_file->ClearError();
  const int64_t size = m_file->Size(kCapRecordMedia);
  if (size > 0) {
    // Limited to the size of the caller's array. A shorter record fills only its own length, and
    // an empty one leaves the output untouched.
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size, kSupportedMediaMaxBytes));
    if (m_file->Read(kCapRecordMedia, 0, out->bytes, n) == 0) {
      return m_file->Error();
    }
  }
  return m_file->Error();
}

// Gives the record's size in count, so a caller can size a buffer before asking GetPrinterDataW
// for the data. For a missing key found becomes 0 and count keeps its old value.
int32_t VPCapabilities::GetPrinterDataStats(GPDPARAMS* params) {
  m_file->ClearError();
  params->found = m_file->Exists(params->key) ? 1 : 0;
  if (params->found != 0) {
    params->count = static_cast<DWORD>(m_file->Size(params->key));
  }
  return m_file->Error();
}

int32_t VPCapabilities::GetPrinterDataW(GPDPARAMS* params, void* out) {
  m_file->ClearError();
  params->found = m_file->Exists(params->key) ? 1 : 0;
  // A missing key or a count of 0 skips the read; the caller learns of the missing key from found.
  // The buffer must hold count bytes.
  if (params->found != 0 && params->count != 0 &&
      m_file->Read(params->key, params->offset, out, params->count) == 0) {
    return m_file->Error();
  }
  return m_file->Error();
}

// ---- papers ----

int32_t VPCapabilities::GetCustomPaperRange(PAPERRANGE* range, WORD xres, WORD yres) {
  Res_2d g{};
  GetResolutionGCF(&g);
  if (g.x == 0 || g.y == 0) {
    return kCapErrBadFile;  // a block without a resolution grid cannot scale anything
  }
  const BYTE* p = m_block + kOffCustomRange;
  // Works in two steps: 1/2400 inch down to whole grid dots, then grid dots to the requested
  // resolution. With a grid of 600, a width of 20400 becomes 5100 dots and, at 300 dpi, 2550.
  auto scaleX = [&](WORD v) { return narrow16(uint64_t{floorScale(v, g.x, 2400)} * xres / g.x); };
  auto scaleY = [&](WORD v) { return narrow16(uint64_t{floorScale(v, g.y, 2400)} * yres / g.y); };
  range->minWidth = scaleX(vel::loadLE16(p));
  range->maxWidth = scaleX(vel::loadLE16(p + 2));
  range->minLength = scaleY(vel::loadLE16(p + 4));
  range->maxLength = scaleY(vel::loadLE16(p + 6));
  return 0;
}

// Takes the stored margins and size through four stages, in this order: custom size, moved print
// region, rotation, conversion to device dots. The first two work in 1/2400 inch, so they have to
// come before AdjustPF. The high word of the paper set is ignored.
int32_t VPCapabilities::GetPaperFormat(PAPERFORMAT* pf, DWORD low, DWORD /*high*/, WORD xres,
                                       WORD yres, WORD orientation, WORD customWidth,
                                       WORD customLength) {
  const int32_t index = low == 0 ? -1 : paperIndexOfBit(low);
  if (index < 0) {
    CoreLogInternalError(kCapErrUnknownPaper, __LINE__);
    return kCapErrUnknownPaper;
  }
  *pf = readPaperFormat(m_block + kOffPaperFormats + 24 * static_cast<size_t>(index));
  // This bit is the custom paper: its margins and angles come from the stored record, while width
  // and length are replaced by the caller's size.
  if (low == 0x00000001) {
    PAPERRANGE r{};
    // The range is asked for at 300 dpi because the custom size is given in 1/300 inch.
    const int32_t rc = GetCustomPaperRange(&r, 300, 300);
    if (rc < 0) {
      CoreLogInternalError(rc, __LINE__);
      return rc;
    }
    // A size outside the range is replaced by the Letter measure rather than clamped to the
    // nearest limit, and width and length are judged separately.
    if (customWidth < r.minWidth || customWidth > r.maxWidth) {
      customWidth = kCustomDefaultWidth;
    }
    if (customLength < r.minLength || customLength > r.maxLength) {
      customLength = kCustomDefaultLength;
    }
    // From 1/300 to 1/2400 inch is a factor of eight: 2550 becomes 20400. From 8192 upwards the
    // result would pass 16 bits and is capped at 65535.
    pf->width = narrow16(uint64_t{customWidth} * 2400 / 300);
    pf->length = narrow16(uint64_t{customLength} * 2400 / 300);
  }
  // The sums are formed in 32 bits so that two large margins cannot wrap and pass. AdjustPF
  // subtracts margins from the size in unsigned arithmetic and depends on these relations.
  if (pf->left < pf->minLeft || pf->right < pf->minRight || pf->top < pf->minTop ||
      pf->bottom < pf->minBottom || pf->width <= uint32_t{pf->left} + pf->right ||
      pf->length <= uint32_t{pf->top} + pf->bottom) {
    CoreLogInternalError(kCapErrBadFile, __LINE__);
    return kCapErrBadFile;
  }
  // The setting is looked up only for papers whose bottom margin is larger than the limit.
  if (pf->bottom > kPrintRegionBottom && CoreSettings::RetrieveOrStoreWord(u"PrintRegion", 0) != 0) {
    // What the bottom margin loses the top margin gains, so the printable length is unchanged: a
    // bottom of 1500 and a top of 300 become 1200 and 600. The new values stay in 32 bits until
    // the check below has shown that they fit.
    const uint32_t d = uint32_t{pf->bottom} - kPrintRegionBottom;
    const uint32_t top = pf->top + d;
    const uint32_t minTop = pf->minTop + d;
    const uint32_t minBottom = pf->minBottom + d;
    // The moved margins are checked too: they must still leave a printable
    // length, between the margins and between the minimum margins.
    if (pf->length <= top + kPrintRegionBottom || pf->length <= minTop + minBottom) {
      CoreLogInternalError(kCapErrBadFile, __LINE__);
      return kCapErrBadFile;
    }
    pf->top = static_cast<WORD>(top);
    pf->minTop = static_cast<WORD>(minTop);
    pf->minBottom = static_cast<WORD>(minBottom);
    pf->bottom = kPrintRegionBottom;
  }
  const WORD angle = angleFor(*pf, orientation);
  if (angle == 90 || angle == 270) {
    std::swap(pf->width, pf->length);
    auto turn = [angle](WORD& l, WORD& t, WORD& r, WORD& b) {
      // The old values are saved first because the assignments below overwrite margins that are
      // still needed.
      const WORD ol = l, ot = t, orr = r, ob = b;
      if (angle == 90) {
        // Margins of left 1, top 2, right 3, bottom 4 become left 2, top 3, right 4, bottom 1 at
        // 90 degrees.
        l = ot, t = orr, r = ob, b = ol;
      } else {
        // The same margins become left 4, top 1, right 2, bottom 3 at 270 degrees.
        l = ob, b = orr, r = ot, t = ol;
      }
    };
    turn(pf->minLeft, pf->minTop, pf->minRight, pf->minBottom);
    turn(pf->left, pf->top, pf->right, pf->bottom);
  }
  // The angle fields were not changed by the rotation, so AdjustPF can tell from them that width
  // and length are already swapped.
  AdjustPF(pf, 2400, xres, yres, orientation);
  // In device dots a paper narrower than one grid dot has no width left,
  // and rounding the margins outwards can take what little there was.
  if (pf->width <= uint32_t{pf->left} + pf->right || pf->length <= uint32_t{pf->top} + pf->bottom) {
    CoreLogInternalError(kCapErrBadFile, __LINE__);
    return kCapErrBadFile;
  }
  return 0;
}

// Converts a format in place from units of 1/from inch to device dots, rounding on the grid so
// that the printable area never reaches past the exact one.
void VPCapabilities::AdjustPF(PAPERFORMAT* pf, WORD from, WORD xres, WORD yres,
                              WORD orientation) {
  Res_2d g{};
  GetResolutionGCF(&g);
  const WORD angle = angleFor(*pf, orientation);
  const bool turned = angle == 90 || angle == 270;
  if (turned) {
    // Width and length were swapped by the caller, so the grid's axes have to follow; g is a local
    // copy and the block is not affected.
    std::swap(g.x, g.y);
  }
  if (g.x == 0 || g.y == 0 || from == 0) {
    return;  // guarded by GetCustomPaperRange's check for the grid
  }
  // The sheet is rounded down, and the left and top margins below are rounded up.
  const uint32_t W = floorScale(pf->width, g.x, from);
  const uint32_t L = floorScale(pf->length, g.y, from);
  uint32_t minLeft = ceilScale(pf->minLeft, g.x, from);
  uint32_t left = ceilScale(pf->left, g.x, from);
  uint32_t minTop = ceilScale(pf->minTop, g.y, from);
  uint32_t top = ceilScale(pf->top, g.y, from);
  // The right and bottom margins are measured back from the rounded sheet edge, so the far side of
  // the printable area falls on a grid dot inside the exact one. At four units per dot, width
  // 20401 and right 402 give 5100 - 4999 = 101.
  uint32_t minRight = W - floorScale(pf->width - pf->minRight, g.x, from);
  uint32_t right = W - floorScale(pf->width - pf->right, g.x, from);
  uint32_t minBottom = L - floorScale(pf->length - pf->minBottom, g.y, from);
  uint32_t bottom = L - floorScale(pf->length - pf->bottom, g.y, from);
  if (!turned) {
    // Makes the extent between the minimum margins a multiple of eight grid dots by enlarging the
    // trailing margin. With W 5100, minLeft 100 and minRight 101 the extent is 4899, so 3 is added
    // and 4896 remains. A turned page does the same along its length.
    const int64_t extent = int64_t{W} - minLeft - minRight;
    const uint32_t r = extent > 0 ? static_cast<uint32_t>(extent % 8) : 0;
    minRight += r;
    right += r;
  } else {
    const int64_t extent = int64_t{L} - minTop - minBottom;
    const uint32_t r = extent > 0 ? static_cast<uint32_t>(extent % 8) : 0;
    minBottom += r;
    bottom += r;
  }
  // The step from grid dots to device dots is exact when the resolution is a multiple of the grid;
  // otherwise it truncates.
  auto sx = [&](uint32_t v) { return narrow16(uint64_t{v} * xres / g.x); };
  auto sy = [&](uint32_t v) { return narrow16(uint64_t{v} * yres / g.y); };
  pf->width = sx(W);
  pf->minLeft = sx(minLeft);
  pf->minRight = sx(minRight);
  pf->left = sx(left);
  pf->right = sx(right);
  pf->length = sy(L);
  pf->minTop = sy(minTop);
  pf->minBottom = sy(minBottom);
  pf->top = sy(top);
  pf->bottom = sy(bottom);
}

// Tells with 1 or 0 whether two formats describe the same page at two resolutions and whether
// those given keep the eight-dot rule. Either format may be null: one alone is checked by itself,
// and two nulls count as matching.
int32_t IsPFInvariant(WORD orientation, const PAPERFORMAT* a, const Res_2d* resA,
                      const PAPERFORMAT* b, const Res_2d* resB) {
  if (a == nullptr && b == nullptr) {
    return 1;
  }
  auto rotated = [orientation](const PAPERFORMAT* p) {
    if (p == nullptr) {
      return false;
    }
    const WORD angle = angleFor(*p, orientation);
    return angle == 90 || angle == 270;
  };
  if (a != nullptr && b != nullptr) {
    if (resA == nullptr || resB == nullptr) {
      return 0;
    }
    const WORD ax[] = {a->width, a->minLeft, a->minRight, a->left, a->right};
    const WORD bx[] = {b->width, b->minLeft, b->minRight, b->left, b->right};
    const WORD ay[] = {a->length, a->minTop, a->minBottom, a->top, a->bottom};
    const WORD by[] = {b->length, b->minTop, b->minBottom, b->top, b->bottom};
    for (int i = 0; i < 5; ++i) {
      // Compares by cross multiplication, which needs no division and loses no remainder: width
      // 5100 at 600 dpi matches 2550 at 300 dpi because both products are 1530000.
      if (uint32_t{ax[i]} * resB->x != uint32_t{bx[i]} * resA->x ||
          uint32_t{ay[i]} * resB->y != uint32_t{by[i]} * resA->y) {
        return 0;
      }
    }
    if (angleFor(*a, orientation) != angleFor(*b, orientation)) {
      return 0;
    }
  }
  const bool anyRotated = rotated(a) || rotated(b);
  for (const PAPERFORMAT* p : {a, b}) {
    if (p == nullptr) {
      continue;
    }
    // A rotated format must be landscape with a length in multiples of eight, an unrotated one
    // must be portrait at angle 0 with such a width. A landscape page that is not rotated
    // therefore fails.
    if (anyRotated) {
      if (orientation != 2 || (p->length - p->minTop - p->minBottom) % 8 != 0 ||
          (p->angleLandscape != 90 && p->angleLandscape != 270)) {
        return 0;
      }
    } else if (orientation != 1 || (p->width - p->minLeft - p->minRight) % 8 != 0 ||
               p->anglePortrait != 0) {
      return 0;
    }
  }
  return 1;
}

// ---- tables ----

int32_t VPCapabilities::LookUpTable(uint32_t record, const int32_t* key, size_t keyLength,
                                    void* out, uint32_t count, bool* found) {
  // A cell that is not in the table is told through found, separately from the returned error
  // code.
  return ReadCapTableCell(*m_file, record, std::span<const int32_t>(key, keyLength), out, count, found);
}

// Looks up the mode by media class, colour class, quality and pen class, then adapts the copy in
// the caller's buffer: grey reduction, a record of the request, sub-sampled resolution, black
// filter. The steps build on each other, so their order matters.
int32_t VPCapabilities::GetPrintMode(PrintMode* mode, const GetPrintModeParams& params) {
  // Indexed by the page colour metric; metrics outside 1 to 5 take class 0 without reading the
  // array.
  static constexpr int32_t kColourClass[] = {0, 0, 2, 0, 1, 2};
  const int32_t metric = params.pageColorMetric;
  const int32_t colourClass = metric >= 1 && metric <= 5 ? kColourClass[metric] : 0;
  int32_t pensClass = 2;
  switch (params.pens) {
  case 0:
    pensClass = 0;
    break;
  case 1:
    pensClass = 2;
    break;
  case 2:
    // For this pen choice the page decides: metric 1 uses pen class 0, other pages use class 2.
    pensClass = metric == 1 ? 0 : 2;
    break;
  case 3:
    pensClass = 1;
    break;
  default:
    pensClass = 2;
    break;
  }
  int32_t key[4] = {MediaClassOf(params.media), colourClass, params.quality, pensClass};
  bool found = false;
  int32_t tableError = LookUpTable(kCapRecordPrintModes, key, 4, mode->bytes, kPrintModeSize, &found);
  // An error that comes together with a found cell, other than lack of memory, does not stop the
  // work; it is returned at the end with the finished mode.
  if (tableError == kCapErrNoMemory || (!found && tableError != 0)) {
    return tableError;
  }
  // A model without an entry for pen class 0 is tried again with class 2. The changed key is what
  // later goes into the mode.
  if (!found && key[3] == 0) {
    key[3] = 2;
    tableError = LookUpTable(kCapRecordPrintModes, key, 4, mode->bytes, kPrintModeSize, &found);
  }
  // A grey page keeps the black dye alone. A mode without a black dye (the
  // colour cartridge's three dyes) keeps none, so the black pen's mode is
  // taken below - and reduced in its turn.
  auto keepBlackUnderGrey = [&] {
    // A mode can opt out through its flag and keep its dyes on a grey page.
    if (params.grey == 0 || (mode->ModeFlags() & kModeFlagKeepDyesUnderGrey) != 0) {
      return;
    }
    const WORD n = std::min<WORD>(mode->DyeCount(), kPrintModeMaxDyes);
    WORD black = n;
    for (WORD i = 0; i < n && black == n; ++i) {
      if (mode->DyeType(i) == 0) {
        black = i;
      }
    }
    if (black != n && black != 0) {
      // Black moves to slot 0 because getDyeInfoKBitDepth looks nowhere else. With dye types 1, 2,
      // 3, 0 the fourth dye is copied to the front, slots 1 to 3 are blanked and the count becomes
      // 1.
      mode->SetDye(0, 0, mode->DyeXRes(black), mode->DyeYRes(black), mode->DyeDepth(black));
    }
    for (WORD i = black == n ? 0 : 1; i < n; ++i) {
      mode->SetDye(i, 8, 0, 0, 0);
    }
    if (n > 0) {
      // The count has to shrink as well: the blanked slots have type 8, which firstColourDye would
      // otherwise take for a colour dye.
      mode->SetDyeCount(black == n ? 0 : 1);
    }
  };
  keepBlackUnderGrey();
  if (mode->getDyeInfoCMYBitDepth() == 0 && mode->ColorBandFormat() == 1) {
    key[3] = 0;
    // Reading again replaces the whole mode, including the reduction just made, which is why the
    // reduction is repeated after it.
    tableError = LookUpTable(kCapRecordPrintModes, key, 4, mode->bytes, kPrintModeSize, &found);
    keepBlackUnderGrey();
  }
  // Bytes 110 to 117 keep the request as given, and 118 to 121 keep the key that was finally used,
  // in the order media, pens, quality, colour. They are written after the lookups because a lookup
  // overwrites the buffer and the pen class may have changed.
  mode->bytes[110] = static_cast<BYTE>(params.quality);
  mode->bytes[111] = static_cast<BYTE>(params.pens);
  mode->bytes[112] = static_cast<BYTE>(params.pageColorMetric);
  mode->bytes[113] = static_cast<BYTE>(params.grey);
  mode->setU32(114, static_cast<DWORD>(params.media));
  mode->bytes[118] = static_cast<BYTE>(key[0]);
  mode->bytes[119] = static_cast<BYTE>(key[3]);
  mode->bytes[120] = static_cast<BYTE>(key[2]);
  mode->bytes[121] = static_cast<BYTE>(key[1]);

  if (m_subSampling != 0) {
    Res_2d gdi{};
    GDIRESPARAMS gp{static_cast<DWORD>(params.media), static_cast<DWORD>(params.quality)};
    // If the lookup fails the mode keeps the resolutions from its table cell.
    if (GetGDIRes(&gdi, &gp) == 0) {
      mode->SetResolution1(gdi);
      mode->SetResolution2(gdi);
      if (mode->ColorBandFormat() != 0) {
        mode->SetSeparateBlackBand(0);
      }
    }
  }

  DWORD m = mode->BlackFilterMode();
  // The filter modes come in pairs, 0 and 1, 2 and 3, 4 and 5. The setting chooses the pair, and
  // the odd or even member of it is kept.
  const bool odd = m == 1 || m == 3 || m == 5;
  WORD treat = 0;
  // Modes 0 and 1 are never changed by the setting. Mode 3 with TreatBlack 0 becomes 5, with 1 it
  // becomes 1; other setting values leave it alone.
  if (m >= 2 && m <= 5 && CoreSettings::RetrieveWordIfPresent(u"TreatBlack", &treat)) {
    switch (treat) {
    case 0:
      m = odd ? 5 : 4;
      break;
    case 1:
      m = odd ? 1 : 0;
      break;
    case 2:
      m = odd ? 3 : 2;
      break;
    default:
      break;
    }
  }
  // Comes after the setting and overrides it: at a colour depth of 128 only filter modes 0 and 1
  // remain, so 3 and 5 become 1 and the rest become 0.
  if (mode->getDyeInfoCMYBitDepth() == 128 && m != 0 && m != 1) {
    m = (m == 3 || m == 5) ? 1 : 0;
  }
  mode->SetBlackFilterMode(m);
  return tableError;
}

int32_t VPCapabilities::GetGDIRes(Res_2d* res, const GDIRESPARAMS* params) {
  // The first key part is the object's own setting, so without sub-sampling the lookup asks for
  // the entries stored under 0.
  const int32_t key[3] = {m_subSampling, MediaClassOf(static_cast<int32_t>(params->media)),
                          static_cast<int32_t>(params->quality)};
  BYTE cell[4] = {};
  bool found = false;
  const int32_t rc = LookUpTable(kCapRecordGdiRes, key, 3, cell, 4, &found);
  if (rc != 0) {
    return rc;
  }
  if (!found) {
    return kCapErrBadFile;  // the model has no GDI resolution for this request
  }
  res->x = vel::loadLE16(cell);
  res->y = vel::loadLE16(cell + 2);
  return 0;
}

// Changes the quality in place according to the model's table; media without a row of their own
// use row 0.
int32_t VPCapabilities::OverridePQ(WORD* quality, WORD media) {
  int row = 0;
  switch (media) {
  case 1:
    row = 4;
    break;
  case 2:
  case 3:
  case 6:
    row = 1;
    break;
  case 4:
  case 5:
    row = 2;
    break;
  case 7:
  case 8:
    row = 3;
    break;
  default:
    row = 0;
    break;
  }
  if (*quality > 2) {
    return 0;  // the table has three columns; other qualities stay as given
  }
  // Rows are six bytes and columns two: media 7 with quality 1 reads at 172 + 18 + 2 = 192.
  const int16_t v =
      static_cast<int16_t>(vel::loadLE16(m_block + kOffQualityOverride + 6 * row + 2 * *quality));
  // Codes 10, 11 and 12 stand for the qualities 0, 1 and 2; any other value means the caller's
  // quality stays.
  if (v == 10) {
    *quality = 0;
  } else if (v == 11) {
    *quality = 1;
  } else if (v == 12) {
    *quality = 2;
  }
  return 0;
}

// ---- C exports ----

VEL_EXPORT int32_t VPCapFreePtr(VPCapabilities* capabilities) {
  // Deleting a null pointer does nothing, so null is accepted here.
  delete capabilities;
  return 0;
}

VEL_EXPORT int32_t PaperSizeIndextoBitfield(SHORT code, DWORD bits[2]) {
  // Three codes are second names for papers in the table: 275 for 20, 276 for 27 and 277 for 31.
  SHORT c = code == 275 ? 20 : code == 276 ? 27 : code == 277 ? 31 : code;
  for (const PaperTableEntry& e : kPaperTable) {
    if (e.code == c) {
      bits[0] = e.bit;
      // Papers in the table have their bit in the low word, so the second word is zero on success.
      bits[1] = 0;
      return 0;
    }
  }
  CoreLogInternalError(kCapErrUnknownPaper, __LINE__);
  return kCapErrUnknownPaper;
}

// Does not undo PaperSizeIndextoBitfield exactly: code 20 turns into its bit and comes back as
// 275, likewise 27 as 276 and 31 as 277.
VEL_EXPORT int32_t PaperSizeBitfieldtoIndex(SHORT* code, PapersSupported set) {
  // A low word that is not zero decides alone; if it matches no row, the other words are not tried
  // and the call fails.
  if (set.low != 0) {
    const int32_t i = paperIndexOfBit(set.low);
    if (i >= 0) {
      const SHORT c = kPaperTable[i].code;
      *code = c == 20 ? 275 : c == 27 ? 276 : c == 31 ? 277 : c;
      return 0;
    }
  } else if (set.high == 0) {
    // Four papers are known by a bit of the third word, and only when the other two words are
    // zero. Codes 1 and 5 are also in kPaperTable, so converting them back gives a bit of the low
    // word instead.
    switch (set.third) {
    case 0x10000000:
      *code = 5;
      return 0;
    case 0x20000000:
      *code = 4;
      return 0;
    case 0x40000000:
      *code = 2;
      return 0;
    case 0x80000000:
      *code = 1;
      return 0;
    default:
      break;
    }
  }
  CoreLogInternalError(kCapErrUnknownPaper, __LINE__);
  return kCapErrUnknownPaper;
}

VEL_EXPORT int32_t ConvertQualityTypeToQMRVType(int32_t quality) {
  return PrintModeTypeMapper::qualityType(quality);
}

VEL_EXPORT int32_t ConvertMediaTypeToQMRVType(int32_t media) {
  return PrintModeTypeMapper::mediaType(media);
}


// One entry point for the getters, chosen by number. The untyped pointers are cast to what the
// query expects and not checked, so the caller must pass the matching structs, with in filled for
// queries 3, 4, 11, 13, 15, 17 and 18.
VEL_EXPORT int32_t VPGetCapabilities(VPCapabilities* c, int32_t query, const void* in, void* out) {
  if (c == nullptr) {
    return kCapErrNoObject;
  }
  int32_t rc = kCapErrUnknownQuery;
  switch (query) {
  case 0:
    rc = c->GetVersion(static_cast<Version*>(out));
    break;
  case 1:
    rc = c->GetPapersSupported(static_cast<PapersSupported*>(out));
    break;
  case 2:
    rc = c->GetModelName(static_cast<WCHAR*>(out));
    break;
  case 3: {
    const auto* q = static_cast<const PaperQuery*>(in);
    rc = c->GetPaperFormat(static_cast<PAPERFORMAT*>(out), q->low, q->high, q->xres, q->yres,
                           q->orientation, q->customWidth, q->customLength);
    break;
  }
  case 4:
    rc = c->GetPrintMode(static_cast<PrintMode*>(out), *static_cast<const GetPrintModeParams*>(in));
    break;
  case 5:
    rc = c->GetEncapsulatorData(static_cast<EncapsulatorData*>(out));
    break;
  case 6:
    rc = c->GetBasicInfo(static_cast<BASICINFO*>(out));
    break;
  case 7:
    rc = c->GetDefaultPaperInfo(static_cast<PapersSupported*>(out));
    break;
  case 8:
    rc = c->GetDefaults(static_cast<DEFAULTS*>(out));
    break;
  case 9:
    rc = c->GetDataCommPathData(static_cast<DataCommPathData*>(out));
    break;
  case 10:
    rc = c->GetPrinterIndex(static_cast<DWORD*>(out));
    break;
  case 11: {
    const auto* q = static_cast<const ResQuery*>(in);
    rc = c->GetCustomPaperRange(static_cast<PAPERRANGE*>(out), q->xres, q->yres);
    break;
  }
  case 12:
    rc = c->GetHelpFileName(static_cast<WCHAR*>(out));
    break;
  case 13: {
    const auto* q = static_cast<const OverrideQuery*>(in);
    // The result goes through the quality pointer inside the query; out is not used.
    rc = c->OverridePQ(q->quality, static_cast<WORD>(q->media));
    break;
  }
  case 14:
    rc = c->GetQMCFileName(static_cast<WCHAR*>(out));
    break;
  case 15:
    rc = c->GetGDIRes(static_cast<Res_2d*>(out), static_cast<const GDIRESPARAMS*>(in));
    break;
  case 16:
    rc = c->GetSupportedMedia(static_cast<SupportedMedia*>(out));
    break;
  case 17: {
    // Queries 17 and 18 write found, and 18 also count, back into the input struct, so it must be
    // writable memory despite the const parameter.
    auto* p = const_cast<GPDPARAMS*>(static_cast<const GPDPARAMS*>(in));
    rc = c->GetPrinterDataW(p, out);
    break;
  }
  case 18:
    rc = c->GetPrinterDataStats(const_cast<GPDPARAMS*>(static_cast<const GPDPARAMS*>(in)));
    break;
  case 19:
    rc = c->GetResolutionGCF(static_cast<Res_2d*>(out));
    break;
  default:
    break;
  }
  if (rc < 0) {
    CoreLogInternalError(rc, __LINE__);
  }
  return rc;
}

namespace {
// Creates the object and hands it out only when its start succeeded; on failure *out is left as it
// was.
template <typename... Args>
int32_t newCapabilities(VPCapabilities** out, Args... args) {
  if (out == nullptr) {
    return kCapErrNoObject;
  }
  int32_t rc = 0;
  auto* c = new VPCapabilities(args..., &rc); // the collection's operator new answers null on failure
  if (c == nullptr) {
    CoreLogInternalError(kCapErrNoObject, __LINE__);
    return kCapErrNoObject;
  }
  if (rc < 0) {
    // The constructor cannot return an error, so an object that did not start properly is
    // destroyed here and only its code goes back to the caller.
    delete c;
    return rc;
  }
  *out = c;
  return rc;
}
} // namespace

// Takes the names and the capability file from the given settings object. The caller owns the
// result and gives it back through VPCapFreePtr.
VEL_EXPORT int32_t VPCapGetPtr2(VPCapabilities** out, PerPrinter* printer) {
  return newCapabilities(out, printer);
}

// Like VPCapGetPtr2, but the constructor opens the printer's settings itself from the two names.
VEL_EXPORT int32_t VPCapGetPtr(VPCapabilities** out, const WCHAR* port, const WCHAR* printer) {
  return newCapabilities(out, port, printer);
}
