// The core's switches in section "Common" of velpanel.INI (object id 0),
// read through the cross-instance settings store.
#pragma once

#include "platform/win_types.h"

namespace CoreSettings {

// The stored word, or `defaultValue` (then stored) when absent. 0 when the
// store cannot be opened.
WORD RetrieveOrStoreWord(const WCHAR* key, WORD defaultValue);

// True and the word when the key exists; false (nothing stored) otherwise.
bool RetrieveWordIfPresent(const WCHAR* key, WORD* value);

} // namespace CoreSettings
