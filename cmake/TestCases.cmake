# The GoogleTest cases a test source defines, read from the source itself, so that they are known
# before the program is built (scripts/test builds only the programs whose cases it runs) and after
# every edit (the "desktop" label). Used in script mode by TestLabels.cmake and SelectTests.cmake.

set(_tessaran_ws "[ \t\r\n]*")
set(_tessaran_id "[A-Za-z_][A-Za-z0-9_]*")

# tessaran_source_cases(FILES ALL_FILES OUT_VAR)
# The case names of FILES as CTest sees them after the program's prefix: "Suite.Case", and for a
# value-parameterised case "Instance/Suite.Case/" (the value's name follows at run time; the
# instances are looked up in ALL_FILES, the program's sources).
function(tessaran_source_cases files all_files out_var)
  set(instances)
  foreach(file IN LISTS all_files)
    file(READ "${file}" text)
    string(REGEX MATCHALL
      "INSTANTIATE_TEST_SUITE_P\\(${_tessaran_ws}${_tessaran_id}${_tessaran_ws},${_tessaran_ws}${_tessaran_id}"
      hits "${text}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE
        "^INSTANTIATE_TEST_SUITE_P\\(${_tessaran_ws}(${_tessaran_id})${_tessaran_ws},${_tessaran_ws}(${_tessaran_id})$"
        "\\2=\\1" pair "${hit}")
      list(APPEND instances "${pair}")
    endforeach()
  endforeach()
  set(cases)
  foreach(file IN LISTS files)
    file(READ "${file}" text)
    string(REGEX MATCHALL
      "(^|[^A-Za-z0-9_])TEST(_F|_P)?\\(${_tessaran_ws}${_tessaran_id}${_tessaran_ws},${_tessaran_ws}${_tessaran_id}${_tessaran_ws}\\)"
      hits "${text}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE
        "^.*TEST(_F|_P|)\\(${_tessaran_ws}(${_tessaran_id})${_tessaran_ws},${_tessaran_ws}(${_tessaran_id})${_tessaran_ws}\\)$"
        "\\1;\\2;\\3" parts "${hit}")
      list(GET parts 0 kind)
      list(GET parts 1 suite)
      list(GET parts 2 name)
      if(kind STREQUAL "_P")
        foreach(pair IN LISTS instances)
          if(pair MATCHES "^${suite}=(.*)$")
            list(APPEND cases "${CMAKE_MATCH_1}/${suite}.${name}/")
          endif()
        endforeach()
      else()
        list(APPEND cases "${suite}.${name}")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${cases}" PARENT_SCOPE)
endfunction()

# tessaran_desktop_sources(FILES OUT_VAR)
# The sources among FILES whose cases drive a real desktop: GTK or WebKitGTK under the shared Xvfb
# (they include its fixture) or Chromium. Their timing is the desktop's, which a loaded machine
# stretches; CI lets only these pass on a retry.
function(tessaran_desktop_sources files out_var)
  set(desktop)
  foreach(file IN LISTS files)
    if(file MATCHES "_chromium_test\\.cpp$")
      list(APPEND desktop "${file}")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^#include \"(xvfb|gtk_fixture)\\.h\"")
    if(includes)
      list(APPEND desktop "${file}")
    endif()
  endforeach()
  set(${out_var} "${desktop}" PARENT_SCOPE)
endfunction()
