# The Debian package (`cpack -G DEB` in a release tree): the executable under
# /usr/lib/velk-listener, its root folder linked to /var/lib/velk-listener (the
# program finds its root next to itself), the systemd unit, and the maintainer
# scripts that create the service account and manage the unit.
set(velk_pkg velk-listener)
set(velk_lib_dir lib/${velk_pkg})
set(velk_state_dir /var/lib/${velk_pkg})

install(TARGETS tarn_velk RUNTIME DESTINATION ${velk_lib_dir})
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${velk_lib_dir}\")
  file(CREATE_LINK ${velk_state_dir} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${velk_lib_dir}/tarnhttp\" SYMBOLIC)
")
install(DIRECTORY DESTINATION ${velk_state_dir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velk-listener.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/doc/${velk_pkg})
# Debian wants the changelog compressed, reproducibly (no name or time stamp).
set(velk_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${velk_changelog}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/deb/changelog > ${velk_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog)
add_custom_target(velk_changelog ALL DEPENDS ${velk_changelog})
install(FILES ${velk_changelog} DESTINATION share/doc/${velk_pkg})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${velk_pkg})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VelkListener maintainers <maintainers@velk-listener.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local web service relaying a browser application to its back-ends")
# CPack puts the summary first and indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VelkListener serves a browser application's files, relays the page's JSON
messages to a state server and a business tier, streams files between the
browser and the business tier, and renders reports as printable HTML or PDF.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Only PDF reports need the converter.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wkhtmltopdf")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
