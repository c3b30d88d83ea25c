/*
 * Runs the store wrappers against the real settings file and checks both the returned codes and
 * what lands in the file. Each test takes a reference with CISGetPtr, works through it and gives
 * it back with CISFreePtr, because the store is shared by the whole process. Writes go through the
 * wrappers, while readPanel looks at the file on its own path, so a wrong section or key cannot
 * hide behind a matching read.
 */
#include "core/store_wrappers.h"

#include "platform/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads the INI file without the store. A missing key comes back as an empty string, which the
// move and delete checks rely on.
std::u16string readPanel(const WCHAR* section, const WCHAR* key) {
  WCHAR buf[128] = {};
  GetPrivateProfileStringW(section, key, u"", buf, 128, u"velpanel.INI");
  return buf;
}

} // namespace

TEST(StoreWrappers, SectionsAndKeysFromPortPrinterAndDigits) {
  CrossInstanceStore* store = nullptr;
  ASSERT_EQ(CISGetPtr(&store), 0);
  // Each row gives the inputs and the section and key expected in the file. "LPT1:" with "Model"
  // gives "LPT1,Model": the port loses its colon. In the last row backslashes become commas, while
  // the colon of the second name stays.
  struct Row {
    const WCHAR* port;
    const WCHAR* printer;
    const WCHAR* digits;
    const WCHAR* section;
    const WCHAR* key;
  } rows[] = {
      {u"LPT1:", u"Model", u"2", u"LPT1,Model", u"2DSMEnable"},
      {u"LPT1:", u" ", u"2", u"LPT1", u"2DSMEnable"},
      {u"LPT2", u"", u"007", u"LPT2", u"7DSMEnable"},
      {u"\\\\srv\\Printer:", u"LPT3:", u"000", u",,srv,Printer,LPT3:", u"0DSMEnable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.section, r.section + std::char_traits<char16_t>::length(r.section)));
    ASSERT_EQ(CISStoreString(store, r.port, r.printer, r.digits, u"DSMEnable", u"1"), 0);
    EXPECT_EQ(readPanel(r.section, r.key), u"1");
    WCHAR out[8] = {};
    EXPECT_EQ(CISRetrieveString(store, r.port, r.printer, r.digits, u"DSMEnable", out, 8), 0);
    EXPECT_EQ(std::u16string(out), u"1");
  }
  WCHAR out[8] = {};
  // A missing value is the store's -702, which translate turns into -700; the null arguments below
  // are refused before the store is asked.
  EXPECT_EQ(CISRetrieveString(store, u"LPT1:", u"Model", u"2", u"Absent", out, 8), -700);
  EXPECT_EQ(CISRetrieveString(store, nullptr, u"Model", u"2", u"Absent", out, 8), -4);
  EXPECT_EQ(CISRetrieveString(store, u"LPT1:", u"Model", nullptr, u"Absent", out, 8), -4);
  EXPECT_EQ(CISFreePtr(store), 0);
}

TEST(StoreWrappers, BytesRoundTripAndDefaults) {
  CrossInstanceStore* store = nullptr;
  ASSERT_EQ(CISGetPtr(&store), 0);
  const BYTE zero[2] = {0, 0};
  // Starts as nines so that a zero read back proves the buffer was written.
  BYTE got[2] = {9, 9};
  WORD size = 2;
  ASSERT_EQ(CISRetrieveOrStoreBytes(store, u"LPT1", u"RV", u"2", u"colorupgrade", zero, 2, got,
                                    &size),
            0);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(got[0], 0);
  const BYTE one[2] = {1, 0};
  ASSERT_EQ(CISStoreBytes(store, u"LPT1", u"RV", u"2", u"colorupgrade", one, 2), 0);
  size = 2;
  ASSERT_EQ(CISRetrieveBytes(store, u"LPT1", u"RV", u"2", u"colorupgrade", got, &size), 0);
  EXPECT_EQ(got[0], 1);
  WORD bytes = 0;
  ASSERT_EQ(CISRetrieveSizeBytes(store, u"LPT1", u"RV", u"2", u"colorupgrade", &bytes), 0);
  EXPECT_EQ(bytes, 2);
  ASSERT_EQ(CISDeleteBytes(store, u"LPT1", u"RV", u"2", u"colorupgrade"), 0);
  // The calls overwrite size with the count they got, so the capacity is set again before each
  // read.
  size = 2;
  EXPECT_EQ(CISRetrieveBytes(store, u"LPT1", u"RV", u"2", u"colorupgrade", got, &size), -700);
  CISFreePtr(store);
}

TEST(StoreWrappers, SharedStoreLivesUntilItsLastRelease) {
  CrossInstanceStore* a = nullptr;
  CrossInstanceStore* b = nullptr;
  ASSERT_EQ(CISGetPtr(&a), 0);
  ASSERT_EQ(CISGetPtr(&b), 0);
  EXPECT_EQ(a, b);
  // The count goes from 2 to 1 here, so the store must survive.
  EXPECT_EQ(CISFreePtr(a), 0);
  // Still usable through the second reference.
  EXPECT_EQ(CISStoreString(b, u"LPT1", u"RV", u"2", u"Alive", u"yes"), 0);
  EXPECT_EQ(CISFreePtr(b), 0);
  EXPECT_EQ(CISFreePtr(nullptr), -4);
  EXPECT_EQ(CISGetPtr(nullptr), -4);
}

TEST(StoreWrappers, PortsMoveAndDelete) {
  CrossInstanceStore* store = nullptr;
  ASSERT_EQ(CISGetPtr(&store), 0);
  ASSERT_EQ(CISStoreString(store, u"LPT1:", u"RV", u"2", u"Speed", u"fast"), 0);
  ASSERT_EQ(CISSwitchPorts(store, u"LPT1:", u"LPT2:", u"RV"), 0);
  EXPECT_EQ(readPanel(u"LPT2,RV", u"2Speed"), u"fast");
  EXPECT_EQ(readPanel(u"LPT1,RV", u"2Speed"), u"");
  // Refused before a section is selected, so the moved values are still there for the delete
  // below.
  EXPECT_EQ(CISSwitchPorts(store, u"LPT1:", nullptr, u"RV"), -4);
  ASSERT_EQ(CISDeletePort(store, u"LPT2:", u"RV"), 0);
  EXPECT_EQ(readPanel(u"LPT2,RV", u"2Speed"), u"");
  CISFreePtr(store);
}
