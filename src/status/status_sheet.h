// The status program's main window (private to velpanel).
#pragma once

#include "status/panel_app.h"

#include <memory>
#include <string>
#include <vector>

namespace velpanel {

struct PrinterContext;

class StatusSheet {
public:
  // Creates the window (which registers it in the instance table), reads the
  // settings and enumerates the model's printers. NULL on failure; *report
  // then holds a message-monitor code to show once the instance table is
  // closed again (0 for none).
  static StatusSheet* Create(StatusProgramState& state, MonitorRecord* monitor, int32_t model,
                             const std::u16string& port, DWORD* report);

  HWND Window() const { return m_window; }
  const std::vector<PrinterEntry>& Printers() const { return m_printers; }
  int CurrentPrinter() const { return m_current; }
  ~StatusSheet();

private:
  StatusSheet(StatusProgramState& state, MonitorRecord* monitor, int32_t model);
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

  int PrinterOfPort(const std::u16string& port) const;
  void SelectPrinter(int index);
  void SaveCurrentPrinter();
  bool AnyPrinterBusy() const;
  void Close();
  void JobEnded();
  void Show(int command);
  void HandOff();
  void RunAction(int32_t action, LPARAM from);
  void SavePosition();

  StatusProgramState& m_state;
  MonitorRecord* m_monitor;
  int32_t m_model;
  HWND m_window = 0;
  std::vector<PrinterEntry> m_printers;
  std::vector<std::unique_ptr<PrinterContext>> m_contexts;
  void DestroyDialogs();
  HWND CurrentDialog() const;
  int m_current = -1;
  int m_pendingHandOffs = 0;
  int m_handOffs = 0;
  int32_t m_lastAction = -1;
  bool m_procedureRunning = false;
};

} // namespace velpanel
