// Start-up of the status program: command line, default model, the
// hand-over to a running instance and the message loop.
#include "status/panel_app.h"

#include "status/instance_table.h"
#include "small_dialogs.h"
#include "status_sheet.h"

#include "base/os_services.h"
#include "base/settings_store.h"
#include "monitor/velwatch.h"
#include "platform/dialogs.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/window.h"
#include "printer_settings/per_printer.h"

#include <memory>

namespace velpanel {
namespace {

constexpr int kModelNameChars = 260;

// The buffer is emptied first, so it holds a valid string even when there is no monitor. A name of
// length 0 counts as not found.
bool modelName(MonitorRecord* monitor, int32_t model, WCHAR* out, int chars) {
  out[0] = 0;
  return monitor != nullptr && MonLoadString(monitor, IDS_MON_MODEL_BASE + static_cast<UINT>(model), out, chars) > 0;
}

} // namespace

// 0 stands for "no model" and is also what a match on model 0 gives, so callers treat both alike.
// The printer's real name must equal the monitor's string for a model exactly, including case.
int32_t ModelOfPrinter(MonitorRecord* monitor, const WCHAR* printer) {
  if (printer == nullptr || printer[0] == 0) {
    return 0;
  }
  WCHAR real[kModelNameChars] = {};
  if (HandleNameTypes(printer, real, sizeof real) != 0 || real[0] == 0) {
    return 0;
  }
  for (int32_t i = 0; i <= kLastModel; ++i) {
    WCHAR name[kModelNameChars];
    if (modelName(monitor, i, name, kModelNameChars) && lstrcmpW(name, real) == 0) {
      return i;
    }
  }
  return 0;
}

// Tries the saved printer first and the system's device list only if none is saved. A saved
// printer whose model is not recognised leads straight to the fallback model.
int32_t DefaultModel(MonitorRecord* monitor) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kSettingsSection, 8, CISTypePanel, u"");
  WCHAR saved[400] = {};
  if (err == CISOk && store.RetrieveStr(u"curprinter", saved, 400) == CISOk && saved[0] != 0) {
    std::u16string_view s(saved);
    // Cuts at the last comma, so "Office,LPT1" gives "Office" and a name that itself holds commas
    // stays whole. Without a comma the full text is used.
    std::u16string printer(s.substr(0, s.rfind(u',')));
    if (int32_t model = ModelOfPrinter(monitor, printer.c_str()); model != 0) {
      return model;
    }
  } else {
    std::u16string names(2048, u'\0');
    // With a null key the call returns all key names, each ended by a zero. "A", 0, "B", 0 is
    // walked as A at 0 and B at 2.
    DWORD n = GetProfileStringW(u"devices", nullptr, u"", names.data(), 2048);
    names.resize(n);
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find(u'\0', at);
      if (end == std::u16string::npos) {
        end = names.size();
      }
      std::u16string name = names.substr(at, end - at);
      at = end + 1;
      if (name.empty()) {
        break;
      }
      WCHAR value[514] = {};
      GetProfileStringW(u"devices", name.c_str(), u"", value, 514);
      std::u16string_view v(value);
      // The stand-in's spooler writes its printers as "winspool,<port>".
      if (v.starts_with(u"velprofile,") || v.starts_with(u"winspool,")) {
        if (int32_t model = ModelOfPrinter(monitor, name.c_str()); model != 0) {
          return model;
        }
      }
    }
  }
  return kFallbackModel;
}

std::vector<PrinterEntry> PrintersOfModel(MonitorRecord* monitor, int32_t model) {
  std::vector<PrinterEntry> printers;
  WCHAR wanted[kModelNameChars];
  // Without a name for the model there is nothing to compare with, so the list is empty.
  if (!modelName(monitor, model, wanted, kModelNameChars)) {
    return printers;
  }
  std::vector<BYTE> buffer;
  DWORD count = 0;
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buffer, count)) {
    return printers;
  }
  // The strings of each entry lie inside the buffer too, so they are copied into the result before
  // the buffer goes away.
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].pPrinterName == nullptr) {
      continue;
    }
    WCHAR real[kModelNameChars] = {};
    if (HandleNameTypes(info[i].pPrinterName, real, sizeof real) == 0 && lstrcmpW(real, wanted) == 0) {
      std::u16string port = info[i].pPortName != nullptr ? info[i].pPortName : u"";
      // A printer may name several ports separated by commas; the first is kept, so "LPT1,LPT2"
      // gives "LPT1".
      printers.push_back({info[i].pPrinterName, port.substr(0, port.find(u','))});
    }
  }
  return printers;
}

int RunStatusProgram(std::u16string_view tail, int showCommand) {
  // The table stays locked from here until the start is decided, so two
  // instances starting together for one model cannot both become the first.
  auto table = std::make_unique<InstanceTable>();
  // Handled before the monitor and velaux are loaded, so there is nothing to release but the
  // table. If the table could not be opened, the walk yields no window and the loop does not run.
  if (tail == u"KillAll") {
    for (HWND w = table->FirstWindow(); w != 0; w = table->NextWindow()) {
      SendMessageW(w, UM_TBOX_KILLALL, 0, 0);
    }
    return 0;
  }
  StatusProgramState state{};
  MonitorRecord* monitor = MonUseMonitor(u"velpanel");
  DWORD resources = 0;
  if (CSLoadLibrary(u"velaux.DLL", &resources) != 0) {
    MonFreeMonitor(monitor);
    return 0;
  }
  // Every template, icon, bitmap and string of the program comes from velaux.
  AfxSetResourceHandle(GetModuleHandleW(u"velaux.DLL"));
  // The default is passed as a function because finding it means reading settings and looking up
  // printers.
  CommandLine cl = ParseCommandLine(tail, [monitor] { return DefaultModel(monitor); });
  state.model = cl.model;
  {
    CISErr err = 0;
    CrossInstanceStore store(&err, kSettingsSection, 0, CISTypePanel, u"");
    WORD zero = 0;
    state.showStatus = err == CISOk ? store.RetrieveOrStoreWord(u"showstatus", zero) : 0;
  }
  // Common way out from here on. Resetting the table twice does no harm, so it may already be
  // unlocked when this is called.
  auto finish = [&](int code) {
    table.reset();
    MonFreeMonitor(monitor);
    CSFreeLibrary(resources);
    return code;
  };
  // Without the table a running instance cannot be detected, so the program ends instead of
  // risking two for one model.
  if (!table->IsValid()) {
    return finish(0);
  }
  // Opening the table has already dropped windows that no longer exist, so a window found here
  // belongs to an instance that is still there.
  HWND target = table->WindowOf(cl.model);
  const bool second = target != 0;
  StatusSheet* sheet = nullptr;
  if (!second) {
    DWORD report = 0;
    sheet = StatusSheet::Create(state, monitor, cl.model, cl.port, &report);
    if (sheet == nullptr) {
      // Reported only once the table is unlocked: a modal box must not keep
      // every other start of the program waiting.
      table.reset();
      if (report != 0) {
        MonDoError(monitor, report, __LINE__, cl.model, 0, u"velpanel", 1);
      }
      return finish(0);
    }
    target = sheet->Window();
  }
  if (cl.action == kActionNone) {
    if (second) {
      PostMessageW(target, UM_TBOX_SHOW, static_cast<WPARAM>(showCommand), 0);
    } else {
      state.shown = 1;
      if (showCommand == SW_SHOWMINNOACTIVE) {
        state.minimized = 1;
      } else {
        state.minimized = 0;
        state.shownNormally = 1;
      }
      ShowWindow(target, showCommand);
    }
  } else if (cl.action == kActionHandOff) {
    if (!second) {
      int show = showCommand;
      if (show == SW_SHOWMINNOACTIVE) {
        state.minimized = 1;
      } else {
        state.shownNormally = 1;
      }
      // The state above follows the requested show command; only the actual display is suppressed
      // when the setting is 0.
      if (state.showStatus == 0) {
        show = SW_HIDE;
      }
      ShowWindow(target, show);
    }
    // Post puts the port into the model's slot before it posts the message, so the receiver can
    // fetch it from there. An empty port leaves the slot's text as it is. In a first instance the
    // message goes to its own window and waits for the loop below.
    table->Post(cl.model, UM_TBOX_HANDOFF, cl.port.c_str(), 0);
  } else {
    if (!second) {
      ShowWindow(target, SW_SHOWMINNOACTIVE);
    }
    table->Post(cl.model, UM_TBOX_RUNACTION, cl.port.c_str(), static_cast<WPARAM>(cl.action));
  }
  // Must come before the loop: kept any longer, the lock would block every other start for as long
  // as this instance runs.
  table.reset();
  if (second) {
    return finish(0);
  }
  MSG msg;
  // The comparison with 0 ends the loop on the quit message and also on -1, the error result.
  while (GetMessageW(&msg, 0, 0, 0) > 0) {
    // An open modeless error dialog of the monitor gets its keys first.
    if (HWND error = ModelessErrorDialog(); error != 0 && IsWindow(error) && IsDialogMessageW(error, &msg)) {
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The sheet goes first because it was created with the monitor, which finish releases together
  // with the resource library.
  delete sheet;
  return finish(static_cast<int>(msg.wParam));
}

} // namespace velpanel
