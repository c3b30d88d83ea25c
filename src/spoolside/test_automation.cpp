// NBDoTestAuto: backdoor.ini's armed test settings into the page.
#include "test_automation.h"

#include "base/settings_store.h"
#include "core/device_context.h"
#include "platform/module.h"

#include <array>
#include <string>

namespace {

using TransferFunction = int32_t (*)(DeviceContext*, const WCHAR*, PUBLICPAGEDATA*);

std::u16string withoutColon(const WCHAR* text) {
  std::u16string s(text);
  if (!s.empty() && s.back() == u':') {
    s.pop_back();
  }
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  }
  return s;
}

} // namespace

namespace vel::spoolside {

LONG NBDoTestAuto(DeviceContext* dc, PUBLICPAGEDATA* page) {
  if (dc == nullptr || page == nullptr) {
    return 0;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, u"TestAutomation", 9, CISTypeFile, u"backdoor.ini");
  if (err < 0) {
    return 0;
  }
  std::array<WCHAR, 6> active{};
  store.RetrieveOrStoreStr(u"TestAutoActive", active.data(), WORD(active.size()), u"No");
  if (std::u16string(active.data()) != u"Yes") {
    return 0;
  }
  std::array<WCHAR, 257> port{};
  store.RetrieveOrStoreStr(u"TestAutoPort", port.data(), WORD(port.size()), u"NOPORT");
  // The trigger belongs to the printer on the port it names: a job on
  // another port leaves it armed for that printer's next page.
  const std::u16string named = withoutColon(port.data());
  if (named == u"NOPORT" || named != withoutColon(dc->Port)) {
    return 0;
  }
  store.StoreStr(u"TestAutoActive", u"No");
  if (HMODULE hooks = LoadLibraryW(u"velharness.DLL")) {
    if (auto transfer = reinterpret_cast<TransferFunction>(GetProcAddress(hooks, "TransferAutotestEnvironment"))) {
      transfer(dc, dc->Port, page);
    }
    FreeLibrary(hooks);
  }
  return 0;
}

} // namespace vel::spoolside
