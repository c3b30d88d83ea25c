// The document and device sheet objects.
#include "property_sheets.h"

#include "property_pages.h"

#include "core/vp_capabilities.h"
#include "platform/module.h"
#include "printer_settings/per_printer.h"

#include <array>
#include <cstring>

namespace {

// A devmode handed in by a caller is read inside its own declared size.
bool isWholeDriverDevMode(const DEVMODEW* dm) {
  // The order matters: both size fields must match before ValidDevMode reads the block as an
  // NTDEVMODE, since a shorter block would be read past its end. Null is rejected first.
  return dm != nullptr && dm->dmSize == kNtPublicSize && dm->dmDriverExtra == kNtPrivateSize &&
         ValidDevMode(reinterpret_cast<const NTDEVMODE*>(dm));
}

} // namespace

CCommonPropertySheet::CCommonPropertySheet(PROPSHEETUI_INFO* info) : m_info(info) {}
CCommonPropertySheet::~CCommonPropertySheet() = default;

BOOL AddPageToCommonPropertySheet(PROPSHEETUI_INFO* info, PROPSHEETPAGEW* page) {
  return info != nullptr && info->pfnComPropSheet != nullptr &&
         info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(page), 0) != 0;
}

// The sheet is given the address of m_psp inside the page, so an accepted page must stay alive in
// m_pages. A refused page is destroyed on return.
void CCommonPropertySheet::AddPage(std::unique_ptr<CPropertyPage> page) {
  if (AddPageToCommonPropertySheet(m_info, &page->m_psp)) {
    m_pages.push_back(std::move(page));
  }
}

// Capabilities are optional here: if they cannot be obtained, the About page is still added with
// the model id left as it was. Without velres the sheet has no page.
CNativeDevicePropertiesCPS::CNativeDevicePropertiesCPS(PROPSHEETUI_INFO* info, DEVICEPROPERTYHEADER* header)
    : CCommonPropertySheet(info) {
  HANDLE printerHandle = header->hPrinter;
  PerPrinterErr err = 0;
  PerPrinter printer(&err, printerHandle);
  if (VPCapGetPtr2(&m_capabilities, &printer) == 0 && m_capabilities != nullptr) {
    VPGetCapabilities(m_capabilities, 10, nullptr, &m_modelId);
  }
  if (vel::ui::uiResources() != nullptr) {
    AddPage(std::make_unique<C_AboutPage>(m_modelId));
  }
}

CNativeDevicePropertiesCPS::~CNativeDevicePropertiesCPS() {
  if (m_capabilities != nullptr) {
    VPCapFreePtr(m_capabilities);
  }
}

C_DocPropCPS::C_DocPropCPS(PROPSHEETUI_INFO* info, DOCUMENTPROPERTYHEADER* header)
    : CCommonPropertySheet(info), m_header(header) {
  PerPrinterErr err = 0;
  PerPrinter printer(&err, u"", header->pszPrinterName != nullptr ? header->pszPrinterName : u"");
  // The caller's devmode counts only together with DM_PROMPT. If its sizes or contents do not fit,
  // the driver defaults replace it, not the stored user default.
  if (header->pdmIn != nullptr && (header->fMode & DM_PROMPT) != 0) {
    if (isWholeDriverDevMode(header->pdmIn)) {
      std::memcpy(&m_devmode, header->pdmIn, sizeof m_devmode);
    } else {
      std::array<WCHAR, 257> name{};
      printer.GetStr(PerPrinterPrinterName, name.data(), WORD(name.size()));
      SetDefaultDevMode(&m_devmode, name.data(), 0);
    }
  } else {
    WORD got = 0;
    // A failed read or an invalid stored record falls back to the defaults for the printer's name.
    if (printer.GetBytes(PerPrinterDevMode, &m_devmode, WORD(sizeof m_devmode), &got) != PerPrinterOk ||
        !ValidDevMode(&m_devmode)) {
      std::array<WCHAR, 257> name{};
      printer.GetStr(PerPrinterPrinterName, name.data(), WORD(name.size()));
      SetDefaultDevMode(&m_devmode, name.data(), 0);
    }
  }
  // Fills the UI values before the pages are built, because the pages hold references to these
  // members and edit them in place.
  NTDMToUIValues(&m_devmode, &m_setup, &m_paper, nullptr, &m_colour, &m_custom, nullptr);
  if (VPCapGetPtr2(&m_capabilities, &printer) == 0 && m_capabilities != nullptr) {
    VPGetCapabilities(m_capabilities, 10, nullptr, &m_modelId);
  }
  if (vel::ui::uiResources() == nullptr) {
    return;
  }
  // The mode flags carry DM_NOPERMISSION to the pages, which disable themselves by it.
  const DWORD mode = header->fMode;
  std::array<WCHAR, 128> port{};
  printer.GetStr(PerPrinterPortName, port.data(), WORD(port.size()));
  AddPage(std::make_unique<C_SetupPage>(mode, m_capabilities, m_setup, m_custom, m_modelId));
  AddPage(std::make_unique<C_Features>(mode, m_modelId, m_paper));
  AddPage(std::make_unique<C_ColorPage>(mode, m_modelId, m_colour));
  AddPage(std::make_unique<C_ServicePage>(m_modelId, port.data()));
}

C_DocPropCPS::~C_DocPropCPS() {
  // Storing waits until the object is destroyed, so the header and its printer handle must still
  // be valid then. SetResult must have run first, as it sets the flag and brings m_devmode up to
  // date.
  if (m_storeAsDefault != 0 && m_header != nullptr) {
    HANDLE printerHandle = m_header->hPrinter;
    PerPrinterErr err = 0;
    PerPrinter printer(&err, printerHandle);
    printer.SetBytes(PerPrinterDevMode, &m_devmode, WORD(sizeof m_devmode));
  }
  if (m_capabilities != nullptr) {
    VPCapFreePtr(m_capabilities);
  }
}

// Folds the values edited by the pages back into m_devmode. The store flag is only ever set here:
// a later call with 0 does not withdraw an earlier request.
int C_DocPropCPS::SetResult(int storeAsDefault) {
  if (storeAsDefault != 0) {
    m_storeAsDefault = 1;
  }
  NTDMFromUIValues(&m_devmode, &m_setup, &m_paper, nullptr, &m_colour, &m_custom, nullptr);
  return 1;
}

LONG CallCommonPropSheetUI(HWND window, PFNPROPSHEETUI callback, LPARAM parameter, DWORD* result) {
  HMODULE ui = LoadLibraryW(u"compstui.DLL");
  if (ui == nullptr) {
    return -1;
  }
  auto run = reinterpret_cast<PFNCOMMONPROPERTYSHEETUIW>(GetProcAddress(ui, kCommonPropertySheetUIName));
  // The library must stay loaded until the sheet has closed. A missing export gives -1, the same
  // as a failed load, and result is then left unwritten.
  const LONG rc = run != nullptr ? run(window, callback, parameter, result) : -1;
  FreeLibrary(ui);
  return rc;
}
