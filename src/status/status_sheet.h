// The status program's main window (private to velpanel): a modeless
// property sheet of two link pages and the status page, which holds the
// status dialogs of all printers of the model.
#pragma once

#include "status/button_pages.h"
#include "status/panel_app.h"

#include "compstui/classlib.h"
#include "platform/shell.h"

#include <memory>
#include <string>
#include <vector>

namespace velpanel {

struct PrinterContext;
class StatusSheet;

// A page of buttons that start functions of velbridge (kinds 0 and 1), or
// the status page's procedure buttons (kind 2, StatusPage).
class ButtonPage : public CPropertyPage {
public:
  ButtonPage(int kind, int32_t model, UINT templateId, UINT icon);
  ~ButtonPage() override;
  void SetPort(std::u16string port) { m_port = std::move(port); }
  const std::u16string& Port() const { return m_port; }

  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;
  void DoDataExchange(CDataExchange* dx) override;

protected:
  // A button of slot 0..6 was pressed; the link pages start velbridge.
  virtual void OnButton(int slot);
  void StartLink(char letter, int32_t number);

  int m_kind;
  int32_t m_model;
  std::u16string m_port;
  ButtonPageLayout m_layout;
  CString m_headers[2];
  CString m_labels[7];
  UINT m_iconId;
  HICON m_icon = nullptr;
  HBITMAP m_banner = nullptr;
  HFONT m_font = nullptr;
};

class StatusPage : public ButtonPage {
public:
  StatusPage(int32_t model, StatusSheet& sheet);
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;

protected:
  void OnButton(int slot) override;

private:
  StatusSheet& m_sheet;
  bool m_activatedOnce = false;
};

class StatusSheet : public CPropertySheet {
public:
  // Creates the window (which registers it in the instance table), reads the
  // settings and enumerates the model's printers. NULL on failure; *report
  // then holds a message-monitor code to show once the instance table is
  // closed again (0 for none).
  static StatusSheet* Create(StatusProgramState& state, MonitorRecord* monitor, int32_t model,
                             const std::u16string& port, DWORD* report);

  HWND Window() const { return m_hWnd; }
  const std::vector<PrinterEntry>& Printers() const { return m_printers; }
  int CurrentPrinter() const { return m_current; }
  HWND CurrentDialog() const;
  PrinterContext* CurrentPrinterContext() const;
  StatusProgramState& State() { return m_state; }
  ~StatusSheet() override;

  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

private:
  StatusSheet(StatusProgramState& state, MonitorRecord* monitor, int32_t model, CString caption);

  bool Enumerate(bool atStart);
  int PrinterOfPort(const std::u16string& port) const;
  void SelectPrinter(int index);
  void SaveCurrentPrinter();
  // The printer "curprinter" names, -1 for none.
  int SavedCurrentPrinter() const;
  bool AnyPrinterBusy() const;
  void Close();
  void JobEnded();
  void Show(int command);
  void HandOff();
  void RunAction(int32_t action, LPARAM from);
  void FinishAction();
  void DevicesChanged();
  void Sized(WPARAM kind);
  void SavePosition();
  bool Snapshot(int printer);
  // Closes the status page's port list (before the window moves).
  void CloseComboList();
  // Dropped files print one per tick of timer 1 while the current port is free.
  void DroppedFiles(HDROP drop);
  void DropStep();
  void DestroyDialogs();
  int ChoosePrinter(int32_t action);

  StatusProgramState& m_state;
  MonitorRecord* m_monitor;
  int32_t m_model;
  ButtonPage m_links;
  ButtonPage m_help;
  StatusPage m_status;
  std::vector<PrinterEntry> m_printers;
  std::vector<std::unique_ptr<PrinterContext>> m_contexts;
  int m_current = -1;
  int m_pendingHandOffs = 0;
  int m_handOffs = 0;
  int32_t m_lastAction = -1;
  bool m_procedureRunning = false;
  PrinterContext* m_procedurePrinter = nullptr;
  UINT_PTR m_jobWaitTimer = 0;
  bool m_rebuilding = false; // a devices change is being handled
  HDROP m_drop = nullptr;
  UINT m_dropCount = 0;
  UINT m_nextDrop = 0;
};

// The printer-selection dialog (template 178) for a run-action request:
// the index of the printer chosen, -1 when it was cancelled or closed (or
// the template is missing).
int SelectPrinterDialog(HWND owner, int32_t action, const std::vector<PrinterEntry>& printers, int current);

} // namespace velpanel
