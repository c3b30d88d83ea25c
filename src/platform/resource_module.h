// Private helpers of the resource code: which loaded object a module
// handle names, and icons from packed DIBs.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

namespace vel::platform::resources {

// The dynamic linker's record (struct link_map) of the object that
// `module` names: null for the program, a handle from LoadLibrary for a
// library. Null when the handle names no loaded object.
const void* linkMapOfModule(HMODULE module);

// An icon from a packed DIB; the alpha of a 32-bit DIB is its mask.
HICON iconFromPackedDib(const void* dib, size_t size);

} // namespace vel::platform::resources
