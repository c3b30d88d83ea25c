// A printer of the first model installed in the test's own state, as
// installation leaves it: driver name, capability file in the settings store.
#pragma once

#include "base/settings_store.h"
#include "platform/spooler.h"

#include <gtest/gtest.h>

#include <string>

namespace uitest {

inline constexpr const char16_t* kPrinter = u"Desk";
inline constexpr const char16_t* kModel = u"v11.1-RV310 Series";

inline void installPrinter(const char16_t* name = kPrinter) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kModel, 1, CISTypePanel, u"");
  ASSERT_EQ(err, 0);
  store.StoreStr(u"QMCFileName", u"velrv310.qmc");
  std::u16string printer(name), port(u"FILE:"), driver(kModel);
  PRINTER_INFO_2W info{};
  info.pPrinterName = printer.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  // Once a process: every test process starts with a fresh state.
  if (HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info))) {
    ClosePrinter(h);
  }
}

} // namespace uitest
