// velmsgs, the message library: it carries only resources (velmsgs.rc),
// which the message monitor loads by number.
#include "platform/win_types.h"

VEL_EXPORT int VelMsgsVersion() {
  return 1;
}
