// The maintenance procedures as the program runs them: velaux dialog
// templates for the steps, the printer core for the commands (private).
#pragma once

#include "status/maintenance.h"
#include "status_dialog.h"

struct MonitorRecord;

namespace velpanel {

// Runs command 1200 (cleaning), 1201 (test page) or 1311 (alignment) for
// the record; true when a procedure or a test page was started. Refusals
// (port FILE or GENI, a procedure running, no model record) show their
// message box and answer false.
bool RunProcedureCommand(PrinterContext& c, StatusProgramState& program, MonitorRecord* monitor, int command);

} // namespace velpanel
