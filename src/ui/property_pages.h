// The pages of the document sheet (Setup, Features, Color, Services), the
// device sheet's About page, and the option and custom-paper dialogs; their
// templates, icons and strings come from velres.
#pragma once

#include "compstui/classlib.h"
#include "core/capability_records.h"
#include "ui/velsheets.h"

#include <array>
#include <string>

class VPCapabilities;

namespace vel::ui {

// velres as the class library's resource module, loaded once; null when it
// cannot be loaded.
HINSTANCE uiResources();
// A string of velres.
std::u16string resourceString(UINT id);

// DM_NOPERMISSION: the caller may not change the settings.
inline constexpr DWORD kNoPermission = DM_NOPERMISSION;

} // namespace vel::ui

// The base of every page: its PSPINFO (from WM_INITDIALOG), the sheet's mode
// flags (disabled without permission), Help through the link program.
class C_QMUIPropPage : public CPropertyPage {
public:
  C_QMUIPropPage(UINT templateId, DWORD modeFlags, DWORD modelId, int helpTopic)
      : CPropertyPage(templateId), m_modeFlags(modeFlags), m_modelId(modelId), m_helpTopic(helpTopic) {}
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL OnApply() override;
  // Moves the dialog focus to a control and clicks it.
  void SelectDlgButton(int id);
  virtual void OnDefault() {}
  virtual void OnHelp();

protected:
  DWORD m_modeFlags;
  DWORD m_modelId;
  int m_helpTopic;
};

class C_SetupPage : public C_QMUIPropPage {
public:
  C_SetupPage(DWORD modeFlags, VPCapabilities* capabilities, SETUPUI& setup, CUSTOMUI& custom, DWORD modelId);
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnApply() override;
  void OnDefault() override;

  // List positions and UI paper indices, both ways (-1: none).
  int ConvertPaperListBoxToResourceID(int position) const;
  int ConvertResourceIDToPaperListBox(int uiPaper) const;
  int ConvertPaperTypeBoxToResourceID(int position) const;
  int ConvertResourceIDToPaperTypeBox(int media) const;

private:
  void SetupConversion();
  void PTSetupConversion();
  void FillPaperSizeBox(WORD width, WORD length, SHORT units);
  void EmptyPaperSizeBox();
  void FillPaperTypeBox();
  void ChangeMediaSize(bool askCustom);
  void UpdatePrintQuality(bool mediaChanged);
  void OnChangeMediaLst();

  VPCapabilities* m_capabilities;
  SETUPUI& m_setup;
  CUSTOMUI& m_custom;
  std::array<int, 64> m_positionToPaper{};
  std::array<int, 64> m_paperToPosition{};
  std::array<int, 8> m_positionToMedia{};
  std::array<int, 8> m_mediaToPosition{};
  int m_papers = 0;
  int m_mediaCount = 0;
  int m_quality = 1;  // radio index: 0 presentation, 1 normal, 2 draft
  int m_banner = 0;   // radio index: 0 cut sheet, 1 banner
  int m_paperPosition = 0;
  int m_mediaPosition = 0;
  int m_lastMedia = -1;
};

class C_Features : public C_QMUIPropPage {
public:
  C_Features(DWORD modeFlags, DWORD modelId, PAPERUI& paper);
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnApply() override;
  void OnDefault() override;
  bool HasMirror() const;
  bool HasModelOption() const;

private:
  PAPERUI& m_paper;
  PAPERUI m_values;
};

class C_ColorPage : public C_QMUIPropPage {
public:
  C_ColorPage(DWORD modeFlags, DWORD modelId, COLORUI& colour);
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnApply() override;
  void OnDefault() override;

private:
  COLORUI& m_colour;
  int m_mode = 0;
  int m_grey = 0;
  int m_further = 0;
};

class C_ServicePage : public C_QMUIPropPage {
public:
  C_ServicePage(DWORD modelId, std::u16string port);
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
  std::u16string m_port;
};

class C_AboutPage : public C_QMUIPropPage {
public:
  explicit C_AboutPage(DWORD modelId);
  BOOL OnInitDialog() override;
};

// The slider dialogs (grayscale and colour printing).
class C_SliderOptions : public CDialog {
public:
  C_SliderOptions(UINT templateId, DWORD modeFlags, DWORD modelId, int helpTopic, COLORUI& colour);
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;

private:
  DWORD m_modeFlags;
  DWORD m_modelId;
  int m_helpTopic;
  COLORUI& m_colour;
};
class C_GrayOptions : public C_SliderOptions {
public:
  C_GrayOptions(DWORD modeFlags, DWORD modelId, COLORUI& colour);
};
class C_ColorOptions : public C_SliderOptions {
public:
  C_ColorOptions(DWORD modeFlags, DWORD modelId, COLORUI& colour);
};

class C_CustomPaper : public CDialog {
public:
  C_CustomPaper(VPCapabilities* capabilities, DWORD modelId, CUSTOMUI& custom);
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;

private:
  VPCapabilities* m_capabilities;
  DWORD m_modelId;
  CUSTOMUI& m_custom;
};
