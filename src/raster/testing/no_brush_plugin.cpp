// A render plug-in for tests whose capabilities lack the brush entry.
#include "raster/render_plugin.h"

VEL_EXPORT void RPGetCapabilities(RPCapabilities* out) { *out = RPCapabilities{}; }
