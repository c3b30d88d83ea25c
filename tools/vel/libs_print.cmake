# vel print: the SVG reader and its drawing, the engine (printer DCs load it
# by name, and the job's writes are read back through it) and the driver.
list(APPEND VEL_TOOL_LIBS vel_svg velengine velkgraph_packets)
list(APPEND VEL_TOOL_DEPENDS velkgraph)
# The spooler side the spooler loads for the printer's jobs.
list(APPEND VEL_TOOL_DEPENDS velspool)
# The whole-road tests draw their documents' reference pages with the SVG
# reader's drawing.
list(APPEND VEL_TOOL_TEST_LIBS vel_svg)
list(APPEND VEL_TOOL_TEST_LIBS velengine)
