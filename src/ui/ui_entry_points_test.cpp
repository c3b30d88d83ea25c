/*
 * Runs the exported entry points against a test printer that the fixture installs through
 * DrvPrinterEvent, as a real installation would. The tests then look at the effects from outside:
 * printer data and the stored devmode are read back through separate handles, and sheet callbacks
 * and document events are called in the order the system uses. Stored settings are changed within
 * tests, so each one starts from the fixture's fresh installation step.
 */
#include "ui/velsheets.h"

#include "platform/memory.h"
#include "platform/message_box.h"
#include "platform/spooler.h"
#include "platform/win_error.h"
#include "printer_settings/ntdevmode.h"
#include "printer_settings/per_printer.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives "<missing>" for a value that cannot be read, so a comparison shows the absence in its
// message.
std::u16string printerText(const char16_t* value) {
  HANDLE h = nullptr;
  EXPECT_TRUE(OpenPrinterW(uitest::kPrinter, &h, nullptr));
  DWORD type = 0, needed = 0;
  WCHAR buffer[300] = {};
  // Two bytes are held back so that the zeroed buffer keeps a terminator even when the value fills
  // it.
  const DWORD rc = GetPrinterDataW(h, value, &type, reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2, &needed);
  ClosePrinter(h);
  if (rc != ERROR_SUCCESS) {
    return u"<missing>";
  }
  // The stored text has no NUL, so its length comes from the byte count: 24 bytes make 12
  // characters.
  return std::u16string(buffer, needed / 2);
}

// Writes text the way the driver does, without the NUL, through a handle with full access; the
// reading helpers manage with the default access.
bool setPrinterText(const char16_t* value, const std::u16string& text) {
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW all{};
  all.DesiredAccess = PRINTER_ALL_ACCESS;
  if (!OpenPrinterW(uitest::kPrinter, &h, &all)) return false;
  const DWORD rc = SetPrinterDataW(h, value, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                   DWORD(text.size() * 2));
  ClosePrinter(h);
  return rc == ERROR_SUCCESS;
}

// Reads what the printer holds now through a new PerPrinter, so it sees changes made by the entry
// point under test.
NTDEVMODE storedDevMode() {
  PerPrinterErr err = 0;
  PerPrinter printer(&err, u"", uitest::kPrinter);
  NTDEVMODE dm{};
  WORD got = 0;
  printer.GetBytes(PerPrinterDevMode, &dm, WORD(sizeof dm), &got);
  return dm;
}

// Installs before opening the shared handle, so each test begins with the printer data and a valid
// default devmode in place. The name is kept in a string because the entry points take a writable
// pointer.
class EntryPoints : public ::testing::Test {
protected:
  void SetUp() override {
    uitest::installPrinter();
    std::u16string name(uitest::kPrinter);
    ASSERT_TRUE(DrvPrinterEvent(name.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
    ASSERT_TRUE(OpenPrinterW(uitest::kPrinter, &printer, nullptr));
  }
  void TearDown() override { ClosePrinter(printer); }
  HANDLE printer = nullptr;
  std::u16string device{uitest::kPrinter};
};

} // namespace

TEST_F(EntryPoints, InstallationWritesThePrinterDataThatBindsTheDriver) {
  EXPECT_EQ(printerText(u"SPLUserModePrinterDriver"), u"velspool.DLL");
  EXPECT_EQ(printerText(u"Printer Model Name"), uitest::kModel);
  EXPECT_EQ(printerText(u"QMCFileName"), u"velrv310.qmc");
  const std::u16string installed = printerText(u"Install Time");
  // The time text has 24 characters in a form like "Sat Dec 19 09:57:21 2026"; more than 20 shows
  // that a whole date was written without fixing its value.
  ASSERT_GT(installed.size(), 20u);
  EXPECT_NE(installed.back(), u'\n');
  EXPECT_NE(printerText(u"MetricSystem"), u"<missing>");
  const NTDEVMODE stored = storedDevMode();
  EXPECT_TRUE(ValidDevMode(&stored));

  // A second initialisation keeps the model and capability file it finds.
  ASSERT_TRUE(setPrinterText(u"Printer Model Name", u"Kept"));
  ASSERT_TRUE(setPrinterText(u"QMCFileName", u"kept.qmc"));
  ASSERT_TRUE(setPrinterText(u"SPLUserModePrinterDriver", u"other.DLL"));
  ASSERT_TRUE(DrvPrinterEvent(device.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
  EXPECT_EQ(printerText(u"Printer Model Name"), u"Kept");
  EXPECT_EQ(printerText(u"QMCFileName"), u"kept.qmc");
  EXPECT_EQ(printerText(u"SPLUserModePrinterDriver"), u"velspool.DLL");
  // Events other than initialise succeed without doing anything.
  EXPECT_TRUE(DrvPrinterEvent(device.data(), PRINTER_EVENT_DELETE, 0, 0));
  // Initialising an unknown printer fails at the open.
  std::u16string nobody(u"Nobody");
  EXPECT_FALSE(DrvPrinterEvent(nobody.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
}

TEST_F(EntryPoints, AnInvalidStoredDevmodeIsReplacedAtInstallationAndAValidOneKept) {
  // The printer's own default devmode, as an administrator stores it.
  auto storeAsPrintersDefault = [](NTDEVMODE* dm) {
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW all{};
    all.DesiredAccess = PRINTER_ALL_ACCESS;
    ASSERT_TRUE(OpenPrinterW(uitest::kPrinter, &h, &all));
    // Just the devmode pointer is set; the other level 2 members stay null.
    PRINTER_INFO_2W info{};
    info.pDevMode = &dm->dmPublic;
    ASSERT_TRUE(SetPrinterW(h, 2, reinterpret_cast<LPBYTE>(&info), 0));
    ClosePrinter(h);
  };
  NTDEVMODE dm = storedDevMode();
  // Seven copies mark the devmode: defaults have 1, so the count tells later whether it was kept
  // or rebuilt.
  dm.dmPublic.dmCopies = 7;
  storeAsPrintersDefault(&dm);
  ASSERT_TRUE(DrvPrinterEvent(device.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
  EXPECT_EQ(storedDevMode().dmPublic.dmCopies, 7);

  // A damaged devmode as the spooler may hold one.
  dm.Signature = 0;
  // The sizes still match, so this devmode gets past the size tests and has to be caught by
  // ValidDevMode.
  storeAsPrintersDefault(&dm);
  ASSERT_TRUE(DrvPrinterEvent(device.data(), PRINTER_EVENT_INITIALIZE, 0, 0));
  const NTDEVMODE fresh = storedDevMode();
  EXPECT_TRUE(ValidDevMode(&fresh));
  EXPECT_EQ(fresh.dmPublic.dmCopies, 1);
}

TEST_F(EntryPoints, DocumentPropertiesSizesCopiesAndMerges) {
  NTDEVMODE out{};
  // Either a missing buffer or a mode of 0 makes the call a size query, whatever the other
  // arguments are.
  EXPECT_EQ(DrvDocumentProperties(0, printer, device.data(), nullptr, nullptr, DM_COPY), 1312);
  EXPECT_EQ(DrvDocumentProperties(0, printer, device.data(), &out.dmPublic, nullptr, 0), 1312);
  EXPECT_EQ(out.Signature, 0u) << "a size query touches nothing";

  EXPECT_EQ(DrvDocumentProperties(0, printer, device.data(), &out.dmPublic, nullptr, DM_COPY), IDOK);
  EXPECT_TRUE(ValidDevMode(&out));

  NTDEVMODE in = out;
  in.dmPublic.dmOrientation = 2;
  // With just the orientation flagged, that is the field the merge is asked to take from the
  // input.
  in.dmPublic.dmFields = DM_ORIENTATION;
  NTDEVMODE merged{};
  EXPECT_EQ(DrvDocumentProperties(0, printer, device.data(), &merged.dmPublic, &in.dmPublic,
                                  DM_MODIFY | DM_COPY),
            IDOK);
  EXPECT_EQ(merged.dmPublic.dmOrientation, 2);
  // Read back from the printer, not from the output buffer, to show that modify also stores its
  // result.
  EXPECT_EQ(storedDevMode().dmPublic.dmOrientation, 2) << "the merged devmode becomes the default";

  // Nobody answers the sheet: a prompt is cancelled, not taken as OK, and
  // the caller's devmode stays as it was.
  NTDEVMODE prompted{};
  // The sheet path ends with result 0, which DrvDocumentProperties turns into IDCANCEL.
  EXPECT_EQ(DrvDocumentProperties(0, printer, device.data(), &prompted.dmPublic, nullptr,
                                  DM_PROMPT | DM_COPY),
            IDCANCEL);
  EXPECT_EQ(prompted.Signature, 0u);
  EXPECT_EQ(DrvAdvancedDocumentProperties(0, printer, device.data(), nullptr, nullptr), 1312);
}

// Plays the common UI's part by hand: INIT, the title header, SET_RESULT and DESTROY on one info
// block, whose UserData carries the sheet from call to call.
TEST_F(EntryPoints, TheDocumentSheetCallbackHandsTheWorkingDevmodeBackOnOK) {
  NTDEVMODE out{};
  DOCUMENTPROPERTYHEADER header{};
  header.cbSize = sizeof header;
  header.hPrinter = printer;
  header.pszPrinterName = device.data();
  header.pdmOut = &out.dmPublic;
  // Without DM_COPY even an OK would leave the output untouched.
  header.fMode = DM_COPY;
  PROPSHEETUI_INFO info{};
  info.cbSize = sizeof info;
  info.lParamInit = reinterpret_cast<LPARAM>(&header);
  info.Reason = PROPSHEETUI_REASON_INIT;
  ASSERT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
  ASSERT_NE(info.UserData, 0u);
  PROPSHEETUI_INFO_HEADER title{};
  info.Reason = PROPSHEETUI_REASON_GET_INFO_HEADER;
  ASSERT_EQ(DrvDocumentPropertySheets(&info, reinterpret_cast<LPARAM>(&title)), 1);
  EXPECT_EQ(title.Flags, PSUIHDRF_NOAPPLYNOW | PSUIHDRF_PROPTITLE);
  EXPECT_EQ(title.IconID, ULONG_PTR(IDI_CPSUI_PRINTER));
  EXPECT_EQ(std::u16string(title.pTitle), device);

  // Cancel is sent first, on the same sheet, so the empty output proves that the result code
  // decides; the OK that follows then fills it.
  SETRESULT_INFO cancel{};
  cancel.Result = CPSUI_CANCEL;
  info.Reason = PROPSHEETUI_REASON_SET_RESULT;
  ASSERT_EQ(DrvDocumentPropertySheets(&info, reinterpret_cast<LPARAM>(&cancel)), 1);
  EXPECT_EQ(out.Signature, 0u) << "cancel leaves the caller's devmode";
  SETRESULT_INFO ok{};
  ok.Result = CPSUI_OK;
  ASSERT_EQ(DrvDocumentPropertySheets(&info, reinterpret_cast<LPARAM>(&ok)), 1);
  EXPECT_TRUE(ValidDevMode(&out));
  EXPECT_EQ(info.Result, ULONG_PTR(CPSUI_OK));
  info.Reason = PROPSHEETUI_REASON_DESTROY;
  ASSERT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
  // Cleared, so the info block no longer refers to the deleted sheet.
  EXPECT_EQ(info.UserData, 0u);
  // A reason the callback does not know is refused.
  info.Reason = 9;
  EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), -1);
  // A missing document header is refused before the reason is looked at, so INIT creates no sheet
  // here.
  info.lParamInit = 0;
  info.Reason = PROPSHEETUI_REASON_INIT;
  EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), -1);
  EXPECT_EQ(DrvDevicePropertySheets(nullptr, 0), -1);
}

// Follows one devmode from its allocation in the PRE event to its release in the POST event.
TEST_F(EntryPoints, CreateDCEventsHandOutTheMergedDevmodeWithItsPageGeometry) {
  NTDEVMODE banner = storedDevMode();
  banner.Banner = 1;
  // Paper 1 with the banner flag is looked up as 270, which gives the geometry checked below.
  banner.dmPublic.dmPaperSize = 1;
  {
    PerPrinterErr err = 0;
    PerPrinter p(&err, u"", uitest::kPrinter);
    // Banner is set in the stored devmode as well as in the application's copy, so both sides of
    // the merge agree.
    ASSERT_EQ(p.SetBytes(PerPrinterDevMode, &banner, WORD(sizeof banner)), 0);
  }
  NTDEVMODE app = banner;
  CREATEDCDATA create{u"vel", device.c_str(), &app.dmPublic};
  NTDEVMODE* handed = nullptr;
  ASSERT_EQ(DrvDocumentEvent(printer, nullptr, DOCUMENTEVENT_CREATEDCPRE, sizeof create, &create,
                             sizeof handed, &handed),
            DOCUMENTEVENT_SUCCESS);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->dmPublic.dmPaperSize, 1) << "the devmode keeps its paper";
  EXPECT_GT(handed->PrintableWidth, 0);
  EXPECT_EQ(handed->PaperWidth, 2550);
  EXPECT_EQ(handed->MarginTop, 0) << "banner geometry: no top margin";
  // Without top and bottom margins nothing is subtracted from the length, so the two must be
  // equal.
  EXPECT_EQ(handed->PrintableHeight, handed->PaperLength) << "nor a bottom one";
  // A lower bound rather than an exact figure; 2550 dots at 300 per inch would come to 215 mm.
  EXPECT_GT(handed->PrintableWidthMM, 150);
  NTDEVMODE* const toFree = handed;
  // The POST event takes the address of the pointer, not the block itself, and frees the block;
  // handed must not be used after this.
  EXPECT_EQ(DrvDocumentEvent(printer, nullptr, DOCUMENTEVENT_CREATEDCPOST, sizeof toFree,
                             const_cast<NTDEVMODE**>(&toFree), 0, nullptr),
            DOCUMENTEVENT_SUCCESS);
  NTDEVMODE* none = nullptr;
  // A POST event with no devmode to release still succeeds.
  EXPECT_EQ(DrvDocumentEvent(printer, nullptr, DOCUMENTEVENT_RESETDCPOST, sizeof none, &none, 0, nullptr),
            DOCUMENTEVENT_SUCCESS);
  EXPECT_EQ(DrvDocumentEvent(printer, nullptr, DOCUMENTEVENT_CREATEDCPRE, 0, nullptr, 0, nullptr),
            DOCUMENTEVENT_FAILURE);
  // Events without special handling succeed even with null arguments.
  EXPECT_EQ(DrvDocumentEvent(printer, nullptr, DOCUMENTEVENT_STARTPAGE, 0, nullptr, 0, nullptr),
            DOCUMENTEVENT_SUCCESS);
}

TEST_F(EntryPoints, DevmodeConversionQueriesAndUpgrades) {
  NTDEVMODE out{};
  LONG size = sizeof out;
  EXPECT_TRUE(DrvConvertDevMode(device.data(), nullptr, &out.dmPublic, &size, CDM_DRIVER_DEFAULT));
  EXPECT_TRUE(ValidDevMode(&out));
  EXPECT_EQ(size, 1312);
  // Below the 1312 bytes a full devmode needs, so the defaults must be refused rather than written
  // in part.
  LONG tooSmall = 100;
  NTDEVMODE other{};
  EXPECT_FALSE(DrvConvertDevMode(device.data(), nullptr, &other.dmPublic, &tooSmall, CDM_DRIVER_DEFAULT));
  std::u16string nobody(u"Nobody");
  EXPECT_FALSE(DrvConvertDevMode(nobody.data(), nullptr, &out.dmPublic, &size, CDM_DRIVER_DEFAULT));

  EXPECT_TRUE(DevQueryPrintEx(nullptr));
  DEVQUERYPRINT_INFO query{};
  query.pDevMode = &out.dmPublic;
  EXPECT_TRUE(DevQueryPrintEx(&query));
  // Damages the end of the devmode while its sizes stay right, so the refusal comes from
  // validation.
  out.EndSignature = 0;
  EXPECT_FALSE(DevQueryPrintEx(&query));

  DRIVER_UPGRADE_INFO_1 upgrade{device.data(), nullptr};
  EXPECT_TRUE(DrvUpgradePrinter(1, reinterpret_cast<BYTE*>(&upgrade)));
  // The same data under another level is turned away.
  EXPECT_FALSE(DrvUpgradePrinter(2, reinterpret_cast<BYTE*>(&upgrade)));
  EXPECT_TRUE(PrinterProperties(0, printer));
}

// Converts our devmode to the older shape and back, using the orientation to show that settings
// survive the trip.
TEST_F(EntryPoints, DevmodesConvertBetweenVersionsBothWays) {
  NTDEVMODE ours{};
  SetDefaultDevMode(&ours, uitest::kPrinter, 0);
  ours.dmPublic.dmOrientation = 2;
  ours.dmPublic.dmFields |= DM_ORIENTATION;
  // Ours into the 3.51 shape (188 public bytes, the same private size).
  std::vector<BYTE> old(188 + 1092);
  // 188 + 1092 = 1280 bytes, 32 fewer than our own 1312, since just the public part is shorter.
  LONG size = LONG(old.size());
  ASSERT_TRUE(DrvConvertDevMode(device.data(), &ours.dmPublic, reinterpret_cast<DEVMODEW*>(old.data()), &size,
                                CDM_CONVERT351));
  const auto* o = reinterpret_cast<const DEVMODEW*>(old.data());
  // The size, the specification version and the orientation are read through the current
  // structure, which works because these members lie within the first 188 bytes.
  EXPECT_EQ(o->dmSize, 188);
  EXPECT_EQ(o->dmSpecVersion, 0x0320);
  EXPECT_EQ(o->dmOrientation, 2);
  LONG tooSmall = 100;
  // A buffer that is too small fails, but the call replaces the 100 with the size needed, so a
  // caller can allocate and try again.
  EXPECT_FALSE(DrvConvertDevMode(device.data(), &ours.dmPublic, reinterpret_cast<DEVMODEW*>(old.data()),
                                 &tooSmall, CDM_CONVERT351));
  EXPECT_EQ(tooSmall, 188 + 1092) << "the size it needs";

  // And back into ours.
  NTDEVMODE back{};
  SetDefaultDevMode(&back, uitest::kPrinter, 0);
  // The size now describes our own structure, as the target is the current shape again.
  LONG backSize = sizeof back;
  ASSERT_TRUE(DrvConvertDevMode(device.data(), reinterpret_cast<DEVMODEW*>(old.data()), &back.dmPublic, &backSize,
                                CDM_CONVERT));
  EXPECT_EQ(back.dmPublic.dmOrientation, 2);
  EXPECT_TRUE(ValidDevMode(&back));
}
