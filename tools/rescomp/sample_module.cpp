// The sample resource library used by the stand-in's tests: nothing but the
// resources compiled from data/resources/sample_dialog.rc, and a marker that
// tells it apart from the test program's own copy.
#include "platform/win_types.h"

VEL_EXPORT int velressample_marker() { return 1; }
