# vel capabilities: the driver user interface, loaded by name at run time.
list(APPEND VEL_TOOL_DEPENDS velsheets)
