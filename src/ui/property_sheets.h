// The sheet objects behind the property-sheet callbacks: the document sheet
// keeps the working devmode and the page records between the common UI's
// INIT and DESTROY, the device sheet the printer's capabilities.
#pragma once

#include "printer_settings/ntdevmode.h"
#include "ui/velsheets.h"

#include <memory>
#include <vector>

class CPropertyPage;

class PerPrinter;
class VPCapabilities;

class CCommonPropertySheet {
public:
  explicit CCommonPropertySheet(PROPSHEETUI_INFO* info);
  virtual ~CCommonPropertySheet();
  CCommonPropertySheet(const CCommonPropertySheet&) = delete;
  CCommonPropertySheet& operator=(const CCommonPropertySheet&) = delete;

  virtual int SetResult(int storeAsDefault) = 0;
  virtual void GetNTDevmode(NTDEVMODE** out) = 0;
  // Hands a page to the common UI; the sheet keeps it until it goes.
  void AddPage(std::unique_ptr<CPropertyPage> page);
  size_t PageCount() const { return m_pages.size(); }

protected:
  PROPSHEETUI_INFO* m_info;
  std::vector<std::unique_ptr<CPropertyPage>> m_pages;
};

// The common UI's page function; TRUE when it took the page.
BOOL AddPageToCommonPropertySheet(PROPSHEETUI_INFO* info, PROPSHEETPAGEW* page);

class CNativeDevicePropertiesCPS : public CCommonPropertySheet {
public:
  CNativeDevicePropertiesCPS(PROPSHEETUI_INFO* info, DEVICEPROPERTYHEADER* header);
  ~CNativeDevicePropertiesCPS() override;
  int SetResult(int) override { return 1; }
  void GetNTDevmode(NTDEVMODE**) override {}
  DWORD ModelId() const { return m_modelId; }

private:
  VPCapabilities* m_capabilities = nullptr;
  DWORD m_modelId = 0;
};

class C_DocPropCPS : public CCommonPropertySheet {
public:
  C_DocPropCPS(PROPSHEETUI_INFO* info, DOCUMENTPROPERTYHEADER* header);
  ~C_DocPropCPS() override;
  int SetResult(int storeAsDefault) override;
  void GetNTDevmode(NTDEVMODE** out) override { *out = &m_devmode; }

  COLORUI& Colour() { return m_colour; }
  SETUPUI& Setup() { return m_setup; }
  CUSTOMUI& Custom() { return m_custom; }
  PAPERUI& Paper() { return m_paper; }
  DWORD ModelId() const { return m_modelId; }

private:
  COLORUI m_colour{};
  SETUPUI m_setup{};
  CUSTOMUI m_custom{};
  PAPERUI m_paper{};
  NTDEVMODE m_devmode{};
  DOCUMENTPROPERTYHEADER* m_header;
  int m_storeAsDefault = 0;
  VPCapabilities* m_capabilities = nullptr;
  DWORD m_modelId = 0;
};

// Runs the common property-sheet UI ("compstui.DLL") with the callback; its
// result, or -1 when the library or its entry is missing.
LONG CallCommonPropSheetUI(HWND window, PFNPROPSHEETUI callback, LPARAM parameter, DWORD* result);
