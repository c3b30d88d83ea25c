# vel properties: the driver user interface's sheets in the common
# property-sheet UI, and the resource library velres.
list(APPEND VEL_TOOL_LIBS velsheets compstui)
list(APPEND VEL_TOOL_DEPENDS velres)
