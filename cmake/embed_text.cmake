# Writes a header holding the bytes of INPUT as a string_view constant NAME in
# NAMESPACE. Bytes are written as hex escapes, so no text in the file can end the
# literal early. Each "  // @part NAME" line becomes the PARTS file of that name.
set(source ${INPUT})
if(PARTS)
  file(READ ${INPUT} text)
  string(REPLACE "|" ";" parts "${PARTS}")
  foreach(part ${parts})
    get_filename_component(part_name ${part} NAME)
    file(READ ${part} part_text)
    string(REPLACE "  // @part ${part_name}\n" "${part_text}" text "${text}")
  endforeach()
  set(source ${OUTPUT}.composed)
  file(WRITE ${source} "${text}")
endif()
file(STRINGS ${source} unknown_parts REGEX "// @part ")
if(unknown_parts)
  message(FATAL_ERROR "${INPUT}: no part given for: ${unknown_parts}")
endif()
file(READ ${source} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REGEX REPLACE "((\\\\x..){32})" "\\1\"\n    \"" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#pragma once
#include <string_view>

namespace ${NAMESPACE} {
inline constexpr std::string_view ${NAME}{
    \"${bytes}\", ${byte_count}};
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp ${OUTPUT}.composed)
