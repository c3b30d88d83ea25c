// The settings store's registration of velprofile.INI for the operating
// system's INI-file mapping.
#include "base/settings_store.h"

#include "base/registry_keys.h"

#include <initializer_list>
#include <string_view>

namespace {

constexpr WCHAR kProfileFile[] = u"velprofile.INI";

} // namespace

void CrossInstanceStore::RegisterIniMapping() const {
  // The operating system keeps velprofile.INI's sections per user, under
  // HKEY_CURRENT_USER\Printers\velprofile.INI. The registration needs rights
  // a user process may lack; its failures are ignored.
  CISStringList mapping;
  for (const WCHAR* element : {u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion", u"IniFileMapping",
                               kProfileFile}) {
    mapping.Add(element);
  }
  CISRegErr err = CISRegOk;
  CISReg mappingKey(&err, u"HKEY_LOCAL_MACHINE", &mapping);
  constexpr WCHAR kMapping[] = u"USR:Printers\\velprofile.INI";
  WCHAR current[64];
  // Stores are built per call: write (and flush) only when the value differs.
  if (err == CISRegOk && (mappingKey.Retrieve(nullptr, current, 64, 0) != CISRegOk ||
                          std::u16string_view(current) != kMapping)) {
    mappingKey.Store(nullptr, kMapping, CISsamDefault);
  }
  CISStringList printers;
  printers.Add(u"Printers");
  if (!CISReg::KeyExists(u"HKEY_CURRENT_USER", &printers)) {
    CISReg printersKey(&err, u"HKEY_CURRENT_USER", &printers);
    if (err == CISRegOk) {
      printersKey.Store(nullptr, nullptr, CISsamDefault);
    }
  }
}
