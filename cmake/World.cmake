# The world build: the program's hosts are the world's (tools/world) on loopback, its
# video tool component and update are the world's, signed with the world's own key.
# Only a build with TESSARAN_WORLD=ON (preset "world") gets these settings; it also
# reads the running world's description at start (TESSARAN_WORLD in the environment).
option(TESSARAN_WORLD "Build for the stand-in world of tools/world (whole-program runs and journeys)" OFF)
# What the world serves from the build: the component, the update and its key.
set(TESSARAN_WORLD_ASSETS_DIR "${CMAKE_BINARY_DIR}/world-assets")

if(TESSARAN_WORLD)
  set(_world_web "www.tessaran.test")
  set(_world_cdn "cdn.tessaran.test")
  set(TESSARAN_PRODUCT_WEB_HOST "${_world_web}" CACHE STRING "Host name of the product's web origin" FORCE)
  set(TESSARAN_PRODUCT_WEB_DOMAIN "tessaran.test" CACHE STRING "Domain of the product's web hosts" FORCE)
  set(TESSARAN_API_BASE_DEFAULT "https://${_world_web}/app/api" CACHE STRING "Default product API base URL" FORCE)
  set(TESSARAN_CRASH_DSN "https://0123456789abcdef0123456789abcdef@sentry.tessaran.test/43" CACHE STRING "Crash-report DSN" FORCE)
  set(TESSARAN_CDN_HOST "${_world_cdn}" CACHE STRING "Host of the product's content-delivery network" FORCE)
  set(TESSARAN_VIDEO_CDN_DOMAIN "video.tessaran.test" CACHE STRING "Domain of the video content-delivery network (every host below it)" FORCE)
  set(TESSARAN_UPDATE_ENDPOINT "https://${_world_cdn}/ait/tessaran-desktop/latest.json" CACHE STRING "Update manifest endpoint" FORCE)
  set(TESSARAN_ANALYTICS_HOST "https://${_world_web}/ingest" CACHE STRING "Analytics ingestion endpoint of the shell pages" FORCE)
  set(TESSARAN_PRODUCT_CONTENT_DOMAIN "usercontent.tessaran.test" CACHE STRING "Domain of the product's embedded content" FORCE)
  # The media CDN the export and frame sources come from: the video CDN itself, as the
  # world hands out one media URL (on the video CDN) for sync and export alike.
  set(TESSARAN_MEDIA_CDN_HOST "video.tessaran.test" CACHE STRING "The maker's media CDN host (downloads when marked)" FORCE)
  set(TESSARAN_DOWNLOAD_CDN_HOSTS "png.tessaran.test;mp4.tessaran.test;gif.tessaran.test" CACHE STRING "Download CDN hosts" FORCE)
  set(TESSARAN_VIDEO_TOOLS_BASE_URL "https://${_world_cdn}/ait/tessaran-desktop/tools/ffmpeg" CACHE STRING "Base URL of the video tool component" FORCE)
  set(TESSARAN_WORLD_BROWSER "${CMAKE_SOURCE_DIR}/tools/world/sign-in-browser" CACHE STRING
    "Command that opens the world's pages in place of the system browser (TESSARAN_WORLD_BROWSER at run time overrides it)")

  # The component: Debian's ffmpeg and ffprobe, zstd-compressed, with their digests.
  find_program(TESSARAN_ZSTD zstd REQUIRED)
  file(MAKE_DIRECTORY ${TESSARAN_WORLD_ASSETS_DIR}/component ${TESSARAN_WORLD_ASSETS_DIR}/update
    ${TESSARAN_WORLD_ASSETS_DIR}/keys)
  foreach(_tool ffmpeg ffprobe)
    string(TOUPPER ${_tool} _TOOL)
    set(_source /usr/bin/${_tool})
    if(NOT EXISTS ${_source})
      message(FATAL_ERROR "The world build needs Debian's ${_tool} (${_source}); run scripts/bootstrap")
    endif()
    set(_archive ${TESSARAN_WORLD_ASSETS_DIR}/component/${_tool}-linux-x64.zst)
    file(SHA256 ${_source} _executable_digest)
    # Compressed again only when the executable changed.
    set(_stamp ${_archive}.source-sha256)
    set(_previous "")
    if(EXISTS ${_stamp})
      file(READ ${_stamp} _previous)
    endif()
    if(NOT EXISTS ${_archive} OR NOT _previous STREQUAL _executable_digest)
      execute_process(COMMAND ${TESSARAN_ZSTD} -q -f -19 ${_source} -o ${_archive} RESULT_VARIABLE _zstd_result)
      if(NOT _zstd_result EQUAL 0)
        message(FATAL_ERROR "zstd could not compress ${_source}")
      endif()
      file(WRITE ${_stamp} "${_executable_digest}")
    endif()
    file(SHA256 ${_archive} _archive_digest)
    file(SIZE ${_archive} _archive_size)
    set(TESSARAN_${_TOOL}_LINUX_X64_SIZE "${_archive_size}" CACHE STRING "Compressed size of the linux-x64 ${_TOOL} file" FORCE)
    set(TESSARAN_${_TOOL}_LINUX_X64_ARCHIVE_SHA256 "${_archive_digest}" CACHE STRING "SHA-256 of the compressed linux-x64 ${_TOOL} file" FORCE)
    set(TESSARAN_${_TOOL}_LINUX_X64_EXECUTABLE_SHA256 "${_executable_digest}" CACHE STRING "SHA-256 of the linux-x64 ${_TOOL} executable" FORCE)
  endforeach()
  file(WRITE ${TESSARAN_WORLD_ASSETS_DIR}/component/manifest.json.new
    "{\n  \"linux-x64\": [\n"
    "    {\"file\": \"ffmpeg-linux-x64.zst\", \"size\": ${TESSARAN_FFMPEG_LINUX_X64_SIZE}, \"archive_sha256\": \"${TESSARAN_FFMPEG_LINUX_X64_ARCHIVE_SHA256}\", \"executable_sha256\": \"${TESSARAN_FFMPEG_LINUX_X64_EXECUTABLE_SHA256}\"},\n"
    "    {\"file\": \"ffprobe-linux-x64.zst\", \"size\": ${TESSARAN_FFPROBE_LINUX_X64_SIZE}, \"archive_sha256\": \"${TESSARAN_FFPROBE_LINUX_X64_ARCHIVE_SHA256}\", \"executable_sha256\": \"${TESSARAN_FFPROBE_LINUX_X64_EXECUTABLE_SHA256}\"}\n"
    "  ]\n}\n")
  configure_file(${TESSARAN_WORLD_ASSETS_DIR}/component/manifest.json.new ${TESSARAN_WORLD_ASSETS_DIR}/component/manifest.json COPYONLY)

  # The update signing key: made once per build folder, without a password.
  find_program(TESSARAN_MINISIGN minisign REQUIRED)
  set(_key ${TESSARAN_WORLD_ASSETS_DIR}/keys/world.key)
  set(_pub ${TESSARAN_WORLD_ASSETS_DIR}/keys/world.pub)
  if(NOT EXISTS ${_key} OR NOT EXISTS ${_pub})
    file(REMOVE ${_key} ${_pub})
    execute_process(COMMAND ${TESSARAN_MINISIGN} -G -W -p ${_pub} -s ${_key} RESULT_VARIABLE _minisign_result
      OUTPUT_QUIET)
    if(NOT _minisign_result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the world's update key")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${_pub} OUTPUT_VARIABLE _pub_base64 RESULT_VARIABLE _base64_result)
  if(NOT _base64_result EQUAL 0)
    message(FATAL_ERROR "base64 could not read ${_pub}")
  endif()
  set(TESSARAN_UPDATER_PUBKEY "${_pub_base64}" CACHE STRING "Update-signature public key (Base64 minisign public key)" FORCE)
endif()

# The sources with code for the world build alone (`#if TESSARAN_WORLD_BUILD`). Only they get the
# definition: every other object of the world build is compiled exactly as the release build's,
# so the compile cache hands either build the other's. Called once every target exists; a source
# outside the list that reads the definition fails the configure.
set(TESSARAN_WORLD_SOURCES src/main.cpp src/base/http/client.cpp src/platform/gtk/gtk_platform.cpp
  src/platform/gtk/gtk_shell.cpp src/session/vault_crypto.cpp tests/world/world_test.cpp)
function(tessaran_world_sources)
  file(GLOB_RECURSE candidates RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src/*.cpp
    ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
    ${PROJECT_SOURCE_DIR}/tools/*.cpp ${PROJECT_SOURCE_DIR}/tools/*.h)
  foreach(candidate IN LISTS candidates)
    file(STRINGS ${PROJECT_SOURCE_DIR}/${candidate} uses REGEX "TESSARAN_WORLD_BUILD" LIMIT_COUNT 1)
    if(uses AND NOT candidate IN_LIST TESSARAN_WORLD_SOURCES)
      message(FATAL_ERROR "${candidate} reads TESSARAN_WORLD_BUILD: add it to TESSARAN_WORLD_SOURCES (cmake/World.cmake)")
    endif()
  endforeach()
  if(NOT TESSARAN_WORLD)
    return()
  endif()
  foreach(source IN LISTS TESSARAN_WORLD_SOURCES)
    if(source MATCHES "^tests/" AND NOT TESSARAN_BUILD_TESTS)
      continue()
    endif()
    get_filename_component(folder ${PROJECT_SOURCE_DIR}/${source} DIRECTORY)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${source} DIRECTORY ${folder}
      PROPERTIES COMPILE_DEFINITIONS TESSARAN_WORLD_BUILD=1)
  endforeach()
endfunction()
