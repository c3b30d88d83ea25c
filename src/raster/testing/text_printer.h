// A printer of the stand-in spooler for the text tests, benchmark and fuzz
// target: the recorder's text context takes its fonts from the printer's
// information DC, which needs an installed printer.
#pragma once

#include "platform/spooler.h"

namespace rastertest {

// Installs the printer (port NUL:, the package's driver): its handle, which
// the caller closes (and may delete the printer with), or null.
inline HANDLE installTextPrinter(LPCWSTR name) {
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(name);
  pi.pPortName = const_cast<LPWSTR>(u"NUL:");
  pi.pDriverName = const_cast<LPWSTR>(u"vel");
  return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

}  // namespace rastertest
