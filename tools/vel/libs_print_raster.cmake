# vel print-raster: the print library, and the plug-ins the core loads by name
# at run time (the encapsulator, the halftoning engine and the test hooks).
list(APPEND VEL_TOOL_LIBS vel_print_raster)
list(APPEND VEL_TOOL_DEPENDS velencap veltone velharness vel_capability_files)
# Its tests decode the stream with the PCL inspector.
list(APPEND VEL_TOOL_TEST_LIBS vel_pcl_view vel_print_raster)
