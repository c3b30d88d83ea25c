// A printer whose jobs the stand-in spooler hosts with both driver halves:
// velkgraph in the graphics engine and velspool on the spooler side, for the
// model whose capability file the job's device context is made from.
#pragma once

#include "platform/spooler.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vel::testing {

inline void installHostedPrinter(const char16_t* name, const char16_t* port) {
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(name);
  pi.pPortName = const_cast<LPWSTR>(port);
  pi.pDriverName = const_cast<LPWSTR>(u"velkgraph");
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  ASSERT_NE(h, nullptr);
  for (auto [value, text] : {std::pair<const char16_t*, std::u16string>{u"SPLUserModePrinterDriver", u"velspool.DLL"},
                             {u"Printer Model Name", u"RV320"},
                             {u"QMCFileName", u"velrv320.qmc"}}) {
    ASSERT_EQ(SetPrinterDataW(h, value, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(2 * (text.size() + 1))),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  ClosePrinter(h);
}

} // namespace vel::testing
