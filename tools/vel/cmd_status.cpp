// vel status [PRINTER] [--watch]: what the status program shows of each
// printer (or one): whether its status program runs, the printer's
// procedure state, page and status text, read from its status dialog.
// --watch prints a line whenever one of them changes, until interrupted;
// --png OUT has the running status program draw its window on the status
// page with the printer's dialog into the PNG file OUT.
#include "command.h"
#include "printer_link.h"

#include "status/instance_table.h"
#include "status/panel_app.h"

#include "base/settings_store.h"
#include "core/status_window.h"
#include "monitor/velwatch.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/window.h"
#include "printer_settings/per_printer.h"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lists the installed printers once, then asks the status dialog of each for its state by window
// message and prints the answers. One look gives one Seen value; the watch loop takes a new one
// twice a second and prints only where it differs from the last. Drawing to PNG is a separate
// path, which messages the status program's main window and copies the file it leaves. The monitor
// record is obtained once in run, lent to the helpers, and freed on each way out after that.
struct Target {
  std::u16string name;
  std::u16string port;
  std::u16string model;
  int32_t modelIndex = 0;
};

// The defaults describe a printer whose status program is not running. The comparison covers all
// fields, so a change in the text alone is enough for a new line when watching.
struct Seen {
  bool running = false;
  LRESULT state = -1;
  LRESULT page = -1;
  DWORD code = 0;
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::string narrow(std::u16string_view s) {
  return vel::platform::narrowUtf8(s);
}

// An empty result means that the printers could not be listed or that none matched. The names are
// copied into each Target, because the spooler's strings live only as long as buffer.
std::vector<Target> targets(MonitorRecord* monitor, const std::string& only) {
  std::vector<Target> out;
  std::vector<BYTE> buffer;
  DWORD count = 0;
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buffer, count)) {
    return out;
  }
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].pPrinterName == nullptr) {
      continue;
    }
    Target t;
    t.name = info[i].pPrinterName;
    if (!only.empty() && narrow(t.name) != only) {
      continue;
    }
    std::u16string port = info[i].pPortName != nullptr ? info[i].pPortName : u"";
    // A printer can have several ports, separated by commas, and only the first is kept:
    // "LPT1:,LPT2:" becomes "LPT1:". Without a comma, find gives npos and the whole name stays.
    t.port = port.substr(0, port.find(u','));
    WCHAR model[64] = {};
    HandleNameTypes(t.name.c_str(), model, sizeof model);
    t.model = model;
    // An index of 0 is treated by print and run as a printer of some other package.
    t.modelIndex = velpanel::ModelOfPrinter(monitor, t.name.c_str());
    out.push_back(t);
  }
  return out;
}

// A status text the message library does not carry.
std::string fallbackText(UINT id) {
  // Only the low byte is shown, as two hex digits, so 0x1234 reads "printer message 0x34".
  char buf[48];
  std::snprintf(buf, sizeof buf, "printer message 0x%02X", id & 0xFFu);
  return buf;
}

// Waits at most five seconds, so a status program that hangs cannot block this one for good. The
// function's own result tells only whether the message was handled; the answer comes through the
// pointer. A failure gives -1, the same value Seen starts with.
LRESULT ask(HWND w, WPARAM what) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(w, velpanel::UM_TBOX_QUERY, what, 0, SMTO_NORMAL, 5000, &result) == 0) {
    return -1;
  }
  return static_cast<LRESULT>(result);
}

Seen look(MonitorRecord* monitor, const Target& t) {
  Seen s;
  CISErr err = 0;
  // Opened anew for each look, so a watch notices a status program that was started or restarted
  // in the meantime.
  CrossInstanceStore store(&err, kStatusHandlesSection, CISTypeFile, kStatusHandlesFile);
  HWND dialog = err == CISOk ? static_cast<HWND>(store.RetrieveDWord(StatusHandlesKey(t.model, t.port).c_str())) : 0;
  // The stored handle may be left over from a program that has ended, and the system can give the
  // same value to another window. So the window must exist and have the status dialog's class
  // before it is asked anything; otherwise the empty Seen says not running.
  WCHAR cls[64] = {};
  if (dialog == 0 || !IsWindow(dialog) || GetClassNameW(dialog, cls, 64) == 0 ||
      lstrcmpiW(cls, kStatusDialogClass) != 0) {
    return s;
  }
  s.running = true;
  // These are three separate messages, so the values can stem from slightly different moments. A
  // failed query leaves -1, which as a code reads 0xFFFFFFFF.
  s.state = ask(dialog, 20);
  s.page = ask(dialog, 21);
  s.code = static_cast<DWORD>(ask(dialog, 22));
  WCHAR text[512] = {};
  // The text is chosen from both the code and the state, so both must have been read by now.
  const UINT id = velpanel::StatusTextIdFor(s.code, static_cast<int32_t>(s.state), false);
  std::u16string shown;
  if (MonLoadString(monitor, id, text, 512) > 0) {
    shown = text;
  } else {
    shown = vel::platform::widenUtf8(fallbackText(id));
  }
  // The page number is put in by replacement, and the loaded text is not used as a printf format.
  // "Page %d" with page 3 becomes "Page 3"; only the first %d is replaced.
  if (size_t at = shown.find(u"%d"); at != std::u16string::npos) {
    shown.replace(at, 2, vel::platform::widenUtf8(std::to_string(s.page)));
  }
  s.text = narrow(shown);
  return s;
}

void print(const Target& t, const Seen& s) {
  std::printf("%s (%s) on %s\n", vel::platform::quotableText(narrow(t.name)).c_str(), narrow(t.model).c_str(),
              vel::platform::quotableText(narrow(t.port)).c_str());
  // Checked before s.running, so a printer of another package is not reported as merely having no
  // status program.
  if (t.modelIndex == 0) {
    std::printf("  not a printer of this package's models\n");
    return;
  }
  if (!s.running) {
    std::printf("  status program: not running (model %d)\n", t.modelIndex);
    return;
  }
  static const char* const kStates[] = {"idle", "printing", "cleaning", "test page", "cable test", "pen alignment"};
  // The names are in the order of the state numbers, so 0 is idle and 5 is pen alignment. The
  // range check also catches the -1 of a failed query.
  const char* state = s.state >= 0 && s.state <= 5 ? kStates[s.state] : "unknown";
  std::printf("  status program: running (model %d)\n", t.modelIndex);
  std::printf("  state: %s", state);
  if (s.state == 1) {
    std::printf(", page %ld", static_cast<long>(s.page));
  }
  std::printf("\n  status: %s (code 0x%08X)\n", s.text.c_str(), s.code);
  // The pens and their ink levels, which the status program shows only
  // through its alerts, come from the printer's management agent.
  if (const int index = vel::tool::linkPortOf(narrow(t.port)); index >= 0) {
    vel::tool::showPensThroughTheLink(index, "  ");
  }
}

// Has the printer's running status program draw its main window on the
// status page with this printer's dialog, and copies the picture to `out`.
int snapshot(MonitorRecord* monitor, const Target& t, const std::string& out) {
  HWND sheet = 0;
  {
    // Lives only inside this block, so the table is released before the wait on the other program.
    // Only the window handle leaves the block.
    velpanel::InstanceTable table;
    sheet = table.IsValid() ? table.WindowOf(t.modelIndex) : 0;
  }
  if (sheet == 0 || !IsWindow(sheet)) {
    std::fprintf(stderr, "vel status: --png: the status program of %s is not running\n",
                 vel::platform::quotableText(narrow(t.name)).c_str());
    return 1;
  }
  // The message names the printer by its position among the model's printers: if t is the third of
  // them, index is 2.
  const std::vector<velpanel::PrinterEntry> printers = velpanel::PrintersOfModel(monitor, t.modelIndex);
  WPARAM index = 0;
  for (size_t i = 0; i < printers.size(); ++i) {
    if (printers[i].name == t.name) {
      index = i;
    }
  }
  DWORD pid = 0;
  // The name of the picture file is derived from the process that draws it, so the window's
  // process id is needed.
  GetWindowThreadProcessId(sheet, &pid);
  DWORD_PTR written = 0;
  // Two things have to hold: the message was handled within ten seconds, and the program answered
  // 1.
  if (SendMessageTimeoutW(sheet, velpanel::UM_TBOX_SNAPSHOT, index, 0, SMTO_NORMAL, 10000, &written) == 0 ||
      written != 1) {
    std::fprintf(stderr, "vel status: --png: the status program could not draw its window\n");
    return 1;
  }
  const std::filesystem::path drawn = velpanel::SnapshotPath(pid);
  std::error_code ec;
  std::filesystem::copy_file(drawn, std::filesystem::path(out), std::filesystem::copy_options::overwrite_existing, ec);
  // The intermediate picture goes away whether or not the copy worked; ec still holds the outcome
  // of the copy.
  std::filesystem::remove(drawn);
  if (ec) {
    std::fprintf(stderr, "vel status: --png: cannot write %s\n", vel::platform::quotableText(out).c_str());
    return 1;
  }
  std::printf("wrote %s\n", vel::platform::quotableText(out).c_str());
  return 0;
}

int run(const std::vector<std::string_view>& args) {
  std::string only;
  std::string png;
  bool watch = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--watch") {
      watch = true;
    } else if (args[i] == "--png" && i + 1 < args.size()) {
      png = args[++i];
    } else if (!args[i].empty() && args[i][0] != '-' && only.empty()) {
      only = args[i];
    } else {
      std::fprintf(stderr, "usage: vel status [PRINTER] [--watch] [--png OUT]\n");
      return 2;
    }
  }
  // One picture shows one printer at one moment, so --png needs a printer name and excludes
  // --watch.
  if (!png.empty() && (only.empty() || watch)) {
    std::fprintf(stderr, "usage: vel status PRINTER --png OUT\n");
    return 2;
  }
  MonitorRecord* monitor = MonUseMonitor(u"vel");
  std::vector<Target> list = targets(monitor, only);
  if (list.empty()) {
    std::fprintf(stderr, "vel status: %s\n",
                 only.empty() ? "no printers installed" : ("no printer '" + vel::platform::quotableText(only) + "'").c_str());
    MonFreeMonitor(monitor);
    return 1;
  }
  if (!png.empty()) {
    // A printer with index 0 has no status program here to ask, so the drawing is skipped and the
    // exit code is 1.
    const int rc = list.front().modelIndex != 0 ? snapshot(monitor, list.front(), png) : 1;
    if (list.front().modelIndex == 0) {
      std::fprintf(stderr, "vel status: --png: not a printer of this package's models\n");
    }
    MonFreeMonitor(monitor);
    return rc;
  }
  // Runs parallel to list by index. The first round prints each printer without comparing and so
  // gives the watch loop its starting point.
  std::vector<Seen> last(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    last[i] = look(monitor, list[i]);
    print(list[i], last[i]);
  }
  // The loop has no exit of its own and ends with the process. The list is not read again, so
  // printers added while watching do not appear.
  while (watch) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (size_t i = 0; i < list.size(); ++i) {
      Seen now = look(monitor, list[i]);
      if (!(now == last[i])) {
        print(list[i], now);
        // Output to a pipe or file is buffered, so without the flush a change would reach the
        // reader much later.
        std::fflush(stdout);
        last[i] = now;
      }
    }
  }
  MonFreeMonitor(monitor);
  return 0;
}

const VelCommandRegistration kStatus({"status", "[PRINTER] [--watch] [--png OUT]",
                                      "show what the status program shows of the printers", run});

} // namespace
