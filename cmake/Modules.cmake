# Shared compile settings for every target of ours.
add_library(tessaran_options INTERFACE)
target_compile_options(tessaran_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(TESSARAN_WERROR)
  target_compile_options(tessaran_options INTERFACE -Werror)
endif()
# Crash reports of fatal signals walk the frame-pointer chain: keep it in every build.
target_compile_options(tessaran_options INTERFACE -fno-omit-frame-pointer)
target_include_directories(tessaran_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(TESSARAN_TSAN)
  # -Wno-tsan: Asio's handler recycling uses atomic_thread_fence, which TSan cannot model;
  # the warning is about the library's header, not our code.
  target_compile_options(tessaran_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tessaran_options INTERFACE -fsanitize=thread)
endif()
if(TESSARAN_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  # A sanitizer report always ends the run, so the fuzzer sees it as a crash.
  # No -fsanitize=function: clang 14 cannot emit its prefix data for coroutines
  # ("Cannot represent a difference across sections").
  target_compile_options(tessaran_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tessaran_options INTERFACE -fsanitize=address,undefined)
endif()
# A sanitizer build's programs carry millions of relocations (UBSan's check data): packed, each test
# program is a third smaller on disk and links faster.
if(TESSARAN_SANITIZE OR TESSARAN_TSAN OR TESSARAN_FUZZ)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TESSARAN_HAS_PACKED_RELOCS)
  if(TESSARAN_HAS_PACKED_RELOCS)
    target_link_options(tessaran_options INTERFACE "-Wl,-z,pack-relative-relocs")
  endif()
endif()
# Each function in a section of its own, so that the program's links drop the ones nothing
# calls and scripts/check-dead-code can tell them (its build is unoptimised: no call is inlined away).
if(TESSARAN_DEAD_CODE_CHECK)
  target_compile_options(tessaran_options INTERFACE -ffunction-sections)
endif()
if(TESSARAN_SANITIZE)
  target_compile_options(tessaran_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tessaran_options INTERFACE -fsanitize=address,undefined)
endif()

# tessaran_module(NAME [DEPS targets...] [PCH headers...])
# A static library of every .cpp in the calling folder (not its subfolders). PCH names heavy headers
# most of its units include, to precompile (TESSARAN_PCH).
function(tessaran_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tessaran_options ${ARG_DEPS})
    if(TESSARAN_PCH AND ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
  else()
    # Headers only (so far).
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tessaran_options ${ARG_DEPS})
  endif()
endfunction()

# The test programs' shared headers (GoogleTest, the JSON library, fmt), compiled once per program,
# and a library's own heavy ones (tessaran_module PCH): about a tenth of their compile time under
# the sanitizers. Other libraries gain nothing measurable (their time is code generation, and a
# small unit pays for loading the header). ccache (4.7) does not cache a unit that uses a
# precompiled header unless its sloppiness allows it, so a build through ccache goes without (a
# warm cache is faster still); so does the release build, which keeps every unit's own includes
# honest.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(_tessaran_pch_default OFF)
else()
  set(_tessaran_pch_default ON)
endif()
option(TESSARAN_PCH "Precompile the headers the test programs share and a library's heavy ones" ${_tessaran_pch_default})
set(TESSARAN_TEST_PCH_HEADERS <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono>
  <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)
set(TESSARAN_TEST_LABELS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestLabels.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TestCases.cmake)

# tessaran_test_dir(PREFIX [DEPS targets...] [LABELS labels...] [EXTRA_SOURCES files...]
#                   [TIMEOUT seconds] [ENVIRONMENT vars...] [DESKTOP_CASES regex] [NO_WHOLE])
# One test program, PREFIX_tests, of every *_test.cpp in the calling folder. CTest runs
# each case in a process of its own (PREFIX.Suite.Case), and the whole program once more
# in one process with the cases shuffled (PREFIX.whole, label "whole"): shared state
# between cases only shows up there. Cases that drive a real desktop (cmake/TestCases.cmake)
# get the label "desktop", as do those whose name matches DESKTOP_CASES.
function(tessaran_test_dir prefix)
  cmake_parse_arguments(ARG "NO_WHOLE" "TIMEOUT;DESKTOP_CASES;LONG_CASES" "DEPS;LABELS;EXTRA_SOURCES;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(target ${prefix}_tests)
  add_executable(${target} ${tests} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${target} PRIVATE tessaran_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test data is found from the source tree, never from __FILE__ (ccache may make that relative).
  target_compile_definitions(${target} PRIVATE TESSARAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(TESSARAN_PCH)
    target_precompile_headers(${target} PRIVATE ${TESSARAN_TEST_PCH_HEADERS})
  endif()

  # After discovery CTest labels the cases (TestLabels.cmake): the program's labels, and "desktop"
  # for the cases of a desktop file, read again from the sources, so a case added to one is
  # labelled without configuring anew. (Labels given through the discovery's PROPERTIES would be
  # split at their ";" and take the properties after them along.)
  set(whole ON)
  if(ARG_NO_WHOLE)
    set(whole OFF)
  endif()
  set(extra_sources)
  foreach(source IN LISTS ARG_EXTRA_SOURCES)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND extra_sources ${source})
  endforeach()
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
    "set(TESSARAN_LABEL_TESTS \"\${${target}_TESTS}\")\n"
    "set(TESSARAN_LABEL_PREFIX \"${prefix}\")\n"
    "set(TESSARAN_LABEL_TARGET \"${target}\")\n"
    "set(TESSARAN_LABEL_LABELS \"${prefix};${ARG_LABELS}\")\n"
    "set(TESSARAN_LABEL_TEST_SOURCES \"${tests}\")\n"
    "set(TESSARAN_LABEL_SOURCES \"${tests};${extra_sources}\")\n"
    "set(TESSARAN_LABEL_DESKTOP_CASES [==[${ARG_DESKTOP_CASES}]==])\n"
    "set(TESSARAN_LABEL_LONG_CASES [==[${ARG_LONG_CASES}]==])\n"
    "set(TESSARAN_LABEL_WHOLE ${whole})\n"
    "include(\"${TESSARAN_TEST_LABELS_SCRIPT}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  # What scripts/test needs to build only the programs whose cases it runs.
  set_property(GLOBAL APPEND PROPERTY TESSARAN_TEST_PROGRAMS ${labels_file})

  if(ARG_NO_WHOLE)
    return()
  endif()
  # The whole run drives a real desktop only when every test source of the program does.
  set(whole_labels whole ${prefix})
  tessaran_desktop_sources("${tests}" desktop_sources)
  if(desktop_sources STREQUAL tests)
    list(APPEND whole_labels desktop)
  endif()
  add_test(NAME ${prefix}.whole COMMAND ${target} --gtest_shuffle --gtest_brief=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The whole runs are the longest tests (minutes under the sanitizers): a high cost starts them
  # first, so they do not run on alone at the end.
  set_tests_properties(${prefix}.whole PROPERTIES LABELS "${whole_labels}" TIMEOUT 900 COST 1000
    ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# tessaran_test_needs(TEST targets...)
# The targets a test added with add_test (not a test program's case) runs: scripts/test builds
# them when it runs TEST alone.
function(tessaran_test_needs test)
  get_test_property(${test} LABELS labels)
  if(NOT labels)
    set(labels "")
  endif()
  list(JOIN labels "," labels)
  list(JOIN ARGN "," needs)
  set_property(GLOBAL APPEND PROPERTY TESSARAN_PLAIN_TESTS "${test}|${labels}|${needs}")
endfunction()

# Writes the list of test programs and plain tests (tests/CMakeLists.txt calls it last) that
# cmake/SelectTests.cmake reads.
function(tessaran_write_test_manifest)
  get_property(programs GLOBAL PROPERTY TESSARAN_TEST_PROGRAMS)
  get_property(plain GLOBAL PROPERTY TESSARAN_PLAIN_TESTS)
  set(text "# Generated by tessaran_write_test_manifest (cmake/Modules.cmake).\n")
  string(APPEND text "set(TESSARAN_MANIFEST_PROGRAMS [==[${programs}]==])\n")
  string(APPEND text "set(TESSARAN_MANIFEST_PLAIN [==[${plain}]==])\n")
  file(WRITE ${CMAKE_BINARY_DIR}/tessaran_tests_manifest.cmake "${text}")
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

# tessaran_embed_text(TARGET FILE NAMESPACE NAME [PARTS PART...])
# Turns a text file (a page script) into a generated header that defines
# `inline constexpr std::string_view NAME` in NAMESPACE, with the file's bytes as they
# are in the tree, and puts the header on TARGET's include path as
# "<file name without extension>.js.h" under generated/. A line "  // @part NAME.js"
# is replaced by the PART file of that name, so scripts share a snippet without a
# copy of it. Rebuilt when the file or a part changes.
set(TESSARAN_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)
function(tessaran_embed_text target file namespace name)
  cmake_parse_arguments(PARSE_ARGV 4 embed "" "" "PARTS")
  get_filename_component(file_name ${file} NAME)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(output ${out_dir}/${file_name}.h)
  string(REPLACE ";" "|" parts "${embed_PARTS}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
            "-DPARTS=${parts}" -P ${TESSARAN_EMBED_TEXT_SCRIPT}
    DEPENDS ${file} ${embed_PARTS} ${TESSARAN_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${file_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
