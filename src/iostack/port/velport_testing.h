// Hooks of velport for its tests. Private to velport.
#pragma once

#include "platform/win_types.h"

namespace vel::port {

// The process's filter switch (in service the registry value
// "DigitalFilterEnable").
void setDigitalFilterEnableForTesting(DWORD value);
// Reads the [DebugMsg] settings of velprofile.INI again.
void reloadDebugSettingsForTesting();

} // namespace vel::port
