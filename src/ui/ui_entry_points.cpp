// The user-interface library's entry points: printer installation, the
// property-sheet callbacks, document properties with and without a sheet,
// document events, devmode conversion, print queries and upgrades.
#include "ui/velsheets.h"

#include "property_sheets.h"

#include "base/settings_store.h"
#include "core/capability_records.h"
#include "core/vp_capabilities.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/message_box.h"
#include "platform/spooler.h"
#include "platform/win_error.h"
#include "printer_settings/ntdevmode.h"
#include "printer_settings/per_printer.h"

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Set by VelDllMain on process attach and cleared on detach; fillInfoHeader hands it to the
// sheets' header and velsheetsModule gives it to callers elsewhere, both reading null outside that
// span.
HINSTANCE g_module = nullptr;

constexpr const WCHAR* kSpoolerSide = u"velspool.DLL";
// Limit for the model name and the capability file name: 63 characters and a NUL fill the
// 64-element buffer used for the file name.
constexpr size_t kModelNameChars = 63;

// A printer handle closed at the end of its scope.
class OpenedPrinter {
public:
  // Access 0 passes no defaults at all, so the spooler picks the access itself. A null name or a
  // failed open leaves the handle null, and callers must test get() before using it.
  OpenedPrinter(const WCHAR* name, DWORD access) {
    PRINTER_DEFAULTSW defaults{};
    defaults.DesiredAccess = access;
    if (name == nullptr || !OpenPrinterW(name, &m_handle, access != 0 ? &defaults : nullptr)) {
      m_handle = nullptr;
    }
  }
  ~OpenedPrinter() {
    if (m_handle != nullptr) {
      ClosePrinter(m_handle);
    }
  }
  // A copy would close the same handle twice.
  OpenedPrinter(const OpenedPrinter&) = delete;
  OpenedPrinter& operator=(const OpenedPrinter&) = delete;
  HANDLE get() const { return m_handle; }

private:
  HANDLE m_handle = nullptr;
};

// Level-n printer information in a buffer of its own; empty on failure.
std::vector<BYTE> printerInfo(HANDLE printer, DWORD level) {
  DWORD needed = 0;
  // The first call has no buffer and is expected to fail; it is made for the byte count it leaves
  // in needed. The count covers the strings and devmode behind the structure's pointers too, which
  // lie in the same buffer, so pointers read from the result die with the vector.
  GetPrinterW(printer, level, nullptr, 0, &needed);
  if (needed == 0) {
    return {};
  }
  std::vector<BYTE> info(needed);
  if (!GetPrinterW(printer, level, info.data(), needed, &needed)) {
    return {};
  }
  return info;
}

// Text printer data written without its terminating NUL.
bool setText(HANDLE printer, const WCHAR* name, const std::u16string& value) {
  // The length is in bytes and leaves out the NUL: a name of 63 characters is stored as 126 bytes.
  // Readers must take the length from the spooler, not look for a terminator.
  return SetPrinterDataW(printer, name, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                         DWORD(value.size() * sizeof(WCHAR))) == ERROR_SUCCESS;
}

// Asks for the size with no buffer and ignores the return code: whatever needs at least one byte
// counts as present. A value stored with zero bytes therefore counts as absent and gets written
// again.
bool hasValue(HANDLE printer, const WCHAR* name) {
  DWORD type = 0;
  DWORD needed = 0;
  GetPrinterDataW(printer, name, &type, nullptr, 0, &needed);
  return needed != 0;
}

// Writes the local time, to the second, as text. It runs at each initialise event, so installing
// again replaces the earlier time.
bool createUniquePrinterIdentifier(HANDLE printer) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, while SYSTEMTIME holds the plain year and
  // months from 1: December 2026 becomes 126 and 11. The weekday needs no shift, since both count
  // from Sunday as 0.
  t.tm_year = now.wYear - 1900;
  t.tm_mon = now.wMonth - 1;
  t.tm_mday = now.wDay;
  t.tm_hour = now.wHour;
  t.tm_min = now.wMinute;
  t.tm_sec = now.wSecond;
  t.tm_wday = now.wDayOfWeek;
  char text[64] = {};
  // asctime's form ("Sat Dec 19 09:57:21 2026\n") without its line end.
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &t);
  std::u16string value;
  for (const char* p = text; *p != 0 && value.size() < 256; ++p) {
    value.push_back(char16_t(*p));
  }
  return setText(printer, u"Install Time", value);
}

// Keeps a model name that is already there. *model is filled on the path that derives a new name
// from the driver name; on the other paths it stays empty, and verifyQMCFileNameIsInRegistry then
// returns without writing.
void verifyPrinterModelNameIsInRegistry(HANDLE printer, const WCHAR* printerName, std::u16string* model) {
  if (hasValue(printer, u"Printer Model Name")) {
    return;
  }
  // The caller's handle was opened with administer access; this second one has full access for
  // reading level 2 and writing the value.
  OpenedPrinter all(printerName, PRINTER_ALL_ACCESS);
  if (all.get() == nullptr) {
    return;
  }
  const std::vector<BYTE> info = printerInfo(all.get(), 2);
  if (info.empty()) {
    return;
  }
  const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
  if (p2->pDriverName == nullptr) {
    return;
  }
  std::u16string name;
  // Cuts the driver name at 63 characters, the same limit the file name has.
  for (const WCHAR* c = p2->pDriverName; *c != 0 && name.size() < kModelNameChars; ++c) {
    name.push_back(*c);
  }
  *model = name;
  setText(all.get(), u"Printer Model Name", name);
}

// Looks up the capability file for the model in the cross-instance store and copies it to the
// printer's data. An existing value wins, and a failed lookup writes nothing and is not reported.
void verifyQMCFileNameIsInRegistry(HANDLE printer, const std::u16string& model) {
  if (hasValue(printer, u"QMCFileName") || model.empty()) {
    return;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, model.c_str(), 1, CISTypePanel, u"");
  if (err != 0) {
    return;
  }
  // Zeroed first, so the test of file[0] also turns away a lookup that succeeds without delivering
  // a name.
  std::array<WCHAR, 64> file{};
  if (store.RetrieveStr(u"QMCFileName", file.data(), WORD(file.size())) == CISOk && file[0] != 0) {
    std::u16string value(file.data());
    if (value.size() > kModelNameChars) {
      value.resize(kModelNameChars);
    }
    setText(printer, u"QMCFileName", value);
  }
}

// Keeps a stored default devmode that passes the checks and replaces one that is missing or fails
// them. False means the printer could not be opened, read or written; DrvPrinterEvent carries on
// regardless.
bool checkDevMode(const WCHAR* printerName) {
  OpenedPrinter all(printerName, PRINTER_ALL_ACCESS);
  if (all.get() == nullptr) {
    return false;
  }
  std::vector<BYTE> info = printerInfo(all.get(), 2);
  if (info.empty()) {
    return false;
  }
  auto* p2 = reinterpret_cast<PRINTER_INFO_2W*>(info.data());
  const DEVMODEW* stored = p2->pDevMode;
  // The order matters: the null test comes first, then both sizes, and ValidDevMode last, because
  // it treats the memory as a whole NTDEVMODE. A shorter devmode from another driver is rejected
  // by its sizes before the private part is looked at.
  const bool valid = stored != nullptr && stored->dmSize == kNtPublicSize &&
                     stored->dmDriverExtra == kNtPrivateSize &&
                     ValidDevMode(reinterpret_cast<const NTDEVMODE*>(stored));
  if (valid) {
    return true;
  }
  NTDEVMODE fresh{};
  SetDefaultDevMode(&fresh, printerName, 0);
  // The rest of the level 2 data goes back as it was read, with this one pointer redirected. It
  // points at a local, so SetPrinterW has to run before the function returns.
  p2->pDevMode = &fresh.dmPublic;
  return SetPrinterW(all.get(), 2, info.data(), 0) != FALSE;
}

// Document properties without a sheet. It serves DrvDocumentProperties when no prompt is asked
// for, and the sheet callback when that is called with no info.
LONG simpleDocumentProperties(DOCUMENTPROPERTYHEADER* header) {
  OutputDebugStringA("Entering SimpleDocumentProperties");
  // Set before the size query returns, so the caller finds the size both here and in the return
  // value.
  header->cbOut = DWORD(kNtDevModeSize);
  if (header->fMode == 0 || header->pdmOut == nullptr) {
    OutputDebugStringA("inside DDPS returning sizeof");
    return LONG(kNtDevModeSize);
  }
  PerPrinterErr err = 0;
  HANDLE handle = header->hPrinter;
  // A printer name takes precedence over the handle; the handle is used when there is no name.
  std::unique_ptr<PerPrinter> printer =
      header->pszPrinterName != nullptr ? std::make_unique<PerPrinter>(&err, u"", header->pszPrinterName)
                                        : std::make_unique<PerPrinter>(&err, handle);
  bool filled = false;
  // Modify starts from the stored devmode, or from defaults when that one cannot be read or is
  // invalid, and lays the caller's input over it. The result becomes the printer's stored devmode
  // as well as the output, so a later plain copy returns the merged settings.
  if ((header->fMode & DM_MODIFY) != 0 && header->pdmIn != nullptr) {
    NTDEVMODE local{};
    WORD got = 0;
    if (printer->GetBytes(PerPrinterDevMode, &local, WORD(sizeof local), &got) != PerPrinterOk ||
        !ValidDevMode(&local)) {
      SetDefaultDevMode(&local, header->pszPrinterName != nullptr ? header->pszPrinterName : u"", 0);
    }
    MergeDevMode(&local, header->pdmIn, printer.get());
    printer->SetBytes(PerPrinterDevMode, &local, WORD(sizeof local));
    std::memcpy(header->pdmOut, &local, sizeof local);
    filled = true;
  }
  if ((header->fMode & DM_COPY) != 0 && header->pdmOut != nullptr) {
    OutputDebugStringA("inside DDPS setting default DM");
    // After a merge the output already holds the result, so the stored devmode is fetched just for
    // a copy without modify.
    if (!filled) {
      WORD got = 0;
      printer->GetBytes(PerPrinterDevMode, header->pdmOut, WORD(kNtDevModeSize), &got);
    }
  }
  return 1;
}

// Shared path of the two document-properties entries. A positive result means done or OK, 0 means
// cancelled and a negative one means failure; the callers translate this into their own codes.
LONG commonDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* out,
                              DEVMODEW* in, DWORD mode) {
  DOCUMENTPROPERTYHEADER header{};
  header.cbSize = WORD(sizeof header);
  header.hPrinter = printer;
  header.pszPrinterName = deviceName;
  header.pdmIn = in;
  header.pdmOut = out;
  header.cbOut = 0;
  header.fMode = mode;
  if ((mode & DM_PROMPT) != 0) {
    DWORD result = 0;
    // The header lives on this stack frame and reaches the callback as lParamInit, so it must
    // outlast the whole sheet. result starts at 0, which reads as cancel if nothing sets it.
    if (CallCommonPropSheetUI(window, DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header),
                              &result) < 0) {
      // No common UI to show the sheet: nothing was chosen.
      return -1;
    }
    return LONG(result);
  }
  return simpleDocumentProperties(&header);
}

// The device name of a printer (level 4), or empty.
std::u16string printerNameOf(HANDLE printer) {
  const std::vector<BYTE> info = printerInfo(printer, 4);
  if (info.empty()) {
    return {};
  }
  const auto* p4 = reinterpret_cast<const PRINTER_INFO_4W*>(info.data());
  // Copied into a string because the pointer leads into info, which is freed on return.
  return p4->pPrinterName != nullptr ? std::u16string(p4->pPrinterName) : std::u16string();
}

// The sheets' header: no Apply button, the printer's name as the title,
// our module and the common printer icon.
LONG fillInfoHeader(LPARAM parameter, LPCWSTR title) {
  auto* h = reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(parameter);
  if (h == nullptr) {
    return -1;
  }
  h->Flags = PSUIHDRF_NOAPPLYNOW | PSUIHDRF_PROPTITLE;
  // The pointer is stored, not the text, so the printer name must stay alive while the common UI
  // shows the title.
  h->pTitle = title;
  h->hInst = g_module;
  h->IconID = IDI_CPSUI_PRINTER;
  return 1;
}

// One delete serves both kinds of sheet through the base's virtual destructor. The integer was
// made from a derived pointer and comes back as a base pointer, which relies on the base lying at
// the start of the object. Zeroing UserData makes a second DESTROY harmless, since deleting null
// does nothing.
void destroySheet(PROPSHEETUI_INFO* info) {
  delete reinterpret_cast<CCommonPropertySheet*>(info->UserData);
  info->UserData = 0;
}

} // namespace

HINSTANCE velsheetsModule() { return g_module; }

namespace vel::ui {

// Looks up the paper's geometry in the printer's capabilities and stores it in the devmode's
// private fields, in dots and in millimetres. Once VPCapGetPtr2 has delivered a pointer, each way
// out must release it with VPCapFreePtr.
int32_t SetPrivateDMPageFields(NTDEVMODE* dm, PerPrinter& printer) {
  DEVMODEW& pub = dm->dmPublic;
  const SHORT paper = pub.dmPaperSize;
  VPCapabilities* caps = nullptr;
  int32_t rc = VPCapGetPtr2(&caps, &printer);
  if (rc < 0 || caps == nullptr) {
    return rc < 0 ? rc : -1;
  }
  SHORT query = paper;
  // Banner printing looks up a different paper index: 1 becomes 270 and 9 becomes 271, while other
  // sizes stay as they are. The substitute is used for the query alone, and the devmode keeps the
  // paper the application chose.
  if (dm->Banner == 1) {
    query = paper == 1 ? 270 : paper == 9 ? 271 : paper;
  }
  DWORD bits[2] = {};
  rc = PaperSizeIndextoBitfield(query, bits);
  if (rc < 0) {
    VPCapFreePtr(caps);
    return rc;
  }
  PaperQuery q{bits[0], bits[1], WORD(pub.dmPrintQuality), WORD(pub.dmYResolution),
               WORD(pub.dmOrientation), dm->CustomWidth, dm->CustomLength};
  // Zeroed, so fields the lookup does not fill come out as 0 in the devmode.
  PAPERFORMAT pf{};
  rc = VPGetCapabilities(caps, 3, &q, &pf);
  const int32_t w = int32_t(pf.width), h = int32_t(pf.length);
  const int32_t printableW = w - pf.right - pf.left;
  const int32_t printableH = h - pf.top - pf.bottom;
  dm->PrintableWidth = WORD(printableW);
  dm->PrintableHeight = WORD(printableH);
  // Millimetres only from a resolution in dots (DMRES_ values are negative).
  const int32_t xres = pub.dmPrintQuality, yres = pub.dmYResolution;
  // Dots times 25.4 over the resolution, kept in integers by scaling both sides by ten and cutting
  // off the remainder: 2550 dots at 300 per inch give 2550 * 254 / 3000 = 215 mm.
  dm->PrintableWidthMM = xres > 0 ? WORD(int64_t(printableW) * 254 / (int64_t(xres) * 10)) : 0;
  dm->PrintableHeightMM = yres > 0 ? WORD(int64_t(printableH) * 254 / (int64_t(yres) * 10)) : 0;
  dm->MarginLeft = pf.left;
  dm->MarginTop = pf.top;
  dm->PaperWidth = pf.width;
  dm->PaperLength = pf.length;
  pub.dmPaperSize = paper;
  VPCapFreePtr(caps);
  return rc;
}

// Takes UserModeText from the store's "Common" section, passing 1 as the starting value. The field
// is also 1 when the store reports a negative error.
int32_t SetPrivateDMHackerFields(NTDEVMODE* dm) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  WORD value = 1;
  dm->UserModeText = err >= 0 ? store.RetrieveOrStoreWord(u"UserModeText", value) : 1;
  return 0;
}

} // namespace vel::ui

extern "C" {

VEL_EXPORT BOOL VelDllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
  } else if (reason == DLL_PROCESS_DETACH) {
    g_module = nullptr;
  }
  return TRUE;
}

// Events other than initialise succeed without opening the printer. During initialise, the spooler
// library's name, the install time and the metric flag must be written or the event fails; the
// model name, capability file and devmode steps in between are attempted without checking their
// outcome.
VEL_EXPORT BOOL DrvPrinterEvent(LPWSTR printerName, int event, DWORD, LPARAM) {
  OutputDebugStringA("inside of DrvPrinterEvent");
  if (event != PRINTER_EVENT_INITIALIZE) {
    return TRUE;
  }
  OpenedPrinter printer(printerName, PRINTER_ACCESS_ADMINISTER);
  if (printer.get() == nullptr) {
    return FALSE;
  }
  // Written unconditionally, unlike the model and file names, so a second initialise puts back a
  // value that something else changed.
  if (!setText(printer.get(), u"SPLUserModePrinterDriver", kSpoolerSide)) {
    return FALSE;
  }
  if (!createUniquePrinterIdentifier(printer.get())) {
    return FALSE;
  }
  // Carries the name from the first step to the second, so these two calls must stay in this
  // order.
  std::u16string model;
  verifyPrinterModelNameIsInRegistry(printer.get(), printerName, &model);
  verifyQMCFileNameIsInRegistry(printer.get(), model);
  checkDevMode(printerName);
  const DWORD metric = IsMetricCountry() ? 1 : 0;
  return SetPrinterDataW(printer.get(), u"MetricSystem", REG_BINARY, reinterpret_cast<const BYTE*>(&metric),
                         sizeof metric) == ERROR_SUCCESS;
}

// Without info, parameter is the document header itself and no sheet is involved. With info, the
// header comes from lParamInit, and what parameter points to depends on the reason: the title
// header or the SETRESULT_INFO.
VEL_EXPORT LONG DrvDocumentPropertySheets(PROPSHEETUI_INFO* info, LPARAM parameter) {
  OutputDebugStringA("inside of DrvDocumentPropertySheets");
  if (info == nullptr) {
    auto* header = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(parameter);
    return header != nullptr ? simpleDocumentProperties(header) : -1;
  }
  auto* header = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(info->lParamInit);
  if (header == nullptr) {
    return -1;
  }
  switch (info->Reason) {
  case PROPSHEETUI_REASON_INIT:
    // UserData owns the sheet from here until destroySheet deletes it; SET_RESULT finds it there
    // in between.
    info->UserData = reinterpret_cast<ULONG_PTR>(new C_DocPropCPS(info, header));
    info->Result = 0;
    return 1;
  case PROPSHEETUI_REASON_GET_INFO_HEADER:
    return fillInfoHeader(parameter, header->pszPrinterName);
  case PROPSHEETUI_REASON_DESTROY:
    destroySheet(info);
    return 1;
  case PROPSHEETUI_REASON_SET_RESULT: {
    auto* result = reinterpret_cast<SETRESULT_INFO*>(parameter);
    auto* sheet = reinterpret_cast<CCommonPropertySheet*>(info->UserData);
    if (result == nullptr || sheet == nullptr) {
      return -1;
    }
    sheet->SetResult((header->fMode & DM_USER_DEFAULT) != 0 ? 1 : 0);
    if (result->Result == CPSUI_OK && (header->fMode & (DM_UPDATE | DM_COPY)) != 0) {
      NTDEVMODE* working = nullptr;
      sheet->GetNTDevmode(&working);
      // The caller's buffer changes only on OK, with DM_COPY set and a buffer present. The working
      // devmode is a member of the sheet, so it has to be copied here, before DESTROY deletes it.
      if (working != nullptr && header->pdmOut != nullptr && (header->fMode & DM_COPY) != 0) {
        std::memcpy(header->pdmOut, working, kNtDevModeSize);
      }
    }
    // Travels back through the common UI to commonDocumentProperties as its result.
    info->Result = ULONG_PTR(result->Result);
    return 1;
  }
  default:
    return -1;
  }
}

// Follows the same protocol as the document callback, but a null info is refused because the
// device sheet has no form without a window.
VEL_EXPORT LONG DrvDevicePropertySheets(PROPSHEETUI_INFO* info, LPARAM parameter) {
  OutputDebugStringA("inside of DrvDevicePropertySheets");
  if (info == nullptr) {
    return -1;
  }
  auto* header = reinterpret_cast<DEVICEPROPERTYHEADER*>(info->lParamInit);
  if (header == nullptr) {
    return -1;
  }
  switch (info->Reason) {
  case PROPSHEETUI_REASON_INIT:
    info->UserData = reinterpret_cast<ULONG_PTR>(new CNativeDevicePropertiesCPS(info, header));
    info->Result = 0;
    return 1;
  case PROPSHEETUI_REASON_GET_INFO_HEADER:
    return fillInfoHeader(parameter, header->pszPrinterName);
  case PROPSHEETUI_REASON_DESTROY:
    destroySheet(info);
    return 1;
  // The device sheet has no devmode to hand back, so the Result of 0 set at INIT stays.
  case PROPSHEETUI_REASON_SET_RESULT:
    return 1;
  default:
    return -1;
  }
}

VEL_EXPORT LONG DrvDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* out,
                                      DEVMODEW* in, DWORD mode) {
  // Size queries are answered here because the translation below would turn a positive size such
  // as 1312 into IDOK.
  if (mode == 0 || out == nullptr) {
    return LONG(kNtDevModeSize);
  }
  const LONG rc = commonDocumentProperties(window, printer, deviceName, out, in, mode);
  // 1 becomes IDOK, 0 becomes IDCANCEL, and a negative failure passes through unchanged.
  if (rc > 0) {
    return IDOK;
  }
  return rc == 0 ? IDCANCEL : rc;
}

VEL_EXPORT LONG DrvAdvancedDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName,
                                              DEVMODEW* out, DEVMODEW* in) {
  OutputDebugStringA("Inside DrvAdvanceDocumentProperties");
  if (out == nullptr) {
    return LONG(kNtDevModeSize);
  }
  // The prompt is always shown here. FALSE covers both a cancelled sheet and a common UI that
  // could not be loaded.
  return commonDocumentProperties(window, printer, deviceName, out, in, DM_PROMPT | DM_COPY | DM_ADVANCED) > 0
             ? TRUE
             : FALSE;
}

VEL_EXPORT BOOL PrinterProperties(HWND, HANDLE) {
  OutputDebugStringA("inside of PrinterProperties");
  return TRUE;
}

// The PRE events allocate a merged devmode and hand it out through output; the matching POST event
// gets it back and frees it. Events not handled here report success and touch nothing.
VEL_EXPORT int DrvDocumentEvent(HANDLE printer, HDC, int event, ULONG inputSize, void* input, ULONG,
                                void* output) {
  switch (event) {
  case DOCUMENTEVENT_CREATEDCPRE:
  case DOCUMENTEVENT_RESETDCPRE: {
    if (input == nullptr || output == nullptr) {
      return DOCUMENTEVENT_FAILURE;
    }
    const DEVMODEW* application = nullptr;
    if (event == DOCUMENTEVENT_CREATEDCPRE) {
      // A size of 0 is let through as unstated; a stated size must cover the whole CREATEDCDATA
      // before pdm is read.
      if (inputSize != 0 && inputSize < sizeof(CREATEDCDATA)) {
        return DOCUMENTEVENT_FAILURE;
      }
      application = static_cast<const CREATEDCDATA*>(input)->pdm;
    } else {
      // A reset passes a pointer to the devmode pointer, where a create passes a structure that
      // contains it.
      application = *static_cast<DEVMODEW* const*>(input);
    }
    HANDLE handle = printer;
    PerPrinterErr err = 0;
    PerPrinter perPrinter(&err, handle);
    if (err < 0) {
      return DOCUMENTEVENT_FAILURE;
    }
    // LocalAlloc must stay paired with the LocalFree in the POST case. Until the block is stored
    // in output it belongs to this function, so the failed merge below frees it.
    auto* block = static_cast<NTDEVMODE*>(LocalAlloc(LPTR, kNtDevModeSize));
    if (block == nullptr) {
      return DOCUMENTEVENT_FAILURE;
    }
    WORD got = 0;
    perPrinter.GetBytes(PerPrinterDevMode, block, WORD(kNtDevModeSize), &got);
    if (!MergeDevMode(block, application, &perPrinter)) {
      LocalFree(block);
      return DOCUMENTEVENT_FAILURE;
    }
    // Runs after the merge because the geometry depends on the paper, orientation and resolution
    // the application asked for. A failed lookup does not stop the event: the block is handed out
    // all the same.
    vel::ui::SetPrivateDMPageFields(block, perPrinter);
    vel::ui::SetPrivateDMHackerFields(block);
    *static_cast<NTDEVMODE**>(output) = block;
    return DOCUMENTEVENT_SUCCESS;
  }
  case DOCUMENTEVENT_CREATEDCPOST:
  case DOCUMENTEVENT_RESETDCPOST: {
    if (input != nullptr) {
      auto* handed = *static_cast<NTDEVMODE* const*>(input);
      // A null pointer, or a block that does not pass as one of our devmodes, is left alone and
      // the event still succeeds.
      if (handed != nullptr && ValidDevMode(handed)) {
        LocalFree(handed);
      }
    }
    return DOCUMENTEVENT_SUCCESS;
  }
  default:
    return DOCUMENTEVENT_SUCCESS;
  }
}

VEL_EXPORT BOOL DrvConvertDevMode(LPWSTR printerName, DEVMODEW* in, DEVMODEW* out, LONG* size, DWORD mode) {
  OpenedPrinter printer(printerName, 0);
  if (printer.get() == nullptr) {
    return FALSE;
  }
  // The name is read back from the opened printer, and the defaults below are built for that name
  // rather than the one passed in.
  const std::u16string name = printerNameOf(printer.get());
  const DriverVersionRecord version{kNtDriverVersion, kNtPrivateSize, kNtDriverVersion, kNtPrivateSize};
  const int rc = CommonDrvConvertDevmode(name.c_str(), in, out, size, mode, &version);
  // The common conversion may leave the driver default to us. The buffer must then hold a full
  // devmode, and *size is set to the bytes in use, 1312 for ours.
  if (rc == CDM_RESULT_NOT_HANDLED && mode == CDM_DRIVER_DEFAULT) {
    if (out == nullptr || size == nullptr || *size < LONG(kNtDevModeSize)) {
      return FALSE;
    }
    SetDefaultDevMode(reinterpret_cast<NTDEVMODE*>(out), name.c_str(), 0);
    *size = LONG(out->dmSize) + LONG(out->dmDriverExtra);
    return TRUE;
  }
  return rc != 0;
}

// Accepts a job when its devmode has our public and private sizes and passes validation; the sizes
// are compared first so that a shorter devmode is not read as ours. A null info is accepted too.
VEL_EXPORT BOOL DevQueryPrintEx(DEVQUERYPRINT_INFO* info) {
  if (info == nullptr) {
    return TRUE;
  }
  const DEVMODEW* dm = info->pDevMode;
  return dm != nullptr && dm->dmSize == kNtPublicSize && dm->dmDriverExtra == kNtPrivateSize &&
         ValidDevMode(reinterpret_cast<const NTDEVMODE*>(dm));
}

// Takes level 1 alone, and its answer tells whether the named printer could be opened with full
// access.
VEL_EXPORT BOOL DrvUpgradePrinter(DWORD level, BYTE* info) {
  OutputDebugStringA("inside of DrvUpgradePrinter");
  if (level != 1 || info == nullptr) {
    return FALSE;
  }
  const auto* upgrade = reinterpret_cast<const DRIVER_UPGRADE_INFO_1*>(info);
  OpenedPrinter printer(upgrade->pPrinterName, PRINTER_ALL_ACCESS);
  return printer.get() != nullptr;
}

} // extern "C"
