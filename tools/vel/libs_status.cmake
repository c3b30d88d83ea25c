# vel status: the status program's instance table and printer lookup.
if(TARGET velpanel_app)
  list(APPEND VEL_TOOL_LIBS velpanel_app)
  list(APPEND VEL_TOOL_DEPENDS velpanel)
endif()
