# Shared compile settings for every target of ours.
add_library(tessaran_options INTERFACE)
target_compile_options(tessaran_options INTERFACE -Wall -Wextra -Wpedantic)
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

# tessaran_embed_text(TARGET FILE NAMESPACE NAME)
# Turns a text file (a page script) into a generated header that defines
# `inline constexpr std::string_view NAME` in NAMESPACE, with the file's bytes as they
# are in the tree, and puts the header on TARGET's include path as
# "<file name without extension>.js.h" under generated/. Rebuilt when the file changes.
set(TESSARAN_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)
function(tessaran_embed_text target file namespace name)
  get_filename_component(file_name ${file} NAME)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(output ${out_dir}/${file_name}.h)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
            -P ${TESSARAN_EMBED_TEXT_SCRIPT}
    DEPENDS ${file} ${TESSARAN_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${file_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
