list(APPEND VEL_TOOL_LIBS velcore)
list(APPEND VEL_TOOL_DEPENDS velsheets)
