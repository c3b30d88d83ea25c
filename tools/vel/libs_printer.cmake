list(APPEND VEL_TOOL_LIBS velcore)
