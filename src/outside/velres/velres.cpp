// velres, the driver user interface's resource library: it carries only
// resources (data/resources/velres.rc).
#include "platform/win_types.h"

VEL_EXPORT int VelResVersion() {
  return 1;
}
