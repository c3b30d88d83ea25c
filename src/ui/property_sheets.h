// The sheet objects behind the property-sheet callbacks: the document sheet
// keeps the working devmode and the page records between the common UI's
// INIT and DESTROY, the device sheet the printer's capabilities.
#pragma once

#include "printer_settings/ntdevmode.h"
#include "ui/velsheets.h"

#include <memory>

class PerPrinter;
class VPCapabilities;

class CCommonPropertySheet {
public:
  explicit CCommonPropertySheet(PROPSHEETUI_INFO* info) : m_info(info) {}
  virtual ~CCommonPropertySheet() = default;
  CCommonPropertySheet(const CCommonPropertySheet&) = delete;
  CCommonPropertySheet& operator=(const CCommonPropertySheet&) = delete;

  virtual int SetResult(int storeAsDefault) = 0;
  virtual void GetNTDevmode(NTDEVMODE** out) = 0;

protected:
  PROPSHEETUI_INFO* m_info;
};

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
