# The application configuration (config/app.json with the build settings filled in)
# and the built front end, compiled into tessaran_config. Included by CMakeLists.txt.

# --- configuration ---------------------------------------------------------------
string(REGEX REPLACE "^https://[^@/]*@([^/]+)/.*$" "\\1" TESSARAN_CRASH_HOST "${TESSARAN_CRASH_DSN}")
if(TESSARAN_CRASH_HOST STREQUAL TESSARAN_CRASH_DSN)
  message(FATAL_ERROR "TESSARAN_CRASH_DSN is not of the form https://<key>@<host>/<project>: ${TESSARAN_CRASH_DSN}")
endif()
# The pages' analytics endpoint must be one of the hosts their policy allows.
string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" analytics_host "${TESSARAN_ANALYTICS_HOST}")
set(allowed_hosts "${TESSARAN_PRODUCT_WEB_HOST}|${TESSARAN_CDN_HOST}|${TESSARAN_CRASH_HOST}|*.${TESSARAN_VIDEO_CDN_DOMAIN}")
string(REPLACE "." "[.]" allowed_hosts "${allowed_hosts}")
string(REPLACE "*" "[^/]+" allowed_hosts "${allowed_hosts}")
if(NOT analytics_host MATCHES "^(${allowed_hosts})$" OR analytics_host STREQUAL TESSARAN_ANALYTICS_HOST)
  message(FATAL_ERROR "TESSARAN_ANALYTICS_HOST (${TESSARAN_ANALYTICS_HOST}) must be an https URL on the product, "
                      "content-delivery, video or crash-report host, the hosts the pages may connect to.")
endif()
set(app_config_generated_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/config/app.json ${app_config_generated_dir}/app.json @ONLY)
# The front-end checks serve the pages under this policy.
set_property(GLOBAL PROPERTY TESSARAN_GENERATED_APP_JSON ${app_config_generated_dir}/app.json)
file(READ ${app_config_generated_dir}/app.json TESSARAN_APP_CONFIG_JSON)
file(CONFIGURE OUTPUT ${app_config_generated_dir}/app_config_source.cpp
  CONTENT "// Generated from config/app.json.\n#include <string_view>\nnamespace tessaran::config::generated {\nextern const std::string_view kAppConfigJson;\nconst std::string_view kAppConfigJson = R\"tessaran_json(@TESSARAN_APP_CONFIG_JSON@)tessaran_json\";\n}\n"
  @ONLY)

# --- front end -------------------------------------------------------------------
# Rebuilt only when a source of the front end changes.
set(frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
set(frontend_out ${CMAKE_BINARY_DIR}/frontend)
file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
  ${frontend_dir}/src/*
  ${frontend_dir}/public/*)
list(APPEND frontend_sources
  ${frontend_dir}/index.html ${frontend_dir}/package.json ${frontend_dir}/package-lock.json
  ${frontend_dir}/vite.config.ts ${frontend_dir}/tsconfig.json)
list(FILTER frontend_sources EXCLUDE REGEX "\\.test\\.tsx?$")
# The settings baked into the pages; rewritten only when they change, so a changed
# setting rebuilds the front end.
string(JOIN "\n" frontend_settings_text ${TESSARAN_FRONTEND_BUILD_ENV})
file(WRITE ${frontend_out}/build-settings.env.new "${frontend_settings_text}\n")
configure_file(${frontend_out}/build-settings.env.new ${frontend_out}/build-settings.env COPYONLY)
find_program(TESSARAN_NPM npm)
add_custom_command(
  OUTPUT ${frontend_out}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env ${TESSARAN_FRONTEND_BUILD_ENV} ${CMAKE_COMMAND}
    -DNPM=${TESSARAN_NPM}
    -DFRONTEND_DIR=${frontend_dir}
    -DOUT_DIR=${frontend_out}/dist
    -DSTAMP=${frontend_out}/dist.stamp
    -P ${CMAKE_CURRENT_SOURCE_DIR}/build_frontend.cmake
  DEPENDS ${frontend_sources} ${frontend_out}/build-settings.env ${CMAKE_CURRENT_SOURCE_DIR}/build_frontend.cmake
  COMMENT "Building the front end"
  VERBATIM)

# --- embedded assets -------------------------------------------------------------
set(assets_generated_cpp ${app_config_generated_dir}/embedded_assets.cpp)
set(assets_blob ${app_config_generated_dir}/embedded_assets.bin)
add_custom_command(
  OUTPUT ${assets_generated_cpp} ${assets_blob}
  COMMAND tessaran_asset_embedder ${frontend_out}/dist ${assets_blob} ${assets_generated_cpp}
  DEPENDS ${frontend_out}/dist.stamp tessaran_asset_embedder
  COMMENT "Compressing and embedding the front end"
  VERBATIM)
# The generated source pulls the blob in with .incbin.
set_source_files_properties(${assets_generated_cpp} PROPERTIES OBJECT_DEPENDS ${assets_blob})

# --- default window icon: the 16-pixel image of icons/icon.ico --------------------
set(window_icon_cpp ${app_config_generated_dir}/window_icon.cpp)
add_custom_command(
  OUTPUT ${window_icon_cpp}
  COMMAND tessaran_asset_embedder --icon ${PROJECT_SOURCE_DIR}/config/icons/icon.ico ${window_icon_cpp}
  DEPENDS ${PROJECT_SOURCE_DIR}/config/icons/icon.ico tessaran_asset_embedder
  COMMENT "Embedding the default window icon"
  VERBATIM)
