// The core's switches in "Common" of velpanel.INI.
#include "core/core_settings.h"

#include "base/settings_store.h"

namespace CoreSettings {

WORD RetrieveOrStoreWord(const WCHAR* key, WORD defaultValue) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  if (err < 0) {
    return 0;
  }
  WORD value = defaultValue;
  return store.RetrieveOrStoreWord(key, value);
}

bool RetrieveWordIfPresent(const WCHAR* key, WORD* value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  if (err < 0 || store.RetrieveSizeStr(key) == 0) {
    return false;
  }
  *value = store.RetrieveWord(key);
  return true;
}

} // namespace CoreSettings
