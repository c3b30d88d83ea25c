/*
 * Checks the error record through the INI file it ends up in, the code table at the edges of its
 * ranges, and the dialog through scripted replies. The dialog test logs a place first and then
 * handles a code, because the handler takes file and line from the stored record. The record and
 * the dialog history outlive a single call, so the tests overwrite or clear them before looking.
 */
#include "printer_settings/internal_error.h"

#include "monitor/velwatch.h"
#include "platform/windows.h"

#include <gtest/gtest.h>

namespace {

// Reads the file directly, not through the store class, so the stored form itself is checked. The
// keys carry a 0 in front of the names the code passes to the store.
std::u16string panel(const char16_t* key) {
  WCHAR buf[64] = {};
  GetPrivateProfileStringW(u"Common", key, u"", buf, 64, u"velpanel.INI");
  return buf;
}

TEST(InternalError, LogWritesTheFourKeys) {
  EXPECT_EQ(TvnLogInternalError(-1201, u"C:\\src\\render\\page.c", 417), 0);
  EXPECT_EQ(panel(u"0ErrorGlobalReturn"), u"-1201");
  EXPECT_EQ(panel(u"0ErrorLineNumber"), u"417");
  // 417 is 0x01A1; the low byte a1 is written first, then 01.
  EXPECT_EQ(panel(u"0ErrorLineNumberHex"), u"a101");
  EXPECT_EQ(panel(u"0ErrorSourceFile"), u"page.c");
  TvnLogInternalError(-1, u"d:page2.c", 1);
  EXPECT_EQ(panel(u"0ErrorSourceFile"), u"page2.c");
  TvnLogInternalError(-1, u"plain.c", 1);
  EXPECT_EQ(panel(u"0ErrorSourceFile"), u"plain.c");
  // 70000 is 0x11170, its low word 0x1170. The null path must be accepted as well.
  TvnLogInternalError(-1, nullptr, 70000);
  EXPECT_EQ(panel(u"0ErrorLineNumberHex"), u"7011") << "low 16 bits, low byte first";
}

TEST(InternalError, TableAtItsBoundaries) {
  struct Case {
    long code;
    uint32_t monitor; // 0: nothing shown
    int flag;
  };
  const Case cases[] = {
      {0, 0, 0},
      {-9, 0, 0},
      {-6, 0, 0},
      {-7, 0, 0},
      {-1100, 0, 0},
      {-1102, 0, 0},
      {-1104, 0, 0},
      {-1114, 0, 0},
      {2300, 0, 0},
      {-1, 0x11010040, 1},
      {-2, 0x11010040, -1},
      {-1103, 0x11010040, 1},
      {-1115, 0x11010040, -1},
      {-1200, 0x11010040, 1},
      {-1210, 0x11010040, 1},
      {-1211, 0x11010040, -1},
      {1301, 0x11010040, 1},
      {1302, 0x11010040, -1},
      {-8, 0x11010041, 1},
      {-2105, 0x11000043, 1},
      {-15, 0x11060042, 1},
      {-701, 0x11000010, 1},
      {-702, 0x11000010, 1},
      {-703, 0x11010040, -1},
      {-3, 0x14002400, 1},
      {-103, 0x14002400, 1},
      {-504, 0x15001C48, 1},
      {-526, 0x15001C48, 1},
      {-527, 0x11010040, -1},
      {-10, 0x16002247, 1},
      {-12, 0x16002247, 1},
      {-502, 0x16002247, 1},
      {-2700, 0x16041C21, 1},
      {-2304, 0x18002401, 1},
      {-2305, 0x18002401, 1},
      {-2306, 0x11010040, 1},
      {-2307, 0x11010041, 1},
  };
  for (const Case& c : cases) {
    // Start values that no case expects, so a path that forgot to set the flag would fail. For
    // quiet codes the monitor value is not compared.
    uint32_t monitor = 0xDEAD;
    int flag = 7;
    EXPECT_EQ(TvnMonitorCodeFor(c.code, &monitor, &flag), c.monitor != 0) << c.code;
    if (c.monitor) {
      EXPECT_EQ(monitor, c.monitor) << c.code;
    }
    EXPECT_EQ(flag, c.flag) << c.code;
  }
}

TEST(InternalError, HandleShowsTheDialogWithTheRecordedPlace) {
  using vel::platform::DialogScript;
  TvnLogInternalError(-1201, u"C:\\src\\averylongname.cpp", 417);
  std::u16string cancel;
  vel::platform::clearDialogHistory();
  // Both scripts must be in place before the call, since the dialog has already run when
  // TvnHandleError returns; cancel is filled in by then.
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"File: ").reply(IDOK));
  vel::platform::addDialogScript(DialogScript::forTemplate(110)
                                     .run([&](HWND d) {
                                       WCHAR b[64] = {};
                                       GetDlgItemTextW(d, IDCANCEL, b, 64);
                                       cancel = b;
                                       SendMessageW(d, WM_LBUTTONDOWN, MK_CONTROL, 0);
                                     })
                                     .ok());
  EXPECT_EQ(TvnHandleError(-2, u"LPT1", -1), 0);
  EXPECT_NE(cancel, u"Cancel") << "flag -1 relabels Cancel";
  // Without this the loop would also pass when no message box was shown.
  bool sawBox = false;
  for (const auto& r : vel::platform::dialogHistory()) {
    if (r.messageBox) {
      EXPECT_EQ(r.text, u"File: averylongnam, line: 417, error code 0x11010040") << "12 characters";
      sawBox = true;
    }
  }
  EXPECT_TRUE(sawBox);
  // Emptied here so that the check below sees the two quiet codes alone.
  vel::platform::clearDialogHistory();
  EXPECT_EQ(TvnHandleError(0, u"LPT1", -1), 0);
  EXPECT_EQ(TvnHandleError(-9, u"LPT1", -1), 0);
  EXPECT_TRUE(vel::platform::dialogHistory().empty()) << "quiet codes show nothing";
  EXPECT_EQ(velwatch::recordCount(), 0);
}

} // namespace
