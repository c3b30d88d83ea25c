// The document and device sheets through the common property-sheet UI,
// driven by scripts as a person would drive them: values in, OK, devmode
// out; cancel; no permission; the quality a media forces; the copies limit.
#include "ui/velsheets.h"

#include "../../data/resources/velres.h"
#include "compstui/compstui.h"
#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "printer_settings/ntdevmode.h"
#include "printer_settings/per_printer.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vel::platform::DialogScript;

// Each page is its own window, so the id is looked up page by page; an id used on several pages
// resolves to the first page that has it, and 0 means that no page does.
HWND control(HWND sheet, int id) {
  for (HWND page : vel::compstui::sheetPages(sheet)) {
    if (HWND h = GetDlgItem(page, id)) return h;
  }
  return 0;
}

// BM_CLICK goes through the button's own handling, so the page gets its notification as from a
// mouse click.
void click(HWND sheet, int id) { SendMessageW(control(sheet, id), BM_CLICK, 0, 0); }

// Picks an entry by its full visible text. A failed ASSERT here leaves only this helper, so the
// calling steps carry on.
void chooseText(HWND sheet, int id, const std::u16string& text) {
  HWND box = control(sheet, id);
  // A start index of -1 makes the search cover the list from its first entry.
  const LRESULT i = SendMessageW(box, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text.c_str()));
  ASSERT_GE(i, 0) << "no entry " << std::string(text.begin(), text.end());
  SendMessageW(box, CB_SETCURSEL, WPARAM(i), 0);
  // CB_SETCURSEL sends no notification, so CBN_SELCHANGE is sent to the page by hand; without it
  // the page would not react to the new choice.
  SendMessageW(GetParent(box), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(box));
}

// Each test gets a freshly installed and initialized printer and an open handle to it. The dialog
// scripts live outside the fixture, so they are cleared on both sides of a test; a script left
// unused could otherwise answer a later test's sheet.
class Sheets : public ::testing::Test {
protected:
  void SetUp() override {
    uitest::installPrinter();
    std::u16string name(uitest::kPrinter);
    ASSERT_TRUE(DrvPrinterEvent(name.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
    PRINTER_DEFAULTSW all{};
    all.DesiredAccess = PRINTER_ALL_ACCESS;
    ASSERT_TRUE(OpenPrinterW(uitest::kPrinter, &printer, &all));
    vel::platform::clearDialogScripts();
  }
  void TearDown() override {
    vel::platform::clearDialogScripts();
    ClosePrinter(printer);
  }
  // The document sheet with the script's steps, then OK (or Cancel).
  LONG runSheet(NTDEVMODE& out, std::function<void(HWND)> steps, bool ok = true, DWORD extraMode = 0) {
    // The script finds its sheet by caption, which is the printer name.
    DialogScript script = DialogScript::forCaption(device);
    script.run(std::move(steps));
    if (ok) script.ok(); else script.cancel();
    // The script must be queued before the call below, which returns only after the sheet has
    // closed.
    vel::platform::addDialogScript(script);
    // DM_PROMPT shows the sheet and DM_COPY asks for the result in out. No input devmode is
    // passed, so the sheet starts from the printer's own settings.
    return DrvDocumentProperties(0, printer, device.data(), &out.dmPublic, nullptr, DM_PROMPT | DM_COPY | extraMode);
  }
  HANDLE printer = nullptr;
  std::u16string device{uitest::kPrinter};
};

} // namespace

TEST_F(Sheets, TheDocumentSheetHasItsFourPagesWithTheirControls) {
  NTDEVMODE out{};
  std::vector<std::u16string> titles;
  int papers = 0;
  std::vector<int> radioOrder;
  std::vector<std::u16string> labels;
  bool inside = true;
  // The windows exist only while the sheet is open, so the steps copy what they see into locals
  // and the checks follow afterwards. The ASSERT inside ends only the steps, not the test.
  runSheet(out, [&](HWND sheet) {
    const std::vector<HWND> pages = vel::compstui::sheetPages(sheet);
    ASSERT_EQ(pages.size(), 4u);
    for (HWND p : pages) {
      WCHAR t[64] = {};
      GetWindowTextW(p, t, 64);
      titles.push_back(t);
    }
    papers = int(SendMessageW(control(sheet, IDC_MEDIA_SIZE), CB_GETCOUNT, 0, 0));
    RECT page{};
    GetWindowRect(pages[0], &page);
    int lastTop = -1;
    for (int id : {IDC_MEDIA_SIZE, IDC_MEDIA_TYPE, IDC_PRESENTATION, IDC_NORMAL, IDC_DRAFT, IDC_CUTSHEET, IDC_BANNER,
                   IDC_DEFAULT}) {
      RECT r{};
      GetWindowRect(control(sheet, id), &r);
      // The flag stays false after the first misfit. Each top must be strictly greater than the
      // one before: after a control at 40, another at 40 fails and one at 41 passes.
      inside = inside && r.left >= page.left && r.right <= page.right && r.bottom <= page.bottom && r.top > lastTop &&
               r.right > r.left && r.bottom > r.top;
      lastTop = r.top;
    }
    for (int id : {IDC_PRESENTATION, IDC_NORMAL, IDC_DRAFT, IDC_DEFAULT, IDC_HELP}) {
      WCHAR t[64] = {};
      GetWindowTextW(control(sheet, id), t, 64);
      // The window text keeps the ampersand that marks the access key, so the expected labels
      // contain it.
      labels.push_back(t);
    }
    // The quality group in its template order.
    for (HWND h = control(sheet, IDC_PRESENTATION); h != 0; h = GetWindow(h, GW_HWNDNEXT)) {
      radioOrder.push_back(GetDlgCtrlID(h));
      // Stops before the siblings that follow the group. A chain with fewer than three windows
      // leaves a shorter list, which fails the comparison.
      if (radioOrder.size() == 3) break;
    }
  }, false);
  EXPECT_EQ(titles, (std::vector<std::u16string>{u"Setup", u"Features", u"Color", u"Services"}));
  EXPECT_EQ(labels, (std::vector<std::u16string>{u"&Presentation", u"&Normal", u"&Draft", u"&Default", u"&Help"}));
  EXPECT_TRUE(inside) << "the Setup page's controls lie inside the page, one below another";
  EXPECT_EQ(papers, 19);
  EXPECT_EQ(radioOrder, (std::vector<int>{IDC_PRESENTATION, IDC_NORMAL, IDC_DRAFT}));
}

TEST_F(Sheets, ValuesChosenOnThePagesComeOutInTheDevmodeOnOK) {
  NTDEVMODE out{};
  // The steps never switch tabs; control() reaches the pages directly.
  const LONG rc = runSheet(out, [](HWND sheet) {
    chooseText(sheet, IDC_MEDIA_SIZE, u"A4 210 x 297 mm");
    click(sheet, IDC_PRESENTATION);
    click(sheet, IDC_LANDSCAPE);
    SetWindowTextW(control(sheet, IDC_COPIES), u"3");
    click(sheet, IDC_COLLATE);
    click(sheet, IDC_DUPLEX_BOOK);
    click(sheet, IDC_GRAYSCALE);
  });
  EXPECT_EQ(rc, IDOK);
  // The private fields checked below mean something only in a valid devmode, so this check ends
  // the test if it fails.
  ASSERT_TRUE(ValidDevMode(&out));
  // 9 is DMPAPER_A4. Below it, Quality 0 is the index of the Presentation button and orientation 2
  // is DMORIENT_LANDSCAPE.
  EXPECT_EQ(out.dmPublic.dmPaperSize, 9);
  EXPECT_EQ(out.Quality, 0);
  EXPECT_EQ(out.dmPublic.dmOrientation, 2);
  EXPECT_EQ(out.dmPublic.dmCopies, 3);
  EXPECT_EQ(out.dmPublic.dmCollate, 1);
  EXPECT_EQ(out.dmPublic.dmDuplex, 3);
  EXPECT_EQ(out.GrayScale, 1);
}

TEST_F(Sheets, CancelLeavesTheCallersDevmodeAndUserDefaultStoresTheResult) {
  NTDEVMODE out{};
  // 77 is a marker: any write to the caller's buffer on Cancel would replace it, and the zero
  // Signature shows that the private part is untouched too.
  out.dmPublic.dmCopies = 77;
  EXPECT_EQ(runSheet(out, [](HWND sheet) { click(sheet, IDC_LANDSCAPE); }, false), IDCANCEL);
  EXPECT_EQ(out.dmPublic.dmCopies, 77);
  EXPECT_EQ(out.Signature, 0u);

  NTDEVMODE stored{};
  // C_DocPropCPS writes the default in its destructor, so the stored value is read only after the
  // sheet has gone.
  EXPECT_EQ(runSheet(stored, [](HWND sheet) { click(sheet, IDC_LANDSCAPE); }, true, DM_USER_DEFAULT), IDOK);
  PerPrinterErr err = 0;
  // A new PerPrinter opened by name reads the same record from which the sheet's constructor takes
  // its starting values.
  PerPrinter p(&err, u"", uitest::kPrinter);
  NTDEVMODE back{};
  WORD got = 0;
  ASSERT_EQ(p.GetBytes(PerPrinterDevMode, &back, WORD(sizeof back), &got), 0);
  EXPECT_EQ(back.dmPublic.dmOrientation, 2) << "a new job reads the stored default";
}

TEST_F(Sheets, WithoutPermissionEveryPageIsDisabled) {
  NTDEVMODE out{};
  std::vector<BOOL> enabled;
  runSheet(out, [&](HWND sheet) {
    const std::vector<HWND> pages = vel::compstui::sheetPages(sheet);
    // Only the first three pages are checked, because the Services page is built without mode
    // flags.
    for (size_t i = 0; i < 3; ++i) enabled.push_back(IsWindowEnabled(pages[i]));
    // IsWindowEnabled reports the window's own state, so this shows that the list itself is
    // disabled and not merely its page.
    enabled.push_back(IsWindowEnabled(control(sheet, IDC_MEDIA_SIZE)));
  }, false, DM_NOPERMISSION);
  EXPECT_EQ(enabled, (std::vector<BOOL>{FALSE, FALSE, FALSE, FALSE}));
}

TEST_F(Sheets, AMediaThatForcesTheBestQualityDisablesDraftAndCopiesStopAtFifty) {
  NTDEVMODE out{};
  // The starting values are the opposite of what is expected, so the test also fails if the script
  // never runs.
  BOOL draftEnabled = TRUE;
  int copies = 0;
  runSheet(out, [&](HWND sheet) {
    HWND media = control(sheet, IDC_MEDIA_TYPE);
    const int count = int(SendMessageW(media, CB_GETCOUNT, 0, 0));
    // The last media of the list is not plain paper.
    SendMessageW(media, CB_SETCURSEL, WPARAM(count - 1), 0);
    SendMessageW(GetParent(media), WM_COMMAND, MAKEWPARAM(IDC_MEDIA_TYPE, CBN_SELCHANGE), LPARAM(media));
    draftEnabled = IsWindowEnabled(control(sheet, IDC_DRAFT));
    int low = 0, high = 0;
    // UDM_GETRANGE32 returns the limits through the two pointers.
    SendMessageW(control(sheet, IDC_COPIES_SPIN), UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
    copies = high;
    EXPECT_EQ(low, 1);
  });
  EXPECT_FALSE(draftEnabled);
  EXPECT_EQ(copies, 50) << "the spin stops at 50";
}

TEST_F(Sheets, TheDeviceSheetShowsTheAboutPage) {
  DEVICEPROPERTYHEADER header{};
  header.cbSize = sizeof header;
  header.hPrinter = printer;
  header.pszPrinterName = device.data();
  std::u16string version;
  DialogScript script = DialogScript::forCaption(device);
  script.run([&](HWND sheet) {
    WCHAR t[64] = {};
    GetWindowTextW(control(sheet, IDC_VERSION), t, 64);
    version = t;
  });
  script.ok();
  vel::platform::addDialogScript(script);
  HMODULE ui = LoadLibraryW(u"compstui.DLL");
  ASSERT_NE(ui, nullptr);
  // DrvDevicePropertySheets is a callback for the common UI, so the test loads that library and
  // runs it directly, as CallCommonPropSheetUI does.
  auto run = reinterpret_cast<PFNCOMMONPROPERTYSHEETUIW>(GetProcAddress(ui, kCommonPropertySheetUIName));
  DWORD result = 0;
  EXPECT_EQ(run(0, DrvDevicePropertySheets, reinterpret_cast<LPARAM>(&header), &result), CPSUI_OK);
  FreeLibrary(ui);
  EXPECT_EQ(version, u"v11.1-RV310/320/330 Series");
}
