/*
 * Arms the one-shot trigger through the harness library's SetUISettings, then runs NBDoTestAuto
 * for a job on another port, for the named port, and for that port again. The calls are linked by
 * the TestAutoActive value in backdoor.ini, which is read back between them. Their order matters:
 * the FILE: job must leave the value at Yes for the LPT1: job to use, and the last call shows that
 * it is spent.
 */
#include "test_automation.h"

#include "base/settings_store.h"
#include "core/device_context.h"
#include "platform/module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using SetUISettingsFunction = int32_t (*)(const WCHAR*, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD);

std::u16string armed() {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"TestAutomation", 9, CISTypeFile, u"backdoor.ini");
  WCHAR text[8] = {};
  store.RetrieveStr(u"TestAutoActive", text, 8);
  return text;
}

void contextOn(DeviceContext& dc, const char16_t* port) {
  dc = DeviceContext{};
  dc.Size = kDeviceContextSize;
  dc.Copies = 1;
  std::u16string p(port);
  std::copy(p.begin(), p.end(), dc.Port);
}

} // namespace

TEST(TestAutomation, ArmedSettingsReachTheNextPageOfTheirPrinterOnce) {
  HMODULE hooks = LoadLibraryW(u"velharness.DLL");
  ASSERT_NE(hooks, nullptr);
  auto set = reinterpret_cast<SetUISettingsFunction>(GetProcAddress(hooks, "SetUISettings"));
  ASSERT_NE(set, nullptr);
  // Three copies and landscape for the printer on LPT1.
  set(u"LPT1:", 0x2000, 0, 0, 0, 3, 0);
  ASSERT_EQ(armed(), u"Yes");

  DeviceContext other{};
  PUBLICPAGEDATA otherPage{};
  contextOn(other, u"FILE:");
  EXPECT_EQ(vel::spoolside::NBDoTestAuto(&other, &otherPage), 0);
  EXPECT_EQ(other.Copies, 1);
  EXPECT_EQ(armed(), u"Yes") << "a job on another port leaves the trigger for its printer";

  DeviceContext dc{};
  PUBLICPAGEDATA page{};
  // Starts at 1, so the 2 expected below can only come from the transfer.
  page.Orientation = 1;
  contextOn(dc, u"LPT1:");
  EXPECT_EQ(vel::spoolside::NBDoTestAuto(&dc, &page), 0);
  EXPECT_EQ(dc.Copies, 3);
  EXPECT_EQ(page.Orientation, 2);
  EXPECT_EQ(armed(), u"No");

  DeviceContext next{};
  PUBLICPAGEDATA nextPage{};
  contextOn(next, u"LPT1:");
  vel::spoolside::NBDoTestAuto(&next, &nextPage);
  EXPECT_EQ(next.Copies, 1) << "the hook fires once";
  FreeLibrary(hooks);
}
