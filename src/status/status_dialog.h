// A printer's status dialog and the record behind it (private to velpanel).
//
// One dialog per installed printer of the model. It registers for the
// printer's status traps through the printer core, reads the device state
// when a trap arrives, follows the pages of a job from the encapsulator's
// page notices and tells the main window when a job ends. The main window
// finds a dialog by its record; the printer side finds it through
// "TboxWndHandles".
#pragma once

#include "status/panel_app.h"

#include "core/device_context.h"

#include <string>

class VirtualPrinter;

namespace velpanel {

// The printer core's object of one printer, with the trap bookkeeping.
class PrinterAccess {
public:
  PrinterAccess(const std::u16string& port, const std::u16string& printer, const std::u16string& model,
                bool trapFailOk);
  ~PrinterAccess();
  PrinterAccess(const PrinterAccess&) = delete;
  PrinterAccess& operator=(const PrinterAccess&) = delete;

  bool IsValid() const { return m_printer != nullptr && !m_model.empty() && !m_port.empty(); }
  bool TrapsEnabled() const { return m_trapsEnabled; }
  bool IsNetwork() const { return m_network; }
  int32_t EnableTraps(HWND window, UINT message);
  void DisableTraps(HWND window);
  int32_t FindState(_devstate* state, UINT query);
  int32_t ControlPrinter(DWORD command, DWORD value);
  int32_t SetAlignState(DWORD state);
  // 900 busy, 901 free.
  int32_t IsPortBusy() const;

private:
  VirtualPrinter* m_printer = nullptr;
  bool m_network = false;
  bool m_trapsEnabled = false;
  bool m_trapFailOk = false;
  std::u16string m_model;
  std::u16string m_port;
};

// Procedure states.
enum : int32_t {
  kProcIdle = 0,
  kProcPrinting = 1,
  kProcCleaning = 2,
  kProcTestPage = 3,
  kProcCableTest = 4,
  kProcAlignment = 5,
};

inline constexpr DWORD kStatusNoAnswer = 0x80000000u;
inline constexpr DWORD kPageDoneBits = 0x30000000u;
inline constexpr DWORD kTrapFailureCode = 0x26041A20u;
inline constexpr DWORD kProcedureFailureCode = 0x16041C21u;

// What a printer's record holds (process-local: it has pointers).
struct PrinterContext {
  std::u16string name;
  std::u16string modelName;
  std::u16string port; // the spooler's form, "LPT1:"
  int32_t procedureState = kProcIdle;
  bool inTimer = false;
  bool pollingAllowed = false;
  int32_t serverPages = 0;
  DWORD statusCode = 0;
  bool jobOpen = false;
  _devstate deviceState{};
  BYTE pendingPages = 0;
  int32_t pageNumber = 0;
  int32_t progressStart = 0;
  int32_t progressMaximum = 0;
  int32_t progressValue = 0;
  HWND dialog = 0;
  PrinterAccess* access = nullptr;
  bool busy = false;
  bool deferredClose = false;
  bool deferredActivate = false;
  bool deferredDeactivate = false;
  int bitmapFrame = 0;
  bool shown = false;
  bool minimized = false;
  MonitorRecord* monitor = nullptr; // the dialog's own: printer name + " - " + port
};

// What a model's status dialog shows (ids of velaux unless said otherwise).
struct ModelPictures {
  int32_t model;
  UINT normalIcon;
  UINT errorIcon;
  bool animated;
  BYTE errorBitmap; // message-monitor bitmap index
  BYTE idleBitmap;
  UINT frameBase;   // progress frame n is frameBase + n - 1
};
// NULL for a model without a record.
const ModelPictures* FindModelPictures(int32_t model);

class StatusDialogs {
public:
  // Creates the dialog of the record from template 163 (185 while
  // "showstatus" is 0) as a child of `parent` (the status page; 0 for none),
  // telling `sheet` of job ends, and records it in "TboxWndHandles". False
  // when the window cannot be made.
  static bool Create(PrinterContext& context, HWND sheet, HWND parent, StatusProgramState& state,
                     MonitorRecord* monitor);
  // Destroys the dialog, its record in "TboxWndHandles" becomes 0.
  static void Destroy(PrinterContext& context);
  // The message-monitor string id of the record's status text.
  static UINT StatusTextId(const PrinterContext& context);
  // The status text as the dialog shows it ("%d" filled with the page).
  static std::u16string StatusText(const PrinterContext& context);
  // The progress in percent (0..100), -1 when there is no bar.
  static int ProgressPercent(const PrinterContext& context);
};

// Queries a status dialog answers to UM_TBOX_QUERY.
enum DialogQuery : WPARAM {
  kQueryProcedureState = 20,
  kQueryPageNumber = 21,
  kQueryStatusCode = 22,
  kQueryPollingAllowed = 23,
  kQueryPendingPages = 24,
  kQueryBitmapFrame = 25,
  kQueryProgressPercent = 26,
  kQueryCancelEnabled = 27,
  kQueryServerPages = 28,
};

} // namespace velpanel
