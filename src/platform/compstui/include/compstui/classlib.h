// A small class library in the manner of the one the driver's pages were
// written with: an application object naming the resource module, modal
// dialogs and property pages as classes with virtual handlers, and dialog
// data exchange between members and controls.
#pragma once

#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/printer_ui.h"
#include "platform/window.h"

#include <string>
#include <vector>

// The module dialogs, strings and icons are loaded from.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);

class CWinApp {
public:
  virtual ~CWinApp() = default;
  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }
};

using CString = std::u16string;

class CDataExchange {
public:
  CDataExchange(HWND dialog, bool save) : m_dialog(dialog), m_bSaveAndValidate(save) {}
  HWND m_dialog;
  bool m_bSaveAndValidate;
};

// Check box: 0/1. Radio group: the index, in template order, of the checked
// button of the group that starts at `firstId` (-1 none). Edit: a number or
// a text. Combo box: the selected index. Slider (trackbar): its position.
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Radio(CDataExchange* dx, int firstId, int& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_Slider(CDataExchange* dx, int id, int& position);

class CDialog {
public:
  explicit CDialog(UINT templateId, HWND parent = 0) : m_templateId(templateId), m_parent(parent) {}
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog from the resource module; IDOK, IDCANCEL or -1.
  INT_PTR DoModal();
  BOOL UpdateData(BOOL save = TRUE);
  HWND GetSafeHwnd() const { return m_hWnd; }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  UINT TemplateId() const { return m_templateId; }

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  // WM_COMMAND: TRUE when handled (IDOK and IDCANCEL by default).
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // Other messages: true and the result when handled.
  virtual bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result);
  virtual void DoDataExchange(CDataExchange*) {}

  static INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);

protected:
  // The dialog behind a window (DWLP_USER).
  static CDialog* FromHandle(HWND dialog);
  INT_PTR Dispatch(UINT msg, WPARAM wParam, LPARAM lParam);

  UINT m_templateId;
  HWND m_parent;
  HWND m_hWnd = 0;
};

class CPropertyPage : public CDialog {
public:
  explicit CPropertyPage(UINT templateId);
  // The page record to hand to a sheet: the template of the resource module
  // and this page's procedure; lParam is the page.
  PROPSHEETPAGEW m_psp{};

  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  virtual BOOL OnApply() { return TRUE; }
  virtual void OnReset() {}

  static INT_PTR PageProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);

protected:
  // The common UI's information of the shown page (behind its copy of the
  // page record); zero when the page was not shown by it.
  PSPINFO m_pspInfo{};
};

// A modeless sheet of pages as a program's main window (on the common
// property-sheet UI's modeless sheets: a program that uses it links
// compstui). The pages must outlive the window.
class CPropertySheet {
public:
  explicit CPropertySheet(CString caption) : m_caption(std::move(caption)) {}
  virtual ~CPropertySheet();
  CPropertySheet(const CPropertySheet&) = delete;
  CPropertySheet& operator=(const CPropertySheet&) = delete;

  void AddPage(CPropertyPage* page) { m_pages.push_back(page); }
  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  CPropertyPage* GetPage(int index) const { return m_pages.at(static_cast<size_t>(index)); }
  // Creates the window with its pages (page 0 shown); FALSE when it cannot
  // be made or OnMessage refused WM_INITDIALOG by destroying it.
  BOOL Create(HWND parent, DWORD style);
  HWND GetSafeHwnd() const { return m_hWnd; }
  // The page shown, -1 for none.
  int GetActiveIndex() const;
  BOOL SetActivePage(int index);

  // Every message of the window: true and the result when handled.
  // WM_INITDIALOG comes once the pages exist; WM_NCDESTROY last.
  virtual bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result);

protected:
  CString m_caption;
  std::vector<CPropertyPage*> m_pages;
  HWND m_hWnd = 0;

private:
  static bool Hook(void* self, HWND sheet, UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result);
};
