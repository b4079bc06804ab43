# Project-wide helpers: warnings, libraries per folder, tests.

function(cs_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(CS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# cs_library(NAME SOURCES ... LIBS ...): one static library for one source folder.
function(cs_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  cs_warnings(${name})
endfunction()

# cs_program(NAME SOURCES ... LIBS ...): a thin program placed in <dist>/Bin.
function(cs_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  cs_warnings(${name})
endfunction()

# cs_test(NAME SOURCES ... LIBS ... [TIMEOUT s]): a QtTest executable run by CTest
# on the offscreen platform. Test binaries stay out of the install tree.
function(cs_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  cs_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CS_DIST_DIR=${CS_DIST_DIR};CS_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
