// Costs of the spooler's printer database: listing 1,000 installed printers
// (goal: under 50 ms a listing), and opening one of them.
#include "platform/spooler.h"

#include "platform/folders.h"
#include "platform/registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The registry's hexadecimal form of a UTF-16 string with its NUL.
std::string hexString(const std::string& ascii) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : ascii + '\0') {
    out += kHex[(c >> 4) & 15];
    out += kHex[c & 15];
    out += "00";
  }
  return out;
}

// A state folder holding `count` printers, written as the registry file
// the spooler keeps (adding them one by one would take longer than the
// benchmark).
void installPrinters(int count) {
  static std::string root;
  if (root.empty()) {
    std::string tmpl = "/tmp/vel-spooler-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    setenv("VEL_ROOT", root.c_str(), 1);
  }
  std::string text =
      "[SOFTWARE]\n[SYSTEM]\n[SYSTEM\\CurrentControlSet]\n[SYSTEM\\CurrentControlSet\\Control]\n"
      "[SYSTEM\\CurrentControlSet\\Control\\Print]\n[SYSTEM\\CurrentControlSet\\Control\\Print\\Printers]\n";
  for (int i = 0; i < count; ++i) {
    const std::string name = "Printer " + std::to_string(i);
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + name;
    text += "[" + key + "]\n";
    text += "Name=1:" + hexString(name) + "\n";
    text += "Port=1:" + hexString("FILE:") + "\n";
    text += "Printer Driver=1:" + hexString("v11.1-RV310 Series") + "\n";
    text += "Comment=1:" + hexString("") + "\nLocation=1:" + hexString("") + "\n";
    text += "Share Name=1:" + hexString("") + "\nAttributes=4:00000000\nOwner=4:00000000\n";
    text += "[" + key + "\\PrinterDriverData]\n";
    text += "Printer Model Name=1:" + hexString("v11.1-RV310 Series") + "\n";
    text += "QMCFileName=1:" + hexString("rv310.qmc") + "\n";
  }
  const auto folder = vel::platform::stateFolder() / "registry";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "HKEY_LOCAL_MACHINE.reg", std::ios::binary | std::ios::trunc) << text;
}

void BM_ListPrinters(benchmark::State& state) {
  installPrinters(static_cast<int>(state.range(0)));
  std::vector<BYTE> buffer;
  for (auto _ : state) {
    buffer.clear();  // sized and filled, as a caller does it
    DWORD count = 0;
    if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buffer, count) ||
        count != state.range(0)) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListPrinters)->Arg(25)->Arg(400)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_OpenOneOfManyPrinters(benchmark::State& state) {
  installPrinters(1000);
  for (auto _ : state) {
    HANDLE h = nullptr;
    if (!OpenPrinterW(u"Printer 500", &h, nullptr)) {
      state.SkipWithError("open failed");
      break;
    }
    ClosePrinter(h);
  }
}
BENCHMARK(BM_OpenOneOfManyPrinters)->Unit(benchmark::kMillisecond);

} // namespace
