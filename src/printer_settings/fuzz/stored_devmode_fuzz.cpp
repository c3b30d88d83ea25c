// Fuzz target: any bytes as a printer's stored default devmode (the
// registry value "Default DevMode", as a damaged or foreign state file may
// hold it): read back through the spooler (GetPrinterW level 2) and through
// the per-printer accessor, which validates it or falls back to the
// driver's defaults.
#include "printer_settings/ntdevmode.h"
#include "printer_settings/per_printer.h"

#include "platform/registry.h"
#include "platform/spooler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const WCHAR kPrinter[] = u"Fuzz Printer";

bool installed() {
  static const bool done = [] {
    PRINTER_INFO_2W pi{};
    std::u16string name = kPrinter, port = u"NUL:", driver = u"v11.1-RV310 Series";
    pi.pPrinterName = name.data();
    pi.pPortName = port.data();
    pi.pDriverName = driver.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    if (h != nullptr) {
      ClosePrinter(h);
    }
    return h != nullptr;
  }();
  return done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192 || !installed()) {
    return 0;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Fuzz Printer", 0,
                    KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return 0;
  }
  RegSetValueExW(key, u"Default DevMode", 0, REG_BINARY, data, static_cast<DWORD>(size));
  RegCloseKey(key);

  HANDLE h = nullptr;
  if (OpenPrinterW(kPrinter, &h, nullptr)) {
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    if (!info.empty() && GetPrinterW(h, 2, info.data(), needed, &needed)) {
      const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
      if (p2->pDevMode != nullptr) {
        (void)DevModeVersion(p2->pDevMode);
      }
    }
    ClosePrinter(h);
  }
  PerPrinterErr err = 0;
  PerPrinter printer(&err, u"NUL:", kPrinter);
  std::vector<uint8_t> devmode(2048);
  WORD got = 0;
  if (printer.GetBytes(PerPrinterDevMode, devmode.data(), static_cast<WORD>(devmode.size()), &got) == PerPrinterOk &&
      !ValidDevMode(reinterpret_cast<const NTDEVMODE*>(devmode.data()))) {
    __builtin_trap();  // the accessor hands out a valid devmode or the defaults
  }
  return 0;
}
