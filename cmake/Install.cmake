# Where the program and its desktop files go under the install prefix, and the Debian
# package CPack makes of them. `cmake --install build/release --prefix ~/.local` is the
# per-user install; the package installs the same files under /usr.
include(GNUInstallDirs)

set(TESSARAN_APP_RELEASE_DATE "2026-12-19" CACHE STRING "Release date of this version (AppStream metadata)")
set(TESSARAN_PACKAGE_MAINTAINER "Tessaran Desktop maintainers <desktop@${TESSARAN_PRODUCT_WEB_DOMAIN}>"
    CACHE STRING "Maintainer named in the Debian package")

install(TARGETS tessaran-desktop-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tessaran-desktop RUNTIME DESTINATION ${TESSARAN_PROGRAM_DIR})
if(TARGET tessaran-web-idle-trim)
  install(TARGETS tessaran-web-idle-trim LIBRARY DESTINATION ${TESSARAN_PROGRAM_DIR}/web-extensions)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tessaran-desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 16 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${_size}x${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME tessaran-desktop.png)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/tessaran-desktop.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/${TESSARAN_APP_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${TESSARAN_APP_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(_man ${PROJECT_BINARY_DIR}/tessaran-desktop.1.gz)
add_custom_command(OUTPUT ${_man}
                   COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/linux/tessaran-desktop.1 > ${_man}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/tessaran-desktop.1 VERBATIM)
add_custom_target(tessaran_manual ALL DEPENDS ${_man})
install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian policy wants a copyright file and a compressed changelog in the package's doc folder.
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/tessaran-desktop)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${_doc})
set(_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${_changelog}
                   COMMAND gzip -n -9 -c ${PROJECT_BINARY_DIR}/changelog > ${_changelog}
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(tessaran_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaran-desktop)
set(CPACK_PACKAGE_VERSION ${TESSARAN_APP_VERSION})
set(CPACK_PACKAGE_VENDOR Drovane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessaran on the desktop, with folder sync and video export")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessaran Desktop hosts the Tessaran web product in its own windows and adds\n\
two-way folder sync with cloud projects, native downloads, video export,\n\
local media, notifications, a tray menu and tessaran:// links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${TESSARAN_PRODUCT_WEB_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Export runs the distribution's video tool when the build publishes none, and the session key
# is kept in the desktop's Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, gnome-keyring")
include(CPack)
