// The main window in this process: its pages, the status page holding the
// printers' dialogs, the printer choice of a run-action request, and what
// the status dialog and the meter draw.
#include "status_sheet.h"

#include "panel_drawing.h"
#include "status/instance_table.h"
#include "status_dialog.h"

#include "compstui/compstui.h"
#include "core/status_window.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "monitor/velwatch.h"
#include "platform/dialogs.h"
#include "platform/menu.h"
#include "platform/module.h"
#include "platform/shell.h"
#include "platform/spooler.h"
#include "platform/window.h"

#include <gtest/gtest.h>

namespace velpanel {
namespace {

using vel::platform::DialogScript;

void addPrinter(const char16_t* name, const char16_t* port) {
  std::u16string n(name), p(port), d(u"v11.1-RV310 Series");
  PRINTER_INFO_2W info{};
  info.pPrinterName = n.data();
  info.pPortName = p.data();
  info.pDriverName = d.data();
  std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(d.c_str()),
                          reinterpret_cast<const BYTE*>(d.c_str() + d.size() + 1));
  HANDLE h = vel::platform::AddPrinterWithData(info, {{u"Printer Model Name", REG_SZ, bytes}});
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
}

std::vector<std::optional<int>> templatesShown() {
  std::vector<std::optional<int>> out;
  for (const auto& r : vel::platform::dialogHistory()) {
    out.push_back(r.templateId);
  }
  return out;
}

bool shown(int templateId) {
  for (const auto& t : templatesShown()) {
    if (t == templateId) {
      return true;
    }
  }
  return false;
}

// Two printers of model 16 on ports the printer core has no object for
// (FILE-like), so nothing is sent anywhere.
class SheetTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_velaux = LoadLibraryW(u"velaux.DLL");
    ASSERT_NE(m_velaux, nullptr);
    AfxSetResourceHandle(m_velaux);
    addPrinter(u"Desk", u"LPT1:");
    addPrinter(u"Hall", u"FILE:");
    m_monitor = MonUseMonitor(u"velpanel");
    m_state.showStatus = 1;
    m_state.model = 16;
    DWORD report = 0;
    m_sheet = StatusSheet::Create(m_state, m_monitor, 16, u"LPT1:", &report);
    ASSERT_NE(m_sheet, nullptr);
    vel::platform::clearDialogHistory();
  }
  void TearDown() override {
    delete m_sheet;
    vel::platform::clearDialogScripts();
    MonFreeMonitor(m_monitor);
    FreeLibrary(m_velaux);
  }
  HMODULE m_velaux = nullptr;
  MonitorRecord* m_monitor = nullptr;
  StatusProgramState m_state{};
  StatusSheet* m_sheet = nullptr;
};

TEST_F(SheetTest, ThreePagesAndTheStatusPageHoldsTheCurrentPrintersDialog) {
  const std::vector<HWND> pages = vel::compstui::sheetPages(m_sheet->Window());
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(SendMessageW(m_sheet->Window(), UM_TBOX_QUERY, kQueryActivePage, 0), 0)
      << "the status page was set up, then page 0 shows";
  // Model 16's first page shows five buttons; the last two are hidden.
  auto visible = [&](int id) { return (GetWindowLongW(GetDlgItem(pages[0], id), GWL_STYLE) & WS_VISIBLE) != 0; };
  EXPECT_TRUE(visible(1505));
  EXPECT_FALSE(visible(1506));
  EXPECT_FALSE(visible(1516));
  WCHAR label[64] = {};
  GetDlgItemTextW(pages[2], 1511, label, 64);
  EXPECT_EQ(std::u16string(label), u"Align the print cartridges");

  HWND dialog = m_sheet->CurrentDialog();
  EXPECT_EQ(GetParent(dialog), pages[2]);
  // The sheet's drag icon is the current printer's icon itself.
  auto* icon = reinterpret_cast<HICON>(SendMessageW(m_sheet->Window(), WM_QUERYDRAGICON, 0, 0));
  ICONINFO info{};
  EXPECT_TRUE(GetIconInfo(icon, &info));
  DeleteObject(info.hbmMask);
  DeleteObject(info.hbmColor);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(m_sheet->Window(), WM_QUERYDRAGICON, 0, 0)), icon)
      << "the dialog keeps its icon: asking again loads no new one";
  WCHAR cls[64] = {};
  GetClassNameW(dialog, cls, 64);
  EXPECT_EQ(std::u16string(cls), kStatusDialogClass) << "the class the encapsulator looks for";
  // Two printers: the port box is shown with the dialog's own port chosen.
  HWND combo = GetDlgItem(dialog, 924);
  EXPECT_TRUE(GetWindowLongW(combo, GWL_STYLE) & WS_VISIBLE);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);
}

TEST_F(SheetTest, ChoosingAnotherPortInTheBoxMakesThatPrinterCurrent) {
  HWND first = m_sheet->CurrentDialog();
  SendDlgItemMessageW(first, 924, CB_SETCURSEL, 1, 0);
  SendMessageW(first, WM_COMMAND, MAKEWPARAM(924, CBN_SELENDOK), 0);
  EXPECT_EQ(m_sheet->CurrentPrinter(), 1);
  EXPECT_EQ(SendDlgItemMessageW(first, 924, CB_GETCURSEL, 0, 0), 0) << "the old dialog keeps its own port";
  EXPECT_FALSE(GetWindowLongW(first, GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(GetWindowLongW(m_sheet->CurrentDialog(), GWL_STYLE) & WS_VISIBLE);
}

// The printer choice of a request from another program: Cancel and the
// close box run nothing (they used to give 2, which chose the third
// printer); OK runs the procedure for the printer chosen.
TEST_F(SheetTest, CancellingThePrinterChoiceRunsNothing) {
  struct Case {
    const char* name;
    DialogScript script;
    int current;
    bool cleaningAsked;
  } cases[] = {
      {"Cancel", DialogScript::forTemplate(178).cancel(), 0, false},
      {"close box", DialogScript::forTemplate(178).close(), 0, false},
      {"OK on the second", DialogScript::forTemplate(178).choose(924, 1).ok(), 1, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vel::platform::clearDialogScripts();
    vel::platform::clearDialogHistory();
    SendMessageW(m_sheet->Window(), UM_TBOX_SELECTPRINTER, 0, reinterpret_cast<LPARAM>(u"LPT1:"));
    m_sheet->SetActivePage(2);
    vel::platform::addDialogScript(c.script);
    SendMessageW(m_sheet->Window(), UM_TBOX_RUNACTION, 51, 0);
    EXPECT_TRUE(shown(178));
    EXPECT_EQ(m_sheet->CurrentPrinter(), c.current);
    // Neither printer can report its state here: the cleaning of a chosen
    // printer stops at the box that says so; a cancelled choice never asks.
    bool refused = false;
    for (const auto& r : vel::platform::dialogHistory()) {
      refused = refused || r.messageBox;
    }
    EXPECT_EQ(refused, c.cleaningAsked);
  }
}

// The system menu ends in a separator and "About..." (1302); picking it
// shows the About box; the menu's own items still reach the default
// handling. Destroying the main window closes the help file.
TEST_F(SheetTest, TheSystemMenuOpensTheAboutBoxAndTheEndClosesTheHelp) {
  HWND window = m_sheet->Window();
  HMENU menu = GetSystemMenu(window, FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  EXPECT_EQ(GetMenuState(menu, static_cast<UINT>(count - 2), MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
  EXPECT_EQ(GetMenuItemID(menu, count - 1), 1302u);
  WCHAR text[32] = {};
  GetMenuStringW(menu, 1302, text, 32, MF_BYCOMMAND);
  EXPECT_EQ(std::u16string(text), u"&About...");
  for (UINT usable : {UINT(SC_RESTORE), UINT(SC_MINIMIZE)}) {
    EXPECT_EQ(GetMenuState(menu, usable, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED), 0u) << usable;
  }

  vel::platform::addDialogScript(DialogScript::forTemplate(160).ok());
  EXPECT_TRUE(vel::platform::chooseSystemMenuItem(window, 1302));
  EXPECT_TRUE(shown(160));
  EXPECT_FALSE(vel::platform::chooseSystemMenuItem(window, 1303)) << "no such item";

  vel::platform::clearHelpRequests();
  DestroyWindow(window);
  const auto help = vel::platform::helpRequests();
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].command, HELP_QUIT);
  EXPECT_TRUE(help[0].file.ends_with(u".HLP"));
}

TEST_F(SheetTest, ClosingWhileACleaningRunsOnlyHides) {
  HWND window = m_sheet->Window();
  ShowWindow(window, SW_SHOWNORMAL);
  m_sheet->CurrentPrinterContext()->procedureState = kProcCleaning;
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window));
  {
    InstanceTable table;
    EXPECT_EQ(table.WindowOf(16), window) << "still the model's instance";
  }
  m_sheet->CurrentPrinterContext()->procedureState = kProcIdle;
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window));
  InstanceTable table;
  EXPECT_EQ(table.WindowOf(16), 0u);
}

TEST_F(SheetTest, MinimizedTheTitleFollowsTheCurrentPrinter) {
  HWND window = m_sheet->Window();
  SendMessageW(window, WM_SIZE, SIZE_MINIMIZED, 0);
  HWND dialog = m_sheet->CurrentDialog();
  ShowWindow(dialog, SW_SHOWNA);
  SendMessageW(dialog, UM_DSM_PAGEBEGIN, 1, 0);
  WCHAR title[128] = {};
  GetWindowTextW(window, title, 128);
  EXPECT_EQ(std::u16string(title), u"Printing page 1");
  SendMessageW(dialog, UM_DSM_CLOSE, 0, 0);
  GetWindowTextW(window, title, 128);
  EXPECT_EQ(std::u16string(title), u"v11.1-RV310 Series status") << "the model caption while idle";
}

// Minimized, the window shows the current printer's icon with the page's
// progress; the pages are not drawn.
TEST_F(SheetTest, MinimizedTheWindowShowsTheIconAndThePagesProgress) {
  HWND window = m_sheet->Window();
  ShowWindow(window, SW_SHOWMINNOACTIVE);
  ASSERT_TRUE(IsIconic(window));
  HWND dialog = m_sheet->CurrentDialog();
  ShowWindow(dialog, SW_SHOWNA);
  SendMessageW(dialog, UM_DSM_PAGEBEGIN, 1, 0);
  PrinterContext* c = m_sheet->CurrentPrinterContext();
  c->jobOpen = true;
  c->progressValue = 1500; // half the page

  const vel::platform::Image image = vel::platform::captureWindow(window);
  ASSERT_GT(image.width, kIconSize);
  // The client area starts inside the 3-pixel frame, below the caption bar.
  const int x0 = 3, y0 = 3 + GetSystemMetrics(SM_CYCAPTION);
  const int row = y0 + kIconSize - kIconStripHeight / 2;
  EXPECT_EQ(image.at(x0 + 4, row), 0u) << "the done half of the strip";
  EXPECT_NE(image.at(x0 + kIconSize - 4, row), 0u) << "the half still to print";
  EXPECT_EQ(image.at(x0 + 10, y0 + kIconSize - kIconStripHeight), 0x606060u);

  c->jobOpen = false;
  const vel::platform::Image idle = vel::platform::captureWindow(window);
  EXPECT_NE(idle.at(x0 + 4, row), 0u) << "no strip without a job";
}

// A printer installed or removed ("devices" in WM_WININICHANGE): the dialogs
// are made afresh; while a printer is busy the change waits; a printer more
// than before ends the program.
TEST_F(SheetTest, DevicesChangeRebuildsTheDialogsOrEndsTheProgram) {
  HWND window = m_sheet->Window();
  HWND before = m_sheet->CurrentDialog();
  m_sheet->CurrentPrinterContext()->procedureState = kProcCleaning;
  SendMessageW(window, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
  EXPECT_TRUE(m_state.devicesChangePending);
  EXPECT_EQ(m_sheet->CurrentDialog(), before) << "a busy printer keeps its dialog";
  m_sheet->CurrentPrinterContext()->procedureState = kProcIdle;

  SendMessageW(window, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
  EXPECT_FALSE(m_state.devicesChangePending);
  EXPECT_FALSE(IsWindow(before));
  ASSERT_TRUE(IsWindow(m_sheet->CurrentDialog()));
  EXPECT_EQ(GetParent(m_sheet->CurrentDialog()), vel::compstui::sheetPages(window)[2]);
  EXPECT_EQ(m_sheet->Printers().size(), 2u);

  addPrinter(u"Lab", u"LPT2:");
  SendMessageW(window, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices"));
  EXPECT_FALSE(IsWindow(window)) << "a printer more than before: the program ends";
}

// Files dropped on the window print with the shell's "print" verb, one at
// once and one per tick of the drop timer while the port is free; a drop
// while one is printing is ignored; a verb the shell cannot run is reported
// and the next file follows.
TEST_F(SheetTest, DroppedFilesPrintOnePerTick) {
  std::vector<std::u16string> printed;
  vel::platform::setShellVerbHandler([&](std::u16string_view verb, std::u16string_view file) {
    EXPECT_EQ(verb, u"print");
    printed.emplace_back(file);
    return file == u"b.txt" ? SE_ERR_NOASSOC : 42;
  });
  HWND window = m_sheet->Window();
  EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(vel::platform::makeDrop({u"a.txt", u"b.txt", u"c.txt"})), 0);
  EXPECT_EQ(printed, (std::vector<std::u16string>{u"a.txt"}));
  SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(vel::platform::makeDrop({u"x.txt"})), 0);
  SendMessageW(window, WM_TIMER, 1, 0);
  SendMessageW(window, WM_TIMER, 1, 0);
  EXPECT_EQ(printed, (std::vector<std::u16string>{u"a.txt", u"b.txt", u"c.txt"})) << "x.txt came while printing";
  bool reported = false;
  for (const auto& r : vel::platform::dialogHistory()) {
    reported = reported || (!r.messageBox && r.templateId.has_value());
  }
  EXPECT_TRUE(reported) << "b.txt's shell error is shown";
  SendMessageW(window, WM_TIMER, 1, 0); // nothing left: the drop is done
  SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(vel::platform::makeDrop({u"d.txt"})), 0);
  EXPECT_EQ(printed.back(), u"d.txt") << "a new drop once the last one is done";
  vel::platform::setShellVerbHandler(nullptr);
}

// While the current printer's port prints something else, each tick reports
// the busy port and prints nothing; once it is free, one file per tick.
TEST_F(SheetTest, DroppedFilesWaitWhileThePortIsBusy) {
  std::vector<std::u16string> printed;
  vel::platform::setShellVerbHandler([&](std::u16string_view, std::u16string_view file) {
    printed.emplace_back(file);
    return 42;
  });
  // The printer core's object of another job holds the port.
  vel::core::setCapabilitiesFactory([](const WCHAR* port, const WCHAR* printer, VPCapabilities** out) {
    int32_t rc = 0;
    *out = new VPCapabilities(port, printer, u"velrv310.qmc", &rc);
    if (rc != 0) {
      delete *out;
      *out = nullptr;
    }
    return rc;
  });
  VirtualPrinter* other = nullptr;
  const int32_t created = VPCreate(u"LPT1:", u"LPT1:", u"Other job", nullptr, &other, 0);
  vel::core::setCapabilitiesFactory(nullptr);
  ASSERT_EQ(created, 0);
  SetPortBusyStatus(u"LPT1:", u"Other job", 1);
  // The reports' headlines, read off each report dialog as it shows.
  std::vector<std::u16string> headlines;
  vel::platform::addDialogScript(DialogScript::forTemplate(IDD_MON_TEMPLATE_BASE + 1)
                                     .always()
                                     .run([&](HWND report) {
                                       WCHAR text[256] = {};
                                       GetDlgItemTextW(report, IDC_MON_HEADLINE, text, 256);
                                       headlines.emplace_back(text);
                                     })
                                     .ok());
  WCHAR busyText[256] = {};
  ASSERT_GT(MonLoadString(m_monitor, 0x500 + MonMessageNumber(0x11060042u), busyText, 256), 0);
  const std::u16string busy(busyText);

  HWND window = m_sheet->Window();
  SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(vel::platform::makeDrop({u"a.txt", u"b.txt"})), 0);
  SendMessageW(window, WM_TIMER, 1, 0);
  EXPECT_TRUE(printed.empty()) << "nothing printed while the port is busy";
  EXPECT_EQ(headlines, (std::vector<std::u16string>{busy, busy})) << "the drop and each tick report it";

  SetPortBusyStatus(u"LPT1:", u"Other job", 0);
  headlines.clear();
  SendMessageW(window, WM_TIMER, 1, 0);
  EXPECT_EQ(printed, (std::vector<std::u16string>{u"a.txt"}));
  SendMessageW(window, WM_TIMER, 1, 0);
  EXPECT_EQ(printed, (std::vector<std::u16string>{u"a.txt", u"b.txt"}));
  EXPECT_TRUE(headlines.empty()) << "a free port reports nothing";
  VPDestroy(other);
  vel::platform::setShellVerbHandler(nullptr);
}

TEST_F(SheetTest, AnActionWithoutACommandDoesNothing) {
  SendMessageW(m_sheet->Window(), UM_TBOX_RUNACTION, 7, 12);
  EXPECT_TRUE(vel::platform::dialogHistory().empty());
  EXPECT_EQ(SendMessageW(m_sheet->Window(), UM_TBOX_QUERY, kQueryLastAction, 0), 7);
}

// The progress area drawn as the dialog draws it: black up to the share
// printed, white beyond, with the status text inverted over it.
TEST_F(SheetTest, TheProgressBarFillsAsThePagePrints) {
  HWND dialog = m_sheet->CurrentDialog();
  SendMessageW(dialog, UM_DSM_PAGEBEGIN, 1, 0);
  PrinterContext* c = m_sheet->CurrentPrinterContext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(StatusDialogs::StatusText(*c), u"Printing page 1");
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP surface = CreateBitmap(204, 40, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, surface);
  auto draw = [&] {
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_STATIC;
    item.CtlID = 920;
    item.hDC = dc;
    item.rcItem = RECT{0, 0, 204, 40};
    SendMessageW(dialog, WM_DRAWITEM, 920, reinterpret_cast<LPARAM>(&item));
    return vel::platform::imageOfBitmap(surface);
  };
  struct Case {
    int32_t value;
    int percent;
    bool leftBlack, rightBlack;
  } cases[] = {{0, 0, false, false}, {1500, 50, true, false}, {3000, 100, true, true}, {4500, 100, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    c->progressValue = k.value;
    EXPECT_EQ(StatusDialogs::ProgressPercent(*c), k.percent);
    const vel::platform::Image image = draw();
    ASSERT_EQ(image.width, 204);
    EXPECT_EQ((image.at(20, 4) & 0xFFFFFFu) == 0, k.leftBlack);
    EXPECT_EQ((image.at(180, 4) & 0xFFFFFFu) == 0, k.rightBlack);
  }
  SelectObject(dc, old);
  DeleteObject(surface);
  DeleteDC(dc);
}

// The minimized window's picture: the icon, and with a job the strip over
// its bottom 8 rows filled as far as the job has come.
TEST(MinimizedIcon, TheStripShowsTheJobsProgressOverTheIcon) {
  HMODULE velaux = LoadLibraryW(u"velaux.DLL");
  ASSERT_NE(velaux, nullptr);
  HICON icon = LoadIconW(velaux, MAKEINTRESOURCEW(666));
  ASSERT_NE(icon, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP surface = CreateBitmap(kIconSize, kIconSize, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, surface);
  auto draw = [&](int percent) {
    const RECT all{0, 0, kIconSize, kIconSize};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    PaintMinimizedIcon(dc, icon, percent);
    return vel::platform::imageOfBitmap(surface);
  };
  const vel::platform::Image plain = draw(-1);
  constexpr int row = kIconSize - kIconStripHeight / 2;
  struct Case {
    int percent;
    bool leftBlack, rightBlack;
  } cases[] = {{0, false, false}, {50, true, false}, {100, true, true}, {140, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.percent);
    const vel::platform::Image image = draw(k.percent);
    EXPECT_EQ(image.at(10, 8), plain.at(10, 8)) << "the icon above the strip is untouched";
    EXPECT_EQ(image.at(10, kIconSize - kIconStripHeight), 0x606060u);
    EXPECT_EQ(image.at(10, kIconSize - 1), 0xFFFFFFu);
    EXPECT_EQ(image.at(1, row), 0xC0C0C0u);
    EXPECT_EQ(image.at(4, row) == 0, k.leftBlack);
    EXPECT_EQ(image.at(kIconSize - 4, row) == 0, k.rightBlack);
  }
  SelectObject(dc, old);
  DeleteObject(surface);
  DeleteDC(dc);
  DestroyIcon(icon);
  FreeLibrary(velaux);
}

TEST(Meter, AnEmptyRangeShowsZeroOnAnEmptyBar) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP surface = CreateBitmap(100, 20, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, surface);
  RECT all{0, 0, 100, 20};
  struct Case {
    int16_t range, position;
    int blackColumnsAtLeast, blackColumnsAtMost;
  } cases[] = {{0, 5, 0, 0}, {10, 5, 50, 50}, {4, 4, 100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range << "/" << c.position);
    PaintMeter(dc, all, c.range, c.position);
    const vel::platform::Image image = vel::platform::imageOfBitmap(surface);
    // The filled part is window-text coloured except where the text cuts
    // into it: count the columns whose top row is filled.
    int filled = 0;
    for (int x = 0; x < 100; ++x) {
      filled += (image.at(x, 0) & 0xFFFFFFu) == (GetSysColor(COLOR_WINDOWTEXT) & 0xFFFFFFu) ? 1 : 0;
    }
    EXPECT_GE(filled, c.blackColumnsAtLeast);
    EXPECT_LE(filled, c.blackColumnsAtMost);
  }
  SelectObject(dc, old);
  DeleteObject(surface);
  DeleteDC(dc);
}

} // namespace
} // namespace velpanel
