# Installs the build into a fresh prefix and runs vel from there: the
# package must work from an install tree, finding its folders beside its
# own library. Run by ctest with -DBUILD_DIR=... -DPREFIX=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()

function(run_vel expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env VEL_ROOT=${PREFIX}/root ${PREFIX}/bin/vel ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vel ${ARGN} failed (${rc}): ${out}${err}")
  endif()
  string(FIND "${out}" "${expect}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "vel ${ARGN}: '${expect}' not in: ${out}")
  endif()
endfunction()

run_vel("version" --help)
run_vel("vel " version)
run_vel("library folder     ${PREFIX}/lib" demo)
# A print loads the encapsulator and the halftoning engine from the tree.
run_vel("printed 1 page" print-raster ${SAMPLE} --quality draft -o ${PREFIX}/root/sample.prn)
if(EXISTS ${PREFIX}/lib/libveltestmod.so OR EXISTS ${PREFIX}/bin/veltestchild)
  message(FATAL_ERROR "test-only artefacts were installed")
endif()
file(REMOVE_RECURSE ${PREFIX})
