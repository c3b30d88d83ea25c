# Shared build helpers. Every deliverable goes through these so the build tree
# and the install tree have the same shape:
#   <root>/lib        shared libraries (the package library folder)
#   <root>/bin        programs (the package program folder)
#   <root>/share/vel  data (the package data folder)
# The stand-in finds the three folders relative to its own library.

set(VEL_OUT ${CMAKE_BINARY_DIR}/pkg)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${VEL_OUT}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${VEL_OUT}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive)
set(VEL_DATA_DIR ${VEL_OUT}/share/vel)
set(VEL_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)
file(MAKE_DIRECTORY ${VEL_DATA_DIR})

set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

add_compile_options(-Wall -Wextra)
if(VEL_WERROR)
  add_compile_options(-Werror)
endif()
if(VEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vel_library(NAME [STATIC] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library named lib<NAME>.so in the package library folder. The
# folder's include/ is its public include directory.
function(vel_library name)
  cmake_parse_arguments(A "STATIC" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_STATIC)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES
      BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN"
      CXX_VISIBILITY_PRESET default)
    install(TARGETS ${name} LIBRARY DESTINATION lib)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# vel_program(NAME SOURCES ... [LIBS ...]) - a program in the package program folder.
function(vel_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    BUILD_RPATH "$ORIGIN/../lib" INSTALL_RPATH "$ORIGIN/../lib")
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# vel_test(NAME SOURCES ... [LIBS ...]) - a GoogleTest binary registered with
# ctest test by test. Each test process runs in a fresh temporary VEL_ROOT
# (see tests/support/test_main.cpp), so state and runtime folders never leak.
function(vel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${VEL_TEST_BIN_DIR}
    BUILD_RPATH "${VEL_OUT}/lib")
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} vel_test_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# vel_benchmark(NAME SOURCES ... [LIBS ...]) - a Google Benchmark binary (not in ctest).
function(vel_benchmark name)
  if(NOT VEL_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
    BUILD_RPATH "${VEL_OUT}/lib")
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
endfunction()

# vel_fuzz_target(NAME SOURCES ... [LIBS ...] [CORPUS dir ...]) - a libFuzzer
# target in fuzz-bin (preset "fuzz"), run by scripts/run-fuzz on its corpus.
# The code under test is listed among the sources so it carries the fuzzer's
# coverage instrumentation; the folder and its include/ are include
# directories. CORPUS: the seed and regression folders (default
# fuzz/corpus/NAME and fuzz/regressions/NAME beside the CMakeLists). Other
# presets build the same sources as a replay program that ctest runs on
# those folders (test Fuzz.NAME), so every build checks the seeds and the
# inputs that once failed.
function(vel_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}
                 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/${name})
  endif()
  if(VEL_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -O1 -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin BUILD_RPATH "${VEL_OUT}/lib")
    # scripts/run-fuzz reads the target's seed folders from here.
    string(REPLACE ";" "\n" corpus_lines "${A_CORPUS}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-corpus/${name}.txt "${corpus_lines}\n")
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    set_target_properties(${name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${VEL_TEST_BIN_DIR} BUILD_RPATH "${VEL_OUT}/lib")
    add_test(NAME Fuzz.${name} COMMAND ${name} ${A_CORPUS})
    set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 300)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS} velos)
endfunction()

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/vel_resources.cmake)
