# vel printer status reads the printer through the multi-channel link, which
# starts the companion program; its test serves the port with the simulator.
list(APPEND VEL_TOOL_LIBS velchannel)
list(APPEND VEL_TOOL_DEPENDS velshadow velprinter-sim)
