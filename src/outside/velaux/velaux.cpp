// velaux, the printer maintenance library: it carries only resources
// (velaux.rc), short PCL jobs that the encapsulator loads by number.
#include "platform/win_types.h"

VEL_EXPORT int VelAuxVersion() {
  return 1;
}
