// vel printer add|list|remove: installs, lists and removes printers of the
// stand-in's spooler.
#include "command.h"
#include "print_raster.h"
#include "printer_models.h"

#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::u16string widen(std::string_view s) {
  return vel::platform::widenUtf8(s);
}

// Outside text as the messages quote it.
std::string shown(std::string_view s) {
  return vel::platform::quotableText(s);
}

std::string narrowW(const WCHAR* s) {
  return vel::platform::narrowUtf8(s != nullptr ? std::u16string_view(s) : std::u16string_view());
}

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
  const PrinterModel* m = model.empty() ? &models.front() : findPrinterModel(models, model);
  if (m == nullptr) {
    std::fprintf(stderr, "vel printer add: unknown model '%s'; known models:\n", shown(model).c_str());
    for (const PrinterModel& k : models) {
      std::fprintf(stderr, "  %s\n", k.name.c_str());
    }
    return 1;
  }
  if (std::string e = vel::printraster::installPrinter(name, port, *m); !e.empty()) {
    std::fprintf(stderr, "vel printer add: %s: %s\n", shown(name).c_str(), e.c_str());
    return 1;
  }
  std::printf("added printer '%s' (%s) on %s\n", shown(name).c_str(), m->name.c_str(),
              shown(port).c_str());
  return 0;
}

int list(const std::vector<std::string_view>&) {
  std::vector<BYTE> buf;
  DWORD count = 0;
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buf, count)) {
    std::fprintf(stderr, "vel printer list: %s\n",
                 vel::printraster::spoolerErrorText(GetLastError()).c_str());
    return 1;
  }
  if (count == 0) {
    std::printf("no printers\n");
  }
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    std::printf("%s\t%s\t%s\n", shown(narrowW(pi[i].pPrinterName)).c_str(),
                shown(narrowW(pi[i].pPortName)).c_str(), shown(narrowW(pi[i].pDriverName)).c_str());
  }
  return 0;
}

int remove(const std::vector<std::string_view>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vel printer remove NAME\n");
    return 2;
  }
  std::u16string wname = widen(args[0]);
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  if (!OpenPrinterW(wname.c_str(), &h, &admin) || !DeletePrinter(h)) {
    const DWORD e = GetLastError();
    if (h != nullptr) {
      ClosePrinter(h);
    }
    std::fprintf(stderr, "vel printer remove: %s: %s\n", shown(args[0]).c_str(),
                 vel::printraster::spoolerErrorText(e).c_str());
    return 1;
  }
  ClosePrinter(h);
  std::printf("removed printer '%s'\n", shown(args[0]).c_str());
  return 0;
}

int runPrinter(const std::vector<std::string_view>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: vel printer add|list|remove ...\n");
    return 2;
  }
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
  std::fprintf(stderr, "vel printer: unknown subcommand '%s'\n", shown(args[0]).c_str());
  return 2;
}

VelCommandRegistration g_printer({"printer", "add NAME --port PORT [--model M] | list | remove NAME",
                                  "install, list and remove printers", runPrinter});

} // namespace
