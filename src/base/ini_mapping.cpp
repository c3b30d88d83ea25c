// The settings store's registration of velprofile.INI for the operating
// system's INI-file mapping.
#include "base/settings_store.h"

void CrossInstanceStore::RegisterIniMapping() const {
  // Registered once the registry is there (see the registry keys).
}
