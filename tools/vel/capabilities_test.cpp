// vel capabilities run as a program: the driver's answers for an installed
// printer, one capability by name, and clear refusals.
#include "tool_run.h"

#include "platform/spooler.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <string>

// Runs the vel program against a newly added printer and checks its output and exit status, and
// calls the spooler functions directly for what installing a printer leaves behind. Status 2
// stands for a wrong command line and 1 for a printer that is not found.
TEST(VelCapabilities, AnswersForAnInstalledPrinterAndRefusals) {
  ASSERT_EQ(runVel("printer add Desk --port FILE:").status, 0);
  const ToolRun all = runVel("capabilities Desk");
  ASSERT_EQ(all.status, 0) << all.out;
  for (const char* line : {"papers ", "papernames ", "\"Letter 8.5 x 11 in.\"", "copies            50",
                           "enumresolutions   300 x 300 dpi", "size              220"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all.out;
  }
  // The DC_ prefix and capital letters are accepted, and the label is padded to 17 columns and
  // followed by a space. The whole output is compared, so any extra line fails the test.
  const ToolRun one = runVel("capabilities Desk DC_COPIES");
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "copies            50\n");

  const ToolRun unknown = runVel("capabilities Desk colours");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("unknown capability 'colours'"), std::string::npos) << unknown.out;
  const ToolRun nobody = runVel("capabilities Nobody");
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.out.find("no printer named 'Nobody'"), std::string::npos) << nobody.out;
  EXPECT_EQ(runVel("capabilities").status, 2);
}

TEST(VelCapabilities, InstallationRunsTheDriversPrinterEvent) {
  ASSERT_EQ(runVel("printer add Desk --port FILE:").status, 0);
  HANDLE printer = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Desk", &printer, nullptr));
  WCHAR value[64] = {};
  DWORD type = 0, needed = 0;
  // Two bytes less than the buffer are offered, so the zero-filled array always ends in a
  // terminator.
  EXPECT_EQ(GetPrinterDataW(printer, u"SPLUserModePrinterDriver", &type, reinterpret_cast<BYTE*>(value),
                            sizeof value - 2, &needed),
            DWORD(ERROR_SUCCESS));
  // needed is in bytes and WCHARs take two: the 12 characters of this name are expected as 24
  // bytes, with no terminator counted.
  EXPECT_EQ(std::u16string(value, needed / 2), u"velspool.DLL");
  EXPECT_EQ(GetPrinterDataW(printer, u"Install Time", &type, reinterpret_cast<BYTE*>(value), sizeof value - 2,
                            &needed),
            DWORD(ERROR_SUCCESS));
  ClosePrinter(printer);

  // A driver whose user interface cannot be loaded leaves no printer behind.
  std::u16string name(u"Broken"), port(u"FILE:"), driver(u"v11.1-RV310 Series");
  PRINTER_INFO_2W info{};
  info.pPrinterName = name.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  // Both halves matter: the call has to fail with this error, and opening the printer by name
  // afterwards has to fail too.
  EXPECT_EQ(vel::platform::AddPrinterWithData(info, {}, u"velnosuchui.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_UNKNOWN_PRINTER_DRIVER));
  HANDLE gone = nullptr;
  EXPECT_FALSE(OpenPrinterW(u"Broken", &gone, nullptr));
}
