// Module handles to loaded objects for the resource registry.
#include "resource_module.h"

#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>

namespace vel::platform::resources {

const void* linkMapOfModule(HMODULE module) {
  // The program's record (dlopen(NULL)) is also the one dladdr1 reports for
  // addresses inside the program, so both keys agree.
  void* handle = module == nullptr ? dlopen(nullptr, RTLD_NOW) : nativeModuleHandle(module);
  if (handle == nullptr) {
    return nullptr;
  }
  struct link_map* map = nullptr;
  const int rc = dlinfo(handle, RTLD_DI_LINKMAP, &map);
  if (module == nullptr) {
    dlclose(handle);
  }
  return rc == 0 ? map : nullptr;
}

} // namespace vel::platform::resources
