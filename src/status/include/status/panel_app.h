// The status program velpanel: start-up, the program-wide state and the
// settings it reads, and its main window.
//
// One running instance serves one printer model. A start for a model whose
// instance runs already hands its request to that instance through the
// instance table "TboxInst" and a posted message, and ends.
#pragma once

#include "status/command_line.h"

#include "platform/win_types.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct MonitorRecord;

namespace velpanel {

// Messages of the main window.
inline constexpr UINT UM_TBOX_SHOW = 1032;
inline constexpr UINT UM_TBOX_KILLALL = 1038;
inline constexpr UINT UM_TBOX_RUNACTION = 1040;
inline constexpr UINT UM_TBOX_HANDOFF = 1041;
inline constexpr UINT UM_TBOX_SELECTPRINTER = 1042;
inline constexpr UINT UM_DSM_ACTIVATEPRINTER = 1034;
inline constexpr UINT UM_DSM_PAINT = 1035;
inline constexpr UINT UM_DSM_TESTHOOK = 1039;
inline constexpr UINT UM_DSM_DUPDLG = 1043;
inline constexpr UINT UM_DSM_IODONE = 1045;
// Answers what the window holds, for the package's own tools: wParam is one
// of the PanelQuery values; only integers cross processes.
inline constexpr UINT UM_TBOX_QUERY = 0x8000 + 34;
enum PanelQuery : WPARAM {
  kQueryModel = 0,
  kQueryPrinterCount = 1,
  kQueryCurrentPrinter = 2, // index into the printers in enumeration order
  kQueryHandOffs = 3,       // hand-offs received so far
  kQueryLastAction = 4,     // the last run-action request, -1 before any
  kQueryVisible = 5,
  kQueryCurrentDialog = 6, // the current printer's status dialog
  kQueryActivePage = 7,    // the sheet's page shown (0..2)
};

// Draws the main window on its status page with the printer at index wParam
// (enumeration order; its dialog is shown for the picture) into the PNG file
// SnapshotPath(the window's process); the result is 1 when it was written.
inline constexpr UINT UM_TBOX_SNAPSHOT = 0x8000 + 37;
std::filesystem::path SnapshotPath(DWORD processId);

inline constexpr const WCHAR* kSheetClass = u"VelPanelSheet";
inline constexpr const WCHAR* kSettingsSection = u"velpanel";
inline constexpr DWORD kErrNoPrinterOfModel = 0x11010040u;

// The program-wide state (one record, zeroed at start).
struct StatusProgramState {
  uint16_t shown = 0;
  uint16_t minimized = 0;
  int shownNormally = 0;
  int statusPageActive = 0;
  int activateOnPage = 0;
  int showStatus = 0;
  int trapFailOk = 0;
  int bidiRetry = 0;
  int traceLevel = 0;
  int model = 0;
  int printerCount = 0;
  bool procedureBusy = false;
  bool procedureStarted = false;
  bool devicesChangePending = false;
};

// One installed printer of the model.
struct PrinterEntry {
  std::u16string name;
  std::u16string port; // the spooler's form ("LPT1:")
};

// The installed printers whose model is the model index's (message-monitor
// string 528 + model), in the spooler's order.
std::vector<PrinterEntry> PrintersOfModel(MonitorRecord* monitor, int32_t model);
// The model of a printer name (converted to its model name first), 0 when
// none of 0..25 names it.
int32_t ModelOfPrinter(MonitorRecord* monitor, const WCHAR* printer);
// "curprinter", then the first velprofile printer of WIN.INI [devices] with
// a known model, then 14.
int32_t DefaultModel(MonitorRecord* monitor);

// The message-monitor string of a status: a device that gave no answer, an
// error code's own message, else the procedure state's text.
UINT StatusTextIdFor(DWORD statusCode, int32_t procedureState, bool network);

// UM_DSM_DUPDLG (wParam = duplex value, lParam = the address of the answer
// byte) writes its answer only into a byte this process has announced with
// ExpectDuplexAnswer: an address from another process, or any other value,
// is never written to. The answer is also the message's result (3 when
// velassist or its entry is missing).
void ExpectDuplexAnswer(BYTE* answer);
void ForgetDuplexAnswer(BYTE* answer);

// The whole program: parse, hand over or run the message loop. The exit code.
int RunStatusProgram(std::u16string_view commandLineTail, int showCommand);

} // namespace velpanel
