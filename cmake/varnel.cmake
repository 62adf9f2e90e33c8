# Helpers that give every component the same shape: one static library per folder,
# one GoogleTest binary per component, the same warning set everywhere.

set(VARNEL_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Woverloaded-virtual -Wold-style-cast -Wimplicit-fallthrough
  # g++ 12 reports a false mismatch between the allocation and deallocation of coroutine
  # frames at some optimisation levels.
  -Wno-mismatched-new-delete)

# varnel_library(name SRCS a.cc b.cc DEPS varnel::base ...)
function(varnel_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(varnel_${name} STATIC ${ARG_SRCS})
  add_library(varnel::${name} ALIAS varnel_${name})
  target_include_directories(varnel_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(varnel_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(varnel_${name} PRIVATE ${VARNEL_WARNINGS})
endfunction()

# varnel_test_library(target SRCS a.cc DEPS ... [PRIVATE_DEPS ...])
# A static library of helpers for the tests under tests/ (agents, receivers, process
# runners), named `target` as given, with the warning set of the tree. Does nothing when
# VARNEL_BUILD_TESTS is off.
function(varnel_test_library name)
  if(NOT VARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
endfunction()

# varnel_test(name SRCS a_test.cc DEPS varnel::x [LABELS threads])
# Does nothing when VARNEL_BUILD_TESTS is off.
function(varnel_test name)
  if(NOT VARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens a list given in PROPERTIES ("LABELS unit threads" loses
  # "threads"), so the labels are set by a file ctest reads after the discovered tests.
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${label_file}" "foreach(test IN LISTS ${name}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
endfunction()
