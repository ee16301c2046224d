# Shared compile settings for every target of ours.
add_library(tessaran_options INTERFACE)
target_compile_options(tessaran_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(TESSARAN_WERROR)
  target_compile_options(tessaran_options INTERFACE -Werror)
endif()
target_include_directories(tessaran_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(TESSARAN_SANITIZE)
  target_compile_options(tessaran_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tessaran_options INTERFACE -fsanitize=address,undefined)
endif()

# tessaran_module(NAME [DEPS targets...])
# A static library of every .cpp in the calling folder (not its subfolders).
function(tessaran_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tessaran_options ${ARG_DEPS})
  else()
    # Headers only (so far).
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tessaran_options ${ARG_DEPS})
  endif()
endfunction()

# tessaran_test_dir(PREFIX [DEPS targets...] [LABELS labels...])
# One test program per *_test.cpp in the calling folder, so that a half-written
# test elsewhere never stops the rest from building.
function(tessaran_test_dir prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(stem ${test_source} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${test_source} ${ARG_EXTRA_SOURCES})
    target_link_libraries(${target} PRIVATE tessaran_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    # Test data is found from the source tree, never from __FILE__ (ccache may make that relative).
    target_compile_definitions(${target} PRIVATE TESSARAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS "${prefix};${ARG_LABELS}" TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt.
function(tessaran_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
