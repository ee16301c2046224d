# Read by CTest after a test program's cases were discovered (each program's *_labels.cmake, written
# by tessaran_test_dir, sets the TESSARAN_LABEL_* variables and includes this): the cases that
# drive a real desktop get the label "desktop" on top of the program's own. The whole run is a
# desktop case only when every test source of the program is.
# cmake/SelectTests.cmake reads the same files with TESSARAN_SELECTING set and labels nothing.
if(TESSARAN_SELECTING)
  return()
endif()
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/TestCases.cmake)

set(_labels "${TESSARAN_LABEL_LABELS}")
list(REMOVE_ITEM _labels "")
tessaran_desktop_sources("${TESSARAN_LABEL_TEST_SOURCES}" _desktop_sources)
set(_desktop_cases)
if(_desktop_sources)
  tessaran_source_cases("${_desktop_sources}" "${TESSARAN_LABEL_SOURCES}" _desktop_cases)
endif()
foreach(_test IN LISTS TESSARAN_LABEL_TESTS)
  string(LENGTH "${TESSARAN_LABEL_PREFIX}." _skip)
  string(SUBSTRING "${_test}" ${_skip} -1 _case)
  # CTest names a parameterised case "Suite.Case/Value  # GetParam() = Value": match the name only.
  string(REGEX REPLACE "  # .*$" "" _case "${_case}")
  # A parameterised case's name ends in its value's name, which the sources do not spell.
  string(REGEX REPLACE "/[^/]*$" "/" _key "${_case}")
  list(FIND _desktop_cases "${_key}" _at)
  set(_desktop OFF)
  if(NOT _at EQUAL -1)
    set(_desktop ON)
  elseif(NOT "${TESSARAN_LABEL_DESKTOP_CASES}" STREQUAL "" AND _case MATCHES "${TESSARAN_LABEL_DESKTOP_CASES}")
    set(_desktop ON)
  endif()
  set(_test_labels "${_labels}")
  if(_desktop)
    list(APPEND _test_labels desktop)
  endif()
  set_tests_properties("${_test}" PROPERTIES LABELS "${_test_labels}")
  # A case that takes minutes starts first (left to the end, it would run on alone) and has
  # the whole runs' time limit.
  if(NOT "${TESSARAN_LABEL_LONG_CASES}" STREQUAL "" AND _case MATCHES "${TESSARAN_LABEL_LONG_CASES}")
    set_tests_properties("${_test}" PROPERTIES COST 1000 TIMEOUT 900)
  endif()
endforeach()
cmake_policy(POP)
