// The maintenance procedures of the status program: test page, print-head
// cleaning and pen alignment, as fixed sequences of dialogs and printer
// commands, per printer model.
//
// A procedure asks its dialogs through MaintenanceDialogs and sends its
// printer commands through MaintenanceTarget, so the same sequence runs in
// the program (velaux dialogs, the printer core) and in tests.
#pragma once

#include "platform/win_types.h"

namespace velpanel {

enum class CleaningKind { None, OneLevel, TwoLevel, ThreeLevel, ThreeLevelSecond, ThreeLevelThird };
enum class AlignmentKind { None, OneGroup, TwoGroup, PackedTwoGroup, ThreeGroup };

// The fixed record of a supported model.
struct ModelRecord {
  int32_t model;
  CleaningKind cleaning;
  AlignmentKind alignment;
  bool cableTest;
  DWORD testPageValue;
  BYTE testPageKind; // 1: command 106, 2: command 114, 3: no test page
  DWORD alignValue1;
  DWORD alignValue2;
  int bitmaps[4]; // for templates 171, 164 (and 170), 165-167, 174; 0 = none
  DWORD procedureFailureCode;
  DWORD trapFailureCode;
};

// NULL for a model without a record (1-12, 18, 23, 24 and out of range).
const ModelRecord* FindModelRecord(int32_t model);

// Values of an alignment choice not yet made.
inline constexpr int32_t kUnchosenA = -951;
inline constexpr int32_t kUnchosenB = -959;
inline constexpr int32_t kUnchosenC = -967;

struct AlignmentChoice {
  int32_t a = kUnchosenA;
  int32_t b = kUnchosenB;
  int32_t c = kUnchosenC;
};

class MaintenanceDialogs {
public:
  virtual ~MaintenanceDialogs() = default;
  // Runs the dialog of template `id` with bitmap `bitmap` (0 none): the id
  // of the button that ended it, -2 when it cannot be loaded.
  virtual int Run(int templateId, int bitmap) = 0;
  // A choice dialog (173, 175 or 177): its end button, the choices made.
  virtual int Choose(int templateId, AlignmentChoice& choice) = 0;
  // The confirmation box before the third cleaning level: IDOK or not.
  virtual int Confirm(UINT caption, UINT text) = 0;
  // The wrong-pen report of the one-group alignment: the answer, 2 stops.
  virtual int WrongPen() = 0;
};

class MaintenanceTarget {
public:
  virtual ~MaintenanceTarget() = default;
  // ControlPrinter through the printer core; negative on failure.
  virtual int32_t Command(DWORD command, DWORD value) = 0;
  // A page of the procedure begins (state 2 cleaning, 3 test page,
  // 5 alignment); countsServerPage: one more page is expected back.
  virtual void BeginPage(int32_t state, bool countsServerPage) = 0;
  virtual void ClearServerPages() = 0;
  // A procedure failed: the failure code is reported at that line.
  virtual void Failed(DWORD code, int line) = 0;
  // The alignment asks for itself to be started again.
  virtual void RestartAlignment() = 0;
};

// Each returns true when the procedure ran to its end (pages may still be
// printing), false when a dialog was refused or cancelled or a command
// failed (the failure is reported through the target).
bool RunTestPage(const ModelRecord& m, MaintenanceDialogs& d, MaintenanceTarget& t);
bool RunCleaning(const ModelRecord& m, MaintenanceDialogs& d, MaintenanceTarget& t);
bool RunAlignment(const ModelRecord& m, MaintenanceDialogs& d, MaintenanceTarget& t);

} // namespace velpanel
