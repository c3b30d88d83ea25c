// The maintenance procedures as the program runs them: velaux dialog
// templates for the steps, the printer core for the commands (private).
#pragma once

#include "status/cable_test_run.h"
#include "status/maintenance.h"
#include "status_dialog.h"

struct MonitorRecord;

namespace velpanel {

// Runs command 1200 (cleaning), 1201 (test page) or 1311 (alignment) for
// the record; true when a procedure or a test page was started. Refusals
// (port FILE or GENI, a procedure running, no model record) show their
// message box and answer false.
bool RunProcedureCommand(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int command);

// The refusals that hold whatever the printer answers: a procedure
// (1200, 1201, 1203, 1311) on the ports FILE and GENI (text 1868), and the
// cable test on a network port (1869). Shows the command's box and answers
// true when refused.
bool RefusedForThePort(const PrinterContext& c, MonitorRecord* monitor, int command);

// Command 1203: the cable test's first dialog, then the test on a worker
// thread (run), unless the port is FILE/GENI or on the network, or a
// procedure runs. True when the test was started.
bool StartCableTest(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, CableTestRun& run);
// UM_CABLE_DONE: the result dialogs, "CableTest" stored, the state back to idle.
void FinishCableTest(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int32_t result);

} // namespace velpanel
