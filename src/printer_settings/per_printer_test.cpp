/*
 * Runs the printer accessor, its free name helpers and the devmode merge against a spooler and a
 * settings store that the tests fill themselves. addPrinter sets up a printer with its data
 * values, and the tests then read names, port and devmode back through PerPrinter objects or
 * direct calls. Other tests cover the fallbacks for absent printers and values, saving devmodes,
 * and the capabilities object made from an accessor. The Merge fixture prepares a stored and an
 * incoming devmode for MergeDevMode. Printers share names between tests, so each test adds the
 * ones it needs before using them.
 */
#include "printer_settings/per_printer.h"

#include "base/settings_store.h"
#include "core/vp_capabilities.h"
#include "platform/windows.h"
#include "printer_settings/ntdevmode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class LocaleCountry {
public:
  explicit LocaleCountry(int code) { vel::platform::setLocaleCountryCode(code); }
  // Puts the code back to 0 so that the country chosen by one test does not carry over to the
  // next.
  ~LocaleCountry() { vel::platform::setLocaleCountryCode(0); }
};

void setData(HANDLE h, const WCHAR* name, const std::u16string& value) {
  // The size counts the terminator, so "T" is written as 4 bytes. A failed ASSERT leaves only this
  // helper, not the test that called it.
  ASSERT_EQ(SetPrinterDataW(h, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            static_cast<DWORD>(ERROR_SUCCESS));
}

// A printer of the family: model name, capability file and install time.
void addPrinter(const WCHAR* name, const WCHAR* port, const WCHAR* model = u"v11.1-RV310 Series",
                const WCHAR* qmc = u"velrv310.qmc") {
  // A null model or qmc means that the value is not written. It does not remove a value that the
  // printer already has, and a printer taken over below also keeps its port.
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(name);
  pi.pPortName = const_cast<LPWSTR>(port);
  pi.pDriverName = const_cast<LPWSTR>(u"vel");
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  if (!h) { // there already: take it over
    PRINTER_DEFAULTSW admin{};
    admin.DesiredAccess = PRINTER_ALL_ACCESS;
    ASSERT_TRUE(OpenPrinterW(name, &h, &admin));
  }
  if (model) {
    setData(h, u"Printer Model Name", model);
  }
  if (qmc) {
    setData(h, u"QMCFileName", qmc);
  }
  setData(h, u"Install Time", u"T");
  ClosePrinter(h);
}

std::u16string str(PerPrinter& p, WORD id, PerPrinterErr* rc = nullptr, WORD count = 300) {
  // The '#' filling makes characters that GetStr did not write visible in a comparison. The text
  // is returned up to its terminator, so GetStr must have got past its argument check.
  std::vector<WCHAR> buf(count + 1u, u'#');
  const PerPrinterErr r = p.GetStr(id, buf.data(), count);
  if (rc) {
    *rc = r;
  }
  return buf.data();
}

TEST(PerPrinter, NamesFromTheSpooler) {
  addPrinter(u"Color Printer", u"LPT1:", u"Model 1", u"velrv310.qmc");
  PerPrinterErr err = 1;
  PerPrinter p(&err, u"", u"Color Printer");
  ASSERT_EQ(err, 0);
  PerPrinterErr rc = 1;
  EXPECT_EQ(str(p, PerPrinterPrinterName, &rc), u"Color Printer");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(str(p, PerPrinterPortName, &rc), u"LPT1") << "the spooler's port loses its ':'";
  EXPECT_EQ(str(p, PerPrinterModelName), u"Model 1");
  EXPECT_EQ(str(p, PerPrinterQMCFileName), u"velrv310.qmc");
  // The model "Model 1" followed by the install time "T"; the name has no server prefix.
  EXPECT_EQ(str(p, PerPrinterCISName), u"Model 1T");
  // Count 6 leaves room for five characters and the terminator.
  EXPECT_EQ(str(p, PerPrinterPrinterName, &rc, 6), u"Color") << "cut and terminated";
  EXPECT_EQ(rc, PerPrinterErrTooSmall);
  // GetStr empties the buffer before it looks at the id, so the expected text is empty and not
  // '#'.
  EXPECT_EQ(str(p, 3, &rc), u"");
  EXPECT_EQ(rc, PerPrinterErrUnsupported);
  // The constructor was given no port, took LPT1 from the spooler and marked it as known, which
  // already rules out a later SetStr.
  EXPECT_EQ(p.SetStr(PerPrinterPortName, u"LPT2:"), PerPrinterErrFailed) << "port already known";
  EXPECT_EQ(p.SetStr(PerPrinterPrinterName, u"Other"), PerPrinterErrFailed);
  EXPECT_EQ(p.GetStr(PerPrinterPrinterName, nullptr, 10), PerPrinterErrInvalid);
  EXPECT_TRUE(p.IsInvariant());

  PerPrinter q(&err, u"LPT3:", u"Color Printer");
  EXPECT_EQ(str(q, PerPrinterPortName), u"LPT3") << "a given port is kept, without its ':'";
  PerPrinter copy(q);
  EXPECT_EQ(str(copy, PerPrinterPortName), u"LPT3");

  HANDLE h = GetOpenPrinter(u"Color Printer");
  ASSERT_NE(h, nullptr);
  PerPrinter byHandle(&err, h);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(str(byHandle, PerPrinterPrinterName), u"Color Printer");
  EXPECT_EQ(str(byHandle, PerPrinterPortName), u"LPT1");

  // The name forms of a printer on a server: the prefix comes from the
  // name, the model and install time from the printer.
  WCHAR out[64];
  // Since h is given, the server name is not opened. It only supplies the prefix \\srv\.
  EXPECT_EQ(GetCISPrinterName(u"\\\\srv\\Color Printer", h, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"\\\\srv\\Model 1T");
  EXPECT_EQ(CreateCompositeMangledName(out, 64, u"\\\\srv\\Color Printer", h), 0);
  EXPECT_EQ(std::u16string(out), u",,srv,Model 1T");
  // The prefix alone takes six characters and a terminator, so a count of 5 is refused before
  // anything but an empty string is written.
  EXPECT_EQ(GetCISPrinterName(u"\\\\srv\\Color Printer", h, out, 5), PerPrinterErrTooSmall);
  EXPECT_TRUE(IsPrintServer(u"\\\\srv\\Color Printer"));
  EXPECT_FALSE(IsPrintServer(u"Color Printer"));
  // byHandle still holds this handle, but its destructor only forgets it, so closing here does not
  // lead to a second close.
  ClosePrinter(h);
}

TEST(PerPrinter, ErrorsAndFallBacks) {
  PerPrinterErr err = 0;
  struct Case {
    const WCHAR* port;
    const WCHAR* name;
    PerPrinterErr expected;
  };
  // Both texts are longer than m_InitPerPrinter accepts, so they must be refused and not cut.
  const std::u16string longName(257, u'n'), longPort(128, u'p');
  for (const Case& c :
       {Case{u"", u"", PerPrinterErrFailed}, Case{u"", longName.c_str(), PerPrinterErrFailed},
        Case{longPort.c_str(), u"x", PerPrinterErrFailed},
        Case{nullptr, u"x", PerPrinterErrInvalid}}) {
    PerPrinter p(&err, c.port, c.name);
    EXPECT_EQ(err, c.expected);
    WCHAR b[8];
    // After a failed construction the accessor must refuse to work, whatever the reason for the
    // failure was.
    EXPECT_EQ(p.GetStr(PerPrinterPrinterName, b, 8), PerPrinterErrInvalid);
  }
  // A name with a trailing blank: every operation fails as an invalid object.
  PerPrinter blank(&err, u"LPT1:", u"Printer ");
  WCHAR b[64];
  // The name is stored, but IsWellFormed rejects its trailing blank, so m_IsInvariant fails in
  // each call.
  EXPECT_EQ(blank.GetStr(PerPrinterPrinterName, b, 64), PerPrinterErrInvalid);
  EXPECT_FALSE(blank.IsInvariant());

  // No such printer: the model name falls back to the store, then to the name.
  PerPrinter ghost(&err, u"LPT1", u"Ghost");
  // Name and port were both given, so the constructor did not need the spooler. The error and the
  // fallback text arrive together here: -745 as the result and the printer's own name in b.
  EXPECT_EQ(ghost.GetStr(PerPrinterModelName, b, 64), PerPrinterErrNoPrinter);
  EXPECT_EQ(std::u16string(b), u"Ghost");
  {
    CISErr e = 0;
    // Two sections form a chain: "Ghost" leads to the model name, and the section of that model
    // leads to the capability file.
    CrossInstanceStore store(&e, u"Ghost", 1, CISTypePanel, u"");
    store.StoreStr(u"Printer Model Name", u"v11.1-RV320 Series");
    CrossInstanceStore model(&e, u"v11.1-RV320 Series", 1, CISTypePanel, u"");
    model.StoreStr(u"QMCFileName", u"velrv320.qmc");
  }
  EXPECT_EQ(ghost.GetStr(PerPrinterModelName, b, 64), 0);
  EXPECT_EQ(std::u16string(b), u"v11.1-RV320 Series");
  EXPECT_EQ(ghost.GetStr(PerPrinterQMCFileName, b, 64), 0)
      << "from the model's section of the store";
  EXPECT_EQ(std::u16string(b), u"velrv320.qmc");
  // The model part now succeeds through the store, but GetMangleName has no such fallback and
  // needs a printer it can open.
  EXPECT_EQ(ghost.GetStr(PerPrinterCISName, b, 64), PerPrinterErrNoPrinter)
      << "no printer for the install time";

  addPrinter(u"Bare", u"FILE:", nullptr, nullptr);
  PerPrinter bare(&err, u"", u"Bare");
  // Neither value exists on this printer, so the lookup goes on to a store section called "Bare",
  // where the key is missing as well.
  EXPECT_EQ(bare.GetStr(PerPrinterQMCFileName, b, 64), PerPrinterErrMissing);
  EXPECT_EQ(bare.GetStr(PerPrinterModelName, b, 64), PerPrinterErrMissing);
  EXPECT_EQ(std::u16string(b), u"Bare");

  // HandleNameTypes never writes past a small buffer.
  addPrinter(u"Color Printer", u"LPT1:");
  WCHAR small[6];
  std::memset(small, 0x7F, sizeof small);
  WCHAR guard[4] = {u'g', u'g', u'g', 0};
  // The model name does not fit 4 characters: the printer name, cut.
  EXPECT_EQ(HandleNameTypes(u"Color Printer", small, 8), PerPrinterErrMissing);
  EXPECT_EQ(std::u16string(small), u"Col");
  // 8 bytes cover small[0] to small[3], so small[4] must still hold the 0x7F pattern.
  EXPECT_EQ(small[4], 0x7F7F) << "beyond the 8 bytes given: untouched";
  EXPECT_EQ(std::u16string(guard), u"ggg");
  WCHAR model[64];
  EXPECT_EQ(HandleNameTypes(u"Color Printer", model, sizeof model), 0);
  EXPECT_EQ(std::u16string(model), u"v11.1-RV310 Series");

  CISStringList list;
  addPrinter(u"Second", u"LPT2:");
  EXPECT_EQ(EnumerateFriendlyNames(u"v11.1-RV310 Series", &list), 0);
  // "Color Printer" and "Second" carry the default model. "Bare" has none and is compared by its
  // own name, so it does not count.
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(EnumerateFriendlyNames(nullptr, &list), PerPrinterErrFailed);
}

TEST(PerPrinter, StoredDevModeRoundTrip) {
  LocaleCountry locale(1);
  addPrinter(u"Color Printer", u"LPT1:");
  PerPrinterErr err = 0;
  PerPrinter p(&err, u"", u"Color Printer");
  std::vector<BYTE> buf(2048);
  WORD got = 0;
  // No stored devmode yet (or a foreign one): the default devmode.
  EXPECT_EQ(p.GetBytes(PerPrinterDevMode, buf.data(), 2048, &got), 0);
  EXPECT_EQ(got, kNtDevModeSize);
  auto* dm = reinterpret_cast<NTDEVMODE*>(buf.data());
  EXPECT_TRUE(ValidDevMode(dm));
  EXPECT_EQ(dm->dmPublic.dmPaperSize, 1);
  // The size is refused before the buffer is touched, so dm still holds the default devmode that
  // the next step changes. got must fall back to 0 from its earlier value.
  EXPECT_EQ(p.GetBytes(PerPrinterDevMode, buf.data(), 1000, &got), PerPrinterErrTooSmall);
  EXPECT_EQ(got, 0);

  // "Store as default": the devmode is kept as the printer's own.
  dm->dmPublic.dmOrientation = 2;
  dm->Intensity = 4;
  EXPECT_EQ(p.SetBytes(PerPrinterDevMode, dm, kNtDevModeSize), 0);
  std::vector<BYTE> again(2048);
  // A second object shows that the settings come from the spooler and not from anything p
  // remembers.
  PerPrinter other(&err, u"", u"Color Printer");
  ASSERT_EQ(other.GetBytes(PerPrinterDevMode, again.data(), 2048, &got), 0);
  const auto* back = reinterpret_cast<const NTDEVMODE*>(again.data());
  EXPECT_EQ(back->dmPublic.dmOrientation, 2);
  EXPECT_EQ(back->Intensity, 4);
  WCHAR friendly[64] = {};
  // The section is the model name with the install time "T" behind it. It is read with the profile
  // call directly, not through the store class that wrote it.
  GetPrivateProfileStringW(u"v11.1-RV310 SeriesT", u"FriendlyName", u"", friendly, 64,
                           u"velprofile.INI");
  EXPECT_EQ(std::u16string(friendly), u"Color Printer") << "recorded under the composite section";

  NTDEVMODE broken = *back;
  broken.EndSignature = 0;
  // The name and port are still recorded in this case. Only the devmode is refused, which the next
  // read confirms.
  EXPECT_EQ(p.SetBytes(PerPrinterDevMode, &broken, kNtDevModeSize), PerPrinterErrFailed);
  ASSERT_EQ(other.GetBytes(PerPrinterDevMode, again.data(), 2048, &got), 0);
  EXPECT_EQ(reinterpret_cast<const NTDEVMODE*>(again.data())->Intensity, 4)
      << "a broken devmode is not stored";
  EXPECT_EQ(p.SetBytes(4, dm, kNtDevModeSize), PerPrinterErrUnsupported);
}

TEST(PerPrinter, CapabilitiesForAPrinter) {
  addPrinter(u"Color Printer", u"LPT1:");
  PerPrinterErr err = 0;
  PerPrinter p(&err, u"", u"Color Printer");
  VPCapabilities* caps = nullptr;
  // The accessor is the only source of the printer's names here, so this depends on the capability
  // file name set by addPrinter.
  ASSERT_EQ(VPCapGetPtr2(&caps, &p), 0);
  ASSERT_NE(caps, nullptr);
  DWORD index = 0;
  EXPECT_EQ(caps->GetPrinterIndex(&index), 0);
  EXPECT_EQ(index, 16u);
  WCHAR port[128];
  caps->GetPortName(port);
  EXPECT_EQ(std::u16string(port), u"LPT1");
  VPCapFreePtr(caps);

  caps = nullptr;
  EXPECT_EQ(VPCapGetPtr(&caps, u"", u"Color Printer"), 0);
  EXPECT_NE(caps, nullptr);
  VPCapFreePtr(caps);

  addPrinter(u"Bare", u"FILE:", nullptr, nullptr);
  PerPrinter bare(&err, u"", u"Bare");
  // Reset to null first, because the last check is that a failed call leaves the pointer alone.
  caps = nullptr;
  EXPECT_EQ(VPCapGetPtr2(&caps, &bare), kCapErrNoFileName);
  EXPECT_EQ(caps, nullptr) << "set only on success";
}

// Merging an application's devmode into the stored one.
class Merge : public ::testing::Test {
protected:
  // Both devmodes start from the same defaults, so a difference after a merge comes from what the
  // test changed in incoming. The locale member is constructed before SetUp runs, so the defaults
  // are built with country code 1.
  void SetUp() override {
    addPrinter(u"Color Printer", u"LPT1:");
    PerPrinterErr err = 0;
    printer = std::make_unique<PerPrinter>(&err, u"", u"Color Printer");
    SetDefaultDevMode(&stored, u"Color Printer", 0);
    SetDefaultDevMode(&incoming, u"Color Printer", 0);
  }
  LocaleCountry locale{1};
  std::unique_ptr<PerPrinter> printer;
  NTDEVMODE stored{};
  NTDEVMODE incoming{};
};

TEST_F(Merge, PublicFieldsAreCheckedAndForcedAsTheDriverDoes) {
  DEVMODEW& a = incoming.dmPublic;
  // dmFields tells which members of the devmode are meant to count, so each value set below needs
  // its bit here to be considered.
  a.dmFields = 0x0001 | 0x0002 | 0x0100 | 0x1000 | 0x8000 | 0x0010 | 0x0200;
  a.dmOrientation = 7;
  a.dmPaperSize = 5;
  a.dmCopies = 5;
  a.dmDuplex = 2;
  a.dmCollate = 1;
  a.dmScale = 50;
  // Of the requested values only paper size 5 is expected to come through. Orientation 7, 5
  // copies, duplex 2, collate 1 and scale 50 all end at fixed values.
  ASSERT_TRUE(MergeDevMode(&stored, &a, printer.get()));
  EXPECT_EQ(stored.dmPublic.dmOrientation, 1) << "unknown orientation: portrait";
  EXPECT_EQ(stored.dmPublic.dmPaperSize, 5) << "Legal is supported";
  EXPECT_EQ(stored.dmPublic.dmCopies, 1);
  EXPECT_EQ(stored.dmPublic.dmDuplex, 1);
  EXPECT_EQ(stored.dmPublic.dmCollate, 0);
  EXPECT_EQ(stored.dmPublic.dmScale, 100);
  EXPECT_EQ(stored.dmPublic.dmDefaultSource, 0);
  EXPECT_TRUE(ValidDevMode(&stored));

  a.dmPaperSize = 999; // unknown to the core
  // Only the paper size is marked this time. stored still holds 5 from the first merge, so a
  // result of 1 shows a real fallback and not an untouched field.
  a.dmFields = 0x0002;
  ASSERT_TRUE(MergeDevMode(&stored, &a, printer.get()));
  EXPECT_EQ(stored.dmPublic.dmPaperSize, 1) << "Letter in a letter country";
}

TEST_F(Merge, ForeignDevModeChangesNothing) {
  NTDEVMODE before = stored;
  incoming.dmPublic.dmDriverVersion = 0x0100;
  incoming.dmPublic.dmOrientation = 2;
  incoming.dmPublic.dmFields = 1;
  // The merge reports success although it takes nothing over, so the return value alone does not
  // show whether settings changed. That is why the whole structure is compared.
  EXPECT_TRUE(MergeDevMode(&stored, &incoming.dmPublic, printer.get()));
  EXPECT_EQ(std::memcmp(&before, &stored, sizeof stored), 0);
  // A damaged stored devmode is replaced by the defaults first.
  stored.Signature = 0;
  // The incoming devmode is still the foreign one, so a valid result can only come from the repair
  // of stored.
  EXPECT_TRUE(MergeDevMode(&stored, &incoming.dmPublic, printer.get()));
  EXPECT_TRUE(ValidDevMode(&stored));
}

TEST_F(Merge, ResolutionFollowsTheIncomingPrivateSettings) {
  incoming.Quality = 2; // draft
  // These odd numbers would stand out if they were copied without the resolution being worked out
  // again.
  incoming.XResolution = 1234; // stale values of the incoming private part
  incoming.YResolution = 4321;
  incoming.dmPublic.dmFields = 0x0400;
  ASSERT_TRUE(MergeDevMode(&stored, &incoming.dmPublic, printer.get()));
  EXPECT_EQ(stored.Quality, 2) << "the private part came over whole";
  NTDEVMODE expected = stored;
  // The merged devmode is run through SetResolution once more. Equal values show that the merge
  // had already left the resolution consistent with the private settings.
  EXPECT_EQ(SetResolution(&expected, u"LPT1"), 0);
  EXPECT_EQ(stored.dmPublic.dmPrintQuality, expected.dmPublic.dmPrintQuality);
  EXPECT_EQ(stored.XResolution, static_cast<WORD>(expected.dmPublic.dmPrintQuality))
      << "the resolution is worked out after the private part is in place";
  EXPECT_EQ(stored.YResolution, static_cast<WORD>(expected.dmPublic.dmYResolution));
  EXPECT_EQ(std::u16string(stored.PrinterName), u"Color Printer");
}

TEST_F(Merge, CustomPaperOutsideTheRangeFallsBack) {
  incoming.dmPublic.dmFields = 0x0002;
  incoming.dmPublic.dmPaperSize = kPaperCustom;
  incoming.dmPublic.dmPaperLength = 1234;
  incoming.dmPublic.dmPaperWidth = 1000;
  // The private custom sizes differ from the public length 1234 and width 1000, so the checks show
  // which pair was used. The length 60000 is replaced by 3300, while the width 2000 stays.
  incoming.CustomLength = 60000;
  incoming.CustomWidth = 2000;
  ASSERT_TRUE(MergeDevMode(&stored, &incoming.dmPublic, printer.get()));
  EXPECT_EQ(stored.CustomLength, 3300) << "length out of range";
  EXPECT_EQ(stored.CustomWidth, 2000) << "width checked on its own";
}

} // namespace

// Fixed fault: with a handle that may only print, SaveDevMode reopened the
// printer with all access and changed the printer's default devmode.
TEST(PerPrinter, SavingADevModeNeverRaisesTheHandlesAccess) {
  LocaleCountry locale(1);
  addPrinter(u"Shared Printer", u"LPT1:");
  // Reads the printer's level 2 record directly, because GetDevMode would prefer the user's own
  // default and hide whether the printer's had changed.
  auto printersDefault = [](HANDLE h) {
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    EXPECT_TRUE(GetPrinterW(h, 2, info.data(), needed, &needed));
    const DEVMODEW* dm = reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pDevMode;
    return dm != nullptr ? int(dm->dmOrientation) : 0;
  };
  struct Row {
    const char* name;
    DWORD access;
    WORD orientation;
    int printers;  // the printer's default orientation afterwards (0: none)
  };
  // The order of the rows matters. The first leaves the user's default at orientation 2 and the
  // printer without one; the second sets the printer's to 1. The user's 2 is still there and still
  // wins, so the final check expects 2 in both rows.
  const Row rows[] = {{"print only: the user's own default", PRINTER_ACCESS_USE, 2, 0},
                      {"administer: the printer's default", PRINTER_ALL_ACCESS, 1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, row.access};
    HANDLE h = nullptr;
    // Each row opens its own handle with exactly the access under test. SaveDevMode uses this
    // handle and opens none itself, so the access decides which default is written.
    ASSERT_TRUE(OpenPrinterW(u"Shared Printer", &h, &defaults));
    NTDEVMODE dm{};
    SetDefaultDevMode(&dm, u"Shared Printer", 0);
    dm.dmPublic.dmOrientation = static_cast<SHORT>(row.orientation);
    EXPECT_EQ(SaveDevMode(u"LPT1:", u"Shared Printer", h, &dm, kNtDevModeSize), 0);
    EXPECT_EQ(printersDefault(h), row.printers);
    // The accessor hands out the user's own default before the printer's.
    std::vector<BYTE> buf(2048);
    WORD got = 0;
    ASSERT_EQ(GetDevMode(u"", u"Shared Printer", h, buf.data(), 2048, &got), 0);
    EXPECT_EQ(reinterpret_cast<const NTDEVMODE*>(buf.data())->dmPublic.dmOrientation, 2);
    ClosePrinter(h);
  }
}
