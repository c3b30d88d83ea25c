# vel_add_resources(<target> SCRIPT <file.rc> [INCLUDE_DIRS <dir>...]
#                   [DEPENDS <file or target>...])
# Compiles a resource script with vel_rescomp into a source that embeds the
# resources in <target> (a library or a program); FindResourceW and friends
# then find them with the target's module handle (see platform/resources.h).
# Files the script names are looked up beside it, then in INCLUDE_DIRS;
# DEPENDS names generated inputs so they are made first.
function(vel_add_resources target)
  cmake_parse_arguments(A "" "SCRIPT" "INCLUDE_DIRS;DEPENDS" ${ARGN})
  if(NOT A_SCRIPT)
    message(FATAL_ERROR "vel_add_resources: SCRIPT is required")
  endif()
  get_filename_component(script ${A_SCRIPT} ABSOLUTE)
  get_filename_component(stem ${script} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_resources.cpp)
  set(flags)
  foreach(dir IN LISTS A_INCLUDE_DIRS)
    list(APPEND flags -I ${dir})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND vel_rescomp ${flags} -o ${out} --depfile ${out}.d ${script}
    DEPENDS vel_rescomp ${script} ${A_DEPENDS}
    DEPFILE ${out}.d
    COMMENT "Compiling resources ${stem} for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
