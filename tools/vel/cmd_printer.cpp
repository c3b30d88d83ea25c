// vel printer add|list|remove|status: installs, lists and removes printers
// of the stand-in's spooler, and shows what a printer on a parallel port
// says through the multi-channel link.
#include "command.h"
#include "print_raster.h"
#include "printer_link.h"
#include "printer_models.h"

#include "velchannel/velchannel.h"
#include "velmgmt/velmgmt.h"

#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Four subcommands hang off runPrinter, which drops the first word and passes on the rest. Adding
// picks a model and leaves the work to installPrinter; the other three call the spooler's
// Win32-style functions, so names go out as UTF-16 and come back narrowed. Names typed by the user
// or read from the spooler pass through shown before they are printed. Asking for status also
// opens a channel on the port's link, and everything read through the link comes between that
// opening and the close. Usage errors return 2 and failures 1.
std::u16string widen(std::string_view s) {
  return vel::platform::widenUtf8(s);
}

// Outside text as the messages quote it.
std::string shown(std::string_view s) {
  return vel::platform::quotableText(s);
}

// String fields of the spooler's records can be null, and a string view must not be built from a
// null pointer, so null becomes empty text.
std::string narrowW(const WCHAR* s) {
  return vel::platform::narrowUtf8(s != nullptr ? std::u16string_view(s) : std::u16string_view());
}

// An option that is the last word has no value to take; it then fails the plain-word test because
// of its dash and is reported as unexpected.
int add(const std::vector<std::string_view>& args) {
  std::string name;
  std::string port;
  std::string model;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = args[++i];
    } else if (args[i] == "--model" && i + 1 < args.size()) {
      model = args[++i];
    } else if (!args[i].empty() && args[i][0] != '-' && name.empty()) {
      name = args[i];
    } else {
      std::fprintf(stderr, "vel printer add: unexpected argument '%s'\n", shown(args[i]).c_str());
      return 2;
    }
  }
  if (name.empty() || port.empty()) {
    std::fprintf(stderr, "usage: vel printer add NAME --port PORT [--model MODEL]\n");
    return 2;
  }
  const std::vector<PrinterModel> models = knownPrinterModels();
  if (models.empty()) {
    std::fprintf(stderr, "vel printer add: no model capability files in the package\n");
    return 1;
  }
  // Without --model the first known model is taken. The pointer looks into models, so that vector
  // must stay unchanged while m is in use.
  const PrinterModel* m = model.empty() ? &models.front() : findPrinterModel(models, model);
  if (m == nullptr) {
    std::fprintf(stderr, "vel printer add: unknown model '%s'; known models:\n", shown(model).c_str());
    for (const PrinterModel& k : models) {
      std::fprintf(stderr, "  %s\n", k.name.c_str());
    }
    return 1;
  }
  // installPrinter answers with an error text, and an empty one means success.
  if (std::string e = vel::printraster::installPrinter(name, port, *m); !e.empty()) {
    std::fprintf(stderr, "vel printer add: %s: %s\n", shown(name).c_str(), e.c_str());
    return 1;
  }
  std::printf("added printer '%s' (%s) on %s\n", shown(name).c_str(), m->name.c_str(),
              shown(port).c_str());
  return 0;
}

// A printer's recent jobs, one a line: id, state, document, and the bytes
// sent or why the job failed.
void showQueue(const WCHAR* printer) {
  for (const vel::platform::QueuedJob& j : vel::platform::printerQueue(printer)) {
    // Stays empty for a job that has neither failed nor printed, so its line ends after the
    // document name. A problem text takes precedence over the byte count.
    std::string detail;
    if (!j.problem.empty()) {
      detail = "\t" + shown(j.problem);
    } else if (j.status == "printed") {
      detail = "\t" + std::to_string(j.bytes) + " bytes";
    }
    std::printf("  job %u\t%s\t%s%s\n", static_cast<unsigned>(j.id), j.status.c_str(), shown(j.document).c_str(),
                detail.c_str());
  }
}

int list(const std::vector<std::string_view>& args) {
  bool queue = false;
  for (std::string_view a : args) {
    if (a == "--queue") {
      queue = true;
    } else {
      std::fprintf(stderr, "usage: vel printer list [--queue]\n");
      return 2;
    }
  }
  std::vector<BYTE> buf;
  DWORD count = 0;
  // The level 2 asked for here must match the PRINTER_INFO_2W cast below. The records' strings lie
  // in buf as well, so buf has to outlive each use of pi.
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buf, count)) {
    std::fprintf(stderr, "vel printer list: %s\n",
                 vel::printraster::spoolerErrorText(GetLastError()).c_str());
    return 1;
  }
  if (count == 0) {
    std::printf("no printers\n");
  }
  // With no printers the loop below does not run, so the pointer is not read.
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    std::printf("%s\t%s\t%s\n", shown(narrowW(pi[i].pPrinterName)).c_str(),
                shown(narrowW(pi[i].pPortName)).c_str(), shown(narrowW(pi[i].pDriverName)).c_str());
    if (queue) {
      showQueue(pi[i].pPrinterName);
    }
  }
  return 0;
}

int remove(const std::vector<std::string_view>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vel printer remove NAME\n");
    return 2;
  }
  std::u16string wname = widen(args[0]);
  // Deleting a printer needs administrative access to it, which a handle opened with default
  // access may lack. The two null fields leave the data type and the devmode unset.
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  // DeletePrinter is tried only when the open succeeded. After a failed open h is still null, and
  // after a failed delete it is an open handle, which is how the cleanup below tells the cases
  // apart.
  if (!OpenPrinterW(wname.c_str(), &h, &admin) || !DeletePrinter(h)) {
    // Read before ClosePrinter, which may replace the last error with its own.
    const DWORD e = GetLastError();
    if (h != nullptr) {
      ClosePrinter(h);
    }
    std::fprintf(stderr, "vel printer remove: %s: %s\n", shown(args[0]).c_str(),
                 vel::printraster::spoolerErrorText(e).c_str());
    return 1;
  }
  // Deleting the printer does not release the handle, so it is closed on this path as well.
  ClosePrinter(h);
  std::printf("removed printer '%s'\n", shown(args[0]).c_str());
  return 0;
}

// Opens the management channel of the printer's port, which starts the
// link, and shows the device ID and the link state read through it, then
// the printer's state, pens and levels from its management agent.
int status(const std::vector<std::string_view>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vel printer status NAME\n");
    return 2;
  }
  std::u16string wname = widen(args[0]);
  HANDLE h = nullptr;
  std::vector<BYTE> info;
  DWORD needed = 0;
  if (!OpenPrinterW(wname.c_str(), &h, nullptr)) {
    std::fprintf(stderr, "vel printer status: %s: %s\n", shown(args[0]).c_str(),
                 vel::printraster::spoolerErrorText(GetLastError()).c_str());
    return 1;
  }
  // The first call has no room for the record and only reports the size needed. The second fills a
  // buffer of that size; if the size stayed 0 it is not made, and got is false.
  GetPrinterW(h, 2, nullptr, 0, &needed);
  info.resize(needed);
  const bool got = needed != 0 && GetPrinterW(h, 2, info.data(), needed, &needed);
  // The record has been copied into info by now, so the handle is not needed for the rest.
  ClosePrinter(h);
  if (!got) {
    std::fprintf(stderr, "vel printer status: %s: the printer cannot be read\n", shown(args[0]).c_str());
    return 1;
  }
  const std::string port = narrowW(reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pPortName);
  const int index = vel::tool::linkPortOf(port);
  std::printf("printer '%s' on %s\n", shown(args[0]).c_str(), shown(port).c_str());
  // A port without a link is a valid answer, not an error, so the exit code is 0.
  if (index < 0) {
    std::printf("link: none (not a parallel port)\n");
    return 0;
  }
  ChxChannelHandle channel = 0;
  DWORD size = 1024;
  BYTE level = 255;
  // Only a result of 1 counts as open. The channel handle and the status level come back through
  // the last pointers, and the size is passed by address too.
  const int opened = CHXOpenChannel(static_cast<BYTE>(index), 1, CHX_PACKET_CHANNEL, &size, &channel, 0, 0, 0,
                                    nullptr, &level);
  if (opened != 1) {
    // The link state is read even though the channel did not open, because it holds the port error
    // behind the failure.
    vel::chx::LinkState st;
    vel::chx::linkStateOf(static_cast<BYTE>(index), st);
    std::printf("link: cannot be started (%d, port error %d)\n", opened, st.lastPortError);
    return 1;
  }
  // Starts zeroed, and is shown only when the call's result is not negative.
  char id[260] = {};
  const int idResult = CHXGetDeviceId(static_cast<BYTE>(index), id, sizeof id);
  vel::chx::LinkState st;
  vel::chx::linkStateOf(static_cast<BYTE>(index), st);
  std::printf("device ID: %s\n", idResult >= 0 ? shown(id).c_str() : "(unreadable)");
  std::printf("link: %s, revision %u, printer revision %u, channels %u, sockets %u, status level %u\n",
              st.started ? "started" : "stopped", st.ownRevision, st.peerRevision, st.channelsUsed, st.socketCount,
              level);
  // The manager's client shares the port's link while this channel is open.
  vel::tool::showManagement(index, "", true);
  // Comes last because the management calls above rely on the link this channel started.
  CHXCloseChannel(channel);
  return 0;
}

int runPrinter(const std::vector<std::string_view>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: vel printer add|list|remove|status ...\n");
    return 2;
  }
  // The check for empty args makes args[0] and begin() + 1 valid here. A lone "list" gives an
  // empty rest, which list accepts.
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (args[0] == "add") {
    return add(rest);
  }
  if (args[0] == "list") {
    return list(rest);
  }
  if (args[0] == "remove") {
    return remove(rest);
  }
  if (args[0] == "status") {
    return status(rest);
  }
  std::fprintf(stderr, "vel printer: unknown subcommand '%s'\n", shown(args[0]).c_str());
  return 2;
}

VelCommandRegistration g_printer({"printer", "add NAME --port PORT [--model M] | list [--queue] | remove NAME | status NAME",
                                  "install, list, remove printers and show their link", runPrinter});

} // namespace
